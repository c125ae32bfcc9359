/* fcgi_config: reader of fastcgi.conf through the server's configuration
 * reader. Sections may repeat: every FASTCGI_SERVER and FASTCGI_LOCATION
 * section describes one server or location, in file order. */
#include "fcgi_config.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/un.h>

#include "fcgi_log.h"
#include "zv_config.h"
#include "zv_plugin.h"
#include "zv_string.h"
#include "zv_utils.h"

#define FCGI_CONF_ERROR(...) do { fcgi_log(ZV_ERR, __VA_ARGS__); goto error; } while (0)

static char *fcgi_config_str(struct zv_config_section *s, const char *key)
{
    return (char *) zv_api->config_section_getval(s, key, ZV_CONFIG_VAL_STR);
}

static int fcgi_config_has(struct zv_config_section *s, const char *key)
{
    struct zv_list *curr;
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, key) == 0) {
            return 1;
        }
    }
    return 0;
}

/* "host:port" (IPv4) or "[addr]:port" (IPv6) into the server's address. */
static int fcgi_config_parse_inet(struct fcgi_server *srv, const char *text)
{
    char host[128];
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
        start = text + 1;
        len -= 2;
    }
    if (len == 0 || len >= sizeof(host)) {
        return -1;
    }
    memcpy(host, start, len);
    host[len] = '\0';

    char *end;
    long port = strtol(colon + 1, &end, 10);
    if (*(colon + 1) == '\0' || *end != '\0' || port < 1 || port > 65535) {
        return -1;
    }

    memset(&srv->addr, 0, sizeof(srv->addr));
    struct sockaddr_in *in4 = (struct sockaddr_in *) &srv->addr;
    struct sockaddr_in6 *in6 = (struct sockaddr_in6 *) &srv->addr;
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

static int fcgi_config_server_id(struct fcgi_config *conf, const char *name)
{
    for (int i = 0; i < conf->server_count; i++) {
        if (strcmp(conf->servers[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

static int fcgi_config_read_server(struct fcgi_config *conf, const char *path,
                                   struct zv_config_section *s)
{
    struct fcgi_server *srv = &conf->servers[conf->server_count];
    char *addr = nullptr;
    char *unix_path = nullptr;

    srv->id = conf->server_count;
    srv->name = fcgi_config_str(s, "ServerName");
    if (!srv->name || !srv->name[0]) {
        FCGI_CONF_ERROR("%s: [FASTCGI_SERVER] number %d has no ServerName.", path, srv->id + 1);
    }
    if (fcgi_config_server_id(conf, srv->name) >= 0) {
        FCGI_CONF_ERROR("%s: [FASTCGI_SERVER %s] ServerName is used twice.", path, srv->name);
    }
    addr = fcgi_config_str(s, "ServerAddr");
    unix_path = fcgi_config_str(s, "ServerPath");
    if ((addr != nullptr) == (unix_path != nullptr)) {
        FCGI_CONF_ERROR("%s: [FASTCGI_SERVER %s] needs exactly one of ServerAddr and ServerPath.",
                        path, srv->name);
    }
    if (addr) {
        srv->kind = FCGI_SERVER_TCP;
        srv->address = addr;
        addr = nullptr;
        if (fcgi_config_parse_inet(srv, srv->address) < 0) {
            FCGI_CONF_ERROR("%s: [FASTCGI_SERVER %s] ServerAddr '%s' is not address:port.",
                            path, srv->name, srv->address);
        }
    }
    else {
        srv->kind = FCGI_SERVER_UNIX;
        srv->address = unix_path;
        unix_path = nullptr;
        if (fcgi_config_parse_unix(srv, srv->address) < 0) {
            FCGI_CONF_ERROR("%s: [FASTCGI_SERVER %s] ServerPath '%s' is not a usable socket path.",
                            path, srv->name, srv->address);
        }
    }
    srv->max_connections = FCGI_CONFIG_DEFAULT_CONNECTIONS;
    if (fcgi_config_has(s, "MaxConnections")) {
        long n = (long) zv_api->config_section_getval(s, "MaxConnections", ZV_CONFIG_VAL_NUM);
        if (n < 0 || n > 4096) {
            FCGI_CONF_ERROR("%s: [FASTCGI_SERVER %s] MaxConnections %ld is outside 0 to 4096.",
                            path, srv->name, n);
        }
        srv->max_connections = (int) n;
    }
    if (fcgi_config_has(s, "MaxRequests")) {
        long n = (long) zv_api->config_section_getval(s, "MaxRequests", ZV_CONFIG_VAL_NUM);
        if (n < 0) {
            FCGI_CONF_ERROR("%s: [FASTCGI_SERVER %s] MaxRequests %ld is negative.",
                            path, srv->name, n);
        }
        srv->max_requests = (int) n;
    }
    conf->server_count++;
    return 0;

error:
    zv_api->mem_free(addr);
    zv_api->mem_free(unix_path);
    conf->server_count++;       /* so that the record is released with the others */
    return -1;
}

/* A number key between lo and hi, or `def` when absent; -1 after a message
 * naming the location when out of range. */
static int fcgi_config_number(const char *path, struct zv_config_section *s,
                              struct fcgi_location *loc, const char *key,
                              long lo, long hi, long def, long *out)
{
    *out = def;
    if (!fcgi_config_has(s, key)) {
        return 0;
    }
    long n = (long) zv_api->config_section_getval(s, key, ZV_CONFIG_VAL_NUM);
    if (n < lo || n > hi) {
        fcgi_log(ZV_ERR, "%s: [FASTCGI_LOCATION %s] %s %ld is outside %ld to %ld.",
                 path, loc->name, key, n, lo, hi);
        return -1;
    }
    *out = n;
    return 0;
}

/* The keys of a location beside its name, servers and patterns. */
static int fcgi_config_read_location_keys(struct fcgi_config *conf, const char *path,
                                          struct zv_config_section *s,
                                          struct fcgi_location *loc)
{
    long n;
    (void) conf;

    if (fcgi_config_number(path, s, loc, "ConnectTimeout", 1, 3600,
                           FCGI_CONFIG_DEFAULT_CONNECT_TIMEOUT, &n) != 0) {
        return -1;
    }
    loc->connect_timeout = (int) n;
    if (fcgi_config_number(path, s, loc, "ReadTimeout", 1, 86400,
                           FCGI_CONFIG_DEFAULT_READ_TIMEOUT, &n) != 0) {
        return -1;
    }
    loc->read_timeout = (int) n;
    /* KiB of memory, MiB of file */
    if (fcgi_config_number(path, s, loc, "BufferSize", 4, 1048576,
                           FCGI_CONFIG_DEFAULT_BUFFER_KIB, &n) != 0) {
        return -1;
    }
    loc->buffer_size = n * 1024;
    if (fcgi_config_number(path, s, loc, "MaxTempFileSize", 0, 1048576,
                           FCGI_CONFIG_DEFAULT_TEMP_MIB, &n) != 0) {
        return -1;
    }
    loc->temp_file_size = n * 1024 * 1024;

    char *text = fcgi_config_str(s, "PathInfo");
    const char *pattern = text ? text : FCGI_CONFIG_DEFAULT_PATH_INFO;
    loc->has_path_info = !(text && strcasecmp(text, "off") == 0);
    if (loc->has_path_info) {
        int rc = regcomp(&loc->path_info, pattern, REG_EXTENDED);
        if (rc != 0 || loc->path_info.re_nsub < 2) {
            char err[128] = "it needs two groups";
            if (rc != 0) {
                regerror(rc, &loc->path_info, err, sizeof(err));
            }
            else {
                regfree(&loc->path_info);
            }
            fcgi_log(ZV_ERR, "%s: [FASTCGI_LOCATION %s] PathInfo '%s': %s.", path, loc->name,
                     pattern, err);
            loc->has_path_info = 0;
            zv_api->mem_free(text);
            return -1;
        }
    }
    zv_api->mem_free(text);

    loc->front_controller = fcgi_config_str(s, "FrontController");
    if (loc->front_controller &&
        (loc->front_controller[0] != '/' || strstr(loc->front_controller, ".."))) {
        fcgi_log(ZV_ERR, "%s: [FASTCGI_LOCATION %s] FrontController '%s' is not a URI path "
                 "such as /index.php.", path, loc->name, loc->front_controller);
        return -1;
    }
    return 0;
}

static int fcgi_config_read_location(struct fcgi_config *conf, const char *path,
                                     struct zv_config_section *s, int *owner)
{
    struct fcgi_location *loc = &conf->locations[conf->location_count];
    struct zv_list *words = nullptr;
    struct zv_list *curr;
    int n;

    loc->id = conf->location_count;
    conf->location_count++;
    loc->name = fcgi_config_str(s, "LocationName");
    if (!loc->name || !loc->name[0]) {
        FCGI_CONF_ERROR("%s: [FASTCGI_LOCATION] number %d has no LocationName.", path, loc->id + 1);
    }
    loc->keep_alive = 0;
    if (fcgi_config_has(s, "KeepAlive")) {
        long b = (long) zv_api->config_section_getval(s, "KeepAlive", ZV_CONFIG_VAL_BOOL);
        if (b < 0) {
            FCGI_CONF_ERROR("%s: [FASTCGI_LOCATION %s] KeepAlive must be on or off.", path, loc->name);
        }
        loc->keep_alive = (int) b;
    }

    words = (struct zv_list *) zv_api->config_section_getval(s, "ServerNames", ZV_CONFIG_VAL_LIST);
    n = 0;
    if (words) {
        zv_list_foreach(curr, words) {
            n++;
        }
    }
    if (n == 0) {
        FCGI_CONF_ERROR("%s: [FASTCGI_LOCATION %s] names no server (ServerNames).", path, loc->name);
    }
    loc->server_ids = (int *) zv_api->mem_alloc_z(sizeof(int) * n);
    if (!loc->server_ids) {
        FCGI_CONF_ERROR("Out of memory.");
    }
    zv_list_foreach(curr, words) {
        struct zv_string_line *w = zv_list_entry(curr, struct zv_string_line, _head);
        int id = fcgi_config_server_id(conf, w->val);
        if (id < 0) {
            FCGI_CONF_ERROR("%s: [FASTCGI_LOCATION %s] server '%s' is not defined.",
                            path, loc->name, w->val);
        }
        if (owner[id] >= 0) {
            FCGI_CONF_ERROR("%s: [FASTCGI_LOCATION %s] server '%s' already serves location '%s'.",
                            path, loc->name, w->val, conf->locations[owner[id]].name);
        }
        owner[id] = loc->id;
        loc->server_ids[loc->server_count++] = id;
    }
    zv_api->string_split_free(words);
    words = nullptr;

    n = 0;
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        n += strcasecmp(e->key, "Match") == 0;
    }
    if (n == 0) {
        FCGI_CONF_ERROR("%s: [FASTCGI_LOCATION %s] has no URI pattern (Match).", path, loc->name);
    }
    if (fcgi_config_read_location_keys(conf, path, s, loc) != 0) {
        goto error;
    }
    loc->match = (regex_t *) zv_api->mem_alloc_z(sizeof(regex_t) * n);
    if (!loc->match) {
        FCGI_CONF_ERROR("Out of memory.");
    }
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, "Match") != 0) {
            continue;
        }
        int rc = regcomp(&loc->match[loc->match_count], e->val, REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char err[128];
            regerror(rc, &loc->match[loc->match_count], err, sizeof(err));
            FCGI_CONF_ERROR("%s: [FASTCGI_LOCATION %s] Match '%s': %s.", path, loc->name, e->val, err);
        }
        loc->match_count++;
    }
    return 0;

error:
    if (words) {
        zv_api->string_split_free(words);
    }
    return -1;
}

int fcgi_config_read(struct fcgi_config *conf, const char *path)
{
    struct zv_config *file;
    struct zv_list *curr;
    int servers = 0, locations = 0;
    int *owner = nullptr;

    memset(conf, 0, sizeof(*conf));
    conf->request_capacity = FCGI_CONFIG_DEFAULT_CAPACITY;
    conf->header_max = FCGI_CONFIG_DEFAULT_HEADER_MAX;

    file = zv_api->config_create(path);
    if (!file) {
        fcgi_log(ZV_ERR, "%s: cannot read the configuration file.", path);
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
            FCGI_CONF_ERROR("%s: unknown section [%s].", path, s->name);
        }
    }
    if (servers == 0 || locations == 0) {
        FCGI_CONF_ERROR("%s: needs at least one [FASTCGI_SERVER] and one [FASTCGI_LOCATION].", path);
    }
    conf->servers = (struct fcgi_server *) zv_api->mem_alloc_z(sizeof(struct fcgi_server) * servers);
    conf->locations = (struct fcgi_location *) zv_api->mem_alloc_z(sizeof(struct fcgi_location) * locations);
    owner = (int *) zv_api->mem_alloc(sizeof(int) * servers);
    if (!conf->servers || !conf->locations || !owner) {
        FCGI_CONF_ERROR("Out of memory.");
    }
    for (int i = 0; i < servers; i++) {
        owner[i] = -1;
    }

    zv_list_foreach(curr, &file->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, "FASTCGI") == 0) {
            if (fcgi_config_has(s, "RequestCapacity")) {
                long n = (long) zv_api->config_section_getval(s, "RequestCapacity", ZV_CONFIG_VAL_NUM);
                if (n < 1 || n > 16384) {
                    FCGI_CONF_ERROR("%s: [FASTCGI] RequestCapacity %ld is outside 1 to 16384.", path, n);
                }
                conf->request_capacity = (int) n;
            }
            if (fcgi_config_has(s, "TempDir")) {
                zv_api->mem_free(conf->temp_dir);
                conf->temp_dir = fcgi_config_str(s, "TempDir");
                if (!conf->temp_dir || conf->temp_dir[0] != '/') {
                    FCGI_CONF_ERROR("%s: [FASTCGI] TempDir '%s' is not an absolute path.", path,
                                    conf->temp_dir ? conf->temp_dir : "");
                }
            }
            if (fcgi_config_has(s, "MaxHeaderSize")) {
                long n = (long) zv_api->config_section_getval(s, "MaxHeaderSize", ZV_CONFIG_VAL_NUM);
                if (n < 256 || n > 1048576) {
                    FCGI_CONF_ERROR("%s: [FASTCGI] MaxHeaderSize %ld is outside 256 to 1048576.", path, n);
                }
                conf->header_max = (int) n;
            }
        }
        else if (strcasecmp(s->name, "FASTCGI_SERVER") == 0) {
            if (fcgi_config_read_server(conf, path, s) < 0) {
                goto error;
            }
        }
    }
    zv_list_foreach(curr, &file->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, "FASTCGI_LOCATION") == 0 &&
            fcgi_config_read_location(conf, path, s, owner) < 0) {
            goto error;
        }
    }
    if (!conf->temp_dir) {
        conf->temp_dir = (char *) zv_api->mem_alloc(sizeof(FCGI_CONFIG_DEFAULT_TEMP_DIR));
        if (!conf->temp_dir) {
            FCGI_CONF_ERROR("Out of memory.");
        }
        memcpy(conf->temp_dir, FCGI_CONFIG_DEFAULT_TEMP_DIR, sizeof(FCGI_CONFIG_DEFAULT_TEMP_DIR));
    }
    for (int i = 0; i < conf->server_count; i++) {
        if (owner[i] < 0) {
            fcgi_log(ZV_WARN, "%s: [FASTCGI_SERVER %s] serves no location.", path,
                     conf->servers[i].name);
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
    }
    zv_api->mem_free(conf->servers);
    zv_api->mem_free(conf->locations);
    zv_api->mem_free(conf->temp_dir);
    memset(conf, 0, sizeof(*conf));
}

struct fcgi_server *fcgi_config_get_server(struct fcgi_config *conf, int id)
{
    if (id < 0 || id >= conf->server_count) {
        return nullptr;
    }
    return &conf->servers[id];
}

struct fcgi_location *fcgi_config_get_location(struct fcgi_config *conf, int id)
{
    if (id < 0 || id >= conf->location_count) {
        return nullptr;
    }
    return &conf->locations[id];
}

int fcgi_config_location_match(struct fcgi_location *loc, const char *uri)
{
    for (int j = 0; j < loc->match_count; j++) {
        if (regexec(&loc->match[j], uri, 0, nullptr, 0) == 0) {
            return 1;
        }
    }
    return 0;
}

int fcgi_config_match(struct fcgi_config *conf, const char *uri)
{
    for (int i = 0; i < conf->location_count; i++) {
        if (fcgi_config_location_match(&conf->locations[i], uri)) {
            return i;
        }
    }
    return -1;
}
