/* tcp_socket: the plain socket operations of a TCP transport: the
 * listening socket, outgoing connections, binding. The tcp and tls
 * transports both export them; `name` prefixes their log lines. */
#ifndef TCP_SOCKET_H
#define TCP_SOCKET_H

#include <sys/socket.h>

struct plugin_api;

/* Pending connections the kernel queues on the listening socket. */
#define TCP_SOCKET_LISTEN_BACKLOG 1024

/* A close-on-exec socket, or -1. */
int tcp_socket_create(int domain, int type, int protocol);

/* Binds and listens; 0, or -1 after a log line. */
int tcp_socket_bind(struct plugin_api *api, const char *name, int socket_fd,
                    const struct sockaddr *addr, socklen_t addrlen, int backlog);

/* The listening socket on listen_addr:port, a numeric IPv4 or IPv6 address
 * (or a host name); -1 after a log line. The shared socket of the accept
 * thread is blocking, since that thread waits in accept; a worker's own
 * socket (reuse_port) is non-blocking, so that a client gone between the
 * readiness report and the accept cannot stall the worker's loop. */
int tcp_socket_server(struct plugin_api *api, const char *name, int port,
                      const char *listen_addr, int reuse_port);

/* A blocking, connected TCP socket to host:port, or -1. */
int tcp_socket_connect(const char *host, int port);

#endif
