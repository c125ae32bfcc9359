/* auth_users: the users of one htpasswd file and the check of a user's
 * password against them, free of the server.
 *
 * Only hashes that cost an attacker real work are taken: bcrypt ($2y$,
 * $2b$), SHA-512-crypt ($6$) and yescrypt ($y$), as htpasswd -B or -5 and
 * mkpasswd write them, verified with libxcrypt's crypt_rn. Plain-text
 * passwords and the weak schemes (apr1 MD5, SHA-1, DES crypt, SHA-256-crypt
 * which libxcrypt counts as legacy) are refused when the file is read. */
#ifndef AUTH_USERS_H
#define AUTH_USERS_H

#include <cstddef>
#include <string>
#include <vector>

struct auth_user {
    std::string name;
    std::string hash;           /* the crypt string as written in the file */
};

struct auth_users {
    std::string path;
    std::vector<auth_user> users;   /* in file order */
};

/* Reads the htpasswd file at `path` into *out. Returns 0, or -1 with a
 * message in *err that names the file and, for a bad entry, its line (never
 * the hash itself, which may be a plain-text password). */
int auth_users_load(const char *path, struct auth_users *out, std::string *err);

/* 1 when `user` is listed and `password` matches its hash, else 0. The
 * time taken does not tell whether the user exists: an unknown user is
 * checked against another user's hash too. */
int auth_users_verify(const struct auth_users *u, const char *user, size_t user_len,
                      const char *password, size_t password_len);

/* 1 when the crypt string is one of the accepted strong hashes, else 0. */
int auth_hash_accepted(const char *hash);

/* 1 when the two byte ranges are equal, else 0; the time taken depends on
 * the lengths only, never on where the bytes differ. */
int auth_equal(const void *a, size_t a_len, const void *b, size_t b_len);

#endif
