/* zv_vhost: virtual hosts read from the sites directory, and the per-worker
 * table that shares open file descriptors among requests for one file. */
#ifndef ZV_VHOST_H
#define ZV_VHOST_H

#include <pthread.h>
#include <regex.h>

#include "zv_file.h"
#include "zv_list.h"
#include "zv_memory.h"

struct zv_config;
struct session_request;

struct host_alias {
    char *name;                 /* lower-cased */
    int len;
    struct zv_list _head;
};

struct error_page {
    short status;               /* HTTP status, 400 to 505 */
    char *file;                 /* value as written */
    char *real_path;            /* "<document root>/<file>" */
    struct zv_list _head;
};

struct host {
    char *file;                     /* path of the host file */
    struct zv_list server_names;    /* host_alias records in file order */
    zv_ptr_t documentroot;
    char *host_signature;           /* "Zorval" or "Zorval/<version>" */
    zv_ptr_t header_host_signature; /* "Server: <signature>", then the host's "Header"
                                     * lines, "\r\n" between them (none at the end) */
    zv_ptr_t redirect;              /* "Redirect" value, or empty */
    struct zv_config *config;       /* the parsed host file, kept */
    struct zv_list error_pages;     /* error_page records in file order */
    struct zv_list _head;           /* node in config->hosts */
    int root_fd;                    /* O_PATH descriptor of the root plus one; 0 until
                                     * first used (zv_open) */
    int deny_count;
    regex_t *deny;                  /* "Deny" patterns on the decoded path */
    int deny_status;                /* "DenyStatus": 403 (default) or 404 */
    char redirect_https;            /* "RedirectHTTPS": 1 sends requests over plain
                                     * connections to the first tls listener */
};

/* File-descriptor table: per worker, per host, 64 chains of 8 entries.
 * Entries match on the path and on the file's identity (device, inode,
 * size, modification time), and stay open after their last reader, so the
 * table is also the worker's open-file cache. */
#define ZV_VHOST_FDT_CHAINS  64
#define ZV_VHOST_FDT_SLOTS   8

struct vhost_fdt_hash_table {
    int fd;                     /* -1 when free */
    int readers;
    unsigned int hash;
    char *path;                 /* the whole path, owned */
    int path_len;               /* -1: retired (the file was replaced); freed by its
                                 * last reader, never matched again */
    int variant;                /* ZV_VHOST_VARIANT_* */
    int checked;                /* seconds (log_current_utime) of the last identity check */
    off_t bytes;                /* size of a copy the server made (variants), else 0 */
    struct file_info info;      /* status of the file found at that check */
    int note_checked;           /* seconds of the note plus one; 0: no note */
    int note;                   /* what the server found beside the file (bits its
                                 * callers define) */
};

struct vhost_fdt_hash_chain {
    struct vhost_fdt_hash_table table[ZV_VHOST_FDT_SLOTS];
    int av_slots;               /* free entries */
};

/* Paths found missing, per worker and host, direct-mapped by hash: a
 * request for a missing file is answered without looking again while the
 * entry is fresh (zv_open_cache_validity). Longer paths are not kept. */
#define ZV_VHOST_MISSING_SLOTS 64
#define ZV_VHOST_MISSING_PATH  232

struct vhost_missing {
    unsigned int hash;
    int checked;                /* seconds of the failed look plus one; 0: free */
    int len;
    char path[ZV_VHOST_MISSING_PATH];
};

struct vhost_fdt_host {
    struct host *host;
    struct vhost_fdt_hash_chain hash_table[ZV_VHOST_FDT_CHAINS];
    struct vhost_missing missing[ZV_VHOST_MISSING_SLOTS];
    struct zv_list _head;
};

extern pthread_key_t zv_vhost_fdt_key;
extern pthread_mutex_t zv_vhost_fdt_mutex;

/* Reads every host of the sites directory, "default" first. Each error
 * names its file and line and ends the process with status 1, or, while
 * the configuration is checked, is counted and reading goes on. */
void zv_vhost_init(const char *config_dir);
/* New host, or NULL when the file describes no usable host. */
struct host *zv_vhost_read(const char *path);
/* The status that refuses the decoded path (len bytes) on the host: its
 * deny_status when one of its Deny patterns matches, else 0. */
int zv_vhost_denied(const struct host *host, const char *path, size_t len);
/* 0 and the host and matching name stored, or -1 when no host has it. */
int zv_vhost_get(zv_ptr_t name, struct host **vhost, struct host_alias **alias);
/* 0, or -1 when the table is switched off. Once per worker thread. */
int zv_vhost_fdt_worker_init(void);
/* What an entry holds: the file itself, or a copy the server made of it. */
#define ZV_VHOST_VARIANT_FILE  0
#define ZV_VHOST_VARIANT_GZIP  1

/* Most descriptors kept open without readers, per worker (fewer under a
 * low open-file limit). */
#define ZV_VHOST_HELD_MAX 256

/* Descriptor of the request's real_path for the identity in its file_info,
 * opened beneath the host's root (zv_open) when the table holds none; a
 * fresh open refreshes file_info from the descriptor. -1 with errno. */
int zv_vhost_open(struct session_request *sr);
/* The same for any `path` and its status `fi` (a precompressed sibling). */
int zv_vhost_open_path(struct session_request *sr, const char *path, int len,
                       struct file_info *fi);
/* 1 and sr->file_info filled from the table when the request's real_path
 * was checked less than zv_open_cache_validity seconds ago, else 0. */
int zv_vhost_info_cached(struct session_request *sr);
/* Status of the request's real_path into sr->file_info, as
 * zv_file_get_info: 0, or -1 (file_info.exists 0: missing). The table
 * answers for a file checked, or found missing, less than
 * zv_open_cache_validity seconds ago. */
int zv_vhost_stat(struct session_request *sr);
/* zv_open_check through the worker's table: a file opened beneath the
 * root less than zv_open_cache_validity seconds ago passes at once, and a
 * file that passes is kept open in the table (its status with it). */
int zv_vhost_open_check(struct host *host, const char *path);
/* The same for any `path`, into *fi. */
int zv_vhost_info_cached_path(struct session_request *sr, const char *path, int len,
                              struct file_info *fi);
/* 1 and *note set when the table entry of the request's open file holds a
 * note made less than zv_open_cache_validity seconds ago, else 0. */
int zv_vhost_note_get(struct session_request *sr, int *note);
/* Stores a note in the table entry of the request's open file (nothing when
 * the file is not from the table). */
void zv_vhost_note_set(struct session_request *sr, int note);
/* Descriptor of the server-made copy `variant` of the file sr names (its
 * path and the identity in file_info), its size in *size; the request
 * becomes one of its readers. -1 when the table has none. */
int zv_vhost_variant_get(struct session_request *sr, int variant, off_t *size);
/* Hands the descriptor of a new copy to the table (which closes it when it
 * is dropped) and makes the request a reader of it; copies beyond
 * `budget` bytes per worker push out unread ones. Returns fd; -1 when the
 * table cannot take it (the caller keeps and closes fd). */
int zv_vhost_variant_put(struct session_request *sr, int variant, int fd, off_t size,
                         off_t budget);
/* Result of close(), or 0 when the descriptor stays open (other readers, or
 * kept for the next request). */
int zv_vhost_close(struct session_request *sr);

#endif
