/* zv_request: client sessions and their receive buffers; the one-pass parse
 * of each request's header block (request line, fields, framing) as its
 * bytes arrive, the bodies by Content-Length or de-chunked in place, the
 * queue of pipelined requests answered in order; the virtual-host choice,
 * and the error answers with their built-in pages. */
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include "zv_clock.h"
#include "zv_config.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_iov.h"
#include "zv_output.h"
#include "zv_listener.h"
#include "zv_method.h"
#include "zv_plugin.h"
#include "zv_reload.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_socket.h"
#include "zv_string.h"
#include "zv_user.h"
#include "zv_utils.h"
#include "zv_vhost.h"

#define ZV_REQUEST_PTR(text) { (char *) (text), sizeof(text) - 1 }

const zv_ptr_t zv_rh_accept = ZV_REQUEST_PTR("Accept:");
const zv_ptr_t zv_rh_accept_charset = ZV_REQUEST_PTR("Accept-Charset:");
const zv_ptr_t zv_rh_accept_encoding = ZV_REQUEST_PTR("Accept-Encoding:");
const zv_ptr_t zv_rh_accept_language = ZV_REQUEST_PTR("Accept-Language:");
const zv_ptr_t zv_rh_connection = ZV_REQUEST_PTR("Connection:");
const zv_ptr_t zv_rh_cookie = ZV_REQUEST_PTR("Cookie:");
const zv_ptr_t zv_rh_content_length = ZV_REQUEST_PTR("Content-Length:");
const zv_ptr_t zv_rh_content_range = ZV_REQUEST_PTR("Content-Range:");
const zv_ptr_t zv_rh_content_type = ZV_REQUEST_PTR("Content-Type:");
const zv_ptr_t zv_rh_if_modified_since = ZV_REQUEST_PTR("If-Modified-Since:");
const zv_ptr_t zv_rh_host = ZV_REQUEST_PTR("Host:");
const zv_ptr_t zv_rh_last_modified = ZV_REQUEST_PTR("Last-Modified:");
const zv_ptr_t zv_rh_last_modified_since = ZV_REQUEST_PTR("Last-Modified-Since:");
const zv_ptr_t zv_rh_referer = ZV_REQUEST_PTR("Referer:");
const zv_ptr_t zv_rh_range = ZV_REQUEST_PTR("Range:");
const zv_ptr_t zv_rh_user_agent = ZV_REQUEST_PTR("User-Agent:");

const zv_ptr_t zv_endblock = ZV_REQUEST_PTR("\r\n\r\n");
const zv_ptr_t zv_crlf = ZV_REQUEST_PTR("\r\n");

/* Final status of a request whose connection cannot go on: stage 40 runs,
 * then the connection is closed. */
#define ZV_REQUEST_ABORT ZV_HTTP_CLOSE

static const char zv_request_page_format[] =
    "<HTML><HEAD><STYLE type=\"text/css\"> body {font-size: 12px;} </STYLE></HEAD>"
    "<BODY><H1>%s</H1>%s<BR><HR><ADDRESS>Powered by %s</ADDRESS></BODY></HTML>";

static struct host *zv_request_default_host(void)
{
    if (!config || zv_list_is_empty(&config->hosts)) {
        return NULL;
    }
    return zv_list_entry(config->hosts.next, struct host, _head);
}

static void zv_request_release(struct client_session *cs, struct session_request *sr);

/* ---------------------------------------------------------------- sessions */

/* A connection's session hangs on its record (the worker's slot, found by
 * the socket in one lookup). An idle keep-alive connection keeps only the
 * head of its session, in room its slot has for it; the whole form, with
 * the receive buffer and the embedded request, is taken from the worker's
 * spare ones when a request comes and given back when the connection goes
 * idle or closes, so that a keep-alive request allocates nothing. */

/* Whole sessions a worker keeps for reuse; more are released. */
#define ZV_SESSION_SPARE_MAX 64

static thread_local struct client_session *zv_session_spare[ZV_SESSION_SPARE_MAX];
static thread_local int zv_session_spare_n;

/* A whole session block (not initialised), or NULL out of memory. */
static struct client_session *zv_session_block_take(void)
{
    if (zv_session_spare_n > 0) {
        return zv_session_spare[--zv_session_spare_n];
    }
    return (struct client_session *) zv_mem_malloc(sizeof(struct client_session));
}

static void zv_session_block_give(struct client_session *cs)
{
    if (zv_session_spare_n < ZV_SESSION_SPARE_MAX) {
        zv_session_spare[zv_session_spare_n++] = cs;
    }
    else {
        zv_mem_free(cs);
    }
}

/* A session waits for (more of) a request from its start (init_time): its
 * connection is looked at by the shorter of the keep-alive and request
 * timeouts, the one that applies being known only then. */
static void zv_request_timer_arm(struct client_session *cs)
{
    int limit = config->keep_alive_timeout < config->timeout ? config->keep_alive_timeout
                                                             : config->timeout;
    zv_sched_timer_arm(cs->conn, cs->init_time + limit + 1);
}

static inline struct sched_connection *zv_session_conn(int socket)
{
    return zv_sched_get_connection(
        (struct sched_list_node *) pthread_getspecific(worker_sched_node), socket);
}

struct client_session *zv_session_create(int socket, struct sched_list_node *sched)
{
    struct sched_connection *conx = zv_sched_get_connection(sched, socket);
    if (!conx) {
        return NULL;
    }
    if (conx->session) {
        /* one session per connection */
        return NULL;
    }

    /* Not zero-filled: the embedded buffer is only written as bytes arrive,
     * and the embedded request record is initialised when it is cut. */
    struct client_session *cs = zv_session_block_take();
    if (!cs) {
        return NULL;
    }
    cs->socket = socket;
    cs->counter_connections = 0;
    cs->status = ZV_REQUEST_STATUS_INCOMPLETE;
    cs->init_time = conx->arrive_time;
    cs->body = cs->body_fixed;
    cs->body_size = ZV_REQUEST_CHUNK;
    cs->body_length = 0;
    cs->body_fixed[0] = '\0';
    cs->body_pos_next = 0;
    cs->scan_pos = 0;
    cs->chunk_pos = 0;
    cs->chunk_left = 0;
    cs->chunk_phase = 0;
    cs->stopped = 0;
    cs->sr_incoming = NULL;
    cs->conn = conx;
    zv_list_init(&cs->request_list);

    zv_list_add(&cs->_head, cs_incomplete);
    conx->session = cs;
    zv_request_timer_arm(cs);
    return cs;
}

/* The session of the socket as it is (idle or not), or NULL. */
static struct client_session *zv_session_find(int socket)
{
    struct sched_connection *sc = zv_session_conn(socket);
    return sc ? sc->session : NULL;
}

/* Gives `to` the place of `from` on its connection and in the incomplete
 * list, with the head fields copied. Both have no request records. */
static void zv_session_move(struct client_session *from, struct client_session *to)
{
    memcpy(to, from, ZV_SESSION_IDLE_SIZE);
    to->conn->session = to;
    if (from->_head.next == &from->_head) {
        zv_list_init(&to->_head);
    }
    else {
        to->_head.prev->next = &to->_head;
        to->_head.next->prev = &to->_head;
    }
    zv_list_init(&to->request_list);
}

void zv_session_idle(struct client_session *cs)
{
    if (cs->body_length != 0 || !zv_list_is_empty(&cs->request_list) || !cs->conn ||
        !cs->conn->idle_head) {
        return;
    }
    struct client_session *idle = cs->conn->idle_head;
    zv_session_move(cs, idle);
    idle->body = NULL;
    idle->body_size = 0;
    if (cs->body != cs->body_fixed) {
        zv_mem_free(cs->body);
    }
    zv_session_block_give(cs);
}

struct client_session *zv_session_get(int socket)
{
    struct client_session *idle = zv_session_find(socket);
    if (!idle || idle->body) {
        return idle;
    }

    /* an idle session becomes whole again for its next request */
    struct client_session *cs = zv_session_block_take();
    if (!cs) {
        idle->conn->session = NULL;
        zv_list_del(&idle->_head);
        return NULL;
    }
    zv_session_move(idle, cs);
    cs->body = cs->body_fixed;
    cs->body_size = ZV_REQUEST_CHUNK;
    cs->body_fixed[0] = '\0';
    return cs;
}

int zv_session_exists(int socket)
{
    return zv_session_find(socket) != NULL;
}

struct client_session *zv_session_peek(int socket)
{
    return zv_session_find(socket);
}

void zv_session_remove(int socket)
{
    struct client_session *cs = zv_session_find(socket);
    if (!cs) {
        return;
    }
    cs->conn->session = NULL;
    if (cs->sr_incoming) {
        zv_request_release(cs, cs->sr_incoming);
        cs->sr_incoming = NULL;
    }
    if (cs->body && cs->body != cs->body_fixed) {
        zv_mem_free(cs->body);
    }
    /* an unlinked node points to itself, so this is safe either way */
    zv_list_del(&cs->_head);
    if (cs != cs->conn->idle_head) {
        zv_session_block_give(cs);
    }
}

/* ------------------------------------------------------------ reading */

/* Rebases the pointers of a request record that lie in the `size` bytes of
 * an old receive buffer onto the buffer at `to` (the buffer grew or its
 * bytes moved by `to - from`). */
static void zv_request_rebase(struct session_request *sr, char *from, long size, char *to)
{
#define ZV_REBASE(p) \
    do { \
        if ((p) && (p) >= from && (p) <= from + size) { \
            (p) = to + ((p) - from); \
        } \
    } while (0)
    ZV_REBASE(sr->uri.data);
    ZV_REBASE(sr->uri_processed.data);
    ZV_REBASE(sr->query_string.data);
    ZV_REBASE(sr->body.data);
    ZV_REBASE(sr->host.data);
    ZV_REBASE(sr->connection.data);
    ZV_REBASE(sr->range.data);
    ZV_REBASE(sr->if_modified_since.data);
    ZV_REBASE(sr->content_type.data);
    ZV_REBASE(sr->data.data);
    for (int i = 0; i < sr->headers_toc.length; i++) {
        struct header_toc_row *row = &sr->headers_toc.rows[i];
        ZV_REBASE(row->init);
        ZV_REBASE(row->end);
        ZV_REBASE(row->value.data);
    }
#undef ZV_REBASE
}

/* Every record of the session that points into its buffer. */
static void zv_request_rebase_all(struct client_session *cs, char *from, long size, char *to)
{
    struct zv_list *head;
    zv_list_foreach(head, &cs->request_list) {
        zv_request_rebase(zv_list_entry(head, struct session_request, _head), from, size, to);
    }
    if (cs->sr_incoming) {
        zv_request_rebase(cs->sr_incoming, from, size, to);
    }
}

int zv_handler_read(int socket, struct client_session *cs)
{
    int available = cs->body_size - cs->body_length;

    if (available <= 0) {
        if (cs->body_size >= config->max_request_size) {
            /* full: the caller answers what does not fit */
            return 0;
        }
        int new_size = cs->body_size + ZV_REQUEST_CHUNK;
        if (new_size > config->max_request_size) {
            new_size = config->max_request_size;
        }
        char *old = cs->body;
        char *tmp;
        if (cs->body == cs->body_fixed) {
            tmp = (char *) zv_mem_malloc(new_size + 1);
            if (tmp) {
                memcpy(tmp, cs->body_fixed, cs->body_length + 1);
            }
        }
        else {
            tmp = (char *) zv_mem_realloc(cs->body, new_size + 1);
        }
        if (!tmp) {
            zv_request_premature_close(ZV_SERVER_INTERNAL_ERROR, cs);
            return -1;
        }
        if (tmp != old) {
            zv_request_rebase_all(cs, old, cs->body_size, tmp);
        }
        cs->body = tmp;
        cs->body_size = new_size;
        available = new_size - cs->body_length;
    }

    int bytes = zv_socket_read(socket, cs->body + cs->body_length, available);
    if (bytes < 0) {
        if (errno == EAGAIN) {
            return 1;
        }
        return -1;
    }
    if (bytes == 0) {
        return -1;
    }

    if (cs->body_length == 0 && cs->counter_connections > 0) {
        /* an idle connection starts its next request: from now on the
         * request timeout is its deadline */
        zv_sched_timer_arm(cs->conn, cs->init_time + config->timeout + 1);
    }
    cs->body_length += bytes;
    cs->body[cs->body_length] = '\0';
    return bytes;
}

/* ------------------------------------------------------------ parsing */

/* A class for each byte value, computed at compile time by `classify`. */
struct zv_request_byte_table {
    unsigned char c[256];
    template <typename F>
    constexpr explicit zv_request_byte_table(F classify) : c()
    {
        for (int i = 0; i < 256; i++) {
            c[i] = classify(i);
        }
    }
    constexpr unsigned char operator[](unsigned char i) const { return c[i]; }
};

static constexpr bool zv_request_alnum(int i)
{
    return (i >= '0' && i <= '9') || (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
}

static constexpr bool zv_request_among(int i, const char *set)
{
    for (; *set; set++) {
        if ((unsigned char) *set == i) {
            return true;
        }
    }
    return false;
}

/* RFC 9110 tchar: the bytes of a token (field names, methods, codings). */
static constexpr zv_request_byte_table zv_request_tchar([](int i) -> unsigned char {
    return zv_request_alnum(i) || zv_request_among(i, "!#$%&'*+-.^_`|~");
});

/* Bytes of a field value: 0 allowed (VCHAR, SP, HTAB, obs-text), 1 the CR
 * that ends the line, 2 refused (other controls, DEL). */
static constexpr zv_request_byte_table zv_request_vchar([](int i) -> unsigned char {
    return i == '\r' ? 1 : i == '\t' ? 0 : (i < 0x20 || i == 0x7f) ? 2 : 0;
});

/* ASCII lower case of every byte, for field names. */
static constexpr zv_request_byte_table zv_request_lower([](int i) -> unsigned char {
    return (unsigned char) (i >= 'A' && i <= 'Z' ? i + 32 : i);
});

/* Bytes of a reg-name host (RFC 3986 §3.2.2: unreserved, sub-delims, and
 * the '%' of an escape). */
static constexpr zv_request_byte_table zv_request_hostchar([](int i) -> unsigned char {
    return zv_request_alnum(i) || zv_request_among(i, "-._~%!$&'()*+;=");
});

/* 1 when the `len` bytes at a and b are equal ignoring ASCII case; inline
 * because names are short and compared on every request. */
static inline int zv_request_name_eq(const char *a, const char *b, int len)
{
    for (int i = 0; i < len; i++) {
        if (zv_request_lower[(unsigned char) a[i]] != zv_request_lower[(unsigned char) b[i]]) {
            return 0;
        }
    }
    return 1;
}

/* Longest chunk-size line (with extensions) or trailer line, in bytes. */
#define ZV_REQUEST_CHUNK_LINE_MAX 4096

/* What the next bytes of a chunked body are (client_session.chunk_phase). */
#define ZV_CHUNK_SIZE     0     /* a chunk-size line */
#define ZV_CHUNK_DATA     1     /* chunk_left bytes of data */
#define ZV_CHUNK_CRLF     2     /* the CRLF after a chunk's data */
#define ZV_CHUNK_TRAILER  3     /* trailer lines up to the empty line */

/* Scan results of zv_request_scan below 0. */
#define ZV_SCAN_BAD       -1    /* a bare LF in the block, a line without version: 400 */
#define ZV_SCAN_LONG_LINE -2    /* request line too long: 414 */

static inline int zv_request_is_ows(char c)
{
    return c == ' ' || c == '\t';
}

/* Method constant of the exact method name, or ZV_HTTP_METHOD_UNKNOWN. */
static int zv_request_method(const char *m, int len)
{
    switch (len) {
    case 3:
        if (memcmp(m, "GET", 3) == 0) return ZV_HTTP_METHOD_GET;
        if (memcmp(m, "PUT", 3) == 0) return ZV_HTTP_METHOD_PUT;
        break;
    case 4:
        if (memcmp(m, "POST", 4) == 0) return ZV_HTTP_METHOD_POST;
        if (memcmp(m, "HEAD", 4) == 0) return ZV_HTTP_METHOD_HEAD;
        break;
    case 6:
        if (memcmp(m, "DELETE", 6) == 0) return ZV_HTTP_METHOD_DELETE;
        break;
    case 7:
        if (memcmp(m, "OPTIONS", 7) == 0) return ZV_HTTP_METHOD_OPTIONS;
        break;
    }
    return ZV_HTTP_METHOD_UNKNOWN;
}

/* Looks for the end of the header block of the request that starts at
 * body_pos_next, going on from scan_pos. Empty lines before a request line
 * (CRLF, or a bare LF as some clients send between pipelined requests) are
 * skipped. A request line without two spaces (no version: HTTP/0.9, or no
 * target) is refused as soon as it is complete, since such a client sends
 * no header block and would wait for the answer. Returns the offset just
 * after the block's empty line, 0 while the block is incomplete, or
 * ZV_SCAN_*. */
static int zv_request_scan(struct client_session *cs)
{
    char *buf = cs->body;
    int len = cs->body_length;
    int pos = cs->scan_pos;

    if (pos == cs->body_pos_next) {
        for (;;) {
            if (pos < len && buf[pos] == '\n') {
                pos += 1;
            }
            else if (pos + 1 < len && buf[pos] == '\r' && buf[pos + 1] == '\n') {
                pos += 2;
            }
            else {
                break;
            }
        }
        cs->body_pos_next = cs->scan_pos = pos;
    }
    while (pos < len) {
        char *lf = (char *) memchr(buf + pos, '\n', len - pos);
        if (!lf) {
            break;
        }
        int at = (int) (lf - buf);
        if (at == pos || buf[at - 1] != '\r') {
            return ZV_SCAN_BAD;
        }
        if (at - 1 == pos) {
            /* the empty line ending the block */
            cs->scan_pos = at + 1;
            return at + 1;
        }
        if (pos == cs->body_pos_next) {
            if (at - pos > ZV_REQUEST_LINE_MAX) {
                return ZV_SCAN_LONG_LINE;
            }
            const char *sp = (const char *) memchr(buf + pos, ' ', at - pos);
            if (!sp || !memchr(sp + 1, ' ', buf + at - sp - 1)) {
                return ZV_SCAN_BAD;
            }
        }
        pos = at + 1;
    }
    cs->scan_pos = pos;
    if (pos == cs->body_pos_next && len - pos > ZV_REQUEST_LINE_MAX) {
        return ZV_SCAN_LONG_LINE;
    }
    return 0;
}

/* Fills the table from the field lines in [p, end), each ending in CRLF.
 * Results as for zv_request_header_toc_parse. */
static int zv_request_fields(struct headers_toc *toc, char *p, const char *end)
{
    toc->length = 0;
    while (p < end) {
        char *line = p;
        /* obs-fold, or white space before the first name */
        while (p < end && zv_request_tchar[(unsigned char) *p]) {
            p++;
        }
        if (p == line || p >= end || *p != ':') {
            return -1;
        }
        int name_len = (int) (p - line);
        p++;
        while (p < end && zv_request_is_ows(*p)) {
            p++;
        }
        char *value = p;
        unsigned char cls = 0;
        /* eight bytes at a time while none is a control or DEL (a tab
         * too goes on byte by byte) */
        while (end - p >= 8) {
            uint64_t x;
            memcpy(&x, p, 8);
            uint64_t ctl = (x - 0x2020202020202020ULL) & ~x & 0x8080808080808080ULL;
            uint64_t d = x ^ 0x7f7f7f7f7f7f7f7fULL;
            uint64_t del = (d - 0x0101010101010101ULL) & ~d & 0x8080808080808080ULL;
            if (ctl | del) {
                break;
            }
            p += 8;
        }
        while (p < end && (cls = zv_request_vchar[(unsigned char) *p]) == 0) {
            p++;
        }
        if (cls == 2) {
            return -1;
        }
        char *value_end = p;
        while (value_end > value && zv_request_is_ows(value_end[-1])) {
            value_end--;
        }
        if (p + 1 >= end) {
            /* the last line, cut short: not a field yet */
            return toc->length;
        }
        if (p[1] != '\n') {
            return -1;
        }
        if (toc->length >= ZV_HEADERS_TOC_LEN) {
            return -2;
        }
        struct header_toc_row *row = &toc->rows[toc->length++];
        row->init = line;
        row->end = p;
        row->status = 0;
        row->name_len = name_len;
        row->value = zv_ptr_t{ value, (uint32_t) (value_end - value) };
        p += 2;
    }
    return toc->length;
}

/* 1 when the field's name is `name` (lower case, `len` bytes). */
static inline int zv_request_field_is(const struct header_toc_row *row, const char *name, int len)
{
    return row->name_len == len && zv_request_name_eq(row->init, name, len);
}

/* Calls fn(token, len) for every element of a comma-separated list;
 * empty elements are skipped. */
template <typename Fn>
static void zv_request_tokens(zv_ptr_t v, Fn fn)
{
    uint32_t i = 0;
    while (i < v.len) {
        while (i < v.len && (zv_request_is_ows(v.data[i]) || v.data[i] == ',')) {
            i++;
        }
        uint32_t s = i;
        while (i < v.len && v.data[i] != ',') {
            i++;
        }
        uint32_t e = i;
        while (e > s && zv_request_is_ows(v.data[e - 1])) {
            e--;
        }
        if (e > s) {
            fn(v.data + s, (int) (e - s));
        }
    }
}

/* Takes a Host value (or the authority of an absolute target): host and
 * port into the record. 0, or -1 when it is not a valid uri-host with an
 * optional port (RFC 9110 §7.2); a list of hosts is refused too. */
static int zv_request_host(struct session_request *sr, const char *d, int n)
{
    int i = 0;
    if (n > 0 && d[0] == '[') {
        while (i < n && d[i] != ']') {
            char c = d[i];
            if (i > 0 && !isxdigit((unsigned char) c) && c != ':' && c != '.') {
                return -1;
            }
            i++;
        }
        if (i == n) {
            return -1;
        }
        i++;
    }
    else {
        for (; i < n && d[i] != ':'; i++) {
            if (!zv_request_hostchar[(unsigned char) d[i]]) {
                return -1;
            }
        }
    }
    sr->host = zv_ptr_t{ (char *) d, (uint32_t) i };
    sr->port = config->standard_port;
    if (i < n) {
        if (d[i] != ':') {
            return -1;
        }
        int digits = n - i - 1;
        if (digits > 5) {
            return -1;
        }
        if (digits > 0) {
            int port = 0;
            for (int k = i + 1; k < n; k++) {
                if (d[k] < '0' || d[k] > '9') {
                    return -1;
                }
                port = port * 10 + (d[k] - '0');
            }
            if (port == 0 || port > 65535) {
                return -1;
            }
            sr->port = port;
        }
    }
    return 0;
}

/* Parses the request line of the block at `p` (`len` bytes up to the CR of
 * its line end) into the record. 0, or the status that refuses it. */
static int zv_request_line(struct session_request *sr, char *p, int len)
{
    int i = 0;
    while (i < len && zv_request_tchar[(unsigned char) p[i]]) {
        i++;
    }
    if (i == 0 || i >= len || p[i] != ' ') {
        return ZV_CLIENT_BAD_REQUEST;
    }
    sr->method = zv_request_method(p, i);
    sr->method_p = zv_http_method_check_str(sr->method);

    int t = i + 1;
    int te = t;
    while (te < len && p[te] != ' ') {
        unsigned char c = (unsigned char) p[te];
        if (c < 0x21 || c == 0x7f) {
            return ZV_CLIENT_BAD_REQUEST;
        }
        te++;
    }
    /* exactly one space on each side of the target */
    if (te == t || te + 1 + 8 != len) {
        return ZV_CLIENT_BAD_REQUEST;
    }
    const char *v = p + te + 1;
    if (memcmp(v, "HTTP/", 5) != 0 || !isdigit((unsigned char) v[5]) || v[6] != '.' ||
        !isdigit((unsigned char) v[7])) {
        return ZV_CLIENT_BAD_REQUEST;
    }
    if (v[5] == '1') {
        /* a later 1.x is served as 1.1 */
        sr->protocol = v[7] == '0' ? ZV_HTTP_PROTOCOL_10 : ZV_HTTP_PROTOCOL_11;
    }
    else if (v[5] == '0' && v[7] == '9') {
        sr->protocol = ZV_HTTP_PROTOCOL_09;
    }
    else {
        sr->protocol = ZV_HTTP_PROTOCOL_UNKNOWN;
    }
    sr->protocol_p = zv_http_protocol_check_str(sr->protocol);

    char *target = p + t;
    int tlen = te - t;
    if (tlen == 1 && target[0] == '*') {
        if (sr->method != ZV_HTTP_METHOD_OPTIONS) {
            return ZV_CLIENT_BAD_REQUEST;
        }
        sr->asterisk = 1;
        sr->uri = zv_ptr_t{ target, 1 };
        return 0;
    }
    /* absolute form: its authority is the host, its path the target */
    int scheme = 0;
    if (tlen > 7 && strncasecmp(target, "http://", 7) == 0) {
        scheme = 7;
    }
    else if (tlen > 8 && strncasecmp(target, "https://", 8) == 0) {
        scheme = 8;
    }
    if (scheme) {
        char *a = target + scheme;
        char *ae = a;
        while (ae < target + tlen && *ae != '/' && *ae != '?') {
            ae++;
        }
        if (ae == a || memchr(a, '@', ae - a) || zv_request_host(sr, a, (int) (ae - a)) != 0) {
            return ZV_CLIENT_BAD_REQUEST;
        }
        sr->host_from_target = 1;
        tlen -= (int) (ae - target);
        target = ae;
        if (tlen == 0 || *target == '?') {
            static char root[] = "/";
            if (tlen > 0) {
                sr->query_string = zv_ptr_t{ target + 1, (uint32_t) (tlen - 1) };
            }
            sr->uri = zv_ptr_t{ root, 1 };
            return 0;
        }
    }
    char *q = (char *) memchr(target, '?', tlen);
    if (q && q > target) {
        sr->query_string = zv_ptr_t{ q + 1, (uint32_t) (target + tlen - q - 1) };
        sr->uri = zv_ptr_t{ target, (uint32_t) (q - target) };
    }
    else {
        sr->uri = zv_ptr_t{ target, (uint32_t) tlen };
    }
    return 0;
}

/* The one pass over a complete header block [start, end) (end: just after
 * its empty line): request line, fields, the values later steps read, the
 * keep-alive wish and the framing of the body. Sets parse_error when the
 * request is refused. */
static void zv_request_parse(struct client_session *cs, struct session_request *sr,
                             int start, int end)
{
    char *block = cs->body + start;
    int block_len = end - start - 4;
    sr->body = zv_ptr_t{ block, (uint32_t) block_len };

    char *cr = (char *) memchr(block, '\r', block_len + 2);
    int status = zv_request_line(sr, block, (int) (cr - block));
    if (status == 0 && cr[1] != '\n') {
        status = ZV_CLIENT_BAD_REQUEST;
    }
    if (status == 0 && sr->protocol == ZV_HTTP_PROTOCOL_UNKNOWN &&
        zv_listener_is_stream(cs->socket) && cr - block >= 8 &&
        memcmp(cr - 8, "HTTP/2.0", 8) == 0) {
        /* a stream of an HTTP/2 connection: one request, answered as
         * HTTP/1.1 answers are, its version shown as it came */
        sr->protocol = ZV_HTTP_PROTOCOL_11;
        sr->protocol_p = zv_http_protocol_20_p;
    }
    if (status == 0 && sr->protocol == ZV_HTTP_PROTOCOL_UNKNOWN) {
        status = ZV_SERVER_HTTP_VERSION_UNSUP;
    }
    if (status == 0) {
        int n = zv_request_fields(&sr->headers_toc, cr + 2, cs->body + end - 2);
        if (n == -2) {
            status = ZV_CLIENT_REQUEST_HEADER_TOO_LARGE;
        }
        else if (n < 0) {
            status = ZV_CLIENT_BAD_REQUEST;
        }
    }
    if (status) {
        sr->parse_error = status;
        return;
    }

    int hosts = 0, lengths = 0, codings = 0, chunked = 0, chunked_last = 0, te_fields = 0;
    int conn_close = 0, conn_ka = 0, expect_other = 0, expect_continue = 0;
    long length = 0;
    for (int i = 0; i < sr->headers_toc.length && !status; i++) {
        struct header_toc_row *row = &sr->headers_toc.rows[i];
        zv_ptr_t v = row->value;
        switch (row->name_len) {
        case 4:
            if (zv_request_field_is(row, "host", 4)) {
                /* the authority of an absolute target takes the place of Host */
                if (++hosts > 1 ||
                    (!sr->host_from_target && zv_request_host(sr, v.data, (int) v.len) != 0)) {
                    status = ZV_CLIENT_BAD_REQUEST;
                }
            }
            break;
        case 5:
            if (zv_request_field_is(row, "range", 5) && !sr->range.data) {
                sr->range = v;
            }
            break;
        case 6:
            if (zv_request_field_is(row, "expect", 6)) {
                if (v.len == 12 && strncasecmp(v.data, "100-continue", 12) == 0) {
                    expect_continue = 1;
                }
                else {
                    expect_other = 1;
                }
            }
            break;
        case 10:
            if (zv_request_field_is(row, "connection", 10)) {
                int named = 0;
                zv_request_tokens(v, [&](const char *tok, int len) {
                    if (len == 5 && strncasecmp(tok, "close", 5) == 0) {
                        conn_close = named = 1;
                    }
                    else if (len == 10 && strncasecmp(tok, "keep-alive", 10) == 0) {
                        conn_ka = named = 1;
                    }
                });
                if (named && !sr->connection.data) {
                    sr->connection = v;
                }
            }
            break;
        case 12:
            if (zv_request_field_is(row, "content-type", 12) && !sr->content_type.data) {
                sr->content_type = v;
            }
            break;
        case 14:
            if (zv_request_field_is(row, "content-length", 14)) {
                long value = 0;
                if (v.len == 0) {
                    status = ZV_CLIENT_BAD_REQUEST;
                }
                for (uint32_t k = 0; k < v.len && !status; k++) {
                    if (v.data[k] < '0' || v.data[k] > '9') {
                        status = ZV_CLIENT_BAD_REQUEST;
                    }
                    else if (value < (1L << 40)) {
                        value = value * 10 + (v.data[k] - '0');
                    }
                }
                /* repeated, it must say the same */
                if (lengths++ > 0 && value != length) {
                    status = ZV_CLIENT_BAD_REQUEST;
                }
                length = value;
            }
            break;
        case 17:
            if (zv_request_field_is(row, "transfer-encoding", 17)) {
                te_fields++;
                zv_request_tokens(v, [&](const char *tok, int len) {
                    codings++;
                    chunked_last = (len == 7 && strncasecmp(tok, "chunked", 7) == 0);
                    chunked += chunked_last;
                });
                if (v.len == 0) {
                    status = ZV_CLIENT_BAD_REQUEST;
                }
            }
            else if (zv_request_field_is(row, "if-modified-since", 17) &&
                     !sr->if_modified_since.data) {
                sr->if_modified_since = v;
            }
            break;
        }
    }

    /* keep-alive: HTTP/1.1 keeps the connection unless "close" is named,
     * HTTP/1.0 closes it unless "keep-alive" is */
    if (sr->protocol == ZV_HTTP_PROTOCOL_11) {
        sr->keep_alive = !conn_close;
    }
    else if (sr->protocol == ZV_HTTP_PROTOCOL_10) {
        sr->keep_alive = conn_ka && !conn_close;
    }
    if (zv_reload_draining.load(std::memory_order_relaxed)) {
        /* a new process serves the next request */
        sr->keep_alive = 0;
    }
    sr->close_now = !sr->keep_alive && sr->protocol >= ZV_HTTP_PROTOCOL_10;
    if (hosts == 0 && !sr->host_from_target) {
        sr->host = zv_ptr_t{ NULL, 0 };
    }

    /* framing (RFC 9112 §6): a body is delimited by exactly one of
     * Transfer-Encoding (chunked as its only coding) and Content-Length.
     * A Transfer-Encoding that names no coding (",", ", ,") or that comes
     * in an HTTP/1.0 request (§6.1) is faulty framing: the body's end is
     * unknown, so the request is refused and the connection closed. */
    if (!status && te_fields > 0 && (codings == 0 || sr->protocol < ZV_HTTP_PROTOCOL_11)) {
        status = ZV_CLIENT_BAD_REQUEST;
    }
    else if (!status && codings > 0) {
        if (lengths > 0 || !chunked_last || chunked > 1) {
            status = ZV_CLIENT_BAD_REQUEST;
        }
        else if (codings > 1) {
            status = ZV_SERVER_NOT_IMPLEMENTED;
        }
        else {
            sr->framing = ZV_REQUEST_BODY_CHUNKED;
        }
    }
    else if (!status && lengths > 0) {
        if (length + (end - start) >= config->max_request_size) {
            status = ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE;
        }
        else {
            sr->framing = ZV_REQUEST_BODY_LENGTH;
            sr->content_length = (int) length;
        }
    }
    if (!status && expect_other) {
        status = ZV_CLIENT_EXPECTATION_FAILED;
    }
    if (!status && expect_continue && sr->framing != ZV_REQUEST_BODY_NONE &&
        sr->protocol == ZV_HTTP_PROTOCOL_11) {
        sr->expect_continue = 1;
    }
    sr->parse_error = status;
}

/* De-chunks the body of the incoming request in place, as far as it has
 * arrived: the data of the chunks is moved together behind the header
 * block, the size lines, extensions and trailers dropped, and the bytes
 * still to decode moved down behind the data. Returns 1 when the body is
 * complete, 0 when more bytes are needed, or the status refusing it. */
static int zv_request_dechunk(struct client_session *cs, int start)
{
    char *buf = cs->body;
    int out = cs->chunk_pos;
    int in = out;
    int len = cs->body_length;
    int status = 0, done = 0;

    while (in < len && !done && !status) {
        switch (cs->chunk_phase) {
        case ZV_CHUNK_SIZE:
        case ZV_CHUNK_TRAILER: {
            char *lf = (char *) memchr(buf + in, '\n', len - in);
            if (!lf) {
                if (len - in > ZV_REQUEST_CHUNK_LINE_MAX) {
                    status = ZV_CLIENT_BAD_REQUEST;
                }
                goto more;
            }
            int at = (int) (lf - buf);
            if (at == in || buf[at - 1] != '\r') {
                status = ZV_CLIENT_BAD_REQUEST;
                break;
            }
            int line_end = at - 1;
            if (cs->chunk_phase == ZV_CHUNK_TRAILER) {
                /* trailer fields are read and dropped */
                done = (line_end == in);
                for (int k = in; k < line_end; k++) {
                    unsigned char c = (unsigned char) buf[k];
                    if ((c < 0x20 && c != '\t') || c == 0x7f) {
                        status = ZV_CLIENT_BAD_REQUEST;
                    }
                }
                in = at + 1;
                break;
            }
            long size = 0;
            int k = in;
            for (; k < line_end && isxdigit((unsigned char) buf[k]); k++) {
                char c = buf[k];
                int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                if (size < (1L << 40)) {
                    size = size * 16 + d;
                }
            }
            if (k == in) {
                status = ZV_CLIENT_BAD_REQUEST;
                break;
            }
            /* chunk extensions: BWS ";" ..., read and ignored */
            while (k < line_end && zv_request_is_ows(buf[k])) {
                k++;
            }
            if (k < line_end && buf[k] != ';') {
                status = ZV_CLIENT_BAD_REQUEST;
                break;
            }
            for (; k < line_end; k++) {
                unsigned char c = (unsigned char) buf[k];
                if ((c < 0x20 && c != '\t') || c == 0x7f) {
                    status = ZV_CLIENT_BAD_REQUEST;
                }
            }
            in = at + 1;
            if (size == 0) {
                cs->chunk_phase = ZV_CHUNK_TRAILER;
            }
            else if ((out - start) + size >= config->max_request_size) {
                status = ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE;
            }
            else {
                cs->chunk_left = (int) size;
                cs->chunk_phase = ZV_CHUNK_DATA;
            }
            break;
        }
        case ZV_CHUNK_DATA: {
            int n = len - in < cs->chunk_left ? len - in : cs->chunk_left;
            if (in != out) {
                memmove(buf + out, buf + in, n);
            }
            out += n;
            in += n;
            cs->chunk_left -= n;
            if (cs->chunk_left == 0) {
                cs->chunk_phase = ZV_CHUNK_CRLF;
            }
            break;
        }
        case ZV_CHUNK_CRLF:
            if (buf[in] != '\r' || (len - in >= 2 && buf[in + 1] != '\n')) {
                status = ZV_CLIENT_BAD_REQUEST;
                break;
            }
            if (len - in < 2) {
                goto more;
            }
            in += 2;
            cs->chunk_phase = ZV_CHUNK_SIZE;
            break;
        }
    }
more:
    if (in > out) {
        memmove(buf + out, buf + in, len - in);
        cs->body_length = len - (in - out);
        buf[cs->body_length] = '\0';
    }
    cs->chunk_pos = out;
    if (status) {
        return status;
    }
    return done;
}

/* Request records beyond a session's embedded one (pipelined requests)
 * that the worker keeps for reuse; more are released. */
#define ZV_REQUEST_SPARE_MAX 64

static thread_local struct session_request *zv_request_spare[ZV_REQUEST_SPARE_MAX];
static thread_local int zv_request_spare_n;

/* A record for the next request: the embedded one when it is free. NULL
 * when out of memory. */
static struct session_request *zv_request_new(struct client_session *cs)
{
    struct session_request *sr;
    if (zv_list_is_empty(&cs->request_list) && cs->sr_incoming != &cs->sr_fixed) {
        sr = &cs->sr_fixed;
    }
    else if (zv_request_spare_n > 0) {
        sr = zv_request_spare[--zv_request_spare_n];
    }
    else {
        sr = (struct session_request *) zv_mem_malloc(sizeof(struct session_request));
        if (!sr) {
            return NULL;
        }
    }
    zv_request_init(sr);
    return sr;
}

/* The request, complete up to the offset `next`, joins the list of those
 * to answer. */
static void zv_request_queue(struct client_session *cs, struct session_request *sr, int next)
{
    cs->body_pos_next = next;
    cs->scan_pos = next;
    if (cs->sr_incoming == sr) {
        cs->sr_incoming = NULL;
    }
    zv_list_add(&sr->_head, &cs->request_list);
}

/* The request is answered with `status` and ends the connection: nothing
 * after it is parsed. */
static void zv_request_refuse(struct client_session *cs, struct session_request *sr, int status)
{
    sr->parse_error = status;
    cs->stopped = 1;
    zv_request_queue(cs, sr, cs->body_length);
}

/* Sends "100 Continue" to the request waiting for its body when it asked
 * for it and every request before it is answered. */
static void zv_request_continue(struct client_session *cs)
{
    struct session_request *sr = cs->sr_incoming;
    if (sr && sr->expect_continue == 1 && zv_list_is_empty(&cs->request_list)) {
        sr->expect_continue = 2;
        zv_out_interim(cs, sr, ZV_CONTINUE);
    }
}

int zv_http_pending_request(struct client_session *cs)
{
    while (!cs->stopped) {
        struct session_request *sr = cs->sr_incoming;
        if (!sr) {
            if (cs->body_pos_next >= cs->body_length) {
                break;
            }
            int end = zv_request_scan(cs);
            if (end == 0) {
                break;
            }
            int start = cs->body_pos_next;
            sr = zv_request_new(cs);
            if (!sr) {
                cs->stopped = 1;
                break;
            }
            if (end < 0) {
                sr->method = zv_http_method_get(cs->body + start);
                /* the line that was refused, for the access log (a request
                 * line cut at the size limit is not one) */
                const char *lf = (const char *) memchr(cs->body + start, '\n',
                                                       cs->body_length - start);
                if (lf && end == ZV_SCAN_BAD) {
                    int n = (int) (lf - (cs->body + start));
                    sr->body = zv_ptr_t{ cs->body + start, (uint32_t) (n > 0 && lf[-1] == '\r' ? n - 1 : n) };
                }
                zv_request_refuse(cs, sr, end == ZV_SCAN_LONG_LINE ?
                                  ZV_CLIENT_REQUEST_URI_TOO_LONG : ZV_CLIENT_BAD_REQUEST);
                break;
            }
            zv_request_parse(cs, sr, start, end);
            if (sr->parse_error) {
                zv_request_refuse(cs, sr, sr->parse_error);
                break;
            }
            if (sr->framing == ZV_REQUEST_BODY_NONE) {
                zv_request_queue(cs, sr, end);
                continue;
            }
            cs->sr_incoming = sr;
            cs->chunk_pos = end;
            cs->chunk_left = 0;
            cs->chunk_phase = ZV_CHUNK_SIZE;
        }

        /* the body, as its framing delimits it */
        int start = (int) (sr->body.data - cs->body);
        int body_at = start + (int) sr->body.len + 4;
        if (sr->framing == ZV_REQUEST_BODY_LENGTH) {
            if (cs->body_length - body_at < sr->content_length) {
                break;
            }
            if (sr->content_length > 0) {
                sr->data = zv_ptr_t{ cs->body + body_at, (uint32_t) sr->content_length };
            }
            zv_request_queue(cs, sr, body_at + sr->content_length);
            continue;
        }
        int r = zv_request_dechunk(cs, start);
        if (r == 0) {
            break;
        }
        if (r > 1) {
            zv_request_refuse(cs, sr, r);
            break;
        }
        sr->content_length = cs->chunk_pos - body_at;
        if (sr->content_length > 0) {
            sr->data = zv_ptr_t{ cs->body + body_at, (uint32_t) sr->content_length };
        }
        zv_request_queue(cs, sr, cs->chunk_pos);
    }

    if (!zv_list_is_empty(&cs->request_list)) {
        cs->status = ZV_REQUEST_STATUS_COMPLETED;
        zv_list_del(&cs->_head);
        return 0;
    }
    zv_request_continue(cs);
    return -1;
}

int zv_request_overflow(struct client_session *cs)
{
    int status;
    struct session_request *sr = cs->sr_incoming;
    if (sr) {
        status = ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE;
    }
    else {
        /* no line of the request ended: its request line is the long part */
        status = cs->scan_pos == cs->body_pos_next ? ZV_CLIENT_REQUEST_URI_TOO_LONG
                                                   : ZV_CLIENT_REQUEST_HEADER_TOO_LARGE;
        sr = zv_request_new(cs);
        if (!sr) {
            return -1;
        }
        sr->method = zv_http_method_get(cs->body + cs->body_pos_next);
    }
    zv_request_refuse(cs, sr, status);
    cs->status = ZV_REQUEST_STATUS_COMPLETED;
    zv_list_del(&cs->_head);
    return status;
}

int zv_request_input_left(struct client_session *cs)
{
    if (cs->stopped || cs->sr_incoming || cs->body_pos_next < cs->body_length ||
        (cs->body_size > 0 && cs->body_length >= cs->body_size)) {
        return 1;
    }
    struct zv_list *head;
    zv_list_foreach(head, &cs->request_list) {
        auto *sr = zv_list_entry(head, struct session_request, _head);
        if (sr->bytes_to_send < 0 && !sr->handled_by) {
            return 1;
        }
    }
    return 0;
}

/* ------------------------------------------------------- request records */

void zv_request_init(struct session_request *sr)
{
    /* The field table is not cleared: only its first `length` rows are
     * ever read, and clearing all of them would cost more than the rest of
     * the request's set-up. */
    memset(sr, 0, offsetof(struct session_request, headers_toc));
    sr->headers_toc.length = 0;
    char *after = (char *) &sr->headers_toc + sizeof(sr->headers_toc);
    memset(after, 0, (size_t) ((char *) (sr + 1) - after));
    sr->method = ZV_HTTP_METHOD_UNKNOWN;
    sr->file_info.size = -1;
    sr->bytes_to_send = -1;
    sr->fd_file = -1;
    zv_header_response_reset(&sr->headers);
}

/* Releases the file of a request, through the host's table when it came
 * from there. */
static void zv_request_close_file(struct session_request *sr)
{
    if (sr->fd_file > 0) {
        if (sr->fd_is_fdt == 1) {
            zv_vhost_close(sr);
        }
        else {
            close(sr->fd_file);
        }
    }
    sr->fd_file = -1;
    sr->fd_is_fdt = 0;
}

/* Releases what a record owns, and the record unless it is embedded. */
static void zv_request_release(struct client_session *cs, struct session_request *sr)
{
    zv_out_forget(sr);
    zv_request_close_file(sr);
    if (sr->headers.location) {
        zv_mem_free(sr->headers.location);
        sr->headers.location = NULL;
    }
    if (sr->headers._extra_rows) {
        zv_iov_free(sr->headers._extra_rows);
        sr->headers._extra_rows = NULL;
    }
    if (sr->uri_processed.data && sr->uri_processed.data != sr->uri.data) {
        zv_mem_free(sr->uri_processed.data);
    }
    sr->uri_processed = zv_ptr_t{ NULL, 0 };
    if (sr->real_path.data != sr->real_path_static) {
        zv_mem_free(sr->real_path.data);
    }
    sr->real_path = zv_ptr_t{ NULL, 0 };
    if (sr == &cs->sr_fixed) {
        return;
    }
    if (zv_request_spare_n < ZV_REQUEST_SPARE_MAX) {
        zv_request_spare[zv_request_spare_n++] = sr;
    }
    else {
        zv_mem_free(sr);
    }
}

void zv_request_free(struct client_session *cs, struct session_request *sr)
{
    zv_list_del(&sr->_head);
    zv_request_release(cs, sr);
}

void zv_request_free_list(struct client_session *cs)
{
    struct zv_list *head, *tmp;

    zv_list_foreach_safe(head, tmp, &cs->request_list) {
        zv_request_free(cs, zv_list_entry(head, struct session_request, _head));
    }
}

void zv_request_ka_next(struct client_session *cs)
{
    int shift = cs->body_pos_next;
    int keep = cs->body_length - shift;

    /* Bytes of a following request that arrived with the answered ones are
     * moved to the start of the buffer, with what was parsed of them. */
    if (shift > 0) {
        if (keep > 0) {
            memmove(cs->body, cs->body + shift, keep);
        }
        if (cs->sr_incoming) {
            zv_request_rebase(cs->sr_incoming, cs->body + shift, keep, cs->body);
        }
        cs->scan_pos -= shift;
        cs->chunk_pos -= shift;
    }
    cs->body_length = keep;
    cs->body[keep] = '\0';
    cs->body_pos_next = 0;
    cs->init_time = log_current_utime;
    cs->status = ZV_REQUEST_STATUS_INCOMPLETE;
    zv_list_del(&cs->_head);
    zv_list_add(&cs->_head, cs_incomplete);
    zv_request_timer_arm(cs);
}

/* The request a refusal or a time-out of the connection is answered and
 * logged for: the first one queued, else the session's own record, set up
 * afresh (a request that never parsed has no record of its own). */
static struct session_request *zv_request_first(struct client_session *cs)
{
    if (!zv_list_is_empty(&cs->request_list)) {
        return zv_list_entry(cs->request_list.next, struct session_request, _head);
    }
    struct session_request *sr = &cs->sr_fixed;
    if (cs->sr_incoming == sr) {
        cs->sr_incoming = NULL;
    }
    zv_request_init(sr);
    zv_list_add(&sr->_head, &cs->request_list);
    return sr;
}

void zv_request_premature_close(int http_status, struct client_session *cs)
{
    struct session_request *sr = zv_request_first(cs);
    int socket = cs->socket;

    if (http_status > 0) {
        if (!sr->host_conf) {
            sr->host_conf = zv_request_default_host();
        }
        sr->close_now = 1;
        zv_request_error(http_status, cs, sr);
        zv_plugin_stage_run(ZV_HOOK_STAGE_40, socket, NULL, cs, sr);
    }
    /* No stage 50 here: the caller's -1 makes the worker close the
     * connection, and the close runs stage 50 once for it and removes
     * the session. */
    zv_request_free_list(cs);
}

void zv_request_timed_out(struct client_session *cs)
{
    struct session_request *sr = zv_request_first(cs);
    int socket = cs->socket;

    if (!sr->host_conf) {
        sr->host_conf = zv_request_default_host();
    }
    /* the request line, when it came whole, for the log */
    if (!sr->body.data && cs->body && cs->body_length > 0) {
        const char *eol = (const char *) memchr(cs->body, '\n', (size_t) cs->body_length);
        if (eol) {
            sr->body = zv_ptr_t{ cs->body, (uint32_t) (eol - cs->body + 1) };
        }
    }
    sr->headers.status = ZV_CLIENT_REQUEST_TIMEOUT;
    sr->headers.content_length = 0;
    sr->bytes_to_send = 0;
    sr->close_now = 1;
    zv_plugin_stage_run(ZV_HOOK_STAGE_40, socket, NULL, cs, sr);
    zv_request_free_list(cs);
}

/* ------------------------------------------------------- header table */

int zv_request_header_toc_parse(struct headers_toc *toc, const char *start, int len)
{
    toc->length = 0;
    if (!start || len <= 0 || *start == '\r') {
        return 0;
    }
    const char *end = start + len;
    /* the block ends at its empty line, whatever follows it in the range */
    const char *blank = (const char *) memmem(start, len, "\r\n\r\n", 4);
    if (blank) {
        end = blank + 2;
    }
    /* a range that ends at the CR of its last line takes that line end */
    if (!(len >= 2 && end[-2] == '\r' && end[-1] == '\n') && end[0] == '\r' && end[1] == '\n') {
        end += 2;
    }
    return zv_request_fields(toc, (char *) start, end);
}

zv_ptr_t zv_request_header_get(struct headers_toc *toc, const char *key, int key_len)
{
    if (key_len > 0 && key[key_len - 1] == ':') {
        key_len--;
    }
    for (int i = 0; i < toc->length; i++) {
        struct header_toc_row *row = &toc->rows[i];
        if (row->status == 1 || row->name_len != key_len) {
            continue;
        }
        if (zv_request_name_eq(row->init, key, key_len)) {
            row->status = 1;
            return row->value;
        }
    }
    return zv_ptr_t{ NULL, 0 };
}

/* ------------------------------------------------------- index files */

zv_ptr_t zv_request_index(const char *path, char *buffer, int size)
{
    struct zv_list *head;

    if (!config->index_files) {
        return zv_ptr_t{ NULL, 0 };
    }
    zv_list_foreach(head, config->index_files) {
        struct zv_string_line *entry = zv_list_entry(head, struct zv_string_line, _head);
        int len = snprintf(buffer, size, "%s%s", path, entry->val);
        if (len >= size) {
            zv_print(ZV_WARN, "Path too long, truncated! '%s'", buffer);
            len = size - 1;
        }
        if (access(buffer, F_OK) == 0) {
            return zv_ptr_t{ buffer, (uint32_t) len };
        }
    }
    return zv_ptr_t{ NULL, 0 };
}

/* ------------------------------------------------------- error answers */

long zv_request_set_default_page(char **page, const char *title, zv_ptr_t message,
                                 const char *signature)
{
    unsigned long len = 0;
    char *msg = (char *) zv_mem_malloc(message.len * 6 + 1);
    if (!msg) {
        return -1;
    }

    /* the message may be the request URI: written as text, never as markup */
    char *o = msg;
    for (uint32_t i = 0; i < message.len; i++) {
        const char *entity = NULL;
        switch (message.data[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: break;
        }
        if (entity) {
            size_t n = strlen(entity);
            memcpy(o, entity, n);
            o += n;
        }
        else {
            *o++ = message.data[i];
        }
    }
    *o = '\0';

    *page = NULL;
    char *res = zv_string_build(page, &len, zv_request_page_format, title, msg,
                                signature ? signature : "");
    zv_mem_free(msg);
    if (!res) {
        zv_mem_free(*page);
        *page = NULL;
        return -1;
    }
    return (long) len;
}

/* Sends the host's custom page for the status. Returns 1 when a page was
 * sent (its send result in *result), 0 when there is none to send. */
static int zv_request_custom_page(int http_status, struct client_session *cs,
                                  struct session_request *sr, int *result)
{
    struct zv_list *head;

    if (!sr->host_conf) {
        return 0;
    }
    zv_list_foreach(head, &sr->host_conf->error_pages) {
        struct error_page *ep = zv_list_entry(head, struct error_page, _head);
        if (ep->status != http_status) {
            continue;
        }
        struct file_info finfo;
        if (zv_file_get_info(ep->real_path, &finfo) != 0 || finfo.is_directory) {
            return 0;
        }
        int fd = open(ep->real_path, config->open_flags);
        if (fd < 0) {
            return 0;
        }
        zv_request_close_file(sr);
        sr->file_info = finfo;
        sr->fd_file = fd;
        sr->fd_is_fdt = 0;
        sr->bytes_to_send = (int) finfo.size;
        sr->bytes_offset = 0;
        sr->headers.content_length = finfo.size;
        sr->headers.real_length = finfo.size;
        zv_out_head(cs, sr);
        if (sr->method == ZV_HTTP_METHOD_HEAD || finfo.size == 0) {
            zv_out_end(cs, sr);
            *result = 0;
        }
        else {
            *result = zv_http_send_file(cs, sr);
        }
        return 1;
    }
    return 0;
}

/* Default pages whose text does not name the request, built once per
 * worker, status and host signature and kept. */
#define ZV_REQUEST_KEPT_PAGES 16

struct zv_request_page_slot {
    int status;
    const char *signature;
    char *page;                 /* NULL: the slot is free */
    long len;
};

static thread_local struct zv_request_page_slot zv_request_kept[ZV_REQUEST_KEPT_PAGES];

/* The kept page of the status, built on first use. Returns its length, or
 * -1 when it cannot be built; *kept is 0 when the page could not be kept
 * (the caller releases it). */
static long zv_request_kept_page(int status, const char *title, zv_ptr_t message,
                                 const char *signature, char **page, int *kept)
{
    for (auto &k : zv_request_kept) {
        if (k.page && k.status == status && k.signature == signature) {
            *page = k.page;
            *kept = 1;
            return k.len;
        }
    }
    long len = zv_request_set_default_page(page, title, message, signature);
    *kept = 0;
    if (len < 0) {
        return -1;
    }
    for (auto &k : zv_request_kept) {
        if (!k.page) {
            k = zv_request_page_slot{ status, signature, *page, len };
            *kept = 1;
            break;
        }
    }
    return len;
}

/* Sends an answer of the server's own with its HTML page (`len` bytes;
 * none for HEAD) in one write, or headers only when there is no page
 * (len < 0): then it says no body follows, or a persistent client would
 * wait for one. */
static void zv_request_send_page(struct client_session *cs, struct session_request *sr,
                                 char *page, long len)
{
    struct response_headers *sh = &sr->headers;
    if (len >= 0) {
        sh->content_length = len;
        sh->content_type = zv_ptr_t{ (char *) "text/html\r\n", 11 };
    }
    else {
        sh->content_length = 0;
        sh->content_type = zv_ptr_t{ NULL, 0 };
    }
    zv_out_head(cs, sr);
    if (len >= 0 && sr->method != ZV_HTTP_METHOD_HEAD) {
        zv_out_mem(cs, sr, page, (size_t) len);
    }
    zv_out_end(cs, sr);
}

int zv_request_error(int http_status, struct client_session *cs, struct session_request *sr)
{
    const char *title = NULL;
    zv_ptr_t message = { NULL, 0 };
    static const char not_found[] = "The requested URL was not found on this server.";
    /* the limit is fixed at start-up: the text is written once */
    static thread_local char too_large[96];
    static const char uri_too_long[] = "The requested URL is too long.";
    static const char fields_too_large[] = "The request header fields are too large.";
    static const char expectation[] = "The expectation of the request cannot be met.";
    int fixed = 0;              /* the page does not name the request */
    int result;

    if (sr->headers.sent) {
        /* the answer has begun: no other one can follow it, and the
         * connection cannot go on after it */
        sr->close_now = 1;
        zv_out_end(cs, sr);
        return -1;
    }

    zv_header_set_http_status(sr, http_status);
    /* whatever a content handler had begun, this answer is complete */
    sr->headers.cgi = 0;
    sr->headers.transfer_encoding = ZV_HEADER_TE_NONE;
    /* a range accepted before the failure is no part of the error answer */
    sr->headers.ranges[0] = -1;
    sr->headers.ranges[1] = -1;
    if (sr->headers.location) {
        zv_mem_free(sr->headers.location);
        sr->headers.location = NULL;
    }
    /* header lines a plug-in added belong to the answer it did not give */
    if (sr->headers._extra_rows) {
        zv_iov_free(sr->headers._extra_rows);
        sr->headers._extra_rows = NULL;
    }
    /* The refused body was not read: its bytes would be taken for the next
     * request, so the connection ends with this answer. */
    if (http_status == ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE) {
        sr->close_now = 1;
    }

    if (http_status != ZV_CLIENT_BAD_REQUEST && http_status != ZV_CLIENT_LENGTH_REQUIRED &&
        http_status != ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE &&
        http_status != ZV_CLIENT_REQUEST_URI_TOO_LONG &&
        http_status != ZV_CLIENT_REQUEST_HEADER_TOO_LARGE &&
        zv_request_custom_page(http_status, cs, sr, &result)) {
        return result;
    }

    switch (http_status) {
    case ZV_CLIENT_BAD_REQUEST:
        title = "Bad Request";
        message = sr->uri;
        break;
    case ZV_CLIENT_FORBIDDEN:
        title = "Forbidden";
        message = sr->uri;
        break;
    case ZV_CLIENT_NOT_FOUND:
        title = "Not Found";
        message = zv_ptr_t{ (char *) not_found, sizeof(not_found) - 1 };
        fixed = 1;
        break;
    case ZV_CLIENT_METHOD_NOT_ALLOWED:
        title = "Method Not Allowed";
        message = sr->uri;
        break;
    case ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE:
        title = "Entity too large";
        if (!too_large[0]) {
            snprintf(too_large, sizeof(too_large),
                     "The request is larger than the server limit of %d KiB.",
                     config->max_request_size / 1024);
        }
        message = zv_ptr_t{ too_large, (uint32_t) strlen(too_large) };
        fixed = 1;
        break;
    case ZV_CLIENT_REQUEST_URI_TOO_LONG:
        title = "Request-URI Too Long";
        message = zv_ptr_t{ (char *) uri_too_long, sizeof(uri_too_long) - 1 };
        fixed = 1;
        break;
    case ZV_CLIENT_REQUEST_HEADER_TOO_LARGE:
        title = "Request Header Fields Too Large";
        message = zv_ptr_t{ (char *) fields_too_large, sizeof(fields_too_large) - 1 };
        fixed = 1;
        break;
    case ZV_CLIENT_EXPECTATION_FAILED:
        title = "Expectation Failed";
        message = zv_ptr_t{ (char *) expectation, sizeof(expectation) - 1 };
        fixed = 1;
        break;
    case ZV_SERVER_INTERNAL_ERROR:
        title = "Internal Server Error";
        message = sr->uri;
        break;
    case ZV_SERVER_NOT_IMPLEMENTED:
        title = "Method Not Implemented";
        message = sr->uri;
        break;
    case ZV_SERVER_HTTP_VERSION_UNSUP:
        title = "HTTP Version Not Supported";
        fixed = 1;
        break;
    default:
        break;
    }

    struct response_headers *sh = &sr->headers;
    sh->cgi = 0;
    sh->pconnections_left = 0;
    sh->last_modified = -1;

    char *page = NULL;
    long page_len = -1;
    int kept = 0;
    if (title) {
        const char *signature = sr->host_conf ? sr->host_conf->host_signature : NULL;
        if (fixed) {
            page_len = zv_request_kept_page(http_status, title, message, signature, &page, &kept);
        }
        else {
            page_len = zv_request_set_default_page(&page, title, message, signature);
        }
    }

    /* the page is sent whole, also for a plug-in that answers with it
     * outside the server's own turn on the socket */
    int held = zv_socket_held_fd();
    zv_socket_hold(cs->socket);
    zv_request_send_page(cs, sr, page, page_len);
    if (page_len >= 0 && !kept) {
        zv_mem_free(page);
    }
    zv_socket_hold(held);
    return -1;
}

/* ------------------------------------------------------- processing */

/* Error that ends the connection: answered, then stage 40 and close. */
static int zv_request_abort(int http_status, struct client_session *cs,
                            struct session_request *sr)
{
    sr->keep_alive = 0;
    sr->close_now = 1;
    zv_request_error(http_status, cs, sr);
    return ZV_REQUEST_ABORT;
}

/* A plain HTTP request on a TLS listener whose host does not redirect:
 * a short 400 page that names https, and the connection ends. */
static int zv_request_plain_on_tls(struct client_session *cs, struct session_request *sr)
{
    static const char text[] = "This port speaks HTTPS only: reach it with an https:// "
                               "address instead of http://.";
    sr->keep_alive = 0;
    sr->close_now = 1;
    zv_header_set_http_status(sr, ZV_CLIENT_BAD_REQUEST);
    struct response_headers *sh = &sr->headers;
    sh->pconnections_left = 0;
    sh->last_modified = -1;
    char *page = NULL;
    long len = zv_request_set_default_page(&page, "Bad Request",
                                           zv_ptr_t{ (char *) text, sizeof(text) - 1 },
                                           sr->host_conf ? sr->host_conf->host_signature : NULL);
    zv_request_send_page(cs, sr, page, len);
    zv_mem_free(page);
    return ZV_REQUEST_ABORT;
}

/* 308 to the same target over https on listener `to`. The host is the
 * request's (checked by the parser), else the host's first name. */
static int zv_request_https_redirect(int socket, struct client_session *cs,
                                     struct session_request *sr, const struct zv_listener *to)
{
    char *url = NULL;
    unsigned long len = 0;
    char port[8] = "";
    zv_ptr_t host = sr->host;
    if (!host.data && sr->host_alias) {
        host = zv_ptr_t{ sr->host_alias->name, (uint32_t) sr->host_alias->len };
    }
    if (to->port != 443) {
        snprintf(port, sizeof(port), ":%i", to->port);
    }
    int qlen = sr->query_string.data ? (int) sr->query_string.len : 0;
    zv_string_build(&url, &len, "https://%.*s%s%.*s%s%.*s", (int) host.len,
                    host.data ? host.data : "", port, (int) sr->uri.len, sr->uri.data,
                    qlen > 0 ? "?" : "", qlen, qlen > 0 ? sr->query_string.data : "");
    if (!url) {
        return zv_request_abort(ZV_SERVER_INTERNAL_ERROR, cs, sr);
    }
    struct response_headers *sh = &sr->headers;
    zv_header_redirect(sr, ZV_REDIR_PERMANENT, url);
    /* a plain request on a TLS listener is answered once */
    if (zv_listener_is_clear(socket)) {
        sr->keep_alive = 0;
        sr->close_now = 1;
    }
    else {
        sh->pconnections_left = config->max_keep_alive_request - cs->counter_connections;
    }
    zv_out_head(cs, sr);
    zv_out_end(cs, sr);
    return zv_listener_is_clear(socket) ? ZV_REQUEST_ABORT : ZV_HTTP_DONE;
}

/* A request of a host that redirects to HTTPS, or one that came to a TLS
 * listener in the clear: 1 when it was answered (the result of its
 * answer in *result), 0 when the request goes on (it came over TLS). */
static int zv_request_https_only(int socket, struct client_session *cs,
                                 struct session_request *sr, int clear, int *result)
{
    if (sr->host_conf && sr->host_conf->redirect_https && (clear || !zv_listener_secure(socket))) {
        const struct zv_listener *to = clear ? zv_listener_of(socket) : zv_listener_first_secure();
        if (to && zv_listener_of(socket)) {
            *result = zv_request_https_redirect(socket, cs, sr, to);
            return 1;
        }
    }
    if (clear) {
        *result = zv_request_plain_on_tls(cs, sr);
        return 1;
    }
    return 0;
}

/* Serves one request record from its parse result; returns its final
 * status. */
static int zv_request_process(int socket, struct client_session *cs,
                              struct session_request *sr)
{
    sr->host_conf = zv_request_default_host();
    if (sr->parse_error) {
        return zv_request_abort(sr->parse_error, cs, sr);
    }

    /* decoded path */
    char *decoded = zv_utils_url_decode(sr->uri.data, sr->uri.len);
    if (decoded) {
        /* every decoded escape shortens the text by two bytes */
        uint32_t escapes = 0;
        for (uint32_t i = 0; i < sr->uri.len; i++) {
            if (sr->uri.data[i] == '%' && i + 2 < sr->uri.len) {
                escapes++;
                i += 2;
            }
        }
        sr->uri_processed.data = decoded;
        sr->uri_processed.len = sr->uri.len - 2 * escapes;
    }
    else {
        sr->uri_processed = sr->uri;
    }

    struct host *def = sr->host_conf;
    struct host_alias *def_alias = NULL;
    if (def && !zv_list_is_empty(&def->server_names)) {
        def_alias = zv_list_entry(def->server_names.next, struct host_alias, _head);
    }
    sr->host_alias = def_alias;

    /* "OPTIONS *": what the server offers, no resource */
    if (sr->asterisk) {
        struct response_headers *sh = &sr->headers;
        zv_header_set_http_status(sr, ZV_HTTP_OK);
        sh->allow_methods = zv_http_allow_methods;
        sh->content_length = 0;
        sh->pconnections_left = config->max_keep_alive_request - cs->counter_connections;
        zv_out_head(cs, sr);
        zv_out_end(cs, sr);
        return ZV_HTTP_DONE;
    }

    sr->user_home = 0;
    if (sr->uri_processed.len == 0 || sr->uri_processed.data[0] != '/') {
        return zv_request_error(ZV_CLIENT_BAD_REQUEST, cs, sr);
    }
    /* A decoded NUL would make every path check see a shorter path than the
     * one the range holds. */
    if (memchr(sr->uri_processed.data, '\0', sr->uri_processed.len)) {
        return zv_request_error(ZV_CLIENT_BAD_REQUEST, cs, sr);
    }

    /* virtual host */
    if (!sr->host.data) {
        if (sr->protocol == ZV_HTTP_PROTOCOL_11) {
            return zv_request_error(ZV_CLIENT_BAD_REQUEST, cs, sr);
        }
    }
    else {
        struct host *vhost;
        struct host_alias *alias;
        if (zv_vhost_get(sr->host, &vhost, &alias) == 0) {
            sr->host_conf = vhost;
            sr->host_alias = alias;
        }
        if (sr->host_conf && sr->host_conf->redirect.len > 0) {
            zv_header_set_http_status(sr, ZV_REDIR_MOVED);
            sr->headers.location = zv_ptr_t_to_buf(sr->host_conf->redirect);
            sr->headers.content_length = 0;
            zv_out_head(cs, sr);
            zv_out_end(cs, sr);
            return ZV_HTTP_DONE;
        }
    }

    /* Over a plain connection a host that redirects to HTTPS answers with
     * the same target on the first TLS listener (or on the TLS listener
     * the request came to in the clear). A plain request on a TLS
     * listener gets nothing else. */
    int clear = zv_listener_is_clear(socket);
    if (clear || (sr->host_conf && sr->host_conf->redirect_https)) {
        /* a redirect kept alive ends with ZV_HTTP_DONE (0): the request
         * is answered all the same and goes no further */
        int r;
        if (zv_request_https_only(socket, cs, sr, clear, &r)) {
            return r;
        }
    }

    /* user directories */
    if (config->user_dir && sr->uri_processed.len > 2 && sr->uri_processed.data[1] == '~') {
        if (zv_user_init(cs, sr) != 0) {
            return zv_request_abort(ZV_CLIENT_NOT_FOUND, cs, sr);
        }
    }

    /* A POST or PUT that delimits no body at all has no length. */
    if ((sr->method == ZV_HTTP_METHOD_POST || sr->method == ZV_HTTP_METHOD_PUT) &&
        sr->framing == ZV_REQUEST_BODY_NONE) {
        return zv_request_error(ZV_CLIENT_LENGTH_REQUIRED, cs, sr);
    }

    if (zv_plugin_stage_run(ZV_HOOK_STAGE_20, socket, NULL, cs, sr) ==
        ZV_PLUGIN_RET_CLOSE_CONNECTION) {
        return ZV_REQUEST_ABORT;
    }

    return zv_http_init(cs, sr);
}

/* Answers the records in list order from the first not yet answered. */
static int zv_request_serve(int socket, struct client_session *cs)
{
    struct zv_list *head;
    int r = 0;

    zv_list_foreach(head, &cs->request_list) {
        struct session_request *sr = zv_list_entry(head, struct session_request, _head);

        if (sr->bytes_to_send > 0) {
            r = zv_http_send_file(cs, sr);
        }
        else if (sr->bytes_to_send < 0) {
            cs->counter_connections++;
            r = zv_request_process(socket, cs, sr);
        }
        else {
            /* answered in an earlier call */
            continue;
        }

        if (r > 0) {
            return r;
        }
        /* an answer whose handler gave no end is complete all the same */
        zv_out_end(cs, sr);
        zv_plugin_stage_run(ZV_HOOK_STAGE_40, socket, NULL, cs, sr);
        /* answered: a later call must not answer it again */
        sr->bytes_to_send = 0;
        if (r == ZV_HTTP_CLOSE || sr->parse_error) {
            return -1;
        }
        /* the connection ends with the answer that says so, whatever
         * follows it in the batch */
        if (zv_http_keepalive_check_request(cs, sr) != 0) {
            return -1;
        }
        /* the next answer waits until this one has left */
        if (zv_socket_pending(socket)) {
            return 1;
        }
    }
    return 0;
}

int zv_handler_write(int socket, struct client_session *cs)
{
    if (zv_list_is_empty(&cs->request_list) && zv_http_pending_request(cs) != 0) {
        return 0;
    }

    /* The answers of pipelined requests leave in full segments rather than
     * one small packet each. */
    int batch = cs->request_list.next != cs->request_list.prev && !config->manual_tcp_cork;
    if (batch) {
        zv_socket_set_cork_flag(socket, 1);
    }
    zv_socket_hold(socket);
    int r = zv_request_serve(socket, cs);
    zv_out_flush_staged();
    zv_socket_hold(-1);
    if (batch) {
        zv_socket_set_cork_flag(socket, 0);
    }
    if (r == 0 && zv_socket_pending(socket)) {
        r = 1;
    }
    return r;
}
