/* The plain transport's gathered write, also flagged for more to follow:
 * whatever runs of entries it copies together, the peer receives the
 * vector's bytes in order, and the result counts them as a plain sendmsg
 * would. It holds nothing of its own: the socket is watched as asked. */
#include <dlfcn.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "zv_iov.h"
#include "zv_plugin.h"

namespace {

// dlsym returns an untyped pointer, so nothing checks this signature against the plug-in; both
// write calls go through it and must match it.
typedef int (*writev_fn)(int, struct zv_iov *);

std::string read_all(int fd, size_t want)
{
    // A stream socket may hand over fewer bytes than asked, so reading goes on until enough have
    // come. End of input or an error ends it early and the shorter string fails the comparison.
    // One read may also bring more than wanted, which shows surplus bytes.
    std::string got;
    char buf[65536];
    while (got.size() < want) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        got.append(buf, (size_t) n);
    }
    return got;
}

TEST(TcpTransport, GatheredWritesSendEveryByteInOrder)
{
    void *h = dlopen(ZV_PLUGIN_DIR "/tcp.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto wv = (writev_fn) dlsym(h, "_zvp_network_io_writev");
    auto wv_more = (writev_fn) dlsym(h, "_zvp_network_io_writev_more");
    auto want = (int (*)(int, int)) dlsym(h, "_zvp_network_io_want");
    ASSERT_NE(wv, nullptr);
    ASSERT_NE(wv_more, nullptr);
    ASSERT_NE(want, nullptr);
    // The plug-in must not export a flush operation, in keeping with a transport that has nothing
    // held back to flush.
    EXPECT_EQ(dlsym(h, "_zvp_network_io_flush"), nullptr);
    for (int asked : { 0, ZV_NET_WANT_READ, ZV_NET_WANT_WRITE, ZV_NET_WANT_READ | ZV_NET_WANT_WRITE }) {
        EXPECT_EQ(want(3, asked), asked);
    }

    struct Case {
        const char *name;
        std::vector<size_t> sizes;
        int more;
    };
    // The mixed case sums to 70626 bytes, more than the 65536 that read_all takes at once, so it
    // needs at least two reads.
    std::vector<Case> cases = {
        { "one entry", { 10 }, 0 },
        { "two entries", { 10, 2000 }, 0 },
        { "header block", { 24, 20, 2, 6, 31, 24, 2, 16, 4, 2, 2 }, 0 },
        { "headers and a body", { 24, 20, 2, 6, 31, 2, 1024 }, 1 },
        { "small, large, small", { 5, 7, 600, 3, 9, 70000, 1, 1 }, 0 },
        { "empty entries", { 0, 4, 0, 0, 8, 0 }, 0 },
        { "more than the copy buffer", std::vector<size_t>(40, 500), 0 },
        { "more entries than gathered", std::vector<size_t>(100, 3), 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        // The pair is blocking and nobody reads until the write returns, so the bytes of a case
        // must fit into the socket's buffer; a far larger case would hang here.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        struct zv_iov *iov = zv_iov_create((int) c.sizes.size() + 1, 0);
        ASSERT_NE(iov, nullptr);
        std::string expect;
        std::vector<std::string> parts;
        parts.reserve(c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); i++) {
            // Neighbouring entries get different letters, so a swap shows up in the comparison;
            // the letters repeat from entry 26 on.
            parts.emplace_back(c.sizes[i], (char) ('a' + i % 26));
        }
        // Addresses are taken once parts is full, since a growing vector may move the bytes of
        // short strings. parts keeps owning them until after zv_iov_free.
        for (auto &p : parts) {
            zv_iov_add_entry(iov, p.data(), (int) p.size(), zv_iov_none, ZV_IOV_NOT_FREE_BUF);
            expect += p;
        }
        int n = (c.more ? wv_more : wv)(sv[0], iov);
        EXPECT_EQ(n, (int) expect.size());
        // Closing the writing end lets read_all see the end of input instead of waiting when bytes
        // are missing.
        close(sv[0]);
        EXPECT_EQ(read_all(sv[1], expect.size()), expect);
        close(sv[1]);
        zv_iov_free(iov);
    }
    dlclose(h);
}

}  // namespace
