/* fcgi_head: the response heads the gateway writes itself, so that a head
 * and the first body bytes leave in one send and an application may give
 * any number of header lines: the server's own lines (Server, Date, the
 * connection's future, decided as the core decides it at the request's
 * end) and the error pages of the gateway's statuses. */
#include "fcgi_head.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "fcgi_log.h"
#include "zv_config.h"
#include "zv_http.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_utils.h"
#include "zv_vhost.h"

/* the response date, rebuilt once a second */
static thread_local time_t fcgi_date_time;
// One copy per thread, so no lock is needed; it starts zeroed, and the empty first byte makes the
// first call in a thread build the date.
static thread_local char fcgi_date[ZV_UTILS_GMT_SIZE];

int fcgi_text_add(struct fcgi_text *t, const char *s, size_t n)
{
    // The size doubles from 1024 until the bytes fit: with len 1000 and n 1500, 2500 bytes are
    // needed and 1024 becomes 4096.
    if (t->len + n > t->size) {
        size_t size = t->size ? t->size : 1024;
        while (size < t->len + n) {
            size *= 2;
        }
        void *q = zv_api->mem_realloc(t->p, size);
        // On failure p, len and size stay as they were, so the owner still releases p as usual.
        if (!q) {
            return -1;
        }
        t->p = (char *) q;
        t->size = size;
    }
    memcpy(t->p + t->len, s, n);
    t->len += n;
    return 0;
}

int fcgi_text_number(struct fcgi_text *t, unsigned long n)
{
    // Digits are filled in from the end: 502 leaves i at 21 and three bytes to append. The do loop
    // gives 0 its one digit, and 24 bytes hold the 20 digits of the largest 64-bit value.
    char tmp[24];
    int i = (int) sizeof(tmp);
    do {
        tmp[--i] = (char) ('0' + n % 10);
        n /= 10;
    } while (n > 0);
    return fcgi_text_add(t, tmp + i, sizeof(tmp) - (size_t) i);
}

int fcgi_client_keeps(struct client_session *cs, struct session_request *sr)
{
    struct server_config *c = zv_api->config;
    if (!c->keep_alive || !sr->keep_alive || sr->close_now) {
        return -1;
    }
    // For HTTP/1.0 and older the connection stays only if sr->connection is set and the length is
    // known, as without a length only the close would mark the body's end.
    if (sr->protocol <= ZV_HTTP_PROTOCOL_10 &&
        (sr->connection.len == 0 || sr->headers.content_length < 0)) {
        return -1;
    }
    return cs->counter_connections >= c->max_keep_alive_request ? -1 : 0;
}

int fcgi_head_common(struct fcgi_text *t, struct client_session *cs, struct session_request *sr)
{
    struct host *host = sr->host_conf;
    // Results are gathered with |=, so one failed append makes rc non-zero though later appends
    // still run; the text may then have a gap and must not be sent.
    int rc = 0;

    if (host && host->header_host_signature.len > 0) {
        rc |= fcgi_text_add(t, host->header_host_signature.data, host->header_host_signature.len);
        rc |= FCGI_TEXT_CONST(t, "\r\n");
    }
    time_t now = zv_api->time_now_unix();
    if (now != fcgi_date_time || fcgi_date[0] == '\0') {
        char *p = fcgi_date;
        // The second is noted only after a conversion of full length; otherwise the next call
        // tries again.
        if (zv_api->time_to_gmt(&p, now) == ZV_UTILS_GMT_LEN) {
            fcgi_date_time = now;
        }
    }
    rc |= FCGI_TEXT_CONST(t, "Date: ");
    rc |= fcgi_text_add(t, fcgi_date, ZV_UTILS_GMT_LEN);
    if (fcgi_client_keeps(cs, sr) != 0) {
        sr->close_now = 1;
        rc |= FCGI_TEXT_CONST(t, "Connection: Close\r\n");
    }
    else if (sr->connection.len > 0) {
        // Reached only when the connection is kept, so counter_connections is below the maximum
        // and the difference is at least 1: 100 allowed and 3 counted give max=97.
        struct server_config *c = zv_api->config;
        rc |= FCGI_TEXT_CONST(t, "Keep-Alive: timeout=");
        rc |= fcgi_text_number(t, (unsigned long) c->keep_alive_timeout);
        rc |= FCGI_TEXT_CONST(t, ", max=");
        rc |= fcgi_text_number(t, (unsigned long) (c->max_keep_alive_request -
                                                   cs->counter_connections));
        rc |= FCGI_TEXT_CONST(t, "\r\nConnection: Keep-Alive\r\n");
    }
    return rc;
}

int fcgi_head_own_line(const char *name, size_t len)
{
    static const char *own[] = { "Connection", "Transfer-Encoding", "Date", "Server",
                                 "Keep-Alive", "Content-Length", "Status" };
    for (const char *o : own) {
        // The length is compared first, so name needs no closing zero and a longer name such as
        // Dates does not match Date; case is ignored.
        if (strlen(o) == len && strncasecmp(name, o, len) == 0) {
            return 1;
        }
    }
    return 0;
}

int fcgi_head_host_has_page(struct session_request *sr, int status)
{
    struct zv_list *head;
    if (!sr->host_conf) {
        return 0;
    }
    zv_list_foreach(head, &sr->host_conf->error_pages) {
        struct error_page *ep = zv_list_entry(head, struct error_page, _head);
        if (ep->status == status) {
            return 1;
        }
    }
    return 0;
}

int fcgi_head_error_page(struct fcgi_text *t, struct client_session *cs,
                         struct session_request *sr, int status, int head_only)
{
    const char *title, *message;
    switch (status) {
    case 502:
        title = "Bad Gateway";
        message = "The application behind this server failed or could not be reached.";
        break;
    case 503:
        title = "Service Unavailable";
        message = "The application behind this server is busy; please try again.";
        break;
    case 504:
        title = "Gateway Timeout";
        message = "The application behind this server did not answer in time.";
        break;
    default:
        title = "Internal Server Error";
        message = "The server could not pass the request to the application.";
        // The status is changed too, so that the status line, the title and sr->headers.status
        // agree.
        status = 500;
        break;
    }
    const char *sig = sr->host_conf && sr->host_conf->host_signature ? sr->host_conf->host_signature : "";
    char *page = NULL;
    long page_len = zv_api->default_page(&page, title,
                                         zv_ptr_t{ (char *) message, (uint32_t) strlen(message) },
                                         sig);
    // A failed page still gets a complete head, with Content-Length: 0 and no body.
    if (page_len < 0) {
        page_len = 0;
    }
    int rc = 0;
    // Both are set before fcgi_head_common, whose keep-alive decision reads the content length.
    sr->headers.status = status;
    sr->headers.content_length = page_len;
    rc |= FCGI_TEXT_CONST(t, "HTTP/1.1 ");
    rc |= fcgi_text_number(t, (unsigned long) status);
    rc |= FCGI_TEXT_CONST(t, " ");
    rc |= fcgi_text_add(t, title, strlen(title));
    rc |= FCGI_TEXT_CONST(t, "\r\n");
    rc |= fcgi_head_common(t, cs, sr);
    rc |= FCGI_TEXT_CONST(t, "Content-Type: text/html\r\nContent-Length: ");
    rc |= fcgi_text_number(t, (unsigned long) page_len);
    rc |= FCGI_TEXT_CONST(t, "\r\n\r\n");
    // With head_only the head still gives the length the page would have.
    if (!head_only && page_len > 0) {
        rc |= fcgi_text_add(t, page, (size_t) page_len);
    }
    zv_api->mem_free(page);
    return rc ? -1 : 0;
}
