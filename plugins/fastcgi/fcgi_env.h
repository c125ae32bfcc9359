/* fcgi_env: the CGI environment of one request as FastCGI name-value
 * pairs, in a fixed order, for the parameter stream. */
#ifndef FCGI_ENV_H
#define FCGI_ENV_H

#include <cstddef>

#include "zv_memory.h"

struct client_session;
struct server_config;
struct session_request;

/* Bytes of scratch text for addresses, ports, the content length and the
 * header variable names ("HTTP_" plus up to 123 characters). */
#define FCGI_ENV_SCRATCH 128

/* Address text room: an IPv6 address in text and its NUL. */
#define FCGI_ENV_ADDR_TEXT 46

/* One end of a connection as the environment shows it. */
struct fcgi_env_addr {
    int known;                  /* 0 when it could not be read */
    char addr[FCGI_ENV_ADDR_TEXT];  /* dotted IPv4 (also for mapped ones) or IPv6 text */
    unsigned char addr_len;
    char port[6];               /* decimal, not NUL-terminated */
    unsigned char port_len;
};

/* What the gateway decided for a request beside the server's records: the
 * script and the split of the URI, the request's method text and body
 * length, the connection's addresses. Ranges with a NULL data pointer are
 * taken from the request (script, QUERY_STRING) or left out (PATH_INFO,
 * PATH_TRANSLATED). */
struct fcgi_env_vars {
    zv_ptr_t script_filename;
    zv_ptr_t script_name;
    zv_ptr_t path_info;
    zv_ptr_t path_translated;
    zv_ptr_t query_string;      /* NULL data: the request's own */
    zv_ptr_t method;
    zv_ptr_t content_type;
    long content_length;        /* body bytes passed; 0: no CONTENT_LENGTH */
    int skip_transfer_encoding; /* 1: the body was de-chunked, its header is not passed */
    const struct fcgi_env_addr *local;  /* NULL: read from the socket */
    const struct fcgi_env_addr *peer;
};

/* Reads the local (getsockname) or peer (getpeername) address of fd into
 * a; a->known tells whether it worked (a warning is printed otherwise). */
void fcgi_env_read_addr(int fd, int peer, struct fcgi_env_addr *a);

/* 1 when the clients reach the server over TLS: the scheme is "https"
 * or the transport layer is the tls plug-in. Then HTTPS is "on" and
 * REQUEST_SCHEME "https" (else "http"), so that applications write
 * links that stay on the encrypted connection. A request that came
 * through a listener is told by that listener's transport instead. */
int fcgi_env_secure(const struct server_config *conf);

/* 1 when the header name may become an HTTP_ variable: letters, digits and
 * dashes only (an underscore would let "X_Real_IP" pose as "X-Real-IP"). */
int fcgi_env_header_name_ok(const char *name, size_t len);

/* The method text of the request line: any token, also one the server
 * does not know (then the request's method_p is empty). */
zv_ptr_t fcgi_env_method(struct session_request *sr);
/* 1 when the method text is `name`. */
int fcgi_env_method_is(zv_ptr_t method, const char *name);
/* Value of the first request header `name` (len bytes, without colon), or
 * {NULL, 0}; read without marking the row fetched. */
zv_ptr_t fcgi_env_request_header(struct session_request *sr, const char *name, size_t len);

/* Writes the pairs of the request into buf (size bytes). Returns the bytes
 * written; when the buffer is full, those written before the pair that did
 * not fit ("Out of memory." is printed). */
int fcgi_env_write(char *buf, size_t size, struct client_session *cs,
                   struct session_request *sr);
/* The same with the gateway's decisions in vars. */
int fcgi_env_write_vars(char *buf, size_t size, struct client_session *cs,
                        struct session_request *sr, const struct fcgi_env_vars *vars);

#endif
