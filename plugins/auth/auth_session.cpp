/* auth_session: the table of form logins (see auth_session.h). */
#include <cstring>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth_session.h"

void auth_sessions_init(struct auth_sessions *s, time_t idle, time_t lifetime, size_t max)
{
    pthread_mutex_init(&s->lock, NULL);
    s->idle = idle;
    s->lifetime = lifetime;
    s->max = max ? max : 1;
}

/* The table key of an id: its SHA-256, so that the table does not hold
 * what a browser would need to present. */
static std::string auth_session_key(const char *id, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(id, len, md, &n, EVP_sha256(), NULL) != 1) {
        return std::string();
    }
    return std::string((const char *) md, n);
}

static int auth_session_live(const struct auth_sessions *s, const struct auth_session &e,
                             time_t now)
{
    return now - e.used < s->idle && now - e.created < s->lifetime;
}

/* Drops the expired sessions, then while the table is full the one used
 * longest ago. Called with the lock held, only when the table is full, so
 * the walk costs nothing on the road of a request. */
static void auth_session_make_room(struct auth_sessions *s, time_t now)
{
    for (auto it = s->table.begin(); it != s->table.end();) {
        it = auth_session_live(s, it->second, now) ? std::next(it) : s->table.erase(it);
    }
    while (s->table.size() >= s->max) {
        auto oldest = s->table.begin();
        for (auto it = s->table.begin(); it != s->table.end(); ++it) {
            if (it->second.used < oldest->second.used) {
                oldest = it;
            }
        }
        s->table.erase(oldest);
    }
}

int auth_session_start(struct auth_sessions *s, const std::string &user, int users, time_t now,
                       char id[AUTH_SESSION_ID_TEXT + 1])
{
    unsigned char raw[AUTH_SESSION_ID_BYTES];
    if (RAND_bytes(raw, sizeof(raw)) != 1) {
        return -1;
    }
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(raw); i++) {
        id[2 * i] = hex[raw[i] >> 4];
        id[2 * i + 1] = hex[raw[i] & 15];
    }
    id[AUTH_SESSION_ID_TEXT] = '\0';
    std::string key = auth_session_key(id, AUTH_SESSION_ID_TEXT);
    if (key.empty()) {
        return -1;
    }
    pthread_mutex_lock(&s->lock);
    if (s->table.size() >= s->max) {
        auth_session_make_room(s, now);
    }
    s->table[key] = auth_session{ user, users, now, now };
    pthread_mutex_unlock(&s->lock);
    return 0;
}

int auth_session_check(struct auth_sessions *s, const char *id, size_t len, int users,
                       time_t now, char *user, size_t size)
{
    if (len != AUTH_SESSION_ID_TEXT) {
        return 0;
    }
    std::string key = auth_session_key(id, len);
    int ok = 0;
    pthread_mutex_lock(&s->lock);
    auto it = s->table.find(key);
    if (it != s->table.end()) {
        if (!auth_session_live(s, it->second, now)) {
            s->table.erase(it);
        }
        else if (it->second.users == users && it->second.user.size() < size) {
            it->second.used = now;
            memcpy(user, it->second.user.c_str(), it->second.user.size() + 1);
            ok = 1;
        }
    }
    pthread_mutex_unlock(&s->lock);
    return ok;
}

void auth_session_end(struct auth_sessions *s, const char *id, size_t len)
{
    std::string key = auth_session_key(id, len);
    pthread_mutex_lock(&s->lock);
    s->table.erase(key);
    pthread_mutex_unlock(&s->lock);
}
