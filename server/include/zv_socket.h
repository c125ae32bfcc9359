/* zv_socket: socket options the core sets itself, the peer address as
 * text, and the forwards of all client socket I/O to the transport layer. */
#ifndef ZV_SOCKET_H
#define ZV_SOCKET_H

#include <cstddef>
#include <sys/types.h>

struct zv_iov;

/* Queue length for TCP fast open. */
#define ZV_SOCKET_FASTOPEN_QUEUE 5

/* Seconds the kernel holds a new connection back from accept while it
 * has sent no data (TCP_DEFER_ACCEPT). */
#define ZV_SOCKET_DEFER_ACCEPT_SECONDS 1

/* socket(AF_INET6, SOCK_STREAM, 0), or -1 after a system-error report. */
int zv_socket_create(void);
/* 0, or -1 after "Can't set to non-blocking mode socket %i". Also sets FD_CLOEXEC. */
int zv_socket_set_nonblocking(int sockfd);
/* The following return the setsockopt result (0 or -1). */
int zv_socket_set_tcp_nodelay(int sockfd);
int zv_socket_set_cork_flag(int fd, int state);
/* -1 without touching the socket on kernels before 3.7.0. */
int zv_socket_set_tcp_fastopen(int sockfd);
int zv_socket_set_tcp_defer_accept(int sockfd);
int zv_socket_set_tcp_reuseport(int sockfd);
/* SO_REUSEADDR; 0. A failure ends the process with status 1. */
int zv_socket_reset(int socket);
/* Peer address into *buf (size bytes), its length into *len; 0 or -1. */
int zv_socket_ip_str(int socket_fd, char **buf, int size, unsigned long *len);
/* 1 when the kernel corks TCP automatically, else 0. */
int zv_socket_tcp_autocorking(void);

/* Output held back for a slow reader: while zv_socket_hold names a socket,
 * what a write to it leaves over is kept and the write reports the whole
 * count; a file send waits behind the held bytes (-1, EAGAIN). The HTTP
 * layer holds the socket whose requests it answers. -1 holds none. */
void zv_socket_hold(int socket_fd);
/* The socket zv_socket_hold names, or -1. */
int zv_socket_held_fd(void);
/* zv_socket_sendv_more as on the held socket, whatever zv_socket_hold
 * names: what the socket does not take is held for it. Returns the whole
 * count, or -1 (a write error, or out of memory). */
int zv_socket_sendv_kept(int socket_fd, struct zv_iov *iov, int more);
/* 1 when the socket has held output (the core's, or its transport's:
 * bytes the transport took but the socket did not), else 0. */
int zv_socket_pending(int socket_fd);
/* Writes held output, the core's and then the transport's: 0 all sent (or
 * none), 1 some left (the socket would block), -1 write error. */
int zv_socket_flush(int socket_fd);
/* The same for the transport's held output alone. */
int zv_socket_transport_flush(int socket_fd);

/* Transport layer forwards: results of the transport's operation (see
 * zv_socket_hold for the held socket). Each goes to the transport of the
 * listener the socket came through (the default transport for other
 * sockets and for zv_socket_accept). zv_socket_close drops held output and
 * the socket's listener. */
int zv_socket_accept(int server_fd);
int zv_socket_read(int socket_fd, void *buf, int count);
int zv_socket_send(int socket_fd, const void *buf, size_t count);
int zv_socket_sendv(int socket_fd, struct zv_iov *mk_io);
/* zv_socket_sendv; with `more` set, more bytes of the answer follow at once
 * and the transport may hold a partial segment for them (writev_more). */
int zv_socket_sendv_more(int socket_fd, struct zv_iov *mk_io, int more);
/* 1 when the socket's transport takes a write flagged `more`; else the
 * caller corks the socket to join a header block with its body. */
int zv_socket_takes_more(int socket_fd);
int zv_socket_send_file(int socket_fd, int file_fd, off_t *file_offset, size_t file_count);
int zv_socket_close(int socket);
int zv_socket_connect(char *host, int port);
/* Listening descriptor; a failure ends the process with status 1. */
int zv_socket_server(int port, char *listen_addr, int reuse_port);

/* The same for config->listeners[listener], through its transport. */
int zv_socket_server_on(int listener, int reuse_port);
/* A client of config->listeners[listener] accepted on server_fd, recorded
 * as that listener's (every later forward goes to its transport), or -1
 * (errno EAGAIN when none waits; a client beyond the descriptor table is
 * refused with a log line). */
int zv_socket_accept_on(int server_fd, int listener);

#endif
