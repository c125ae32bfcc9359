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
/* Most listening sockets the main thread accepts on. */
#define ZV_SERVER_MAIN_SOCKETS 64

/* The accept loop; does not return. Once the workers and the clock run it
 * tells a reloading old process (and the service manager) that this one
 * serves; when this process drains after a reload of its own, it stops
 * accepting and closes its listening sockets. */
[[noreturn]] void zv_server_loop(int server_fd);

/* 1 when the main thread accepts clients (one accept thread, or sockets
 * left over by a reload to fewer workers). */
int zv_server_accepting_main(void);
/* Wakes the main thread's accept loop (the process drains). */
void zv_server_wake_main(void);

#endif
