/* Plug-in loading and registration with small test plug-ins, the stages,
 * the event dispatch and the connection handlers' use of them. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "zv_clock.h"
#include "zv_config.h"
#include "zv_connection.h"
#include "zv_epoll.h"
#include "zv_kernel.h"
#include "zv_socket.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"

/* What the test plug-ins were asked, in order, as "plugin:hook", and what
 * they answer ("plugin:hook" -> value; default: the hook's own default). */
static std::vector<std::string> calls;
// An answer holds until it is overwritten or the next SetUp clears it; tests build on this by
// adding a second plug-in's answer to the first.
static std::map<std::string, int> answers;

// Records the call, then answers from the table or by the kind of hook: event hooks pass to the
// next plug-in, stage hooks decline, others return 0. C linkage gives it an unmangled name for the
// plug-ins to call.
extern "C" int tp_hook(const char *plugin, const char *hook, int arg)
{
    std::string key = std::string(plugin) + ":" + hook;
    calls.push_back(key);
    // find is used because operator[] would insert a 0 for a missing key and so replace the
    // default, and 0 is not a valid answer for an event hook.
    auto it = answers.find(key);
    if (it != answers.end()) {
        return it->second;
    }
    std::string h = hook;
    if (h.rfind("event_", 0) == 0) {
        return ZV_PLUGIN_RET_EVENT_NEXT;
    }
    return (h.rfind("stage_", 0) == 0) ? ZV_PLUGIN_RET_DECLINED : 0;
}

// Lists the plug-ins asked for a hook, in call order: "tptrans:event_read" gives "tptrans" for
// "event_read".
static std::vector<std::string> calls_of(const std::string &hook)
{
    std::vector<std::string> r;
    for (auto &c : calls) {
        // Only the end of the record is compared, so "close" also matches "a:event_close" and
        // gives "a:event". The size test leaves room for the name and colon cut off below.
        if (c.size() > hook.size() && c.compare(c.size() - hook.size(), hook.size(), hook) == 0) {
            r.push_back(c.substr(0, c.size() - hook.size() - 1));
        }
    }
    return r;
}

// Static because the plug-ins are loaded once per suite and the tests then share this
// configuration and its list.
static struct server_config conf;
// Loading happens before the first test runs, so its messages are kept here for the test that
// checks them.
static std::string load_output;
// A writable array, since mkdtemp replaces the X characters in place.
static char tmpdir[] = "/tmp/zv-plugin-test-XXXXXX";

/* Writes the load file and loads it with the given transport name. */
static void load_plugins(const char *transport, bool capture = true)
{
    // A new configuration with an empty list, so a repeated load does not add to the earlier
    // registrations.
    conf = {};
    conf.plugins = new zv_list;
    zv_list_init(conf.plugins);
    conf.worker_capacity = 4;
    conf.workers = 1;
    conf.timeout = 15;
    conf.keep_alive_timeout = 15;
    conf.max_request_size = 32768;
    config = &conf;

    // After one success the template has no X characters left, so a second call in the same
    // process fails and the files go to /tmp.
    std::string dir = mkdtemp(tmpdir) ? tmpdir : "/tmp";
    /* A file that is there but no shared object: warned of and skipped. */
    std::ofstream(dir + "/broken.so") << "not a plug-in\n";
    // tp_b appears twice, first with Preload and last with Load; the registration test shows which
    // of the two lines sets its place. The spelling "load" for tp_trans checks that case does not
    // matter in the keyword.
    std::ofstream f(dir + "/plugins.load");
    f << "[PLUGINS]\n"
      << "    Load " << dir << "/broken.so\n"
      << "    Load " TP_DIR "/tp_noinfo.so\n"
      << "    Load " TP_DIR "/tp_initfail.so\n"
      << "    Load " TP_DIR "/tp_noversion.so\n"
      << "    Preload " TP_DIR "/tp_b.so\n"
      << "    Load " TP_DIR "/tp_a.so\n"
      << "    load " TP_DIR "/tp_trans.so\n"
      << "    Load " TP_DIR "/tp_b.so\n";
    // Closing writes out the buffered text before the loader opens the file.
    f.close();
    // Copied to the heap because dir ends with this function while conf lives on.
    conf.serverconf = strdup(dir.c_str());
    conf.conf_plugin_load = strdup("plugins.load");
    conf.conf_plugins = strdup("plugins");
    conf.transport_layer = strdup(transport);

    zv_plugin_init();
    // The tests that expect the process to exit load without capture, since they need the messages
    // on standard error.
    if (!capture) {
        zv_plugin_read_config();
        return;
    }
    testing::internal::CaptureStdout();
    zv_plugin_read_config();
    load_output = testing::internal::GetCapturedStdout();
}

static std::vector<std::string> registered()
{
    std::vector<std::string> r;
    struct zv_list *head;
    zv_list_foreach(head, config->plugins) {
        r.push_back(zv_list_entry(head, struct plugin, _head)->shortname);
    }
    return r;
}

// Compares the exact short name and gives null when no such plug-in was registered.
static struct plugin *find_plugin(const std::string &name)
{
    struct zv_list *head;
    zv_list_foreach(head, config->plugins) {
        struct plugin *p = zv_list_entry(head, struct plugin, _head);
        if (name == p->shortname) {
            return p;
        }
    }
    return nullptr;
}

class Plugins : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture, so PluginEvents inherits it and loads the
    // plug-ins again.
    static void SetUpTestSuite()
    {
        calls.clear();
        load_plugins("tptrans");
    }
    void SetUp() override
    {
        // config is global, and other tests set it to null when they finish.
        config = &conf;
        calls.clear();
        answers.clear();
    }
};

TEST_F(Plugins, LoadingAndRegistrationOrder)
{
    // b comes last, so its place follows its Load line and not the earlier Preload. The libraries
    // without information, without a version or with a failing init are absent.
    EXPECT_EQ(registered(), (std::vector<std::string>{ "a", "tptrans", "b" }));

    std::string broken = std::string(tmpdir) + "/broken.so";
    EXPECT_NE(load_output.find("dlopen() " + broken), std::string::npos) << load_output;
    EXPECT_NE(load_output.find("Invalid plugin '" + broken + "'"), std::string::npos);
    EXPECT_NE(load_output.find("Plugin '" TP_DIR "/tp_noinfo.so' is not registering properly"),
              std::string::npos);
    EXPECT_NE(load_output.find("Plugin error: " TP_DIR "/tp_noinfo.so"), std::string::npos);

    struct plugin *t = find_plugin("tptrans");
    ASSERT_NE(t, nullptr);
    // The global points into the registered plug-in itself, not at a copy of its operations.
    EXPECT_EQ(plg_netiomap, &t->net_io);
    EXPECT_EQ(config->transport_layer_plugin, t);
    EXPECT_NE(t->net_io.server, nullptr);
    /* a transport without the later, optional operations is taken */
    EXPECT_EQ(t->net_io.want, nullptr);
    EXPECT_EQ(t->net_io.flush, nullptr);
    EXPECT_EQ(t->net_io.writev_more, nullptr);
    EXPECT_EQ(t->stage_10 != nullptr, true);    /* exported even without the hook bit */

    /* The plug-in's own folder is handed to init with a trailing slash. */
    EXPECT_EQ(std::string(find_plugin("a")->path), TP_DIR "/tp_a.so");
}

TEST_F(Plugins, RefusedPluginsNeverRun)
{
    for (int sock : { 5, 6 }) {
        zv_plugin_stage_run(ZV_HOOK_STAGE_10, sock, nullptr, nullptr, nullptr);
    }
    // The exact list, for two runs, rules out the refused plug-ins and also tptrans, which exports
    // this stage but does not ask for the hook.
    EXPECT_EQ(calls_of("stage_10"), (std::vector<std::string>{ "a", "b", "a", "b" }));
}

TEST_F(Plugins, ApiTableSlots)
{
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->config, config);
    EXPECT_EQ(api->plugins, config->plugins);
    EXPECT_EQ((void *) api->socket_close, (void *) zv_socket_close);
    EXPECT_EQ((void *) api->kernel_features_print, (void *) zv_kernel_features_print);
    EXPECT_EQ((void *) api->http_request_error, (void *) zv_request_error);
    /* Every slot but the worker list (filled once the workers exist) is set. */
    void **slot = (void **) api;
    // Reads the table as an array of pointers, so it relies on each member being one pointer wide.
    // A member added to the table changes the count 79, and one added before the worker list also
    // moves index 16. Messages count slots from 1.
    for (int i = 0; i < 79; i++) {
        if (i != 16) {
            EXPECT_NE(slot[i], nullptr) << "slot " << i + 1;
        }
    }
}

TEST_F(Plugins, Stage10And50)
{
    // a declines by default, so b is reached and its refusal becomes the result. Once a refuses as
    // well, the stage ends there and b is not asked.
    answers["b:stage_10"] = ZV_PLUGIN_RET_CLOSE_CONNECTION;
    EXPECT_EQ(zv_plugin_stage_run(ZV_HOOK_STAGE_10, 3, nullptr, nullptr, nullptr), 300);
    answers["a:stage_10"] = ZV_PLUGIN_RET_CLOSE_CONNECTION;
    calls.clear();
    EXPECT_EQ(zv_plugin_stage_run(ZV_HOOK_STAGE_10, 3, nullptr, nullptr, nullptr), 300);
    EXPECT_EQ(calls_of("stage_10"), std::vector<std::string>{ "a" });

    // Continue ends stage 50 at the first plug-in: the result is 100 and b is not asked.
    answers["a:stage_50"] = ZV_PLUGIN_RET_CONTINUE;
    calls.clear();
    EXPECT_EQ(zv_plugin_stage_run(ZV_HOOK_STAGE_50, 3, nullptr, nullptr, nullptr), 100);
    EXPECT_EQ(calls_of("stage_50"), std::vector<std::string>{ "a" });
}

TEST_F(Plugins, Stage30And40)
{
    auto *sr = (struct session_request *) calloc(1, sizeof(struct session_request));
    // Stage 30 believes a plug-in that says it answered only when headers were sent; the first of
    // the failed cases below shows the other outcome.
    sr->headers.sent = 1;

    /* The first declines, the second answered: 200. */
    answers["b:stage_30"] = ZV_PLUGIN_RET_DONE;
    EXPECT_EQ(zv_plugin_stage_run(ZV_HOOK_STAGE_30, 3, nullptr, nullptr, sr), 200);
    EXPECT_EQ(calls_of("stage_30"), (std::vector<std::string>{ "a", "b" }));

    // b would still answer with done; the result 100 shows that a's answer ended the stage first.
    answers["a:stage_30"] = ZV_PLUGIN_RET_CONTINUE;
    EXPECT_EQ(zv_plugin_stage_run(ZV_HOOK_STAGE_30, 3, nullptr, nullptr, sr), 100);

    /* Stage 40: results ignored, everyone runs. */
    answers["a:stage_40"] = ZV_PLUGIN_RET_CLOSE_CONNECTION;
    calls.clear();
    EXPECT_EQ(zv_plugin_stage_run(ZV_HOOK_STAGE_40, 3, nullptr, nullptr, sr), -1);
    EXPECT_EQ(calls_of("stage_40"), (std::vector<std::string>{ "a", "b" }));

    /* 200 without headers sent, or an unknown code: the server goes on,
     * that connection ends after a 500 (or after what was sent). */
    struct {
        int answer, sent, result;
        const char *log;
    } failed[] = {
        {ZV_PLUGIN_RET_DONE, 0, ZV_PLUGIN_RET_CLOSE_CONNECTION, "says it answered"},
        {0, 0, ZV_PLUGIN_RET_CLOSE_CONNECTION, "Plugin 'a' returns invalid value 0"},
        {12345, 1, ZV_PLUGIN_RET_DONE, "Plugin 'a' returns invalid value 12345"},
    };
    for (auto &f : failed) {
        SCOPED_TRACE(f.answer);
        // Wipes the status and close_now left by the case before; keep_alive then starts at 1 so
        // that its change to 0 can be seen.
        memset(sr, 0, sizeof(*sr));
        sr->keep_alive = 1;
        sr->headers.sent = f.sent;
        answers["a:stage_30"] = f.answer;
        testing::internal::CaptureStdout();
        EXPECT_EQ(zv_plugin_stage_run(ZV_HOOK_STAGE_30, 3, nullptr, nullptr, sr), f.result);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(f.log), std::string::npos) << out;
        EXPECT_EQ(sr->keep_alive, 0);
        EXPECT_EQ(sr->close_now, 1);
        // The 500 is expected only while nothing was sent; after sent headers the client already
        // has a status.
        if (!f.sent) {
            EXPECT_EQ(sr->headers.status, 500);
        }
    }
    free(sr);
}

TEST(PluginTransport, NameMustMatchCase)
{
    // The statement runs in a child process, so neither the exit nor the new configuration reaches
    // the other tests. gtest matches the text against standard error only, which is why the child
    // sends its standard output there.
    EXPECT_EXIT({
        dup2(2, 1);
        load_plugins("TPTRANS", false);
        fprintf(stderr, "still running\n");
    }, testing::ExitedWithCode(1), "TransportLayer 'TPTRANS' not found");
}

TEST(PluginLoad, MissingFileEndsStartupNamingTheLine)
{
    char dir[] = "/tmp/zv-plugin-missing-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string load = std::string(dir) + "/plugins.load";
    std::ofstream(load) << "[PLUGINS]\n    Load " TP_DIR "/tp_trans.so\n"
                           "    Load /nonexistent/missing.so\n";
    EXPECT_EXIT({
        dup2(2, 1);
        conf = {};
        conf.plugins = new zv_list;
        zv_list_init(conf.plugins);
        conf.serverconf = dir;
        conf.conf_plugin_load = (char *) "plugins.load";
        conf.conf_plugins = (char *) "plugins";
        conf.transport_layer = (char *) "tptrans";
        config = &conf;
        zv_plugin_init();
        zv_plugin_read_config();
        fprintf(stderr, "still running\n");
    }, testing::ExitedWithCode(1), "File " + load + ".*Error in line 3: "
       "Load /nonexistent/missing.so: No such file or directory");
    // The child ended through exit inside the loader, so the parent removes the files.
    unlink(load.c_str());
    rmdir(dir);
}

static int tp_entry(void) { return 0; }
static int tp_init_entry(struct plugin_api **, char *) { return 0; }

TEST(PluginTransport, WithoutShortNameNeverChosen)
{
    // Registers a plug-in that has a name, version, hooks and both entry points but no shortname,
    // and offers copied transport operations. The child exits with 0 when the transport chosen by
    // the load is still in place, and with 2 when the new one took over.
    EXPECT_EXIT({
        load_plugins("tptrans", false);
        struct plugin_network_io *chosen = plg_netiomap;
        auto *p = (struct plugin *) zv_mem_malloc_z(sizeof(struct plugin));
        p->name = "nameless";
        p->version = "1";
        p->hooks = ZV_HOOK_NETWORK_IO;
        p->init = tp_init_entry;
        p->exit = tp_entry;
        p->net_io = *chosen;
        zv_plugin_register(p);
        exit(plg_netiomap == chosen ? 0 : 2);
    }, testing::ExitedWithCode(0), "");
}

/* The event dispatch and the connection handlers on a worker with one
 * registered client. */
class PluginEvents : public Plugins {
protected:
    struct sched_list_node node = {};
    std::vector<struct sched_connection> slots;
    int fd = -1, peer = -1;

    void SetUp() override
    {
        // The override replaces the base version, so config and the recorded calls are reset only
        // through this call.
        Plugins::SetUp();
        node.epoll_fd = zv_epoll_create();
        node.server_fd = -1;
        zv_list_init(&node.busy_queue);
        zv_list_init(&node.av_queue);
        zv_list_init(&node.incoming_queue);
        // Sized before the loop links the slots: the lists point into the vector's elements, and a
        // later resize could move them.
        slots.resize(4);
        for (auto &s : slots) {
            s = {};
            s.socket = -1;
            s.status = ZV_SCHEDULER_CONN_AVAILABLE;
            zv_list_add(&s._head, &node.av_queue);
        }
        cs_incomplete = new zv_list;
        zv_list_init(cs_incomplete);
        zv_epoll_state_k = {};
        zv_epoll_state_init();
        zv_plugin_event_init_list();
        // The connection handlers find their worker through this thread-specific value, so the
        // test thread plays the worker. TearDown clears it before node is destroyed.
        pthread_setspecific(worker_sched_node, &node);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd = sv[0];
        peer = sv[1];
        // Hands the socket to the worker without creating a connection yet; the first zv_conn_read
        // does that. The calls made during set-up are dropped afterwards.
        ASSERT_EQ(zv_sched_add_client_reuseport(fd, &node), 0);
        calls.clear();
    }
    void TearDown() override
    {
        pthread_setspecific(worker_sched_node, nullptr);
        close(peer);
        close(node.epoll_fd);
    }
};

TEST_F(PluginEvents, NobodyAnswers)
{
    EXPECT_EQ(zv_plugin_event_read(fd), ZV_PLUGIN_RET_EVENT_DEFAULT);
    EXPECT_EQ(zv_plugin_event_write(fd), 100);
    EXPECT_EQ(zv_plugin_event_close(fd), 100);
    EXPECT_EQ(zv_plugin_event_timeout(fd), 100);
    EXPECT_EQ(zv_plugin_event_error(fd), 100);
    // The transport takes part in events as well, between a and b, in registration order.
    EXPECT_EQ(calls_of("event_read"), (std::vector<std::string>{ "a", "tptrans", "b" }));
    /* Read and write of a descriptor the loop does not know. */
    EXPECT_EQ(zv_plugin_event_read(777), -1);
    EXPECT_EQ(zv_plugin_event_write(777), -1);
}

TEST_F(PluginEvents, ReturnValueChecks)
{
    // An answer that is not allowed is reported but still returned unchanged, and it ends the
    // chain: b is not asked.
    answers["tptrans:event_read"] = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zv_plugin_event_read(fd), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[read] Not allowed return value 0"), std::string::npos) << out;
    EXPECT_EQ(calls_of("event_read"), (std::vector<std::string>{ "a", "tptrans" }));

    static const int legal[] = { -300, -400, -500, -600 };
    for (int v : legal) {
        EXPECT_EQ(zv_plugin_event_check_return("x", v), 0);
    }
    testing::internal::CaptureStdout();
    // 100 is what the dispatch returns when each plug-in passes; a plug-in may not give it as its
    // own answer.
    EXPECT_EQ(zv_plugin_event_check_return("x", 100), -1);
    testing::internal::GetCapturedStdout();
}

TEST_F(PluginEvents, OwnedSocketGoesToItsHandler)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    struct plugin *b = find_plugin("b");
    // Records b as the handler of this socket, so events on it bypass the other plug-ins.
    ASSERT_EQ(zv_plugin_event_add(sv[0], ZV_EPOLL_READ, b, ZV_EPOLL_LEVEL_TRIGGERED), 0);
    ASSERT_NE(zv_plugin_event_get(sv[0]), nullptr);

    // A trap: if a were asked first, its answer would end the chain and b would not appear in the
    // calls.
    answers["a:event_read"] = ZV_PLUGIN_RET_EVENT_OWNED;
    answers["b:event_read"] = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zv_plugin_event_read(sv[0]), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls_of("event_read"), std::vector<std::string>{ "b" });
    EXPECT_NE(out.find("[read|handled_by] Not allowed return value 0"), std::string::npos) << out;

    // Removes the plug-in's record and the event loop's entry together; a second removal finds
    // nothing and fails.
    EXPECT_EQ(zv_plugin_event_del(sv[0]), 0);
    EXPECT_EQ(zv_plugin_event_get(sv[0]), nullptr);
    EXPECT_EQ(zv_epoll_state_get(sv[0]), nullptr);
    EXPECT_EQ(zv_plugin_event_del(sv[0]), -1);
    EXPECT_EQ(zv_plugin_event_del(0), -1);

    /* A socket the loop refuses gets no record either. */
    const int not_open = 9999;
    EXPECT_EQ(zv_plugin_event_add(not_open, ZV_EPOLL_READ, b, ZV_EPOLL_LEVEL_TRIGGERED), -1);
    EXPECT_EQ(zv_plugin_event_get(not_open), nullptr);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(PluginEvents, HandlersFollowTheHooks)
{
    /* -400 on read: the core leaves the socket alone. */
    answers["a:event_read"] = ZV_PLUGIN_RET_EVENT_OWNED;
    // No connection is created for an owned socket, so the core has nothing to close or time out.
    EXPECT_EQ(zv_conn_read(fd), 100);
    EXPECT_EQ(zv_sched_get_connection(&node, fd), nullptr);
    answers["a:event_read"] = ZV_PLUGIN_RET_EVENT_CLOSE;
    EXPECT_EQ(zv_conn_read(fd), -1);
    answers.clear();

    /* A stage-10 refusal closes the new socket before anything is read. */
    answers["b:stage_10"] = ZV_PLUGIN_RET_CLOSE_CONNECTION;
    calls.clear();
    EXPECT_EQ(zv_conn_read(fd), -1);
    EXPECT_EQ(zv_sched_get_connection(&node, fd), nullptr);
    // The event hooks run before the connection is registered and stage 10 is asked, so a, tptrans
    // and b were each asked once.
    EXPECT_TRUE(calls_of("event_read").size() == 3);
    /* Counted in when given to the worker, counted out when refused. */
    EXPECT_EQ(node.accepted_connections, 1u);
    EXPECT_EQ(node.closed_connections, 1u);
    EXPECT_EQ(zv_sched_active(&node), 0u);
    EXPECT_EQ(slots.size(), 4u);
    EXPECT_FALSE(zv_list_is_empty(&node.av_queue));
    // The exact list also shows that no event_close hook ran, since calls_of would have matched it
    // too.
    EXPECT_EQ(calls_of("close"), std::vector<std::string>{ "tptrans" });
    char c;
    EXPECT_EQ(read(peer, &c, 1), 0);        /* closed by the server side */

    /* The loop then asks to close the refused socket; its number may by now
     * belong to a new client in this worker's set, which must stay there,
     * and no plug-in hears of a close. */
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The system usually hands out the number just freed. If it did not, dup2 puts the new socket
    // on the old number; if it did, closing sv[0] would close the socket under test.
    if (sv[0] != fd) {
        ASSERT_EQ(dup2(sv[0], fd), fd);
        close(sv[0]);
    }
    ASSERT_EQ(zv_sched_add_client_reuseport(fd, &node), 0);
    calls.clear();
    EXPECT_EQ(zv_conn_close(fd, ZV_EP_SOCKET_CLOSED), 0);
    EXPECT_TRUE(calls_of("event_close").empty());
    EXPECT_TRUE(calls_of("close").empty());
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    // The modify call succeeds only for a member of the set, so the new client was not removed by
    // the late close.
    EXPECT_EQ(epoll_ctl(node.epoll_fd, EPOLL_CTL_MOD, fd, &ev), 0);   /* still in the set */
    close(fd);
    close(sv[1]);
}

TEST_F(PluginEvents, CloseReasons)
{
    answers.clear();
    // With default answers the read registers the connection, which the close needs in order to
    // have something to report.
    EXPECT_EQ(zv_conn_read(fd), 0);          /* registers */
    ASSERT_NE(zv_sched_get_connection(&node, fd), nullptr);
    calls.clear();
    EXPECT_EQ(zv_conn_close(fd, ZV_EP_SOCKET_TIMEOUT), 0);
    EXPECT_EQ(calls_of("event_timeout").size(), 3u);
    EXPECT_EQ(calls_of("stage_50"), (std::vector<std::string>{ "a", "b" }));
    EXPECT_EQ(zv_sched_get_connection(&node, fd), nullptr);

    calls.clear();
    // The connection is already gone and 7 is none of the named reasons used here: the call still
    // returns 0, but no event hook is asked.
    EXPECT_EQ(zv_conn_close(fd, 7), 0);
    EXPECT_TRUE(calls_of("event_timeout").empty());
    EXPECT_TRUE(calls_of("event_close").empty());
    EXPECT_TRUE(calls_of("event_error").empty());
}
