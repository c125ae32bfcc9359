/* zv_memory: the byte-range helpers that are not inline. */
#include <cstdio>
#include <cstring>

#include "zv_iov.h"
#include "zv_memory.h"

// Fills, prints and copies pointer-and-length ranges; zv_ptr_t_set only borrows the caller's
// string, while zv_ptr_t_to_buf allocates a terminated copy that the caller must free.
void zv_ptr_t_set(zv_ptr_t *p, char *str)
{
    p->data = str;
    p->len = (uint32_t) strlen(str);
}

void zv_ptr_t_print(zv_ptr_t p)
{
    printf("\nDEBUG ZV_POINTER: '");
    if (p.data && p.len > 0) {
        for (uint32_t i = 0; i < p.len; i++) {
            putchar(p.data[i]);
        }
    }
    printf("'");
    fflush(stdout);
}

char *zv_ptr_t_to_buf(zv_ptr_t p)
{
    char *buf = (char *) zv_mem_malloc((size_t) p.len + 1);
    if (!buf) {
        return NULL;
    }
    if (p.data && p.len > 0) {
        memcpy(buf, p.data, p.len);
    }
    else {
        // A null pointer may come with a nonzero length; zeroing it puts the terminator at buf[0].
        p.len = 0;
    }
    buf[p.len] = '\0';
    return buf;
}

void zv_mem_pointers_init()
{
    zv_iov_separators_init();
}
