/* zv_header: builds the response header block in the thread's header
 * vector from constant and per-thread ranges and writes it with one
 * gathered write. */
#include <cstring>
#include <pthread.h>

#include "zv_cache.h"
#include "zv_clock.h"
#include "zv_config.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_iov.h"
#include "zv_request.h"
#include "zv_socket.h"
#include "zv_string.h"
#include "zv_utils.h"
#include "zv_vhost.h"

#define ZV_HEADER_PTR(text) { (char *) (text), sizeof(text) - 1 }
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
static void zv_header_length_text(long value, zv_ptr_t *p)
{
    char tmp[24];
    int n = 0;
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

zv_ptr_t zv_header_status_line(int status)
{
    for (int i = 0; i < status_response_len; i++) {
        if (status_response[i].status == status) {
            return status_response[i].response;
        }
    }
    return zv_ptr_t{ NULL, 0 };
}

/* The Content-Range line of a partial answer, or NULL when the request
 * named no range. */
static char *zv_header_range_line(struct response_headers *sh, unsigned long *len)
{
    long total = sh->real_length;
    long first, last;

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
        return NULL;
    }

    char *buffer = NULL;
    zv_string_build(&buffer, len, "Content-Range: bytes %ld-%ld/%ld", first, last, total);
    return buffer;
}

/* Fills the thread's header vector with the block of sr, blank line
 * included unless a content handler continues it, and returns the vector. */
static struct zv_iov *zv_header_fill(int fd, struct client_session *cs,
                                     struct session_request *sr)
{
    struct response_headers *sh = &sr->headers;
    struct zv_iov *iov = (struct zv_iov *) pthread_getspecific(zv_cache_iov_header);
    zv_ptr_t line;

    /* status line */
    if (sh->status == ZV_CUSTOM_STATUS) {
        line = sh->custom_status;
    }
    else {
        line = zv_header_status_line(sh->status);
        if (!line.data) {
            /* reported as the sender's fault: its caller set the status */
            zv_utils_bug("zv_header_send", __FILE_NAME__, __LINE__);
        }
    }
    zv_iov_add_entry(iov, line.data, line.len, zv_iov_none, ZV_IOV_NOT_FREE_BUF);

    if (sr->host_conf) {
        zv_iov_add_entry(iov, sr->host_conf->header_host_signature.data,
                         sr->host_conf->header_host_signature.len,
                         zv_iov_crlf, ZV_IOV_NOT_FREE_BUF);
    }

    /* the clock's date text carries its own CRLF */
    zv_iov_add_entry(iov, zv_header_short_date.data, zv_header_short_date.len,
                     zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    zv_iov_add_entry(iov, header_current_time.data, header_current_time.len,
                     zv_iov_none, ZV_IOV_NOT_FREE_BUF);

    if (sh->last_modified > 0) {
        zv_ptr_t *lm = (zv_ptr_t *) pthread_getspecific(zv_cache_header_lm);
        int n = zv_utils_utime2gmt(&lm->data, sh->last_modified);
        if (n > 0) {
            lm->len = n;
            zv_iov_add_entry(iov, zv_header_last_modified.data, zv_header_last_modified.len,
                             zv_iov_none, ZV_IOV_NOT_FREE_BUF);
            zv_iov_add_entry(iov, lm->data, lm->len, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        }
    }

    if (sh->connection == 0) {
        if (zv_http_keepalive_check_request(cs, sr) != 0) {
            zv_iov_add_entry(iov, zv_header_conn_close.data, zv_header_conn_close.len,
                             zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        }
        else if (sr->connection.len > 0) {
            zv_ptr_t *ka = (zv_ptr_t *) pthread_getspecific(zv_cache_header_ka);
            zv_ptr_t *ka_max = (zv_ptr_t *) pthread_getspecific(zv_cache_header_ka_max);
            zv_string_itop(config->max_keep_alive_request - cs->counter_connections, ka_max);
            zv_iov_add_entry(iov, ka->data, ka->len, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
            zv_iov_add_entry(iov, ka_max->data, ka_max->len, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
            zv_iov_add_entry(iov, zv_header_conn_ka.data, zv_header_conn_ka.len,
                             zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        }
    }

    if (sh->location) {
        zv_iov_add_entry(iov, zv_header_short_location.data, zv_header_short_location.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        zv_iov_add_entry(iov, sh->location, (int) strlen(sh->location),
                         zv_iov_crlf, ZV_IOV_FREE_BUF);
        /* the vector releases it once sent */
        sh->location = NULL;
    }

    if (sh->allow_methods.len > 0) {
        zv_iov_add_entry(iov, zv_header_allow.data, zv_header_allow.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        zv_iov_add_entry(iov, sh->allow_methods.data, sh->allow_methods.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    }

    if (sh->content_type.len > 0) {
        zv_iov_add_entry(iov, zv_header_short_ct.data, zv_header_short_ct.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        zv_iov_add_entry(iov, sh->content_type.data, sh->content_type.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    }

    if ((sh->status < ZV_REDIR_MULTIPLE || sh->status > ZV_REDIR_USE_PROXY) &&
        sh->transfer_encoding == ZV_HEADER_TE_TYPE_CHUNKED) {
        zv_iov_add_entry(iov, zv_header_te_chunked.data, zv_header_te_chunked.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    }

    if (sh->content_encoding.len > 0) {
        zv_iov_add_entry(iov, zv_header_content_encoding.data, zv_header_content_encoding.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        zv_iov_add_entry(iov, sh->content_encoding.data, sh->content_encoding.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    }

    if (sh->vary_encoding) {
        zv_iov_add_entry(iov, zv_header_vary_encoding.data, zv_header_vary_encoding.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    }
    if (sh->etag.len > 0) {
        zv_iov_add_entry(iov, zv_header_etag.data, zv_header_etag.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        zv_iov_add_entry(iov, sh->etag.data, sh->etag.len, zv_iov_crlf, ZV_IOV_NOT_FREE_BUF);
    }
    if (sh->accept_ranges && config->resume) {
        zv_iov_add_entry(iov, zv_header_accept_ranges.data, zv_header_accept_ranges.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    }

    /* a 304 says nothing of the length of what it stands for (RFC 9110 §8.6) */
    if (sh->content_length >= 0 && sh->transfer_encoding != ZV_HEADER_TE_TYPE_CHUNKED &&
        sh->status != ZV_NOT_MODIFIED) {
        zv_ptr_t *cl = (zv_ptr_t *) pthread_getspecific(zv_cache_header_cl);
        zv_header_length_text(sh->content_length, cl);
        zv_iov_add_entry(iov, zv_header_content_length.data, zv_header_content_length.len,
                         zv_iov_none, ZV_IOV_NOT_FREE_BUF);
        zv_iov_add_entry(iov, cl->data, cl->len, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    }

    if (sh->content_length != 0 && config->resume) {
        unsigned long len = 0;
        char *range = zv_header_range_line(sh, &len);
        if (range) {
            zv_iov_add_entry(iov, range, (int) len, zv_iov_crlf, ZV_IOV_FREE_BUF);
        }
    }
    if (sh->status == ZV_CLIENT_REQUESTED_RANGE_NOT_SATISF && sh->unsatisfied_length >= 0) {
        char *range = NULL;
        unsigned long len = 0;
        zv_string_build(&range, &len, "Content-Range: bytes */%ld", sh->unsatisfied_length);
        if (range) {
            zv_iov_add_entry(iov, range, (int) len, zv_iov_crlf, ZV_IOV_FREE_BUF);
        }
    }

    if (config->manual_tcp_cork) {
        zv_socket_set_cork_flag(fd, 1);
    }

    if (sh->cgi == 0 || sh->breakline == 1) {
        struct zv_iov *end = sh->_extra_rows ? sh->_extra_rows : iov;
        zv_iov_add_entry(end, zv_iov_crlf.data, zv_iov_crlf.len, zv_iov_none,
                         ZV_IOV_NOT_FREE_BUF);
    }
    return iov;
}

int zv_header_send(int fd, struct client_session *cs, struct session_request *sr)
{
    return zv_header_send_more(fd, cs, sr, 0);
}

int zv_header_send_more(int fd, struct client_session *cs, struct session_request *sr, int more)
{
    struct response_headers *sh = &sr->headers;
    struct zv_iov *iov = zv_header_fill(fd, cs, sr);

    zv_socket_sendv_more(fd, iov, more || sh->_extra_rows);
    if (sh->_extra_rows) {
        zv_socket_sendv_more(fd, sh->_extra_rows, more);
        zv_iov_free(sh->_extra_rows);
        sh->_extra_rows = NULL;
    }

    zv_iov_free_marked(iov);
    sh->sent = 1;
    return 0;
}

long zv_header_send_body(int fd, struct client_session *cs, struct session_request *sr,
                         char *body, int len, long *header_len)
{
    struct response_headers *sh = &sr->headers;
    struct zv_iov *iov = zv_header_fill(fd, cs, sr);

    *header_len = (long) iov->total_len;
    zv_iov_add_entry(iov, body, len, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    long n = zv_socket_sendv(fd, iov);
    zv_iov_free_marked(iov);
    sh->sent = 1;
    return n;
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

void zv_header_response_reset(struct response_headers *header)
{
    header->status = 0;
    header->connection = 0;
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
