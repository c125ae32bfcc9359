/* zv_open: opening served files beneath a document root. The root of each
 * host is opened once (as an O_PATH descriptor) and every file is resolved
 * from it, so neither a link nor a ".." can lead outside it when links are
 * switched off; the kernel's openat2 does this in one call, older kernels
 * get the same walk done here one component at a time. */
#include "zv_open.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zv_config.h"
#include "zv_utils.h"
#include "zv_vhost.h"

int zv_open_cache_validity = 1;
int zv_open_walk_only = 0;

/* The O_PATH descriptor of the host's root, opened on first use; -1 when
 * the root cannot be opened. The field holds the descriptor plus one, so
 * that a zero-filled host reads as "not opened yet". */
static int zv_open_root(struct host *host)
{
    int stored = __atomic_load_n(&host->root_fd, __ATOMIC_ACQUIRE);
    if (stored > 0) {
        return stored - 1;
    }
    int fd = open(host->documentroot.data, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int expected = 0;
    if (!__atomic_compare_exchange_n(&host->root_fd, &expected, fd + 1, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        /* another worker was first */
        close(fd);
        return expected - 1;
    }
    return fd;
}

/* The walk for kernels without openat2: every directory opened with
 * O_NOFOLLOW from the one before, ".." refused. */
static int zv_open_walk(int root, const char *rel, int flags)
{
    char part[256];
    int dir = root;
    const char *p = rel;

    for (;;) {
        while (*p == '/') {
            p++;
        }
        const char *slash = strchr(p, '/');
        size_t n = slash ? (size_t) (slash - p) : strlen(p);
        if (n >= sizeof(part)) {
            errno = ENAMETOOLONG;
            break;
        }
        memcpy(part, p, n);
        part[n] = '\0';
        if (strcmp(part, "..") == 0) {
            errno = EXDEV;
            break;
        }
        /* a trailing slash names the directory itself */
        const char *rest = slash;
        while (rest && *rest == '/') {
            rest++;
        }
        int last = !rest || *rest == '\0';
        if (n == 0) {
            part[0] = '.';
            part[1] = '\0';
        }
        int fd = last ? openat(dir, part, flags | O_NOFOLLOW | O_CLOEXEC)
                      : openat(dir, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        if (dir != root) {
            close(dir);
        }
        if (fd < 0) {
            /* a link met as a directory reads as "not a directory" */
            errno = (err == ENOTDIR && !last) ? ELOOP : err;
            return -1;
        }
        if (last) {
            return fd;
        }
        dir = fd;
        p = rest;
    }
    if (dir != root) {
        close(dir);
    }
    return -1;
}

int zv_open_beneath(struct host *host, const char *path, int flags)
{
    const char *rel = path;

    if (path[0] == '/') {
        if (!host || strncmp(path, host->documentroot.data, host->documentroot.len) != 0 ||
            (path[host->documentroot.len] != '/' && path[host->documentroot.len] != '\0' &&
             host->documentroot.data[host->documentroot.len - 1] != '/')) {
            return open(path, flags | O_CLOEXEC | (config->symlink ? 0 : O_NOFOLLOW));
        }
        rel = path + host->documentroot.len;
    }
    if (config->symlink) {
        /* links are followed wherever they lead: the operator allowed it */
        if (path[0] == '/') {
            return open(path, flags | O_CLOEXEC);
        }
    }
    int root = zv_open_root(host);
    if (root < 0) {
        return -1;
    }
    while (*rel == '/') {
        rel++;
    }
    if (*rel == '\0') {
        rel = ".";
    }
    if (config->symlink) {
        return openat(root, rel, flags | O_CLOEXEC);
    }
    if (!__atomic_load_n(&zv_open_walk_only, __ATOMIC_RELAXED)) {
        struct open_how how;
        memset(&how, 0, sizeof(how));
        how.flags = (uint64_t) (flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        int fd = (int) syscall(SYS_openat2, root, rel, &how, sizeof(how));
        if (fd >= 0 || errno != ENOSYS) {
            return fd;
        }
        __atomic_store_n(&zv_open_walk_only, 1, __ATOMIC_RELAXED);
    }
    return zv_open_walk(root, rel, flags);
}

int zv_open_check(struct host *host, const char *path)
{
    int fd = zv_open_beneath(host, path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    return 0;
}

int zv_open_remove_dots(char *path, int len)
{
    /* output grows at `o`; input is read at `i`, always at or after `o` */
    int i = 0, o = 0;

    while (i < len) {
        /* path[i] is '/' here: the start of a segment */
        int s = i + 1;
        int e = s;
        while (e < len && path[e] != '/') {
            e++;
        }
        int n = e - s;
        if (n == 1 && path[s] == '.') {
            /* "/." : drop it, keep a trailing slash */
            if (e == len) {
                path[o++] = '/';
            }
        }
        else if (n == 2 && path[s] == '.' && path[s + 1] == '.') {
            if (o == 0) {
                return -1;
            }
            while (o > 0 && path[o - 1] != '/') {
                o--;
            }
            o--;        /* the slash before the dropped segment */
            if (e == len) {
                path[o++] = '/';
            }
        }
        else {
            memmove(path + o, path + i, (size_t) (e - i));
            o += e - i;
        }
        i = e;
    }
    if (o == 0) {
        path[o++] = '/';
    }
    return o;
}

void zv_open_read_config(struct zv_config_section *s, const char *path)
{
    char *v = (char *) zv_config_section_getval(s, "OpenFileCacheValidity", ZV_CONFIG_VAL_STR);
    if (!v) {
        return;
    }
    char *end;
    long n = strtol(v, &end, 10);
    int bad = end == v || *end != '\0' || n < 0 || n > 3600;
    zv_mem_free(v);
    if (bad) {
        zv_config_print_error_msg("OpenFileCacheValidity", path);
    }
    zv_open_cache_validity = (int) n;
}
