/* zv_listener: the addresses the server listens on, each with its own port
 * and transport layer ("Listener ADDRESS:PORT TRANSPORT" lines, or the one
 * listener of Listen, Port and TransportLayer), and which listener every
 * client connection came through. */
#ifndef ZV_LISTENER_H
#define ZV_LISTENER_H

#include <cstdint>

#include "zv_config.h"
#include "zv_h2.h"
#include "zv_plugin.h"

struct zv_config_section;

/* Listeners one server takes at most. */
#define ZV_LISTENER_MAX 32

/* One listening address. Built at start-up, read-only once workers run. */
struct zv_listener {
    char *address;              /* numeric or host name, without brackets */
    int port;
    char *transport_layer;      /* short name of its transport plug-in */
    struct plugin *plugin;      /* that plug-in, once the plug-ins are loaded */
    struct plugin_network_io *io;   /* its operations */
    const char *scheme;         /* "https" over the tls transport, else "http" */
    int secure;                 /* 1 over the tls transport */
    int proxy_protocol;         /* 1: its connections begin with a PROXY header
                                 * ("proxy" on its Listener line, or
                                 * "ProxyProtocol on" for every listener) */
    int server_fd;              /* listening socket of the accept thread, or -1 */
    int index;                  /* position in config->listeners */
    int h2;                     /* 1: HTTP/2 is offered (ALPN h2 over tls, the
                                 * connection preface in the clear) */
    int h2_set;                 /* 1: h2 was chosen on its Listener line */
};

/* Reads the Listener lines of the SERVER section; without any, the one
 * listener of Listen, Port and TransportLayer (already read into config).
 * A bad line is a configuration error (fatal unless checking). */
void zv_listener_read_config(struct zv_config_section *s, const char *path);

/* Parses "ADDRESS:PORT TRANSPORT [proxy] [h2|noh2]" (IPv6 addresses in
 * brackets) into l
 * (address and transport_layer are new copies). 0, or -1 with the reason
 * in why (a static text). */
int zv_listener_parse(const char *text, struct zv_listener *l, const char **why);

/* Gives every listener its transport plug-in among the registered ones;
 * a listener whose transport is missing is a configuration error. The
 * default transport (plg_netiomap) is TransportLayer's, else the first
 * listener's. */
void zv_listener_resolve(void);

/* The first listener over TLS, or NULL. */
const struct zv_listener *zv_listener_first_secure(void);

/* The descriptor table of connections: sized once from the open-file
 * limit, before any client is accepted. 0, or -1 out of memory. */
int zv_listener_table_init(void);

/* The descriptor table: per descriptor 0 for no listener, else its index
 * + 1, with ZV_LISTENER_CLEAR when a TLS listener's client spoke plain
 * HTTP, ZV_LISTENER_H2 while the client's connection speaks HTTP/2, and
 * ZV_LISTENER_STREAM for the descriptor of an HTTP/2 stream (the index is
 * then its connection's listener). Read inline on every socket operation. */
#define ZV_LISTENER_CLEAR  0x8000
#define ZV_LISTENER_STREAM 0x4000
#define ZV_LISTENER_H2     0x2000
#define ZV_LISTENER_INDEX  0x1fff
extern uint16_t *zv_listener_fds;
extern int zv_listener_fds_len;

static inline uint16_t zv_listener_entry(int fd)
{
    if (fd < 0 || fd >= zv_listener_fds_len) {
        return 0;
    }
    return __atomic_load_n(&zv_listener_fds[fd], __ATOMIC_ACQUIRE);
}

/* The listener fd came through, or NULL for a descriptor that is no
 * accepted client (an outgoing connection of a plug-in, a file). */
inline const struct zv_listener *zv_listener_of(int fd)
{
    uint16_t e = zv_listener_entry(fd) & ZV_LISTENER_INDEX;
    return e ? &config->listeners[e - 1] : NULL;
}

/* 1 when the client fd came through a listener whose connections begin
 * with a PROXY header. */
inline int zv_listener_proxy(int fd)
{
    if (zv_listener_entry(fd) & ZV_LISTENER_STREAM) {
        return 0;
    }
    const struct zv_listener *l = zv_listener_of(fd);
    return l && l->proxy_protocol;
}

/* 1 when fd is the descriptor of an HTTP/2 stream. */
inline int zv_listener_is_stream(int fd)
{
    return (zv_listener_entry(fd) & ZV_LISTENER_STREAM) ? 1 : 0;
}

/* The transport operations for fd: those of its listener, else the
 * default transport. */
inline struct plugin_network_io *zv_listener_io(int fd)
{
    uint16_t e = zv_listener_entry(fd);
    if (e & ZV_LISTENER_STREAM) {
        return &zv_h2_stream_io;
    }
    e &= ZV_LISTENER_INDEX;
    struct plugin_network_io *io = e ? config->listeners[e - 1].io : NULL;
    return io ? io : plg_netiomap;
}

/* Records that the client fd came through listener index. 0, or -1 for a
 * descriptor beyond the table (the caller refuses the client). */
inline int zv_listener_attach(int fd, int index)
{
    if (fd < 0 || fd >= zv_listener_fds_len || (unsigned) index >= (unsigned) config->nlisteners) {
        return -1;
    }
    __atomic_store_n(&zv_listener_fds[fd], (uint16_t) (index + 1), __ATOMIC_RELEASE);
    return 0;
}

/* Records fd as the descriptor of an HTTP/2 stream of the client
 * connection conn. 0, or -1 for a descriptor beyond the table. */
inline int zv_listener_attach_stream(int fd, int conn)
{
    uint16_t e = zv_listener_entry(conn) & ZV_LISTENER_INDEX;
    if (fd < 0 || fd >= zv_listener_fds_len || !e) {
        return -1;
    }
    __atomic_store_n(&zv_listener_fds[fd], (uint16_t) (e | ZV_LISTENER_STREAM), __ATOMIC_RELEASE);
    return 0;
}

/* Forgets the descriptor's listener (its socket is closed). */
inline void zv_listener_detach(int fd)
{
    if (fd >= 0 && fd < zv_listener_fds_len) {
        __atomic_store_n(&zv_listener_fds[fd], 0, __ATOMIC_RELEASE);
    }
}

/* A transport tells that a client of a TLS listener spoke plain HTTP: the
 * connection is carried in the clear from now on, and the server only
 * answers it with a redirect to https or an error page. 0, or -1 for a
 * descriptor that is no accepted client. */
int zv_listener_mark_clear(int fd);

/* A transport tells that the client of fd agreed on HTTP/2 (ALPN h2): the
 * core speaks HTTP/2 on it from its next bytes on. 0, or -1 for a
 * descriptor that is no accepted client. */
int zv_listener_mark_h2(int fd);

/* 1 when the listener of the client fd offers HTTP/2, else 0. */
int zv_listener_h2(int fd);

/* 1 when the client of a TLS listener spoke plain HTTP, else 0. */
inline int zv_listener_is_clear(int fd)
{
    return (zv_listener_entry(fd) & ZV_LISTENER_CLEAR) ? 1 : 0;
}

/* Whether fd's connection is encrypted: 1, else 0. */
inline int zv_listener_secure(int fd)
{
    uint16_t e = zv_listener_entry(fd);
    if (!(e & ZV_LISTENER_INDEX) || (e & ZV_LISTENER_CLEAR)) {
        return 0;
    }
    return config->listeners[(e & ZV_LISTENER_INDEX) - 1].secure;
}

#endif
