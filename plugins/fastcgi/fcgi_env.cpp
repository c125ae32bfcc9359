/* fcgi_env: the CGI variables of a request. */
#include "fcgi_env.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include "fcgi_log.h"
#include "fcgi_protocol.h"
#include "zv_config.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_utils.h"
#include "zv_vhost.h"

/* Space check of one pair: strictly more free bytes than the pair may
 * take. */
static int fcgi_env_fits(size_t size, size_t used, size_t name_len, size_t value_len)
{
    // The 8 covers the longest length prefixes, four bytes each for name and value. With 20 bytes
    // free, a 5-byte name and a 6-byte value need at most 19 and fit; a 7-byte value does not,
    // since 20 is not more than 20.
    return size - used > name_len + value_len + 8;
}

// Works only where buf, size, used and a label full exist. The check comes before the write, so a
// pair goes in whole or not at all. The length arguments are expanded twice and must have no side
// effects.
#define FCGI_ENV_PAIR(name, name_len, value, value_len)                       \
    do {                                                                      \
        if (!fcgi_env_fits(size, used, (name_len), (value_len))) {           \
            goto full;                                                        \
        }                                                                     \
        used += fcgi_param_write(buf + used, (name), (name_len), (value), (value_len)); \
    } while (0)

#define FCGI_ENV_CONST(name, value) \
    FCGI_ENV_PAIR(name, sizeof(name) - 1, value, sizeof(value) - 1)

/* Decimal text of n at p; returns its length. */
static size_t fcgi_env_decimal(char *p, unsigned long n)
{
    // Room for the 20 digits of the largest 64-bit value. Digits come out lowest first, so the
    // loop below turns them round: 8081 is stored as 1, 8, 0, 8. Even 0 gives one digit. No NUL is
    // added; the caller must use the length.
    char tmp[24];
    size_t len = 0;
    do {
        tmp[len++] = (char) ('0' + n % 10);
        n /= 10;
    } while (n > 0);
    for (size_t i = 0; i < len; i++) {
        p[i] = tmp[len - 1 - i];
    }
    return len;
}

void fcgi_env_read_addr(int fd, int peer, struct fcgi_env_addr *a)
{
    struct sockaddr_storage ss;
    socklen_t ss_len = sizeof(ss);
    int port = 0;
    const char *ok = nullptr;

    a->known = 0;
    a->addr_len = a->port_len = 0;
    /* the client: the one a load balancer's PROXY header named, if any */
    int rc = peer ? zv_api->socket_peer(fd, &ss, &ss_len)
                  : getsockname(zv_api->socket_conn ? zv_api->socket_conn(fd) : fd,
                                (struct sockaddr *) &ss, &ss_len);
    if (rc != 0) {
        fcgi_log(ZV_WARN, "%s", strerror(errno));
        return;
    }
    a->known = 1;
    if (ss.ss_family == AF_INET) {
        const struct sockaddr_in *in = (const struct sockaddr_in *) &ss;
        port = ntohs(in->sin_port);
        ok = inet_ntop(AF_INET, &in->sin_addr, a->addr, sizeof(a->addr));
    }
    else if (ss.ss_family == AF_INET6) {
        /* IPv4 clients of an IPv6 socket are shown in their dotted form */
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *) &ss;
        port = ntohs(in6->sin6_port);
        // A mapped address carries the IPv4 one in bytes 12 to 15, so those four are formatted
        // alone as AF_INET.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            ok = inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], a->addr, sizeof(a->addr));
        }
        else {
            ok = inet_ntop(AF_INET6, &in6->sin6_addr, a->addr, sizeof(a->addr));
        }
    }
    // Any other family, such as a Unix socket, arrives here with port still 0. A local end stays
    // known and is sent with an empty SERVER_ADDR and port "0"; a peer becomes unknown, so its two
    // variables are left out.
    if (!ok) {
        if (!peer) {
            fcgi_log(ZV_WARN, "Failed to get bound address.");
        }
        else {
            a->known = 0;
        }
        a->addr[0] = '\0';
    }
    a->addr_len = (unsigned char) strlen(a->addr);
    a->port_len = (unsigned char) fcgi_env_decimal(a->port, (unsigned long) port);
}

/* Writes a pair whose value is a, sep and b (the space check is the
 * caller's); returns its encoded length. */
static size_t fcgi_env_pair_join(char *dst, const char *name, size_t name_len, zv_ptr_t a,
                                 char sep, zv_ptr_t b)
{
    unsigned char *p = (unsigned char *) dst;
    size_t len = (size_t) a.len + 1 + b.len;
    size_t off = 0;

    // The name length takes one byte, so names must be shorter than 128. A value length from 128
    // on takes four bytes, highest first, with the top bit set as the mark: 300 is written as 0x80
    // 0x00 0x01 0x2C.
    p[off++] = (unsigned char) name_len;
    if (len < 128) {
        p[off++] = (unsigned char) len;
    }
    else {
        p[off++] = (unsigned char) (0x80 | (len >> 24));
        p[off++] = (unsigned char) (len >> 16);
        p[off++] = (unsigned char) (len >> 8);
        p[off++] = (unsigned char) len;
    }
    memcpy(dst + off, name, name_len);
    off += name_len;
    memcpy(dst + off, a.data, a.len);
    off += a.len;
    dst[off++] = sep;
    memcpy(dst + off, b.data, b.len);
    return off + b.len;
}

/* A header the application must not receive: a client's Proxy header would
 * become HTTP_PROXY, which many libraries take as their outgoing proxy. */
static int fcgi_env_header_refused(const char *name, size_t len)
{
    /* Content-Length and Content-Type reach the application as
     * CONTENT_LENGTH and CONTENT_TYPE only (RFC 3875 §4.1.18) */
    return (len == 5 && strncasecmp(name, "Proxy", 5) == 0) ||
           (len == 14 && strncasecmp(name, "Content-Length", 14) == 0) ||
           (len == 12 && strncasecmp(name, "Content-Type", 12) == 0);
}

int fcgi_env_secure(const struct server_config *conf)
{
    if (!conf) {
        return 0;
    }
    return (conf->transport && strcmp(conf->transport, "https") == 0) ||
           (conf->transport_layer && strcmp(conf->transport_layer, "tls") == 0);
}

/* Whether the client's connection is encrypted: the listener it came
 * through says; without one (a connection the core did not accept) the
 * configuration. */
static int fcgi_env_conn_secure(const struct client_session *cs)
{
    // listener_of may be absent from the API table, so it is tested before the call. Once a
    // listener is found its answer is final, even where the configuration says otherwise.
    if (zv_api->listener_of && zv_api->listener_of(cs->socket)) {
        return zv_api->listener_secure(cs->socket);
    }
    return fcgi_env_secure(zv_api->config);
}

int fcgi_env_header_name_ok(const char *name, size_t len)
{
    // Otherwise a line that starts with a colon would yield a variable named just "HTTP_".
    if (len == 0) {
        return 0;
    }
    for (size_t i = 0; i < len; i++) {
        // isalnum is undefined for negative values other than EOF, which a plain char above 127
        // may be.
        unsigned char c = (unsigned char) name[i];
        if (!isalnum(c) && c != '-') {
            return 0;
        }
    }
    return 1;
}

int fcgi_env_write(char *buf, size_t size, struct client_session *cs,
                   struct session_request *sr)
{
    struct fcgi_env_vars vars;
    // Zeroing makes the ranges and both address pointers NULL, which fcgi_env_write_vars takes as:
    // script and query from the request, no path variables, addresses read from the socket. Only
    // the three fields without such a fallback are filled in.
    memset(&vars, 0, sizeof(vars));
    vars.method = sr->method_p;
    vars.content_type = sr->content_type;
    vars.content_length = sr->content_length;
    return fcgi_env_write_vars(buf, size, cs, sr, &vars);
}

// The server's own variables come first and the client's headers last, so a buffer that is too
// small loses headers first. A pair that does not fit jumps to full, where used still counts whole
// pairs only.
int fcgi_env_write_vars(char *buf, size_t size, struct client_session *cs,
                        struct session_request *sr, const struct fcgi_env_vars *vars)
{
    char scratch[FCGI_ENV_SCRATCH];
    struct fcgi_env_addr local, peer;
    // The locals with an initialiser stand before the first pair because C++ does not let goto
    // full jump over them.
    size_t used = 0;
    struct host *host = sr->host_conf;
    const struct fcgi_env_addr *l = vars->local;
    const struct fcgi_env_addr *r = vars->peer;

    FCGI_ENV_CONST("GATEWAY_INTERFACE", "CGI/1.1");
    FCGI_ENV_CONST("REDIRECT_STATUS", "200");
    if (host && host->host_signature) {
        zv_ptr_t v;
        zv_api->ptr_t_set(&v, host->host_signature);
        FCGI_ENV_PAIR("SERVER_SOFTWARE", 15, v.data, v.len);
        FCGI_ENV_PAIR("DOCUMENT_ROOT", 13, host->documentroot.data, host->documentroot.len);
    }
    else {
        FCGI_ENV_PAIR("SERVER_SOFTWARE", 15, "", 0);
        FCGI_ENV_PAIR("DOCUMENT_ROOT", 13, host ? host->documentroot.data : "",
                      host ? host->documentroot.len : 0);
    }
    FCGI_ENV_PAIR("SERVER_PROTOCOL", 15, sr->protocol_p.data, sr->protocol_p.len);
    if (sr->host_alias) {
        FCGI_ENV_PAIR("SERVER_NAME", 11, sr->host_alias->name, (size_t) sr->host_alias->len);
    }
    else {
        FCGI_ENV_PAIR("SERVER_NAME", 11, "", 0);
    }

    if (!l) {
        fcgi_env_read_addr(cs->socket, 0, &local);
        l = &local;
    }
    if (l->known) {
        FCGI_ENV_PAIR("SERVER_ADDR", 11, l->addr, l->addr_len);
        FCGI_ENV_PAIR("SERVER_PORT", 11, l->port, l->port_len);
    }

    if (vars->script_filename.data) {
        FCGI_ENV_PAIR("SCRIPT_FILENAME", 15, vars->script_filename.data, vars->script_filename.len);
    }
    else {
        FCGI_ENV_PAIR("SCRIPT_FILENAME", 15, sr->real_path.data, sr->real_path.len);
    }
    if (vars->script_name.data) {
        FCGI_ENV_PAIR("SCRIPT_NAME", 11, vars->script_name.data, vars->script_name.len);
    }
    else {
        FCGI_ENV_PAIR("SCRIPT_NAME", 11, sr->uri_processed.data, sr->uri_processed.len);
    }
    if (vars->path_info.data) {
        FCGI_ENV_PAIR("PATH_INFO", 9, vars->path_info.data, vars->path_info.len);
    }
    if (vars->path_translated.data) {
        FCGI_ENV_PAIR("PATH_TRANSLATED", 15, vars->path_translated.data,
                      vars->path_translated.len);
    }
    FCGI_ENV_PAIR("REQUEST_METHOD", 14, vars->method.data, vars->method.len);

    if (!r) {
        fcgi_env_read_addr(cs->socket, 1, &peer);
        r = &peer;
    }
    if (r->known) {
        FCGI_ENV_PAIR("REMOTE_ADDR", 11, r->addr, r->addr_len);
        FCGI_ENV_PAIR("REMOTE_PORT", 11, r->port, r->port_len);
    }

    // URI and query lie in separate ranges and are joined with '?': "/a" and "b=1" give "/a?b=1",
    // 6 bytes. The joining helper checks no space, so it is done here; 11 is the length of
    // "REQUEST_URI".
    if (sr->query_string.len > 0) {
        size_t len = sr->uri.len + sr->query_string.len + 1;
        if (!fcgi_env_fits(size, used, 11, len)) {
            goto full;
        }
        used += fcgi_env_pair_join(buf + used, "REQUEST_URI", 11, sr->uri, '?', sr->query_string);
    }
    else {
        FCGI_ENV_PAIR("REQUEST_URI", 11, sr->uri.data, sr->uri.len);
    }
    if (vars->query_string.data) {
        FCGI_ENV_PAIR("QUERY_STRING", 12, vars->query_string.data, vars->query_string.len);
    }
    else {
        FCGI_ENV_PAIR("QUERY_STRING", 12, sr->query_string.data, sr->query_string.len);
    }
    FCGI_ENV_PAIR("CONTENT_TYPE", 12, vars->content_type.data, vars->content_type.len);
    if (vars->content_length > 0) {
        size_t n = fcgi_env_decimal(scratch, (unsigned long) vars->content_length);
        FCGI_ENV_PAIR("CONTENT_LENGTH", 14, scratch, n);
    }
    if (fcgi_env_conn_secure(cs)) {
        FCGI_ENV_CONST("HTTPS", "on");
        FCGI_ENV_CONST("REQUEST_SCHEME", "https");
    }
    else {
        FCGI_ENV_CONST("REQUEST_SCHEME", "http");
    }
    /* the user whose login the server checked, never one a client names */
    if (sr->auth_user[0] != '\0') {
        FCGI_ENV_CONST("AUTH_TYPE", "Basic");
        FCGI_ENV_PAIR("REMOTE_USER", 11, sr->auth_user, strlen(sr->auth_user));
    }

    for (int i = 0; i < sr->headers_toc.length; i++) {
        struct header_toc_row *row = &sr->headers_toc.rows[i];
        const char *colon = (const char *) memchr(row->init, ':', (size_t) (row->end - row->init));
        if (!colon) {
            continue;
        }
        size_t name_len = (size_t) (colon - row->init);
        // The length test comes first because scratch holds 128 bytes: "HTTP_" and 123 characters
        // fill it exactly, with no NUL. A refused header is dropped without a log line and the
        // rest still go through.
        if (name_len > FCGI_ENV_SCRATCH - 5 || fcgi_env_header_refused(row->init, name_len) ||
            !fcgi_env_header_name_ok(row->init, name_len)) {
            continue;
        }
        if (vars->skip_transfer_encoding && name_len == 17 &&
            strncasecmp(row->init, "Transfer-Encoding", 17) == 0) {
            continue;
        }
        memcpy(scratch, "HTTP_", 5);
        for (size_t k = 0; k < name_len; k++) {
            char c = row->init[k];
            // "Accept-Language" becomes "HTTP_ACCEPT_LANGUAGE".
            scratch[5 + k] = (c == '-') ? '_' : (char) toupper((unsigned char) c);
        }
        const char *value = colon + 1;
        while (value < row->end && (*value == ' ' || *value == '\t')) {
            value++;
        }
        size_t value_len = (size_t) (row->end - value);
        FCGI_ENV_PAIR(scratch, 5 + name_len, value, value_len);
    }

    return (int) used;

full:
    fcgi_log(ZV_ERR, "Out of memory.");
    // Cleared, so errno gives the caller no reason for the cut.
    errno = 0;
    return (int) used;
}

/* The text of the request line's method (any token, also one the server
 * does not know). */
zv_ptr_t fcgi_env_method(struct session_request *sr)
{
    // The text up to the first space is the method: "PURGE /x" gives "PURGE". Only the first 64
    // bytes are searched. With no space there, or one at the very start, the parsed method_p is
    // used. The result points into the request and holds no copy.
    if (sr->body.data && sr->body.len > 0) {
        const char *sp = (const char *) memchr(sr->body.data, ' ',
                                               sr->body.len < 64 ? sr->body.len : 64);
        if (sp && sp > sr->body.data) {
            return zv_ptr_t{ sr->body.data, (uint32_t) (sp - sr->body.data) };
        }
    }
    return sr->method_p;
}

int fcgi_env_method_is(zv_ptr_t m, const char *name)
{
    size_t n = strlen(name);
    // Lengths are compared first, so memcmp stays inside m; the match is case-sensitive, as HTTP
    // methods are.
    return m.len == n && memcmp(m.data, name, n) == 0;
}

/* Value of the first request header `name` (without colon) in the
 * request's table, or {NULL, 0}. Read without marking rows fetched. */
zv_ptr_t fcgi_env_request_header(struct session_request *sr, const char *name, size_t len)
{
    for (int i = 0; i < sr->headers_toc.length; i++) {
        struct header_toc_row *row = &sr->headers_toc.rows[i];
        // The row must be longer than len so that row->init[len] exists. Asking for the colon
        // there rules out longer names: "Host" does not match "Hostname: x", where index 4 holds
        // 'n'.
        if ((size_t) (row->end - row->init) > len && row->init[len] == ':' &&
            strncasecmp(row->init, name, len) == 0) {
            const char *v = row->init + len + 1;
            while (v < row->end && (*v == ' ' || *v == '\t')) {
                v++;
            }
            // An empty value still has a non-NULL pointer, which tells it from a missing header.
            // The text is not NUL-terminated.
            return zv_ptr_t{ (char *) v, (uint32_t) (row->end - v) };
        }
    }
    return zv_ptr_t{ nullptr, 0 };
}
