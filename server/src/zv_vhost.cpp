/* zv_vhost: the virtual hosts of the sites directory and the per-worker
 * file-descriptor table.
 *
 * The table lets requests on one worker that want the same file share one
 * open descriptor: per host, 64 chains of 8 entries chosen by the hash of
 * the path below the document root. An entry is matched on the whole path,
 * not on the hash alone, so two files whose paths hash alike never share a
 * descriptor, and on the identity of the file (device, inode, size and
 * modification time) found by the latest status check, so a file replaced
 * under its name (a deploy by rename) is opened anew while readers of the
 * old one finish with the old bytes. Entries stay open after their last
 * reader: the next request for the file needs no open at all. The table
 * also holds the compressed copies the server makes of text files. */
#include "zv_vhost.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv_config.h"
#include "zv_clock.h"
#include "zv_listener.h"
#include "zv_open.h"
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
    for (int i = 0; i < host->deny_count; i++) {
        regfree(&host->deny[i]);
    }
    zv_mem_free(host->deny);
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

static void zv_vhost_read_error_pages(struct host *host, struct zv_config_section *s,
                                      const char *path)
{
    struct zv_list *curr;

    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        long status = zv_vhost_is_number(e->key) ? strtol(e->key, NULL, 10) : 0;
        if (status < 400 || status > 505) {
            zv_print(ZV_WARN, "File %s, line %i: error page '%s' in section [%s] is ignored: "
                     "allowed statuses are 400 to 505", path, e->line, e->key, s->name);
            continue;
        }
        if (!e->val || e->val[0] == '\0') {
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

/* The keys of a virtual host's [HOST] section; any other is warned of. */
static const char *const zv_vhost_host_keys[] = {
    "Servername", "DocumentRoot", "Redirect", "Deny", "DenyStatus", "RedirectHTTPS", "Header", NULL
};

/* The host's Deny patterns (extended regular expressions, any number of
 * entries) and the status that answers them. 0, or -1 after a message
 * that names the line. */
static int zv_vhost_read_deny(struct host *host, struct zv_config_section *s, const char *path)
{
    struct zv_list *curr;
    int n = 0;

    host->deny_status = 403;
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, "DenyStatus") == 0) {
            if (strcmp(e->val, "403") != 0 && strcmp(e->val, "404") != 0) {
                zv_config_fail(path, e->line, "DenyStatus '%s': allowed values are 403 and 404",
                               e->val);
                return -1;
            }
            host->deny_status = (int) strtol(e->val, NULL, 10);
        }
        n += strcasecmp(e->key, "Deny") == 0;
    }
    if (n == 0) {
        return 0;
    }
    host->deny = (regex_t *) zv_mem_malloc_z(sizeof(regex_t) * (size_t) n);
    if (!host->deny) {
        exit(EXIT_FAILURE);
    }
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, "Deny") != 0) {
            continue;
        }
        int rc = regcomp(&host->deny[host->deny_count], e->val, REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char err[128];
            regerror(rc, &host->deny[host->deny_count], err, sizeof(err));
            zv_config_fail(path, e->line, "Deny '%s': %s; allowed values are extended regular "
                           "expressions", e->val, err);
            return -1;
        }
        host->deny_count++;
    }
    return 0;
}

int zv_vhost_denied(const struct host *host, const char *path, size_t len)
{
    char stack[1024];
    char *p = stack;
    int status = 0;

    if (!host || host->deny_count == 0) {
        return 0;
    }
    if (len >= sizeof(stack)) {
        p = (char *) zv_mem_malloc(len + 1);
        if (!p) {
            /* refused rather than served unchecked */
            return host->deny_status;
        }
    }
    memcpy(p, path, len);
    p[len] = '\0';
    for (int i = 0; i < host->deny_count && !status; i++) {
        if (regexec(&host->deny[i], p, 0, NULL, 0) == 0) {
            status = host->deny_status;
        }
    }
    if (p != stack) {
        zv_mem_free(p);
    }
    return status;
}

/* 1 when `line` is a header line "Name: value" that may be sent as it
 * stands: a field name of token characters, then printable text. */
static int zv_vhost_header_ok(const char *line)
{
    const char *p = line;
    while (*p && *p != ':' && (isalnum((unsigned char) *p) || strchr("!#$%&'*+-.^_`|~", *p))) {
        p++;
    }
    if (p == line || *p != ':') {
        return 0;
    }
    for (p++; *p; p++) {
        if ((unsigned char) *p < 0x20 && *p != '\t') {
            return 0;
        }
        if (*p == 0x7f) {
            return 0;
        }
    }
    return 1;
}

/* Reads one host file. Errors name the file and the line and end the
 * process, or, while the configuration is checked, are counted and the
 * host is left out (a DocumentRoot that is no directory keeps it, so that
 * what depends on the host can still be checked). The default host must
 * be a host: for it, a file of another kind is an error too. */
static struct host *zv_vhost_read_file(const char *path, int is_default)
{
    struct zv_config *cnf;
    struct zv_config_section *section;
    struct host *host;
    struct zv_list *names, *curr;
    unsigned long len;
    struct stat st;

    cnf = zv_config_create(path);
    if (!cnf) {
        zv_config_fail(path, 0, is_default ? "the default host cannot be read"
                                           : "the host file cannot be read");
        return NULL;
    }

    section = zv_config_section_get(cnf, "HOST");
    if (!section) {
        if (is_default) {
            zv_config_fail(path, 0, "the default host has no [HOST] section");
        }
        else {
            zv_print(ZV_ERR, "Invalid config file %s", path);
        }
        zv_config_free(cnf);
        return NULL;
    }

    zv_list_foreach(curr, &cnf->sections) {
        struct zv_config_section *sec =
            zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(sec->name, "HOST") == 0) {
            zv_config_warn_unknown(path, sec, zv_vhost_host_keys);
        }
        else if (strcasecmp(sec->name, "ERROR_PAGES") != 0) {
            zv_print(ZV_WARN, "File %s, line %i: unknown section [%s] is ignored",
                     path, sec->line, sec->name);
        }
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
        zv_config_fail(path, section->line, "Hostname does not contain a Servername");
        zv_vhost_free(host);
        return NULL;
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

    struct zv_config_entry *root = zv_config_entry_get(section, "DocumentRoot");
    if (!root) {
        zv_config_fail(path, section->line, "Missing DocumentRoot entry in [HOST]");
        zv_vhost_free(host);
        return NULL;
    }
    host->documentroot.data = zv_string_dup(root->val);
    if (!host->documentroot.data) {
        exit(EXIT_FAILURE);
    }
    host->documentroot.len = (uint32_t) strlen(host->documentroot.data);

    /* Serving from a root that is not there would answer every request
     * 404: refuse to start instead. */
    if (stat(host->documentroot.data, &st) != 0 || !S_ISDIR(st.st_mode)) {
        zv_config_fail(path, root->line, "DocumentRoot %s is not an existing directory",
                       root->val);
    }

    if (config->hideversion) {
        zv_string_build(&host->host_signature, &len, "Zorval");
    }
    else {
        zv_string_build(&host->host_signature, &len, "Zorval/%s", ZV_HOST_SIGNATURE_VERSION);
    }
    /* The host's own "Header" lines travel with the Server line, which
     * every answer of the host (static, error, plug-in, gateway) carries. */
    std::string signature = std::string("Server: ") + host->host_signature;
    zv_list_foreach(curr, &section->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, "Header") != 0) {
            continue;
        }
        if (!zv_vhost_header_ok(e->val)) {
            zv_config_fail(path, e->line, "Header %s: a header line 'Name: value' of "
                           "printable characters is required", e->val);
            continue;
        }
        signature += "\r\n";
        signature += e->val;
    }
    host->header_host_signature.data = zv_string_dup(signature.c_str());
    if (!host->host_signature || !host->header_host_signature.data) {
        exit(EXIT_FAILURE);
    }
    host->header_host_signature.len = (uint32_t) signature.size();

    char *redirect = (char *) zv_config_section_getval(section, "Redirect", ZV_CONFIG_VAL_STR);
    if (redirect) {
        host->redirect.data = redirect;
        host->redirect.len = (uint32_t) strlen(redirect);
    }

    if (zv_vhost_read_deny(host, section, path) != 0) {
        zv_vhost_free(host);
        return NULL;
    }

    struct zv_config_entry *https = zv_config_entry_get(section, "RedirectHTTPS");
    if (https) {
        long v = (long) (intptr_t) zv_config_section_getval(section, "RedirectHTTPS",
                                                              ZV_CONFIG_VAL_BOOL);
        if (v != 0 && v != 1) {
            zv_config_fail(path, https->line, "RedirectHTTPS %s: allowed values are on and off",
                           https->val);
        }
        else if (v == 1 && !zv_listener_first_secure()) {
            zv_config_fail(path, https->line, "RedirectHTTPS on needs a listener over tls "
                           "(a line such as \"Listener 0.0.0.0:2443 tls\" in [SERVER])");
        }
        else {
            host->redirect_https = (char) v;
        }
    }

    struct zv_config_section *pages = zv_config_section_get(cnf, "ERROR_PAGES");
    if (pages) {
        zv_vhost_read_error_pages(host, pages, path);
    }

    if (zv_list_is_empty(&host->server_names)) {
        zv_print(ZV_WARN, "File %s, line %i: no Servername shorter than %i characters, "
                 "the host is left out", path, section->line, ZV_VHOST_NAME_MAX);
        zv_vhost_free(host);
        return NULL;
    }
    return host;
}

struct host *zv_vhost_read(const char *path)
{
    return zv_vhost_read_file(path, 0);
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
    if (!path) {
        exit(EXIT_FAILURE);
    }
    int before = zv_config_errors;
    host = zv_vhost_read_file(path, 1);
    if (host) {
        zv_list_add(&host->_head, &config->hosts);
        config->nhosts++;
    }
    else if (zv_config_errors == before) {
        /* left out without an error of its own: no usable name */
        zv_print(ZV_ERR, "Error parsing main configuration file 'default'");
        zv_config_fail(path, 0, "the default host has no usable Servername");
    }
    zv_mem_free(path);

    dir = opendir(sites);
    if (!dir) {
        zv_config_fail(sites, 0, "Could not open %s: %s", sites, strerror(errno));
        zv_mem_free(sites);
        return;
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
        host = zv_vhost_read_file(path, 0);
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

/* The calling worker's tables (also under zv_vhost_fdt_key for others that
 * look them up by key), read on every request without a key lookup. */
static thread_local struct zv_list *zv_vhost_fdt_list;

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
    zv_vhost_fdt_list = list;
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
    list = zv_vhost_fdt_list;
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

/* Descriptors the worker keeps open with no reader, and the bytes of the
 * copies it made (compressed answers) that its tables hold. */
static thread_local int zv_vhost_held;
static thread_local off_t zv_vhost_variant_bytes;

/* Descriptors a worker may hold without readers: at most ZV_VHOST_HELD_MAX,
 * and an eighth of its share of the process's open-file limit, so that
 * held files never take the descriptors clients need. */
static int zv_vhost_held_max(void)
{
    static thread_local int max = -1;
    if (max < 0) {
        struct rlimit rl;
        int workers = config->workers > 0 ? config->workers : 1;
        long share = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                         ? (long) rl.rlim_cur / (8L * workers)
                         : ZV_VHOST_HELD_MAX;
        max = (int) (share < 8 ? 8 : share > ZV_VHOST_HELD_MAX ? ZV_VHOST_HELD_MAX : share);
    }
    return max;
}

/* Hash of a path for the table: of the part below the document root when
 * the path lies inside it, else of the whole path; copies get their own. */
static unsigned int zv_vhost_hash(struct host *host, const char *path, int len, int variant)
{
    const char *rel = path;
    int rel_len = len;
    if (host && len >= (int) host->documentroot.len &&
        memcmp(path, host->documentroot.data, host->documentroot.len) == 0) {
        rel += host->documentroot.len;
        rel_len -= (int) host->documentroot.len;
    }
    return zv_utils_gen_hash(rel, rel_len) ^ ((unsigned int) variant * 0x9E3779B1u);
}

static struct vhost_fdt_hash_table *zv_vhost_find(struct vhost_fdt_hash_chain *hc,
                                                  unsigned int hash, const char *path,
                                                  int len, int variant)
{
    for (int i = 0; i < ZV_VHOST_FDT_SLOTS; i++) {
        struct vhost_fdt_hash_table *e = &hc->table[i];
        if (e->fd != -1 && e->hash == hash && e->variant == variant && e->path_len == len &&
            memcmp(e->path, path, len) == 0) {
            return e;
        }
    }
    return NULL;
}

/* Closes the entry's descriptor and makes it free. */
static void zv_vhost_entry_free(struct vhost_fdt_hash_chain *hc, struct vhost_fdt_hash_table *e)
{
    if (e->readers == 0 && e->path_len >= 0) {
        zv_vhost_held--;
    }
    zv_vhost_variant_bytes -= e->bytes;
    close(e->fd);
    zv_mem_free(e->path);
    memset(e, 0, sizeof(*e));
    e->fd = -1;
    hc->av_slots++;
}

/* A free entry of the chain, pushing out the one without readers checked
 * longest ago when all are taken; NULL when every entry has readers. */
static struct vhost_fdt_hash_table *zv_vhost_slot(struct vhost_fdt_hash_chain *hc)
{
    struct vhost_fdt_hash_table *victim = NULL;
    for (int i = 0; i < ZV_VHOST_FDT_SLOTS; i++) {
        struct vhost_fdt_hash_table *e = &hc->table[i];
        if (e->fd == -1) {
            return e;
        }
        if (e->readers == 0 && (!victim || e->checked < victim->checked)) {
            victim = e;
        }
    }
    if (victim) {
        zv_vhost_entry_free(hc, victim);
    }
    return victim;
}

/* A reader more for the entry, recorded in the request. */
static int zv_vhost_take(struct session_request *sr, struct vhost_fdt_hash_table *e, int id)
{
    if (e->readers == 0) {
        zv_vhost_held--;
    }
    e->readers++;
    sr->vhost_fdt_id = id;
    sr->vhost_fdt_hash = e->hash;
    sr->fd_is_fdt = 1;
    return e->fd;
}

/* Drops an entry that no longer describes its file: at once when nobody
 * reads it, else by its last reader. */
static void zv_vhost_retire(struct vhost_fdt_hash_chain *hc, struct vhost_fdt_hash_table *e)
{
    if (e->readers == 0) {
        zv_vhost_entry_free(hc, e);
    }
    else {
        e->path_len = -1;
    }
}

/* Fills a free entry with a new descriptor and its first reader. */
static void zv_vhost_fill(struct vhost_fdt_hash_chain *hc, struct vhost_fdt_hash_table *e,
                          char *path_copy, int len, unsigned int hash, int variant, int fd,
                          const struct file_info *fi, off_t bytes)
{
    e->path = path_copy;
    e->path_len = len;
    e->fd = fd;
    e->hash = hash;
    e->variant = variant;
    e->readers = 0;
    e->checked = log_current_utime;
    e->bytes = bytes;
    e->info = *fi;
    hc->av_slots--;
    zv_vhost_held++;    /* taken back by the first reader */
    zv_vhost_variant_bytes += bytes;
}

static char *zv_vhost_copy(const char *path, int len)
{
    char *copy = (char *) zv_mem_malloc((size_t) len + 1);
    if (copy) {
        memcpy(copy, path, len);
        copy[len] = '\0';
    }
    return copy;
}

/* The chain of the host's table where `path` (or its copy `variant`)
 * belongs, with the path's hash and the chain's number. */
static struct vhost_fdt_hash_chain *zv_vhost_chain(struct vhost_fdt_host *fdt, const char *path,
                                                   int len, int variant, unsigned int *hash,
                                                   int *id)
{
    *hash = zv_vhost_hash(fdt->host, path, len, variant);
    *id = (int) (*hash & (ZV_VHOST_FDT_CHAINS - 1));
    return &fdt->hash_table[*id];
}

/* Enters the descriptor `fd` of `path` into a free entry of the chain (one
 * without readers is pushed out when none is free). The entry, or NULL
 * when every entry is being read or memory ran out: fd stays the caller's. */
static struct vhost_fdt_hash_table *zv_vhost_enter(struct vhost_fdt_hash_chain *hc,
                                                   const char *path, int len, unsigned int hash,
                                                   int variant, int fd,
                                                   const struct file_info *fi, off_t bytes)
{
    char *copy = zv_vhost_copy(path, len);
    struct vhost_fdt_hash_table *e = copy ? zv_vhost_slot(hc) : NULL;
    if (!e) {
        zv_mem_free(copy);
        return NULL;
    }
    zv_vhost_fill(hc, e, copy, len, hash, variant, fd, fi, bytes);
    return e;
}

int zv_vhost_open_path(struct session_request *sr, const char *path, int len,
                       struct file_info *fi)
{
    struct host *host = sr->host_conf;
    struct vhost_fdt_host *fdt = zv_vhost_fdt_host_get(host);
    int flags = O_RDONLY | fi->flags_read_only;

    if (!fdt) {
        return zv_open_beneath(host, path, flags);
    }

    unsigned int hash;
    int id;
    struct vhost_fdt_hash_chain *hc = zv_vhost_chain(fdt, path, len, ZV_VHOST_VARIANT_FILE,
                                                     &hash, &id);
    struct vhost_fdt_hash_table *e = zv_vhost_find(hc, hash, path, len, ZV_VHOST_VARIANT_FILE);
    if (e) {
        if (zv_file_same(&e->info, fi)) {
            e->checked = log_current_utime;
            return zv_vhost_take(sr, e, id);
        }
        /* replaced or changed since it was opened */
        zv_vhost_retire(hc, e);
    }

    int fd = zv_open_beneath(host, path, flags);
    if (fd == -1) {
        return -1;
    }
    /* the entry describes what was opened, whatever the path names now */
    char is_link = fi->is_link;
    if (zv_file_get_info_fd(fd, fi) != 0) {
        close(fd);
        return -1;
    }
    fi->is_link = is_link;

    e = zv_vhost_enter(hc, path, len, hash, ZV_VHOST_VARIANT_FILE, fd, fi, 0);
    if (!e) {
        /* every entry of the chain is being read: this one stays the request's */
        return fd;
    }
    return zv_vhost_take(sr, e, id);
}

int zv_vhost_open(struct session_request *sr)
{
    return zv_vhost_open_path(sr, sr->real_path.data, (int) sr->real_path.len, &sr->file_info);
}

/* 1 and *fi filled when the host's table checked `path` less than the
 * validity ago, else 0. */
static int zv_vhost_fresh_info(struct vhost_fdt_host *fdt, const char *path, int len,
                               struct file_info *fi)
{
    unsigned int hash;
    int id;
    struct vhost_fdt_hash_chain *hc = zv_vhost_chain(fdt, path, len, ZV_VHOST_VARIANT_FILE,
                                                     &hash, &id);
    struct vhost_fdt_hash_table *e = zv_vhost_find(hc, hash, path, len, ZV_VHOST_VARIANT_FILE);
    if (!e || log_current_utime - e->checked >= zv_open_cache_validity) {
        return 0;
    }
    *fi = e->info;
    return 1;
}

int zv_vhost_info_cached_path(struct session_request *sr, const char *path, int len,
                              struct file_info *fi)
{
    struct vhost_fdt_host *fdt =
        zv_open_cache_validity > 0 ? zv_vhost_fdt_host_get(sr->host_conf) : NULL;
    return fdt ? zv_vhost_fresh_info(fdt, path, len, fi) : 0;
}

int zv_vhost_info_cached(struct session_request *sr)
{
    return zv_vhost_info_cached_path(sr, sr->real_path.data, (int) sr->real_path.len,
                                     &sr->file_info);
}

#define ZV_VHOST_VARIANT_MISSING 7    /* hash seed of the missing-path table */

int zv_vhost_stat(struct session_request *sr)
{
    struct file_info *fi = &sr->file_info;
    const char *path = sr->real_path.data;
    int len = (int) sr->real_path.len;
    struct vhost_fdt_host *fdt =
        zv_open_cache_validity > 0 ? zv_vhost_fdt_host_get(sr->host_conf) : NULL;
    if (!fdt) {
        return zv_file_get_info(path, fi);
    }
    if (zv_vhost_fresh_info(fdt, path, len, fi)) {
        return 0;
    }

    unsigned int hash = zv_vhost_hash(sr->host_conf, path, len, ZV_VHOST_VARIANT_MISSING);
    struct vhost_missing *m = &fdt->missing[hash % ZV_VHOST_MISSING_SLOTS];
    if (m->checked != 0 && log_current_utime - (m->checked - 1) < zv_open_cache_validity &&
        m->hash == hash && m->len == len && memcmp(m->path, path, len) == 0) {
        fi->exists = 0;
        errno = ENOENT;
        return -1;
    }
    int r = zv_file_get_info(path, fi);
    if (r != 0 && !fi->exists && errno == ENOENT && len < ZV_VHOST_MISSING_PATH) {
        m->hash = hash;
        m->len = len;
        memcpy(m->path, path, len);
        m->checked = log_current_utime + 1;
        errno = ENOENT;
    }
    return r;
}

int zv_vhost_open_check(struct host *host, const char *path)
{
    struct vhost_fdt_host *fdt =
        zv_open_cache_validity > 0 ? zv_vhost_fdt_host_get(host) : NULL;
    if (!fdt) {
        return zv_open_check(host, path);
    }
    int len = (int) strlen(path);
    unsigned int hash;
    int id;
    struct vhost_fdt_hash_chain *hc = zv_vhost_chain(fdt, path, len, ZV_VHOST_VARIANT_FILE,
                                                     &hash, &id);
    struct vhost_fdt_hash_table *e = zv_vhost_find(hc, hash, path, len, ZV_VHOST_VARIANT_FILE);
    if (e && log_current_utime - e->checked < zv_open_cache_validity) {
        /* opened beneath the root under the same rules a moment ago */
        return 0;
    }

    int fd = zv_open_beneath(host, path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    /* Kept in the table, so that the next run of the script neither opens
     * it nor has the core look at its status again. */
    struct file_info fi;
    if (zv_vhost_held >= zv_vhost_held_max() || zv_file_get_info_fd(fd, &fi) != 0) {
        close(fd);
        return 0;
    }
    if (e) {
        zv_vhost_retire(hc, e);
    }
    if (!zv_vhost_enter(hc, path, len, hash, ZV_VHOST_VARIANT_FILE, fd, &fi, 0)) {
        close(fd);
    }
    return 0;
}

/* The entry the request's open file came from, or NULL. */
static struct vhost_fdt_hash_table *zv_vhost_current(struct session_request *sr)
{
    if (!sr->fd_is_fdt || sr->vhost_fdt_id < 0 || sr->vhost_fdt_id >= ZV_VHOST_FDT_CHAINS) {
        return NULL;
    }
    struct vhost_fdt_host *fdt = zv_vhost_fdt_host_get(sr->host_conf);
    if (!fdt) {
        return NULL;
    }
    struct vhost_fdt_hash_chain *hc = &fdt->hash_table[sr->vhost_fdt_id];
    for (int i = 0; i < ZV_VHOST_FDT_SLOTS; i++) {
        struct vhost_fdt_hash_table *e = &hc->table[i];
        if (e->fd != -1 && e->fd == sr->fd_file && e->hash == sr->vhost_fdt_hash) {
            return e;
        }
    }
    return NULL;
}

int zv_vhost_note_get(struct session_request *sr, int *note)
{
    struct vhost_fdt_hash_table *e = zv_vhost_current(sr);
    if (!e || e->note_checked == 0 || zv_open_cache_validity <= 0 ||
        log_current_utime - (e->note_checked - 1) >= zv_open_cache_validity) {
        return 0;
    }
    *note = e->note;
    return 1;
}

void zv_vhost_note_set(struct session_request *sr, int note)
{
    struct vhost_fdt_hash_table *e = zv_vhost_current(sr);
    if (e) {
        e->note = note;
        e->note_checked = log_current_utime + 1;
    }
}

int zv_vhost_variant_get(struct session_request *sr, int variant, off_t *size)
{
    struct vhost_fdt_host *fdt = zv_vhost_fdt_host_get(sr->host_conf);
    if (!fdt) {
        return -1;
    }
    int len = (int) sr->real_path.len;
    unsigned int hash;
    int id;
    struct vhost_fdt_hash_chain *hc = zv_vhost_chain(fdt, sr->real_path.data, len, variant,
                                                     &hash, &id);
    struct vhost_fdt_hash_table *e = zv_vhost_find(hc, hash, sr->real_path.data, len, variant);
    if (!e) {
        return -1;
    }
    if (!zv_file_same(&e->info, &sr->file_info)) {
        zv_vhost_retire(hc, e);
        return -1;
    }
    *size = e->bytes;
    return zv_vhost_take(sr, e, id);
}

/* Pushes unread copies out of the host's table until `need` more bytes
 * fit in `budget`. 0 when they fit, -1 when they cannot. */
static int zv_vhost_variant_room(struct vhost_fdt_host *fdt, off_t need, off_t budget)
{
    for (int c = 0; c < ZV_VHOST_FDT_CHAINS && zv_vhost_variant_bytes + need > budget; c++) {
        struct vhost_fdt_hash_chain *hc = &fdt->hash_table[c];
        for (int i = 0; i < ZV_VHOST_FDT_SLOTS; i++) {
            struct vhost_fdt_hash_table *e = &hc->table[i];
            if (e->fd != -1 && e->bytes > 0 && e->readers == 0) {
                zv_vhost_entry_free(hc, e);
            }
        }
    }
    return zv_vhost_variant_bytes + need > budget ? -1 : 0;
}

int zv_vhost_variant_put(struct session_request *sr, int variant, int fd, off_t size,
                         off_t budget)
{
    struct vhost_fdt_host *fdt = zv_vhost_fdt_host_get(sr->host_conf);
    if (!fdt || size <= 0 || zv_vhost_variant_room(fdt, size, budget) != 0) {
        return -1;
    }
    int len = (int) sr->real_path.len;
    unsigned int hash;
    int id;
    struct vhost_fdt_hash_chain *hc = zv_vhost_chain(fdt, sr->real_path.data, len, variant,
                                                     &hash, &id);
    struct vhost_fdt_hash_table *old = zv_vhost_find(hc, hash, sr->real_path.data, len, variant);
    if (old) {
        zv_vhost_retire(hc, old);
    }
    struct vhost_fdt_hash_table *e =
        zv_vhost_enter(hc, sr->real_path.data, len, hash, variant, fd, &sr->file_info, size);
    if (!e) {
        return -1;
    }
    return zv_vhost_take(sr, e, id);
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
            if (e->readers > 0) {
                e->readers--;
            }
            if (e->readers > 0) {
                return 0;
            }
            /* kept open for the next request, unless the file was replaced
             * or the worker holds enough unread descriptors already */
            if (e->path_len < 0) {
                zv_vhost_entry_free(hc, e);
                return 0;
            }
            if (zv_vhost_held >= zv_vhost_held_max()) {
                zv_vhost_held++;
                zv_vhost_entry_free(hc, e);
                return 0;
            }
            zv_vhost_held++;
            return 0;
        }
    }
    return close(sr->fd_file);
}
