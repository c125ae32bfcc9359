/* zv_h2: HTTP/2 connections on libnghttp2, each stream a virtual
 * connection of its own (see zv_h2.h).
 *
 * A client connection in HTTP/2 keeps its scheduler slot; the read and
 * write events of its socket come here (zv_conn_read and zv_conn_write
 * test one bit of the listener table). The session's output is gathered
 * into one buffer per connection and written through the connection's
 * transport; what the socket does not take waits there, and the socket
 * waits for write events, before the session is asked for more.
 *
 * A stream's descriptor is an eventfd: a number no other descriptor has,
 * so every table indexed by descriptor (slots, sessions, the plug-ins'
 * own) holds the stream as it would hold a connection. It never enters
 * epoll: the epoll layer records the mode the core gives it and tells this
 * unit (zv_h2_stream_mode); the stream is queued for a read event when
 * request bytes wait for it, for a write event when its answer buffer has
 * room again, and the worker loop dispatches the queue after its epoll
 * batch (zv_h2_run) through the same handlers as an epoll event.
 *
 * Flow control both ways: a stream's answer buffer holds at most
 * ZV_H2_STREAM_OUT_MAX bytes, which leave only as the client's window
 * opens, so a large file is read from disk as it is sent; request bodies
 * are acknowledged (WINDOW_UPDATE) as the core reads them. */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "zv_clock.h"
#include "zv_config.h"
#include "zv_connection.h"
#include "zv_epoll.h"
#include "zv_h2.h"
#include "zv_iov.h"
#include "zv_listener.h"
#include "zv_plugin.h"
#include "zv_reload.h"
#include "zv_scheduler.h"
#include "zv_utils.h"

/* Bytes of session output gathered for one write of the transport. */
#define ZV_H2_CONN_OUT (64 * 1024)
/* Bytes read from the socket per read call. */
#define ZV_H2_READ_PIECE (16 * 1024)
/* Read calls per read event; a connection that still has bytes then is
 * read again after the other events of the round. */
#define ZV_H2_READS_PER_EVENT 32
/* Longest head of an answer (status line and fields). */
#define ZV_H2_HEAD_MAX (64 * 1024)
/* Seconds a connection ended with GOAWAY (no stream left, all its output
 * handed to the socket) waits for the client to close, while the socket
 * still sends (then longer: the send timeout's progress check). */
#define ZV_H2_END_WAIT 1
/* Rounds of stream events the worker runs after one epoll batch. */
#define ZV_H2_ROUNDS 8

struct zv_h2_conn;

/* De-chunking states of an answer sent with "Transfer-Encoding: chunked". */
enum {
    ZV_H2_CHUNK_SIZE,           /* hex digits of a chunk size */
    ZV_H2_CHUNK_EXT,            /* the rest of the size line */
    ZV_H2_CHUNK_DATA,           /* chunk bytes */
    ZV_H2_CHUNK_DATA_END,       /* the CRLF after them */
    ZV_H2_CHUNK_TRAILER,        /* trailer lines up to the empty one */
    ZV_H2_CHUNK_DONE
};

struct zv_h2_stream {
    int32_t id;
    int fd;                     /* the virtual connection, -1 none (yet, or any more) */
    struct zv_h2_conn *conn;

    /* the request as HTTP/1.1 text: head, then the body as it comes */
    std::string req;
    size_t req_pos;             /* bytes of req the core has read */
    size_t req_head;            /* bytes of the head in req */
    std::string method, path, authority, cookie;
    int line_done;              /* req holds the request line (and Host) */
    size_t field_bytes;         /* decoded size of the header block */
    int has_length;             /* the client gave a content-length */
    int body_wait;              /* no content-length: the body is gathered in
                                 * body until END_STREAM and its length given */
    std::string body;
    int in_ended;               /* END_STREAM received */
    int head_method;            /* HEAD: the answer has no body */
    int bad;                    /* a field that cannot be carried: PROTOCOL_ERROR */
    int too_large;              /* the header block exceeds MaxRequestSize: 431 */
    int opening;                /* being registered with the scheduler */
    int dead;                   /* nghttp2 has closed the stream */
    int queued;                 /* in the worker's event queue */
    int refused_by_server;      /* answered by this unit, no virtual connection */
    int over_limit;             /* opened past the concurrency limit: REFUSED_STREAM */

    /* the answer */
    std::string ans_head;       /* head bytes until its blank line */
    int submitted;              /* final HEADERS submitted */
    long long ans_length;       /* content-length of the answer, -1 none */
    long long ans_body;         /* body bytes taken */
    int chunked;
    int chunk_state;
    long long chunk_left;
    int no_body;
    int out_eof;                /* body complete */
    int deferred;               /* the data source waits for bytes */
    char *out;                  /* body bytes not yet taken by the session */
    size_t out_off, out_len, out_cap;

    struct zv_h2_stream *next, *prev;   /* the connection's streams */
};

struct zv_h2_conn {
    int fd;
    nghttp2_session *session;
    struct zv_h2_stream *streams;
    int nstreams;                       /* stream records */
    int refused;                        /* of them refused past the limit */
    std::vector<int32_t> to_open;       /* streams whose request head is complete */
    char *out;                          /* session output the socket has not taken */
    size_t out_off, out_len;
    int blocked;                        /* the socket would not take more */
    int idle;                           /* no stream: the keep-alive timeout runs */
    int dirty;                          /* output to send */
    int goaway;                         /* GOAWAY submitted */
    int calm;                           /* ended for abuse: closes once GOAWAY is out */
    int reread;                         /* the transport may hold bytes no event announces */
    size_t buffered;                    /* answer bytes its streams hold */
    int budget_full;                    /* a stream waits for the budget to free */
    int ending;                         /* GOAWAY out, no stream: waits for the client's close */
    int peer_goaway;                    /* the client sent GOAWAY */
    int32_t second;                     /* the second the counters below are of */
    int resets;                         /* RST_STREAM frames received in it */
    int empty;                          /* frames without effect received in it */
    int block_frames;                   /* frames of the header block being received */
    size_t block_bytes;                 /* and their bytes */

    /* The concurrency limit is announced in a SETTINGS frame of this
     * unit's, not the library's: the library would answer a stream past
     * it with a connection error, where a stream refused (REFUSED_STREAM)
     * lets the client retry it. The client's acknowledgement of that
     * frame is taken out of the input before the library sees it. */
    int limit_frame;                    /* the frame is still to be sent */
    int acks_seen;                      /* SETTINGS acknowledgements so far */
    int walking;                        /* the input is cut into frames */
    int magic_left;                     /* bytes of the preface still to pass */
    uint32_t frame_left;                /* payload bytes of the frame under way */
    uint8_t hdr[9];                     /* a frame header read in part */
    int hdr_len;
};

/* Per worker. */
static thread_local std::vector<struct zv_h2_stream *> zv_h2_streams;   /* by stream fd */
static thread_local std::vector<struct zv_h2_conn *> zv_h2_conns;       /* by connection fd */
static thread_local std::vector<int> zv_h2_ready;       /* stream fds with an event to run */
static thread_local std::vector<int> zv_h2_closing;     /* stream fds whose stream has ended */
static thread_local std::vector<int> zv_h2_dirty;       /* connection fds with output */
static thread_local int zv_h2_nconns;
/* Stream descriptors of closed streams, kept for the next streams: an
 * eventfd made and closed per stream costs two system calls and takes the
 * process's descriptor table lock that every worker shares. */
static thread_local std::vector<int> zv_h2_spare_fds;
#define ZV_H2_SPARE_FDS 256
/* Stream records of ended streams, for the next ones. */
struct zv_h2_stream;
static thread_local std::vector<struct zv_h2_stream *> zv_h2_spare_streams;
#define ZV_H2_SPARE_STREAMS 256

/* HTTP/2 connections of every worker, and the stop under way. */
static std::atomic<int> zv_h2_total{ 0 };
static std::atomic<int> zv_h2_stopping{ 0 };

static inline struct zv_h2_stream *zv_h2_stream_get(int fd)
{
    return (fd >= 0 && (size_t) fd < zv_h2_streams.size()) ? zv_h2_streams[fd] : NULL;
}

static inline struct zv_h2_conn *zv_h2_conn_get(int fd)
{
    return (fd >= 0 && (size_t) fd < zv_h2_conns.size()) ? zv_h2_conns[fd] : NULL;
}

/* Stores p at fd of the table; 0, or -1 out of memory. */
template <typename T>
static int zv_h2_table_set(std::vector<T *> &table, int fd, T *p)
{
    if (fd < 0) {
        return -1;
    }
    if ((size_t) fd >= table.size()) {
        if (!p) {
            return 0;
        }
        try {
            table.resize((size_t) fd + 64, NULL);
        }
        catch (...) {
            return -1;
        }
    }
    table[fd] = p;
    return 0;
}

static inline struct sched_list_node *zv_h2_worker(void)
{
    return (struct sched_list_node *) pthread_getspecific(worker_sched_node);
}

int zv_h2_pending(void)
{
    return !zv_h2_ready.empty() || !zv_h2_closing.empty() || !zv_h2_dirty.empty();
}

/* Connections of the worker waiting for their client's close after GOAWAY. */
static thread_local int zv_h2_nending;

int zv_h2_wait_ms(int longest)
{
    if (zv_h2_pending()) {
        return 0;
    }
    /* an ended connection's short wait is checked by the second */
    return zv_h2_nending > 0 && longest > 500 ? 500 : longest;
}

int zv_h2_conn_of(int fd)
{
    if (!zv_listener_is_stream(fd)) {
        return fd;
    }
    struct zv_h2_stream *s = zv_h2_stream_get(fd);
    return s ? s->conn->fd : fd;
}

static void zv_h2_mark_dirty(struct zv_h2_conn *c)
{
    if (!c->dirty) {
        c->dirty = 1;
        zv_h2_dirty.push_back(c->fd);
    }
}

/* ------------------------------------------------------ stream events */

static inline size_t zv_h2_out_size(const struct zv_h2_stream *s)
{
    return s->out_len - s->out_off;
}

/* Whether the stream's recorded mode asks for reads (1) or writes (2). */
static int zv_h2_stream_wants(int fd)
{
    struct epoll_state *es = zv_epoll_state_get(fd);
    if (!es) {
        return 0;
    }
    switch (es->mode) {
    case ZV_EPOLL_READ:
        return 1;
    case ZV_EPOLL_WRITE:
        return 2;
    case ZV_EPOLL_RW:
        return 3;
    default:
        return 0;
    }
}

static inline int zv_h2_readable(const struct zv_h2_stream *s)
{
    return s->req_pos < s->req.size() || s->in_ended || s->dead;
}

/* Answer bytes the stream may take now: its own bound, and the
 * connection's, so that a client holding all its streams' windows shut
 * makes the server hold ZV_H2_CONN_OUT_MAX bytes for it at most. */
static size_t zv_h2_room(const struct zv_h2_stream *s)
{
    size_t own = ZV_H2_STREAM_OUT_MAX > zv_h2_out_size(s)
               ? ZV_H2_STREAM_OUT_MAX - zv_h2_out_size(s) : 0;
    size_t conn = ZV_H2_CONN_OUT_MAX > s->conn->buffered
                ? ZV_H2_CONN_OUT_MAX - s->conn->buffered : 0;
    if (conn == 0) {
        s->conn->budget_full = 1;
    }
    return own < conn ? own : conn;
}

static inline int zv_h2_writable(const struct zv_h2_stream *s)
{
    return s->dead || zv_h2_room(s) > 0;
}

/* Queues an event for the stream when what it waits for is there. */
static void zv_h2_stream_poke(struct zv_h2_stream *s)
{
    if (s->fd < 0 || s->queued || s->opening) {
        return;
    }
    int wants = zv_h2_stream_wants(s->fd);
    if (((wants & 1) && zv_h2_readable(s)) || ((wants & 2) && zv_h2_writable(s))) {
        s->queued = 1;
        zv_h2_ready.push_back(s->fd);
    }
}

void zv_h2_stream_mode(int fd)
{
    struct zv_h2_stream *s = zv_h2_stream_get(fd);
    if (s) {
        zv_h2_stream_poke(s);
    }
}

/* ------------------------------------------------------ stream records */

static void zv_h2_stream_free(struct zv_h2_stream *s)
{
    struct zv_h2_conn *c = s->conn;
    if (s->prev) {
        s->prev->next = s->next;
    }
    else {
        c->streams = s->next;
    }
    if (s->next) {
        s->next->prev = s->prev;
    }
    c->nstreams--;
    c->buffered -= zv_h2_out_size(s);
    if (s->over_limit) {
        c->refused--;
    }
    /* kept for the next stream of the worker, with the room its texts
     * and answer buffer have */
    if (zv_h2_spare_streams.size() < ZV_H2_SPARE_STREAMS && s->out_cap <= 16384) {
        std::string req = std::move(s->req), head = std::move(s->ans_head);
        char *out = s->out;
        size_t cap = s->out_cap;
        *s = zv_h2_stream();
        req.clear();
        head.clear();
        s->req = std::move(req);
        s->ans_head = std::move(head);
        s->out = out;
        s->out_cap = cap;
        zv_h2_spare_streams.push_back(s);
        return;
    }
    zv_mem_free(s->out);
    delete s;
}

/* Ends the stream with RST_STREAM (a stream error of `code`). */
static void zv_h2_reset(struct zv_h2_stream *s, uint32_t code)
{
    if (!s->dead) {
        nghttp2_submit_rst_stream(s->conn->session, NGHTTP2_FLAG_NONE, s->id, code);
        zv_h2_mark_dirty(s->conn);
    }
}

/* Answers the stream from here, without a virtual connection: a request
 * that cannot be handed to the core. */
static void zv_h2_refuse(struct zv_h2_stream *s, int status)
{
    char code[8];
    snprintf(code, sizeof(code), "%d", status);
    nghttp2_nv nva[] = {
        { (uint8_t *) ":status", (uint8_t *) code, 7, strlen(code), NGHTTP2_NV_FLAG_NONE },
        { (uint8_t *) "content-length", (uint8_t *) "0", 14, 1, NGHTTP2_NV_FLAG_NONE },
    };
    s->refused_by_server = 1;
    s->submitted = 1;
    s->out_eof = 1;
    if (nghttp2_submit_response(s->conn->session, s->id, nva, 2, NULL) != 0) {
        zv_h2_reset(s, NGHTTP2_INTERNAL_ERROR);
    }
    zv_h2_mark_dirty(s->conn);
}

/* ---------------------------------------------------------- answers */

/* Lets the session send the stream's DATA again. */
static void zv_h2_resume(struct zv_h2_stream *s)
{
    if (s->deferred && !s->dead) {
        s->deferred = 0;
        nghttp2_session_resume_data(s->conn->session, s->id);
    }
    zv_h2_mark_dirty(s->conn);
}

static ssize_t zv_h2_data_source(nghttp2_session *session, int32_t stream_id, uint8_t *buf,
                                 size_t length, uint32_t *data_flags,
                                 nghttp2_data_source *source, void *user_data)
{
    auto *s = (struct zv_h2_stream *) source->ptr;
    size_t n = zv_h2_out_size(s);
    if (n > length) {
        n = length;
    }
    int was_full = zv_h2_out_size(s) >= ZV_H2_STREAM_OUT_MAX;
    struct zv_h2_conn *c = s->conn;
    if (n > 0) {
        memcpy(buf, s->out + s->out_off, n);
        s->out_off += n;
        c->buffered -= n;
        if (s->out_off == s->out_len) {
            s->out_off = s->out_len = 0;
            if (s->out_cap > 16384) {
                /* a stream that waits does so without its large buffer */
                zv_mem_free(s->out);
                s->out = NULL;
                s->out_cap = 0;
            }
        }
        if (c->budget_full && c->buffered < ZV_H2_CONN_OUT_MAX / 2) {
            c->budget_full = 0;
            for (struct zv_h2_stream *o = c->streams; o; o = o->next) {
                zv_h2_stream_poke(o);
            }
        }
    }
    if (zv_h2_out_size(s) == 0 && s->out_eof) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return (ssize_t) n;
    }
    if (n == 0) {
        s->deferred = 1;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (was_full || zv_h2_out_size(s) < ZV_H2_STREAM_OUT_MAX / 2) {
        zv_h2_stream_poke(s);
    }
    return (ssize_t) n;
}

/* Appends body bytes to the stream's answer buffer; 0, or -1 out of memory. */
static int zv_h2_out_add(struct zv_h2_stream *s, const char *data, size_t n)
{
    if (s->out_len + n > s->out_cap) {
        if (s->out_off > 0) {
            memmove(s->out, s->out + s->out_off, zv_h2_out_size(s));
            s->out_len -= s->out_off;
            s->out_off = 0;
        }
        if (s->out_len + n > s->out_cap) {
            size_t cap = s->out_cap ? s->out_cap : 4096;
            while (cap < s->out_len + n) {
                cap *= 2;
            }
            char *p = (char *) zv_mem_realloc(s->out, cap);
            if (!p) {
                return -1;
            }
            s->out = p;
            s->out_cap = cap;
        }
    }
    memcpy(s->out + s->out_len, data, n);
    s->out_len += n;
    s->conn->buffered += n;
    return 0;
}

/* The fields an HTTP/2 answer must not carry (RFC 9113, 8.2.2). */
static int zv_h2_connection_field(const char *name, size_t len)
{
    static const char *const drop[] = { "connection", "keep-alive", "transfer-encoding",
                                        "upgrade", "proxy-connection", NULL };
    for (int i = 0; drop[i]; i++) {
        if (strlen(drop[i]) == len && strncasecmp(drop[i], name, len) == 0) {
            return 1;
        }
    }
    return 0;
}

/* The first CR LF in [p, end), or NULL. memchr is much faster than
 * memmem on needles this short. */
static inline char *zv_h2_crlf(char *p, char *end)
{
    while (p < end) {
        char *cr = (char *) memchr(p, '\r', (size_t) (end - p));
        if (!cr || cr + 1 >= end) {
            return NULL;
        }
        if (cr[1] == '\n') {
            return cr;
        }
        p = cr + 1;
    }
    return NULL;
}

/* The first CR LF CR LF in [p, end), or NULL. */
static inline const char *zv_h2_blank_line(const char *p, const char *end)
{
    while (p < end) {
        const char *cr = (const char *) memchr(p, '\r', (size_t) (end - p));
        if (!cr || end - cr < 4) {
            return NULL;
        }
        if (cr[1] == '\n' && cr[2] == '\r' && cr[3] == '\n') {
            return cr;
        }
        p = cr + 1;
    }
    return NULL;
}

/* Fields of an answer head read into an array on the stack; a longer
 * head takes one from the heap. */
#define ZV_H2_ANSWER_FIELDS 64

/* Turns one complete answer head (status line and fields, CRLF CRLF
 * included) into HEADERS, reading the head in place (names are put in
 * lower case there). 0, or -1 when it is no HTTP/1.1 head. */
static int zv_h2_submit_head(struct zv_h2_stream *s)
{
    char *h = &s->ans_head[0];
    char *end = h + s->ans_head.size();
    char *eol = zv_h2_crlf(h, end);
    if (!eol || eol - h < 12 || memcmp(h, "HTTP/", 5) != 0) {
        return -1;
    }
    char *sp = (char *) memchr(h, ' ', (size_t) (eol - h));
    if (!sp || eol - sp < 4 || !isdigit((unsigned char) sp[1]) ||
        !isdigit((unsigned char) sp[2]) || !isdigit((unsigned char) sp[3])) {
        return -1;
    }
    char *status = sp + 1;
    int code = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');

    nghttp2_nv fixed[ZV_H2_ANSWER_FIELDS + 1];
    std::vector<nghttp2_nv> many;
    nghttp2_nv *nva = fixed;
    size_t lines = 0;
    for (const char *q = h; (q = (const char *) memchr(q, '\n', (size_t) (end - q))) != NULL; q++) {
        lines++;
    }
    if (lines > ZV_H2_ANSWER_FIELDS) {
        /* a long head (a script's many cookies): every field is kept */
        many.resize(lines + 1);
        nva = many.data();
    }
    size_t cap = lines > ZV_H2_ANSWER_FIELDS ? lines : ZV_H2_ANSWER_FIELDS;
    size_t n = 0;
    nva[n++] = { (uint8_t *) ":status", (uint8_t *) status, 7, 3, NGHTTP2_NV_FLAG_NONE };
    char *at = eol + 2;
    while (at < end) {
        char *le = zv_h2_crlf(at, end);
        if (!le || le == at) {
            break;
        }
        char *colon = (char *) memchr(at, ':', (size_t) (le - at));
        char *line = at;
        at = le + 2;
        if (!colon || colon == line) {
            continue;
        }
        size_t nlen = (size_t) (colon - line);
        char *v = colon + 1;
        while (v < le && (*v == ' ' || *v == '\t')) {
            v++;
        }
        char *ve = le;
        while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) {
            ve--;
        }
        if (code >= 200 && nlen == 17 && strncasecmp(line, "transfer-encoding", 17) == 0 &&
            memmem(v, (size_t) (ve - v), "hunked", 6)) {
            s->chunked = 1;
        }
        if (zv_h2_connection_field(line, nlen) || n > cap) {
            continue;
        }
        for (char *c = line; c < colon; c++) {
            if (*c >= 'A' && *c <= 'Z') {
                *c = (char) (*c | 0x20);
            }
        }
        if (code >= 200 && nlen == 14 && memcmp(line, "content-length", 14) == 0) {
            s->ans_length = strtoll(v, NULL, 10);
        }
        nva[n++] = { (uint8_t *) line, (uint8_t *) v, nlen, (size_t) (ve - v),
                     NGHTTP2_NV_FLAG_NONE };
    }

    nghttp2_session *session = s->conn->session;
    zv_h2_mark_dirty(s->conn);
    if (code < 200) {
        /* 100 Continue is passed on; 101 and others mean nothing here */
        if (code == 100) {
            nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, s->id, NULL, nva, 1, NULL);
        }
        return 0;
    }
    s->submitted = 1;
    s->no_body = s->head_method || code == 204 || code == 304;
    if (s->no_body || s->ans_length == 0) {
        s->out_eof = 1;
        return nghttp2_submit_response(session, s->id, nva, n, NULL) == 0 ? 0 : -1;
    }
    nghttp2_data_provider prd;
    prd.source.ptr = s;
    prd.read_callback = zv_h2_data_source;
    return nghttp2_submit_response(session, s->id, nva, n, &prd) == 0 ? 0 : -1;
}

/* Takes de-chunked body bytes of a chunked answer; the bytes of data used. */
static size_t zv_h2_dechunk(struct zv_h2_stream *s, const char *data, size_t n, size_t room)
{
    size_t i = 0;
    while (i < n && s->chunk_state != ZV_H2_CHUNK_DONE) {
        char ch = data[i];
        switch (s->chunk_state) {
        case ZV_H2_CHUNK_SIZE:
            if (isxdigit((unsigned char) ch)) {
                int d = isdigit((unsigned char) ch) ? ch - '0' : (tolower(ch) - 'a' + 10);
                if (s->chunk_left > (1LL << 40)) {
                    s->chunk_state = ZV_H2_CHUNK_DONE;
                    return n;
                }
                s->chunk_left = s->chunk_left * 16 + d;
                i++;
                break;
            }
            s->chunk_state = ZV_H2_CHUNK_EXT;
            break;
        case ZV_H2_CHUNK_EXT:
            i++;
            if (ch == '\n') {
                s->chunk_state = s->chunk_left > 0 ? ZV_H2_CHUNK_DATA : ZV_H2_CHUNK_TRAILER;
                s->ans_length = 0;      /* reused below: the trailer line's length */
            }
            break;
        case ZV_H2_CHUNK_DATA: {
            size_t take = n - i;
            if ((long long) take > s->chunk_left) {
                take = (size_t) s->chunk_left;
            }
            if (take > room) {
                take = room;
            }
            if (take == 0) {
                return i;
            }
            if (zv_h2_out_add(s, data + i, take) != 0) {
                return i;
            }
            room -= take;
            i += take;
            s->chunk_left -= (long long) take;
            if (s->chunk_left == 0) {
                s->chunk_state = ZV_H2_CHUNK_DATA_END;
            }
            break;
        }
        case ZV_H2_CHUNK_DATA_END:
            i++;
            if (ch == '\n') {
                s->chunk_state = ZV_H2_CHUNK_SIZE;
            }
            break;
        case ZV_H2_CHUNK_TRAILER:
            i++;
            if (ch == '\n') {
                if (s->ans_length == 0) {
                    s->chunk_state = ZV_H2_CHUNK_DONE;
                    s->out_eof = 1;
                }
                s->ans_length = 0;
            }
            else if (ch != '\r') {
                s->ans_length++;
            }
            break;
        }
    }
    if (s->chunk_state == ZV_H2_CHUNK_DONE) {
        s->out_eof = 1;
        return n;
    }
    return i;
}

/* Takes answer bytes the core writes to the stream: the head into HEADERS,
 * the body into the answer buffer as far as it has room. The bytes taken,
 * or -1 with errno (EAGAIN: no room, EPIPE: the stream has ended). */
static long zv_h2_take(struct zv_h2_stream *s, const char *data, size_t n)
{
    if (s->dead) {
        errno = EPIPE;
        return -1;
    }
    size_t used = 0;
    while (!s->submitted && used < n) {
        /* the head up to its blank line; a 1xx head is followed by another */
        const char *p = data + used;
        size_t left = n - used;
        size_t before = s->ans_head.size();
        if (before == 0) {
            /* the usual case: the whole head in one write, the body after it */
            const char *hit = zv_h2_blank_line(p, p + left);
            if (hit) {
                size_t head_len = (size_t) (hit + 4 - p);
                s->ans_head.assign(p, head_len);
                used += head_len;
                if (zv_h2_submit_head(s) != 0) {
                    errno = EPIPE;
                    return -1;
                }
                s->ans_head.clear();
                continue;
            }
        }
        s->ans_head.append(p, left);
        size_t from = before > 3 ? before - 3 : 0;
        const char *hit = zv_h2_blank_line(s->ans_head.data() + from,
                                           s->ans_head.data() + s->ans_head.size());
        size_t end = hit ? (size_t) (hit - s->ans_head.data()) : std::string::npos;
        if (end == std::string::npos) {
            if (s->ans_head.size() > ZV_H2_HEAD_MAX) {
                errno = EPIPE;
                return -1;
            }
            return (long) n;
        }
        size_t head_len = end + 4;
        s->ans_head.resize(head_len);
        used += head_len - before;
        if (zv_h2_submit_head(s) != 0) {
            errno = EPIPE;
            return -1;
        }
        s->ans_head.clear();
    }
    if (used == n) {
        return (long) n;
    }
    if (s->out_eof || s->no_body) {
        /* nothing follows a complete answer on a stream */
        return (long) n;
    }
    size_t room = zv_h2_room(s);
    size_t left = n - used;
    size_t took;
    if (s->chunked) {
        took = zv_h2_dechunk(s, data + used, left, room);
    }
    else {
        took = left < room ? left : room;
        if (s->ans_length >= 0 && (long long) took > s->ans_length - s->ans_body) {
            took = (size_t) (s->ans_length - s->ans_body);
        }
        if (took > 0 && zv_h2_out_add(s, data + used, took) != 0) {
            errno = ENOMEM;
            return used > 0 ? (long) used : -1;
        }
        s->ans_body += (long long) took;
        if (s->ans_length >= 0 && s->ans_body >= s->ans_length) {
            s->out_eof = 1;
            took = left;
        }
    }
    if (took > 0 || s->out_eof) {
        zv_h2_resume(s);
    }
    used += took;
    if (used == 0) {
        errno = EAGAIN;
        return -1;
    }
    return (long) used;
}

/* ------------------------------------------------ the stream transport */

static int zv_h2_io_read(int fd, void *buf, int count)
{
    struct zv_h2_stream *s = zv_h2_stream_get(fd);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    size_t avail = s->req.size() - s->req_pos;
    if (avail == 0) {
        if (s->in_ended || s->dead) {
            return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    size_t n = avail < (size_t) count ? avail : (size_t) count;
    memcpy(buf, s->req.data() + s->req_pos, n);
    /* body bytes read open the client's window again */
    size_t from = s->req_pos > s->req_head ? s->req_pos : s->req_head;
    s->req_pos += n;
    if (s->req_pos > from && !s->body_wait && !s->dead) {
        nghttp2_session_consume_stream(s->conn->session, s->id, s->req_pos - from);
        zv_h2_mark_dirty(s->conn);
    }
    if (s->req_pos == s->req.size() && s->req_pos > 65536) {
        s->req.clear();
        s->req.shrink_to_fit();
        s->req_pos = s->req_head = 0;
    }
    return (int) n;
}

static int zv_h2_io_write(int fd, const void *buf, size_t count)
{
    struct zv_h2_stream *s = zv_h2_stream_get(fd);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    long n = zv_h2_take(s, (const char *) buf, count);
    return (int) n;
}

static int zv_h2_io_writev(int fd, struct zv_iov *iov)
{
    struct zv_h2_stream *s = zv_h2_stream_get(fd);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    long total = 0;
    for (int i = 0; i < iov->iov_idx; i++) {
        size_t len = iov->io[i].iov_len;
        if (len == 0) {
            continue;
        }
        long n = zv_h2_take(s, (const char *) iov->io[i].iov_base, len);
        if (n < 0) {
            return total > 0 ? (int) total : -1;
        }
        total += n;
        if ((size_t) n < len) {
            break;
        }
    }
    return (int) total;
}

static int zv_h2_io_send_file(int fd, int file_fd, off_t *file_offset, size_t file_count)
{
    struct zv_h2_stream *s = zv_h2_stream_get(fd);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    if (s->dead) {
        errno = EPIPE;
        return -1;
    }
    size_t room = zv_h2_room(s);
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t want = file_count < room ? file_count : room;
    char piece[16384];
    size_t total = 0;
    while (total < want) {
        size_t n = want - total < sizeof(piece) ? want - total : sizeof(piece);
        ssize_t r = pread(file_fd, piece, n, *file_offset);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            if (total > 0) {
                break;
            }
            return (int) r;
        }
        long t = zv_h2_take(s, piece, (size_t) r);
        if (t <= 0) {
            if (total > 0) {
                break;
            }
            return -1;
        }
        *file_offset += t;
        total += (size_t) t;
        if (t < r) {
            break;
        }
    }
    return (int) total;
}

/* The core closes the stream's virtual connection: the answer ends (or the
 * stream is reset when it is cut short), the descriptor is released. */
static int zv_h2_io_close(int fd)
{
    struct zv_h2_stream *s = zv_h2_stream_get(fd);
    zv_h2_table_set(zv_h2_streams, fd, (struct zv_h2_stream *) NULL);
    int r = 0;
    if (zv_h2_spare_fds.size() < ZV_H2_SPARE_FDS) {
        zv_h2_spare_fds.push_back(fd);
    }
    else {
        r = close(fd);
    }
    if (!s) {
        return r;
    }
    s->fd = -1;
    s->queued = 0;
    if (s->opening) {
        return r;
    }
    if (s->dead) {
        /* the connection may have been waiting for its last stream */
        zv_h2_mark_dirty(s->conn);
        zv_h2_stream_free(s);
        return r;
    }
    if (!s->submitted) {
        zv_h2_reset(s, NGHTTP2_INTERNAL_ERROR);
    }
    else if (!s->out_eof) {
        if (s->ans_length < 0 && !s->chunked) {
            /* delimited by the close, as in HTTP/1.1 */
            s->out_eof = 1;
            zv_h2_resume(s);
        }
        else {
            zv_h2_reset(s, NGHTTP2_INTERNAL_ERROR);
        }
    }
    else {
        zv_h2_resume(s);
    }
    return r;
}

static int zv_h2_io_none(void)
{
    errno = EOPNOTSUPP;
    return -1;
}

static int zv_h2_io_accept(int) { return zv_h2_io_none(); }
static int zv_h2_io_connect(char *, int) { return zv_h2_io_none(); }
static int zv_h2_io_create_socket(int, int, int) { return zv_h2_io_none(); }
static int zv_h2_io_bind(int, const struct sockaddr *, socklen_t, int) { return zv_h2_io_none(); }
static int zv_h2_io_server(int, char *, int) { return zv_h2_io_none(); }

struct plugin_network_io zv_h2_stream_io = {
    zv_h2_io_accept, zv_h2_io_read, zv_h2_io_write, zv_h2_io_writev, zv_h2_io_close,
    zv_h2_io_connect, zv_h2_io_send_file, zv_h2_io_create_socket, zv_h2_io_bind,
    zv_h2_io_server,
    /* the answer buffer is the stream's, not held output: nothing to
     * watch for, nothing to flush; a body after its head needs no cork */
    NULL, NULL, zv_h2_io_writev,
};

/* ------------------------------------------------- session callbacks */

/* Counts a frame of a kind a flood is made of; over the limit the
 * connection ends with ENHANCE_YOUR_CALM. */
static void zv_h2_count(struct zv_h2_conn *c, int *counter, int limit, const char *what)
{
    if (c->second != log_current_utime) {
        c->second = log_current_utime;
        c->resets = c->empty = 0;
    }
    if (++*counter > limit && !c->calm) {
        c->calm = 1;
        zv_print(ZV_WARN, "[FD %i] HTTP/2 client sends %s faster than %i a second: "
                 "connection closed", c->fd, what, limit);
        nghttp2_session_terminate_session(c->session, NGHTTP2_ENHANCE_YOUR_CALM);
    }
}

static int zv_h2_on_begin_frame(nghttp2_session *session, const nghttp2_frame_hd *hd,
                                void *user_data)
{
    auto *c = (struct zv_h2_conn *) user_data;
    if (hd->type == NGHTTP2_HEADERS) {
        c->block_frames = 1;
        c->block_bytes = hd->length;
    }
    else if (hd->type == NGHTTP2_CONTINUATION) {
        c->block_frames++;
        c->block_bytes += hd->length;
    }
    else {
        return 0;
    }
    if ((c->block_frames > ZV_H2_MAX_CONTINUATIONS + 1 ||
         c->block_bytes > (size_t) config->max_request_size) && !c->calm) {
        c->calm = 1;
        zv_print(ZV_WARN, "[FD %i] HTTP/2 header block beyond %i bytes or %i frames: "
                 "connection closed", c->fd, config->max_request_size,
                 ZV_H2_MAX_CONTINUATIONS + 1);
        nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return 0;
}

static int zv_h2_on_begin_headers(nghttp2_session *session, const nghttp2_frame *frame,
                                  void *user_data)
{
    auto *c = (struct zv_h2_conn *) user_data;
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    struct zv_h2_stream *s;
    if (!zv_h2_spare_streams.empty()) {
        s = zv_h2_spare_streams.back();
        zv_h2_spare_streams.pop_back();
    }
    else {
        s = new (std::nothrow) zv_h2_stream();
    }
    if (!s) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->id = frame->hd.stream_id;
    s->fd = -1;
    s->conn = c;
    s->ans_length = -1;
    if (c->nstreams - c->refused >= config->http2_max_streams) {
        s->over_limit = 1;
        c->refused++;
    }
    s->next = c->streams;
    if (c->streams) {
        c->streams->prev = s;
    }
    c->streams = s;
    c->nstreams++;
    nghttp2_session_set_stream_user_data(session, s->id, s);
    return 0;
}

/* 1 when the bytes may stand in an HTTP/1.1 request line or field. */
static int zv_h2_clean(const uint8_t *p, size_t n, int no_space)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0' || (no_space && p[i] <= ' ') ||
            (no_space && p[i] == 0x7f)) {
            return 0;
        }
    }
    return 1;
}

/* The request line and Host, made from the pseudo-header fields once. */
static void zv_h2_request_line(struct zv_h2_stream *s)
{
    if (s->line_done) {
        return;
    }
    s->line_done = 1;
    std::string &r = s->req;
    r.reserve(512);
    r = s->method;
    r += ' ';
    r += s->method == "CONNECT" ? s->authority : s->path;
    r += " HTTP/2.0\r\n";
    if (!s->authority.empty()) {
        r += "Host: ";
        r += s->authority;
        r += "\r\n";
    }
}

static int zv_h2_on_header(nghttp2_session *session, const nghttp2_frame *frame,
                           const uint8_t *name, size_t namelen, const uint8_t *value,
                           size_t valuelen, uint8_t flags, void *user_data)
{
    auto *c = (struct zv_h2_conn *) user_data;
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    auto *s = (struct zv_h2_stream *)
        nghttp2_session_get_stream_user_data(session, frame->hd.stream_id);
    if (!s || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        /* trailers: nothing of them reaches the core */
        return 0;
    }
    s->field_bytes += namelen + valuelen + 4;
    if (s->field_bytes > (size_t) config->max_request_size) {
        s->too_large = 1;
        if (s->field_bytes > 4 * (size_t) config->max_request_size && !c->calm) {
            c->calm = 1;
            zv_print(ZV_WARN, "[FD %i] HTTP/2 header block decodes beyond %i bytes: "
                     "connection closed", c->fd, 4 * config->max_request_size);
            nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return 0;
    }
    if (s->too_large || s->bad || s->over_limit) {
        return 0;
    }
    if (!zv_h2_clean(name, namelen, 1) || !zv_h2_clean(value, valuelen, 0)) {
        s->bad = 1;
        return 0;
    }
    const char *n = (const char *) name;
    const char *v = (const char *) value;
    if (namelen > 0 && n[0] == ':') {
        if (namelen == 7 && memcmp(n, ":method", 7) == 0) {
            s->method.assign(v, valuelen);
            s->head_method = s->method == "HEAD";
        }
        else if (namelen == 5 && memcmp(n, ":path", 5) == 0) {
            if (!zv_h2_clean(value, valuelen, 1)) {
                s->bad = 1;
            }
            s->path.assign(v, valuelen);
        }
        else if (namelen == 10 && memcmp(n, ":authority", 10) == 0) {
            s->authority.assign(v, valuelen);
        }
        return 0;
    }
    /* the pseudo-header fields come first: the request line can be made */
    zv_h2_request_line(s);
    if (namelen == 4 && memcmp(n, "host", 4) == 0) {
        if (s->authority.empty()) {
            s->req += "Host: ";
            s->req.append(v, valuelen);
            s->req += "\r\n";
        }
        return 0;
    }
    if (namelen == 6 && memcmp(n, "cookie", 6) == 0) {
        if (!s->cookie.empty()) {
            s->cookie += "; ";
        }
        s->cookie.append(v, valuelen);
        return 0;
    }
    if (namelen == 2 && memcmp(n, "te", 2) == 0) {
        return 0;
    }
    if (namelen == 14 && memcmp(n, "content-length", 14) == 0) {
        s->has_length = 1;
    }
    s->req.append(n, namelen);
    s->req += ": ";
    s->req.append(v, valuelen);
    s->req += "\r\n";
    return 0;
}

/* Ends the request head of a stream whose header block is complete. */
static void zv_h2_request_head(struct zv_h2_stream *s)
{
    zv_h2_request_line(s);
    std::string &r = s->req;
    if (!s->cookie.empty()) {
        r += "Cookie: ";
        r += s->cookie;
        r += "\r\n";
    }
    /* one request per stream: the virtual connection ends with its answer */
    r += "Connection: close\r\n";
    std::string().swap(s->cookie);
}

/* The head is complete (with the body's length when it was gathered): the
 * stream is opened after the session's input is processed. */
static void zv_h2_request_ready(struct zv_h2_stream *s, int with_length)
{
    if (with_length) {
        char cl[48];
        snprintf(cl, sizeof(cl), "Content-Length: %zu\r\n", s->body.size());
        s->req += cl;
    }
    s->req += "\r\n";
    s->req_head = s->req.size();
    if (with_length) {
        s->req += s->body;
        std::string().swap(s->body);
    }
    s->body_wait = 0;
    s->conn->to_open.push_back(s->id);
}

static int zv_h2_on_data(nghttp2_session *session, uint8_t flags, int32_t stream_id,
                         const uint8_t *data, size_t len, void *user_data)
{
    auto *c = (struct zv_h2_conn *) user_data;
    /* the connection's window opens at once: a stream whose body waits
     * for the core keeps only its own window closed */
    nghttp2_session_consume_connection(session, len);
    zv_h2_mark_dirty(c);
    auto *s = (struct zv_h2_stream *) nghttp2_session_get_stream_user_data(session, stream_id);
    if (!s || s->refused_by_server || s->dead) {
        nghttp2_session_consume_stream(session, stream_id, len);
        return 0;
    }
    if (s->body_wait) {
        nghttp2_session_consume_stream(session, stream_id, len);
        s->body.append((const char *) data, len);
        if (s->body.size() > (size_t) config->max_request_size) {
            s->body_wait = 0;
            std::string().swap(s->body);
            zv_h2_refuse(s, 413);
        }
        return 0;
    }
    s->req.append((const char *) data, len);
    zv_h2_stream_poke(s);
    return 0;
}

static int zv_h2_on_frame_recv(nghttp2_session *session, const nghttp2_frame *frame,
                               void *user_data)
{
    auto *c = (struct zv_h2_conn *) user_data;
    auto *s = (struct zv_h2_stream *)
        nghttp2_session_get_stream_user_data(session, frame->hd.stream_id);
    int end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;

    switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
        if (!s) {
            return 0;
        }
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            /* trailers end the request */
            if (end) {
                s->in_ended = 1;
                if (s->body_wait) {
                    zv_h2_request_ready(s, 1);
                }
                zv_h2_stream_poke(s);
            }
            return 0;
        }
        if (s->over_limit) {
            s->refused_by_server = 1;
            zv_h2_reset(s, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        if (s->bad) {
            zv_h2_reset(s, NGHTTP2_PROTOCOL_ERROR);
            return 0;
        }
        if (s->too_large) {
            zv_h2_refuse(s, 431);
            return 0;
        }
        s->in_ended = end;
        zv_h2_request_head(s);
        if (end || s->has_length) {
            zv_h2_request_ready(s, 0);
        }
        else {
            s->body_wait = 1;
        }
        return 0;
    case NGHTTP2_DATA:
        if (frame->hd.length == 0 && !end) {
            zv_h2_count(c, &c->empty, ZV_H2_EMPTY_FRAMES_PER_SECOND, "empty frames");
        }
        if (s && end) {
            s->in_ended = 1;
            if (s->body_wait) {
                zv_h2_request_ready(s, 1);
            }
            zv_h2_stream_poke(s);
        }
        return 0;
    case NGHTTP2_RST_STREAM:
        zv_h2_count(c, &c->resets, ZV_H2_RESETS_PER_SECOND, "stream resets");
        return 0;
    case NGHTTP2_GOAWAY:
        /* no new stream comes; the open ones are still answered */
        c->peer_goaway = 1;
        return 0;
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            zv_h2_count(c, &c->empty, ZV_H2_EMPTY_FRAMES_PER_SECOND, "PING or SETTINGS frames");
        }
        return 0;
    case NGHTTP2_PRIORITY:
        zv_h2_count(c, &c->empty, ZV_H2_EMPTY_FRAMES_PER_SECOND, "frames without effect");
        return 0;
    default:
        return 0;
    }
}

static int zv_h2_on_frame_send(nghttp2_session *session, const nghttp2_frame *frame,
                               void *user_data)
{
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        return 0;
    }
    auto *s = (struct zv_h2_stream *)
        nghttp2_session_get_stream_user_data(session, frame->hd.stream_id);
    if (s && !s->in_ended && !s->dead) {
        /* the answer is complete while the client still sends: it may stop */
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

static int zv_h2_on_stream_close(nghttp2_session *session, int32_t stream_id,
                                 uint32_t error_code, void *user_data)
{
    auto *s = (struct zv_h2_stream *) nghttp2_session_get_stream_user_data(session, stream_id);
    if (!s) {
        return 0;
    }
    s->dead = 1;
    nghttp2_session_set_stream_user_data(session, stream_id, NULL);
    if (s->fd >= 0) {
        /* the core still has it: it closes it after this round */
        zv_h2_closing.push_back(s->fd);
        return 0;
    }
    if (!s->opening) {
        zv_h2_stream_free(s);
    }
    return 0;
}

static nghttp2_session_callbacks *zv_h2_callbacks(void)
{
    static nghttp2_session_callbacks *cbs;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        if (nghttp2_session_callbacks_new(&cbs) != 0) {
            cbs = NULL;
            return;
        }
        nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, zv_h2_on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, zv_h2_on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, zv_h2_on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, zv_h2_on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, zv_h2_on_frame_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, zv_h2_on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, zv_h2_on_stream_close);
    });
    return cbs;
}

static nghttp2_option *zv_h2_options(void)
{
    static nghttp2_option *opt;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        if (nghttp2_option_new(&opt) != 0) {
            opt = NULL;
            return;
        }
        /* windows open as the core reads the bodies */
        nghttp2_option_set_no_auto_window_update(opt, 1);
        /* acknowledgements a client that does not read may leave queued */
        nghttp2_option_set_max_outbound_ack(opt, 1000);
        nghttp2_option_set_max_settings(opt, 32);
        /* a header block in more frames than this ends the connection */
        nghttp2_option_set_max_continuations(opt, ZV_H2_MAX_CONTINUATIONS);
    });
    return opt;
}

/* ------------------------------------------------------- connections */

/* Opens the virtual connection of a stream whose request head is complete. */
static void zv_h2_stream_open(struct zv_h2_conn *c, struct zv_h2_stream *s)
{
    struct sched_list_node *sched = zv_h2_worker();
    if (c->goaway || c->calm) {
        zv_h2_reset(s, NGHTTP2_REFUSED_STREAM);
        return;
    }
    int fd;
    if (!zv_h2_spare_fds.empty()) {
        fd = zv_h2_spare_fds.back();
        zv_h2_spare_fds.pop_back();
    }
    else {
        fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    if (fd < 0 || zv_listener_attach_stream(fd, c->fd) != 0 ||
        zv_h2_table_set(zv_h2_streams, fd, s) != 0) {
        if (fd >= 0) {
            zv_listener_detach(fd);
            close(fd);
        }
        zv_h2_reset(s, NGHTTP2_REFUSED_STREAM);
        return;
    }
    s->fd = fd;
    s->opening = 1;
    /* counted as a client given to the worker, as its removal counts it
     * closed (and a refusal below does too) */
    sched->accepted_connections++;
    int r = zv_sched_register_client(fd, sched);
    s->opening = 0;
    if (r != 0) {
        /* refused (no free slot, an access rule): closed already */
        if (s->dead) {
            zv_h2_stream_free(s);
        }
        else {
            zv_h2_reset(s, NGHTTP2_REFUSED_STREAM);
        }
        return;
    }
    if (s->dead) {
        zv_h2_closing.push_back(fd);
        return;
    }
    zv_epoll_state_set(fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED,
                       ZV_EPOLL_BASE_EVENTS | EPOLLIN);
    zv_h2_stream_poke(s);
}

/* Sets the connection's deadline from its state: the send timeout while
 * the socket takes nothing, the keep-alive timeout without a stream,
 * none while streams are open (each has its own). */
static void zv_h2_deadline(struct zv_h2_conn *c, int progress)
{
    struct sched_connection *sc = zv_sched_get_connection(zv_h2_worker(), c->fd);
    if (!sc) {
        return;
    }
    if (c->blocked) {
        if (progress || sc->deadline == 0 || c->idle) {
            zv_sched_deadline_set(sc, log_current_utime + config->timeout);
            sc->unsent = -1;
        }
        c->idle = 0;
    }
    else if (c->nstreams == 0) {
        if (!c->idle) {
            c->idle = 1;
            zv_sched_deadline_set(sc, log_current_utime + config->keep_alive_timeout);
        }
    }
    else {
        c->idle = 0;
        sc->deadline = 0;
    }
}

/* Sends what the session has to send. 0, or -1 when the connection is to
 * be closed (a write error, an abuse). */
static int zv_h2_flush(struct zv_h2_conn *c)
{
    struct plugin_network_io *io = zv_listener_io(c->fd);
    int progress = 0;
    c->dirty = 0;
    /* what the transport took before but the socket did not leaves first */
    int held = io->flush ? io->flush(c->fd) : 0;
    if (held < 0) {
        return -1;
    }
    for (; held == 0;) {
        if (c->out_off == c->out_len) {
            c->out_off = c->out_len = 0;
            while (c->out_len < ZV_H2_CONN_OUT) {
                const uint8_t *data;
                ssize_t n = nghttp2_session_mem_send(c->session, &data);
                if (n < 0) {
                    return -1;
                }
                if (n == 0) {
                    break;
                }
                if (!c->out) {
                    c->out = (char *) zv_mem_malloc(ZV_H2_CONN_OUT + 16384 + 64);
                    if (!c->out) {
                        return -1;
                    }
                }
                if (c->out_len + (size_t) n > ZV_H2_CONN_OUT + 16384 + 64) {
                    /* a frame larger than the room left: send what there is */
                    if (c->out_len == 0) {
                        return -1;
                    }
                    /* not reached: mem_send gives at most one frame */
                    return -1;
                }
                memcpy(c->out + c->out_len, data, (size_t) n);
                c->out_len += (size_t) n;
                if (c->limit_frame) {
                    /* behind the library's SETTINGS: MAX_CONCURRENT_STREAMS */
                    uint32_t v = (uint32_t) config->http2_max_streams;
                    uint8_t f[15] = { 0, 0, 6, NGHTTP2_SETTINGS, 0, 0, 0, 0, 0,
                                      0, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                                      (uint8_t) (v >> 24), (uint8_t) (v >> 16),
                                      (uint8_t) (v >> 8), (uint8_t) v };
                    memcpy(c->out + c->out_len, f, sizeof(f));
                    c->out_len += sizeof(f);
                    c->limit_frame = 0;
                }
            }
            if (c->out_len == 0) {
                break;
            }
        }
        int w = io->write(c->fd, c->out + c->out_off, c->out_len - c->out_off);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (w <= 0) {
            break;
        }
        progress = 1;
        c->out_off += (size_t) w;
    }
    int blocked = c->out_off < c->out_len;
    struct sched_list_node *sched = zv_h2_worker();
    if (blocked != c->blocked) {
        c->blocked = blocked;
        zv_epoll_change_mode(sched->epoll_fd, c->fd, blocked ? ZV_EPOLL_RW : ZV_EPOLL_READ,
                             ZV_EPOLL_LEVEL_TRIGGERED);
    }
    else {
        /* the transport may hold output now (or no more): the socket is
         * watched for what it needs, also when this runs outside an event */
        zv_epoll_rearm(sched->epoll_fd, c->fd);
    }
    if (!blocked) {
        if (c->out_len > 0) {
            c->out_off = c->out_len = 0;
        }
        if (c->calm) {
            return -1;
        }
        int done = !nghttp2_session_want_read(c->session) &&
                   !nghttp2_session_want_write(c->session);
        if (done && !c->goaway && !c->peer_goaway) {
            /* ended by an error of the client's (GOAWAY sent) */
            return -1;
        }
        if ((c->goaway && c->nstreams == 0) || (done && c->peer_goaway)) {
            /* ended in order: the client closes once it has read the
             * GOAWAY; a close from here could reset the connection and
             * lose the last answers (its window updates still arrive) */
            struct sched_connection *sc = zv_sched_get_connection(zv_h2_worker(), c->fd);
            if (!c->ending && sc) {
                c->ending = 1;
                zv_h2_nending++;
                zv_sched_deadline_set(sc, log_current_utime + ZV_H2_END_WAIT);
                sc->unsent = -1;
            }
            return 0;
        }
    }
    zv_h2_deadline(c, progress);
    return 0;
}

/* Opens the streams whose heads came in, and runs the closes of streams
 * the session ended. */
static void zv_h2_after_input(struct zv_h2_conn *c)
{
    for (size_t i = 0; i < c->to_open.size(); i++) {
        auto *s = (struct zv_h2_stream *)
            nghttp2_session_get_stream_user_data(c->session, c->to_open[i]);
        if (s && s->fd < 0 && !s->refused_by_server) {
            zv_h2_stream_open(c, s);
        }
    }
    c->to_open.clear();
}

/* Gives bytes to the session. 0, or -1 to close. */
static int zv_h2_recv(struct zv_h2_conn *c, const uint8_t *data, size_t len)
{
    if (len == 0) {
        return 0;
    }
    ssize_t r = nghttp2_session_mem_recv(c->session, data, len);
    if (r < 0) {
        if (r != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
            zv_print(ZV_INFO, "[FD %i] HTTP/2 connection ends: %s", c->fd,
                     nghttp2_strerror((int) r));
        }
        nghttp2_session_terminate_session(c->session, r == NGHTTP2_ERR_FLOODED
                                          ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
        c->calm = 1;
        return -1;
    }
    return 0;
}

/* Gives bytes read from the socket to the session; until the client has
 * acknowledged the SETTINGS frame of this unit, the input is cut into
 * frames to take that acknowledgement out. 0, or -1 to close. */
static int zv_h2_input(struct zv_h2_conn *c, const char *data, size_t len)
{
    auto *p = (const uint8_t *) data;
    while (len > 0 && c->walking) {
        size_t n;
        if (c->magic_left > 0 || c->frame_left > 0) {
            size_t left = c->magic_left > 0 ? (size_t) c->magic_left : c->frame_left;
            n = len < left ? len : left;
            if (zv_h2_recv(c, p, n) != 0) {
                return -1;
            }
            if (c->magic_left > 0) {
                c->magic_left -= (int) n;
            }
            else {
                c->frame_left -= (uint32_t) n;
            }
            p += n;
            len -= n;
            continue;
        }
        n = 9 - (size_t) c->hdr_len;
        if (n > len) {
            n = len;
        }
        memcpy(c->hdr + c->hdr_len, p, n);
        c->hdr_len += (int) n;
        p += n;
        len -= n;
        if (c->hdr_len < 9) {
            break;
        }
        c->hdr_len = 0;
        uint32_t flen = ((uint32_t) c->hdr[0] << 16) | ((uint32_t) c->hdr[1] << 8) | c->hdr[2];
        if (c->hdr[3] == NGHTTP2_SETTINGS && (c->hdr[4] & NGHTTP2_FLAG_ACK) && flen == 0 &&
            ++c->acks_seen == 2) {
            /* the acknowledgement of this unit's frame: the library
             * has none in flight for it */
            c->walking = 0;
            continue;
        }
        if (zv_h2_recv(c, c->hdr, 9) != 0) {
            return -1;
        }
        c->frame_left = flen;
    }
    if (zv_h2_recv(c, p, len) != 0) {
        return -1;
    }
    zv_h2_after_input(c);
    return 0;
}

int zv_h2_start(int fd, const char *first, size_t len)
{
    nghttp2_session_callbacks *cbs = zv_h2_callbacks();
    nghttp2_option *opt = zv_h2_options();
    if (!cbs || !opt) {
        return -1;
    }
    auto *c = new (std::nothrow) zv_h2_conn();
    if (!c) {
        return -1;
    }
    c->fd = fd;
    if (nghttp2_session_server_new2(&c->session, cbs, c, opt) != 0) {
        delete c;
        return -1;
    }
    if (zv_h2_table_set(zv_h2_conns, fd, c) != 0) {
        nghttp2_session_del(c->session);
        delete c;
        return -1;
    }
    zv_h2_nconns++;
    zv_h2_total.fetch_add(1);
    zv_listener_mark_h2(fd);

    c->limit_frame = 1;
    c->walking = 1;
    c->magic_left = ZV_H2_PREFACE_LEN;
    nghttp2_settings_entry iv[] = {
        { NGHTTP2_SETTINGS_ENABLE_PUSH, 0 },
        { NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, (uint32_t) config->max_request_size },
    };
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, sizeof(iv) / sizeof(iv[0]));

    /* the slot leaves the watch of connections waiting for a request */
    struct sched_list_node *sched = zv_h2_worker();
    struct sched_connection *sc = zv_sched_get_connection(sched, fd);
    if (sc && sc->status == ZV_SCHEDULER_CONN_PENDING) {
        zv_sched_update_conn_status(sched, fd, ZV_SCHEDULER_CONN_PROCESS);
    }
    struct epoll_state *es = zv_epoll_state_get(fd);
    if (!es || es->mode != ZV_EPOLL_READ) {
        zv_epoll_change_mode(sched->epoll_fd, fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    int r = zv_h2_input(c, first, len);
    if (zv_h2_flush(c) != 0 || r != 0) {
        return -1;
    }
    return 0;
}

int zv_h2_read(int fd)
{
    struct zv_h2_conn *c = zv_h2_conn_get(fd);
    if (!c) {
        return -1;
    }
    struct plugin_network_io *io = zv_listener_io(fd);
    char buf[ZV_H2_READ_PIECE];
    c->reread = 0;
    for (int i = 0; i < ZV_H2_READS_PER_EVENT; i++) {
        int n = io->read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            return -1;
        }
        if (n == 0) {
            return -1;
        }
        if (zv_h2_input(c, buf, (size_t) n) != 0) {
            zv_h2_flush(c);
            return -1;
        }
        if (n < (int) sizeof(buf)) {
            break;
        }
        if (i == ZV_H2_READS_PER_EVENT - 1) {
            /* more may wait, also inside the transport: read again later */
            c->reread = 1;
            zv_h2_mark_dirty(c);
        }
    }
    return zv_h2_flush(c);
}

int zv_h2_write(int fd)
{
    struct zv_h2_conn *c = zv_h2_conn_get(fd);
    if (!c) {
        return -1;
    }
    return zv_h2_flush(c);
}

void zv_h2_conn_end(int fd)
{
    struct zv_h2_conn *c = zv_h2_conn_get(fd);
    if (!c) {
        return;
    }
    zv_h2_table_set(zv_h2_conns, fd, (struct zv_h2_conn *) NULL);
    zv_h2_nconns--;
    zv_h2_total.fetch_sub(1);
    if (c->ending) {
        zv_h2_nending--;
    }
    /* an idle connection closed by the server (its keep-alive time is
     * over) says so with GOAWAY, as far as the socket takes it */
    if (!c->calm && !c->blocked && c->nstreams == 0) {
        if (!c->goaway) {
            nghttp2_submit_goaway(c->session, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(c->session),
                                  NGHTTP2_NO_ERROR, NULL, 0);
        }
        const uint8_t *data;
        ssize_t n;
        struct plugin_network_io *io = zv_listener_io(fd);
        while ((n = nghttp2_session_mem_send(c->session, &data)) > 0) {
            if (io->write(fd, data, (size_t) n) != (int) n) {
                break;
            }
        }
    }

    /* every virtual connection closes through its slot */
    std::vector<int> fds;
    for (struct zv_h2_stream *s = c->streams; s; s = s->next) {
        s->dead = 1;
        if (s->fd >= 0) {
            fds.push_back(s->fd);
        }
    }
    for (int sfd : fds) {
        if (zv_h2_stream_get(sfd)) {
            zv_conn_close(sfd, ZV_EP_SOCKET_CLOSED);
        }
    }
    /* what is left had no virtual connection */
    while (c->streams) {
        struct zv_h2_stream *s = c->streams;
        if (s->fd >= 0) {
            zv_h2_table_set(zv_h2_streams, s->fd, (struct zv_h2_stream *) NULL);
            zv_listener_detach(s->fd);
            close(s->fd);
        }
        zv_h2_stream_free(s);
    }
    nghttp2_session_del(c->session);
    zv_mem_free(c->out);
    delete c;
}

void zv_h2_run(void)
{
    if (zv_h2_nconns == 0 && !zv_h2_pending()) {
        return;
    }
    std::vector<int> batch;
    for (int round = 0; round < ZV_H2_ROUNDS && zv_h2_pending(); round++) {
        batch.swap(zv_h2_closing);
        zv_h2_closing.clear();
        for (int fd : batch) {
            struct zv_h2_stream *s = zv_h2_stream_get(fd);
            if (s && s->dead) {
                zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
            }
        }
        batch.clear();

        batch.swap(zv_h2_ready);
        zv_h2_ready.clear();
        for (int fd : batch) {
            struct zv_h2_stream *s = zv_h2_stream_get(fd);
            if (!s || !s->queued) {
                continue;
            }
            s->queued = 0;
            int wants = zv_h2_stream_wants(fd);
            int ret = 0;
            if ((wants & 1) && zv_h2_readable(s)) {
                ret = zv_conn_read(fd);
            }
            else if ((wants & 2) && zv_h2_writable(s)) {
                size_t before = zv_h2_out_size(s);
                int was_submitted = s->submitted;
                ret = zv_conn_write(fd);
                s = zv_h2_stream_get(fd);
                if (ret >= 0 && s && (zv_h2_out_size(s) != before || s->submitted != was_submitted)) {
                    /* it went on: the next turn lets it go on again */
                    zv_h2_stream_poke(s);
                }
            }
            else {
                continue;
            }
            if (ret < 0) {
                zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
            }
            else if ((s = zv_h2_stream_get(fd)) != NULL) {
                zv_h2_stream_poke(s);
            }
        }
        batch.clear();

        batch.swap(zv_h2_dirty);
        zv_h2_dirty.clear();
        for (int fd : batch) {
            struct zv_h2_conn *c = zv_h2_conn_get(fd);
            if (!c || !c->dirty) {
                continue;
            }
            int ret = 0;
            if (c->reread) {
                ret = zv_h2_read(fd);
            }
            else {
                ret = zv_h2_flush(c);
            }
            if (ret < 0) {
                zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
            }
        }
        batch.clear();
    }

    if (zv_reload_draining.load(std::memory_order_relaxed) ||
        zv_h2_stopping.load(std::memory_order_relaxed)) {
        /* a graceful stop: no new stream, the open ones finish */
        for (size_t fd = 0; fd < zv_h2_conns.size(); fd++) {
            struct zv_h2_conn *c = zv_h2_conns[fd];
            if (c && !c->goaway) {
                c->goaway = 1;
                nghttp2_submit_goaway(c->session, NGHTTP2_FLAG_NONE,
                                      nghttp2_session_get_last_proc_stream_id(c->session),
                                      NGHTTP2_NO_ERROR, NULL, 0);
                zv_h2_mark_dirty(c);
            }
        }
    }
}

void zv_h2_stop(int seconds)
{
    if (zv_h2_total.load() == 0 || !sched_list) {
        return;
    }
    zv_h2_stopping.store(1);
    /* wakes every worker: its next turn sends the GOAWAY frames */
    for (int i = 0; i < config->workers; i++) {
        uint64_t val = ZV_SCHEDULER_SIGNAL_WAKE;
        if (sched_list[i].signal_channel > 0 &&
            write(sched_list[i].signal_channel, &val, sizeof(val)) <= 0) {
            zv_sys_error("write");
        }
    }
    /* this runs on the clock thread: the clock goes on meanwhile, for the
     * workers' deadlines and the dates of the answers */
    for (int waited = 0; zv_h2_total.load() > 0 && waited < seconds * 50; waited++) {
        usleep(20000);
        time_t now = time(NULL);
        if (now != (time_t) -1 && (int32_t) now != log_current_utime) {
            zv_clock_set_time(now);
        }
    }
}
