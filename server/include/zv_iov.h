/* zv_iov: the pieces of a response gathered as byte ranges for one writev,
 * with the heap buffers among them that are released once sent. */
#ifndef ZV_IOV_H
#define ZV_IOV_H

#include <sys/types.h>
#include <sys/uio.h>

#include "zv_memory.h"
#include "zv_utils.h"

/* Free flags of zv_iov_add_entry and zv_iov_set_entry. */
#define ZV_IOV_FREE_BUF     1
#define ZV_IOV_NOT_FREE_BUF 0

struct zv_iov {
    struct iovec *io;         /* the ranges, in output order */
    char **buf_to_free;       /* buffers to release after sending */
    int iov_idx;              /* entries of io in use */
    int buf_idx;              /* pointers of buf_to_free in use */
    int size;                 /* capacity of both arrays, in entries */
    unsigned long total_len;  /* bytes of all entries added */
    int more;                 /* more bytes follow at once: the transport may
                               * hold a partial segment for them (MSG_MORE) */
};

/* Separators for zv_iov_add_entry; one of length 0 adds nothing. */
extern const zv_ptr_t zv_iov_crlf;
extern const zv_ptr_t zv_iov_lf;
extern const zv_ptr_t zv_iov_space;
extern const zv_ptr_t zv_iov_slash;
extern const zv_ptr_t zv_iov_none;
extern const zv_ptr_t zv_iov_equal;

/* Returns a new vector of capacity n whose first `offset` entries are
 * reserved (empty, counted in iov_idx) for zv_iov_set_entry, or NULL. */
struct zv_iov *zv_iov_create(int n, int offset);

/* Returns 0, or -1 when an array could not be resized (the vector keeps its
 * old capacity and stays usable). */
int zv_iov_realloc(struct zv_iov *iov, int new_size);

/* Appends (buf, len), then `sep` when its length is not 0; with
 * ZV_IOV_FREE_BUF registers buf for release. Going past the capacity is a
 * bug: reported, nothing is written, and -1 returned. Returns the new entry
 * count. */
inline int zv_iov_add_entry(struct zv_iov *iov, char *buf, int len,
                            zv_ptr_t sep, int free)
{
    int need = (sep.len > 0) ? 2 : 1;

    if (iov->iov_idx + need > iov->size ||
        (free == ZV_IOV_FREE_BUF && iov->buf_idx >= iov->size)) {
        zv_bug();
        return -1;
    }

    iov->io[iov->iov_idx].iov_base = buf;
    iov->io[iov->iov_idx].iov_len = len;
    iov->iov_idx++;
    iov->total_len += len;

    if (sep.len > 0) {
        iov->io[iov->iov_idx].iov_base = sep.data;
        iov->io[iov->iov_idx].iov_len = sep.len;
        iov->iov_idx++;
        iov->total_len += sep.len;
    }

    if (free == ZV_IOV_FREE_BUF) {
        iov->buf_to_free[iov->buf_idx++] = buf;
    }
    return iov->iov_idx;
}

/* Fills entry `idx` (normally a reserved one) without moving iov_idx; with
 * ZV_IOV_FREE_BUF registers buf for release. An index outside the capacity
 * is a bug: reported, nothing is written, and -1 returned. Returns 0. */
int zv_iov_set_entry(struct zv_iov *iov, char *buf, int len, int free, int idx);

/* One gathered write of the entries in use through the transport layer.
 * Returns the bytes written (a short write is not completed) or -1. */
ssize_t zv_iov_send(int fd, struct zv_iov *iov);

/* Releases the registered buffers and empties the vector for reuse. */
void zv_iov_free_marked(struct zv_iov *iov);

/* zv_iov_free_marked, then releases the arrays and the record. NULL allowed. */
void zv_iov_free(struct zv_iov *iov);

/* Debug dump of the entry lengths to standard output. */
void zv_iov_print(struct zv_iov *iov);

/* Start-up hook; the separators are constants, so there is nothing to do. */
void zv_iov_separators_init();

#endif
