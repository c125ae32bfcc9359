/* The vigilox entry points driven through a stand-in API table: reading the
 * rules with their warnings, stage 10 on real loopback sockets of both
 * address families, and stage 30 on a prepared request. */
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zv_config.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_utils.h"

extern "C" struct plugin_info _plugin_info;

namespace {

/* What the stand-in configuration reader hands out: a missing file, or a
 * file of sections with their key/value lines. */
struct FakeFile {
    bool readable = true;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
};

FakeFile fake_file;
std::string opened_path;
std::vector<std::pair<int, std::string>> printed;
int status_set;

void fake_print(int level, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    printed.emplace_back(level, line);
}

char *fake_string_build(char **buf, unsigned long *len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        *buf = NULL;
        return NULL;
    }
    *len = (unsigned long) n;
    return *buf;
}

/* Blocks the plug-in keeps for the life of the process; held here so that
 * loading the plug-in again in the next test does not leak them. */
std::vector<void *> &kept_blocks = *new std::vector<void *>;
std::vector<struct zv_config *> &kept_files = *new std::vector<struct zv_config *>;

void *fake_alloc_z(size_t size)
{
    void *p = calloc(1, size);
    kept_blocks.push_back(p);
    return p;
}

void fake_free(void *p)
{
    for (auto &kept : kept_blocks) {
        if (kept == p) {
            kept = NULL;
        }
    }
    free(p);
}

/* Files are never released: the plug-in keeps pointers into them. */
struct zv_config *fake_config_create(const char *path)
{
    opened_path = path;
    if (!fake_file.readable) {
        return NULL;
    }
    auto *conf = new zv_config();
    kept_files.push_back(conf);
    conf->file = strdup(path);
    zv_list_init(&conf->sections);
    /* Line numbers as a file without blank lines or comments has them. */
    int line = 0;
    for (auto &[name, entries] : fake_file.sections) {
        auto *section = new zv_config_section();
        section->name = strdup(name.c_str());
        section->line = ++line;
        zv_list_init(&section->entries);
        for (auto &[key, val] : entries) {
            auto *entry = new zv_config_entry();
            entry->key = strdup(key.c_str());
            entry->val = strdup(val.c_str());
            entry->line = ++line;
            zv_list_add(&entry->_head, &section->entries);
        }
        zv_list_add(&section->_head, &conf->sections);
    }
    return conf;
}

void fake_config_free(struct zv_config *conf)
{
}

struct zv_config_section *fake_section_get(struct zv_config *conf, const char *name)
{
    struct zv_list *curr;
    zv_list_foreach(curr, &conf->sections) {
        auto *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, name) == 0) {
            return s;
        }
    }
    return NULL;
}

/* Header lookup as the server does it: the name is compared without case
 * over its length, the value starts right after the name and its colon. */
zv_ptr_t fake_header_get(struct headers_toc *toc, const char *key, int key_len)
{
    for (int i = 0; i < toc->length; i++) {
        struct header_toc_row *row = &toc->rows[i];
        if (row->status == 0 && strncasecmp(row->init, key, key_len) == 0) {
            row->status = 1;
            zv_ptr_t v = {row->init + key_len + 1, (uint32_t) (row->end - row->init - key_len - 1)};
            return v;
        }
    }
    zv_ptr_t none = {NULL, 0};
    return none;
}

void fake_set_status(struct session_request *sr, int status)
{
    status_set = status;
}

struct plugin_api fake_api;
struct plugin_api *fake_api_ptr = &fake_api;

/* Loads the plug-in with a rule file holding these RULES lines. */
int init_with(std::vector<std::pair<std::string, std::string>> rules)
{
    fake_file = FakeFile();
    fake_file.sections.push_back({"RULES", std::move(rules)});
    printed.clear();
    char confdir[] = "/etc/zorval/plugins/vigilox/";
    return _zvp_init(&fake_api_ptr, confdir);
}

bool printed_warning(const std::string &text)
{
    for (auto &[level, line] : printed) {
        if (level == ZV_WARN && line == text) {
            return true;
        }
    }
    return false;
}

class vigilox_plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&fake_api, 0, sizeof(fake_api));
        fake_api.print = fake_print;
        fake_api.string_build = fake_string_build;
        fake_api.mem_alloc_z = fake_alloc_z;
        fake_api.mem_free = fake_free;
        fake_api.config_create = fake_config_create;
        fake_api.config_free = fake_config_free;
        fake_api.config_section_get = fake_section_get;
        fake_api.header_get = fake_header_get;
        fake_api.header_set_http_status = fake_set_status;
        fake_api.socket_peer = [](int fd, struct sockaddr_storage *ss, socklen_t *len) -> int {
            *len = sizeof(*ss);
            return getpeername(fd, (struct sockaddr *) ss, len);
        };
        status_set = 0;
    }
};

/* A connected pair on the loopback: the client bound to `src`, the server
 * side accepted from a listener of the given family and address. */
struct Connection {
    int client = -1, server = -1;

    bool open(int family, const char *listen_addr, int client_family,
              const char *src, const char *dst)
    {
        struct sockaddr_storage ls = {}, cs = {}, ds = {};
        socklen_t llen = fill(family, listen_addr, 0, &ls);
        int lfd = socket(family, SOCK_STREAM, 0);
        if (lfd < 0 || bind(lfd, (struct sockaddr *) &ls, llen) != 0 || listen(lfd, 4) != 0) {
            if (lfd >= 0) close(lfd);
            return false;
        }
        getsockname(lfd, (struct sockaddr *) &ls, &llen);
        int port = ntohs(family == AF_INET ? ((sockaddr_in *) &ls)->sin_port
                                           : ((sockaddr_in6 *) &ls)->sin6_port);
        client = socket(client_family, SOCK_STREAM, 0);
        socklen_t clen = fill(client_family, src, 0, &cs);
        socklen_t dlen = fill(client_family, dst, port, &ds);
        bool ok = client >= 0 && bind(client, (struct sockaddr *) &cs, clen) == 0 &&
                  connect(client, (struct sockaddr *) &ds, dlen) == 0;
        if (ok) {
            server = accept(lfd, NULL, NULL);
        }
        close(lfd);
        return ok && server >= 0;
    }

    static socklen_t fill(int family, const char *text, int port, struct sockaddr_storage *ss)
    {
        if (family == AF_INET) {
            auto *a = (struct sockaddr_in *) ss;
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, text, &a->sin_addr);
            return sizeof(*a);
        }
        auto *a = (struct sockaddr_in6 *) ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
        return sizeof(*a);
    }

    ~Connection()
    {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

}

TEST_F(vigilox_plugin, information_record)
{
    EXPECT_STREQ(_plugin_info.shortname, "vigilox");
    EXPECT_STREQ(_plugin_info.name, "Vigilox");
    EXPECT_STREQ(_plugin_info.version, "1.5.4");
    EXPECT_EQ(_plugin_info.hooks, 0x14);
}

TEST_F(vigilox_plugin, rule_file_and_its_warnings)
{
    ASSERT_EQ(init_with({{"IP", "10.1.2.3/32"},
                         {"ip", "10.1.2.3/0"},
                         {"IP", "10.1.2.300"},
                         {"IP", "10.1.x.0/24"},
                         {"IP", std::string(80, '1') + "/24"},
                         {"Other", "ignored"},
                         {"IP", "10.1.2.3"}}),
              0);
    EXPECT_EQ(opened_path, "/etc/zorval/plugins/vigilox/vigilox.conf");
    EXPECT_TRUE(printed_warning("Vigilox: invalid mask value '10.1.2.3/32' in RULES section"));
    EXPECT_TRUE(printed_warning("Vigilox: invalid mask value '10.1.2.3/0' in RULES section"));
    EXPECT_TRUE(printed_warning("Vigilox: invalid ip address '10.1.2.300' in RULES section"));
    EXPECT_TRUE(printed_warning("Vigilox: invalid ip address '10.1.x.0/24' in RULES section"));
    EXPECT_TRUE(printed_warning("Vigilox: invalid ip address '" + std::string(80, '1') +
                                "/24' in RULES section"));
    /* Each dropped rule: where it stands and what the key allows. */
    const std::string file = "File /etc/zorval/plugins/vigilox/vigilox.conf, line ";
    EXPECT_TRUE(printed_warning(file + "2: IP 10.1.2.3/32: allowed values are an IPv4 address "
                                "(a.b.c.d) or a network (a.b.c.d/bits, bits 1 to 31); the rule "
                                "is dropped"));
    EXPECT_TRUE(printed_warning(file + "3: ip 10.1.2.3/0: allowed values are an IPv4 address "
                                "(a.b.c.d) or a network (a.b.c.d/bits, bits 1 to 31); the rule "
                                "is dropped"));
    EXPECT_TRUE(printed_warning(file + "7: unknown key 'Other' in section [RULES] is ignored"));
    EXPECT_EQ(printed.size(), 11u);
}

TEST_F(vigilox_plugin, runs_without_rules_when_the_file_says_none)
{
    fake_file = FakeFile();
    fake_file.readable = false;
    printed.clear();
    char confdir[] = "/nowhere/vigilox/";
    EXPECT_EQ(_zvp_init(&fake_api_ptr, confdir), 0);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].first, ZV_WARN);
    EXPECT_NE(printed[0].second.find("cannot read /nowhere/vigilox/vigilox.conf"), std::string::npos);

    fake_file = FakeFile();
    fake_file.sections.push_back({"OTHER", {{"IP", "127.0.0.1"}}});
    printed.clear();
    EXPECT_EQ(_zvp_init(&fake_api_ptr, confdir), 0);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].first, ZV_WARN);
    EXPECT_NE(printed[0].second.find("no RULES section"), std::string::npos);
    EXPECT_TRUE(printed_warning("File /nowhere/vigilox/vigilox.conf, line 1: unknown section "
                                "[OTHER] is ignored"));

    /* The rule of the other section is not taken. */
    Connection c;
    ASSERT_TRUE(c.open(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"));
    EXPECT_EQ(_zvp_stage_10(c.server, NULL), ZV_PLUGIN_RET_CONTINUE);
}

TEST_F(vigilox_plugin, stage_10_on_ipv4_and_ipv6_listeners)
{
    ASSERT_EQ(init_with({{"IP", "127.0.0.2"}, {"IP", "127.0.0.8/29"}}), 0);

    struct Case {
        int family;
        const char *listen;
        int client_family;
        const char *src;
        const char *dst;
        int result;
    } cases[] = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.2", "127.0.0.1", ZV_PLUGIN_RET_CLOSE_CONNECTION},
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.9", "127.0.0.1", ZV_PLUGIN_RET_CLOSE_CONNECTION},
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1", ZV_PLUGIN_RET_CONTINUE},
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.15", "127.0.0.1", ZV_PLUGIN_RET_CONTINUE},
        /* A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d. */
        {AF_INET6, "::", AF_INET, "127.0.0.2", "127.0.0.1", ZV_PLUGIN_RET_CLOSE_CONNECTION},
        {AF_INET6, "::", AF_INET, "127.0.0.10", "127.0.0.1", ZV_PLUGIN_RET_CLOSE_CONNECTION},
        {AF_INET6, "::", AF_INET, "127.0.0.1", "127.0.0.1", ZV_PLUGIN_RET_CONTINUE},
        /* Plain IPv6 clients are not subject to the IPv4 rules. */
        {AF_INET6, "::1", AF_INET6, "::1", "::1", ZV_PLUGIN_RET_CONTINUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " from " + c.src);
        Connection conn;
        if (!conn.open(c.family, c.listen, c.client_family, c.src, c.dst)) {
            if (c.family == AF_INET6) {
                continue;   /* no IPv6 (or no dual stack) on this machine */
            }
            FAIL() << "cannot connect";
        }
        EXPECT_EQ(_zvp_stage_10(conn.server, NULL), c.result);
    }

    /* A peer that cannot be read is refused. */
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_zvp_stage_10(fd, NULL), ZV_PLUGIN_RET_CLOSE_CONNECTION);
    close(fd);
}

TEST_F(vigilox_plugin, stage_30_sets_403)
{
    ASSERT_EQ(init_with({{"URL", "admin"}, {"deny_hotlink", ".jpg"}}), 0);

    struct Case {
        const char *uri;
        const char *host;
        const char *headers;    /* header block after the request line */
        int result;
        const char *error;      /* error-level line, or NULL */
    } cases[] = {
        {"/ADMIN/x", "a.b", "Host: a.b\r\n", ZV_PLUGIN_RET_CLOSE_CONNECTION, NULL},
        {"/pic.jpg", "a.b", "Host: a.b\r\nReferer: http://evil.org/\r\n",
         ZV_PLUGIN_RET_CLOSE_CONNECTION, NULL},
        {"/pic.jpg", "a.b", "Host: a.b\r\nReferrer-Policy: none\r\nreferer: http://www.a.b/\r\n",
         ZV_PLUGIN_RET_DECLINED, NULL},
        {"/pic.jpg", "a.b", "Host: a.b\r\n", ZV_PLUGIN_RET_DECLINED, NULL},
        {"/index.html", "a.b", "Host: a.b\r\nReferer: http://evil.org/\r\n",
         ZV_PLUGIN_RET_DECLINED, NULL},
        {"/pic.jpg", "", "Referer: http://evil.org/\r\n",
         ZV_PLUGIN_RET_CLOSE_CONNECTION, "No host data."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.headers);
        std::string block = c.headers;
        session_request sr;
        memset(&sr, 0, sizeof(sr));
        sr.uri_processed.data = const_cast<char *>(c.uri);
        sr.uri_processed.len = strlen(c.uri);
        if (c.host[0]) {
            sr.host.data = const_cast<char *>(c.host);
            sr.host.len = strlen(c.host);
        }
        for (size_t pos = 0; pos < block.size();) {
            size_t cr = block.find("\r\n", pos);
            header_toc_row &row = sr.headers_toc.rows[sr.headers_toc.length++];
            row.init = block.data() + pos;
            row.end = block.data() + cr;
            pos = cr + 2;
        }
        status_set = 0;
        printed.clear();

        EXPECT_EQ(_zvp_stage_30(NULL, NULL, &sr), c.result);
        EXPECT_EQ(status_set, c.result == ZV_PLUGIN_RET_CLOSE_CONNECTION ? 403 : 0);
        if (c.error) {
            ASSERT_EQ(printed.size(), 1u);
            EXPECT_EQ(printed[0], std::make_pair((int) ZV_ERR, std::string(c.error)));
        }
        else {
            EXPECT_TRUE(printed.empty());
        }
    }
}
