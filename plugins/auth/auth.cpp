/* auth: the login plug-in. Paths named per virtual host in "auth.conf" are
 * answered only to a request that proves a user of the location's htpasswd
 * file, in one of three ways: the session cookie of a login made through
 * the login form (LoginPath, left with a POST to LogoutPath), HTTP Basic
 * credentials (for scripts), or an API key sent as "Authorization: Bearer
 * KEY" (auth_keys). Without one, a browser navigating is sent to the login
 * form, anything else gets 401 with a challenge. An address that keeps
 * guessing is answered 429 for a while, but only its guesses: a valid
 * session, key or already verified credential goes through.
 *
 * The check runs at stage 30 before any content plug-in (the plug-in is
 * loaded ahead of them) and before the static files. A password hash costs
 * milliseconds by design, so each worker remembers verified credentials for
 * a short time (auth_cache); the failure counter is shared (auth_limit).
 * Passwords and credentials are never logged. The server is reached only
 * through the API table. */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <openssl/crypto.h>

#include "auth_answer.h"
#include "auth_cache.h"
#include "auth_form.h"
#include "auth_keys.h"
#include "auth_limit.h"
#include "auth_match.h"
#include "auth_session.h"
#include "auth_users.h"
#include "zv_config.h"
#include "zv_http.h"
#include "zv_list.h"
#include "zv_listener.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_utils.h"
#include "zv_vhost.h"

extern "C" {
struct plugin_info _plugin_info = {
    "auth", "Login", "1.1.0", ZV_HOOK_STAGE_30
};
}

#define AUTH_DEFAULT_CACHE_SECONDS  60
#define AUTH_DEFAULT_CACHE_ENTRIES  1024
#define AUTH_DEFAULT_FAIL_LIMIT     10
#define AUTH_FAIL_WINDOW            60      /* seconds in which failures count */
#define AUTH_BLOCK_SECONDS          60
#define AUTH_LIMIT_SLOTS            4096
#define AUTH_CREDENTIAL_MAX         1024    /* decoded "user:password" bytes */
#define AUTH_DEFAULT_SESSION_IDLE   3600    /* seconds */
#define AUTH_DEFAULT_SESSION_MAX    43200   /* seconds */
#define AUTH_DEFAULT_SESSIONS       4096
#define AUTH_KEYS_FILE              "api-keys"

static struct plugin_api *auth_api;

/* Settings and tables, built by _zvp_init and read-only afterwards. */
static std::vector<struct auth_location> auth_locations;
static std::vector<struct auth_users> auth_user_files;
static time_t auth_cache_seconds = AUTH_DEFAULT_CACHE_SECONDS;
static unsigned int auth_cache_entries = AUTH_DEFAULT_CACHE_ENTRIES;
static struct auth_limit auth_failures;
static std::string auth_login_path = "/login";      /* empty: no form login */
static std::string auth_logout_path = "/logout";
static std::string auth_css_path;                   /* the login page's stylesheet */
static time_t auth_session_idle = AUTH_DEFAULT_SESSION_IDLE;
static time_t auth_session_max = AUTH_DEFAULT_SESSION_MAX;
static long auth_session_count = AUTH_DEFAULT_SESSIONS;
static struct auth_sessions auth_logins;
static std::string auth_keys_path;                  /* empty: the default file if present */
static std::vector<struct auth_key> auth_api_keys;
static int auth_tls;                                /* cookies are Secure */

static thread_local struct auth_cache *auth_worker_cache;

[[noreturn]] static void auth_fatal(const std::string &msg)
{
    auth_api->print(ZV_ERR, "Auth: %s", msg.c_str());
    exit(EXIT_FAILURE);
}

/* ------------------------------------------------------- configuration */

/* Errors found in auth.conf: each is reported with its line, and once the
 * whole file is read start-up ends with status 1 if there was any (so that
 * a configuration check lists them all). */
static int auth_conf_errors;

static void auth_conf_error(const char *file, int line, const std::string &msg)
{
    zv_config_report_error(auth_api->print, file, line, "%s", msg.c_str());
    auth_conf_errors++;
}

/* The entry's value as a whole number from min to max; -1 after the error
 * naming the line and the range. */
static long auth_number(const char *file, const struct zv_config_entry *e, long min, long max)
{
    char *end = NULL;
    errno = 0;
    long v = strtol(e->val, &end, 10);
    if (errno != 0 || end == e->val || *end != '\0' || v < min || v > max) {
        auth_conf_error(file, e->line, std::string(e->key) + " " + e->val +
                        ": allowed values are " + std::to_string(min) + " to " +
                        std::to_string(max));
        return -1;
    }
    return v;
}

/* The virtual host that has `name` among its server names, or NULL. */
static const struct host *auth_find_host(const char *name)
{
    struct zv_list *h, *a;
    zv_list_foreach(h, &auth_api->config->hosts) {
        struct host *host = zv_list_entry(h, struct host, _head);
        zv_list_foreach(a, &host->server_names) {
            struct host_alias *alias = zv_list_entry(a, struct host_alias, _head);
            if (strcasecmp(alias->name, name) == 0) {
                return host;
            }
        }
    }
    return NULL;
}

/* Index of the users file of the entry, read on first use; -1 after an
 * error. */
static int auth_users_index(const char *file, const struct zv_config_entry *e)
{
    std::string path = e->val;
    for (size_t i = 0; i < auth_user_files.size(); i++) {
        if (auth_user_files[i].path == path) {
            return (int) i;
        }
    }
    if (path.empty() || path[0] != '/') {
        auth_conf_error(file, e->line, std::string("Users ") + e->val +
                        ": an absolute path is required");
        return -1;
    }
    struct auth_users users;
    std::string err;
    if (auth_users_load(path.c_str(), &users, &err) != 0) {
        auth_conf_error(file, e->line, "Users: " + err);
        return -1;
    }
    auth_user_files.push_back(std::move(users));
    return (int) auth_user_files.size() - 1;
}

static void auth_read_settings(const char *file, struct zv_config_section *s, int *allow_plain)
{
    struct zv_list *curr;
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        long v;
        if (strcasecmp(e->key, "AllowPlainHTTP") == 0) {
            if (strcasecmp(e->val, "on") == 0) {
                *allow_plain = 1;
            }
            else if (strcasecmp(e->val, "off") == 0) {
                *allow_plain = 0;
            }
            else {
                auth_conf_error(file, e->line, std::string(e->key) + " " + e->val +
                                ": allowed values are on and off");
            }
        }
        else if (strcasecmp(e->key, "CacheSeconds") == 0) {
            if ((v = auth_number(file, e, 0, 3600)) >= 0) {
                auth_cache_seconds = v;
            }
        }
        else if (strcasecmp(e->key, "CacheEntries") == 0) {
            if ((v = auth_number(file, e, 4, 1 << 20)) >= 0) {
                auth_cache_entries = (unsigned int) v;
            }
        }
        else if (strcasecmp(e->key, "FailLimit") == 0) {
            if ((v = auth_number(file, e, 0, 100000)) >= 0) {
                auth_failures.limit = (int) v;
            }
        }
        else if (strcasecmp(e->key, "LoginPath") == 0 || strcasecmp(e->key, "LogoutPath") == 0) {
            int login = strcasecmp(e->key, "LoginPath") == 0;
            std::string val = e->val;
            if (login && strcasecmp(e->val, "off") == 0) {
                val.clear();
            }
            else if (!auth_next_ok(val) || val.find('?') != std::string::npos) {
                auth_conf_error(file, e->line, std::string(e->key) + " " + e->val +
                                ": a path beginning with '/' is required" +
                                (login ? " (or off)" : ""));
                continue;
            }
            (login ? auth_login_path : auth_logout_path) = val;
        }
        else if (strcasecmp(e->key, "SessionIdleSeconds") == 0) {
            if ((v = auth_number(file, e, 1, 31 * 86400)) >= 0) {
                auth_session_idle = v;
            }
        }
        else if (strcasecmp(e->key, "SessionMaxSeconds") == 0) {
            if ((v = auth_number(file, e, 1, 366 * 86400)) >= 0) {
                auth_session_max = v;
            }
        }
        else if (strcasecmp(e->key, "Sessions") == 0) {
            if ((v = auth_number(file, e, 1, 1 << 20)) >= 0) {
                auth_session_count = v;
            }
        }
        else if (strcasecmp(e->key, "ApiKeys") == 0) {
            if (e->val[0] != '/') {
                auth_conf_error(file, e->line, std::string("ApiKeys ") + e->val +
                                ": an absolute path is required");
                continue;
            }
            auth_keys_path = e->val;
        }
        else {
            zv_config_report_unknown_key(auth_api->print, file, s, e);
        }
    }
}

static void auth_read_location(const char *file, struct zv_config_section *s)
{
    static const char *const names[] = { "Host", "Path", "Realm", "Users" };
    struct zv_config_entry *found[4] = { NULL, NULL, NULL, NULL };
    struct zv_list *curr;
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        int slot = -1;
        for (int i = 0; i < 4 && slot < 0; i++) {
            if (strcasecmp(e->key, names[i]) == 0) {
                slot = i;
            }
        }
        if (slot < 0) {
            zv_config_report_unknown_key(auth_api->print, file, s, e);
        }
        else if (!found[slot]) {
            found[slot] = e;
        }
    }
    std::string missing;
    for (int i = 0; i < 4; i++) {
        if (!found[i]) {
            missing += std::string(missing.empty() ? "" : ", ") + names[i];
        }
    }
    if (!missing.empty()) {
        auth_conf_error(file, s->line, "section [LOCATION] needs Host, Path, Realm and Users; "
                        "missing: " + missing);
        return;
    }
    struct zv_config_entry *host = found[0], *path = found[1], *realm = found[2];

    int errors = auth_conf_errors;
    struct auth_location loc;
    if (strcmp(host->val, "*") == 0) {
        loc.host = NULL;
    }
    else if (!(loc.host = auth_find_host(host->val))) {
        auth_conf_error(file, host->line, std::string("Host ") + host->val +
                        ": allowed values are a Servername of a virtual host, or *");
    }
    if (path->val[0] != '/') {
        auth_conf_error(file, path->line, std::string("Path ") + path->val +
                        ": a path beginning with '/' is required");
    }
    loc.realm = realm->val;
    if (auth_challenge(loc.realm, &loc.challenge) != 0) {
        auth_conf_error(file, realm->line, "Realm holds a control character");
    }
    loc.users = auth_users_index(file, found[3]);
    if (auth_conf_errors > errors) {
        return;
    }
    std::vector<char> norm(strlen(path->val) + 1);
    int n = auth_path_normalise(path->val, strlen(path->val), norm.data(), norm.size());
    loc.path.assign(norm.data(), (size_t) n);
    auth_locations.push_back(std::move(loc));
}

/* Basic credentials travel in the clear: protecting anything over plain
 * TCP on an address others can reach must be asked for explicitly. */
static void auth_check_transport(const char *file, int allow_plain)
{
    struct server_config *c = auth_api->config;
    const char *layer = c->transport_layer ? c->transport_layer : "";
    if (allow_plain) {
        return;
    }
    if (c->listener_lines) {
        /* A plain listener others can reach is fine only when every host
         * sends its requests on to https before anything else runs. */
        int all_redirect = 1;
        struct zv_list *it;
        zv_list_foreach(it, &c->hosts) {
            struct host *h = zv_list_entry(it, struct host, _head);
            if (!h->redirect_https) {
                all_redirect = 0;
            }
        }
        for (int i = 0; i < c->nlisteners; i++) {
            const struct zv_listener *l = &c->listeners[i];
            if (l->secure || auth_listen_is_loopback(l->address) || all_redirect) {
                continue;
            }
            auth_conf_error(file, 0, std::string("refusing to protect paths with passwords "
                            "sent in the clear: the listener ") + l->address + ":" +
                            std::to_string(l->port) + " is plain '" + l->transport_layer +
                            "' on an address others can reach. Make it tls, listen on a "
                            "loopback address, set RedirectHTTPS on in every host, or set "
                            "AllowPlainHTTP on in section AUTH of " + file);
            return;
        }
        return;
    }
    if (strcmp(layer, "tls") == 0 || auth_listen_is_loopback(c->listen_addr)) {
        return;
    }
    auth_conf_error(file, 0, std::string("refusing to protect paths with passwords sent in "
                    "the clear: TransportLayer is '") + layer + "' and Listen is '" +
                    (c->listen_addr && *c->listen_addr ? c->listen_addr : "(every address)") +
                    "'. Use TransportLayer tls, listen on a loopback address, or set "
                    "AllowPlainHTTP on in section AUTH of " + file);
}

extern "C" int _zvp_init(struct plugin_api **api, char *confdir)
{
    auth_api = *api;
    auth_answer_init(auth_api);
    auth_failures.limit = AUTH_DEFAULT_FAIL_LIMIT;
    auth_conf_errors = 0;

    size_t dirlen = strlen(confdir);
    std::string file = std::string(confdir) +
                       ((dirlen > 0 && confdir[dirlen - 1] == '/') ? "" : "/") + "auth.conf";
    struct zv_config *conf = auth_api->config_create(file.c_str());
    if (!conf) {
        auth_api->print(ZV_INFO, "Auth: no %s, no path is protected", file.c_str());
        return -1;
    }

    int allow_plain = 0;
    int settings_read = 0;
    struct zv_list *curr;
    zv_list_foreach(curr, &conf->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, "AUTH") == 0 && !settings_read) {
            auth_read_settings(file.c_str(), s, &allow_plain);
            settings_read = 1;
        }
        else if (strcasecmp(s->name, "LOCATION") == 0) {
            auth_read_location(file.c_str(), s);
        }
        else if (strcasecmp(s->name, "AUTH") == 0) {
            auth_api->print(ZV_WARN, "File %s, line %i: section [AUTH] again is ignored: "
                            "only the first one is read", file.c_str(), s->line);
        }
        else {
            zv_config_report_unknown_section(auth_api->print, file.c_str(), s);
        }
    }
    auth_api->config_free(conf);
    if (auth_conf_errors > 0) {
        auth_fatal(file + " has errors");
    }

    if (auth_locations.empty()) {
        /* nothing to protect: stay out of every request */
        auth_api->print(ZV_INFO, "Auth: no LOCATION in %s, no path is protected",
                        file.c_str());
        return -1;
    }
    auth_check_transport(file.c_str(), allow_plain);
    /* the keys file named, else the one beside auth.conf when it is there */
    std::string keys = auth_keys_path;
    int keys_named = !keys.empty();
    if (!keys_named) {
        keys = std::string(confdir) + ((dirlen > 0 && confdir[dirlen - 1] == '/') ? "" : "/") +
               AUTH_KEYS_FILE;
    }
    std::string err;
    if ((keys_named || access(keys.c_str(), F_OK) == 0) &&
        auth_keys_load(keys.c_str(), &auth_api_keys, &err) != 0) {
        auth_conf_error(file.c_str(), 0, "ApiKeys: " + err);
    }
    if (auth_conf_errors > 0) {
        auth_fatal(file + " has errors");
    }
    auth_tls = auth_api->config->transport_layer &&
               strcmp(auth_api->config->transport_layer, "tls") == 0;
    auth_css_path = auth_login_path.empty() ? "" : auth_login_path + ".css";
    auth_sessions_init(&auth_logins, auth_session_idle, auth_session_max,
                       (size_t) auth_session_count);
    if (auth_limit_init(&auth_failures, AUTH_LIMIT_SLOTS, auth_failures.limit,
                        AUTH_FAIL_WINDOW, AUTH_BLOCK_SECONDS) != 0) {
        auth_fatal("out of memory");
    }
    auth_api->print(ZV_INFO, "Auth: %zu protected location(s), %zu users file(s), %zu API "
                    "key(s), login form %s", auth_locations.size(), auth_user_files.size(),
                    auth_api_keys.size(),
                    auth_login_path.empty() ? "off" : auth_login_path.c_str());
    return 0;
}

extern "C" int _zvp_exit(void)
{
    return 0;
}

extern "C" int _zvp_core_thctx(void)
{
    if (!auth_worker_cache) {
        auto *c = (struct auth_cache *) calloc(1, sizeof(struct auth_cache));
        if (c && auth_cache_init(c, auth_cache_entries, auth_cache_seconds) == 0) {
            auth_worker_cache = c;
        }
        else {
            free(c);
        }
    }
    return 0;
}

/* ------------------------------------------------------- requests */

/* The client's address as text (IPv4-mapped peers in dotted form). */
static void auth_peer(int socket, char *out, size_t size)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    out[0] = '\0';
    if (auth_api->socket_peer(socket, &ss, &len) != 0) {
        return;
    }
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &((struct sockaddr_in *) &ss)->sin_addr, out, size);
    }
    else if (ss.ss_family == AF_INET6) {
        struct in6_addr *a = &((struct sockaddr_in6 *) &ss)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a)) {
            inet_ntop(AF_INET, &a->s6_addr[12], out, size);
        }
        else {
            inet_ntop(AF_INET6, a, out, size);
        }
    }
}

static int auth_too_many(struct client_session *cs, struct session_request *sr, time_t left)
{
    auth_row("Retry-After: " + std::to_string((long) left));
    return auth_fail(cs, sr, 429, "Too Many Requests",
                     "Too many failed logins from your address; try again later.");
}

/* The request's own path and query as sent, to come back to after the
 * login; "/" when it is no plain local path. */
static std::string auth_request_target(struct session_request *sr)
{
    std::string target(sr->uri.data, sr->uri.len);
    if (sr->query_string.len > 0) {
        target += "?" + std::string(sr->query_string.data, sr->query_string.len);
    }
    return auth_next_ok(target) ? target : "/";
}

/* No valid login came with the request. A browser navigating is sent to
 * the login form; the page's own requests from a browser get a challenge
 * that makes the browser ask nothing (the page shows its own login);
 * anything else gets the Basic challenge. */
static int auth_refuse(struct client_session *cs, struct session_request *sr,
                       const struct auth_location *loc)
{
    std::string mode = auth_header_text(sr, "Sec-Fetch-Mode:");
    if (!auth_login_path.empty() && !mode.empty()) {
        if (mode == "navigate" &&
            (sr->method == ZV_HTTP_METHOD_GET || sr->method == ZV_HTTP_METHOD_HEAD)) {
            auth_row("Location: " + auth_login_path + "?next=" +
                                auth_url_encode(auth_request_target(sr)));
            auth_row("Cache-Control: no-store");
            return auth_send(cs, sr, 303, auth_type_html, "");
        }
        size_t realm = loc->challenge.find(" realm=");
        auth_row("WWW-Authenticate: Bearer" +
                            (realm == std::string::npos ? "" : loc->challenge.substr(realm)));
        return auth_fail(cs, sr, 401, "Unauthorized", "The login has ended; log in again.");
    }
    auth_row(loc->challenge);
    return auth_fail(cs, sr, 401, "Unauthorized", "This page needs a user name and a password.");
}

/* Notes the user of a checked login on the request, for the access log and
 * the CGI environment (a name longer than the field is left out rather than
 * cut). */
static void auth_note(struct session_request *sr, const char *user, size_t len)
{
    if (len < sizeof(sr->auth_user)) {
        memcpy(sr->auth_user, user, len);
        sr->auth_user[len] = '\0';
    }
}

/* 1 when the Basic credential `token` was verified lately by this worker. */
static int auth_basic_cached(const struct auth_location *loc, struct session_request *sr,
                             const char *token, size_t token_len, time_t now)
{
    if (!auth_worker_cache) {
        return 0;
    }
    unsigned char key[AUTH_CACHE_KEY_LEN];
    auth_cache_key(loc->users, token, token_len, key);
    if (!auth_cache_lookup(auth_worker_cache, key, now)) {
        return 0;
    }
    char plain[AUTH_CREDENTIAL_MAX];
    size_t user_len = 0;
    if (auth_basic_decode(token, token_len, plain, sizeof(plain), &user_len) >= 0) {
        auth_note(sr, plain, user_len);
    }
    OPENSSL_cleanse(plain, sizeof(plain));
    return 1;
}

/* 1 when the Basic credential `token` holds a user and password of the
 * location's users file (the slow check); it is then cached. */
static int auth_basic_verify(const struct auth_location *loc, struct session_request *sr,
                             const char *token, size_t token_len, time_t now)
{
    char plain[AUTH_CREDENTIAL_MAX];
    size_t user_len = 0;
    int n = auth_basic_decode(token, token_len, plain, sizeof(plain), &user_len);
    int ok = 0;
    if (n >= 0) {
        ok = auth_users_verify(&auth_user_files[loc->users], plain, user_len,
                               plain + user_len + 1, (size_t) n - user_len - 1);
    }
    if (ok) {
        auth_note(sr, plain, user_len);
    }
    OPENSSL_cleanse(plain, sizeof(plain));
    if (ok && auth_worker_cache && auth_cache_seconds > 0) {
        unsigned char key[AUTH_CACHE_KEY_LEN];
        auth_cache_key(loc->users, token, token_len, key);
        auth_cache_store(auth_worker_cache, key, now);
    }
    return ok;
}

/* 1 when the request carries the cookie of a live session of the
 * location's users file; its user is then noted. */
static int auth_session_ok(const struct auth_location *loc, struct session_request *sr,
                           time_t now)
{
    const char *value, *id;
    size_t len, id_len;
    if (auth_header(sr, "Cookie:", &value, &len) != 0 ||
        auth_cookie_find(value, len, AUTH_COOKIE_NAME, &id, &id_len) != 0) {
        return 0;
    }
    return auth_session_check(&auth_logins, id, id_len, loc->users, now, sr->auth_user,
                              sizeof(sr->auth_user));
}

/* Seconds the client's address stays refused; fills `addr` when it had to
 * be found out. */
static time_t auth_blocked(struct client_session *cs, char *addr, size_t size, time_t now)
{
    if (!auth_limit_active(&auth_failures, now)) {
        return 0;
    }
    if (addr[0] == '\0') {
        auth_peer(cs->socket, addr, size);
    }
    return auth_limit_blocked(&auth_failures, addr, now);
}

static void auth_count_failure(struct client_session *cs, char *addr, size_t size, time_t now)
{
    if (addr[0] == '\0') {
        auth_peer(cs->socket, addr, size);
    }
    if (auth_limit_fail(&auth_failures, addr, now)) {
        auth_api->print(ZV_WARN, "Auth: %s refused for %d seconds after %d failed logins",
                        addr, AUTH_BLOCK_SECONDS, auth_failures.limit);
    }
}

/* 1 when the request's Origin, if it sent one, is this very site: a login
 * or logout posted from another site's page is refused. */
static int auth_same_origin(struct session_request *sr)
{
    std::string origin = auth_header_text(sr, "Origin:");
    if (origin.empty()) {
        return 1;
    }
    size_t at = origin.find("://");
    std::string host = auth_header_text(sr, "Host:");
    return at != std::string::npos && !host.empty() &&
           strcasecmp(origin.substr(at + 3).c_str(), host.c_str()) == 0;
}

/* The location a login for the path `next` is checked against on the
 * request's host: the one protecting it, else the one protecting "/". */
static const struct auth_location *auth_login_location(struct session_request *sr,
                                                       const std::string &next)
{
    std::string path = next.substr(0, next.find('?'));
    std::vector<char> norm(path.size() + 2);
    int n = auth_path_normalise(path.data(), path.size(), norm.data(), norm.size());
    const struct auth_location *loc = n < 0 ? NULL
        : auth_location_match(auth_locations, sr->host_conf, norm.data(), (size_t) n);
    return loc ? loc : auth_location_match(auth_locations, sr->host_conf, "/", 1);
}

static std::string auth_cookie(const std::string &value, long max_age)
{
    return std::string("Set-Cookie: ") + AUTH_COOKIE_NAME + "=" + value + "; Path=/; HttpOnly; "
           "SameSite=Strict; Max-Age=" + std::to_string(max_age) + (auth_tls ? "; Secure" : "");
}

/* The login form's own header lines: never cached, never framed by
 * another site (a framed form invites clicks the user does not see). */
static void auth_page_rows(void)
{
    auth_row("Cache-Control: no-store");
    auth_row("Content-Security-Policy: frame-ancestors 'none'");
}

static int auth_login_form(struct client_session *cs, struct session_request *sr, int status,
                           const struct auth_location *loc, const std::string &user,
                           const std::string &next, const std::string &message)
{
    auth_page_rows();
    std::string realm = loc ? loc->realm : "Login";
    return auth_send(cs, sr, status, auth_type_html,
                     auth_login_page(realm, auth_login_path, auth_css_path, user, next, message));
}

static int auth_login(struct client_session *cs, struct session_request *sr, time_t now)
{
    int json = auth_wants_json(sr);
    if (sr->method == ZV_HTTP_METHOD_GET || sr->method == ZV_HTTP_METHOD_HEAD) {
        std::string next;
        if (auth_form_field(sr->query_string.data, sr->query_string.len, "next", &next) != 0 ||
            !auth_next_ok(next)) {
            next = "/";
        }
        return auth_login_form(cs, sr, 200, auth_login_location(sr, next), "", next, "");
    }
    if (sr->method != ZV_HTTP_METHOD_POST) {
        auth_row("Allow: GET, HEAD, POST");
        return auth_fail(cs, sr, 405, "Method Not Allowed", "Log in with GET or POST.");
    }
    if (!auth_same_origin(sr)) {
        return auth_fail(cs, sr, 403, "Forbidden", "A login from another site is refused.");
    }
    std::string user, password, next;
    const char *body = sr->data.data ? sr->data.data : "";
    size_t body_len = sr->data.data ? sr->data.len : 0;
    if (auth_form_field(body, body_len, "next", &next) != 0 || !auth_next_ok(next)) {
        next = "/";
    }
    const struct auth_location *loc = auth_login_location(sr, next);
    if (!loc) {
        return auth_fail(cs, sr, 403, "Forbidden", "Nothing on this site needs a login.");
    }
    if (auth_form_field(body, body_len, "user", &user) != 0 ||
        auth_form_field(body, body_len, "password", &password) != 0) {
        if (json) {
            return auth_fail(cs, sr, 400, "Bad Request",
                             "the form fields user and password are required");
        }
        return auth_login_form(cs, sr, 400, loc, user, next, "Give a user name and a password.");
    }
    char addr[INET6_ADDRSTRLEN] = "";
    time_t left = auth_blocked(cs, addr, sizeof(addr), now);
    int ok = 0;
    if (left == 0) {
        ok = auth_users_verify(&auth_user_files[loc->users], user.data(), user.size(),
                               password.data(), password.size());
    }
    OPENSSL_cleanse(password.data(), password.size());
    if (left > 0) {
        auth_row("Retry-After: " + std::to_string((long) left));
        if (json) {
            return auth_fail(cs, sr, 429, "Too Many Requests",
                             "Too many failed logins from your address; try again later.");
        }
        return auth_login_form(cs, sr, 429, loc, user, next,
                               "Too many failed logins from your address; try again in " +
                               std::to_string((long) left) + " s.");
    }
    if (!ok) {
        auth_count_failure(cs, addr, sizeof(addr), now);
        if (json) {
            return auth_fail(cs, sr, 401, "Unauthorized", "wrong user name or password");
        }
        return auth_login_form(cs, sr, 401, loc, user, next, "Wrong user name or password.");
    }
    char id[AUTH_SESSION_ID_TEXT + 1];
    if (auth_session_start(&auth_logins, user, loc->users, now, id) != 0) {
        auth_api->print(ZV_ERR, "Auth: no random session id could be made");
        return auth_fail(cs, sr, 500, "Internal Server Error", "The login could not be kept.");
    }
    auth_row(auth_cookie(id, (long) auth_session_max));
    OPENSSL_cleanse(id, sizeof(id));
    auth_row("Cache-Control: no-store");
    if (json) {
        return auth_send(cs, sr, 200, auth_type_json,
                         "{\"ok\":true,\"user\":" + auth_json_string(user) + "}\n");
    }
    auth_row("Location: " + next);
    return auth_send(cs, sr, 303, auth_type_html, "");
}

static int auth_logout(struct client_session *cs, struct session_request *sr)
{
    if (sr->method != ZV_HTTP_METHOD_POST) {
        auth_row("Allow: POST");
        return auth_fail(cs, sr, 405, "Method Not Allowed", "Log out with a POST.");
    }
    if (!auth_same_origin(sr)) {
        return auth_fail(cs, sr, 403, "Forbidden", "A logout from another site is refused.");
    }
    const char *value, *id;
    size_t len, id_len;
    if (auth_header(sr, "Cookie:", &value, &len) == 0 &&
        auth_cookie_find(value, len, AUTH_COOKIE_NAME, &id, &id_len) == 0) {
        auth_session_end(&auth_logins, id, id_len);
    }
    auth_row(auth_cookie("", 0));
    auth_row("Cache-Control: no-store");
    if (auth_wants_json(sr)) {
        return auth_send(cs, sr, 200, auth_type_json, "{\"ok\":true}\n");
    }
    auth_row("Location: " + (auth_login_path.empty() ? "/" : auth_login_path));
    return auth_send(cs, sr, 303, auth_type_html, "");
}

/* 1 when some location protects paths of the request's host. */
static int auth_host_protected(struct session_request *sr)
{
    for (const struct auth_location &l : auth_locations) {
        if (!l.host || l.host == sr->host_conf) {
            return 1;
        }
    }
    return 0;
}

/* An API key: a known one is the login of the key's name ("key:NAME"); a
 * read-only one may only read. */
static int auth_bearer(struct client_session *cs, struct session_request *sr,
                       const struct auth_location *loc, const char *token, size_t token_len,
                       char *addr, size_t size, time_t now)
{
    const struct auth_key *key = auth_keys_find(auth_api_keys, token, token_len);
    if (!key) {
        time_t left = auth_blocked(cs, addr, size, now);
        if (left > 0) {
            return auth_too_many(cs, sr, left);
        }
        auth_count_failure(cs, addr, size, now);
        return auth_refuse(cs, sr, loc);
    }
    if (key->read_only && sr->method != ZV_HTTP_METHOD_GET && sr->method != ZV_HTTP_METHOD_HEAD) {
        return auth_fail(cs, sr, 403, "Forbidden",
                         "The API key " + key->name + " may only read (GET and HEAD).");
    }
    std::string user = "key:" + key->name;
    auth_note(sr, user.data(), user.size());
    return ZV_PLUGIN_RET_DECLINED;
}

extern "C" int _zvp_stage_30(struct plugin *p, struct client_session *cs,
                             struct session_request *sr)
{
    (void) p;
    char small[1024];
    std::vector<char> large;
    char *path = small;
    size_t size = sizeof(small);
    if (sr->uri_processed.len + 1 > size) {
        large.resize(sr->uri_processed.len + 1);
        path = large.data();
        size = large.size();
    }
    int n = auth_path_normalise(sr->uri_processed.data, sr->uri_processed.len, path, size);
    if (n < 0) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    time_t now = auth_api->time_now_unix();
    if (!auth_login_path.empty() && auth_host_protected(sr)) {
        if (auth_login_path.compare(0, std::string::npos, path, (size_t) n) == 0) {
            return auth_login(cs, sr, now);
        }
        if (auth_css_path.compare(0, std::string::npos, path, (size_t) n) == 0) {
            auth_row("Cache-Control: max-age=3600");
            return auth_send(cs, sr, 200, "text/css\r\n", auth_login_css);
        }
        if (auth_logout_path.compare(0, std::string::npos, path, (size_t) n) == 0) {
            return auth_logout(cs, sr);
        }
    }
    const struct auth_location *loc = auth_location_match(auth_locations, sr->host_conf,
                                                          path, (size_t) n);
    if (!loc) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    if (!auth_worker_cache) {
        _zvp_core_thctx();
    }

    /* A session or a key cannot be guessed: they pass whatever the limiter
     * says. So does a credential this worker verified lately, so that an
     * operator logged in before a block from a shared address keeps going.
     * Only a password not yet verified waits out a block: checking it then
     * would tell a guesser whether it was right. */
    if (!auth_login_path.empty() && auth_session_ok(loc, sr, now)) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    const char *value, *token;
    size_t len, token_len;
    if (auth_header(sr, "Authorization:", &value, &len) != 0) {
        return auth_refuse(cs, sr, loc);
    }
    /* the address costs a system call: only taken when it matters */
    char addr[INET6_ADDRSTRLEN] = "";
    if (auth_scheme_token(value, len, "Bearer", &token, &token_len) == 0) {
        return auth_bearer(cs, sr, loc, token, token_len, addr, sizeof(addr), now);
    }
    int basic = auth_basic_token(value, len, &token, &token_len) == 0;
    if (basic && auth_basic_cached(loc, sr, token, token_len, now)) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    time_t left = auth_blocked(cs, addr, sizeof(addr), now);
    if (left > 0) {
        return auth_too_many(cs, sr, left);
    }
    if (basic && auth_basic_verify(loc, sr, token, token_len, now)) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    auth_count_failure(cs, addr, sizeof(addr), now);
    return auth_refuse(cs, sr, loc);
}
