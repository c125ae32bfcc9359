/* auth_keys: the API keys that scripts and other programs send as
 * "Authorization: Bearer KEY", free of the server.
 *
 * The keys file holds one key a line, "NAME:SHA256" or
 * "NAME:SHA256:read-only", SHA256 being the 64 hex digits of the SHA-256 of
 * the key: the file never holds a key itself. A read-only key may only
 * read (GET and HEAD). Revoking a key is deleting its line and restarting
 * the server. Blank lines and lines starting with '#' are skipped. */
#ifndef AUTH_KEYS_H
#define AUTH_KEYS_H

#include <cstddef>
#include <string>
#include <vector>

struct auth_key {
    std::string name;
    unsigned char hash[32];     /* SHA-256 of the key */
    int read_only;
};

/* Reads the keys file at `path` into *out. Returns 0, or -1 with a message
 * in *err naming the file and the line. */
int auth_keys_load(const char *path, std::vector<struct auth_key> *out, std::string *err);

/* The key whose hash is that of the `len` bytes of `key`, or NULL. Every
 * entry is compared in constant time. */
const struct auth_key *auth_keys_find(const std::vector<struct auth_key> &keys, const char *key,
                                      size_t len);

#endif
