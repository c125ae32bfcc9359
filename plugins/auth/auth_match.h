/* auth_match: the pieces of the authentication check that only look at
 * text, free of the server: which protected location a request falls in,
 * the Basic credentials of an Authorization value, the challenge line, and
 * whether a listen address is a loopback one. */
#ifndef AUTH_MATCH_H
#define AUTH_MATCH_H

#include <cstddef>
#include <string>
#include <vector>

/* One protected path prefix of one virtual host (or of every host). */
struct auth_location {
    const void *host;           /* the virtual host record; NULL: every host */
    std::string path;           /* prefix of the normalised request path */
    std::string realm;
    std::string challenge;      /* "WWW-Authenticate: Basic realm=..." without line end */
    int users;                  /* index of its users file */
};

/* Writes the decoded request path `in` (`len` bytes) to `out` with runs of
 * '/' folded into one and "/." segments dropped, so that a path cannot
 * step around a protected prefix by spelling. Returns the length written,
 * or -1 when it does not fit `size` bytes (NUL included). */
int auth_path_normalise(const char *in, size_t len, char *out, size_t size);

/* The location protecting the normalised path `path` on virtual host
 * `host`: among the locations whose prefix starts the path, one naming the
 * host before one for every host, and the longest prefix first. NULL when
 * the path is not protected. */
const struct auth_location *auth_location_match(const std::vector<struct auth_location> &locs,
                                                const void *host, const char *path,
                                                size_t len);

/* The challenge header line for a realm, with '"' and '\' escaped. Returns
 * 0, or -1 when the realm holds a control byte. */
int auth_challenge(const std::string &realm, std::string *out);

/* Takes the credential out of an Authorization value ("Basic <base64>",
 * the scheme in any letter case, blanks around). Returns 0 with the
 * base64 text in *token and *token_len, or -1 when it is not Basic. */
int auth_basic_token(const char *value, size_t len, const char **token, size_t *token_len);

/* The same for any scheme ("Bearer" for API keys). */
int auth_scheme_token(const char *value, size_t len, const char *scheme, const char **token,
                      size_t *token_len);

/* Decodes a Basic credential into `out` ("user:password" and a NUL)
 * and sets *user_len to the length of the user part. Returns the decoded
 * length, or -1 for bad base64, no ':' or no room in `size` bytes. */
int auth_basic_decode(const char *token, size_t token_len, char *out, size_t size,
                      size_t *user_len);

/* 1 when the listen address text names only loopback addresses
 * (127.0.0.0/8, ::1, ::ffff:127.x.x.x, "localhost"), else 0 (also for an
 * empty address, which listens on every interface). */
int auth_listen_is_loopback(const char *addr);

#endif
