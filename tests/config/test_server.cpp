/* The server settings of the SERVER section, the virtual hosts of the sites
 * directory and the MIME table, read from scratch configuration
 * directories. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "conf_helpers.h"
#include "zv_config.h"
#include "zv_mimetype.h"
#include "zv_plugin.h"
#include "zv_vhost.h"

/* The configuration, its hosts and MIME types, and the per-thread descriptor
 * tables live for the whole process by design, and every test builds them
 * afresh; in sanitizer builds they are not leaks. */
extern "C" const char *__asan_default_options()
{
    // The AddressSanitizer runtime calls this hook at start-up. Only leak detection is switched
    // off; its other memory checks still run.
    return "detect_leaks=0";
}

namespace {

// The baseline that write_main copies and changes. Being a map, it is written in sorted key order,
// so the order here says nothing about line numbers in the file.
const std::map<std::string, std::string> default_keys = {
    {"Listen", "127.0.0.1"}, {"Port", "2001"}, {"Workers", "2"}, {"Timeout", "15"},
    {"KeepAlive", "on"}, {"MaxKeepAliveRequest", "50"}, {"KeepAliveTimeout", "15"},
    {"Indexfile", "index.html index.htm"}, {"HideVersion", "off"}, {"Resume", "on"},
    {"MaxRequestSize", "32"}, {"SymLink", "off"}, {"TransportLayer", "tcp"},
    {"FDT", "on"},
};

/* A configuration directory: main file, default host and MIME file. */
class ConfDir : public ::testing::Test {
protected:
    std::string dir;
    // Has to be an existing directory before start-up, which otherwise ends with an error naming
    // the DocumentRoot.
    std::string docroot;

    // Lays down a complete, valid configuration, so a test needs to change only the part it
    // checks. Nothing is started here: each test calls zv_config_start_configure, or start() in a
    // death test, once its files are ready.
    void SetUp() override
    {
        dir = make_tmpdir();
        docroot = dir + "/www";
        mkdir(docroot.c_str(), 0755);
        mkdir((dir + "/sites").c_str(), 0755);
        write_site("default", "[HOST]\n    Servername localhost 127.0.0.1\n"
                              "    DocumentRoot " + docroot + "\n");
        write_file(dir + "/zorval.mime", "[MIMETYPES]\n    html text/html\n    css text/css\n");
        write_main({});
        fresh_config(dir);
    }
    void TearDown() override { rm_tree(dir); }

    /* The main file from the default keys; a value "-" leaves a key out. */
    void write_main(const std::map<std::string, std::string> &changes)
    {
        // Working on a copy means that each call begins from the defaults again and keeps no
        // change from an earlier call.
        std::map<std::string, std::string> keys = default_keys;
        for (auto &kv : changes) {
            keys[kv.first] = kv.second;
        }
        std::string text = "[SERVER]\n";
        for (auto &kv : keys) {
            if (kv.second != "-") {
                text += "    " + kv.first + " " + kv.second + "\n";
            }
        }
        write_file(dir + "/zorval.conf", text);
    }

    // Writing to an existing name replaces that site, which is how tests change the default host.
    void write_site(const std::string &name, const std::string &text)
    {
        write_file(dir + "/sites/" + name, text);
    }

    std::string main_path() { return dir + "/zorval.conf"; }

    /* The server's output of a fatal start, matched in a death test. */
    static void start() { ZV_STDOUT_TO_STDERR(); zv_config_start_configure(); }
};

/* Keys refused with the invalid-value message, naming the key. */
struct RefusedKey {
    const char *key;
    // The text is written as it stands, so a number out of range or a word in place of a number
    // reaches the reader unchanged.
    const char *value;      /* "-": key left out */
};

// Lets a failure show the key and its value instead of the bytes of two pointers.
void PrintTo(const RefusedKey &k, std::ostream *os)
{
    *os << k.key << " " << k.value;
}

class ConfRefusedKeys : public ConfDir, public ::testing::WithParamInterface<RefusedKey> {};

// The refusal happens in the child process of the death test, so the parent's configuration stays
// as SetUp left it.
TEST_P(ConfRefusedKeys, EndStartupNamingTheKey)
{
    write_main({{GetParam().key, GetParam().value}});
    std::string msg = std::string("Error in ") + GetParam().key + " variable under " +
                      main_path() + ", has an invalid value";
    EXPECT_EXIT(start(), testing::ExitedWithCode(1), msg);
}

// The huge values would look different after a cut to 32 bits: 4294967311 is 2^32 + 15 and would
// become the valid timeout 15, while 4294967296 would become 0. MaxRequestSize is multiplied by
// 1024, so 3000000 would give 3072000000, more than a signed 32-bit integer holds.
INSTANTIATE_TEST_SUITE_P(Conf, ConfRefusedKeys, testing::Values(
    RefusedKey{"Port", "1"}, RefusedKey{"Port", "65535"}, RefusedKey{"Port", "-"},
    RefusedKey{"Port", "http"},
    RefusedKey{"Workers", "40000"},
    RefusedKey{"Timeout", "0"}, RefusedKey{"Timeout", "-"},
    RefusedKey{"Timeout", "4294967311"},
    RefusedKey{"KeepAlive", "yes"},
    RefusedKey{"MaxKeepAliveRequest", "0"}, RefusedKey{"MaxKeepAliveRequest", "-"},
    RefusedKey{"MaxKeepAliveRequest", "4294967296"},
    RefusedKey{"KeepAliveTimeout", "0"}, RefusedKey{"KeepAliveTimeout", "-"},
    RefusedKey{"KeepAliveTimeout", "4294967296"},
    RefusedKey{"HideVersion", "maybe"}, RefusedKey{"Resume", "1"},
    RefusedKey{"MaxRequestSize", "0"}, RefusedKey{"MaxRequestSize", "-"},
    RefusedKey{"MaxRequestSize", "3000000"},
    RefusedKey{"SymLink", "true"}),
    [](const testing::TestParamInfo<RefusedKey> &i) {
        // Test names may hold only letters, digits and underscores, so other characters are
        // replaced. The lone "-" turns into "_" and is then spelled "absent", giving names such as
        // Port_absent.
        std::string v = i.param.value;
        for (char &c : v) {
            if (!isalnum((unsigned char) c)) {
                c = '_';
            }
        }
        return std::string(i.param.key) + "_" + (v == "_" ? "absent" : v);
    });

TEST_F(ConfDir, DefaultsAndValuesRead)
{
    zv_config_start_configure();
    EXPECT_STREQ(config->listen_addr, "127.0.0.1");
    EXPECT_EQ(config->serverport, 2001);
    EXPECT_EQ(config->workers, 2);
    EXPECT_GT(config->worker_capacity, 0);
    // The total load is the capacity of one worker times the number of workers, here 2. The
    // capacity depends on the machine, so it is only required to be positive.
    EXPECT_EQ(config->max_load, 2 * config->worker_capacity);
    EXPECT_EQ(config->timeout, 15);
    EXPECT_EQ(config->keep_alive, 1);
    EXPECT_EQ(config->max_keep_alive_request, 50);
    EXPECT_EQ(config->keep_alive_timeout, 15);
    // The key counts units of 1024 bytes: 32 * 1024 = 32768.
    EXPECT_EQ(config->max_request_size, 32768);
    EXPECT_EQ(config->resume, 1);
    EXPECT_EQ(config->symlink, 0);
    EXPECT_EQ(config->fdt, 1);
    EXPECT_EQ(config->standard_port, 80);
    EXPECT_STREQ(config->transport_layer, "tcp");
    EXPECT_STREQ(config->transport, "http");
    // The stored type already carries its line end, so code that appends it to a header must not
    // add another.
    EXPECT_STREQ(config->default_mimetype, "text/plain\r\n");
    EXPECT_STREQ(config->serverconf, dir.c_str());
    // Optional keys missing from the file leave their strings null, and readers of these fields
    // have to allow for that.
    EXPECT_EQ(config->pid_file_path, nullptr);
    EXPECT_EQ(config->user, nullptr);
    ASSERT_NE(config->index_files, nullptr);
    // The length leaves out the terminating zero: "index.html" has 10 characters.
    EXPECT_EQ(zv_list_entry(config->index_files->next, struct zv_string_line, _head)->len, 10);
    EXPECT_EQ(std::string(config->server_signature.data, config->server_signature.len),
              "Zorval/1.5.4 (Linux)");
    ASSERT_NE(config->config, nullptr);
    EXPECT_EQ(config->nhosts, 1);
    EXPECT_TRUE(zv_list_is_empty(config->plugins));
}

// Each case starts the configuration afresh with a few keys changed, then looks at the fields
// those keys set.
TEST_F(ConfDir, KeyRules)
{
    struct Case {
        std::map<std::string, std::string> keys;
        // Runs after start-up and reads the global config at that moment, so it sees the
        // configuration of its own case.
        std::function<void()> check;
    };
    /* One worker per CPU the server may run on: its affinity (taskset)
     * and its cgroup's quota, not every online CPU. */
    const int cpus = zv_config_usable_cpus();
    // Some rules are easy to miss. A negative MaxKeepAliveRequest is kept although 0 is refused, a
    // switch left out counts as off, and a bad FDT value is stored as -1 where a bad KeepAlive
    // ends start-up.
    std::vector<Case> cases = {
        {{{"Port", "2"}}, [] { EXPECT_EQ(config->serverport, 2); }},
        {{{"Port", "65534"}}, [] { EXPECT_EQ(config->serverport, 65534); }},
        {{{"Workers", "0"}}, [cpus] { EXPECT_EQ(config->workers, cpus); }},
        {{{"Workers", "-"}}, [cpus] { EXPECT_EQ(config->workers, cpus); }},
        {{{"MaxRequestSize", "1"}}, [] { EXPECT_EQ(config->max_request_size, 1024); }},
        {{{"MaxKeepAliveRequest", "-5"}}, [] { EXPECT_EQ(config->max_keep_alive_request, -5); }},
        {{{"KeepAlive", "-"}, {"Resume", "-"}, {"SymLink", "-"}, {"HideVersion", "-"}},
         [] {
             EXPECT_EQ(config->keep_alive, 0);
             EXPECT_EQ(config->resume, 0);
             EXPECT_EQ(config->symlink, 0);
             EXPECT_EQ(config->hideversion, 0);
         }},
        {{{"Listen", "-"}}, [] { EXPECT_STREQ(config->listen_addr, "0.0.0.0"); }},
        {{{"HideVersion", "on"}}, [] {
             EXPECT_EQ(std::string(config->server_signature.data, config->server_signature.len),
                       "Zorval Server");
         }},
        {{{"DefaultMimeType", "text/html"}}, [] {
             EXPECT_STREQ(config->default_mimetype, "text/html\r\n");
             EXPECT_STREQ(mimetype_default->type.data, "text/html\r\n");
         }},
        {{{"FDT", "maybe"}}, [] { EXPECT_EQ(config->fdt, -1); }},
        {{{"FDT", "-"}}, [] { EXPECT_EQ(config->fdt, 0); }},
        {{{"PidFile", "/run/z.pid"}, {"User", "nobody"}, {"UserDir", "public_html"}}, [] {
             EXPECT_STREQ(config->pid_file_path, "/run/z.pid");
             EXPECT_STREQ(config->user, "nobody");
             EXPECT_STREQ(config->user_dir, "public_html");
         }},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        write_main(cases[i].keys);
        // Needed before each start because a worker count already set wins over the file. Without
        // it the 2 workers of the first cases would still stand when "Workers 0" expects the
        // usable CPUs.
        fresh_config(dir);
        zv_config_start_configure();
        cases[i].check();
    }
}

// Narrows the process to one CPU and expects "Workers 0" to yield a single worker, however many
// CPUs the machine has.
TEST_F(ConfDir, WorkersFollowTheCpuAffinity)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    int online = (int) sysconf(_SC_NPROCESSORS_ONLN);
    // A cgroup quota can lower the usable number below the affinity count, so the two need not be
    // equal.
    EXPECT_LE(zv_config_usable_cpus(), CPU_COUNT(&all));
    EXPECT_LE(CPU_COUNT(&all), online);

    /* pinned to one CPU, as under taskset -c N */
    int first = 0;
    // CPU 0 may be outside the permitted set, so the first permitted one is searched for. The loop
    // ends because a running process has at least one CPU in its affinity.
    while (!CPU_ISSET(first, &all)) {
        first++;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    write_main({{"Workers", "0"}});
    fresh_config(dir);
    zv_config_start_configure();
    int workers = config->workers;
    // The full affinity is put back before the result is checked, so later tests in this process
    // are not left on one CPU.
    sched_setaffinity(0, sizeof(all), &all);
    EXPECT_EQ(workers, 1);
}

// A count set before the file is read takes precedence: 3 stays and the file's 7 is ignored.
TEST_F(ConfDir, WorkersFromStartupAreKept)
{
    config->workers = 3;
    write_main({{"Workers", "7"}});
    zv_config_start_configure();
    EXPECT_EQ(config->workers, 3);
}

TEST_F(ConfDir, KernelFeaturesSetCorkingAndSchedulerMode)
{
    // Both settings are derived from these bits during start-up, so the bits have to be set first.
    // With 4 and 2 present manual corking is off and the scheduler mode is 1; with 1 alone, below,
    // both results are reversed.
    config->kernel_features = 4 | 2;
    zv_config_start_configure();
    EXPECT_EQ(config->manual_tcp_cork, 0);
    EXPECT_EQ(config->scheduler_mode, 1);

    fresh_config(dir);
    config->kernel_features = 1;
    zv_config_start_configure();
    EXPECT_EQ(config->manual_tcp_cork, 1);
    EXPECT_EQ(config->scheduler_mode, 0);
}

// Each start() runs in a child process, so the parent never gets a half-read configuration and can
// go on to the next fault.
TEST_F(ConfDir, FatalStartupErrors)
{
    write_file(main_path(), "[OTHER]\n    Port 2001\n");
    EXPECT_EXIT(start(), testing::ExitedWithCode(1), "ERROR: No 'SERVER' section defined");

    unlink(main_path().c_str());
    EXPECT_EXIT(start(), testing::ExitedWithCode(1), "Cannot read 'zorval.conf'");

    // Points the configuration at a directory that does not exist, which is reported before any
    // file in it is looked for.
    fresh_config(dir + "/nowhere");
    EXPECT_EXIT(start(), testing::ExitedWithCode(1),
                "ERROR: Cannot find/open '" + dir + "/nowhere'");
}

// The open flags are checked only after zv_config_sanity_check, which has to follow the start
// because it works on the finished configuration.
TEST_F(ConfDir, SanityCheckAddsNoAtime)
{
    zv_config_start_configure();
    zv_config_sanity_check();
    /* The test owns the directory, so O_NOATIME is allowed. */
    EXPECT_TRUE(config->open_flags & O_NOATIME);
    EXPECT_TRUE(config->open_flags & O_NONBLOCK);
}

TEST_F(ConfDir, StartupBanner)
{
    zv_config_start_configure();
    // The banner needs only the short name of the transport, so a zeroed local plugin stands in
    // for a loaded one.
    struct plugin tcp = {};
    tcp.shortname = "tcp";
    config->transport_layer_plugin = &tcp;
    // A fixed capacity makes the thread line predictable: 2 workers * 100 connections = 200 in
    // total.
    config->worker_capacity = 100;
    testing::internal::CaptureStdout();
    zv_details();
    std::string out = testing::internal::GetCapturedStdout();
    /* Standard output is no terminal here: the marker has no escapes. */
    const std::string mark = "[+] ";
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    EXPECT_NE(out.find(mark + "zorval " ZV_VERSION "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(mark + "Process ID is " + std::to_string(getpid()) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(mark + "Server socket listening on Port 2001\n"), std::string::npos) << out;
    EXPECT_NE(out.find(mark + "2 threads, 100 client connections per thread, total 200\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find(mark + "Transport layer by tcp in http mode\n"), std::string::npos) << out;
    // The plugin is a local variable, so the global configuration must not keep its address after
    // the test returns.
    config->transport_layer_plugin = nullptr;
}

/* ---- virtual hosts ---- */

std::vector<std::string> host_files()
{
    std::vector<std::string> out;
    struct zv_list *curr;
    zv_list_foreach(curr, &config->hosts) {
        std::string f = zv_list_entry(curr, struct host, _head)->file;
        // The host stores the full path of its file; cutting after the last slash leaves the bare
        // name, independent of the scratch directory.
        out.push_back(f.substr(f.rfind('/') + 1));
    }
    return out;
}

// The default host heads the list wherever the directory walk meets its file. Names that begin
// with a dot or end in "~" are skipped, and so is "DEFAULT", since the comparison with the
// default's name ignores letter case.
TEST_F(ConfDir, SitesWalkDefaultFirstHiddenAndBackupsSkipped)
{
    std::string host = "[HOST]\n    Servername example.com\n    DocumentRoot " + docroot + "\n";
    write_site("a", host);
    write_site("b~", host);
    write_site(".hidden", host);
    write_site("DEFAULT", host);
    // A directory among the sites is reported but does not stop start-up, and the hosts around it
    // still load.
    mkdir((dir + "/sites/folder").c_str(), 0755);
    testing::internal::CaptureStdout();
    zv_config_start_configure();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Invalid config file " + dir + "/sites/folder"), std::string::npos) << out;
    EXPECT_EQ(host_files(), (std::vector<std::string>{"default", "a"}));
    EXPECT_EQ(config->nhosts, 2);
}

TEST_F(ConfDir, HostNamesSignaturesAndLookup)
{
    // The third name is 64 characters long, which is over the limit; it is left out while the host
    // keeps its other two names.
    write_site("a", "[HOST]\n    Servername Example.COM www.example.com " +
                        std::string(64, 'n') + "\n"
                        "    DocumentRoot " + docroot + "\n"
                        "    Redirect http://elsewhere/\n");
    write_main({{"HideVersion", "on"}});
    zv_config_start_configure();

    struct host *h = nullptr;
    struct host_alias *a = nullptr;
    // Names are passed as a pointer with a length, as they would stand inside a request, so no
    // terminating zero is relied on.
    zv_ptr_t name = {(char *) "example.com", 11};
    ASSERT_EQ(zv_vhost_get(name, &h, &a), 0);
    EXPECT_STREQ(a->name, "example.com");
    EXPECT_EQ(a->len, 11);
    EXPECT_EQ(std::string(h->redirect.data, h->redirect.len), "http://elsewhere/");
    EXPECT_STREQ(h->host_signature, "Zorval");
    EXPECT_EQ(std::string(h->header_host_signature.data, h->header_host_signature.len),
              "Server: Zorval");
    EXPECT_EQ(std::string(h->documentroot.data, h->documentroot.len), docroot);

    /* Names are stored lower-cased and compared as they are; the
     * 64-character name was skipped. */
    size_t names = 0;
    struct zv_list *curr;
    zv_list_foreach(curr, &h->server_names) {
        names++;
    }
    EXPECT_EQ(names, 2u);
    zv_ptr_t upper = {(char *) "EXAMPLE.COM", 11};
    // Lookup does not fold letter case, so a caller has to lower-case the name it was given before
    // asking.
    EXPECT_EQ(zv_vhost_get(upper, &h, &a), -1);
    zv_ptr_t prefix = {(char *) "example.co", 10};
    // The lengths have to agree as well: "example.co" is the beginning of a stored name but no
    // match.
    EXPECT_EQ(zv_vhost_get(prefix, &h, &a), -1);

    // The default host is first in the list, so it is the entry after the list head. It has no
    // Redirect key, which shows as a null pointer with length 0.
    struct host *def = zv_list_entry(config->hosts.next, struct host, _head);
    EXPECT_EQ(def->redirect.data, nullptr);
    EXPECT_EQ(def->redirect.len, 0u);
}

TEST_F(ConfDir, VersionInHostSignature)
{
    zv_config_start_configure();
    struct host *def = zv_list_entry(config->hosts.next, struct host, _head);
    EXPECT_STREQ(def->host_signature, "Zorval/1.5.4");
    // The header form is the host signature with "Server: " in front and no line end, unlike the
    // MIME types.
    EXPECT_STREQ(def->header_host_signature.data, "Server: Zorval/1.5.4");
}

// Statuses from 400 to 505 are taken, both ends included, so 399 and 506 are dropped. A misspelt
// number and an entry without a page are dropped too, and none of these stops start-up.
TEST_F(ConfDir, ErrorPages)
{
    write_site("default", "[HOST]\n    Servername localhost\n    DocumentRoot " + docroot + "\n"
                          "[ERROR_PAGES]\n"
                          "    404 missing.html\n"
                          "    399 low.html\n"
                          "    506 high.html\n"
                          "    4o4 typo.html\n"
                          "    500 \n"
                          "    505 last.html\n"
                          "    400 first.html\n");
    zv_config_start_configure();
    struct host *def = zv_list_entry(config->hosts.next, struct host, _head);
    std::vector<std::string> pages;
    struct zv_list *curr;
    zv_list_foreach(curr, &def->error_pages) {
        struct error_page *ep = zv_list_entry(curr, struct error_page, _head);
        // real_path joins the document root and the page name with a slash, and the list keeps the
        // order of the file rather than sorting by status.
        pages.push_back(std::to_string(ep->status) + " " + ep->file + " " + ep->real_path);
    }
    EXPECT_EQ(pages, (std::vector<std::string>{
        "404 missing.html " + docroot + "/missing.html",
        "505 last.html " + docroot + "/last.html",
        "400 first.html " + docroot + "/first.html"}));
}

TEST_F(ConfDir, DroppedHosts)
{
    // Without a [HOST] section an additional site is reported and left out; the same fault in the
    // default host is fatal.
    write_site("nohost", "[OTHER]\n    Servername x\n");
    // The only name has 70 characters and is skipped, which leaves the host without a name, so the
    // whole host is dropped.
    write_site("longname", "[HOST]\n    Servername " + std::string(70, 'a') +
                           "\n    DocumentRoot " + docroot + "\n");
    testing::internal::CaptureStdout();
    zv_config_start_configure();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(host_files(), (std::vector<std::string>{"default"}));
    EXPECT_NE(out.find("Invalid config file " + dir + "/sites/nohost"), std::string::npos) << out;
}

TEST_F(ConfDir, FatalHostErrors)
{
    // An ordinary file that exists, to show that a DocumentRoot must be a directory and not merely
    // present.
    write_file(dir + "/plain", "x");
    struct Case {
        const char *site;           /* file below sites/ */
        std::string text;
        // Brackets in a message are escaped, because the text is used as a pattern.
        std::string expect;         /* regular expression */
    };
    const std::vector<Case> cases = {
        {"a", "[HOST]\n    DocumentRoot " + docroot + "\n",
         "Error in line 1: Hostname does not contain a Servername"},
        {"a", "[HOST]\n    Servername a\n   DocumentRoot /x\n",
         "File " + dir + "/sites/a.*Error in line 3: Invalid indentation level: "
         "expected 4 spaces, as on line 2"},
        {"noroot", "[HOST]\n    Servername noroot\n",
         "File " + dir + "/sites/noroot.*Error in line 1: Missing DocumentRoot entry"},
        {"absent", "[HOST]\n    Servername a\n    DocumentRoot " + dir + "/absent\n",
         "File " + dir + "/sites/absent.*Error in line 3: DocumentRoot " + dir +
         "/absent is not an existing directory"},
        {"plain", "[HOST]\n    Servername b\n    DocumentRoot " + dir + "/plain\n",
         "Error in line 3: DocumentRoot " + dir + "/plain is not an existing directory"},
        {"default", "[OTHER]\n    Servername a\n",
         "File " + dir + "/sites/default.*the default host has no \\[HOST\\] section"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = dir + "/sites/" + c.site;
        std::string saved;
        if (std::string(c.site) == "default") {
            // The default site must be valid again after its own case, or the cases that follow
            // would fail for the wrong reason.
            saved = "[HOST]\n    Servername localhost 127.0.0.1\n    DocumentRoot " + docroot + "\n";
        }
        write_file(path, c.text);
        EXPECT_EXIT(start(), testing::ExitedWithCode(1), c.expect);
        if (saved.empty()) {
            // A faulty additional site is removed after its case, so the next start meets only its
            // own fault.
            unlink(path.c_str());
        }
        else {
            write_file(path, saved);
        }
    }

    unlink((dir + "/sites/default").c_str());
    EXPECT_EXIT(start(), testing::ExitedWithCode(1),
                "File " + dir + "/sites/default.*the default host cannot be read");
}

/* ---- MIME types ---- */

TEST_F(ConfDir, MimeLookups)
{
    // One extension is in upper case and one has an empty value, to show that the first is stored
    // in lower case and the second is left out.
    write_file(dir + "/zorval.mime",
               "[MIMETYPES]\n    HTML text/html\n    css text/css\n    gz application/gzip\n"
               "    novalue \n");
    zv_config_start_configure();

    struct mimetype *m = zv_mimetype_lookup("html");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "html");
    // The table holds lower-case names and the lookup compares them exactly, so "HTML" finds
    // nothing even though the file spelled it that way.
    EXPECT_EQ(zv_mimetype_lookup("HTML"), nullptr);
    EXPECT_EQ(zv_mimetype_lookup("novalue"), nullptr);

    m = zv_mimetype_lookup("css");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->type.data, "text/css\r\n");
    // The length includes the line end: 8 characters of "text/css" and 2 for CR and LF.
    EXPECT_EQ(m->type.len, 10u);

    struct Find {
        const char *path;
        const char *ext;    /* nullptr: none */
    };
    // The extension is what follows the last dot of the last path component. "archive.tar.gz"
    // gives "gz", the dot in "/a.b/c" belongs to a directory, and ".profile" and "x." count as
    // having none. "page.HTML" has one but fails the exact lookup.
    for (const Find &f : {Find{"/srv/site/index.html", "html"}, Find{"/srv/site/README", nullptr},
                          Find{".profile", nullptr}, Find{"/a.b/c", nullptr},
                          Find{"archive.tar.gz", "gz"}, Find{"page.HTML", nullptr},
                          Find{"style.css", "css"}, Find{"", nullptr}, Find{"x.", nullptr}}) {
        zv_ptr_t p = {(char *) f.path, (uint32_t) strlen(f.path)};
        struct mimetype *r = zv_mimetype_find(&p);
        if (f.ext) {
            ASSERT_NE(r, nullptr) << f.path;
            EXPECT_STREQ(r->name, f.ext) << f.path;
        }
        else {
            EXPECT_EQ(r, nullptr) << f.path;
        }
    }

    /* The list keeps file order. */
    std::vector<std::string> names;
    struct zv_list *curr;
    zv_list_foreach(curr, &mimetype_list) {
        names.push_back(zv_list_entry(curr, struct mimetype, _head)->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"html", "css", "gz"}));
    EXPECT_STREQ(mimetype_default->type.data, "text/plain\r\n");
    EXPECT_EQ(mimetype_default->type.len, 12u);
}

TEST_F(ConfDir, MimeFileErrors)
{
    // The two names differ only in letter case, so they become the same key once lower-cased, and
    // the second one ends start-up.
    write_file(dir + "/zorval.mime", "[MIMETYPES]\n    js text/javascript\n    JS text/plain\n");
    EXPECT_EXIT(start(), testing::ExitedWithCode(1), "Error loading Mime Types");

    // The file can be read but lacks the [MIMETYPES] section, which has a message of its own.
    write_file(dir + "/zorval.mime", "[TYPES]\n    js text/javascript\n");
    EXPECT_EXIT(start(), testing::ExitedWithCode(1), "Error: Invalid mime type file");

    unlink((dir + "/zorval.mime").c_str());
    EXPECT_EXIT(start(), testing::ExitedWithCode(1), "Config: I cannot open zorval.mime file");
}

TEST(ConfMimeAdd, DuplicateLeavesTheTreeUnchanged)
{
    // This test has no fixture, so it empties the global list and tree itself; types left by an
    // earlier test would otherwise still be present.
    zv_list_init(&mimetype_list);
    mimetype_rb_head.rb_node = nullptr;
    // The name is lower-cased in place, as the check on a shows, so it has to be a writable array
    // and not a string literal.
    char a[] = "Txt", b[] = "txt";
    EXPECT_EQ(zv_mimetype_add(a, "text/plain"), 0);
    EXPECT_STREQ(a, "txt");
    EXPECT_EQ(zv_mimetype_add(b, "text/other"), -1);
    EXPECT_STREQ(zv_mimetype_lookup("txt")->type.data, "text/plain\r\n");
    // In a circular list next equals prev when it holds one entry or none. The lookup above found
    // "txt", so there is exactly one and the refused duplicate was not linked in.
    EXPECT_EQ(mimetype_list.next, mimetype_list.prev);
}

} // namespace

namespace {

/* The configuration directory of this build, as shipped. */
TEST(ConfShipped, ReadsWithTheTypesAWebSiteServes)
{
    // Reads the real directory instead of a scratch one, so a change to the shipped files has to
    // be matched by the values below.
    fresh_config(ZV_CONF_DIR);
    testing::internal::CaptureStdout();
    zv_config_start_configure();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;

    EXPECT_EQ(config->serverport, 2001);
    EXPECT_STREQ(config->listen_addr, "0.0.0.0");
    EXPECT_EQ(config->timeout, 15);
    EXPECT_EQ(config->keep_alive, 1);
    EXPECT_EQ(config->max_keep_alive_request, 50);
    EXPECT_EQ(config->keep_alive_timeout, 15);
    EXPECT_EQ(config->resume, 1);
    EXPECT_EQ(config->symlink, 0);
    EXPECT_EQ(config->fdt, 1);
    EXPECT_STREQ(config->transport_layer, "tcp");
    // The expected limit is one mebibyte, which the file has to state as 1024 because the key is
    // multiplied by 1024.
    EXPECT_EQ(config->max_request_size, 1024 * 1024);
    ASSERT_NE(config->pid_file_path, nullptr);
    // An absolute path does not depend on the directory the server is started from.
    EXPECT_EQ(config->pid_file_path[0], '/');

    struct host *def = zv_list_entry(config->hosts.next, struct host, _head);
    struct stat st;
    // The shipped document root has to exist and hold a start page, so that a fresh installation
    // can answer its first request.
    ASSERT_EQ(stat((std::string(def->documentroot.data) + "/index.html").c_str(), &st), 0);

    for (const char *ext : {"html", "css", "js", "mjs", "json", "svg", "png", "jpg", "jpeg",
                            "gif", "webp", "avif", "ico", "woff", "woff2", "ttf", "txt", "xml",
                            "pdf", "zip", "gz", "mp4", "webm", "wasm"}) {
        EXPECT_NE(zv_mimetype_lookup(ext), nullptr) << ext;
    }
    EXPECT_STREQ(zv_mimetype_lookup("js")->type.data, "text/javascript\r\n");
    EXPECT_STREQ(zv_mimetype_lookup("wasm")->type.data, "application/wasm\r\n");
}

} // namespace
