/* fcgi_response: reading the CGI header block an application puts at the
 * start of its output (lines "Name: value", ended by an empty line; LF or
 * CRLF line ends). */
#ifndef FCGI_RESPONSE_H
#define FCGI_RESPONSE_H

#include <cstddef>

struct fcgi_response_row {
    const char *name;
    size_t name_len;
    const char *value;          /* blanks around it removed */
    size_t value_len;
};

/* Offset of the first body byte after the header block in the len bytes at
 * buf, or -1 while the block is not complete. */
long fcgi_response_head_end(const char *buf, size_t len);

/* Reads the row at *pos (before `end`, the offset given by
 * fcgi_response_head_end) and moves *pos past it. Returns 1 for a row, 0 at
 * the empty line, -1 for a line without a colon or an empty name. */
int fcgi_response_next_row(const char *buf, size_t *pos, size_t end, struct fcgi_response_row *row);

/* The HTTP status of a Status value ("404 Not Found" or "404"), or -1 when
 * it does not start with a three-digit code from 100 to 599. */
int fcgi_response_status(const char *value, size_t len);

/* A reason text for the status codes a header line may lack one for. */
const char *fcgi_response_reason(int status);

#endif
