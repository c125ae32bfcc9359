/* fcgi_config: reader of fastcgi.conf through the server's configuration
 * reader. Sections may repeat: every FASTCGI_SERVER and FASTCGI_LOCATION
 * section describes one server or location, in file order. */
#include "fcgi_config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <sys/un.h>

#include "fcgi_log.h"
#include "zv_config.h"
#include "zv_plugin.h"
#include "zv_string.h"
#include "zv_utils.h"
#include "zv_vhost.h"

/* A message about the file at `path`: "File <path>, line <n>: ..." (just
 * "File <path>: ..." for a line of 0, the file as a whole), as the
 * server words its own configuration messages. */
static void fcgi_config_say(int level, const char *path, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Formats the text into a local buffer first, then hands it to the server's print as a %s
// argument, so percent signs in values copied from the file are not read as conversions again.
// Text beyond 767 bytes is cut.
static void fcgi_config_say(int level, const char *path, int line, const char *fmt, ...)
{
    char msg[768];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (line > 0) {
        zv_api->print(level, "File %s, line %d: %s", path, line, msg);
    }
    else {
        zv_api->print(level, "File %s: %s", path, msg);
    }
}

// Needs a local `path` and an `error` label in the calling function, which must release there
// whatever it still owns. The do/while makes the macro a single statement.
#define FCGI_CONF_ERROR(line, ...) \
    do { fcgi_config_say(ZV_ERR, path, (line), __VA_ARGS__); goto error; } while (0)

/* The keys of each section; any other is warned of and ignored. */
static const char *const fcgi_config_keys_main[] = {
    "RequestCapacity", "MaxHeaderSize", "TempDir", nullptr
};
// The nullptr ends the table for fcgi_config_warn_unknown. A key newly read by
// fcgi_config_read_server has to be added here as well, or it takes effect and is still reported
// as ignored.
static const char *const fcgi_config_keys_server[] = {
    "ServerName", "ServerAddr", "ServerPath", "MaxConnections", "MaxRequests",
    "MaxExtraConnections", nullptr
};
// Match and Deny may be repeated within one section, each entry adding a pattern.
static const char *const fcgi_config_keys_location[] = {
    "LocationName", "ServerNames", "KeepAlive", "Match", "PathInfo", "FrontController",
    "ConnectTimeout", "ReadTimeout", "BufferSize", "MaxTempFileSize", "PathTranslated",
    "Hosts", "Deny", "DenyStatus", nullptr
};

// Looks each entry's key up in the null-terminated table `known`, ignoring case. It only warns, so
// a misspelt optional key leaves its default in force and loading goes on.
static void fcgi_config_warn_unknown(const char *path, struct zv_config_section *s,
                                     const char *const *known)
{
    struct zv_list *curr;
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        int found = 0;
        for (int i = 0; known[i] && !found; i++) {
            found = strcasecmp(e->key, known[i]) == 0;
        }
        if (!found) {
            fcgi_config_say(ZV_WARN, path, e->line, "unknown key '%s' in section [%s] is ignored",
                            e->key, s->name);
        }
    }
}

// The result is kept in the config and later passed to mem_free by fcgi_config_free, so a caller
// must store it in a field that is released there.
static char *fcgi_config_str(struct zv_config_section *s, const char *key)
{
    return (char *) zv_api->config_section_getval(s, key, ZV_CONFIG_VAL_STR);
}

/* The first entry of `key`, or NULL. */
static struct zv_config_entry *fcgi_config_entry(struct zv_config_section *s, const char *key)
{
    struct zv_list *curr;
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, key) == 0) {
            return e;
        }
    }
    return nullptr;
}

/* Line of the first entry of `key`, else that of the section's header. */
static int fcgi_config_line(struct zv_config_section *s, const char *key)
{
    struct zv_config_entry *e = fcgi_config_entry(s, key);
    return e ? e->line : s->line;
}

/* A whole-number key between lo and hi, `def` when absent. `what` names
 * the section in the message ("[FASTCGI_LOCATION web]"), `allowed` the
 * values when they are more than a range. 0, or -1 after a message that
 * names the line and the allowed values. */
static int fcgi_config_number(const char *path, struct zv_config_section *s, const char *what,
                              const char *key, long lo, long hi, long def, long *out,
                              const char *allowed = nullptr)
{
    struct zv_config_entry *e = fcgi_config_entry(s, key);
    *out = def;
    // The default is already stored at this point and is not checked against lo and hi.
    if (!e) {
        return 0;
    }
    char *end;
    // strtol reports overflow through errno and leaves it alone on success, so an old value has to
    // be cleared first.
    errno = 0;
    long n = strtol(e->val, &end, 10);
    // Refuses a value without digits (end has not moved), trailing text such as "10s" (end stops
    // at the 's'), overflow, and numbers outside the range. Both lo and hi themselves are
    // accepted.
    if (end == e->val || *end != '\0' || errno == ERANGE || n < lo || n > hi) {
        errno = 0;
        if (allowed) {
            fcgi_config_say(ZV_ERR, path, e->line, "%s %s '%s': allowed values are %s.", what,
                            e->key, e->val, allowed);
        }
        else {
            fcgi_config_say(ZV_ERR, path, e->line, "%s %s '%s': allowed values are %ld to %ld.",
                            what, e->key, e->val, lo, hi);
        }
        return -1;
    }
    *out = n;
    return 0;
}

/* "host:port" (IPv4) or "[addr]:port" (IPv6) into the server's address. */
static int fcgi_config_parse_inet(struct fcgi_server *srv, const char *text)
{
    char host[128];
    // The last colon marks the port, because an IPv6 address has colons of its own: "[::1]:9000"
    // splits into "[::1]" and "9000".
    const char *colon = strrchr(text, ':');
    const char *start = text;
    size_t len;

    if (!colon) {
        return -1;
    }
    len = (size_t) (colon - text);
    if (text[0] == '[') {
        if (len < 2 || text[len - 1] != ']') {
            return -1;
        }
        // For "[::1]" len is 5; stepping over the opening bracket and taking 2 off leaves the 3
        // bytes of "::1".
        start = text + 1;
        len -= 2;
    }
    // One byte of host is kept for the terminator, so 127 bytes is the longest address text
    // accepted.
    if (len == 0 || len >= sizeof(host)) {
        return -1;
    }
    memcpy(host, start, len);
    host[len] = '\0';

    char *end;
    long port = strtol(colon + 1, &end, 10);
    // Port 0 is refused along with values above 65535, so the casts to uint16_t below lose
    // nothing.
    if (*(colon + 1) == '\0' || *end != '\0' || port < 1 || port > 65535) {
        return -1;
    }

    // The same storage serves both families. Clearing it leaves the fields not set below at zero,
    // such as the IPv6 flow information and scope.
    memset(&srv->addr, 0, sizeof(srv->addr));
    struct sockaddr_in *in4 = (struct sockaddr_in *) &srv->addr;
    struct sockaddr_in6 *in6 = (struct sockaddr_in6 *) &srv->addr;
    // The text is tried as IPv4, then as IPv6, and the family that accepts it sets the address
    // length. inet_pton resolves no names, so "localhost:9000" ends in -1.
    if (inet_pton(AF_INET, host, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons((uint16_t) port);
        srv->addr_len = sizeof(*in4);
    }
    else if (inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t) port);
        srv->addr_len = sizeof(*in6);
    }
    else {
        return -1;
    }
    return 0;
}

// Fills in a Unix socket address. The path must fit into sun_path with its terminator, and
// addr_len counts the fields before sun_path, the path and that terminator: "/run/a" gives the
// offset plus 7.
static int fcgi_config_parse_unix(struct fcgi_server *srv, const char *path)
{
    struct sockaddr_un *un = (struct sockaddr_un *) &srv->addr;
    size_t len = strlen(path);
    if (len == 0 || len >= sizeof(un->sun_path)) {
        return -1;
    }
    memset(&srv->addr, 0, sizeof(srv->addr));
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, path, len + 1);
    srv->addr_len = (socklen_t) (offsetof(struct sockaddr_un, sun_path) + len + 1);
    return 0;
}

// Returns the index of the earliest server with this name, which is also its id, since ids are
// given in array order. Unlike keys, names are compared with case.
static int fcgi_config_server_id(struct fcgi_config *conf, const char *name)
{
    for (int i = 0; i < conf->server_count; i++) {
        if (strcmp(conf->servers[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

// Fills the next free record of conf->servers, an array fcgi_config_read has sized beforehand. The
// name is read first because later messages quote it through `what`. After a failure the
// half-filled record stays in conf for fcgi_config_free.
static int fcgi_config_read_server(struct fcgi_config *conf, const char *path,
                                   struct zv_config_section *s)
{
    struct fcgi_server *srv = &conf->servers[conf->server_count];
    char what[160];
    long n;

    fcgi_config_warn_unknown(path, s, fcgi_config_keys_server);
    srv->id = conf->server_count;
    srv->line = s->line;
    conf->server_count++;       /* the record is released with the others, also on failure */
    srv->name = fcgi_config_str(s, "ServerName");
    if (!srv->name || !srv->name[0]) {
        FCGI_CONF_ERROR(s->line, "[FASTCGI_SERVER] number %d has no ServerName.", srv->id + 1);
    }
    // A very long name is cut here, for messages only; srv->name keeps it whole.
    snprintf(what, sizeof(what), "[FASTCGI_SERVER %s]", srv->name);
    // The count already includes this record, so the search finds at least this one. A lower id
    // means an earlier section has the name: with "a" at 0 and again at 2, the search gives 0
    // instead of 2.
    if (fcgi_config_server_id(conf, srv->name) != srv->id) {
        FCGI_CONF_ERROR(fcgi_config_line(s, "ServerName"), "%s ServerName is used twice.", what);
    }
    {
        struct zv_config_entry *addr = fcgi_config_entry(s, "ServerAddr");
        struct zv_config_entry *unix_path = fcgi_config_entry(s, "ServerPath");
        // The two sides are equal when both keys are present or both are missing. With both, the
        // message points to the ServerPath line; with neither, to the section header.
        if ((addr != nullptr) == (unix_path != nullptr)) {
            FCGI_CONF_ERROR(addr ? unix_path->line : s->line,
                            "%s needs exactly one of ServerAddr and ServerPath.", what);
        }
        if (addr) {
            srv->kind = FCGI_SERVER_TCP;
            srv->address = fcgi_config_str(s, "ServerAddr");
            if (!srv->address || fcgi_config_parse_inet(srv, srv->address) < 0) {
                FCGI_CONF_ERROR(addr->line, "%s ServerAddr '%s' is not address:port: allowed "
                                "values are an IPv4 address and a port (127.0.0.1:9000) or an "
                                "IPv6 address in brackets and a port ([::1]:9000).",
                                what, addr->val);
            }
        }
        else {
            srv->kind = FCGI_SERVER_UNIX;
            srv->address = fcgi_config_str(s, "ServerPath");
            if (!srv->address || fcgi_config_parse_unix(srv, srv->address) < 0) {
                // sizeof does not evaluate its operand, so the null pointer is not followed. One
                // byte goes to the terminator: with the 108-byte sun_path of Linux the message
                // says 107.
                FCGI_CONF_ERROR(unix_path->line, "%s ServerPath '%s' is not a usable socket "
                                "path: allowed values are paths of 1 to %d bytes.", what,
                                unix_path->val, (int) sizeof(((struct sockaddr_un *) 0)->sun_path) - 1);
            }
        }
    }
    if (fcgi_config_number(path, s, what, "MaxConnections", 0, 4096,
                           FCGI_CONFIG_DEFAULT_CONNECTIONS, &n) != 0) {
        goto error;
    }
    srv->max_connections = (int) n;
    // Passes its own wording because 0 means no limit here, which a plain range would not tell.
    // The upper bound of INT_MAX keeps the cast to int exact.
    if (fcgi_config_number(path, s, what, "MaxRequests", 0, INT_MAX, 0, &n,
                           "0 (no limit) and whole numbers up to 2147483647") != 0) {
        goto error;
    }
    srv->max_requests = (int) n;
    if (fcgi_config_number(path, s, what, "MaxExtraConnections", 0, 65536,
                           FCGI_CONFIG_DEFAULT_EXTRA_CONNECTIONS, &n) != 0) {
        goto error;
    }
    srv->max_extra = (int) n;
    return 0;

error:
    return -1;
}

/* 1 when a FrontController query names a variable other than $uri and
 * $args. */
static int fcgi_config_bad_arguments(const char *query)
{
    // Goes from one '$' to the next; a null query ends the loop at once. In "?id=$uri&$args" both
    // variables pass and the result is 0, while "?h=$host" gives 1.
    for (const char *p = query ? strchr(query, '$') : nullptr; p; p = strchr(p + 1, '$')) {
        if (strncmp(p, "$uri", 4) != 0 && strncmp(p, "$args", 5) != 0) {
            return 1;
        }
    }
    return 0;
}

/* Hosts, Deny and DenyStatus of a location. 0 or -1. */
static int fcgi_config_read_access(const char *path, struct zv_config_section *s,
                                   struct fcgi_location *loc, const char *what)
{
    struct zv_list *curr;
    struct zv_config_entry *e;
    int n = 0;

    // Set before the key is looked up, so a location without DenyStatus answers 403.
    loc->deny_status = 403;
    e = fcgi_config_entry(s, "DenyStatus");
    if (e) {
        // Compared as text, so a form such as "0403" is refused and the strtol below needs no
        // error check.
        if (strcmp(e->val, "403") != 0 && strcmp(e->val, "404") != 0) {
            fcgi_config_say(ZV_ERR, path, e->line, "%s DenyStatus '%s': allowed values are 403 "
                            "and 404.", what, e->val);
            return -1;
        }
        loc->deny_status = (int) strtol(e->val, nullptr, 10);
    }

    zv_list_foreach(curr, &s->entries) {
        e = zv_list_entry(curr, struct zv_config_entry, _head);
        // The comparison adds 1 or 0. Counting first lets the pattern array be allocated in one
        // piece.
        n += strcasecmp(e->key, "Deny") == 0;
    }
    if (n > 0) {
        loc->deny = (regex_t *) zv_api->mem_alloc_z(sizeof(regex_t) * n);
        if (!loc->deny) {
            fcgi_log(ZV_ERR, "Out of memory.");
            return -1;
        }
        zv_list_foreach(curr, &s->entries) {
            e = zv_list_entry(curr, struct zv_config_entry, _head);
            if (strcasecmp(e->key, "Deny") != 0) {
                continue;
            }
            // REG_NOSUB leaves out match positions, as fcgi_config_denied only asks whether a path
            // matches.
            int rc = regcomp(&loc->deny[loc->deny_count], e->val, REG_EXTENDED | REG_NOSUB);
            if (rc != 0) {
                char err[128];
                regerror(rc, &loc->deny[loc->deny_count], err, sizeof(err));
                fcgi_config_say(ZV_ERR, path, e->line, "%s Deny '%s': %s; allowed values are "
                                "extended regular expressions.", what, e->val, err);
                return -1;
            }
            // Raised only after regcomp succeeded, because fcgi_config_free calls regfree on
            // deny_count entries and must not reach an uncompiled one.
            loc->deny_count++;
        }
    }

    e = fcgi_config_entry(s, "Hosts");
    if (!e) {
        return 0;
    }
    // This list is released separately from the file, so each way out below has to pass it to
    // string_split_free.
    struct zv_list *words =
        (struct zv_list *) zv_api->config_section_getval(s, "Hosts", ZV_CONFIG_VAL_LIST);
    n = 0;
    if (words) {
        zv_list_foreach(curr, words) {
            n++;
        }
    }
    // A Hosts key without words is an error, whereas a missing key returned above with host_count
    // at 0, which fcgi_config_serves takes as no restriction.
    if (n == 0) {
        fcgi_config_say(ZV_ERR, path, e->line, "%s Hosts names no host: allowed values are "
                        "server names of the hosts (their Servername).", what);
        if (words) {
            zv_api->string_split_free(words);
        }
        return -1;
    }
    loc->hosts = (char **) zv_api->mem_alloc_z(sizeof(char *) * n);
    if (!loc->hosts) {
        zv_api->string_split_free(words);
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    zv_list_foreach(curr, words) {
        struct zv_string_line *w = zv_list_entry(curr, struct zv_string_line, _head);
        char *name = (char *) zv_api->mem_alloc(strlen(w->val) + 1);
        if (!name) {
            zv_api->string_split_free(words);
            fcgi_log(ZV_ERR, "Out of memory.");
            return -1;
        }
        // The `<=` copies the terminator too. Names are lowered once here because
        // fcgi_config_serves compares them with strcmp: "Example.COM" is stored as "example.com".
        // The cast keeps bytes above 127 in the range tolower accepts.
        for (size_t i = 0; i <= strlen(w->val); i++) {
            name[i] = (char) tolower((unsigned char) w->val[i]);
        }
        // From here the name belongs to loc. If a later allocation fails, host_count covers just
        // the filled slots for fcgi_config_free.
        loc->hosts[loc->host_count++] = name;
    }
    zv_api->string_split_free(words);
    return 0;
}

/* The keys of a location beside its name, servers and patterns. */
static int fcgi_config_read_location_keys(const char *path, struct zv_config_section *s,
                                          struct fcgi_location *loc, const char *what)
{
    long n;

    if (fcgi_config_number(path, s, what, "ConnectTimeout", 1, 3600,
                           FCGI_CONFIG_DEFAULT_CONNECT_TIMEOUT, &n) != 0) {
        return -1;
    }
    loc->connect_timeout = (int) n;
    if (fcgi_config_number(path, s, what, "ReadTimeout", 1, 86400,
                           FCGI_CONFIG_DEFAULT_READ_TIMEOUT, &n) != 0) {
        return -1;
    }
    loc->read_timeout = (int) n;
    /* KiB of memory, MiB of file */
    if (fcgi_config_number(path, s, what, "BufferSize", 4, 1048576,
                           FCGI_CONFIG_DEFAULT_BUFFER_KIB, &n) != 0) {
        return -1;
    }
    // Stored in bytes: the smallest BufferSize, 4, becomes 4096.
    loc->buffer_size = n * 1024;
    if (fcgi_config_number(path, s, what, "MaxTempFileSize", 0, 1048576,
                           FCGI_CONFIG_DEFAULT_TEMP_MIB, &n) != 0) {
        return -1;
    }
    loc->temp_file_size = n * 1024 * 1024;

    struct zv_config_entry *e = fcgi_config_entry(s, "PathInfo");
    const char *pattern = e ? e->val : FCGI_CONFIG_DEFAULT_PATH_INFO;
    // Without the key the default pattern is compiled, "off" in either case leaves path_info
    // uncompiled, and another value is compiled as given. path_info may be used or freed only
    // while this flag is set.
    loc->has_path_info = !(e && strcasecmp(e->val, "off") == 0);
    if (loc->has_path_info) {
        int rc = regcomp(&loc->path_info, pattern, REG_EXTENDED);
        // A pattern that compiles can still be refused: "^(.+\.php)(/.*)$" has two groups and
        // passes, "^(.+\.php)$" has one and does not. More than two are accepted.
        if (rc != 0 || loc->path_info.re_nsub < 2) {
            char err[128] = "it needs two groups";
            if (rc != 0) {
                regerror(rc, &loc->path_info, err, sizeof(err));
            }
            else {
                // The pattern did compile but is refused, so it is released here: the flag is
                // cleared below and fcgi_config_free will then skip it.
                regfree(&loc->path_info);
            }
            fcgi_config_say(ZV_ERR, path, e ? e->line : s->line,
                            "%s PathInfo '%s': %s; allowed values are off and an extended "
                            "regular expression with two groups, the script's URI and the "
                            "PATH_INFO.", what, pattern, err);
            loc->has_path_info = 0;
            return -1;
        }
    }

    e = fcgi_config_entry(s, "FrontController");
    if (e) {
        const char *q = strchr(e->val, '?');
        // Length of the part before '?', so that a '$' is refused in the script but left to
        // fcgi_config_bad_arguments in the query. For "/doku.php?id=$uri" it is 9, and the '$' at
        // offset 13 lies outside.
        size_t script_len = q ? (size_t) (q - e->val) : strlen(e->val);
        const char *dollar = (const char *) memchr(e->val, '$', script_len);
        // The test for ".." covers the whole value, query included.
        if (e->val[0] != '/' || strstr(e->val, "..") || dollar ||
            fcgi_config_bad_arguments(q)) {
            fcgi_config_say(ZV_ERR, path, e->line, "%s FrontController '%s' is not a URI "
                            "path: allowed values are paths such as /index.php. A query may "
                            "follow, with $uri and $args (/doku.php?id=$uri&$args).", what,
                            e->val);
            return -1;
        }
        loc->front_controller = fcgi_config_str(s, "FrontController");
        if (!loc->front_controller) {
            fcgi_log(ZV_ERR, "Out of memory.");
            return -1;
        }
    }

    e = fcgi_config_entry(s, "PathTranslated");
    if (e) {
        // The boolean comes back in the pointer value itself, so there is nothing to free; a
        // result other than 0 and 1 is treated as a bad value.
        long b = (long) (intptr_t) zv_api->config_section_getval(s, "PathTranslated",
                                                                 ZV_CONFIG_VAL_BOOL);
        if (b != 0 && b != 1) {
            fcgi_config_say(ZV_ERR, path, e->line, "%s PathTranslated '%s': allowed values are "
                            "on and off.", what, e->val);
            return -1;
        }
        loc->path_translated = (int) b;
    }
    return fcgi_config_read_access(path, s, loc, what);
}

// Fills the next record of conf->locations. `owner` is indexed by server id and holds the id of
// the location that claimed the server, or -1; it is shared between calls so that a server belongs
// to one location at most. The server sections have to be read before the first call.
static int fcgi_config_read_location(struct fcgi_config *conf, const char *path,
                                     struct zv_config_section *s, int *owner)
{
    struct fcgi_location *loc = &conf->locations[conf->location_count];
    struct zv_list *words = nullptr;
    struct zv_list *curr;
    struct zv_config_entry *e;
    char what[160];
    int n;

    fcgi_config_warn_unknown(path, s, fcgi_config_keys_location);
    loc->id = conf->location_count;
    // Raised before anything can fail, so that fcgi_config_free also releases what a half-read
    // location holds.
    conf->location_count++;
    loc->name = fcgi_config_str(s, "LocationName");
    if (!loc->name || !loc->name[0]) {
        FCGI_CONF_ERROR(s->line, "[FASTCGI_LOCATION] number %d has no LocationName.", loc->id + 1);
    }
    snprintf(what, sizeof(what), "[FASTCGI_LOCATION %s]", loc->name);
    loc->keep_alive = 0;
    e = fcgi_config_entry(s, "KeepAlive");
    if (e) {
        long b = (long) (intptr_t) zv_api->config_section_getval(s, "KeepAlive", ZV_CONFIG_VAL_BOOL);
        if (b != 0 && b != 1) {
            FCGI_CONF_ERROR(e->line, "%s KeepAlive '%s': allowed values are on and off.", what,
                            e->val);
        }
        loc->keep_alive = (int) b;
    }

    // `words` stays non-null for as long as the error path has to release the list.
    words = (struct zv_list *) zv_api->config_section_getval(s, "ServerNames", ZV_CONFIG_VAL_LIST);
    n = 0;
    if (words) {
        zv_list_foreach(curr, words) {
            n++;
        }
    }
    if (n == 0) {
        FCGI_CONF_ERROR(fcgi_config_line(s, "ServerNames"),
                        "%s names no server (ServerNames).", what);
    }
    loc->server_ids = (int *) zv_api->mem_alloc_z(sizeof(int) * n);
    if (!loc->server_ids) {
        fcgi_log(ZV_ERR, "Out of memory.");
        goto error;
    }
    zv_list_foreach(curr, words) {
        struct zv_string_line *w = zv_list_entry(curr, struct zv_string_line, _head);
        int id = fcgi_config_server_id(conf, w->val);
        if (id < 0) {
            FCGI_CONF_ERROR(fcgi_config_line(s, "ServerNames"),
                            "%s server '%s' is not defined: allowed values are the ServerName "
                            "of a [FASTCGI_SERVER] section.", what, w->val);
        }
        // Catches a server claimed by an earlier location and also one named twice in the same
        // ServerNames, since the first mention has already set owner[id].
        if (owner[id] >= 0) {
            FCGI_CONF_ERROR(fcgi_config_line(s, "ServerNames"),
                            "%s server '%s' already serves location '%s'.",
                            what, w->val, conf->locations[owner[id]].name);
        }
        owner[id] = loc->id;
        loc->server_ids[loc->server_count++] = id;
    }
    zv_api->string_split_free(words);
    // Cleared so that a later jump to error does not release the list a second time.
    words = nullptr;

    n = 0;
    zv_list_foreach(curr, &s->entries) {
        e = zv_list_entry(curr, struct zv_config_entry, _head);
        // The count proves that there is at least one pattern and sizes loc->match below.
        n += strcasecmp(e->key, "Match") == 0;
    }
    if (n == 0) {
        FCGI_CONF_ERROR(s->line, "%s has no URI pattern (Match).", what);
    }
    if (fcgi_config_read_location_keys(path, s, loc, what) != 0) {
        goto error;
    }
    loc->match = (regex_t *) zv_api->mem_alloc_z(sizeof(regex_t) * n);
    if (!loc->match) {
        fcgi_log(ZV_ERR, "Out of memory.");
        goto error;
    }
    zv_list_foreach(curr, &s->entries) {
        e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, "Match") != 0) {
            continue;
        }
        int rc = regcomp(&loc->match[loc->match_count], e->val, REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char err[128];
            regerror(rc, &loc->match[loc->match_count], err, sizeof(err));
            FCGI_CONF_ERROR(e->line, "%s Match '%s': %s; allowed values are extended regular "
                            "expressions.", what, e->val, err);
        }
        // Counts compiled patterns only, as fcgi_config_free calls regfree on this many.
        loc->match_count++;
    }
    return 0;

error:
    if (words) {
        zv_api->string_split_free(words);
    }
    return -1;
}

/* The settings of every worker ([FASTCGI]). 0 or -1. */
static int fcgi_config_read_main(struct fcgi_config *conf, const char *path,
                                 struct zv_config_section *s)
{
    const char *what = "[FASTCGI]";
    long n;

    fcgi_config_warn_unknown(path, s, fcgi_config_keys_main);
    // The present value is passed as the default, so when [FASTCGI] is repeated a later section
    // changes just the numbers it names.
    if (fcgi_config_number(path, s, what, "RequestCapacity", 1, 16384, conf->request_capacity,
                           &n) != 0) {
        return -1;
    }
    conf->request_capacity = (int) n;
    if (fcgi_config_number(path, s, what, "MaxHeaderSize", 256, 1048576, conf->header_max,
                           &n) != 0) {
        return -1;
    }
    conf->header_max = (int) n;
    struct zv_config_entry *e = fcgi_config_entry(s, "TempDir");
    if (e) {
        if (e->val[0] != '/') {
            fcgi_config_say(ZV_ERR, path, e->line, "%s TempDir '%s' is not an absolute path: "
                            "allowed values are folders such as /var/tmp.", what, e->val);
            return -1;
        }
        // Releases a TempDir set by an earlier [FASTCGI] section. If the new string cannot be had,
        // temp_dir is left null, so the error path does not free the old one again.
        zv_api->mem_free(conf->temp_dir);
        conf->temp_dir = fcgi_config_str(s, "TempDir");
        if (!conf->temp_dir) {
            fcgi_log(ZV_ERR, "Out of memory.");
            return -1;
        }
    }
    return 0;
}

// Walks the sections three times: to count them and refuse unknown ones, to read [FASTCGI] and the
// servers, and to read the locations, which refer to servers by name. On success conf owns its
// strings, arrays and compiled patterns until fcgi_config_free. If reading fails after the file
// was opened, they are released and conf is zeroed. conf is overwritten without being freed, so
// one that is already loaded must go through fcgi_config_free first.
int fcgi_config_read(struct fcgi_config *conf, const char *path)
{
    struct zv_config *file;
    struct zv_list *curr;
    int servers = 0, locations = 0;
    int *owner = nullptr;

    // Zeroed counts and pointers let the error path call fcgi_config_free however far the reading
    // got.
    memset(conf, 0, sizeof(*conf));
    conf->request_capacity = FCGI_CONFIG_DEFAULT_CAPACITY;
    conf->header_max = FCGI_CONFIG_DEFAULT_HEADER_MAX;

    file = zv_api->config_create(path);
    if (!file) {
        fcgi_config_say(ZV_ERR, path, 0, "cannot read the configuration file.");
        return -1;
    }

    zv_list_foreach(curr, &file->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, "FASTCGI_SERVER") == 0) {
            servers++;
        }
        else if (strcasecmp(s->name, "FASTCGI_LOCATION") == 0) {
            locations++;
        }
        else if (strcasecmp(s->name, "FASTCGI") != 0) {
            // An unknown section stops the load, unlike an unknown key, which is only warned of.
            FCGI_CONF_ERROR(s->line, "unknown section [%s]: allowed sections are [FASTCGI], "
                            "[FASTCGI_SERVER] and [FASTCGI_LOCATION].", s->name);
        }
    }
    if (servers == 0 || locations == 0) {
        FCGI_CONF_ERROR(0, "needs at least one [FASTCGI_SERVER] and one [FASTCGI_LOCATION].");
    }
    // Sized by the counting walk and not grown later, so pointers to records stay valid until
    // fcgi_config_free. The later walks compare section names in the same way, so they cannot run
    // past the arrays.
    conf->servers = (struct fcgi_server *) zv_api->mem_alloc_z(sizeof(struct fcgi_server) * servers);
    conf->locations = (struct fcgi_location *) zv_api->mem_alloc_z(sizeof(struct fcgi_location) * locations);
    owner = (int *) zv_api->mem_alloc(sizeof(int) * servers);
    if (!conf->servers || !conf->locations || !owner) {
        fcgi_log(ZV_ERR, "Out of memory.");
        goto error;
    }
    for (int i = 0; i < servers; i++) {
        // Marks a server as unclaimed; 0 would not do, as it is the id of the first location.
        owner[i] = -1;
    }

    zv_list_foreach(curr, &file->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, "FASTCGI") == 0) {
            if (fcgi_config_read_main(conf, path, s) != 0) {
                goto error;
            }
        }
        else if (strcasecmp(s->name, "FASTCGI_SERVER") == 0) {
            if (fcgi_config_read_server(conf, path, s) < 0) {
                goto error;
            }
        }
    }
    // A separate walk, so that a location may stand above the servers it names in the file.
    zv_list_foreach(curr, &file->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, "FASTCGI_LOCATION") == 0 &&
            fcgi_config_read_location(conf, path, s, owner) < 0) {
            goto error;
        }
    }
    // The default is copied into allocated memory because fcgi_config_free passes temp_dir to
    // mem_free. The sizeof includes the terminator.
    if (!conf->temp_dir) {
        conf->temp_dir = (char *) zv_api->mem_alloc(sizeof(FCGI_CONFIG_DEFAULT_TEMP_DIR));
        if (!conf->temp_dir) {
            fcgi_log(ZV_ERR, "Out of memory.");
            goto error;
        }
        memcpy(conf->temp_dir, FCGI_CONFIG_DEFAULT_TEMP_DIR, sizeof(FCGI_CONFIG_DEFAULT_TEMP_DIR));
    }
    for (int i = 0; i < conf->server_count; i++) {
        // A server without a location draws a warning, and the load still succeeds.
        if (owner[i] < 0) {
            fcgi_config_say(ZV_WARN, path, conf->servers[i].line,
                            "[FASTCGI_SERVER %s] serves no location.", conf->servers[i].name);
        }
    }
    zv_api->mem_free(owner);
    zv_api->config_free(file);
    return 0;

error:
    zv_api->mem_free(owner);
    zv_api->config_free(file);
    fcgi_config_free(conf);
    return -1;
}

// Goes by the counts in conf, so it also handles a config that was read halfway. Strings and
// patterns inside the records are released before the arrays that hold them.
void fcgi_config_free(struct fcgi_config *conf)
{
    for (int i = 0; i < conf->server_count; i++) {
        zv_api->mem_free(conf->servers[i].name);
        zv_api->mem_free(conf->servers[i].address);
    }
    for (int i = 0; i < conf->location_count; i++) {
        struct fcgi_location *loc = &conf->locations[i];
        zv_api->mem_free(loc->name);
        zv_api->mem_free(loc->server_ids);
        for (int j = 0; j < loc->match_count; j++) {
            regfree(&loc->match[j]);
        }
        zv_api->mem_free(loc->match);
        if (loc->has_path_info) {
            regfree(&loc->path_info);
        }
        zv_api->mem_free(loc->front_controller);
        for (int j = 0; j < loc->deny_count; j++) {
            regfree(&loc->deny[j]);
        }
        zv_api->mem_free(loc->deny);
        for (int j = 0; j < loc->host_count; j++) {
            zv_api->mem_free(loc->hosts[j]);
        }
        zv_api->mem_free(loc->hosts);
    }
    zv_api->mem_free(conf->servers);
    zv_api->mem_free(conf->locations);
    zv_api->mem_free(conf->temp_dir);
    // With the counts back at 0, lookups by id return null and fcgi_config_match returns -1.
    memset(conf, 0, sizeof(*conf));
}

// The id is an index from 0 to server_count - 1. The pointer leads into conf->servers and is
// invalid after fcgi_config_free.
struct fcgi_server *fcgi_config_get_server(struct fcgi_config *conf, int id)
{
    if (id < 0 || id >= conf->server_count) {
        return nullptr;
    }
    return &conf->servers[id];
}

// Takes the result of fcgi_config_match as it is: its -1 for no match gives null here.
struct fcgi_location *fcgi_config_get_location(struct fcgi_config *conf, int id)
{
    if (id < 0 || id >= conf->location_count) {
        return nullptr;
    }
    return &conf->locations[id];
}

// Returns 1 at the first pattern that matches. A pattern may match in the middle of the URI unless
// it has anchors: "\.php" matches "/a.php/b", "\.php$" does not.
int fcgi_config_location_match(struct fcgi_location *loc, const char *uri)
{
    for (int j = 0; j < loc->match_count; j++) {
        if (regexec(&loc->match[j], uri, 0, nullptr, 0) == 0) {
            return 1;
        }
    }
    return 0;
}

// A location without Hosts serves every host, and a null host passes every location. Otherwise one
// of the host's names must equal one of the listed names.
int fcgi_config_serves(const struct fcgi_location *loc, const struct host *host)
{
    struct zv_list *curr;

    if (loc->host_count == 0 || !host) {
        return 1;
    }
    zv_list_foreach(curr, (struct zv_list *) &host->server_names) {
        struct host_alias *a = zv_list_entry(curr, struct host_alias, _head);
        for (int i = 0; i < loc->host_count; i++) {
            // The comparison minds case and loc->hosts is in lower case, so an alias matches only
            // when it is in lower case too.
            if (strcmp(loc->hosts[i], a->name) == 0) {
                return 1;
            }
        }
    }
    return 0;
}

// The first location in file order that serves the host and matches the URI wins, so a narrow
// pattern must stand before a broad one. If location 0 has "^/app/" and location 1 "\.php$",
// "/app/x.php" gives 0 and "/x.php" gives 1.
int fcgi_config_match(struct fcgi_config *conf, const char *uri, const struct host *host)
{
    for (int i = 0; i < conf->location_count; i++) {
        if (fcgi_config_serves(&conf->locations[i], host) &&
            fcgi_config_location_match(&conf->locations[i], uri)) {
            return i;
        }
    }
    return -1;
}

// Tries the Deny patterns of each location that serves the host, not just those of the one
// fcgi_config_match would pick. The first match in file order sets the status: if location 0 with
// 403 and location 1 with 404 both match, the result is 403. 0 means no pattern matched.
int fcgi_config_denied(struct fcgi_config *conf, const char *path, const struct host *host)
{
    for (int i = 0; i < conf->location_count; i++) {
        struct fcgi_location *loc = &conf->locations[i];
        if (loc->deny_count == 0 || !fcgi_config_serves(loc, host)) {
            continue;
        }
        for (int j = 0; j < loc->deny_count; j++) {
            if (regexec(&loc->deny[j], path, 0, nullptr, 0) == 0) {
                return loc->deny_status;
            }
        }
    }
    return 0;
}
