/* tls: the TLS transport layer. It carries every client connection of the
 * server over TLS 1.2 or 1.3 (OpenSSL 3): the same ten network operations
 * as the plain TCP transport, with the handshake run inside the workers'
 * event loops.
 *
 * The encrypted output of a connection never waits inside OpenSSL: the
 * connection's own BIO gathers the records of each operation, sends them
 * in one go and keeps what the socket does not take in a backlog that this
 * plug-in owns. OpenSSL therefore never asks for a write to be repeated
 * with the same buffer, and a handshake or a read never waits for a write.
 * The callers' bytes count as written once they are encrypted; while a
 * backlog is left, the plug-in watches the socket for write readiness
 * itself (through a duplicate descriptor in the worker's event loop, owned
 * by this plug-in), whatever the core waits for on the connection, and it
 * sends the rest also after the core has closed the connection, within the
 * server's timeout. New output is refused (EAGAIN) while the backlog is
 * above a small bound, so no connection holds more than that.
 *
 * Files are read in pieces into a per-thread buffer and encrypted from
 * there, so a response never sits whole in memory; when the kernel took
 * the sending keys (kernel TLS), files go out with SSL_sendfile instead. */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls_conf.h"
#include "zv_config.h"
#include "zv_epoll.h"
#include "zv_iov.h"
#include "zv_plugin.h"
#include "zv_utils.h"

/* Plaintext taken from the caller per write call, in bytes. */
#define TLS_WRITE_LIMIT     (64 * 1024)
/* Plaintext of a file read and encrypted at once, in bytes. */
#define TLS_FILE_PIECE      (64 * 1024)
/* File bytes sent per send_file call at most, so that one large download
 * does not hold the worker from its other connections. */
#define TLS_FILE_PER_CALL   (1024 * 1024)
/* Plaintext of one full TLS record, in bytes. */
#define TLS_RECORD          16384
/* Encrypted bytes a connection may hold back before new output is refused. */
#define TLS_BACKLOG_LIMIT   (64 * 1024)
/* The connection table covers descriptors below this number at most. */
#define TLS_MAX_DESCRIPTORS (1 << 20)

/* One client connection. Created by accept, its TLS state on the worker's
 * first read; touched only by that worker afterwards. */
struct tls_conn {
    int fd;                 /* the socket as the core knows it; -1 once closed */
    int watch_fd;           /* duplicate watched for write readiness, or -1 */
    SSL *ssl;               /* NULL until the first read */
    BIO *kernel;            /* socket BIO that hands the keys to kernel TLS, or NULL */
    int kernel_record;      /* 1: the next output is a non-data record for the kernel */
    int handshaken;         /* 1 once the handshake completed */
    int broken;             /* 1 after a send error or a TLS failure */
    char *backlog;          /* encrypted bytes the socket did not take yet */
    size_t backlog_off;     /* first unsent byte of backlog */
    size_t backlog_len;     /* end of the unsent bytes */
    size_t backlog_cap;
    time_t linger_until;    /* closed by the core: flushing ends by then */
    struct tls_conn *linger_next;
};

/* Encrypted output of the operation under way, gathered for one send. */
struct tls_out {
    char *data;
    size_t len;
    size_t cap;
};

static struct plugin_api *zvapi;
static struct plugin *tls_self;         /* this plug-in's record, for event_add */
static int tls_active;                  /* chosen by TransportLayer */
static SSL_CTX *tls_ctx;
static BIO_METHOD *tls_bio_method;
static std::atomic<struct tls_conn *> *tls_conns;
static int tls_conns_size;

static thread_local struct tls_out tls_pending_out;
static thread_local char *tls_file_buf;
static thread_local char *tls_record_buf;
static thread_local struct tls_conn *tls_linger_head, *tls_linger_tail;

/* ------------------------------------------------------------ table */

static inline struct tls_conn *tls_conn_get(int fd)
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

static inline size_t tls_backlog_size(const struct tls_conn *c)
{
    return c->backlog_len - c->backlog_off;
}

/* Appends to a growable buffer; 0 or -1 out of memory. */
static int tls_buf_append(char **data, size_t *len, size_t *cap, const char *src, size_t n)
{
    if (*len + n > *cap) {
        size_t cap2 = *cap ? *cap : 16 * 1024;
        while (cap2 < *len + n) {
            cap2 *= 2;
        }
        char *d = (char *) zvapi->mem_realloc(*data, cap2);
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

/* The socket to send on: the core's, or the duplicate once the core closed it. */
static inline int tls_conn_socket(const struct tls_conn *c)
{
    return c->fd >= 0 ? c->fd : c->watch_fd;
}

/* Sends what it can of data; the bytes sent, or -1 after a send error
 * (the connection is then broken). */
static ssize_t tls_send(struct tls_conn *c, const char *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = send(tls_conn_socket(c), data + done, n - done, MSG_NOSIGNAL);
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

static void tls_watch(struct tls_conn *c, int on);

/* Sends the backlog and then the output of the operation under way, keeping
 * whatever the socket does not take; asks for write readiness while a
 * backlog is left. -1 when the connection is broken. */
static int tls_flush(struct tls_conn *c)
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
    tls_watch(c, tls_backlog_size(c) > 0);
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
static int tls_conn_setup(struct tls_conn *c)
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

/* Releases a connection whose socket and duplicate are closed already. */
static void tls_conn_free(struct tls_conn *c)
{
    if (c->ssl) {
        SSL_free(c->ssl);
    }
    if (c->kernel) {
        BIO_free(c->kernel);
    }
    zvapi->mem_free(c->backlog);
    zvapi->mem_free(c);
}

/* Puts the duplicate out of the event loop and closes it. */
static void tls_watch_drop(struct tls_conn *c)
{
    if (c->watch_fd < 0) {
        return;
    }
    zvapi->event_del(c->watch_fd);
    tls_conn_set(c->watch_fd, NULL);
    close(c->watch_fd);
    c->watch_fd = -1;
}

/* Asks (on) or stops asking for write readiness of the connection. The
 * core keeps its own wishes for the socket itself; the duplicate carries
 * this plug-in's, so neither overrides the other. */
static void tls_watch(struct tls_conn *c, int on)
{
    if (!on) {
        if (c->watch_fd >= 0) {
            struct epoll_state *es = zvapi->epoll_state_get(c->watch_fd);
            if (es && es->mode != ZV_EPOLL_SLEEP) {
                zvapi->event_socket_change_mode(c->watch_fd, ZV_EPOLL_SLEEP,
                                                ZV_EPOLL_LEVEL_TRIGGERED);
            }
        }
        return;
    }
    if (c->watch_fd >= 0) {
        struct epoll_state *es = zvapi->epoll_state_get(c->watch_fd);
        if (!es || es->mode != ZV_EPOLL_WRITE) {
            zvapi->event_socket_change_mode(c->watch_fd, ZV_EPOLL_WRITE,
                                            ZV_EPOLL_LEVEL_TRIGGERED);
        }
        return;
    }
    int w = fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
    if (w < 0 || w >= tls_conns_size) {
        /* Without a watch the backlog goes out with the next write of the
         * core; a connection closed meanwhile loses it. */
        if (w >= 0) {
            close(w);
        }
        return;
    }
    c->watch_fd = w;
    tls_conn_set(w, c);
    if (zvapi->event_add(w, ZV_EPOLL_WRITE, tls_self, ZV_EPOLL_LEVEL_TRIGGERED) != 0) {
        tls_watch_drop(c);
    }
}

/* Ends the lingering connections whose time is up (the client does not
 * read what is left of its answer). */
static void tls_linger_expire(void)
{
    if (!tls_linger_head) {
        return;
    }
    time_t now = zvapi->time_now_unix();
    while (tls_linger_head && (tls_linger_head->linger_until <= now || tls_linger_head->broken ||
                               tls_linger_head->watch_fd < 0)) {
        struct tls_conn *c = tls_linger_head;
        tls_linger_head = c->linger_next;
        if (!tls_linger_head) {
            tls_linger_tail = NULL;
        }
        tls_watch_drop(c);
        tls_conn_free(c);
    }
}

static void tls_linger_add(struct tls_conn *c)
{
    c->linger_until = zvapi->time_now_unix() + zvapi->config->timeout;
    c->linger_next = NULL;
    if (tls_linger_tail) {
        tls_linger_tail->linger_next = c;
    }
    else {
        tls_linger_head = c;
    }
    tls_linger_tail = c;
}

/* Runs the handshake on; 1 when done, else -1 with errno EAGAIN (more
 * bytes from the client needed) or EPROTO (failed: the connection ends). */
static int tls_handshake(struct tls_conn *c)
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
    tls_file_buf = (char *) zvapi->mem_alloc(TLS_FILE_PIECE);
    tls_record_buf = (char *) zvapi->mem_alloc(TLS_RECORD);
    if (!tls_file_buf || !tls_record_buf) {
        zvapi->mem_free(tls_file_buf);
        zvapi->mem_free(tls_record_buf);
        tls_file_buf = tls_record_buf = NULL;
        return -1;
    }
    return 0;
}

/* Encrypts n bytes into the operation's output; 0, or -1 when the
 * connection broke. */
static int tls_seal(struct tls_conn *c, const char *data, size_t n)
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
static int tls_put(struct tls_conn *c, const struct iovec *iov, int count)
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
        if (tls_backlog_size(c) > TLS_BACKLOG_LIMIT) {
            errno = EAGAIN;
            return -1;
        }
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
    if (tls_flush(c) != 0) {
        errno = EPIPE;
        return -1;
    }
    return (int) taken;
}

/* ------------------------------------------------------ entry points */

extern "C" {

struct plugin_info _plugin_info = {
    "tls", "TLS transport", ZV_VERSION, ZV_HOOK_NETWORK_IO
};

/* Prints the start-up failure and ends the process with status 1. */
[[noreturn]] static void tls_fail(const char *path, const std::string &why)
{
    zvapi->print(ZV_ERR, "tls: %s: %s", path, why.c_str());
    exit(EXIT_FAILURE);
}

/* The [TLS] value of key as a new string, or NULL when absent. */
static char *tls_conf_value(struct zv_config_section *s, const char *key)
{
    return (char *) zvapi->config_section_getval(s, key, ZV_CONFIG_VAL_STR);
}

static void tls_read_config(const char *path, struct tls_settings *set)
{
    struct zv_config *conf = zvapi->config_create(path);
    if (!conf) {
        tls_fail(path, "cannot read the file");
    }
    struct zv_config_section *s = zvapi->config_section_get(conf, "TLS");
    if (!s) {
        tls_fail(path, "no [TLS] section");
    }
    std::string err;
    char *v;
    if ((v = tls_conf_value(s, "Certificate"))) {
        set->certificate = v;
        zvapi->mem_free(v);
    }
    if ((v = tls_conf_value(s, "CertificateKey"))) {
        set->certificate_key = v;
        zvapi->mem_free(v);
    }
    if ((v = tls_conf_value(s, "Ciphers"))) {
        set->ciphers = v;
        zvapi->mem_free(v);
    }
    if ((v = tls_conf_value(s, "Protocols"))) {
        int r = tls_conf_protocols(v, &set->min_version, &set->max_version, &err);
        zvapi->mem_free(v);
        if (r != 0) {
            tls_fail(path, "Protocols: " + err);
        }
    }
    const char *onoff[] = { "SessionTickets", "KernelTLS" };
    int *into[] = { &set->session_tickets, &set->kernel_tls };
    for (int i = 0; i < 2; i++) {
        v = tls_conf_value(s, onoff[i]);
        int r = tls_conf_onoff(v, 1);
        zvapi->mem_free(v);
        if (r < 0) {
            tls_fail(path, std::string(onoff[i]) + ": on or off expected");
        }
        *into[i] = r;
    }
    zvapi->config_free(conf);
}

int _zvp_init(struct plugin_api **api, char *confdir)
{
    zvapi = *api;

    /* Loaded but not chosen: nothing to read, nothing to do. */
    const char *chosen = zvapi->config->transport_layer;
    if (!chosen || strcmp(chosen, _plugin_info.shortname) != 0) {
        return 0;
    }

    std::string path = std::string(confdir) +
        ((!*confdir || confdir[strlen(confdir) - 1] != '/') ? "/" : "") + "tls.conf";
    struct tls_settings set;
    tls_read_config(path.c_str(), &set);

    if (set.kernel_tls && !tls_conf_kernel_tls_offered()) {
        zvapi->print(ZV_INFO, "tls: the kernel offers no TLS: files are encrypted in pieces");
        set.kernel_tls = 0;
    }
    std::string err;
    tls_ctx = tls_conf_context(&set, &err);
    if (!tls_ctx) {
        tls_fail(path.c_str(), err);
    }
    tls_bio_method = tls_bio_method_new();
    if (!tls_bio_method) {
        tls_fail(path.c_str(), "out of memory");
    }

    struct rlimit rl;
    rlim_t n = TLS_MAX_DESCRIPTORS;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) {
        n = rl.rlim_max;
    }
    tls_conns_size = (int) n;
    tls_conns = (std::atomic<struct tls_conn *> *)
        zvapi->mem_alloc_z(sizeof(*tls_conns) * (size_t) tls_conns_size);
    if (!tls_conns) {
        tls_fail(path.c_str(), "out of memory");
    }
    tls_active = 1;
    return 0;
}

int _zvp_exit(void)
{
    return 0;
}

/* Finds this plug-in's record, which the duplicates are registered with. */
int _zvp_core_prctx(struct server_config *conf)
{
    struct zv_list *head = zvapi->plugins, *it;
    for (it = head->next; it != head; it = it->next) {
        struct plugin *p = zv_list_entry(it, struct plugin, _head);
        if (p->shortname && strcmp(p->shortname, _plugin_info.shortname) == 0) {
            tls_self = p;
        }
    }
    return 0;
}

/* Client sockets come out non-blocking and close-on-exec, each with its
 * connection record; the TLS state follows on the worker. */
int _zvp_network_io_accept(int server_fd)
{
    int fd = accept4(server_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 || !tls_active) {
        return fd;
    }
    if (fd >= tls_conns_size) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    auto *c = (struct tls_conn *) zvapi->mem_alloc_z(sizeof(struct tls_conn));
    if (!c) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    c->fd = fd;
    c->watch_fd = -1;
    tls_conn_set(fd, c);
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
    tls_linger_expire();
    if (c->broken) {
        errno = ECONNRESET;
        return -1;
    }
    if (!c->ssl && tls_conn_setup(c) != 0) {
        errno = ENOMEM;
        return -1;
    }
    if (!c->handshaken && tls_handshake(c) != 1) {
        return -1;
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
    tls_linger_expire();
    struct iovec one = { (void *) buf, count };
    return tls_put(c, &one, 1);
}

int _zvp_network_io_writev(int socket_fd, struct zv_iov *iov)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c) {
        struct msghdr msg = {};
        msg.msg_iov = iov->io;
        msg.msg_iovlen = iov->iov_idx;
        return (int) sendmsg(socket_fd, &msg, MSG_NOSIGNAL);
    }
    tls_linger_expire();
    return tls_put(c, iov->io, iov->iov_idx);
}

/* Sends the close alert and closes. What the socket has not taken yet of
 * the connection's output is still sent, by the duplicate, before the
 * connection really ends. */
int _zvp_network_io_close(int socket_fd)
{
    struct tls_conn *c = tls_conn_get(socket_fd);
    if (!c) {
        return close(socket_fd);
    }
    tls_conn_set(socket_fd, NULL);
    if (c->ssl && c->handshaken && !c->broken) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);
        ERR_clear_error();
        tls_flush(c);
    }
    if (!c->broken && tls_backlog_size(c) > 0 && c->watch_fd >= 0) {
        c->fd = -1;
        int r = close(socket_fd);
        tls_linger_add(c);
        return r;
    }
    tls_watch_drop(c);
    int r = close(socket_fd);
    tls_conn_free(c);
    return r;
}

/* A blocking, connected plain TCP socket to host:port, or -1. */
int _zvp_network_io_connect(char *host, int port)
{
    struct addrinfo hints = {}, *res, *rp;
    char service[8];
    int fd = -1;

    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    snprintf(service, sizeof(service), "%i", port);
    if (getaddrinfo(host, service, &hints, &res) != 0) {
        return -1;
    }
    for (rp = res; rp; rp = rp->ai_next) {
        fd = socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol);
        if (fd == -1) {
            continue;
        }
        if (connect(fd, rp->ai_addr, rp->ai_addrlen) == 0) {
            break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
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
    tls_linger_expire();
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
        if (tls_backlog_size(c) > 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (!tls_file_buf && tls_buffers_init() != 0) {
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
        if (want > TLS_FILE_PIECE) {
            want = TLS_FILE_PIECE;
        }
        ssize_t n = pread(file_fd, tls_file_buf, want, *file_offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (total > 0) {
                break;
            }
            return (int) n;
        }
        if (tls_seal(c, tls_file_buf, (size_t) n) != 0) {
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
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

/* Binds and listens; 0 or -1. */
int _zvp_network_io_bind(int socket_fd, const struct sockaddr *addr, socklen_t addrlen, int backlog)
{
    if (bind(socket_fd, addr, addrlen) == -1) {
        zvapi->print(ZV_ERR, "tls: bind: %s", strerror(errno));
        return -1;
    }
    if (listen(socket_fd, backlog) == -1) {
        zvapi->print(ZV_ERR, "tls: listen: %s", strerror(errno));
        return -1;
    }
    return 0;
}

/* The listening socket, as the plain TCP transport opens it. */
int _zvp_network_io_server(int port, char *listen_addr, int reuse_port)
{
    struct addrinfo hints = {}, *res, *rp;
    char service[8];
    int fd = -1;

    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    snprintf(service, sizeof(service), "%i", port);
    int rc = getaddrinfo(listen_addr, service, &hints, &res);
    if (rc != 0) {
        zvapi->print(ZV_ERR, "tls: cannot use the address '%s': %s",
                     listen_addr, gai_strerror(rc));
        return -1;
    }
    for (rp = res; rp; rp = rp->ai_next) {
        fd = _zvp_network_io_create_socket(rp->ai_family, rp->ai_socktype, rp->ai_protocol);
        if (fd == -1) {
            continue;
        }
        zvapi->socket_set_tcp_nodelay(fd);
        zvapi->socket_reset(fd);
        if (reuse_port) {
            if (zvapi->socket_set_tcp_reuseport(fd) != 0) {
                zvapi->print(ZV_WARN, "tls: SO_REUSEPORT: %s", strerror(errno));
            }
            zvapi->socket_set_nonblocking(fd);
        }
        if (_zvp_network_io_bind(fd, rp->ai_addr, rp->ai_addrlen, 1024) == 0) {
            break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd == -1) {
        zvapi->print(ZV_ERR, "tls: cannot listen on %s port %i", listen_addr, port);
    }
    return fd;
}

/* Write readiness of a duplicate: the backlog goes out; a connection the
 * core closed ends once it is all sent. Other sockets are not this
 * plug-in's business. */
int _zvp_event_write(int socket)
{
    if (!tls_active) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    struct tls_conn *c = tls_conn_get(socket);
    if (!c || c->watch_fd != socket) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    tls_flush(c);
    if (c->fd < 0 && (c->broken || tls_backlog_size(c) == 0)) {
        /* lingering and done: the expiry pass releases it */
        tls_watch_drop(c);
    }
    tls_linger_expire();
    return ZV_PLUGIN_RET_EVENT_OWNED;
}

/* The client of a duplicate hung up: nothing more can be sent to it. */
static int tls_event_gone(int socket)
{
    if (!tls_active) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    struct tls_conn *c = tls_conn_get(socket);
    if (!c || c->watch_fd != socket) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    c->broken = 1;
    c->backlog_off = c->backlog_len = 0;
    tls_watch_drop(c);
    tls_linger_expire();
    return ZV_PLUGIN_RET_EVENT_OWNED;
}

int _zvp_event_close(int socket)
{
    return tls_event_gone(socket);
}

int _zvp_event_error(int socket)
{
    return tls_event_gone(socket);
}

}
