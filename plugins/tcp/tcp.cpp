/* tcp: the plain TCP transport layer. It carries every client connection of
 * the server: accept, read, write, writev (also flagged for more to follow),
 * sendfile and close on the client sockets, the listening socket (IPv4 or
 * IPv6 by the configured address, SO_REUSEPORT when asked) and outgoing
 * connections. It holds no output of its own. */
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
#include "tcp_socket.h"
#include "zv_plugin.h"
#include "zv_utils.h"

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

/* Runs of small entries (a header block is a dozen of a few bytes each)
 * are copied together before the send: the kernel pays for every entry it
 * walks, far more than the copy costs here. Larger entries go as they are. */
#define TCP_GATHER_ENTRY 512
#define TCP_GATHER_BYTES 4096
#define TCP_GATHER_IOV   64

/* The vector in one sendmsg with the given flags. */
static int tcp_sendv(int socket_fd, struct zv_iov *iov, int flags)
{
    struct msghdr msg = {};
    msg.msg_iov = iov->io;
    msg.msg_iovlen = iov->iov_idx;
    if (iov->iov_idx <= 2 || iov->iov_idx > TCP_GATHER_IOV) {
        return (int) sendmsg(socket_fd, &msg, flags);
    }

    char buf[TCP_GATHER_BYTES];
    struct iovec out[TCP_GATHER_IOV];
    size_t used = 0;
    int n = 0;
    int joining = 0;        /* 1: out[n - 1] is the run being copied into buf */
    for (int i = 0; i < iov->iov_idx; i++) {
        const struct iovec *e = &iov->io[i];
        if (e->iov_len == 0) {
            continue;
        }
        if (e->iov_len > TCP_GATHER_ENTRY || used + e->iov_len > sizeof(buf)) {
            out[n++] = *e;
            joining = 0;
            continue;
        }
        if (!joining) {
            out[n].iov_base = buf + used;
            out[n].iov_len = 0;
            n++;
            joining = 1;
        }
        memcpy(buf + used, e->iov_base, e->iov_len);
        out[n - 1].iov_len += e->iov_len;
        used += e->iov_len;
    }
    msg.msg_iov = out;
    msg.msg_iovlen = n;
    return (int) sendmsg(socket_fd, &msg, flags);
}

int _zvp_network_io_writev(int socket_fd, struct zv_iov *iov)
{
    return tcp_sendv(socket_fd, iov, iov->more ? MSG_NOSIGNAL | MSG_MORE : MSG_NOSIGNAL);
}

/* The body follows at once: the kernel holds a partial last segment for it
 * instead of sending the header block alone (no cork set and cleared). */
int _zvp_network_io_writev_more(int socket_fd, struct zv_iov *iov)
{
    return tcp_sendv(socket_fd, iov, MSG_NOSIGNAL | MSG_MORE);
}

/* Nothing is held here: the socket is watched for what the core asks. */
int _zvp_network_io_want(int socket_fd, int asked)
{
    return asked;
}

int _zvp_network_io_close(int socket_fd)
{
    return close(socket_fd);
}

/* A blocking, connected TCP socket to host:port, or -1. */
int _zvp_network_io_connect(char *host, int port)
{
    return tcp_socket_connect(host, port);
}

int _zvp_network_io_send_file(int socket_fd, int file_fd, off_t *file_offset, size_t file_count)
{
    return (int) sendfile(socket_fd, file_fd, file_offset, file_count);
}

int _zvp_network_io_create_socket(int domain, int type, int protocol)
{
    return tcp_socket_create(domain, type, protocol);
}

/* Binds and listens; 0 or -1. */
int _zvp_network_io_bind(int socket_fd, const struct sockaddr *addr, socklen_t addrlen, int backlog)
{
    return tcp_socket_bind(zvapi, "tcp", socket_fd, addr, addrlen, backlog);
}

/* The listening socket (the rules are tcp_socket_server's). */
int _zvp_network_io_server(int port, char *listen_addr, int reuse_port)
{
    return tcp_socket_server(zvapi, "tcp", port, listen_addr, reuse_port);
}

}
