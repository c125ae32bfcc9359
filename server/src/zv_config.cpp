/* zv_config: the reader of the server's configuration files and the
 * server's own settings.
 *
 * A file is made of section headers in column 0 ("[NAME]") and key lines
 * indented by one indentation string that the first key line fixes for the
 * whole file. Any malformed line ends the process with status 1 after
 * naming the file and the line. */
#include "zv_config.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv_kernel.h"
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

/* Version named in the Server header and the server signature. */
#define ZV_SIGNATURE_VERSION "1.5.4"

/* fgets() buffer: a physical line holds at most 254 characters. */
#define ZV_CONFIG_LINE_BUF 255

[[noreturn]] void zv_config_error(const char *path, int line, const char *msg)
{
    zv_print(ZV_ERR, "File %s", path);
    zv_print(ZV_ERR, "Error in line %i: %s", line, msg);
    exit(EXIT_FAILURE);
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
                                const char *key, const char *val)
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
    zv_list_add(&e->_head, &section->entries);
}

struct zv_config *zv_config_create(const char *path)
{
    FILE *f;
    char buf[ZV_CONFIG_LINE_BUF];
    char indent[ZV_CONFIG_LINE_BUF];
    int indent_len = -1;            /* -1: not fixed yet */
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
                zv_config_error(path, line, "Bad header definition");
            }
            if (current && keys == 0) {
                zv_config_error(path, line, "Previous section did not have keys");
            }
            *end = '\0';
            current = zv_config_section_add(conf, buf + 1);
            keys = 0;
            continue;
        }

        if (indent_len < 0) {
            int i = 1;
            while (zv_config_is_blank(buf[i])) {
                i++;
            }
            memcpy(indent, buf, i);
            indent[i] = '\0';
            indent_len = i;
            if (buf[i] == '\0') {
                continue;
            }
        }

        if (strncmp(buf, indent, indent_len) != 0 ||
            zv_config_is_blank(buf[indent_len])) {
            zv_config_error(path, line, "Invalid indentation level");
        }

        char *key = buf + indent_len;
        if (*key == '#' || *key == '\0') {
            continue;
        }

        char *sp = strchr(key, ' ');
        if (!sp) {
            zv_config_error(path, line, "Each key must have a value");
        }
        *sp = '\0';
        char *val = sp + 1;
        zv_string_trim(&val);
        zv_string_trim(&key);

        if (!current) {
            /* There is no section to hold the entry: a format error. */
            zv_print(ZV_ERR, "Error: there are not sections available!");
            zv_config_error(path, line, "Key line before any section header");
        }
        zv_config_entry_add(current, key, val);
        keys++;
    }

    if (current && keys == 0) {
        zv_config_error(path, line, "Section do not have keys");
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

static long zv_config_num(struct zv_config_section *s, const char *key)
{
    return (long) (intptr_t) zv_config_section_getval(s, key, ZV_CONFIG_VAL_NUM);
}

/* An on/off key: 1 or 0; anything else ends start-up naming the key. */
static char zv_config_onoff(struct zv_config_section *s, const char *key,
                            const char *path)
{
    long v = (long) (intptr_t) zv_config_section_getval(s, key, ZV_CONFIG_VAL_BOOL);
    if (v != 0 && v != 1) {
        zv_config_print_error_msg(key, path);
    }
    return (char) v;
}

static char *zv_config_str(struct zv_config_section *s, const char *key)
{
    return (char *) zv_config_section_getval(s, key, ZV_CONFIG_VAL_STR);
}

/* Reads the SERVER keys in their fixed order; the first bad one ends the
 * process. */
static void zv_config_read_server(struct zv_config_section *s, const char *path)
{
    long n;
    char *str;

    str = zv_config_str(s, "Listen");
    if (str) {
        zv_mem_free(config->listen_addr);
        config->listen_addr = str;
    }

    n = zv_config_num(s, "Port");
    if (n < 2 || n > 65534) {
        zv_config_print_error_msg("Port", path);
    }
    config->serverport = (int) n;

    if (config->workers == -1) {
        n = zv_config_num(s, "Workers");
        /* The count is kept in a short: a larger one would wrap around. */
        if (n > SHRT_MAX) {
            zv_config_print_error_msg("Workers", path);
        }
        config->workers = (short) (n > 0 ? n : 0);
    }
    if (config->workers <= 0) {
        n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n <= 0 || n > SHRT_MAX) {
            zv_config_print_error_msg("Workers", path);
        }
        config->workers = (short) n;
    }
    config->worker_capacity = (int) zv_server_worker_capacity((unsigned short) config->workers);
    config->max_load = config->workers * config->worker_capacity;

    n = zv_config_num(s, "Timeout");
    if (n <= 0 || n > INT_MAX) {
        zv_config_print_error_msg("Timeout", path);
    }
    config->timeout = (int) n;

    config->keep_alive = zv_config_onoff(s, "KeepAlive", path);

    /* Only 0 is refused, and what an int cannot hold, which would wrap
     * (possibly to 0). */
    n = zv_config_num(s, "MaxKeepAliveRequest");
    if (n == 0 || n > INT_MAX || n < INT_MIN) {
        zv_config_print_error_msg("MaxKeepAliveRequest", path);
    }
    config->max_keep_alive_request = (int) n;

    n = zv_config_num(s, "KeepAliveTimeout");
    if (n == 0 || n > INT_MAX || n < INT_MIN) {
        zv_config_print_error_msg("KeepAliveTimeout", path);
    }
    config->keep_alive_timeout = (int) n;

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
        zv_config_print_error_msg("MaxRequestSize", path);
    }
    config->max_request_size = (int) n * 1024;

    config->symlink = zv_config_onoff(s, "SymLink", path);
    config->transport_layer = zv_config_str(s, "TransportLayer");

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
    if (!section) {
        zv_print(ZV_ERR, "ERROR: No 'SERVER' section defined");
        exit(EXIT_FAILURE);
    }
    config->config = cnf;

    zv_config_read_server(section, path);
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

/* Bold "[", green "+", bold "] " before every banner line. */
#define ZV_BANNER "\033[1m[\033[32m+\033[0m\033[1m] \033[0m"

void zv_details(void)
{
    char features[64];

    printf(ZV_BANNER "Process ID is %i\n", getpid());
    printf(ZV_BANNER "Server socket listening on Port %i\n", config->serverport);
    printf(ZV_BANNER "%i threads, %i client connections per thread, total %i\n",
           config->workers, config->worker_capacity,
           config->workers * config->worker_capacity);
    printf(ZV_BANNER "Transport layer by %s in %s mode\n",
           config->transport_layer_plugin ? config->transport_layer_plugin->shortname : "(none)",
           config->transport);
    features[0] = '\0';
    if (zv_kernel_features_print(features, sizeof(features)) > 0 && features[0]) {
        printf(ZV_BANNER "Linux Features: %s\n", features);
    }
    fflush(stdout);
}
