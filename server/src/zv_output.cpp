/* zv_output: the answer calls and the HTTP/1.1 writer behind them. The
 * head is built once (zv_header_build) into the thread's buffer and waits
 * there for the first body piece, so that head and body leave in one
 * gathered write; at most one head waits per thread, and a head of
 * another request, the old header_send and the end of the HTTP layer's
 * turn on a socket all send a waiting head first. */
#include <cerrno>
#include <cstdio>
#include <sys/uio.h>

#include "zv_config.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_iov.h"
#include "zv_listener.h"
#include "zv_output.h"
#include "zv_request.h"
#include "zv_socket.h"
#include "zv_utils.h"

/* The head waiting in the thread's header buffer, of zv_out_staged_sr. */
struct zv_out_stage {
    int fd;
    const char *data;
    size_t len;
};

thread_local struct session_request *zv_out_staged_sr;
static thread_local struct zv_out_stage zv_out_staged;

static const char zv_out_last_chunk[] = "0\r\n\r\n";

/* A write vector on the stack for up to four pieces. */
struct zv_out_vec {
    struct iovec io[4];
    char *none[4];
    struct zv_iov v;
};

static inline void zv_out_vec_init(struct zv_out_vec *w)
{
    w->v = zv_iov{ w->io, w->none, 0, 0, 4, 0, 0 };
}

static inline void zv_out_vec_add(struct zv_out_vec *w, const void *p, size_t len)
{
    if (len > 0) {
        zv_iov_add_entry(&w->v, (char *) p, (int) len, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    }
}

/* The head waits no longer: its bytes go into the vector's front. */
static inline size_t zv_out_take_staged(struct session_request *sr, struct zv_out_vec *w)
{
    if (!(sr->out_state & ZV_OUT_STAGED) || zv_out_staged_sr != sr) {
        return 0;
    }
    zv_out_vec_add(w, zv_out_staged.data, zv_out_staged.len);
    size_t len = zv_out_staged.len;
    zv_out_staged_sr = NULL;
    sr->out_state &= ~ZV_OUT_STAGED;
    return len;
}

/* A large body follows its head in full segments: MSG_MORE on the head
 * where the transport takes it, else the socket corked until the end. */
static int zv_out_more(int fd, struct session_request *sr)
{
    if (sr->headers.content_length <= ZV_OUT_MORE_MIN || config->manual_tcp_cork) {
        return 0;
    }
    if (zv_socket_takes_more(fd)) {
        return 1;
    }
    if (!sr->corked) {
        zv_socket_set_cork_flag(fd, 1);
        sr->corked = 1;
    }
    return 0;
}

/* The head and the whole body of the connection's last answer over plain
 * TCP go out in one write: held by the kernel until the close that
 * follows at once, they leave with the end of the stream in one segment
 * (a packet and its acknowledgement less per connection). */
static int zv_out_last_whole(int fd, struct client_session *cs, struct session_request *sr,
                             size_t len)
{
    return (off_t) len == sr->headers.content_length && !zv_listener_secure(fd) &&
           zv_socket_takes_more(fd) && zv_http_keepalive_check_request(cs, sr) < 0;
}

/* Writes the vector whole (`more`: more of the answer follows at once):
 * what the socket does not take is held for it. 0, or ZV_OUT_ERROR. */
static int zv_out_push(int fd, struct zv_out_vec *w, int more = 0)
{
    if (w->v.iov_idx == 0) {
        return 0;
    }
    return zv_socket_sendv_kept(fd, &w->v, more) < 0 ? ZV_OUT_ERROR : 0;
}

/* Held bytes of a socket the HTTP layer is not answering leave before
 * anything new: ZV_OUT_AGAIN while some are left. */
static inline int zv_out_behind_held(int fd)
{
    if (!zv_socket_pending(fd) || zv_socket_held_fd() == fd) {
        return 0;
    }
    int f = zv_socket_flush(fd);
    return f == 0 ? 0 : (f > 0 ? ZV_OUT_AGAIN : ZV_OUT_ERROR);
}

/* The size line of a chunk of `len` bytes into `line` (24 bytes). */
static inline size_t zv_out_chunk_line(char *line, size_t len)
{
    return (size_t) snprintf(line, 24, "%zx\r\n", len);
}

/* ------------------------------------------------------ HTTP/1.1 writer */

static long zv_out_http1_head(struct client_session *cs, struct session_request *sr)
{
    struct response_headers *sh = &sr->headers;

    /* a body of unknown length: chunks for HTTP/1.1, the connection's end
     * for HTTP/1.0 (the keep-alive check then says Close) */
    int body = sr->method != ZV_HTTP_METHOD_HEAD && sh->status != ZV_NOT_MODIFIED &&
               sh->status != ZV_HTTP_NOCONTENT && !(sh->status >= 100 && sh->status < 200);
    if (sh->content_length < 0 && body && sh->cgi == 0 && !sr->out_own_framing) {
        if (sr->protocol >= ZV_HTTP_PROTOCOL_11) {
            sh->transfer_encoding = ZV_HEADER_TE_TYPE_CHUNKED;
            sr->out_state |= ZV_OUT_CHUNKED;
        }
        else {
            sr->close_now = 1;
        }
    }

    zv_out_flush_staged();
    struct zv_header_block block;
    if (zv_header_build(cs, sr, &block) != 0) {
        zv_print(ZV_ERR, "Out of memory for the header block of socket %i", cs->socket);
        return ZV_OUT_ERROR;
    }
    if (config->manual_tcp_cork) {
        zv_socket_set_cork_flag(cs->socket, 1);
    }
    zv_out_staged = zv_out_stage{ cs->socket, block.data, block.len };
    zv_out_staged_sr = sr;
    sr->out_state |= ZV_OUT_STAGED;
    return (long) block.len;
}

/* The bytes of a chunked body: a chunk whole (held where the socket does
 * not take it), or the rest of a chunk begun by a file piece. */
static long zv_out_http1_chunk(struct client_session *cs, struct session_request *sr,
                               struct zv_out_vec *w, const void *data, size_t len)
{
    char line[24];
    if (sr->out_chunk_left > 0) {
        if ((off_t) len > sr->out_chunk_left) {
            len = (size_t) sr->out_chunk_left;
        }
        zv_out_vec_add(w, data, len);
        sr->out_chunk_left -= (off_t) len;
        if (sr->out_chunk_left == 0) {
            zv_out_vec_add(w, zv_iov_crlf.data, zv_iov_crlf.len);
        }
    }
    else {
        zv_out_vec_add(w, line, zv_out_chunk_line(line, len));
        zv_out_vec_add(w, data, len);
        zv_out_vec_add(w, zv_iov_crlf.data, zv_iov_crlf.len);
    }
    return zv_out_push(cs->socket, w) < 0 ? ZV_OUT_ERROR : (long) len;
}

static long zv_out_http1_mem(struct client_session *cs, struct session_request *sr,
                             const void *data, size_t len)
{
    int fd = cs->socket;
    struct zv_out_vec w;
    zv_out_vec_init(&w);

    size_t head = zv_out_take_staged(sr, &w);
    if (head == 0) {
        int r = zv_out_behind_held(fd);
        if (r != 0) {
            return r;
        }
    }
    if (len == 0) {
        return zv_out_push(fd, &w) < 0 ? ZV_OUT_ERROR : 0;
    }
    if (sr->out_state & ZV_OUT_CHUNKED) {
        return zv_out_http1_chunk(cs, sr, &w, data, len);
    }

    zv_out_vec_add(&w, data, len);
    long n = zv_socket_sendv_more(fd, &w.v, head > 0 && (zv_out_more(fd, sr) ||
                                                         zv_out_last_whole(fd, cs, sr, len)));
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return ZV_OUT_ERROR;
        }
        n = 0;
    }
    if ((size_t) n < head) {
        /* the head must not be lost: its rest is held, the body not taken */
        struct zv_out_vec rest;
        zv_out_vec_init(&rest);
        zv_out_vec_add(&rest, (const char *) w.io[0].iov_base + n, head - (size_t) n);
        return zv_out_push(fd, &rest) < 0 ? ZV_OUT_ERROR : ZV_OUT_AGAIN;
    }
    long taken = n - (long) head;
    return taken == 0 ? ZV_OUT_AGAIN : taken;
}

static long zv_out_http1_file(struct client_session *cs, struct session_request *sr,
                              int fd, off_t *offset, size_t len)
{
    int sock = cs->socket;
    struct zv_out_vec w;
    zv_out_vec_init(&w);

    size_t head = zv_out_take_staged(sr, &w);
    char line[24];
    int chunked = sr->out_state & ZV_OUT_CHUNKED;
    if (chunked && sr->out_chunk_left == 0 && len > 0) {
        zv_out_vec_add(&w, line, zv_out_chunk_line(line, len));
        sr->out_chunk_left = (off_t) len;
    }
    if (w.v.iov_idx > 0 && zv_out_push(sock, &w, head > 0 && zv_out_more(sock, sr)) < 0) {
        return ZV_OUT_ERROR;
    }
    if (chunked && (off_t) len > sr->out_chunk_left) {
        len = (size_t) sr->out_chunk_left;
    }

    int n = zv_socket_send_file(sock, fd, offset, len);
    if (n < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? ZV_OUT_AGAIN : ZV_OUT_ERROR;
    }
    if (chunked && n > 0) {
        sr->out_chunk_left -= n;
        if (sr->out_chunk_left == 0) {
            struct zv_out_vec end;
            zv_out_vec_init(&end);
            zv_out_vec_add(&end, zv_iov_crlf.data, zv_iov_crlf.len);
            if (zv_out_push(sock, &end) < 0) {
                return ZV_OUT_ERROR;
            }
        }
    }
    return n;
}

static int zv_out_http1_end(struct client_session *cs, struct session_request *sr)
{
    struct zv_out_vec w;
    zv_out_vec_init(&w);
    zv_out_take_staged(sr, &w);
    if (sr->out_state & ZV_OUT_CHUNKED) {
        zv_out_vec_add(&w, zv_out_last_chunk, sizeof(zv_out_last_chunk) - 1);
    }
    int r = zv_out_push(cs->socket, &w);
    if (config->manual_tcp_cork || sr->corked) {
        zv_socket_set_cork_flag(cs->socket, 0);
        sr->corked = 0;
    }
    return r;
}

static int zv_out_http1_interim(struct client_session *cs, struct session_request *sr,
                                int status)
{
    static const char line[] = "HTTP/1.1 100 Continue\r\n\r\n";
    (void) sr;
    if (status != ZV_CONTINUE) {
        zv_print(ZV_ERR, "No interim answer %i for socket %i", status, cs->socket);
        return ZV_OUT_ERROR;
    }
    zv_out_flush_staged();
    struct zv_out_vec w;
    zv_out_vec_init(&w);
    zv_out_vec_add(&w, line, sizeof(line) - 1);
    return zv_out_push(cs->socket, &w);
}

const struct zv_out_writer zv_out_http1 = {
    "HTTP/1.1",
    zv_out_http1_head,
    zv_out_http1_mem,
    zv_out_http1_file,
    zv_out_http1_end,
    zv_out_http1_interim,
};

/* ------------------------------------------------------ the calls */

long zv_out_refused(struct client_session *cs, const char *what)
{
    /* a handler's mistake: the piece would not belong to an answer */
    zv_print(ZV_ERR, "%s for socket %i outside an answer", what, cs->socket);
    return ZV_OUT_ERROR;
}

void zv_out_flush_staged_now(void)
{
    struct session_request *sr = zv_out_staged_sr;
    if (!sr) {
        return;
    }
    struct zv_out_vec w;
    zv_out_vec_init(&w);
    int fd = zv_out_staged.fd;
    zv_out_take_staged(sr, &w);
    zv_out_push(fd, &w);
}

long zv_out_head_call(struct client_session *cs, struct session_request *sr)
{
    return zv_out_head(cs, sr);
}

long zv_out_mem_call(struct client_session *cs, struct session_request *sr,
                     const void *data, size_t len)
{
    return zv_out_mem(cs, sr, data, len);
}

long zv_out_file_call(struct client_session *cs, struct session_request *sr,
                      int fd, off_t *offset, size_t len)
{
    return zv_out_file(cs, sr, fd, offset, len);
}

int zv_out_end_call(struct client_session *cs, struct session_request *sr)
{
    return zv_out_end(cs, sr);
}
