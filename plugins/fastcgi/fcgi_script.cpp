/* fcgi_script: which script a request runs, found from the file the
 * core resolved for it. */
#include "fcgi_script.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex.h>

#include "fcgi_config.h"
#include "fcgi_log.h"
#include "zv_config.h"
#include "zv_file.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_utils.h"
#include "zv_vhost.h"

/* Stores a script: its file (a and b joined), its URI and the PATH_INFO
 * split, with PATH_TRANSLATED when `root` is given. The texts live in one
 * owned buffer. 0 or -1. */
static int fcgi_script_set(struct fcgi_script *sc, zv_ptr_t filename_a, zv_ptr_t filename_b,
                           zv_ptr_t name, zv_ptr_t path_info, zv_ptr_t root)
{
    size_t total = filename_a.len + filename_b.len + name.len + 4;
    if (path_info.data) {
        total += path_info.len + root.len + path_info.len;
    }
    char *p = (char *) zv_api->mem_alloc(total);
    if (!p) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    zv_api->mem_free(sc->buf);
    sc->buf = p;

    sc->filename = zv_ptr_t{ p, filename_a.len + filename_b.len };
    memcpy(p, filename_a.data, filename_a.len);
    if (filename_b.len > 0) {
        memcpy(p + filename_a.len, filename_b.data, filename_b.len);
    }
    p += sc->filename.len;
    *p++ = '\0';

    sc->name = zv_ptr_t{ p, name.len };
    memcpy(p, name.data, name.len);
    p += name.len;
    *p++ = '\0';

    sc->path_info = zv_ptr_t{ nullptr, 0 };
    sc->path_translated = zv_ptr_t{ nullptr, 0 };
    if (path_info.data) {
        sc->path_info = zv_ptr_t{ p, path_info.len };
        memcpy(p, path_info.data, path_info.len);
        p += path_info.len;
        *p++ = '\0';
    }
    if (path_info.data && root.data) {
        sc->path_translated = zv_ptr_t{ p, root.len + path_info.len };
        memcpy(p, root.data, root.len);
        memcpy(p + root.len, path_info.data, path_info.len);
        p += root.len + path_info.len;
        *p = '\0';
    }
    return 0;
}

/* Appends the decoded path for a query value: bytes other than letters,
 * digits and -._~/:@!$'()*,; are percent-encoded, so that an '&', '=' or
 * '%' of the path stays in the value. Returns the new length. */
static size_t fcgi_script_put_uri(char *dst, size_t len, zv_ptr_t uri)
{
    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < uri.len; i++) {
        unsigned char c = (unsigned char) uri.data[i];
        if (isalnum(c) || strchr("-._~/:@!$'()*,;", c)) {
            dst[len++] = (char) c;
        }
        else {
            dst[len++] = '%';
            dst[len++] = hex[c >> 4];
            dst[len++] = hex[c & 15];
        }
    }
    return len;
}

/* The front controller's own query, its $uri and $args replaced by the
 * request's decoded path and query (a '&' left at the end by an empty
 * $args is dropped). 0 or -1. */
static int fcgi_script_set_query(struct fcgi_script *sc, const char *tmpl, struct session_request *sr)
{
    size_t cap = strlen(tmpl) + 1;
    for (const char *p = strchr(tmpl, '$'); p; p = strchr(p + 1, '$')) {
        cap += strncmp(p, "$uri", 4) == 0 ? 3 * (size_t) sr->uri_processed.len
                                          : (size_t) sr->query_string.len;
    }
    char *q = (char *) zv_api->mem_alloc(cap);
    if (!q) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    size_t len = 0;
    for (const char *p = tmpl; *p;) {
        if (strncmp(p, "$uri", 4) == 0) {
            len = fcgi_script_put_uri(q, len, sr->uri_processed);
            p += 4;
        }
        else if (strncmp(p, "$args", 5) == 0) {
            if (sr->query_string.len > 0) {
                memcpy(q + len, sr->query_string.data, sr->query_string.len);
                len += sr->query_string.len;
            }
            p += 5;
        }
        else {
            q[len++] = *p++;
        }
    }
    if (len > 0 && q[len - 1] == '&') {
        len--;
    }
    q[len] = '\0';
    zv_api->mem_free(sc->query_buf);
    sc->query_buf = q;
    sc->query = zv_ptr_t{ q, (uint32_t) len };
    return 0;
}

/* A script path outside the core's resolution, checked here: it must be
 * an existing file (a link on its way is refused later, with 403). */
static int fcgi_script_file_ok(const char *path)
{
    struct file_info fi;
    return zv_api->file_get_info(path, &fi) == 0 && fi.exists && !fi.is_directory;
}

/* With links switched off, the script the gateway is about to run must be
 * reachable beneath the host's root through no symbolic link (the core's
 * lookup follows a link to a directory). FCGI_SCRIPT_REFUSED with the
 * status in sc, or `id` when it may run. */
static int fcgi_script_allowed(struct fcgi_script *sc, struct session_request *sr, int id)
{
    if (id < 0 || zv_api->config->symlink) {
        return id;
    }
    if (zv_api->open_check(sr->host_conf, sc->filename.data) == 0) {
        return id;
    }
    sc->status = (errno == ENOENT || errno == ENOTDIR) ? 404 : 403;
    errno = 0;
    return FCGI_SCRIPT_REFUSED;
}


int fcgi_script_find(struct fcgi_config *conf, struct fcgi_script *sc, struct session_request *sr)
{
    char stack[1024];
    char *uri = stack;
    zv_ptr_t none = { nullptr, 0 };
    int result = FCGI_SCRIPT_NONE;
    struct file_info *fi = &sr->file_info;
    zv_ptr_t root = sr->host_conf ? sr->host_conf->documentroot : none;
    size_t cap = (size_t) sr->uri_processed.len + 256;
    int named_script;

    if (sr->uri_processed.len == 0 || !root.data) {
        return FCGI_SCRIPT_NONE;
    }
    struct host *host = sr->host_conf;
    if (cap > sizeof(stack)) {
        uri = (char *) zv_api->mem_alloc(cap);
        if (!uri) {
            return FCGI_SCRIPT_ERROR;
        }
    }
    memcpy(uri, sr->uri_processed.data, sr->uri_processed.len);
    size_t uri_len = sr->uri_processed.len;
    uri[uri_len] = '\0';

    sc->status = fcgi_config_denied(conf, uri, host);
    if (sc->status) {
        result = FCGI_SCRIPT_REFUSED;
        goto out;
    }

    if (fi->exists && !fi->is_directory && (fi->is_file || fi->is_link)) {
        /* an index file the core found: the script's URI is the
         * directory's plus the index name */
        if (uri[uri_len - 1] == '/' && sr->real_path.len > 0 &&
            sr->real_path.data[sr->real_path.len - 1] != '/') {
            const char *slash = (const char *) memrchr(sr->real_path.data, '/', sr->real_path.len);
            const char *base = slash ? slash + 1 : sr->real_path.data;
            size_t base_len = (size_t) (sr->real_path.data + sr->real_path.len - base);
            if (uri_len + base_len < cap) {
                memcpy(uri + uri_len, base, base_len);
                uri_len += base_len;
                uri[uri_len] = '\0';
            }
        }
        int id = fcgi_config_match(conf, uri, host);
        if (id >= 0) {
            zv_ptr_t name = { uri, (uint32_t) uri_len };
            result = fcgi_script_set(sc, sr->real_path, none, name, none, none) == 0
                         ? id : FCGI_SCRIPT_ERROR;
        }
        else if (fcgi_config_match(conf, uri, nullptr) >= 0) {
            /* a script of another host's location: never sent as text */
            sc->status = 403;
            result = FCGI_SCRIPT_REFUSED;
        }
        goto out;
    }
    if (fi->exists || sr->user_home) {
        /* a directory, or a file the server may not examine: the core answers */
        goto out;
    }

    /* No such file. A script followed by PATH_INFO, /x.php/a/b? */
    named_script = 0;
    for (int i = 0; i < conf->location_count; i++) {
        struct fcgi_location *loc = &conf->locations[i];
        regmatch_t m[3];
        if (!loc->has_path_info || !fcgi_config_serves(loc, host) ||
            regexec(&loc->path_info, uri, 3, m, 0) != 0 ||
            m[1].rm_so < 0 || m[2].rm_so < 0 || m[1].rm_eo <= m[1].rm_so) {
            continue;
        }
        char saved = uri[m[1].rm_eo];
        uri[m[1].rm_eo] = '\0';
        int matches = uri[m[1].rm_so] == '/' && fcgi_config_location_match(loc, uri + m[1].rm_so);
        uri[m[1].rm_eo] = saved;
        if (!matches) {
            continue;
        }
        named_script = 1;
        zv_ptr_t name = { uri + m[1].rm_so, (uint32_t) (m[1].rm_eo - m[1].rm_so) };
        zv_ptr_t info = { uri + m[2].rm_so, (uint32_t) (m[2].rm_eo - m[2].rm_so) };
        if (fcgi_script_set(sc, root, name, name, info, loc->path_translated ? root : none) != 0) {
            result = FCGI_SCRIPT_ERROR;
            goto out;
        }
        if (fcgi_script_file_ok(sc->filename.data)) {
            result = i;
            goto out;
        }
    }

    /* A missing script stays a 404 of the server; any other URI without a
     * file goes to the first front controller. */
    if (named_script || fcgi_config_match(conf, uri, host) >= 0) {
        goto out;
    }
    for (int i = 0; i < conf->location_count; i++) {
        struct fcgi_location *loc = &conf->locations[i];
        if (!loc->front_controller || !fcgi_config_serves(loc, host)) {
            continue;
        }
        zv_ptr_t name;
        zv_api->ptr_t_set(&name, loc->front_controller);
        const char *query = (const char *) memchr(name.data, '?', name.len);
        if (query) {
            name.len = (uint32_t) (query - name.data);
        }
        if (fcgi_script_set(sc, root, name, name, none, none) != 0 ||
            (query && fcgi_script_set_query(sc, query + 1, sr) != 0)) {
            result = FCGI_SCRIPT_ERROR;
        }
        else if (fcgi_script_file_ok(sc->filename.data)) {
            result = i;
        }
        else {
            fcgi_log(ZV_WARN, "[LOC %s] FrontController %s: no such file.", loc->name,
                     sc->filename.data);
        }
        break;
    }

out:
    if (uri != stack) {
        zv_api->mem_free(uri);
    }
    /* the script itself under the same patterns: an index file, the
     * script of a PATH_INFO URI, a front controller */
    if (result >= 0) {
        sc->status = fcgi_config_denied(conf, sc->name.data, host);
        if (sc->status) {
            result = FCGI_SCRIPT_REFUSED;
        }
    }
    return fcgi_script_allowed(sc, sr, result);
}

void fcgi_script_free(struct fcgi_script *sc)
{
    zv_api->mem_free(sc->buf);
    zv_api->mem_free(sc->query_buf);
    memset(sc, 0, sizeof(*sc));
}
