/* fcgi_env: the CGI variables of a request. */
#include "fcgi_env.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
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
    return size - used > name_len + value_len + 8;
}

#define FCGI_ENV_PAIR(name, name_len, value, value_len)                       \
    do {                                                                      \
        if (!fcgi_env_fits(size, used, (name_len), (value_len))) {           \
            goto full;                                                        \
        }                                                                     \
        used += fcgi_param_write(buf + used, (name), (name_len), (value), (value_len)); \
    } while (0)

#define FCGI_ENV_TEXT(name, text)                                             \
    do {                                                                      \
        zv_ptr_t v_;                                                          \
        zv_api->ptr_t_set(&v_, (char *) (text));                             \
        FCGI_ENV_PAIR(name, sizeof(name) - 1, v_.data, v_.len);               \
    } while (0)

/* Address text and port of a socket address; 0, or -1 when the address
 * cannot be written as text. IPv4 clients of an IPv6 socket are shown in
 * their dotted form. */
static int fcgi_env_addr(const struct sockaddr_storage *ss, char *text, size_t len, int *port)
{
    if (ss->ss_family == AF_INET) {
        const struct sockaddr_in *in = (const struct sockaddr_in *) ss;
        *port = ntohs(in->sin_port);
        return inet_ntop(AF_INET, &in->sin_addr, text, (socklen_t) len) ? 0 : -1;
    }
    if (ss->ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *) ss;
        *port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            return inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, (socklen_t) len) ? 0 : -1;
        }
        return inet_ntop(AF_INET6, &in6->sin6_addr, text, (socklen_t) len) ? 0 : -1;
    }
    *port = 0;
    return -1;
}

/* A header the application must not receive: a client's Proxy header would
 * become HTTP_PROXY, which many libraries take as their outgoing proxy. */
static int fcgi_env_header_refused(const char *name, size_t len)
{
    return len == 5 && strncasecmp(name, "Proxy", 5) == 0;
}

int fcgi_env_write(char *buf, size_t size, struct client_session *cs,
                   struct session_request *sr)
{
    char scratch[FCGI_ENV_SCRATCH];
    char addr[INET6_ADDRSTRLEN];
    struct sockaddr_storage ss;
    socklen_t ss_len;
    char *request_uri = nullptr;
    size_t used = 0;
    int port, n;
    struct host *host = sr->host_conf;

    FCGI_ENV_TEXT("GATEWAY_INTERFACE", "CGI/1.1");
    FCGI_ENV_TEXT("REDIRECT_STATUS", "200");
    FCGI_ENV_TEXT("SERVER_SOFTWARE", host && host->host_signature ? host->host_signature : "");
    if (host) {
        FCGI_ENV_PAIR("DOCUMENT_ROOT", 13, host->documentroot.data, host->documentroot.len);
    }
    else {
        FCGI_ENV_PAIR("DOCUMENT_ROOT", 13, "", 0);
    }
    FCGI_ENV_PAIR("SERVER_PROTOCOL", 15, sr->protocol_p.data, sr->protocol_p.len);
    if (sr->host_alias) {
        FCGI_ENV_PAIR("SERVER_NAME", 11, sr->host_alias->name, (size_t) sr->host_alias->len);
    }
    else {
        FCGI_ENV_PAIR("SERVER_NAME", 11, "", 0);
    }

    ss_len = sizeof(ss);
    if (getsockname(cs->socket, (struct sockaddr *) &ss, &ss_len) != 0) {
        fcgi_log(ZV_WARN, "%s", strerror(errno));
    }
    else {
        if (fcgi_env_addr(&ss, addr, sizeof(addr), &port) != 0) {
            fcgi_log(ZV_WARN, "Failed to get bound address.");
            addr[0] = '\0';
        }
        FCGI_ENV_PAIR("SERVER_ADDR", 11, addr, strlen(addr));
        n = snprintf(scratch, sizeof(scratch), "%d", port);
        FCGI_ENV_PAIR("SERVER_PORT", 11, scratch, (size_t) n);
    }

    FCGI_ENV_PAIR("SCRIPT_FILENAME", 15, sr->real_path.data, sr->real_path.len);
    FCGI_ENV_PAIR("SCRIPT_NAME", 11, sr->uri_processed.data, sr->uri_processed.len);
    FCGI_ENV_PAIR("REQUEST_METHOD", 14, sr->method_p.data, sr->method_p.len);

    ss_len = sizeof(ss);
    if (getpeername(cs->socket, (struct sockaddr *) &ss, &ss_len) != 0) {
        fcgi_log(ZV_WARN, "%s", strerror(errno));
    }
    else if (fcgi_env_addr(&ss, addr, sizeof(addr), &port) == 0) {
        FCGI_ENV_PAIR("REMOTE_ADDR", 11, addr, strlen(addr));
        n = snprintf(scratch, sizeof(scratch), "%d", port);
        FCGI_ENV_PAIR("REMOTE_PORT", 11, scratch, (size_t) n);
    }

    if (sr->query_string.len > 0) {
        size_t len = sr->uri.len + sr->query_string.len + 1;
        request_uri = (char *) zv_api->mem_alloc(len + 1);
        if (!request_uri) {
            fcgi_log(ZV_ERR, "Out of memory.");
            return (int) used;
        }
        memcpy(request_uri, sr->uri.data, sr->uri.len);
        request_uri[sr->uri.len] = '?';
        memcpy(request_uri + sr->uri.len + 1, sr->query_string.data, sr->query_string.len);
        FCGI_ENV_PAIR("REQUEST_URI", 11, request_uri, len);
    }
    else {
        FCGI_ENV_PAIR("REQUEST_URI", 11, sr->uri.data, sr->uri.len);
    }
    FCGI_ENV_PAIR("QUERY_STRING", 12, sr->query_string.data, sr->query_string.len);
    FCGI_ENV_PAIR("CONTENT_TYPE", 12, sr->content_type.data, sr->content_type.len);
    if (sr->content_length > 0) {
        n = snprintf(scratch, sizeof(scratch), "%d", sr->content_length);
        FCGI_ENV_PAIR("CONTENT_LENGTH", 14, scratch, (size_t) n);
    }
    if (zv_api->config && zv_api->config->transport &&
        strcmp(zv_api->config->transport, "https") == 0) {
        FCGI_ENV_TEXT("HTTPS", "on");
    }

    for (int i = 0; i < sr->headers_toc.length; i++) {
        struct header_toc_row *row = &sr->headers_toc.rows[i];
        const char *colon = (const char *) memchr(row->init, ':', (size_t) (row->end - row->init));
        if (!colon) {
            continue;
        }
        size_t name_len = (size_t) (colon - row->init);
        if (name_len > FCGI_ENV_SCRATCH - 5 || fcgi_env_header_refused(row->init, name_len)) {
            continue;
        }
        memcpy(scratch, "HTTP_", 5);
        for (size_t k = 0; k < name_len; k++) {
            char c = row->init[k];
            scratch[5 + k] = (c == '-') ? '_' : (char) toupper((unsigned char) c);
        }
        const char *value = colon + 2;
        size_t value_len = value < row->end ? (size_t) (row->end - value) : 0;
        FCGI_ENV_PAIR(scratch, 5 + name_len, value, value_len);
    }

    zv_api->mem_free(request_uri);
    return (int) used;

full:
    fcgi_log(ZV_ERR, "Out of memory.");
    errno = 0;
    zv_api->mem_free(request_uri);
    return (int) used;
}
