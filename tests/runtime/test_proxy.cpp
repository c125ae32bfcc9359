/* The PROXY protocol header parser: complete headers of both versions,
 * beginnings that wait for more, and what is refused. */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string>

#include "zv_proxy.h"

namespace {

// The length 12 is passed because the literal holds a NUL at index 4; built from the bare literal,
// the string would end there.
const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);

// Builds a version 2 header: 12 signature bytes, version/command, family/transport and a two-byte
// length, then the body. The fixed part is thus 16 bytes, so a 12-byte body gives the 28 that the
// IPv4 rows expect.
std::string v2(unsigned char ver_cmd, unsigned char fam, const std::string &body)
{
    std::string h = sig;
    h += (char) ver_cmd;
    h += (char) fam;
    // The length goes high byte first: a body of 216 bytes is written as 00 d8. Two bytes hold at
    // most 65535.
    h += (char) (body.size() >> 8);
    h += (char) (body.size() & 0xff);
    return h + body;
}

// Source address, destination address, source port, destination port, in network order: 04 d2 is
// 1234. The explicit 12 keeps the zero bytes.
std::string v4_block()
{
    /* 192.0.2.1 -> 127.0.0.1, ports 1234 -> 80 */
    return std::string("\xc0\x00\x02\x01\x7f\x00\x00\x01\x04\xd2\x00\x50", 12);
}

// In rows whose result is 0 or -1, family, addr and port are only fillers, as the loop compares
// them for a positive result alone.
struct Case {
    const char *name;
    std::string bytes;
    int result;             /* header length, 0 more, -1 refused */
    int family;
    const char *addr;
    int port;
};

std::string text_of(const zv_proxy_peer &p)
{
    // Starts empty so that an AF_UNSPEC peer yields "", which is what the UNKNOWN, LOCAL and unix
    // socket rows expect.
    char buf[INET6_ADDRSTRLEN] = "";
    if (p.family == AF_INET || p.family == AF_INET6) {
        inet_ntop(p.family, p.addr, buf, sizeof(buf));
    }
    return buf;
}

}  // namespace

TEST(Proxy, ParseTable)
{
    const std::string l1 = "PROXY TCP4 203.0.113.7 127.0.0.1 5555 80\r\n";
    const std::string l6 = "PROXY TCP6 2001:db8::1 ::1 65535 443\r\n";
    // Two 16-byte addresses and two ports make 36 bytes. The source becomes 2001::5 and its port
    // 0x0102, that is 258; the destination stays all zero.
    std::string v6_block(36, '\0');
    v6_block[0] = 0x20; v6_block[1] = 0x01; v6_block[15] = 0x05;
    v6_block[32] = 0x01; v6_block[33] = 0x02;
    // Bytes after a header must not count: "GET /" follows l1, yet the result is l1's own size.
    // The row "v2 longer than accepted" announces 0x1000 (4096) bytes and sends none, so it must
    // be refused on the fixed part alone instead of waiting for more.
    const Case cases[] = {
        {"v1 IPv4", l1 + "GET /", (int) l1.size(), AF_INET, "203.0.113.7", 5555},
        {"v1 IPv6", l6, (int) l6.size(), AF_INET6, "2001:db8::1", 65535},
        {"v1 UNKNOWN", "PROXY UNKNOWN ffff::1 ::1 1 2\r\nX", 31, AF_UNSPEC, "", 0},
        {"v1 begun", "PROX", 0, 0, "", 0},
        {"v1 without its end yet", l1.substr(0, 30), 0, 0, "", 0},
        {"v1 too long", "PROXY TCP4 " + std::string(110, '1'), -1, 0, "", 0},
        {"v1 bare LF", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\nGET", -1, 0, "", 0},
        {"v1 port too big", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", -1, 0, "", 0},
        {"v1 IPv6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", -1, 0, "", 0},
        {"v1 a field missing", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n", -1, 0, "", 0},
        {"v1 a field too many", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n", -1, 0, "", 0},
        {"v1 double space", "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n", -1, 0, "", 0},
        {"v1 UDP", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", -1, 0, "", 0},
        {"plain HTTP", "GET / HTTP/1.1\r\n", -1, 0, "", 0},
        {"nothing yet", "", 0, 0, "", 0},
        {"v2 IPv4", v2(0x21, 0x11, v4_block()) + "GET", 28, AF_INET, "192.0.2.1", 1234},
        {"v2 IPv4 with a TLV", v2(0x21, 0x11, v4_block() + std::string("\x04\x00\x01z", 4)),
         32, AF_INET, "192.0.2.1", 1234},
        {"v2 IPv6", v2(0x21, 0x21, v6_block), 52, AF_INET6, "2001::5", 258},
        {"v2 LOCAL", v2(0x20, 0x00, ""), 16, AF_UNSPEC, "", 0},
        {"v2 LOCAL with an address", v2(0x20, 0x11, v4_block()), 28, AF_UNSPEC, "", 0},
        {"v2 unix socket", v2(0x21, 0x31, std::string(216, 'u')), 232, AF_UNSPEC, "", 0},
        {"v2 signature begun", sig.substr(0, 7), 0, 0, "", 0},
        {"v2 fixed part begun", v2(0x21, 0x11, v4_block()).substr(0, 14), 0, 0, "", 0},
        {"v2 address begun", v2(0x21, 0x11, v4_block()).substr(0, 20), 0, 0, "", 0},
        {"v2 version 3", v2(0x31, 0x11, v4_block()), -1, 0, "", 0},
        {"v2 unknown command", v2(0x22, 0x11, v4_block()), -1, 0, "", 0},
        {"v2 block too short", v2(0x21, 0x11, v4_block().substr(0, 8)), -1, 0, "", 0},
        {"v2 unknown family", v2(0x21, 0x41, v4_block()), -1, 0, "", 0},
        {"v2 unknown transport", v2(0x21, 0x13, v4_block()), -1, 0, "", 0},
        {"v2 longer than accepted", sig + std::string("\x21\x11\x10\x00", 4), -1, 0, "", 0},
        {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12), -1, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zv_proxy_peer peer;
        int r = zv_proxy_parse(c.bytes.data(), c.bytes.size(), &peer);
        EXPECT_EQ(r, c.result);
        // The peer is not initialised before the call, so it is read only once a complete header
        // was reported.
        if (r > 0) {
            EXPECT_EQ(peer.family, c.family);
            EXPECT_EQ(text_of(peer), c.addr);
            EXPECT_EQ(peer.port, c.port);
        }
    }
}
