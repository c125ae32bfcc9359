/* auth_cache: a worker's memory of credentials it has verified lately, so
 * that a logged-in client costs one SHA-256 and a few comparisons per
 * request instead of a deliberately slow password hash.
 *
 * Entries are keyed by the SHA-256 of the users file's number and the
 * credential text as the client sent it; neither the credential nor the
 * password is kept. The table has a fixed number of entries in sets of
 * four; a new entry replaces an expired one or the one that expires first
 * in its set. Each worker owns its own cache: no locks. */
#ifndef AUTH_CACHE_H
#define AUTH_CACHE_H

#include <cstddef>
#include <ctime>

#define AUTH_CACHE_KEY_LEN 32
#define AUTH_CACHE_WAYS    4

struct auth_cache_entry {
    unsigned char key[AUTH_CACHE_KEY_LEN];
    time_t expires;             /* seconds; 0: free */
};

struct auth_cache {
    struct auth_cache_entry *entries;
    unsigned int sets;          /* entries / AUTH_CACHE_WAYS */
    time_t lifetime;            /* seconds an entry stays valid */
};

/* Makes a cache of at least `entries` entries (rounded up to whole sets).
 * Returns 0, or -1 when out of memory. */
int auth_cache_init(struct auth_cache *c, unsigned int entries, time_t lifetime);
void auth_cache_free(struct auth_cache *c);

/* Fills `key` with the SHA-256 of the users file number and the `len`
 * bytes of credential text. */
void auth_cache_key(int users_id, const char *credential, size_t len,
                    unsigned char key[AUTH_CACHE_KEY_LEN]);

/* 1 when `key` was stored and has not expired at `now`, else 0. */
int auth_cache_lookup(const struct auth_cache *c, const unsigned char key[AUTH_CACHE_KEY_LEN],
                      time_t now);

/* Remembers `key` as verified at `now`. */
void auth_cache_store(struct auth_cache *c, const unsigned char key[AUTH_CACHE_KEY_LEN],
                      time_t now);

#endif
