/* zv_connection: what a worker does with a readable, writable or closed
 * client socket: plug-in events first, then the scheduler and the HTTP layer. */
#ifndef ZV_CONNECTION_H
#define ZV_CONNECTION_H

/* Close reasons. */
#define ZV_EP_SOCKET_CLOSED   0
#define ZV_EP_SOCKET_ERROR    1
#define ZV_EP_SOCKET_TIMEOUT  2

/* Below 0: the loop closes the connection. 0 or more: nothing more to do
 * (100: a plug-in owns the event). */
int zv_conn_read(int socket);
int zv_conn_write(int socket);
/* The connection ends after its answers: the session goes, and the socket
 * closes at once or lingers while output is still leaving or the client
 * may still be sending. 0 when it lingers, -1 when it was closed. */
int zv_conn_end(int socket);
/* Removes the connection and its session, tells the plug-ins; returns 0. */
int zv_conn_close(int socket, int event);

#endif
