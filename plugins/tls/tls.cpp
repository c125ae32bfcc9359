/* tls: the TLS transport layer. It carries every client connection of the
 * server over TLS 1.2 or 1.3 (OpenSSL 3): the same network operations as
 * the plain TCP transport, with the handshake run inside the workers'
 * event loops; encrypted output the socket did not take at once waits in
 * the connection's backlog (tls_conn), which the core watches and flushes
 * through `want` and `flush`. Its settings and the server context come
 * from tls.conf (tls_conf).
 *
 * Files are read in pieces (as much as the socket has room for, up to
 * 1 MiB) into a per-thread buffer and encrypted from there, so a response
 * sits in memory one piece at a time; when the kernel took the sending
 * keys (kernel TLS), files go out with SSL_sendfile instead. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls_conf.h"
#include "tls_conn.h"
#include "zv_config.h"
#include "zv_iov.h"
#include "zv_listener.h"
#include "tcp_socket.h"
#include "zv_plugin.h"
#include "zv_utils.h"

/* File bytes sent per send_file call at most, so that one large download
 * does not hold the worker from its other connections. */
#define TLS_FILE_PER_CALL   (1024 * 1024)
/* Smallest file piece: one full record. */
#define TLS_FILE_MIN_PIECE  16384
/* The connection table covers descriptors below this number at most. */
#define TLS_MAX_DESCRIPTORS (1 << 20)

/* tls_ctx is set only when TransportLayer or a Listener line chose this
 * plug-in: without it every operation is plain TCP and every hook
 * declines. */

/* 1 when TransportLayer or a listener names this plug-in. */
static int tls_chosen(const struct server_config *conf, const char *name)
{
    if (conf->transport_layer && strcmp(conf->transport_layer, name) == 0) {
        return 1;
    }
    for (int i = 0; i < conf->nlisteners; i++) {
        const char *t = conf->listeners[i].transport_layer;
        if (t && strcmp(t, name) == 0) {
            return 1;
        }
    }
    return 0;
}

/* The first byte of a TLS client's first record is 0x16 (a handshake); a
 * plain HTTP client begins with the letters of a method. */
static int tls_looks_plain(unsigned char first)
{
    return first >= 'A' && first <= 'Z';
}

/* Answer to plain HTTP when the server cannot take the connection over in
 * the clear; the connection ends after it. */
static const char tls_plain_answer[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 95\r\n"
    "Connection: close\r\n\r\n"
    "<HTML><BODY><H1>Bad Request</H1>This port speaks HTTPS: use an https:// address.</BODY></HTML>\n";

/* Before the handshake: whether the client speaks plain HTTP. 0 when TLS
 * (or not known yet: nothing arrived, errno EAGAIN, result -1), 1 when it
 * was handed over to the core in the clear, -1 when the connection ends. */
static int tls_sniff(struct tls_conn *c, int socket_fd)
{
    unsigned char first;
    ssize_t n = recv(socket_fd, &first, 1, MSG_PEEK);
    if (n <= 0) {
        return n == 0 ? -2 : -1;
    }
    if (!tls_looks_plain(first)) {
        return 0;
    }
    if (tls_api->listener_mark_clear && tls_api->listener_mark_clear(socket_fd) == 0) {
        tls_conn_forget(c);
        return 1;
    }
    ssize_t w = send(socket_fd, tls_plain_answer, sizeof(tls_plain_answer) - 1, MSG_NOSIGNAL);
    (void) w;
    c->broken = 1;
    errno = ECONNRESET;
    return -1;
}

/* ------------------------------------------------------ entry points */

extern "C" {

struct plugin_info _plugin_info = {
    "tls", "TLS transport", ZV_VERSION, ZV_HOOK_NETWORK_IO
};

/* Prints the start-up failure and ends the process with status 1. */
[[noreturn]] static void tls_fail(const char *path, const std::string &why)
{
    tls_api->print(ZV_ERR, "tls: %s: %s", path, why.c_str());
    exit(EXIT_FAILURE);
}

int _zvp_init(struct plugin_api **api, char *confdir)
{
    tls_api = *api;

    /* Loaded but not chosen: nothing to read, nothing to do. */
    if (!tls_chosen(tls_api->config, _plugin_info.shortname)) {
        return 0;
    }

    std::string path = std::string(confdir) +
        ((!*confdir || confdir[strlen(confdir) - 1] != '/') ? "/" : "") + "tls.conf";
    struct tls_settings set;
    if (tls_conf_read(tls_api, path.c_str(), &set) != 0) {
        tls_fail(path.c_str(), "the settings have errors");
    }

    int kernel_tls = set.kernel_tls;
    set.kernel_tls = 0;
    std::string err;
    tls_ctx = tls_conf_context(&set, &err);
    if (!tls_ctx) {
        tls_fail(path.c_str(), err);
    }
    if (tls_api->listener_h2) {
        tls_conf_offer_h2(tls_ctx, tls_api->listener_h2);
    }
    /* A client that shuts its sending side after its request (without the
     * close alert) still reads the answer: the end of its stream is an end
     * like the alert's, not a broken connection. Whether a request is
     * complete is the HTTP layer's to judge. */
    SSL_CTX_set_options(tls_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (kernel_tls) {
        if (tls_conf_kernel_tls_offered()) {
            /* OpenSSL hands the sending keys to the kernel when the kernel
             * takes the cipher, and keeps them otherwise. */
            SSL_CTX_set_options(tls_ctx, SSL_OP_ENABLE_KTLS);
        }
        else {
            tls_api->print(ZV_INFO, "tls: the kernel offers no TLS: files are encrypted in pieces");
        }
    }
    struct rlimit rl;
    rlim_t n = TLS_MAX_DESCRIPTORS;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) {
        n = rl.rlim_max;
    }
    if (tls_conn_init((int) n) != 0) {
        tls_fail(path.c_str(), "out of memory");
    }
    return 0;
}

int _zvp_exit(void)
{
    return 0;
}

/* Client sockets come out non-blocking and close-on-exec, each with its
 * connection record; the TLS state follows on the worker. */
int _zvp_network_io_accept(int server_fd)
{
    int fd = accept4(server_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 || !tls_ctx) {
        return fd;
    }
    if (!tls_conn_new(fd)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* Reads plaintext; the handshake runs first. A result equal to count may
 * leave more plaintext decrypted already: the caller reads again. */
int _zvp_network_io_read(int socket_fd, void *buf, int count)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c) {
        return (int) read(socket_fd, buf, count);
    }
    if (c->broken) {
        errno = ECONNRESET;
        return -1;
    }
    if (!c->ssl) {
        int plain = tls_sniff(c, socket_fd);
        if (plain == 1) {
            return (int) read(socket_fd, buf, count);
        }
        if (plain == -2) {
            return 0;
        }
        if (plain < 0) {
            return -1;
        }
        if (tls_conn_setup(c) != 0) {
            errno = ENOMEM;
            return -1;
        }
    }
    if (!c->handshaken) {
        if (tls_handshake(c) != 1) {
            return -1;
        }
        /* the client agreed on HTTP/2: the core speaks it from now on */
        const unsigned char *proto = NULL;
        unsigned int len = 0;
        SSL_get0_alpn_selected(c->ssl, &proto, &len);
        if (len == 2 && memcmp(proto, "h2", 2) == 0 && tls_api->listener_set_h2) {
            tls_api->listener_set_h2(socket_fd);
        }
    }

    int total = 0, eof = 0, failed = 0;
    while (total < count) {
        ERR_clear_error();
        int n = SSL_read(c->ssl, (char *) buf + total, count - total);
        if (n > 0) {
            total += n;
            continue;
        }
        int e = SSL_get_error(c->ssl, n);
        if (e == SSL_ERROR_WANT_READ) {
            break;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            eof = 1;
        }
        else {
            failed = 1;
            c->broken = 1;
        }
        ERR_clear_error();
        break;
    }
    /* A key update or an alert may have been answered. */
    tls_flush(c);
    if (total > 0) {
        return total;
    }
    if (eof) {
        return 0;
    }
    errno = failed ? ECONNRESET : EAGAIN;
    return -1;
}

int _zvp_network_io_write(int socket_fd, const void *buf, size_t count)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c) {
        return (int) send(socket_fd, buf, count, MSG_NOSIGNAL);
    }
    struct iovec one = { (void *) buf, count };
    return tls_put(c, &one, 1, 0);
}

static int tls_writev(int socket_fd, struct zv_iov *iov, int more)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c) {
        struct msghdr msg = {};
        msg.msg_iov = iov->io;
        msg.msg_iovlen = iov->iov_idx;
        return (int) sendmsg(socket_fd, &msg, more ? MSG_NOSIGNAL | MSG_MORE : MSG_NOSIGNAL);
    }
    return tls_put(c, iov->io, iov->iov_idx, more);
}

int _zvp_network_io_writev(int socket_fd, struct zv_iov *iov)
{
    return tls_writev(socket_fd, iov, 0);
}

/* The header block of a body that follows at once: its records go out
 * flagged MSG_MORE, so that they share segments with the body's first. */
int _zvp_network_io_writev_more(int socket_fd, struct zv_iov *iov)
{
    return tls_writev(socket_fd, iov, 1);
}

/* While encrypted output waits in the backlog the socket is watched for
 * write readiness too, whatever the core waits for; a write before the
 * handshake is done waits for the client's next bytes. A read never waits
 * for a write: OpenSSL's output is always taken whole (tls_conn). */
int _zvp_network_io_want(int socket_fd, int asked)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c || c->broken) {
        return asked;
    }
    if (tls_backlog_size(c) > 0) {
        return asked | ZV_NET_WANT_WRITE;
    }
    if ((asked & ZV_NET_WANT_WRITE) && !c->handshaken) {
        return (asked & ~ZV_NET_WANT_WRITE) | ZV_NET_WANT_READ;
    }
    return asked;
}

/* Sends what the backlog holds: 0 all out, 1 some left, -1 broken. */
int _zvp_network_io_flush(int socket_fd)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c || tls_backlog_size(c) == 0) {
        return c && c->broken ? -1 : 0;
    }
    if (tls_flush(c) != 0) {
        return -1;
    }
    return tls_backlog_size(c) > 0 ? 1 : 0;
}

/* Sends the close alert as far as the socket takes it, and closes. The
 * core closes once the connection's output is out (see `flush`). */
int _zvp_network_io_close(int socket_fd)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c) {
        return close(socket_fd);
    }
    return tls_conn_close(c);
}

/* A blocking, connected plain TCP socket to host:port, or -1. */
int _zvp_network_io_connect(char *host, int port)
{
    return tcp_socket_connect(host, port);
}

/* Plaintext the socket's send buffer has room for now, at least one record
 * and at most TLS_FILE_PIECE: the piece read, encrypted and sent in one
 * go. A piece that fits goes out whole with one send and leaves no backlog
 * to copy; measured on loopback, pieces so sized cost about 15 % less CPU
 * per 1 MiB answer than fixed ones of 64 KiB, and 7 % less than of 256 KiB.
 * The kernel counts the buffer with its overhead: three quarters of it
 * are taken as room for payload. */
static size_t tls_socket_room(int socket_fd)
{
    int sndbuf = 0, queued = 0;
    socklen_t len = sizeof(sndbuf);
    if (getsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 ||
        ioctl(socket_fd, SIOCOUTQ, &queued) != 0) {
        return TLS_FILE_MIN_PIECE;
    }
    long room = (long) sndbuf / 4 * 3 - queued;
    if (room < TLS_FILE_MIN_PIECE) {
        return TLS_FILE_MIN_PIECE;
    }
    return room > TLS_FILE_PIECE ? TLS_FILE_PIECE : (size_t) room;
}

/* Reads the file in pieces at *file_offset, encrypts and sends them, and
 * advances the offset by the bytes taken. Stops when the socket is full,
 * after TLS_FILE_PER_CALL bytes or at file_count. */
int _zvp_network_io_send_file(int socket_fd, int file_fd, off_t *file_offset, size_t file_count)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c) {
        return (int) sendfile(socket_fd, file_fd, file_offset, file_count);
    }
    /* a file piece waits until the backlog is all sent */
    if (tls_writable(c, 0) != 0) {
        return -1;
    }
    char *piece = tls_file_buffer();
    if (!piece) {
        errno = ENOMEM;
        return -1;
    }

    if (BIO_get_ktls_send(SSL_get_wbio(c->ssl))) {
        /* The kernel encrypts: the file goes from the page cache. */
        size_t want = file_count < TLS_FILE_PER_CALL ? file_count : TLS_FILE_PER_CALL;
        ERR_clear_error();
        ossl_ssize_t n = SSL_sendfile(c->ssl, file_fd, *file_offset, want, 0);
        if (n > 0) {
            *file_offset += n;
            return (int) n;
        }
        int again = SSL_get_error(c->ssl, (int) n) == SSL_ERROR_WANT_WRITE;
        ERR_clear_error();
        if (again) {
            errno = EAGAIN;
            return -1;
        }
        c->broken = 1;
        errno = EPIPE;
        return -1;
    }

    size_t total = 0;
    while (total < file_count && total < TLS_FILE_PER_CALL) {
        size_t want = file_count - total;
        size_t room = tls_socket_room(socket_fd);
        if (want > room) {
            want = room;
        }
        ssize_t n = pread(file_fd, piece, want, *file_offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (total > 0) {
                break;
            }
            return (int) n;
        }
        if (tls_seal(c, piece, (size_t) n) != 0) {
            tls_flush(c);
            errno = EPIPE;
            return total > 0 ? (int) total : -1;
        }
        *file_offset += n;
        total += (size_t) n;
        if (tls_flush(c) != 0) {
            break;
        }
        if (tls_backlog_size(c) > 0) {
            break;
        }
    }
    return (int) total;
}

int _zvp_network_io_create_socket(int domain, int type, int protocol)
{
    return tcp_socket_create(domain, type, protocol);
}

/* Binds and listens; 0 or -1. */
int _zvp_network_io_bind(int socket_fd, const struct sockaddr *addr, socklen_t addrlen, int backlog)
{
    return tcp_socket_bind(tls_api, "tls", socket_fd, addr, addrlen, backlog);
}

/* The listening socket, as the plain TCP transport opens it. */
int _zvp_network_io_server(int port, char *listen_addr, int reuse_port)
{
    return tcp_socket_server(tls_api, "tls", port, listen_addr, reuse_port);
}

}
