/* auth_limit: the count of failed logins per client address, shared by all
 * workers, so that guessing passwords is slowed down: after `limit`
 * failures within `window` seconds the address is refused for `block`
 * seconds.
 *
 * The table has a fixed number of slots (open addressing over a few probes);
 * when it is full, the slot whose information is oldest is taken over, and
 * blocked addresses are the last to go. Only failures take the lock; the
 * check on every request reads one atomic value while nobody is blocked. */
#ifndef AUTH_LIMIT_H
#define AUTH_LIMIT_H

#include <atomic>
#include <ctime>
#include <pthread.h>

#define AUTH_LIMIT_ADDR_LEN 64

struct auth_limit_slot {
    char addr[AUTH_LIMIT_ADDR_LEN];     /* NUL-terminated; empty: free */
    time_t window_start;                /* first failure of the current window */
    int failures;                       /* within the window */
    time_t blocked_until;               /* 0: not blocked */
};

struct auth_limit {
    pthread_mutex_t lock;
    struct auth_limit_slot *slots;
    unsigned int nslots;
    int limit;                          /* failures that start a block; 0: never */
    time_t window;                      /* seconds */
    time_t block;                       /* seconds */
    std::atomic<time_t> any_blocked_until;  /* latest end of any block */
};

/* Returns 0, or -1 when out of memory. */
int auth_limit_init(struct auth_limit *l, unsigned int nslots, int limit, time_t window,
                    time_t block);
void auth_limit_free(struct auth_limit *l);

/* 1 when some address may be refused at `now`, 0 when none is: one atomic
 * read, so the caller can skip finding out who the client is. */
int auth_limit_active(struct auth_limit *l, time_t now);

/* Seconds that `addr` stays refused from `now` on, or 0 when it is not. */
time_t auth_limit_blocked(struct auth_limit *l, const char *addr, time_t now);

/* Counts one failed login of `addr` at `now`. Returns 1 when this failure
 * starts a block, else 0. */
int auth_limit_fail(struct auth_limit *l, const char *addr, time_t now);

#endif
