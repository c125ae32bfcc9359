/* fastcgi: the FastCGI gateway plug-in. A request whose URI matches a
 * location of fastcgi.conf is taken at stage 30 and answered by one of the
 * location's application servers over a connection slot of the worker
 * that owns the client. Everything runs in the worker's event loop: the
 * back-end sockets and a one-second timer are plug-in events of this
 * plug-in, the client socket sleeps while the application works and is
 * woken for writing only when output is waiting. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include "zv_vhost.h"
#include "fcgi_chunk.h"
#include "fcgi_config.h"
#include "fcgi_context.h"
#include "fcgi_env.h"
#include "fcgi_fd.h"
#include "fcgi_log.h"
#include "fcgi_protocol.h"
#include "fcgi_request.h"
#include "fcgi_response.h"
#include "zv_config.h"
#include "zv_epoll.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_utils.h"

/* Receive chunk: room for the largest record (header, 65535 bytes of
 * content, 255 of padding) plus the start of the next one. */
#define FCGI_CHUNK_SIZE        (96 * 1024)
/* Client output held before the application's socket is paused, bytes. */
#define FCGI_CLIENT_HIGH_WATER (512 * 1024)
/* Header lines the core's extra-row vector takes (two entries each and the
 * closing blank line in 36 entries). */
#define FCGI_EXTRA_ROWS_MAX    17

extern "C" {
struct plugin_info _plugin_info = {
    FCGI_SHORTNAME, "FastCGI gateway", "1.0.0", ZV_HOOK_STAGE_30 | ZV_HOOK_STAGE_50
};
}

static struct fcgi_config fcgi_conf;
static struct fcgi_context_list fcgi_contexts;
static struct plugin *fcgi_self;

/* What a worker keeps beside each of its slots. */
struct fcgi_slot_extra {
    struct fcgi_request *req;   /* the request on the slot, or NULL */
    int served;                 /* requests sent over the present connection */
    int connecting;             /* 1 until the non-blocking connect is confirmed */
    int paused;                 /* 1 while reading is paused for a slow client */
};

static thread_local struct fcgi_context *fcgi_ctx;
static thread_local struct fcgi_slot_extra *fcgi_extra;
static thread_local int fcgi_timer_fd = -1;

static struct fcgi_slot_extra *fcgi_slot_extra_of(struct fcgi_fd *slot)
{
    return &fcgi_extra[slot - fcgi_ctx->fdl.fds];
}

static struct fcgi_location *fcgi_location_of(struct fcgi_request *req)
{
    return fcgi_config_get_location(&fcgi_conf, req->location_id);
}

/* ---- connection slots ---- */

/* Closes the slot's connection and walks it back to AVAILABLE through the
 * states the table allows. */
static void fcgi_slot_close(struct fcgi_fd *slot)
{
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);

    if (slot->fd >= 0) {
        zv_api->event_del(slot->fd);
        close(slot->fd);
        slot->fd = -1;
    }
    if (slot->chunk) {
        chunk_release(slot->chunk);
        slot->chunk = nullptr;
    }
    if (slot->state == FCGI_FD_SENDING) {
        fcgi_fd_set_state(slot, FCGI_FD_RECEIVING);
    }
    if (slot->state & (FCGI_FD_READY | FCGI_FD_RECEIVING)) {
        fcgi_fd_set_state(slot, FCGI_FD_CLOSING);
    }
    if (slot->state & (FCGI_FD_CLOSING | FCGI_FD_SLEEPING)) {
        fcgi_fd_set_state(slot, FCGI_FD_AVAILABLE);
    }
    slot->begin_req = nullptr;
    slot->begin_req_remain = 0;
    x->req = nullptr;
    x->served = 0;
    x->connecting = 0;
    x->paused = 0;
}

/* Starts a non-blocking connection on an AVAILABLE slot; 0 or -1. */
static int fcgi_slot_connect(struct fcgi_fd *slot)
{
    struct fcgi_server *srv = fcgi_config_get_server(&fcgi_conf, slot->server_id);
    int fd = socket(srv->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

    if (fd < 0) {
        fcgi_log(ZV_ERR, "[SERVER %s] socket() failed.", srv->name);
        return -1;
    }
    if (connect(fd, (struct sockaddr *) &srv->addr, srv->addr_len) != 0) {
        if (errno != EINPROGRESS) {
            fcgi_log(ZV_ERR, "[SERVER %s] cannot connect to %s.", srv->name, srv->address);
            close(fd);
            return -1;
        }
        errno = 0;
    }
    if (zv_api->event_add(fd, ZV_EPOLL_WRITE, fcgi_self, ZV_EPOLL_LEVEL_TRIGGERED) != 0) {
        fcgi_log(ZV_ERR, "[SERVER %s] cannot watch the connection.", srv->name);
        close(fd);
        return -1;
    }
    slot->fd = fd;
    fcgi_fd_set_state(slot, FCGI_FD_READY);
    fcgi_slot_extra_of(slot)->connecting = 1;
    fcgi_slot_extra_of(slot)->served = 0;
    return 0;
}

/* ---- requests ---- */

static void fcgi_dispatch_waiting(int location_id);

/* Builds the whole record stream of a request: BEGIN_REQUEST, the
 * parameters, the body as STDIN. 0 or -1. */
static int fcgi_request_build(struct fcgi_request *req, int keep_conn)
{
    struct session_request *sr = req->sr;
    size_t env_size = 2048 + 2 * (size_t) sr->body.len + sr->real_path.len +
                      2 * (size_t) sr->uri_processed.len + 2 * (size_t) sr->uri.len +
                      2 * (size_t) sr->query_string.len + sr->content_type.len;
    /* DOCUMENT_ROOT and SCRIPT_FILENAME carry the host's document root and
     * SERVER_NAME its name: a long root must not cut the environment short. */
    if (sr->host_conf) {
        env_size += 2 * (size_t) sr->host_conf->documentroot.len;
    }
    if (sr->host_alias) {
        env_size += (size_t) sr->host_alias->len;
    }
    size_t body_len = 0;
    char *env;
    int env_len;

    if (sr->content_length > 0 && sr->data.data) {
        body_len = (size_t) sr->content_length < sr->data.len ? (size_t) sr->content_length
                                                               : sr->data.len;
    }
    env = (char *) zv_api->mem_alloc(env_size);
    if (!env) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    env_len = fcgi_env_write(env, env_size, req->cs, sr);

    size_t total = 16 + fcgi_stream_size((size_t) env_len) + fcgi_stream_size(body_len);
    req->out = (char *) zv_api->mem_alloc(total);
    if (!req->out) {
        zv_api->mem_free(env);
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    size_t off = fcgi_begin_request_write(req->out, req->id, FCGI_RESPONDER,
                                          keep_conn ? FCGI_KEEP_CONN : 0);
    off += fcgi_stream_write(req->out + off, FCGI_PARAMS, req->id, env, (size_t) env_len);
    off += fcgi_stream_write(req->out + off, FCGI_STDIN, req->id, sr->data.data, body_len);
    zv_api->mem_free(env);

    req->out_len = off;
    chunk_iov_reset(&req->out_iov);
    chunk_iov_add(&req->out_iov, req->out, off);
    return 0;
}

/* Puts the request on a free connection of its location, or in the wait
 * queue when none is free. 0, or -1 when the server cannot be reached. */
static int fcgi_request_dispatch(struct fcgi_request *req)
{
    struct fcgi_fd *slot = fcgi_fd_list_get(&fcgi_ctx->fdl, FCGI_FD_READY, req->location_id);

    if (!slot) {
        slot = fcgi_fd_list_get(&fcgi_ctx->fdl, FCGI_FD_AVAILABLE, req->location_id);
        if (!slot) {
            if (zv_list_is_empty(&req->_head)) {
                zv_list_add(&req->_head, &fcgi_ctx->rl.waiting);
            }
            req->state = FCGI_REQUEST_WAITING;
            return 0;
        }
        if (fcgi_slot_connect(slot) != 0) {
            fcgi_slot_close(slot);
            return -1;
        }
    }
    else {
        zv_api->event_socket_change_mode(slot->fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    zv_list_del(&req->_head);

    /* a second try after a kept connection failed starts the stream again */
    chunk_iov_reset(&req->out_iov);
    chunk_iov_add(&req->out_iov, req->out, req->out_len);
    fcgi_fd_set_begin_req_iov(slot, &req->out_iov);
    fcgi_fd_set_state(slot, FCGI_FD_SENDING);

    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
    x->req = req;
    x->served++;
    req->slot = slot;
    req->parse = nullptr;
    req->reused = x->served > 1;
    req->state = FCGI_REQUEST_SENDING;
    req->started = zv_api->time_now_unix();
    return 0;
}

/* Ends the request towards the core: the client socket goes back to the
 * core's hands (keep-alive) or is closed by it. */
static void fcgi_request_complete(struct fcgi_request *req)
{
    int fd = req->client_fd;
    int location_id = req->location_id;

    if (req->truncated && fd >= 0) {
        /* closed by the core at the client's next write event */
        req->client_dead = 1;
        zv_api->event_socket_change_mode(fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED);
        fcgi_dispatch_waiting(location_id);
        return;
    }

    request_list_release(&fcgi_ctx->rl, req);
    if (fd >= 0) {
        zv_api->http_request_end(fd);
    }
    fcgi_dispatch_waiting(location_id);
}

/* The application's request is given up: it is told so and its connection
 * closed, which frees the slot. */
static void fcgi_request_abort_app(struct fcgi_request *req)
{
    struct fcgi_fd *slot = req->slot;
    if (!slot) {
        return;
    }
    if (slot->fd >= 0) {
        char rec[FCGI_HEADER_LEN];
        fcgi_abort_request_write(rec, req->id);
        ssize_t n = send(slot->fd, rec, sizeof(rec), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void) n;
    }
    fcgi_slot_close(slot);
    req->slot = nullptr;
}

/* Fails a request: an error status when nothing was sent to the client yet,
 * else the client connection is closed (its response cannot be ended any
 * other way). */
static void fcgi_request_fail(struct fcgi_request *req, int status)
{
    int location_id = req->location_id;

    fcgi_request_abort_app(req);
    if (req->client_fd < 0) {
        request_list_release(&fcgi_ctx->rl, req);
    }
    else if (!req->head_done) {
        int fd = req->client_fd;
        struct client_session *cs = req->cs;
        struct session_request *sr = req->sr;
        request_list_release(&fcgi_ctx->rl, req);
        sr->headers.content_length = 0;
        zv_api->http_request_error(status, cs, sr);
        zv_api->http_request_end(fd);
    }
    else {
        /* Closed by the core at the client's next write event. */
        req->client_dead = 1;
        req->state = FCGI_REQUEST_FLUSHING;
        zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    fcgi_dispatch_waiting(location_id);
}

static void fcgi_dispatch_waiting(int location_id)
{
    struct zv_list *curr, *next;

    zv_list_foreach_safe(curr, next, &fcgi_ctx->rl.waiting) {
        struct fcgi_request *req = zv_list_entry(curr, struct fcgi_request, _head);
        if (req->location_id != location_id) {
            continue;
        }
        if (!fcgi_fd_list_get(&fcgi_ctx->fdl, FCGI_FD_READY | FCGI_FD_AVAILABLE, location_id)) {
            return;
        }
        if (fcgi_request_dispatch(req) != 0) {
            fcgi_request_fail(req, 502);
            return;
        }
    }
}

/* Sends what the client buffer holds. 0 when all is sent or the socket
 * would block, -1 when the client is gone. */
static int fcgi_client_flush(struct fcgi_request *req)
{
    while (req->cbuf_pos < req->cbuf_len) {
        int n = zv_api->socket_send(req->client_fd, req->cbuf + req->cbuf_pos,
                                    req->cbuf_len - req->cbuf_pos);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                errno = 0;
                if (!req->client_waiting) {
                    req->client_waiting = 1;
                    zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_WRITE,
                                                     ZV_EPOLL_LEVEL_TRIGGERED);
                }
                return 0;
            }
            return -1;
        }
        req->cbuf_pos += (size_t) n;
    }
    req->cbuf_pos = req->cbuf_len = 0;
    if (req->client_waiting) {
        req->client_waiting = 0;
        zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_SLEEP, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    return 0;
}

/* Gives up a header block part-way: the rows taken so far and the
 * Content-Type point into `store`, so the error response that follows must
 * not send them. Returns -1. */
static int fcgi_response_head_bad(struct session_request *sr, int rows, char *store)
{
    if (rows > 0 && sr->headers._extra_rows) {
        zv_api->iov_free(sr->headers._extra_rows);
        sr->headers._extra_rows = nullptr;
    }
    sr->headers.content_type.data = nullptr;
    sr->headers.content_type.len = 0;
    zv_api->mem_free(store);
    return -1;
}

/* Turns the application's header block into the response's status and
 * headers and sends them. 0, or -1 for a block that cannot be used. */
static int fcgi_response_send_head(struct fcgi_request *req, const char *block, size_t len)
{
    struct session_request *sr = req->sr;
    struct fcgi_response_row row;
    size_t pos = 0;
    int status = -1;
    const char *reason = nullptr;
    size_t reason_len = 0;
    long content_length = -1;
    int rows = 0, r;
    size_t store_size = 2 * len + 128;   /* room for the status line too */
    char *store = (char *) zv_api->mem_alloc(store_size);
    size_t used = 0;

    if (!store) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    while ((r = fcgi_response_next_row(block, &pos, len, &row)) == 1) {
        if (row.name_len == 6 && strncasecmp(row.name, "Status", 6) == 0) {
            status = fcgi_response_status(row.value, row.value_len);
            if (status < 0) {
                fcgi_log(ZV_ERR, "Bad Status line from the application: '%.*s'.",
                         (int) row.value_len, row.value);
                return fcgi_response_head_bad(sr, rows, store);
            }
            if (row.value_len > 4) {
                reason = row.value + 4;
                reason_len = row.value_len - 4;
            }
        }
        else if (row.name_len == 8 && strncasecmp(row.name, "Location", 8) == 0) {
            zv_api->mem_free(sr->headers.location);
            sr->headers.location = (char *) zv_api->mem_alloc(row.value_len + 1);
            if (sr->headers.location) {
                memcpy(sr->headers.location, row.value, row.value_len);
                sr->headers.location[row.value_len] = '\0';
            }
        }
        else if (row.name_len == 12 && strncasecmp(row.name, "Content-Type", 12) == 0) {
            sr->headers.content_type.data = store + used;
            memcpy(store + used, row.value, row.value_len);
            memcpy(store + used + row.value_len, "\r\n", 2);
            sr->headers.content_type.len = (uint32_t) row.value_len + 2;
            used += row.value_len + 2;
        }
        else if (row.name_len == 14 && strncasecmp(row.name, "Content-Length", 14) == 0) {
            char *end;
            char num[24];
            size_t n = row.value_len < sizeof(num) - 1 ? row.value_len : sizeof(num) - 1;
            memcpy(num, row.value, n);
            num[n] = '\0';
            content_length = strtol(num, &end, 10);
            if (n == 0 || *end != '\0' || content_length < 0) {
                fcgi_log(ZV_ERR, "Bad Content-Length from the application: '%s'.", num);
                return fcgi_response_head_bad(sr, rows, store);
            }
        }
        else if ((row.name_len == 10 && strncasecmp(row.name, "Connection", 10) == 0) ||
                 (row.name_len == 17 && strncasecmp(row.name, "Transfer-Encoding", 17) == 0) ||
                 (row.name_len == 4 && strncasecmp(row.name, "Date", 4) == 0) ||
                 (row.name_len == 6 && strncasecmp(row.name, "Server", 6) == 0)) {
            /* the server writes these itself */
        }
        else if (rows < FCGI_EXTRA_ROWS_MAX) {
            char *line = store + used;
            memcpy(line, row.name, row.name_len);
            memcpy(line + row.name_len, ": ", 2);
            memcpy(line + row.name_len + 2, row.value, row.value_len);
            size_t line_len = row.name_len + 2 + row.value_len;
            used += line_len;
            zv_api->header_add(sr, line, (int) line_len);
            rows++;
        }
        else {
            fcgi_log(ZV_WARN, "Header line '%.*s' dropped: too many header lines.",
                     (int) row.name_len, row.name);
        }
    }
    if (r < 0) {
        fcgi_log(ZV_ERR, "Malformed header line from the application.");
        return fcgi_response_head_bad(sr, rows, store);
    }

    if (status < 0) {
        status = sr->headers.location ? 302 : 200;
    }
    if (!reason) {
        reason = fcgi_response_reason(status);
        reason_len = strlen(reason);
    }
    char *line = store + used;
    int line_len = snprintf(line, store_size - used, "HTTP/1.1 %d %.*s\r\n", status,
                            (int) (reason_len > 64 ? 64 : reason_len), reason);
    sr->headers.status = ZV_CUSTOM_STATUS;
    sr->headers.custom_status.data = line;
    sr->headers.custom_status.len = (uint32_t) line_len;

    int no_body = req->head_only || status == 204 || status == 304 || status < 200;
    req->body_left = -1;
    if (content_length >= 0) {
        sr->headers.content_length = content_length;
        sr->headers.transfer_encoding = ZV_HEADER_TE_NONE;
        req->body_left = content_length;
    }
    else if (no_body) {
        sr->headers.content_length = -1;
        sr->headers.transfer_encoding = ZV_HEADER_TE_NONE;
    }
    else if (sr->protocol == ZV_HTTP_PROTOCOL_11 && !(status >= 300 && status <= 305)) {
        sr->headers.content_length = -1;
        sr->headers.transfer_encoding = ZV_HEADER_TE_TYPE_CHUNKED;
        req->chunked = 1;
    }
    else {
        /* the body ends when the connection closes */
        sr->headers.content_length = -1;
        sr->headers.transfer_encoding = ZV_HEADER_TE_NONE;
        sr->close_now = 1;
        sr->keep_alive = 0;
    }
    req->no_body = no_body;
    sr->headers.cgi = 0;
    zv_api->header_send(req->client_fd, req->cs, sr);
    sr->headers.custom_status.data = nullptr;
    sr->headers.custom_status.len = 0;
    sr->headers.content_type.data = nullptr;
    sr->headers.content_type.len = 0;
    zv_api->mem_free(store);
    req->head_done = 1;
    return 0;
}

/* Body bytes from the application towards the client buffer. */
static int fcgi_response_body(struct fcgi_request *req, const char *data, size_t len)
{
    if (req->no_body || len == 0) {
        return 0;
    }
    if (req->chunked) {
        char size[24];
        int n = snprintf(size, sizeof(size), "%zx\r\n", len);
        if (request_client_append(req, size, (size_t) n) != 0 ||
            request_client_append(req, data, len) != 0 ||
            request_client_append(req, "\r\n", 2) != 0) {
            return -1;
        }
        return 0;
    }
    if (req->body_left >= 0) {
        /* never more than the announced length: the rest would be read
         * as the start of the client's next response */
        if ((long) len > req->body_left) {
            fcgi_log(ZV_WARN, "[REQ %d] The application sent more than its Content-Length.", req->id);
            len = (size_t) req->body_left;
        }
        req->body_left -= (long) len;
    }
    return request_client_append(req, data, len);
}

/* STDOUT content: first the header block, then the body. 0 or -1. */
static int fcgi_response_stdout(struct fcgi_request *req, const char *data, size_t len)
{
    /* An empty record only closes the stream; there is nothing to add. */
    if (len == 0) {
        return 0;
    }
    if (req->head_done) {
        return fcgi_response_body(req, data, len);
    }
    if (req->head_len + len > req->head_size) {
        size_t size = req->head_size ? req->head_size : 4096;
        while (size < req->head_len + len) {
            size *= 2;
        }
        void *p = zv_api->mem_realloc(req->head, size);
        if (!p) {
            return -1;
        }
        req->head = (char *) p;
        req->head_size = size;
    }
    memcpy(req->head + req->head_len, data, len);
    req->head_len += len;

    long end = fcgi_response_head_end(req->head, req->head_len);
    if (end < 0) {
        if (req->head_len > (size_t) fcgi_conf.header_max) {
            fcgi_log(ZV_ERR, "The application's header block passes %d bytes.", fcgi_conf.header_max);
            return -1;
        }
        return 0;
    }
    if (fcgi_response_send_head(req, req->head, (size_t) end) != 0) {
        return -1;
    }
    return fcgi_response_body(req, req->head + end, req->head_len - (size_t) end);
}

/* The application ended the request: the connection returns to READY or is
 * closed, the rest of the output goes to the client. */
static int fcgi_response_end(struct fcgi_request *req)
{
    struct fcgi_fd *slot = req->slot;
    struct fcgi_location *loc = fcgi_location_of(req);

    if (!req->head_done) {
        fcgi_log(ZV_ERR, "The application ended the request without a header block.");
        return -1;
    }
    if (req->chunked && !req->no_body && request_client_append(req, "0\r\n\r\n", 5) != 0) {
        return -1;
    }
    if (req->body_left > 0 && !req->no_body) {
        /* shorter than announced: the client can only learn it from a close */
        fcgi_log(ZV_WARN, "[REQ %d] The application sent less than its Content-Length.", req->id);
        req->sr->close_now = 1;
        req->truncated = 1;
    }
    if (slot) {
        struct fcgi_server *srv = fcgi_config_get_server(&fcgi_conf, slot->server_id);
        struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
        int keep = loc->keep_alive && req->app_keep &&
                   (srv->max_requests == 0 || x->served < srv->max_requests);
        x->req = nullptr;
        if (keep && fcgi_fd_set_state(slot, FCGI_FD_READY) == 0) {
            /* idle: reading tells when the application closes it */
            x->paused = 0;
            zv_api->event_socket_change_mode(slot->fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED);
            if (slot->chunk) {
                chunk_set_write_ptr(slot->chunk, slot->chunk->data);
            }
        }
        else {
            fcgi_slot_close(slot);
        }
        req->slot = nullptr;
    }
    req->state = FCGI_REQUEST_FLUSHING;
    if (fcgi_client_flush(req) != 0) {
        return -2;
    }
    if (req->cbuf_len == 0) {
        fcgi_request_complete(req);
    }
    else {
        fcgi_dispatch_waiting(req->location_id);
    }
    return 0;
}

/* ---- back-end events ---- */

/* Reading from the application resumes once a slow client has caught up. */
static void fcgi_slot_resume(struct fcgi_fd *slot)
{
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
    if (x->paused) {
        x->paused = 0;
        zv_api->event_socket_change_mode(slot->fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED);
    }
}

/* Parses the complete records in the slot's chunk. 0 to go on reading, 1
 * when the request ended, -1 for a malformed record or a failed step. */
static int fcgi_backend_parse(struct fcgi_request *req, struct fcgi_fd *slot)
{
    struct chunk *c = slot->chunk;

    while ((size_t) (c->write - req->parse) >= FCGI_HEADER_LEN) {
        struct fcgi_header h;
        if (fcgi_header_read(req->parse, &h) != 0) {
            fcgi_log(ZV_ERR, "[FCGI_FD %d] Malformed record from the application.", slot->fd);
            return -1;
        }
        size_t total = FCGI_HEADER_LEN + h.content_length + h.padding_length;
        if ((size_t) (c->write - req->parse) < total) {
            break;
        }
        const char *content = req->parse + FCGI_HEADER_LEN;
        req->parse += total;
        if (h.request_id != req->id) {
            continue;
        }
        switch (h.type) {
        case FCGI_STDOUT:
            req->got_output = 1;
            if (fcgi_response_stdout(req, content, h.content_length) != 0) {
                return -1;
            }
            break;
        case FCGI_STDERR:
            if (h.content_length > 0) {
                int n = h.content_length;
                while (n > 0 && (content[n - 1] == '\n' || content[n - 1] == '\r')) {
                    n--;
                }
                zv_api->print(ZV_WARN, "[%s] [REQ %d] %.*s", FCGI_SHORTNAME, req->id, n, content);
            }
            break;
        case FCGI_END_REQUEST:
            if (h.content_length < 8) {
                fcgi_log(ZV_ERR, "[FCGI_FD %d] Short END_REQUEST record.", slot->fd);
                return -1;
            }
            req->app_done = 1;
            req->app_keep = (unsigned char) content[4] == FCGI_REQUEST_COMPLETE;
            return 1;
        default:
            break;
        }
    }
    /* keep the chunk from filling up: parsed bytes are dropped */
    if (req->parse == c->write) {
        chunk_set_write_ptr(c, c->data);
        req->parse = c->data;
    }
    return 0;
}

/* Makes room in the slot's chunk, moving an incomplete record into a new
 * chunk when the old one is full. 0 or -1. */
static int fcgi_backend_chunk(struct fcgi_request *req, struct fcgi_fd *slot)
{
    struct chunk *c = slot->chunk;
    if (c && chunk_free_space(c) > 0) {
        return 0;
    }
    struct chunk *fresh = chunk_new(&fcgi_ctx->cl, FCGI_CHUNK_SIZE);
    if (!fresh) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    int inherit = c ? (int) (c->write - req->parse) : 0;
    if (fcgi_fd_set_chunk(slot, fresh, inherit) != 0) {
        zv_api->mem_free(fresh);
        return -1;
    }
    req->parse = fresh->data;
    return 0;
}

static int fcgi_backend_read(struct fcgi_fd *slot)
{
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
    struct fcgi_request *req = x->req;

    if (!req) {
        /* An idle connection: the application closed it, or spoke out of turn. */
        char b[64];
        ssize_t n = read(slot->fd, b, sizeof(b));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            errno = 0;
            return ZV_PLUGIN_RET_EVENT_OWNED;
        }
        int location_id = slot->location_id;
        fcgi_slot_close(slot);
        errno = 0;
        fcgi_dispatch_waiting(location_id);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    if (!slot->chunk) {
        if (fcgi_backend_chunk(req, slot) != 0) {
            fcgi_request_fail(req, 500);
            return ZV_PLUGIN_RET_EVENT_OWNED;
        }
    }
    if (fcgi_backend_chunk(req, slot) != 0) {
        fcgi_request_fail(req, 502);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    struct chunk *c = slot->chunk;
    if (!req->parse) {
        /* a kept connection: its chunk was emptied when it went idle */
        req->parse = c->write;
    }
    ssize_t n = read(slot->fd, c->write, chunk_free_space(c));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        errno = 0;
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    if (n <= 0) {
        if (req->reused && !req->got_output && !req->retried) {
            /* a kept connection the application had closed: once more on a
             * fresh one */
            req->retried = 1;
            fcgi_slot_close(slot);
            req->slot = nullptr;
            if (fcgi_request_dispatch(req) != 0) {
                fcgi_request_fail(req, 502);
            }
            return ZV_PLUGIN_RET_EVENT_OWNED;
        }
        fcgi_log(ZV_ERR, "[FCGI_FD %d] The application closed the connection early.", slot->fd);
        fcgi_request_fail(req, 502);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    c->write += n;

    int r = fcgi_backend_parse(req, slot);
    if (r < 0) {
        fcgi_request_fail(req, 502);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    if (r == 1) {
        if (fcgi_response_end(req) != 0) {
            fcgi_request_fail(req, 502);
        }
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    if (fcgi_client_flush(req) != 0) {
        fcgi_request_fail(req, 502);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    if (req->cbuf_len - req->cbuf_pos > FCGI_CLIENT_HIGH_WATER && !x->paused) {
        x->paused = 1;
        zv_api->event_socket_change_mode(slot->fd, ZV_EPOLL_SLEEP, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    return ZV_PLUGIN_RET_EVENT_OWNED;
}

static int fcgi_backend_write(struct fcgi_fd *slot)
{
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
    struct fcgi_request *req = x->req;

    if (!req || slot->state != FCGI_FD_SENDING) {
        zv_api->event_socket_change_mode(slot->fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    if (x->connecting) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            struct fcgi_server *srv = fcgi_config_get_server(&fcgi_conf, slot->server_id);
            errno = err;
            fcgi_log(ZV_ERR, "[SERVER %s] cannot connect to %s.", srv->name, srv->address);
            fcgi_request_fail(req, 502);
            return ZV_PLUGIN_RET_EVENT_OWNED;
        }
        x->connecting = 0;
    }
    struct chunk_iov *iov = slot->begin_req;
    ssize_t n = writev(slot->fd, iov->io + iov->index, iov->n - iov->index);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            errno = 0;
            return ZV_PLUGIN_RET_EVENT_OWNED;
        }
        if (req->reused && !req->retried) {
            req->retried = 1;
            fcgi_slot_close(slot);
            req->slot = nullptr;
            errno = 0;
            if (fcgi_request_dispatch(req) != 0) {
                fcgi_request_fail(req, 502);
            }
            return ZV_PLUGIN_RET_EVENT_OWNED;
        }
        fcgi_log(ZV_ERR, "[FCGI_FD %d] Sending the request failed.", slot->fd);
        fcgi_request_fail(req, 502);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    chunk_iov_drop(iov, (size_t) n);
    slot->begin_req_remain -= (int) n;
    if (slot->begin_req_remain <= 0) {
        fcgi_fd_set_state(slot, FCGI_FD_RECEIVING);
        req->state = FCGI_REQUEST_RECEIVING;
        zv_api->event_socket_change_mode(slot->fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    return ZV_PLUGIN_RET_EVENT_OWNED;
}

/* ---- the timer: waits and application time-outs ---- */

static void fcgi_timer_tick(void)
{
    uint64_t ticks;
    ssize_t n = read(fcgi_timer_fd, &ticks, sizeof(ticks));
    (void) n;

    time_t now = zv_api->time_now_unix();
    int timeout = zv_api->config->timeout > 0 ? zv_api->config->timeout : 15;
    struct request_list *rl = &fcgi_ctx->rl;
    if (rl->active == 0) {
        return;
    }
    for (int i = 0; i < rl->size; i++) {
        struct fcgi_request *req = &rl->reqs[i];
        if (now - req->started < timeout) {
            continue;
        }
        if (req->state == FCGI_REQUEST_WAITING) {
            fcgi_log(ZV_WARN, "[REQ %d] No free connection for location %s.", req->id,
                     fcgi_location_of(req)->name);
            zv_list_del(&req->_head);
            fcgi_request_fail(req, 503);
        }
        else if ((req->state == FCGI_REQUEST_SENDING || req->state == FCGI_REQUEST_RECEIVING) &&
                 !req->head_done) {
            fcgi_log(ZV_WARN, "[REQ %d] The application sent no header block within %d s.",
                     req->id, timeout);
            fcgi_request_fail(req, 504);
        }
    }
}

/* ---- entry points ---- */

extern "C" int _zvp_init(struct plugin_api **api, char *confdir)
{
    char path[1024];

    zv_api = *api;
    snprintf(path, sizeof(path), "%sfastcgi.conf", confdir);
    if (fcgi_config_read(&fcgi_conf, path) != 0) {
        /* Serving the scripts as plain files instead would show their
         * source: stop here like any other configuration error. */
        zv_api->print(ZV_ERR, "[%s] Configuration error in %s, aborting.", FCGI_SHORTNAME, path);
        exit(1);
    }
    return 0;
}

/* Runs while the workers still serve, right before the process exits: the
 * contexts and the configuration stay, since a worker may be using them. */
extern "C" int _zvp_exit(void)
{
    return 0;
}

extern "C" int _zvp_core_prctx(struct server_config *config)
{
    struct zv_list *curr;

    zv_list_foreach(curr, zv_api->plugins) {
        struct plugin *p = zv_list_entry(curr, struct plugin, _head);
        if (p->shortname == _plugin_info.shortname ||
            (p->shortname && strcmp(p->shortname, FCGI_SHORTNAME) == 0)) {
            fcgi_self = p;
        }
    }
    int workers = config->workers > 0 ? config->workers : 1;
    if (fcgi_context_list_init(&fcgi_contexts, &fcgi_conf, workers,
                               (uint16_t) fcgi_conf.request_capacity) != 0) {
        zv_api->print(ZV_ERR, "[%s] Cannot prepare the workers' contexts, aborting.", FCGI_SHORTNAME);
        exit(1);
    }
    return 0;
}

extern "C" int _zvp_core_thctx(void)
{
    int id = fcgi_context_list_assign_thread_id(&fcgi_contexts);
    if (id < 0) {
        return -1;
    }
    fcgi_ctx = fcgi_context_list_get(&fcgi_contexts, id);
    if (!fcgi_ctx) {
        return -1;
    }
    fcgi_extra = (struct fcgi_slot_extra *)
        zv_api->mem_alloc_z(sizeof(struct fcgi_slot_extra) * (fcgi_ctx->fdl.n + 1));
    if (!fcgi_extra) {
        fcgi_log(ZV_ERR, "Out of memory.");
        fcgi_ctx = nullptr;
        return -1;
    }
    fcgi_timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fcgi_timer_fd >= 0) {
        struct itimerspec its = {{1, 0}, {1, 0}};
        timerfd_settime(fcgi_timer_fd, 0, &its, nullptr);
        if (zv_api->event_add(fcgi_timer_fd, ZV_EPOLL_READ, fcgi_self, ZV_EPOLL_LEVEL_TRIGGERED) != 0) {
            fcgi_log(ZV_ERR, "Cannot watch the timer; time-outs are not enforced.");
        }
    }
    return 0;
}

/* Answers the request with `status` and an empty body instead of taking it. */
static int fcgi_refuse(struct session_request *sr, int status)
{
    sr->headers.content_length = 0;
    zv_api->header_set_http_status(sr, status);
    return ZV_PLUGIN_RET_CLOSE_CONNECTION;
}

extern "C" int _zvp_stage_30(struct plugin *p, struct client_session *cs, struct session_request *sr)
{
    char stack[1024];
    char *uri = stack;
    int location_id;

    if (sr->uri_processed.len == 0) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    if (sr->uri_processed.len >= sizeof(stack)) {
        uri = (char *) zv_api->mem_alloc(sr->uri_processed.len + 1);
        if (!uri) {
            return ZV_PLUGIN_RET_DECLINED;
        }
    }
    memcpy(uri, sr->uri_processed.data, sr->uri_processed.len);
    uri[sr->uri_processed.len] = '\0';
    location_id = fcgi_config_match(&fcgi_conf, uri);
    if (uri != stack) {
        zv_api->mem_free(uri);
    }
    if (location_id < 0) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    if (!fcgi_ctx) {
        /* a worker without its context must not let the core hand out the
         * script as a plain file */
        fcgi_log(ZV_ERR, "[FD %d] This worker has no FastCGI context.", cs->socket);
        return fcgi_refuse(sr, 503);
    }

    struct fcgi_request *req = request_list_take(&fcgi_ctx->rl);
    if (!req) {
        fcgi_log(ZV_WARN, "[FD %d] All %d request records are in use.", cs->socket, fcgi_ctx->rl.size);
        return fcgi_refuse(sr, 503);
    }
    req->cs = cs;
    req->sr = sr;
    req->location_id = location_id;
    req->started = zv_api->time_now_unix();
    req->head_only = sr->method == ZV_HTTP_METHOD_HEAD;
    if (fcgi_request_build(req, fcgi_location_of(req)->keep_alive) != 0 ||
        request_list_bind_fd(&fcgi_ctx->rl, req, cs->socket) != 0) {
        request_list_release(&fcgi_ctx->rl, req);
        return fcgi_refuse(sr, 500);
    }
    if (fcgi_request_dispatch(req) != 0) {
        request_list_release(&fcgi_ctx->rl, req);
        return fcgi_refuse(sr, 502);
    }
    sr->handled_by = p;
    zv_api->event_socket_change_mode(cs->socket, ZV_EPOLL_SLEEP, ZV_EPOLL_LEVEL_TRIGGERED);
    return ZV_PLUGIN_RET_CONTINUE;
}

/* The client connection is removed: its request, if still running, is
 * given up. */
extern "C" int _zvp_stage_50(int socket)
{
    if (!fcgi_ctx) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    struct fcgi_request *req = request_list_get_by_fd(&fcgi_ctx->rl, socket);
    if (req) {
        int location_id = req->location_id;
        fcgi_request_abort_app(req);
        request_list_release(&fcgi_ctx->rl, req);
        fcgi_dispatch_waiting(location_id);
    }
    return ZV_PLUGIN_RET_DECLINED;
}

extern "C" int _zvp_event_read(int socket)
{
    if (!fcgi_ctx) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    if (socket == fcgi_timer_fd) {
        fcgi_timer_tick();
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    struct fcgi_fd *slot = fcgi_fd_list_get_by_fd(&fcgi_ctx->fdl, socket);
    if (slot) {
        return fcgi_backend_read(slot);
    }
    if (request_list_get_by_fd(&fcgi_ctx->rl, socket)) {
        /* the client's next request waits until this one is answered */
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    return ZV_PLUGIN_RET_EVENT_NEXT;
}

extern "C" int _zvp_event_write(int socket)
{
    if (!fcgi_ctx) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    struct fcgi_request *req = request_list_get_by_fd(&fcgi_ctx->rl, socket);
    if (req) {
        if (req->client_dead) {
            request_list_release(&fcgi_ctx->rl, req);
            return ZV_PLUGIN_RET_EVENT_CLOSE;
        }
        if (fcgi_client_flush(req) != 0) {
            int location_id = req->location_id;
            fcgi_request_abort_app(req);
            request_list_release(&fcgi_ctx->rl, req);
            fcgi_dispatch_waiting(location_id);
            return ZV_PLUGIN_RET_EVENT_CLOSE;
        }
        if (req->cbuf_len == 0) {
            if (req->state == FCGI_REQUEST_FLUSHING) {
                fcgi_request_complete(req);
            }
            else if (req->slot) {
                fcgi_slot_resume(req->slot);
            }
        }
        else if (req->slot && req->cbuf_len - req->cbuf_pos <= FCGI_CLIENT_HIGH_WATER / 2) {
            fcgi_slot_resume(req->slot);
        }
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    struct fcgi_fd *slot = fcgi_fd_list_get_by_fd(&fcgi_ctx->fdl, socket);
    if (slot) {
        return fcgi_backend_write(slot);
    }
    return ZV_PLUGIN_RET_EVENT_NEXT;
}

/* Hang-up or error of a back-end connection without data to read. */
static int fcgi_backend_gone(int socket)
{
    if (!fcgi_ctx) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    struct fcgi_fd *slot = fcgi_fd_list_get_by_fd(&fcgi_ctx->fdl, socket);
    if (!slot) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    struct fcgi_request *req = fcgi_slot_extra_of(slot)->req;
    if (req) {
        fcgi_request_fail(req, 502);
    }
    else {
        fcgi_slot_close(slot);
        fcgi_dispatch_waiting(slot->location_id);
    }
    return ZV_PLUGIN_RET_EVENT_OWNED;
}

extern "C" int _zvp_event_close(int socket)
{
    return fcgi_backend_gone(socket);
}

extern "C" int _zvp_event_error(int socket)
{
    return fcgi_backend_gone(socket);
}
