/* auth_keys: the API keys file and the check of a key (see auth_keys.h). */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "auth_keys.h"

static int auth_hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

int auth_keys_load(const char *path, std::vector<struct auth_key> *out, std::string *err)
{
    std::ifstream in(path);
    if (!in) {
        *err = std::string("cannot read the keys file ") + path + ": " + strerror(errno);
        return -1;
    }
    out->clear();
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::string where = std::string(path) + " line " + std::to_string(lineno);
        size_t c1 = line.find(':');
        size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        std::string hex = line.substr(c1 == std::string::npos ? 0 : c1 + 1,
                                      c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        std::string limit = c2 == std::string::npos ? "" : line.substr(c2 + 1);
        struct auth_key k;
        k.name = c1 == std::string::npos ? "" : line.substr(0, c1);
        int ok = !k.name.empty() && hex.size() == 64 && (limit.empty() || limit == "read-only");
        for (size_t i = 0; ok && i < 32; i++) {
            int hi = auth_hex_value(hex[2 * i]), lo = auth_hex_value(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            k.hash[i] = (unsigned char) (hi * 16 + lo);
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
    }
    return 0;
}

const struct auth_key *auth_keys_find(const std::vector<struct auth_key> &keys, const char *key,
                                      size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (keys.empty() || EVP_Digest(key, len, md, &n, EVP_sha256(), NULL) != 1 || n != 32) {
        return NULL;
    }
    const struct auth_key *found = NULL;
    for (const struct auth_key &k : keys) {
        if (CRYPTO_memcmp(k.hash, md, 32) == 0) {
            found = &k;
        }
    }
    return found;
}
