/* The access rules of vigilox and their checks, without the server. */
#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <string>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "vigilox_rules.h"

namespace {

uint32_t addr(const char *text)
{
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

zv_ptr_t range(const char *text)
{
    zv_ptr_t p = {const_cast<char *>(text), (uint32_t) strlen(text)};
    return p;
}

const zv_ptr_t none = {NULL, 0};

/* Rule lists as the plug-in keeps them. */
struct RuleLists {
    zv_list ip, url, hotlink;
    std::deque<zv_secure_ip_entry> ip_rules;
    std::deque<zv_secure_url_entry> text_rules;

    RuleLists()
    {
        zv_list_init(&ip);
        zv_list_init(&url);
        zv_list_init(&hotlink);
    }
    RuleLists(const RuleLists &) = delete;

    void add_ip(const char *value)
    {
        ip_rules.emplace_back();
        ASSERT_EQ(vigilox_ip_parse(value, &ip_rules.back()), VIGILOX_IP_OK) << value;
        zv_list_add(&ip_rules.back()._head, &ip);
    }
    void add_text(zv_list *list, const char *text)
    {
        text_rules.emplace_back();
        text_rules.back().criteria = const_cast<char *>(text);
        zv_list_add(&text_rules.back()._head, list);
    }
};

}

TEST(vigilox, ip_rules_refuse_addresses_and_host_ranges)
{
    struct Case {
        const char *rule;
        const char *peer;
        int refused;
    } cases[] = {
        {"192.168.1.0/24", "192.168.1.7", 1},
        {"192.168.1.0/24", "192.168.1.1", 1},
        {"192.168.1.0/24", "192.168.1.254", 1},
        {"192.168.1.0/24", "192.168.1.0", 0},       /* network address */
        {"192.168.1.0/24", "192.168.1.255", 0},     /* broadcast */
        {"192.168.1.0/24", "192.168.2.7", 0},
        /* The bounds compare in host byte order: 10.0.5.0 lies above
         * hostmin 10.0.0.1 only as a host-order number. */
        {"10.0.0.0/16", "10.0.5.0", 1},
        {"10.0.0.0/16", "10.0.255.254", 1},
        {"10.0.0.0/16", "10.0.255.255", 0},
        {"10.0.0.0/16", "10.1.0.1", 0},
        {"10.0.77.9/16", "10.0.5.0", 1},            /* host bits of the rule are masked off */
        {"10.1.2.2/31", "10.1.2.2", 1},             /* both addresses of a /31 are hosts */
        {"10.1.2.2/31", "10.1.2.3", 1},
        {"10.1.2.2/31", "10.1.2.4", 0},
        {"10.1.2.2/31", "10.1.2.1", 0},
        {"0.0.0.0/1", "127.0.0.1", 1},
        {"0.0.0.0/1", "128.0.0.1", 0},
        {"128.0.0.0/1", "200.1.1.1", 1},
        {"128.0.0.0/1", "255.255.255.254", 1},
        {"128.0.0.0/1", "255.255.255.255", 0},
        {"10.1.2.3", "10.1.2.3", 1},
        {"10.1.2.3", "10.1.2.4", 0},
        {"127.0.0.2", "127.0.0.1", 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " vs " + c.peer);
        zv_secure_ip_entry rule;
        ASSERT_EQ(vigilox_ip_parse(c.rule, &rule), VIGILOX_IP_OK);
        EXPECT_EQ(vigilox_ip_match(&rule, addr(c.peer)), c.refused);
    }
}

TEST(vigilox, ip_rule_fields)
{
    zv_secure_ip_entry rule;

    ASSERT_EQ(vigilox_ip_parse("192.168.1.77/24", &rule), VIGILOX_IP_OK);
    EXPECT_EQ(rule.is_subnet, 1);
    EXPECT_EQ(rule.bits, 24);
    EXPECT_EQ(rule.ip.s_addr, addr("192.168.1.77"));
    EXPECT_EQ(rule.network, addr("192.168.1.0"));
    EXPECT_EQ(rule.hostmin, addr("192.168.1.1"));
    EXPECT_EQ(rule.hostmax, addr("192.168.1.254"));

    ASSERT_EQ(vigilox_ip_parse("10.9.8.7", &rule), VIGILOX_IP_OK);
    EXPECT_EQ(rule.is_subnet, 0);
    EXPECT_EQ(rule.ip.s_addr, addr("10.9.8.7"));
}

TEST(vigilox, malformed_ip_rules_are_refused)
{
    std::string long_address(80, '1');
    long_address += "/24";
    struct Case {
        std::string value;
        int result;
    } cases[] = {
        {"10.1.2.3/32", VIGILOX_IP_BAD_MASK},
        {"10.1.2.3/0", VIGILOX_IP_BAD_MASK},
        {"10.1.2.3/-8", VIGILOX_IP_BAD_MASK},
        {"10.1.2.3/", VIGILOX_IP_BAD_MASK},
        {"10.1.2.3/abc", VIGILOX_IP_BAD_MASK},
        {"10.1.2.3/99999999999999999999", VIGILOX_IP_BAD_MASK},
        {"300.1.2.3", VIGILOX_IP_BAD_ADDRESS},
        {"example.org", VIGILOX_IP_BAD_ADDRESS},
        {"", VIGILOX_IP_BAD_ADDRESS},
        {"/24", VIGILOX_IP_BAD_ADDRESS},
        {"10.1.2.x/24", VIGILOX_IP_BAD_ADDRESS},
        {long_address, VIGILOX_IP_BAD_ADDRESS},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        zv_secure_ip_entry rule;
        EXPECT_EQ(vigilox_ip_parse(c.value.c_str(), &rule), c.result);
    }
}

TEST(vigilox, ip_rule_list_in_order)
{
    RuleLists rules;

    EXPECT_EQ(vigilox_ip_refused(&rules.ip, addr("10.0.0.1")), 0);
    rules.add_ip("192.168.1.0/24");
    rules.add_ip("10.0.0.1");
    EXPECT_EQ(vigilox_ip_refused(&rules.ip, addr("10.0.0.1")), 1);
    EXPECT_EQ(vigilox_ip_refused(&rules.ip, addr("192.168.1.9")), 1);
    EXPECT_EQ(vigilox_ip_refused(&rules.ip, addr("10.0.0.2")), 0);
}

TEST(vigilox, peer_address_of_every_family)
{
    struct sockaddr_storage ss;
    uint32_t peer = 0;

    memset(&ss, 0, sizeof(ss));
    auto *in4 = (struct sockaddr_in *) &ss;
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = addr("127.0.0.2");
    ASSERT_EQ(vigilox_peer_ipv4(&ss, sizeof(*in4), &peer), 0);
    EXPECT_EQ(peer, addr("127.0.0.2"));

    /* An IPv4 client of a dual-stack IPv6 listener. */
    memset(&ss, 0, sizeof(ss));
    auto *in6 = (struct sockaddr_in6 *) &ss;
    in6->sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.168.1.7", &in6->sin6_addr), 1);
    peer = 0;
    ASSERT_EQ(vigilox_peer_ipv4(&ss, sizeof(*in6), &peer), 0);
    EXPECT_EQ(peer, addr("192.168.1.7"));

    RuleLists rules;
    rules.add_ip("192.168.1.0/24");
    EXPECT_EQ(vigilox_ip_refused(&rules.ip, peer), 1);

    /* Plain IPv6 peers have no IPv4 address to check. */
    const char *v6_only[] = {"::1", "2001:db8::7", "::192.168.1.7", "::ffff:0:c0a8:107"};
    for (const char *text : v6_only) {
        SCOPED_TRACE(text);
        ASSERT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
        EXPECT_EQ(vigilox_peer_ipv4(&ss, sizeof(*in6), &peer), -1);
    }

    memset(&ss, 0, sizeof(ss));
    ss.ss_family = AF_UNIX;
    EXPECT_EQ(vigilox_peer_ipv4(&ss, sizeof(struct sockaddr_un), &peer), -1);

    /* A truncated address is not read past its length. */
    memset(&ss, 0, sizeof(ss));
    in4->sin_family = AF_INET;
    EXPECT_EQ(vigilox_peer_ipv4(&ss, 2, &peer), -1);
}

TEST(vigilox, url_rules_in_any_letter_case)
{
    RuleLists rules;
    rules.add_text(&rules.url, "admin");
    rules.add_text(&rules.url, "/Private/");

    struct Case {
        const char *uri;
        int listed;
    } cases[] = {
        {"/admin", 1},
        {"/Admin/index.html", 1},
        {"/x/ADMIN", 1},
        {"/aDmIn.php", 1},
        {"/private/a.txt", 1},
        {"/adm", 0},
        {"/ad/min", 0},
        {"/", 0},
        {"/privat/", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(vigilox_url_listed(&rules.url, range(c.uri)), c.listed);
        int verdict = vigilox_request_check(&rules.url, &rules.hotlink, range(c.uri),
                                            range("a.b"), none);
        EXPECT_EQ(verdict, c.listed ? VIGILOX_DENY_URL : VIGILOX_PASS);
    }
}

TEST(vigilox, url_rules_stay_inside_the_uri)
{
    /* The URI is a range inside the receive buffer; what follows it (query
     * string, protocol) is not part of it. */
    static char buffer[] = "/x?admin HTTP/1.1";
    zv_ptr_t uri = {buffer, 2};
    RuleLists rules;
    rules.add_text(&rules.url, "x?a");
    rules.add_text(&rules.url, "admin");
    rules.add_text(&rules.url, "HTTP");

    EXPECT_EQ(vigilox_url_listed(&rules.url, uri), 0);
    EXPECT_EQ(vigilox_text_contains(buffer, 2, "/x"), 1);
    EXPECT_EQ(vigilox_text_contains(buffer, 2, "/x?"), 0);
    EXPECT_EQ(vigilox_url_listed(&rules.url, none), 0);
}

TEST(vigilox, referer_host)
{
    struct Case {
        const char *value;
        const char *host;       /* NULL: no host at all */
    } cases[] = {
        {" http://a.b/x.html", "a.b"},
        {"http://a.b", "a.b"},
        {"https://www.Example.org:8443/img/", "www.Example.org"},
        {"http://a.b:80", "a.b"},
        {"http://user@a.b/x", "a.b"},
        {"http://user:secret@a.b:81/x", "a.b"},
        {"//a.b/x", "a.b"},
        /* An "@" in the path is not a user part. */
        {"http://evil.org/x@a.b/y.jpg", "evil.org"},
        {"http://evil.org/@a.b", "evil.org"},
        /* Nothing where the host should stand. */
        {"http:///x", ""},
        {"http://:8080/x", ""},
        {"http://", ""},
        {"http://user@", ""},
        {"http://user@/x", ""},
        /* No "//": no host. */
        {"a.b/x", NULL},
        {"http:/a.b/x", NULL},
        {"/", NULL},
        {"x/", NULL},
        {"", NULL},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string text = c.value;
        zv_ptr_t host = parse_referer_host(text.data(), (int) text.size());
        if (!c.host) {
            EXPECT_EQ(host.data, nullptr);
            EXPECT_EQ(host.len, 0u);
            continue;
        }
        ASSERT_NE(host.data, nullptr);
        ASSERT_GE(host.data, text.data());
        ASSERT_LE(host.data + host.len, text.data() + text.size());
        EXPECT_EQ(std::string(host.data, host.len), c.host);
    }
}

TEST(vigilox, referer_host_within_the_given_length)
{
    /* Header values are not NUL-terminated: the bytes after the value
     * belong to the next header line. */
    char line[] = " http://a.b/x\r\nX-Other: http://@evil//";
    int len = (int) strlen(" http://a.b/x");
    zv_ptr_t host = parse_referer_host(line, len);
    ASSERT_NE(host.data, nullptr);
    EXPECT_EQ(std::string(host.data, host.len), "a.b");

    host = parse_referer_host(line, 9);         /* " http://a" */
    EXPECT_EQ(std::string(host.data, host.len), "a");

    host = parse_referer_host(line, 7);         /* " http:/" */
    EXPECT_EQ(host.data, nullptr);

    host = parse_referer_host(line, 0);
    EXPECT_EQ(host.data, nullptr);
}

TEST(vigilox, host_labels_compared_from_the_right)
{
    struct Case {
        const char *host;
        const char *referer;
        int labels;
    } cases[] = {
        {"a.b", "c.a.b", 2},
        {"a.b", "a.b", 2},
        {"c.a.b", "a.b", 2},
        {"A.B", "c.a.b", 2},
        {"a.b", "a.d", 0},
        {"a.b", "xa.b", 1},         /* the second label only ends with "a" */
        {"a.b", "c.b", 1},
        {"example.org", "evil-example.org", 1},
        {"www.example.org", "img.example.org", 2},
        {"x.y.z", "x.y.z", 3},
        {"localhost", "localhost", 1},
        {"localhost", "otherhost", 0},
        {"b", "a.b", 1},
        {"a.b", "", 0},
        {"", "a.b", 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + c.referer);
        EXPECT_EQ(vigilox_host_labels_match(range(c.host), range(c.referer)), c.labels);
    }
}

TEST(vigilox, hotlink_check_of_protected_uris)
{
    RuleLists rules;
    rules.add_text(&rules.hotlink, ".jpg");
    rules.add_text(&rules.hotlink, "/gallery/");

    struct Case {
        const char *uri;
        const char *host;
        const char *referer;    /* NULL: no Referer header */
        int verdict;
    } cases[] = {
        {"/pic.jpg", "a.b", " http://evil.org/page.html", VIGILOX_DENY_HOTLINK},
        {"/pic.JPG", "a.b", " http://evil.org/", VIGILOX_DENY_HOTLINK},
        {"/gallery/x.html", "a.b", " http://evil.org/", VIGILOX_DENY_HOTLINK},
        {"/pic.jpg", "a.b", " http://a.d/", VIGILOX_DENY_HOTLINK},
        {"/pic.jpg", "a.b", " http://xa.b/", VIGILOX_DENY_HOTLINK},
        {"/pic.jpg", "a.b", " http://evil.org/x@a.b/", VIGILOX_DENY_HOTLINK},
        {"/pic.jpg", "a.b", " http:///x", VIGILOX_DENY_HOTLINK},
        {"/pic.jpg", "a.b", " http://c.a.b/page.html", VIGILOX_PASS},
        {"/pic.jpg", "a.b", " http://A.B:8080/", VIGILOX_PASS},
        {"/pic.jpg", "a.b", " http://user@a.b/", VIGILOX_PASS},
        {"/pic.jpg", "robot", " http://robot:2001/", VIGILOX_PASS},
        {"/pic.jpg", "robot", " http://other/", VIGILOX_DENY_HOTLINK},
        {"/pic.jpg", "a.b", NULL, VIGILOX_PASS},
        {"/pic.jpg", "a.b", " a.b/page.html", VIGILOX_PASS},
        {"/page.html", "a.b", " http://evil.org/", VIGILOX_PASS},
        {"/pic.jpg", "", " http://evil.org/", VIGILOX_DENY_NO_HOST},
        {"/page.html", "", " http://evil.org/", VIGILOX_DENY_NO_HOST},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " host '" + c.host + "' referer '" +
                     (c.referer ? c.referer : "(none)") + "'");
        zv_ptr_t referer = c.referer ? range(c.referer) : none;
        zv_ptr_t host = c.host[0] ? range(c.host) : none;
        EXPECT_EQ(vigilox_request_check(&rules.url, &rules.hotlink, range(c.uri), host, referer),
                  c.verdict);
    }
}

TEST(vigilox, without_hotlink_rules_every_uri_is_protected)
{
    RuleLists rules;
    rules.add_text(&rules.url, "/admin");

    EXPECT_EQ(vigilox_request_check(&rules.url, &rules.hotlink, range("/page.html"),
                                    range("a.b"), range(" http://evil.org/")),
              VIGILOX_DENY_HOTLINK);
    EXPECT_EQ(vigilox_request_check(&rules.url, &rules.hotlink, range("/page.html"),
                                    range("localhost"), range(" http://localhost:2001/")),
              VIGILOX_PASS);
    EXPECT_EQ(vigilox_request_check(&rules.url, &rules.hotlink, range("/page.html"),
                                    range("a.b"), none),
              VIGILOX_PASS);
    EXPECT_EQ(vigilox_ip_refused(&rules.ip, addr("127.0.0.1")), 0);
}

TEST(vigilox, url_rules_come_before_the_hotlink_check)
{
    RuleLists rules;
    rules.add_text(&rules.url, "secret");
    rules.add_text(&rules.hotlink, ".jpg");

    EXPECT_EQ(vigilox_request_check(&rules.url, &rules.hotlink, range("/secret.jpg"),
                                    range("a.b"), range(" http://www.a.b/")),
              VIGILOX_DENY_URL);
    EXPECT_EQ(vigilox_request_check(&rules.url, &rules.hotlink, range("/open.jpg"),
                                    range("a.b"), range(" http://www.a.b/")),
              VIGILOX_PASS);
}
