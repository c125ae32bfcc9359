/* zv_connection: a worker's handling of one readable, writable or closed
 * client socket. Plug-in event hooks come first; then the scheduler
 * registers new sockets and the HTTP layer reads and answers requests. */
#include <cstdint>
#include <vector>

#include "zv_config.h"
#include "zv_connection.h"
#include "zv_epoll.h"
#include "zv_http.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_utils.h"

/* The socket whose registration a stage-10 plug-in refused in the last
 * handler call: the scheduler has closed it already, and the close that the
 * loop asks for next must leave the number alone, since the accept thread
 * may have handed it out again to a new client. */
static thread_local int zv_conn_refused = -1;

/* Per socket of the worker: 1 when its last read filled the session's
 * buffer, so that the transport may hold bytes that no read event will
 * announce (see zv_conn_read). */
static thread_local std::vector<uint8_t> zv_conn_unread;

static void zv_conn_unread_set(int socket, int on)
{
    if (socket < 0) {
        return;
    }
    if ((size_t) socket >= zv_conn_unread.size()) {
        if (!on) {
            return;
        }
        zv_conn_unread.resize((size_t) socket + 64, 0);
    }
    zv_conn_unread[socket] = (uint8_t) on;
}

static int zv_conn_unread_get(int socket)
{
    return socket >= 0 && (size_t) socket < zv_conn_unread.size() && zv_conn_unread[socket];
}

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

/* Answers the request that has just become complete on a read event,
 * as the write event would, without waiting for it: a fresh answer almost
 * always fits in the socket buffer, and going through the write event
 * costs two epoll_ctl calls per request (to write events and back). The
 * socket is switched to write events only when part of the answer is
 * still to send. */
static int zv_conn_answer_now(struct sched_list_node *sched, int socket,
                              struct client_session *cs)
{
    int ret = zv_plugin_event_write(socket);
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
            zv_epoll_change_mode(sched->epoll_fd, socket, ZV_EPOLL_WRITE,
                                 ZV_EPOLL_LEVEL_TRIGGERED);
        }
        else {
            zv_epoll_state_set(socket, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED,
                               ZV_EPOLL_BASE_EVENTS | EPOLLIN);
        }
    }

    if (ret < 0) {
        zv_request_free_list(cs);
        zv_session_remove(socket);
        return -1;
    }
    if (ret > 0) {
        return 0;
    }
    return zv_http_request_end(socket);
}

int zv_conn_read(int socket)
{
    zv_conn_refused = -1;
    int ret = zv_conn_hook_result(zv_plugin_event_read(socket));
    if (ret != 0) {
        return ret;
    }

    struct sched_list_node *sched = zv_conn_worker();
    struct client_session *cs = zv_session_get(socket);
    if (!cs) {
        if (!zv_sched_get_connection(sched, socket)) {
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

    /* A read that fills the buffer may leave bytes behind that no read
     * event will announce: a transport that decrypts (TLS) holds the rest
     * of a record it has taken off the socket. The socket is read again
     * until the transport returns less than there was room for. */
    for (;;) {
        ret = zv_handler_read(socket, cs);
        if (ret <= 0) {
            zv_conn_unread_set(socket, 0);
            return ret;
        }
        int filled = cs->body_length == cs->body_size;
        zv_conn_unread_set(socket, filled);

        if (zv_http_pending_request(cs) == 0) {
            ret = zv_conn_answer_now(sched, socket, cs);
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

        /* Still incomplete: refuse it once it reaches the size limit. */
        if ((unsigned int) cs->body_length + 1 >= (unsigned int) config->max_request_size) {
            zv_session_remove(socket);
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
    int ret = zv_conn_hook_result(zv_plugin_event_write(socket));
    if (ret != 0) {
        return ret;
    }

    struct sched_list_node *sched = zv_conn_worker();
    if (!zv_sched_get_connection(sched, socket)) {
        /* First event of a client the accept thread gave to this worker. */
        if (zv_sched_register_client(socket, sched) == -1) {
            zv_conn_refused = socket;
            return -1;
        }
        zv_epoll_change_mode(sched->epoll_fd, socket, ZV_EPOLL_READ,
                             ZV_EPOLL_LEVEL_TRIGGERED);
        return 0;
    }

    zv_sched_update_conn_status(sched, socket, ZV_SCHEDULER_CONN_PROCESS);

    struct client_session *cs = zv_session_get(socket);
    if (!cs) {
        zv_sched_remove_client(sched, socket);
        return 0;
    }

    ret = zv_handler_write(socket, cs);
    if (ret < 0) {
        zv_request_free_list(cs);
        zv_session_remove(socket);
        return -1;
    }
    if (ret > 0) {
        return 0;
    }
    ret = zv_http_request_end(socket);
    if (ret != 0) {
        return ret;
    }
    /* Back to waiting for a request after a read that filled the buffer:
     * the transport may hold more (see zv_conn_read). */
    struct epoll_state *state = zv_epoll_state_get(socket);
    if (zv_conn_unread_get(socket) && state && state->mode == ZV_EPOLL_READ) {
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

    zv_conn_unread_set(socket, 0);
    zv_sched_remove_client(sched, socket);

    /* The removal takes the session with the slot; a session left without
     * a slot goes here, so that it never outlives its connection. */
    struct client_session *cs = zv_session_get(socket);
    if (cs) {
        zv_request_free_list(cs);
        zv_session_remove(socket);
    }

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
