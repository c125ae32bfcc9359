/* zv_header: builds the response header block in the thread's header
 * contiguous per-thread buffer from constant and per-thread texts; the
 * output unit (zv_output) writes it. */
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "zv_cache.h"
#include "zv_clock.h"
#include "zv_config.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_iov.h"
#include "zv_output.h"
#include "zv_request.h"
#include "zv_socket.h"
#include "zv_string.h"
#include "zv_utils.h"
#include "zv_vhost.h"

// Turns the response fields of a request into one contiguous run of header text and sends it to
// the client. Setters fill in the status or a redirect, a build step then appends each line
// through a growing cursor, and the send step writes out the result. The text lives in a buffer
// owned by the thread, so a built block stays valid only until the next build on that thread.
// Building also uses up the redirect target and the plug-in rows: both are freed and their
// pointers cleared. The table and prefix texts are constants whose lengths are fixed at compile
// time.
#define ZV_HEADER_PTR(text) { (char *) (text), sizeof(text) - 1 }
// The code is turned into text by the preprocessor, so it must be written as a plain number; a
// named constant would appear by its name. Row 404 becomes "HTTP/1.1 404 Not Found" with its CRLF,
// and the stored length leaves out the terminating NUL.
#define ZV_HEADER_ROW(code, text) { code, ZV_HEADER_PTR("HTTP/1.1 " #code " " text "\r\n") }

/* The common codes first, so that most lookups end at once. */
const struct header_status_response status_response[] = {
    ZV_HEADER_ROW(200, "OK"),
    ZV_HEADER_ROW(404, "Not Found"),
    ZV_HEADER_ROW(100, "Continue"),
    ZV_HEADER_ROW(101, "Switching Protocols"),
    ZV_HEADER_ROW(201, "Created"),
    ZV_HEADER_ROW(202, "Accepted"),
    ZV_HEADER_ROW(203, "Non-Authoritative Information"),
    ZV_HEADER_ROW(204, "No Content"),
    ZV_HEADER_ROW(205, "Reset Content"),
    ZV_HEADER_ROW(206, "Partial Content"),
    ZV_HEADER_ROW(300, "Multiple Choices"),
    ZV_HEADER_ROW(301, "Moved Permanently"),
    ZV_HEADER_ROW(302, "Found"),
    ZV_HEADER_ROW(303, "See Other"),
    ZV_HEADER_ROW(304, "Not Modified"),
    ZV_HEADER_ROW(305, "Use Proxy"),
    ZV_HEADER_ROW(307, "Temporary Redirect"),
    ZV_HEADER_ROW(308, "Permanent Redirect"),
    ZV_HEADER_ROW(400, "Bad Request"),
    ZV_HEADER_ROW(401, "Unauthorized"),
    ZV_HEADER_ROW(402, "Payment Required"),
    ZV_HEADER_ROW(403, "Forbidden"),
    ZV_HEADER_ROW(405, "Method Not Allowed"),
    ZV_HEADER_ROW(406, "Not Acceptable"),
    ZV_HEADER_ROW(407, "Proxy Authentication Required"),
    ZV_HEADER_ROW(408, "Request Timeout"),
    ZV_HEADER_ROW(409, "Conflict"),
    ZV_HEADER_ROW(410, "Gone"),
    ZV_HEADER_ROW(411, "Length Required"),
    ZV_HEADER_ROW(412, "Precondition Failed"),
    ZV_HEADER_ROW(413, "Request Entity Too Large"),
    ZV_HEADER_ROW(414, "Request-URI Too Long"),
    ZV_HEADER_ROW(415, "Unsupported Media Type"),
    ZV_HEADER_ROW(416, "Requested Range Not Satisfiable"),
    ZV_HEADER_ROW(417, "Expectation Failed"),
    ZV_HEADER_ROW(431, "Request Header Fields Too Large"),
    ZV_HEADER_ROW(500, "Internal Server Error"),
    ZV_HEADER_ROW(501, "Not Implemented"),
    ZV_HEADER_ROW(502, "Bad Gateway"),
    ZV_HEADER_ROW(503, "Service Unavailable"),
    ZV_HEADER_ROW(504, "Gateway Timeout"),
    ZV_HEADER_ROW(505, "HTTP Version Not Supported"),
};
const int status_response_len = sizeof(status_response) / sizeof(status_response[0]);

// Texts that end in CRLF are complete lines. The others are only the start of a line, and the
// value put after them must bring the CRLF or have one added.
const zv_ptr_t zv_header_short_date = ZV_HEADER_PTR("Date: ");
const zv_ptr_t zv_header_last_modified = ZV_HEADER_PTR("Last-Modified: ");
const zv_ptr_t zv_header_conn_ka = ZV_HEADER_PTR("Connection: Keep-Alive\r\n");
const zv_ptr_t zv_header_conn_close = ZV_HEADER_PTR("Connection: Close\r\n");
const zv_ptr_t zv_header_short_location = ZV_HEADER_PTR("Location: ");
const zv_ptr_t zv_header_allow = ZV_HEADER_PTR("Allow: ");
const zv_ptr_t zv_header_short_ct = ZV_HEADER_PTR("Content-Type: ");
const zv_ptr_t zv_header_te_chunked = ZV_HEADER_PTR("Transfer-Encoding: Chunked\r\n");
const zv_ptr_t zv_header_content_encoding = ZV_HEADER_PTR("Content-Encoding: ");
const zv_ptr_t zv_header_content_length = ZV_HEADER_PTR("Content-Length: ");
const zv_ptr_t zv_header_accept_ranges = ZV_HEADER_PTR("Accept-Ranges: bytes\r\n");
const zv_ptr_t zv_header_vary_encoding = ZV_HEADER_PTR("Vary: Accept-Encoding\r\n");
const zv_ptr_t zv_header_etag = ZV_HEADER_PTR("ETag: ");

/* Decimal text of a 64-bit length and its CRLF into p (24 bytes). */
static inline __attribute__((always_inline)) void zv_header_length_text(long value, zv_ptr_t *p)
{
    char tmp[24];
    int n = 0;
    // A negative value is written as 0. The digits come out lowest first and are then copied in
    // reverse: 305 is collected as 5, 0, 3 and leaves "305" plus CRLF, length 5. The do loop makes
    // zero yield one digit. A 64-bit long has at most 19 digits, so with CRLF it needs 21 of the
    // 24 bytes.
    unsigned long v = value < 0 ? 0 : (unsigned long) value;
    do {
        tmp[n++] = (char) ('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; i++) {
        p->data[i] = tmp[n - 1 - i];
    }
    p->data[n] = '\r';
    p->data[n + 1] = '\n';
    p->len = (uint32_t) n + 2;
}

// Scans the table from the top. A status without a row, such as 418, gives a NULL data pointer,
// which the caller must test before using the text.
zv_ptr_t zv_header_status_line(int status)
{
    for (int i = 0; i < status_response_len; i++) {
        if (status_response[i].status == status) {
            return status_response[i].response;
        }
    }
    return zv_ptr_t{ NULL, 0 };
}

/* The header block being built: the thread's fixed buffer, or a heap
 * buffer kept for the thread once a block (many plug-in rows) did not fit. */
#define ZV_HEADER_BLOCK_FIXED 4096

static thread_local char zv_header_fixed[ZV_HEADER_BLOCK_FIXED];
// NULL until a block first outgrows the fixed buffer. From then on every build on this thread
// starts in the heap buffer, and its size must be updated together with the pointer.
static thread_local char *zv_header_heap;
static thread_local size_t zv_header_heap_size;

// Write position in the block. len never exceeds size, and data points at either the thread's
// fixed buffer or its heap buffer. The text is not NUL-terminated.
struct zv_header_cursor {
    char *data;
    size_t len;
    size_t size;
    int failed;                 /* 1: a growth failed; the block is unusable */
};

// Makes room for need more bytes by doubling. With size 4096, len 4000 and need 5000, 8192 is
// still short of 9000, so the size becomes 16384. On failure only the failed flag changes, and the
// cursor keeps its old buffer and size.
static void zv_header_grow(struct zv_header_cursor *c, size_t need)
{
    size_t size = c->size * 2;
    while (size < c->len + need) {
        size *= 2;
    }
    // A heap buffer can be resized in place of the old one. The fixed buffer is not from the
    // allocator, so its content has to be copied into a new allocation instead.
    if (c->data == zv_header_heap) {
        char *p = (char *) zv_mem_realloc(zv_header_heap, size);
        if (!p) {
            c->failed = 1;
            return;
        }
        // The thread's pointer must follow the reallocation, since the old address may no longer
        // be valid and the next build starts from this one.
        zv_header_heap = p;
    }
    else {
        char *p = (char *) zv_mem_malloc(size);
        if (!p) {
            c->failed = 1;
            return;
        }
        memcpy(p, c->data, c->len);
        zv_mem_free(zv_header_heap);
        zv_header_heap = p;
    }
    zv_header_heap_size = size;
    c->data = zv_header_heap;
    c->size = size;
}

static inline void zv_header_put(struct zv_header_cursor *c, const char *p, size_t n)
{
    // An exact fit does not grow: 4090 bytes used plus 6 fills 4096. When growth fails the piece
    // is dropped and the flag stays set, so callers can go on appending and test it once at the
    // end.
    if (c->len + n > c->size) {
        zv_header_grow(c, n);
        if (c->failed) {
            return;
        }
    }
    memcpy(c->data + c->len, p, n);
    c->len += n;
}

static inline void zv_header_put_ptr(struct zv_header_cursor *c, zv_ptr_t p)
{
    zv_header_put(c, p.data, p.len);
}

/* Decimal text of a non-negative number and its CRLF. */
static inline __attribute__((always_inline)) void zv_header_put_number(struct zv_header_cursor *c, long value)
{
    char text[24];
    zv_ptr_t p = { text, 0 };
    zv_header_length_text(value, &p);
    zv_header_put(c, p.data, p.len);
}

/* The Content-Range line of a partial answer; nothing when the request
 * named no range. */
static void zv_header_put_range(struct zv_header_cursor *c, struct response_headers *sh)
{
    long total = sh->real_length;
    long first, last;

    // Three forms are handled, here with a total of 1000. 100 and 199 give 100-199/1000; 500 and
    // -1 give 500-999/1000; -1 and 200 mean the last 200 bytes and give 800-999/1000. The reset
    // state, -1 and -1, writes nothing.
    if (sh->ranges[0] >= 0 && sh->ranges[1] >= 0) {
        first = sh->ranges[0];
        last = sh->ranges[1];
    }
    else if (sh->ranges[0] >= 0 && sh->ranges[1] == -1) {
        first = sh->ranges[0];
        last = total - 1;
    }
    else if (sh->ranges[0] == -1 && sh->ranges[1] > 0) {
        first = total - sh->ranges[1];
        last = total - 1;
    }
    else {
        return;
    }
    // Three longs of up to 20 characters plus the fixed text come to at most 85 characters, so the
    // line is never cut and n is its true length.
    char line[96];
    int n = snprintf(line, sizeof(line), "Content-Range: bytes %ld-%ld/%ld\r\n", first, last, total);
    zv_header_put(c, line, (size_t) n);
}

// Appends the lines in a fixed order and describes the result in block, which points into the
// thread's buffer and must not be freed by the caller. Returns -1 if any growth failed, and block
// must not be used then.
int zv_header_build(struct client_session *cs, struct session_request *sr,
                    struct zv_header_block *block)
{
    struct response_headers *sh = &sr->headers;
    struct zv_header_cursor c = { zv_header_fixed, 0, sizeof(zv_header_fixed), 0 };
    zv_ptr_t line;

    if (zv_header_heap) {
        /* a block once this large is likely again on this thread */
        c.data = zv_header_heap;
        c.size = zv_header_heap_size;
    }

    /* status line */
    if (sh->status == ZV_CUSTOM_STATUS) {
        // Copied as it stands, so a custom status has to be a whole status line with its CRLF.
        line = sh->custom_status;
    }
    else {
        /* most answers are 200: the table's first row */
        line = sh->status == ZV_HTTP_OK ? status_response[0].response
                                        : zv_header_status_line(sh->status);
        if (!line.data) {
            /* reported as the sender's fault: its caller set the status;
             * the client still gets a well-formed answer */
            zv_utils_bug("zv_header_send", __FILE_NAME__, __LINE__);
            line = zv_header_status_line(ZV_SERVER_INTERNAL_ERROR);
        }
    }
    zv_header_put_ptr(&c, line);

    if (sr->host_conf) {
        zv_header_put_ptr(&c, sr->host_conf->header_host_signature);
        zv_header_put_ptr(&c, zv_iov_crlf);
    }

    /* the clock's date text carries its own CRLF */
    zv_header_put_ptr(&c, zv_header_short_date);
    zv_header_put_ptr(&c, header_current_time);

    // Zero or a negative time means unknown and leaves the line out. No CRLF is added here, so the
    // converted text has to include it.
    if (sh->last_modified > 0) {
        char text[ZV_UTILS_GMT_SIZE];
        char *p = text;
        int n = zv_utils_utime2gmt(&p, sh->last_modified);
        if (n > 0) {
            zv_header_put_ptr(&c, zv_header_last_modified);
            zv_header_put(&c, text, (size_t) n);
        }
    }

    // A nonzero connection field suppresses these lines. Otherwise a closing connection is always
    // announced, while one kept open is announced only if the request itself carried a Connection
    // value.
    if (sh->connection == 0) {
        if (zv_http_keepalive_check_request(cs, sr) != 0) {
            zv_header_put_ptr(&c, zv_header_conn_close);
        }
        else if (sr->connection.len > 0) {
            // The prefix is read from thread-specific storage and dereferenced untested, so the
            // thread must have set it up before its first build. The number after it is how many
            // requests remain on the connection: a limit of 100 with 30 counted gives 70.
            zv_ptr_t *ka = (zv_ptr_t *) pthread_getspecific(zv_cache_header_ka);
            zv_header_put_ptr(&c, *ka);
            zv_header_put_number(&c, config->max_keep_alive_request - cs->counter_connections);
            zv_header_put_ptr(&c, zv_header_conn_ka);
        }
    }

    if (sh->location) {
        zv_header_put_ptr(&c, zv_header_short_location);
        zv_header_put(&c, sh->location, strlen(sh->location));
        zv_header_put_ptr(&c, zv_iov_crlf);
        /* the block holds it now */
        zv_mem_free(sh->location);
        sh->location = NULL;
    }

    // The allowed methods, the content type and the content encoding are each copied without a
    // line end, so their texts must carry their own CRLF.
    if (sh->allow_methods.len > 0) {
        zv_header_put_ptr(&c, zv_header_allow);
        zv_header_put_ptr(&c, sh->allow_methods);
    }

    if (sh->content_type.len > 0) {
        zv_header_put_ptr(&c, zv_header_short_ct);
        zv_header_put_ptr(&c, sh->content_type);
    }

    // When the request's output does its own framing, neither Transfer-Encoding nor Content-Length
    // is written here. Otherwise the two exclude each other, because the length is skipped for a
    // chunked body.
    int framing = !sr->out_own_framing;
    if (framing && (sh->status < ZV_REDIR_MULTIPLE || sh->status > ZV_REDIR_USE_PROXY) &&
        sh->transfer_encoding == ZV_HEADER_TE_TYPE_CHUNKED) {
        zv_header_put_ptr(&c, zv_header_te_chunked);
    }

    if (sh->content_encoding.len > 0) {
        zv_header_put_ptr(&c, zv_header_content_encoding);
        zv_header_put_ptr(&c, sh->content_encoding);
    }

    if (sh->vary_encoding) {
        zv_header_put_ptr(&c, zv_header_vary_encoding);
    }
    if (sh->etag.len > 0) {
        zv_header_put_ptr(&c, zv_header_etag);
        zv_header_put_ptr(&c, sh->etag);
        zv_header_put_ptr(&c, zv_iov_crlf);
    }
    if (sh->accept_ranges && config->resume) {
        zv_header_put_ptr(&c, zv_header_accept_ranges);
    }

    /* a 304 says nothing of the length of what it stands for (RFC 9110 §8.6) */
    if (framing && sh->content_length >= 0 && sh->transfer_encoding != ZV_HEADER_TE_TYPE_CHUNKED &&
        sh->status != ZV_NOT_MODIFIED) {
        zv_header_put_ptr(&c, zv_header_content_length);
        zv_header_put_number(&c, sh->content_length);
    }

    if (sh->content_length != 0 && config->resume) {
        zv_header_put_range(&c, sh);
    }
    if (sh->status == ZV_CLIENT_REQUESTED_RANGE_NOT_SATISF && sh->unsatisfied_length >= 0) {
        char text[48];
        int n = snprintf(text, sizeof(text), "Content-Range: bytes */%ld\r\n",
                         sh->unsatisfied_length);
        zv_header_put(&c, text, (size_t) n);
    }

    /* rows added by plug-ins, each with its line end */
    size_t rows_at = c.len;
    int had_rows = sh->_extra_rows != NULL;
    if (sh->_extra_rows) {
        struct zv_iov *rows = sh->_extra_rows;
        for (int i = 0; i < rows->iov_idx; i++) {
            zv_header_put(&c, (const char *) rows->io[i].iov_base, rows->io[i].iov_len);
        }
        // The rows have been copied into the block, so they are released here. Clearing the
        // pointer keeps a later build from using freed memory.
        zv_iov_free(rows);
        sh->_extra_rows = NULL;
    }

    // The blank line ends the head. For CGI output it is held back unless breakline is set, which
    // leaves the head open for further lines.
    if (sh->cgi == 0 || sh->breakline == 1) {
        zv_header_put_ptr(&c, zv_iov_crlf);
    }

    sh->sent = 1;
    block->data = c.data;
    block->len = c.len;
    // Without plug-in rows the split point is the end of the block, so the sender's first write
    // covers everything, blank line included.
    block->rows_at = had_rows ? rows_at : c.len;
    return c.failed ? -1 : 0;
}

// Builds the block and passes it to the socket in one or two writes. Returns -1 when the block
// could not be built, in which case nothing of it is sent.
int zv_header_send(int fd, struct client_session *cs, struct session_request *sr)
{
    /* a head waiting in the buffer leaves before it is written over */
    zv_out_flush_staged();
    struct zv_header_block block;
    if (zv_header_build(cs, sr, &block) != 0) {
        zv_print(ZV_ERR, "Out of memory for the header block of socket %i", fd);
        return -1;
    }
    if (config->manual_tcp_cork) {
        zv_socket_set_cork_flag(fd, 1);
    }

    /* the server's lines, then the plug-in rows in a second write (as a
     * plug-in calling this has always seen them go) */
    struct iovec io[1];
    char *none[1];
    struct zv_iov v = { io, none, 0, 0, 1, 0, 0 };
    size_t first = block.rows_at;
    zv_iov_add_entry(&v, (char *) block.data, (int) first, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    // The last argument tells the socket layer whether a second part follows.
    zv_socket_sendv_more(fd, &v, first < block.len);
    if (first < block.len) {
        // The vector has a single slot, so its index and byte total go back to zero before the
        // slot is used for the rows.
        v.iov_idx = 0;
        v.total_len = 0;
        zv_iov_add_entry(&v, (char *) block.data + first, (int) (block.len - first), zv_iov_none,
                         ZV_IOV_NOT_FREE_BUF);
        zv_socket_sendv(fd, &v);
    }
    return 0;
}

void zv_header_set_http_status(struct session_request *sr, int status)
{
    if (!sr) {
        /* a plug-in's mistake: its request has no answer to set */
        zv_print(ZV_ERR, "zv_header_set_http_status: no request for status %i", status);
        return;
    }
    sr->headers.status = status;
}

// Takes ownership of location, which must come from the zv_mem allocator: the next build or
// redirect frees it. It must not be the pointer already stored, since that one is freed first. The
// zero length yields "Content-Length: 0" unless the answer is chunked or frames itself.
void zv_header_redirect(struct session_request *sr, int status, char *location)
{
    struct response_headers *sh = &sr->headers;
    zv_header_set_http_status(sr, status);
    zv_mem_free(sh->location);
    sh->location = location;
    sh->content_length = 0;
    sh->content_type = zv_ptr_t{ NULL, 0 };
}

// Puts the fields back to their unset values before an answer is filled in. Pointers are cleared
// without being freed, so whatever they own must be released beforehand.
void zv_header_response_reset(struct response_headers *header)
{
    header->status = 0;
    header->connection = 0;
    // -1 stands for no known length and omits the Content-Length line, whereas 0 would announce an
    // empty body.
    header->content_length = -1;
    header->cgi = 0;
    header->transfer_encoding = ZV_HEADER_TE_NONE;
    header->ranges[0] = -1;
    header->ranges[1] = -1;
    header->last_modified = -1;
    header->content_type = zv_ptr_t{ NULL, 0 };
    header->content_encoding = zv_ptr_t{ NULL, 0 };
    header->location = NULL;
    header->_extra_rows = NULL;
    header->sent = 0;
    header->etag = zv_ptr_t{ NULL, 0 };
    header->vary_encoding = 0;
    header->accept_ranges = 0;
    header->unsatisfied_length = -1;
}
