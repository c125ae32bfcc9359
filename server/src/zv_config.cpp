/* zv_config: the reader of the server's configuration files and the
 * server's own settings.
 *
 * A file is made of section headers in column 0 ("[NAME]") and key lines
 * indented by one indentation string that the first key line fixes for the
 * whole file. Any malformed line ends the process with status 1 after
 * naming the file and the line. */
#include "zv_config.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv_h2.h"
#include "zv_kernel.h"
#include "zv_listener.h"
#include "zv_memory.h"
#include "zv_mimetype.h"
#include "zv_plugin.h"
#include "zv_server.h"
#include "zv_string.h"
#include "zv_utils.h"
#include "zv_vhost.h"
#include "zv_open.h"
#include "zv_compress.h"

struct server_config *config;
uid_t EUID;
gid_t EGID;

/* The build names its version (CMake's project version); a unit compiled
 * on its own, as in a fuzz target, has none. */
#ifndef ZV_VERSION
#define ZV_VERSION "unknown"
#endif

/* Version named in the server signature: the build's own. */
#define ZV_SIGNATURE_VERSION ZV_VERSION

/* fgets() buffer: a physical line holds at most 254 characters. */
#define ZV_CONFIG_LINE_BUF 255

int zv_config_checking = 0;
int zv_config_errors = 0;

[[noreturn]] void zv_config_error(const char *path, int line, const char *msg)
{
    zv_print(ZV_ERR, "File %s", path);
    zv_print(ZV_ERR, "Error in line %i: %s", line, msg);
    exit(EXIT_FAILURE);
}

void zv_config_fail(const char *path, int line, const char *format, ...)
{
    char msg[512];
    va_list args;

    va_start(args, format);
    vsnprintf(msg, sizeof(msg), format, args);
    va_end(args);

    zv_config_report_error(zv_print, path, line, "%s", msg);
    zv_config_errors++;
    if (!zv_config_checking) {
        exit(EXIT_FAILURE);
    }
}

/* Words for an indentation string ("4 spaces", "1 tab"), for the message
 * that tells what a key line must begin with. */
static void zv_config_describe_indent(const char *indent, int len, char *out, size_t size)
{
    int spaces = 0, tabs = 0;
    for (int i = 0; i < len; i++) {
        if (indent[i] == ' ') {
            spaces++;
        }
        else if (indent[i] == '\t') {
            tabs++;
        }
    }
    if (tabs == 0) {
        snprintf(out, size, "%i space%s", spaces, spaces == 1 ? "" : "s");
    }
    else if (spaces == 0) {
        snprintf(out, size, "%i tab%s", tabs, tabs == 1 ? "" : "s");
    }
    else {
        snprintf(out, size, "%i spaces and tabs", len);
    }
}

static int zv_config_is_blank(char c)
{
    return c == ' ' || c == '\t';
}

struct zv_config_section *zv_config_section_add(struct zv_config *conf,
                                                const char *section_name)
{
    struct zv_config_section *s;

    s = (struct zv_config_section *) zv_mem_malloc_z(sizeof(*s));
    if (!s) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    s->name = zv_string_dup(section_name);
    if (!s->name) {
        exit(EXIT_FAILURE);
    }
    zv_list_init(&s->entries);
    zv_list_add(&s->_head, &conf->sections);
    return s;
}

static void zv_config_entry_add(struct zv_config_section *section,
                                const char *key, const char *val, int line)
{
    struct zv_config_entry *e;

    e = (struct zv_config_entry *) zv_mem_malloc_z(sizeof(*e));
    if (!e) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    e->key = zv_string_dup(key);
    e->val = zv_string_dup(val);
    if (!e->key || !e->val) {
        exit(EXIT_FAILURE);
    }
    e->line = line;
    zv_list_add(&e->_head, &section->entries);
}

struct zv_config *zv_config_create(const char *path)
{
    FILE *f;
    char buf[ZV_CONFIG_LINE_BUF];
    char indent[ZV_CONFIG_LINE_BUF];
    int indent_len = -1;            /* -1: not fixed yet */
    int indent_line = 0;            /* the line that fixed it */
    int line = 0;
    int keys = 0;                   /* keys of the current section */
    struct zv_config *conf;
    struct zv_config_section *current = NULL;

    f = fopen(path, "r");
    if (!f) {
        zv_print(ZV_WARN, "Config: I cannot open %s file", path);
        return NULL;
    }

    conf = (struct zv_config *) zv_mem_malloc_z(sizeof(*conf));
    if (!conf) {
        perror("malloc");
        exit(EXIT_FAILURE);
    }
    conf->created = time(NULL);
    conf->file = zv_string_dup(path);
    zv_list_init(&conf->sections);

    /* Every error is fatal at start-up (zv_config_fail does not return);
     * while checking, the line in error is skipped and reading goes on. */
    while (fgets(buf, sizeof(buf), f)) {
        size_t len = strlen(buf);

        /* A line ends at LF; a CR right before it goes too. */
        if (len > 0 && buf[len - 1] == '\n') {
            buf[--len] = '\0';
            if (len > 0 && buf[len - 1] == '\r') {
                buf[--len] = '\0';
            }
        }
        line++;

        if (len == 0 || buf[0] == '#') {
            continue;
        }

        if (buf[0] == '[') {
            char *end = strchr(buf, ']');
            if (!end) {
                zv_config_fail(path, line, "Bad header definition");
                continue;
            }
            *end = '\0';
            if (current && keys == 0) {
                /* Most often a shipped empty section with the same one
                 * appended below it: name both lines in one message. */
                if (strcasecmp(current->name, buf + 1) == 0) {
                    zv_config_fail(path, line, "section [%s] again: the one of line %i has "
                                   "no keys; put all its keys under one [%s] header",
                                   buf + 1, current->line, buf + 1);
                }
                else {
                    zv_config_fail(path, line, "Previous section did not have keys");
                }
            }
            current = zv_config_section_add(conf, buf + 1);
            current->line = line;
            keys = 0;
            continue;
        }

        if (indent_len < 0) {
            /* A key line in column 0 would make its own first letter the
             * indentation of the whole file. */
            if (!zv_config_is_blank(buf[0])) {
                zv_config_fail(path, line, "Invalid indentation level: key lines "
                               "are indented (4 spaces)");
                continue;
            }
            int i = 1;
            while (zv_config_is_blank(buf[i])) {
                i++;
            }
            memcpy(indent, buf, i);
            indent[i] = '\0';
            indent_len = i;
            indent_line = line;
            if (buf[i] == '\0') {
                continue;
            }
        }

        if (strncmp(buf, indent, indent_len) != 0 ||
            zv_config_is_blank(buf[indent_len])) {
            char words[48];
            zv_config_describe_indent(indent, indent_len, words, sizeof(words));
            zv_config_fail(path, line, "Invalid indentation level: expected %s, "
                           "as on line %i", words, indent_line);
            continue;
        }

        char *key = buf + indent_len;
        if (*key == '#' || *key == '\0') {
            continue;
        }

        char *sp = strchr(key, ' ');
        if (!sp) {
            zv_config_fail(path, line, "Each key must have a value");
            continue;
        }
        *sp = '\0';
        char *val = sp + 1;
        zv_string_trim(&val);
        zv_string_trim(&key);

        if (!current) {
            /* There is no section to hold the entry: a format error. */
            zv_print(ZV_ERR, "Error: there are not sections available!");
            zv_config_fail(path, line, "Key line before any section header");
            continue;
        }
        zv_config_entry_add(current, key, val, line);
        keys++;
    }

    if (current && keys == 0) {
        zv_config_fail(path, line, "Section do not have keys");
    }
    fclose(f);
    return conf;
}

struct zv_config_section *zv_config_section_get(struct zv_config *conf,
                                                const char *section_name)
{
    struct zv_list *curr;

    zv_list_foreach(curr, &conf->sections) {
        struct zv_config_section *s =
            zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, section_name) == 0) {
            return s;
        }
    }
    return NULL;
}

struct zv_config_entry *zv_config_entry_get(struct zv_config_section *section,
                                            const char *key)
{
    struct zv_list *curr;

    zv_list_foreach(curr, &section->entries) {
        struct zv_config_entry *e =
            zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, key) == 0) {
            return e;
        }
    }
    return NULL;
}

void zv_config_warn_unknown(const char *path, struct zv_config_section *section,
                            const char *const *known)
{
    struct zv_list *curr;

    zv_list_foreach(curr, &section->entries) {
        struct zv_config_entry *e =
            zv_list_entry(curr, struct zv_config_entry, _head);
        int found = 0;
        for (int i = 0; known[i] && !found; i++) {
            found = strcasecmp(e->key, known[i]) == 0;
        }
        if (!found) {
            zv_print(ZV_WARN, "File %s, line %i: unknown key '%s' in section [%s] is ignored",
                     path, e->line, e->key, section->name);
        }
    }
}

void *zv_config_section_getval(struct zv_config_section *section,
                               const char *key, int mode)
{
    struct zv_list *curr;

    zv_list_foreach(curr, &section->entries) {
        struct zv_config_entry *e =
            zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, key) != 0) {
            continue;
        }
        switch (mode) {
        case ZV_CONFIG_VAL_STR:
            return zv_string_dup(e->val);
        case ZV_CONFIG_VAL_NUM:
            return (void *) (intptr_t) strtol(e->val, NULL, 10);
        case ZV_CONFIG_VAL_BOOL:
            if (strcasecmp(e->val, "on") == 0) {
                return (void *) (intptr_t) 1;
            }
            if (strcasecmp(e->val, "off") == 0) {
                return (void *) (intptr_t) 0;
            }
            return (void *) (intptr_t) -1;
        case ZV_CONFIG_VAL_LIST:
            return zv_string_split_line(e->val);
        default:
            return NULL;
        }
    }
    return NULL;
}

void zv_config_free_entries(struct zv_config_section *section)
{
    struct zv_list *curr, *n;

    zv_list_foreach_safe(curr, n, &section->entries) {
        struct zv_config_entry *e =
            zv_list_entry(curr, struct zv_config_entry, _head);
        zv_list_del(&e->_head);
        zv_mem_free(e->key);
        zv_mem_free(e->val);
        zv_mem_free(e);
    }
}

void zv_config_free(struct zv_config *conf)
{
    struct zv_list *curr, *n;

    if (!conf) {
        return;
    }
    zv_list_foreach_safe(curr, n, &conf->sections) {
        struct zv_config_section *s =
            zv_list_entry(curr, struct zv_config_section, _head);
        zv_list_del(&s->_head);
        zv_config_free_entries(s);
        zv_mem_free(s->name);
        zv_mem_free(s);
    }
    zv_mem_free(conf->file);
    zv_mem_free(conf);
}

[[noreturn]] void zv_config_print_error_msg(const char *variable, const char *path)
{
    zv_print(ZV_ERR, "Error in %s variable under %s, has an invalid value",
             variable, path);
    exit(EXIT_FAILURE);
}

void zv_config_set_init_values(void)
{
    config->manual_tcp_cork = (config->kernel_features & ZV_KERNEL_TCP_AUTOCORKING) ? 0 : 1;
    config->scheduler_mode = (config->kernel_features & ZV_KERNEL_SO_REUSEPORT) ? 1 : 0;
    config->fdt = 0;
    config->is_seteuid = 0;

    config->listen_addr = zv_string_dup("0.0.0.0");
    config->user = NULL;
    config->user_dir = NULL;
    config->pid_file_path = NULL;

    config->serverport = 2001;
    config->timeout = 15;
    config->standard_port = 80;
    config->pid_status = 0;

    config->hideversion = 0;
    config->resume = 1;
    config->symlink = 0;
    config->keep_alive = 1;
    config->max_keep_alive_request = 50;
    config->keep_alive_timeout = 15;
    config->max_request_size = 32768;
    config->http2 = -1;
    config->http2_max_streams = ZV_H2_MAX_STREAMS_DEFAULT;

    config->index_files = NULL;
    config->nhosts = 0;
    zv_list_init(&config->hosts);
    config->open_flags = O_RDONLY | O_NONBLOCK;

    config->plugins = (struct zv_list *) zv_mem_malloc(sizeof(struct zv_list));
    if (!config->plugins) {
        exit(EXIT_FAILURE);
    }
    zv_list_init(config->plugins);
    config->safe_event_write = 0;

    config->transport = zv_string_dup("http");
    config->transport_layer = NULL;
    config->transport_layer_plugin = NULL;
    config->default_mimetype = zv_string_dup("text/plain\r\n");
    config->config = NULL;
}

/* The key's whole number, or LONG_MIN when its value is not one (trailing
 * text such as "5s" or "2abc" included), which every range below refuses. */
static long zv_config_num(struct zv_config_section *s, const char *key)
{
    struct zv_config_entry *e = zv_config_entry_get(s, key);
    if (!e || !e->val) {
        return 0;
    }
    char *end = NULL;
    long n = strtol(e->val, &end, 10);
    return (end == e->val || *end != '\0') ? LONG_MIN : n;
}

/* A SERVER key with a value that is refused: the invalid-value message,
 * then the line and what the key allows. Fatal unless checking. */
static void zv_config_bad_value(struct zv_config_section *s, const char *key,
                                const char *path, const char *allowed)
{
    struct zv_config_entry *e = zv_config_entry_get(s, key);

    zv_print(ZV_ERR, "Error in %s variable under %s, has an invalid value", key, path);
    if (e) {
        zv_print(ZV_ERR, "Error in line %i: %s %s: %s", e->line, e->key, e->val, allowed);
    }
    else {
        zv_print(ZV_ERR, "Error: %s is missing: %s", key, allowed);
    }
    zv_config_errors++;
    if (!zv_config_checking) {
        exit(EXIT_FAILURE);
    }
}

#define ZV_CONFIG_ONOFF "allowed values are on and off"

/* An on/off key: 1 or 0; anything else is refused naming the key (and
 * reads as off while checking). */
static char zv_config_onoff(struct zv_config_section *s, const char *key,
                            const char *path)
{
    long v = (long) (intptr_t) zv_config_section_getval(s, key, ZV_CONFIG_VAL_BOOL);
    if (v != 0 && v != 1) {
        zv_config_bad_value(s, key, path, ZV_CONFIG_ONOFF);
        v = 0;
    }
    return (char) v;
}

static char *zv_config_str(struct zv_config_section *s, const char *key)
{
    return (char *) zv_config_section_getval(s, key, ZV_CONFIG_VAL_STR);
}

/* The keys of the SERVER section; any other is warned of. */
static const char *const zv_config_server_keys[] = {
    "Listen", "Port", "Workers", "Timeout", "KeepAlive", "MaxKeepAliveRequest",
    "KeepAliveTimeout", "PidFile", "UserDir", "Indexfile", "HideVersion", "User",
    "Resume", "MaxRequestSize", "SymLink", "TransportLayer", "DefaultMimeType", "FDT",
    "Listener",
    "ProxyProtocol",
    "HTTP2", "HTTP2MaxStreams",
    /* static delivery (zv_open, zv_compress) */
    "OpenFileCacheValidity", "Compression", "CompressionLevel", "CompressionMaxSize",
    "CompressionCache", "CompressionTypes",
    NULL
};

/* Reads the SERVER keys in their fixed order; the first bad one ends the
 * process (while checking, every bad one is reported). */
static void zv_config_read_server(struct zv_config_section *s, const char *path)
{
    long n;
    char *str;

    zv_config_warn_unknown(path, s, zv_config_server_keys);

    str = zv_config_str(s, "Listen");
    if (str) {
        zv_mem_free(config->listen_addr);
        config->listen_addr = str;
    }

    /* With Listener lines, Listen and Port are not needed. */
    n = zv_config_num(s, "Port");
    if (n == 0 && zv_config_entry_get(s, "Listener")) {
        /* the first listener's port, set below */
    }
    else if (n < 2 || n > 65534) {
        zv_config_bad_value(s, "Port", path, "allowed values are 2 to 65534");
    }
    else {
        config->serverport = (int) n;
    }

    if (config->workers == -1) {
        n = zv_config_num(s, "Workers");
        /* The count is kept in a short: a larger one would wrap around. */
        if (n > SHRT_MAX || n < 0) {
            zv_config_bad_value(s, "Workers", path,
                                "allowed values are 1 to 32767, or 0 for one per usable CPU");
            n = 1;
        }
        config->workers = (short) (n > 0 ? n : 0);
    }
    if (config->workers <= 0) {
        config->workers = (short) zv_config_usable_cpus();
    }
    config->worker_capacity = (int) zv_server_worker_capacity((unsigned short) config->workers);
    config->max_load = config->workers * config->worker_capacity;

    n = zv_config_num(s, "Timeout");
    if (n <= 0 || n > INT_MAX) {
        zv_config_bad_value(s, "Timeout", path, "seconds, allowed values are 1 to 2147483647");
    }
    else {
        config->timeout = (int) n;
    }

    config->keep_alive = zv_config_onoff(s, "KeepAlive", path);

    /* Only 0 is refused, and what an int cannot hold, which would wrap
     * (possibly to 0). */
    n = zv_config_num(s, "MaxKeepAliveRequest");
    if (n == 0 || n > INT_MAX || n < INT_MIN) {
        zv_config_bad_value(s, "MaxKeepAliveRequest", path,
                            "requests per connection, any whole number but 0");
    }
    else {
        config->max_keep_alive_request = (int) n;
    }

    n = zv_config_num(s, "KeepAliveTimeout");
    if (n == 0 || n > INT_MAX || n < INT_MIN) {
        zv_config_bad_value(s, "KeepAliveTimeout", path, "seconds, any whole number but 0");
    }
    else {
        config->keep_alive_timeout = (int) n;
    }

    config->pid_file_path = zv_config_str(s, "PidFile");
    config->user_dir = zv_config_str(s, "UserDir");
    config->index_files = (struct zv_list *)
        zv_config_section_getval(s, "Indexfile", ZV_CONFIG_VAL_LIST);
    config->hideversion = zv_config_onoff(s, "HideVersion", path);
    config->user = zv_config_str(s, "User");
    config->resume = zv_config_onoff(s, "Resume", path);

    /* KiB in the file, bytes in memory; refuse what would overflow. */
    n = zv_config_num(s, "MaxRequestSize");
    if (n <= 0 || n > INT_MAX / 1024) {
        zv_config_bad_value(s, "MaxRequestSize", path, "KiB, allowed values are 1 to 2097151");
    }
    else {
        config->max_request_size = (int) n * 1024;
    }

    config->symlink = zv_config_onoff(s, "SymLink", path);
    config->transport_layer = zv_config_str(s, "TransportLayer");
    /* The scheme of the URLs the server writes itself (directory
     * redirects): the TLS transport serves https. */
    if (config->transport_layer && strcmp(config->transport_layer, "tls") == 0) {
        zv_mem_free(config->transport);
        config->transport = zv_string_dup("https");
    }
    /* behind a load balancer: the listeners take the PROXY header first
     * (every one with ProxyProtocol on, else those whose line says proxy) */
    config->proxy_protocol = zv_config_onoff(s, "ProxyProtocol", path);
    /* HTTP/2: without the key every tls listener offers it; "HTTP2 on"
     * makes the cleartext listeners take it too (prior knowledge), "off"
     * keeps every listener on HTTP/1.1; a Listener line's h2 or noh2
     * holds for that listener */
    if (zv_config_entry_get(s, "HTTP2")) {
        config->http2 = zv_config_onoff(s, "HTTP2", path);
    }
    n = zv_config_num(s, "HTTP2MaxStreams");
    if (n != 0) {
        if (n < 1 || n > 1000000) {
            zv_config_bad_value(s, "HTTP2MaxStreams", path,
                                "streams per connection, allowed values are 1 to 1000000");
        }
        else {
            config->http2_max_streams = (int) n;
        }
    }
    zv_listener_read_config(s, path);

    str = zv_config_str(s, "DefaultMimeType");
    if (str) {
        char *type = NULL;
        unsigned long len;
        zv_string_build(&type, &len, "%s\r\n", str);
        zv_mem_free(str);
        if (!type) {
            exit(EXIT_FAILURE);
        }
        zv_mem_free(config->default_mimetype);
        config->default_mimetype = type;
    }

    config->fdt = (char) (intptr_t) zv_config_section_getval(s, "FDT", ZV_CONFIG_VAL_BOOL);

    /* static delivery: open-file cache validity and compression */
    zv_open_read_config(s, path);
    zv_compress_read_config(s, path);
}

const char *zv_config_default_dir(const char *exe_path, const char *build_dir,
                                  char *buf, size_t size)
{
    if (!exe_path) {
        return build_dir;
    }
    std::string exe(exe_path);
    size_t slash = exe.find_last_of('/');
    if (slash == std::string::npos) {
        return build_dir;
    }
    std::string bin = exe.substr(0, slash);
    size_t up = bin.find_last_of('/');
    if (up == std::string::npos || bin.compare(up + 1, std::string::npos, "bin") != 0) {
        return build_dir;
    }
    std::string prefix = bin.substr(0, up);
    /* where the installation put it: /etc for the system's prefixes,
     * /etc/opt/... for one below /opt, else below the prefix */
    std::string etc = (prefix.empty() || prefix == "/usr") ? "/etc/zorval"
                      : prefix.compare(0, 5, "/opt/") == 0 ? "/etc" + prefix + "/zorval"
                                                            : prefix + "/etc/zorval";
    struct stat st;
    if (stat(etc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || etc.size() >= size) {
        return build_dir;
    }
    memcpy(buf, etc.c_str(), etc.size() + 1);
    return buf;
}

int zv_config_cpu_max_count(const char *text)
{
    char quota[32];
    long period = 0;

    if (sscanf(text, "%31s %ld", quota, &period) < 1 || strcmp(quota, "max") == 0) {
        return -1;
    }
    char *end;
    long q = strtol(quota, &end, 10);
    if (*end != '\0' || q <= 0) {
        return -1;
    }
    if (period <= 0) {
        period = 100000;
    }
    return (int) ((q + period - 1) / period);
}

/* Reads a small file into buf; 0, or -1. */
static int zv_config_read_small(const std::string &path, char *buf, size_t size)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        return -1;
    }
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = '\0';
    return 0;
}

/* The lowest CPU quota of the process's control group and its parents
 * (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us), -1 when none is set. */
static int zv_config_cgroup_cpus(void)
{
    char buf[4096];
    if (zv_config_read_small("/proc/self/cgroup", buf, sizeof(buf)) != 0) {
        return -1;
    }

    int best = -1;
    char *save = NULL;
    for (char *line = strtok_r(buf, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        /* "hierarchy-id:controllers:path" */
        char *c1 = strchr(line, ':');
        char *c2 = c1 ? strchr(c1 + 1, ':') : NULL;
        if (!c2) {
            continue;
        }
        std::string controllers(c1 + 1, c2);
        std::string rel = c2 + 1;
        std::string base;
        int v2 = 0;
        if (controllers.empty()) {
            base = "/sys/fs/cgroup";
            v2 = 1;
        }
        else if ((","+controllers+",").find(",cpu,") != std::string::npos) {
            base = "/sys/fs/cgroup/" + controllers;
        }
        else {
            continue;
        }
        /* From the group itself up to the root of the hierarchy. */
        while (true) {
            char text[128];
            int cpus = -1;
            if (v2) {
                if (zv_config_read_small(base + rel + "/cpu.max", text, sizeof(text)) == 0) {
                    cpus = zv_config_cpu_max_count(text);
                }
            }
            else {
                char period[64];
                if (zv_config_read_small(base + rel + "/cpu.cfs_quota_us", text, sizeof(text)) == 0 &&
                    zv_config_read_small(base + rel + "/cpu.cfs_period_us", period, sizeof(period)) == 0) {
                    std::string both = std::string(text) + " " + period;
                    for (char &ch : both) {
                        if (ch == '\n') {
                            ch = ' ';
                        }
                    }
                    cpus = zv_config_cpu_max_count(both.c_str());
                }
            }
            if (cpus > 0 && (best < 0 || cpus < best)) {
                best = cpus;
            }
            size_t slash = rel.find_last_of('/');
            if (rel.empty() || rel == "/" || slash == std::string::npos) {
                break;
            }
            rel = slash == 0 ? "/" : rel.substr(0, slash);
        }
    }
    return best;
}

int zv_config_usable_cpus(void)
{
    int cpus = 0;
    cpu_set_t set;

    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        cpus = CPU_COUNT(&set);
    }
    if (cpus <= 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = n > 0 ? (int) n : 1;
    }
    int quota = zv_config_cgroup_cpus();
    if (quota > 0 && quota < cpus) {
        cpus = quota;
    }
    if (cpus > SHRT_MAX) {
        cpus = SHRT_MAX;
    }
    return cpus;
}

void zv_config_start_configure(void)
{
    struct stat st;
    char *path = NULL;
    unsigned long len;
    struct zv_config *cnf;
    struct zv_config_section *section;

    zv_config_set_init_values();

    config->serverconf = zv_string_dup(config->conf_dir);
    if (stat(config->conf_dir, &st) == -1) {
        zv_print(ZV_ERR, "ERROR: Cannot find/open '%s'", config->serverconf);
        exit(EXIT_FAILURE);
    }

    zv_string_build(&path, &len, "%s/%s", config->conf_dir, config->conf_main);
    if (!path) {
        exit(EXIT_FAILURE);
    }
    cnf = zv_config_create(path);
    if (!cnf) {
        zv_print(ZV_ERR, "Cannot read '%s'", config->conf_main);
        exit(EXIT_FAILURE);
    }

    section = zv_config_section_get(cnf, "SERVER");
    config->config = cnf;
    if (section) {
        zv_config_read_server(section, path);
    }
    else {
        zv_print(ZV_ERR, "ERROR: No 'SERVER' section defined");
        zv_config_errors++;
        if (!zv_config_checking) {
            exit(EXIT_FAILURE);
        }
        if (config->workers <= 0) {
            config->workers = 1;
        }
    }
    zv_mem_free(path);

    zv_vhost_init(config->conf_dir);
    zv_mimetype_read_config();

    char *sig = NULL;
    if (config->hideversion) {
        zv_string_build(&sig, &len, "Zorval Server");
    }
    else {
        zv_string_build(&sig, &len, "Zorval/%s (%s)", ZV_SIGNATURE_VERSION, "Linux");
    }
    if (!sig) {
        exit(EXIT_FAILURE);
    }
    config->server_signature.data = sig;
    config->server_signature.len = (unsigned int) len;
}

void zv_config_sanity_check(void)
{
    int fd = open(config->conf_dir, config->open_flags | O_NOATIME);
    if (fd > -1) {
        config->open_flags |= O_NOATIME;
        close(fd);
    }
}

/* Bold "[", green "+", bold "] " before every banner line; without a
 * terminal the same marker without escape sequences. */
#define ZV_BANNER_TTY   "\033[1m[\033[32m+\033[0m\033[1m] \033[0m"
#define ZV_BANNER_PLAIN "[+] "

void zv_details(void)
{
    char features[64];
    const char *mark = isatty(STDOUT_FILENO) ? ZV_BANNER_TTY : ZV_BANNER_PLAIN;

    printf("%szorval %s\n", mark, ZV_VERSION);
    printf("%sProcess ID is %i\n", mark, getpid());
    printf("%sServer socket listening on Port %i\n", mark, config->serverport);
    if (config->listener_lines) {
        for (int i = 0; i < config->nlisteners; i++) {
            const struct zv_listener *l = &config->listeners[i];
            int v6 = strchr(l->address, ':') != NULL;
            printf("%sListener %s%s%s:%i over %s (%s%s%s)\n", mark, v6 ? "[" : "", l->address,
                   v6 ? "]" : "", l->port, l->transport_layer, l->scheme,
                   l->h2 ? ", HTTP/2" : "",
                   l->proxy_protocol ? ", behind a balancer: PROXY header first" : "");
        }
    }
    printf("%s%i threads, %i client connections per thread, total %i\n", mark,
           config->workers, config->worker_capacity,
           config->workers * config->worker_capacity);
    printf("%sTransport layer by %s in %s mode\n", mark,
           config->transport_layer_plugin ? config->transport_layer_plugin->shortname : "(none)",
           config->transport);
    features[0] = '\0';
    if (zv_kernel_features_print(features, sizeof(features)) > 0 && features[0]) {
        printf("%sLinux Features: %s\n", mark, features);
    }
    fflush(stdout);
}
