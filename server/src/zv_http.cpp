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
#include "zv_compress.h"
#include "zv_conditional.h"
#include "zv_config.h"
#include "zv_epoll.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_listener.h"
#include "zv_mimetype.h"
#include "zv_open.h"
#include "zv_output.h"
#include "zv_range.h"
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
const zv_ptr_t zv_http_protocol_20_p = ZV_HTTP_PTR("HTTP/2.0");
const zv_ptr_t zv_http_protocol_null_p = { NULL, 0 };

/* what the static handler serves; other methods get 405 or 501 */
const zv_ptr_t zv_http_allow_methods = ZV_HTTP_PTR("GET, HEAD, OPTIONS\r\n");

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
 * gathered write with their headers: one system call and one packet train
 * instead of a header write and a file send, and no read per request.
 * Larger files go by sendfile, which spares the copy into the socket:
 * measured on loopback, the copy wins below about 16 KiB and sendfile
 * above. The copies of one worker take at most ZV_HTTP_SMALL_BUDGET bytes. */
#define ZV_HTTP_SMALL_FILE   (16 * 1024)
#define ZV_HTTP_SMALL_SLOTS  256     /* in pairs: a copy may sit in either of two */
#define ZV_HTTP_SMALL_BUDGET (4 * 1024 * 1024)

/* Largest piece given to one file send, in bytes: in effect the rest of
 * the file, of which the socket takes what fits in its send buffer. Pieces
 * sized to the send buffer (SO_SNDBUF) or of 64 KiB were measured slower
 * on the 1 MiB download (0.89 and 0.86 of this; 256 KiB within the noise):
 * each piece that fits costs one more call and event. */
#define ZV_HTTP_SEND_MAX     (1L << 30)

/* A copy is found by the identity of what it copies (device, inode, size,
 * modification time) and by the representation (the file itself or its
 * compressed form), never by path alone: a file replaced under its name is
 * read anew. */
struct zv_http_small_file {
    struct file_info id;        /* identity of the copied file */
    int variant;                /* ZV_VHOST_VARIANT_* */
    off_t size;                 /* bytes of data; 0 when the slot is free */
    char *data;
    uint64_t used;              /* tick of the last use; the older of a pair is replaced */
};

static thread_local struct zv_http_small_file zv_http_small[ZV_HTTP_SMALL_SLOTS];
static thread_local off_t zv_http_small_bytes;
static thread_local uint64_t zv_http_small_tick;

/* The thread's copy of `size` bytes of the open representation `fd` of
 * identity `id`, read now when it is not there; NULL when it cannot be
 * read (the file is then sent the usual way). */
static char *zv_http_small_get(const struct file_info *id, int variant, int fd, off_t size)
{
    uint32_t key[4] = { (uint32_t) id->ino, (uint32_t) id->dev, (uint32_t) id->mtime_ns,
                        (uint32_t) variant };
    struct zv_http_small_file *pair =
        &zv_http_small[(zv_utils_gen_hash(key, sizeof(key)) % (ZV_HTTP_SMALL_SLOTS / 2)) * 2];

    zv_http_small_tick++;
    for (int i = 0; i < 2; i++) {
        struct zv_http_small_file *s = &pair[i];
        if (s->size == size && s->variant == variant && zv_file_same(&s->id, id)) {
            s->used = zv_http_small_tick;
            return s->data;
        }
    }
    struct zv_http_small_file *slot = pair[0].used <= pair[1].used ? &pair[0] : &pair[1];
    if (zv_http_small_bytes - slot->size + size > ZV_HTTP_SMALL_BUDGET) {
        return NULL;
    }
    char *data = (char *) zv_mem_malloc((size_t) size);
    if (!data || pread(fd, data, (size_t) size, 0) != size) {
        zv_mem_free(data);
        return NULL;
    }
    zv_mem_free(slot->data);
    zv_http_small_bytes += size - slot->size;
    slot->used = zv_http_small_tick;
    slot->id = *id;
    slot->variant = variant;
    slot->size = size;
    slot->data = data;
    return data;
}

/* Sends headers and the whole small body at `data` together. The result is
 * that of zv_http_init. */
static int zv_http_send_small(struct client_session *cs, struct session_request *sr,
                              char *data, off_t size)
{
    if (zv_out_head(cs, sr) < 0) {
        return ZV_HTTP_CLOSE;
    }
    long n = zv_out_mem(cs, sr, data, (size_t) size);
    if (n == ZV_OUT_ERROR) {
        return ZV_HTTP_CLOSE;
    }
    if (n >= size) {
        zv_out_end(cs, sr);
        return ZV_HTTP_DONE;
    }
    /* a short write: the rest follows from the open file */
    sr->bytes_offset = n > 0 ? n : 0;
    sr->bytes_left = size - sr->bytes_offset;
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

/* Status set by a stage-30 plug-in that asked to close, else 403. */
static int zv_http_plugin_refused(struct client_session *cs, struct session_request *sr)
{
    int status = sr->headers.status > 0 ? sr->headers.status : ZV_CLIENT_FORBIDDEN;
    return zv_request_error(status, cs, sr);
}

/* 1 when the byte may stand as it is in a URI path (RFC 3986: unreserved,
 * sub-delims, ':', '@' and '/'); `host` allows the brackets of an IPv6
 * address instead of '/' and '@'. */
static int zv_http_uri_allowed(unsigned char c, int host)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return 1;
    }
    if (strchr("-._~!$&'()*+,;=:", c) && c != '\0') {
        return 1;
    }
    return host ? (c == '[' || c == ']') : (c == '/' || c == '@');
}

/* New NUL-terminated copy of the `len` bytes at `text` with every byte
 * outside the URI's allowed set written as %XX, so that the text stays
 * inside its header line and the client asks for the same path again.
 * NULL when out of memory. */
static char *zv_http_url_escape(const char *text, uint32_t len, int host)
{
    static const char hex[] = "0123456789ABCDEF";
    char *out = (char *) zv_mem_malloc((size_t) len * 3 + 1);
    if (!out) {
        return NULL;
    }
    char *o = out;
    for (uint32_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char) text[i];
        if (!zv_http_uri_allowed(c, host)) {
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
    char *host = zv_http_url_escape(sr->host.data ? sr->host.data : "", sr->host.len, 1);
    char *path = zv_http_url_escape(sr->uri_processed.data, sr->uri_processed.len, 0);

    /* the query goes on with the redirect; the request line held no
     * white space or control byte, so it is fit for a header line */
    int qlen = sr->query_string.data ? (int) sr->query_string.len : 0;
    const char *q = qlen > 0 ? sr->query_string.data : "";

    /* the scheme of the listener the request came through */
    const struct zv_listener *l = zv_listener_of(cs->socket);
    const char *scheme = l ? l->scheme : config->transport;
    if (host && path) {
        if (sr->port > 0 && sr->port != config->standard_port) {
            zv_string_build(&url, &len, "%s://%s:%i%s/%s%.*s", scheme, host, sr->port,
                            path, qlen > 0 ? "?" : "", qlen, q);
        }
        else {
            zv_string_build(&url, &len, "%s://%s%s/%s%.*s", scheme, host, path,
                            qlen > 0 ? "?" : "", qlen, q);
        }
    }
    zv_mem_free(host);
    zv_mem_free(path);
    if (!url) {
        return zv_request_error(ZV_SERVER_INTERNAL_ERROR, cs, sr);
    }

    struct response_headers *sh = &sr->headers;
    zv_header_redirect(sr, ZV_REDIR_MOVED, url);
    sh->pconnections_left = config->max_keep_alive_request - cs->counter_connections;
    sh->cgi = 0;
    zv_out_head(cs, sr);
    zv_out_end(cs, sr);
    return ZV_HTTP_ERROR;
}

/* 1 when the path has a ".." segment. */
static int zv_http_has_dotdot(const char *p, uint32_t len)
{
    for (uint32_t i = 0; i + 1 < len; i++) {
        if (p[i] == '.' && p[i + 1] == '.' && (i == 0 || p[i - 1] == '/') &&
            (i + 2 == len || p[i + 2] == '/')) {
            return 1;
        }
    }
    return 0;
}

/* Removes the dot segments of uri_processed (RFC 3986 §5.2.4) before it is
 * mapped to a file. 0, or -1 when the path climbs above the root. */
static int zv_http_normalize(struct session_request *sr)
{
    zv_ptr_t *u = &sr->uri_processed;
    int dots = 0;
    for (uint32_t i = 0; i + 1 < u->len; i++) {
        if (u->data[i] == '/' && u->data[i + 1] == '.' &&
            (i + 2 == u->len || u->data[i + 2] == '/' ||
             (u->data[i + 2] == '.' && (i + 3 == u->len || u->data[i + 3] == '/')))) {
            dots = 1;
            break;
        }
    }
    if (!dots) {
        return 0;
    }
    /* a user directory's path was mapped already: no climbing out of it */
    if (sr->user_home) {
        return zv_http_has_dotdot(u->data, u->len) ? -1 : 0;
    }
    char *p = u->data;
    if (u->data == sr->uri.data) {
        /* the raw URI stays as received: work on an owned copy */
        p = (char *) zv_mem_malloc(u->len + 1);
        if (!p) {
            return -1;
        }
        memcpy(p, u->data, u->len);
    }
    int n = zv_open_remove_dots(p, (int) u->len);
    if (n < 0) {
        if (p != u->data) {
            zv_mem_free(p);
        }
        return -1;
    }
    p[n] = '\0';
    *u = zv_ptr_t{ p, (uint32_t) n };
    return 0;
}

/* An open descriptor of the request and where it came from. */
struct zv_http_fd {
    int fd;
    int is_fdt;
    int fdt_id;
    unsigned int fdt_hash;
};

static struct zv_http_fd zv_http_fd_save(struct session_request *sr)
{
    return zv_http_fd{ sr->fd_file, sr->fd_is_fdt, sr->vhost_fdt_id, sr->vhost_fdt_hash };
}

static void zv_http_fd_restore(struct session_request *sr, struct zv_http_fd f)
{
    sr->fd_file = f.fd;
    sr->fd_is_fdt = f.is_fdt;
    sr->vhost_fdt_id = f.fdt_id;
    sr->vhost_fdt_hash = f.fdt_hash;
}

/* Releases a descriptor the request no longer sends, keeping the current. */
static void zv_http_fd_release(struct session_request *sr, struct zv_http_fd old)
{
    struct zv_http_fd now = zv_http_fd_save(sr);
    zv_http_fd_restore(sr, old);
    if (old.is_fdt) {
        zv_vhost_close(sr);
    }
    else {
        close(old.fd);
    }
    zv_http_fd_restore(sr, now);
}

/* Files whose gzip form was not smaller (already compressed data under a
 * text type): not compressed again while their identity holds. */
#define ZV_HTTP_INCOMPRESSIBLE_SLOTS 64
static thread_local struct file_info zv_http_incompressible[ZV_HTTP_INCOMPRESSIBLE_SLOTS];

static struct file_info *zv_http_incompressible_slot(const struct file_info *fi)
{
    uint32_t key[3] = { (uint32_t) fi->ino, (uint32_t) fi->dev, (uint32_t) fi->mtime_ns };
    return &zv_http_incompressible[zv_utils_gen_hash(key, sizeof(key)) %
                                   ZV_HTTP_INCOMPRESSIBLE_SLOTS];
}

/* The representation chosen for a request. */
struct zv_http_rep {
    struct file_info id;        /* identity its entity tag and copies are keyed on */
    int variant;                /* ZV_VHOST_VARIANT_* */
    off_t size;
};

/* Chooses what is sent for a compressible type: a precompressed sibling
 * ("file.br", "file.gz") not older than the file, else a gzip copy made on
 * the fly, else the file. Switches fd_file to it and sets the encoding. */
static void zv_http_select(struct session_request *sr, struct mimetype *mime,
                           struct zv_http_rep *rep)
{
    static const struct {
        const char *ext;
        const char *coding;
        zv_ptr_t header;
    } siblings[] = {
        { ".br", "br", { (char *) "br\r\n", 4 } },
        { ".gz", "gzip", { (char *) "gzip\r\n", 6 } },
    };
    struct response_headers *sh = &sr->headers;

    rep->id = sr->file_info;
    rep->variant = ZV_VHOST_VARIANT_FILE;
    rep->size = sr->file_info.size;

    if (!mime || !zv_compress_type(mime->type) || sr->file_info.size == 0) {
        return;
    }
    /* whatever is chosen, another Accept-Encoding may choose otherwise */
    sh->vary_encoding = 1;
    zv_ptr_t ae = zv_request_header_get(&sr->headers_toc, "Accept-Encoding:", 16);
    if (!ae.data) {
        return;
    }

    /* which siblings were there at the last look: an absent one is not
     * looked for on every request */
    int known = -1;
    int note;
    if (zv_vhost_note_get(sr, &note)) {
        known = note;
    }
    int looked = 0, found = 0;
    for (int i = 0; i < 2; i++) {
        const auto &sib = siblings[i];
        if (!zv_compress_accepts(ae, sib.coding) || (known >= 0 && !(known & (1 << i)))) {
            continue;
        }
        looked |= 1 << i;
        char path[ZV_HTTP_PATH_MAX];
        int len = (int) sr->real_path.len + (int) strlen(sib.ext);
        if (len >= (int) sizeof(path)) {
            continue;
        }
        memcpy(path, sr->real_path.data, sr->real_path.len);
        strcpy(path + sr->real_path.len, sib.ext);
        struct file_info fi;
        if ((!zv_vhost_info_cached_path(sr, path, len, &fi) && zv_file_get_info(path, &fi) != 0) ||
            !fi.is_file || !fi.read_access) {
            continue;
        }
        found |= 1 << i;
        /* a sibling older than the file was made from an older version */
        if (fi.last_modification < sr->file_info.last_modification ||
            (fi.last_modification == sr->file_info.last_modification &&
             fi.mtime_ns < sr->file_info.mtime_ns)) {
            continue;
        }
        struct zv_http_fd orig = zv_http_fd_save(sr);
        sr->fd_is_fdt = 0;
        int fd = zv_vhost_open_path(sr, path, len, &fi);
        if (fd < 0) {
            zv_http_fd_restore(sr, orig);
            continue;
        }
        sr->fd_file = fd;
        zv_http_fd_release(sr, orig);
        rep->id = fi;
        rep->size = fi.size;
        sh->content_encoding = sib.header;
        return;
    }
    if (looked) {
        /* siblings not looked for stay to be looked for */
        zv_vhost_note_set(sr, found | ((known >= 0 ? known : 3) & ~looked));
    }

    if (!zv_compress_on || !zv_compress_accepts(ae, "gzip") ||
        sr->file_info.size > zv_compress_max_size) {
        return;
    }
    struct file_info *tried = zv_http_incompressible_slot(&sr->file_info);
    if (tried->exists && zv_file_same(tried, &sr->file_info)) {
        return;
    }
    struct zv_http_fd orig = zv_http_fd_save(sr);
    off_t size = 0;
    sr->fd_is_fdt = 0;
    int fd = zv_vhost_variant_get(sr, ZV_VHOST_VARIANT_GZIP, &size);
    if (fd < 0) {
        int mfd = zv_compress_gzip_fd(orig.fd, sr->file_info.size, &size);
        if (mfd < 0) {
            *tried = sr->file_info;
            tried->exists = 1;
            zv_http_fd_restore(sr, orig);
            return;
        }
        fd = zv_vhost_variant_put(sr, ZV_VHOST_VARIANT_GZIP, mfd, size, zv_compress_cache);
        if (fd < 0) {
            /* no room in the table: this copy is the request's own */
            fd = mfd;
            sr->fd_is_fdt = 0;
        }
    }
    sr->fd_file = fd;
    zv_http_fd_release(sr, orig);
    rep->variant = ZV_VHOST_VARIANT_GZIP;
    rep->size = size;
    sh->content_encoding = siblings[1].header;
}

/* The multipart Content-Type line, per thread: it is sent before the next
 * request of the thread needs it again. */
static zv_ptr_t zv_http_multipart_type(void)
{
    static thread_local char line[96];
    int n = snprintf(line, sizeof(line), "multipart/byteranges; boundary=%s\r\n",
                     zv_range_boundary());
    return zv_ptr_t{ line, (uint32_t) n };
}

/* Applies the Range of a GET to the representation of `size` bytes.
 * Returns 0 (sr set up for 200 or 206), or the status that answers the
 * request (400, 416). */
static int zv_http_range_apply(struct session_request *sr, off_t size)
{
    struct response_headers *sh = &sr->headers;
    struct zv_range_set *set = &sr->range_set;
    int r = zv_range_parse(sr->range.data, (int) sr->range.len, size, set);

    /* A Range the server cannot read is ignored and the whole
     * representation sent (RFC 9110 §14.2), as for an unknown unit. */
    if (r == ZV_RANGE_BAD) {
        r = ZV_RANGE_IGNORE;
    }
    if (r == ZV_RANGE_UNSATISFIED) {
        sh->unsatisfied_length = size;
        return ZV_CLIENT_REQUESTED_RANGE_NOT_SATISF;
    }
    if (r == ZV_RANGE_SINGLE) {
        sh->status = ZV_HTTP_PARTIAL;
        sh->ranges[0] = set->parts[0].first;
        sh->ranges[1] = set->parts[0].last;
        sh->content_length = set->parts[0].last - set->parts[0].first + 1;
        sr->bytes_offset = set->parts[0].first;
    }
    else if (r == ZV_RANGE_MULTI) {
        sh->status = ZV_HTTP_PARTIAL;
        sr->range_type = sh->content_type;
        sr->range_total = zv_range_multipart_length(set, sr->range_type.data,
                                                    (int) sr->range_type.len, size);
        sh->content_type = zv_http_multipart_type();
        sh->content_length = sr->range_total;
        sr->multipart = 1;
        sr->bytes_offset = 0;
    }
    return 0;
}

/* A small multipart body built in memory and sent with its headers in one
 * gathered write; a short write goes on part by part. ZV_HTTP_ERROR when
 * the body could not be built (it is then sent part by part). */
static int zv_http_send_parts_small(struct client_session *cs, struct session_request *sr)
{
    struct zv_range_set *set = &sr->range_set;
    /* one byte more for the terminator the text formatter writes */
    char *buf = (char *) zv_mem_malloc((size_t) sr->range_total + 1);
    off_t o = 0;

    if (!buf) {
        return ZV_HTTP_ERROR;
    }
    for (int i = 0; i < set->count; i++) {
        o += zv_range_part_header(buf + o, (int) (sr->range_total - o), set, i,
                                  sr->range_type.data, (int) sr->range_type.len,
                                  sr->headers.real_length);
        off_t plen = set->parts[i].last - set->parts[i].first + 1;
        if (pread(sr->fd_file, buf + o, (size_t) plen, set->parts[i].first) != plen) {
            zv_mem_free(buf);
            return ZV_HTTP_ERROR;
        }
        o += plen;
    }
    o += zv_range_trailer(buf + o, (int) (sr->range_total - o) + 1);

    if (zv_out_head(cs, sr) < 0) {
        zv_mem_free(buf);
        return ZV_HTTP_CLOSE;
    }
    long n = zv_out_mem(cs, sr, buf, (size_t) sr->range_total);
    zv_mem_free(buf);
    if (n == ZV_OUT_ERROR) {
        return ZV_HTTP_CLOSE;
    }
    if (n >= sr->range_total) {
        zv_out_end(cs, sr);
        return ZV_HTTP_DONE;
    }
    sr->bytes_left = sr->range_total - (n > 0 ? n : 0);
    return zv_http_send_file(cs, sr);
}

/* The precondition fields of a request in one pass over its table (each
 * taken as zv_request_header_get takes it: the first not fetched yet, then
 * marked fetched); most requests carry none. */
static void zv_http_conditions(struct headers_toc *toc, struct zv_cond_request *cr)
{
    static const struct {
        const char *name;
        int len;
    } names[] = {
        { "If-Match", 8 }, { "If-None-Match", 13 }, { "If-Unmodified-Since", 19 }, { "If-Range", 8 },
    };
    zv_ptr_t *slots[] = { &cr->if_match, &cr->if_none_match, &cr->if_unmodified_since,
                          &cr->if_range };
    int found[4] = { 0, 0, 0, 0 };

    for (int k = 0; k < 4; k++) {
        *slots[k] = zv_ptr_t{ NULL, 0 };
    }
    for (int i = 0; i < toc->length; i++) {
        struct header_toc_row *row = &toc->rows[i];
        if (row->status == 1 || row->name_len < 8 || (row->init[0] | 0x20) != 'i' ||
            (row->init[1] | 0x20) != 'f' || row->init[2] != '-') {
            continue;
        }
        for (int k = 0; k < 4; k++) {
            if (!found[k] && row->name_len == names[k].len &&
                strncasecmp(row->init, names[k].name, (size_t) names[k].len) == 0) {
                found[k] = 1;
                row->status = 1;
                *slots[k] = row->value;
                break;
            }
        }
    }
}

int zv_http_init(struct client_session *cs, struct session_request *sr)
{
    struct host *host = sr->host_conf;
    struct response_headers *sh = &sr->headers;
    int socket = cs->socket;
    int ret;

    if (zv_http_normalize(sr) != 0) {
        return zv_request_error(ZV_CLIENT_FORBIDDEN, cs, sr);
    }
    /* the host's Deny patterns refuse a path before anything is looked
     * up or run, static file and script alike */
    int denied = zv_vhost_denied(host, sr->uri_processed.data, sr->uri_processed.len);
    if (denied) {
        return zv_request_error(denied, cs, sr);
    }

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

    /* the worker's open-file cache answers for a recently checked file,
     * or one recently found missing */
    if (zv_vhost_stat(sr) != 0) {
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

    /* files are read, never written: other known methods are not allowed
     * here (the body, if any, was read with the request) */
    if (sr->method == ZV_HTTP_METHOD_POST || sr->method == ZV_HTTP_METHOD_PUT ||
        sr->method == ZV_HTTP_METHOD_DELETE) {
        sh->allow_methods = zv_http_allow_methods;
        return zv_request_error(ZV_CLIENT_METHOD_NOT_ALLOWED, cs, sr);
    }
    if (sr->method == ZV_HTTP_METHOD_UNKNOWN) {
        return zv_request_error(ZV_SERVER_NOT_IMPLEMENTED, cs, sr);
    }

    sh->pconnections_left = config->max_keep_alive_request - cs->counter_connections;
    zv_header_set_http_status(sr, ZV_HTTP_OK);
    if (sh->location) {
        zv_mem_free(sh->location);
        sh->location = NULL;
    }
    sh->content_length = 0;

    if (sr->method == ZV_HTTP_METHOD_OPTIONS) {
        sh->allow_methods = zv_http_allow_methods;
        sh->content_type = zv_ptr_t{ NULL, 0 };
        zv_out_head(cs, sr);
        zv_out_end(cs, sr);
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

    /* Opened (or found open) beneath the root before anything about the
     * file is answered: with links switched off, a link on the way is
     * refused here, for HEAD and 304 alike. */
    if (sr->fd_file == -1) {
        sr->fd_file = zv_vhost_open(sr);
        if (sr->fd_file == -1) {
            return zv_request_error(errno == ENOENT ? ZV_CLIENT_NOT_FOUND : ZV_CLIENT_FORBIDDEN,
                                    cs, sr);
        }
    }
    sh->last_modified = sr->file_info.last_modification;

    struct zv_http_rep rep;
    zv_http_select(sr, mime, &rep);
    int n = zv_cond_etag(sr->etag, rep.id.dev, rep.id.ino, rep.id.size,
                         rep.id.last_modification, rep.id.mtime_ns,
                         rep.variant == ZV_VHOST_VARIANT_GZIP ? "gz" : NULL);
    sh->etag = zv_ptr_t{ sr->etag, (uint32_t) n };

    /* conditional requests, in the order of RFC 9110 §13.2.2 */
    struct zv_cond_request cr;
    zv_http_conditions(&sr->headers_toc, &cr);
    cr.if_modified_since = sr->if_modified_since;
    int safe = sr->method == ZV_HTTP_METHOD_GET || sr->method == ZV_HTTP_METHOD_HEAD;
    int cond = zv_cond_evaluate(&cr, safe, sh->etag, sh->last_modified, log_current_utime);
    if (cond == ZV_NOT_MODIFIED) {
        zv_header_set_http_status(sr, ZV_NOT_MODIFIED);
        sh->content_type = zv_ptr_t{ NULL, 0 };
        sh->content_encoding = zv_ptr_t{ NULL, 0 };
        zv_out_head(cs, sr);
        zv_out_end(cs, sr);
        return ZV_HTTP_DONE;
    }
    if (cond == ZV_CLIENT_PRECOND_FAILED) {
        return zv_request_error(ZV_CLIENT_PRECOND_FAILED, cs, sr);
    }

    sh->content_length = rep.size;
    sh->real_length = rep.size;
    sh->content_type = mime ? mime->type : zv_ptr_t{ NULL, 0 };
    sh->accept_ranges = 1;
    sr->bytes_offset = 0;

    /* ranges: GET only (RFC 9110 §14.2), on the representation sent, and
     * under If-Range only while the validator still matches */
    int whole = 1;
    if (sr->range.data && config->resume && sr->method == ZV_HTTP_METHOD_GET &&
        zv_cond_if_range(cr.if_range, sh->etag, sh->last_modified)) {
        int status = zv_http_range_apply(sr, rep.size);
        if (status != 0) {
            return zv_request_error(status, cs, sr);
        }
        whole = sh->status == ZV_HTTP_OK;
    }

    int body = sh->content_length != 0 && sr->method == ZV_HTTP_METHOD_GET;
    if (sr->multipart && body && sr->range_total <= ZV_HTTP_SMALL_FILE && !sh->_extra_rows &&
        sh->cgi == 0) {
        int r = zv_http_send_parts_small(cs, sr);
        if (r != ZV_HTTP_ERROR) {
            return r;
        }
    }
    if (whole && body && rep.size <= ZV_HTTP_SMALL_FILE && !sh->_extra_rows && sh->cgi == 0) {
        char *data = zv_http_small_get(&rep.id, rep.variant, sr->fd_file, rep.size);
        if (data) {
            return zv_http_send_small(cs, sr, data, rep.size);
        }
    }
    sr->bytes_left = sh->content_length;
    sr->bytes_to_send = 0;

    /* A body too large to go with its headers follows them at once in
     * full segments (the writer flags the head MSG_MORE or corks the
     * socket: either measured a third faster than headers and file apart). */
    if (zv_out_head(cs, sr) < 0) {
        return ZV_HTTP_CLOSE;
    }
    if (body) {
        return zv_http_send_file(cs, sr);
    }
    zv_out_end(cs, sr);
    sr->bytes_left = 0;
    return ZV_HTTP_DONE;
}

/* The value bytes_to_send carries for `left` bytes still owed. */
static inline int zv_http_owed(off_t left)
{
    return left > INT_MAX ? INT_MAX : (int) left;
}

/* Sends the next bytes of a multipart body: each part's header text is
 * made again from the range set, so nothing but the position is kept. */
static int zv_http_send_parts(struct client_session *cs, struct session_request *sr)
{
    struct zv_range_set *set = &sr->range_set;
    char text[256];

    while (sr->bytes_left > 0) {
        off_t pos = sr->range_total - sr->bytes_left;
        off_t seg = 0;
        long n = -1;
        int found = 0;

        for (int i = 0; i < set->count && !found; i++) {
            int hl = zv_range_part_header(text, sizeof(text), set, i, sr->range_type.data,
                                          (int) sr->range_type.len, sr->headers.real_length);
            if (pos < seg + hl) {
                n = zv_out_mem(cs, sr, text + (pos - seg), (size_t) (seg + hl - pos));
                found = 1;
                break;
            }
            seg += hl;
            off_t plen = set->parts[i].last - set->parts[i].first + 1;
            if (pos < seg + plen) {
                off_t offset = set->parts[i].first + (pos - seg);
                off_t count = seg + plen - pos;
                n = zv_out_file(cs, sr, sr->fd_file, &offset,
                                (size_t) (count > ZV_HTTP_SEND_MAX ? ZV_HTTP_SEND_MAX : count));
                found = 1;
                break;
            }
            seg += plen;
        }
        if (!found) {
            int tl = zv_range_trailer(text, sizeof(text));
            n = zv_out_mem(cs, sr, text + (pos - seg), (size_t) (seg + tl - pos));
        }
        if (n > 0) {
            sr->bytes_left -= n;
            continue;
        }
        if (n == ZV_OUT_AGAIN) {
            break;
        }
        return ZV_HTTP_CLOSE;
    }
    sr->bytes_to_send = zv_http_owed(sr->bytes_left);
    return sr->bytes_to_send;
}

int zv_http_send_file(struct client_session *cs, struct session_request *sr)
{
    /* a caller that set only the count (an error page's file) */
    if (sr->bytes_left <= 0 && sr->bytes_to_send > 0) {
        sr->bytes_left = sr->bytes_to_send;
    }
    if (sr->multipart) {
        int left = zv_http_send_parts(cs, sr);
        if (left == 0) {
            zv_out_end(cs, sr);
        }
        return left;
    }

    off_t count = sr->bytes_left > ZV_HTTP_SEND_MAX ? ZV_HTTP_SEND_MAX : sr->bytes_left;
    long n = zv_out_file(cs, sr, sr->fd_file, &sr->bytes_offset, (size_t) count);
    if (n > 0) {
        sr->bytes_left -= n;
        sr->bytes_to_send = zv_http_owed(sr->bytes_left);
        if (sr->bytes_left == 0) {
            zv_out_end(cs, sr);
        }
        return sr->bytes_to_send;
    }
    if (n == ZV_OUT_AGAIN) {
        sr->bytes_to_send = zv_http_owed(sr->bytes_left);
        return sr->bytes_to_send;
    }
    /* a send error, or 0 bytes from a file that still owes some: it shrank */
    return ZV_HTTP_CLOSE;
}

int zv_http_keepalive_check_request(struct client_session *cs, struct session_request *sr)
{
    /* a close asked for after the decision still ends the connection */
    if (!sr->keep_alive || sr->close_now == 1) {
        return -1;
    }
    if (sr->keep_alive_decided) {
        return sr->keep_alive_decided > 0 ? 0 : -1;
    }
    int keep = config->keep_alive &&
               !(sr->protocol <= ZV_HTTP_PROTOCOL_10 &&
                 (sr->connection.len == 0 || sr->headers.content_length < 0)) &&
               cs->counter_connections < config->max_keep_alive_request;
    sr->keep_alive_decided = keep ? 1 : -1;
    return keep ? 0 : -1;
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
    if (zv_socket_pending(socket)) {
        /* a plug-in's answer the socket did not take whole leaves first */
        mode = ZV_EPOLL_WRITE;
    }
    struct epoll_state *state = zv_epoll_state_get(socket);
    if (!state || state->mode != mode) {
        zv_epoll_change_mode(sched->epoll_fd, socket, mode, ZV_EPOLL_LEVEL_TRIGGERED);
    }
    return 0;
}
