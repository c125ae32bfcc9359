/* fcgi_chunk: reference-counted byte buffers that hold data received from
 * an application server, the per-thread list of them, and small I/O
 * vectors over chunk (or other) memory. */
#ifndef FCGI_CHUNK_H
#define FCGI_CHUNK_H

#include <cstddef>
#include <sys/uio.h>

#include "zv_list.h"

struct chunk {
    struct zv_list _head;       /* link in the thread's chunk list */
    int refs;                   /* holders; the chunk is freed when it drops to 0 */
    size_t size;                /* bytes of data */
    char *write;                /* end of the used bytes, next byte to fill */
    char *data;                 /* the buffer, right after the record */
};

struct chunk_list {
    struct zv_list chunks;
};

#define CHUNK_IOV_MAX 4

/* Pieces still to send, front first. */
struct chunk_iov {
    struct iovec io[CHUNK_IOV_MAX];
    int index;                  /* first entry with bytes left */
    int n;                      /* entries in use */
};

void chunk_list_init(struct chunk_list *cl);
/* Releases every chunk of the list, whatever its holders. */
void chunk_list_free_chunks(struct chunk_list *cl);

/* New chunk of `size` bytes linked into cl, with no holder yet; NULL when
 * out of memory. */
struct chunk *chunk_new(struct chunk_list *cl, size_t size);
/* Unlinks and releases a chunk at once. */
void chunk_free(struct chunk *c);
void chunk_retain(struct chunk *c);
/* Drops one holder; the last one unlinks and releases the chunk. */
void chunk_release(struct chunk *c);
/* 0, or -1 when ptr lies outside the chunk's data. */
int chunk_set_write_ptr(struct chunk *c, char *ptr);

inline size_t chunk_used(const struct chunk *c)
{
    return (size_t) (c->write - c->data);
}

inline size_t chunk_free_space(const struct chunk *c)
{
    return c->size - chunk_used(c);
}

void chunk_iov_reset(struct chunk_iov *iov);
/* 0, or -1 when the vector is full. */
int chunk_iov_add(struct chunk_iov *iov, void *base, size_t len);
/* Bytes left in the vector. */
size_t chunk_iov_length(const struct chunk_iov *iov);
/* Consumes `bytes` from the front. */
void chunk_iov_drop(struct chunk_iov *iov, size_t bytes);

#endif
