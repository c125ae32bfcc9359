/* zv_http: method and protocol recognition, and the static-file handler:
 * the target path under the virtual host's document root, directories and
 * their index files, links, permissions, conditional and range requests,
 * the file sent from the kernel in pieces, and the keep-alive decision. */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include "zv_clock.h"
#include "zv_config.h"
#include "zv_epoll.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_mimetype.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_socket.h"
#include "zv_string.h"
#include "zv_utils.h"
#include "zv_vhost.h"

#define ZV_HTTP_PTR(text) { (char *) (text), sizeof(text) - 1 }

const zv_ptr_t zv_http_method_get_p = ZV_HTTP_PTR("GET");
const zv_ptr_t zv_http_method_post_p = ZV_HTTP_PTR("POST");
const zv_ptr_t zv_http_method_head_p = ZV_HTTP_PTR("HEAD");
const zv_ptr_t zv_http_method_put_p = ZV_HTTP_PTR("PUT");
const zv_ptr_t zv_http_method_delete_p = ZV_HTTP_PTR("DELETE");
const zv_ptr_t zv_http_method_options_p = ZV_HTTP_PTR("OPTIONS");
const zv_ptr_t zv_http_method_null_p = { NULL, 0 };

const zv_ptr_t zv_http_protocol_11_p = ZV_HTTP_PTR("HTTP/1.1");
const zv_ptr_t zv_http_protocol_10_p = ZV_HTTP_PTR("HTTP/1.0");
const zv_ptr_t zv_http_protocol_09_p = ZV_HTTP_PTR("HTTP/0.9");
const zv_ptr_t zv_http_protocol_null_p = { NULL, 0 };

const zv_ptr_t zv_http_allow_methods = ZV_HTTP_PTR("GET,POST,HEAD,PUT,DELETE,OPTIONS\r\n");

/* Buffer for index-file paths and link targets, in bytes. */
#define ZV_HTTP_PATH_MAX 1024

/* ---------------------------------------------------------- recognisers */

int zv_http_method_check(zv_ptr_t method)
{
    static const struct {
        const zv_ptr_t *name;
        int value;
    } methods[] = {
        { &zv_http_method_get_p, ZV_HTTP_METHOD_GET },
        { &zv_http_method_post_p, ZV_HTTP_METHOD_POST },
        { &zv_http_method_head_p, ZV_HTTP_METHOD_HEAD },
        { &zv_http_method_put_p, ZV_HTTP_METHOD_PUT },
        { &zv_http_method_delete_p, ZV_HTTP_METHOD_DELETE },
        { &zv_http_method_options_p, ZV_HTTP_METHOD_OPTIONS },
    };

    for (const auto &m : methods) {
        /* the name's terminator takes part, so only the exact name matches */
        uint32_t n = method.len < m.name->len + 1 ? method.len : m.name->len + 1;
        if (strncmp(method.data, m.name->data, n) == 0) {
            return m.value;
        }
    }
    return ZV_HTTP_METHOD_UNKNOWN;
}

int zv_http_method_get(const char *body)
{
    for (int i = 0; i < 8 && body[i] != '\0'; i++) {
        if (body[i] == ' ') {
            if (i < 3) {
                return ZV_HTTP_METHOD_UNKNOWN;
            }
            return zv_http_method_check(zv_ptr_t{ (char *) body, (uint32_t) i });
        }
    }
    return ZV_HTTP_METHOD_UNKNOWN;
}

zv_ptr_t zv_http_method_check_str(int method)
{
    switch (method) {
    case ZV_HTTP_METHOD_GET: return zv_http_method_get_p;
    case ZV_HTTP_METHOD_POST: return zv_http_method_post_p;
    case ZV_HTTP_METHOD_HEAD: return zv_http_method_head_p;
    case ZV_HTTP_METHOD_PUT: return zv_http_method_put_p;
    case ZV_HTTP_METHOD_DELETE: return zv_http_method_delete_p;
    case ZV_HTTP_METHOD_OPTIONS: return zv_http_method_options_p;
    default: return zv_ptr_t{ NULL, 0 };
    }
}

int zv_http_protocol_check(const char *protocol, int len)
{
    int n = len > 9 ? 9 : len;
    if (n <= 0) {
        return ZV_HTTP_PROTOCOL_UNKNOWN;
    }
    if (strncmp(protocol, zv_http_protocol_11_p.data, n) == 0) {
        return ZV_HTTP_PROTOCOL_11;
    }
    if (strncmp(protocol, zv_http_protocol_10_p.data, n) == 0) {
        return ZV_HTTP_PROTOCOL_10;
    }
    if (strncmp(protocol, zv_http_protocol_09_p.data, n) == 0) {
        return ZV_HTTP_PROTOCOL_09;
    }
    return ZV_HTTP_PROTOCOL_UNKNOWN;
}

zv_ptr_t zv_http_protocol_check_str(int protocol)
{
    switch (protocol) {
    case ZV_HTTP_PROTOCOL_11: return zv_http_protocol_11_p;
    case ZV_HTTP_PROTOCOL_10: return zv_http_protocol_10_p;
    case ZV_HTTP_PROTOCOL_09: return zv_http_protocol_09_p;
    default: return zv_ptr_t{ NULL, 0 };
    }
}

/* ---------------------------------------------------------- small files */

/* Files up to this size (bytes) are answered from a per-thread copy in one
 * gathered write with their headers: one packet instead of two, and no open,
 * read or close per request. */
#define ZV_HTTP_SMALL_FILE   16384
#define ZV_HTTP_SMALL_SLOTS  32

struct zv_http_small_file {
    char *path;                 /* owned, NUL-terminated; NULL when the slot is free */
    uint32_t path_len;
    time_t mtime;               /* seconds */
    off_t size;                 /* bytes */
    char *data;                 /* size bytes */
};

static thread_local struct zv_http_small_file zv_http_small[ZV_HTTP_SMALL_SLOTS];

/* The thread's copy of the request's file when it is valid for the file
 * information just read, else NULL (the file is then sent the usual way). */
static char *zv_http_small_get(struct session_request *sr)
{
    struct file_info *fi = &sr->file_info;
    uint32_t hash = zv_utils_gen_hash(sr->real_path.data, (int) sr->real_path.len);
    struct zv_http_small_file *slot = &zv_http_small[hash % ZV_HTTP_SMALL_SLOTS];

    if (slot->path && slot->path_len == sr->real_path.len &&
        memcmp(slot->path, sr->real_path.data, slot->path_len) == 0) {
        if (slot->mtime == fi->last_modification && slot->size == fi->size) {
            return slot->data;
        }
    }

    /* A file changed within the current second could change again in the
     * same second with the same size: such a file is not kept. */
    if (fi->last_modification >= (time_t) log_current_utime - 1) {
        return NULL;
    }
    int fd = zv_vhost_open(sr);
    if (fd == -1) {
        return NULL;
    }
    sr->fd_file = fd;
    char *data = (char *) zv_mem_malloc(fi->size);
    char *path = (char *) zv_mem_malloc(sr->real_path.len + 1);
    if (!data || !path || pread(fd, data, fi->size, 0) != fi->size) {
        zv_mem_free(data);
        zv_mem_free(path);
        return NULL;
    }
    memcpy(path, sr->real_path.data, sr->real_path.len);
    path[sr->real_path.len] = '\0';
    zv_mem_free(slot->path);
    zv_mem_free(slot->data);
    slot->path = path;
    slot->path_len = sr->real_path.len;
    slot->mtime = fi->last_modification;
    slot->size = fi->size;
    slot->data = data;
    return data;
}

/* Sends headers and the whole small file at `data` together. The result is
 * that of zv_http_init. */
static int zv_http_send_small(struct client_session *cs, struct session_request *sr,
                              char *data)
{
    long header_len;
    int size = (int) sr->file_info.size;
    long n = zv_header_send_body(cs->socket, cs, sr, data, size, &header_len);

    if (n >= header_len + size) {
        return ZV_HTTP_DONE;
    }
    if (n < header_len) {
        /* not even the block went out: the connection is in no state to go on */
        return ZV_HTTP_CLOSE;
    }
    /* a short write: the rest of the file follows from the file itself */
    if (sr->fd_file == -1) {
        sr->fd_file = zv_vhost_open(sr);
        if (sr->fd_file == -1) {
            return ZV_HTTP_CLOSE;
        }
    }
    sr->bytes_offset = n - header_len;
    sr->bytes_to_send = (int) (size - sr->bytes_offset);
    return zv_http_send_file(cs, sr);
}

/* ---------------------------------------------------------- static files */

/* Points real_path at the `len` bytes of `path`: into the embedded buffer
 * when it fits, else into an owned copy. Returns 0 or -1. */
static int zv_http_set_path(struct session_request *sr, const char *path, int len)
{
    char *old = (sr->real_path.data != sr->real_path_static) ? sr->real_path.data : NULL;

    if (len < ZV_REQUEST_PATH_STATIC) {
        memmove(sr->real_path_static, path, len);
        sr->real_path_static[len] = '\0';
        sr->real_path = zv_ptr_t{ sr->real_path_static, (uint32_t) len };
    }
    else {
        char *copy = (char *) zv_mem_malloc(len + 1);
        if (!copy) {
            return -1;
        }
        memcpy(copy, path, len);
        copy[len] = '\0';
        sr->real_path = zv_ptr_t{ copy, (uint32_t) len };
    }
    zv_mem_free(old);
    return 0;
}

/* 1 when the file of the request is sent with the socket corked: files
 * too large to go out with their headers in one write. */
static inline int zv_http_corked(struct session_request *sr)
{
    return sr->file_info.size > ZV_HTTP_SMALL_FILE;
}

/* The count of bytes still to send and the Content-Length text hold at
 * most INT_MAX bytes: a larger answer would go out with a negative length
 * and no body, so it is refused. */
static int zv_http_too_large(struct client_session *cs, struct session_request *sr)
{
    zv_print(ZV_WARN, "File too large to send: '%s'", sr->real_path.data);
    return zv_request_error(ZV_CLIENT_FORBIDDEN, cs, sr);
}

/* Status set by a stage-30 plug-in that asked to close, else 403. */
static int zv_http_plugin_refused(struct client_session *cs, struct session_request *sr)
{
    int status = sr->headers.status > 0 ? sr->headers.status : ZV_CLIENT_FORBIDDEN;
    return zv_request_error(status, cs, sr);
}

/* New NUL-terminated copy of the `len` bytes at `text` with control bytes
 * and spaces written as %XX, so that the text stays inside its header line;
 * a path also gets '%', '?' and '#' escaped, so that the client asks for the
 * same path again. NULL when out of memory. */
static char *zv_http_url_escape(const char *text, uint32_t len, int path)
{
    static const char hex[] = "0123456789ABCDEF";
    char *out = (char *) zv_mem_malloc((size_t) len * 3 + 1);
    if (!out) {
        return NULL;
    }
    char *o = out;
    for (uint32_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char) text[i];
        if (c <= ' ' || c == 0x7f || (path && (c == '%' || c == '?' || c == '#'))) {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 0x0f];
        }
        else {
            *o++ = (char) c;
        }
    }
    *o = '\0';
    return out;
}

static int zv_http_directory_redirect(struct client_session *cs, struct session_request *sr)
{
    char *url = NULL;
    unsigned long len = 0;
    /* the decoded path and the Host value go into a header line */
    char *host = zv_http_url_escape(sr->host.data ? sr->host.data : "", sr->host.len, 0);
    char *path = zv_http_url_escape(sr->uri_processed.data, sr->uri_processed.len, 1);

    if (host && path) {
        if (sr->port > 0 && sr->port != config->standard_port) {
            zv_string_build(&url, &len, "%s://%s:%i%s/", config->transport, host, sr->port,
                            path);
        }
        else {
            zv_string_build(&url, &len, "%s://%s%s/", config->transport, host, path);
        }
    }
    zv_mem_free(host);
    zv_mem_free(path);
    if (!url) {
        return zv_request_error(ZV_SERVER_INTERNAL_ERROR, cs, sr);
    }

    struct response_headers *sh = &sr->headers;
    zv_header_set_http_status(sr, ZV_REDIR_MOVED);
    zv_mem_free(sh->location);
    sh->location = url;
    sh->content_length = 0;
    sh->content_type = zv_ptr_t{ NULL, 0 };
    sh->pconnections_left = config->max_keep_alive_request - cs->counter_connections;
    sh->cgi = 0;
    zv_header_send(cs->socket, cs, sr);
    if (config->manual_tcp_cork) {
        zv_socket_set_cork_flag(cs->socket, 0);
    }
    return ZV_HTTP_ERROR;
}

/* Decimal number in the bytes [from, to) of the range text, or -1 when
 * there is none. */
static long zv_http_range_number(const char *text, int from, int to)
{
    char buf[24];
    int len = to - from;
    if (len <= 0 || len >= (int) sizeof(buf)) {
        return -1;
    }
    memcpy(buf, text + from, len);
    buf[len] = '\0';
    char *end;
    errno = 0;
    long value = strtol(buf, &end, 10);
    /* A number at or past the largest long would overflow "last - first + 1"
     * below; no file is that large, so such a range is malformed. */
    if (end == buf || errno == ERANGE || value == LONG_MAX) {
        return -1;
    }
    return value;
}

/* Applies the Range value: status 206 and the part to send. Returns 0, or
 * the HTTP status that answers the request (400, 416). */
static int zv_http_range_apply(struct session_request *sr)
{
    struct response_headers *sh = &sr->headers;
    const char *v = sr->range.data;
    int len = (int) sr->range.len;
    long size = sr->file_info.size;
    long offset, count;

    const char *eq_p = (const char *) memchr(v, '=', len);
    const char *dash_p = eq_p ? (const char *) memchr(eq_p, '-', len - (eq_p - v)) : NULL;
    if (!eq_p || !dash_p) {
        return ZV_CLIENT_BAD_REQUEST;
    }
    int eq = (int) (eq_p - v);
    int dash = (int) (dash_p - v);
    /* the unit may be "bytes" in any case, or a beginning of it */
    if (eq > 5 || strncasecmp(v, "Bytes", eq) != 0) {
        return ZV_CLIENT_BAD_REQUEST;
    }

    if (dash == eq + 1) {
        /* suffix: the last n bytes */
        long last = zv_http_range_number(v, dash + 1, len);
        if (last <= 0) {
            return ZV_CLIENT_BAD_REQUEST;
        }
        sh->ranges[0] = -1;
        sh->ranges[1] = last;
        sh->content_length = last;
        offset = size - last;
        count = last;
    }
    else if (dash == len - 1) {
        /* open: from the first byte to the end */
        long first = zv_http_range_number(v, eq + 1, dash);
        if (first < 0) {
            return ZV_CLIENT_BAD_REQUEST;
        }
        sh->ranges[0] = first;
        sh->ranges[1] = -1;
        sh->content_length = size - first;
        offset = first;
        count = size - first;
    }
    else {
        long first = zv_http_range_number(v, eq + 1, dash);
        long last = zv_http_range_number(v, dash + 1, len);
        if (first < 0 || last < 0 || last < first) {
            return ZV_CLIENT_BAD_REQUEST;
        }
        sh->ranges[0] = first;
        sh->ranges[1] = last;
        sh->content_length = last - first + 1;
        offset = first;
        count = last - first + 1;
    }
    if (sh->ranges[0] >= 0 || sh->ranges[1] >= 0) {
        sh->status = ZV_HTTP_PARTIAL;
    }

    if (offset < 0 || offset >= size || count > size || offset + count > size) {
        sh->content_length = -1;
        sh->ranges[0] = -1;
        sh->ranges[1] = -1;
        return ZV_CLIENT_REQUESTED_RANGE_NOT_SATISF;
    }
    sr->bytes_offset = offset;
    sr->bytes_to_send = (int) count;
    return 0;
}

int zv_http_init(struct client_session *cs, struct session_request *sr)
{
    struct host *host = sr->host_conf;
    struct response_headers *sh = &sr->headers;
    int socket = cs->socket;
    int ret;

    /* target path */
    if (!sr->user_home) {
        int len = (int) (host->documentroot.len + sr->uri_processed.len);
        if (len < ZV_REQUEST_PATH_STATIC) {
            memcpy(sr->real_path_static, host->documentroot.data, host->documentroot.len);
            memcpy(sr->real_path_static + host->documentroot.len, sr->uri_processed.data,
                   sr->uri_processed.len);
            sr->real_path_static[len] = '\0';
            sr->real_path = zv_ptr_t{ sr->real_path_static, (uint32_t) len };
        }
        else if (zv_buffer_cat(&sr->real_path, host->documentroot.data,
                               (int) host->documentroot.len, sr->uri_processed.data,
                               (int) sr->uri_processed.len) != 0) {
            return ZV_HTTP_ERROR;
        }
    }

    if (memmem(sr->uri_processed.data, sr->uri_processed.len, "..", 2)) {
        return zv_request_error(ZV_CLIENT_FORBIDDEN, cs, sr);
    }

    if (zv_file_get_info(sr->real_path.data, &sr->file_info) != 0) {
        ret = zv_plugin_stage_run(ZV_HOOK_STAGE_30, socket, NULL, cs, sr);
        if (ret == ZV_PLUGIN_RET_CLOSE_CONNECTION) {
            return zv_http_plugin_refused(cs, sr);
        }
        if (ret == ZV_PLUGIN_RET_CONTINUE) {
            return ZV_HTTP_PLUGIN;
        }
        if (ret == ZV_PLUGIN_RET_DONE) {
            return ZV_HTTP_DONE;
        }
        if (!sr->file_info.exists) {
            return zv_request_error(ZV_CLIENT_NOT_FOUND, cs, sr);
        }
        if (!sr->handled_by) {
            return zv_request_error(ZV_CLIENT_FORBIDDEN, cs, sr);
        }
    }

    /* directories: a trailing slash, then an index file */
    if (sr->file_info.is_directory) {
        if (sr->uri_processed.data[sr->uri_processed.len - 1] != '/') {
            return zv_http_directory_redirect(cs, sr);
        }
        char index[ZV_HTTP_PATH_MAX];
        zv_ptr_t found = zv_request_index(sr->real_path.data, index, sizeof(index));
        if (found.data) {
            if (zv_http_set_path(sr, found.data, (int) found.len) != 0) {
                return zv_request_error(ZV_SERVER_INTERNAL_ERROR, cs, sr);
            }
            zv_file_get_info(sr->real_path.data, &sr->file_info);
        }
    }

    if (sr->file_info.is_link) {
        char target[ZV_HTTP_PATH_MAX];
        if (!config->symlink || readlink(sr->real_path.data, target, sizeof(target)) < 0) {
            return zv_request_error(ZV_CLIENT_FORBIDDEN, cs, sr);
        }
    }

    if (!sr->handled_by) {
        ret = zv_plugin_stage_run(ZV_HOOK_STAGE_30, socket, NULL, cs, sr);
        if (ret == ZV_PLUGIN_RET_DONE) {
            return ZV_HTTP_DONE;
        }
        if (ret == ZV_PLUGIN_RET_CLOSE_CONNECTION) {
            return zv_http_plugin_refused(cs, sr);
        }
        if (ret == ZV_PLUGIN_RET_CONTINUE) {
            return ZV_HTTP_PLUGIN;
        }
    }

    if (sr->method == ZV_HTTP_METHOD_PUT || sr->method == ZV_HTTP_METHOD_DELETE ||
        sr->method == ZV_HTTP_METHOD_UNKNOWN) {
        return zv_request_error(ZV_SERVER_NOT_IMPLEMENTED, cs, sr);
    }

    sh->pconnections_left = config->max_keep_alive_request - cs->counter_connections;
    zv_header_set_http_status(sr, ZV_HTTP_OK);
    zv_mem_free(sh->location);
    sh->location = NULL;
    sh->content_length = 0;

    if (sr->method == ZV_HTTP_METHOD_OPTIONS) {
        sh->allow_methods = zv_http_allow_methods;
        sh->content_type = zv_ptr_t{ NULL, 0 };
        zv_header_send(socket, cs, sr);
        return ZV_HTTP_DONE;
    }
    sh->allow_methods = zv_ptr_t{ NULL, 0 };

    if (!sr->file_info.read_access) {
        return zv_request_error(ZV_CLIENT_FORBIDDEN, cs, sr);
    }

    struct mimetype *mime = zv_mimetype_find(&sr->real_path);
    if (!mime) {
        mime = mimetype_default;
    }

    if (sr->file_info.is_directory) {
        return zv_request_error(ZV_CLIENT_FORBIDDEN, cs, sr);
    }
    if (sr->file_info.size < 0) {
        return zv_request_error(ZV_CLIENT_NOT_FOUND, cs, sr);
    }

    sh->last_modified = sr->file_info.last_modification;

    /* conditional GET */
    if (sr->method == ZV_HTTP_METHOD_GET && sr->if_modified_since.data) {
        char date[64];
        int n = (int) sr->if_modified_since.len;
        if (n < (int) sizeof(date)) {
            memcpy(date, sr->if_modified_since.data, n);
            date[n] = '\0';
            time_t since = zv_utils_gmt2utime(date);
            if (since > 0 && since >= sh->last_modified) {
                zv_header_set_http_status(sr, ZV_NOT_MODIFIED);
                zv_header_send(socket, cs, sr);
                return ZV_HTTP_DONE;
            }
        }
    }

    sh->content_length = sr->file_info.size;
    sh->real_length = sr->file_info.size;

    if ((sr->method == ZV_HTTP_METHOD_GET || sr->method == ZV_HTTP_METHOD_HEAD) && mime) {
        sh->content_type = mime->type;
    }
    else {
        sh->content_type = zv_ptr_t{ NULL, 0 };
    }

    int ranged = sr->range.data && config->resume;
    if (ranged) {
        int status = zv_http_range_apply(sr);
        if (status != 0) {
            return zv_request_error(status, cs, sr);
        }
        if (sh->content_length > INT_MAX) {
            return zv_http_too_large(cs, sr);
        }
    }
    else if (sh->content_length > INT_MAX) {
        return zv_http_too_large(cs, sr);
    }
    else if (sr->method == ZV_HTTP_METHOD_GET && sr->file_info.size > 0 &&
             sr->file_info.size <= ZV_HTTP_SMALL_FILE && !sh->_extra_rows && sh->cgi == 0) {
        char *data = zv_http_small_get(sr);
        if (data) {
            return zv_http_send_small(cs, sr, data);
        }
    }

    if (sr->file_info.size > 0) {
        if (sr->fd_file == -1) {
            sr->fd_file = zv_vhost_open(sr);
        }
        if (sr->fd_file == -1) {
            return zv_request_error(ZV_CLIENT_FORBIDDEN, cs, sr);
        }
        if (!ranged) {
            sr->bytes_to_send = (int) sr->file_info.size;
        }
    }

    int body = sh->content_length != 0 &&
        (sr->method == ZV_HTTP_METHOD_GET || sr->method == ZV_HTTP_METHOD_POST);
    if (body && zv_http_corked(sr) && !config->manual_tcp_cork) {
        /* full segments for the whole file, and the headers in the first */
        zv_socket_set_cork_flag(socket, 1);
    }
    zv_header_send(socket, cs, sr);
    if (body) {
        return zv_http_send_file(cs, sr);
    }
    return ZV_HTTP_DONE;
}

int zv_http_send_file(struct client_session *cs, struct session_request *sr)
{
    int n = zv_socket_send_file(cs->socket, sr->fd_file, &sr->bytes_offset,
                                (size_t) sr->bytes_to_send);
    if (n > 0) {
        sr->bytes_to_send -= n;
        if (sr->bytes_to_send == 0 && (config->manual_tcp_cork || zv_http_corked(sr))) {
            zv_socket_set_cork_flag(cs->socket, 0);
        }
        return sr->bytes_to_send;
    }
    if (n < 0 && errno == EAGAIN) {
        return sr->bytes_to_send;
    }
    /* a send error, or 0 bytes from a file that still owes some: it shrank */
    return ZV_HTTP_CLOSE;
}

int zv_http_keepalive_check_request(struct client_session *cs, struct session_request *sr)
{
    if (!config->keep_alive || !sr->keep_alive) {
        return -1;
    }
    if (sr->protocol <= ZV_HTTP_PROTOCOL_10 &&
        (sr->connection.len == 0 || sr->headers.content_length < 0)) {
        return -1;
    }
    if (sr->close_now == 1) {
        return -1;
    }
    if (cs->counter_connections >= config->max_keep_alive_request) {
        return -1;
    }
    return 0;
}

int zv_http_keepalive_check(struct client_session *cs)
{
    if (zv_list_is_empty(&cs->request_list)) {
        return -1;
    }
    return zv_http_keepalive_check_request(cs, zv_list_entry(cs->request_list.prev,
                                                             struct session_request, _head));
}

int zv_http_request_end(int socket)
{
    auto *sched = (struct sched_list_node *) pthread_getspecific(worker_sched_node);
    struct client_session *cs = zv_session_get(socket);
    if (!sched || !cs) {
        return -1;
    }

    /* The answered requests: all, or those up to the one a plug-in took and
     * has just ended (the requests after it in a pipelined batch wait). */
    struct session_request *last = NULL;
    struct zv_list *head, *tmp;
    zv_list_foreach(head, &cs->request_list) {
        auto *sr = zv_list_entry(head, struct session_request, _head);
        if (sr->bytes_to_send < 0 && !sr->handled_by) {
            break;
        }
        last = sr;
    }
    int ka = last ? zv_http_keepalive_check_request(cs, last) : zv_http_keepalive_check(cs);
    if (ka < 0) {
        /* the caller closes the connection and removes the session with what
         * the client sent that was not answered */
        return -1;
    }
    zv_list_foreach_safe(head, tmp, &cs->request_list) {
        auto *sr = zv_list_entry(head, struct session_request, _head);
        zv_request_free(cs, sr);
        if (sr == last) {
            break;
        }
    }

    int mode = ZV_EPOLL_READ;
    if (!zv_list_is_empty(&cs->request_list)) {
        /* the rest of the batch is parsed already and answered next */
        mode = ZV_EPOLL_WRITE;
    }
    else {
        zv_request_ka_next(cs);
        /* a pipelined request that is already complete is answered at once:
         * no read event would come for bytes that are already here */
        if (cs->body_length > 0 && zv_http_pending_request(cs) == 0) {
            mode = ZV_EPOLL_WRITE;
        }
        else if (cs->body_length == 0) {
            zv_session_idle(cs);
        }
    }
    struct epoll_state *state = zv_epoll_state_get(socket);
    if (!state || state->mode != mode) {
        zv_epoll_change_mode(sched->epoll_fd, socket, mode, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    return 0;
}
