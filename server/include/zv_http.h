/* zv_http: HTTP methods, protocols and status codes, and the static-file
 * handler: mapping a request to a file under the virtual host's document
 * root, conditional and range requests, sending the file in pieces, and the
 * keep-alive decision at the end of a request. */
#ifndef ZV_HTTP_H
#define ZV_HTTP_H

#include "zv_memory.h"

struct client_session;
struct session_request;

/* Methods */
#define ZV_HTTP_METHOD_GET       0
#define ZV_HTTP_METHOD_POST      1
#define ZV_HTTP_METHOD_HEAD      2
#define ZV_HTTP_METHOD_PUT       3
#define ZV_HTTP_METHOD_DELETE    4
#define ZV_HTTP_METHOD_OPTIONS   5
#define ZV_HTTP_METHOD_UNKNOWN  -1

extern const zv_ptr_t zv_http_method_get_p;
extern const zv_ptr_t zv_http_method_post_p;
extern const zv_ptr_t zv_http_method_head_p;
extern const zv_ptr_t zv_http_method_put_p;
extern const zv_ptr_t zv_http_method_delete_p;
extern const zv_ptr_t zv_http_method_options_p;
extern const zv_ptr_t zv_http_method_null_p;

/* Protocols */
#define ZV_HTTP_PROTOCOL_11       11
#define ZV_HTTP_PROTOCOL_10       10
#define ZV_HTTP_PROTOCOL_09        9
#define ZV_HTTP_PROTOCOL_UNKNOWN  -1

extern const zv_ptr_t zv_http_protocol_11_p;
extern const zv_ptr_t zv_http_protocol_10_p;
/* The request line of an HTTP/2 stream, served as HTTP/1.1 inside. */
extern const zv_ptr_t zv_http_protocol_20_p;
extern const zv_ptr_t zv_http_protocol_09_p;
extern const zv_ptr_t zv_http_protocol_null_p;

/* Status codes */
#define ZV_CONTINUE                     100
#define ZV_SWITCHING_PROTOCOLS          101
#define ZV_HTTP_OK                      200
#define ZV_HTTP_CREATED                 201
#define ZV_HTTP_ACCEPTED                202
#define ZV_HTTP_NON_AUTH_INFO           203
#define ZV_HTTP_NOCONTENT               204
#define ZV_HTTP_RESET                   205
#define ZV_HTTP_PARTIAL                 206
#define ZV_REDIR_MULTIPLE               300
#define ZV_REDIR_MOVED                  301
#define ZV_REDIR_MOVED_T                302
#define ZV_REDIR_SEE_OTHER              303
#define ZV_NOT_MODIFIED                 304
#define ZV_REDIR_USE_PROXY              305
#define ZV_REDIR_PERMANENT              308
#define ZV_CLIENT_BAD_REQUEST           400
#define ZV_CLIENT_UNAUTH                401
#define ZV_CLIENT_PAYMENT_REQ           402
#define ZV_CLIENT_FORBIDDEN             403
#define ZV_CLIENT_NOT_FOUND             404
#define ZV_CLIENT_METHOD_NOT_ALLOWED    405
#define ZV_CLIENT_NOT_ACCEPTABLE        406
#define ZV_CLIENT_PROXY_AUTH            407
#define ZV_CLIENT_REQUEST_TIMEOUT       408
#define ZV_CLIENT_CONFLICT              409
#define ZV_CLIENT_GONE                  410
#define ZV_CLIENT_LENGTH_REQUIRED       411
#define ZV_CLIENT_PRECOND_FAILED        412
#define ZV_CLIENT_REQUEST_ENTITY_TOO_LARGE 413
#define ZV_CLIENT_REQUEST_URI_TOO_LONG  414
#define ZV_CLIENT_UNSUPPORTED_MEDIA     415
#define ZV_CLIENT_REQUESTED_RANGE_NOT_SATISF 416
#define ZV_SERVER_INTERNAL_ERROR        500
#define ZV_SERVER_NOT_IMPLEMENTED       501
#define ZV_SERVER_BAD_GATEWAY           502
#define ZV_SERVER_SERVICE_UNAV          503
#define ZV_SERVER_GATEWAY_TIMEOUT       504
#define ZV_SERVER_HTTP_VERSION_UNSUP    505

/* Results of zv_http_init and zv_http_send_file (a value > 0 is the count
 * of bytes still to send). */
#define ZV_HTTP_DONE        0     /* answered */
#define ZV_HTTP_ERROR      -1     /* answered or failed; the connection may stay */
#define ZV_HTTP_CLOSE      -2     /* the connection must be closed */
#define ZV_HTTP_PLUGIN    100     /* a plug-in continues the answer */

/* Allow value of an OPTIONS answer */
extern const zv_ptr_t zv_http_allow_methods;   /* "GET, HEAD, OPTIONS\r\n" (also the Allow of a 405) */

/* Method of the request text at `body` (its first word, 3 to 7 letters),
 * or ZV_HTTP_METHOD_UNKNOWN. */
int zv_http_method_get(const char *body);
/* Method constant of a method name, or ZV_HTTP_METHOD_UNKNOWN. */
int zv_http_method_check(zv_ptr_t method);
/* Name range of a method constant, or {NULL, 0}. */
zv_ptr_t zv_http_method_check_str(int method);
/* Protocol constant of the `len` bytes at `protocol`, or
 * ZV_HTTP_PROTOCOL_UNKNOWN. */
int zv_http_protocol_check(const char *protocol, int len);
/* Name range of a protocol constant, or {NULL, 0}. */
zv_ptr_t zv_http_protocol_check_str(int protocol);

/* Serves a parsed request. Results: > 0 bytes still to send, or
 * ZV_HTTP_PLUGIN; ZV_HTTP_DONE; ZV_HTTP_ERROR; ZV_HTTP_CLOSE. */
int zv_http_init(struct client_session *cs, struct session_request *sr);
/* Sends the next piece of the request's file. Returns the bytes still to
 * send (also after EAGAIN), or ZV_HTTP_CLOSE on a send error or a file that
 * ends before its last byte. */
int zv_http_send_file(struct client_session *cs, struct session_request *sr);
/* 0 when the connection may serve another request, -1 when it closes. */
int zv_http_keepalive_check(struct client_session *cs);
/* The same check for one request of the session: a pipelined request's
 * answer is decided by that request, not by a later one not parsed yet.
 * The answer is decided once, by the first call (the head that says
 * whether the connection stays, or the end of the answer): later calls
 * give the same, unless the request was marked to close since. */
int zv_http_keepalive_check_request(struct client_session *cs, struct session_request *sr);
/* Ends the answered requests of the socket's session; requests of the batch
 * not answered yet (a plug-in answered one before them) are kept and
 * answered next. 0 when the connection waits for (or already holds) the
 * next request, -1 when the connection must close: the session is left to
 * the caller's close, which sees what the client sent beyond the answers. */
int zv_http_request_end(int socket);

#endif
