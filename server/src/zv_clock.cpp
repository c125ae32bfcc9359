/* zv_clock: the clock thread and the time values it publishes once a
 * second. */
#include <ctime>
#include <unistd.h>

#include "zv_clock.h"
#include "zv_signals.h"
#include "zv_utils.h"

#define ZV_CLOCK_LOG_SIZE     30
#define ZV_CLOCK_HEADER_SIZE  32

int32_t log_current_utime = 0;
zv_ptr_t log_current_time = { NULL, 28 };
zv_ptr_t header_current_time = { NULL, 31 };
int32_t zorval_init_time = 0;

static char *zv_clock_log_buf[2];
static char *zv_clock_header_buf[2];

/* The buffer of the pair that readers are not pointed at. */
static inline char *zv_clock_spare(char *const pair[2], const char *current)
{
    return (current == pair[0]) ? pair[1] : pair[0];
}

void zv_clock_set_time(time_t t)
{
    struct tm tm;

    char *buf = zv_clock_spare(zv_clock_log_buf, log_current_time.data);
    log_current_utime = (int32_t) t;
    localtime_r(&t, &tm);
    strftime(buf, ZV_CLOCK_LOG_SIZE, ZV_CLOCK_LOG_FORMAT, &tm);
    __atomic_store_n(&log_current_time.data, buf, __ATOMIC_RELEASE);

    buf = zv_clock_spare(zv_clock_header_buf, header_current_time.data);
    gmtime_r(&t, &tm);
    strftime(buf, ZV_CLOCK_HEADER_SIZE, ZV_CLOCK_HEADER_FORMAT, &tm);
    __atomic_store_n(&header_current_time.data, buf, __ATOMIC_RELEASE);
}

int zv_clock_sequential_init(void)
{
    time_t now = time(NULL);
    if (now == (time_t) -1) {
        return -1;
    }
    zorval_init_time = (int32_t) now;

    for (int i = 0; i < 2; i++) {
        zv_clock_log_buf[i] = (char *) zv_mem_malloc_z(ZV_CLOCK_LOG_SIZE);
        zv_clock_header_buf[i] = (char *) zv_mem_malloc_z(ZV_CLOCK_HEADER_SIZE);
        if (!zv_clock_log_buf[i] || !zv_clock_header_buf[i]) {
            return -1;
        }
    }
    /* Publishes the first buffer of each pair; the clock thread's first
     * refresh then fills the second. */
    zv_clock_set_time(now);
    return 0;
}

void *zv_clock_worker_init(void *args)
{
    zv_utils_worker_rename("zorval: clock");

    while (1) {
        time_t now = time(NULL);
        if (now != (time_t) -1) {
            zv_clock_set_time(now);
        }
        /* The clock thread is also the one that takes the exit signals:
         * waiting for them is its one-second pause. */
        zv_signal_wait(1);
    }
    return NULL;
}
