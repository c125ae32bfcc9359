/* The scheduler: balancing choice, capacity formula, the full-workers path,
 * slots through registration, status and removal, the timer heap and the
 * timeout check (which must take the connection's session with it), the
 * plug-ins' contexts and the idle form of a session in its slot. */
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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

/* The index of connections by socket grows while serving; when memory
 * runs out that one client is refused with a log line and the worker goes
 * on taking others. Run in a child whose address space is capped, so the
 * growth (to 2^29 entries) surely fails. */
static long test_vm_size_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && fgets(line, sizeof(line), f)) {
        if (sscanf(line, "VmSize: %ld kB", &kb) == 1) {
            break;
        }
    }
    if (f) {
        fclose(f);
    }
    return kb;
}

TEST_F(Worker, AClientWhoseIndexCannotGrowIsRefusedAndTheWorkerGoesOn)
{
    EXPECT_EXIT({
        dup2(2, 1);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = (rlim_t) (test_vm_size_kb() + 1024 * 1024) * 1024;
        setrlimit(RLIMIT_AS, &lim);
        int refused = zv_sched_register_client(1 << 28, &node);
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        int taken = zv_sched_add_client_reuseport(sv[0], &node) == 0 &&
                    zv_sched_register_client(sv[0], &node) == 0 &&
                    zv_sched_get_connection(&node, sv[0]) != nullptr;
        fflush(stdout);
        _exit(refused == -1 && taken && node.closed_connections == 1 ? 0 : 1);
    }, ::testing::ExitedWithCode(0),
       "Client refused: out of memory for the worker's index of connections");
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

TEST_F(Worker, StatusOfUnknownSocketIsABugThatFailsTheCall)
{
    testing::internal::CaptureStdout();
    int rc = zv_sched_update_conn_status(&node, 4242, ZV_SCHEDULER_CONN_PROCESS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("Bug found in zv_sched_update_conn_status()"), std::string::npos) << out;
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

/* A plug-in that keeps a context per connection and looks at it when the
 * connection closes. */
static struct plugin ctx_plugin;
static struct plugin ctx_other;
static void *ctx_seen_at_50;
static int ctx_init(struct plugin_api **, char *) { return 0; }
static int ctx_exit(void) { return 0; }
static int ctx_stage_50(int fd)
{
    ctx_seen_at_50 = zv_plugin_conn_ctx_get(fd, &ctx_plugin);
    return ZV_PLUGIN_RET_DECLINED;
}

TEST_F(Worker, PluginContextsLiveAsLongAsTheirConnection)
{
    ctx_plugin = {};
    ctx_plugin.name = "ctx";
    ctx_plugin.version = "1";
    ctx_plugin.hooks = ZV_HOOK_STAGE_50;
    ctx_plugin.init = ctx_init;
    ctx_plugin.exit = ctx_exit;
    ctx_plugin.stage_50 = ctx_stage_50;
    ASSERT_EQ(zv_plugin_register(&ctx_plugin), &ctx_plugin);
    ctx_other = ctx_plugin;
    ctx_other.stage_50 = nullptr;
    ctx_other.hooks = ZV_HOOK_STAGE_40;
    ASSERT_EQ(zv_plugin_register(&ctx_other), &ctx_other);
    std::vector<void *> room((size_t) zv_plugin_ctx_count() * slots.size(), nullptr);
    for (size_t i = 0; i < slots.size(); i++) {
        slots[i].plugin_ctx = room.data() + i * zv_plugin_ctx_count();
    }

    int fd = client();
    int mine = 1, theirs = 2;
    EXPECT_EQ(zv_plugin_conn_ctx_get(fd, &ctx_plugin), nullptr);
    EXPECT_EQ(zv_plugin_conn_ctx_set(fd, &ctx_plugin, &mine), 0);
    EXPECT_EQ(zv_plugin_conn_ctx_set(fd, &ctx_other, &theirs), 0);
    EXPECT_EQ(zv_plugin_conn_ctx_get(fd, &ctx_plugin), &mine);
    EXPECT_EQ(zv_plugin_conn_ctx_get(fd, &ctx_other), &theirs);

    /* stage 50 still sees it, to release it; then it is gone, and the next
     * connection with the same number starts without it */
    EXPECT_EQ(zv_sched_remove_client(&node, fd), 0);
    EXPECT_EQ(ctx_seen_at_50, &mine);
    EXPECT_EQ(zv_plugin_conn_ctx_get(fd, &ctx_plugin), nullptr);
    int again = client();
    ASSERT_EQ(again, fd);
    EXPECT_EQ(zv_plugin_conn_ctx_get(again, &ctx_plugin), nullptr);
    EXPECT_EQ(zv_plugin_conn_ctx_get(again, &ctx_other), nullptr);

    /* a descriptor a plug-in put into the loop has a context for its
     * handler only; any other descriptor has none */
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[0]);
    peers.push_back(sv[1]);
    ASSERT_EQ(zv_plugin_event_add(sv[0], ZV_EPOLL_READ, &ctx_plugin, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    EXPECT_EQ(zv_plugin_event_get(sv[0])->handler, &ctx_plugin);
    EXPECT_EQ(zv_plugin_conn_ctx_set(sv[0], &ctx_plugin, &mine), 0);
    EXPECT_EQ(zv_plugin_conn_ctx_get(sv[0], &ctx_plugin), &mine);
    EXPECT_EQ(zv_plugin_conn_ctx_get(sv[0], &ctx_other), nullptr);
    EXPECT_EQ(zv_plugin_conn_ctx_set(sv[0], &ctx_other, &theirs), -1);
    EXPECT_EQ(zv_plugin_event_del(sv[0]), 0);
    EXPECT_EQ(zv_plugin_event_get(sv[0]), nullptr);
    EXPECT_EQ(zv_plugin_conn_ctx_get(sv[0], &ctx_plugin), nullptr);
    EXPECT_EQ(zv_plugin_conn_ctx_set(sv[1], &ctx_plugin, &mine), -1);
    EXPECT_EQ(zv_plugin_conn_ctx_get(-1, &ctx_plugin), nullptr);
    EXPECT_EQ(zv_plugin_conn_ctx_get(fd, nullptr), nullptr);
}

TEST_F(Worker, EachConnectionClosesAtItsOwnDeadline)
{
    /* lingering connections, so that only the deadline decides; set out
     * of order, one moved later, one taken back */
    static const struct {
        int deadline;           /* seconds after 1000, 0: none */
        int moved_to;           /* set again to this afterwards, -1: not */
        int closed_at;          /* 0: never */
    } cases[] = {
        { 3, -1, 1003 },
        { 1, -1, 1001 },
        { 7, -1, 1007 },
        { 2, 5, 1005 },
        { 2, 0, 0 },
        { 1, -1, 1001 },
    };
    conf.worker_capacity = (int) (sizeof(cases) / sizeof(cases[0]));
    slots.resize(conf.worker_capacity);
    zv_list_init(&node.av_queue);
    for (auto &s : slots) {
        s = {};
        s.socket = -1;
        s.status = ZV_SCHEDULER_CONN_AVAILABLE;
        zv_list_add(&s._head, &node.av_queue);
    }
    std::vector<int> fds;
    for (const auto &c : cases) {
        int fd = client();
        fds.push_back(fd);
        zv_sched_update_conn_status(&node, fd, ZV_SCHEDULER_CONN_PROCESS);
        struct sched_connection *sc = zv_sched_get_connection(&node, fd);
        sc->lingering = 1;
        zv_sched_deadline_set(sc, 1000 + c.deadline);
        if (c.moved_to >= 0) {
            zv_sched_deadline_set(sc, c.moved_to ? 1000 + c.moved_to : 0);
        }
    }
    std::vector<int> when(fds.size(), 0);
    for (log_current_utime = 1000; log_current_utime <= 1040; log_current_utime++) {
        size_t before = closed_fds.size();
        zv_sched_check_timeouts(&node);
        for (size_t k = before; k < closed_fds.size(); k++) {
            for (size_t i = 0; i < fds.size(); i++) {
                if (fds[i] == closed_fds[k] && when[i] == 0) {
                    when[i] = log_current_utime;
                }
            }
        }
    }
    for (size_t i = 0; i < fds.size(); i++) {
        EXPECT_EQ(when[i], cases[i].closed_at) << "case " << i;
    }
    EXPECT_EQ(node.timers_len, 0);      /* nothing left to look at */
}

/* A transport that reads the socket itself. */
static int t_read(int fd, void *buf, int count)
{
    return (int) read(fd, buf, (size_t) count);
}

TEST_F(Worker, AnIdleConnectionThatBeginsARequestGetsTheRequestTimeout)
{
    conf.timeout = 5;
    conf.keep_alive_timeout = 20;
    test_io.read = t_read;
    int fd = client();
    zv_sched_update_conn_status(&node, fd, ZV_SCHEDULER_CONN_PROCESS);
    struct client_session *cs = zv_session_create(fd, &node);
    ASSERT_NE(cs, nullptr);
    cs->counter_connections = 1;        /* one answered: idle from 1000 on */

    for (log_current_utime = 1001; log_current_utime <= 1007; log_current_utime++) {
        zv_sched_check_timeouts(&node);
    }
    EXPECT_TRUE(closed_fds.empty());    /* idle: KeepAliveTimeout 20 */

    /* bytes of the next request: from now on the request timeout counts
     * from the session's start, and it has run out */
    ASSERT_EQ(write(peers.back(), "GET", 3), 3);
    ASSERT_EQ(zv_handler_read(fd, cs), 3);
    log_current_utime = 1008;
    zv_sched_check_timeouts(&node);
    EXPECT_EQ(closed_fds, std::vector<int>{ fd });
    test_io.read = nullptr;
}

TEST_F(Worker, AnIdleSessionKeepsOnlyItsHeadInTheSlot)
{
    alignas(struct client_session) static char head[ZV_SESSION_IDLE_SIZE];
    int fd = client();
    struct sched_connection *sc = zv_sched_get_connection(&node, fd);
    sc->idle_head = (struct client_session *) head;

    struct client_session *cs = zv_session_create(fd, &node);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(sc->session, cs);
    EXPECT_EQ(zv_session_create(fd, &node), nullptr);   /* one per connection */
    cs->counter_connections = 3;
    struct client_session *whole = cs;

    for (int round = 0; round < 3; round++) {
        zv_session_idle(cs);
        EXPECT_EQ(sc->session, sc->idle_head);
        EXPECT_EQ(zv_session_peek(fd)->body, nullptr);
        EXPECT_EQ(zv_session_peek(fd)->counter_connections, 3);
        EXPECT_FALSE(zv_list_is_empty(cs_incomplete));  /* still timed */

        /* whole again for the next request: the block it gave back */
        cs = zv_session_get(fd);
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(cs, whole);
        EXPECT_EQ(cs->body, cs->body_fixed);
        EXPECT_EQ(cs->counter_connections, 3);
        EXPECT_EQ(cs->conn, sc);
    }
    zv_session_idle(cs);
    EXPECT_EQ(zv_conn_close(fd, ZV_EP_SOCKET_CLOSED), 0);
    EXPECT_EQ(zv_session_peek(fd), nullptr);
    EXPECT_TRUE(zv_list_is_empty(cs_incomplete));
}

TEST_F(Worker, TheTimerHeapKeepsItsOrderThroughChangesAndRemovals)
{
    /* many lingering connections, deadlines set, moved either way, taken
     * back, some connections removed first: each one left closes at the
     * second its last deadline passes, none earlier, none later */
    const int n = 96;
    conf.worker_capacity = n;
    slots.assign(n, {});
    zv_list_init(&node.av_queue);
    for (auto &s : slots) {
        s.socket = -1;
        s.status = ZV_SCHEDULER_CONN_AVAILABLE;
        zv_list_add(&s._head, &node.av_queue);
    }
    unsigned seed = 12345;
    auto next = [&seed](int mod) {
        seed = seed * 1103515245u + 12345u;
        return (int) ((seed >> 16) % (unsigned) mod);
    };
    std::vector<int> fds, expect;
    for (int i = 0; i < n; i++) {
        int fd = client();
        zv_sched_update_conn_status(&node, fd, ZV_SCHEDULER_CONN_PROCESS);
        struct sched_connection *sc = zv_sched_get_connection(&node, fd);
        sc->lingering = 1;
        int deadline = 1001 + next(30);
        zv_sched_deadline_set(sc, deadline);
        switch (next(4)) {
        case 0:
            deadline = 1001 + next(30);     /* moved, earlier or later */
            zv_sched_deadline_set(sc, deadline);
            break;
        case 1:
            deadline = 0;                   /* taken back */
            zv_sched_deadline_set(sc, 0);
            break;
        default:
            break;
        }
        fds.push_back(fd);
        expect.push_back(deadline);
    }
    for (int i = 0; i < n; i += 4) {
        ASSERT_EQ(zv_sched_remove_client(&node, fds[i]), 0);
        expect[i] = -1;
    }
    closed_fds.clear();
    std::vector<int> when(n, 0);
    for (log_current_utime = 1000; log_current_utime <= 1040; log_current_utime++) {
        size_t before = closed_fds.size();
        zv_sched_check_timeouts(&node);
        for (size_t k = before; k < closed_fds.size(); k++) {
            for (int i = 0; i < n; i++) {
                if (fds[i] == closed_fds[k] && expect[i] >= 0 && when[i] == 0) {
                    when[i] = log_current_utime;
                }
            }
        }
    }
    for (int i = 0; i < n; i++) {
        if (expect[i] >= 0) {
            EXPECT_EQ(when[i], expect[i]) << "connection " << i;
        }
    }
    EXPECT_EQ(node.timers_len, 0);
}
