/* zv_scheduler: the worker threads and every client connection's slot.
 * Each worker owns a fixed pool of connection slots (the record of each
 * client connection), an index from socket to slot and counters that the accept thread reads to balance new clients. */
#ifndef ZV_SCHEDULER_H
#define ZV_SCHEDULER_H

#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

#include "zv_list.h"
#include "zv_proxy.h"
#include "zv_rbtree.h"

/* Connection slot status. */
#define ZV_SCHEDULER_CONN_AVAILABLE  -1    /* free */
#define ZV_SCHEDULER_CONN_PENDING     0    /* registered, waiting for its first response write */
#define ZV_SCHEDULER_CONN_PROCESS     1    /* being served */

/* Scheduling modes (config->scheduler_mode). */
#define ZV_SCHEDULER_ACCEPT_THREAD    0    /* one accept thread feeds the workers */
#define ZV_SCHEDULER_REUSEPORT        1    /* each worker accepts on its own socket */

/* Smallest length of a worker's index of slots by socket. */
#define ZV_SCHEDULER_INDEX_MIN        64

/* Value written to a worker's signal channel to ask for counter repair. */
#define ZV_SCHEDULER_SIGNAL_SYNC      0xDEADBEEFULL
/* ... to make it stop accepting and close its idle connections: the
 * process drains after a reload. */
#define ZV_SCHEDULER_SIGNAL_DRAIN     0xD4A1ULL
/* ... only to make it run its loop once (HTTP/2 connections stopping). */
#define ZV_SCHEDULER_SIGNAL_WAKE      0x1ULL

/* One worker. */
struct sched_list_node {
    uint64_t accepted_connections;  /* clients given to this worker */
    uint64_t closed_connections;    /* connections it removed */
    int server_fd;                  /* own listening socket (reuse-port mode), else -1 */

    struct zv_list busy_queue;      /* registered slots */
    struct zv_list av_queue;        /* free slots */
    struct zv_list incoming_queue;  /* PENDING slots (status_queue): the timeout watch */

    short idx;                      /* 0 .. workers - 1 */
    unsigned char initialized;      /* loop running; under mutex_worker_init */
    int epoll_fd;
    pthread_t tid;
    pid_t pid;                      /* kernel thread id */
    int signal_channel;             /* eventfd */

    /* The registered slots by socket number: the one lookup of a
     * connection's record. Grows on demand, never shrinks. */
    struct sched_connection **conn_by_fd;
    int conn_by_fd_len;
    int full_logged_at;             /* seconds: last "worker is full" line, 0: none */

    /* The worker's one timer structure: a min-heap of its connections by
     * the second their state is next due a look (timer_at), one entry per
     * connection at most. An entry may come early, never late: the look
     * decides by the connection's fields and arms it again. */
    struct sched_connection **timers;
    int timers_len;
    int timers_size;
};

/* One connection slot. */
struct sched_connection {
    int socket;                     /* -1 while free */
    int status;                     /* ZV_SCHEDULER_CONN_* */
    int arrive_time;                /* seconds (log_current_utime) at registration */
    struct zv_list _head;           /* in av_queue while free, busy_queue while registered */
    struct zv_list status_queue;    /* in incoming_queue while PENDING; null links otherwise */
    int deadline;                   /* seconds (log_current_utime): an answer in progress that
                                     * made no progress, or a lingering close, ends then; 0 none */
    int lingering;                  /* 1: the answers are leaving, 2: they are out and the
                                     * sending side is shut; what the client still sends
                                     * is read and dropped until it closes */
    int unsent;                     /* bytes the socket still held when the send deadline was
                                     * last checked, -1 none taken since the last write */
    int unread;                     /* 1: the last read filled the session's buffer, so the
                                     * transport may hold bytes no read event announces */
    struct zv_proxy_conn *proxy;    /* PROXY protocol listener only, else NULL */
    void **plugin_ctx;              /* each plug-in's context for this connection, by its
                                     * ctx_id (zv_plugin_ctx_count places), or NULL */
    struct client_session *session; /* the HTTP layer's session, whole or idle, or NULL */
    int timer_at;                   /* seconds: when its state is next looked at */
    int timer_idx;                  /* place in the worker's timer heap, -1 none; a slot
                                     * zero-filled by its owner counts as none too */
    int timer_armed;                /* 1 while timer_idx is valid */
    struct client_session *idle_head;   /* room for the idle form of the session
                                     * (ZV_SESSION_IDLE_SIZE bytes), or NULL: kept whole */
};

/* A connection of a PROXY protocol listener: the header is awaited (the
 * registration hooks run once it is read), the part of it read so far,
 * the client it names. */
struct zv_proxy_conn {
    int waiting;
    uint16_t pending_len;
    char *pending;
    struct zv_proxy_peer peer;
};

/* Start record of one worker; the worker frees it. */
struct sched_thread_conf {
    int epoll_fd;
    int epoll_max_events;           /* 2 * capacity */
    int capacity;
};

extern struct sched_list_node *sched_list;
extern pthread_key_t worker_sched_node;     /* each worker's own sched_list element */
extern pthread_mutex_t mutex_worker_init;   /* guards sched_list_node.initialized */
extern pthread_mutex_t mutex_port_init;     /* opening of the per-worker listening sockets */

/* Per-worker list of sessions with an incomplete request (used by the
 * HTTP layer); created by the worker before its loop starts. */
extern thread_local struct zv_list *cs_incomplete;

struct sched_list_node *zv_sched_init(void);
/* 0, or -1 when the epoll instance or the thread cannot be created. */
int zv_sched_launch_thread(int capacity, pthread_t *tout, void *unused);
void *zv_sched_launch_worker_loop(void *thread_conf);

/* Accept thread, default mode: 0, or the failing zv_epoll_add result (the
 * caller closes fd). A full worker gets the client too: it makes room by
 * closing its oldest idle keep-alive connection, or refuses it at once. */
int zv_sched_add_client(int fd);
/* Index of the least-loaded of `count` workers: the first idle one, else the
 * lowest index among the smallest active counts. */
int zv_sched_choose_worker(const struct sched_list_node *workers, int count);
/* Reuse-port mode, on the worker: the zv_epoll_add result. */
int zv_sched_add_client_reuseport(int fd, struct sched_list_node *sched);
/* 0, or -1 when a stage-10 plug-in refused the connection, no slot is
 * free even after closing the oldest idle keep-alive connection, or the
 * index of slots cannot grow (fd closed either way). */
int zv_sched_register_client(int fd, struct sched_list_node *sched);
/* The one close path of a client connection: stage 50, the plug-ins'
 * contexts, the session with its requests, the slot, the socket. 0, or -1
 * when fd has no slot (fd not closed then). */
int zv_sched_remove_client(struct sched_list_node *sched, int fd);
/* The slot, or NULL (also without a worker record). */
struct sched_connection *zv_sched_get_connection(struct sched_list_node *sched, int fd);
/* 0, or -1 without a worker record. A missing slot is a bug. */
int zv_sched_update_conn_status(struct sched_list_node *sched, int fd, int status);
/* The worker's periodic check of the connections whose timer is due:
 * closes PENDING connections that waited the request timeout, sessions
 * idle between requests past the keep-alive timeout or with a request
 * still incomplete past the request timeout, and connections past their
 * slot's deadline (an answer without progress, a lingering close); the
 * others are armed for their next deadline. Returns 0. */
int zv_sched_check_timeouts(struct sched_list_node *sched);
/* The connection's state has a deadline at `when` (seconds), or may have
 * one then: its timer is moved up to it unless it is due earlier already.
 * Every change that brings a deadline closer calls this. */
void zv_sched_timer_arm(struct sched_connection *sc, int when);
/* Sets the slot's own deadline (an answer without progress, a lingering
 * close; 0 none) and arms its timer for it. */
void zv_sched_deadline_set(struct sched_connection *sc, int when);
int zv_sched_sync_counters(void);
/* PROXY protocol listener: reads the header of a registered connection
 * that still waits for it, then runs the registration hooks. 1 the
 * connection goes on (also when it waits for no header), 0 wait for more
 * bytes, -1 close it (no valid header, or a hook refused it). */
int zv_sched_proxy_header(struct sched_list_node *sched, int fd);
/* The client's address of a connection of the calling worker: the one its
 * PROXY header named, else its peer's. 0, or -1 with errno. */
int zv_sched_peer(int fd, struct sockaddr_storage *ss, socklen_t *len);
/* Closes every idle keep-alive connection of the calling worker. */
void zv_sched_close_idle(void);
/* Logs that the worker has no free slot left, at most once a minute. */
void zv_sched_note_full(struct sched_list_node *sched);

/* Active connections of a worker: accepted - closed, unsigned 64-bit. */
static inline uint64_t zv_sched_active(const struct sched_list_node *node)
{
    return node->accepted_connections - node->closed_connections;
}

#endif
