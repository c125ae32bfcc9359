/* fcgi_fd: one connection to an application server (a slot) with its state
 * machine, the list of a worker's slots, and the fd matrix that decides at
 * start-up how many connections to each server every worker keeps. */
#ifndef FCGI_FD_H
#define FCGI_FD_H

struct fcgi_config;
struct chunk;
struct chunk_iov;

/* Slot states, one bit each, so that lookups can take a mask. */
#define FCGI_FD_AVAILABLE  1    /* no connection; the initial state */
#define FCGI_FD_READY      2    /* connected and idle */
#define FCGI_FD_SENDING    4    /* sending a request */
#define FCGI_FD_RECEIVING  8    /* reading the answer */
#define FCGI_FD_CLOSING    16   /* being closed */
#define FCGI_FD_SLEEPING   32   /* connected, parked */

struct fcgi_fd {
    int type;                   /* 1 for a TCP server, 0 for a Unix socket */
    int state;                  /* FCGI_FD_* */
    int fd;                     /* socket, -1 when none */
    int server_id;
    int location_id;
    int extra;                  /* 1: opened only while the kept ones are busy, closed
                                 * when its request ends */
    int begin_req_remain;       /* bytes of begin_req still to send */
    struct chunk_iov *begin_req;    /* the request being sent */
    struct chunk *chunk;        /* data received */
};

struct fcgi_fd_list {
    int n;
    struct fcgi_fd *fds;
};

/* Entry (thread t, server s) at t * server_count + s: the connections that
 * worker t keeps to server s. */
struct fcgi_fd_matrix {
    unsigned int server_count;
    unsigned int thread_count;
    unsigned int *thread_server_fd;
};

void fcgi_fd_init(struct fcgi_fd *slot, int type, int server_id, int location_id);
/* 0 when the move is allowed (or state is none of the six), else -1 with a
 * "Bad state transition." line and the slot unchanged. */
int fcgi_fd_set_state(struct fcgi_fd *slot, int state);
/* 0, or -1 unless the slot is READY. */
int fcgi_fd_set_begin_req_iov(struct fcgi_fd *slot, struct chunk_iov *iov);
/* Hands the slot a new receive chunk, copying the last `inherit` used bytes
 * of the old one into it. 0, or -1 (the new chunk is then unlinked from its
 * list and not retained; the caller frees it). */
int fcgi_fd_set_chunk(struct fcgi_fd *slot, struct chunk *chunk, int inherit);
struct chunk *fcgi_fd_get_chunk(struct fcgi_fd *slot);

/* The worker's slots: first the kept ones the matrix gives it, then its
 * share of each located server's extra connections (max_extra over the
 * workers, rounded up). */
int fcgi_fd_list_init(struct fcgi_fd_list *list, struct fcgi_fd_matrix *matrix,
                      unsigned int thread_id, struct fcgi_config *config);
void fcgi_fd_list_free(struct fcgi_fd_list *list);
/* First slot whose state is in the mask and whose location matches, or
 * NULL. */
struct fcgi_fd *fcgi_fd_list_get(struct fcgi_fd_list *list, int state_mask, int location_id);
struct fcgi_fd *fcgi_fd_list_get_by_fd(struct fcgi_fd_list *list, int fd);

/* The distribution; all zero when it cannot be built. */
struct fcgi_fd_matrix fcgi_fd_matrix_create(struct fcgi_config *config, unsigned int thread_count);
void fcgi_fd_matrix_free(struct fcgi_fd_matrix *matrix);
unsigned int fcgi_fd_matrix_thread_sum(struct fcgi_fd_matrix *matrix, unsigned int thread_id);
unsigned int fcgi_fd_matrix_get(struct fcgi_fd_matrix *matrix, unsigned int thread_id,
                                unsigned int server_id);

#endif
