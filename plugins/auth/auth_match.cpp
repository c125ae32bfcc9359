/* auth_match: text checks of the authentication plug-in (see auth_match.h). */
#include <arpa/inet.h>
#include <cstring>
#include <strings.h>
#include <openssl/evp.h>

#include "auth_match.h"

// Pure text checks that share no state. A request path goes through auth_path_normalise first,
// because auth_location_match compares bytes with the configured prefixes and a path spelt
// differently would miss its location. For credentials, auth_basic_token finds the token inside
// the header value without copying it, and auth_basic_decode turns that token into user:password
// in the caller's buffer. The listen address check stands apart from both.
int auth_path_normalise(const char *in, size_t len, char *out, size_t size)
{
    size_t o = 0;
    size_t i = 0;
    while (i < len) {
        if (in[i] == '/') {
            /* one slash for a run of them */
            while (i < len && in[i] == '/') {
                i++;
            }
            /* "/." followed by a slash or the end is the same folder */
            if (i < len && in[i] == '.' && (i + 1 == len || in[i + 1] == '/')) {
                // Only the dot is passed: the slash after it starts the next turn, which writes
                // it, so "/a/./b" gives "/a/b". At the end no turn follows, so the slash is
                // written here and "/a/." gives "/a/".
                i++;
                if (i == len) {
                    if (o + 1 >= size) {
                        return -1;
                    }
                    out[o++] = '/';
                }
                continue;
            }
            if (o + 1 >= size) {
                return -1;
            }
            out[o++] = '/';
            continue;
        }
        if (o + 1 >= size) {
            return -1;
        }
        out[o++] = in[i++];
    }
    out[o] = '\0';
    return (int) o;
}

// The result points into `locs` and holds only while that vector is unchanged.
const struct auth_location *auth_location_match(const std::vector<struct auth_location> &locs,
                                                const void *host, const char *path,
                                                size_t len)
{
    const struct auth_location *best = NULL;
    for (const struct auth_location &l : locs) {
        if (l.host && l.host != host) {
            continue;
        }
        // A plain byte prefix, not whole segments: "/adm" also covers "/admin". The size test
        // keeps memcmp inside the path.
        if (l.path.size() > len || memcmp(l.path.data(), path, l.path.size()) != 0) {
            continue;
        }
        // A location naming the host wins even with a shorter prefix: for "/a/b/c", its "/a" beats
        // "/a/b" of every host. Between equals the earlier one stays.
        if (!best || (l.host && !best->host) ||
            ((l.host != NULL) == (best->host != NULL) && l.path.size() > best->path.size())) {
            best = &l;
        }
    }
    return best;
}

int auth_challenge(const std::string &realm, std::string *out)
{
    std::string v = "WWW-Authenticate: Basic realm=\"";
    for (char c : realm) {
        // Without the cast, bytes from 0x80 up are negative where char is signed and would be
        // refused as control bytes.
        if ((unsigned char) c < 0x20 || c == 0x7f) {
            return -1;
        }
        if (c == '"' || c == '\\') {
            v += '\\';
        }
        v += c;
    }
    v += "\"";
    *out = v;
    return 0;
}

static inline int auth_blank(char c)
{
    return c == ' ' || c == '\t';
}

int auth_scheme_token(const char *value, size_t len, const char *scheme, const char **token,
                      size_t *token_len)
{
    size_t i = 0;
    size_t n = strlen(scheme);
    while (i < len && auth_blank(value[i])) {
        i++;
    }
    // The length test comes first, so that value[i + n] exists. The blank after the scheme keeps
    // "Basically" from passing as "Basic".
    if (len - i < n + 1 || strncasecmp(value + i, scheme, n) != 0 || !auth_blank(value[i + n])) {
        return -1;
    }
    i += n + 1;
    while (i < len && auth_blank(value[i])) {
        i++;
    }
    size_t end = len;
    while (end > i && auth_blank(value[end - 1])) {
        end--;
    }
    if (end == i) {
        return -1;
    }
    *token = value + i;
    *token_len = end - i;
    return 0;
}

int auth_basic_token(const char *value, size_t len, const char **token, size_t *token_len)
{
    return auth_scheme_token(value, len, "Basic", token, token_len);
}

int auth_basic_decode(const char *token, size_t token_len, char *out, size_t size,
                      size_t *user_len)
{
    // Four characters give up to three bytes, plus the NUL: a token of 8 needs 7 bytes of room.
    // Refusing length 0 also keeps token_len - 2 below from wrapping.
    if (token_len == 0 || token_len % 4 != 0 || token_len / 4 * 3 + 1 > size) {
        return -1;
    }
    for (size_t i = 0; i < token_len; i++) {
        char c = token[i];
        int ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/' || (c == '=' && i >= token_len - 2);
        if (!ok) {
            return -1;
        }
    }
    if (token[token_len - 2] == '=' && token[token_len - 1] != '=') {
        return -1;
    }
    int n = EVP_DecodeBlock((unsigned char *) out, (const unsigned char *) token,
                            (int) token_len);
    if (n < 0) {
        return -1;
    }
    /* EVP_DecodeBlock counts the bytes the padding stands for */
    if (token[token_len - 1] == '=') {
        // "QTo=" holds the two bytes "A:", yet n is 3 before this step.
        n--;
    }
    if (token[token_len - 2] == '=') {
        n--;
    }
    out[n] = '\0';
    // The first ':' ends the user name, so a password may hold more of them.
    const char *colon = (const char *) memchr(out, ':', (size_t) n);
    if (!colon) {
        return -1;
    }
    *user_len = (size_t) (colon - out);
    return n;
}

int auth_listen_is_loopback(const char *addr)
{
    if (!addr || !*addr) {
        return 0;
    }
    if (strcasecmp(addr, "localhost") == 0) {
        return 1;
    }
    std::string a(addr);
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') {
        a = a.substr(1, a.size() - 2);
    }
    struct in_addr v4;
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    struct in6_addr v6;
    if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return 1;
        }
        // Bytes 12 to 15 of a mapped address hold the IPv4 one.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    // Other host names are not resolved and count as not loopback.
    return 0;
}
