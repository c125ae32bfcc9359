/* tcp_socket: the listening socket, outgoing connections and binding of a
 * TCP transport, shared by the tcp and tls plug-ins. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "tcp_socket.h"
#include "zv_config.h"
#include "zv_listener.h"
#include "zv_plugin.h"
#include "zv_utils.h"

// Turns a host and port into an open descriptor by walking the addresses getaddrinfo returns until
// one works. Listening and connecting both create each candidate through the one function that
// adds SOCK_CLOEXEC, so no descriptor made here survives an exec. The server path sets its socket
// options between creation and bind. The bind step logs a failure but leaves the descriptor open,
// so its caller must close it.
int tcp_socket_create(int domain, int type, int protocol)
{
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int tcp_socket_bind(struct plugin_api *api, const char *name, int socket_fd,
                    const struct sockaddr *addr, socklen_t addrlen, int backlog)
{
    if (bind(socket_fd, addr, addrlen) == -1) {
        api->print(ZV_ERR, "%s: bind: %s", name, strerror(errno));
        return -1;
    }
    if (listen(socket_fd, backlog) == -1) {
        api->print(ZV_ERR, "%s: listen: %s", name, strerror(errno));
        return -1;
    }
    return 0;
}

/* 1 when an IPv6 socket on `port` must leave IPv4 to another listener of
 * the same port: an IPv6 wildcard takes IPv4 clients too otherwise, and
 * the IPv4 listener could not be bound beside it. */
static int tcp_socket_v6only(struct plugin_api *api, int port)
{
    const struct server_config *c = api->config;
    if (!c || !c->listener_lines) {
        return 0;
    }
    for (int i = 0; i < c->nlisteners; i++) {
        const struct zv_listener *l = &c->listeners[i];
        if (l->port == port && l->address && !strchr(l->address, ':')) {
            return 1;
        }
    }
    return 0;
}

int tcp_socket_server(struct plugin_api *api, const char *name, int port,
                      const char *listen_addr, int reuse_port)
{
    struct addrinfo hints = {}, *res, *rp;
    // Holds the five digits of 65535, the largest port, and the terminator.
    char service[8];
    int fd = -1;

    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    snprintf(service, sizeof(service), "%i", port);
    int rc = getaddrinfo(listen_addr, service, &hints, &res);
    if (rc != 0) {
        api->print(ZV_ERR, "%s: cannot use the address '%s': %s", name, listen_addr,
                   gai_strerror(rc));
        return -1;
    }
    for (rp = res; rp; rp = rp->ai_next) {
        fd = tcp_socket_create(rp->ai_family, rp->ai_socktype, rp->ai_protocol);
        if (fd == -1) {
            continue;
        }
        api->socket_set_tcp_nodelay(fd);
        api->socket_reset(fd);
        // Must come before bind, since Linux refuses to change IPV6_V6ONLY on a bound socket.
        if (rp->ai_family == AF_INET6 && tcp_socket_v6only(api, port)) {
            int on = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        }
        // Port sharing also has to be set before bind. A failure only warns, and the bind is still
        // tried.
        if (reuse_port) {
            if (api->socket_set_tcp_reuseport(fd) != 0) {
                api->print(ZV_WARN, "%s: SO_REUSEPORT: %s", name, strerror(errno));
            }
            api->socket_set_nonblocking(fd);
        }
        if (tcp_socket_bind(api, name, fd, rp->ai_addr, rp->ai_addrlen,
                            TCP_SOCKET_LISTEN_BACKLOG) == 0) {
            break;
        }
        close(fd);
        // Back to -1, so that after the last address the check below sees a failure and not the
        // number of a closed descriptor.
        fd = -1;
    }
    // Freed only after the loop, because ai_addr points into this list.
    freeaddrinfo(res);
    if (fd == -1) {
        api->print(ZV_ERR, "%s: cannot listen on %s port %i", name, listen_addr, port);
    }
    return fd;
}

int tcp_socket_connect(const char *host, int port)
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
        fd = tcp_socket_create(rp->ai_family, rp->ai_socktype, rp->ai_protocol);
        if (fd == -1) {
            continue;
        }
        if (connect(fd, rp->ai_addr, rp->ai_addrlen) == 0) {
            break;
        }
        // A socket whose connect failed is not used again; the next address gets a new one.
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}
