/* zv_epoll: the per-worker event loop and the per-thread table of the
 * descriptors each thread put into an epoll set, with the mode and mask
 * last applied (so that a sleeping descriptor wakes with its old mask). */
#ifndef ZV_EPOLL_H
#define ZV_EPOLL_H

#include <cstdint>
#include <sys/epoll.h>

#include "zv_list.h"
#include "zv_rbtree.h"

/* Modes. */
#define ZV_EPOLL_READ     1
#define ZV_EPOLL_WRITE    2
#define ZV_EPOLL_RW       3
#define ZV_EPOLL_SLEEP    4     /* no events; the descriptor stays in the set */
#define ZV_EPOLL_WAKEUP   5     /* back to the mask saved before SLEEP */

/* Behaviours. */
#define ZV_EPOLL_EDGE_TRIGGERED   ((unsigned int) EPOLLET)
#define ZV_EPOLL_LEVEL_TRIGGERED  2

/* EPOLLERR | EPOLLHUP | EPOLLRDHUP, part of every mask but SLEEP's. */
#define ZV_EPOLL_BASE_EVENTS  (EPOLLERR | EPOLLHUP | EPOLLRDHUP)

/* Smallest length of the index by descriptor number. */
#define ZV_EPOLL_INDEX_MIN    64

/* Blocks in which the descriptor table grows past its initial size. */
#define ZV_EPOLL_STATE_GROW   64

/* Milliseconds one epoll_wait may block. */
#define ZV_EPOLL_WAIT_TIMEOUT 3000

struct epoll_state {
    int fd;
    uint8_t mode;               /* ZV_EPOLL_* last applied */
    uint8_t peer_done;          /* 1: the peer shut its sending side while an answer
                                 * was leaving; no longer watched for (EPOLLRDHUP) */
    uint32_t events;            /* epoll mask last applied, EPOLLET included */
    uint32_t behavior;
    struct zv_list _head;       /* busy_queue or av_queue */
    /* Mask the kernel's set holds for the descriptor now (0: none known).
     * `mode` and `events` may be recorded ahead of the set (a socket
     * answered on its read event is recorded as writing); only this says
     * whether a change would change nothing. */
    uint32_t armed;
};

struct epoll_state_index {
    int size;                   /* entries owned, free and in use */
    struct zv_list busy_queue;
    struct zv_list av_queue;
    /* The entries in use by descriptor number, for lookups in constant
     * time. Grows on demand, never shrinks. */
    struct epoll_state **by_fd;
    int by_fd_len;
};

extern thread_local struct epoll_state_index zv_epoll_state_k;

/* The descriptor, or -1 after a system-error report. */
int zv_epoll_create(void);
int zv_epoll_state_init(void);
struct epoll_state *zv_epoll_state_get(int fd);
/* Records without touching epoll; NULL when this thread has no table, or
 * out of memory for a new descriptor (logged). */
struct epoll_state *zv_epoll_state_set(int fd, uint8_t mode, unsigned int behavior,
                                       uint32_t events);
/* The epoll_ctl result (0 or -1). */
int zv_epoll_add(int efd, int fd, int mode, unsigned int behavior);
int zv_epoll_del(int efd, int fd);
/* Releases fd's entry without touching epoll: for a descriptor about to be
 * closed, which the kernel takes out of every set with its last close. */
void zv_epoll_forget(int fd);
/* The epoll_ctl result, or -1 for a refused wake-up. */
int zv_epoll_change_mode(int efd, int fd, int mode, unsigned int behavior);
/* After an event of a client socket: the set waits for what its transport
 * needs in the recorded mode (see the transport's `want`), which an
 * operation of the transport may have changed. */
void zv_epoll_rearm(int efd, int fd);
/* Watch over one descriptor's place in the epoll sets of this thread:
 * zv_epoll_watch_end() returns 1 when an add, mode change or removal
 * touched the descriptor since zv_epoll_watch(), else 0. One watch at a
 * time per thread. */
void zv_epoll_watch(int fd);
int zv_epoll_watch_end(void);

/* The worker loop; does not return. */
void zv_epoll_init(int server_fd, int efd, int max_events);
/* SO_REUSEPORT mode: the calling worker accepts the clients of listener
 * `listener` on its own listening socket server_fd (already in its set). */
void zv_epoll_listen_add(int server_fd, int listener);

#endif
