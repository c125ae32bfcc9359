// Unit tests of the HTTP layer where a piece is easier to reach directly:
// the header table, the method and protocol recognisers, the end-of-request
// detection and the response header block.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "zv_cache.h"
#include "zv_clock.h"
#include "zv_config.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_iov.h"
#include "zv_list.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_string.h"
#include "zv_vhost.h"

namespace {

// Runs the HTTP layer on hand-made sessions, with no network in between. The input tests copy
// bytes into a session's buffer and let zv_http_pending_request() decide whether a request is
// complete; the output tests put capturing functions into the network plug-in table and compare
// what would have been sent. The code under test reaches its surroundings through globals (config,
// cs_incomplete, plg_netiomap), so each fixture points them at its own objects before every test.
// Sessions come from calloc(), and their requests are freed before the session itself.
struct server_config test_config;

// Installs a configuration that is zero but for the fields set here, so no test sees the settings
// of another.
void use_test_config()
{
    memset(&test_config, 0, sizeof(test_config));
    // 32 KiB: the limit that the 413 cases exceed and that the error page names.
    test_config.max_request_size = 32768;
    test_config.max_keep_alive_request = 50;
    test_config.keep_alive = 1;
    test_config.resume = 1;
    test_config.standard_port = 80;
    // A zeroed list head is not a valid empty list; it has to be initialised.
    zv_list_init(&test_config.hosts);
    config = &test_config;
}

// ------------------------------------------------------------ header table

TEST(HttpHeaderTable, ParsesOrRefuses)
{
    // rows is the number of fields found, or -1 when one line makes the whole block invalid.
    struct {
        const char *block;
        int rows;
    } cases[] = {
        { "Host: a\r\nAccept: b\r\n\r\n", 2 },
        { "\r\n", 0 },
        // no white space after the colon, an empty value: valid fields
        { "X:y\r\n\r\n", 1 },
        { "X: \r\n\r\n", 1 },
        { "X:\t\r\n\r\n", 1 },
        { "Host: a\rB: c\r\n\r\n", -1 },
        { "no colon\r\nHost: a\r\n\r\n", -1 },
        { "Host: a\r\nno colon\r\n\r\n", -1 },
        { ":x\r\n\r\n", -1 },
        // white space before the colon, obs-fold, bare LF, control bytes
        { "Content-Length : 5\r\n\r\n", -1 },
        { "X: a\r\n folded\r\n\r\n", -1 },
        { "X: a\nY: b\r\n\r\n", -1 },
        { "X: a\x01b\r\n\r\n", -1 },
        { "X(y): z\r\n\r\n", -1 },
    };
    for (auto &c : cases) {
        struct headers_toc toc;
        // the table ends before the blank line, as the block of a request does
        int len = (int) strlen(c.block) - 4;
        // Only the block that is a lone CR LF is shorter than 4; it is passed whole and holds no
        // fields.
        if (len < 0) {
            len = (int) strlen(c.block);
        }
        EXPECT_EQ(zv_request_header_toc_parse(&toc, c.block, len), c.rows) << c.block;
    }
}

TEST(HttpHeaderTable, SeesEveryFieldAndHandsEachOutOnce)
{
    std::string block;
    // One field short of the table's capacity, so that the Cookie line below fills the last row.
    for (int i = 0; i < ZV_HEADERS_TOC_LEN - 1; i++) {
        block += "X-" + std::to_string(i) + ": v\r\n";
    }
    block += "Cookie:   late  \r\n";
    static struct headers_toc toc;
    std::string whole = block + "\r\n";
    // This length includes the CR LF of the last field. The parser also takes a block without it,
    // as the two-cookie case below shows.
    EXPECT_EQ(zv_request_header_toc_parse(&toc, whole.c_str(), (int) block.size()),
              ZV_HEADERS_TOC_LEN);
    zv_ptr_t late = zv_request_header_get(&toc, "Cookie:", 7);
    // The blanks around the value are not part of it.
    EXPECT_EQ(std::string(late.data, late.len), "late");
    // one field more than the table holds
    block += "Y: z\r\n";
    std::string more = block + "\r\n";
    // Too many fields give -2, which keeps this case apart from the -1 of a malformed block.
    EXPECT_EQ(zv_request_header_toc_parse(&toc, more.c_str(), (int) block.size()), -2);
    // the name alone, without a colon, finds it too; a longer name does not match
    const char one[] = "Referer-Policy: x\r\nReferer: http://a/\r\n\r\n";
    // sizeof counts the terminator too, so minus 3 drops it and the blank line.
    ASSERT_EQ(zv_request_header_toc_parse(&toc, one, (int) sizeof(one) - 3), 2);
    zv_ptr_t ref = zv_request_header_get(&toc, "Referer", 7);
    EXPECT_EQ(std::string(ref.data, ref.len), "http://a/");
    // an empty value is found, not taken for a missing field
    const char empty[] = "X-Empty:\r\n\r\n";
    ASSERT_EQ(zv_request_header_toc_parse(&toc, empty, (int) sizeof(empty) - 3), 1);
    // Names match in either case. An empty value has length 0 but a pointer that is not NULL; NULL
    // is what marks a missing field.
    zv_ptr_t e = zv_request_header_get(&toc, "x-empty:", 8);
    EXPECT_NE(e.data, nullptr);
    EXPECT_EQ(e.len, 0u);

    const char two[] = "cookie: a=1\r\nHost: h\r\nCookie: b=2\r\n\r\n";
    ASSERT_EQ(zv_request_header_toc_parse(&toc, two, (int) sizeof(two) - 5), 3);
    // Each lookup hands out the next field of that name not yet returned, so two cookies come in
    // their order and the third call finds nothing. Fields of other names are not affected.
    zv_ptr_t v = zv_request_header_get(&toc, "Cookie:", 7);
    EXPECT_EQ(std::string(v.data, v.len), "a=1");
    v = zv_request_header_get(&toc, "Cookie:", 7);
    EXPECT_EQ(std::string(v.data, v.len), "b=2");
    EXPECT_EQ(zv_request_header_get(&toc, "Cookie:", 7).data, nullptr);
    v = zv_request_header_get(&toc, "HOST:", 5);
    EXPECT_EQ(std::string(v.data, v.len), "h");
}

// ------------------------------------------------------------ recognisers

TEST(HttpRecognisers, Methods)
{
    // The match is case-sensitive and needs the space after the name, so "GETS", "get" and a bare
    // "GET" are all unknown.
    struct {
        const char *text;
        int method;
    } cases[] = {
        { "GET / HTTP/1.1", ZV_HTTP_METHOD_GET },
        { "POST /", ZV_HTTP_METHOD_POST },
        { "HEAD /", ZV_HTTP_METHOD_HEAD },
        { "PUT /", ZV_HTTP_METHOD_PUT },
        { "DELETE /", ZV_HTTP_METHOD_DELETE },
        { "OPTIONS /", ZV_HTTP_METHOD_OPTIONS },
        { "GETS /", ZV_HTTP_METHOD_UNKNOWN },
        { "get /", ZV_HTTP_METHOD_UNKNOWN },
        { "PROPFIND /", ZV_HTTP_METHOD_UNKNOWN },
        { "GE /", ZV_HTTP_METHOD_UNKNOWN },
        { "GET", ZV_HTTP_METHOD_UNKNOWN },
    };
    for (auto &c : cases) {
        EXPECT_EQ(zv_http_method_get(c.text), c.method) << c.text;
    }
    // The length of "OPTIONS" itself, without a following space.
    EXPECT_EQ(zv_http_method_check_str(ZV_HTTP_METHOD_OPTIONS).len, 7u);
    // A number that stands for no method gives a NULL range.
    EXPECT_EQ(zv_http_method_check_str(42).data, nullptr);
}

TEST(HttpRecognisers, Protocols)
{
    struct {
        const char *text;
        int len;
        int protocol;
    } cases[] = {
        { "HTTP/1.1", 8, ZV_HTTP_PROTOCOL_11 },
        { "HTTP/1.0", 8, ZV_HTTP_PROTOCOL_10 },
        { "HTTP/0.9", 8, ZV_HTTP_PROTOCOL_09 },
        { "HTTP/1.1", 7, ZV_HTTP_PROTOCOL_11 },   // bare LF line end
        { "HTTP/2.0", 8, ZV_HTTP_PROTOCOL_UNKNOWN },
        { "HTTP/1.1x", 9, ZV_HTTP_PROTOCOL_UNKNOWN },
        { "", 0, ZV_HTTP_PROTOCOL_UNKNOWN },
    };
    // A length of 7 is accepted as well as 8, while 9 is refused.
    for (auto &c : cases) {
        EXPECT_EQ(zv_http_protocol_check(c.text, c.len), c.protocol) << c.text << " " << c.len;
    }
    EXPECT_EQ(zv_http_protocol_check_str(ZV_HTTP_PROTOCOL_10).len, 8u);
}

// ------------------------------------------------------- end of request

class HttpPending : public ::testing::Test {
protected:
    struct zv_list incomplete;
    struct client_session *cs;

    void SetUp() override
    {
        use_test_config();
        zv_list_init(&incomplete);
        // The global points into the fixture object, so it has to be set anew for every test.
        cs_incomplete = &incomplete;
        cs = (struct client_session *) calloc(1, sizeof(*cs));
        // The session starts with the buffer embedded in it, which needs no separate free.
        cs->body = cs->body_fixed;
        cs->body_size = ZV_REQUEST_CHUNK;
        cs->status = ZV_REQUEST_STATUS_INCOMPLETE;
        zv_list_init(&cs->request_list);
        // A waiting session is on the incomplete list; zv_http_pending_request() takes it off once
        // a request is complete.
        zv_list_add(&cs->_head, cs_incomplete);
    }
    void TearDown() override
    {
        // The requests go first, since they are reached through the session.
        zv_request_free_list(cs);
        free(cs);
    }

    /* The queued requests as "METHOD body" texts. */
    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        struct zv_list *head;
        zv_list_foreach(head, &cs->request_list) {
            auto *sr = zv_list_entry(head, struct session_request, _head);
            // A refused request shows its error status in place of the method number.
            std::string t = std::to_string(sr->parse_error ? sr->parse_error : sr->method);
            if (sr->data.data) {
                t += " " + std::string(sr->data.data, sr->data.len);
            }
            // Holds for each queued request: the body range is as long as the recorded content
            // length, also after chunks were decoded.
            EXPECT_EQ((int) sr->data.len, sr->content_length);
            out.push_back(t);
        }
        return out;
    }

    // Appends bytes as a read from the socket would and asks whether a request is ready: 0 if so,
    // -1 if more is needed. The text must fit the embedded buffer together with its terminator,
    // because nothing grows it here.
    int feed(const std::string &bytes)
    {
        memcpy(cs->body + cs->body_length, bytes.data(), bytes.size());
        cs->body_length += (int) bytes.size();
        cs->body[cs->body_length] = '\0';
        return zv_http_pending_request(cs);
    }
};

TEST_F(HttpPending, GetCompleteOnlyWithBlankLine)
{
    EXPECT_EQ(feed("GET / HTTP/1.0\r\n"), -1);
    EXPECT_EQ(cs->status, ZV_REQUEST_STATUS_INCOMPLETE);
    EXPECT_EQ(feed("\r\n"), 0);
    EXPECT_EQ(cs->status, ZV_REQUEST_STATUS_COMPLETED);
    // Completion also takes the session off the list of those still waiting.
    EXPECT_TRUE(zv_list_is_empty(&incomplete));
}

TEST_F(HttpPending, PostWaitsForItsBody)
{
    // 4 of the 10 body bytes are there, so the request waits; the next 6 complete it.
    EXPECT_EQ(feed("POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabcd"), -1);
    EXPECT_EQ(feed("efghij"), 0);
}

TEST_F(HttpPending, PostBodyEndingInBlankLine)
{
    // The body has a blank line after 6 of its 12 bytes. Only the declared length may end the
    // request, not the look of the last bytes.
    EXPECT_EQ(feed("POST /f HTTP/1.1\r\nContent-Length: 12\r\n\r\nab\r\n\r\n"), -1);
    EXPECT_EQ(feed("cdef\r\n\r\n"), 0);
}

TEST_F(HttpPending, PostWithoutLengthIsComplete)
{
    // Without a length or chunked coding the body is empty, and the blank line ends the request.
    EXPECT_EQ(feed("POST /f HTTP/1.1\r\nHost: a\r\n\r\n"), 0);
}

TEST_F(HttpPending, ChunkedBodyDecodedInPlaceAsItArrives)
{
    // Sizes are hexadecimal: E is 14, which is " in", two line ends and "chunks.". The extension
    // after the semicolon and the trailer field are dropped, and a second request follows
    // directly.
    std::string req = "POST /f HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "4;name=v\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n"
                      "0\r\nTrailer: dropped\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    // byte by byte: the same result as in one piece
    size_t done = 0;
    for (size_t i = 0; i < req.size(); i++) {
        // feed() stands first in the condition so that each byte is delivered, also after the
        // first request is done. done keeps the position where that one completed.
        if (feed(req.substr(i, 1)) == 0 && !done) {
            done = i;
        }
    }
    // complete with the empty line after the trailer, not before
    EXPECT_EQ(req.substr(done - 3, 4), "\r\n\r\n");
    // A POST with the 23 decoded bytes, then the following GET, which has no body.
    EXPECT_EQ(queued(), (std::vector<std::string>{ "1 Wikipedia in\r\n\r\nchunks.", "0" }));
}

TEST_F(HttpPending, FramingRefusals)
{
    // Each request must be answered with the given status as soon as its fault is seen. The chunk
    // size 100000 is hexadecimal, 1048576 bytes, and the Content-Length is decimal; both exceed
    // 32768, so 413 comes before any body arrives.
    struct {
        std::string request;
        int status;
    } cases[] = {
        { "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400 },
        { "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501 },
        { "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400 },
        { "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400 },
        { "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\n", 400 },
        { "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400 },
        { "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX", 400 },
        { "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n", 413 },
        { "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", 413 },
        { "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400 },
        { "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400 },
        { "GET / HTTP/1.1\r\nExpect: magic\r\n\r\n", 417 },
        { "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
        { "GET / HTTP/3.0\r\nHost: a\r\n\r\n", 505 },
        { "GET / HTTP/1.1\nHost: a\r\n\r\n", 400 },
    };
    for (auto &c : cases) {
        // Every case needs a new session, so the fixture is rebuilt by hand. The first pass drops
        // the one made by gtest, and gtest's own TearDown() frees the last.
        TearDown();
        SetUp();
        // A refused request counts as complete too: it is queued with its error status so that it
        // can be answered.
        EXPECT_EQ(feed(c.request), 0) << c.request;
        EXPECT_EQ(queued(), std::vector<std::string>{ std::to_string(c.status) }) << c.request;
        EXPECT_EQ(cs->stopped, 1);
    }
}

TEST_F(HttpPending, KeepAliveNextKeepsFollowingBytes)
{
    const std::string first = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(feed(first + "GET /b HT"), 0);
    // The first byte behind the finished request, 28 here: 17 for the request line, 9 for Host and
    // 2 for the blank line.
    EXPECT_EQ(cs->body_pos_next, (int) first.size());
    // The finished request is dropped first; then the 9 bytes left over move to the start of the
    // buffer and the session waits on the incomplete list again.
    zv_request_free_list(cs);
    zv_request_ka_next(cs);
    EXPECT_EQ(std::string(cs->body, cs->body_length), "GET /b HT");
    EXPECT_EQ(cs->status, ZV_REQUEST_STATUS_INCOMPLETE);
    EXPECT_FALSE(zv_list_is_empty(&incomplete));
    // Just the rest of the line is sent, so the request completes only if the kept bytes are
    // counted in.
    EXPECT_EQ(feed("TP/1.1\r\n\r\n"), 0);
}

// ------------------------------------------------------ response headers

std::vector<std::string> written;

std::string page_sent;

// Claims that all bytes were written, so the caller has nothing left to send.
int capture_write(int fd, const void *buf, size_t count)
{
    page_sent.append((const char *) buf, count);
    return (int) count;
}

int capture_writev(int fd, struct zv_iov *iov)
{
    std::string s;
    // iov_idx is the number of entries in use, not the capacity.
    for (int i = 0; i < iov->iov_idx; i++) {
        s.append((const char *) iov->io[i].iov_base, iov->io[i].iov_len);
    }
    written.push_back(s);
    return (int) s.size();
}

class HttpHeaders : public ::testing::Test {
protected:
    struct plugin_network_io net {};
    struct host host {};
    struct client_session *cs;
    struct session_request *sr;

    void SetUp() override
    {
        use_test_config();
        // The header code takes its buffers from this thread's cache; on later tests the call
        // keeps what is already there.
        zv_cache_thread_init();
        // A static initialiser runs once per process, so the clock is set up by the first test
        // alone.
        static bool clock_ready = (zv_clock_sequential_init(), true);
        (void) clock_ready;
        net.writev = capture_writev;
        net.write = capture_write;
        // Points into the fixture, so it is renewed for every test.
        plg_netiomap = &net;
        written.clear();
        page_sent.clear();
        zv_ptr_t_set(&host.header_host_signature, (char *) "Server: Zorval/1.5.4");
        host.host_signature = (char *) "Zorval/1.5.4";
        zv_list_init(&host.error_pages);
        cs = (struct client_session *) calloc(1, sizeof(*cs));
        zv_list_init(&cs->request_list);
        // This request is part of the session's own memory and goes with it.
        sr = &cs->sr_fixed;
        zv_request_init(sr);
        zv_list_add(&sr->_head, &cs->request_list);
        sr->host_conf = &host;
        sr->protocol = ZV_HTTP_PROTOCOL_11;
        sr->keep_alive = 1;
    }
    void TearDown() override
    {
        zv_request_free_list(cs);
        free(cs);
    }

    /* The queued requests as "METHOD body" texts. */
    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        struct zv_list *head;
        zv_list_foreach(head, &cs->request_list) {
            auto *sr = zv_list_entry(head, struct session_request, _head);
            std::string t = std::to_string(sr->parse_error ? sr->parse_error : sr->method);
            if (sr->data.data) {
                t += " " + std::string(sr->data.data, sr->data.len);
            }
            EXPECT_EQ((int) sr->data.len, sr->content_length);
            out.push_back(t);
        }
        return out;
    }

    // the header block with the Date line taken out
    std::string block()
    {
        std::string all;
        for (auto &w : written) {
            all += w;
        }
        // The current time text brings its own CR LF, so erasing it removes the whole line and the
        // expected blocks do not depend on the clock.
        std::string date = "Date: " + std::string(header_current_time.data, header_current_time.len);
        auto at = all.find(date);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            all.erase(at, date.size());
        }
        return all;
    }
};

TEST_F(HttpHeaders, FileAnswerWithKeepAlive)
{
    sr->headers.status = 200;
    sr->headers.content_length = 10;
    sr->headers.real_length = 10;
    sr->headers.last_modified = 784111777;
    // The stored type includes its line end: 9 characters and CR LF make 11.
    sr->headers.content_type = zv_ptr_t{ (char *) "text/html\r\n", 11 };
    // The client's own Connection value brings the two keep-alive lines into the answer.
    // StatusSpecificLines leaves it unset and expects neither.
    sr->connection = zv_ptr_t{ (char *) "keep-alive", 10 };
    zv_ptr_t *ka = (zv_ptr_t *) pthread_getspecific(zv_cache_header_ka);
    // The descriptor 5 need not be open for the output: the capturing functions ignore it.
    EXPECT_EQ(zv_header_send(5, cs, sr), 0);
    // The cached text ends in "max=", and the 50 from the configuration completes it.
    EXPECT_EQ(block(), "HTTP/1.1 200 OK\r\nServer: Zorval/1.5.4\r\n"
                       "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n" +
                       std::string(ka->data, ka->len) + "50\r\nConnection: Keep-Alive\r\n"
                       "Content-Type: text/html\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(sr->headers.sent, 1);
}

TEST_F(HttpHeaders, RangeLines)
{
    // -1 marks an open side. 900 to open runs to the last byte, 999; open to 100 means the last
    // 100 bytes, so it starts at 1000 - 100 = 900.
    struct {
        long first, last, length;
        const char *line;
    } cases[] = {
        { 0, 99, 100, "Content-Range: bytes 0-99/1000\r\n" },
        { 900, -1, 100, "Content-Range: bytes 900-999/1000\r\n" },
        { -1, 100, 100, "Content-Range: bytes 900-999/1000\r\n" },
    };
    for (auto &c : cases) {
        written.clear();
        // The values of the previous answer would otherwise stay in the request.
        zv_header_response_reset(&sr->headers);
        sr->headers.status = 206;
        // The content length is that of the part sent, and the real length that of the whole file,
        // which follows the slash.
        sr->headers.content_length = c.length;
        sr->headers.real_length = 1000;
        sr->headers.ranges[0] = c.first;
        sr->headers.ranges[1] = c.last;
        zv_header_send(5, cs, sr);
        std::string b = block();
        EXPECT_NE(b.find("Content-Length: 100\r\n" + std::string(c.line) + "\r\n"),
                  std::string::npos) << b;
    }
}

TEST_F(HttpHeaders, StatusSpecificLines)
{
    // 304: no length (it would describe the representation) and no range line
    sr->headers.status = 304;
    sr->headers.content_length = 0;
    // A range start that would call for a Content-Range line in a 206 answer; here it must be
    // ignored.
    sr->headers.ranges[0] = 0;
    zv_header_send(5, cs, sr);
    EXPECT_EQ(block(), "HTTP/1.1 304 Not Modified\r\nServer: Zorval/1.5.4\r\n\r\n");

    // 301 never chunked, the location taken over
    written.clear();
    zv_header_response_reset(&sr->headers);
    sr->headers.status = 301;
    sr->headers.transfer_encoding = ZV_HEADER_TE_TYPE_CHUNKED;
    // A heap copy, because sending takes the string over and clears the pointer.
    sr->headers.location = zv_string_dup("http://h/d/");
    zv_header_send(5, cs, sr);
    EXPECT_EQ(block(), "HTTP/1.1 301 Moved Permanently\r\nServer: Zorval/1.5.4\r\n"
                       "Location: http://h/d/\r\n\r\n");
    EXPECT_EQ(sr->headers.location, nullptr);
}

TEST_F(HttpHeaders, PluginRowsAndOpenBlock)
{
    sr->headers.status = 200;
    // With this flag the block is left open: it ends after one line end, so that further header
    // lines can follow before the blank line.
    sr->headers.cgi = 1;
    zv_header_send(5, cs, sr);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].substr(written[0].size() - 2), "\r\n");
    EXPECT_EQ(written[0].find("\r\n\r\n"), std::string::npos);

    written.clear();
    zv_header_response_reset(&sr->headers);
    sr->headers.status = 200;
    // Extra rows go out in a second write, which also carries the blank line; the first block must
    // therefore not be closed. Afterwards the rows are released and the pointer is cleared.
    sr->headers._extra_rows = zv_iov_create(36, 0);
    zv_iov_add_entry(sr->headers._extra_rows, (char *) "X-Test: 1", 9, zv_iov_crlf,
                     ZV_IOV_NOT_FREE_BUF);
    zv_header_send(5, cs, sr);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], "X-Test: 1\r\n\r\n");
    EXPECT_EQ(written[0].find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(sr->headers._extra_rows, nullptr);
}

// A status with no line is the sender's bug: reported, and the client still
// gets a well-formed answer, a 500.
TEST_F(HttpHeaders, UnknownStatusIsReportedAndAnswered500)
{
    sr->headers.status = 418;
    testing::internal::CaptureStdout();
    zv_header_send(5, cs, sr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Bug found in zv_header_send()"), std::string::npos) << out;
    ASSERT_FALSE(written.empty());
    // rfind() with position 0 looks at the start alone, so a result of 0 means "begins with".
    EXPECT_EQ(written[0].rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << written[0];
}

// An error answer replaces whatever a plug-in or the range handling had
// prepared: no plug-in rows, no Content-Range, no Location.
TEST_F(HttpHeaders, ErrorAnswerDropsPreparedSettings)
{
    // An empty page means that the answer has no body, and an empty connection that no Connection
    // line may appear.
    struct {
        int status;
        const char *status_line;
        std::string page;
        const char *connection;
    } cases[] = {
        { 403, "HTTP/1.1 403 Forbidden\r\n",
          "<H1>Forbidden</H1>/d<BR>", "" },
        { 405, "HTTP/1.1 405 Method Not Allowed\r\n",
          "<H1>Method Not Allowed</H1>/d<BR>", "" },
        { 416, "HTTP/1.1 416 Requested Range Not Satisfiable\r\n", "", "" },
        // the unread body ends the connection
        { 413, "HTTP/1.1 413 Request Entity Too Large\r\n",
          "<H1>Entity too large</H1>The request is larger than the server limit of 32 KiB.<BR>",
          "Connection: Close\r\n" },
    };
    for (auto &c : cases) {
        written.clear();
        page_sent.clear();
        zv_header_response_reset(&sr->headers);
        // Not part of the response headers, so the reset above leaves it alone; the 413 case sets
        // it.
        sr->close_now = 0;
        sr->method = ZV_HTTP_METHOD_GET;
        sr->uri = zv_ptr_t{ (char *) "/d", 2 };
        // From here on the request is filled with everything a successful answer could have
        // prepared.
        sr->headers.cgi = 1;
        sr->headers.ranges[0] = 0;
        sr->headers.ranges[1] = 9;
        sr->headers.real_length = 100;
        sr->headers.location = zv_string_dup("http://h/d/");
        sr->headers._extra_rows = zv_iov_create(36, 0);
        zv_iov_add_entry(sr->headers._extra_rows, (char *) "X-Test: 1", 9, zv_iov_crlf,
                         ZV_IOV_NOT_FREE_BUF);

        EXPECT_EQ(zv_request_error(c.status, cs, sr), -1);
        // status line, headers and page in one write
        ASSERT_EQ(written.size(), 1u) << c.status;
        std::string b = block();
        size_t blank = b.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos);
        // What follows the blank line is the page. It is added to the bytes that came through the
        // plain write, so the checks below see the whole page either way.
        page_sent += b.substr(blank + 4);
        b = b.substr(0, blank + 4);
        EXPECT_EQ(b.rfind(c.status_line, 0), 0u) << b;
        EXPECT_EQ(b.find("X-Test"), std::string::npos) << b;
        EXPECT_EQ(b.find("Content-Range"), std::string::npos) << b;
        EXPECT_EQ(b.find("Location"), std::string::npos) << b;
        // Both were allocated above; NULL shows that the error path has taken care of them.
        EXPECT_EQ(sr->headers._extra_rows, nullptr);
        EXPECT_EQ(sr->headers.location, nullptr);
        EXPECT_EQ(b.substr(b.size() - 4), "\r\n\r\n") << b;
        if (c.page.empty()) {
            EXPECT_NE(b.find("Content-Length: 0\r\n"), std::string::npos) << b;
            EXPECT_EQ(page_sent, "");
        }
        else {
            EXPECT_NE(page_sent.find(c.page), std::string::npos) << page_sent;
            // The announced length must match the bytes captured, or a client would wait or
            // misread the next answer.
            EXPECT_NE(b.find("Content-Length: " + std::to_string(page_sent.size()) + "\r\n"),
                      std::string::npos) << b;
        }
        if (*c.connection) {
            EXPECT_NE(b.find(c.connection), std::string::npos) << b;
            EXPECT_EQ(sr->close_now, 1);
        }
        else {
            EXPECT_EQ(b.find("Connection:"), std::string::npos) << b;
        }
    }
}

// ------------------------------------------------------ premature close

int stage_40_calls, stage_50_calls;
int count_stage_40(struct client_session *, struct session_request *)
{
    stage_40_calls++;
    return 0;
}
int count_stage_50(int)
{
    stage_50_calls++;
    return 0;
}
int no_init(struct plugin_api **, char *) { return 0; }
int no_exit(void) { return 0; }

// The connection-closed stage belongs to the close of the connection, which
// follows the premature close: it must not run here as well.
TEST_F(HttpHeaders, PrematureCloseLeavesStage50ToTheClose)
{
    // Static, because the plug-in stays registered in this list after the test has ended.
    static struct zv_list plugins;
    static struct plugin counter {};
    static bool registered = [] {
        zv_plugin_init();
        zv_list_init(&plugins);
        counter.shortname = "counter";
        counter.name = "stage counter";
        counter.version = "1";
        // The hook bits say which stages are to be called; the matching function pointers are set
        // below.
        counter.hooks = ZV_HOOK_STAGE_40 | ZV_HOOK_STAGE_50;
        counter.init = no_init;
        counter.exit = no_exit;
        counter.stage_40 = count_stage_40;
        counter.stage_50 = count_stage_50;
        return true;
    }();
    (void) registered;
    // SetUp() has zeroed the configuration, so the list is attached on each run.
    config->plugins = &plugins;
    // Repeated runs in one process find the plug-in already listed and must not add it twice.
    if (zv_list_is_empty(&plugins)) {
        ASSERT_EQ(zv_plugin_register(&counter), &counter);
    }
    // Set again after the plug-in setup, so that the output surely goes to the capturing
    // functions.
    plg_netiomap = &net;
    stage_40_calls = stage_50_calls = 0;

    // the session has no connection record here: it stays ours to free
    zv_list_del(&sr->_head);
    zv_list_init(&cs->request_list);
    cs->socket = 5;
    zv_request_premature_close(ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE, cs);

    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u);
    // The end-of-request stage runs once for the error answer.
    EXPECT_EQ(stage_40_calls, 1);
    EXPECT_EQ(stage_50_calls, 0);
    // Whatever request was made for the answer is gone again, so TearDown() finds an empty list.
    EXPECT_TRUE(zv_list_is_empty(&cs->request_list));
}

}  // namespace
