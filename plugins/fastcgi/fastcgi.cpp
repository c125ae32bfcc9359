/* fastcgi: the FastCGI gateway plug-in. A request whose script matches a
 * location of fastcgi.conf is taken at stage 30 and answered by one of the
 * location's application servers over a connection slot of the worker
 * that owns the client. Everything runs in the worker's event loop: the
 * back-end sockets (each registered once, edge-triggered, for its whole
 * life) and a one-second timer are plug-in events of this plug-in. The
 * application's output is read as fast as it comes into the request's
 * output buffer (memory, then a temporary file), so the application is
 * free when it ends; the client socket sleeps while nothing waits for it
 * and is woken for writing only when it cannot take the output at once. */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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
#include "fcgi_head.h"
#include "fcgi_log.h"
#include "fcgi_output.h"
#include "fcgi_protocol.h"
#include "fcgi_request.h"
#include "fcgi_response.h"
#include "fcgi_script.h"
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
    int resume;                 /* 1: reading stopped at its budget, goes on next turn */
    int unanswered;             /* 1: an extra connection counted in fcgi_extras_waiting */
    int watch_out;              /* 1 once the socket also waits for writability */
    time_t since;               /* seconds: when the connect started */
};

/* The addresses of a client connection, read at its first script request
 * and kept until the connection closes (stage 50). */
/* What the gateway keeps with a client connection, in the core's record
 * of it: the request being answered and the connection's addresses, read
 * once. Made at its first request here, released with the connection. */
struct fcgi_client {
    struct fcgi_request *req;   /* NULL between requests */
    int addr_valid;
    struct fcgi_env_addr local;
    struct fcgi_env_addr peer;
};

/* Per server, over all workers: extra connections opened that have not
 * received a byte yet. An application that gives each process to one
 * connection until it closes (php-cgi -b, php-fpm) may have every process
 * held by kept connections; an extra then waits in its listen queue until
 * a process is let go. So while one waits, a kept connection to that
 * server that ends its request is closed instead of kept: its process
 * takes the waiting one, and a later request opens a kept one again. */
static std::atomic<int> *fcgi_extras_waiting;

static thread_local struct fcgi_context *fcgi_ctx;
static thread_local struct fcgi_slot_extra *fcgi_extra;
static thread_local int fcgi_timer_fd = -1;

/* A server that refuses connections (restarting, or down) is not tried
 * again at once: after each failure in a row the worker waits twice as
 * long before its next connect, from FCGI_RETRY_FIRST_MS up to
 * FCGI_RETRY_MAX_MS, and the requests wait with it (ConnectTimeout at
 * most). A server down for longer than ConnectTimeout answers 502 at once
 * between those attempts. */
#define FCGI_RETRY_FIRST_MS 20
#define FCGI_RETRY_MAX_MS   1000
/* Fresh connections a repeatable request may lose before any answer (the
 * application restarting under it) before it fails. */
#define FCGI_RETRY_LOST     3

struct fcgi_server_health {
    int failures;               /* failed connections in a row */
    long down_since;            /* ms (monotonic) of the first of them */
    long retry_at;              /* ms: no connect before */
};
static thread_local struct fcgi_server_health *fcgi_health;
/* one-shot timer of the next retry; fcgi_retry_at its time in ms, 0: unset */
static thread_local int fcgi_retry_fd = -1;
static thread_local long fcgi_retry_at;
/* Bytes read from one application connection in one turn of the event
 * loop: an answer that comes faster than it can be stored must not keep
 * the worker from its other connections. Reading goes on at the next turn,
 * woken by the worker's kick descriptor (an eventfd). */
#define FCGI_RECEIVE_BUDGET (64 * 1024)
static thread_local int fcgi_kick_fd = -1;

/* The local address when the server listens on one address only: then it
 * is the same for every connection and needs no system call. */
static struct fcgi_env_addr fcgi_listen_addr;

static struct fcgi_slot_extra *fcgi_slot_extra_of(struct fcgi_fd *slot)
{
    return &fcgi_extra[slot - fcgi_ctx->fdl.fds];
}

static struct fcgi_location *fcgi_location_of(struct fcgi_request *req)
{
    return fcgi_config_get_location(&fcgi_conf, req->location_id);
}

static void fcgi_slot_io(struct fcgi_fd *slot);
static void fcgi_dispatch_waiting(int location_id);

/* ---- connection slots ---- */

static long fcgi_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Sets the retry timer to fire at `at` (ms) unless it fires earlier. */
static void fcgi_retry_arm(long at)
{
    if (fcgi_retry_fd < 0 || (fcgi_retry_at != 0 && fcgi_retry_at <= at)) {
        return;
    }
    long delay = at - fcgi_now_ms();
    if (delay < 1) {
        delay = 1;
    }
    struct itimerspec its = {{0, 0}, {delay / 1000, (delay % 1000) * 1000000}};
    if (timerfd_settime(fcgi_retry_fd, 0, &its, nullptr) == 0) {
        fcgi_retry_at = at;
    }
}

/* What failed, for the log line. */
#define FCGI_FAILED_CONNECT  0  /* the connection could not be made (errno tells why) */
#define FCGI_FAILED_DROPPED  1  /* a new connection was closed before any answer */

/* A connection to the server failed: the next connect waits. The first
 * failure of a row is logged, not every one. */
static void fcgi_server_failed(int server_id, int what)
{
    struct fcgi_server_health *h = &fcgi_health[server_id];
    long now = fcgi_now_ms();

    if (h->failures == 0) {
        struct fcgi_server *srv = fcgi_config_get_server(&fcgi_conf, server_id);
        if (what == FCGI_FAILED_CONNECT) {
            fcgi_log(ZV_ERR, "[SERVER %s] cannot connect to %s.", srv->name, srv->address);
        }
        else {
            fcgi_log(ZV_ERR, "[SERVER %s] closed a new connection before any answer.", srv->name);
        }
        h->down_since = now;
    }
    errno = 0;
    int shift = h->failures < 6 ? h->failures : 6;
    long pause = (long) FCGI_RETRY_FIRST_MS << shift;
    h->failures++;
    h->retry_at = now + (pause < FCGI_RETRY_MAX_MS ? pause : FCGI_RETRY_MAX_MS);
}

/* The server answered over a connection. */
static void fcgi_server_reached(int server_id)
{
    struct fcgi_server_health *h = &fcgi_health[server_id];
    if (h->failures > 0) {
        struct fcgi_server *srv = fcgi_config_get_server(&fcgi_conf, server_id);
        zv_api->print(ZV_INFO, "[%s] [SERVER %s] reachable again after %d failed connections.",
                      FCGI_SHORTNAME, srv->name, h->failures);
    }
    h->failures = 0;
    h->retry_at = 0;
}

/* An AVAILABLE slot of the location whose server may be tried now, or
 * NULL. Then *retry_at is the earliest time one may (0: every slot is
 * busy) and *down is 1 when all those servers have failed for longer than
 * `down_ms`. */
static struct fcgi_fd *fcgi_slot_to_connect(int location_id, long down_ms, long *retry_at, int *down)
{
    long now = fcgi_now_ms();
    *retry_at = 0;
    *down = 1;
    for (int i = 0; i < fcgi_ctx->fdl.n; i++) {
        struct fcgi_fd *slot = &fcgi_ctx->fdl.fds[i];
        if (slot->state != FCGI_FD_AVAILABLE || slot->location_id != location_id) {
            continue;
        }
        struct fcgi_server_health *h = &fcgi_health[slot->server_id];
        if (h->retry_at <= now) {
            return slot;
        }
        if (*retry_at == 0 || h->retry_at < *retry_at) {
            *retry_at = h->retry_at;
        }
        if (now - h->down_since <= down_ms) {
            *down = 0;
        }
    }
    if (*retry_at == 0) {
        *down = 0;
    }
    return nullptr;
}

/* An extra connection got its first answer bytes, or is closed: it no
 * longer waits for a process of the application. */
static void fcgi_extra_answered(struct fcgi_fd *slot)
{
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
    if (x->unanswered) {
        x->unanswered = 0;
        fcgi_extras_waiting[slot->server_id].fetch_sub(1, std::memory_order_relaxed);
    }
}

/* Closes the slot's connection and walks it back to AVAILABLE through the
 * states the table allows. */
static void fcgi_slot_close(struct fcgi_fd *slot)
{
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);

    if (slot->fd >= 0) {
        /* the plug-in holds the only copy of the socket: its close takes
         * it out of the event loop, no removal call is needed first */
        zv_api->event_forget(slot->fd);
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
    fcgi_extra_answered(slot);
    x->req = nullptr;
    x->served = 0;
    x->connecting = 0;
    x->resume = 0;
    x->watch_out = 0;
}

/* Starts a non-blocking connection on an AVAILABLE slot; 0 or -1. The
 * socket enters the event loop edge-triggered: for reading and writing
 * while the connect is under way, else for reading only, as the request
 * almost always fits in the socket at once; a write that finds the socket
 * full adds writability (fcgi_backend_write), and it stays so until the
 * socket is closed. A connection made at once (always so over a Unix
 * socket) thus brings no write event that has nothing to do. */
static int fcgi_slot_connect(struct fcgi_fd *slot)
{
    struct fcgi_server *srv = fcgi_config_get_server(&fcgi_conf, slot->server_id);
    int fd = socket(srv->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int connecting = 0;

    if (fd < 0) {
        fcgi_log(ZV_ERR, "[SERVER %s] socket() failed.", srv->name);
        return -1;
    }
    if (connect(fd, (struct sockaddr *) &srv->addr, srv->addr_len) != 0) {
        if (errno != EINPROGRESS) {
            int err = errno;
            close(fd);
            errno = err;
            fcgi_server_failed(slot->server_id, FCGI_FAILED_CONNECT);
            return -1;
        }
        errno = 0;
        connecting = 1;
    }
    if (zv_api->event_add(fd, connecting ? ZV_EPOLL_RW : ZV_EPOLL_READ, fcgi_self,
                          ZV_EPOLL_EDGE_TRIGGERED) != 0) {
        fcgi_log(ZV_ERR, "[SERVER %s] cannot watch the connection.", srv->name);
        close(fd);
        return -1;
    }
    slot->fd = fd;
    zv_api->conn_ctx_set(fd, fcgi_self, slot);
    fcgi_fd_set_state(slot, FCGI_FD_READY);
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
    x->connecting = connecting;
    x->watch_out = connecting;
    x->served = 0;
    x->since = zv_api->time_now_unix();
    return 0;
}

/* ---- requests ---- */

/* The gateway's record of a client connection, made when `create`; NULL
 * for a descriptor that is no client connection, or out of memory. */
static struct fcgi_client *fcgi_client_of(int fd, int create)
{
    struct plugin_event *ev = zv_api->event_get(fd);
    if (ev && ev->handler == fcgi_self) {
        /* one of the gateway's own descriptors */
        return nullptr;
    }
    auto *c = (struct fcgi_client *) zv_api->conn_ctx_get(fd, fcgi_self);
    if (c || !create) {
        return c;
    }
    c = (struct fcgi_client *) zv_api->mem_alloc_z(sizeof(struct fcgi_client));
    if (c && zv_api->conn_ctx_set(fd, fcgi_self, c) != 0) {
        zv_api->mem_free(c);
        c = nullptr;
    }
    return c;
}

/* The request a client connection is being answered by, or NULL. */
static struct fcgi_request *fcgi_request_of(int fd)
{
    struct fcgi_client *c = fcgi_client_of(fd, 0);
    return c ? c->req : nullptr;
}

/* A connection to an application this worker opened, or NULL. */
static struct fcgi_fd *fcgi_backend_of(int fd)
{
    struct plugin_event *ev = zv_api->event_get(fd);
    if (!ev || ev->handler != fcgi_self) {
        return nullptr;
    }
    return (struct fcgi_fd *) ev->ctx;
}

/* The addresses of the client connection, read once per connection. */
static struct fcgi_client *fcgi_conn_addr_get(int fd)
{
    struct fcgi_client *a = fcgi_client_of(fd, 1);
    if (a && !a->addr_valid) {
        if (fcgi_listen_addr.known) {
            a->local = fcgi_listen_addr;
        }
        else {
            fcgi_env_read_addr(fd, 0, &a->local);
        }
        fcgi_env_read_addr(fd, 1, &a->peer);
        a->addr_valid = 1;
    }
    return a;
}

/* Builds the whole record stream of a request: BEGIN_REQUEST, the
 * parameters, the body as STDIN. 0 or -1. */
static int fcgi_request_build(struct fcgi_request *req, int keep_conn)
{
    struct session_request *sr = req->sr;
    struct fcgi_env_vars vars;
    size_t body_len = 0;

    memset(&vars, 0, sizeof(vars));
    vars.script_filename = req->script.filename;
    vars.script_name = req->script.name;
    vars.path_info = req->script.path_info;
    vars.path_translated = req->script.path_translated;
    vars.query_string = req->script.query;
    vars.method = fcgi_env_method(sr);
    vars.content_type = sr->content_type;
    if (vars.content_type.len == 0) {
        vars.content_type = fcgi_env_request_header(sr, "Content-Type", 12);
    }
    /* the body arrives whole (de-chunked by the core): its framing header
     * says nothing about what the application gets */
    vars.skip_transfer_encoding = 1;
    struct fcgi_client *addr = fcgi_conn_addr_get(req->cs->socket);
    if (addr) {
        vars.local = &addr->local;
        vars.peer = &addr->peer;
    }
    if (sr->content_length > 0 && sr->data.data) {
        body_len = (size_t) sr->content_length < sr->data.len ? (size_t) sr->content_length
                                                               : sr->data.len;
    }
    vars.content_length = (long) body_len;
    req->safe = fcgi_env_method_is(vars.method, "GET") || fcgi_env_method_is(vars.method, "HEAD") ||
                fcgi_env_method_is(vars.method, "OPTIONS");
    req->head_only = fcgi_env_method_is(vars.method, "HEAD");

    /* room for every pair: the fixed part, the texts, each header row
     * with its name doubled by the "HTTP_" form and 8 bytes of lengths */
    size_t env_size = 1024 + req->script.filename.len + req->script.name.len +
                      2 * (size_t) req->script.path_info.len + req->script.path_translated.len +
                      (size_t) sr->uri.len + (size_t) sr->query_string.len * 2 +
                      req->script.query.len +
                      vars.content_type.len + vars.method.len + sr->protocol_p.len;
    if (sr->host_conf) {
        env_size += (size_t) sr->host_conf->documentroot.len;
        if (sr->host_conf->host_signature) {
            env_size += strlen(sr->host_conf->host_signature);
        }
    }
    if (sr->host_alias) {
        env_size += (size_t) sr->host_alias->len;
    }
    for (int i = 0; i < sr->headers_toc.length; i++) {
        env_size += 2 * (size_t) (sr->headers_toc.rows[i].end - sr->headers_toc.rows[i].init) + 16;
    }

    /* one buffer: begin record, parameter records (written in place after
     * their header room), stdin records */
    size_t env_records = env_size / FCGI_MAX_CONTENT + 2;
    size_t total = 16 + env_size + env_records * 16 + fcgi_stream_size(body_len);
    req->out = (char *) zv_api->mem_alloc(total + env_size);
    if (!req->out) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    char *env = req->out + total;
    int env_len = fcgi_env_write_vars(env, env_size, req->cs, sr, &vars);

    size_t off = fcgi_begin_request_write(req->out, req->id, FCGI_RESPONDER,
                                          keep_conn ? FCGI_KEEP_CONN : 0);
    off += fcgi_stream_write(req->out + off, FCGI_PARAMS, req->id, env, (size_t) env_len);
    off += fcgi_stream_write(req->out + off, FCGI_STDIN, req->id, sr->data.data, body_len);

    req->out_len = off;
    chunk_iov_reset(&req->out_iov);
    chunk_iov_add(&req->out_iov, req->out, off);
    return 0;
}

static int fcgi_backend_write(struct fcgi_fd *slot, struct fcgi_request *req);

/* Results of fcgi_request_dispatch besides -1 (the caller answers 502). */
#define FCGI_DISPATCH_SENT     0    /* on a connection */
#define FCGI_DISPATCH_WAITING  1    /* in the wait queue */

/* Puts the request on a free connection of its location, or in the wait
 * queue when none is free or its servers are waiting to be tried again,
 * and writes what the connection takes at once (a kept connection gives
 * no event while it stays writable). Nothing of the answer is read here,
 * so no request ends inside this call. A connection that cannot be made,
 * or a fresh one lost at once, is tried again later while the request may
 * wait; -1 when it may not (the caller answers 502). */
static int fcgi_request_dispatch(struct fcgi_request *req)
{
    struct fcgi_location *loc = fcgi_location_of(req);

    for (;;) {
        struct fcgi_fd *slot = fcgi_fd_list_get(&fcgi_ctx->fdl, FCGI_FD_READY, req->location_id);

        if (slot && !req->safe) {
            /* A request that must not run twice goes only over a kept
             * connection that is still open: the application's close may
             * have come with its last answer, whose event is spent. */
            char b;
            ssize_t n = recv(slot->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                errno = 0;
                fcgi_slot_close(slot);
                continue;
            }
            errno = 0;
        }
        if (!slot) {
            long retry_at;
            int down;
            slot = fcgi_slot_to_connect(req->location_id, loc->connect_timeout * 1000L, &retry_at,
                                        &down);
            if (!slot) {
                if (retry_at && (down || zv_api->time_now_unix() - req->started >
                                             loc->connect_timeout)) {
                    zv_list_del(&req->_head);
                    return -1;
                }
                if (retry_at) {
                    req->unreachable = 1;
                    fcgi_retry_arm(retry_at);
                }
                if (zv_list_is_empty(&req->_head)) {
                    zv_list_add(&req->_head, &fcgi_ctx->rl.waiting);
                }
                req->state = FCGI_REQUEST_WAITING;
                return FCGI_DISPATCH_WAITING;
            }
            if (fcgi_slot_connect(slot) != 0) {
                fcgi_slot_close(slot);
                continue;
            }
        }
        zv_list_del(&req->_head);
        req->unreachable = 0;

        /* a second try after a kept connection failed starts the stream again */
        chunk_iov_reset(&req->out_iov);
        chunk_iov_add(&req->out_iov, req->out, req->out_len);
        fcgi_fd_set_begin_req_iov(slot, &req->out_iov);
        fcgi_fd_set_state(slot, FCGI_FD_SENDING);

        struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
        x->req = req;
        x->served++;
        if (slot->extra && !x->unanswered) {
            x->unanswered = 1;
            fcgi_extras_waiting[slot->server_id].fetch_add(1, std::memory_order_relaxed);
        }
        req->slot = slot;
        req->parse = nullptr;
        req->reused = x->served > 1;
        req->sent = 0;
        req->state = FCGI_REQUEST_SENDING;
        req->app_io = zv_api->time_now_unix();
        if (x->connecting || fcgi_backend_write(slot, req) >= 0) {
            return FCGI_DISPATCH_SENT;
        }
        /* a kept connection the application had closed, or a fresh one
         * it dropped while restarting: nothing of the request reached it,
         * so a fresh connection may take it */
        int again = req->reused ? !req->retried && req->sent == 0
                                : req->sent == 0 && req->lost < FCGI_RETRY_LOST;
        int fresh = !req->reused;
        int server_id = slot->server_id;
        fcgi_slot_close(slot);
        req->slot = nullptr;
        errno = 0;
        if (!again) {
            return -1;
        }
        if (fresh) {
            req->lost++;
            fcgi_server_failed(server_id, FCGI_FAILED_DROPPED);
        }
        else {
            req->retried = 1;
        }
    }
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
    if (slot->fd >= 0 && !fcgi_slot_extra_of(slot)->connecting) {
        char rec[FCGI_HEADER_LEN];
        fcgi_abort_request_write(rec, req->id);
        ssize_t n = send(slot->fd, rec, sizeof(rec), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void) n;
    }
    fcgi_slot_close(slot);
    req->slot = nullptr;
}

/* Turns the application's header block into the response head and queues
 * it. `known_length` is the whole body's length when the application has
 * already ended, else -1. 0, or -1 for a block that cannot be used. */
static int fcgi_response_head(struct fcgi_request *req, const char *block, size_t len,
                              long known_length)
{
    struct session_request *sr = req->sr;
    struct fcgi_response_row row;
    struct fcgi_text t = { nullptr, 0, 0 };
    size_t pos = 0;
    int status = -1, has_location = 0, r, rc = 0;
    const char *reason = nullptr;
    size_t reason_len = 0;
    long content_length = -1;

    /* first pass: status and length; the rows are copied in the second */
    while ((r = fcgi_response_next_row(block, &pos, len, &row)) == 1) {
        if (row.name_len == 6 && strncasecmp(row.name, "Status", 6) == 0) {
            status = fcgi_response_status(row.value, row.value_len);
            if (status < 0) {
                fcgi_log(ZV_ERR, "Bad Status line from the application: '%.*s'.",
                         (int) row.value_len, row.value);
                return -1;
            }
            if (row.value_len > 4) {
                reason = row.value + 4;
                reason_len = row.value_len - 4 > 64 ? 64 : row.value_len - 4;
            }
        }
        else if (row.name_len == 8 && strncasecmp(row.name, "Location", 8) == 0) {
            has_location = 1;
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
                return -1;
            }
        }
    }
    if (r < 0) {
        fcgi_log(ZV_ERR, "Malformed header line from the application.");
        return -1;
    }
    if (status < 0) {
        status = has_location ? 302 : 200;
    }
    if (!reason) {
        reason = fcgi_response_reason(status);
        reason_len = strlen(reason);
    }

    int no_body = req->head_only || status == 204 || status == 304 || status < 200;
    req->body_left = -1;
    req->chunked = 0;
    if (content_length >= 0) {
        req->body_left = content_length;
    }
    else if (no_body) {
        /* nothing follows */
    }
    else if (known_length >= 0) {
        /* the application has ended: its whole output is here */
        content_length = known_length;
    }
    else if (sr->protocol == ZV_HTTP_PROTOCOL_11) {
        req->chunked = 1;
    }
    else {
        /* the body ends when the connection closes */
        sr->close_now = 1;
        sr->keep_alive = 0;
    }
    req->no_body = no_body;
    sr->headers.content_length = content_length;
    sr->headers.status = status;

    /* The status line, then the application's rows and the body's framing
     * as the answer's added rows: the server's writer puts its own lines
     * (Server, Date, the connection's future) between the two and sends
     * the head with the first body bytes. */
    struct fcgi_text line = { nullptr, 0, 0 };
    rc |= FCGI_TEXT_CONST(&line, "HTTP/1.1 ");
    rc |= fcgi_text_number(&line, (unsigned long) status);
    rc |= FCGI_TEXT_CONST(&line, " ");
    rc |= fcgi_text_add(&line, reason, reason_len);
    rc |= FCGI_TEXT_CONST(&line, "\r\n");

    pos = 0;
    while (fcgi_response_next_row(block, &pos, len, &row) == 1) {
        if (fcgi_head_own_line(row.name, row.name_len)) {
            continue;
        }
        rc |= fcgi_text_add(&t, row.name, row.name_len);
        rc |= FCGI_TEXT_CONST(&t, ": ");
        rc |= fcgi_text_add(&t, row.value, row.value_len);
        rc |= FCGI_TEXT_CONST(&t, "\r\n");
    }
    if (content_length >= 0) {
        rc |= FCGI_TEXT_CONST(&t, "Content-Length: ");
        rc |= fcgi_text_number(&t, (unsigned long) content_length);
        rc |= FCGI_TEXT_CONST(&t, "\r\n");
    }
    else if (req->chunked) {
        rc |= FCGI_TEXT_CONST(&t, "Transfer-Encoding: chunked\r\n");
    }

    struct response_headers *sh = &sr->headers;
    if (rc == 0) {
        sh->status = ZV_CUSTOM_STATUS;
        sh->custom_status = zv_ptr_t{ line.p, (uint32_t) line.len };
        sh->connection = 0;
        sh->cgi = 0;
        sh->transfer_encoding = ZV_HEADER_TE_NONE;
        sh->ranges[0] = sh->ranges[1] = -1;
        sh->last_modified = -1;
        sh->unsatisfied_length = -1;
        sh->content_type = sh->content_encoding = sh->allow_methods = sh->etag = zv_ptr_t{ NULL, 0 };
        sh->vary_encoding = 0;
        sh->accept_ranges = 0;
        if (sh->location) {
            zv_api->mem_free(sh->location);
            sh->location = NULL;
        }
        /* the gateway's head carries only its application's rows */
        zv_api->iov_free(sh->_extra_rows);
        sh->_extra_rows = NULL;
        sr->out_own_framing = 1;
        if (fcgi_client_keeps(req->cs, sr) != 0) {
            sr->close_now = 1;
        }
        /* the last line end is the writer's */
        if (t.len > 2 && zv_api->header_add(sr, t.p, (int) t.len - 2) != 0) {
            rc = -1;
        }
    }
    if (rc == 0 && zv_api->out_head(req->cs, sr) < 0) {
        rc = -1;
    }
    /* the block is built: the status stands as a number again (the
     * access log reads it), the line is released */
    sh->status = status;
    sh->custom_status = zv_ptr_t{ NULL, 0 };
    zv_api->mem_free(line.p);
    zv_api->mem_free(t.p);
    if (rc != 0) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    req->head_done = 1;
    return 0;
}

/* Body bytes from the application towards the client. 0 or -1. */
static int fcgi_response_body(struct fcgi_request *req, const char *data, size_t len)
{
    if (req->no_body || len == 0) {
        return 0;
    }
    if (req->chunked) {
        char size[24];
        int n = snprintf(size, sizeof(size), "%zx\r\n", len);
        if (fcgi_output_append(&req->resp, size, (size_t) n) != 0 ||
            fcgi_output_append(&req->resp, data, len) != 0 ||
            fcgi_output_append(&req->resp, "\r\n", 2) != 0) {
            return -1;
        }
        return 0;
    }
    if (req->body_left >= 0) {
        /* never more than the announced length: the rest would be read
         * as the start of the client's next response */
        if ((long) len > req->body_left) {
            if (req->body_left > 0 || !req->truncated) {
                fcgi_log(ZV_WARN, "[REQ %d] The application sent more than its Content-Length.",
                         req->id);
            }
            len = (size_t) req->body_left;
        }
        req->body_left -= (long) len;
    }
    return fcgi_output_append(&req->resp, data, len);
}

/* STDOUT content before the head went out: collected with the block. */
static int fcgi_response_collect(struct fcgi_request *req, const char *data, size_t len)
{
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
    return 0;
}

/* Sends the head once its block is complete: with the body length when
 * the application has ended. 0 (also while the block is incomplete) or -1. */
static int fcgi_response_start(struct fcgi_request *req)
{
    if (req->head_done) {
        return 0;
    }
    long end = fcgi_response_head_end(req->head, req->head_len);
    if (end < 0) {
        if (req->head_len > (size_t) fcgi_conf.header_max) {
            fcgi_log(ZV_ERR, "The application's header block passes %d bytes.", fcgi_conf.header_max);
            return -1;
        }
        return 0;
    }
    if ((size_t) end > (size_t) fcgi_conf.header_max) {
        fcgi_log(ZV_ERR, "The application's header block passes %d bytes.", fcgi_conf.header_max);
        return -1;
    }
    size_t body = req->head_len - (size_t) end;
    if (fcgi_response_head(req, req->head, (size_t) end, req->app_done ? (long) body : -1) != 0) {
        return -1;
    }
    int rc = fcgi_response_body(req, req->head + end, body);
    zv_api->mem_free(req->head);
    req->head = nullptr;
    req->head_len = req->head_size = 0;
    return rc;
}

/* ---- error answers ---- */

/* Answers a request at stage 30 with a gateway status. The stage result. */
static int fcgi_refuse(struct client_session *cs, struct session_request *sr, int status)
{
    if (fcgi_head_host_has_page(sr, status)) {
        zv_api->http_request_error(status, cs, sr);
        return ZV_PLUGIN_RET_DONE;
    }
    struct fcgi_text t = { nullptr, 0, 0 };
    int head_only = fcgi_env_method_is(fcgi_env_method(sr), "HEAD");
    /* the page carries its own head: it passes the writer as it is */
    sr->headers.sent = 1;
    if (fcgi_head_error_page(&t, cs, sr, status, head_only) != 0 ||
        zv_api->out_mem(cs, sr, t.p, t.len) != (long) t.len) {
        sr->close_now = 1;
    }
    zv_api->out_end(cs, sr);
    zv_api->mem_free(t.p);
    return ZV_PLUGIN_RET_DONE;
}

static int fcgi_client_flush(struct fcgi_request *req);

/* Fails a request: an error answer when nothing was sent to the client
 * yet, else the client connection is closed (its response cannot be ended
 * any other way). */
static void fcgi_request_fail(struct fcgi_request *req, int status)
{
    int location_id = req->location_id;

    zv_list_del(&req->_head);
    fcgi_request_abort_app(req);
    if (req->client_fd < 0) {
        request_list_release(&fcgi_ctx->rl, req);
    }
    else if (!req->head_done && fcgi_head_host_has_page(req->sr, status)) {
        int fd = req->client_fd;
        struct client_session *cs = req->cs;
        struct session_request *sr = req->sr;
        request_list_release(&fcgi_ctx->rl, req);
        sr->headers.content_length = 0;
        zv_api->http_request_error(status, cs, sr);
        zv_api->http_request_end(fd);
    }
    else if (!req->head_done) {
        struct fcgi_text t = { nullptr, 0, 0 };
        fcgi_output_free(&req->resp);
        if (fcgi_head_error_page(&t, req->cs, req->sr, status, req->head_only) != 0 ||
            fcgi_output_append(&req->resp, t.p, t.len) != 0) {
            req->truncated = 1;
        }
        zv_api->mem_free(t.p);
        req->sr->headers.sent = 1;
        req->head_done = 1;
        req->state = FCGI_REQUEST_FLUSHING;
        int rc = fcgi_client_flush(req);
        if (rc < 0) {
            req->client_dead = 1;
            zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_WRITE,
                                             ZV_EPOLL_LEVEL_TRIGGERED);
        }
        else if (fcgi_output_pending(&req->resp) == 0) {
            fcgi_request_complete(req);
        }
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
    /* Each turn starts from the head: a dispatch or a failure may end
     * other requests and change the queue under a saved position. */
    for (;;) {
        struct fcgi_request *req = nullptr;
        struct zv_list *curr;
        zv_list_foreach(curr, &fcgi_ctx->rl.waiting) {
            struct fcgi_request *r = zv_list_entry(curr, struct fcgi_request, _head);
            if (r->location_id == location_id) {
                req = r;
                break;
            }
        }
        if (!req ||
            !fcgi_fd_list_get(&fcgi_ctx->fdl, FCGI_FD_READY | FCGI_FD_AVAILABLE, location_id)) {
            return;
        }
        int r = fcgi_request_dispatch(req);
        if (r < 0) {
            fcgi_request_fail(req, 502);
        }
        else if (r == FCGI_DISPATCH_WAITING) {
            /* its servers wait to be tried again: so do the others */
            return;
        }
    }
}

/* The retry timer: the servers that failed may be tried again. */
static void fcgi_retry_tick(void)
{
    uint64_t ticks;
    ssize_t n = read(fcgi_retry_fd, &ticks, sizeof(ticks));
    (void) n;
    fcgi_retry_at = 0;
    for (int i = 0; i < fcgi_conf.location_count; i++) {
        fcgi_dispatch_waiting(i);
    }
}

/* Sends what the output buffer holds. 0 when all is sent or the socket
 * would block, -1 when the client is gone. */
static int fcgi_client_flush(struct fcgi_request *req)
{
    size_t before = fcgi_output_pending(&req->resp);
    int rc = fcgi_output_send(&req->resp, req->client_fd);
    if (rc < 0) {
        return -1;
    }
    if (fcgi_output_pending(&req->resp) != before) {
        req->client_io = zv_api->time_now_unix();
        req->client_unsent = -1;
    }
    if (rc == 1) {
        if (!req->client_waiting) {
            req->client_waiting = 1;
            zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_WRITE,
                                             ZV_EPOLL_LEVEL_TRIGGERED);
        }
        return 0;
    }
    if (req->client_waiting) {
        req->client_waiting = 0;
        zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    return 0;
}

/* The application ended the request: the connection returns to READY or is
 * closed, the rest of the output goes to the client. 0, or -1 when the
 * response cannot be completed (the caller fails the request). */
static int fcgi_response_end(struct fcgi_request *req)
{
    struct fcgi_fd *slot = req->slot;
    struct fcgi_location *loc = fcgi_location_of(req);

    if (!req->head_done) {
        fcgi_log(ZV_ERR, "The application ended the request without a header block.");
        return -1;
    }
    if (req->chunked && !req->no_body && fcgi_output_append(&req->resp, "0\r\n\r\n", 5) != 0) {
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
        /* an extra connection lives for one request: the kept ones are
         * the pool that stays, but let their process go to an extra that
         * waits for one */
        int keep = loc->keep_alive && !slot->extra && req->app_keep &&
                   slot->state == FCGI_FD_RECEIVING &&
                   (srv->max_requests == 0 || x->served < srv->max_requests) &&
                   fcgi_extras_waiting[slot->server_id].load(std::memory_order_relaxed) == 0;
        x->req = nullptr;
        if (keep && fcgi_fd_set_state(slot, FCGI_FD_READY) == 0) {
            /* idle: a read event tells when the application closes it */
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
        /* the client is gone; the application is free already */
        int location_id = req->location_id;
        req->client_dead = 1;
        zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED);
        fcgi_dispatch_waiting(location_id);
        return 0;
    }
    if (fcgi_output_pending(&req->resp) == 0) {
        fcgi_request_complete(req);
    }
    else {
        fcgi_dispatch_waiting(req->location_id);
    }
    return 0;
}

/* ---- back-end events ---- */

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
        if (!req->got_output) {
            /* an answer: the server works again, whatever failed before */
            fcgi_server_reached(slot->server_id);
        }
        req->got_output = 1;
        switch (h.type) {
        case FCGI_STDOUT:
            if (h.content_length == 0) {
                break;
            }
            if (req->head_done ? fcgi_response_body(req, content, h.content_length)
                               : fcgi_response_collect(req, content, h.content_length)) {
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

/* A request whose connection failed before any answer, when that is safe
 * (a GET, HEAD or OPTIONS, or nothing of it written): sent once more on a
 * fresh connection after a kept one failed; after a fresh one failed (the
 * application restarting) sent again once the server may be tried again,
 * FCGI_RETRY_LOST times at most. Otherwise failed with 502. */
static void fcgi_backend_lost(struct fcgi_request *req, struct fcgi_fd *slot, const char *what)
{
    int repeatable = !req->got_output && (req->safe || req->sent == 0);
    int kept = req->reused && !req->retried;
    /* a fresh connection dropped before any answer: the application is
     * restarting; the next one waits for it */
    int fresh = !req->reused && req->lost < FCGI_RETRY_LOST;
    if (repeatable && (kept || fresh)) {
        int server_id = slot->server_id;
        if (kept) {
            req->retried = 1;
        }
        fcgi_slot_close(slot);
        req->slot = nullptr;
        errno = 0;
        if (!kept) {
            req->lost++;
            fcgi_server_failed(server_id, FCGI_FAILED_DROPPED);
        }
        if (fcgi_request_dispatch(req) < 0) {
            fcgi_request_fail(req, 502);
        }
        return;
    }
    fcgi_log(ZV_ERR, "[FCGI_FD %d] %s", slot->fd, what);
    fcgi_request_fail(req, 502);
}

/* Writes what is left of the request's record stream. 1 once it is all
 * written, 0 while the socket takes no more, -1 when writing failed. */
static int fcgi_backend_write(struct fcgi_fd *slot, struct fcgi_request *req)
{
    struct chunk_iov *iov = slot->begin_req;
    while (slot->begin_req_remain > 0) {
        ssize_t n = writev(slot->fd, iov->io + iov->index, iov->n - iov->index);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                errno = 0;
                struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
                if (!x->watch_out) {
                    /* the rest goes out on the write events from now on;
                     * the edge comes once the socket has room again */
                    if (zv_api->event_socket_change_mode(slot->fd, ZV_EPOLL_RW,
                                                         ZV_EPOLL_EDGE_TRIGGERED) != 0) {
                        return -1;
                    }
                    x->watch_out = 1;
                }
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        chunk_iov_drop(iov, (size_t) n);
        slot->begin_req_remain -= (int) n;
        req->sent += (size_t) n;
        req->app_io = zv_api->time_now_unix();
    }
    fcgi_fd_set_state(slot, FCGI_FD_RECEIVING);
    req->state = FCGI_REQUEST_RECEIVING;
    return 1;
}

/* The sending side of a slot's event. 0 while it goes on, 1 once all is
 * written, -1 when the request was handled (failed or sent again). */
static int fcgi_backend_send(struct fcgi_fd *slot, struct fcgi_request *req)
{
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);

    if (x->connecting) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            /* nothing was sent: the request waits for the next try */
            int server_id = slot->server_id;
            errno = err;
            fcgi_slot_close(slot);
            req->slot = nullptr;
            fcgi_server_failed(server_id, FCGI_FAILED_CONNECT);
            if (fcgi_request_dispatch(req) < 0) {
                fcgi_request_fail(req, 502);
            }
            return -1;
        }
        x->connecting = 0;
    }
    int r = fcgi_backend_write(slot, req);
    if (r < 0) {
        fcgi_backend_lost(req, slot, "Sending the request failed.");
    }
    return r;
}

/* Reads and parses the application's output until the socket is empty,
 * the request ends or the output buffer is full. */
static void fcgi_backend_receive(struct fcgi_fd *slot, struct fcgi_request *req)
{
    size_t taken = 0;

    while (1) {
        if (fcgi_output_full(&req->resp)) {
            /* resumed when the client has taken some */
            req->paused = 1;
            return;
        }
        if (fcgi_backend_chunk(req, slot) != 0) {
            fcgi_request_fail(req, 502);
            return;
        }
        struct chunk *c = slot->chunk;
        if (!req->parse) {
            /* a kept connection: its chunk was emptied when it went idle */
            req->parse = c->write;
        }
        ssize_t n = read(slot->fd, c->write, chunk_free_space(c));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            errno = 0;
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fcgi_backend_lost(req, slot, "The application closed the connection early.");
            return;
        }
        c->write += n;
        taken += (size_t) n;
        req->app_io = zv_api->time_now_unix();
        fcgi_extra_answered(slot);

        int r = fcgi_backend_parse(req, slot);
        if (r >= 0 && fcgi_response_start(req) != 0) {
            r = -1;
        }
        if (r < 0) {
            fcgi_request_fail(req, 502);
            return;
        }
        if (r == 1) {
            if (fcgi_response_end(req) != 0) {
                fcgi_request_fail(req, 502);
            }
            return;
        }
        /* what the client takes at once needs no buffer: the head goes
         * out with the first body bytes, the rest as it comes */
        if (!req->client_waiting && fcgi_output_pending(&req->resp) > 0 &&
            fcgi_client_flush(req) != 0) {
            break;
        }
        if (taken >= FCGI_RECEIVE_BUDGET && fcgi_kick_fd >= 0) {
            uint64_t one = 1;
            if (write(fcgi_kick_fd, &one, sizeof(one)) == (ssize_t) sizeof(one)) {
                fcgi_slot_extra_of(slot)->resume = 1;
                break;
            }
            errno = 0;
        }
    }
    if (fcgi_client_flush(req) != 0) {
        int location_id = req->location_id;
        fcgi_request_abort_app(req);
        req->client_dead = 1;
        req->state = FCGI_REQUEST_FLUSHING;
        zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED);
        fcgi_dispatch_waiting(location_id);
    }
}

/* Everything a slot's socket is ready for: the connection's events come
 * edge-triggered, so each one does all the work there is. */
static void fcgi_slot_io(struct fcgi_fd *slot)
{
    struct fcgi_slot_extra *x = fcgi_slot_extra_of(slot);
    struct fcgi_request *req = x->req;

    if (!req) {
        if (x->connecting || slot->fd < 0) {
            return;
        }
        /* An idle connection: the application closed it, or spoke out of turn. */
        char b[64];
        ssize_t n = read(slot->fd, b, sizeof(b));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            errno = 0;
            return;
        }
        int location_id = slot->location_id;
        fcgi_slot_close(slot);
        errno = 0;
        fcgi_dispatch_waiting(location_id);
        return;
    }
    if (slot->state == FCGI_FD_SENDING) {
        int r = fcgi_backend_send(slot, req);
        if (r < 0) {
            return;
        }
        if (r == 0 && x->connecting) {
            return;
        }
    }
    if (!req->paused) {
        fcgi_backend_receive(slot, req);
    }
}

/* The kick descriptor: the connections whose reading stopped at its
 * budget go on. */
static void fcgi_kick_tick(void)
{
    uint64_t n;
    if (read(fcgi_kick_fd, &n, sizeof(n)) < 0) {
        errno = 0;
    }
    for (int i = 0; i < fcgi_ctx->fdl.n; i++) {
        struct fcgi_slot_extra *x = &fcgi_extra[i];
        if (x->resume) {
            x->resume = 0;
            fcgi_slot_io(&fcgi_ctx->fdl.fds[i]);
        }
    }
}

/* ---- the timer: waits and time-outs ---- */

/* The client's time-out ran out without a write event. A client that reads
 * slowly may still take bytes: the kernel reports its socket writable only
 * once a good part of the buffer is free. 1 (time moved on) while the bytes
 * the socket holds keep going down; the first look takes the count and
 * looks again two seconds later. */
static int fcgi_client_still_reading(struct fcgi_request *req, time_t now, int timeout)
{
    int queued = 0;
    if (ioctl(req->client_fd, SIOCOUTQ, &queued) != 0 || queued <= 0) {
        return 0;
    }
    if (req->client_unsent >= 0 && queued >= req->client_unsent) {
        return 0;
    }
    req->client_io = req->client_unsent < 0 ? now - timeout + 2 : now;
    req->client_unsent = queued;
    return 1;
}

static void fcgi_timer_tick(void)
{
    uint64_t ticks;
    ssize_t n = read(fcgi_timer_fd, &ticks, sizeof(ticks));
    (void) n;

    time_t now = zv_api->time_now_unix();
    int client_timeout = zv_api->config->timeout > 0 ? zv_api->config->timeout : 15;
    struct request_list *rl = &fcgi_ctx->rl;
    if (rl->active == 0) {
        return;
    }
    if (fcgi_retry_fd < 0) {
        for (int i = 0; i < fcgi_conf.location_count; i++) {
            fcgi_dispatch_waiting(i);
        }
    }
    /* Time stamps are whole seconds: the strict tests grant at least the
     * whole time-out. */
    for (int i = 0; i < rl->size; i++) {
        struct fcgi_request *req = &rl->reqs[i];
        if (req->state == FCGI_REQUEST_FREE || req->client_dead) {
            continue;
        }
        struct fcgi_location *loc = fcgi_location_of(req);
        if (!loc) {
            continue;
        }
        if (req->state == FCGI_REQUEST_WAITING) {
            if (req->unreachable && now - req->started > loc->connect_timeout) {
                fcgi_log(ZV_WARN, "[REQ %d] The application could not be reached within %d s.",
                         req->id, loc->connect_timeout);
                zv_list_del(&req->_head);
                fcgi_request_fail(req, 502);
            }
            else if (now - req->started > loc->read_timeout) {
                fcgi_log(ZV_WARN, "[REQ %d] No free connection for location %s.", req->id, loc->name);
                zv_list_del(&req->_head);
                fcgi_request_fail(req, 503);
            }
            continue;
        }
        if (req->slot && fcgi_slot_extra_of(req->slot)->connecting) {
            if (now - fcgi_slot_extra_of(req->slot)->since > loc->connect_timeout) {
                fcgi_log(ZV_WARN, "[REQ %d] No connection to the application within %d s.",
                         req->id, loc->connect_timeout);
                fcgi_request_fail(req, 504);
            }
            continue;
        }
        if (fcgi_output_pending(&req->resp) > 0 && req->client_waiting &&
            now - req->client_io > client_timeout && !fcgi_client_still_reading(req, now, client_timeout)) {
            /* the client takes nothing: its connection ends */
            fcgi_log(ZV_WARN, "[REQ %d] The client took no output for %d s.", req->id,
                     client_timeout);
            fcgi_request_abort_app(req);
            req->client_dead = 1;
            req->state = FCGI_REQUEST_FLUSHING;
            zv_api->event_socket_change_mode(req->client_fd, ZV_EPOLL_WRITE,
                                             ZV_EPOLL_LEVEL_TRIGGERED);
            fcgi_dispatch_waiting(req->location_id);
            continue;
        }
        if ((req->state == FCGI_REQUEST_SENDING || req->state == FCGI_REQUEST_RECEIVING) &&
            !req->paused && now - req->app_io > loc->read_timeout) {
            fcgi_log(ZV_WARN, "[REQ %d] The application sent nothing for %d s.", req->id,
                     loc->read_timeout);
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
    /* a misspelt host name would leave the location serving nothing */
    for (int i = 0; i < fcgi_conf.location_count; i++) {
        struct fcgi_location *loc = &fcgi_conf.locations[i];
        for (int j = 0; j < loc->host_count; j++) {
            int found = 0;
            struct zv_list *curr, *name;
            zv_list_foreach(curr, &zv_api->config->hosts) {
                struct host *h = zv_list_entry(curr, struct host, _head);
                zv_list_foreach(name, &h->server_names) {
                    found |= strcmp(zv_list_entry(name, struct host_alias, _head)->name,
                                    loc->hosts[j]) == 0;
                }
            }
            if (!found) {
                zv_api->print(ZV_WARN, "File %s: [FASTCGI_LOCATION %s] Hosts '%s' is the name of "
                              "no host: allowed values are the Servername words of the sites.",
                              path, loc->name, loc->hosts[j]);
            }
        }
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
    /* a single listening address (not a wildcard) is every connection's
     * local address; with Listener lines each connection's own is read */
    struct in6_addr a6;
    struct in_addr a4;
    const char *la = config->listen_addr;
    if (la && !config->listener_lines && ((inet_pton(AF_INET, la, &a4) == 1 && a4.s_addr != htonl(INADDR_ANY)) ||
               (inet_pton(AF_INET6, la, &a6) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&a6) &&
                !IN6_IS_ADDR_V4MAPPED(&a6))) &&
        strlen(la) < sizeof(fcgi_listen_addr.addr) && config->serverport > 0) {
        fcgi_listen_addr.known = 1;
        fcgi_listen_addr.addr_len = (unsigned char) strlen(la);
        memcpy(fcgi_listen_addr.addr, la, fcgi_listen_addr.addr_len + 1);
        char port[8];
        int n = snprintf(port, sizeof(port), "%d", config->serverport);
        memcpy(fcgi_listen_addr.port, port, (size_t) n);
        fcgi_listen_addr.port_len = (unsigned char) n;
    }
    fcgi_output_closer_start();
    fcgi_extras_waiting = new (std::nothrow) std::atomic<int>[fcgi_conf.server_count + 1]();
    if (!fcgi_extras_waiting) {
        zv_api->print(ZV_ERR, "[%s] Out of memory, aborting.", FCGI_SHORTNAME);
        exit(1);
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
    fcgi_health = (struct fcgi_server_health *)
        zv_api->mem_alloc_z(sizeof(struct fcgi_server_health) * (fcgi_conf.server_count + 1));
    if (!fcgi_health) {
        fcgi_log(ZV_ERR, "Out of memory.");
        fcgi_ctx = nullptr;
        return -1;
    }
    fcgi_retry_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fcgi_retry_fd >= 0 &&
        zv_api->event_add(fcgi_retry_fd, ZV_EPOLL_READ, fcgi_self, ZV_EPOLL_LEVEL_TRIGGERED) != 0) {
        /* failed connects are then tried again by the second timer */
        fcgi_log(ZV_ERR, "Cannot watch the retry timer.");
        close(fcgi_retry_fd);
        fcgi_retry_fd = -1;
    }
    fcgi_kick_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fcgi_kick_fd >= 0 &&
        zv_api->event_add(fcgi_kick_fd, ZV_EPOLL_READ, fcgi_self, ZV_EPOLL_LEVEL_TRIGGERED) != 0) {
        /* answers are then read whole in one turn */
        fcgi_log(ZV_ERR, "Cannot watch the kick descriptor.");
        close(fcgi_kick_fd);
        fcgi_kick_fd = -1;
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

extern "C" int _zvp_stage_30(struct plugin *p, struct client_session *cs, struct session_request *sr)
{
    if (!fcgi_ctx) {
        /* a worker without its context must not let the core hand out a
         * script as a plain file */
        char uri[1024];
        size_t n = sr->uri_processed.len < sizeof(uri) - 1 ? sr->uri_processed.len : sizeof(uri) - 1;
        memcpy(uri, sr->uri_processed.data, n);
        uri[n] = '\0';
        if (fcgi_config_match(&fcgi_conf, uri, nullptr) < 0) {
            return ZV_PLUGIN_RET_DECLINED;
        }
        fcgi_log(ZV_ERR, "[FD %d] This worker has no FastCGI context.", cs->socket);
        return fcgi_refuse(cs, sr, 503);
    }

    struct fcgi_script sc = {};
    int location_id = fcgi_script_find(&fcgi_conf, &sc, sr);
    if (location_id < 0) {
        int status = sc.status;
        fcgi_script_free(&sc);
        if (location_id == FCGI_SCRIPT_ERROR) {
            return fcgi_refuse(cs, sr, 500);
        }
        if (location_id == FCGI_SCRIPT_REFUSED) {
            /* the core's own answer, as for a file it refuses */
            zv_api->http_request_error(status, cs, sr);
            return ZV_PLUGIN_RET_DONE;
        }
        return ZV_PLUGIN_RET_DECLINED;
    }
    struct fcgi_request *req = request_list_take(&fcgi_ctx->rl);
    if (!req) {
        fcgi_script_free(&sc);
        fcgi_log(ZV_WARN, "[FD %d] All %d request records are in use.", cs->socket, fcgi_ctx->rl.size);
        return fcgi_refuse(cs, sr, 503);
    }
    req->script = sc;
    struct fcgi_location *loc = fcgi_config_get_location(&fcgi_conf, location_id);
    req->cs = cs;
    req->sr = sr;
    req->location_id = location_id;
    req->started = zv_api->time_now_unix();
    req->client_io = req->started;
    req->client_unsent = -1;
    fcgi_output_init(&req->resp, (size_t) loc->buffer_size, (off_t) loc->temp_file_size,
                     fcgi_conf.temp_dir, cs->socket);
    fcgi_output_bind(&req->resp, cs, sr);
    struct fcgi_client *client = fcgi_client_of(cs->socket, 1);
    if (!client || fcgi_request_build(req, loc->keep_alive) != 0) {
        request_list_release(&fcgi_ctx->rl, req);
        return fcgi_refuse(cs, sr, 500);
    }
    request_list_bind(req, cs->socket, &client->req);
    sr->handled_by = p;
    /* The client waits for reading, the mode the core gives it back in at
     * the request's end (so no change is needed then); should it send
     * anything meanwhile, it sleeps until the answer is done. */
    zv_api->event_socket_change_mode(cs->socket, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED);
    if (fcgi_request_dispatch(req) < 0) {
        request_list_release(&fcgi_ctx->rl, req);
        sr->handled_by = nullptr;
        return fcgi_refuse(cs, sr, 502);
    }
    return ZV_PLUGIN_RET_CONTINUE;
}

/* The client connection is removed: its request, if still running, is
 * given up, and its addresses forgotten. */
extern "C" int _zvp_stage_50(int socket)
{
    if (!fcgi_ctx) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    struct fcgi_client *c = fcgi_client_of(socket, 0);
    if (!c) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    struct fcgi_request *req = c->req;
    if (req) {
        int location_id = req->location_id;
        fcgi_request_abort_app(req);
        request_list_release(&fcgi_ctx->rl, req);
        fcgi_dispatch_waiting(location_id);
    }
    if (c->req) {
        /* still linked (the release left it): it must not point into
         * freed memory */
        request_list_unbind(c->req);
    }
    zv_api->conn_ctx_set(socket, fcgi_self, nullptr);
    zv_api->mem_free(c);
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
    if (socket == fcgi_retry_fd) {
        fcgi_retry_tick();
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    if (socket == fcgi_kick_fd) {
        fcgi_kick_tick();
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    struct fcgi_fd *slot = fcgi_backend_of(socket);
    if (slot) {
        fcgi_slot_io(slot);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    struct fcgi_request *req = fcgi_request_of(socket);
    if (req) {
        /* the client's next request (or its close) waits until this one
         * is answered */
        if (!req->client_waiting) {
            zv_api->event_socket_change_mode(socket, ZV_EPOLL_SLEEP, ZV_EPOLL_LEVEL_TRIGGERED);
        }
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    return ZV_PLUGIN_RET_EVENT_NEXT;
}

extern "C" int _zvp_event_write(int socket)
{
    if (!fcgi_ctx) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    struct fcgi_request *req = fcgi_request_of(socket);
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
        if (fcgi_output_pending(&req->resp) == 0 && req->state == FCGI_REQUEST_FLUSHING) {
            fcgi_request_complete(req);
        }
        else if (req->paused && req->slot && !fcgi_output_full(&req->resp)) {
            req->paused = 0;
            fcgi_slot_io(req->slot);
        }
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    struct fcgi_fd *slot = fcgi_backend_of(socket);
    if (slot) {
        fcgi_slot_io(slot);
        return ZV_PLUGIN_RET_EVENT_OWNED;
    }
    return ZV_PLUGIN_RET_EVENT_NEXT;
}

/* Hang-up or error of a back-end connection without data to read. */
static int fcgi_backend_gone(int socket)
{
    if (!fcgi_ctx) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    struct fcgi_fd *slot = fcgi_backend_of(socket);
    if (!slot) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    struct fcgi_request *req = fcgi_slot_extra_of(slot)->req;
    if (req) {
        fcgi_backend_lost(req, slot, "The connection to the application failed.");
    }
    else {
        int location_id = slot->location_id;
        fcgi_slot_close(slot);
        fcgi_dispatch_waiting(location_id);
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
