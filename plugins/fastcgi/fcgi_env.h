/* fcgi_env: the CGI environment of one request as FastCGI name-value
 * pairs, in a fixed order, for the parameter stream. */
#ifndef FCGI_ENV_H
#define FCGI_ENV_H

#include <cstddef>

struct client_session;
struct session_request;

/* Bytes of scratch text for addresses, ports, the content length and the
 * header variable names ("HTTP_" plus up to 123 characters). */
#define FCGI_ENV_SCRATCH 128

/* Writes the pairs of the request into buf (size bytes). Returns the bytes
 * written; when the buffer is full, those written before the pair that did
 * not fit ("Out of memory." is printed). */
int fcgi_env_write(char *buf, size_t size, struct client_session *cs,
                   struct session_request *sr);

#endif
