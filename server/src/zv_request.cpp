/* zv_request: client sessions and their receive buffers, the detection of a
 * complete request, the cutting of the buffer into pipelined requests, the
 * request-line and header parsing, the virtual-host choice, and the error
 * answers with their built-in pages. */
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
#include "zv_method.h"
#include "zv_plugin.h"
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

/* Offset of the first "\r\n\r\n" in the `len` bytes at `buf`, or -1. */
static int zv_request_find_endblock(const char *buf, int len)
{
    if (len < 4) {
        return -1;
    }
    const char *p = (const char *) memmem(buf, len, "\r\n\r\n", 4);
    return p ? (int) (p - buf) : -1;
}

/* 1 when `word` occurs in the range, ignoring case. */
static int zv_request_range_has(zv_ptr_t range, const char *word)
{
    int wlen = (int) strlen(word);
    for (int i = 0; i + wlen <= (int) range.len; i++) {
        if (strncasecmp(range.data + i, word, wlen) == 0) {
            return 1;
        }
    }
    return 0;
}

/* ---------------------------------------------------------------- sessions */

struct client_session *zv_session_create(int socket, struct sched_list_node *sched)
{
    struct sched_connection *conx = zv_sched_get_connection(sched, socket);
    if (!conx) {
        return NULL;
    }

    /* Not zero-filled: the embedded buffer is only written as bytes arrive,
     * and the embedded request record is initialised when it is cut. */
    auto *cs = (struct client_session *) zv_mem_malloc(sizeof(struct client_session));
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
    cs->body_pos_end = -1;
    cs->body_pos_next = 0;
    cs->first_method = ZV_HTTP_METHOD_UNKNOWN;
    zv_list_init(&cs->request_list);

    zv_list_add(&cs->_head, cs_incomplete);

    struct rb_node **link = &cs_list->rb_node;
    struct rb_node *parent = NULL;
    while (*link) {
        parent = *link;
        struct client_session *entry = rb_entry(parent, struct client_session, _rb_head);
        link = (socket < entry->socket) ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&cs->_rb_head, parent, link);
    rb_insert_color(&cs->_rb_head, cs_list);
    return cs;
}

/* The session of the socket as it is in the tree (idle or not), or NULL. */
static struct client_session *zv_session_find(int socket)
{
    if (!cs_list) {
        return NULL;
    }
    struct rb_node *node = cs_list->rb_node;
    while (node) {
        struct client_session *cs = rb_entry(node, struct client_session, _rb_head);
        if (socket < cs->socket) {
            node = node->rb_left;
        }
        else if (socket > cs->socket) {
            node = node->rb_right;
        }
        else {
            return cs;
        }
    }
    return NULL;
}

/* An idle keep-alive connection keeps only the head of its session, up to
 * the receive buffer, with `body` NULL: a few dozen bytes instead of the
 * buffer and the embedded request. */
#define ZV_SESSION_IDLE_SIZE offsetof(struct client_session, body_fixed)

/* Gives `to` the place of `from` in the thread's tree and incomplete list,
 * with the head fields copied. Both have no request records. */
static void zv_session_move(struct client_session *from, struct client_session *to)
{
    memcpy(to, from, ZV_SESSION_IDLE_SIZE);
    rb_replace_node(&from->_rb_head, &to->_rb_head, cs_list);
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
    if (cs->body_length != 0 || !zv_list_is_empty(&cs->request_list)) {
        return;
    }
    auto *idle = (struct client_session *) zv_mem_malloc(ZV_SESSION_IDLE_SIZE);
    if (!idle) {
        return;
    }
    zv_session_move(cs, idle);
    idle->body = NULL;
    idle->body_size = 0;
    if (cs->body != cs->body_fixed) {
        zv_mem_free(cs->body);
    }
    zv_mem_free(cs);
}

struct client_session *zv_session_get(int socket)
{
    struct client_session *idle = zv_session_find(socket);
    if (!idle || idle->body) {
        return idle;
    }

    /* an idle session becomes whole again for its next request */
    auto *cs = (struct client_session *) zv_mem_malloc(sizeof(struct client_session));
    if (!cs) {
        rb_erase(&idle->_rb_head, cs_list);
        zv_list_del(&idle->_head);
        zv_mem_free(idle);
        return NULL;
    }
    zv_session_move(idle, cs);
    cs->body = cs->body_fixed;
    cs->body_size = ZV_REQUEST_CHUNK;
    cs->body_fixed[0] = '\0';
    zv_mem_free(idle);
    return cs;
}

void zv_session_remove(int socket)
{
    struct client_session *cs = zv_session_find(socket);
    if (!cs) {
        return;
    }
    rb_erase(&cs->_rb_head, cs_list);
    if (cs->body && cs->body != cs->body_fixed) {
        zv_mem_free(cs->body);
    }
    /* an unlinked node points to itself, so this is safe either way */
    zv_list_del(&cs->_head);
    zv_mem_free(cs);
}

/* ------------------------------------------------------------ reading */

int zv_handler_read(int socket, struct client_session *cs)
{
    int available = cs->body_size - cs->body_length;

    if (available <= 0) {
        int new_size = cs->body_size + ZV_REQUEST_CHUNK;
        if (new_size >= config->max_request_size) {
            zv_request_premature_close(ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE, cs);
            return -1;
        }
        char *tmp;
        if (cs->body == cs->body_fixed) {
            tmp = (char *) zv_mem_malloc(new_size + 1);
            if (tmp) {
                memcpy(tmp, cs->body_fixed, cs->body_length);
            }
        }
        else {
            tmp = (char *) zv_mem_realloc(cs->body, new_size + 1);
        }
        if (!tmp) {
            zv_request_premature_close(ZV_SERVER_INTERNAL_ERROR, cs);
            return -1;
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
        zv_session_remove(socket);
        return -1;
    }
    if (bytes == 0) {
        zv_session_remove(socket);
        return -1;
    }

    cs->body_length += bytes;
    cs->body[cs->body_length] = '\0';
    return bytes;
}

static void zv_request_completed(struct client_session *cs)
{
    cs->status = ZV_REQUEST_STATUS_COMPLETED;
    zv_list_del(&cs->_head);
}

int zv_http_pending_request(struct client_session *cs)
{
    if (cs->body_length < 4) {
        return -1;
    }

    if (cs->body_pos_end < 0) {
        if (memcmp(cs->body + cs->body_length - 4, "\r\n\r\n", 4) == 0) {
            cs->body_pos_end = cs->body_length - 4;
        }
        else {
            int pos = zv_request_find_endblock(cs->body, cs->body_length);
            if (pos < 0) {
                return -1;
            }
            cs->body_pos_end = pos;
        }
    }

    if (cs->first_method == ZV_HTTP_METHOD_UNKNOWN) {
        cs->first_method = zv_http_method_get(cs->body);
    }

    if (cs->first_method != ZV_HTTP_METHOD_POST && cs->first_method != ZV_HTTP_METHOD_PUT) {
        zv_request_completed(cs);
        return 0;
    }

    /* A body may itself end in a blank line: the header block of a POST or
     * PUT ends at the first "\r\n\r\n", never at the end of the bytes. */
    int first = zv_request_find_endblock(cs->body, cs->body_length);
    if (first >= 0) {
        cs->body_pos_end = first;
    }
    if (cs->body_pos_end <= 0) {
        return -1;
    }

    int received = cs->body_length - cs->body_pos_end - 4;
    long declared = zv_method_validate_content_length(cs->body, received);
    if (declared >= config->max_request_size) {
        /* answered 413 once parsed */
        return 0;
    }
    if (received <= 0) {
        if (declared <= 0) {
            zv_request_completed(cs);
            return 0;
        }
        return -1;
    }
    if (received >= declared) {
        zv_request_completed(cs);
        return 0;
    }
    return -1;
}

/* ------------------------------------------------------- request records */

void zv_request_init(struct session_request *sr)
{
    memset(sr, 0, sizeof(*sr));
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

void zv_request_free_list(struct client_session *cs)
{
    struct zv_list *head, *tmp;

    zv_list_foreach_safe(head, tmp, &cs->request_list) {
        struct session_request *sr = zv_list_entry(head, struct session_request, _head);
        zv_list_del(&sr->_head);
        zv_request_close_file(sr);
        if (sr->headers.location) {
            zv_mem_free(sr->headers.location);
            sr->headers.location = NULL;
        }
        if (sr->headers._extra_rows) {
            zv_iov_free(sr->headers._extra_rows);
            sr->headers._extra_rows = NULL;
        }
        if (sr->uri_processed.data != sr->uri.data) {
            zv_mem_free(sr->uri_processed.data);
        }
        if (sr->real_path.data != sr->real_path_static) {
            zv_mem_free(sr->real_path.data);
        }
        if (sr != &cs->sr_fixed) {
            zv_mem_free(sr);
        }
    }
}

void zv_request_ka_next(struct client_session *cs)
{
    int keep = 0;

    /* Bytes of a following request that arrived with the answered ones are
     * moved to the start of the buffer. */
    if (cs->body_pos_next > 0 && cs->body_pos_next < cs->body_length) {
        keep = cs->body_length - cs->body_pos_next;
        memmove(cs->body, cs->body + cs->body_pos_next, keep);
    }
    cs->body_length = keep;
    cs->body[keep] = '\0';
    cs->body_pos_next = 0;
    cs->first_method = ZV_HTTP_METHOD_UNKNOWN;
    cs->counter_connections++;
    cs->init_time = log_current_utime;
    cs->body_pos_end = -1;
    cs->status = ZV_REQUEST_STATUS_INCOMPLETE;
    zv_list_del(&cs->_head);
    zv_list_add(&cs->_head, cs_incomplete);
}

void zv_request_premature_close(int http_status, struct client_session *cs)
{
    struct session_request *sr;
    int socket = cs->socket;

    if (zv_list_is_empty(&cs->request_list)) {
        sr = &cs->sr_fixed;
        zv_request_init(sr);
        zv_list_add(&sr->_head, &cs->request_list);
    }
    else {
        sr = zv_list_entry(cs->request_list.next, struct session_request, _head);
    }

    if (http_status > 0) {
        if (!sr->host_conf) {
            sr->host_conf = zv_request_default_host();
        }
        zv_request_error(http_status, cs, sr);
        zv_plugin_stage_run(ZV_HOOK_STAGE_40, socket, NULL, cs, sr);
    }
    /* No stage 50 here: the caller's -1 makes the worker close the
     * connection, and the close runs stage 50 once for it. */
    zv_request_free_list(cs);
    zv_session_remove(socket);
}

/* ------------------------------------------------------- header table */

int zv_request_header_toc_parse(struct headers_toc *toc, const char *start, int len)
{
    toc->length = 0;
    if (!start || len <= 0 || *start == '\r') {
        return 0;
    }

    const char *end = start + len;
    const char *p = start;
    while (toc->length < ZV_HEADERS_TOC_LEN) {
        const char *colon = NULL;
        const char *q = p;
        while (*q != '\r') {
            if (*q == '\0') {
                return -1;
            }
            if (*q == ':' && !colon) {
                colon = q;
            }
            q++;
        }
        if (q[1] != '\n') {
            return -1;
        }
        if (!colon) {
            /* a line cut by the end of the range is not a header line */
            if (q == end) {
                return toc->length;
            }
            return -1;
        }
        if (colon[1] != ' ' || q == colon + 2) {
            return -1;
        }

        struct header_toc_row *row = &toc->rows[toc->length++];
        row->init = (char *) p;
        row->end = (char *) q;
        row->status = 0;

        p = q + 2;
        if (p >= end || *p == '\r') {
            break;
        }
    }
    return toc->length;
}

zv_ptr_t zv_request_header_get(struct headers_toc *toc, const char *key, int key_len)
{
    for (int i = 0; i < toc->length; i++) {
        struct header_toc_row *row = &toc->rows[i];
        if (row->status == 1) {
            continue;
        }
        if (strncasecmp(row->init, key, key_len) == 0) {
            row->status = 1;
            char *value = row->init + key_len + 1;
            return zv_ptr_t{ value, (uint32_t) (row->end - value) };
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
        zv_header_send(cs->socket, cs, sr);
        if (sr->method == ZV_HTTP_METHOD_HEAD || finfo.size == 0) {
            *result = 0;
        }
        else {
            *result = zv_http_send_file(cs, sr);
        }
        return 1;
    }
    return 0;
}

int zv_request_error(int http_status, struct client_session *cs, struct session_request *sr)
{
    const char *title = NULL;
    zv_ptr_t message = { NULL, 0 };
    static const char not_found[] = "The requested URL was not found on this server.";
    static const char too_large[] = "The request entity is too large.";
    int result;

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
        break;
    case ZV_CLIENT_METHOD_NOT_ALLOWED:
        title = "Method Not Allowed";
        message = sr->uri;
        break;
    case ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE:
        title = "Entity too large";
        message = zv_ptr_t{ (char *) too_large, sizeof(too_large) - 1 };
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
    if (title) {
        const char *signature = sr->host_conf ? sr->host_conf->host_signature : NULL;
        page_len = zv_request_set_default_page(&page, title, message, signature);
    }

    if (page_len >= 0) {
        sh->content_length = page_len;
        sh->content_type = zv_ptr_t{ (char *) "text/html\r\n", 11 };
        zv_header_send(cs->socket, cs, sr);
        if (sr->method != ZV_HTTP_METHOD_HEAD) {
            zv_socket_send(cs->socket, page, page_len);
        }
        zv_mem_free(page);
    }
    else {
        /* no body follows: say so, or a persistent client would wait for one */
        sh->content_length = 0;
        sh->content_type = zv_ptr_t{ NULL, 0 };
        zv_header_send(cs->socket, cs, sr);
    }

    if (config->manual_tcp_cork) {
        zv_socket_set_cork_flag(cs->socket, 0);
    }
    return -1;
}

/* ------------------------------------------------------- processing */

/* Error that ends the connection: answered, then stage 40 and close. */
static int zv_request_abort(int http_status, struct client_session *cs,
                            struct session_request *sr)
{
    zv_request_error(http_status, cs, sr);
    return ZV_REQUEST_ABORT;
}

/* Parses and serves one request record; returns its final status. */
static int zv_request_process(int socket, struct client_session *cs,
                              struct session_request *sr)
{
    char *block = sr->body.data;
    int block_len = (int) sr->body.len;

    sr->host_conf = zv_request_default_host();
    sr->method_p = zv_http_method_check_str(sr->method);

    /* Request line. The searches may run past the block into its blank
     * line, which always follows it in the buffer. */
    char *sp = strchr(block, ' ');
    if (!sp) {
        return zv_request_abort(ZV_CLIENT_BAD_REQUEST, cs, sr);
    }
    int uri_init = (int) (sp - block) + 1;
    char *nl = strchr(block, '\n');
    if (!nl) {
        return zv_request_abort(ZV_CLIENT_BAD_REQUEST, cs, sr);
    }
    int nl_pos = (int) (nl - block);
    int r = -1;
    for (int i = nl_pos - 1; i >= 0; i--) {
        if (block[i] == ' ') {
            r = i;
            break;
        }
    }
    if (r <= 1 || uri_init > r - 1) {
        return zv_request_abort(ZV_CLIENT_BAD_REQUEST, cs, sr);
    }

    /* query string */
    int uri_end = r;
    char *qm = (char *) memchr(block + uri_init, '?', r - uri_init + 1);
    if (qm) {
        int q = (int) (qm - block);
        if (q - uri_init > 0 && q < r) {
            sr->query_string = zv_ptr_t_create(block, q + 1, r);
            uri_end = q;
        }
    }
    sr->uri = zv_ptr_t_create(block, uri_init, uri_end);

    /* protocol: up to the CR of the line end */
    int proto_len = nl_pos - 1 - (r + 1);
    if (proto_len <= 0) {
        return zv_request_abort(ZV_CLIENT_BAD_REQUEST, cs, sr);
    }
    sr->protocol = zv_http_protocol_check(block + r + 1, proto_len);
    sr->protocol_p = zv_http_protocol_check_str(sr->protocol);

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

    /* header table */
    if (zv_request_header_toc_parse(&sr->headers_toc, nl + 1, block_len - (nl_pos + 1)) < 0) {
        return zv_request_abort(ZV_CLIENT_BAD_REQUEST, cs, sr);
    }

    /* Host, with an optional port */
    zv_ptr_t host = zv_request_header_get(&sr->headers_toc, zv_rh_host.data, zv_rh_host.len);
    if (host.data) {
        int colon = -1;
        for (int i = (int) host.len - 1; i >= 0; i--) {
            if (host.data[i] == ':') {
                colon = i;
                break;
            }
            /* the colons of a bracketed IPv6 address are no port separator */
            if (host.data[i] == ']' && host.data[0] == '[') {
                break;
            }
        }
        if (colon >= 0) {
            int plen = (int) host.len - colon - 1;
            int port = 0;
            if (plen < 1 || plen > 5) {
                return zv_request_abort(ZV_CLIENT_BAD_REQUEST, cs, sr);
            }
            for (int i = 0; i < plen; i++) {
                char c = host.data[colon + 1 + i];
                if (c < '0' || c > '9') {
                    return zv_request_abort(ZV_CLIENT_BAD_REQUEST, cs, sr);
                }
                port = port * 10 + (c - '0');
            }
            if (port == 0) {
                return zv_request_abort(ZV_CLIENT_BAD_REQUEST, cs, sr);
            }
            sr->host = zv_ptr_t{ host.data, (uint32_t) colon };
            sr->port = port;
        }
        else {
            sr->host = host;
            sr->port = config->standard_port;
        }
    }

    sr->connection = zv_request_header_get(&sr->headers_toc, zv_rh_connection.data,
                                           zv_rh_connection.len);
    sr->range = zv_request_header_get(&sr->headers_toc, zv_rh_range.data, zv_rh_range.len);
    sr->if_modified_since = zv_request_header_get(&sr->headers_toc,
                                                  zv_rh_if_modified_since.data,
                                                  zv_rh_if_modified_since.len);

    /* keep-alive */
    if (sr->protocol == ZV_HTTP_PROTOCOL_10) {
        sr->keep_alive = 0;
        sr->close_now = 1;
    }
    else if (sr->protocol == ZV_HTTP_PROTOCOL_11) {
        sr->keep_alive = 1;
        sr->close_now = 0;
    }
    if (sr->connection.data) {
        if (zv_request_range_has(sr->connection, "Keep-Alive")) {
            sr->keep_alive = 1;
            sr->close_now = 0;
        }
        else if (zv_request_range_has(sr->connection, "Close")) {
            sr->keep_alive = 0;
            sr->close_now = 1;
        }
        else {
            sr->connection.len = 0;
        }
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
    struct host *def = sr->host_conf;
    struct host_alias *def_alias = NULL;
    if (def && !zv_list_is_empty(&def->server_names)) {
        def_alias = zv_list_entry(def->server_names.next, struct host_alias, _head);
    }
    if (!host.data) {
        if (sr->protocol == ZV_HTTP_PROTOCOL_11) {
            return zv_request_error(ZV_CLIENT_BAD_REQUEST, cs, sr);
        }
        if (sr->protocol == ZV_HTTP_PROTOCOL_UNKNOWN) {
            return zv_request_abort(ZV_SERVER_HTTP_VERSION_UNSUP, cs, sr);
        }
        sr->host_alias = def_alias;
    }
    else {
        if (sr->protocol == ZV_HTTP_PROTOCOL_UNKNOWN) {
            return zv_request_abort(ZV_SERVER_HTTP_VERSION_UNSUP, cs, sr);
        }
        sr->host_alias = def_alias;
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
            zv_header_send(socket, cs, sr);
            if (config->manual_tcp_cork) {
                zv_socket_set_cork_flag(socket, 0);
            }
            return ZV_HTTP_DONE;
        }
    }

    /* user directories */
    if (config->user_dir && sr->uri_processed.len > 2 && sr->uri_processed.data[1] == '~') {
        if (zv_user_init(cs, sr) != 0) {
            return zv_request_abort(ZV_CLIENT_NOT_FOUND, cs, sr);
        }
    }

    if (sr->method == ZV_HTTP_METHOD_POST || sr->method == ZV_HTTP_METHOD_PUT) {
        int ret = zv_method_parse_data(cs, sr);
        if (ret != 0) {
            return ret;
        }
    }

    if (zv_plugin_stage_run(ZV_HOOK_STAGE_20, socket, NULL, cs, sr) ==
        ZV_PLUGIN_RET_CLOSE_CONNECTION) {
        return ZV_REQUEST_ABORT;
    }

    return zv_http_init(cs, sr);
}

/* Cuts the received bytes into request records: every complete header
 * block is one request, and a POST or PUT takes the rest of the buffer as
 * its body. Returns the records made, 0 when there is nothing to cut, or
 * -1 (the connection closes). */
static int zv_request_cut(struct client_session *cs)
{
    int i = 0;
    int count = 0;

    if (cs->body_pos_end < 0) {
        return 0;
    }
    while (i < cs->body_length) {
        int off = zv_request_find_endblock(cs->body + i, cs->body_length - i);
        if (off < 0) {
            break;
        }
        int end = i + off;

        struct session_request *sr;
        if (count == 0) {
            sr = &cs->sr_fixed;
        }
        else {
            sr = (struct session_request *) zv_mem_malloc(sizeof(struct session_request));
            if (!sr) {
                return -1;
            }
        }
        zv_request_init(sr);
        sr->body = zv_ptr_t{ cs->body + i, (uint32_t) (end - i) };
        sr->method = (i == 0) ? cs->first_method : zv_http_method_get(cs->body + i);
        zv_list_add(&sr->_head, &cs->request_list);
        count++;

        if (sr->method == ZV_HTTP_METHOD_POST || sr->method == ZV_HTTP_METHOD_PUT) {
            if (sr->method == ZV_HTTP_METHOD_POST) {
                sr->data = zv_ptr_t{ cs->body + end + 4, (uint32_t) (cs->body_length - end - 4) };
            }
            i = cs->body_length;
            break;
        }
        i = end + 4;
    }
    cs->body_pos_next = i;

    if (count > 1) {
        struct zv_list *head;
        zv_list_foreach(head, &cs->request_list) {
            struct session_request *sr = zv_list_entry(head, struct session_request, _head);
            if (sr->method != ZV_HTTP_METHOD_GET && sr->method != ZV_HTTP_METHOD_HEAD) {
                return -1;
            }
        }
    }
    return count;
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
            r = zv_request_process(socket, cs, sr);
        }
        else {
            /* answered in an earlier call */
            continue;
        }

        if (r > 0) {
            return r;
        }
        zv_plugin_stage_run(ZV_HOOK_STAGE_40, socket, NULL, cs, sr);
        /* answered: a later call must not answer it again */
        sr->bytes_to_send = 0;
        if (r == ZV_HTTP_CLOSE) {
            return -1;
        }
        if ((r == 0 || r == -1) && sr->close_now == 1) {
            return -1;
        }
    }
    return 0;
}

int zv_handler_write(int socket, struct client_session *cs)
{
    if (zv_list_is_empty(&cs->request_list)) {
        int n = zv_request_cut(cs);
        if (n <= 0) {
            return n;
        }
    }

    /* The answers of pipelined requests leave in full segments rather than
     * one small packet each. */
    int batch = cs->request_list.next != cs->request_list.prev && !config->manual_tcp_cork;
    if (batch) {
        zv_socket_set_cork_flag(socket, 1);
    }
    int r = zv_request_serve(socket, cs);
    if (batch) {
        zv_socket_set_cork_flag(socket, 0);
    }
    return r;
}
