/* zv_proxy: the PROXY protocol (versions 1 and 2) that a load balancer in
 * front of the server sends at the start of each connection, naming the
 * client it connects for. On a listener with "ProxyProtocol on" every
 * connection must begin with the header; the client address it names is
 * the one the access log, the access rules, the login limiter and the
 * gateway's REMOTE_ADDR see. A connection without a valid header is
 * closed before anything of it is served. */
#ifndef ZV_PROXY_H
#define ZV_PROXY_H

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

/* Longest header accepted: version 1 is at most 107 bytes; version 2 is
 * 16 bytes and its address block with the TLVs the balancer adds. */
#define ZV_PROXY_V1_MAX 107
#define ZV_PROXY_V2_MAX (16 + 2048)

/* The client a header names. family AF_UNSPEC: the header names none (a
 * balancer's own health check: v1 UNKNOWN, v2 LOCAL); the connection's
 * own peer is the client then. */
struct zv_proxy_peer {
    uint16_t family;            /* AF_INET, AF_INET6 or AF_UNSPEC */
    uint16_t port;              /* host order */
    uint8_t addr[16];           /* 4 bytes for AF_INET */
};

/* Parses a header at the start of buf[0..len): its length in bytes (the
 * first byte of the stream after it follows), 0 when the bytes so far are
 * a valid beginning of one (wait for more), -1 when they are not a valid
 * header (the connection is refused). */
int zv_proxy_parse(const char *buf, size_t len, struct zv_proxy_peer *peer);

/* Reads the header from the start of the connection `fd` (its raw socket,
 * before the transport reads anything), keeping a header that came in
 * pieces in *pending (allocated here, *pending_len its bytes). 1 the
 * header is read and *peer filled, 0 wait for more, -1 refuse. *pending
 * is released on 1 and -1. */
int zv_proxy_read(int fd, char **pending, uint16_t *pending_len, struct zv_proxy_peer *peer);

/* The peer as a socket address: 0, or -1 when it names none. */
int zv_proxy_sockaddr(const struct zv_proxy_peer *peer, struct sockaddr_storage *ss,
                      socklen_t *len);

#endif
