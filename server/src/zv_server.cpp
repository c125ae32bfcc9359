/* zv_server: worker start-up and the accept loop of the main thread. */
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

#include "zv_config.h"
#include "zv_listener.h"
#include "zv_reload.h"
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

/* Woken when the process drains after a reload. */
static int zv_server_wake_fd = -1;
static int zv_server_main_accepts;

int zv_server_accepting_main(void)
{
    return zv_server_main_accepts;
}

void zv_server_wake_main(void)
{
    uint64_t one = 1;
    if (zv_server_wake_fd >= 0 && write(zv_server_wake_fd, &one, sizeof(one)) <= 0) {
        zv_sys_error("write");
    }
}

/* The listener whose port the listening socket fd is bound to (a socket
 * left over from the process this one replaced), else the first. */
static int zv_server_listener_of_socket(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(fd, (struct sockaddr *) &ss, &len) != 0) {
        return 0;
    }
    int port = ss.ss_family == AF_INET6 ? ntohs(((struct sockaddr_in6 *) &ss)->sin6_port)
                                        : ntohs(((struct sockaddr_in *) &ss)->sin_port);
    for (int i = 0; i < config->nlisteners; i++) {
        if (config->listeners[i].port == port) {
            return i;
        }
    }
    return 0;
}

/* Accepts on the non-blocking sockets fds (fds[i] of listener listener[i])
 * and hands each client to a worker, until the process drains; then
 * closes them. */
static void zv_server_accept_on(const int *fds, const int *listener, int n)
{
    struct pollfd pfd[ZV_SERVER_MAIN_SOCKETS + 1];
    for (int i = 0; i < n; i++) {
        zv_socket_set_nonblocking(fds[i]);
        pfd[i] = { fds[i], POLLIN, 0 };
    }
    pfd[n] = { zv_server_wake_fd, POLLIN, 0 };

    while (!zv_reload_draining.load(std::memory_order_relaxed)) {
        if (poll(pfd, (nfds_t) n + 1, -1) < 0) {
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (!(pfd[i].revents & POLLIN)) {
                continue;
            }
            /* the queue may be shared with another process after a
             * reload: the socket is non-blocking, a client taken there
             * ends the round */
            while (!zv_reload_draining.load(std::memory_order_relaxed)) {
                int fd = zv_socket_accept_on(fds[i], listener[i]);
                if (fd == -1) {
                    unsigned int pause = zv_server_accept_pause(errno);
                    if (pause > 0) {
                        usleep(pause);
                    }
                    break;
                }
                if (zv_sched_add_client(fd) == -1) {
                    zv_socket_close(fd);
                }
            }
        }
    }
    for (int i = 0; i < n; i++) {
        close(fds[i]);
    }
    zv_reload_listening.fetch_sub(1);
}

void zv_server_loop(int server_fd)
{
    (void) server_fd;       /* the listeners hold their sockets */
    zv_server_wake_fd = eventfd(0, EFD_CLOEXEC);

    if (config->scheduler_mode == ZV_SCHEDULER_REUSEPORT) {
        /* The workers accept on their own sockets; after a reload to fewer
         * workers, the sockets left over are accepted on here. */
        int fds[ZV_SERVER_MAIN_SOCKETS];
        int n = zv_reload_leftovers(fds, ZV_SERVER_MAIN_SOCKETS);
        if (n > 0) {
            zv_server_main_accepts = 1;
            int idx[ZV_SERVER_MAIN_SOCKETS];
            for (int i = 0; i < n; i++) {
                idx[i] = zv_server_listener_of_socket(fds[i]);
            }
            zv_reload_ready();
            zv_server_accept_on(fds, idx, n);
        }
        else {
            zv_reload_ready();
        }
        while (1) {
            sleep(60);
        }
    }

    int n = config->nlisteners < ZV_SERVER_MAIN_SOCKETS ? config->nlisteners
                                                        : ZV_SERVER_MAIN_SOCKETS;
    int fds[ZV_SERVER_MAIN_SOCKETS];
    int idx[ZV_SERVER_MAIN_SOCKETS];
    for (int i = 0; i < n; i++) {
        int lfd = config->listeners[i].server_fd;
        if (zv_socket_set_tcp_defer_accept(lfd) != 0) {
            zv_print(ZV_WARN, "TCP_DEFER_ACCEPT failed");
        }
        /* The sockets are waited on together and non-blocking: an accept
         * must not block on one while clients wait on another. */
        fds[i] = lfd;
        idx[i] = i;
    }
    zv_utils_worker_rename("zorval: server");
    zv_print(ZV_INFO, "HTTP Server started");

    zv_server_main_accepts = 1;
    zv_reload_ready();
    zv_server_accept_on(fds, idx, n);
    while (1) {
        sleep(60);
    }
}
