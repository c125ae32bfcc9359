/* zv_socket: socket options set by the core and the forwards of every
 * client socket operation to the transport layer of the listener the
 * client came through (zv_listener_io; plg_netiomap for other sockets).
 * Output a socket would not take is held by the core (its output queue
 * here) or by the transport (encrypted bytes it must send as they are);
 * both count as the connection's pending output. */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zv_config.h"
#include "zv_epoll.h"
#include "zv_iov.h"
#include "zv_kernel.h"
#include "zv_listener.h"
#include "zv_plugin.h"
#include "zv_reload.h"
#include "zv_scheduler.h"
#include "zv_socket.h"
#include "zv_utils.h"

#define ZV_SOCKET_AUTOCORKING_PATH "/proc/sys/net/ipv4/tcp_autocorking"

int zv_socket_create(void)
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd == -1) {
        zv_sys_error("socket");
        return -1;
    }
    return fd;
}

int zv_socket_set_nonblocking(int sockfd)
{
    int flags = fcntl(sockfd, F_GETFL, 0);
    if (flags == -1 || fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) == -1) {
        zv_print(ZV_ERR, "Can't set to non-blocking mode socket %i", sockfd);
        return -1;
    }
    fcntl(sockfd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int zv_socket_set_tcp_nodelay(int sockfd)
{
    int on = 1;
    return setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int zv_socket_set_cork_flag(int fd, int state)
{
    return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &state, sizeof(state));
}

int zv_socket_set_tcp_fastopen(int sockfd)
{
    if (zv_kernel_runver < ZV_KERNEL_VERSION(3, 7, 0)) {
        return -1;
    }
    int qlen = ZV_SOCKET_FASTOPEN_QUEUE;
    return setsockopt(sockfd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen));
}

int zv_socket_set_tcp_defer_accept(int sockfd)
{
    /* The connection is handed to accept when its first data arrives, so
     * that the first read finds the request; a client that sends nothing
     * for a second is handed over anyway and meets the request timeout. */
    int timeout = ZV_SOCKET_DEFER_ACCEPT_SECONDS;
    return setsockopt(sockfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &timeout, sizeof(timeout));
}

int zv_socket_set_tcp_reuseport(int sockfd)
{
    int on = 1;
    return setsockopt(sockfd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
}

int zv_socket_reset(int socket)
{
    int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
        zv_sys_error("setsockopt(SO_REUSEADDR)");
        return -1;
    }
    return 0;
}

int zv_socket_ip_str(int socket_fd, char **buf, int size, unsigned long *len)
{
    struct sockaddr_storage addr;
    socklen_t s_len = 128;

    if (zv_sched_peer(socket_fd, &addr, &s_len) == -1) {
        return -1;
    }

    errno = 0;
    const char *r = NULL;
    if (addr.ss_family == AF_INET) {
        r = inet_ntop(AF_INET, &((struct sockaddr_in *) &addr)->sin_addr, *buf, size);
    }
    else if (addr.ss_family == AF_INET6) {
        r = inet_ntop(AF_INET6, &((struct sockaddr_in6 *) &addr)->sin6_addr, *buf, size);
    }
    if (!r) {
        zv_print(ZV_WARN, "zv_socket_ip_str: Can't get the IP text form (%i)", errno);
        return -1;
    }
    *len = strlen(*buf);
    return 0;
}

int zv_socket_tcp_autocorking(void)
{
    struct stat st;
    char c = 0;

    if (stat(ZV_SOCKET_AUTOCORKING_PATH, &st) != 0) {
        return 0;
    }
    int fd = open(ZV_SOCKET_AUTOCORKING_PATH, O_RDONLY);
    if (fd == -1) {
        return 0;
    }
    ssize_t n = read(fd, &c, 1);
    close(fd);
    return (n == 1 && c == '1') ? 1 : 0;
}

/* With the safe-event-write flag on, every send leaves the socket waiting
 * for the next write event, whatever the transport answered. */
static inline void zv_socket_safe_event_write(int socket_fd)
{
    if (config->safe_event_write != 1) {
        return;
    }
    auto *sched = (struct sched_list_node *) pthread_getspecific(worker_sched_node);
    if (sched) {
        zv_epoll_change_mode(sched->epoll_fd, socket_fd, ZV_EPOLL_WRITE,
                             ZV_EPOLL_LEVEL_TRIGGERED);
    }
}

/* Output the socket would not take while its answers were being written:
 * kept until the next write event, so that an answer is never cut short
 * and the answers of pipelined requests never run into each other. One
 * record per descriptor of the thread, indexed by descriptor number. */
struct zv_socket_out {
    char *data;
    uint32_t len;               /* bytes held */
    uint32_t pos;               /* bytes of them already sent */
};

static thread_local std::vector<struct zv_socket_out> zv_socket_outq;
static thread_local int zv_socket_held = -1;

void zv_socket_hold(int socket_fd)
{
    zv_socket_held = socket_fd;
}

static inline struct zv_socket_out *zv_socket_out_get(int fd)
{
    if (fd < 0 || (size_t) fd >= zv_socket_outq.size() || !zv_socket_outq[fd].data) {
        return NULL;
    }
    return &zv_socket_outq[fd];
}

/* 1 when the transport holds output of its own for the socket. */
static inline int zv_socket_transport_holds(int socket_fd)
{
    struct plugin_network_io *io = zv_listener_io(socket_fd);
    return io->want && (io->want(socket_fd, 0) & ZV_NET_WANT_WRITE) != 0;
}

int zv_socket_pending(int socket_fd)
{
    return zv_socket_out_get(socket_fd) != NULL || zv_socket_transport_holds(socket_fd);
}

/* A write outside the core's own answer (a plug-in's) may leave output in
 * the transport: the socket is then watched for what the transport needs,
 * since no event of its own may follow to do so. */
static inline void zv_socket_transport_watch(int socket_fd)
{
    if (socket_fd == zv_socket_held || !zv_socket_transport_holds(socket_fd)) {
        return;
    }
    auto *sched = (struct sched_list_node *) pthread_getspecific(worker_sched_node);
    if (sched) {
        zv_epoll_rearm(sched->epoll_fd, socket_fd);
    }
}

int zv_socket_transport_flush(int socket_fd)
{
    struct plugin_network_io *io = zv_listener_io(socket_fd);
    return io->flush ? io->flush(socket_fd) : 0;
}

/* Appends bytes to the descriptor's held output. 0, or -1 out of memory. */
static int zv_socket_out_add(int fd, const char *buf, size_t count)
{
    if (count == 0) {
        return 0;
    }
    if ((size_t) fd >= zv_socket_outq.size()) {
        zv_socket_outq.resize((size_t) fd + 64, zv_socket_out{ NULL, 0, 0 });
    }
    struct zv_socket_out *o = &zv_socket_outq[fd];
    char *data = (char *) zv_mem_realloc(o->data, o->len + count);
    if (!data) {
        return -1;
    }
    memcpy(data + o->len, buf, count);
    o->data = data;
    o->len += (uint32_t) count;
    return 0;
}

static void zv_socket_out_drop(int fd)
{
    struct zv_socket_out *o = zv_socket_out_get(fd);
    if (o) {
        zv_mem_free(o->data);
        *o = zv_socket_out{ NULL, 0, 0 };
    }
}

int zv_socket_flush(int socket_fd)
{
    struct plugin_network_io *io = zv_listener_io(socket_fd);
    struct zv_socket_out *o = zv_socket_out_get(socket_fd);
    while (o && o->pos < o->len) {
        int n = io->write(socket_fd, o->data + o->pos, o->len - o->pos);
        if (n < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : -1;
        }
        if (n == 0) {
            return 1;
        }
        o->pos += (uint32_t) n;
    }
    zv_socket_out_drop(socket_fd);
    /* then what the transport took but the socket did not */
    return io->flush ? io->flush(socket_fd) : 0;
}

/* Keeps what a write of the held socket left over. Returns the count the
 * caller asked for (all of it is on its way), or -1 out of memory. */
static int zv_socket_out_rest(int fd, int written, const char *buf, size_t count)
{
    if (written < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        written = 0;
    }
    if ((size_t) written < count && zv_socket_out_add(fd, buf + written, count - written) != 0) {
        return -1;
    }
    return (int) count;
}

int zv_socket_accept(int server_fd)
{
    return plg_netiomap->accept(server_fd);
}

int zv_socket_accept_on(int server_fd, int listener)
{
    struct plugin_network_io *io = config->listeners[listener].io;
    int fd = io->accept(server_fd);
    if (fd < 0) {
        return -1;
    }
    if (zv_listener_attach(fd, listener) != 0) {
        zv_print(ZV_ERR, "Client refused: its descriptor %i is beyond the open-file limit "
                 "the server started with", fd);
        io->close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int zv_socket_read(int socket_fd, void *buf, int count)
{
    return zv_listener_io(socket_fd)->read(socket_fd, buf, count);
}

int zv_socket_send(int socket_fd, const void *buf, size_t count)
{
    int r;
    if (socket_fd == zv_socket_held) {
        if (zv_socket_out_get(socket_fd)) {
            /* behind what waits already */
            r = zv_socket_out_add(socket_fd, (const char *) buf, count) == 0 ? (int) count : -1;
            zv_socket_flush(socket_fd);
            return r;
        }
        r = zv_listener_io(socket_fd)->write(socket_fd, buf, count);
        return zv_socket_out_rest(socket_fd, r, (const char *) buf, count);
    }
    r = zv_listener_io(socket_fd)->write(socket_fd, buf, count);
    zv_socket_safe_event_write(socket_fd);
    zv_socket_transport_watch(socket_fd);
    return r;
}

/* The bytes of the vector from byte `from` on, appended to the held output. */
static int zv_socket_out_add_iov(int fd, struct zv_iov *iov, size_t from)
{
    size_t at = 0;
    for (int i = 0; i < iov->iov_idx; i++) {
        size_t len = iov->io[i].iov_len;
        if (at + len > from) {
            size_t skip = from > at ? from - at : 0;
            if (zv_socket_out_add(fd, (const char *) iov->io[i].iov_base + skip, len - skip) != 0) {
                return -1;
            }
        }
        at += len;
    }
    return 0;
}

int zv_socket_sendv(int socket_fd, struct zv_iov *mk_io)
{
    return zv_socket_sendv_more(socket_fd, mk_io, 0);
}

int zv_socket_takes_more(int socket_fd)
{
    return zv_listener_io(socket_fd)->writev_more != NULL;
}

int zv_socket_sendv_more(int socket_fd, struct zv_iov *mk_io, int more)
{
    int r;
    struct plugin_network_io *io = zv_listener_io(socket_fd);
    /* more of the answer follows at once: the transport may hold a partial
     * segment (without the slot, the caller has corked the socket) */
    int (*writev) (int, struct zv_iov *) = more && io->writev_more ? io->writev_more : io->writev;
    if (socket_fd == zv_socket_held) {
        if (zv_socket_out_get(socket_fd)) {
            r = zv_socket_out_add_iov(socket_fd, mk_io, 0) == 0 ? (int) mk_io->total_len : -1;
            zv_socket_flush(socket_fd);
            return r;
        }
        r = writev(socket_fd, mk_io);
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return -1;
            }
            r = 0;
        }
        if ((unsigned long) r < mk_io->total_len &&
            zv_socket_out_add_iov(socket_fd, mk_io, (size_t) r) != 0) {
            return -1;
        }
        return (int) mk_io->total_len;
    }
    r = writev(socket_fd, mk_io);
    zv_socket_safe_event_write(socket_fd);
    zv_socket_transport_watch(socket_fd);
    return r;
}

int zv_socket_sendv_kept(int socket_fd, struct zv_iov *iov, int more)
{
    int held = zv_socket_held;
    zv_socket_held = socket_fd;
    int r = zv_socket_sendv_more(socket_fd, iov, more);
    zv_socket_held = held;
    return r;
}

int zv_socket_held_fd(void)
{
    return zv_socket_held;
}

int zv_socket_send_file(int socket_fd, int file_fd, off_t *file_offset, size_t file_count)
{
    /* The file follows the held bytes before it (the core's and the
     * transport's). */
    if (zv_socket_pending(socket_fd) && zv_socket_flush(socket_fd) != 0) {
        errno = EAGAIN;
        return -1;
    }
    int r = zv_listener_io(socket_fd)->send_file(socket_fd, file_fd, file_offset, file_count);
    zv_socket_safe_event_write(socket_fd);
    zv_socket_transport_watch(socket_fd);
    return r;
}

int zv_socket_close(int socket)
{
    zv_socket_out_drop(socket);
    struct plugin_network_io *io = zv_listener_io(socket);
    zv_listener_detach(socket);
    return io->close(socket);
}

int zv_socket_connect(char *host, int port)
{
    return plg_netiomap->connect(host, port);
}

/* Opens a listening socket through io; a failure ends the process with
 * status 1 (the pid file removed first). `probed` is the caller's flag of
 * the reuse-port probe below for this address. */
static int zv_socket_open(struct plugin_network_io *io, int port, char *listen_addr,
                          int reuse_port, int *probed)
{
    /* Sockets sharing a port through SO_REUSEPORT share its clients too,
     * also with another process of the same user that holds the port: the
     * first one of this process is bound without the option beforehand,
     * which fails (with the message of the default mode) when the port is
     * taken. The callers open their sockets one at a time. */
    int fd = zv_reload_listener_take(port, listen_addr, reuse_port);
    if (fd >= 0) {
        /* handed on by the process this one replaces */
        zv_reload_listener_add(fd, port, listen_addr, reuse_port);
        return fd;
    }
    if (reuse_port && !*probed && zv_reload_port_inherited(port, listen_addr)) {
        /* the port is held by this server's own inherited sockets */
        *probed = 1;
    }
    if (reuse_port && !*probed) {
        int probe = io->server(port, listen_addr, 0);
        if (probe >= 0) {
            close(probe);
            *probed = 1;
        }
        else {
            if (config->pid_status == 1) {
                zv_utils_remove_pid();
            }
            exit(EXIT_FAILURE);
        }
    }
    fd = io->server(port, listen_addr, reuse_port);
    if (fd < 0) {
        /* The workers open their own sockets after the pid file was
         * written; it must not outlive this process. */
        if (config->pid_status == 1) {
            zv_utils_remove_pid();
        }
        exit(EXIT_FAILURE);
    }
    zv_reload_listener_add(fd, port, listen_addr, reuse_port);
    return fd;
}

int zv_socket_server(int port, char *listen_addr, int reuse_port)
{
    static int probed = 0;
    return zv_socket_open(plg_netiomap, port, listen_addr, reuse_port, &probed);
}

int zv_socket_server_on(int listener, int reuse_port)
{
    static int probed[ZV_LISTENER_MAX];
    struct zv_listener *l = &config->listeners[listener];
    return zv_socket_open(l->io, l->port, l->address, reuse_port, &probed[listener]);
}
