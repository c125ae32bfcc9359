/* zv_server: worker start-up and the accept loop of the main thread. */
#ifndef ZV_SERVER_H
#define ZV_SERVER_H

/* Descriptors kept for the server itself beside the clients. */
#define ZV_SERVER_RESERVED_FDS 7

/* Part of the descriptors left for clients that is kept for open files and
 * plug-in connections: 1 / ZV_SERVER_FILE_SHARE. */
#define ZV_SERVER_FILE_SHARE 8

/* Connections per worker from the soft RLIMIT_NOFILE: a client needs one
 * descriptor, its socket (files are shared between requests or copied),
 * so with avail = limit - 7 - workers: (avail - avail / 8) / workers. */
unsigned int zv_server_worker_capacity(unsigned short nworkers);
/* The same formula for a given limit (used by the tests). */
unsigned int zv_server_capacity_for(unsigned long fd_limit, unsigned short nworkers);
/* Microseconds the accept loop waits before it accepts again. */
#define ZV_SERVER_ACCEPT_PAUSE 10000

void zv_server_launch_workers(void);
/* Pause before the next accept after one failed with errno err: 0 (retry at
 * once) for everything but a lack of descriptors or memory, when every retry
 * would fail the same way; then ZV_SERVER_ACCEPT_PAUSE. */
unsigned int zv_server_accept_pause(int err);
/* The accept loop; does not return. */
[[noreturn]] void zv_server_loop(int server_fd);

#endif
