/* zv_epoll: the worker loop over its epoll set, and the per-thread table of
 * descriptor states (mode and mask last applied) behind sleep and wake-up. */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <vector>
#include <unistd.h>

#include "zv_clock.h"
#include "zv_config.h"
#include "zv_connection.h"
#include "zv_epoll.h"
#include "zv_h2.h"
#include "zv_listener.h"
#include "zv_reload.h"
#include "zv_scheduler.h"
#include "zv_socket.h"
#include "zv_utils.h"

thread_local struct epoll_state_index zv_epoll_state_k;

/* The watched descriptor (-1: none) and whether it was touched. */
static thread_local int zv_epoll_watch_fd = -1;
static thread_local int zv_epoll_watch_hit;

static inline void zv_epoll_watch_touch(int fd)
{
    if (fd == zv_epoll_watch_fd) {
        zv_epoll_watch_hit = 1;
    }
}

/* SO_REUSEPORT mode: the socket just accepted, recorded in the table but
 * not yet in the epoll set (-1: none). It enters the set only when it has
 * to wait for an event; see zv_epoll_accept. */
static thread_local int zv_epoll_deferred_fd = -1;

/* The loop's round (one per epoll_wait) and, per descriptor, the round in
 * which it left the set. A socket closed while the round's events are
 * handled may still have an event further down the list; its number is
 * free at once, and another worker (or a plug-in of this one) may have
 * given it to a new socket already. That event belongs to no one: handled,
 * it would register another worker's socket as a client here, or hand a
 * hang-up to the wrong connection. It is dropped; a new socket of that
 * number has events of its own from the next round on. */
static thread_local uint32_t zv_epoll_round = 1;
static thread_local std::vector<uint32_t> zv_epoll_left;

static inline void zv_epoll_mark_left(int fd)
{
    if (fd < 0) {
        return;
    }
    if ((size_t) fd >= zv_epoll_left.size()) {
        zv_epoll_left.resize((size_t) fd + 64, 0);
    }
    zv_epoll_left[fd] = zv_epoll_round;
}

static inline int zv_epoll_left_this_round(int fd)
{
    return fd >= 0 && (size_t) fd < zv_epoll_left.size() && zv_epoll_left[fd] == zv_epoll_round;
}

void zv_epoll_watch(int fd)
{
    zv_epoll_watch_fd = fd;
    zv_epoll_watch_hit = 0;
}

int zv_epoll_watch_end(void)
{
    zv_epoll_watch_fd = -1;
    return zv_epoll_watch_hit;
}

int zv_epoll_create(void)
{
    int efd = epoll_create1(EPOLL_CLOEXEC);
    if (efd == -1) {
        zv_sys_error("epoll_create");
        return -1;
    }
    return efd;
}

/* Appends n new zero-filled entries to the free list; 0, or -1 out of
 * memory (the entries made before stay). */
static int zv_epoll_state_grow(struct epoll_state_index *idx, int n, int one_by_one)
{
    struct epoll_state *block = NULL;

    if (!one_by_one) {
        block = (struct epoll_state *) zv_mem_malloc_z(n * sizeof(struct epoll_state));
        if (!block) {
            return -1;
        }
    }
    for (int i = 0; i < n; i++) {
        struct epoll_state *es = block ? &block[i]
            : (struct epoll_state *) zv_mem_malloc_z(sizeof(struct epoll_state));
        if (!es) {
            return -1;
        }
        zv_list_add(&es->_head, &idx->av_queue);
        if (!block) {
            idx->size++;
        }
    }
    if (block) {
        idx->size += n;
    }
    return 0;
}

/* Makes room for `fd` in the index by descriptor number; 0 or -1. */
static int zv_epoll_index_reserve(struct epoll_state_index *idx, int fd)
{
    return zv_mem_index_reserve(&idx->by_fd, &idx->by_fd_len, fd, ZV_EPOLL_INDEX_MIN);
}

int zv_epoll_state_init(void)
{
    struct epoll_state_index *idx = &zv_epoll_state_k;

    idx->size = 0;
    zv_list_init(&idx->busy_queue);
    zv_list_init(&idx->av_queue);
    if (zv_epoll_state_grow(idx, config->worker_capacity, 1) != 0) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    /* Room for as many descriptors as there are entries at first; the
     * numbers are shared by all threads, so higher ones grow it. */
    if (idx->by_fd) {
        for (int i = 0; i < idx->by_fd_len; i++) {
            idx->by_fd[i] = NULL;
        }
    }
    if (zv_epoll_index_reserve(idx, idx->size) != 0) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    return 0;
}

struct epoll_state *zv_epoll_state_get(int fd)
{
    const struct epoll_state_index *idx = &zv_epoll_state_k;

    if (fd < 0 || fd >= idx->by_fd_len) {
        return NULL;
    }
    return idx->by_fd[fd];
}

struct epoll_state *zv_epoll_state_set(int fd, uint8_t mode, unsigned int behavior,
                                       uint32_t events)
{
    struct epoll_state_index *idx = &zv_epoll_state_k;

    if (idx->size <= 0) {
        return NULL;
    }

    struct epoll_state *es = zv_epoll_state_get(fd);
    if (es) {
        es->mode = mode;
        /* A sleeping descriptor keeps the mask it is to wake up with. */
        if (mode != ZV_EPOLL_SLEEP) {
            es->events = events;
            es->behavior = behavior;
        }
        return es;
    }

    /* Room in both tables first: a failure leaves them as they were. */
    if (zv_epoll_index_reserve(idx, fd) != 0 ||
        (zv_list_is_empty(&idx->av_queue) &&
         zv_epoll_state_grow(idx, ZV_EPOLL_STATE_GROW, 0) != 0)) {
        zv_print(ZV_ERR, "[FD %i] Out of memory for the state of a descriptor", fd);
        return NULL;
    }
    es = zv_list_entry(idx->av_queue.next, struct epoll_state, _head);
    es->fd = fd;
    es->mode = mode;
    es->peer_done = 0;
    es->events = events;
    es->behavior = behavior;
    /* what the set holds is not known until an epoll_ctl here has set it */
    es->armed = 0;
    zv_list_del(&es->_head);
    zv_list_add(&es->_head, &idx->busy_queue);

    idx->by_fd[fd] = es;
    return es;
}

/* The mask a mode applies, before EPOLLET. */
static uint32_t zv_epoll_mode_events(int mode)
{
    switch (mode) {
    case ZV_EPOLL_READ:
        return ZV_EPOLL_BASE_EVENTS | EPOLLIN;
    case ZV_EPOLL_WRITE:
        return ZV_EPOLL_BASE_EVENTS | EPOLLOUT;
    case ZV_EPOLL_RW:
        return ZV_EPOLL_BASE_EVENTS | EPOLLIN | EPOLLOUT;
    case ZV_EPOLL_SLEEP:
        return 0;
    default:
        return ZV_EPOLL_BASE_EVENTS;
    }
}

/* An HTTP/2 stream's descriptor never enters the set: its mode is
 * recorded, and zv_h2 gives it the events it waits for. 0 or -1. */
static int zv_epoll_stream_mode(int fd, int mode, unsigned int behavior, uint32_t events)
{
    if (!zv_epoll_state_set(fd, (uint8_t) mode, behavior, events)) {
        return -1;
    }
    zv_h2_stream_mode(fd);
    return 0;
}

/* The events a client socket waits for in `mode` (events, its mask): what
 * the socket's transport needs to go on, instead of what the core asks
 * (a transport with encrypted output left wants write readiness also while
 * the core waits for a request). Other descriptors wait as asked. */
static uint32_t zv_epoll_transport_events(int fd, int mode, uint32_t events)
{
    if (mode != ZV_EPOLL_READ && mode != ZV_EPOLL_WRITE && mode != ZV_EPOLL_RW) {
        return events;
    }
    if (!(zv_listener_entry(fd) & ZV_LISTENER_INDEX)) {
        return events;
    }
    struct plugin_network_io *io = zv_listener_io(fd);
    if (!io->want) {
        return events;
    }
    int asked = ((events & EPOLLIN) ? ZV_NET_WANT_READ : 0) |
                ((events & EPOLLOUT) ? ZV_NET_WANT_WRITE : 0);
    int need = io->want(fd, asked);
    if (need == asked) {
        return events;
    }
    events &= ~(uint32_t) (EPOLLIN | EPOLLOUT);
    if (need & ZV_NET_WANT_READ) {
        events |= EPOLLIN;
    }
    if (need & ZV_NET_WANT_WRITE) {
        events |= EPOLLOUT;
    }
    return events;
}

/* The same, and without EPOLLRDHUP once the peer has shut its sending
 * side: it is heard of by the read that returns the end of the stream. */
static uint32_t zv_epoll_client_events(int fd, int mode, uint32_t events)
{
    struct epoll_state *es = zv_epoll_state_get(fd);
    if (es && es->peer_done) {
        events &= ~(uint32_t) EPOLLRDHUP;
    }
    return zv_epoll_transport_events(fd, mode, events);
}

int zv_epoll_add(int efd, int fd, int mode, unsigned int behavior)
{
    struct epoll_event event = {};

    event.events = zv_epoll_mode_events(mode);
    if (behavior == ZV_EPOLL_EDGE_TRIGGERED) {
        event.events |= EPOLLET;
    }
    event.data.fd = fd;

    zv_epoll_watch_touch(fd);
    if (zv_listener_is_stream(fd)) {
        return zv_epoll_stream_mode(fd, mode, behavior, event.events);
    }
    if (fd == zv_epoll_deferred_fd) {
        zv_epoll_deferred_fd = -1;
    }
    int ret = epoll_ctl(efd, EPOLL_CTL_ADD, fd, &event);
    if (ret < 0 && errno != EEXIST) {
        return ret;
    }
    /* The accept thread adds clients to a worker's set and keeps no
     * table of its own; the worker records the client on its first event. */
    struct epoll_state *es = zv_epoll_state_set(fd, mode, behavior, event.events);
    if (es) {
        es->armed = ret == 0 ? event.events : 0;
    }
    else if (zv_epoll_state_k.size > 0) {
        /* unrecorded, it could never be changed or removed again */
        epoll_ctl(efd, EPOLL_CTL_DEL, fd, NULL);
        errno = ENOMEM;
        return -1;
    }
    return ret;
}

void zv_epoll_forget(int fd)
{
    zv_epoll_watch_touch(fd);
    zv_epoll_mark_left(fd);
    if (fd == zv_epoll_deferred_fd) {
        zv_epoll_deferred_fd = -1;
    }
    struct epoll_state *es = zv_epoll_state_get(fd);
    if (es) {
        struct epoll_state_index *idx = &zv_epoll_state_k;
        idx->by_fd[fd] = NULL;
        zv_list_del(&es->_head);
        zv_list_add(&es->_head, &idx->av_queue);
    }
}

int zv_epoll_del(int efd, int fd)
{
    if (fd == zv_epoll_deferred_fd || zv_listener_is_stream(fd)) {
        /* never entered the set */
        zv_epoll_deferred_fd = -1;
        zv_epoll_forget(fd);
        return 0;
    }
    int ret = epoll_ctl(efd, EPOLL_CTL_DEL, fd, NULL);
    zv_epoll_forget(fd);
    return ret;
}

int zv_epoll_change_mode(int efd, int fd, int mode, unsigned int behavior)
{
    struct epoll_event event = {};

    event.events = zv_epoll_mode_events(mode);
    if (mode == ZV_EPOLL_WAKEUP) {
        struct epoll_state *es = zv_epoll_state_get(fd);
        if (!es) {
            zv_print(ZV_WARN, "[FD %i] ZV_EPOLL_WAKEUP error, invalid connection", fd);
            return -1;
        }
        if (es->mode != ZV_EPOLL_SLEEP) {
            zv_print(ZV_WARN, "[FD %i] ZV_EPOLL_WAKEUP error, current mode is %i",
                     fd, es->mode);
            return -1;
        }
        event.events = es->events;
        behavior = es->behavior;
    }
    else {
        event.events = zv_epoll_client_events(fd, mode, event.events);
    }
    if (behavior == ZV_EPOLL_EDGE_TRIGGERED) {
        event.events |= EPOLLET;
    }
    event.data.fd = fd;

    if (zv_listener_is_stream(fd)) {
        zv_epoll_watch_touch(fd);
        if (mode == ZV_EPOLL_WAKEUP) {
            uint32_t ev = event.events;
            mode = (ev & EPOLLIN) && (ev & EPOLLOUT) ? ZV_EPOLL_RW
                 : (ev & EPOLLOUT) ? ZV_EPOLL_WRITE : ZV_EPOLL_READ;
        }
        return zv_epoll_stream_mode(fd, mode, behavior, event.events);
    }

    if (config && mode != ZV_EPOLL_WAKEUP &&
        behavior == ZV_EPOLL_LEVEL_TRIGGERED && fd != zv_epoll_deferred_fd) {
        /* The set already waits so, level-triggered: the change would
         * change nothing. Judged by what the set holds, never by the mode
         * recorded ahead of it, or a socket recorded as writing but still
         * waiting for reads would never hear that it can write. */
        struct epoll_state *es = zv_epoll_state_get(fd);
        if (es && es->behavior == behavior && es->armed == event.events) {
            /* A record set ahead of the set (a request answered on its
             * read event is recorded as writing) catches up; for the watch
             * this is the change asked for, as the handler chose a mode. */
            zv_epoll_watch_touch(fd);
            es->mode = (uint8_t) mode;
            if (mode != ZV_EPOLL_SLEEP) {
                es->events = event.events;
            }
            return 0;
        }
    }
    /* only a change made counts for the watch */
    zv_epoll_watch_touch(fd);
    int op = EPOLL_CTL_MOD;
    if (fd == zv_epoll_deferred_fd) {
        /* the first mode it waits in */
        zv_epoll_deferred_fd = -1;
        op = EPOLL_CTL_ADD;
    }
    int ret = epoll_ctl(efd, op, fd, &event);
    struct epoll_state *es = zv_epoll_state_set(fd, mode, behavior, event.events);
    if (es) {
        es->armed = ret == 0 ? event.events : 0;
    }
    else if (zv_epoll_state_k.size > 0) {
        return -1;
    }
    return ret;
}

void zv_epoll_rearm(int efd, int fd)
{
    struct epoll_state *es = zv_epoll_state_get(fd);
    if (!es || es->mode == ZV_EPOLL_SLEEP || es->mode == ZV_EPOLL_WAKEUP) {
        return;
    }
    uint32_t events = zv_epoll_client_events(fd, es->mode, zv_epoll_mode_events(es->mode));
    if (es->behavior == ZV_EPOLL_EDGE_TRIGGERED) {
        events |= EPOLLET;
    }
    if (fd == zv_epoll_deferred_fd) {
        /* enters the set with it (zv_epoll_accept_end) */
        es->events = events;
        return;
    }
    if (events == es->armed) {
        return;
    }
    struct epoll_event event = {};
    event.events = events;
    event.data.fd = fd;
    int ret = epoll_ctl(efd, EPOLL_CTL_MOD, fd, &event);
    es->armed = ret == 0 ? events : 0;
}

/* A client that shut its sending side (EPOLLRDHUP alone) while its answer
 * waits for room in the socket: it may still read, so the answer goes on
 * and the set stops reporting the half-close. 1 when so, 0 when the
 * connection ends (it is no client being answered). */
static int zv_epoll_peer_done(int efd, int fd)
{
    struct epoll_state *es = zv_epoll_state_get(fd);
    if (!es || es->mode != ZV_EPOLL_WRITE || !(zv_listener_entry(fd) & ZV_LISTENER_INDEX)) {
        return 0;
    }
    es->peer_done = 1;
    zv_epoll_rearm(efd, fd);
    return 1;
}

/* 1 when a read event of fd is its transport's: the core waits to write,
 * and the transport needs to read before the write can go on. */
static inline int zv_epoll_read_for_write(int fd)
{
    struct epoll_state *es = zv_epoll_state_get(fd);
    return es && es->mode == ZV_EPOLL_WRITE && (es->armed & EPOLLIN);
}

/* SO_REUSEPORT mode: 1 while the worker, out of free slots, does not watch
 * its listening socket. */
static thread_local int zv_epoll_listen_paused;

/* SO_REUSEPORT mode: the worker's own listening sockets, one per
 * listener, and the listener of each. */
static thread_local int zv_epoll_listen_fd[ZV_LISTENER_MAX];
static thread_local int zv_epoll_listen_index[ZV_LISTENER_MAX];
static thread_local int zv_epoll_listen_count;

void zv_epoll_listen_add(int server_fd, int listener)
{
    if (zv_epoll_listen_count < ZV_LISTENER_MAX) {
        zv_epoll_listen_fd[zv_epoll_listen_count] = server_fd;
        zv_epoll_listen_index[zv_epoll_listen_count++] = listener;
    }
}

/* The listener whose listening socket fd is, or -1. */
static inline int zv_epoll_listener_of(int fd)
{
    for (int i = 0; i < zv_epoll_listen_count; i++) {
        if (zv_epoll_listen_fd[i] == fd) {
            return zv_epoll_listen_index[i];
        }
    }
    return -1;
}

/* Watches the listening sockets for clients (1) or not (0). */
static void zv_epoll_listen(int efd, int on)
{
    for (int i = 0; i < zv_epoll_listen_count; i++) {
        struct epoll_event event = {};
        event.events = on ? (uint32_t) EPOLLIN : 0;
        event.data.fd = zv_epoll_listen_fd[i];
        epoll_ctl(efd, EPOLL_CTL_MOD, zv_epoll_listen_fd[i], &event);
    }
    zv_epoll_listen_paused = !on;
}

/* Clients taken off a listening socket per event: a queue of many costs
 * one epoll_wait instead of one each; the accept that finds the queue
 * empty is the price of the batch. Each client is served before the next
 * is taken, so a batch delays the worker's other connections no more than
 * as many events would. */
#define ZV_EPOLL_ACCEPT_BATCH 16

/* SO_REUSEPORT mode: the worker accepts on its own socket and serves the
 * client at once. Returns the client, -1 when nothing was accepted, or -2
 * when a client was accepted and refused (closed already). */
static int zv_epoll_accept(int efd, int server_fd, int listener, struct sched_list_node *sched)
{
    /* Without a free slot the registration below makes room (the oldest
     * idle keep-alive connection goes) or refuses the client at once. */
    int fd = zv_socket_accept_on(server_fd, listener);
    if (fd == -1) {
        return -1;
    }
    /* The client is counted and recorded for read events, but enters the
     * epoll set only after the read that follows, and only if it is still
     * open then: most clients have sent their request by the time they
     * are accepted, and one that is answered and closed at once never
     * needs an epoll_ctl. */
    if (!zv_epoll_state_set(fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED,
                            ZV_EPOLL_BASE_EVENTS | EPOLLIN)) {
        zv_socket_close(fd);
        return -2;
    }
    sched->accepted_connections++;
    zv_epoll_deferred_fd = fd;
    if (zv_sched_register_client(fd, sched) == -1) {
        zv_epoll_deferred_fd = -1;
        return -2;
    }
    return fd;
}

/* Puts the accepted socket that is still outside the set into it, with
 * the mask recorded for it meanwhile (that of a sleep included). */
static void zv_epoll_accept_end(int efd, int fd)
{
    if (fd != zv_epoll_deferred_fd) {
        return;
    }
    zv_epoll_deferred_fd = -1;
    struct epoll_state *es = zv_epoll_state_get(fd);
    if (!es) {
        return;
    }
    struct epoll_event event = {};
    event.events = es->events;
    if (es->mode == ZV_EPOLL_SLEEP) {
        /* asleep: no events; the recorded mask is the one to wake up with */
        event.events = es->behavior == ZV_EPOLL_EDGE_TRIGGERED ? (uint32_t) EPOLLET : 0;
    }
    event.data.fd = fd;
    if (epoll_ctl(efd, EPOLL_CTL_ADD, fd, &event) == -1) {
        /* It would never be heard of again. */
        zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
        return;
    }
    es->armed = event.events;
}

/* A listening socket is readable: its clients, up to a batch, are accepted
 * and each is read and answered at once. */
static void zv_epoll_accept_batch(int efd, int server_fd, int listener,
                                  struct sched_list_node *sched)
{
    for (int i = 0; i < ZV_EPOLL_ACCEPT_BATCH; i++) {
        int fd = zv_epoll_accept(efd, server_fd, listener, sched);
        if (fd == -1) {
            /* the queue is empty (or the accept failed: the level-triggered
             * event comes again) */
            return;
        }
        if (fd == -2) {
            continue;
        }
        if (zv_conn_read(fd) < 0) {
            zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
        }
        else {
            zv_epoll_rearm(efd, fd);
        }
        zv_epoll_accept_end(efd, fd);
    }
}

/* The process drains after a reload: the worker's own listening socket
 * (SO_REUSEPORT mode) leaves the set and is closed, the new process
 * accepting on it from now on, and the idle connections end. -1, the
 * listening socket the worker has left. */
static int zv_epoll_stop_listening(int efd, int server_fd, struct sched_list_node *sched)
{
    if (server_fd > 0) {
        epoll_ctl(efd, EPOLL_CTL_DEL, server_fd, NULL);
        close(server_fd);
        sched->server_fd = -1;
        zv_epoll_listen_paused = 0;
        zv_reload_listening.fetch_sub(1);
    }
    zv_sched_close_idle();
    return -1;
}

void zv_epoll_init(int server_fd, int efd, int max_events)
{
    auto *sched = (struct sched_list_node *) pthread_getspecific(worker_sched_node);
    auto *events = (struct epoll_event *) zv_mem_malloc_z(max_events * sizeof(struct epoll_event));

    if (!events) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }

    /* The check runs every second: every state of a connection has its
     * own deadline (request, send and keep-alive timeouts, lingering
     * closes of a few seconds), and the walk is cheap. */
    int period = 1;
    int32_t next_check = log_current_utime + period;

    pthread_mutex_lock(&mutex_worker_init);
    sched->initialized = 1;
    pthread_mutex_unlock(&mutex_worker_init);

    while (1) {
        /* HTTP/2 streams with events queued: a look without waiting */
        int num_fds = epoll_wait(efd, events, max_events, zv_h2_wait_ms(ZV_EPOLL_WAIT_TIMEOUT));
        if (++zv_epoll_round == 0) {
            /* wrapped: marks of 4 billion rounds ago must not match */
            std::fill(zv_epoll_left.begin(), zv_epoll_left.end(), 0);
            zv_epoll_round = 1;
        }

        for (int i = 0; i < num_fds; i++) {
            int fd = events[i].data.fd;
            uint32_t ev = events[i].events;
            int ret;

            if (zv_epoll_left_this_round(fd)) {
                continue;
            }

            if ((ev & EPOLLIN) && !zv_epoll_read_for_write(fd)) {
                if (fd == sched->signal_channel) {
                    uint64_t val = 0;
                    ssize_t n = read(fd, &val, sizeof(val));
                    if (n > 0 && val == ZV_SCHEDULER_SIGNAL_SYNC) {
                        zv_sched_sync_counters();
                    }
                    else if (n > 0 && val == ZV_SCHEDULER_SIGNAL_DRAIN) {
                        server_fd = zv_epoll_stop_listening(efd, server_fd, sched);
                    }
                    continue;
                }
                int listener = zv_epoll_listen_count > 0 ? zv_epoll_listener_of(fd)
                             : (fd == server_fd && server_fd > 0 ? 0 : -1);
                if (listener >= 0) {
                    zv_epoll_accept_batch(efd, fd, listener, sched);
                    continue;
                }
                ret = zv_conn_read(fd);
                if (ret < 0) {
                    zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
                }
                else {
                    zv_epoll_rearm(efd, fd);
                }
            }
            else if (ev & (EPOLLOUT | EPOLLIN)) {
                ret = zv_conn_write(fd);
                if (ret < 0) {
                    zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
                }
                else {
                    zv_epoll_rearm(efd, fd);
                }
            }
            else if ((ev & (EPOLLERR | EPOLLHUP)) || !zv_epoll_peer_done(efd, fd)) {
                zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
            }
        }
        zv_h2_run();

        if (log_current_utime >= next_check) {
            zv_sched_check_timeouts(sched);
            if (zv_reload_draining.load(std::memory_order_relaxed)) {
                /* answered since the last round: no new request comes */
                zv_sched_close_idle();
            }
            next_check = log_current_utime + period;
        }
        if (zv_epoll_listen_paused && !zv_list_is_empty(&sched->av_queue)) {
            zv_epoll_listen(efd, 1);
        }
    }
}
