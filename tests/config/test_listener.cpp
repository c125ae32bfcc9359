/* Listener lines and the table of which listener each client came through. */
#include <gtest/gtest.h>

#include <string>

#include "zv_config.h"
#include "zv_listener.h"
#include "zv_memory.h"
#include "zv_plugin.h"

// Tests the parsing of listener lines and the table that ties a client's descriptor to its
// listener. The parse tests run rows of texts, each either refused with -1 and a reason or turned
// into fields whose address and transport strings the caller frees. The table tests point the
// globals config and plg_netiomap at local objects, call zv_listener_table_init, and then attach,
// query and detach descriptors. They put both globals back at the end, because the local objects
// die with the test.
TEST(ListenerParse, Forms)
{
    // Ports 2 to 65534 pass, while 1 and 65535 are refused. An IPv6 address needs brackets, which
    // are not stored: "[::1]:8443 tls" gives the address "::1" and port 8443, whereas "::1:2001
    // tcp" is refused.
    struct {
        const char *text;
        const char *address;     /* nullptr: refused */
        int port;
        const char *transport;
        int secure;
        int proxy;
    } cases[] = {
        {"0.0.0.0:2001 tcp", "0.0.0.0", 2001, "tcp", 0, 0},
        {"127.0.0.1:2443   tls", "127.0.0.1", 2443, "tls", 1, 0},
        {"[::1]:8443 tls", "::1", 8443, "tls", 1, 0},
        {"[::]:2 tcp", "::", 2, "tcp", 0, 0},
        {"board.local:65534 tcp", "board.local", 65534, "tcp", 0, 0},
        {"127.0.0.1:1 tcp", nullptr, 0, nullptr, 0, 0},
        {"127.0.0.1:65535 tcp", nullptr, 0, nullptr, 0, 0},
        {"127.0.0.1:-5 tcp", nullptr, 0, nullptr, 0, 0},
        {"127.0.0.1: tcp", nullptr, 0, nullptr, 0, 0},
        {"::1:2001 tcp", nullptr, 0, nullptr, 0, 0},
        {"[::1]2001 tcp", nullptr, 0, nullptr, 0, 0},
        {"[::1:2001 tcp", nullptr, 0, nullptr, 0, 0},
        {"[]:2001 tcp", nullptr, 0, nullptr, 0, 0},
        {"127.0.0.1:2001", nullptr, 0, nullptr, 0, 0},
        {"127.0.0.1:2001 tls more", nullptr, 0, nullptr, 0, 0},
        {"127.0.0.1:2001 tcp proxy", "127.0.0.1", 2001, "tcp", 0, 1},
        {"[::]:2443 tls PROXY", "::", 2443, "tls", 1, 1},
        {"127.0.0.1:2001 tcp proxy more", nullptr, 0, nullptr, 0, 0},
        {"", nullptr, 0, nullptr, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct zv_listener l;
        const char *why = nullptr;
        int r = zv_listener_parse(c.text, &l, &why);
        // A refused line must set the reason, which starts as null. The loop moves on before the
        // frees, as l was never initialised here and its fields cannot be relied on.
        if (!c.address) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(why, nullptr);
            continue;
        }
        ASSERT_EQ(r, 0) << why;
        EXPECT_STREQ(l.address, c.address);
        EXPECT_EQ(l.port, c.port);
        EXPECT_STREQ(l.transport_layer, c.transport);
        EXPECT_EQ(l.secure, c.secure);
        EXPECT_EQ(l.proxy_protocol, c.proxy);
        EXPECT_STREQ(l.scheme, c.secure ? "https" : "http");
        // Parsing opens no socket, and 0 would be a valid descriptor number, so -1 marks the
        // absence.
        EXPECT_EQ(l.server_fd, -1);
        zv_mem_free(l.address);
        zv_mem_free(l.transport_layer);
    }
}

// The words after the transport may come in either order and in any letter case, but proxy may
// appear once and only one of h2 and noh2 may be given.
TEST(ListenerParse, HttpTwoWords)
{
    struct {
        const char *text;
        // h2_set tells an explicit "noh2" (1 with h2 0) from a line that says nothing about HTTP/2
        // (0 with h2 0).
        int ok, proxy, h2_set, h2;
    } cases[] = {
        {"127.0.0.1:2001 tcp h2", 1, 0, 1, 1},
        {"127.0.0.1:2443 tls noh2", 1, 0, 1, 0},
        {"127.0.0.1:2443 tls", 1, 0, 0, 0},
        {"127.0.0.1:2001 tcp proxy h2", 1, 1, 1, 1},
        {"127.0.0.1:2001 tcp H2 proxy", 1, 1, 1, 1},
        {"127.0.0.1:2001 tcp h2 noh2", 0, 0, 0, 0},
        {"127.0.0.1:2001 tcp h2 h2", 0, 0, 0, 0},
        {"127.0.0.1:2001 tcp proxy proxy", 0, 0, 0, 0},
        {"127.0.0.1:2001 tcp h2c", 0, 0, 0, 0},
        {"127.0.0.1:2001 tcp proxy h2 more", 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct zv_listener l;
        const char *why = nullptr;
        int r = zv_listener_parse(c.text, &l, &why);
        if (!c.ok) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(why, nullptr);
            continue;
        }
        ASSERT_EQ(r, 0) << why;
        EXPECT_EQ(l.proxy_protocol, c.proxy);
        EXPECT_EQ(l.h2_set, c.h2_set);
        EXPECT_EQ(l.h2, c.h2);
        zv_mem_free(l.address);
        zv_mem_free(l.transport_layer);
    }
}

// Follows descriptor 7 through attaching, the clear mark, detaching and reuse, with 8 on the other
// listener to show that the entries are independent.
TEST(ListenerTable, ClientsKnowTheirListener)
{
    struct server_config conf = {};
    struct zv_listener ls[2] = {};
    struct plugin_network_io plain = {}, tls = {}, fallback = {};
    ls[0].io = &plain;
    ls[0].scheme = "http";
    ls[1].io = &tls;
    ls[1].secure = 1;
    ls[1].scheme = "https";
    conf.listeners = ls;
    conf.nlisteners = 2;
    struct server_config *saved = config;
    struct plugin_network_io *saved_io = plg_netiomap;
    config = &conf;
    plg_netiomap = &fallback;
    ASSERT_EQ(zv_listener_table_init(), 0);

    // A descriptor that was never attached has no listener, uses the transport in plg_netiomap and
    // cannot be marked clear.
    EXPECT_EQ(zv_listener_of(7), nullptr);
    EXPECT_EQ(zv_listener_io(7), &fallback);
    EXPECT_EQ(zv_listener_mark_clear(7), -1);

    // The second argument is an index into conf.listeners, so 7 belongs to the TLS listener ls[1]
    // and 8 to the plain ls[0].
    ASSERT_EQ(zv_listener_attach(7, 1), 0);
    ASSERT_EQ(zv_listener_attach(8, 0), 0);
    EXPECT_EQ(zv_listener_of(7), &ls[1]);
    EXPECT_EQ(zv_listener_io(7), &tls);
    EXPECT_EQ(zv_listener_io(8), &plain);
    EXPECT_EQ(zv_listener_secure(7), 1);
    EXPECT_EQ(zv_listener_secure(8), 0);

    /* a TLS listener's client that spoke plain HTTP is no secure one */
    EXPECT_EQ(zv_listener_mark_clear(7), 0);
    EXPECT_EQ(zv_listener_is_clear(7), 1);
    EXPECT_EQ(zv_listener_secure(7), 0);
    // The mark changes only what counts as secure; the listener stays the one the client came
    // through.
    EXPECT_EQ(zv_listener_of(7), &ls[1]);

    /* the descriptor number is reused by the next client */
    zv_listener_detach(7);
    EXPECT_EQ(zv_listener_of(7), nullptr);
    // The mark has to go with the client. If it stayed, a later TLS client given number 7 would be
    // taken for a plain one.
    EXPECT_EQ(zv_listener_is_clear(7), 0);
    ASSERT_EQ(zv_listener_attach(7, 0), 0);
    EXPECT_EQ(zv_listener_is_clear(7), 0);

    // With two listeners the valid indexes are 0 and 1, so 2 is refused, as are a negative
    // descriptor and 1 << 30, which lies beyond the table.
    EXPECT_EQ(zv_listener_attach(-1, 0), -1);
    EXPECT_EQ(zv_listener_attach(9, 2), -1);
    EXPECT_EQ(zv_listener_attach(1 << 30, 0), -1);
    EXPECT_EQ(zv_listener_of(1 << 30), nullptr);

    config = saved;
    plg_netiomap = saved_io;
}

/* An HTTP/2 stream's descriptor is known as its connection's listener
 * (scheme, security) but carried by the stream transport; the connection
 * in HTTP/2 keeps its own transport. */
TEST(ListenerTable, StreamsOfAnHttp2Connection)
{
    struct server_config conf = {};
    struct zv_listener ls[1] = {};
    struct plugin_network_io tls = {}, fallback = {};
    ls[0].io = &tls;
    ls[0].secure = 1;
    ls[0].scheme = "https";
    ls[0].h2 = 1;
    ls[0].proxy_protocol = 1;
    conf.listeners = ls;
    conf.nlisteners = 1;
    struct server_config *saved = config;
    struct plugin_network_io *saved_io = plg_netiomap;
    config = &conf;
    plg_netiomap = &fallback;
    ASSERT_EQ(zv_listener_table_init(), 0);

    EXPECT_EQ(zv_listener_attach_stream(11, 10), -1);   /* no connection on 10 */
    ASSERT_EQ(zv_listener_attach(10, 0), 0);
    EXPECT_EQ(zv_listener_h2(10), 1);
    EXPECT_EQ(zv_listener_mark_h2(10), 0);
    // The stream's descriptor comes first and its connection's second; the same call failed above
    // while 10 was not attached.
    ASSERT_EQ(zv_listener_attach_stream(11, 10), 0);

    EXPECT_EQ(zv_listener_io(10), &tls);
    EXPECT_EQ(zv_listener_io(11), &zv_h2_stream_io);
    EXPECT_EQ(zv_listener_of(11), &ls[0]);
    EXPECT_EQ(zv_listener_secure(11), 1);
    EXPECT_EQ(zv_listener_is_stream(11), 1);
    EXPECT_EQ(zv_listener_is_stream(10), 0);
    /* the PROXY header came on the connection, never on a stream */
    EXPECT_EQ(zv_listener_proxy(10), 1);
    EXPECT_EQ(zv_listener_proxy(11), 0);
    /* a stream is no connection: it neither offers nor enters HTTP/2 */
    EXPECT_EQ(zv_listener_h2(11), 0);
    EXPECT_EQ(zv_listener_mark_h2(11), -1);
    /* the stream's descriptor is not the connection's */
    EXPECT_EQ(zv_h2_conn_of(10), 10);

    zv_listener_detach(11);
    EXPECT_EQ(zv_listener_of(11), nullptr);
    // Once detached, 11 no longer maps to the stream transport, so a new client given that number
    // starts from the fallback.
    EXPECT_EQ(zv_listener_io(11), &fallback);

    config = saved;
    plg_netiomap = saved_io;
}
