/* paced: HTTP/1.1 keep-alive requests at a fixed rate, latency percentiles.
 *
 *   paced PORT PATH RATE SECONDS CONNECTIONS THREADS
 *
 * Every connection sends its requests on a fixed schedule (RATE spread over
 * CONNECTIONS, the connections' schedules staggered), one request in flight
 * at a time. A request that could not go out on time because the answer to
 * the previous one was late is sent as soon as that answer is in, and its
 * latency still counts from the time it was due: a server that stalls is
 * not excused by the client waiting for it. Prints one line:
 *
 *   requests N errors E p50 P p99 P p999 P max M rate R
 *
 * latencies in microseconds; errors are answers outside 2xx/3xx and
 * connections the server closed or broke (each reopened). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define BUCKETS 2000000 /* 1 us each, up to 2 s; later answers count in the last */

struct conn {
    int fd;
    uint64_t due;      /* ns: when the next request is due */
    uint64_t sent_due; /* ns: when the request in flight was due; 0: none */
    char buf[65536];
    size_t have;
};

static int port, rate, seconds, nconns, nthreads;
static char request[1024];
static size_t request_len;
static uint64_t start_ns, end_ns, interval_ns;

struct result {
    uint32_t *hist;
    uint64_t requests, errors, max_us;
    int thread;
};

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000000000ull + (uint64_t) ts.tv_nsec;
}

static int open_conn(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = { 0 };
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t) port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr *) &sa, sizeof(sa)) != 0) {
        perror("connect");
        exit(2);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

/* Length of the complete answer at the start of c->buf, 0 while it is not
 * all there; *status gets its status code. */
static size_t answer_length(struct conn *c, int *status)
{
    char *end = memmem(c->buf, c->have, "\r\n\r\n", 4);
    if (!end) {
        return 0;
    }
    size_t head = (size_t) (end - c->buf) + 4;
    *status = c->have > 12 ? atoi(c->buf + 9) : 0;
    size_t body = 0;
    for (char *p = c->buf; p < end; p++) {
        if ((*p == '\n') && strncasecmp(p + 1, "content-length:", 15) == 0) {
            body = (size_t) strtoull(p + 16, NULL, 10);
            break;
        }
    }
    if (*status == 304 || *status == 204) {
        body = 0;
    }
    return c->have >= head + body ? head + body : 0;
}

static void send_request(struct conn *c, uint64_t due)
{
    c->sent_due = due;
    if (write(c->fd, request, request_len) != (ssize_t) request_len) {
        c->sent_due = 0;
    }
}

static void *run(void *arg)
{
    struct result *r = arg;
    int offset = r->thread;
    int mine = nconns / nthreads;
    struct conn *cs = calloc((size_t) mine, sizeof(struct conn));
    int ep = epoll_create1(0);
    int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
    struct epoll_event ev = { .events = EPOLLIN, .data.u32 = (uint32_t) mine };
    epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
    for (int i = 0; i < mine; i++) {
        cs[i].fd = open_conn();
        ev.events = EPOLLIN;
        ev.data.u32 = (uint32_t) i;
        epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
        /* the schedules of all connections interleave evenly */
        cs[i].due = start_ns + interval_ns * (uint64_t) i / (uint64_t) mine +
                    interval_ns * (uint64_t) offset / (uint64_t) (mine * nthreads);
    }
    r->hist = calloc(BUCKETS, sizeof(uint32_t));
    struct epoll_event evs[256];
    for (;;) {
        uint64_t now = now_ns();
        uint64_t next = UINT64_MAX;
        for (int i = 0; i < mine; i++) {
            struct conn *c = &cs[i];
            if (c->sent_due == 0 && c->due < end_ns) {
                if (c->due <= now) {
                    send_request(c, c->due);
                    c->due += interval_ns;
                }
                else if (c->due < next) {
                    next = c->due;
                }
            }
        }
        int busy = 0;
        for (int i = 0; i < mine; i++) {
            busy |= cs[i].sent_due != 0 || cs[i].due < end_ns;
        }
        if (!busy || now > end_ns + 5000000000ull) {
            break;
        }
        if (next != UINT64_MAX) {
            struct itimerspec its = { { 0, 0 }, { (time_t) (next / 1000000000ull),
                                                  (long) (next % 1000000000ull) } };
            timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, NULL);
        }
        int n = epoll_wait(ep, evs, 256, 100);
        for (int k = 0; k < n; k++) {
            uint32_t i = evs[k].data.u32;
            if (i == (uint32_t) mine) {
                uint64_t x;
                if (read(tfd, &x, sizeof(x)) < 0) {
                    /* nothing: the loop looks at the schedules anyway */
                }
                continue;
            }
            struct conn *c = &cs[i];
            ssize_t got = read(c->fd, c->buf + c->have, sizeof(c->buf) - c->have);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) {
                    continue;
                }
                r->errors++;
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                close(c->fd);
                c->fd = open_conn();
                ev.events = EPOLLIN;
                ev.data.u32 = i;
                epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
                c->have = 0;
                c->sent_due = 0;
                continue;
            }
            c->have += (size_t) got;
            int status = 0;
            size_t len = answer_length(c, &status);
            if (len == 0) {
                if (c->have == sizeof(c->buf)) {
                    c->have = 0; /* a large body: keep only counting it */
                }
                continue;
            }
            uint64_t us = (now_ns() - c->sent_due) / 1000;
            r->hist[us < BUCKETS ? us : BUCKETS - 1]++;
            if (us > r->max_us) {
                r->max_us = us;
            }
            r->requests++;
            if (status < 200 || status >= 400) {
                r->errors++;
            }
            memmove(c->buf, c->buf + len, c->have - len);
            c->have -= len;
            c->sent_due = 0;
        }
    }
    for (int i = 0; i < mine; i++) {
        close(cs[i].fd);
    }
    free(cs);
    return NULL;
}

static uint64_t percentile(uint64_t *hist, uint64_t total, double p)
{
    uint64_t want = (uint64_t) ((double) total * p), seen = 0;
    for (uint64_t us = 0; us < BUCKETS; us++) {
        seen += hist[us];
        if (seen > want) {
            return us;
        }
    }
    return BUCKETS;
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: paced PORT PATH RATE SECONDS CONNECTIONS THREADS\n");
        return 2;
    }
    port = atoi(argv[1]);
    rate = atoi(argv[3]);
    seconds = atoi(argv[4]);
    nconns = atoi(argv[5]);
    nthreads = atoi(argv[6]);
    if (rate <= 0 || seconds <= 0 || nthreads <= 0 || nconns < nthreads) {
        fprintf(stderr, "paced: bad arguments\n");
        return 2;
    }
    nconns -= nconns % nthreads;
    request_len = (size_t) snprintf(request, sizeof(request),
                                    "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", argv[2]);
    interval_ns = 1000000000ull * (uint64_t) nconns / (uint64_t) rate;
    start_ns = now_ns() + 200000000ull; /* time to open the connections */
    end_ns = start_ns + 1000000000ull * (uint64_t) seconds;

    pthread_t *ts = calloc((size_t) nthreads, sizeof(pthread_t));
    struct result *rs = calloc((size_t) nthreads, sizeof(struct result));
    for (int t = 0; t < nthreads; t++) {
        rs[t].thread = t;
        pthread_create(&ts[t], NULL, run, &rs[t]);
    }
    uint64_t *hist = calloc(BUCKETS, sizeof(uint64_t));
    uint64_t requests = 0, errors = 0, max_us = 0;
    for (int t = 0; t < nthreads; t++) {
        pthread_join(ts[t], NULL);
        for (uint64_t us = 0; us < BUCKETS; us++) {
            hist[us] += rs[t].hist[us];
        }
        requests += rs[t].requests;
        errors += rs[t].errors;
        if (rs[t].max_us > max_us) {
            max_us = rs[t].max_us;
        }
    }
    printf("requests %llu errors %llu p50 %llu p99 %llu p999 %llu max %llu rate %.0f\n",
           (unsigned long long) requests, (unsigned long long) errors,
           (unsigned long long) percentile(hist, requests, 0.50),
           (unsigned long long) percentile(hist, requests, 0.99),
           (unsigned long long) percentile(hist, requests, 0.999), (unsigned long long) max_us,
           (double) requests / seconds);
    return 0;
}
