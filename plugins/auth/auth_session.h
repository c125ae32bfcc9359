/* auth_session: the logins made through the login form, shared by all
 * workers. A session is known by a random 256-bit id that only its
 * browser holds (in a cookie); the table keeps the SHA-256 of the id, never
 * the id itself, with the user, the users file it was checked against and
 * its times. A session ends when it was idle for `idle` seconds, when it is
 * `lifetime` seconds old, or at logout.
 *
 * The table holds at most `max` sessions: a new one past that replaces the
 * one used longest ago. One mutex guards it; every operation is a hash
 * lookup. */
#ifndef AUTH_SESSION_H
#define AUTH_SESSION_H

#include <cstddef>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unordered_map>

#define AUTH_SESSION_ID_BYTES 32
#define AUTH_SESSION_ID_TEXT  (2 * AUTH_SESSION_ID_BYTES)    /* hex digits */

struct auth_session {
    std::string user;
    int users;                  /* index of the users file checked */
    time_t created;             /* seconds */
    time_t used;                /* seconds, last request */
};

struct auth_sessions {
    pthread_mutex_t lock;
    std::unordered_map<std::string, struct auth_session> table;  /* by SHA-256 of the id */
    time_t idle;                /* seconds */
    time_t lifetime;            /* seconds */
    size_t max;
};

void auth_sessions_init(struct auth_sessions *s, time_t idle, time_t lifetime, size_t max);

/* Starts a session for `user` of users file `users` at `now` and writes its
 * id (AUTH_SESSION_ID_TEXT hex digits and a NUL) to `id`. Returns 0, or -1
 * when no random id could be had. */
int auth_session_start(struct auth_sessions *s, const std::string &user, int users, time_t now,
                       char id[AUTH_SESSION_ID_TEXT + 1]);

/* 1 when `id` (`len` bytes) names a live session of users file `users` at
 * `now`, its user then copied to `user` (which has `size` bytes) and its
 * idle time restarted; else 0 (an expired session is dropped). */
int auth_session_check(struct auth_sessions *s, const char *id, size_t len, int users,
                       time_t now, char *user, size_t size);

/* Ends the session `id` if there is one. */
void auth_session_end(struct auth_sessions *s, const char *id, size_t len);

#endif
