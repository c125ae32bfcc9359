/* fcgi_chunk: chunk buffers and chunk vectors. */
#include "fcgi_chunk.h"

#include "fcgi_log.h"
#include "zv_plugin.h"

// Allocates byte buffers in one block with their record, links them into a list, and tracks small
// vectors of pieces to send. A new chunk starts with no holders, so chunk_retain comes before the
// matching chunk_release, which frees the chunk once the count reaches zero. For sending,
// chunk_iov_add appends pieces and chunk_iov_drop moves past the bytes consumed.
void chunk_list_init(struct chunk_list *cl)
{
    zv_list_init(&cl->chunks);
}

void chunk_list_free_chunks(struct chunk_list *cl)
{
    struct zv_list *curr, *next;

    // A zeroed list that was never initialised has a null next, and walking it would dereference
    // that.
    if (!cl->chunks.next) {
        return;
    }
    zv_list_foreach_safe(curr, next, &cl->chunks) {
        chunk_free(zv_list_entry(curr, struct chunk, _head));
    }
}

struct chunk *chunk_new(struct chunk_list *cl, size_t size)
{
    struct chunk *c = (struct chunk *) zv_api->mem_alloc(sizeof(struct chunk) + size);
    if (!c) {
        return nullptr;
    }
    c->refs = 0;
    c->size = size;
    c->data = (char *) (c + 1);
    c->write = c->data;
    zv_list_add(&c->_head, &cl->chunks);
    return c;
}

void chunk_free(struct chunk *c)
{
    zv_list_del(&c->_head);
    zv_api->mem_free(c);
}

void chunk_retain(struct chunk *c)
{
    c->refs++;
}

void chunk_release(struct chunk *c)
{
    if (--c->refs <= 0) {
        chunk_free(c);
    }
}

int chunk_set_write_ptr(struct chunk *c, char *ptr)
{
    // One past the end is accepted: it marks a full chunk.
    if (ptr < c->data || ptr > c->data + c->size) {
        return -1;
    }
    c->write = ptr;
    return 0;
}

void chunk_iov_reset(struct chunk_iov *iov)
{
    iov->index = 0;
    iov->n = 0;
}

int chunk_iov_add(struct chunk_iov *iov, void *base, size_t len)
{
    if (iov->n == CHUNK_IOV_MAX) {
        return -1;
    }
    iov->io[iov->n].iov_base = base;
    iov->io[iov->n].iov_len = len;
    iov->n++;
    return 0;
}

size_t chunk_iov_length(const struct chunk_iov *iov)
{
    size_t total = 0;
    for (int i = iov->index; i < iov->n; i++) {
        total += iov->io[i].iov_len;
    }
    return total;
}

void chunk_iov_drop(struct chunk_iov *iov, size_t bytes)
{
    while (bytes > 0 && iov->index < iov->n) {
        struct iovec *v = &iov->io[iov->index];
        // With entries of 10 and 20 bytes, dropping 15 skips the first and leaves 15 bytes in the
        // second.
        if (bytes < v->iov_len) {
            v->iov_base = (char *) v->iov_base + bytes;
            v->iov_len -= bytes;
            return;
        }
        bytes -= v->iov_len;
        v->iov_len = 0;
        iov->index++;
    }
}
