/* zv_proxy: the PROXY protocol header of a connection from a load
 * balancer (see zv_proxy.h). */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "zv_memory.h"
#include "zv_proxy.h"

// Turns the opening bytes of a load-balanced connection into the client's address and port.
// zv_proxy_read peeks at the socket, joins what it sees to the bytes pending from earlier calls,
// and has zv_proxy_parse choose the text (v1) or binary (v2) parser by the first bytes. Both
// parsers return the header's length when it is complete, 0 when more bytes are needed and -1 when
// it is malformed. Only header bytes are consumed, so the payload stays in the socket.
// zv_proxy_sockaddr then converts the peer, whose port is in host order.
static const char zv_proxy_v2_sig[12] = {
    '\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'
};

/* A decimal port of 1 to 5 digits, at most 65535. */
static int zv_proxy_port(const char *s, size_t n, uint16_t *out)
{
    // The length limit also bounds v: it can reach 99999 at most before the range check.
    if (n == 0 || n > 5) {
        return -1;
    }
    unsigned long v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        v = v * 10 + (unsigned long) (s[i] - '0');
    }
    if (v > 65535) {
        return -1;
    }
    *out = (uint16_t) v;
    return 0;
}

/* "PROXY TCP4|TCP6 src dst sport dport\r\n" or "PROXY UNKNOWN ...\r\n". */
static int zv_proxy_parse_v1(const char *buf, size_t len, struct zv_proxy_peer *peer)
{
    size_t scan = len < ZV_PROXY_V1_MAX ? len : ZV_PROXY_V1_MAX;
    const char *end = NULL;
    for (size_t i = 0; i + 1 < scan; i++) {
        if (buf[i] == '\r' && buf[i + 1] == '\n') {
            end = buf + i;
            break;
        }
        // A CR as the last byte is left undecided, since its LF may still be on the way; a bare LF
        // or a NUL before the CRLF is an error at once.
        if (buf[i] == '\n' || buf[i] == '\0') {
            return -1;
        }
    }
    if (!end) {
        return len >= ZV_PROXY_V1_MAX ? -1 : 0;
    }
    int hlen = (int) (end - buf) + 2;

    /* the five fields after "PROXY ", separated by single spaces */
    const char *f[6];
    size_t fl[6];
    const char *p = buf + 6;
    int n = 0;
    // Room for a sixth field lets the count check below notice surplus text, including a trailing
    // space, which yields an empty field.
    while (p <= end && n < 6) {
        const char *sp = (const char *) memchr(p, ' ', (size_t) (end - p));
        const char *stop = sp ? sp : end;
        f[n] = p;
        fl[n] = (size_t) (stop - p);
        n++;
        p = stop + 1;
    }
    // Tested before the field count, because whatever follows UNKNOWN is skipped unread.
    if (n >= 1 && fl[0] == 7 && memcmp(f[0], "UNKNOWN", 7) == 0) {
        peer->family = AF_UNSPEC;
        return hlen;
    }
    if (n != 5 || fl[0] != 4 || memcmp(f[0], "TCP", 3) != 0 || (f[0][3] != '4' && f[0][3] != '6')) {
        return -1;
    }
    int family = f[0][3] == '4' ? AF_INET : AF_INET6;
    char text[INET6_ADDRSTRLEN];
    uint8_t dst[16];
    for (int i = 1; i <= 2; i++) {
        if (fl[i] == 0 || fl[i] >= sizeof(text)) {
            return -1;
        }
        memcpy(text, f[i], fl[i]);
        text[fl[i]] = '\0';
        if (inet_pton(family, text, i == 1 ? peer->addr : dst) != 1) {
            return -1;
        }
    }
    uint16_t dport;
    if (zv_proxy_port(f[3], fl[3], &peer->port) != 0 || zv_proxy_port(f[4], fl[4], &dport) != 0) {
        return -1;
    }
    // Set last: after a failure the family is still the zero from zv_proxy_parse, even if addr is
    // already filled.
    peer->family = (uint16_t) family;
    return hlen;
}

static int zv_proxy_parse_v2(const char *buf, size_t len, struct zv_proxy_peer *peer)
{
    if (len < 16) {
        return 0;
    }
    const unsigned char *b = (const unsigned char *) buf;
    int version = b[12] >> 4, command = b[12] & 0x0f;
    // Big-endian length of what follows the 16 fixed bytes: 0x00 0x0C means 12, so the header
    // takes 28 bytes.
    size_t body = ((size_t) b[14] << 8) | b[15];
    // An oversized body is refused here, before waiting for bytes that zv_proxy_read's buffer
    // could not hold.
    if (version != 2 || command > 1 || 16 + body > ZV_PROXY_V2_MAX) {
        return -1;
    }
    if (len < 16 + body) {
        return 0;
    }
    int family = b[13] >> 4, transport = b[13] & 0x0f;
    if (command == 0 || family == 0) {
        /* LOCAL (the balancer's own connection), or no address given */
        peer->family = AF_UNSPEC;
        return (int) (16 + body);
    }
    if (transport != 1 && transport != 2) {
        return -1;
    }
    if (family == 1) {
        // Two 4-byte addresses and two 2-byte ports; the source port thus sits at 16 + 8 = 24, and
        // 0x1F 0x90 there gives 8080.
        if (body < 12) {
            return -1;
        }
        peer->family = AF_INET;
        memcpy(peer->addr, b + 16, 4);
        peer->port = (uint16_t) ((b[24] << 8) | b[25]);
    }
    else if (family == 2) {
        if (body < 36) {
            return -1;
        }
        peer->family = AF_INET6;
        memcpy(peer->addr, b + 16, 16);
        peer->port = (uint16_t) ((b[48] << 8) | b[49]);
    }
    else if (family == 3) {
        /* a Unix socket client has no address to show */
        if (body < 216) {
            return -1;
        }
        peer->family = AF_UNSPEC;
    }
    else {
        return -1;
    }
    // Counts the full body, so extra data after the addresses is skipped with the header.
    return (int) (16 + body);
}

int zv_proxy_parse(const char *buf, size_t len, struct zv_proxy_peer *peer)
{
    memset(peer, 0, sizeof(*peer));
    if (len == 0) {
        return 0;
    }
    // Compares just the bytes present, so a prefix such as "PRO" asks for more while a wrong first
    // byte fails immediately.
    size_t n1 = len < 6 ? len : 6;
    if (memcmp(buf, "PROXY ", n1) == 0) {
        return n1 < 6 ? 0 : zv_proxy_parse_v1(buf, len, peer);
    }
    size_t n2 = len < sizeof(zv_proxy_v2_sig) ? len : sizeof(zv_proxy_v2_sig);
    if (memcmp(buf, zv_proxy_v2_sig, n2) == 0) {
        return n2 < sizeof(zv_proxy_v2_sig) ? 0 : zv_proxy_parse_v2(buf, len, peer);
    }
    return -1;
}

// Returns 1 with peer filled, 0 to be called again when more arrives, or -1 to give up the
// connection. The caller keeps pending and pending_len between calls.
int zv_proxy_read(int fd, char **pending, uint16_t *pending_len, struct zv_proxy_peer *peer)
{
    char buf[ZV_PROXY_V2_MAX];
    size_t have = *pending ? *pending_len : 0;
    if (have > 0) {
        memcpy(buf, *pending, have);
    }
    /* looked at in place first: what follows the header is the transport's */
    ssize_t n = recv(fd, buf + have, sizeof(buf) - have, MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        goto refuse;
    }
    if (n < 0) {
        return 0;
    }
    {
        int hlen = zv_proxy_parse(buf, have + (size_t) n, peer);
        if (hlen < 0) {
            goto refuse;
        }
        /* take the header's bytes off the socket; an incomplete header
         * is all header, kept until the rest comes */
        size_t take = hlen > 0 ? (size_t) hlen - have : (size_t) n;
        // Reads the peeked bytes again, this time consuming them. With 10 bytes pending and a
        // 35-byte header, take is 25.
        if (recv(fd, buf + have, take, 0) != (ssize_t) take) {
            goto refuse;
        }
        if (hlen > 0) {
            zv_mem_free(*pending);
            *pending = NULL;
            *pending_len = 0;
            return 1;
        }
        if (!*pending) {
            *pending = (char *) zv_mem_malloc(ZV_PROXY_V2_MAX);
            if (!*pending) {
                return -1;
            }
        }
        memcpy(*pending + have, buf + have, take);
        *pending_len = (uint16_t) (have + take);
        return 0;
    }

refuse:
    zv_mem_free(*pending);
    *pending = NULL;
    *pending_len = 0;
    return -1;
}

// Returns -1 for a peer without an IP address; ss is then zeroed and len untouched.
int zv_proxy_sockaddr(const struct zv_proxy_peer *peer, struct sockaddr_storage *ss,
                      socklen_t *len)
{
    memset(ss, 0, sizeof(*ss));
    if (peer->family == AF_INET) {
        auto *in = (struct sockaddr_in *) ss;
        in->sin_family = AF_INET;
        in->sin_port = htons(peer->port);
        memcpy(&in->sin_addr, peer->addr, 4);
        *len = sizeof(*in);
        return 0;
    }
    if (peer->family == AF_INET6) {
        auto *in6 = (struct sockaddr_in6 *) ss;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(peer->port);
        memcpy(&in6->sin6_addr, peer->addr, 16);
        *len = sizeof(*in6);
        return 0;
    }
    return -1;
}
