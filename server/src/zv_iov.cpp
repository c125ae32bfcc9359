/* zv_iov: growable write vectors for gathered writes. */
#include <cstdio>

#include "zv_iov.h"
#include "zv_socket.h"
#include "zv_utils.h"

// Gathers pieces of output as pointer and length pairs, so that one write can send them without
// joining them first. Entries only point at their bytes, which must stay valid until sent. Buffers
// handed over for freeing are also listed in buf_to_free; zv_iov_free_marked releases them after
// the send and readies the vector for refilling.
const zv_ptr_t zv_iov_crlf  = { (char *) "\r\n", 2 };
const zv_ptr_t zv_iov_lf    = { (char *) "\n", 1 };
const zv_ptr_t zv_iov_space = { (char *) " ", 1 };
const zv_ptr_t zv_iov_slash = { (char *) "/", 1 };
const zv_ptr_t zv_iov_none  = { (char *) "", 0 };
const zv_ptr_t zv_iov_equal = { (char *) "=", 1 };

// The first offset entries are set empty and iov_idx starts behind them, so they can be filled
// later by index: with n 8 and offset 2, entries 0 and 1 are held back and iov_idx is 2.
struct zv_iov *zv_iov_create(int n, int offset)
{
    struct zv_iov *iov = (struct zv_iov *) zv_mem_malloc_z(sizeof(struct zv_iov));
    if (!iov) {
        return NULL;
    }
    iov->io = (struct iovec *) zv_mem_malloc(sizeof(struct iovec) * (size_t) n);
    iov->buf_to_free = (char **) zv_mem_malloc(sizeof(char *) * (size_t) n);
    if (!iov->io || !iov->buf_to_free) {
        zv_mem_free(iov->io);
        zv_mem_free(iov->buf_to_free);
        zv_mem_free(iov);
        return NULL;
    }

    for (int i = 0; i < offset && i < n; i++) {
        iov->io[i].iov_base = NULL;
        iov->io[i].iov_len = 0;
    }
    iov->iov_idx = offset;
    iov->buf_idx = 0;
    iov->size = n;
    iov->total_len = 0;
    return iov;
}

int zv_iov_realloc(struct zv_iov *iov, int new_size)
{
    int ok = 1;

    /* Each array that did grow is kept even when the other failed; size
     * stays at the old capacity then, which both still hold. */
    void *io = zv_mem_realloc(iov->io, sizeof(struct iovec) * (size_t) new_size);
    if (io) {
        iov->io = (struct iovec *) io;
    }
    else {
        ok = 0;
    }

    void *bufs = zv_mem_realloc(iov->buf_to_free, sizeof(char *) * (size_t) new_size);
    if (bufs) {
        iov->buf_to_free = (char **) bufs;
    }
    else {
        ok = 0;
    }

    if (!ok) {
        return -1;
    }
    iov->size = new_size;
    return 0;
}

// Leaves iov_idx alone. On -1 nothing was recorded, so a buffer passed with ZV_IOV_FREE_BUF still
// belongs to the caller.
int zv_iov_set_entry(struct zv_iov *iov, char *buf, int len, int free, int idx)
{
    if (idx < 0 || idx >= iov->size ||
        (free == ZV_IOV_FREE_BUF && iov->buf_idx >= iov->size)) {
        zv_bug();
        return -1;
    }

    iov->io[idx].iov_base = buf;
    iov->io[idx].iov_len = len;
    iov->total_len += len;
    if (free == ZV_IOV_FREE_BUF) {
        iov->buf_to_free[iov->buf_idx++] = buf;
    }
    return 0;
}

ssize_t zv_iov_send(int fd, struct zv_iov *iov)
{
    ssize_t n = zv_socket_sendv(fd, iov);
    return (n < 0) ? -1 : n;
}

// Keeps both arrays and size, so the vector can be refilled without allocating again.
void zv_iov_free_marked(struct zv_iov *iov)
{
    for (int i = 0; i < iov->buf_idx; i++) {
        zv_mem_free(iov->buf_to_free[i]);
    }
    iov->iov_idx = 0;
    iov->buf_idx = 0;
    iov->total_len = 0;
    iov->more = 0;
}

void zv_iov_free(struct zv_iov *iov)
{
    if (!iov) {
        return;
    }
    zv_iov_free_marked(iov);
    zv_mem_free(iov->io);
    zv_mem_free(iov->buf_to_free);
    zv_mem_free(iov);
}

void zv_iov_print(struct zv_iov *iov)
{
    for (int i = 0; i < iov->iov_idx; i++) {
        printf("\n[index=%i len=%i]\n'", i, (int) iov->io[i].iov_len);
        fflush(stdout);
    }
}

void zv_iov_separators_init()
{
}
