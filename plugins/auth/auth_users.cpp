/* auth_users: htpasswd files and password checks (see auth_users.h). */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <crypt.h>
#include <openssl/crypto.h>

#include "auth_users.h"
#include "auth_lines.h"

// Loads a users file into memory and checks passwords against it. auth_users_load takes entries
// through auth_lines_read and keeps one only when auth_hash_accepted passes its hash;
// auth_users_verify then runs crypt on the stored hash and compares the result through auth_equal.
// A failed load leaves the entries read so far in *out, so the list may be used only after a 0.
// Verification changes nothing in the list.
int auth_equal(const void *a, size_t a_len, const void *b, size_t b_len)
{
    if (a_len != b_len) {
        return 0;
    }
    return a_len == 0 || CRYPTO_memcmp(a, b, a_len) == 0;
}

int auth_hash_accepted(const char *hash)
{
    /* each scheme with the length of its checksum after the last '$' */
    static const struct { const char *prefix; size_t sum; } schemes[] = {
        { "$2y$", 53 }, { "$2b$", 53 }, { "$6$", 86 }, { "$y$", 43 },
    };
    // For bcrypt the text after the last '$' is salt and checksum joined, 22 + 31 = 53 characters;
    // for the other schemes it is the checksum alone.
    const char *last = strrchr(hash, '$');
    for (const auto &s : schemes) {
        if (strncmp(hash, s.prefix, strlen(s.prefix)) != 0) {
            continue;
        }
        /* a cut or mangled entry would lock its user out without a word;
         * crypt_checksalt refuses settings the library counts as too weak */
        return last && strlen(last + 1) == s.sum && crypt_checksalt(hash) == CRYPT_SALT_OK;
    }
    return 0;
}

int auth_users_load(const char *path, struct auth_users *out, std::string *err)
{
    out->path = path;
    out->users.clear();
    int r = auth_lines_read(path, "users", err, [&](const std::string &line,
                                                    const std::string &where) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            *err = where + ": not a 'user:hash' entry";
            return -1;
        }
        struct auth_user u;
        u.name = line.substr(0, colon);
        u.hash = line.substr(colon + 1);
        if (!auth_hash_accepted(u.hash.c_str())) {
            *err = where + ": the password of user '" + u.name + "' is plain text, a weak "
                   "hash or damaged; only bcrypt, SHA-512-crypt and yescrypt are accepted "
                   "(make it again with htpasswd -B)";
            return -1;
        }
        // auth_users_verify stops at the first entry with the name, so a second one would never be
        // used.
        for (const struct auth_user &o : out->users) {
            if (o.name == u.name) {
                *err = where + ": user '" + u.name + "' is listed twice";
                return -1;
            }
        }
        out->users.push_back(std::move(u));
        return 0;
    });
    if (r != 0) {
        return -1;
    }
    if (out->users.empty()) {
        *err = std::string("the users file ") + path + " lists no user";
        return -1;
    }
    return 0;
}

/* 1 when crypt of the password with the setting `hash` gives `hash`. */
static int auth_crypt_matches(const std::string &hash, const char *password)
{
    /* about 32 KiB of scratch space: too much for a worker's stack */
    struct crypt_data *data = (struct crypt_data *) calloc(1, sizeof(struct crypt_data));
    // Running out of memory counts as a wrong password.
    if (!data) {
        return 0;
    }
    int ok = 0;
    const char *res = crypt_rn(password, hash.c_str(), data, (int) sizeof(*data));
    // crypt_rn reports failure with NULL, or a string starting with '*' is its failure mark;
    // neither may be compared as a hash.
    if (res && res[0] != '*') {
        ok = auth_equal(res, strlen(res), hash.data(), hash.size());
    }
    // The scratch space may hold traces of the password, so it is wiped before free, with a call
    // the compiler does not drop.
    OPENSSL_cleanse(data, sizeof(*data));
    free(data);
    return ok;
}

int auth_users_verify(const struct auth_users *u, const char *user, size_t user_len,
                      const char *password, size_t password_len)
{
    // crypt would stop at a NUL inside the password, so that "abc", NUL, "x" would pass for "abc".
    // The empty list is refused because users[0] is read below.
    if (u->users.empty() || memchr(password, '\0', password_len)) {
        return 0;
    }
    const struct auth_user *found = NULL;
    for (const struct auth_user &e : u->users) {
        if (e.name.size() == user_len && memcmp(e.name.data(), user, user_len) == 0) {
            found = &e;
            break;
        }
    }
    /* crypt wants a NUL-terminated password */
    std::string pw(password, password_len);
    int ok = auth_crypt_matches(found ? found->hash : u->users[0].hash, pw.c_str());
    OPENSSL_cleanse(pw.data(), pw.size());
    // For an unknown user `ok` tells about the first user's hash and may be 1, so it must not be
    // returned.
    return found ? ok : 0;
}
