/* Kernel version parsing, feature flags and the socket options that
 * depend on them. */
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "zv_config.h"
#include "zv_kernel.h"
#include "zv_socket.h"

// The tests follow the kernel version from release text to its use: the text is parsed into one
// number, the number is mapped to feature bits, and these are printed from config or decide
// whether a socket option is tried. zv_kernel_init does this for the running system and stores the
// results in zv_kernel_runver and config->kernel_features, so config must be set before it. Tests
// that point config at a local structure clear it before that structure dies. The last test uses
// the socket helpers on a real loopback connection.
TEST(Kernel, VersionParse)
{
    // Each part takes one byte: 3.10.17 becomes 0x03, 0x0A, 0x11, and patch 153 becomes 0x99. Text
    // after the patch digits is ignored, and -1 means the release could not be parsed.
    static const struct {
        const char *release;
        int version;
    } cases[] = {
        { "3.10.17-generic", 0x030A11 },
        { "4.4.0", 0x040400 },
        { "3.2-rc1", 0x030200 },        /* patch starts at 'r': 0 */
        { "6.1.0-18-amd64", 0x060100 },
        { "5.15.153.1-microsoft", 0x050F99 },
        { "3", -1 },                    /* no separator */
        { "3.14", -1 },                 /* no separator after the minor */
        /* Only the first character is the major number, so 10.1.0 finds
         * its separator at once and is refused. */
        { "10.1.0", -1 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zv_kernel_version_parse(c.release), c.version) << c.release;
    }
}

TEST(Kernel, FeatureFlags)
{
    // The cases sit on both sides of each limit: 3.7 for the first flag, 3.9 for the second, 3.14
    // for the third. The third also needs autocork to be on, so 3.14.0 gives 7 with it and 3
    // without. An unparsed version, -1, has no features.
    static const struct {
        int version;
        int autocork;
        int flags;
    } cases[] = {
        { ZV_KERNEL_VERSION(3, 6, 9), 1, 0 },
        { ZV_KERNEL_VERSION(3, 7, 0), 1, ZV_KERNEL_TCP_FASTOPEN },
        { ZV_KERNEL_VERSION(3, 9, 0), 1, ZV_KERNEL_TCP_FASTOPEN | ZV_KERNEL_SO_REUSEPORT },
        { ZV_KERNEL_VERSION(3, 13, 255), 1, 3 },
        { ZV_KERNEL_VERSION(3, 14, 0), 1, 7 },
        { ZV_KERNEL_VERSION(3, 14, 0), 0, 3 },
        { -1, 1, 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zv_kernel_features_of(c.version, c.autocork), c.flags)
            << std::hex << c.version << " autocork " << c.autocork;
    }
}

TEST(Kernel, FeaturesPrint)
{
    struct server_config conf = {};
    config = &conf;

    // With no features the buffer is not written, not even a terminator, so a caller must look at
    // the returned count before using the text.
    char buf[64] = "untouched";
    conf.kernel_features = 0;
    EXPECT_EQ(zv_kernel_features_print(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "untouched");

    conf.kernel_features = ZV_KERNEL_TCP_FASTOPEN | ZV_KERNEL_TCP_AUTOCORKING;
    // The result counts names, and each name is followed by a space, the last one too.
    EXPECT_EQ(zv_kernel_features_print(buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "TCP_FASTOPEN TCP_AUTOCORKING ");

    conf.kernel_features = 7;
    EXPECT_EQ(zv_kernel_features_print(buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "TCP_FASTOPEN SO_REUSEPORT TCP_AUTOCORKING ");

    /* A short buffer is filled as far as it goes and stays terminated. */
    char small[8];
    // Not even the first name fits: TCP_FASTOPEN has 12 characters and there is room for 7 and the
    // terminator. The cut name is still counted.
    EXPECT_GE(zv_kernel_features_print(small, sizeof(small)), 1);
    EXPECT_EQ(strlen(small), 7u);
    config = nullptr;
}

TEST(Kernel, FastOpenRefusedOnOldKernel)
{
    int32_t saved = zv_kernel_runver;
    zv_kernel_runver = ZV_KERNEL_VERSION(3, 6, 0);
    // Cleared so that a 0 afterwards means the version check returned before any system call; from
    // 3.7.0 on the call is made and sets EBADF.
    errno = 0;
    /* An invalid descriptor shows whether setsockopt was tried (EBADF). */
    EXPECT_EQ(zv_socket_set_tcp_fastopen(-1), -1);
    EXPECT_EQ(errno, 0);

    zv_kernel_runver = ZV_KERNEL_VERSION(3, 7, 0);
    EXPECT_EQ(zv_socket_set_tcp_fastopen(-1), -1);
    EXPECT_EQ(errno, EBADF);
    // The version is global, so the real value goes back for later tests.
    zv_kernel_runver = saved;
}

TEST(Kernel, RunningKernel)
{
    struct server_config conf = {};
    config = &conf;
    zv_kernel_init();
    EXPECT_GT(zv_kernel_runver, ZV_KERNEL_VERSION(3, 9, 0));
    EXPECT_EQ(zv_kernel_features(), conf.kernel_features);
    EXPECT_TRUE(conf.kernel_features & ZV_KERNEL_SO_REUSEPORT);
    config = nullptr;
}

TEST(Socket, PeerAddressAndOptions)
{
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(srv, (struct sockaddr *) &addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(srv, 1), 0);
    // The bind used port 0, which lets the system pick a free port; this reads the chosen port
    // into addr for the connect below.
    ASSERT_EQ(getsockname(srv, (struct sockaddr *) &addr, &len), 0);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    // The listen queue completes the connection before accept is called, so one thread can play
    // both sides.
    ASSERT_EQ(connect(cli, (struct sockaddr *) &addr, sizeof(addr)), 0);
    int conn = accept(srv, NULL, NULL);

    char store[64];
    char *buf = store;
    unsigned long n = 0;
    EXPECT_EQ(zv_socket_ip_str(conn, &buf, sizeof(store), &n), 0);
    EXPECT_STREQ(store, "127.0.0.1");
    EXPECT_EQ(n, 9u);
    /* A buffer too small for the text. */
    testing::internal::CaptureStdout();
    EXPECT_EQ(zv_socket_ip_str(conn, &buf, 4, &n), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "zv_socket_ip_str: Can't get the IP text form (28)"), std::string::npos);
    EXPECT_EQ(zv_socket_ip_str(-1, &buf, sizeof(store), &n), -1);

    EXPECT_EQ(zv_socket_set_nonblocking(conn), 0);
    // One call sets both flags: non-blocking on the open file and close-on-exec on the descriptor.
    EXPECT_TRUE(fcntl(conn, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(conn, F_GETFD) & FD_CLOEXEC);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zv_socket_set_nonblocking(-1), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Can't set to non-blocking mode socket -1"), std::string::npos);

    EXPECT_EQ(zv_socket_set_tcp_nodelay(conn), 0);
    EXPECT_EQ(zv_socket_set_cork_flag(conn, 1), 0);
    EXPECT_EQ(zv_socket_set_cork_flag(conn, 0), 0);
    EXPECT_EQ(zv_socket_set_tcp_defer_accept(srv), 0);
    EXPECT_EQ(zv_socket_set_tcp_reuseport(srv), 0);
    EXPECT_EQ(zv_socket_reset(srv), 0);
    int v6 = zv_socket_create();
    EXPECT_GT(v6, 0);
    close(v6);
    close(conn);
    close(cli);
    close(srv);
}
