/* zv_cache: buffers every worker thread keeps for the response headers and
 * the date formatter, reached through thread-specific keys. */
#ifndef ZV_CACHE_H
#define ZV_CACHE_H

#include <cstdint>
#include <ctime>
#include <pthread.h>

/* Entries of the header vector: the largest header block needs 33. */
#define ZV_CACHE_IOV_HEADER_ENTRIES 40

/* Bytes of the number buffers: a 64-bit length and its CRLF. */
#define ZV_CACHE_NUM_SIZE 24

/* Slots of the per-thread date-text cache. */
#define ZV_CACHE_GMT_TEXTS 10

/* One slot of the date-text cache. */
struct zv_cache_gmt_text {
    time_t time;     /* Unix time the text was made from */
    char text[32];   /* the 31-character HTTP date and a NUL */
    uint64_t hits;   /* uses; the slot with the fewest is replaced */
};

/* Keys; each worker finds under them:
 *   zv_cache_iov_header     struct zv_iov * (empty, 40 entries)
 *   zv_cache_header_lm      zv_ptr_t * whose data holds 32 bytes
 *   zv_cache_header_cl      zv_ptr_t * whose data holds 24 bytes
 *   zv_cache_header_ka      zv_ptr_t * of the "Keep-Alive: timeout=N, max="
 *                           text (read only)
 *   zv_cache_header_ka_max  zv_ptr_t * whose data holds 24 bytes
 *   zv_cache_utils_gmtime   struct tm *
 *   zv_cache_utils_gmt_text struct zv_cache_gmt_text[ZV_CACHE_GMT_TEXTS] */
extern pthread_key_t zv_cache_iov_header;
extern pthread_key_t zv_cache_header_lm;
extern pthread_key_t zv_cache_header_cl;
extern pthread_key_t zv_cache_header_ka;
extern pthread_key_t zv_cache_header_ka_max;
extern pthread_key_t zv_cache_utils_gmtime;
extern pthread_key_t zv_cache_utils_gmt_text;

/* Creates the keys (and zv_utils_error_key) once per process; later calls do
 * nothing. Runs by itself at program start; safe to call again. */
void zv_cache_keys_init();

/* Fills the calling thread's values under every key. Run once in each worker
 * thread before it serves; a second call on the same thread does nothing.
 * Exits with status 1 when the buffers cannot be allocated. */
void zv_cache_thread_init();

#endif
