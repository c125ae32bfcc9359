/* zv_config: the configuration-file reader shared by every configuration
 * file of the server (sections in brackets, indented key/value lines), and
 * the server's own settings record `config` filled from the main file. */
#ifndef ZV_CONFIG_H
#define ZV_CONFIG_H

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <strings.h>
#include <sys/types.h>

#include "zv_list.h"
#include "zv_memory.h"
#include "zv_utils.h"

struct plugin;

/* Value types of zv_config_section_getval(). */
#define ZV_CONFIG_VAL_STR   0   /* new copy of the value; the caller frees it */
#define ZV_CONFIG_VAL_NUM   1   /* the value read as a decimal long */
#define ZV_CONFIG_VAL_BOOL  2   /* 1 for "on", 0 for "off", -1 otherwise */
#define ZV_CONFIG_VAL_LIST  3   /* new word list; free with zv_string_split_free() */

/* One key line; key and value are private, trimmed copies. */
struct zv_config_entry {
    char *key;
    char *val;
    struct zv_list _head;       /* link in the section's entries */
    int line;                   /* line of the file it was read from */
};

struct zv_config_section {
    char *name;
    struct zv_list entries;     /* zv_config_entry records in file order */
    struct zv_list _head;       /* link in the file record's sections */
    int line;                   /* line of its header */
};

/* One parsed file. */
struct zv_config {
    time_t created;             /* when parsing began */
    char *file;                 /* copy of the path that was opened */
    struct zv_list sections;    /* zv_config_section records in file order */
};

/* The server's settings. Built at start-up, read-only once workers run. */
struct server_config {
    int kernel_features;        /* ZV_KERNEL_* bits in use */
    int worker_capacity;        /* connections per worker */
    int max_load;               /* workers * worker_capacity */
    short workers;              /* -1 until known */
    short manual_tcp_cork;      /* the HTTP layer corks sockets itself */
    char fdt;                   /* file-descriptor table: 1 on, 0 off, -1 (treated as on) */
    char is_seteuid;            /* privileges were dropped */
    char scheduler_mode;        /* 1: each worker has its own listening socket */

    char *serverconf;           /* configuration directory used by the readers */
    char *listen_addr;
    zv_ptr_t server_signature;
    char *user;
    char *user_dir;
    char *pid_file_path;

    char *conf_dir;             /* configuration directory */
    char *conf_main;            /* main file name inside conf_dir */
    char *conf_mimetype;        /* MIME file name */
    char *conf_plugin_load;     /* plug-ins load file name */
    char *conf_sites;           /* sites directory name */
    char *conf_plugins;         /* directory of the plug-ins' own folders */

    int serverport;
    int timeout;                /* seconds */
    int standard_port;          /* port left out of redirect URLs */
    int pid_status;             /* 1 while the pid file is held */

    char hideversion;
    char resume;
    char symlink;
    char keep_alive;
    int max_keep_alive_request;
    int keep_alive_timeout;     /* seconds */
    int max_request_size;       /* bytes */

    struct zv_list *index_files;    /* zv_string_line words */
    int nhosts;
    struct zv_list hosts;           /* host records, the default host first */
    int open_flags;                 /* flags for opening served files */
    struct zv_list *plugins;        /* registered plug-ins in load order */
    int safe_event_write;

    char *transport;                /* scheme: "http" */
    char *transport_layer;          /* short name of the transport plug-in */
    struct plugin *transport_layer_plugin;
    char *default_mimetype;         /* type text ending in "\r\n" */
    struct zv_config *config;       /* the parsed main file, kept */

    /* Added at the end: plug-ins read the fields above by position. */
    struct zv_listener *listeners;  /* the listeners, in the order given */
    int nlisteners;
    int listener_lines;             /* 1: given by Listener lines */
    char proxy_protocol;            /* "ProxyProtocol": connections of every
                                     * listener begin with a PROXY header
                                     * (zv_proxy); else a listener's "proxy" */
    char http2;                     /* "HTTP2": 1 every listener offers HTTP/2,
                                     * 0 none, -1 (not given) the tls ones */
    int http2_max_streams;          /* "HTTP2MaxStreams": streams one HTTP/2
                                     * client may open at once */
};

extern struct server_config *config;

/* Effective user and group ids of the server (after any privilege switch). */
extern uid_t EUID;
extern gid_t EGID;

/* Reader. zv_config_create() returns NULL only when the file cannot be
 * opened; every format error ends the process with status 1. */
struct zv_config *zv_config_create(const char *path);
void zv_config_free(struct zv_config *conf);
void zv_config_free_entries(struct zv_config_section *section);
struct zv_config_section *zv_config_section_get(struct zv_config *conf,
                                                const char *section_name);
struct zv_config_section *zv_config_section_add(struct zv_config *conf,
                                                const char *section_name);
/* The first entry `key` of the section converted by `mode`
 * (ZV_CONFIG_VAL_*); 0 (NULL) when absent or for an unknown mode. */
void *zv_config_section_getval(struct zv_config_section *section,
                               const char *key, int mode);
/* Prints "File <path>" and "Error in line <line>: <msg>", exits 1. */
[[noreturn]] void zv_config_error(const char *path, int line, const char *msg);

/* 1 while the whole configuration is checked (zorval -t): a configuration
 * error is printed and counted in zv_config_errors, and reading goes on
 * past it, where otherwise it ends the process with status 1. */
extern int zv_config_checking;
extern int zv_config_errors;

/* A configuration error in `path` at `line`: prints "File <path>" and
 * "Error in line <line>: <message>" ("Error: <message>" for a line of 0,
 * the file as a whole), then counts it when checking, else exits with
 * status 1. */
void zv_config_fail(const char *path, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The first entry of `key` in the section, or NULL. */
struct zv_config_entry *zv_config_entry_get(struct zv_config_section *section,
                                            const char *key);

/* Warns, with file and line, of every key of `section` that is not in the
 * NULL-terminated list `known` (compared without regard to case). */
void zv_config_warn_unknown(const char *path, struct zv_config_section *section,
                            const char *const *known);

/* The same messages for the plug-ins' own files, printed through the
 * print function of the API table (a plug-in reaches no other function of
 * the server). Inline, so that a plug-in needs nothing but this header. */
typedef void (*zv_config_print_fn)(int level, const char *fmt, ...);

/* "File <path>" and "Error in line <line>: <message>" ("Error: <message>"
 * for a line of 0) at error level. Counting and ending the process are the
 * plug-in's: it ends start-up with status 1 once its files are read. */
__attribute__((format(printf, 4, 5)))
static inline void zv_config_report_error(zv_config_print_fn print, const char *path,
                                          int line, const char *format, ...)
{
    char msg[512];
    va_list args;

    va_start(args, format);
    vsnprintf(msg, sizeof(msg), format, args);
    va_end(args);
    print(ZV_ERR, "File %s", path);
    if (line > 0) {
        print(ZV_ERR, "Error in line %i: %s", line, msg);
    }
    else {
        print(ZV_ERR, "Error: %s", msg);
    }
}

/* 1 when `key` is in the NULL-terminated list (letter case ignored). */
static inline int zv_config_key_known(const char *key, const char *const *known)
{
    for (int i = 0; known[i]; i++) {
        if (strcasecmp(key, known[i]) == 0) {
            return 1;
        }
    }
    return 0;
}

/* The warning of zv_config_warn_unknown() for one entry. */
static inline void zv_config_report_unknown_key(zv_config_print_fn print, const char *path,
                                                const struct zv_config_section *section,
                                                const struct zv_config_entry *e)
{
    print(ZV_WARN, "File %s, line %i: unknown key '%s' in section [%s] is ignored",
          path, e->line, e->key, section->name);
}

/* Warns of a section the file's reader does not know. */
static inline void zv_config_report_unknown_section(zv_config_print_fn print, const char *path,
                                                    const struct zv_config_section *section)
{
    print(ZV_WARN, "File %s, line %i: unknown section [%s] is ignored",
          path, section->line, section->name);
}

/* CPUs that a cpu.max text of a control group ("max 100000", "150000
 * 100000") allows, rounded up; -1 for no limit or an unreadable text. */
int zv_config_cpu_max_count(const char *text);

/* CPUs this process may run on: its affinity mask, lowered by a CPU quota
 * of its control group. At least 1. */
int zv_config_usable_cpus(void);

/* The configuration directory used without -c, for the program at
 * `exe_path`: an installed program (<prefix>/bin/zorval) reads
 * <prefix>/etc/zorval (/etc/zorval for the prefixes /usr and /) when that
 * directory exists; any other, the build's `build_dir`. Returns buf (the
 * installed directory written into it) or build_dir. */
const char *zv_config_default_dir(const char *exe_path, const char *build_dir,
                                  char *buf, size_t size);

/* Server configuration. */
void zv_config_set_init_values(void);
/* Reads the main file, the virtual hosts and the MIME types; returns only
 * on success, every error ends the process with status 1. */
void zv_config_start_configure(void);
void zv_config_sanity_check(void);
void zv_details(void);
[[noreturn]] void zv_config_print_error_msg(const char *variable, const char *path);

#endif
