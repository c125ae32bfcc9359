/* auth_limit: failed logins per client address (see auth_limit.h). */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "auth_limit.h"

// Counts failures per address in a fixed hash table and turns too many of them into a timed
// refusal. auth_limit_fail finds or claims a slot within this many neighbouring places, counts,
// and may start a block; auth_limit_blocked looks up the same places without claiming any. A mutex
// guards the slots, while one atomic end time lets both checks answer early when no block can be
// running. A limit of zero or less switches the counting off.
#define AUTH_LIMIT_PROBES 8

int auth_limit_init(struct auth_limit *l, unsigned int nslots, int limit, time_t window,
                    time_t block)
{
    pthread_mutex_init(&l->lock, NULL);
    // One slot at least, since the slot number is taken modulo this count.
    l->nslots = nslots ? nslots : 1;
    l->limit = limit;
    l->window = window;
    l->block = block;
    l->any_blocked_until.store(0);
    l->slots = (struct auth_limit_slot *) calloc(l->nslots, sizeof(struct auth_limit_slot));
    return l->slots ? 0 : -1;
}

void auth_limit_free(struct auth_limit *l)
{
    free(l->slots);
    l->slots = NULL;
}

/* How willingly a slot is given to another address: free slots first,
 * then stale ones, then the oldest counting one, then the block that ends
 * first. Smaller is taken first. */
static long long auth_limit_rank(const struct auth_limit *l, const struct auth_limit_slot *s,
                                 time_t now)
{
    // Larger than any realistic time in seconds, so the classes never overlap and the time only
    // orders slots within a class.
    const long long span = 1LL << 40;
    if (s->addr[0] == '\0') {
        return 0;
    }
    if (s->blocked_until > now) {
        return 3 * span + s->blocked_until;
    }
    if (s->window_start + l->window <= now) {
        return 1;
    }
    return 2 * span + s->window_start;
}

/* The slot of `addr`, or with `take` set a slot to reuse for it; NULL when
 * `addr` has none and `take` is 0. Called with the lock held. */
static struct auth_limit_slot *auth_limit_find(struct auth_limit *l, const char *addr,
                                               time_t now, int take)
{
    size_t h = std::hash<std::string_view>{}(std::string_view(addr));
    struct auth_limit_slot *victim = NULL;
    long long victim_rank = 0;
    // A small table ends the search early, so no slot is visited twice.
    for (unsigned int i = 0; i < AUTH_LIMIT_PROBES && i < l->nslots; i++) {
        struct auth_limit_slot *s = &l->slots[(h + i) % l->nslots];
        if (s->addr[0] != '\0' && strcmp(s->addr, addr) == 0) {
            return s;
        }
        long long rank = auth_limit_rank(l, s, now);
        // A candidate is only remembered here; the remaining places are still searched, or an
        // address could get a second slot while its own lies further on.
        if (take && (!victim || rank < victim_rank)) {
            victim = s;
            victim_rank = rank;
        }
    }
    if (victim) {
        // Zeroing first drops the former address's counts and block, and keeps the copied text
        // terminated.
        memset(victim, 0, sizeof(*victim));
        strncpy(victim->addr, addr, AUTH_LIMIT_ADDR_LEN - 1);
    }
    return victim;
}

int auth_limit_active(struct auth_limit *l, time_t now)
{
    return l->limit > 0 && l->any_blocked_until.load(std::memory_order_relaxed) > now;
}

time_t auth_limit_blocked(struct auth_limit *l, const char *addr, time_t now)
{
    // A relaxed read is enough because the slot itself is read under the lock.
    if (l->limit <= 0 || l->any_blocked_until.load(std::memory_order_relaxed) <= now) {
        return 0;
    }
    time_t left = 0;
    pthread_mutex_lock(&l->lock);
    struct auth_limit_slot *s = auth_limit_find(l, addr, now, 0);
    if (s && s->blocked_until > now) {
        left = s->blocked_until - now;
    }
    pthread_mutex_unlock(&l->lock);
    return left;
}

int auth_limit_fail(struct auth_limit *l, const char *addr, time_t now)
{
    if (l->limit <= 0) {
        return 0;
    }
    int started = 0;
    pthread_mutex_lock(&l->lock);
    struct auth_limit_slot *s = auth_limit_find(l, addr, now, 1);
    if (s) {
        // The window is fixed from its first failure, not sliding: with a window of 300 started at
        // 100, a failure at 400 begins a new one.
        if (s->failures == 0 || s->window_start + l->window <= now) {
            s->window_start = now;
            s->failures = 0;
        }
        s->failures++;
        // With limit 5 and block 900, a fifth failure at 140 blocks until 1040. Failures during a
        // running block do not extend it.
        if (s->failures >= l->limit && s->blocked_until <= now) {
            s->blocked_until = now + l->block;
            s->failures = 0;
            started = 1;
            // Only ever raised, so a shorter block cannot hide a longer one; the lock held here
            // keeps the compare and the store together.
            if (s->blocked_until > l->any_blocked_until.load()) {
                l->any_blocked_until.store(s->blocked_until);
            }
        }
    }
    pthread_mutex_unlock(&l->lock);
    return started;
}
