/* zv_cache: the buffers each worker thread reuses for every response (the
 * header vector, the number and date buffers, the keep-alive text) and the
 * date formatter's caches, under thread-specific keys. */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zv_cache.h"
#include "zv_config.h"
#include "zv_iov.h"
#include "zv_string.h"
#include "zv_utils.h"

pthread_key_t zv_cache_iov_header;
pthread_key_t zv_cache_header_lm;
pthread_key_t zv_cache_header_cl;
pthread_key_t zv_cache_header_ka;
pthread_key_t zv_cache_header_ka_max;
pthread_key_t zv_cache_utils_gmtime;
pthread_key_t zv_cache_utils_gmt_text;

static pthread_once_t zv_cache_keys_once = PTHREAD_ONCE_INIT;

static void zv_cache_free_iov(void *p)
{
    zv_iov_free((struct zv_iov *) p);
}

static void zv_cache_free_ptr(void *p)
{
    zv_ptr_t *ptr = (zv_ptr_t *) p;
    zv_mem_free(ptr->data);
    zv_mem_free(ptr);
}

static void zv_cache_create_key(pthread_key_t *key, void (*destructor)(void *))
{
    int rc = pthread_key_create(key, destructor);
    if (rc != 0) {
        errno = rc;
        zv_sys_error("pthread_key_create");
        exit(EXIT_FAILURE);
    }
}

static void zv_cache_create_keys()
{
    zv_cache_create_key(&zv_utils_error_key, zv_mem_free);
    zv_cache_create_key(&zv_cache_iov_header, zv_cache_free_iov);
    zv_cache_create_key(&zv_cache_header_lm, zv_cache_free_ptr);
    zv_cache_create_key(&zv_cache_header_cl, zv_cache_free_ptr);
    zv_cache_create_key(&zv_cache_header_ka, zv_cache_free_ptr);
    zv_cache_create_key(&zv_cache_header_ka_max, zv_cache_free_ptr);
    zv_cache_create_key(&zv_cache_utils_gmtime, zv_mem_free);
    zv_cache_create_key(&zv_cache_utils_gmt_text, zv_mem_free);
}

void zv_cache_keys_init()
{
    pthread_once(&zv_cache_keys_once, zv_cache_create_keys);
}

/* The keys exist before any thread of the server starts. */
__attribute__((constructor)) static void zv_cache_keys_at_start()
{
    zv_cache_keys_init();
}

/* A zv_ptr_t with a buffer of `size` bytes, len 0; NULL on failure. */
static zv_ptr_t *zv_cache_ptr_create(size_t size)
{
    zv_ptr_t *p = (zv_ptr_t *) zv_mem_malloc(sizeof(zv_ptr_t));
    if (!p) {
        return NULL;
    }
    p->data = (char *) zv_mem_malloc_z(size);
    p->len = 0;
    if (!p->data) {
        zv_mem_free(p);
        return NULL;
    }
    return p;
}

/* The text written before the remaining-requests count and its CRLF. */
static zv_ptr_t *zv_cache_ka_create()
{
    zv_ptr_t *p = (zv_ptr_t *) zv_mem_malloc(sizeof(zv_ptr_t));
    if (!p) {
        return NULL;
    }
    char *text = NULL;
    unsigned long len;
    int timeout = config ? config->keep_alive_timeout : 15;
    if (!zv_string_build(&text, &len, "Keep-Alive: timeout=%i, max=", timeout)) {
        zv_mem_free(text);
        zv_mem_free(p);
        return NULL;
    }
    p->data = text;
    p->len = (uint32_t) len;
    return p;
}

static int zv_cache_set(pthread_key_t key, void *value)
{
    return (value && pthread_setspecific(key, value) == 0) ? 0 : -1;
}

void zv_cache_thread_init()
{
    zv_cache_keys_init();

    /* Already done on this thread. */
    if (pthread_getspecific(zv_cache_iov_header)) {
        return;
    }

    int rc = 0;
    rc |= zv_cache_set(zv_cache_iov_header, zv_iov_create(ZV_CACHE_IOV_HEADER_ENTRIES, 0));
    rc |= zv_cache_set(zv_cache_header_lm, zv_cache_ptr_create(ZV_UTILS_GMT_SIZE));
    rc |= zv_cache_set(zv_cache_header_cl, zv_cache_ptr_create(ZV_CACHE_NUM_SIZE));
    rc |= zv_cache_set(zv_cache_header_ka, zv_cache_ka_create());
    rc |= zv_cache_set(zv_cache_header_ka_max, zv_cache_ptr_create(ZV_CACHE_NUM_SIZE));
    rc |= zv_cache_set(zv_cache_utils_gmtime, zv_mem_malloc_z(sizeof(struct tm)));
    rc |= zv_cache_set(zv_cache_utils_gmt_text,
                       zv_mem_malloc_z(sizeof(struct zv_cache_gmt_text) * ZV_CACHE_GMT_TEXTS));

    /* The error-text buffer, unless an earlier report already made it. */
    if (!pthread_getspecific(zv_utils_error_key)) {
        rc |= zv_cache_set(zv_utils_error_key, zv_mem_malloc(ZV_UTILS_ERROR_BUF_SIZE));
    }

    if (rc != 0) {
        zv_print(ZV_ERR, "Error: cannot allocate the per-thread caches");
        exit(EXIT_FAILURE);
    }
}
