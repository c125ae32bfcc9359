/* zv_vhost: the virtual hosts of the sites directory and the per-worker
 * file-descriptor table.
 *
 * The table lets requests on one worker that want the same file share one
 * open descriptor: per host, 64 chains of 8 entries chosen by the hash of
 * the path below the document root. An entry is matched on the whole path,
 * not on the hash alone, so two files whose paths hash alike never share a
 * descriptor. */
#include "zv_vhost.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv_config.h"
#include "zv_request.h"
#include "zv_string.h"
#include "zv_utils.h"

/* Version named in the Server header. */
#define ZV_HOST_SIGNATURE_VERSION ZV_VERSION

/* Host names of this length or longer are skipped. */
#define ZV_VHOST_NAME_MAX 64

pthread_key_t zv_vhost_fdt_key;
pthread_mutex_t zv_vhost_fdt_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t zv_vhost_fdt_key_once = PTHREAD_ONCE_INIT;

static void zv_vhost_free(struct host *host)
{
    struct zv_list *curr, *n;

    zv_list_foreach_safe(curr, n, &host->server_names) {
        struct host_alias *a = zv_list_entry(curr, struct host_alias, _head);
        zv_list_del(&a->_head);
        zv_mem_free(a->name);
        zv_mem_free(a);
    }
    zv_list_foreach_safe(curr, n, &host->error_pages) {
        struct error_page *ep = zv_list_entry(curr, struct error_page, _head);
        zv_list_del(&ep->_head);
        zv_mem_free(ep->file);
        zv_mem_free(ep->real_path);
        zv_mem_free(ep);
    }
    zv_mem_free(host->file);
    zv_mem_free(host->documentroot.data);
    zv_mem_free(host->host_signature);
    zv_mem_free(host->header_host_signature.data);
    zv_mem_free(host->redirect.data);
    zv_config_free(host->config);
    zv_mem_free(host);
}

/* 1 when the whole text is a decimal number. */
static int zv_vhost_is_number(const char *s)
{
    if (!*s) {
        return 0;
    }
    for (; *s; s++) {
        if (!isdigit((unsigned char) *s)) {
            return 0;
        }
    }
    return 1;
}

static void zv_vhost_read_error_pages(struct host *host, struct zv_config_section *s)
{
    struct zv_list *curr;

    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (!zv_vhost_is_number(e->key) || !e->val || e->val[0] == '\0') {
            continue;
        }
        long status = strtol(e->key, NULL, 10);
        if (status < 400 || status > 505) {
            continue;
        }

        struct error_page *ep = (struct error_page *) zv_mem_malloc_z(sizeof(*ep));
        if (!ep) {
            exit(EXIT_FAILURE);
        }
        unsigned long len;
        ep->status = (short) status;
        ep->file = zv_string_dup(e->val);
        zv_string_build(&ep->real_path, &len, "%s/%s", host->documentroot.data, e->val);
        if (!ep->file || !ep->real_path) {
            exit(EXIT_FAILURE);
        }
        zv_list_add(&ep->_head, &host->error_pages);
    }
}

struct host *zv_vhost_read(const char *path)
{
    struct zv_config *cnf;
    struct zv_config_section *section;
    struct host *host;
    struct zv_list *names, *curr;
    unsigned long len;
    struct stat st;

    cnf = zv_config_create(path);
    if (!cnf) {
        zv_print(ZV_ERR, "Configuration error, aborting.");
        exit(EXIT_FAILURE);
    }

    section = zv_config_section_get(cnf, "HOST");
    if (!section) {
        zv_print(ZV_ERR, "Invalid config file %s", path);
        zv_config_free(cnf);
        return NULL;
    }

    host = (struct host *) zv_mem_malloc_z(sizeof(*host));
    if (!host) {
        exit(EXIT_FAILURE);
    }
    host->file = zv_string_dup(path);
    zv_list_init(&host->server_names);
    zv_list_init(&host->error_pages);
    host->config = cnf;

    names = (struct zv_list *) zv_config_section_getval(section, "Servername",
                                                        ZV_CONFIG_VAL_LIST);
    if (!names) {
        zv_print(ZV_ERR, "Hostname does not contain a Servername");
        exit(EXIT_FAILURE);
    }
    zv_list_foreach(curr, names) {
        struct zv_string_line *word = zv_list_entry(curr, struct zv_string_line, _head);
        if (word->len >= ZV_VHOST_NAME_MAX) {
            continue;
        }
        struct host_alias *a = (struct host_alias *) zv_mem_malloc_z(sizeof(*a));
        if (!a) {
            exit(EXIT_FAILURE);
        }
        a->name = zv_string_tolower(word->val);
        if (!a->name) {
            exit(EXIT_FAILURE);
        }
        a->len = word->len;
        zv_list_add(&a->_head, &host->server_names);
    }
    zv_string_split_free(names);

    host->documentroot.data = (char *) zv_config_section_getval(section, "DocumentRoot",
                                                                ZV_CONFIG_VAL_STR);
    if (!host->documentroot.data) {
        zv_print(ZV_ERR, "Missing DocumentRoot entry on %s file", path);
        zv_vhost_free(host);
        return NULL;
    }
    host->documentroot.len = (uint32_t) strlen(host->documentroot.data);

    if (stat(host->documentroot.data, &st) == -1) {
        zv_print(ZV_ERR, "Invalid path to DocumentRoot in %s", path);
    }
    else if (!S_ISDIR(st.st_mode)) {
        zv_print(ZV_ERR, "DocumentRoot variable in %s has an invalid directory path", path);
    }

    if (config->hideversion) {
        zv_string_build(&host->host_signature, &len, "Zorval");
    }
    else {
        zv_string_build(&host->host_signature, &len, "Zorval/%s", ZV_HOST_SIGNATURE_VERSION);
    }
    zv_string_build(&host->header_host_signature.data, &len, "Server: %s",
                    host->host_signature);
    if (!host->host_signature || !host->header_host_signature.data) {
        exit(EXIT_FAILURE);
    }
    host->header_host_signature.len = (uint32_t) len;

    char *redirect = (char *) zv_config_section_getval(section, "Redirect", ZV_CONFIG_VAL_STR);
    if (redirect) {
        host->redirect.data = redirect;
        host->redirect.len = (uint32_t) strlen(redirect);
    }

    section = zv_config_section_get(cnf, "ERROR_PAGES");
    if (section) {
        zv_vhost_read_error_pages(host, section);
    }

    if (zv_list_is_empty(&host->server_names)) {
        zv_vhost_free(host);
        return NULL;
    }
    return host;
}

void zv_vhost_init(const char *config_dir)
{
    char *sites = NULL;
    char *path = NULL;
    unsigned long len;
    struct stat st;
    struct host *host;
    DIR *dir;
    struct dirent *ent;

    zv_string_build(&sites, &len, "%s/%s", config_dir, config->conf_sites);
    if (!sites) {
        exit(EXIT_FAILURE);
    }
    if (stat(sites, &st) == -1 || !S_ISDIR(st.st_mode)) {
        zv_mem_free(sites);
        sites = zv_string_dup(config->conf_sites);
    }

    zv_string_build(&path, &len, "%s/default", sites);
    host = path ? zv_vhost_read(path) : NULL;
    zv_mem_free(path);
    if (!host) {
        zv_print(ZV_ERR, "Error parsing main configuration file 'default'");
        exit(EXIT_FAILURE);
    }
    zv_list_add(&host->_head, &config->hosts);
    config->nhosts++;

    dir = opendir(sites);
    if (!dir) {
        zv_print(ZV_ERR, "Could not open %s", sites);
        exit(EXIT_FAILURE);
    }
    while ((ent = readdir(dir)) != NULL) {
        const char *name = ent->d_name;
        size_t n = strlen(name);

        /* Hidden files, editor backups and the default host, read above. */
        if (name[0] == '.' || (n > 0 && name[n - 1] == '~') ||
            strcasecmp(name, "default") == 0) {
            continue;
        }
        path = NULL;
        zv_string_build(&path, &len, "%s/%s", sites, name);
        if (!path) {
            exit(EXIT_FAILURE);
        }
        host = zv_vhost_read(path);
        zv_mem_free(path);
        if (host) {
            zv_list_add(&host->_head, &config->hosts);
            config->nhosts++;
        }
    }
    closedir(dir);
    zv_mem_free(sites);
}

int zv_vhost_get(zv_ptr_t name, struct host **vhost, struct host_alias **alias)
{
    struct zv_list *h, *a;

    zv_list_foreach(h, &config->hosts) {
        struct host *host = zv_list_entry(h, struct host, _head);
        zv_list_foreach(a, &host->server_names) {
            struct host_alias *ha = zv_list_entry(a, struct host_alias, _head);
            if (ha->len == (int) name.len && memcmp(ha->name, name.data, name.len) == 0) {
                *vhost = host;
                *alias = ha;
                return 0;
            }
        }
    }
    return -1;
}

static void zv_vhost_fdt_key_create(void)
{
    pthread_key_create(&zv_vhost_fdt_key, NULL);
}

int zv_vhost_fdt_worker_init(void)
{
    struct zv_list *list, *curr;

    if (config->fdt == 0) {
        return -1;
    }
    pthread_once(&zv_vhost_fdt_key_once, zv_vhost_fdt_key_create);

    pthread_mutex_lock(&zv_vhost_fdt_mutex);
    list = (struct zv_list *) zv_mem_malloc(sizeof(struct zv_list));
    if (!list) {
        exit(EXIT_FAILURE);
    }
    zv_list_init(list);

    zv_list_foreach(curr, &config->hosts) {
        struct host *h = zv_list_entry(curr, struct host, _head);
        struct vhost_fdt_host *fdt =
            (struct vhost_fdt_host *) zv_mem_malloc_z(sizeof(struct vhost_fdt_host));
        if (!fdt) {
            exit(EXIT_FAILURE);
        }
        fdt->host = h;
        for (int i = 0; i < ZV_VHOST_FDT_CHAINS; i++) {
            struct vhost_fdt_hash_chain *hc = &fdt->hash_table[i];
            hc->av_slots = ZV_VHOST_FDT_SLOTS;
            for (int j = 0; j < ZV_VHOST_FDT_SLOTS; j++) {
                hc->table[j].fd = -1;
                hc->table[j].readers = 0;
                hc->table[j].hash = 0;
                hc->table[j].path = NULL;
                hc->table[j].path_len = 0;
            }
        }
        zv_list_add(&fdt->_head, list);
    }
    pthread_setspecific(zv_vhost_fdt_key, list);
    pthread_mutex_unlock(&zv_vhost_fdt_mutex);
    return 0;
}

/* The calling thread's table for `host`, or NULL. */
static struct vhost_fdt_host *zv_vhost_fdt_host_get(struct host *host)
{
    struct zv_list *list, *curr;

    if (config->fdt == 0 || !host) {
        return NULL;
    }
    pthread_once(&zv_vhost_fdt_key_once, zv_vhost_fdt_key_create);
    list = (struct zv_list *) pthread_getspecific(zv_vhost_fdt_key);
    if (!list) {
        return NULL;
    }
    zv_list_foreach(curr, list) {
        struct vhost_fdt_host *fdt = zv_list_entry(curr, struct vhost_fdt_host, _head);
        if (fdt->host == host) {
            return fdt;
        }
    }
    return NULL;
}

int zv_vhost_open(struct session_request *sr)
{
    struct host *host = sr->host_conf;
    const char *rel = sr->real_path.data;
    int rel_len = (int) sr->real_path.len;
    unsigned int hash;
    int fd;

    /* The hash covers the path below the document root; paths outside it
     * (user directories) are hashed whole. */
    if (host && sr->real_path.len >= host->documentroot.len &&
        memcmp(sr->real_path.data, host->documentroot.data, host->documentroot.len) == 0) {
        rel += host->documentroot.len;
        rel_len -= (int) host->documentroot.len;
    }
    hash = zv_utils_gen_hash(rel, rel_len);

    struct vhost_fdt_host *fdt = zv_vhost_fdt_host_get(host);
    if (!fdt) {
        return open(sr->real_path.data, O_RDONLY | sr->file_info.flags_read_only);
    }

    int id = (int) (hash & (ZV_VHOST_FDT_CHAINS - 1));
    struct vhost_fdt_hash_chain *hc = &fdt->hash_table[id];

    for (int i = 0; i < ZV_VHOST_FDT_SLOTS; i++) {
        struct vhost_fdt_hash_table *e = &hc->table[i];
        if (e->fd != -1 && e->hash == hash &&
            e->path_len == (int) sr->real_path.len &&
            memcmp(e->path, sr->real_path.data, sr->real_path.len) == 0) {
            e->readers++;
            /* This reader releases the descriptor through the table too. */
            sr->vhost_fdt_id = id;
            sr->vhost_fdt_hash = hash;
            sr->fd_is_fdt = 1;
            return e->fd;
        }
    }

    fd = open(sr->real_path.data, O_RDONLY | sr->file_info.flags_read_only);
    if (fd == -1) {
        return -1;
    }
    if (hc->av_slots <= 0) {
        return fd;
    }

    for (int i = 0; i < ZV_VHOST_FDT_SLOTS; i++) {
        struct vhost_fdt_hash_table *e = &hc->table[i];
        if (e->fd != -1) {
            continue;
        }
        e->path = (char *) zv_mem_malloc(sr->real_path.len + 1);
        if (!e->path) {
            /* Without the path copy the entry could not be matched. */
            return fd;
        }
        memcpy(e->path, sr->real_path.data, sr->real_path.len);
        e->path[sr->real_path.len] = '\0';
        e->path_len = (int) sr->real_path.len;
        e->fd = fd;
        e->hash = hash;
        e->readers = 1;
        hc->av_slots--;

        sr->vhost_fdt_id = id;
        sr->vhost_fdt_hash = hash;
        sr->fd_is_fdt = 1;
        break;
    }
    return fd;
}

int zv_vhost_close(struct session_request *sr)
{
    struct vhost_fdt_host *fdt = zv_vhost_fdt_host_get(sr->host_conf);

    if (fdt && sr->vhost_fdt_id >= 0 && sr->vhost_fdt_id < ZV_VHOST_FDT_CHAINS) {
        struct vhost_fdt_hash_chain *hc = &fdt->hash_table[sr->vhost_fdt_id];
        for (int i = 0; i < ZV_VHOST_FDT_SLOTS; i++) {
            struct vhost_fdt_hash_table *e = &hc->table[i];
            if (e->fd == -1 || e->fd != sr->fd_file ||
                e->hash != (unsigned int) sr->vhost_fdt_hash) {
                continue;
            }
            e->readers--;
            if (e->readers > 0) {
                return 0;
            }
            int fd = e->fd;
            e->fd = -1;
            e->hash = 0;
            e->readers = 0;
            zv_mem_free(e->path);
            e->path = NULL;
            e->path_len = 0;
            hc->av_slots++;
            return close(fd);
        }
    }
    return close(sr->fd_file);
}
