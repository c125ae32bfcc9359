/* auth: the HTTP Basic authentication plug-in. Paths named per virtual host
 * in "auth.conf" are answered 401 with a WWW-Authenticate challenge unless
 * the request carries the user name and password of a user of the
 * location's htpasswd file; an address that keeps failing is answered 429
 * for a while.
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
#include <vector>
#include <openssl/crypto.h>

#include "auth_cache.h"
#include "auth_limit.h"
#include "auth_match.h"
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
    "auth", "Basic authentication", "1.0.0", ZV_HOOK_STAGE_30
};
}

#define AUTH_DEFAULT_CACHE_SECONDS  60
#define AUTH_DEFAULT_CACHE_ENTRIES  1024
#define AUTH_DEFAULT_FAIL_LIMIT     10
#define AUTH_FAIL_WINDOW            60      /* seconds in which failures count */
#define AUTH_BLOCK_SECONDS          60
#define AUTH_LIMIT_SLOTS            4096
#define AUTH_CREDENTIAL_MAX         1024    /* decoded "user:password" bytes */

static struct plugin_api *auth_api;

/* Settings and tables, built by _zvp_init and read-only afterwards. */
static std::vector<struct auth_location> auth_locations;
static std::vector<struct auth_users> auth_user_files;
static time_t auth_cache_seconds = AUTH_DEFAULT_CACHE_SECONDS;
static unsigned int auth_cache_entries = AUTH_DEFAULT_CACHE_ENTRIES;
static struct auth_limit auth_failures;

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
    if (auth_conf_errors > 0) {
        auth_fatal(file + " has errors");
    }
    if (auth_limit_init(&auth_failures, AUTH_LIMIT_SLOTS, auth_failures.limit,
                        AUTH_FAIL_WINDOW, AUTH_BLOCK_SECONDS) != 0) {
        auth_fatal("out of memory");
    }
    auth_api->print(ZV_INFO, "Auth: %zu protected location(s), %zu users file(s)",
                    auth_locations.size(), auth_user_files.size());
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

/* The value of the request's Authorization line, looked up without marking
 * the line as taken (other plug-ins and the access log may want it too). */
static int auth_header(struct session_request *sr, const char **value, size_t *len)
{
    static const char name[] = "Authorization:";
    const size_t n = sizeof(name) - 1;
    for (int i = 0; i < sr->headers_toc.length; i++) {
        struct header_toc_row *row = &sr->headers_toc.rows[i];
        if (row->end - row->init > (long) n && strncasecmp(row->init, name, n) == 0) {
            *value = row->init + n;
            *len = (size_t) (row->end - row->init - (long) n);
            return 0;
        }
    }
    return -1;
}

/* Answers the request itself with the core's page layout and the given
 * extra header lines (each without line end, living until the answer is
 * out). */
static int auth_answer(struct client_session *cs, struct session_request *sr, int status,
                       const char *title, const char *message, const char *row1,
                       const char *row2)
{
    static const char too_many[] = "HTTP/1.1 429 Too Many Requests\r\n";
    struct response_headers *sh = &sr->headers;

    if (status == 429) {
        sh->status = ZV_CUSTOM_STATUS;
        sh->custom_status = zv_ptr_t{ (char *) too_many, (uint32_t) (sizeof(too_many) - 1) };
    }
    else {
        auth_api->header_set_http_status(sr, status);
    }
    const char *signature = sr->host_conf && sr->host_conf->host_signature
                                ? sr->host_conf->host_signature : "";
    char *page = NULL;
    long len = auth_api->default_page(&page, title,
                                      zv_ptr_t{ (char *) message, (uint32_t) strlen(message) },
                                      signature);
    if (len < 0) {
        len = 0;
    }

    sh->cgi = 0;
    sh->transfer_encoding = ZV_HEADER_TE_NONE;
    sh->ranges[0] = -1;
    sh->ranges[1] = -1;
    sh->last_modified = -1;
    if (sh->location) {
        auth_api->mem_free(sh->location);
        sh->location = NULL;
    }
    sh->pconnections_left = auth_api->config->max_keep_alive_request - cs->counter_connections;
    sh->content_length = len;
    sh->content_type = zv_ptr_t{ (char *) "text/html\r\n", 11 };
    if (row1) {
        auth_api->header_add(sr, (char *) row1, (int) strlen(row1));
    }
    if (row2) {
        auth_api->header_add(sr, (char *) row2, (int) strlen(row2));
    }
    auth_api->header_send(cs->socket, cs, sr);
    if (sr->method != ZV_HTTP_METHOD_HEAD && len > 0) {
        auth_api->socket_send(cs->socket, page, (size_t) len);
    }
    auth_api->mem_free(page);
    return ZV_PLUGIN_RET_DONE;
}

static int auth_refuse(struct client_session *cs, struct session_request *sr,
                       const struct auth_location *loc)
{
    return auth_answer(cs, sr, 401, "Unauthorized",
                       "This page needs a user name and a password.",
                       loc->challenge.c_str(), NULL);
}

/* Records the user of a credential that was found valid on the request,
 * for the access log and the CGI environment (a name longer than the
 * field is left out rather than cut). */
static void auth_note_user(struct session_request *sr, const char *token, size_t token_len)
{
    char plain[AUTH_CREDENTIAL_MAX];
    size_t user_len = 0;
    int n = auth_basic_decode(token, token_len, plain, sizeof(plain), &user_len);
    if (n >= 0 && user_len < sizeof(sr->auth_user)) {
        memcpy(sr->auth_user, plain, user_len);
        sr->auth_user[user_len] = '\0';
    }
    OPENSSL_cleanse(plain, sizeof(plain));
}

/* 1 when the credential of the Authorization value is valid for `loc`;
 * its user is then noted on the request. */
static int auth_credential_ok(const struct auth_location *loc, struct session_request *sr,
                              const char *value, size_t len, time_t now)
{
    const char *token;
    size_t token_len;
    if (auth_basic_token(value, len, &token, &token_len) != 0) {
        return 0;
    }
    unsigned char key[AUTH_CACHE_KEY_LEN];
    if (auth_worker_cache) {
        auth_cache_key(loc->users, token, token_len, key);
        if (auth_cache_lookup(auth_worker_cache, key, now)) {
            auth_note_user(sr, token, token_len);
            return 1;
        }
    }
    char plain[AUTH_CREDENTIAL_MAX];
    size_t user_len = 0;
    int n = auth_basic_decode(token, token_len, plain, sizeof(plain), &user_len);
    int ok = 0;
    if (n >= 0) {
        ok = auth_users_verify(&auth_user_files[loc->users], plain, user_len,
                               plain + user_len + 1, (size_t) n - user_len - 1);
    }
    if (ok && user_len < sizeof(sr->auth_user)) {
        memcpy(sr->auth_user, plain, user_len);
        sr->auth_user[user_len] = '\0';
    }
    OPENSSL_cleanse(plain, sizeof(plain));
    if (ok && auth_worker_cache && auth_cache_seconds > 0) {
        auth_cache_store(auth_worker_cache, key, now);
    }
    return ok;
}

extern "C" int _zvp_stage_30(struct plugin *p, struct client_session *cs,
                             struct session_request *sr)
{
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
    const struct auth_location *loc = auth_location_match(auth_locations, sr->host_conf,
                                                          path, (size_t) n);
    if (!loc) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    if (!auth_worker_cache) {
        _zvp_core_thctx();
    }

    time_t now = auth_api->time_now_unix();
    /* the address costs a system call: only taken when it matters */
    char addr[INET6_ADDRSTRLEN] = "";
    time_t left = 0;
    if (auth_limit_active(&auth_failures, now)) {
        auth_peer(cs->socket, addr, sizeof(addr));
        left = auth_limit_blocked(&auth_failures, addr, now);
    }
    if (left > 0) {
        static thread_local char retry[40];
        snprintf(retry, sizeof(retry), "Retry-After: %ld", (long) left);
        return auth_answer(cs, sr, 429, "Too Many Requests",
                           "Too many failed logins from your address; try again later.",
                           retry, NULL);
    }

    const char *value;
    size_t len;
    if (auth_header(sr, &value, &len) != 0) {
        return auth_refuse(cs, sr, loc);
    }
    if (auth_credential_ok(loc, sr, value, len, now)) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    if (addr[0] == '\0') {
        auth_peer(cs->socket, addr, sizeof(addr));
    }
    if (auth_limit_fail(&auth_failures, addr, now)) {
        auth_api->print(ZV_WARN, "Auth: %s refused for %d seconds after %d failed logins",
                        addr, AUTH_BLOCK_SECONDS, auth_failures.limit);
    }
    return auth_refuse(cs, sr, loc);
}
