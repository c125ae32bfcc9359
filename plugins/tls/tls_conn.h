/* tls_conn: one client connection of the TLS transport (see tls_conn.cpp):
 * its record, the encrypted output with its backlog, the handshake and the
 * close. Every operation on a connection runs on the worker that owns it;
 * only the record of a new connection is made by the accepting thread. */
#ifndef TLS_CONN_H
#define TLS_CONN_H

#include <cstddef>
#include <sys/uio.h>

#include <openssl/ssl.h>

struct plugin_api;
struct plugin;

/* Plaintext of a file read and encrypted at once, in bytes at most (each
 * piece is sized to the room in the socket's send buffer). */
#define TLS_FILE_PIECE      (1024 * 1024)

/* One client connection. Created by accept, its TLS state on the worker's
 * first read; touched only by that worker afterwards. */
struct tls_conn {
    int fd;                 /* the socket as the core knows it */
    SSL *ssl;               /* NULL until the first read */
    BIO *kernel;            /* socket BIO that hands the keys to kernel TLS, or NULL */
    int kernel_record;      /* 1: the next output is a non-data record for the kernel */
    int handshaken;         /* 1 once the handshake completed */
    int broken;             /* 1 after a send error or a TLS failure */
    int peer_eof;           /* 1 once the client shut its sending side */
    char *backlog;          /* encrypted bytes the socket did not take yet */
    size_t backlog_off;     /* first unsent byte of backlog */
    size_t backlog_len;     /* end of the unsent bytes */
    size_t backlog_cap;
};

extern struct plugin_api *tls_api;      /* the server's API table */
extern SSL_CTX *tls_ctx;                /* the one server context of the process */

/* The connection table for descriptors below max_fds; 0 or -1 out of memory. */
int tls_conn_init(int max_fds);

/* The record of a connection accepted on fd, or NULL (errno EMFILE for a
 * descriptor beyond the table, ENOMEM). */
struct tls_conn *tls_conn_new(int fd);

/* The connection on fd, or NULL for a descriptor that is not a TLS client
 * connection. */
struct tls_conn *tls_conn_get(int fd);

/* The TLS state of a new connection; 0 or -1. */
int tls_conn_setup(struct tls_conn *c);

/* Drops the connection's TLS record and leaves the socket open: it is
 * carried in the clear from now on. */
void tls_conn_forget(struct tls_conn *c);

/* Sends the close alert (as far as the socket takes it), closes the socket
 * and releases the record; the core closes only once the backlog is out
 * (or the connection failed). The close result. */
int tls_conn_close(struct tls_conn *c);

/* Encrypted bytes waiting in the connection's backlog. */
inline size_t tls_backlog_size(const struct tls_conn *c)
{
    return c->backlog_len - c->backlog_off;
}

/* Sends the backlog and the output of the operation under way, keeping what
 * the socket does not take. 0, or -1 when the connection is broken. */
int tls_flush(struct tls_conn *c);

/* Runs the handshake on; 1 when done, else -1 with errno EAGAIN (more
 * bytes from the client needed) or EPROTO or ECONNRESET (the connection
 * ends). */
int tls_handshake(struct tls_conn *c);

/* Encrypts n bytes into the operation's output; 0, or -1 when the
 * connection broke. */
int tls_seal(struct tls_conn *c, const char *data, size_t n);

/* 0 when the connection may take more output: handshaken, not broken,
 * and its backlog (flushed first) down to `backlog_limit` bytes; else -1
 * with errno EAGAIN (wait) or EPIPE (broken). */
int tls_writable(struct tls_conn *c, size_t backlog_limit);

/* Encrypts up to 64 KiB of the entries and sends them, while the backlog
 * holds at most 256 KiB; with `more`, more of the answer follows at once
 * and the last segment may wait for it (MSG_MORE). The bytes taken, or -1
 * with errno EAGAIN (backlog full, or handshake not done) or EPIPE
 * (connection broken). */
int tls_put(struct tls_conn *c, const struct iovec *iov, int count, int more);

/* The calling thread's buffer of TLS_FILE_PIECE bytes, or NULL. */
char *tls_file_buffer(void);

#endif
