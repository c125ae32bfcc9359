/* The authentication plug-in's units on their own: htpasswd files made by
 * the real htpasswd and mkpasswd, the verified-login cache, the failure
 * counter, the login sessions, the API keys file, and the text checks
 * (paths, Basic credentials, addresses, cookies, form fields). */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth_cache.h"
#include "auth_form.h"
#include "auth_keys.h"
#include "auth_limit.h"
#include "auth_match.h"
#include "auth_session.h"
#include "auth_users.h"

namespace {

/* The first line a command prints, without its line end. */
std::string run(const std::string &cmd)
{
    // popen runs the command through the shell, so quoting and pipes in cmd work. When it fails, p
    // is null, the loop is skipped and the result is an empty string.
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) {
        // A line longer than 511 characters arrives in several pieces, which are joined here.
        // Reading on to the end lets the command finish its output before pclose waits for it.
        out += buf;
    }
    if (p) {
        pclose(p);
    }
    // With no line end in the output, find gives npos and substr keeps the whole text.
    return out.substr(0, out.find('\n'));
}

// The file lives exactly as long as the object, so a test must keep it in scope while it loads by
// path. Do not copy one: each copy would unlink the same path.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text)
    {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array, and
        // path can be set only after the call.
        char name[] = "/tmp/auth-units-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        ssize_t n = write(fd, text.data(), text.size());
        (void) n;
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// Gives one "user:hash" line: -n prints it instead of changing a file, -b takes the password from
// the command line. The flag is pasted unquoted so that "-B -C 4" becomes separate options. User
// and password stand in single quotes and so must not contain one.
std::string entry(const char *flag, const char *user, const char *password)
{
    return run(std::string("htpasswd -nb ") + flag + " '" + user + "' '" + password + "'");
}

// Passes the lengths along with the text, so a password with a NUL byte inside reaches the check
// whole.
int verify(const auth_users &u, const std::string &user, const std::string &pw)
{
    return auth_users_verify(&u, user.data(), user.size(), pw.data(), pw.size());
}

}  // namespace

TEST(AuthUsers, HashesOfTheRealToolsVerify)
{
    std::string yes = run("mkpasswd -m yescrypt 'y3s pw'");
    std::string sha = run("mkpasswd -m sha512crypt 'sha pw'");
    // rfind with position 0 tests for a prefix. It also stops the test here if mkpasswd is missing
    // or knows no yescrypt, since run() then gives an empty string.
    ASSERT_EQ(yes.rfind("$y$", 0), 0u) << yes;
    // One file mixes CRLF and LF line ends, a comment, a blank line and three hash kinds: bcrypt
    // (-B), SHA-512 crypt (-5) and yescrypt. mkpasswd prints the bare hash, so "carol:" and
    // "dave:" are put in front by hand.
    TempFile f("# operators\r\n" + entry("-B", "alice", "s3cret") + "\r\n\n" +
               entry("-5", "bob", "b0b:colon") + "\ncarol:" + yes + "\ndave:" + sha + "\n" +
               entry("-B -C 4", "erin", "") + "\n");
    auth_users u;
    std::string err;
    ASSERT_EQ(auth_users_load(f.path.c_str(), &u, &err), 0) << err;
    ASSERT_EQ(u.users.size(), 5u);

    // Names and passwords must match to the letter, including case and a trailing space. An empty
    // password is accepted for erin because her hash was made from one, while an unknown or empty
    // user name is refused.
    struct { const char *user, *pw; int ok; } cases[] = {
        { "alice", "s3cret", 1 }, { "alice", "s3cret ", 0 }, { "alice", "S3cret", 0 },
        { "bob", "b0b:colon", 1 }, { "bob", "b0b", 0 }, { "carol", "y3s pw", 1 },
        { "carol", "y3s", 0 }, { "dave", "sha pw", 1 }, { "erin", "", 1 },
        { "erin", "x", 0 }, { "mallory", "s3cret", 0 }, { "", "", 0 }, { "Alice", "s3cret", 0 },
    };
    for (auto &c : cases) {
        EXPECT_EQ(verify(u, c.user, c.pw), c.ok) << c.user << ":" << c.pw;
    }
    // a NUL inside the password must not cut it short for crypt
    EXPECT_EQ(verify(u, "alice", std::string("s3cret\0more", 11)), 0);
}

TEST(AuthUsers, PlainTextAndWeakHashesAreRefusedNamingFileAndLine)
{
    // In htpasswd these are plain text, APR1 MD5, SHA-1, DES crypt and SHA-256 crypt. One such
    // entry makes the whole load fail.
    const char *flags[] = { "-p", "-m", "-s", "-d", "-2" };
    for (const char *flag : flags) {
        std::string weak = entry(flag, "eve", "hunter22");
        TempFile f(entry("-B", "alice", "a") + "\n" + weak + "\n");
        auth_users u;
        std::string err;
        EXPECT_EQ(auth_users_load(f.path.c_str(), &u, &err), -1) << flag;
        EXPECT_NE(err.find(f.path + " line 2"), std::string::npos) << err;
        EXPECT_NE(err.find("'eve'"), std::string::npos) << err;
        // Error text may end up in a log, so it must hold neither the password nor its hash. With
        // -p the stored text is the password itself.
        EXPECT_EQ(err.find("hunter22"), std::string::npos) << err;
        // substr(4) drops "eve:" and leaves only the stored hash to search for.
        EXPECT_EQ(err.find(weak.substr(4)), std::string::npos) << err;
    }
}

TEST(AuthUsers, MalformedFilesAreRefused)
{
    std::string a = entry("-B", "alice", "a");
    // a.substr(6) drops "alice:", which leaves an entry with an empty name. A duplicate is
    // reported at its second appearance. The last two cases have a known hash prefix but no full
    // hash behind it, and only the line number of their message is checked.
    struct { std::string text; const char *message; } cases[] = {
        { "", "lists no user" },
        { "# only a comment\n", "lists no user" },
        { a + "\nnocolon\n", "line 2: not a 'user:hash' entry" },
        { ":" + a.substr(6) + "\n", "line 1: not a 'user:hash' entry" },
        { a + "\n" + a + "\n", "line 2: user 'alice' is listed twice" },
        { "alice:$2y$05$short\n", "line 1" },
        { "alice:$6$\n", "line 1" },
    };
    for (auto &c : cases) {
        TempFile f(c.text);
        auth_users u;
        std::string err;
        EXPECT_EQ(auth_users_load(f.path.c_str(), &u, &err), -1) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    auth_users u;
    std::string err;
    EXPECT_EQ(auth_users_load("/nonexistent/users", &u, &err), -1);
    EXPECT_NE(err.find("/nonexistent/users"), std::string::npos);
}

TEST(AuthUsers, EqualComparesWholeRanges)
{
    EXPECT_EQ(auth_equal("abc", 3, "abc", 3), 1);
    EXPECT_EQ(auth_equal("abc", 3, "abd", 3), 0);
    // Different lengths are unequal even when the shorter text is a prefix of the longer.
    EXPECT_EQ(auth_equal("abc", 3, "abcd", 4), 0);
    EXPECT_EQ(auth_equal("", 0, "", 0), 1);
}

TEST(AuthCache, RemembersUntilTheLifetimeEnds)
{
    auth_cache c;
    ASSERT_EQ(auth_cache_init(&c, 16, 60), 0);
    unsigned char k1[AUTH_CACHE_KEY_LEN], k2[AUTH_CACHE_KEY_LEN], k3[AUTH_CACHE_KEY_LEN];
    // The key is made from the users file's number and the credential text as sent, so a login
    // verified against one file does not count for another.
    auth_cache_key(0, "YWxpY2U6YQ==", 12, k1);
    auth_cache_key(1, "YWxpY2U6YQ==", 12, k2);       // same credential, other users file
    auth_cache_key(0, "YWxpY2U6Yg==", 12, k3);
    EXPECT_EQ(auth_cache_lookup(&c, k1, 1000), 0);
    auth_cache_store(&c, k1, 1000);
    EXPECT_EQ(auth_cache_lookup(&c, k1, 1000), 1);
    // Stored at 1000 with a lifetime of 60, the entry is good through 1059 and gone at 1060. The
    // time is an argument, so the test needs no waiting.
    EXPECT_EQ(auth_cache_lookup(&c, k1, 1059), 1);
    EXPECT_EQ(auth_cache_lookup(&c, k1, 1060), 0);
    EXPECT_EQ(auth_cache_lookup(&c, k2, 1000), 0);
    EXPECT_EQ(auth_cache_lookup(&c, k3, 1000), 0);
    // storing again renews the entry instead of taking a second one
    auth_cache_store(&c, k1, 1050);
    // Renewed at 1050, the entry lasts until 1110. With the first store's time it would have ended
    // at 1060.
    EXPECT_EQ(auth_cache_lookup(&c, k1, 1100), 1);
    auth_cache_free(&c);
}

TEST(AuthCache, SizeIsBounded)
{
    auth_cache c;
    ASSERT_EQ(auth_cache_init(&c, 8, 60), 0);
    // The capacity is split into sets of AUTH_CACHE_WAYS entries, and together they must make up
    // the 8 asked for.
    EXPECT_EQ(c.sets * AUTH_CACHE_WAYS, 8u);
    const int n = 200;
    unsigned char keys[n][AUTH_CACHE_KEY_LEN];
    for (int i = 0; i < n; i++) {
        std::string cred = "user" + std::to_string(i);
        auth_cache_key(0, cred.data(), cred.size(), keys[i]);
        auth_cache_store(&c, keys[i], 1000 + i);
    }
    int hits = 0;
    for (int i = 0; i < n; i++) {
        // At 1200 the entries stored from 1141 on, 59 of them, are still within their 60 seconds.
        // So it is the table size and not expiry that holds the hits to 8.
        hits += auth_cache_lookup(&c, keys[i], 1000 + n);
    }
    EXPECT_LE(hits, 8);
    EXPECT_GE(hits, 1);
    // the latest one is always kept
    EXPECT_EQ(auth_cache_lookup(&c, keys[n - 1], 1000 + n), 1);
    auth_cache_free(&c);
}

TEST(AuthLimit, BlocksAfterTheLimitForTheBlockTime)
{
    auth_limit l;
    ASSERT_EQ(auth_limit_init(&l, 64, 3, 60, 60), 0);
    EXPECT_EQ(auth_limit_fail(&l, "10.0.0.1", 100), 0);
    EXPECT_EQ(auth_limit_fail(&l, "10.0.0.1", 110), 0);
    EXPECT_EQ(auth_limit_blocked(&l, "10.0.0.1", 110), 0);
    // The third failure reaches the limit and returns 1, which marks the start of a block.
    // Failures before it, and those during the block, return 0.
    EXPECT_EQ(auth_limit_fail(&l, "10.0.0.1", 120), 1);
    // The result is the number of seconds left: the block from 120 ends at 180, so 60 remain now
    // and 1 at 179.
    EXPECT_EQ(auth_limit_blocked(&l, "10.0.0.1", 120), 60);
    EXPECT_EQ(auth_limit_blocked(&l, "10.0.0.1", 179), 1);
    EXPECT_EQ(auth_limit_blocked(&l, "10.0.0.2", 130), 0);
    // failures while blocked do not extend the block
    EXPECT_EQ(auth_limit_fail(&l, "10.0.0.1", 150), 0);
    // Had the failure at 150 extended the block, it would run to 210 and this would not be 0.
    EXPECT_EQ(auth_limit_blocked(&l, "10.0.0.1", 180), 0);
    auth_limit_free(&l);
}

TEST(AuthLimit, FailuresOutsideTheWindowDoNotAddUp)
{
    auth_limit l;
    ASSERT_EQ(auth_limit_init(&l, 64, 3, 60, 60), 0);
    // There are 15 failures in all, so a counter that never forgot old ones would block at the
    // third, at 80.
    for (int t = 0; t < 600; t += 40) {         // one failure every 40 s: 2 per window at most
        EXPECT_EQ(auth_limit_fail(&l, "::1", t), 0) << t;
    }
    EXPECT_EQ(auth_limit_blocked(&l, "::1", 600), 0);
    auth_limit_free(&l);
}

TEST(AuthLimit, ZeroLimitNeverBlocks)
{
    auth_limit l;
    // A limit of 0 switches the counter off, even for 100 failures in the same second.
    ASSERT_EQ(auth_limit_init(&l, 8, 0, 60, 60), 0);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(auth_limit_fail(&l, "10.0.0.1", 100), 0);
    }
    EXPECT_EQ(auth_limit_blocked(&l, "10.0.0.1", 100), 0);
    auth_limit_free(&l);
}

TEST(AuthLimit, AFullTableKeepsBlockedAddresses)
{
    auth_limit l;
    ASSERT_EQ(auth_limit_init(&l, 8, 2, 60, 60), 0);
    auth_limit_fail(&l, "10.9.9.9", 100);
    // The second failure reaches the limit of 2 and blocks this address until 160.
    ASSERT_EQ(auth_limit_fail(&l, "10.9.9.9", 100), 1);
    // many other addresses, each with one failure, fill every slot
    for (int i = 0; i < 100; i++) {
        auth_limit_fail(&l, ("10.0.0." + std::to_string(i)).c_str(), 101);
    }
    // At 110 the block still has time to run, so a result of 0 would mean that one of the 100
    // newcomers had pushed the address out of the 8 slots.
    EXPECT_GT(auth_limit_blocked(&l, "10.9.9.9", 110), 0);
    auth_limit_free(&l);
}

TEST(AuthMatch, PathsAreNormalised)
{
    // Repeated slashes become one and a segment that is just "." goes, leaving its slash when it
    // comes last: "/a/./b/." gives "/a/b/". Names that only begin with dots, such as ".hidden" and
    // "..b", stay.
    struct { const char *in, *out; } cases[] = {
        { "/", "/" }, { "//", "/" }, { "/a//b", "/a/b" }, { "/./a", "/a" },
        { "/a/./b/.", "/a/b/" }, { "/.", "/" }, { "/.hidden", "/.hidden" },
        { "/a/..b", "/a/..b" }, { "///private/./x", "/private/x" }, { "/a/", "/a/" },
    };
    for (auto &c : cases) {
        char out[64];
        int n = auth_path_normalise(c.in, strlen(c.in), out, sizeof(out));
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
    }
    char small[4];
    // Five characters do not fit in four bytes, and the call fails rather than return a shortened
    // path, which could match a different location.
    EXPECT_EQ(auth_path_normalise("/abcd", 5, small, sizeof(small)), -1);
}

TEST(AuthMatch, TheHostsOwnLocationThenTheLongestPrefixWins)
{
    // Only the addresses of these two are used, as identities for two hosts. Their values are
    // never set or read.
    int host_a, host_b;
    std::vector<auth_location> locs(4);
    locs[0].host = nullptr; locs[0].path = "/";          locs[0].users = 0;
    locs[1].host = nullptr; locs[1].path = "/admin/x";   locs[1].users = 1;
    locs[2].host = &host_a; locs[2].path = "/admin";     locs[2].users = 2;
    locs[3].host = &host_b; locs[3].path = "/b";         locs[3].users = 3;
    // A host's own location beats a longer shared one: "/admin/x/y" on host_a gives 2, on host_b
    // 1. Prefixes are compared as plain text, so "/adminx" falls under "/admin". A null host sees
    // only the locations without a host.
    struct { const void *host; const char *path; int users; } cases[] = {
        { &host_a, "/admin/x/y", 2 }, { &host_a, "/adminx", 2 }, { &host_a, "/other", 0 },
        { &host_b, "/admin/x/y", 1 }, { &host_b, "/b/c", 3 }, { &host_b, "/", 0 },
        { nullptr, "/b", 0 },
    };
    for (auto &c : cases) {
        const auth_location *l = auth_location_match(locs, c.host, c.path, strlen(c.path));
        ASSERT_NE(l, nullptr) << c.path;
        EXPECT_EQ(l->users, c.users) << c.path;
    }
    std::vector<auth_location> only(1);
    only[0].host = &host_a;
    only[0].path = "/private";
    // Without a "/" entry to fall back on, no match gives null, so callers must be ready for it.
    EXPECT_EQ(auth_location_match(only, &host_a, "/public", 7), nullptr);
    EXPECT_EQ(auth_location_match(only, &host_b, "/private", 8), nullptr);
    EXPECT_EQ(auth_location_match(only, &host_a, "/priv", 5), nullptr);
}

TEST(AuthMatch, ChallengeQuotesTheRealm)
{
    std::string out;
    // Quotes and backslashes in the realm each get a backslash, as a quoted header string needs.
    ASSERT_EQ(auth_challenge("Robot \"lab\" \\ 1", &out), 0);
    EXPECT_EQ(out, "WWW-Authenticate: Basic realm=\"Robot \\\"lab\\\" \\\\ 1\"");
    // A line end in the realm would begin a new header line, so the realm is refused instead of
    // escaped.
    EXPECT_EQ(auth_challenge("bad\r\nX-Injected: 1", &out), -1);
}

TEST(AuthMatch, BasicCredentials)
{
    // The scheme matches in any case but needs a space after it, and spaces around the token are
    // skipped. The first colon ends the user name, so "bob:b:c" gives length 3 and ":pw" gives 0.
    struct { const char *value; const char *decoded; int user_len; } cases[] = {
        { " Basic YWxpY2U6czNjcmV0", "alice:s3cret", 5 },
        { "basic   YWxpY2U6czNjcmV0  ", "alice:s3cret", 5 },
        { "BASIC Ym9iOmI6Yw==", "bob:b:c", 3 },
        { " Basic OnB3", ":pw", 0 },
        { " Basic YWxpY2U=", nullptr, 0 },          // no ':'
        { " Basic YWxpY2U6czNjcmV", nullptr, 0 },   // length not a multiple of 4
        { " Basic YW=pY2U6", nullptr, 0 },          // padding inside
        { " Basic YWxp*2U6", nullptr, 0 },
        { " Bearer YWxpY2U6czNjcmV0", nullptr, 0 },
        { " Basic", nullptr, 0 },
        { " BasicYWxpY2U6czNjcmV0", nullptr, 0 },
    };
    for (auto &c : cases) {
        const char *token;
        size_t tlen;
        char out[64];
        // Starting at 99, a length no case expects, shows up a decode that forgets to set it. With
        // n at -1, a refusal by either step looks the same below.
        size_t ulen = 99;
        int n = -1;
        if (auth_basic_token(c.value, strlen(c.value), &token, &tlen) == 0) {
            n = auth_basic_decode(token, tlen, out, sizeof(out), &ulen);
        }
        if (!c.decoded) {
            EXPECT_EQ(n, -1) << c.value;
            continue;
        }
        // This has to stop the test on a negative n, since the next line uses n as a string
        // length.
        ASSERT_GE(n, 0) << c.value;
        EXPECT_EQ(std::string(out, n), c.decoded);
        EXPECT_EQ((int) ulen, c.user_len);
    }
    // a credential longer than the buffer is refused, not cut
    std::string big(400, 'A');
    char out[64];
    size_t ulen;
    // 400 base64 characters stand for 300 bytes, far more than the 64 in the buffer.
    EXPECT_EQ(auth_basic_decode(big.data(), big.size(), out, sizeof(out), &ulen), -1);
}

TEST(AuthMatch, LoopbackListenAddresses)
{
    // All of 127.x.x.x counts, and an IPv4-mapped address is judged by the IPv4 part inside it.
    // Wildcard, empty and null addresses give 0, as do host names other than localhost.
    struct { const char *addr; int loopback; } cases[] = {
        { "127.0.0.1", 1 }, { "127.1.2.3", 1 }, { "::1", 1 }, { "[::1]", 1 },
        { "::ffff:127.0.0.1", 1 }, { "localhost", 1 }, { "LocalHost", 1 },
        { "0.0.0.0", 0 }, { "::", 0 }, { "", 0 }, { nullptr, 0 }, { "192.168.1.5", 0 },
        { "128.0.0.1", 0 }, { "robot.local", 0 }, { "::ffff:10.0.0.1", 0 },
    };
    for (auto &c : cases) {
        EXPECT_EQ(auth_listen_is_loopback(c.addr), c.loopback) << (c.addr ? c.addr : "(null)");
    }
}

TEST(AuthSession, LivesWhileUsedAndEndsIdleOldOrAtLogout)
{
    struct auth_sessions s;
    // The limits are 10 seconds idle, 100 seconds in all and 3 sessions at once.
    auth_sessions_init(&s, 10, 100, 3);
    char id[AUTH_SESSION_ID_TEXT + 1], other[AUTH_SESSION_ID_TEXT + 1], user[64];
    ASSERT_EQ(auth_session_start(&s, "alice", 0, 1000, id), 0);
    ASSERT_EQ(auth_session_start(&s, "bob", 0, 1000, other), 0);
    EXPECT_EQ(strlen(id), (size_t) AUTH_SESSION_ID_TEXT);
    EXPECT_STRNE(id, other);
    EXPECT_EQ(auth_session_check(&s, id, strlen(id), 0, 1005, user, sizeof(user)), 1);
    EXPECT_STREQ(user, "alice");
    EXPECT_EQ(auth_session_check(&s, id, strlen(id), 1, 1005, user, sizeof(user)), 0)
        << "a login to another users file";
    // An id one character short is no match, so a prefix never finds a session.
    EXPECT_EQ(auth_session_check(&s, id, strlen(id) - 1, 0, 1005, user, sizeof(user)), 0);
    /* used every 9 s it lives on, up to its lifetime */
    for (time_t t = 1014; t < 1100; t += 9) {
        EXPECT_EQ(auth_session_check(&s, id, strlen(id), 0, t, user, sizeof(user)), 1) << t;
    }
    // The last use was at 1095, only 5 seconds ago, so it is the lifetime of 100 from the start at
    // 1000 that ends the session.
    EXPECT_EQ(auth_session_check(&s, id, strlen(id), 0, 1100, user, sizeof(user)), 0);
    EXPECT_EQ(auth_session_check(&s, other, strlen(other), 0, 1011, user, sizeof(user)), 0)
        << "idle for 11 s";
    ASSERT_EQ(auth_session_start(&s, "carol", 0, 2000, id), 0);
    auth_session_end(&s, id, strlen(id));
    // One second after the start neither time limit applies, so only the logout can explain the 0.
    EXPECT_EQ(auth_session_check(&s, id, strlen(id), 0, 2001, user, sizeof(user)), 0);
    /* the table stays within its size; the session used longest ago goes */
    char ids[5][AUTH_SESSION_ID_TEXT + 1];
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(auth_session_start(&s, "u" + std::to_string(i), 0, 3000 + i, ids[i]), 0);
    }
    EXPECT_LE(s.table.size(), 3u);
    // Started at 3000, this session is only 6 seconds idle. It is gone because five starts had to
    // share three places.
    EXPECT_EQ(auth_session_check(&s, ids[0], AUTH_SESSION_ID_TEXT, 0, 3006, user, sizeof(user)), 0);
    EXPECT_EQ(auth_session_check(&s, ids[4], AUTH_SESSION_ID_TEXT, 0, 3006, user, sizeof(user)), 1);
}

TEST(AuthKeys, FileEntriesAndLookup)
{
    /* sha256("k1"), sha256("k2") */
    const std::string h1 = run("printf k1 | sha256sum | cut -d' ' -f1");
    const std::string h2 = run("printf k2 | sha256sum | cut -d' ' -f1");
    TempFile good("# keys\n\nrobot:" + h1 + "\nviewer:" + h2 + ":read-only\n");
    std::vector<struct auth_key> keys;
    std::string err;
    ASSERT_EQ(auth_keys_load(good.path.c_str(), &keys, &err), 0) << err;
    ASSERT_EQ(keys.size(), 2u);
    // The lookup takes the key itself, while the file holds only its SHA-256. Presenting the
    // stored hash therefore finds nothing, as checked below.
    const struct auth_key *k = auth_keys_find(keys, "k1", 2);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->name, "robot");
    EXPECT_EQ(k->read_only, 0);
    k = auth_keys_find(keys, "k2", 2);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->read_only, 1);
    EXPECT_FALSE(auth_keys_find(keys, "k3", 2));
    EXPECT_FALSE(auth_keys_find(keys, h1.c_str(), h1.size())) << "the hash is no key";

    // The cases are a missing hash, one a digit short, an unknown word in the option field, an
    // empty name and a repeated name. The repeat is refused although its hash differs, and comment
    // lines count in the line numbers.
    const struct { std::string text; const char *says; } bad[] = {
        { "robot\n", "line 1: not a" },
        { "robot:" + h1.substr(1) + "\n", "line 1: not a" },
        { "# x\nrobot:" + h1 + ":write\n", "line 2: not a" },
        { ":" + h1 + "\n", "line 1: not a" },
        { "robot:" + h1 + "\nrobot:" + h2 + "\n", "line 2: key 'robot' is listed twice" },
    };
    for (const auto &c : bad) {
        TempFile f(c.text);
        // keys and err are used again from the good load; only the return value and the message
        // are checked, not what keys holds after a failure.
        EXPECT_EQ(auth_keys_load(f.path.c_str(), &keys, &err), -1) << c.text;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST(AuthForm, CookiesFieldsAndPlacesToGoBackTo)
{
    const char *val;
    size_t len;
    // The cookie name must match whole, so "xzv_session" and "zv_sessions" are passed over. Spaces
    // around the value and quotes enclosing it are not part of it. The name is spelled out here
    // and has to follow AUTH_COOKIE_NAME if that changes.
    const struct { const char *header; const char *found; } cookies[] = {
        { "zv_session=abc", "abc" },
        { "a=1; zv_session=abc ; b=2", "abc" },
        { "xzv_session=no; zv_session=\"q\"", "q" },
        { "zv_sessions=no", NULL },
        { "", NULL },
    };
    for (const auto &c : cookies) {
        int rc = auth_cookie_find(c.header, strlen(c.header), AUTH_COOKIE_NAME, &val, &len);
        if (c.found) {
            ASSERT_EQ(rc, 0) << c.header;
            EXPECT_EQ(std::string(val, len), c.found);
        }
        else {
            EXPECT_EQ(rc, -1) << c.header;
        }
    }
    // Fields are split before they are decoded, so the %26 in the password gives a plain "&" and
    // does not end the field. A plus is a space, and hex digits may be in either case.
    const std::string body = "user=al+ice%21&password=p%26w%3d&next=%2Fx&bad=%4";
    std::string out;
    ASSERT_EQ(auth_form_field(body.data(), body.size(), "user", &out), 0);
    EXPECT_EQ(out, "al ice!");
    ASSERT_EQ(auth_form_field(body.data(), body.size(), "password", &out), 0);
    EXPECT_EQ(out, "p&w=");
    ASSERT_EQ(auth_form_field(body.data(), body.size(), "next", &out), 0);
    EXPECT_EQ(out, "/x");
    // "%4" lacks its second hex digit, so the field is refused rather than passed on half decoded.
    EXPECT_EQ(auth_form_field(body.data(), body.size(), "bad", &out), -1);
    // "pass" is only the start of "password" and must not find it.
    EXPECT_EQ(auth_form_field(body.data(), body.size(), "pass", &out), -1);

    for (const char *ok : { "/", "/private/?a=1", "/x%20y" }) {
        EXPECT_EQ(auth_next_ok(ok), 1) << ok;
    }
    // Browsers take "//host" and also "/\host" as another site, so a leading slash alone is not
    // enough. A raw space is refused, while "%20" is accepted above.
    for (const char *no : { "", "//evil.test/", "http://evil.test/", "/\\evil", "/a b", "x" }) {
        EXPECT_EQ(auth_next_ok(no), 0) << no;
    }
    // The fourth text goes into a value attribute. Its quote and angle brackets must come out as
    // entities, or it would close the attribute and add a script to the page.
    std::string page = auth_login_page("R<", "/login", "/login.css", "\"><script>", "/", "");
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos);
}
