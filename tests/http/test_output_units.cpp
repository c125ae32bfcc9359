// The output calls and the HTTP/1.1 writer behind them: what each order of
// calls puts on the transport, write by write, with a transport that takes
// a set number of bytes and keeps what it was given.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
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
#include "zv_output.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_socket.h"
#include "zv_vhost.h"

namespace {

struct server_config out_config;

std::vector<std::string> writes;   // one entry per transport write
std::vector<int> more_flags;        // the MSG_MORE wish of each write
long take_limit = -1;              // bytes the next writes take at most; -1: all

int out_writev(int, struct zv_iov *iov)
{
    std::string s;
    for (int i = 0; i < iov->iov_idx; i++) {
        s.append((const char *) iov->io[i].iov_base, iov->io[i].iov_len);
    }
    if (take_limit == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (take_limit > 0 && (long) s.size() > take_limit) {
        s.resize((size_t) take_limit);
    }
    writes.push_back(s);
    more_flags.push_back(iov->more);
    return (int) s.size();
}

// the transport's slot for a write with more to follow
int out_writev_more(int fd, struct zv_iov *iov)
{
    size_t before = more_flags.size();
    int n = out_writev(fd, iov);
    if (more_flags.size() > before) {
        more_flags.back() = 1;
    }
    return n;
}

int out_close(int)
{
    return 0;
}

int out_write(int, const void *buf, size_t count)
{
    if (take_limit == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = take_limit > 0 && (long) count > take_limit ? (size_t) take_limit : count;
    writes.push_back(std::string((const char *) buf, n));
    more_flags.push_back(0);
    return (int) n;
}

// The date of the block is the clock's; the tests compare the rest.
std::string no_date(std::string s)
{
    std::string date = "Date: " + std::string(header_current_time.data, header_current_time.len);
    size_t at = s.find(date);
    if (at != std::string::npos) {
        s.erase(at, date.size());
    }
    return s;
}

class Output : public ::testing::Test {
protected:
    struct plugin_network_io net {};
    struct host host {};
    struct client_session *cs;
    struct session_request *sr;

    void SetUp() override
    {
        memset(&out_config, 0, sizeof(out_config));
        out_config.max_keep_alive_request = 50;
        out_config.keep_alive = 1;
        out_config.resume = 1;
        zv_list_init(&out_config.hosts);
        config = &out_config;
        zv_cache_thread_init();
        static bool clock_ready = (zv_clock_sequential_init(), true);
        (void) clock_ready;
        net.writev = out_writev;
        net.write = out_write;
        net.close = out_close;
        net.writev_more = out_writev_more;
        plg_netiomap = &net;
        writes.clear();
        more_flags.clear();
        take_limit = -1;
        zv_ptr_t_set(&host.header_host_signature, (char *) "Server: Zorval/1.5.4");
        zv_list_init(&host.error_pages);
        cs = (struct client_session *) calloc(1, sizeof(*cs));
        cs->socket = 7;
        sr = &cs->sr_fixed;
        fresh(ZV_HTTP_PROTOCOL_11, ZV_HTTP_METHOD_GET, 200);
    }

    // the session's one request, made new
    void fresh(int protocol, int method, int status)
    {
        zv_list_init(&cs->request_list);
        zv_request_init(sr);
        zv_list_add(&sr->_head, &cs->request_list);
        sr->host_conf = &host;
        sr->protocol = protocol;
        sr->keep_alive = 1;
        sr->method = method;
        sr->headers.status = status;
    }
    void TearDown() override
    {
        zv_socket_hold(-1);
        zv_socket_close(cs->socket);
        zv_request_free_list(cs);
        free(cs);
    }

    std::string all() const
    {
        std::string s;
        for (auto &w : writes) {
            s += w;
        }
        return no_date(s);
    }
};

// Head and body leave in one write, whatever the body's source; the head
// alone leaves at the end; the block is the one the header table makes.
TEST_F(Output, HeadLeavesWithTheFirstPieceOrAtTheEnd)
{
    const std::string head = "HTTP/1.1 200 OK\r\nServer: Zorval/1.5.4\r\n"
                             "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n";
    sr->headers.content_length = 5;
    sr->headers.content_type = zv_ptr_t{ (char *) "text/plain\r\n", 12 };
    zv_socket_hold(cs->socket);
    long n = zv_out_head(cs, sr);
    EXPECT_EQ(n, (long) head.size() + (long) (6 + header_current_time.len));
    EXPECT_TRUE(writes.empty());       // it waits for the body
    EXPECT_EQ(zv_out_mem(cs, sr, "hello", 5), 5);
    EXPECT_EQ(zv_out_end(cs, sr), 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(no_date(writes[0]), head + "hello");
    EXPECT_EQ(sr->headers.sent, 1);

    // a second head for the same answer is nothing
    EXPECT_EQ(zv_out_head(cs, sr), 0);
    EXPECT_EQ(writes.size(), 1u);

    // no body: the head leaves at the end
    writes.clear();
    fresh(ZV_HTTP_PROTOCOL_11, ZV_HTTP_METHOD_GET, 304);
    zv_out_head(cs, sr);
    EXPECT_TRUE(writes.empty());
    zv_out_end(cs, sr);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(no_date(writes[0]), "HTTP/1.1 304 Not Modified\r\nServer: Zorval/1.5.4\r\n\r\n");
}

// A body of unknown length: chunks for HTTP/1.1, the connection's end for
// HTTP/1.0; a head request gets neither.
TEST_F(Output, UnknownLengthIsFramedByTheProtocol)
{
    struct {
        int protocol;
        int method;
        const char *wire;
        int close_now;
    } cases[] = {
        { ZV_HTTP_PROTOCOL_11, ZV_HTTP_METHOD_GET,
          "HTTP/1.1 200 OK\r\nServer: Zorval/1.5.4\r\nTransfer-Encoding: Chunked\r\n\r\n"
          "5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", 0 },
        { ZV_HTTP_PROTOCOL_10, ZV_HTTP_METHOD_GET,
          "HTTP/1.1 200 OK\r\nServer: Zorval/1.5.4\r\nConnection: Close\r\n\r\n"
          "helloabcdefghijklmnopqrstuvwxyz", 1 },
        { ZV_HTTP_PROTOCOL_11, ZV_HTTP_METHOD_HEAD,
          "HTTP/1.1 200 OK\r\nServer: Zorval/1.5.4\r\n\r\n", 0 },
    };
    zv_socket_hold(cs->socket);
    for (auto &c : cases) {
        writes.clear();
        fresh(c.protocol, c.method, 200);
        zv_out_head(cs, sr);
        if (c.method != ZV_HTTP_METHOD_HEAD) {
            EXPECT_EQ(zv_out_mem(cs, sr, "hello", 5), 5);
            EXPECT_EQ(zv_out_mem(cs, sr, "abcdefghijklmnopqrstuvwxyz", 26), 26);
        }
        zv_out_end(cs, sr);
        EXPECT_EQ(all(), c.wire) << c.protocol;
        EXPECT_EQ(sr->close_now, c.close_now) << c.protocol;
    }
}

// Away from the socket the HTTP layer answers, a piece may be taken in
// part; a head never is lost: what the socket did not take waits for it,
// and later pieces wait behind it.
TEST_F(Output, ShortWritesKeepTheHeadAndTheOrder)
{
    sr->headers.content_length = 10;
    zv_out_head(cs, sr);
    take_limit = 20;                    // less than the head
    EXPECT_EQ(zv_out_mem(cs, sr, "0123456789", 10), ZV_OUT_AGAIN);
    EXPECT_EQ(zv_socket_pending(cs->socket), 1);
    take_limit = 0;                     // the socket is full
    EXPECT_EQ(zv_out_mem(cs, sr, "0123456789", 10), ZV_OUT_AGAIN);
    take_limit = 4;
    long got = zv_out_mem(cs, sr, "0123456789", 10);   // the held head first
    while (got == ZV_OUT_AGAIN) {
        got = zv_out_mem(cs, sr, "0123456789", 10);
    }
    EXPECT_EQ(got, 4);
    EXPECT_EQ(zv_socket_pending(cs->socket), 0);
    take_limit = -1;
    EXPECT_EQ(zv_out_mem(cs, sr, "456789", 6), 6);
    zv_out_end(cs, sr);
    EXPECT_EQ(all(), "HTTP/1.1 200 OK\r\nServer: Zorval/1.5.4\r\nContent-Length: 10\r\n\r\n"
                     "0123456789");
}

// Heads of two answers never mix: a head still waiting leaves before the
// next one is built, and the old header_send writes after it.
TEST_F(Output, AWaitingHeadLeavesBeforeTheNext)
{
    struct session_request *second = (struct session_request *) calloc(1, sizeof(*second));
    zv_request_init(second);
    second->host_conf = &host;
    second->protocol = ZV_HTTP_PROTOCOL_11;
    second->keep_alive = 1;
    second->headers.status = 404;
    second->headers.content_length = 0;
    zv_list_add(&second->_head, &cs->request_list);

    sr->headers.content_length = 0;
    zv_socket_hold(cs->socket);
    zv_out_head(cs, sr);
    zv_header_send(cs->socket, cs, second);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(no_date(writes[0]),
              "HTTP/1.1 200 OK\r\nServer: Zorval/1.5.4\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(no_date(writes[1]),
              "HTTP/1.1 404 Not Found\r\nServer: Zorval/1.5.4\r\nContent-Length: 0\r\n\r\n");
    // the first answer's end has nothing left to send
    zv_out_end(cs, sr);
    EXPECT_EQ(writes.size(), 2u);
}

// A plug-in that wrote its own head sends its body through the calls as it
// is; body bytes outside any answer are refused.
TEST_F(Output, PiecesOfAPluginsOwnHeadPassAsTheyAre)
{
    zv_socket_hold(cs->socket);
    EXPECT_EQ(zv_out_mem(cs, sr, "x", 1), ZV_OUT_ERROR);
    EXPECT_TRUE(writes.empty());

    sr->headers.sent = 1;
    const char text[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    EXPECT_EQ(zv_out_mem(cs, sr, text, sizeof(text) - 1), (long) sizeof(text) - 1);
    EXPECT_EQ(zv_out_end(cs, sr), 0);
    EXPECT_EQ(all(), text);
    EXPECT_EQ(zv_out_mem(cs, sr, "x", 1), ZV_OUT_ERROR);   // ended
}

// A body above the threshold follows its head in full segments: the head
// is flagged MSG_MORE where the transport takes it.
TEST_F(Output, LargeBodiesAskForFullSegments)
{
    zv_socket_hold(cs->socket);
    std::string body(ZV_OUT_MORE_MIN + 1, 'b');
    struct {
        long length;
        int more;
    } cases[] = { { 100, 0 }, { (long) body.size(), 1 } };
    for (auto &c : cases) {
        writes.clear();
        more_flags.clear();
        fresh(ZV_HTTP_PROTOCOL_11, ZV_HTTP_METHOD_GET, 200);
        sr->headers.content_length = c.length;
        zv_out_head(cs, sr);
        zv_out_mem(cs, sr, body.data(), (size_t) c.length);
        zv_out_end(cs, sr);
        ASSERT_EQ(more_flags.size(), 1u);
        EXPECT_EQ(more_flags[0], c.more) << c.length;
    }
}

}  // namespace

namespace {

// "100 Continue" goes before the answer, through the same writer; no other
// interim status is made up.
TEST_F(Output, InterimAnswerBeforeTheAnswer)
{
    zv_socket_hold(cs->socket);
    EXPECT_EQ(zv_out_interim(cs, sr, ZV_CONTINUE), 0);
    EXPECT_EQ(zv_out_interim(cs, sr, 103), ZV_OUT_ERROR);
    sr->headers.content_length = 2;
    zv_out_head(cs, sr);
    zv_out_mem(cs, sr, "ok", 2);
    zv_out_end(cs, sr);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(no_date(writes[1]),
              "HTTP/1.1 200 OK\r\nServer: Zorval/1.5.4\r\nContent-Length: 2\r\n\r\nok");
}

}  // namespace
