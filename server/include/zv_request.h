/* zv_request: client sessions and their requests. A worker keeps one
 * client_session per connected socket: the receive buffer (4096 bytes
 * embedded, grown in 4096-byte steps), the detection of a complete request,
 * and the session_request records being answered. This unit also cuts the
 * buffer into pipelined requests, parses request lines and header blocks,
 * picks the virtual host and answers errors with their default pages. */
#ifndef ZV_REQUEST_H
#define ZV_REQUEST_H

#include <cstddef>
#include <sys/types.h>
#include "zv_conditional.h"
#include "zv_file.h"
#include "zv_header.h"
#include "zv_range.h"
#include "zv_list.h"
#include "zv_memory.h"
#include "zv_rbtree.h"

struct host;
struct host_alias;
struct plugin;
struct sched_list_node;
struct sched_connection;
struct zv_out_writer;

/* Bytes of the embedded receive buffer and of each growth step. */
#define ZV_REQUEST_CHUNK 4096

/* client_session.status */
#define ZV_REQUEST_STATUS_INCOMPLETE  -1
#define ZV_REQUEST_STATUS_COMPLETED    0

/* Header fields a request may carry; a block with more is answered 431. */
#define ZV_HEADERS_TOC_LEN 128

/* Longest request line in bytes; a longer one is answered 414. */
#define ZV_REQUEST_LINE_MAX 8192

/* How a request's body is delimited (session_request.framing). */
#define ZV_REQUEST_BODY_NONE      0
#define ZV_REQUEST_BODY_LENGTH    1   /* Content-Length */
#define ZV_REQUEST_BODY_CHUNKED   2   /* Transfer-Encoding: chunked, de-chunked in place */

/* Statuses of refused requests beside those of zv_http.h. */
#define ZV_CLIENT_EXPECTATION_FAILED        417
#define ZV_CLIENT_REQUEST_HEADER_TOO_LARGE  431

/* Bytes of the path buffer embedded in every request. */
#define ZV_REQUEST_PATH_STATIC 128

/* One header field of a request, inside the receive buffer. */
struct header_toc_row {
    char *init;                 /* first byte of the line: the field name */
    char *end;                  /* the line's CR */
    int status;                 /* 0 not yet fetched, 1 fetched by zv_request_header_get */
    int name_len;               /* bytes of the name, colon not included */
    zv_ptr_t value;             /* the value without the white space around it; may be empty */
};

struct headers_toc {
    struct header_toc_row rows[ZV_HEADERS_TOC_LEN];
    int length;                 /* rows in use */
};

struct session_request {
    int protocol;               /* ZV_HTTP_PROTOCOL_* */
    int keep_alive;             /* 1: the request allows a persistent connection */
    int user_home;              /* 1: real_path set by the user-directory mapping */
    int port;                   /* port of the Host header, else the standard port */
    int fd_file;                /* file being sent, -1 when none */
    int fd_is_fdt;              /* 1: fd_file belongs to the host's descriptor table */
    int method;                 /* ZV_HTTP_METHOD_* */
    zv_ptr_t method_p;          /* method name constant */
    zv_ptr_t uri;               /* raw URI without query string, in the receive buffer */
    zv_ptr_t uri_processed;     /* decoded URI (owned, NUL-terminated) or the same range as uri */
    zv_ptr_t protocol_p;        /* protocol name constant */
    zv_ptr_t body;              /* this request's block, up to its "\r\n\r\n" */
    int close_now;              /* 1: the connection closes after this request */
    int content_length;         /* body bytes (any method; de-chunked length for chunked) */
    zv_ptr_t content_type;      /* Content-Type value */
    zv_ptr_t connection;        /* Connection value; len 0 unless it names keep-alive or close */
    zv_ptr_t host;              /* Host value without the port */
    zv_ptr_t if_modified_since;
    zv_ptr_t range;
    zv_ptr_t data;              /* request body, exactly content_length bytes (de-chunked), or
                                 * {NULL, 0} without one */
    zv_ptr_t real_path;         /* target path: real_path_static or an owned heap string */
    char real_path_static[ZV_REQUEST_PATH_STATIC];
    zv_ptr_t query_string;      /* text after '?' */
    struct plugin *handled_by;  /* content plug-in that took the request */
    int bytes_to_send;          /* file bytes still to send; -1: not processed yet */
    off_t bytes_offset;         /* file offset of the next byte to send */
    struct file_info file_info;
    int vhost_fdt_id;
    unsigned int vhost_fdt_hash;
    struct host *host_conf;     /* virtual host serving the request */
    struct host_alias *host_alias;  /* the name of host_conf that matched */
    struct response_headers headers;
    struct zv_list _head;       /* node in the session's request_list */
    struct headers_toc headers_toc;

    /* Set by the parser of the header block, read by the later steps. */
    int framing;                /* ZV_REQUEST_BODY_* */
    int parse_error;            /* status answering a request refused while it was read
                                 * (the connection closes after it), or 0 */
    int expect_continue;        /* 1: "Expect: 100-continue" not answered yet, 2: answered */
    int asterisk;               /* 1: the target is "*" (OPTIONS) */
    int host_from_target;       /* 1: host and port come from an absolute target */

    /* static delivery: 64-bit progress, the parts of a multipart/byteranges
     * answer and the entity tag of the representation sent */
    off_t bytes_left;           /* body bytes still to send; bytes_to_send holds at most
                                 * INT_MAX of them */
    int multipart;              /* 1: the body is the parts of range_set */
    off_t range_total;          /* bytes of the whole multipart body */
    zv_ptr_t range_type;        /* Content-Type of the parts, with its CRLF */
    struct zv_range_set range_set;
    char etag[ZV_COND_ETAG_SIZE];
    int corked;                 /* 1: the socket is corked until the body is sent */

    /* The user whose credentials a login plug-in has checked for this
     * request (NUL-terminated, empty: none): the access log and the CGI
     * environment name it; a client's own header never does. */
    char auth_user[64];

    /* The writer the answer goes through (zv_output; NULL: HTTP/1.1) and
     * its state: ZV_OUT_* flags, and the bytes a chunk begun by a file
     * piece still owes. */
    const struct zv_out_writer *out_writer;
    int out_state;
    off_t out_chunk_left;
    /* 1: the rows a handler added say how its body is delimited
     * (Content-Length or Transfer-Encoding, as it frames the body itself):
     * the head names neither and the writer frames nothing. */
    int out_own_framing;

    /* Whether the connection stays after this answer, decided once
     * (zv_http_keepalive_check_request): 0 not yet, 1 it stays, -1 it
     * closes. */
    int keep_alive_decided;
};

struct client_session {
    int socket;                 /* the connection's socket */
    int counter_connections;    /* requests begun on this connection, the one being
                                 * answered included */
    int status;                 /* ZV_REQUEST_STATUS_* */
    int body_size;              /* buffer capacity in bytes, terminator not counted */
    int body_length;            /* bytes received */
    int body_pos_next;          /* offset after the complete requests: where the request
                                 * being received starts */
    int scan_pos;               /* offset up to which that request's header block was
                                 * scanned (the start of its first unfinished line) */
    int chunk_pos;              /* chunked body: offset of the first byte not decoded yet
                                 * (the decoded body ends there) */
    int chunk_left;             /* chunked body: bytes left of the current chunk */
    int chunk_phase;            /* chunked body: what the next bytes are (zv_request.cpp) */
    int stopped;                /* 1: a refused request ends the connection; nothing after
                                 * it is parsed */
    struct session_request *sr_incoming;    /* request whose header block is parsed and
                                 * whose body is still arriving, or NULL */
    struct sched_connection *conn;  /* the connection's slot (outlives the session) */
    struct zv_list request_list;    /* session_request records in arrival order */
    struct zv_list _head;       /* node in cs_incomplete while incomplete */
    int init_time;              /* seconds: start of the current request */
    char *body;                 /* receive buffer: body_fixed or a heap buffer; NULL while
                                 * idle (only the fields above exist then) */
    char body_fixed[ZV_REQUEST_CHUNK + 1];
    struct session_request sr_fixed;    /* first request of each buffer */
};

/* Bytes of the head of a session, all an idle keep-alive connection keeps
 * of it (`body` NULL then). */
#define ZV_SESSION_IDLE_SIZE offsetof(struct client_session, body_fixed)

/* The worker's sessions with an incomplete request (idle keep-alive ones
 * included); created by the worker before its loop starts. */
extern thread_local struct zv_list *cs_incomplete;

/* Request header names; the colon is part of the name and of its length. */
extern const zv_ptr_t zv_rh_accept;
extern const zv_ptr_t zv_rh_accept_charset;
extern const zv_ptr_t zv_rh_accept_encoding;
extern const zv_ptr_t zv_rh_accept_language;
extern const zv_ptr_t zv_rh_connection;
extern const zv_ptr_t zv_rh_cookie;
extern const zv_ptr_t zv_rh_content_length;
extern const zv_ptr_t zv_rh_content_range;
extern const zv_ptr_t zv_rh_content_type;
extern const zv_ptr_t zv_rh_if_modified_since;
extern const zv_ptr_t zv_rh_host;
extern const zv_ptr_t zv_rh_last_modified;
extern const zv_ptr_t zv_rh_last_modified_since;
extern const zv_ptr_t zv_rh_referer;
extern const zv_ptr_t zv_rh_range;
extern const zv_ptr_t zv_rh_user_agent;

/* Separators */
extern const zv_ptr_t zv_endblock;     /* "\r\n\r\n" */
extern const zv_ptr_t zv_crlf;         /* "\r\n" */

/* Sessions. */
/* New session of a registered socket, or NULL (no connection slot, or out
 * of memory). */
struct client_session *zv_session_create(int socket, struct sched_list_node *sched);
/* The session of the socket's connection on the calling worker, or NULL;
 * an idle one is made whole first (NULL when that fails: the session is
 * dropped then). */
struct client_session *zv_session_get(int socket);
/* The session as it is, idle or whole (`body` NULL when idle), or NULL. */
struct client_session *zv_session_peek(int socket);
/* 1 when the thread holds a session of the socket (an idle one included,
 * left as it is), else 0. */
int zv_session_exists(int socket);
/* Releases the session (not its request records). Nothing for an unknown
 * socket. The close path does this for every connection; only a
 * connection that lingers after its answers drops its session earlier. */
void zv_session_remove(int socket);
/* Shrinks the session of an idle persistent connection (no request, no
 * received byte) to its head; zv_session_get makes it whole again. The
 * pointer cs is invalid afterwards. */
void zv_session_idle(struct client_session *cs);

/* Reads from the socket into the session's buffer. Returns the bytes read
 * (> 0), 1 when the socket would block, -1 when the connection is to be
 * closed (peer closed, read error, or an error answer when the buffer
 * cannot grow). */
int zv_handler_read(int socket, struct client_session *cs);
/* Parses what arrived: header blocks once each, bodies by their framing.
 * 0 when a complete request (or a refused one to answer) waits in the
 * request list, -1 when more bytes are needed. Sends "100 Continue" when
 * the request waiting for its body asked for it and is the next to answer. */
int zv_http_pending_request(struct client_session *cs);
/* Status for a buffer that is full (it cannot grow past the maximum
 * request size) without a complete request: 414 (request line), 431
 * (header block) or 413 (body). The refused request is queued for its
 * answer and nothing more is parsed. */
int zv_request_overflow(struct client_session *cs);
/* 1 when the client sent bytes that were not answered (the connection
 * must drain them before it closes), else 0. */
int zv_request_input_left(struct client_session *cs);

/* Answers the session's complete requests. Returns > 0 when file data
 * remain to be sent, 0 when every request was answered, < 0 when the
 * connection must be closed. */
int zv_handler_write(int socket, struct client_session *cs);

/* Request records. */
/* Sets a record to a fresh request (zeroing it first). */
void zv_request_init(struct session_request *sr);
/* Releases every request record of the session with what it owns. */
void zv_request_free_list(struct client_session *cs);
/* Releases one answered request record of the session. */
void zv_request_free(struct client_session *cs, struct session_request *sr);
/* Prepares the session for the next request of a persistent connection
 * once its request list is empty; the bytes received after the answered
 * requests (from body_pos_next on) are moved to the start of the buffer. */
void zv_request_ka_next(struct client_session *cs);
/* Answers `http_status` (when > 0) before a request was parsed, then drops
 * the session's requests; the caller closes the connection. */
void zv_request_premature_close(int http_status, struct client_session *cs);
/* A request that began but did not arrive whole within the timeout: ends
 * with 408 for the request hooks (the access log, on the default host when
 * no host was read), nothing is sent; then drops the session's requests;
 * the caller closes the connection. */
void zv_request_timed_out(struct client_session *cs);

/* Sends the error response of `http_status` for the request: the host's
 * custom page when one is configured, else the default page or headers
 * only. Returns -1, or the result of sending the custom page's file. */
int zv_request_error(int http_status, struct client_session *cs,
                     struct session_request *sr);
/* Sets *page to a new default error page (the caller releases it) and
 * returns its length, or -1 on allocation failure. */
long zv_request_set_default_page(char **page, const char *title,
                                 zv_ptr_t message, const char *signature);

/* Fills the table with the header fields of the `len` bytes at `start`
 * (lines ending in CRLF; a last line without its CRLF is left out).
 * Returns the fields found, -1 for a malformed field (white space before
 * the colon, obs-fold, a name that is not a token, a control byte or a
 * bare CR or LF), -2 for more than ZV_HEADERS_TOC_LEN fields. */
int zv_request_header_toc_parse(struct headers_toc *toc, const char *start, int len);
/* Value (white space around it removed) of the first not yet fetched
 * field named `key` (case-insensitive; a colon at the end of the key is
 * allowed), marking it fetched; {NULL, 0} when there is none. An empty
 * value has a non-NULL data pointer. */
zv_ptr_t zv_request_header_get(struct headers_toc *toc, const char *key, int key_len);

/* First configured index file that exists in the directory `path`, composed
 * in `buffer` (size bytes); {NULL, 0} when none. */
zv_ptr_t zv_request_index(const char *path, char *buffer, int size);

#endif
