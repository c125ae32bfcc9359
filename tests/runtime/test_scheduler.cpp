/* The scheduler: balancing choice, capacity formula, the full-workers path,
 * slots through registration, status and removal, and the timeout check
 * (which must take the connection's session with it). */
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "zv_clock.h"
#include "zv_config.h"
#include "zv_connection.h"
#include "zv_epoll.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_server.h"
#include "zv_socket.h"

/* Worker pools, descriptor tables and plug-in records live for the whole
 * process by design; in sanitizer builds they are not leaks. */
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

TEST(Scheduler, ChooseWorker)
{
    static const struct {
        std::vector<uint64_t> active;
        int chosen;
    } cases[] = {
        { { 3, 1, 1, 0 }, 3 },      /* the idle one */
        { { 3, 1, 1, 2 }, 1 },      /* lowest index among the smallest */
        { { 2, 2, 2 }, 0 },
        { { 0, 5 }, 0 },
        { { 4, 0, 0 }, 1 },         /* the scan stops at the first idle worker */
        { { 7 }, 0 },
    };
    for (const auto &c : cases) {
        std::vector<struct sched_list_node> nodes(c.active.size());
        for (size_t i = 0; i < c.active.size(); i++) {
            nodes[i] = {};
            nodes[i].accepted_connections = 1000 + c.active[i];
            nodes[i].closed_connections = 1000;
        }
        EXPECT_EQ(zv_sched_choose_worker(nodes.data(), (int) nodes.size()), c.chosen)
            << "first count " << c.active[0];
    }
}

TEST(Scheduler, CapacityFormula)
{
    /* One descriptor per client, an eighth of the rest kept for files. */
    EXPECT_EQ(zv_server_capacity_for(1024, 4), 221u);
    EXPECT_EQ(zv_server_capacity_for(1024, 1), 889u);
    EXPECT_EQ(zv_server_capacity_for(65536, 8), 7166u);
    EXPECT_EQ(zv_server_capacity_for(8, 4), 0u);
    EXPECT_EQ(zv_server_capacity_for(1024, 0), 0u);
}

TEST(Server, AcceptPause)
{
    static const struct {
        int err;
        unsigned int pause;
    } cases[] = {
        { EMFILE, ZV_SERVER_ACCEPT_PAUSE },
        { ENFILE, ZV_SERVER_ACCEPT_PAUSE },
        { ENOBUFS, ZV_SERVER_ACCEPT_PAUSE },
        { ENOMEM, ZV_SERVER_ACCEPT_PAUSE },
        { EAGAIN, 0 },
        { EINTR, 0 },
        { ECONNABORTED, 0 },
        { EPROTO, 0 },
        { 0, 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zv_server_accept_pause(c.err), c.pause) << "errno " << c.err;
    }
}

/* A transport whose close is observed. */
static std::vector<int> closed_fds;
static int t_close(int fd)
{
    closed_fds.push_back(fd);
    return close(fd);
}
static int t_write_fails(int fd, const void *buf, size_t count)
{
    return -1;
}
static struct plugin_network_io test_io = {};

/* One worker set up on the test thread as a worker thread sets itself up. */
class Worker : public ::testing::Test {
protected:
    struct server_config conf = {};
    struct sched_list_node node = {};
    std::vector<struct sched_connection> slots;
    std::vector<int> peers;

    void SetUp() override
    {
        conf.worker_capacity = 4;
        conf.workers = 1;
        conf.timeout = 15;
        conf.keep_alive_timeout = 5;
        conf.max_request_size = 32768;
        conf.plugins = new zv_list;
        zv_list_init(conf.plugins);
        config = &conf;
        zv_plugin_init();
        test_io.close = t_close;
        plg_netiomap = &test_io;
        closed_fds.clear();

        cs_incomplete = new zv_list;
        zv_list_init(cs_incomplete);

        node.server_fd = -1;
        node.epoll_fd = zv_epoll_create();
        zv_list_init(&node.busy_queue);
        zv_list_init(&node.av_queue);
        zv_list_init(&node.incoming_queue);
        slots.resize(conf.worker_capacity);
        for (auto &s : slots) {
            s = {};
            s.socket = -1;
            s.status = ZV_SCHEDULER_CONN_AVAILABLE;
            zv_list_add(&s._head, &node.av_queue);
        }
        zv_epoll_state_k = {};
        zv_epoll_state_init();
        zv_plugin_event_init_list();
        pthread_setspecific(worker_sched_node, &node);
        log_current_utime = 1000;
    }

    void TearDown() override
    {
        pthread_setspecific(worker_sched_node, nullptr);
        for (int fd : peers) {
            close(fd);
        }
        close(node.epoll_fd);
        config = nullptr;
    }

    /* A connected socket registered the way a worker's first event does. */
    int client()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peers.push_back(sv[1]);
        EXPECT_EQ(zv_sched_add_client_reuseport(sv[0], &node), 0);
        EXPECT_EQ(zv_sched_register_client(sv[0], &node), 0);
        return sv[0];
    }

    static bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
};

TEST_F(Worker, RegisterAndRemove)
{
    int fd = client();
    struct sched_connection *sc = zv_sched_get_connection(&node, fd);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->socket, fd);
    EXPECT_EQ(sc->status, ZV_SCHEDULER_CONN_PENDING);
    EXPECT_EQ(sc->arrive_time, 1000);
    EXPECT_EQ(node.incoming_queue.next, &sc->status_queue);
    EXPECT_EQ(node.accepted_connections, 1u);

    EXPECT_EQ(zv_sched_update_conn_status(&node, fd, ZV_SCHEDULER_CONN_PROCESS), 0);
    EXPECT_TRUE(zv_list_is_empty(&node.incoming_queue));
    EXPECT_EQ(sc->status_queue.next, nullptr);

    EXPECT_EQ(zv_sched_remove_client(&node, fd), 0);
    EXPECT_EQ(sc->status, ZV_SCHEDULER_CONN_AVAILABLE);
    EXPECT_EQ(sc->socket, -1);
    EXPECT_EQ(zv_sched_get_connection(&node, fd), nullptr);
    EXPECT_EQ(node.av_queue.prev, &sc->_head);      /* reused last */
    EXPECT_EQ(node.closed_connections, 1u);
    EXPECT_EQ(closed_fds, std::vector<int>{ fd });
    EXPECT_EQ(zv_epoll_state_get(fd), nullptr);

    /* A second removal finds no slot and closes nothing. */
    EXPECT_EQ(zv_sched_remove_client(&node, fd), -1);
    EXPECT_EQ(closed_fds.size(), 1u);
}

TEST_F(Worker, HighSocketNumbersAreFound)
{
    int low = client();
    int high = dup2(low, 4000);
    ASSERT_EQ(high, 4000);
    peers.push_back(high);
    ASSERT_EQ(zv_sched_register_client(high, &node), 0);
    ASSERT_NE(zv_sched_get_connection(&node, high), nullptr);
    EXPECT_EQ(zv_sched_get_connection(&node, high)->socket, high);
    EXPECT_EQ(zv_sched_get_connection(&node, low)->socket, low);
    EXPECT_EQ(zv_sched_get_connection(&node, -1), nullptr);
    EXPECT_EQ(zv_sched_get_connection(&node, 1 << 30), nullptr);
    EXPECT_EQ(zv_sched_remove_client(&node, high), 0);
    EXPECT_EQ(zv_sched_get_connection(&node, high), nullptr);
    EXPECT_NE(zv_sched_get_connection(&node, low), nullptr);
}

TEST_F(Worker, FullWorkerIsLoggedOnceAMinute)
{
    testing::internal::CaptureStdout();
    zv_sched_note_full(&node);
    zv_sched_note_full(&node);
    log_current_utime += 59;
    zv_sched_note_full(&node);
    log_current_utime += 1;
    zv_sched_note_full(&node);
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("Worker 0: all 4 connection slots are busy");
    ASSERT_NE(first, std::string::npos) << out;
    size_t second = out.find("Worker 0: all", first + 1);
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_EQ(out.find("Worker 0: all", second + 1), std::string::npos) << out;
}

TEST_F(Worker, NoWorkerRecord)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    peers.push_back(sv[0]);
    /* a lookup finds nothing and closes nothing: closing is the close
     * path's business */
    EXPECT_EQ(zv_sched_get_connection(nullptr, sv[0]), nullptr);
    EXPECT_TRUE(is_open(sv[0]));
    EXPECT_TRUE(closed_fds.empty());
    EXPECT_EQ(zv_sched_update_conn_status(nullptr, sv[0], 1), -1);
}

TEST_F(Worker, StatusOfUnknownSocketIsABug)
{
    EXPECT_DEATH({
        dup2(2, 1);
        zv_sched_update_conn_status(&node, 4242, ZV_SCHEDULER_CONN_PROCESS);
    }, "Bug found in zv_sched_update_conn_status\\(\\)");
}

TEST_F(Worker, PendingTimeout)
{
    int waiting = client();
    int served = client();
    zv_sched_update_conn_status(&node, served, ZV_SCHEDULER_CONN_PROCESS);

    log_current_utime = 1014;
    zv_sched_check_timeouts(&node);
    EXPECT_TRUE(closed_fds.empty());

    log_current_utime = 1015;
    zv_sched_check_timeouts(&node);
    EXPECT_EQ(closed_fds, std::vector<int>{ waiting });

    /* One being served is never closed by the check. */
    log_current_utime = 5000;
    zv_sched_check_timeouts(&node);
    EXPECT_EQ(closed_fds.size(), 1u);
    EXPECT_NE(zv_sched_get_connection(&node, served), nullptr);
}

TEST_F(Worker, SessionGoesWithTheConnection)
{
    static const int reasons[] = { ZV_EP_SOCKET_CLOSED, ZV_EP_SOCKET_ERROR, ZV_EP_SOCKET_TIMEOUT };
    for (int reason : reasons) {
        int fd = client();
        ASSERT_NE(zv_session_create(fd, &node), nullptr);
        EXPECT_EQ(zv_conn_close(fd, reason), 0);
        EXPECT_EQ(zv_session_get(fd), nullptr) << "reason " << reason;
        EXPECT_TRUE(zv_list_is_empty(cs_incomplete));
    }

    /* Removal through the plug-in API too. */
    int fd = client();
    ASSERT_NE(zv_session_create(fd, &node), nullptr);
    EXPECT_EQ(zv_plugin_sched_remove_client(fd), 0);
    EXPECT_EQ(zv_session_get(fd), nullptr);

    /* And through the pending-connection timeout. */
    fd = client();
    ASSERT_NE(zv_session_create(fd, &node), nullptr);
    log_current_utime += 15;
    zv_sched_check_timeouts(&node);
    EXPECT_EQ(zv_session_get(fd), nullptr);
    EXPECT_FALSE(is_open(fd));
}

TEST_F(Worker, IdleKeepAliveAndIncompleteRequests)
{
    /* Both are being served (no longer PENDING), so only their sessions'
     * times decide. */
    int idle = client();
    int partial = client();
    zv_sched_update_conn_status(&node, idle, ZV_SCHEDULER_CONN_PROCESS);
    zv_sched_update_conn_status(&node, partial, ZV_SCHEDULER_CONN_PROCESS);

    struct client_session *ci = zv_session_create(idle, &node);
    struct client_session *cp = zv_session_create(partial, &node);
    ASSERT_TRUE(ci && cp);
    ci->counter_connections = 1;        /* one request answered, nothing since */
    ci->body_length = 0;
    ci->init_time = 1000;
    cp->counter_connections = 0;        /* first request, half received */
    cp->body_length = 10;
    cp->init_time = 1000;

    /* Whole-second stamps: more than the timeout must have passed. */
    log_current_utime = 1005;
    zv_sched_check_timeouts(&node);
    EXPECT_TRUE(closed_fds.empty());

    log_current_utime = 1006;           /* KeepAliveTimeout 5 */
    zv_sched_check_timeouts(&node);
    EXPECT_EQ(closed_fds, std::vector<int>{ idle });
    EXPECT_EQ(zv_session_get(idle), nullptr);

    log_current_utime = 1015;
    zv_sched_check_timeouts(&node);
    EXPECT_EQ(closed_fds.size(), 1u);

    log_current_utime = 1016;           /* Timeout 15 */
    zv_sched_check_timeouts(&node);
    EXPECT_EQ(closed_fds, (std::vector<int>{ idle, partial }));
    EXPECT_EQ(zv_session_get(partial), nullptr);
    EXPECT_TRUE(zv_list_is_empty(cs_incomplete));
}

TEST_F(Worker, AllWorkersFullAndCounterRepair)
{
    struct sched_list_node nodes[2] = {};
    nodes[0].accepted_connections = 4;              /* at capacity */
    nodes[1].accepted_connections = 2;              /* wrapped: closed > accepted */
    nodes[1].closed_connections = 5;
    nodes[0].signal_channel = eventfd(0, EFD_NONBLOCK);
    nodes[1].signal_channel = eventfd(0, EFD_NONBLOCK);
    sched_list = nodes;
    conf.workers = 2;

    /* The full worker still gets the client, to make room for it or
     * refuse it at once; this fixture's workers have no epoll set, so the
     * add itself fails here. */
    testing::internal::CaptureStdout();
    EXPECT_EQ(zv_sched_add_client(99), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ULONG_MAX BUG: Performing synchronization"), std::string::npos);

    uint64_t val = 0;
    EXPECT_EQ(read(nodes[0].signal_channel, &val, 8), -1);     /* nothing for the sound one */
    ASSERT_EQ(read(nodes[1].signal_channel, &val, 8), 8);
    EXPECT_EQ(val, 0xDEADBEEFu);
    EXPECT_EQ(nodes[0].accepted_connections, 4u);

    /* The repaired worker recounts from its busy slots. */
    client();
    client();
    node.accepted_connections = 1;
    node.closed_connections = 3;
    zv_sched_sync_counters();
    EXPECT_EQ(node.accepted_connections, 2u);
    EXPECT_EQ(node.closed_connections, 0u);

    close(nodes[0].signal_channel);
    close(nodes[1].signal_channel);
    sched_list = nullptr;
}

TEST_F(Worker, SafeEventWriteRearmsTheWriteEvent)
{
    int fd = client();
    test_io.write = t_write_fails;
    EXPECT_EQ(zv_epoll_state_get(fd)->mode, ZV_EPOLL_READ);

    EXPECT_EQ(zv_socket_send(fd, "x", 1), -1);
    EXPECT_EQ(zv_epoll_state_get(fd)->mode, ZV_EPOLL_READ);     /* flag off: only forwards */

    conf.safe_event_write = 1;
    EXPECT_EQ(zv_socket_send(fd, "x", 1), -1);
    EXPECT_EQ(zv_epoll_state_get(fd)->mode, ZV_EPOLL_WRITE);
    EXPECT_EQ(zv_epoll_state_get(fd)->events, 0x201Cu);
}
