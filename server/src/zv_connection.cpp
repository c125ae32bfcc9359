/* zv_connection: a worker's handling of one readable, writable or closed
 * client socket. Plug-in event hooks come first; then the scheduler
 * registers new sockets and the HTTP layer reads and answers requests.
 * A connection the server ends while the client may still be sending
 * closes by lingering: its sending side is shut once every answer is out,
 * and what arrives is read and dropped until the client closes or the
 * lingering time is over, so that the kernel does not reset the connection
 * and lose the answers (RFC 9112 §9.6). */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zv_clock.h"
#include "zv_config.h"
#include "zv_connection.h"
#include "zv_epoll.h"
#include "zv_h2.h"
#include "zv_http.h"
#include "zv_listener.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_socket.h"
#include "zv_utils.h"

/* Seconds a lingering close waits for the client to close. */
#define ZV_CONN_LINGER_TIME 3
/* Bytes read and dropped per read event of a lingering connection. */
#define ZV_CONN_LINGER_READ (64 * 1024)

/* The socket whose registration a stage-10 plug-in refused in the last
 * handler call: the scheduler has closed it already, and the close that the
 * loop asks for next must leave the number alone, since the accept thread
 * may have handed it out again to a new client. */
static thread_local int zv_conn_refused = -1;

static inline struct sched_list_node *zv_conn_worker(void)
{
    return (struct sched_list_node *) pthread_getspecific(worker_sched_node);
}

/* What the core does after a plug-in's read or write hook: -1 close the
 * connection, ZV_PLUGIN_RET_CONTINUE the plug-in owns the event, 0 go on. */
static inline int zv_conn_hook_result(int ret)
{
    if (ret == ZV_PLUGIN_RET_EVENT_CLOSE) {
        return -1;
    }
    if (ret == ZV_PLUGIN_RET_EVENT_OWNED) {
        return ZV_PLUGIN_RET_CONTINUE;
    }
    return 0;
}

static inline void zv_conn_mode(struct sched_list_node *sched, int socket, int mode)
{
    struct epoll_state *state = zv_epoll_state_get(socket);
    if (!state || state->mode != mode) {
        zv_epoll_change_mode(sched->epoll_fd, socket, mode, ZV_EPOLL_LEVEL_TRIGGERED);
    }
}

/* 1 when the last answered request of the session asked for the close
 * itself (HTTP/1.0, "Connection: close"): such a client sends nothing more. */
static int zv_conn_client_closes(struct client_session *cs)
{
    int closes = 0;
    struct zv_list *head;
    zv_list_foreach(head, &cs->request_list) {
        auto *sr = zv_list_entry(head, struct session_request, _head);
        if (sr->bytes_to_send != 0) {
            break;
        }
        closes = sr->close_now;
    }
    return closes;
}

/* Half-closes a lingering connection once its held output (the core's and
 * the transport's) is out: the client reads every answer, then the end of
 * the stream. While output leaves, the deadline is the send timeout from
 * the last progress; once shut, the lingering time. */
static int zv_conn_linger_shut(struct sched_list_node *sched, struct sched_connection *sc,
                               int socket)
{
    int f = zv_socket_flush(socket);
    if (f < 0) {
        return -1;
    }
    if (f > 0) {
        zv_sched_deadline_set(sc, log_current_utime + config->timeout);
        zv_conn_mode(sched, socket, ZV_EPOLL_WRITE);
        return 0;
    }
    if (zv_listener_is_stream(socket)) {
        /* an HTTP/2 stream: its answer is out, nothing else arrives */
        return -1;
    }
    if (sc->lingering == 1) {
        shutdown(socket, SHUT_WR);
        sc->lingering = 2;
        zv_sched_deadline_set(sc, log_current_utime + ZV_CONN_LINGER_TIME);
    }
    zv_conn_mode(sched, socket, ZV_EPOLL_READ);
    return 0;
}

/* The HTTP layer ends the connection after its answers: closes at once
 * (-1, the loop closes) or lingers (0, the session is dropped) when the
 * client may still be sending or answers are still leaving. */
static int zv_conn_finish(struct sched_list_node *sched, int socket, struct client_session *cs)
{
    int linger = zv_socket_pending(socket);
    if (cs) {
        if (!linger && !zv_listener_is_stream(socket)) {
            linger = zv_request_input_left(cs);
        }
        if (!linger && !zv_conn_client_closes(cs)) {
            int n = 0;
            linger = ioctl(socket, FIONREAD, &n) == 0 && n > 0;
        }
    }
    if (!linger) {
        return -1;
    }
    struct sched_connection *sc = zv_sched_get_connection(sched, socket);
    if (!sc) {
        return -1;
    }
    if (cs) {
        /* nothing more is answered: what arrives is dropped */
        zv_request_free_list(cs);
        zv_session_remove(socket);
    }
    sc->lingering = 1;
    return zv_conn_linger_shut(sched, sc, socket);
}

int zv_conn_end(int socket)
{
    struct sched_list_node *sched = zv_conn_worker();
    if (sched && zv_conn_finish(sched, socket, zv_session_peek(socket)) == 0) {
        return 0;
    }
    zv_conn_close(socket, ZV_EP_SOCKET_CLOSED);
    return -1;
}

/* Read event of a lingering connection: what arrives is dropped. -1 when
 * the client has closed (or the read failed), else 0. */
static int zv_conn_drain(int socket)
{
    char buf[16384];
    for (int total = 0; total < ZV_CONN_LINGER_READ; ) {
        int n = zv_socket_read(socket, buf, sizeof(buf));
        if (n < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
        if (n == 0) {
            return -1;
        }
        total += n;
    }
    return 0;
}

/* The deadline of a connection whose answer is still leaving: none while a
 * plug-in answers (it has timeouts of its own), else the send timeout. */
static void zv_conn_sending(struct client_session *cs)
{
    struct zv_list *head;
    zv_list_foreach(head, &cs->request_list) {
        auto *sr = zv_list_entry(head, struct session_request, _head);
        if (sr->handled_by) {
            zv_sched_deadline_set(cs->conn, 0);
            return;
        }
    }
    zv_sched_deadline_set(cs->conn, log_current_utime + config->timeout);
    cs->conn->unsent = -1;
}

/* Answers the request that has just become complete on a read event,
 * as the write event would, without waiting for it: a fresh answer almost
 * always fits in the socket buffer, and going through the write event
 * costs two epoll_ctl calls per request (to write events and back). The
 * socket is switched to write events only when part of the answer is
 * still to send. */
static int zv_conn_answer_now(struct sched_list_node *sched, int socket,
                              struct client_session *cs, int hooks_asked)
{
    /* The plug-ins' write hooks are asked as on a write event, unless
     * their read hooks were asked on this very event and no plug-in took
     * the socket since: a plug-in that serves a client's events (the
     * gateway while it answers) takes its reads as well as its writes. */
    int ret = hooks_asked ? ZV_PLUGIN_RET_CONTINUE : zv_plugin_event_write(socket);
    if (ret == ZV_PLUGIN_RET_EVENT_CLOSE) {
        return -1;
    }
    if (ret == ZV_PLUGIN_RET_EVENT_OWNED) {
        /* The plug-in serves the write events: let them come. */
        zv_epoll_change_mode(sched->epoll_fd, socket, ZV_EPOLL_WRITE,
                             ZV_EPOLL_LEVEL_TRIGGERED);
        return ZV_PLUGIN_RET_CONTINUE;
    }

    /* Off the timeout watch list, as on a write event. */
    zv_sched_update_conn_status(sched, socket, ZV_SCHEDULER_CONN_PROCESS);

    /* Recorded as in write mode, where the socket would be on a write
     * event: a plug-in that puts it to sleep (the FastCGI gateway) wakes
     * it up to write events. The set itself still waits for reads; the
     * watch tells whether the handler changed that. */
    zv_epoll_state_set(socket, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED,
                       ZV_EPOLL_BASE_EVENTS | EPOLLOUT);
    zv_epoll_watch(socket);
    ret = zv_handler_write(socket, cs);
    if (!zv_epoll_watch_end()) {
        if (ret > 0) {
            /* the record says write mode, the set still waits for reads:
             * the change goes to the set (it judges by what the set holds) */
            zv_epoll_change_mode(sched->epoll_fd, socket, ZV_EPOLL_WRITE,
                                 ZV_EPOLL_LEVEL_TRIGGERED);
        }
        else {
            zv_epoll_state_set(socket, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED,
                               ZV_EPOLL_BASE_EVENTS | EPOLLIN);
        }
    }

    struct sched_connection *sc = cs->conn;
    if (ret < 0) {
        return zv_conn_finish(sched, socket, cs);
    }
    if (ret > 0) {
        zv_conn_sending(cs);
        return 0;
    }
    if (zv_http_request_end(socket) < 0) {
        return zv_conn_finish(sched, socket, zv_session_get(socket));
    }
    zv_sched_deadline_set(sc, 0);
    return 0;
}

/* The first bytes of a connection: a client of a listener with HTTP/2 on
 * that agreed on it (ALPN h2, marked by the transport) or that begins with
 * the connection preface (cleartext) is taken over by zv_h2 with the bytes
 * read so far. 0 go on in HTTP/1.1, 1 taken over or wait for the rest of
 * the preface, -1 close. */
static int zv_conn_h2_begin(int socket, struct client_session *cs)
{
    uint16_t e = zv_listener_entry(socket);
    if (!(e & ZV_LISTENER_H2)) {
        const struct zv_listener *l = zv_listener_of(socket);
        if (!l || !l->h2 || l->secure) {
            return 0;
        }
        size_t n = cs->body_length < ZV_H2_PREFACE_LEN ? (size_t) cs->body_length
                                                         : ZV_H2_PREFACE_LEN;
        if (memcmp(cs->body, ZV_H2_PREFACE, n) != 0) {
            return 0;
        }
        if (n < ZV_H2_PREFACE_LEN) {
            return 1;
        }
    }
    std::string first(cs->body, (size_t) cs->body_length);
    zv_request_free_list(cs);
    zv_session_remove(socket);
    return zv_h2_start(socket, first.data(), first.size()) == 0 ? 1 : -1;
}

int zv_conn_read(int socket)
{
    zv_conn_refused = -1;
    if (zv_listener_entry(socket) & ZV_LISTENER_H2) {
        return zv_h2_read(socket);
    }
    if (zv_listener_proxy(socket)) {
        /* the PROXY header comes before any byte of the transport's */
        int r = zv_sched_proxy_header(zv_conn_worker(), socket);
        if (r <= 0) {
            return r;
        }
    }
    int ret = zv_conn_hook_result(zv_plugin_event_read(socket));
    if (ret != 0) {
        return ret;
    }

    struct sched_list_node *sched = zv_conn_worker();
    struct client_session *cs = zv_session_get(socket);
    if (!cs) {
        struct sched_connection *sc = zv_sched_get_connection(sched, socket);
        if (sc && sc->lingering) {
            return zv_conn_drain(socket);
        }
        if (!sc) {
            /* Not registered yet: record the state the socket already
             * has in the worker's set. */
            if (zv_sched_register_client(socket, sched) == -1) {
                zv_conn_refused = socket;
                return -1;
            }
            zv_epoll_state_set(socket, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED,
                               ZV_EPOLL_BASE_EVENTS | EPOLLIN);
            return 0;
        }
        cs = zv_session_create(socket, sched);
        if (!cs) {
            return -1;
        }
    }

    /* the plug-ins' hooks were asked about this socket above */
    int hooks_asked = 1;
    for (;;) {
        ret = zv_handler_read(socket, cs);
        if (ret < 0) {
            cs->conn->unread = 0;
            return ret;
        }
        if (cs->counter_connections == 0 && cs->body_pos_next == 0) {
            struct sched_connection *slot = cs->conn;
            int h2 = zv_conn_h2_begin(socket, cs);
            if (h2 != 0) {
                slot->unread = 0;
                return h2 < 0 ? -1 : 0;
            }
        }
        /* A read that fills the buffer may leave bytes behind that no read
         * event will announce: a transport that decrypts (TLS) holds the
         * rest of a record it has taken off the socket. The socket is read
         * again until the transport returns less than there was room for. */
        int filled = ret > 0 && cs->body_length == cs->body_size;
        cs->conn->unread = filled;

        /* A full buffer without a complete request is refused: 414, 431 or
         * 413 by the part that does not fit. */
        if (zv_http_pending_request(cs) == 0 || (ret == 0 && zv_request_overflow(cs) > 0)) {
            ret = zv_conn_answer_now(sched, socket, cs, hooks_asked);
            hooks_asked = 0;
            if (ret != 0 || !filled) {
                return ret;
            }
            struct epoll_state *state = zv_epoll_state_get(socket);
            if (!state || state->mode != ZV_EPOLL_READ) {
                /* still answering, or a pipelined request is next: the
                 * write event reads on once it is done (zv_conn_write) */
                return 0;
            }
            /* the session may have been shrunk to its idle form */
            cs = zv_session_get(socket);
            if (!cs) {
                return 0;
            }
            continue;
        }
        if (ret == 0) {
            return -1;
        }
        if (!filled) {
            return ret;
        }
    }
}

int zv_conn_write(int socket)
{
    zv_conn_refused = -1;
    if (zv_listener_entry(socket) & ZV_LISTENER_H2) {
        return zv_h2_write(socket);
    }
    /* What the transport holds leaves first, also while a plug-in answers
     * and owns the write events: it writes only its own output. */
    if (zv_socket_transport_flush(socket) < 0) {
        return -1;
    }
    int ret = zv_conn_hook_result(zv_plugin_event_write(socket));
    if (ret != 0) {
        return ret;
    }

    struct sched_list_node *sched = zv_conn_worker();
    struct sched_connection *sc = zv_sched_get_connection(sched, socket);
    if (!sc) {
        /* First event of a client the accept thread gave to this worker. */
        if (zv_sched_register_client(socket, sched) == -1) {
            zv_conn_refused = socket;
            return -1;
        }
        zv_epoll_change_mode(sched->epoll_fd, socket, ZV_EPOLL_READ,
                             ZV_EPOLL_LEVEL_TRIGGERED);
        return 0;
    }

    if (sc->lingering) {
        return zv_conn_linger_shut(sched, sc, socket);
    }

    struct epoll_state *es = zv_epoll_state_get(socket);
    if (es && es->mode == ZV_EPOLL_READ) {
        /* The core waits for the client; the event was the transport's,
         * whose output of its own (a handshake's or a key update's, the
         * end of an answer) has been flushed above. */
        return zv_socket_flush(socket) < 0 ? -1 : 0;
    }

    zv_sched_update_conn_status(sched, socket, ZV_SCHEDULER_CONN_PROCESS);

    struct client_session *cs = zv_session_get(socket);
    if (!cs) {
        zv_sched_remove_client(sched, socket);
        return 0;
    }

    /* the rest of an answer the socket did not take at once leaves first */
    if (zv_socket_pending(socket)) {
        int f = zv_socket_flush(socket);
        if (f < 0) {
            return -1;
        }
        if (f > 0) {
            zv_sched_deadline_set(sc, log_current_utime + config->timeout);
            sc->unsent = -1;
            return 0;
        }
    }
    if (zv_list_is_empty(&cs->request_list) && zv_http_pending_request(cs) != 0) {
        /* nothing to answer (yet): wait for the client */
        zv_conn_mode(sched, socket, ZV_EPOLL_READ);
        zv_sched_deadline_set(sc, 0);
        return 0;
    }

    ret = zv_handler_write(socket, cs);
    if (ret < 0) {
        return zv_conn_finish(sched, socket, cs);
    }
    if (ret > 0) {
        zv_conn_sending(cs);
        return 0;
    }
    if (zv_http_request_end(socket) < 0) {
        return zv_conn_finish(sched, socket, zv_session_get(socket));
    }
    zv_sched_deadline_set(sc, 0);
    /* Back to waiting for a request after a read that filled the buffer:
     * the transport may hold more (see zv_conn_read). */
    struct epoll_state *state = zv_epoll_state_get(socket);
    if (sc->unread && state && state->mode == ZV_EPOLL_READ) {
        ret = zv_conn_read(socket);
        return ret < 0 ? -1 : 0;
    }
    return 0;
}

int zv_conn_close(int socket, int event)
{
    if (socket == zv_conn_refused) {
        zv_conn_refused = -1;
        return 0;
    }
    struct sched_list_node *sched = zv_conn_worker();

    /* the slot takes the session and everything else of the connection */
    zv_sched_remove_client(sched, socket);

    switch (event) {
    case ZV_EP_SOCKET_CLOSED:
        zv_plugin_event_close(socket);
        break;
    case ZV_EP_SOCKET_ERROR:
        zv_plugin_event_error(socket);
        break;
    case ZV_EP_SOCKET_TIMEOUT:
        zv_plugin_event_timeout(socket);
        break;
    }
    return 0;
}
