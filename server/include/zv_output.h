/* zv_output: the one way an answer leaves the server. A handler (the
 * static files, the error pages and redirects, a plug-in) states its
 * answer in the request's response_headers and then calls, in order:
 *
 *     zv_out_head   once: the status and header fields
 *     zv_out_mem    body bytes from memory     } any number, in any order
 *     zv_out_file   body bytes from a file     }
 *     zv_out_end    once: the answer is complete
 *
 * Behind the calls stands the request's writer (session_request.out_writer,
 * a table of function pointers): the HTTP/1.1 writer turns them into bytes
 * on the connection's transport, so that another protocol's writer can be
 * put behind the same calls without touching the handlers.
 *
 * The HTTP/1.1 writer builds the header block once into one contiguous
 * per-thread buffer and holds it until the first body piece or the end:
 * head and a body from memory leave in one gathered write, head and file
 * as the head (flagged MSG_MORE, or the socket corked, for a large body)
 * followed by sendfile. A body of unknown length (content_length -1) is
 * sent chunked to an HTTP/1.1 client and delimited by the connection's
 * close for an HTTP/1.0 one. A plug-in that wrote its head itself
 * (headers.sent, e.g. through the old header_send) may still send its body
 * through zv_out_mem and zv_out_file: its bytes pass as they are. On the
 * socket the HTTP layer is answering
 * (zv_socket_hold) what the socket does not take is held and counts as
 * taken; elsewhere a piece may be taken in part. */
#ifndef ZV_OUTPUT_H
#define ZV_OUTPUT_H

#include <cstddef>
#include <sys/types.h>

#include "zv_request.h"

/* Results of the calls besides a count of bytes taken (>= 0). */
#define ZV_OUT_ERROR  -1     /* the connection failed: close it */
#define ZV_OUT_AGAIN  -2     /* the socket would block: nothing taken, call again
                              * once it is writable */

/* A writer: the protocol an answer is written in. The results are those
 * of the zv_out_* calls of the same names. */
struct zv_out_writer {
    const char *name;
    long (*head) (struct client_session *cs, struct session_request *sr);
    long (*mem) (struct client_session *cs, struct session_request *sr,
                 const void *data, size_t len);
    long (*file) (struct client_session *cs, struct session_request *sr,
                  int fd, off_t *offset, size_t len);
    int (*end) (struct client_session *cs, struct session_request *sr);
    /* an interim answer (1xx) before the request's own */
    int (*interim) (struct client_session *cs, struct session_request *sr, int status);
};

/* The HTTP/1.1 (and 1.0) writer, every request's writer by default. */
extern const struct zv_out_writer zv_out_http1;

/* session_request.out_state flags of the HTTP/1.1 writer */
#define ZV_OUT_HEAD_DONE  1     /* the head was given */
#define ZV_OUT_STAGED     2     /* the head waits in the thread's buffer */
#define ZV_OUT_CHUNKED    4     /* body pieces are framed as chunks */
#define ZV_OUT_ENDED      8     /* the answer is complete */

/* Bodies longer than this (bytes) follow their head in full segments:
 * the head goes with MSG_MORE where the transport takes it, else the
 * socket is corked until the body is out. */
#define ZV_OUT_MORE_MIN   (16 * 1024)

/* The head waiting in the thread's header buffer belongs to this request
 * (NULL: none waits). */
extern thread_local struct session_request *zv_out_staged_sr;

/* Out of line: reports body bytes outside an answer; ZV_OUT_ERROR. */
long zv_out_refused(struct client_session *cs, const char *what);
/* Out of line: sends the waiting head (see zv_out_flush_staged). */
void zv_out_flush_staged_now(void);

static inline const struct zv_out_writer *zv_out_writer_of(struct session_request *sr)
{
    return sr->out_writer ? sr->out_writer : &zv_out_http1;
}

/* 1 when body pieces belong to the request's answer now. A plug-in that
 * wrote its head itself (headers.sent) passes its bytes as they are. */
static inline int zv_out_ready(struct session_request *sr)
{
    if (!(sr->out_state & ZV_OUT_HEAD_DONE)) {
        if (!sr->headers.sent) {
            return 0;
        }
        sr->out_state = ZV_OUT_HEAD_DONE;
        sr->out_chunk_left = 0;
    }
    return !(sr->out_state & ZV_OUT_ENDED);
}

/* The head of the answer from sr->headers (and the rows plug-ins added).
 * Returns the bytes of the head, or ZV_OUT_ERROR (out of memory for a
 * very large block; nothing was sent). A no-op (0) once a head was given
 * (headers.sent), also by a plug-in writing its own. */
static inline long zv_out_head(struct client_session *cs, struct session_request *sr)
{
    if (sr->headers.sent) {
        return 0;
    }
    sr->out_state = ZV_OUT_HEAD_DONE;
    sr->out_chunk_left = 0;
    return zv_out_writer_of(sr)->head(cs, sr);
}

/* `len` body bytes at `data`. Returns the bytes taken (all of them on the
 * held socket; a chunk is always taken whole), ZV_OUT_AGAIN or
 * ZV_OUT_ERROR. */
static inline long zv_out_mem(struct client_session *cs, struct session_request *sr,
                              const void *data, size_t len)
{
    if (!zv_out_ready(sr)) {
        return zv_out_refused(cs, "Body bytes");
    }
    return zv_out_writer_of(sr)->mem(cs, sr, data, len);
}

/* Up to `len` body bytes of the file `fd` from *offset on (advanced by
 * what was sent). Returns the bytes sent (0: the file ended before),
 * ZV_OUT_AGAIN (also while held bytes wait before it) or ZV_OUT_ERROR. */
static inline long zv_out_file(struct client_session *cs, struct session_request *sr,
                               int fd, off_t *offset, size_t len)
{
    if (!zv_out_ready(sr)) {
        return zv_out_refused(cs, "File bytes");
    }
    return zv_out_writer_of(sr)->file(cs, sr, fd, offset, len);
}

/* Completes the answer: a head still waiting leaves, a chunked body gets
 * its last chunk, a corked socket is released. Safe to call twice, and
 * for a request that was given no head (nothing happens). Returns 0, or
 * ZV_OUT_ERROR. */
static inline int zv_out_end(struct client_session *cs, struct session_request *sr)
{
    if (!zv_out_ready(sr)) {
        return 0;
    }
    sr->out_state |= ZV_OUT_ENDED;
    return zv_out_writer_of(sr)->end(cs, sr);
}

/* An interim answer before the request's own: "100 Continue" to a client
 * that waits for it before it sends the body. Returns 0, or ZV_OUT_ERROR. */
static inline int zv_out_interim(struct client_session *cs, struct session_request *sr,
                                 int status)
{
    return zv_out_writer_of(sr)->interim(cs, sr, status);
}

/* 1 when the request's answer has been given a head and not ended yet. */
static inline int zv_out_open(struct session_request *sr)
{
    return (sr->out_state & ZV_OUT_HEAD_DONE) && !(sr->out_state & ZV_OUT_ENDED);
}

/* Sends a head that still waits in the thread's buffer (the handler gave
 * no body piece and no end): called when the HTTP layer is done with a
 * socket, so that no head is ever left behind. */
static inline void zv_out_flush_staged(void)
{
    if (zv_out_staged_sr) {
        zv_out_flush_staged_now();
    }
}

/* Drops the waiting head of a request that is released unanswered. */
static inline void zv_out_forget(struct session_request *sr)
{
    if (zv_out_staged_sr == sr) {
        zv_out_staged_sr = NULL;
    }
}

/* The calls out of line, for the plug-in API table. */
long zv_out_head_call(struct client_session *cs, struct session_request *sr);
long zv_out_mem_call(struct client_session *cs, struct session_request *sr,
                     const void *data, size_t len);
long zv_out_file_call(struct client_session *cs, struct session_request *sr,
                      int fd, off_t *offset, size_t len);
int zv_out_end_call(struct client_session *cs, struct session_request *sr);

#endif
