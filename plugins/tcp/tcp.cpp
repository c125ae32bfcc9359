/* tcp: the plain TCP transport layer. It carries every client connection of
 * the server: accept, read, write, writev, sendfile and close on the
 * client sockets, the listening socket (IPv4 or IPv6 by the configured
 * address, SO_REUSEPORT when asked) and outgoing connections. */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "zv_iov.h"
#include "zv_plugin.h"
#include "zv_utils.h"

/* Pending connections the kernel queues on the listening socket. */
#define TCP_LISTEN_BACKLOG 1024

static struct plugin_api *zvapi;

extern "C" {

struct plugin_info _plugin_info = {
    "tcp", "TCP transport", ZV_VERSION, ZV_HOOK_NETWORK_IO
};

int _zvp_init(struct plugin_api **api, char *confdir)
{
    zvapi = *api;
    return 0;
}

int _zvp_exit(void)
{
    return 0;
}

/* Client sockets come out non-blocking and close-on-exec. */
int _zvp_network_io_accept(int server_fd)
{
    return accept4(server_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int _zvp_network_io_read(int socket_fd, void *buf, int count)
{
    return (int) read(socket_fd, buf, count);
}

int _zvp_network_io_write(int socket_fd, const void *buf, size_t count)
{
    return (int) send(socket_fd, buf, count, MSG_NOSIGNAL);
}

int _zvp_network_io_writev(int socket_fd, struct zv_iov *iov)
{
    struct msghdr msg = {};
    msg.msg_iov = iov->io;
    msg.msg_iovlen = iov->iov_idx;
    return (int) sendmsg(socket_fd, &msg, MSG_NOSIGNAL);
}

int _zvp_network_io_close(int socket_fd)
{
    return close(socket_fd);
}

/* A blocking, connected TCP socket to host:port, or -1. */
int _zvp_network_io_connect(char *host, int port)
{
    struct addrinfo hints = {}, *res, *rp;
    char service[8];
    int fd = -1;

    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    snprintf(service, sizeof(service), "%i", port);
    if (getaddrinfo(host, service, &hints, &res) != 0) {
        return -1;
    }
    for (rp = res; rp; rp = rp->ai_next) {
        fd = socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol);
        if (fd == -1) {
            continue;
        }
        if (connect(fd, rp->ai_addr, rp->ai_addrlen) == 0) {
            break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

int _zvp_network_io_send_file(int socket_fd, int file_fd, off_t *file_offset, size_t file_count)
{
    return (int) sendfile(socket_fd, file_fd, file_offset, file_count);
}

int _zvp_network_io_create_socket(int domain, int type, int protocol)
{
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

/* Binds and listens; 0 or -1. */
int _zvp_network_io_bind(int socket_fd, const struct sockaddr *addr, socklen_t addrlen, int backlog)
{
    if (bind(socket_fd, addr, addrlen) == -1) {
        zvapi->print(ZV_ERR, "tcp: bind: %s", strerror(errno));
        return -1;
    }
    if (listen(socket_fd, backlog) == -1) {
        zvapi->print(ZV_ERR, "tcp: listen: %s", strerror(errno));
        return -1;
    }
    return 0;
}

/* The listening socket on listen_addr:port, a numeric IPv4 or IPv6 address
 * (or a host name). The shared socket of the accept thread is blocking,
 * since that thread waits in accept; a worker's own socket (reuse_port) is
 * non-blocking, so that a client gone between the readiness report and the
 * accept cannot stall the worker's loop. */
int _zvp_network_io_server(int port, char *listen_addr, int reuse_port)
{
    struct addrinfo hints = {}, *res, *rp;
    char service[8];
    int fd = -1;

    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    snprintf(service, sizeof(service), "%i", port);
    int rc = getaddrinfo(listen_addr, service, &hints, &res);
    if (rc != 0) {
        zvapi->print(ZV_ERR, "tcp: cannot use the address '%s': %s",
                     listen_addr, gai_strerror(rc));
        return -1;
    }
    for (rp = res; rp; rp = rp->ai_next) {
        fd = _zvp_network_io_create_socket(rp->ai_family, rp->ai_socktype, rp->ai_protocol);
        if (fd == -1) {
            continue;
        }
        zvapi->socket_set_tcp_nodelay(fd);
        zvapi->socket_reset(fd);
        if (reuse_port) {
            if (zvapi->socket_set_tcp_reuseport(fd) != 0) {
                zvapi->print(ZV_WARN, "tcp: SO_REUSEPORT: %s", strerror(errno));
            }
            zvapi->socket_set_nonblocking(fd);
        }
        if (_zvp_network_io_bind(fd, rp->ai_addr, rp->ai_addrlen, TCP_LISTEN_BACKLOG) == 0) {
            break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd == -1) {
        zvapi->print(ZV_ERR, "tcp: cannot listen on %s port %i", listen_addr, port);
    }
    return fd;
}

}
