/* zv_vhost: virtual hosts read from the sites directory, and the per-worker
 * table that shares open file descriptors among requests for one file. */
#ifndef ZV_VHOST_H
#define ZV_VHOST_H

#include <pthread.h>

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
    zv_ptr_t header_host_signature; /* "Server: <signature>" */
    zv_ptr_t redirect;              /* "Redirect" value, or empty */
    struct zv_config *config;       /* the parsed host file, kept */
    struct zv_list error_pages;     /* error_page records in file order */
    struct zv_list _head;           /* node in config->hosts */
};

/* File-descriptor table: per worker, per host, 64 chains of 8 entries. */
#define ZV_VHOST_FDT_CHAINS  64
#define ZV_VHOST_FDT_SLOTS   8

struct vhost_fdt_hash_table {
    int fd;                     /* -1 when free */
    int readers;
    unsigned int hash;
    char *path;                 /* the path below the document root, owned */
    int path_len;
};

struct vhost_fdt_hash_chain {
    struct vhost_fdt_hash_table table[ZV_VHOST_FDT_SLOTS];
    int av_slots;               /* free entries */
};

struct vhost_fdt_host {
    struct host *host;
    struct vhost_fdt_hash_chain hash_table[ZV_VHOST_FDT_CHAINS];
    struct zv_list _head;
};

extern pthread_key_t zv_vhost_fdt_key;
extern pthread_mutex_t zv_vhost_fdt_mutex;

/* Reads every host of the sites directory, "default" first; ends the
 * process with status 1 on fatal errors. */
void zv_vhost_init(const char *config_dir);
/* New host, or NULL when the file describes no usable host. */
struct host *zv_vhost_read(const char *path);
/* 0 and the host and matching name stored, or -1 when no host has it. */
int zv_vhost_get(zv_ptr_t name, struct host **vhost, struct host_alias **alias);
/* 0, or -1 when the table is switched off. Once per worker thread. */
int zv_vhost_fdt_worker_init(void);
/* Descriptor of the request's real_path, or -1. */
int zv_vhost_open(struct session_request *sr);
/* Result of close(), or 0 when the descriptor stays open for other readers. */
int zv_vhost_close(struct session_request *sr);

#endif
