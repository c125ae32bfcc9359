/* zv_scheduler: worker threads, the balancing of new clients over them, and
 * each worker's fixed pool of connection slots. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "zv_cache.h"
#include "zv_clock.h"
#include "zv_config.h"
#include "zv_connection.h"
#include "zv_epoll.h"
#include "zv_h2.h"
#include "zv_listener.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_signals.h"
#include "zv_socket.h"
#include "zv_utils.h"
#include "zv_vhost.h"

struct sched_list_node *sched_list = NULL;
pthread_key_t worker_sched_node;
pthread_mutex_t mutex_worker_init = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_port_init = PTHREAD_MUTEX_INITIALIZER;

thread_local struct zv_list *cs_incomplete = NULL;

static pthread_mutex_t mutex_sched_init = PTHREAD_MUTEX_INITIALIZER;
static int zv_sched_next_idx = 0;

static int zv_sched_index_reserve(struct sched_list_node *sched, int fd);

/* The key exists from program start, so that any thread (worker or not)
 * may look its record up. */
namespace {
struct zv_sched_key_init {
    zv_sched_key_init() { pthread_key_create(&worker_sched_node, NULL); }
} zv_sched_key_created;
}

struct sched_list_node *zv_sched_init(void)
{
    sched_list = (struct sched_list_node *)
        zv_mem_malloc_z(sizeof(struct sched_list_node) * config->workers);
    if (!sched_list) {
        exit(EXIT_FAILURE);
    }
    return sched_list;
}

int zv_sched_launch_thread(int capacity, pthread_t *tout, void *unused)
{
    pthread_t tid;
    pthread_attr_t attr;

    int efd = zv_epoll_create();
    if (efd <= 0) {
        return -1;
    }

    auto *thconf = (struct sched_thread_conf *) zv_mem_malloc_z(sizeof(struct sched_thread_conf));
    if (!thconf) {
        close(efd);
        return -1;
    }
    thconf->epoll_fd = efd;
    thconf->epoll_max_events = capacity * 2;
    thconf->capacity = capacity;

    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&tid, &attr, zv_sched_launch_worker_loop, thconf) != 0) {
        zv_sys_error("pthread_create");
        pthread_attr_destroy(&attr);
        zv_mem_free(thconf);
        close(efd);
        return -1;
    }
    pthread_attr_destroy(&attr);
    *tout = tid;
    return 0;
}

void *zv_sched_launch_worker_loop(void *thread_conf)
{
    auto *thconf = (struct sched_thread_conf *) thread_conf;
    int max_events = thconf->epoll_max_events;
    int server_fd = -1;
    char name[24];

    zv_signal_thread_sigpipe_safe();

    cs_incomplete = (struct zv_list *) zv_mem_malloc(sizeof(struct zv_list));
    if (!cs_incomplete) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    zv_list_init(cs_incomplete);

    zv_cache_thread_init();
    /* The worker's own table of open files, shared by its requests for the
     * same file; without it every request opens the file anew. */
    zv_vhost_fdt_worker_init();

    int listen_fds[ZV_LISTENER_MAX];
    if (config->scheduler_mode == ZV_SCHEDULER_REUSEPORT) {
        pthread_mutex_lock(&mutex_port_init);
        for (int i = 0; i < config->nlisteners; i++) {
            listen_fds[i] = zv_socket_server_on(i, 1);
            if (zv_socket_set_tcp_defer_accept(listen_fds[i]) != 0) {
                zv_print(ZV_WARN, "TCP_DEFER_ACCEPT failed");
            }
        }
        pthread_mutex_unlock(&mutex_port_init);
        server_fd = listen_fds[0];
    }

    pthread_mutex_lock(&mutex_sched_init);
    struct sched_list_node *sched = &sched_list[zv_sched_next_idx];
    sched->idx = (short) zv_sched_next_idx++;
    sched->tid = pthread_self();
    sched->server_fd = server_fd;
    sched->pid = (pid_t) syscall(SYS_gettid);
    sched->epoll_fd = thconf->epoll_fd;
    pthread_mutex_unlock(&mutex_sched_init);

    zv_list_init(&sched->busy_queue);
    zv_list_init(&sched->av_queue);
    zv_list_init(&sched->incoming_queue);

    /* The slot pool is allocated once and never freed. The index of the
     * slots by socket starts with room for as many descriptors as the
     * worker has slots, and doubles when a higher descriptor number comes
     * (the numbers are shared by all workers). */
    if (zv_sched_index_reserve(sched, config->worker_capacity) != 0) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    auto *slots = (struct sched_connection *)
        zv_mem_malloc_z(sizeof(struct sched_connection) * thconf->capacity);
    if (!slots) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    /* every slot's places for the plug-ins' contexts, in one block */
    int nctx = zv_plugin_ctx_count();
    void **ctx = NULL;
    if (nctx > 0) {
        ctx = (void **) zv_mem_malloc_z(sizeof(void *) * (size_t) nctx * thconf->capacity);
        if (!ctx) {
            perror("malloc");
            exit(EXIT_FAILURE);
        }
    }
    /* and the room for the idle form of every slot's session */
    size_t idle_size = (ZV_SESSION_IDLE_SIZE + alignof(struct client_session) - 1) &
                       ~(alignof(struct client_session) - 1);
    auto *idle = (char *) zv_mem_malloc_z(idle_size * thconf->capacity);
    if (!idle) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    /* one timer per slot at most: the heap never has to grow */
    sched->timers = (struct sched_connection **)
        zv_mem_malloc(sizeof(struct sched_connection *) * thconf->capacity);
    if (!sched->timers) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    sched->timers_size = thconf->capacity;
    sched->timers_len = 0;
    for (int i = 0; i < thconf->capacity; i++) {
        slots[i].timer_idx = -1;
        slots[i].plugin_ctx = ctx ? ctx + (size_t) i * nctx : NULL;
        slots[i].idle_head = (struct client_session *) (idle + idle_size * i);
        slots[i].socket = -1;
        slots[i].status = ZV_SCHEDULER_CONN_AVAILABLE;
        slots[i].arrive_time = 0;
        zv_list_add(&slots[i]._head, &sched->av_queue);
    }

    zv_epoll_state_init();
    zv_plugin_event_init_list();

    sched->signal_channel = eventfd(0, 0);
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = sched->signal_channel;
    if (epoll_ctl(sched->epoll_fd, EPOLL_CTL_ADD, sched->signal_channel, &event) != 0) {
        zv_sys_error("epoll_ctl");
        exit(EXIT_FAILURE);
    }
    if (server_fd > 0) {
        for (int i = 0; i < config->nlisteners; i++) {
            event.events = EPOLLIN;
            event.data.fd = listen_fds[i];
            epoll_ctl(sched->epoll_fd, EPOLL_CTL_ADD, listen_fds[i], &event);
            zv_epoll_listen_add(listen_fds[i], i);
        }
    }

    zv_mem_free(thconf);

    snprintf(name, sizeof(name), "zorval: wrk/%i", sched->idx);
    zv_utils_worker_rename(name);

    pthread_setspecific(worker_sched_node, sched);
    zv_plugin_core_thread();

    zv_epoll_init(server_fd, sched->epoll_fd, max_events);
    return NULL;
}

int zv_sched_choose_worker(const struct sched_list_node *workers, int count)
{
    if (zv_sched_active(&workers[0]) == 0) {
        return 0;
    }
    int best = 0;
    for (int i = 1; i < count; i++) {
        uint64_t active = zv_sched_active(&workers[i]);
        if (active < zv_sched_active(&workers[best])) {
            best = i;
        }
        if (active == 0) {
            break;
        }
    }
    return best;
}

int zv_sched_add_client(int fd)
{
    int t = zv_sched_choose_worker(sched_list, config->workers);
    struct sched_list_node *sched = &sched_list[t];

    if (zv_sched_active(sched) >= (uint64_t) config->worker_capacity) {
        /* Every worker is full. A worker that closed more than it accepted
         * has a wrapped counter: ask it to recount. The client still goes
         * to the worker, which makes room for it or refuses it at once:
         * a client left waiting would hang. */
        for (int i = 0; i < config->workers; i++) {
            struct sched_list_node *node = &sched_list[i];
            if (node->accepted_connections < node->closed_connections) {
                uint64_t val = ZV_SCHEDULER_SIGNAL_SYNC;
                zv_print(ZV_WARN, "ULONG_MAX BUG: Performing synchronization");
                if (write(node->signal_channel, &val, sizeof(val)) <= 0) {
                    zv_sys_error("write");
                }
            }
        }
    }

    int ret = zv_epoll_add(sched->epoll_fd, fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED);
    if (ret == 0) {
        sched->accepted_connections++;
    }
    return ret;
}

int zv_sched_add_client_reuseport(int fd, struct sched_list_node *sched)
{
    int ret = zv_epoll_add(sched->epoll_fd, fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED);
    if (ret == 0) {
        sched->accepted_connections++;
    }
    return ret;
}

/* Makes room for `fd` in the worker's index of slots by socket; 0 or -1. */
static int zv_sched_index_reserve(struct sched_list_node *sched, int fd)
{
    return zv_mem_index_reserve(&sched->conn_by_fd, &sched->conn_by_fd_len, fd,
                                ZV_SCHEDULER_INDEX_MIN);
}

/* ------------------------------------------------------------ timers */

static inline int zv_sched_timer_before(const struct sched_connection *a,
                                        const struct sched_connection *b)
{
    return a->timer_at < b->timer_at;
}

static void zv_sched_timer_place(struct sched_list_node *sched, int i, struct sched_connection *sc)
{
    sched->timers[i] = sc;
    sc->timer_idx = i;
}

static void zv_sched_timer_up(struct sched_list_node *sched, int i)
{
    struct sched_connection *sc = sched->timers[i];
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (!zv_sched_timer_before(sc, sched->timers[parent])) {
            break;
        }
        zv_sched_timer_place(sched, i, sched->timers[parent]);
        i = parent;
    }
    zv_sched_timer_place(sched, i, sc);
}

static void zv_sched_timer_down(struct sched_list_node *sched, int i)
{
    struct sched_connection *sc = sched->timers[i];
    for (;;) {
        int child = 2 * i + 1;
        if (child >= sched->timers_len) {
            break;
        }
        if (child + 1 < sched->timers_len &&
            zv_sched_timer_before(sched->timers[child + 1], sched->timers[child])) {
            child++;
        }
        if (!zv_sched_timer_before(sched->timers[child], sc)) {
            break;
        }
        zv_sched_timer_place(sched, i, sched->timers[child]);
        i = child;
    }
    zv_sched_timer_place(sched, i, sc);
}

/* Takes the slot's entry out of the heap, if it has one. */
static void zv_sched_timer_drop(struct sched_list_node *sched, struct sched_connection *sc)
{
    if (!sc->timer_armed) {
        return;
    }
    int i = sc->timer_idx;
    sc->timer_armed = 0;
    sc->timer_idx = -1;
    struct sched_connection *last = sched->timers[--sched->timers_len];
    if (last == sc) {
        return;
    }
    zv_sched_timer_place(sched, i, last);
    zv_sched_timer_up(sched, i);
    zv_sched_timer_down(sched, last->timer_idx);
}

static void zv_sched_timer_arm_on(struct sched_list_node *sched, struct sched_connection *sc,
                                  int when)
{
    if (sc->timer_armed) {
        if (sc->timer_at <= when) {
            return;
        }
        sc->timer_at = when;
        zv_sched_timer_up(sched, sc->timer_idx);
        return;
    }
    if (sched->timers_len == sched->timers_size) {
        /* room for every slot is made at start; this is a worker whose
         * slots were made elsewhere */
        int size = sched->timers_size ? sched->timers_size * 2 : 64;
        auto *t = (struct sched_connection **)
            zv_mem_realloc(sched->timers, sizeof(struct sched_connection *) * (size_t) size);
        if (!t) {
            zv_print(ZV_ERR, "[FD %i] Out of memory for the timer of a connection",
                     sc->socket);
            return;
        }
        sched->timers = t;
        sched->timers_size = size;
    }
    sc->timer_at = when;
    sc->timer_armed = 1;
    zv_sched_timer_place(sched, sched->timers_len++, sc);
    zv_sched_timer_up(sched, sc->timer_idx);
}

void zv_sched_timer_arm(struct sched_connection *sc, int when)
{
    auto *sched = (struct sched_list_node *) pthread_getspecific(worker_sched_node);
    if (sc && sched && sc->socket >= 0) {
        zv_sched_timer_arm_on(sched, sc, when);
    }
}

void zv_sched_deadline_set(struct sched_connection *sc, int when)
{
    sc->deadline = when;
    if (when > 0) {
        zv_sched_timer_arm(sc, when);
    }
}

void zv_sched_note_full(struct sched_list_node *sched)
{
    if (sched->full_logged_at != 0 && log_current_utime - sched->full_logged_at < 60) {
        return;
    }
    sched->full_logged_at = log_current_utime ? log_current_utime : 1;
    zv_print(ZV_WARN, "Worker %i: all %i connection slots are busy, new clients "
             "are refused until one is free", sched->idx, config->worker_capacity);
}

static inline int zv_sched_status_linked(struct sched_connection *sc)
{
    return sc->status_queue.prev != NULL && sc->status_queue.next != NULL;
}

static inline void zv_sched_status_unlink(struct sched_connection *sc)
{
    if (zv_sched_status_linked(sc)) {
        zv_list_del(&sc->status_queue);
        sc->status_queue.prev = NULL;
        sc->status_queue.next = NULL;
    }
}

/* The worker's oldest idle keep-alive connection (its session answered a
 * request and has nothing of a new one), its arrival into *since; -1 when
 * there is none. Sessions rejoin the list at its end when they go idle:
 * the first empty one is the oldest. */
static int zv_sched_oldest_idle(int32_t *since)
{
    struct zv_list *head;
    if (cs_incomplete) {
        zv_list_foreach(head, cs_incomplete) {
            struct client_session *cs = zv_list_entry(head, struct client_session, _head);
            if (cs->body_length == 0) {
                *since = cs->init_time;
                return cs->socket;
            }
        }
    }
    return -1;
}

/* Closes the worker's oldest connection that holds no byte of a request:
 * an idle keep-alive one or a silent one (accepted, nothing received yet).
 * Neither loses anything a client sent, and a client that opens
 * connections without sending keeps no slot from one that sends. 0, or -1
 * when every connection is receiving or answering a request. */
static int zv_sched_reclaim_idle(struct sched_list_node *sched)
{
    struct zv_list *head;
    int silent_fd = -1;
    int32_t idle_since = 0, silent_since = 0;
    int idle_fd = zv_sched_oldest_idle(&idle_since);

    /* connections waiting for their first bytes, in the order they came;
     * one with a session has sent something (or is idle: seen above) */
    zv_list_foreach(head, &sched->incoming_queue) {
        struct sched_connection *sc = zv_list_entry(head, struct sched_connection, status_queue);
        /* an HTTP/2 stream has its request already, read or not */
        if (!sc->lingering && sc->socket >= 0 && !sc->session &&
            !zv_listener_is_stream(sc->socket)) {
            silent_fd = sc->socket;
            silent_since = sc->arrive_time;
            break;
        }
    }
    int fd = idle_fd;
    if (silent_fd >= 0 && (idle_fd < 0 || silent_since < idle_since)) {
        fd = silent_fd;
    }
    if (fd < 0) {
        return -1;
    }
    zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
    return 0;
}

void zv_sched_close_idle(void)
{
    /* each round closes the oldest; bounded by the sessions there are */
    size_t n = 0;
    struct zv_list *head;
    if (!cs_incomplete) {
        return;
    }
    zv_list_foreach(head, cs_incomplete) {
        n++;
    }
    while (n-- > 0) {
        int32_t since;
        int fd = zv_sched_oldest_idle(&since);
        if (fd < 0) {
            break;
        }
        zv_conn_close(fd, ZV_EP_SOCKET_CLOSED);
    }
}

int zv_sched_register_client(int fd, struct sched_list_node *sched)
{
    if (zv_list_is_empty(&sched->av_queue) && zv_sched_reclaim_idle(sched) != 0) {
        zv_sched_note_full(sched);
        zv_epoll_del(sched->epoll_fd, fd);
        zv_socket_close(fd);
        sched->closed_connections++;
        return -1;
    }
    if (zv_sched_index_reserve(sched, fd) != 0) {
        zv_print(ZV_ERR, "[FD %i] Client refused: out of memory for the worker's index "
                 "of connections", fd);
        zv_epoll_del(sched->epoll_fd, fd);
        zv_socket_close(fd);
        sched->closed_connections++;
        return -1;
    }
    struct sched_connection *sc =
        zv_list_entry(sched->av_queue.next, struct sched_connection, _head);

    /* The slot is the connection's record from here on: the registration
     * hooks find it by the socket (their contexts go there). */
    sc->arrive_time = log_current_utime;
    sc->socket = fd;
    sc->status = ZV_SCHEDULER_CONN_PENDING;
    sc->deadline = 0;
    sc->lingering = 0;
    sc->unsent = -1;
    sc->unread = 0;
    sched->conn_by_fd[fd] = sc;
    zv_list_del(&sc->_head);
    zv_list_add(&sc->_head, &sched->busy_queue);
    zv_list_add(&sc->status_queue, &sched->incoming_queue);
    zv_sched_timer_arm_on(sched, sc, sc->arrive_time + config->timeout);

    /* Behind a load balancer the registration hooks (access rules by
     * address) wait for the PROXY header that names the client. */
    int ret;
    if (zv_listener_proxy(fd)) {
        sc->proxy = (struct zv_proxy_conn *) zv_mem_malloc_z(sizeof(struct zv_proxy_conn));
        if (sc->proxy) {
            sc->proxy->waiting = 1;
            sc->proxy->peer.family = AF_UNSPEC;
        }
        ret = sc->proxy ? ZV_PLUGIN_RET_CONTINUE : ZV_PLUGIN_RET_CLOSE_CONNECTION;
    }
    else {
        ret = zv_plugin_stage_run(ZV_HOOK_STAGE_10, fd, sc, NULL, NULL);
    }
    if (ret == ZV_PLUGIN_RET_CLOSE_CONNECTION) {
        /* Refused: removed as any connection is (stage 50 lets the hooks
         * that ran before the refusal release what they took), and
         * counted as closed, or every refused client would stay in the
         * active count and the worker would end up looking full. */
        zv_epoll_del(sched->epoll_fd, fd);
        zv_sched_remove_client(sched, fd);
        return -1;
    }
    return 0;
}

int zv_sched_remove_client(struct sched_list_node *sched, int fd)
{
    struct sched_connection *sc = zv_sched_get_connection(sched, fd);
    if (!sc) {
        /* Not closed here: it must leave the set by itself. */
        zv_epoll_del(sched->epoll_fd, fd);
        return -1;
    }

    if (zv_listener_entry(fd) & ZV_LISTENER_H2) {
        /* its streams close first, each through its own slot */
        zv_h2_conn_end(fd);
    }
    zv_plugin_stage_run(ZV_HOOK_STAGE_50, fd, NULL, NULL, NULL);
    sched->closed_connections++;
    /* the session goes with the connection, as it is (an idle one is not
     * made whole to be released) */
    if (sc->session) {
        zv_request_free_list(sc->session);
        zv_session_remove(fd);
    }
    /* the plug-ins released what they kept at stage 50 */
    if (sc->plugin_ctx) {
        for (int i = 0, n = zv_plugin_ctx_count(); i < n; i++) {
            sc->plugin_ctx[i] = NULL;
        }
    }

    zv_sched_timer_drop(sched, sc);
    sc->status = ZV_SCHEDULER_CONN_AVAILABLE;
    sc->socket = -1;
    sc->deadline = 0;
    sc->lingering = 0;
    sc->unsent = -1;
    sc->unread = 0;
    if (sc->proxy) {
        zv_mem_free(sc->proxy->pending);
        zv_mem_free(sc->proxy);
        sc->proxy = NULL;
    }
    sched->conn_by_fd[fd] = NULL;
    zv_list_del(&sc->_head);
    zv_list_add(&sc->_head, &sched->av_queue);
    zv_sched_status_unlink(sc);

    /* The close takes the socket out of the epoll set (accepted sockets
     * are close-on-exec and never duplicated, so it is the last one): an
     * EPOLL_CTL_DEL first would be one more system call per connection. */
    zv_epoll_forget(fd);
    zv_socket_close(fd);
    return 0;
}

int zv_sched_proxy_header(struct sched_list_node *sched, int fd)
{
    struct sched_connection *sc = zv_sched_get_connection(sched, fd);
    if (!sc || !sc->proxy || !sc->proxy->waiting) {
        return 1;
    }
    struct zv_proxy_conn *p = sc->proxy;
    int r = zv_proxy_read(fd, &p->pending, &p->pending_len, &p->peer);
    if (r <= 0) {
        return r;
    }
    p->waiting = 0;
    if (zv_plugin_stage_run(ZV_HOOK_STAGE_10, fd, sc, NULL, NULL) == ZV_PLUGIN_RET_CLOSE_CONNECTION) {
        return -1;
    }
    return 1;
}

int zv_sched_peer(int fd, struct sockaddr_storage *ss, socklen_t *len)
{
    /* an HTTP/2 stream has the address of its connection */
    fd = zv_h2_conn_of(fd);
    auto *sched = (struct sched_list_node *) pthread_getspecific(worker_sched_node);
    struct sched_connection *sc = sched ? zv_sched_get_connection(sched, fd) : NULL;
    if (sc && sc->proxy && zv_proxy_sockaddr(&sc->proxy->peer, ss, len) == 0) {
        return 0;
    }
    *len = sizeof(*ss);
    return getpeername(fd, (struct sockaddr *) ss, len);
}

struct sched_connection *zv_sched_get_connection(struct sched_list_node *sched, int fd)
{
    if (!sched || fd < 0 || fd >= sched->conn_by_fd_len) {
        return NULL;
    }
    return sched->conn_by_fd[fd];
}

int zv_sched_update_conn_status(struct sched_list_node *sched, int fd, int status)
{
    if (!sched) {
        return -1;
    }
    struct sched_connection *sc = zv_sched_get_connection(sched, fd);
    if (!sc) {
        zv_bug();
    }

    sc->status = status;
    if (status != ZV_SCHEDULER_CONN_PENDING) {
        zv_sched_status_unlink(sc);
    }
    else if (!zv_sched_status_linked(sc)) {
        zv_list_add(&sc->status_queue, &sched->incoming_queue);
        zv_sched_timer_arm_on(sched, sc, sc->arrive_time + config->timeout);
    }
    return 0;
}

/* Seconds given to a send deadline that ran out to show that the client
 * still takes bytes. */
#define ZV_SCHED_PROGRESS_PROBE 2

/* A send deadline ran out without a write event. A client that reads
 * slowly may still take bytes: the kernel reports the socket writable only
 * once a good part of its buffer is free, which at a slow rate can take
 * longer than the timeout. 1 (deadline moved on) while the bytes the socket
 * holds keep going down, 0 when the answer really made no progress. */
static int zv_sched_still_sending(struct sched_connection *sc)
{
    int queued = 0;
    if (ioctl(sc->socket, SIOCOUTQ, &queued) != 0 || queued <= 0) {
        return 0;
    }
    if (sc->unsent >= 0 && queued >= sc->unsent) {
        return 0;
    }
    /* first look: take the count and look again shortly */
    sc->deadline = log_current_utime + (sc->unsent < 0 ? ZV_SCHED_PROGRESS_PROBE : config->timeout);
    sc->unsent = queued;
    return 1;
}

/* A connection that timed out with a request begun: the request ends as
 * 408 for the hooks (the access log), as it goes unanswered. */
static void zv_sched_request_timed_out(int socket)
{
    struct client_session *cs = zv_session_peek(socket);
    if (cs && cs->body && cs->body_length > 0) {
        zv_request_timed_out(cs);
    }
}

/* The next second the connection's state is due a look, or 0 when it has
 * no deadline. An incomplete session's kind (idle or receiving) may change
 * as bytes arrive; before its timeout it is looked at by the shorter one. */
static int zv_sched_next_due(struct sched_connection *sc)
{
    int due = 0;
    if (zv_sched_status_linked(sc)) {
        due = sc->arrive_time + config->timeout;
    }
    if (sc->deadline > 0 && (due == 0 || sc->deadline < due)) {
        due = sc->deadline;
    }
    struct client_session *cs = sc->session;
    if (cs && cs->_head.next != &cs->_head) {
        int idle = (cs->counter_connections > 0 && cs->body_length == 0);
        int limit = idle ? config->keep_alive_timeout : config->timeout;
        int when = cs->init_time + limit + 1;
        int early = cs->init_time + (config->keep_alive_timeout < config->timeout
                                         ? config->keep_alive_timeout : config->timeout) + 1;
        if (early > log_current_utime) {
            when = early;
        }
        if (due == 0 || when < due) {
            due = when;
        }
    }
    return due;
}

/* A connection whose timer is due: closed when one of its deadlines has
 * passed, else armed for the next one. */
static void zv_sched_timer_fire(struct sched_list_node *sched, struct sched_connection *sc)
{
    if (sc->status == ZV_SCHEDULER_CONN_AVAILABLE || sc->socket < 0) {
        return;
    }
    int socket = sc->socket;

    /* A registered connection that never got a response. */
    if (zv_sched_status_linked(sc) && sc->arrive_time + config->timeout <= log_current_utime) {
        zv_sched_request_timed_out(socket);
        zv_sched_remove_client(sched, socket);
        return;
    }

    /* A deadline of its own: an answer that made no progress for the
     * timeout (a client that stopped reading), a lingering close. */
    if (sc->deadline > 0 && sc->deadline <= log_current_utime &&
        (sc->lingering || !zv_sched_still_sending(sc))) {
        zv_conn_close(socket, ZV_EP_SOCKET_TIMEOUT);
        return;
    }

    /* A session whose request is incomplete: an idle keep-alive
     * connection (nothing received since the last answer) gets the
     * keep-alive timeout, a partly received request the request timeout.
     * Time stamps are whole seconds, so the strict test grants at least
     * the full timeout. */
    struct client_session *cs = sc->session;
    if (cs && cs->_head.next != &cs->_head) {
        int idle = (cs->counter_connections > 0 && cs->body_length == 0);
        int limit = idle ? config->keep_alive_timeout : config->timeout;
        if (cs->init_time + limit < log_current_utime) {
            zv_sched_request_timed_out(socket);
            zv_conn_close(socket, ZV_EP_SOCKET_TIMEOUT);
            return;
        }
    }

    int due = zv_sched_next_due(sc);
    if (due > 0) {
        zv_sched_timer_arm_on(sched, sc, due > log_current_utime ? due : log_current_utime + 1);
    }
}

int zv_sched_check_timeouts(struct sched_list_node *sched)
{
    while (sched->timers_len > 0 && sched->timers[0]->timer_at <= log_current_utime) {
        struct sched_connection *sc = sched->timers[0];
        zv_sched_timer_drop(sched, sc);
        zv_sched_timer_fire(sched, sc);
    }
    return 0;
}

int zv_sched_sync_counters(void)
{
    auto *sched = (struct sched_list_node *) pthread_getspecific(worker_sched_node);
    if (!sched) {
        return 0;
    }

    pthread_mutex_lock(&mutex_sched_init);
    if (sched->closed_connections > sched->accepted_connections) {
        uint64_t count = 0;
        struct zv_list *head;
        zv_list_foreach(head, &sched->busy_queue) {
            count++;
        }
        sched->accepted_connections = count;
        sched->closed_connections = 0;
    }
    pthread_mutex_unlock(&mutex_sched_init);
    return 0;
}
