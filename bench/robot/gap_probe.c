/* The machine's own timing gaps, without the controller: a thread set up
 * the way the controller's stepping thread is (SCHED_FIFO 50, memory locked,
 * timer slack 1 ns, /dev/cpu_dma_latency held at 0, optionally pinned) runs
 * ticks of a fixed length, each sleeping SLEEP_US from its start (to an
 * absolute time) and waiting out the rest up to its deadline awake, as the
 * board layer's pauses do. With SLEEP_US 0 it never sleeps: a plain busy
 * loop.
 *
 * Printed, one line of key=value pairs:
 *   ticks, late_max_us, late_p999_us, late_p99_us  how far each tick ended
 *       beyond its deadline (the next counts from the actual end, as the
 *       board's pauses do): the same measure as the benchmark's gap
 *   stall_max_us  the longest time between two consecutive clock reads of
 *       the awake part: the thread had no CPU then
 *   stalls_100us, stalls_500us  how many such stalls exceeded 100/500 us
 *   steal_ms  the hypervisor's steal time of the CPUs the thread ran on
 *       (all CPUs when not pinned) over the run, from /proc/stat
 *
 * Usage: gap_probe SECONDS TICK_US SLEEP_US [CPU]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Steal time of one CPU (cpu >= 0) or of all, in clock ticks. */
static long long steal_ticks(int cpu)
{
    FILE *f = fopen("/proc/stat", "r");
    char line[512], name[32];
    long long total = 0;
    if (f == NULL)
        return -1;
    if (cpu >= 0)
        snprintf(name, sizeof name, "cpu%d ", cpu);
    else
        strcpy(name, "cpu ");
    while (fgets(line, sizeof line, f) != NULL) {
        long long v[8];
        if (strncmp(line, name, strlen(name)) != 0)
            continue;
        if (sscanf(line + strlen(name), "%lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3],
                   &v[4], &v[5], &v[6], &v[7]) == 8)
            total = v[7];
        break;
    }
    fclose(f);
    return total;
}

static int cmp64(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: gap_probe SECONDS TICK_US SLEEP_US [CPU]\n");
        return 2;
    }
    const double seconds = atof(argv[1]);
    const int64_t tick_ns = atoll(argv[2]) * 1000;
    const int64_t sleep_ns = atoll(argv[3]) * 1000;
    const int cpu = argc > 4 ? atoi(argv[4]) : -1;
    if (seconds <= 0 || tick_ns <= 0 || sleep_ns < 0 || sleep_ns >= tick_ns) {
        fprintf(stderr, "gap_probe: SECONDS and TICK_US must be more than 0, SLEEP_US 0 or more and less than TICK_US\n");
        return 2;
    }
    const size_t cap = (size_t)(seconds * 1e9 / (double)tick_ns) + 16;
    int64_t *late = malloc(cap * sizeof *late);
    if (late == NULL) {
        fprintf(stderr, "gap_probe: out of memory\n");
        return 1;
    }
    memset(late, 0, cap * sizeof *late);
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        perror("gap_probe: mlockall");
    struct sched_param prio = {.sched_priority = 50};
    if (sched_setscheduler(0, SCHED_FIFO, &prio) != 0)
        perror("gap_probe: SCHED_FIFO");
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    int latency = open("/dev/cpu_dma_latency", O_WRONLY);
    if (latency >= 0) {
        int32_t zero = 0;
        if (write(latency, &zero, sizeof zero) < 0)
            perror("gap_probe: /dev/cpu_dma_latency");
    }
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            perror("gap_probe: pinning");
    }

    const long long steal0 = steal_ticks(cpu);
    const int64_t end = now_ns() + (int64_t)(seconds * 1e9);
    int64_t stall_max = 0, stalls100 = 0, stalls500 = 0;
    size_t n = 0;
    int64_t from = now_ns();
    while (from < end && n < cap) {
        const int64_t deadline = from + tick_ns;
        const int64_t sleep_end = from + sleep_ns;
        if (sleep_ns > 0) {
            struct timespec until = {.tv_sec = sleep_end / 1000000000, .tv_nsec = sleep_end % 1000000000};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
        }
        int64_t prev = now_ns(), at = prev;
        while (at < deadline) {
            at = now_ns();
            const int64_t gap = at - prev;
            prev = at;
            if (gap > stall_max)
                stall_max = gap;
            stalls100 += gap > 100000;
            stalls500 += gap > 500000;
        }
        late[n++] = at - deadline;
        from = at;
    }
    const long long steal1 = steal_ticks(cpu);
    qsort(late, n, sizeof *late, cmp64);
    const double ms_per_tick = 1000.0 / (double)sysconf(_SC_CLK_TCK);
    printf("ticks=%zu late_max_us=%.1f late_p999_us=%.1f late_p99_us=%.1f stall_max_us=%.1f "
           "stalls_100us=%lld stalls_500us=%lld steal_ms=%.0f\n",
           n, late[n - 1] / 1e3, late[n * 999 / 1000] / 1e3, late[n * 99 / 100] / 1e3, stall_max / 1e3,
           (long long)stalls100, (long long)stalls500,
           steal0 >= 0 && steal1 >= 0 ? (double)(steal1 - steal0) * ms_per_tick : -1.0);
    free(late);
    return 0;
}
