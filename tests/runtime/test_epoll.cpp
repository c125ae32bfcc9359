/* The per-thread descriptor table of the event loop: masks by mode,
 * sleep and wake-up, growth, and threads without a table. */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zv_config.h"
#include "zv_epoll.h"

// These tests check the table in which the event loop records, per thread, the mode, event mask
// and trigger behavior of each descriptor, next to the kernel's own epoll set. The fixture points
// the global config at its own settings, initialises zv_epoll_state_k from them and opens an epoll
// set; in that order, since the growth test expects the first size to equal worker_capacity. A
// test then changes registrations through the zv_epoll calls and reads the entry back with
// zv_epoll_state_get. Some also ask the kernel directly, because table and set can differ, as
// after a forget.
class EpollTable : public ::testing::Test {
protected:
    struct server_config conf = {};
    int efd = -1;
    std::vector<int> fds;

    void SetUp() override
    {
        // Kept tiny so that a third descriptor already forces the table to grow.
        conf.worker_capacity = 2;
        config = &conf;
        // The tests run on one thread and so share this table; without the reset, entries for
        // closed descriptors of an earlier test would still be found under reused numbers.
        zv_epoll_state_k = {};
        zv_epoll_state_init();
        efd = zv_epoll_create();
        ASSERT_GT(efd, 0);
    }
    void TearDown() override
    {
        for (int fd : fds) {
            close(fd);
        }
        close(efd);
        // conf is a member and dies with the fixture, so the global must not go on pointing at it.
        config = nullptr;
    }
    // Returns one end of a connected pair and keeps both in fds, so the peer stays open and no
    // hang-up event disturbs a test. TearDown closes them. The check is an EXPECT because gtest's
    // ASSERT macros need a function returning void.
    int sock()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        return sv[0];
    }
};

// The read and write masks share 0x2018, which is also what the unknown mode 9 gets. Read and
// write together give the union: 0x2019 | 0x201C = 0x201D. Edge triggering adds the top bit, and
// it is the one bit left when a descriptor is added asleep.
TEST_F(EpollTable, MasksByMode)
{
    static const struct {
        int mode;
        unsigned int behavior;
        uint32_t events;
    } cases[] = {
        { ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED, 0x2019 },
        { ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED, 0x201C },
        { ZV_EPOLL_RW, ZV_EPOLL_LEVEL_TRIGGERED, 0x201D },
        { ZV_EPOLL_SLEEP, ZV_EPOLL_LEVEL_TRIGGERED, 0 },
        { 9, ZV_EPOLL_LEVEL_TRIGGERED, 0x2018 },
        { ZV_EPOLL_READ, ZV_EPOLL_EDGE_TRIGGERED, 0x80002019u },
        { ZV_EPOLL_SLEEP, ZV_EPOLL_EDGE_TRIGGERED, 0x80000000u },
    };
    for (const auto &c : cases) {
        // A new socket for each case, since adding the same descriptor twice is refused. The seven
        // cases also outgrow the initial two entries on the way.
        int fd = sock();
        ASSERT_EQ(zv_epoll_add(efd, fd, c.mode, c.behavior), 0);
        struct epoll_state *es = zv_epoll_state_get(fd);
        ASSERT_NE(es, nullptr);
        EXPECT_EQ(es->events, c.events) << "mode " << c.mode;
        EXPECT_EQ(es->mode, c.mode);
    }
}

// A descriptor added asleep has no event bits, but one put to sleep later keeps its recorded mask,
// and wake-up depends on that. The level-triggered argument passed with both calls is ignored in
// favour of the recorded edge triggering.
TEST_F(EpollTable, SleepAndWakeUp)
{
    int fd = sock();
    ASSERT_EQ(zv_epoll_add(efd, fd, ZV_EPOLL_READ, ZV_EPOLL_EDGE_TRIGGERED), 0);
    // Changing to write first shows that wake-up restores the latest mask, not the one given at
    // the add.
    ASSERT_EQ(zv_epoll_change_mode(efd, fd, ZV_EPOLL_WRITE, ZV_EPOLL_EDGE_TRIGGERED), 0);

    /* Sleep keeps the mask in force; wake-up applies it again. */
    ASSERT_EQ(zv_epoll_change_mode(efd, fd, ZV_EPOLL_SLEEP, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    struct epoll_state *es = zv_epoll_state_get(fd);
    EXPECT_EQ(es->mode, ZV_EPOLL_SLEEP);
    EXPECT_EQ(es->events, 0x8000201Cu);
    EXPECT_EQ(es->behavior, ZV_EPOLL_EDGE_TRIGGERED);

    ASSERT_EQ(zv_epoll_change_mode(efd, fd, ZV_EPOLL_WAKEUP, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    EXPECT_EQ(es->mode, ZV_EPOLL_WAKEUP);
    EXPECT_EQ(es->events, 0x8000201Cu);
    EXPECT_EQ(es->behavior, ZV_EPOLL_EDGE_TRIGGERED);

    /* The kernel really has the writable mask again. */
    struct epoll_event ev;
    // An unused stream socket has room to send, so the event is due at once; the timeout of one
    // second only bounds a failure.
    ASSERT_EQ(epoll_wait(efd, &ev, 1, 1000), 1);
    EXPECT_EQ(ev.data.fd, fd);
    EXPECT_TRUE(ev.events & EPOLLOUT);

    testing::internal::CaptureStdout();
    // Waking needs a sleeping entry. The first call finds one that is already awake, the second
    // finds no entry, and each has its own message on standard output.
    EXPECT_EQ(zv_epoll_change_mode(efd, fd, ZV_EPOLL_WAKEUP, ZV_EPOLL_LEVEL_TRIGGERED), -1);
    EXPECT_EQ(zv_epoll_change_mode(efd, 999, ZV_EPOLL_WAKEUP, ZV_EPOLL_LEVEL_TRIGGERED), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[FD " + std::to_string(fd) + "] ZV_EPOLL_WAKEUP error, current mode is 5"),
              std::string::npos) << out;
    EXPECT_NE(out.find("[FD 999] ZV_EPOLL_WAKEUP error, invalid connection"), std::string::npos)
        << out;
}

// The kernel refuses a second add of the same descriptor, so the call fails, yet the table takes
// over the new mode and mask.
TEST_F(EpollTable, AddTwiceRecordsTheNewMode)
{
    int fd = sock();
    ASSERT_EQ(zv_epoll_add(efd, fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    EXPECT_EQ(zv_epoll_add(efd, fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED), -1);
    EXPECT_EQ(zv_epoll_state_get(fd)->mode, ZV_EPOLL_WRITE);
    EXPECT_EQ(zv_epoll_state_get(fd)->events, 0x201Cu);

    /* A refused add of another kind records nothing. */
    EXPECT_EQ(zv_epoll_add(efd, 12345, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), -1);
    EXPECT_EQ(zv_epoll_state_get(12345), nullptr);
}

// With a capacity of 2 the third add brings 64 more entries: 2 + 64 = 66. Deleting gives an entry
// back but does not shrink the table.
TEST_F(EpollTable, GrowsBy64AndReusesReleasedEntries)
{
    int a = sock(), b = sock(), c = sock();
    ASSERT_EQ(zv_epoll_add(efd, a, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    ASSERT_EQ(zv_epoll_add(efd, b, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    EXPECT_EQ(zv_epoll_state_k.size, 2);
    ASSERT_EQ(zv_epoll_add(efd, c, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    EXPECT_EQ(zv_epoll_state_k.size, 66);

    // Taken before the delete, because afterwards the lookup by descriptor gives null and the
    // released entry could no longer be identified.
    struct epoll_state *ea = zv_epoll_state_get(a);
    EXPECT_EQ(zv_epoll_del(efd, a), 0);
    EXPECT_EQ(zv_epoll_state_get(a), nullptr);
    EXPECT_NE(zv_epoll_state_get(b), nullptr);
    EXPECT_NE(zv_epoll_state_get(c), nullptr);

    /* Released entries go to the tail of the free list. */
    EXPECT_EQ(zv_list_entry(zv_epoll_state_k.av_queue.prev, struct epoll_state, _head), ea);
    EXPECT_EQ(zv_epoll_state_k.size, 66);
}

TEST_F(EpollTable, HighDescriptorNumbersGrowTheIndex)
{
    /* Descriptor numbers are shared by every thread: far above the table's
     * size, and its index, and still found. */
    int low = sock();
    // dup2 gives a high number without opening thousands of files. Both numbers refer to one open
    // socket, but epoll tells them apart by number, so each can be added and deleted on its own.
    int high = dup2(low, 3000);
    ASSERT_EQ(high, 3000);
    fds.push_back(high);
    ASSERT_EQ(zv_epoll_add(efd, high, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    ASSERT_EQ(zv_epoll_add(efd, low, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    EXPECT_GT(zv_epoll_state_k.by_fd_len, 3000);
    ASSERT_NE(zv_epoll_state_get(high), nullptr);
    EXPECT_EQ(zv_epoll_state_get(high)->fd, high);
    EXPECT_EQ(zv_epoll_state_get(high)->mode, ZV_EPOLL_WRITE);
    EXPECT_EQ(zv_epoll_state_get(low)->mode, ZV_EPOLL_READ);
    // Numbers below and far beyond the index must give null, not a read outside it.
    EXPECT_EQ(zv_epoll_state_get(-1), nullptr);
    EXPECT_EQ(zv_epoll_state_get(1 << 30), nullptr);
    EXPECT_EQ(zv_epoll_del(efd, high), 0);
    EXPECT_EQ(zv_epoll_state_get(high), nullptr);
    EXPECT_NE(zv_epoll_state_get(low), nullptr);
}

TEST_F(EpollTable, ThreadWithoutTable)
{
    int fd = sock();
    // Both start with values that neither call is expected to return, so the checks after join
    // prove that the thread stored its results.
    int added = -2;
    struct epoll_state *found = (struct epoll_state *) 1;
    std::thread t([&] {
        // The epoll set belongs to the process, so the add succeeds from here, but this thread
        // never initialised a table and nothing is recorded.
        added = zv_epoll_add(efd, fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED);
        found = zv_epoll_state_get(fd);
    });
    t.join();
    EXPECT_EQ(added, 0);
    EXPECT_EQ(found, nullptr);
    /* The table of this thread never saw it either. */
    EXPECT_EQ(zv_epoll_state_get(fd), nullptr);
    EXPECT_NE(zv_epoll_state_set(fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED, 0x2019), nullptr);
}

TEST_F(EpollTable, WatchSeesEveryChangeOfItsDescriptorOnly)
{
    int fd = sock();
    int other = sock();
    ASSERT_EQ(zv_epoll_add(efd, fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    ASSERT_EQ(zv_epoll_add(efd, other, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), 0);

    zv_epoll_watch(fd);
    zv_epoll_change_mode(efd, other, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED);
    // Neither a mode change of another descriptor nor writing the watched one's entry directly
    // counts; the watch reports changes made through zv_epoll_change_mode.
    zv_epoll_state_set(fd, ZV_EPOLL_WRITE, ZV_EPOLL_LEVEL_TRIGGERED, 0x201C);
    EXPECT_EQ(zv_epoll_watch_end(), 0);

    zv_epoll_watch(fd);
    zv_epoll_change_mode(efd, fd, ZV_EPOLL_SLEEP, ZV_EPOLL_LEVEL_TRIGGERED);
    EXPECT_EQ(zv_epoll_watch_end(), 1);
    /* the watch ended: later changes are not seen by the next one */
    zv_epoll_change_mode(efd, fd, ZV_EPOLL_WAKEUP, ZV_EPOLL_LEVEL_TRIGGERED);
    zv_epoll_watch(other);
    EXPECT_EQ(zv_epoll_watch_end(), 0);
}

TEST_F(EpollTable, ForgetReleasesTheEntryAndLeavesTheSet)
{
    int fd = sock();
    ASSERT_EQ(zv_epoll_add(efd, fd, ZV_EPOLL_READ, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    zv_epoll_forget(fd);
    EXPECT_EQ(zv_epoll_state_get(fd), nullptr);
    /* still in the set until it is closed */
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    // EPOLL_CTL_MOD fails for a descriptor that is not in the set, so success proves that
    // forgetting touched the table alone.
    EXPECT_EQ(epoll_ctl(efd, EPOLL_CTL_MOD, fd, &ev), 0);
}
