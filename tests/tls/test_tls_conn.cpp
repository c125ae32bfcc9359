/* The TLS connection behind a stand-in API table, over a socket pair with
 * small buffers and a real OpenSSL client at the other end: the handshake
 * through the transport's read, output that the socket does not take
 * (kept in the backlog, refused beyond its bound, told to the core through
 * `want` and sent by `flush`, every byte in order, then the close alert),
 * a write asked before the handshake is done, and a client that goes away
 * meanwhile. */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls_conf.h"
#include "tls_conn.h"
#include "zv_config.h"
#include "zv_plugin.h"

namespace {

struct plugin_api fake_api;
struct server_config fake_config;
time_t fake_now = 1000;

void *fake_alloc(size_t n) { return malloc(n); }
void *fake_alloc_z(size_t n) { return calloc(1, n); }
void *fake_realloc(void *p, size_t n) { return realloc(p, n); }
void fake_free(void *p) { free(p); }
void fake_print(int, const char *, ...) {}
time_t fake_time(void) { return fake_now; }

class TlsConn : public ::testing::Test {
protected:
    static std::string dir;
    static SSL_CTX *client_ctx;
    int sv[2] = { -1, -1 };
    SSL *client = nullptr;

    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/zv-tls-conn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string cmd = "cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);

        fake_api.mem_alloc = fake_alloc;
        fake_api.mem_alloc_z = fake_alloc_z;
        fake_api.mem_realloc = fake_realloc;
        fake_api.mem_free = fake_free;
        fake_api.print = fake_print;
        fake_api.time_now_unix = fake_time;
        fake_config.timeout = 5;
        fake_api.config = &fake_config;
        tls_api = &fake_api;

        tls_settings s;
        s.certificate = dir + "/cert.pem";
        s.certificate_key = dir + "/key.pem";
        std::string err;
        tls_ctx = tls_conf_context(&s, &err);
        ASSERT_NE(tls_ctx, nullptr) << err;
        ASSERT_EQ(tls_conn_init(4096), 0);

        client_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
    }

    static void TearDownTestSuite()
    {
        std::string cmd = "rm -rf " + dir;
        (void) system(cmd.c_str());
    }

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        int small = 16 * 1024;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        ASSERT_NE(tls_conn_new(sv[0]), nullptr);
        client = SSL_new(client_ctx);
        SSL_set_fd(client, sv[1]);
        SSL_set_connect_state(client);
    }

    void TearDown() override
    {
        SSL_free(client);
        if (tls_conn_get(sv[0])) {
            _zvp_network_io_close(sv[0]);
        }
        if (sv[1] >= 0) {
            close(sv[1]);
        }
    }

    /* Both ends run the handshake until it is done. */
    void handshake()
    {
        char buf[64];
        int done = 0;
        for (int i = 0; i < 50 && !done; i++) {
            int r = SSL_do_handshake(client);
            done = r == 1;
            ASSERT_TRUE(done || SSL_get_error(client, r) == SSL_ERROR_WANT_READ);
            errno = 0;
            EXPECT_EQ(_zvp_network_io_read(sv[0], buf, sizeof(buf)), -1);
            EXPECT_EQ(errno, EAGAIN);
        }
        ASSERT_TRUE(done);
        ASSERT_TRUE(tls_conn_get(sv[0])->handshaken);
        ERR_clear_error();
    }

    /* Reads plaintext at the client until `want` bytes or the close alert,
     * flushing the backlog between reads as the core does on the write
     * events the transport asked for; after `close_at` bytes the server
     * closes (-1: never). */
    std::string client_read(size_t want, int *closed, size_t close_at = (size_t) -1)
    {
        std::string got;
        char buf[8192];
        *closed = 0;
        for (int i = 0; i < 100000 && got.size() < want && !*closed; i++) {
            int n = SSL_read(client, buf, sizeof(buf));
            if (n > 0) {
                got.append(buf, n);
                continue;
            }
            int e = SSL_get_error(client, n);
            if (e == SSL_ERROR_ZERO_RETURN) {
                *closed = 1;
                break;
            }
            if (e != SSL_ERROR_WANT_READ) {
                ADD_FAILURE() << "client read error " << e;
                break;
            }
            if (!tls_conn_get(sv[0])) {
                break;
            }
            int asked = _zvp_network_io_want(sv[0], ZV_NET_WANT_READ);
            if (asked & ZV_NET_WANT_WRITE) {
                EXPECT_GE(_zvp_network_io_flush(sv[0]), 0);
            }
            else if (got.size() >= close_at) {
                EXPECT_EQ(_zvp_network_io_close(sv[0]), 0);
            }
            else {
                break;
            }
        }
        return got;
    }
};

std::string TlsConn::dir;
SSL_CTX *TlsConn::client_ctx;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char) ('a' + (i * 7 + i / 4096) % 26);
    }
    return s;
}

TEST_F(TlsConn, HandshakeAndRequestThroughRead)
{
    handshake();
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(SSL_write(client, req, sizeof(req) - 1), (int) sizeof(req) - 1);
    char buf[256];
    ASSERT_EQ(_zvp_network_io_read(sv[0], buf, sizeof(buf)), (int) sizeof(req) - 1);
    EXPECT_EQ(std::string(buf, sizeof(req) - 1), req);
    /* a read smaller than the record leaves the rest for the next read */
    std::string big = pattern(10000);
    ASSERT_EQ(SSL_write(client, big.data(), (int) big.size()), (int) big.size());
    std::string got;
    int n;
    while ((n = _zvp_network_io_read(sv[0], buf, 100)) > 0) {
        got.append(buf, n);
    }
    EXPECT_EQ(got, big);
}

TEST_F(TlsConn, BacklogIsBoundedToldThroughWantAndFlushedInOrderBeforeTheClose)
{
    handshake();
    EXPECT_EQ(_zvp_network_io_want(sv[0], ZV_NET_WANT_READ), ZV_NET_WANT_READ);
    EXPECT_EQ(_zvp_network_io_want(sv[0], 0), 0);
    EXPECT_EQ(_zvp_network_io_flush(sv[0]), 0);

    std::string data = pattern(3 * 1024 * 1024);
    size_t taken = 0;
    int refused = 0;
    while (taken < data.size()) {
        struct iovec iov = { (void *) (data.data() + taken), data.size() - taken };
        int n = tls_put(tls_conn_get(sv[0]), &iov, 1, 0);
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            refused = 1;
            break;
        }
        ASSERT_GT(n, 0);
        taken += (size_t) n;
    }
    /* the client reads nothing yet: the backlog fills up to its bound, and
     * the socket must be watched for writing whatever the core waits for */
    ASSERT_TRUE(refused);
    struct tls_conn *c = tls_conn_get(sv[0]);
    EXPECT_GT(tls_backlog_size(c), 0u);
    EXPECT_LE(tls_backlog_size(c), 512u * 1024);
    EXPECT_EQ(_zvp_network_io_want(sv[0], ZV_NET_WANT_READ), ZV_NET_WANT_READ | ZV_NET_WANT_WRITE);
    EXPECT_EQ(_zvp_network_io_want(sv[0], 0), ZV_NET_WANT_WRITE);
    EXPECT_EQ(_zvp_network_io_flush(sv[0]), 1);

    /* the core closes once the backlog is out: every byte, then the alert */
    int closed = 0;
    std::string got = client_read(taken + 1, &closed, taken);
    EXPECT_EQ(got.size(), taken);
    EXPECT_TRUE(got == data.substr(0, taken));
    EXPECT_TRUE(closed);
    EXPECT_EQ(tls_conn_get(sv[0]), nullptr);
}

TEST_F(TlsConn, WriteBeforeTheHandshakeWaitsForTheClient)
{
    /* the client's hello taken, the server's answer out: the client's
     * finish is still to come */
    char buf[64];
    ASSERT_EQ(SSL_get_error(client, SSL_do_handshake(client)), SSL_ERROR_WANT_READ);
    EXPECT_EQ(_zvp_network_io_read(sv[0], buf, sizeof(buf)), -1);
    ASSERT_NE(tls_conn_get(sv[0])->ssl, nullptr);
    ASSERT_FALSE(tls_conn_get(sv[0])->handshaken);
    EXPECT_EQ(_zvp_network_io_want(sv[0], ZV_NET_WANT_WRITE), ZV_NET_WANT_READ);
    EXPECT_EQ(_zvp_network_io_want(sv[0], ZV_NET_WANT_READ), ZV_NET_WANT_READ);
    struct iovec iov = { (void *) "x", 1 };
    errno = 0;
    EXPECT_EQ(tls_put(tls_conn_get(sv[0]), &iov, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    handshake();
    EXPECT_EQ(_zvp_network_io_want(sv[0], ZV_NET_WANT_WRITE), ZV_NET_WANT_WRITE);
    EXPECT_EQ(tls_put(tls_conn_get(sv[0]), &iov, 1, 0), 1);
}

TEST_F(TlsConn, ClientGoneWithABacklogBreaksTheFlush)
{
    handshake();
    std::string data = pattern(512 * 1024);
    struct iovec iov = { (void *) data.data(), data.size() };
    while (tls_put(tls_conn_get(sv[0]), &iov, 1, 0) > 0) {
    }
    ASSERT_EQ(_zvp_network_io_flush(sv[0]), 1);
    close(sv[1]);
    sv[1] = -1;
    EXPECT_EQ(_zvp_network_io_flush(sv[0]), -1);
    /* broken: nothing more to wait for; the core closes */
    EXPECT_EQ(_zvp_network_io_want(sv[0], ZV_NET_WANT_READ), ZV_NET_WANT_READ);
    EXPECT_EQ(_zvp_network_io_close(sv[0]), 0);
}

}
