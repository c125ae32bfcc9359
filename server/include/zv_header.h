/* zv_header: the response header block. Every answer's head (file, error
 * page, redirect, plug-in answer) is built here from the request's
 * response_headers settings into one contiguous buffer; zv_output writes
 * it with the body. */
#ifndef ZV_HEADER_H
#define ZV_HEADER_H

#include <cstddef>
#include <ctime>
#include "zv_memory.h"

struct client_session;
struct session_request;
struct zv_iov;

/* status value selecting custom_status as the status line */
#define ZV_CUSTOM_STATUS 7

/* transfer_encoding values */
#define ZV_HEADER_TE_TYPE_CHUNKED  0
#define ZV_HEADER_TE_NONE         -1

/* Response settings of one request (the `headers` field of
 * session_request). */
struct response_headers {
    int status;                 /* HTTP status, or ZV_CUSTOM_STATUS */
    int connection;             /* 0: Connection lines decided by the keep-alive check; else none */
    zv_ptr_t custom_status;     /* complete status line with CRLF, used with ZV_CUSTOM_STATUS */
    long content_length;        /* body bytes; -1: unknown, no Content-Length line */
    long real_length;           /* whole file size, the total of Content-Range */
    int cgi;                    /* 0: the sender ends the block; else a content handler continues it */
    int pconnections_left;      /* requests still allowed on the connection (for plug-ins) */
    int breakline;              /* with cgi set, 1 makes the sender end the block anyway */
    int transfer_encoding;      /* ZV_HEADER_TE_NONE or ZV_HEADER_TE_TYPE_CHUNKED */
    long ranges[2];             /* first and last byte of a requested range; -1 absent */
    time_t last_modified;       /* seconds; <= 0: no Last-Modified line */
    zv_ptr_t allow_methods;     /* Allow value with its CRLF */
    zv_ptr_t content_type;      /* Content-Type value with its CRLF */
    zv_ptr_t content_encoding;  /* Content-Encoding value with its own line end */
    char *location;             /* owned Location target, no line end; the sender takes it over */
    struct zv_iov *_extra_rows; /* header lines added by plug-ins, or NULL */
    int sent;                   /* 1 once the headers were sent */
    /* static representations */
    zv_ptr_t etag;              /* ETag value with its quotes, no line end; empty: none */
    int vary_encoding;          /* 1: "Vary: Accept-Encoding" (the answer depends on it) */
    int accept_ranges;          /* 1: "Accept-Ranges: bytes" */
    long unsatisfied_length;    /* with 416: the length named in "Content-Range: bytes *" "/N";
                                 * -1: no such line */
};

/* One row of the status-line table. */
struct header_status_response {
    int status;
    zv_ptr_t response;          /* "HTTP/1.1 <code> <text>\r\n" */
};

/* The status lines, searched in table order. */
extern const struct header_status_response status_response[];
extern const int status_response_len;

/* Response header names (with the ": " or whole line as noted). */
extern const zv_ptr_t zv_header_short_date;        /* "Date: " */
extern const zv_ptr_t zv_header_last_modified;     /* "Last-Modified: " */
extern const zv_ptr_t zv_header_conn_ka;           /* "Connection: Keep-Alive\r\n" */
extern const zv_ptr_t zv_header_conn_close;        /* "Connection: Close\r\n" */
extern const zv_ptr_t zv_header_short_location;    /* "Location: " */
extern const zv_ptr_t zv_header_allow;             /* "Allow: " */
extern const zv_ptr_t zv_header_short_ct;          /* "Content-Type: " */
extern const zv_ptr_t zv_header_te_chunked;        /* "Transfer-Encoding: Chunked\r\n" */
extern const zv_ptr_t zv_header_content_encoding;  /* "Content-Encoding: " */
extern const zv_ptr_t zv_header_content_length;    /* "Content-Length: " */
extern const zv_ptr_t zv_header_accept_ranges;     /* "Accept-Ranges: bytes\r\n" */

/* The status line of `status`, or {NULL, 0} when the table has none. */
zv_ptr_t zv_header_status_line(int status);

/* A header block built by zv_header_build: `len` bytes at `data` (the
 * thread's buffer, valid until the next build on the thread), the rows
 * added by plug-ins starting at `rows_at` (== len when there were none). */
struct zv_header_block {
    const char *data;
    size_t len;
    size_t rows_at;
};

/* Builds the header block of sr, blank line included unless a content
 * handler continues it (cgi set, breakline 0), into one contiguous
 * per-thread buffer. Takes over the Location target and the plug-in rows
 * (both released), sets headers.sent. An unknown status is a bug: report
 * and abort. Returns 0, or -1 when the buffer could not grow for a block
 * larger than it (out of memory; the block is unusable). */
int zv_header_build(struct client_session *cs, struct session_request *sr,
                    struct zv_header_block *block);

/* Builds and writes the block at once on the socket: the server's lines in
 * one gathered write, the plug-in rows in a second one. For plug-ins that
 * write their answer themselves (the API's header_send); the server's own
 * answers go through zv_output. Returns 0, or -1 when the block could
 * not be built (nothing written; the caller closes the connection). */
int zv_header_send(int fd, struct client_session *cs, struct session_request *sr);

/* Stores the status; a NULL request is a bug (report and abort). */
void zv_header_set_http_status(struct session_request *sr, int status);

/* The Vary, ETag and Accept-Ranges lines. */
extern const zv_ptr_t zv_header_vary_encoding;      /* "Vary: Accept-Encoding\r\n" */
extern const zv_ptr_t zv_header_etag;              /* "ETag: " */

/* Makes the answer a redirect with `status` to `location` (an owned
 * string the headers take over) and no body. */
void zv_header_redirect(struct session_request *sr, int status, char *location);

/* Resets the settings of a fresh response; pconnections_left, breakline,
 * custom_status, real_length and allow_methods keep their values. */
void zv_header_response_reset(struct response_headers *header);

#endif
