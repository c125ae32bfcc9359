/* Unit tests of the FastCGI plug-in's units, run against a fake API table
 * that records the printed lines. */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fcgi_chunk.h"
#include "fcgi_config.h"
#include "fcgi_context.h"
#include "fcgi_env.h"
#include "fcgi_fd.h"
#include "fcgi_head.h"
#include "fcgi_log.h"
#include "fcgi_output.h"
#include "fcgi_protocol.h"
#include "fcgi_response.h"
#include "fcgi_script.h"
#include "zv_config.h"
#include "zv_http.h"
#include "zv_open.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_string.h"
#include "zv_vhost.h"

namespace {

// Exercises the FastCGI units one after another: record encoding, the CGI environment, the
// gateway's own heads, the response buffer, connection slots, contexts, response parsing,
// configuration and script lookup. The base fixture fills an API table with C library functions,
// server functions and small fakes, points the global zv_api at it, and clears the recorded lines
// and the fake configuration. Derived fixtures run that SetUp first and then add a session, a
// socket pair, a configuration file or a document root. A test calls its unit, checks the result
// and searches the recorded lines for messages. This state is global, so tests must not run at the
// same time in one process.
std::vector<std::string> printed;
struct server_config fake_config;

// Formats into a fixed buffer, so a line longer than 1023 bytes is cut and a test can't find text
// beyond that. The level is dropped: tests see what was printed, not how severe it was.
void fake_print(int level, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printed.push_back(buf);
}

// Stores the pointer without copying, so the text must outlive p. It must also be a terminated
// string, since the length comes from strlen.
void fake_ptr_t_set(zv_ptr_t *p, char *s)
{
    p->data = s;
    p->len = (uint32_t) strlen(s);
}

// Looks for a substring in the lines recorded since the last clear. A test that checks several
// steps has to clear the list between them, or a line from an earlier step would satisfy a later
// check.
bool printed_has(const std::string &needle)
{
    for (const auto &l : printed) {
        if (l.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class fastcgi_test : public ::testing::Test {
protected:
    // Slots that SetUp leaves out stay null. A derived fixture adds the ones its unit calls, such
    // as socket_send or open_check.
    struct plugin_api table {};

    void SetUp() override
    {
        table.print = fake_print;
        // The four memory slots must belong to one allocator, because a block got through one of
        // them is released through another. Tests also call free() directly on buffers that a unit
        // hands back.
        table.mem_alloc = malloc;
        table.mem_alloc_z = [](size_t n) { return calloc(1, n); };
        table.mem_realloc = realloc;
        table.mem_free = free;
        table.ptr_t_set = fake_ptr_t_set;
        table.config = &fake_config;
        table.config_create = zv_config_create;
        table.config_free = zv_config_free;
        table.config_section_get = zv_config_section_get;
        table.config_section_getval = zv_config_section_getval;
        table.string_split_free = zv_string_split_free;
        // the server's page, copied to the fixture's allocator (mem_free is free)
        table.default_page = [](char **page, const char *title, zv_ptr_t message,
                                const char *signature) -> long {
            char *p = nullptr;
            long n = zv_request_set_default_page(&p, title, message, signature);
            if (n < 0) {
                return -1;
            }
            *page = (char *) malloc((size_t) n + 1);
            memcpy(*page, p, (size_t) n + 1);
            // The page came from the server's allocator and has to go back to it. The copy above
            // takes n + 1 bytes to bring the terminator along, which n does not count.
            zv_mem_free(p);
            return n;
        };
        table.socket_peer = [](int fd, struct sockaddr_storage *ss, socklen_t *len) -> int {
            *len = sizeof(*ss);
            // getpeername reads *len as the room in ss and then overwrites it with the address
            // length, so it is set to the full size first. On a bad descriptor the call gives -1
            // and sets errno.
            return getpeername(fd, (struct sockaddr *) ss, len);
        };
        // The units reach the server through this global, so it has to point at the filled table
        // before a test calls them.
        zv_api = &table;
        printed.clear();
        // Tests set the transport, keep-alive or symlink fields of this shared object. Zeroing it
        // here keeps one test's settings out of the next.
        memset(&fake_config, 0, sizeof(fake_config));
    }
};

/* ---- record encoding ---- */

TEST_F(fastcgi_test, ParamPairLengths)
{
    char buf[600];
    std::string longv(300, 'v');
    // Two one-byte lengths, two bytes of name and three of value make 7. The expected literal
    // below is written in two parts because A and B are hexadecimal digits and would otherwise be
    // read as part of the \x03 escape.
    EXPECT_EQ(fcgi_param_write(buf, "AB", 2, "xyz", 3), 7u);
    EXPECT_EQ(std::string(buf, 7), std::string("\x02\x03" "ABxyz", 7));
    size_t n = fcgi_param_write(buf, "K", 1, longv.data(), longv.size());
    // The name length takes 1 byte and the value length 4, since 300 does not fit the 7 bits of
    // the short form. As 300 is 1 * 256 + 44, bytes 1 to 4 are 80 00 01 2c in hexadecimal.
    EXPECT_EQ(n, 1 + 4 + 1 + 300u);
    EXPECT_EQ((unsigned char) buf[1], 0x80);        /* four-byte length, top bit set */
    EXPECT_EQ((unsigned char) buf[3], 300 >> 8);
    EXPECT_EQ((unsigned char) buf[4], 300 & 0xff);
}

TEST_F(fastcgi_test, StreamSplitIntoPaddedRecords)
{
    std::string data(70000, 'd');
    // fcgi_stream_size has to give the exact size with headers, padding and the closing empty
    // record, because the buffer is made from it and the written count is compared with it.
    std::vector<char> out(fcgi_stream_size(data.size()));
    size_t n = fcgi_stream_write(out.data(), FCGI_STDIN, 7, data.data(), data.size());
    ASSERT_EQ(n, out.size());
    std::vector<std::pair<int, int>> records;      /* content, padding */
    for (size_t off = 0; off < n;) {
        struct fcgi_header h;
        ASSERT_EQ(fcgi_header_read(out.data() + off, &h), 0);
        EXPECT_EQ(h.type, FCGI_STDIN);
        EXPECT_EQ(h.request_id, 7);
        // Content and padding together fill whole blocks of 8 bytes: 65535 needs at least 1 byte
        // of padding and 4465 at least 7. The header is 8 bytes too, so the next record starts on
        // a multiple of 8.
        EXPECT_EQ((h.content_length + h.padding_length) % 8, 0);
        records.push_back({h.content_length, h.padding_length});
        off += FCGI_HEADER_LEN + h.content_length + h.padding_length;
    }
    // A record's content length is a 16-bit field, so 70000 bytes become 65535 and 4465. An empty
    // record follows them.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].first, 65535);
    EXPECT_EQ(records[1].first, 70000 - 65535);
    EXPECT_EQ(records[2].first, 0);                 /* end of the stream */

    char bad[8] = {2, FCGI_STDOUT, 0, 1, 0, 0, 0, 0};
    struct fcgi_header h;
    EXPECT_EQ(fcgi_header_read(bad, &h), -1);
    // The version byte is made valid again, so that the second refusal can come from the unknown
    // record type alone.
    bad[0] = 1;
    bad[1] = 42;
    EXPECT_EQ(fcgi_header_read(bad, &h), -1);
}

/* ---- environment ---- */

/* Decodes a parameter stream into (name, value) pairs in order. */
std::vector<std::pair<std::string, std::string>> decode_params(const char *buf, int len)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const unsigned char *p = (const unsigned char *) buf;
    int off = 0;
    // Reads one length and moves off past it. A set top bit marks the four-byte form, whose other
    // 31 bits are the value: 80 00 01 2c gives 300. It trusts its input to hold whole pairs, which
    // is what the writer under test returns.
    auto length = [&](void) {
        size_t l = p[off];
        if (l & 0x80) {
            l = ((p[off] & 0x7f) << 24) | (p[off + 1] << 16) | (p[off + 2] << 8) | p[off + 3];
            off += 4;
        }
        else {
            off += 1;
        }
        return l;
    };
    while (off < len) {
        // Both lengths come before both texts in the stream, and each call moves off. They must
        // stay separate statements in this order, or name and value would swap lengths.
        size_t nl = length();
        size_t vl = length();
        pairs.push_back({std::string(buf + off, nl), std::string(buf + off + nl, vl)});
        off += (int) (nl + vl);
    }
    return pairs;
}

class fastcgi_env_test : public fastcgi_test {
protected:
    // Holds the header text that the rows of headers_toc point into, so it must live as long as
    // the request is in use. Filling it again makes the earlier rows invalid.
    char block[512];
    struct client_session *cs = nullptr;
    struct session_request *sr = nullptr;
    struct host host {};
    struct host_alias alias {};
    int listener = -1, client = -1, served = -1;

    void SetUp() override
    {
        fastcgi_test::SetUp();
        cs = (struct client_session *) calloc(1, sizeof(struct client_session));
        // The request lies inside the session's own block, so the one free(cs) in TearDown
        // releases both and sr must not be freed.
        sr = &cs->sr_fixed;
        // The zeroed session would otherwise name descriptor 0, which may be open as standard
        // input. With -1 the address lookups fail in a predictable way until connect_loopback puts
        // a real socket here.
        cs->socket = -1;
        host.host_signature = (char *) "Zorval/1.5.4";
        // These lengths are typed by hand and must match their texts: "/srv/www" is 8 bytes, and
        // real_path is 8 + 10 = 18.
        host.documentroot = {(char *) "/srv/www", 8};
        alias.name = (char *) "robot.local";
        alias.len = 11;
        sr->host_conf = &host;
        sr->host_alias = &alias;
        sr->protocol_p = {(char *) "HTTP/1.1", 8};
        sr->method_p = {(char *) "GET", 3};
        sr->real_path = {(char *) "/srv/www/index.php", 18};
        sr->uri = {(char *) "/index.php", 10};
        sr->uri_processed = sr->uri;
    }

    void TearDown() override
    {
        for (int fd : {listener, client, served}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        free(cs);
    }

    /* The session's socket becomes a real loopback connection. */
    void connect_loopback()
    {
        struct sockaddr_in a {};
        socklen_t len = sizeof(a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(bind(listener, (struct sockaddr *) &a, sizeof(a)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        // The port was left 0 for bind, so the kernel chose a free one. It has to be read back
        // into a before the client can connect to it.
        getsockname(listener, (struct sockaddr *) &a, &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // This works on one thread because the kernel completes the connection in the listen
        // backlog. accept then only picks it up.
        ASSERT_EQ(connect(client, (struct sockaddr *) &a, sizeof(a)), 0);
        served = accept(listener, nullptr, nullptr);
        cs->socket = served;
    }

    /* Fills the request's header table from "Name: value" lines. */
    void headers(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const auto &l : lines) {
            text += l + "\r\n";
        }
        ASSERT_LT(text.size(), sizeof(block));
        memcpy(block, text.data(), text.size());
        size_t start = 0;
        sr->headers_toc.length = 0;
        // Each CRLF ends a row: init is the first byte of the line and end is one past its last,
        // without the CRLF. For "Host: robot.local" that is 0 to 17, and the next row starts at
        // 19.
        for (size_t i = 0; i + 1 < text.size(); i++) {
            if (block[i] == '\r' && block[i + 1] == '\n') {
                auto &row = sr->headers_toc.rows[sr->headers_toc.length++];
                row.init = block + start;
                row.end = block + i;
                start = i + 2;
            }
        }
    }

    // Writes the environment into a buffer of the given size and decodes as many bytes as the
    // writer says it used. The pairs keep their order and their duplicates, which env_map loses.
    std::vector<std::pair<std::string, std::string>> env(size_t size = 8192)
    {
        std::vector<char> buf(size);
        int n = fcgi_env_write(buf.data(), size, cs, sr);
        return decode_params(buf.data(), n);
    }

    std::map<std::string, std::string> env_map()
    {
        std::map<std::string, std::string> m;
        for (auto &p : env()) {
            // A name sent twice keeps its last value here, so a test about order or repeats has to
            // use env().
            m[p.first] = p.second;
        }
        return m;
    }
};

TEST_F(fastcgi_env_test, OrderOfVariables)
{
    // The address and port variables are read from the session's socket, so the full list below
    // needs a real connection.
    connect_loopback();
    sr->query_string = {(char *) "a=1", 3};
    sr->content_length = 5;
    sr->content_type = {(char *) "text/plain", 10};
    fake_config.transport = (char *) "https";
    headers({"Host: robot.local", "User-Agent: x"});
    std::vector<std::string> names;
    for (auto &p : env()) {
        names.push_back(p.first);
    }
    std::vector<std::string> expected = {
        "GATEWAY_INTERFACE", "REDIRECT_STATUS", "SERVER_SOFTWARE", "DOCUMENT_ROOT",
        "SERVER_PROTOCOL", "SERVER_NAME", "SERVER_ADDR", "SERVER_PORT", "SCRIPT_FILENAME",
        "SCRIPT_NAME", "REQUEST_METHOD", "REMOTE_ADDR", "REMOTE_PORT", "REQUEST_URI",
        "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "HTTPS", "REQUEST_SCHEME", "HTTP_HOST",
        "HTTP_USER_AGENT"};
    // Comparing whole lists catches a missing, extra or moved variable alike. The HTTP_ names come
    // last, in the order of the request's header lines.
    EXPECT_EQ(names, expected);
    auto m = env_map();
    EXPECT_EQ(m["SERVER_ADDR"], "127.0.0.1");
    EXPECT_EQ(m["REMOTE_ADDR"], "127.0.0.1");
    EXPECT_EQ(m["CONTENT_LENGTH"], "5");
    EXPECT_EQ(m["HTTPS"], "on");
    EXPECT_EQ(m["SERVER_NAME"], "robot.local");
    EXPECT_EQ(m["DOCUMENT_ROOT"], "/srv/www");
}

TEST_F(fastcgi_env_test, SchemeOfTheTransport)
{
    /* the tls transport layer speaks https whatever the scheme text says */
    struct { const char *transport, *layer, *https, *scheme; } cases[] = {
        {"http", "tcp", nullptr, "http"},
        {"http", "tls", "on", "https"},
        {"https", "tcp", "on", "https"},
        {"http", "tlsx", nullptr, "http"},
        {nullptr, nullptr, nullptr, "http"},
    };
    // The "tlsx" row shows that the layer's name must match as a whole and not by its beginning.
    // The last row leaves both settings null, which has to count as plain http.
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.transport ? c.transport : "-") + "/" + (c.layer ? c.layer : "-"));
        fake_config.transport = (char *) c.transport;
        fake_config.transport_layer = (char *) c.layer;
        auto m = env_map();
        // count comes before the use of [], because [] on a map inserts an empty entry for a
        // missing name and would make the variable look present.
        EXPECT_EQ(m.count("HTTPS"), c.https ? 1u : 0u);
        if (c.https) {
            EXPECT_EQ(m["HTTPS"], c.https);
        }
        EXPECT_EQ(m["REQUEST_SCHEME"], c.scheme);
    }
}

TEST_F(fastcgi_env_test, RequestUriAndQueryString)
{
    sr->query_string = {(char *) "a=1", 3};
    auto m = env_map();
    EXPECT_EQ(m["REQUEST_URI"], "/index.php?a=1");
    // 10 bytes of path, the question mark and 3 bytes of query make 14, so no terminator or
    // separator has been counted in.
    EXPECT_EQ(m["REQUEST_URI"].size(), 14u);
    EXPECT_EQ(m["QUERY_STRING"], "a=1");

    sr->query_string = {nullptr, 0};
    m = env_map();
    EXPECT_EQ(m["REQUEST_URI"], "/index.php");
    // Without a query the variable is still sent, with an empty value, while REQUEST_URI loses its
    // question mark.
    EXPECT_EQ(m.count("QUERY_STRING"), 1u);
    EXPECT_EQ(m["QUERY_STRING"], "");
}

TEST_F(fastcgi_env_test, GetHasEmptyContentTypeAndNoLength)
{
    auto m = env_map();
    // The zeroed request has content length 0, and then CONTENT_LENGTH is left out altogether.
    // CONTENT_TYPE is treated differently: it is sent empty.
    EXPECT_EQ(m.count("CONTENT_LENGTH"), 0u);
    EXPECT_EQ(m.count("CONTENT_TYPE"), 1u);
    EXPECT_EQ(m["CONTENT_TYPE"], "");
    EXPECT_EQ(m.count("HTTPS"), 0u);
    EXPECT_EQ(m["REQUEST_SCHEME"], "http");
    /* no socket: the address variables are left out with a warning each */
    EXPECT_EQ(m.count("SERVER_ADDR"), 0u);
    EXPECT_EQ(m.count("REMOTE_PORT"), 0u);
    // This is the system's text for the errno that a lookup on descriptor -1 gives, so the warning
    // has to carry the cause and not just the name of the variable.
    EXPECT_TRUE(printed_has("Bad file descriptor"));
}

TEST_F(fastcgi_env_test, HeaderVariables)
{
    std::string long_name(124, 'N');
    // Names are put in upper case with '-' turned into '_'. Proxy is left out in either spelling,
    // because many programs take HTTP_PROXY as their own outgoing proxy setting. The 124-byte name
    // is dropped as well, and Accept behind it shows that a dropped line does not end the list.
    headers({"User-Agent: x", "x-forwarded-for: 10.0.0.1", "Proxy: http://evil.invalid/",
             "PROXY: http://evil2.invalid/", long_name + ": dropped", "Accept: */*"});
    std::vector<std::pair<std::string, std::string>> http;
    for (auto &p : env()) {
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        if (p.first.rfind("HTTP_", 0) == 0) {
            http.push_back(p);
        }
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"HTTP_USER_AGENT", "x"}, {"HTTP_X_FORWARDED_FOR", "10.0.0.1"}, {"HTTP_ACCEPT", "*/*"}};
    EXPECT_EQ(http, expected);
}

TEST_F(fastcgi_env_test, GatewayDecisions)
{
    /* the script, the URI split and the method text the gateway decided,
     * with the addresses read once per connection */
    struct fcgi_env_addr local = {1, "10.0.0.1", 8, {'8', '0'}, 2};
    // The port is kept as text with its own length and no terminator, so the 5 digits of "55555"
    // are sent by count.
    struct fcgi_env_addr peer = {1, "10.0.0.2", 8, {'5', '5', '5', '5', '5'}, 5};
    // Fields left at zero fall back to the request. query_string stays null at first, and
    // QUERY_STRING is then the client's "q=1" until the field is set near the end of the test.
    struct fcgi_env_vars vars {};
    vars.script_filename = {(char *) "/srv/www/x.php", 14};
    vars.script_name = {(char *) "/x.php", 6};
    vars.path_info = {(char *) "/a/b", 4};
    vars.path_translated = {(char *) "/srv/www/a/b", 12};
    vars.method = {(char *) "PROPFIND", 8};
    vars.content_length = 7;
    vars.skip_transfer_encoding = 1;
    vars.local = &local;
    vars.peer = &peer;
    headers({"X-Real-IP: 10.1.1.1", "X_Real_IP: 6.6.6.6", "X.Y: 1", "Transfer-Encoding: chunked",
             "Accept: */*"});
    std::vector<char> buf(8192);
    int n = fcgi_env_write_vars(buf.data(), buf.size(), cs, sr, &vars);
    std::vector<std::string> names;
    std::map<std::string, std::string> m;
    for (auto &p : decode_params(buf.data(), n)) {
        names.push_back(p.first);
        m[p.first] = p.second;
    }
    // Gives the position of the first variable with this name, or names.size() if there is none.
    auto at = [&](const char *name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_EQ(at("PATH_INFO"), at("SCRIPT_NAME") + 1);
    EXPECT_EQ(at("PATH_TRANSLATED"), at("PATH_INFO") + 1);
    EXPECT_EQ(m["SCRIPT_FILENAME"], "/srv/www/x.php");
    EXPECT_EQ(m["PATH_TRANSLATED"], "/srv/www/a/b");
    EXPECT_EQ(m["REQUEST_METHOD"], "PROPFIND");
    EXPECT_EQ(m["SERVER_ADDR"], "10.0.0.1");
    EXPECT_EQ(m["SERVER_PORT"], "80");
    EXPECT_EQ(m["REMOTE_PORT"], "55555");
    EXPECT_EQ(m["CONTENT_LENGTH"], "7");
    EXPECT_EQ(m["HTTP_X_REAL_IP"], "10.1.1.1");
    EXPECT_EQ(m.count("HTTP_X_Y") + m.count("HTTP_TRANSFER_ENCODING"), 0u);
    EXPECT_EQ(m["HTTP_ACCEPT"], "*/*");

    /* a long URI with a query: the joined REQUEST_URI keeps its 4-byte length */
    std::string uri = "/" + std::string(300, 'u');
    // The request keeps a pointer into the local string, so uri must stay unchanged while sr is in
    // use. Path and query join to 301 + 4 = 305 bytes, above the 127 that a one-byte length can
    // hold.
    sr->uri = {(char *) uri.data(), (uint32_t) uri.size()};
    sr->query_string = {(char *) "q=1", 3};
    n = fcgi_env_write_vars(buf.data(), buf.size(), cs, sr, &vars);
    m.clear();
    for (auto &p : decode_params(buf.data(), n)) {
        m[p.first] = p.second;
    }
    EXPECT_EQ(m["REQUEST_URI"], uri + "?q=1");
    EXPECT_EQ(m["QUERY_STRING"], "q=1");

    /* a front controller's own query: QUERY_STRING is the gateway's, the
     * REQUEST_URI the client's */
    vars.query_string = {(char *) "id=/p&q=1", 9};
    n = fcgi_env_write_vars(buf.data(), buf.size(), cs, sr, &vars);
    m.clear();
    for (auto &p : decode_params(buf.data(), n)) {
        m[p.first] = p.second;
    }
    EXPECT_EQ(m["REQUEST_URI"], uri + "?q=1");
    EXPECT_EQ(m["QUERY_STRING"], "id=/p&q=1");
}

TEST_F(fastcgi_env_test, FullBufferRule)
{
    /* too small for the first pair: nothing written */
    std::vector<char> buf(64);
    // The size argument is what counts, not the 64 bytes the buffer really has. The writer gives 0
    // and reports the lack of room instead of writing part of a pair.
    EXPECT_EQ(fcgi_env_write(buf.data(), 10, cs, sr), 0);
    EXPECT_TRUE(printed_has("Out of memory."));
    EXPECT_EQ(errno, 0);

    /* the free space must be strictly larger than name + value + 8 */
    size_t first = strlen("GATEWAY_INTERFACE") + strlen("CGI/1.1");
    EXPECT_EQ(fcgi_env_write(buf.data(), first + 8, cs, sr), 0);
    // The first pair is 17 + 7 = 24 bytes of text. With 32 bytes free it is refused; with 33 it is
    // written and takes 26, since both lengths need one byte. The 8 leaves room for two lengths of
    // four bytes, the longest form.
    EXPECT_EQ(fcgi_env_write(buf.data(), first + 9, cs, sr), (int) first + 2);

    /* a short buffer keeps the whole pairs written before the one that
     * did not fit */
    std::vector<char> big(8192);
    int all = fcgi_env_write(big.data(), big.size(), cs, sr);
    for (size_t size : {60, 120, 200}) {
        printed.clear();
        std::vector<char> part(size);
        int n = fcgi_env_write(part.data(), size, cs, sr);
        ASSERT_LT(n, all);
        // The short output must be the exact beginning of the full one. If a smaller pair were
        // fitted in after one that had no room, the bytes would differ here.
        EXPECT_EQ(memcmp(part.data(), big.data(), n), 0);
        EXPECT_TRUE(printed_has("Out of memory."));
    }
}

/* ---- the gateway's own heads ---- */

TEST_F(fastcgi_env_test, ErrorAnswersAndConnectionLines)
{
    // The signature slot takes a pointer to writable characters, so the line is an array and not a
    // literal. The local host below hides the fixture's own member for the rest of this test.
    static char sig_line[] = "Server: Zorval/1.5.4";
    struct host host {};
    host.host_signature = (char *) "Zorval/1.5.4";
    host.header_host_signature = {sig_line, (uint32_t) strlen(sig_line)};
    sr->host_conf = &host;
    table.time_now_unix = [] { return (time_t) 784111777; };
    // Ignores the time it is given and writes one fixed date, the same moment as the 784111777
    // seconds above. The length 31 is 29 characters of date and the CRLF, without a terminator.
    table.time_to_gmt = [](char **out, time_t) {
        memcpy(*out, "Sun, 06 Nov 1994 08:49:37 GMT\r\n", 31);
        return 31;
    };
    fake_config.keep_alive = 1;
    fake_config.max_keep_alive_request = 50;
    fake_config.keep_alive_timeout = 15;
    sr->protocol = ZV_HTTP_PROTOCOL_11;
    sr->keep_alive = 1;

    // 418 is a status the gateway has no answer of its own for, so its row expects the page to
    // fall back to 500.
    struct { int status; const char *line, *title; } cases[] = {
        {502, "HTTP/1.1 502 Bad Gateway\r\n", "<H1>Bad Gateway</H1>"},
        {503, "HTTP/1.1 503 Service Unavailable\r\n", "<H1>Service Unavailable</H1>"},
        {504, "HTTP/1.1 504 Gateway Timeout\r\n", "<H1>Gateway Timeout</H1>"},
        {418, "HTTP/1.1 500 Internal Server Error\r\n", "<H1>Internal Server Error</H1>"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.status);
        struct fcgi_text t = {nullptr, 0, 0};
        ASSERT_EQ(fcgi_head_error_page(&t, cs, sr, c.status, 0), 0);
        std::string text(t.p, t.len);
        // The text was allocated through the table and now belongs to the caller, so it is
        // released here once it has been copied.
        free(t.p);
        // The head runs up to and including the blank line, hence + 4. What remains is the body,
        // whose real size is then compared with Content-Length.
        std::string head = text.substr(0, text.find("\r\n\r\n") + 4);
        std::string body = text.substr(head.size());
        EXPECT_EQ(head.rfind(c.line, 0), 0u) << head;
        EXPECT_NE(head.find("\r\nServer: Zorval/1.5.4\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
                  std::string::npos);
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(body.find(c.title), std::string::npos);
        EXPECT_NE(body.find("Powered by Zorval/1.5.4"), std::string::npos);
        // The head of an error page is expected without a Connection line here, although the
        // request has keep_alive set.
        EXPECT_EQ(head.find("Connection"), std::string::npos);
    }

    /* the connection's future, as the core decides it */
    struct { int protocol; const char *connection; int counter; int close_now; const char *want; }
    lines[] = {
        {ZV_HTTP_PROTOCOL_11, nullptr, 0, 0, ""},
        {ZV_HTTP_PROTOCOL_11, "keep-alive", 0, 0,
         "Keep-Alive: timeout=15, max=50\r\nConnection: Keep-Alive\r\n"},
        {ZV_HTTP_PROTOCOL_11, "keep-alive", 10, 0,
         "Keep-Alive: timeout=15, max=40\r\nConnection: Keep-Alive\r\n"},
        {ZV_HTTP_PROTOCOL_11, nullptr, 50, 0, "Connection: Close\r\n"},
        {ZV_HTTP_PROTOCOL_11, nullptr, 0, 1, "Connection: Close\r\n"},
        {ZV_HTTP_PROTOCOL_10, nullptr, 0, 0, "Connection: Close\r\n"},
    };
    // The max value is the limit of 50 less the requests already counted: a counter of 10 gives
    // 40. At 50 the connection closes. HTTP/1.1 without a Connection header gets no line, as
    // staying open is its default, while HTTP/1.0 without one is closed.
    for (auto &l : lines) {
        SCOPED_TRACE(l.want);
        sr->protocol = l.protocol;
        // 10 is the length of "keep-alive", the one non-null text in the table.
        sr->connection = l.connection ? zv_ptr_t{(char *) l.connection, 10} : zv_ptr_t{nullptr, 0};
        sr->keep_alive = l.protocol == ZV_HTTP_PROTOCOL_11;
        sr->close_now = l.close_now;
        cs->counter_connections = l.counter;
        sr->headers.content_length = 5;
        struct fcgi_text t = {nullptr, 0, 0};
        ASSERT_EQ(fcgi_head_common(&t, cs, sr), 0);
        std::string text(t.p, t.len);
        free(t.p);
        std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
        EXPECT_EQ(text.substr(text.find(date) + date.size()), l.want);
        // The conditional binds more loosely than ||, so this reads as (close_now or a Close line)
        // ? 1 : 0. Writing "Connection: Close" must also set the request's flag: the row with
        // counter 50 goes in with 0 and comes out with 1.
        EXPECT_EQ(sr->close_now, l.close_now || strstr(l.want, "Close") ? 1 : 0);
    }
    for (const char *own : {"Status", "content-length", "Transfer-Encoding", "Connection", "Date"}) {
        // These are lines the gateway writes or decides itself, so the application's copies must
        // be recognised, whatever their case. Set-Cookie below belongs to the application.
        EXPECT_EQ(fcgi_head_own_line(own, strlen(own)), 1) << own;
    }
    EXPECT_EQ(fcgi_head_own_line("Set-Cookie", 10), 0);
    // The local host is about to go out of scope, so the request must not keep pointing at it.
    sr->host_conf = nullptr;
}

/* ---- the response buffer ---- */

class fastcgi_output_test : public fastcgi_test {
protected:
    int sv[2] = {-1, -1};

    void SetUp() override
    {
        fastcgi_test::SetUp();
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE
        // would end the whole test program in the case of the client that is gone.
        table.socket_send = [](int fd, const void *b, size_t n) {
            return (int) send(fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        };
        table.socket_send_file = [](int fd, int file, off_t *off, size_t n) {
            return (int) sendfile(fd, file, off, n);
        };
        // Both ends are non-blocking: a full socket makes the sender return instead of waiting,
        // and an empty one ends the loop in drain.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    }

    void TearDown() override
    {
        close(sv[0]);
        close(sv[1]);
    }

    // Reads until the socket is empty or closed, which read reports as -1 or 0. On a blocking
    // socket the last read would wait forever, as the same thread does the sending.
    std::string drain()
    {
        std::string got;
        char b[65536];
        ssize_t n;
        while ((n = read(sv[1], b, sizeof(b))) > 0) {
            got.append(b, (size_t) n);
        }
        return got;
    }
};

TEST_F(fastcgi_output_test, MemoryThenFileInOrder)
{
    struct fcgi_output out;
    // The arguments are a memory limit of 1000 bytes, a file limit of 1 MiB, the folder for the
    // file and the client's socket. With -1 for the socket nothing can be sent while appending, so
    // the 5000 bytes have to be stored.
    fcgi_output_init(&out, 1000, 1 << 20, "/tmp", -1);
    std::string sent;
    for (int i = 0; i < 50; i++) {
        std::string piece(100, (char) ('a' + i % 26));
        ASSERT_EQ(fcgi_output_append(&out, piece.data(), piece.size()), 0);
        sent += piece;
    }
    /* memory holds its 1000 bytes, the rest went to the file */
    EXPECT_LE(out.mem_len - out.mem_pos, 1000u);
    EXPECT_GE(out.file_fd, 0);
    EXPECT_EQ(fcgi_output_pending(&out), sent.size());
    EXPECT_EQ(fcgi_output_full(&out), 0);
    std::string got;
    int rc;
    // 1 means that the socket took what it could and bytes are left, 0 that none are, -1 that
    // sending failed. Draining between the calls makes room; without it the loop would not end.
    while ((rc = fcgi_output_send(&out, sv[0])) == 1) {
        got += drain();
    }
    ASSERT_EQ(rc, 0);
    // A result of 0 says the last bytes are in the socket, not that they were read, so one more
    // drain is needed.
    got += drain();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(fcgi_output_pending(&out), 0u);
    /* drained: new bytes go to memory again */
    ASSERT_EQ(fcgi_output_append(&out, "tail", 4), 0);
    EXPECT_EQ(out.mem_len - out.mem_pos, 4u);
    EXPECT_EQ(fcgi_output_send(&out, sv[0]), 0);
    EXPECT_EQ(drain(), "tail");
    fcgi_output_free(&out);
}

TEST_F(fastcgi_output_test, StagedFileBytesKeepTheirOrder)
{
    /* pieces of every size around the staging buffer's, appended while a
     * client reads now and then: what arrives is what went in, and small
     * pieces reach the file only a whole staging buffer at a time */
    struct fcgi_output out;
    fcgi_output_init(&out, 1000, 64 << 20, "/tmp", -1);
    std::string sent, got;
    unsigned seed = 7;
    struct stat st;
    ASSERT_EQ(fcgi_output_append(&out, std::string(1000, 'm').data(), 1000), 0);
    ASSERT_EQ(fcgi_output_append(&out, "small", 5), 0);
    ASSERT_GE(out.file_fd, 0);
    ASSERT_EQ(fstat(out.file_fd, &st), 0);
    // The first 1000 bytes fill the memory exactly, so "small" belongs to the file part. The file
    // exists by now but is still empty, which shows that the 5 bytes wait in the staging buffer.
    EXPECT_EQ(st.st_size, 0);
    sent = std::string(1000, 'm') + "small";
    for (int i = 0; i < 300; i++) {
        // A fixed seed gives the same sizes in each run, so a failure can be repeated. The
        // unsigned product wraps by rule, and the shift leaves out the low bits, which vary least.
        seed = seed * 1103515245 + 12345;
        // Every tenth piece may be up to three staging buffers long, to pass through the buffer in
        // one append. The others are at most 9000 bytes. The 1 + rules out an empty piece.
        size_t len = 1 + (seed >> 8) % (i % 10 == 0 ? 3 * FCGI_OUTPUT_STAGE : 9000);
        std::string piece(len, (char) ('a' + i % 26));
        // A capital letter marks where a piece begins, so pieces that arrive shifted or swapped
        // show up in the comparison.
        piece[0] = (char) ('A' + i % 26);
        ASSERT_EQ(fcgi_output_append(&out, piece.data(), piece.size()), 0);
        sent += piece;
        if (i % 7 == 0) {
            // Both 0 and 1 are fine here: the client has read now and then, and the next appends
            // must queue up behind whatever is still unsent.
            ASSERT_GE(fcgi_output_send(&out, sv[0]), 0);
            got += drain();
        }
    }
    int rc;
    while ((rc = fcgi_output_send(&out, sv[0])) == 1) {
        got += drain();
    }
    ASSERT_EQ(rc, 0);
    got += drain();
    EXPECT_EQ(got.size(), sent.size());
    // Compared as a truth value, so a mismatch does not print both long strings. The size check
    // above gives the first hint.
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(fcgi_output_pending(&out), 0u);

    /* a large file, drained, is given up whole; the bytes after it go to
     * a new one, still in order */
    sent.clear();
    got.clear();
    for (int round = 0; round < 2; round++) {
        size_t total = round == 0 ? FCGI_OUTPUT_CLOSE_AWAY + 100000 : 300000;
        // The loop adds whole pieces and so goes a little past its total: 300000 bytes take 38
        // pieces, or 304000. Only the first round has to exceed FCGI_OUTPUT_CLOSE_AWAY.
        for (size_t done = 0; done < total; done += 8000) {
            std::string piece(8000, (char) ('a' + (done / 8000) % 26));
            ASSERT_EQ(fcgi_output_append(&out, piece.data(), piece.size()), 0);
            sent += piece;
        }
        while ((rc = fcgi_output_send(&out, sv[0])) == 1) {
            got += drain();
        }
        ASSERT_EQ(rc, 0);
        got += drain();
        if (round == 0) {
            // Once everything in a file this large is sent, the descriptor is closed and set back
            // to -1. The second round then has to open a file again if it needs one.
            EXPECT_EQ(out.file_fd, -1);
        }
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    fcgi_output_free(&out);
}

TEST_F(fastcgi_output_test, ClientThatKeepsUpCostsNoFile)
{
    struct fcgi_output out;
    // Here the buffer knows the client's socket and can send during an append. The client reads
    // after each piece, so 5000 bytes pass through a memory limit of 1000 without a file.
    fcgi_output_init(&out, 1000, 1 << 20, "/tmp", sv[0]);
    std::string sent, got;
    for (int i = 0; i < 50; i++) {
        std::string piece(100, (char) ('a' + i % 26));
        ASSERT_EQ(fcgi_output_append(&out, piece.data(), piece.size()), 0);
        sent += piece;
        got += drain();
    }
    EXPECT_EQ(out.file_fd, -1);
    EXPECT_EQ(fcgi_output_send(&out, sv[0]), 0);
    got += drain();
    EXPECT_EQ(got, sent);
    fcgi_output_free(&out);
}

TEST_F(fastcgi_output_test, LimitsMakeItFull)
{
    struct fcgi_output out;
    /* no file: memory past its limit is full */
    fcgi_output_init(&out, 100, 0, "/tmp", -1);
    std::string piece(150, 'x');
    // The limit does not refuse bytes: 150 go in where 100 are allowed, and the append still
    // succeeds. Fullness is a signal that the caller has to ask for, not an error.
    ASSERT_EQ(fcgi_output_append(&out, piece.data(), piece.size()), 0);
    EXPECT_EQ(fcgi_output_full(&out), 1);
    fcgi_output_free(&out);
    /* with a file: full once the file holds its limit unsent */
    fcgi_output_init(&out, 100, 200, "/tmp", -1);
    ASSERT_EQ(fcgi_output_append(&out, piece.data(), 100), 0);
    // The first 100 bytes fill the memory, so these 150 go to the file and stay below its 200. The
    // next 60 bring it to 210, and the buffer reports itself full.
    ASSERT_EQ(fcgi_output_append(&out, piece.data(), 150), 0);
    EXPECT_EQ(fcgi_output_full(&out), 0);
    ASSERT_EQ(fcgi_output_append(&out, piece.data(), 60), 0);
    EXPECT_EQ(fcgi_output_full(&out), 1);
    /* a client that is gone */
    close(sv[1]);
    // Keeps TearDown from closing this number a second time, when it might already belong to
    // another descriptor, such as the next file opened in this test.
    sv[1] = -1;
    EXPECT_EQ(fcgi_output_send(&out, sv[0]), -1);
    fcgi_output_free(&out);
    /* a folder where no file can be made */
    fcgi_output_init(&out, 10, 100, "/nonexistent-folder", -1);
    // 50 bytes do not fit the 10 of memory, so a file is needed, and failing to create it makes
    // the append itself fail.
    EXPECT_EQ(fcgi_output_append(&out, piece.data(), 50), -1);
    EXPECT_TRUE(printed_has("Cannot create a temporary file in '/nonexistent-folder'."));
    fcgi_output_free(&out);
}

/* ---- slots ---- */

TEST_F(fastcgi_test, StateTable)
{
    // The states are separate bits, which lets the table below join several sources in one mask
    // and test them with a single &.
    const int states[] = {FCGI_FD_AVAILABLE, FCGI_FD_READY, FCGI_FD_SENDING,
                          FCGI_FD_RECEIVING, FCGI_FD_CLOSING, FCGI_FD_SLEEPING};
    /* allowed[to] = mask of the states it may be entered from */
    std::map<int, int> allowed = {
        {FCGI_FD_AVAILABLE, FCGI_FD_CLOSING | FCGI_FD_SLEEPING},
        {FCGI_FD_READY, FCGI_FD_AVAILABLE | FCGI_FD_RECEIVING | FCGI_FD_SLEEPING},
        {FCGI_FD_SENDING, FCGI_FD_READY},
        {FCGI_FD_RECEIVING, FCGI_FD_SENDING},
        {FCGI_FD_CLOSING, FCGI_FD_READY | FCGI_FD_RECEIVING},
        {FCGI_FD_SLEEPING, FCGI_FD_READY}};
    std::map<int, std::string> refusal = {
        {FCGI_FD_AVAILABLE, "Bad state transition. (C|S) -> A"},
        {FCGI_FD_READY, "Bad state transition. (A|Re|S) -> R"},
        {FCGI_FD_SENDING, "Bad state transition. Re -> Se"},
        {FCGI_FD_RECEIVING, "Bad state transition. Se -> R, "},
        {FCGI_FD_CLOSING, "Bad state transition. R -> C"},
        {FCGI_FD_SLEEPING, "Bad state transition. R -> Sl"}};
    // Goes through all 36 pairs, a state to itself included. The masks allow 10 of them; the other
    // 26 must be refused, with the slot left as it was and exactly one line printed.
    for (int from : states) {
        for (int to : states) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            struct fcgi_fd slot;
            fcgi_fd_init(&slot, 1, 0, 0);
            // Set directly, past the transition check, so that a slot can start in a state it
            // could not have reached from its first one in a single step.
            slot.state = from;
            printed.clear();
            int r = fcgi_fd_set_state(&slot, to);
            if (allowed[to] & from) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(slot.state, to);
                EXPECT_TRUE(printed.empty());
            }
            else {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(slot.state, from);
                ASSERT_EQ(printed.size(), 1u);
                EXPECT_NE(printed[0].find(refusal[to]), std::string::npos) << printed[0];
                // The line starts with the tag and the name of the source file that printed it, so
                // renaming fcgi_fd.cpp breaks this check.
                EXPECT_EQ(printed[0].rfind("[fastcgi] (fcgi_fd.cpp:", 0), 0u) << printed[0];
            }
        }
    }
    struct fcgi_fd slot;
    fcgi_fd_init(&slot, 1, 0, 0);
    slot.state = FCGI_FD_RECEIVING;
    printed.clear();
    fcgi_fd_set_state(&slot, FCGI_FD_RECEIVING);
    // The refusal ends with a state's number, here the 8 of FCGI_FD_RECEIVING, which is both the
    // state held and the state asked for.
    EXPECT_TRUE(printed_has("Se -> R, 8"));
    /* a value that is none of the states changes nothing */
    EXPECT_EQ(fcgi_fd_set_state(&slot, 64), 0);
    EXPECT_EQ(slot.state, FCGI_FD_RECEIVING);
}

TEST_F(fastcgi_test, BeginRequestOnlyWhenReady)
{
    struct fcgi_fd slot;
    struct chunk_iov iov;
    char data[40];
    fcgi_fd_init(&slot, 1, 0, 0);
    EXPECT_EQ(slot.fd, -1);
    chunk_iov_reset(&iov);
    chunk_iov_add(&iov, data, 30);
    chunk_iov_add(&iov, data, 10);
    slot.fd = 9;
    // A new slot is not in the ready state, so the call must be refused even though a descriptor
    // is set. The message names that descriptor.
    EXPECT_EQ(fcgi_fd_set_begin_req_iov(&slot, &iov), -1);
    EXPECT_TRUE(printed_has("[FCGI_FD 9] Please set begin_req_iov when ready."));
    slot.state = FCGI_FD_READY;
    EXPECT_EQ(fcgi_fd_set_begin_req_iov(&slot, &iov), 0);
    // The amount still to send is the sum over the vector's entries, 30 + 10.
    EXPECT_EQ(slot.begin_req_remain, 40);
}

TEST_F(fastcgi_test, ChunkHandOver)
{
    struct chunk_list cl;
    chunk_list_init(&cl);
    struct fcgi_fd slot;
    fcgi_fd_init(&slot, 1, 0, 0);

    struct chunk *fresh = chunk_new(&cl, 64);
    EXPECT_EQ(fcgi_fd_set_chunk(&slot, fresh, 5), -1);
    EXPECT_TRUE(printed_has("There are no chunks to inherit from."));
    // A refused chunk stays with the caller, who has to free it. After a success the slot holds
    // the chunk and takes care of the one it replaces.
    chunk_free(fresh);

    struct chunk *a = chunk_new(&cl, 64);
    // With 0 bytes to inherit no old chunk is needed, which is how a slot gets its first one.
    ASSERT_EQ(fcgi_fd_set_chunk(&slot, a, 0), 0);
    memcpy(a->write, "helloworld", 10);
    // Bytes count as used once the write pointer has moved past them, so these 10 are what the
    // next hand-over can draw on.
    a->write += 10;

    struct chunk *b = chunk_new(&cl, 64);
    printed.clear();
    // Asks for 11 bytes when the old chunk holds 10. The refusal must leave a in place, since the
    // later steps still inherit from it.
    EXPECT_EQ(fcgi_fd_set_chunk(&slot, b, 11), -1);
    EXPECT_TRUE(printed_has("Not enough used on old chunk to inherit."));
    chunk_free(b);

    struct chunk *tiny = chunk_new(&cl, 5);
    printed.clear();
    EXPECT_EQ(fcgi_fd_set_chunk(&slot, tiny, 5), -1);   /* 5 free is not more than 5 */
    EXPECT_TRUE(printed_has("Not enough free space on new chunk to inherit."));
    chunk_free(tiny);

    struct chunk *c = chunk_new(&cl, 64);
    ASSERT_EQ(fcgi_fd_set_chunk(&slot, c, 5), 0);
    EXPECT_EQ(fcgi_fd_get_chunk(&slot), c);
    // The last 5 used bytes of the old chunk move to the start of the new one: of "helloworld"
    // that is "world". Input that is not yet parsed survives a change of chunk in this way.
    EXPECT_EQ(std::string(c->data, chunk_used(c)), "world");
    /* the old chunk was released: only c is left in the list */
    EXPECT_EQ(cl.chunks.next, &c->_head);
    EXPECT_EQ(cl.chunks.prev, &c->_head);
    chunk_list_free_chunks(&cl);
}

/* A configuration with servers of the given limits, all in one location. */
struct TestConfig {
    struct fcgi_config conf {};
    std::vector<struct fcgi_server> servers;
    std::vector<int> ids;
    struct fcgi_location loc {};

    // The pointers into servers and ids are taken after the loop, because push_back may move a
    // vector's storage. The object also points at its own loc, so a copy would still refer to the
    // original; use it as a local and do not copy it.
    TestConfig(std::vector<int> limits, int keep_alive = 1)
    {
        for (size_t i = 0; i < limits.size(); i++) {
            struct fcgi_server s {};
            s.id = (int) i;
            s.name = (char *) (i == 0 ? "A" : i == 1 ? "B" : "C");
            s.max_connections = limits[i];
            servers.push_back(s);
            ids.push_back((int) i);
        }
        loc.name = (char *) "php";
        loc.keep_alive = keep_alive;
        loc.server_count = (int) ids.size();
        loc.server_ids = ids.data();
        conf.servers = servers.data();
        conf.server_count = (int) servers.size();
        conf.locations = &loc;
        conf.location_count = 1;
        conf.request_capacity = 128;
    }
};

TEST_F(fastcgi_test, MatrixRoundRobin)
{
    TestConfig tc({3, 2});
    struct fcgi_fd_matrix m = fcgi_fd_matrix_create(&tc.conf, 4);
    // Connections are dealt to the workers in turn, going on from one server to the next. The 3 of
    // A go to workers 0, 1 and 2, the first of B goes to worker 3, and the second wraps round to
    // worker 0.
    unsigned int expected[4][2] = {{1, 1}, {1, 0}, {1, 0}, {0, 1}};
    for (unsigned int t = 0; t < 4; t++) {
        for (unsigned int s = 0; s < 2; s++) {
            EXPECT_EQ(fcgi_fd_matrix_get(&m, t, s), expected[t][s]) << t << "," << s;
        }
    }
    EXPECT_EQ(fcgi_fd_matrix_thread_sum(&m, 0), 2u);
    EXPECT_EQ(fcgi_fd_matrix_thread_sum(&m, 3), 1u);

    struct fcgi_fd_list list;
    // Worker 0 has one connection to each server in the matrix, so its list gets two slots, in the
    // order of the servers.
    ASSERT_EQ(fcgi_fd_list_init(&list, &m, 0, &tc.conf), 0);
    ASSERT_EQ(list.n, 2);
    EXPECT_EQ(list.fds[0].server_id, 0);
    EXPECT_EQ(list.fds[1].server_id, 1);
    EXPECT_EQ(list.fds[0].state, FCGI_FD_AVAILABLE);
    EXPECT_EQ(fcgi_fd_list_get(&list, FCGI_FD_AVAILABLE, 0), &list.fds[0]);
    EXPECT_EQ(fcgi_fd_list_get(&list, FCGI_FD_READY, 0), nullptr);
    list.fds[1].fd = 42;
    EXPECT_EQ(fcgi_fd_list_get_by_fd(&list, 42), &list.fds[1]);
    fcgi_fd_list_free(&list);
    fcgi_fd_matrix_free(&m);
    EXPECT_EQ(m.thread_count, 0u);
    printed.clear();
    // After the free the matrix has no threads. Asking it for a cell must give 0 and a message
    // rather than read released memory.
    EXPECT_EQ(fcgi_fd_matrix_get(&m, 0, 0), 0u);
    EXPECT_TRUE(printed_has("fcgi_fd_matrix is uninitialized."));
}

TEST_F(fastcgi_test, ExtraSlotsFollowTheKeptOnes)
{
    /* 5 extra connections to A over 2 workers: 3 each; none to B */
    TestConfig tc({2, 1});
    // 5 over 2 workers is rounded up to 3 for each. Server B keeps max_extra at 0 from its
    // initialisation and so gets no extra slots.
    tc.servers[0].max_extra = 5;
    struct fcgi_fd_matrix m = fcgi_fd_matrix_create(&tc.conf, 2);
    struct fcgi_fd_list list;
    ASSERT_EQ(fcgi_fd_list_init(&list, &m, 0, &tc.conf), 0);
    ASSERT_EQ(list.n, 2 + 3);
    for (int i = 0; i < list.n; i++) {
        // Worker 0 holds one kept slot for A and one for B, then three extra slots for A. The
        // order matters, because a search for a free slot takes the first match and so prefers a
        // kept connection.
        EXPECT_EQ(list.fds[i].extra, i >= 2 ? 1 : 0) << i;
        EXPECT_EQ(list.fds[i].server_id, i == 1 ? 1 : 0) << i;
        EXPECT_EQ(list.fds[i].state, FCGI_FD_AVAILABLE) << i;
    }
    /* the kept slot is the one found first */
    EXPECT_EQ(fcgi_fd_list_get(&list, FCGI_FD_AVAILABLE, 0), &list.fds[0]);
    fcgi_fd_list_free(&list);
    fcgi_fd_matrix_free(&m);
}

TEST_F(fastcgi_test, MatrixFallback)
{
    TestConfig tc({1, 1});
    struct fcgi_fd_matrix m = fcgi_fd_matrix_create(&tc.conf, 4);
    for (unsigned int t = 0; t < 4; t++) {
        // Two connections dealt in turn would leave workers 2 and 3 with none. The fallback gives
        // each worker one slot instead, on server t % 2, which makes 4 slots in place of the 2
        // configured.
        EXPECT_EQ(fcgi_fd_matrix_thread_sum(&m, t), 1u);
        EXPECT_EQ(fcgi_fd_matrix_get(&m, t, t % 2), 1u);
    }
    EXPECT_TRUE(printed_has("[LOC php] Sum of server fds less than workers, using fallback distribution."));
    EXPECT_TRUE(printed_has("[LOC php] Unless keep_alive is disabled some threads will be starved."));
    fcgi_fd_matrix_free(&m);

    /* a limit of 0 counts as one connection */
    TestConfig zero({0}, 0);
    printed.clear();
    m = fcgi_fd_matrix_create(&zero.conf, 1);
    EXPECT_EQ(fcgi_fd_matrix_get(&m, 0, 0), 1u);
    // One connection for one worker is enough, so no warning about the fallback may appear.
    EXPECT_TRUE(printed.empty());
    fcgi_fd_matrix_free(&m);
}

TEST_F(fastcgi_test, SlotListNeedsLocatedServers)
{
    TestConfig tc({2});
    struct fcgi_fd_matrix m = fcgi_fd_matrix_create(&tc.conf, 1);
    tc.loc.server_count = 0;            /* the server serves no location */
    struct fcgi_fd_list list;
    // The matrix was built while the location still had its server, so a slot is due, but the
    // search for the server's location now fails. The list is left at n = 0 and the test does not
    // free it.
    EXPECT_EQ(fcgi_fd_list_init(&list, &m, 0, &tc.conf), -1);
    EXPECT_TRUE(printed_has("No location for server A"));
    EXPECT_EQ(list.n, 0);
    fcgi_fd_matrix_free(&m);
}

/* ---- contexts ---- */

TEST_F(fastcgi_test, ContextIdsAndRanges)
{
    TestConfig tc({4});
    struct fcgi_context_list list;
    ASSERT_EQ(fcgi_context_list_init(&list, &tc.conf, 4, 100), 0);   /* rounded to 128 */
    ASSERT_EQ(list.n, 4);
    // Request ids start at 1, as FastCGI keeps 0 for management records. Each worker gets its own
    // range of 128, so worker 1 begins at 1 * 128 + 1 = 129.
    EXPECT_EQ(fcgi_context_list_get(&list, 0)->rl.reqs[0].id, 1);
    EXPECT_EQ(fcgi_context_list_get(&list, 1)->rl.reqs[0].id, 129);
    EXPECT_EQ(fcgi_context_list_get(&list, 1)->rl.size, 128);
    EXPECT_EQ(fcgi_context_list_get(&list, 3)->fdl.n, 1);
    for (int i = 0; i < 4; i++) {
        // Numbers are handed out in order, one per call. After the last one the call gives -1, so
        // a fifth worker can't share a context.
        EXPECT_EQ(fcgi_context_list_assign_thread_id(&list), i);
    }
    printed.clear();
    EXPECT_EQ(fcgi_context_list_assign_thread_id(&list), -1);
    EXPECT_TRUE(printed_has("All thread id's have already assigned."));
    for (int bad : {4, -1}) {
        printed.clear();
        EXPECT_EQ(fcgi_context_list_get(&list, bad), nullptr);
        EXPECT_TRUE(printed_has("Thread id " + std::to_string(bad) + " is out of range."));
    }
    struct fcgi_context *kept = list.tds[2];
    list.tds[2] = nullptr;          /* as while the list is being built */
    printed.clear();
    EXPECT_EQ(fcgi_context_list_get(&list, 2), nullptr);
    EXPECT_TRUE(printed_has("Thread data is NULL for thread id 2."));
    // The pointer goes back before the list is freed; otherwise the list could no longer reach
    // this context to release it.
    list.tds[2] = kept;
    fcgi_context_list_free(&list);
    EXPECT_EQ(list.n, 0);
    EXPECT_EQ(list.tds, nullptr);
}

TEST_F(fastcgi_test, ContextCapacityChecks)
{
    TestConfig tc({1});
    struct fcgi_context_list list;
    EXPECT_EQ(fcgi_context_list_init(&list, &tc.conf, 1, 0), -1);
    EXPECT_TRUE(printed_has("No request capacity."));
    printed.clear();
    // Rounded up to a power of two, 40000 becomes 65536, which is more ids than 16 bits can number
    // from 1.
    EXPECT_EQ(fcgi_context_list_init(&list, &tc.conf, 1, 40000), -1);
    EXPECT_TRUE(printed_has("Request capacity too large."));
    /* ids of a later thread would not fit 16 bits */
    printed.clear();
    // Worker 0 gets ids 1 to 32768. Worker 1 would need 32769 to 65536, one past the largest
    // 16-bit value, so the failure is reported for thread 1.
    EXPECT_EQ(fcgi_context_list_init(&list, &tc.conf, 3, 32768), -1);
    EXPECT_TRUE(printed_has("Failed to init request list."));
    EXPECT_TRUE(printed_has("[THREAD_ID 1] Failed to init thread data."));
    // A power of two is returned as it is, 1 included; 129 goes up to the next one, 256.
    EXPECT_EQ(next_power_of_2(1), 1);
    EXPECT_EQ(next_power_of_2(129), 256);
}

/* ---- the application's header block ---- */

TEST_F(fastcgi_test, ResponseHeaderBlock)
{
    struct { const char *text; long end; } ends[] = {
        {"Status: 200\r\n\r\nbody", 15}, {"A: b\n\nbody", 6}, {"A: b\r\n", -1},
        {"\r\nbody", 2}, {"A: b\nC: d\r\n\r\n", 13}};
    for (auto &e : ends) {
        // The result is the offset of the first body byte: 11 characters of "Status: 200" and 4 of
        // line ends make 15. Bare newlines count as line ends too, an empty head ends at 2, and -1
        // means that the blank line has not arrived yet.
        EXPECT_EQ(fcgi_response_head_end(e.text, strlen(e.text)), e.end) << e.text;
    }
    const char *block = "Status: 404 Not Found\r\nX-A:  spaced \r\nLocation:/x\n\r\n";
    size_t end = (size_t) fcgi_response_head_end(block, strlen(block));
    size_t pos = 0;
    struct fcgi_response_row row;
    std::vector<std::pair<std::string, std::string>> rows;
    // pos is the cursor: it starts at 0, and the call moves it to the next line. Each row gives 1,
    // with name and value pointing into the block and the blanks around the value left out.
    while (fcgi_response_next_row(block, &pos, end, &row) == 1) {
        rows.push_back({std::string(row.name, row.name_len), std::string(row.value, row.value_len)});
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Status", "404 Not Found"}, {"X-A", "spaced"}, {"Location", "/x"}};
    EXPECT_EQ(rows, expected);
    pos = 0;
    // 12 is the length of the whole text, 8 + 4. A line without a colon is an error, which -1
    // tells apart from the normal end of the rows.
    EXPECT_EQ(fcgi_response_next_row("no colon\r\n\r\n", &pos, 12, &row), -1);

    struct { const char *v; int status; } st[] = {
        {"404 Not Found", 404}, {"302", 302}, {"99", -1}, {"abc", -1}, {"2000", -1}, {"600 x", -1}};
    // A status needs exactly three digits, so "99" and "2000" fail, and 600 lies beyond the
    // accepted range. Text after the number is allowed, as in "404 Not Found".
    for (auto &s : st) {
        EXPECT_EQ(fcgi_response_status(s.v, strlen(s.v)), s.status) << s.v;
    }
}

/* ---- configuration file ---- */

class fastcgi_config_test : public fastcgi_test {
protected:
    std::string path;
    struct fcgi_config conf {};

    void SetUp() override
    {
        fastcgi_test::SetUp();
        char tmpl[] = "/tmp/fcgi-conf-XXXXXX";
        // mkstemp creates the file, which reserves the name. The descriptor is closed at once
        // because the read helper opens the file again by its path.
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }

    // Writes the text as the new configuration and reads it into conf. The recorded lines are
    // cleared first, so what a test finds comes from this read. After a 0 the test has to free
    // conf before the next read fills it again.
    int read(const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        printed.clear();
        return fcgi_config_read(&conf, path.c_str());
    }
};

// The doubled backslashes are for the C++ literal; the file itself holds \.php$. The second server
// and second location leave out several keys, so that the test sees their defaults.
const char *good_conf =
    "[FASTCGI]\n    RequestCapacity 32\n"
    "[FASTCGI_SERVER]\n    ServerName php\n    ServerAddr 127.0.0.1:9000\n"
    "    MaxConnections 4\n    MaxRequests 100\n    MaxExtraConnections 10\n"
    "[FASTCGI_SERVER]\n    ServerName sock\n    ServerPath /run/app.sock\n"
    "[FASTCGI_LOCATION]\n    LocationName scripts\n    ServerNames php\n    KeepAlive on\n"
    "    Match \\.php$\n    Match ^/cgi-bin/\n"
    "[FASTCGI_LOCATION]\n    LocationName app\n    ServerNames sock\n    Match ^/app(/|$)\n";

TEST_F(fastcgi_config_test, ReadsServersAndLocations)
{
    ASSERT_EQ(read(good_conf), 0);
    EXPECT_EQ(conf.request_capacity, 32);
    ASSERT_EQ(conf.server_count, 2);
    EXPECT_EQ(conf.servers[0].kind, FCGI_SERVER_TCP);
    EXPECT_EQ(conf.servers[0].max_connections, 4);
    EXPECT_EQ(conf.servers[0].max_requests, 100);
    EXPECT_EQ(conf.servers[1].kind, FCGI_SERVER_UNIX);
    // No MaxConnections key is given for this server, so it gets one connection.
    EXPECT_EQ(conf.servers[1].max_connections, 1);
    EXPECT_EQ(conf.servers[0].max_extra, 10);
    EXPECT_EQ(conf.servers[1].max_extra, FCGI_CONFIG_DEFAULT_EXTRA_CONNECTIONS);
    ASSERT_EQ(conf.location_count, 2);
    EXPECT_EQ(conf.locations[0].keep_alive, 1);
    EXPECT_EQ(conf.locations[1].keep_alive, 0);
    struct { const char *uri; int loc; } cases[] = {
        {"/index.php", 0}, {"/cgi-bin/x", 0}, {"/app", 1}, {"/app/x.txt", 1},
        {"/index.php.txt", -1}, {"/apple", -1}, {"/", -1}};
    // The patterns are searched for in the URI and fix their own ends: "/index.php.txt" fails at
    // the $ and "/apple" fails because ^/app must be followed by a slash or the end. -1 means that
    // no location takes the URI.
    for (auto &c : cases) {
        EXPECT_EQ(fcgi_config_match(&conf, c.uri, nullptr), c.loc) << c.uri;
    }
    fcgi_config_free(&conf);
}

TEST_F(fastcgi_config_test, LocationKeys)
{
    const char *text =
        "[FASTCGI]\n    TempDir /var/tmp\n"
        "[FASTCGI_SERVER]\n    ServerName php\n    ServerAddr 127.0.0.1:9000\n"
        "[FASTCGI_SERVER]\n    ServerName app\n    ServerAddr 127.0.0.1:9001\n"
        "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames php\n    Match \\.php$\n"
        "[FASTCGI_LOCATION]\n    LocationName app\n    ServerNames app\n    Match ^/app/\n"
        "    FrontController /app/index.php\n    PathInfo ^(/app/[a-z]+)(/.*)$\n"
        "    ConnectTimeout 2\n    ReadTimeout 300\n    BufferSize 256\n    MaxTempFileSize 0\n";
    ASSERT_EQ(read(text), 0);
    EXPECT_STREQ(conf.temp_dir, "/var/tmp");
    struct fcgi_location *php = &conf.locations[0], *app = &conf.locations[1];
    // The php location sets none of these keys, so the values are the defaults: 5 and 60 for the
    // timeouts, a buffer of 64 KiB and a temporary file of up to 1 GiB.
    EXPECT_EQ(php->connect_timeout, 5);
    EXPECT_EQ(php->read_timeout, 60);
    EXPECT_EQ(php->buffer_size, 64 * 1024);
    EXPECT_EQ(php->temp_file_size, 1024L * 1024 * 1024);
    EXPECT_EQ(php->front_controller, nullptr);
    regmatch_t m[3];
    ASSERT_EQ(php->has_path_info, 1);
    // PathInfo was not set here either, so a default pattern is in force. For "/x.php/a/b" group 1
    // ends at 6 and group 2 begins there, which splits it into "/x.php" and "/a/b". A URI with
    // nothing after the script does not match at all.
    ASSERT_EQ(regexec(&php->path_info, "/x.php/a/b", 3, m, 0), 0);
    EXPECT_EQ(std::make_pair(m[1].rm_eo, m[2].rm_so), std::make_pair((regoff_t) 6, (regoff_t) 6));
    EXPECT_NE(regexec(&php->path_info, "/x.php", 3, m, 0), 0);
    EXPECT_STREQ(app->front_controller, "/app/index.php");
    EXPECT_EQ(app->connect_timeout, 2);
    EXPECT_EQ(app->read_timeout, 300);
    // BufferSize is given in KiB and kept in bytes, so 256 becomes 262144.
    EXPECT_EQ(app->buffer_size, 256 * 1024);
    EXPECT_EQ(app->temp_file_size, 0);
    ASSERT_EQ(regexec(&app->path_info, "/app/page/x", 3, m, 0), 0);
    // Group 1 covers "/app/page", which is 9 characters, and the rest is the path information.
    EXPECT_EQ(m[1].rm_eo, 9);
    fcgi_config_free(&conf);

    const std::string head = "[FASTCGI_SERVER]\n    ServerName php\n    ServerAddr 127.0.0.1:9000\n"
                             "[FASTCGI_LOCATION]\n    LocationName web\n    ServerNames php\n"
                             "    Match \\.php$\n";
    /* each refused value names its line (the 8th) and what is allowed */
    struct { std::string line; std::string message; } bad[] = {
        {"    PathInfo ^/(.*)$\n", "[FASTCGI_LOCATION web] PathInfo '^/(.*)$': it needs two groups; "
                               "allowed values are off and an extended regular expression"},
        {"    FrontController index.php\n", "[FASTCGI_LOCATION web] FrontController 'index.php' is "
                                        "not a URI path: allowed values are paths such as /index.php."},
        {"    ReadTimeout 0\n", "[FASTCGI_LOCATION web] ReadTimeout '0': allowed values are 1 to 86400."},
        {"    BufferSize 1\n", "[FASTCGI_LOCATION web] BufferSize '1': allowed values are 4 to 1048576."},
        {"    ConnectTimeout 5s\n", "[FASTCGI_LOCATION web] ConnectTimeout '5s': allowed values are 1 to 3600."},
        {"    MaxTempFileSize lots\n", "[FASTCGI_LOCATION web] MaxTempFileSize 'lots': allowed values are 0 to"},
        {"    Deny ^(/x\n", "[FASTCGI_LOCATION web] Deny '^(/x':"},
        {"    DenyStatus 410\n", "[FASTCGI_LOCATION web] DenyStatus '410': allowed values are 403 and 404."},
        {"    PathTranslated maybe\n", "[FASTCGI_LOCATION web] PathTranslated 'maybe': allowed values are on and off."},
        {"    FrontController /doku.php?id=$path\n", "[FASTCGI_LOCATION web] FrontController '/doku.php?id=$path' is not a URI"},
        {"    FrontController /$uri.php\n", "[FASTCGI_LOCATION web] FrontController '/$uri.php' is not a URI"},
    };
    for (auto &c : bad) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(read(head + c.line), -1);
        // The search is for a substring, so a row may give just the beginning of a message, as the
        // ones for Deny and MaxTempFileSize do.
        EXPECT_TRUE(printed_has("File " + path + ", line 8: " + c.message))
            << (printed.empty() ? "" : printed[0]);
    }
}

/* ---- the script of a request ---- */

class fastcgi_script_test : public fastcgi_config_test {
protected:
    std::string root;
    struct host host {};
    struct session_request *sr = nullptr;
    std::string real;

    void SetUp() override
    {
        fastcgi_config_test::SetUp();
        table.file_get_info = zv_file_get_info;
        char tmpl[] = "/tmp/zv-fcgi-script-XXXXXX";
        root = mkdtemp(tmpl);
        for (const char *d : {"/sub", "/static"}) {
            mkdir((root + d).c_str(), 0755);
        }
        for (const char *f : {"/x.php", "/index.php", "/sub/index.php", "/static/a.css"}) {
            FILE *fp = fopen((root + f).c_str(), "w");
            fputs("<?php", fp);
            fclose(fp);
        }
        // The host points into root's own storage, so root must not be changed after this line.
        host.documentroot = {(char *) root.data(), (uint32_t) root.size()};
        sr = (struct session_request *) calloc(1, sizeof(*sr));
        sr->host_conf = &host;
        /* the core's opener reads the server's configuration: the fake one */
        table.open_check = zv_open_check;
        saved_config = config;
        config = &fake_config;
    }

    void TearDown() override
    {
        free(sr);
        // root_fd holds a descriptor plus one, which lets the 0 of a zeroed host mean that none is
        // open. The lookup may have opened it during the test, so it is closed here.
        if (host.root_fd > 0) {
            close(host.root_fd - 1);
        }
        // config is the server's global, and the opener reads it. It is put back so that code run
        // after this fixture does not see the fake one.
        config = saved_config;
        std::string cmd = "rm -rf " + root + " " + root + ".out";
        EXPECT_EQ(system(cmd.c_str()), 0);
        fastcgi_config_test::TearDown();
    }

    struct server_config *saved_config = nullptr;

    /* A folder outside the root holding a script, linked into the root as
     * /linked, and a link to a script of the root. */
    void add_links()
    {
        std::string out = root + ".out";
        mkdir(out.c_str(), 0755);
        FILE *fp = fopen((out + "/run.php").c_str(), "w");
        fputs("<?php", fp);
        fclose(fp);
        ASSERT_EQ(symlink(out.c_str(), (root + "/linked").c_str()), 0);
        // The target is relative and is resolved from the folder of the link, so this names x.php
        // in the root.
        ASSERT_EQ(symlink("x.php", (root + "/alias.php").c_str()), 0);
    }

    /* The request as the core hands it over: the decoded URI, the resolved
     * path (an index file appended for a directory) and its information. */
    int find(const char *uri, const char *resolved, struct fcgi_script *sc)
    {
        sr->uri_processed = {(char *) uri, (uint32_t) strlen(uri)};
        // Kept in a member because the request points into it, and the script found may be read
        // after this function returns. The next call changes it, so results must be used before
        // that.
        real = root + resolved;
        sr->real_path = {(char *) real.data(), (uint32_t) real.size()};
        // Cleared first, so that a path that does not exist can't keep the information of the file
        // looked up before it.
        memset(&sr->file_info, 0, sizeof(sr->file_info));
        zv_file_get_info(real.c_str(), &sr->file_info);
        memset(sc, 0, sizeof(*sc));
        return fcgi_script_find(&conf, sc, sr);
    }
};

TEST_F(fastcgi_script_test, FromTheResolvedFile)
{
    ASSERT_EQ(read("[FASTCGI_SERVER]\n    ServerName php\n    ServerAddr 127.0.0.1:9000\n"
                   "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames php\n"
                   "    Match \\.php$\n    FrontController /index.php\n"), 0);
    // An existing script runs under its own name, and a directory runs its index file.
    // "/shop/cart" names nothing on the disk and goes to the front controller. "/missing.php" does
    // not, since a URI that the script pattern claims is not handed on. Existing files and folders
    // without a script are left to the core.
    struct { const char *uri, *resolved; int loc; const char *name, *file, *info; } cases[] = {
        {"/x.php", "/x.php", 0, "/x.php", "/x.php", nullptr},
        {"/sub/", "/sub/index.php", 0, "/sub/index.php", "/sub/index.php", nullptr},
        {"/", "/index.php", 0, "/index.php", "/index.php", nullptr},
        {"/x.php/a/b", "/x.php/a/b", 0, "/x.php", "/x.php", "/a/b"},
        {"/shop/cart", "/shop/cart", 0, "/index.php", "/index.php", nullptr},
        {"/missing.php", "/missing.php", FCGI_SCRIPT_NONE, nullptr, nullptr, nullptr},
        {"/missing.php/a", "/missing.php/a", FCGI_SCRIPT_NONE, nullptr, nullptr, nullptr},
        {"/static/a.css", "/static/a.css", FCGI_SCRIPT_NONE, nullptr, nullptr, nullptr},
        {"/static/", "/static/", FCGI_SCRIPT_NONE, nullptr, nullptr, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.uri);
        struct fcgi_script sc;
        EXPECT_EQ(find(c.uri, c.resolved, &sc), c.loc);
        if (c.loc >= 0) {
            EXPECT_EQ(std::string(sc.name.data, sc.name.len), c.name);
            EXPECT_EQ(std::string(sc.filename.data, sc.filename.len), root + c.file);
            if (c.info) {
                EXPECT_EQ(std::string(sc.path_info.data, sc.path_info.len), c.info);
            }
            else {
                EXPECT_EQ(sc.path_info.data, nullptr);
            }
            /* only a location that asks for it gets PATH_TRANSLATED */
            EXPECT_EQ(sc.path_translated.data, nullptr);
            EXPECT_EQ(sc.query.data, nullptr);
        }
        // Called for each outcome, also when no script was found; find() zeroes the structure
        // first, so there is a defined state to release.
        fcgi_script_free(&sc);
    }
    fcgi_config_free(&conf);
}

TEST_F(fastcgi_script_test, HostsDenyPathTranslatedAndFrontControllerArguments)
{
    /* one location for the host "wiki" with its deny rules, PATH_TRANSLATED
     * and a front controller with the request's arguments */
    ASSERT_EQ(read("[FASTCGI_SERVER]\n    ServerName php\n    ServerAddr 127.0.0.1:9000\n"
                   "[FASTCGI_LOCATION]\n    LocationName wiki\n    ServerNames php\n"
                   "    Hosts Wiki.example other\n    Match \\.php$\n    PathTranslated on\n"
                   "    Deny ^/sub/\n    Deny ^/static/secret\n    DenyStatus 404\n"
                   "    FrontController /index.php?id=$uri&$args\n"), 0);
    struct host_alias names[2] = {};
    // The first name is not in the location's Hosts line and the second one is, in another case.
    // One matching name of the host is enough, and case does not count.
    names[0].name = (char *) "www.example";
    names[0].len = 11;
    names[1].name = (char *) "wiki.example";
    names[1].len = 12;
    zv_list_init(&host.server_names);
    zv_list_add(&names[0]._head, &host.server_names);
    zv_list_add(&names[1]._head, &host.server_names);

    struct { const char *uri, *query; int loc; const char *name, *info, *qs; int status; } cases[] = {
        {"/x.php/a/b", "", 0, "/x.php", "/a/b", nullptr, 0},
        {"/wiki:syntax", "do=edit&rev=2", 0, "/index.php", nullptr, "id=/wiki:syntax&do=edit&rev=2", 0},
        {"/a b&c=d%", "", 0, "/index.php", nullptr, "id=/a%20b%26c%3Dd%25", 0},
        {"/sub/", "", FCGI_SCRIPT_REFUSED, nullptr, nullptr, nullptr, 404},
        {"/sub/index.php/x", "", FCGI_SCRIPT_REFUSED, nullptr, nullptr, nullptr, 404},
        {"/static/secret.txt", "", FCGI_SCRIPT_REFUSED, nullptr, nullptr, nullptr, 404},
        {"/static/a.css", "", FCGI_SCRIPT_NONE, nullptr, nullptr, nullptr, 0},
    };
    // The URI is encoded again when it is put into the argument: "/a b&c=d%" becomes
    // "/a%20b%26c%3Dd%25", so its & and = can't split the query, while '/' and ':' stay. With
    // empty arguments the "&" before $args is dropped too.
    for (auto &c : cases) {
        SCOPED_TRACE(c.uri);
        sr->query_string = {(char *) c.query, (uint32_t) strlen(c.query)};
        struct fcgi_script sc;
        // For a directory the core appends the index file. The other URIs map straight onto the
        // root.
        const char *resolved = strcmp(c.uri, "/sub/") == 0 ? "/sub/index.php" : c.uri;
        EXPECT_EQ(find(c.uri, resolved, &sc), c.loc);
        if (c.loc >= 0) {
            EXPECT_EQ(std::string(sc.name.data, sc.name.len), c.name);
            if (c.info) {
                // PATH_TRANSLATED is the document root joined with the path information. No file
                // "/a/b" exists under the root, so existence is not required.
                EXPECT_EQ(std::string(sc.path_translated.data, sc.path_translated.len),
                          root + c.info);
            }
            if (c.qs) {
                EXPECT_EQ(std::string(sc.query.data, sc.query.len), c.qs);
            }
        }
        if (c.status) {
            EXPECT_EQ(sc.status, c.status);
        }
        fcgi_script_free(&sc);
    }

    /* another host: its scripts are refused, never sent as text; its
     * other URIs are the core's (no front controller) */
    names[1].name = (char *) "static.example";
    names[1].len = 14;
    sr->query_string = {(char *) "", 0};
    struct fcgi_script sc;
    EXPECT_EQ(find("/x.php", "/x.php", &sc), FCGI_SCRIPT_REFUSED);
    // The refusal is a 403 and not the 404 of DenyStatus, because here it comes from the host and
    // not from a Deny rule.
    EXPECT_EQ(sc.status, 403);
    fcgi_script_free(&sc);
    // No file lies at this path, so there is no script source the core could send, and the request
    // can be left to it.
    EXPECT_EQ(find("/x.php/a", "/x.php/a", &sc), FCGI_SCRIPT_NONE);
    fcgi_script_free(&sc);
    EXPECT_EQ(find("/wiki:syntax", "/wiki:syntax", &sc), FCGI_SCRIPT_NONE);
    fcgi_script_free(&sc);
    // This would match the rule "^/sub/", but the location does not apply to this host, and
    // neither do its Deny rules.
    EXPECT_EQ(find("/sub/x.txt", "/sub/x.txt", &sc), FCGI_SCRIPT_NONE);
    fcgi_script_free(&sc);
    fcgi_config_free(&conf);
}

TEST_F(fastcgi_config_test, DenyRulesOfTheHostedApplications)
{
    /* the rules README gives for each application: what they refuse and
     * what they leave to run or to be served */
    struct {
        // rules is configuration text added to the end of the location section. refused and
        // allowed are URIs to test against it.
        const char *app, *rules;
        std::vector<const char *> refused, allowed;
    } apps[] = {
        {"WordPress",
         "    Deny /\\.\n    Deny ^/wp-content/(uploads|files)/.*\\.php$\n"
         "    Deny ^/wp-config\\.php$\n",
         {"/.htaccess", "/wp-content/uploads/2026/12/shell.php", "/wp-config.php", "/.git/HEAD"},
         {"/index.php", "/wp-login.php", "/wp-admin/", "/wp-content/uploads/2026/12/a.jpg",
          "/wp-content/themes/t/style.css"}},
        {"MediaWiki",
         "    Deny ^/w/(cache|includes|languages|maintenance|serialized|tests|vendor|mw-config)/\n"
         "    Deny ^/w/images/(deleted/|.*\\.php$)\n    Deny ^/w/LocalSettings\\.php$\n",
         {"/w/includes/WebStart.php", "/w/maintenance/update.php", "/w/cache/x", "/w/images/deleted/a.png",
          "/w/images/a/ab/x.php", "/w/LocalSettings.php", "/w/vendor/autoload.php"},
         {"/w/index.php", "/w/load.php", "/w/api.php", "/wiki/Main_Page", "/w/images/a/ab/x.png",
          "/w/resources/x.js"}},
        {"DokuWiki",
         "    Deny ^/(conf|bin|inc|vendor|data)/\n    Deny ^/install\\.php$\n",
         {"/install.php", "/bin/indexer.php", "/inc/init.php", "/conf/local.php", "/data/pages/start.txt",
          "/vendor/autoload.php"},
         {"/doku.php", "/lib/exe/fetch.php", "/lib/tpl/dokuwiki/style.css", "/wiki:syntax"}},
        {"Adminer", "    Deny ^/(plugins|designs)/.*\\.php$\n",
         {"/plugins/plugin.php", "/designs/x.php"}, {"/adminer.php", "/designs/hever/adminer.css"}},
        {"phpMyAdmin",
         "    Deny ^/phpmyadmin/(libraries|templates|setup|sql|vendor|tmp|test)/\n"
         "    Deny ^/phpmyadmin/(config\\.inc\\.php|composer\\.(json|lock)|package\\.json|"
         "yarn\\.lock|.*\\.md|ChangeLog|LICENSE|README|RELEASE-DATE-.*)$\n",
         {"/phpmyadmin/libraries/classes/Config.php", "/phpmyadmin/setup/index.php",
          "/phpmyadmin/config.inc.php", "/phpmyadmin/composer.json", "/phpmyadmin/ChangeLog",
          "/phpmyadmin/README", "/phpmyadmin/RELEASE-DATE-5.2.1", "/phpmyadmin/doc/x.md"},
         {"/phpmyadmin/index.php", "/phpmyadmin/js/dist/x.js", "/phpmyadmin/themes/x.css"}},
    };
    for (auto &a : apps) {
        SCOPED_TRACE(a.app);
        ASSERT_EQ(read(std::string("[FASTCGI_SERVER]\n    ServerName fpm\n    ServerAddr 127.0.0.1:9000\n"
                                   "[FASTCGI_LOCATION]\n    LocationName app\n    ServerNames fpm\n"
                                   "    Match \\.php$\n") + a.rules), 0);
        // The loop variable hides the fixture's path member, which read() has already used above.
        // No such files are needed, as the check looks at the URI alone.
        for (const char *path : a.refused) {
            // 403 is the status when the location sets no DenyStatus; 0 means that no rule
            // matched. The rules are alternatives, so one match is enough: "/w/images/a/ab/x.php"
            // is caught by the \.php$ branch, while "x.png" in the same folder passes.
            EXPECT_EQ(fcgi_config_denied(&conf, path, nullptr), 403) << path;
        }
        for (const char *path : a.allowed) {
            EXPECT_EQ(fcgi_config_denied(&conf, path, nullptr), 0) << path;
        }
        fcgi_config_free(&conf);
    }
}

TEST_F(fastcgi_script_test, NoScriptThroughALinkWhenLinksAreOff)
{
    // Needed before the lookups: it makes a linked folder with run.php in it and the link
    // alias.php. Both kinds are tried, a link in the middle of the path and one at its end.
    add_links();
    ASSERT_EQ(read("[FASTCGI_SERVER]\n    ServerName php\n    ServerAddr 127.0.0.1:9000\n"
                   "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames php\n"
                   "    Match \\.php$\n"), 0);
    /* the core's lookup follows the link to the folder: the file exists */
    struct { const char *uri, *resolved; int off, on; } cases[] = {
        {"/linked/run.php", "/linked/run.php", FCGI_SCRIPT_REFUSED, 0},
        {"/linked/run.php/a/b", "/linked/run.php/a/b", FCGI_SCRIPT_REFUSED, 0},
        {"/alias.php", "/alias.php", FCGI_SCRIPT_REFUSED, 0},
        {"/x.php", "/x.php", 0, 0},
        {"/x.php/a", "/x.php/a", 0, 0},
    };
    for (int on : {0, 1}) {
        // The opener reads this setting on each lookup, so it can be switched between rounds
        // without reading the configuration again. x.php is no link and must be found in both.
        fake_config.symlink = (char) on;
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.uri) + (on ? " links on" : " links off"));
            struct fcgi_script sc;
            int id = find(c.uri, c.resolved, &sc);
            // With links off the file still exists for the core's lookup, so the answer has to be
            // a refusal. FCGI_SCRIPT_NONE would hand the script to the core as an ordinary file.
            EXPECT_EQ(id, on ? c.on : c.off);
            if (id == FCGI_SCRIPT_REFUSED) {
                EXPECT_EQ(sc.status, 403);
            }
            fcgi_script_free(&sc);
        }
    }
    fcgi_config_free(&conf);
}

TEST_F(fastcgi_config_test, ErrorsNameFileLineAndAllowedValues)
{
    const std::string server = "[FASTCGI_SERVER]\n    ServerName php\n";        /* lines 1, 2 */
    const std::string addr = "    ServerAddr 127.0.0.1:9000\n";                  /* line 3 */
    const std::string location = "[FASTCGI_LOCATION]\n    LocationName web\n"
                                 "    ServerNames php\n    Match \\.php$\n";      /* 4 to 7 */
    struct { std::string text; int line; std::string message; } cases[] = {
        {server + "    ServerAddr 127.0.0.1\n" + location, 3,
         "[FASTCGI_SERVER php] ServerAddr '127.0.0.1' is not address:port: allowed values are"},
        {server + "    ServerAddr 127.0.0.1:70000\n" + location, 3,
         "[FASTCGI_SERVER php] ServerAddr '127.0.0.1:70000'"},
        {server + "    ServerAddr 1.2.3.4:1\n    ServerPath /x\n" + location, 4,
         "[FASTCGI_SERVER php] needs exactly one of ServerAddr and ServerPath."},
        {server + location, 1, "[FASTCGI_SERVER php] needs exactly one of ServerAddr and ServerPath."},
        {server + addr + "    MaxConnections -1\n" + location, 4,
         "[FASTCGI_SERVER php] MaxConnections '-1': allowed values are 0 to 4096."},
        {server + addr + "    MaxConnections many\n" + location, 4,
         "[FASTCGI_SERVER php] MaxConnections 'many': allowed values are 0 to 4096."},
        {server + addr + "    MaxRequests -5\n" + location, 4,
         "[FASTCGI_SERVER php] MaxRequests '-5': allowed values are 0 (no limit) and whole numbers"},
        {server + addr + server + addr + location, 5, "[FASTCGI_SERVER php] ServerName is used twice."},
        {"[FASTCGI_SERVER]\n" + addr + location, 1, "[FASTCGI_SERVER] number 1 has no ServerName."},
        {server + addr + "[FASTCGI_LOCATION]\n    LocationName web\n    ServerNames nope\n    Match x\n",
         6, "[FASTCGI_LOCATION web] server 'nope' is not defined: allowed values are the ServerName"},
        {server + addr + "[FASTCGI_LOCATION]\n    LocationName web\n    ServerNames php\n    Match (\n",
         7, "[FASTCGI_LOCATION web] Match '('"},
        {server + addr + "[FASTCGI_LOCATION]\n    LocationName web\n    ServerNames php\n", 4,
         "[FASTCGI_LOCATION web] has no URI pattern (Match)."},
        {server + addr + location + "    KeepAlive yes\n", 8,
         "[FASTCGI_LOCATION web] KeepAlive 'yes': allowed values are on and off."},
        {server + addr + location +
             "[FASTCGI_LOCATION]\n    LocationName two\n    ServerNames php\n    Match y\n",
         10, "[FASTCGI_LOCATION two] server 'php' already serves location 'web'."},
        {server + addr + location + "[OTHER]\n    A b\n", 8,
         "unknown section [OTHER]: allowed sections are [FASTCGI], [FASTCGI_SERVER] and "
         "[FASTCGI_LOCATION]."},
        {"[FASTCGI]\n    RequestCapacity 0\n" + server + addr + location, 2,
         "[FASTCGI] RequestCapacity '0': allowed values are 1 to 16384."},
        {"[FASTCGI]\n    MaxHeaderSize 1k\n" + server + addr + location, 2,
         "[FASTCGI] MaxHeaderSize '1k': allowed values are 256 to 1048576."},
        {"[FASTCGI]\n    TempDir tmp\n" + server + addr + location, 2,
         "[FASTCGI] TempDir 'tmp' is not an absolute path: allowed values are folders"},
        {server + addr, 0, "needs at least one [FASTCGI_SERVER] and one"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(read(c.text), -1);
        std::string where = c.line ? "File " + path + ", line " + std::to_string(c.line) + ": "
                                   : "File " + path + ": ";
        EXPECT_TRUE(printed_has(where + c.message)) << (printed.empty() ? "" : printed[0]);
    }
}

TEST_F(fastcgi_config_test, UnknownKeysWarnedWithTheirLines)
{
    const char *text =
        "[FASTCGI]\n    RequestCapacity 8\n    RequestCapcity 16\n"                  /* 1-3 */
        "[FASTCGI_SERVER]\n    ServerName php\n    ServerAddr 127.0.0.1:9000\n"        /* 4-6 */
        "    Timeout 5\n"                                                               /* 7 */
        "[FASTCGI_LOCATION]\n    LocationName web\n    servernames php\n"              /* 8-10 */
        "    Match \\.php$\n    match ^/app/\n    IndexFile index.php\n";              /* 11-13 */
    // Unknown keys are reported but do not make the read fail.
    ASSERT_EQ(read(text), 0);
    EXPECT_EQ(conf.request_capacity, 8);
    EXPECT_EQ(conf.locations[0].match_count, 2);       /* keys are read without regard to case */
    std::vector<std::string> expected = {
        "File " + path + ", line 3: unknown key 'RequestCapcity' in section [FASTCGI] is ignored",
        "File " + path + ", line 7: unknown key 'Timeout' in section [FASTCGI_SERVER] is ignored",
        "File " + path + ", line 13: unknown key 'IndexFile' in section [FASTCGI_LOCATION] is ignored",
    };
    // The whole list is compared, so "servernames" and "match" in lower case must not cause a
    // warning of their own.
    EXPECT_EQ(printed, expected);
    fcgi_config_free(&conf);

    /* an unused server is named with the line of its section */
    ASSERT_EQ(read(std::string(text) + "[FASTCGI_SERVER]\n    ServerName spare\n"
                   "    ServerPath /run/spare.sock\n"), 0);
    // The text before it has 13 lines, so the added section starts at 14. The three warnings from
    // above are printed again, which is why this line is searched for and the list is not
    // compared.
    EXPECT_TRUE(printed_has("File " + path + ", line 14: [FASTCGI_SERVER spare] serves no location."));
    fcgi_config_free(&conf);
}

} // namespace
