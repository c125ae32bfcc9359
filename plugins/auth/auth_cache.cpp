/* auth_cache: per-worker cache of verified credentials (see auth_cache.h). */
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "auth_cache.h"

// Keeps hashes of accepted credentials in one flat array cut into small sets. A credential is
// hashed once with auth_cache_key, and that key serves both auth_cache_lookup and, after a
// successful full check, auth_cache_store; the key itself selects the set, so the two look in the
// same place. Entries run out by comparison with the time the caller passes in, and nothing sweeps
// them. Initialisation must have succeeded before any lookup or store.
int auth_cache_init(struct auth_cache *c, unsigned int entries, time_t lifetime)
{
    // Rounds up: 10 entries give (10 + 3) / 4 = 3 sets, thus 12 entries. At least one set is
    // needed, as auth_cache_set divides by the count.
    c->sets = (entries + AUTH_CACHE_WAYS - 1) / AUTH_CACHE_WAYS;
    if (c->sets == 0) {
        c->sets = 1;
    }
    c->lifetime = lifetime;
    c->entries = (struct auth_cache_entry *) calloc((size_t) c->sets * AUTH_CACHE_WAYS,
                                                    sizeof(struct auth_cache_entry));
    return c->entries ? 0 : -1;
}

void auth_cache_free(struct auth_cache *c)
{
    if (c->entries) {
        OPENSSL_cleanse(c->entries, (size_t) c->sets * AUTH_CACHE_WAYS * sizeof(*c->entries));
    }
    free(c->entries);
    c->entries = NULL;
}

void auth_cache_key(int users_id, const char *credential, size_t len,
                    unsigned char key[AUTH_CACHE_KEY_LEN])
{
    SHA256_CTX ctx;
    // The number is written as four bytes in fixed order, so the same credential under two users
    // files gives two different keys.
    unsigned char id[4] = { (unsigned char) (users_id >> 24), (unsigned char) (users_id >> 16),
                            (unsigned char) (users_id >> 8), (unsigned char) users_id };
    /* the one-shot SHA256() costs an extra allocation per call in OpenSSL 3 */
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, id, sizeof(id));
    SHA256_Update(&ctx, credential, len);
    SHA256_Final(key, &ctx);
    #pragma GCC diagnostic pop
}

static struct auth_cache_entry *auth_cache_set(const struct auth_cache *c,
                                               const unsigned char key[AUTH_CACHE_KEY_LEN])
{
    unsigned int h;
    // The key is already evenly spread hash output, so its first bytes serve as the set number.
    memcpy(&h, key, sizeof(h));
    return c->entries + (size_t) (h % c->sets) * AUTH_CACHE_WAYS;
}

int auth_cache_lookup(const struct auth_cache *c, const unsigned char key[AUTH_CACHE_KEY_LEN],
                      time_t now)
{
    struct auth_cache_entry *set = auth_cache_set(c, key);
    int hit = 0;
    for (int i = 0; i < AUTH_CACHE_WAYS; i++) {
        // Stored at 1000 with a lifetime of 300, an entry hits up to 1299 and misses at 1300. The
        // loop goes on after a hit.
        if (set[i].expires > now &&
            CRYPTO_memcmp(set[i].key, key, AUTH_CACHE_KEY_LEN) == 0) {
            hit = 1;
        }
    }
    return hit;
}

void auth_cache_store(struct auth_cache *c, const unsigned char key[AUTH_CACHE_KEY_LEN],
                      time_t now)
{
    struct auth_cache_entry *set = auth_cache_set(c, key);
    struct auth_cache_entry *victim = &set[0];
    for (int i = 0; i < AUTH_CACHE_WAYS; i++) {
        // Storing a known key again renews its end time in place.
        if (CRYPTO_memcmp(set[i].key, key, AUTH_CACHE_KEY_LEN) == 0 || set[i].expires <= now) {
            victim = &set[i];
            break;
        }
        if (set[i].expires < victim->expires) {
            victim = &set[i];
        }
    }
    memcpy(victim->key, key, AUTH_CACHE_KEY_LEN);
    victim->expires = now + c->lifetime;
}
