/* zv_memory: the allocation wrappers over jemalloc that the server and its
 * plug-ins share, and zv_ptr_t, the byte range (pointer plus 32-bit length)
 * in which almost every piece of text of the server travels. */
#ifndef ZV_MEMORY_H
#define ZV_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Debian's jemalloc has no symbol prefix: its header maps je_malloc and the
 * others to the standard names and, unless told not to, drops the je_ names
 * again at its end. Keep them, so that the wrappers read as what they are. */
#ifndef JEMALLOC_NO_DEMANGLE
#define JEMALLOC_NO_DEMANGLE
#endif
#include <jemalloc/jemalloc.h>

/* A view of `len` bytes at `data`; not NUL-terminated unless said. The bytes
 * belong to whoever filled the range. The empty range is {NULL, 0}. */
typedef struct {
    char *data;
    uint32_t len;
} zv_ptr_t;

/* Returns the new block, or NULL ("malloc" printed with perror unless size
 * is 0). Never aborts: the caller checks. */
inline void *zv_mem_malloc(size_t size)
{
    void *p = je_malloc(size);
    if (!p && size != 0) {
        perror("malloc");
    }
    return p;
}

/* Returns a zero-filled block of `size` bytes, or NULL (no message). */
inline void *zv_mem_malloc_z(size_t size)
{
    return je_calloc(1, size);
}

/* Returns the resized block, or NULL ("realloc" printed unless size is 0);
 * on NULL the old block stays valid and is still the caller's. */
inline void *zv_mem_realloc(void *ptr, size_t size)
{
    void *p = je_realloc(ptr, size);
    if (!p && size != 0) {
        perror("realloc");
    }
    return p;
}

/* NULL is allowed. */
inline void zv_mem_free(void *ptr)
{
    je_free(ptr);
}

/* Grows an array of pointers indexed by descriptor (*arr of *len entries)
 * so that index `fd` exists: the length doubles from `min`, new entries are
 * NULL. 0, or -1 when memory ran out (the array is unchanged). */
template <typename T>
inline int zv_mem_index_reserve(T ***arr, int *len, int fd, int min)
{
    if (fd < *len) {
        return 0;
    }
    int n = *len > 0 ? *len : min;
    while (n <= fd) {
        n *= 2;
    }
    auto *grown = (T **) zv_mem_realloc(*arr, sizeof(T *) * (size_t) n);
    if (!grown) {
        return -1;
    }
    for (int i = *len; i < n; i++) {
        grown[i] = nullptr;
    }
    *arr = grown;
    *len = n;
    return 0;
}

/* The range [buf + init, buf + end); when init equals end the length is 1. */
inline zv_ptr_t zv_ptr_t_create(char *buf, long init, long end)
{
    zv_ptr_t p;
    p.data = buf + init;
    p.len = (init == end) ? 1 : (uint32_t) (end - init);
    return p;
}

/* Releases p->data and sets len to 0; data keeps its (now invalid) value. */
inline void zv_ptr_t_free(zv_ptr_t *p)
{
    zv_mem_free(p->data);
    p->len = 0;
}

/* data = str, len = strlen(str). */
void zv_ptr_t_set(zv_ptr_t *p, char *str);

/* Debug dump of the range to standard output. */
void zv_ptr_t_print(zv_ptr_t p);

/* Returns a new NUL-terminated copy of the range ({NULL, 0} gives ""), or
 * NULL on allocation failure. The caller releases it with zv_mem_free. */
char *zv_ptr_t_to_buf(zv_ptr_t p);

/* Start-up hook of the memory unit. */
void zv_mem_pointers_init();

#endif
