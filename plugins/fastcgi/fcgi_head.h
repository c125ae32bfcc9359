/* fcgi_head: the response heads the gateway writes itself: a growing
 * text, the server's own lines of every head and the gateway's error
 * pages in the layout of the server's default pages. */
#ifndef FCGI_HEAD_H
#define FCGI_HEAD_H

#include <cstddef>

struct client_session;
struct session_request;

/* A growing text; p is released by the owner with the API's mem_free. */
struct fcgi_text {
    char *p;
    size_t len;
    size_t size;
};

/* Appends n bytes; 0, or -1 when out of memory. */
int fcgi_text_add(struct fcgi_text *t, const char *s, size_t n);
#define FCGI_TEXT_CONST(t, s) fcgi_text_add((t), (s), sizeof(s) - 1)
/* Appends the decimal text of n; 0 or -1. */
int fcgi_text_number(struct fcgi_text *t, unsigned long n);

/* 0 when the connection may stay open after this response, as the core
 * decides it at the request's end; -1 when it closes. */
int fcgi_client_keeps(struct client_session *cs, struct session_request *sr);

/* Appends the server's lines of every head (Server, Date, and Connection
 * and Keep-Alive as the connection's future asks); a connection that will
 * close gets close_now set. Non-zero when out of memory. */
int fcgi_head_common(struct fcgi_text *t, struct client_session *cs, struct session_request *sr);

/* 1 for a header line of the application the server writes itself
 * (Connection, Transfer-Encoding, Date, Server, Keep-Alive,
 * Content-Length, Status). */
int fcgi_head_own_line(const char *name, size_t len);

/* 1 when the request's virtual host has its own page for the status. */
int fcgi_head_host_has_page(struct session_request *sr, int status);

/* Appends a whole answer for a gateway status (502, 503, 504; any other
 * becomes 500): head and, unless head_only, the default page. Sets the
 * request's status and length. 0, or -1 when out of memory. */
int fcgi_head_error_page(struct fcgi_text *t, struct client_session *cs,
                         struct session_request *sr, int status, int head_only);

#endif
