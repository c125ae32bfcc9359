/* fcgi_output: the response bytes of one request on their way to the
 * client. The application's output is taken as fast as it comes: into
 * memory up to a set size, then into a temporary file (unlinked from the
 * start, bounded in size), so that the application and its connection are
 * free as soon as it ends, however slowly the client reads. Bytes bound
 * for the file gather in a staging buffer first and are written in pieces
 * of FCGI_OUTPUT_STAGE bytes, not one write per record. Bytes leave in the
 * order they came: memory first, then the file, then the staging buffer
 * (sent from memory when the file holds nothing unsent). */
#ifndef FCGI_OUTPUT_H
#define FCGI_OUTPUT_H

#include <cstddef>
#include <sys/types.h>

/* Bytes gathered before a write to the temporary file. */
#define FCGI_OUTPUT_STAGE  (64 * 1024)

struct fcgi_output {
    char *mem;                  /* memory part, bytes from mem_pos to mem_len unsent */
    size_t mem_pos;
    size_t mem_len;
    size_t mem_size;            /* bytes allocated */
    size_t mem_max;             /* bytes the memory part may hold */
    int file_fd;                /* temporary file, -1 while none */
    off_t file_read;            /* offset of the first unsent file byte */
    off_t file_write;           /* offset where the next byte goes */
    off_t file_max;             /* bytes the file may hold unsent; 0: no file */
    char *stage;                /* bytes behind the file's, not written yet */
    size_t stage_pos;           /* first unsent byte of stage */
    size_t stage_len;
    const char *temp_dir;       /* folder of the temporary file */
    int client_fd;              /* where the bytes go, -1 while unknown */
    struct client_session *cs;  /* the answer the bytes belong to (sent through the
                                 * server's output calls), or NULL: a bare socket */
    struct session_request *sr;
    int blocked;                /* 1 when the last send found the socket full */
};

/* A temporary file that has held this many bytes is closed by the closer
 * thread, not by the worker: freeing the blocks of a large file takes the
 * kernel long enough to hold the worker's other connections. */
#define FCGI_OUTPUT_CLOSE_AWAY  (4L * 1024 * 1024)

/* Starts the closer thread, once per process before the workers serve.
 * 0, or -1 (the workers then close every file themselves). */
int fcgi_output_closer_start(void);

/* An empty buffer with its limits, for the client socket client_fd (-1:
 * none yet). */
void fcgi_output_init(struct fcgi_output *out, size_t mem_max, off_t file_max,
                      const char *temp_dir, int client_fd);
/* Binds the buffer to the answer of a request: its bytes leave through
 * the server's output calls (out_mem, out_file), not straight to the
 * socket. */
void fcgi_output_bind(struct fcgi_output *out, struct client_session *cs,
                      struct session_request *sr);
/* Releases the memory and closes the file (the binding stays). */
void fcgi_output_free(struct fcgi_output *out);

/* Appends len bytes behind the others. Bytes that would go to the file
 * while the client socket may take some are first offered to it, so that a
 * client that keeps up never costs a file. 0, or -1 when memory or the
 * temporary file failed (a log line says which). */
int fcgi_output_append(struct fcgi_output *out, const void *data, size_t len);

/* Bytes not sent yet. */
size_t fcgi_output_pending(const struct fcgi_output *out);

/* 1 when both parts are at their limits: the producer should pause. */
int fcgi_output_full(const struct fcgi_output *out);

/* Sends what the client socket takes. 0 when everything is sent, 1 when the
 * socket would block with bytes left, -1 when the client is gone. */
int fcgi_output_send(struct fcgi_output *out, int fd);

#endif
