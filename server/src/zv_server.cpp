/* zv_server: worker start-up and the accept loop of the main thread. */
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zv_config.h"
#include "zv_listener.h"
#include "zv_scheduler.h"
#include "zv_server.h"
#include "zv_socket.h"
#include "zv_utils.h"

unsigned int zv_server_capacity_for(unsigned long fd_limit, unsigned short nworkers)
{
    if (nworkers == 0 || fd_limit < (unsigned long) ZV_SERVER_RESERVED_FDS + nworkers) {
        return 0;
    }
    /* A client holds its socket; most hold no file of their own, since
     * requests for one file share its descriptor and small files are
     * copied. The share kept back covers the files that are open and the
     * plug-ins' own connections. */
    unsigned long avail = fd_limit - ZV_SERVER_RESERVED_FDS - nworkers;
    return (unsigned int) ((avail - avail / ZV_SERVER_FILE_SHARE) / nworkers);
}

unsigned int zv_server_worker_capacity(unsigned short nworkers)
{
    struct rlimit lim;

    if (getrlimit(RLIMIT_NOFILE, &lim) == -1) {
        zv_sys_error("getrlimit");
        return 0;
    }
    return zv_server_capacity_for(lim.rlim_cur, nworkers);
}

void zv_server_launch_workers(void)
{
    pthread_t tid;

    /* Start-up waits for every worker, so one that cannot start is fatal
     * here rather than a hang there. */
    for (int i = 0; i < config->workers; i++) {
        if (zv_sched_launch_thread(config->worker_capacity, &tid, NULL) != 0) {
            zv_print(ZV_ERR, "Cannot start worker %i", i);
            exit(EXIT_FAILURE);
        }
    }
}

unsigned int zv_server_accept_pause(int err)
{
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        /* The pending client stays queued and the next accept fails the
         * same way until a descriptor or memory is freed. */
        return ZV_SERVER_ACCEPT_PAUSE;
    default:
        return 0;
    }
}

/* Accepts every client waiting on listener i and hands it to a worker. */
static void zv_server_accept_all(int i, int blocking)
{
    int server_fd = config->listeners[i].server_fd;
    while (1) {
        int fd = zv_socket_accept_on(server_fd, i);
        if (fd == -1) {
            unsigned int pause = zv_server_accept_pause(errno);
            if (pause > 0) {
                usleep(pause);
            }
            return;
        }
        if (zv_sched_add_client(fd) == -1) {
            zv_socket_close(fd);
        }
        if (blocking) {
            return;
        }
    }
}

void zv_server_loop(int server_fd)
{
    (void) server_fd;       /* the listeners hold their sockets */
    if (config->scheduler_mode == ZV_SCHEDULER_REUSEPORT) {
        /* The workers accept on their own sockets. */
        while (1) {
            sleep(60);
        }
    }

    int n = config->nlisteners;
    struct pollfd fds[ZV_LISTENER_MAX];
    for (int i = 0; i < n; i++) {
        int lfd = config->listeners[i].server_fd;
        if (zv_socket_set_tcp_defer_accept(lfd) != 0) {
            zv_print(ZV_WARN, "TCP_DEFER_ACCEPT failed");
        }
        fds[i].fd = lfd;
        fds[i].events = POLLIN;
        /* Several sockets are waited on together: an accept must not
         * block on one while clients wait on another. */
        if (n > 1) {
            zv_socket_set_nonblocking(lfd);
        }
    }
    zv_utils_worker_rename("zorval: server");
    zv_print(ZV_INFO, "HTTP Server started");

    if (n == 1) {
        while (1) {
            zv_server_accept_all(0, 1);
        }
    }
    while (1) {
        if (poll(fds, (nfds_t) n, -1) < 0) {
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (fds[i].revents & POLLIN) {
                zv_server_accept_all(i, 0);
            }
        }
    }
}
