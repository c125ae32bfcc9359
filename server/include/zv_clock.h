/* zv_clock: the clock thread refreshes the current Unix time and its two
 * texts (log time, HTTP date) once a second; readers take them without a
 * lock. Each text has two buffers: the writer fills the one readers are not
 * pointed at and then publishes it with a single pointer store. */
#ifndef ZV_CLOCK_H
#define ZV_CLOCK_H

#include <cstdint>
#include <ctime>

#include "zv_memory.h"

#define ZV_CLOCK_LOG_FORMAT     "[%d/%b/%G %T %z]"
#define ZV_CLOCK_HEADER_FORMAT  "%a, %d %b %Y %H:%M:%S GMT\r\n"

extern int32_t log_current_utime;       /* seconds */
extern zv_ptr_t log_current_time;       /* length 28 */
extern zv_ptr_t header_current_time;    /* length 31, ends in CRLF */
extern int32_t zorval_init_time;        /* seconds; the server's start */

/* 0, or -1 when the time cannot be read. */
int zv_clock_sequential_init(void);
/* Rewrites the three values for the Unix time t. */
void zv_clock_set_time(time_t t);
/* The clock thread's body; never returns. */
void *zv_clock_worker_init(void *args);

#endif
