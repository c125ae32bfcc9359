/* zv_reload: graceful reload on SIGUSR2. The running server starts a new
 * process of its own program with the same command line, which inherits
 * the listening sockets and reads the whole configuration afresh
 * (certificates included). When the new process serves, the old one stops
 * accepting, ends its idle keep-alive connections, answers what it has
 * begun (downloads included) with "Connection: close", and exits once its
 * last connection is done. A new process that does not start (a
 * configuration that does not read) changes nothing: the old one keeps
 * serving and says why.
 *
 * Sockets go to the new process through two environment variables: the
 * listening sockets ("fd port reuse address" entries separated by ';') and
 * the pipe on which the new process says it serves. */
#ifndef ZV_RELOAD_H
#define ZV_RELOAD_H

#include <atomic>

#define ZV_RELOAD_ENV_LISTEN "ZORVAL_LISTEN_FDS"
#define ZV_RELOAD_ENV_READY  "ZORVAL_READY_FD"

/* Seconds a new process has to start serving before the reload is given up. */
#define ZV_RELOAD_START_TIMEOUT 60

/* 1 once the process has handed over to a new one and drains. */
extern std::atomic<int> zv_reload_draining;

/* Keeps the command line for the new process and takes the sockets and
 * the pipe a reloading server handed on (the variables are removed). */
void zv_reload_init(int argc, char **argv);
/* 1 when this process was started by a reload. */
int zv_reload_inherited(void);
/* An inherited listening socket for port, address and reuse-port flag, or
 * -1: each is handed out once. */
int zv_reload_listener_take(int port, const char *addr, int reuse_port);
/* 1 when a socket for port and address came from the old process: the
 * port is this server's own, not another program's. */
int zv_reload_port_inherited(int port, const char *addr);
/* Records a listening socket of this process, for the next reload. */
void zv_reload_listener_add(int fd, int port, const char *addr, int reuse_port);
/* Inherited sockets of the served port and address that no worker took
 * (the new configuration has fewer workers): up to max of them in fds, to
 * be accepted on by the main thread; the others were closed. Their count. */
int zv_reload_leftovers(int *fds, int max);
/* The new process serves: closes the inherited sockets it does not serve,
 * tells the old process (which then drains) and the service manager. */
void zv_reload_ready(void);
/* SIGUSR2: starts the reload on a thread of its own; a second one while
 * the first runs is refused with a warning. */
void zv_reload_start(void);
/* Announces to the service manager (systemd's notify socket, when set)
 * the text `state`, e.g. "READY=1". 0, or -1. */
int zv_reload_notify(const char *state);

/* Accepting threads still listening while the process drains: each one
 * decrements it once it has closed its listening socket. */
extern std::atomic<int> zv_reload_listening;

#endif
