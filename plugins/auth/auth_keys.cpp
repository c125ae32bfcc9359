/* auth_keys: the API keys file and the check of a key (see auth_keys.h). */
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "auth_keys.h"
#include "auth_lines.h"

// Turns a keys file into a list of named hashes and matches presented keys against it.
// auth_keys_load empties the list, then lets auth_lines_read call the lambda for the entries,
// which checks one and appends it; after a failure the list may hold the earlier entries.
// auth_keys_find hashes the presented key and returns a pointer into that list, valid only while
// the list is left unchanged.
int auth_keys_load(const char *path, std::vector<struct auth_key> *out, std::string *err)
{
    out->clear();
    return auth_lines_read(path, "keys", err, [&](const std::string &line,
                                                  const std::string &where) {
        size_t c1 = line.find(':');
        // For "ci:" plus 64 digits plus ":read-only", c1 is 2 and c2 is 67, so the hash length is
        // 67 - 2 - 1 = 64. Without a colon the name stays empty and the entry is refused.
        size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        std::string hex = line.substr(c1 == std::string::npos ? 0 : c1 + 1,
                                      c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        std::string limit = c2 == std::string::npos ? "" : line.substr(c2 + 1);
        struct auth_key k;
        k.name = c1 == std::string::npos ? "" : line.substr(0, c1);
        int ok = !k.name.empty() && hex.size() == 64 && (limit.empty() || limit == "read-only");
        if (ok) {
            long n = 0;
            unsigned char *bytes = OPENSSL_hexstr2buf(hex.c_str(), &n);
            // The result is NULL when a character is not a hex digit; freeing NULL is harmless, so
            // both cases share the free below.
            ok = bytes != NULL && n == 32;
            if (ok) {
                memcpy(k.hash, bytes, 32);
            }
            OPENSSL_free(bytes);
        }
        for (char ch : k.name) {
            ok = ok && ch > 0x20 && ch < 0x7f;
        }
        if (!ok) {
            *err = where + ": not a 'NAME:SHA256' or 'NAME:SHA256:read-only' entry "
                   "(make keys with scripts/api-key)";
            return -1;
        }
        for (const struct auth_key &o : *out) {
            if (o.name == k.name) {
                *err = where + ": key '" + k.name + "' is listed twice";
                return -1;
            }
        }
        k.read_only = limit == "read-only";
        out->push_back(k);
        return 0;
    });
}

const struct auth_key *auth_keys_find(const std::vector<struct auth_key> &keys, const char *key,
                                      size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // With no keys loaded the hash is not computed at all.
    if (keys.empty() || EVP_Digest(key, len, md, &n, EVP_sha256(), NULL) != 1 || n != 32) {
        return NULL;
    }
    const struct auth_key *found = NULL;
    // No early exit on a match, so the time does not tell which entry fitted.
    for (const struct auth_key &k : keys) {
        if (CRYPTO_memcmp(k.hash, md, 32) == 0) {
            found = &k;
        }
    }
    return found;
}
