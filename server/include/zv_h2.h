/* zv_h2: HTTP/2 connections (RFC 9113) on libnghttp2. One nghttp2 session
 * per client connection, driven from the worker's own loop: the bytes read
 * through the connection's transport go to the session, its output goes
 * back through the same transport.
 *
 * Every stream that opens a request becomes a virtual connection with a
 * descriptor of its own (an eventfd, never put into epoll): it is registered
 * in the worker's scheduler like an accepted client, its transport
 * (zv_h2_stream_io) reads the request as HTTP/1.1 text built from the
 * decoded header fields and the DATA frames, and turns the HTTP/1.1 answer
 * the core and the plug-ins write into HEADERS and DATA frames. So every
 * stage, plug-in and answer works on HTTP/2 unchanged. The readiness of a
 * stream (request bytes to read, room for answer bytes) is dispatched by the
 * worker loop after its epoll batch, as an epoll event of that descriptor. */
#ifndef ZV_H2_H
#define ZV_H2_H

#include <cstddef>
#include <cstdint>

struct plugin_network_io;

/* The client connection preface; a cleartext listener with HTTP/2 on takes
 * a connection that begins with it as HTTP/2 (prior knowledge). */
#define ZV_H2_PREFACE "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
#define ZV_H2_PREFACE_LEN 24

/* Answer bytes one stream holds before its writes wait (-1, EAGAIN), and
 * all the streams of one connection together. */
#define ZV_H2_STREAM_OUT_MAX (64 * 1024)
#define ZV_H2_CONN_OUT_MAX (1024 * 1024)
/* Streams a client may open at once, by default (HTTP2MaxStreams). */
#define ZV_H2_MAX_STREAMS_DEFAULT 128
/* Streams a client may reset per second before the connection is closed
 * with ENHANCE_YOUR_CALM (rapid reset). */
#define ZV_H2_RESETS_PER_SECOND 200
/* Frames without effect (empty DATA without END_STREAM, PING, SETTINGS,
 * WINDOW_UPDATE of 0 are refused by the library) a client may send per
 * second before the connection is closed with ENHANCE_YOUR_CALM. */
#define ZV_H2_EMPTY_FRAMES_PER_SECOND 1000
/* CONTINUATION frames one header block may take. */
#define ZV_H2_MAX_CONTINUATIONS 16

/* The transport of stream descriptors. */
extern struct plugin_network_io zv_h2_stream_io;

/* Per worker: 1 while the worker has HTTP/2 work queued (stream events to
 * dispatch): its epoll wait must not block. */
int zv_h2_pending(void);
/* The worker's epoll wait in milliseconds, at most `longest`: 0 with work
 * queued, short while a connection waits for its client's close. */
int zv_h2_wait_ms(int longest);

/* Takes the client connection fd over as HTTP/2, with the first bytes
 * already read from it (the preface among them). 0, or -1 to close it. */
int zv_h2_start(int fd, const char *first, size_t len);

/* Read and write events of a connection in HTTP/2. 0, or -1 to close it. */
int zv_h2_read(int fd);
int zv_h2_write(int fd);

/* The connection fd is being closed: every open stream is closed first
 * (through the scheduler, so every plug-in forgets it), then the session. */
void zv_h2_conn_end(int fd);

/* The worker loop's turn after each epoll batch: dispatches the stream
 * events queued, sends what the sessions have to send, and on a graceful
 * stop ends the connections with GOAWAY once their streams are done. */
void zv_h2_run(void);

/* The process stops: every HTTP/2 connection gets GOAWAY, its streams in
 * flight finish; returns once none is left, or after `seconds`. */
void zv_h2_stop(int seconds);

/* The descriptor of the network connection that carries fd: the client
 * connection of an HTTP/2 stream, else fd itself. */
int zv_h2_conn_of(int fd);

/* The epoll layer tells what a stream descriptor now waits for (its
 * recorded mode changed); the stream gets an event if it can go on. */
void zv_h2_stream_mode(int fd);

#endif
