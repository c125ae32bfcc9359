/* tls_conn: one client connection of the TLS transport: its record in the
 * table by descriptor, the BIO between OpenSSL and the socket, the backlog
 * of encrypted output, the handshake, and the close.
 *
 * OpenSSL's output is gathered per operation and sent in one go; what the
 * socket does not take waits in the connection's backlog, owned here. So
 * OpenSSL never has a record half written and never asks for a write to be
 * repeated with the same buffer, and a handshake or a read never waits for
 * a write. While a backlog is left the transport tells the core that the
 * socket must be watched for write readiness (its `want`), and the core
 * flushes it (its `flush`) before the connection goes on, or ends. */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "tls_conn.h"
#include "zv_config.h"
#include "zv_plugin.h"
#include "zv_utils.h"

/* Plaintext taken from the caller per write call, in bytes. */
#define TLS_WRITE_LIMIT     (64 * 1024)
/* Plaintext of one full TLS record, in bytes. */
#define TLS_RECORD          16384
/* Encrypted bytes a connection may hold back before new output is refused,
 * well above what one file piece adds: the header block of the next
 * pipelined answer still finds room behind the end of the last file. */
#define TLS_BACKLOG_LIMIT   (256 * 1024)

/* Encrypted output of the operation under way, gathered for one send. */
struct tls_out {
    char *data;
    size_t len;
    size_t cap;
};

struct plugin_api *tls_api;
SSL_CTX *tls_ctx;

static BIO_METHOD *tls_bio_method;
static std::atomic<struct tls_conn *> *tls_conns;
static int tls_conns_size;

static thread_local struct tls_out tls_pending_out;
static thread_local char *tls_file_buf;
static thread_local char *tls_record_buf;
/* 1 while the operation under way is followed at once by more of the same
 * answer: its output is sent flagged MSG_MORE. */
static thread_local int tls_send_more;

/* ------------------------------------------------------------ table */

struct tls_conn *tls_conn_get(int fd)
{
    if (fd < 0 || fd >= tls_conns_size) {
        return NULL;
    }
    return tls_conns[fd].load(std::memory_order_acquire);
}

static inline void tls_conn_set(int fd, struct tls_conn *c)
{
    if (fd >= 0 && fd < tls_conns_size) {
        tls_conns[fd].store(c, std::memory_order_release);
    }
}

/* ----------------------------------------------------------- output */

/* Appends to a growable buffer; 0 or -1 out of memory. */
static int tls_buf_append(char **data, size_t *len, size_t *cap, const char *src, size_t n)
{
    if (*len + n > *cap) {
        size_t cap2 = *cap ? *cap : 16 * 1024;
        while (cap2 < *len + n) {
            cap2 *= 2;
        }
        char *d = (char *) tls_api->mem_realloc(*data, cap2);
        if (!d) {
            return -1;
        }
        *data = d;
        *cap = cap2;
    }
    memcpy(*data + *len, src, n);
    *len += n;
    return 0;
}

/* Keeps n unsent bytes in the connection's backlog; -1 out of memory. */
static int tls_backlog_keep(struct tls_conn *c, const char *src, size_t n)
{
    if (c->backlog_off > 0 && c->backlog_off == c->backlog_len) {
        c->backlog_off = c->backlog_len = 0;
    }
    if (c->backlog_off > 0 && c->backlog_len + n > c->backlog_cap) {
        memmove(c->backlog, c->backlog + c->backlog_off, tls_backlog_size(c));
        c->backlog_len -= c->backlog_off;
        c->backlog_off = 0;
    }
    return tls_buf_append(&c->backlog, &c->backlog_len, &c->backlog_cap, src, n);
}

/* Sends what it can of data; the bytes sent, or -1 after a send error
 * (the connection is then broken). */
static ssize_t tls_send(struct tls_conn *c, const char *data, size_t n)
{
    size_t done = 0;
    int flags = tls_send_more ? MSG_NOSIGNAL | MSG_MORE : MSG_NOSIGNAL;
    while (done < n) {
        ssize_t r = send(c->fd, data + done, n - done, flags);
        if (r > 0) {
            done += (size_t) r;
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        c->broken = 1;
        return -1;
    }
    return (ssize_t) done;
}

/* Sends the backlog and then the output of the operation under way, keeping
 * whatever the socket does not take. -1 when the connection is broken. */
int tls_flush(struct tls_conn *c)
{
    struct tls_out *out = &tls_pending_out;

    if (!c->broken && tls_backlog_size(c) > 0) {
        ssize_t n = tls_send(c, c->backlog + c->backlog_off, tls_backlog_size(c));
        if (n > 0) {
            c->backlog_off += (size_t) n;
        }
    }
    if (!c->broken && out->len > 0) {
        size_t sent = 0;
        if (tls_backlog_size(c) == 0) {
            ssize_t n = tls_send(c, out->data, out->len);
            sent = n > 0 ? (size_t) n : 0;
        }
        if (!c->broken && sent < out->len &&
            tls_backlog_keep(c, out->data + sent, out->len - sent) != 0) {
            c->broken = 1;
        }
    }
    out->len = 0;
    if (c->broken) {
        c->backlog_off = c->backlog_len = 0;
        return -1;
    }
    if (tls_backlog_size(c) == 0) {
        c->backlog_off = c->backlog_len = 0;
    }
    return 0;
}

/* ------------------------------------------------------------- BIO */

/* OpenSSL's output: gathered for the operation's one send. Never fails,
 * so OpenSSL never has a record half written. */
static int tls_bio_write(BIO *b, const char *data, int len)
{
    auto *c = (struct tls_conn *) BIO_get_data(b);
    struct tls_out *out = &tls_pending_out;
    if (len <= 0) {
        return 0;
    }
    if (c->kernel_record) {
        /* An alert or a ticket under kernel TLS: it goes out with its
         * record type, through the socket BIO, behind all that is queued.
         * The socket is nearly empty then (the end of a handshake, or a
         * close); should it not take the record, the connection ends. */
        c->kernel_record = 0;
        if (tls_flush(c) != 0 || tls_backlog_size(c) > 0 ||
            BIO_write(c->kernel, data, len) != len) {
            c->broken = 1;
            return -1;
        }
        return len;
    }
    if (tls_buf_append(&out->data, &out->len, &out->cap, data, (size_t) len) != 0) {
        return -1;
    }
    return len;
}

static int tls_bio_read(BIO *b, char *buf, int len)
{
    auto *c = (struct tls_conn *) BIO_get_data(b);
    BIO_clear_retry_flags(b);
    if (c->fd < 0) {
        return 0;
    }
    ssize_t n;
    do {
        n = recv(c->fd, buf, (size_t) len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(b);
    }
    if (n == 0) {
        c->peer_eof = 1;
    }
    return (int) n;
}

/* OpenSSL's requests for kernel TLS; the numbers of the controls that
 * OpenSSL keeps for itself (bio.h lists them). */
#define TLS_BIO_SET_KTLS            72
#define TLS_BIO_SET_KTLS_CTRL_MSG   74
#define TLS_BIO_CLEAR_KTLS_CTRL_MSG 75

/* Kernel TLS is set up by a socket BIO on the same descriptor, which
 * knows how to hand the keys to the kernel; the output still goes through
 * this BIO (as plaintext once the kernel encrypts), except for records
 * that are not application data. Only sending is given to the kernel:
 * reading stays with OpenSSL. */
static long tls_bio_ctrl(BIO *b, int cmd, long num, void *ptr)
{
    auto *c = (struct tls_conn *) BIO_get_data(b);

    switch (cmd) {
    case BIO_CTRL_FLUSH:
        /* What the socket does not take stays in the backlog: for
         * OpenSSL the output is always flushed. */
        if (tls_pending_out.len > 0) {
            tls_flush(c);
        }
        return c->broken ? 0 : 1;
    case BIO_CTRL_DUP:
        return 1;
    case BIO_CTRL_EOF:
        /* the end of the client's stream, told apart from a failed read */
        return c->peer_eof;
    case BIO_C_GET_FD:
        if (ptr) {
            *(int *) ptr = c->fd;
        }
        return c->fd;
    case TLS_BIO_SET_KTLS:
        /* Everything OpenSSL encrypted must be out before the kernel
         * encrypts what follows; else OpenSSL keeps the encryption. */
        if (!num || c->fd < 0 || tls_pending_out.len > 0 || tls_backlog_size(c) > 0) {
            return 0;
        }
        if (!c->kernel) {
            c->kernel = BIO_new_socket(c->fd, BIO_NOCLOSE);
        }
        return c->kernel ? BIO_ctrl(c->kernel, cmd, num, ptr) : 0;
    case BIO_CTRL_GET_KTLS_SEND:
        return c->kernel ? BIO_ctrl(c->kernel, cmd, num, ptr) : 0;
    case TLS_BIO_SET_KTLS_CTRL_MSG:
    case TLS_BIO_CLEAR_KTLS_CTRL_MSG:
        if (!c->kernel) {
            return 0;
        }
        c->kernel_record = cmd == TLS_BIO_SET_KTLS_CTRL_MSG;
        return BIO_ctrl(c->kernel, cmd, num, ptr);
    default:
        return 0;
    }
}

static int tls_bio_create(BIO *b)
{
    BIO_set_init(b, 1);
    return 1;
}

static int tls_bio_destroy(BIO *b)
{
    return 1;
}

static BIO_METHOD *tls_bio_method_new(void)
{
    /* A descriptor BIO: SSL_sendfile finds the socket through it. */
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "zorval socket");
    if (!m) {
        return NULL;
    }
    BIO_meth_set_write(m, tls_bio_write);
    BIO_meth_set_read(m, tls_bio_read);
    BIO_meth_set_ctrl(m, tls_bio_ctrl);
    BIO_meth_set_create(m, tls_bio_create);
    BIO_meth_set_destroy(m, tls_bio_destroy);
    return m;
}

/* ------------------------------------------------------- connections */

/* The TLS state of a new connection; 0 or -1. */
int tls_conn_setup(struct tls_conn *c)
{
    SSL *ssl = SSL_new(tls_ctx);
    if (!ssl) {
        ERR_clear_error();
        return -1;
    }
    BIO *bio = BIO_new(tls_bio_method);
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        return -1;
    }
    BIO_set_data(bio, c);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    c->ssl = ssl;
    return 0;
}

/* Releases a connection whose socket is closed already. */
static void tls_conn_free(struct tls_conn *c)
{
    if (c->ssl) {
        SSL_free(c->ssl);
    }
    if (c->kernel) {
        BIO_free(c->kernel);
    }
    tls_api->mem_free(c->backlog);
    tls_api->mem_free(c);
}

/* Runs the handshake on; 1 when done, else -1 with errno EAGAIN (more
 * bytes from the client needed) or EPROTO (failed: the connection ends). */
int tls_handshake(struct tls_conn *c)
{
    ERR_clear_error();
    int r = SSL_do_handshake(c->ssl);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
    if (tls_flush(c) != 0) {
        errno = ECONNRESET;
        return -1;
    }
    if (r == 1) {
        c->handshaken = 1;
        return 1;
    }
    if (e == SSL_ERROR_WANT_READ) {
        errno = EAGAIN;
        return -1;
    }
    /* Plain HTTP, an unknown protocol, no common cipher, a bad record: */
    ERR_clear_error();
    c->broken = 1;
    errno = EPROTO;
    return -1;
}

/* The per-thread plaintext buffers: a file piece and a record; 0 or -1. */
static int tls_buffers_init(void)
{
    tls_file_buf = (char *) tls_api->mem_alloc(TLS_FILE_PIECE);
    tls_record_buf = (char *) tls_api->mem_alloc(TLS_RECORD);
    if (!tls_file_buf || !tls_record_buf) {
        tls_api->mem_free(tls_file_buf);
        tls_api->mem_free(tls_record_buf);
        tls_file_buf = tls_record_buf = NULL;
        return -1;
    }
    return 0;
}

/* Encrypts n bytes into the operation's output; 0, or -1 when the
 * connection broke. */
int tls_seal(struct tls_conn *c, const char *data, size_t n)
{
    ERR_clear_error();
    if (SSL_write(c->ssl, data, (int) n) != (int) n) {
        ERR_clear_error();
        c->broken = 1;
        return -1;
    }
    return 0;
}

/* Encrypts up to TLS_WRITE_LIMIT bytes of the entries and sends them.
 * Returns the bytes taken, or -1 with errno EAGAIN (backlog full, or
 * handshake not done) or EPIPE (connection broken). */
/* The bytes of the entries. */
static size_t tls_iov_total(const struct iovec *iov, int count)
{
    size_t n = 0;
    for (int i = 0; i < count; i++) {
        n += iov[i].iov_len;
    }
    return n;
}

int tls_writable(struct tls_conn *c, size_t backlog_limit)
{
    if (c->broken || !c->ssl) {
        errno = EPIPE;
        return -1;
    }
    if (!c->handshaken) {
        errno = EAGAIN;
        return -1;
    }
    if (tls_backlog_size(c) > 0) {
        if (tls_flush(c) != 0) {
            errno = EPIPE;
            return -1;
        }
        if (tls_backlog_size(c) > backlog_limit) {
            errno = EAGAIN;
            return -1;
        }
    }
    return 0;
}

int tls_put(struct tls_conn *c, const struct iovec *iov, int count, int more)
{
    if (tls_writable(c, TLS_BACKLOG_LIMIT) != 0) {
        return -1;
    }

    /* The entries (a header block is a dozen small ones) are gathered
     * into full records: one record per entry would cost a seal and a
     * header each. */
    if (!tls_file_buf && tls_buffers_init() != 0) {
        errno = ENOMEM;
        return -1;
    }
    size_t taken = 0, used = 0;
    for (int i = 0; i < count && taken < TLS_WRITE_LIMIT && !c->broken; i++) {
        const char *p = (const char *) iov[i].iov_base;
        size_t left = iov[i].iov_len;
        if (left > TLS_WRITE_LIMIT - taken) {
            left = TLS_WRITE_LIMIT - taken;
        }
        while (left > 0) {
            size_t n = left < TLS_RECORD - used ? left : TLS_RECORD - used;
            memcpy(tls_record_buf + used, p, n);
            used += n;
            p += n;
            left -= n;
            taken += n;
            if (used == TLS_RECORD && tls_seal(c, tls_record_buf, used) != 0) {
                break;
            }
            if (used == TLS_RECORD) {
                used = 0;
            }
        }
    }
    if (used > 0 && !c->broken) {
        tls_seal(c, tls_record_buf, used);
    }
    tls_send_more = more && taken == tls_iov_total(iov, count);
    int f = tls_flush(c);
    tls_send_more = 0;
    if (f != 0) {
        errno = EPIPE;
        return -1;
    }
    return (int) taken;
}

int tls_conn_init(int max_fds)
{
    tls_bio_method = tls_bio_method_new();
    tls_conns = (std::atomic<struct tls_conn *> *)
        tls_api->mem_alloc_z(sizeof(*tls_conns) * (size_t) max_fds);
    if (!tls_bio_method || !tls_conns) {
        return -1;
    }
    tls_conns_size = max_fds;
    return 0;
}

struct tls_conn *tls_conn_new(int fd)
{
    if (fd >= tls_conns_size) {
        errno = EMFILE;
        return NULL;
    }
    auto *c = (struct tls_conn *) tls_api->mem_alloc_z(sizeof(struct tls_conn));
    if (!c) {
        errno = ENOMEM;
        return NULL;
    }
    c->fd = fd;
    tls_conn_set(fd, c);
    return c;
}

void tls_conn_forget(struct tls_conn *c)
{
    tls_conn_set(c->fd, NULL);
    tls_conn_free(c);
}

int tls_conn_close(struct tls_conn *c)
{
    int fd = c->fd;
    tls_conn_set(fd, NULL);
    if (c->ssl && c->handshaken && !c->broken) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);
        ERR_clear_error();
        tls_flush(c);
    }
    int r = close(fd);
    tls_conn_free(c);
    return r;
}

char *tls_file_buffer(void)
{
    if (!tls_file_buf && tls_buffers_init() != 0) {
        return NULL;
    }
    return tls_file_buf;
}
