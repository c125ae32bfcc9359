/* Units of static delivery: HTTP dates in their three forms, entity-tag
 * comparison and the precondition order, Range sets, dot-segment removal,
 * Accept-Encoding, and opening beneath a document root with and without
 * links, by openat2 and by the component walk. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "../config/conf_helpers.h"
#include "zv_compress.h"
#include "zv_conditional.h"
#include "zv_config.h"
#include "zv_open.h"
#include "zv_range.h"
#include "zv_vhost.h"

/* The configuration the open tests build lives for the whole process by
 * design; in sanitizer builds it is not a leak. */
extern "C" const char *__asan_default_options()
{
    // The sanitizer runtime calls this hook at start-up, so the setting covers the whole test
    // program, not just the open tests; its other memory checks stay on.
    return "detect_leaks=0";
}

namespace {

// Borrows the string without copying it, so the text must outlive the result. The length comes
// from strlen, so NULL can't go through here; an absent header is written as zv_ptr_t{ NULL, 0 }
// instead.
zv_ptr_t P(const char *s)
{
    return zv_ptr_t{ (char *) s, (uint32_t) strlen(s) };
}

time_t date(const char *s)
{
    return zv_cond_parse_date(s, (int) strlen(s));
}

// Refusal has to be -1, because 0 is a real answer: the first second of 1970.
TEST(StaticDates, ThreeFormsOneTimeAndNothingElse)
{
    const time_t t = 784111777;   /* Sun, 06 Nov 1994 08:49:37 GMT */
    EXPECT_EQ(date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    // The two-digit year gets its century from the parser: 94 must become 1994 here, while 26
    // further down must become 2026.
    EXPECT_EQ(date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(date("Sun Nov  6 08:49:37 1994"), t);
    // Blanks in front and the line end behind are tolerated around the date.
    EXPECT_EQ(date("  Sun, 06 Nov 1994 08:49:37 GMT\r\n"), t);
    EXPECT_EQ(date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    // A leap day: one second later is 1835481600, the start of 1 March 2028.
    EXPECT_EQ(date("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);
    EXPECT_EQ(date("Wednesday, 30-Dec-26 10:00:00 GMT"), 1798624800);
    // Most of these are near misses with one fault each: a zone other than GMT, hour 25, day 32, a
    // misspelt month, a short year in the form that needs four digits, a one-digit day without its
    // zero.
    for (const char *bad : { "yesterday", "", "Sun, 06 Nov 1994 08:49:37 UTC",
                             "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Now 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 94",
                             "Sun, 6 Nov 1994 08:49:37 GMT" }) {
        EXPECT_EQ(date(bad), -1) << bad;
    }
}

TEST(StaticValidators, EntityTagComparisonAndOrder)
{
    char buf[ZV_COND_ETAG_SIZE];
    int n = zv_cond_etag(buf, 1, 2, 3, 4, 5, NULL);
    // The tag points into buf, so buf must stay unchanged for the rest of the test.
    zv_ptr_t tag = zv_ptr_t{ buf, (uint32_t) n };
    std::string quoted(buf, n);
    ASSERT_EQ(quoted.front(), '"');
    char other[ZV_COND_ETAG_SIZE];
    // The same five numbers with a suffix must give another tag, or a cache could take the two
    // variants for the same bytes.
    zv_cond_etag(other, 1, 2, 3, 4, 5, "gz");
    EXPECT_STRNE(buf, other);

    std::string weak = "W/" + quoted, list = "\"a\", " + weak + " , \"b\"";
    // The last argument picks the comparison: 1 is strong, where a W/ tag matches nothing, and 0
    // is weak, where the prefix is ignored.
    EXPECT_EQ(zv_cond_etag_match(P(quoted.c_str()), tag, 1), 1);
    EXPECT_EQ(zv_cond_etag_match(P(weak.c_str()), tag, 1), 0);
    EXPECT_EQ(zv_cond_etag_match(P(weak.c_str()), tag, 0), 1);
    EXPECT_EQ(zv_cond_etag_match(P(list.c_str()), tag, 0), 1);
    EXPECT_EQ(zv_cond_etag_match(P(" * "), tag, 1), 1);
    EXPECT_EQ(zv_cond_etag_match(P("\"x\""), tag, 0), 0);
    // An unclosed quote gives -1, so malformed input stays distinct from the 0 of a well-formed
    // tag that doesn't match.
    EXPECT_EQ(zv_cond_etag_match(P("\"x"), tag, 0), -1);

    // In the dates below, mtime 1000 is 00:16:40 and now 7200 is 02:00:00, both on 1 January 1970.
    const time_t mtime = 1000, now = 7200;
    // NULL means the header is absent; result 0 means no precondition stops the answer. Two rows
    // pin the order. If-None-Match "x" with a date of 01:00:00 gives 0, although 3600 lies between
    // mtime and now and would give 304 alone: the tag header silences the date. A failing If-Match
    // gives 412 even beside an If-None-Match of *, which alone would give 304.
    struct Case {
        const char *im, *inm, *ims, *ius;
        int safe, result;
    } cases[] = {
        { NULL, NULL, NULL, NULL, 1, 0 },
        { "\"x\"", NULL, NULL, NULL, 1, 412 },
        { "*", NULL, NULL, NULL, 1, 0 },
        { NULL, NULL, NULL, "Thu, 01 Jan 1970 00:00:01 GMT", 1, 412 },
        { NULL, NULL, NULL, "Thu, 01 Jan 1970 00:16:40 GMT", 1, 0 },
        { NULL, "*", NULL, NULL, 1, 304 },
        { NULL, "*", NULL, NULL, 0, 412 },
        { NULL, "\"x\"", "Thu, 01 Jan 1970 01:00:00 GMT", NULL, 1, 0 },
        { NULL, NULL, "Thu, 01 Jan 1970 00:16:40 GMT", NULL, 1, 304 },
        { NULL, NULL, "Thu, 01 Jan 1970 00:16:39 GMT", NULL, 1, 0 },
        { NULL, NULL, "Thu, 01 Jan 1970 00:16:40 GMT", NULL, 0, 0 },
        { "\"x\"", "*", NULL, NULL, 1, 412 },
        /* a date after the server's clock is ignored; the clock itself is not */
        { NULL, NULL, "Thu, 01 Jan 1970 02:00:00 GMT", NULL, 1, 304 },
        { NULL, NULL, "Thu, 01 Jan 1970 02:00:01 GMT", NULL, 1, 0 },
        { NULL, NULL, "Fri, 31 Dec 9999 23:59:59 GMT", NULL, 1, 0 },
    };
    for (const Case &c : cases) {
        // Zeroed first, so a header the case leaves out stays a null pointer of length 0.
        struct zv_cond_request cr = {};
        if (c.im) cr.if_match = P(c.im);
        if (c.inm) cr.if_none_match = P(c.inm);
        if (c.ims) cr.if_modified_since = P(c.ims);
        if (c.ius) cr.if_unmodified_since = P(c.ius);
        EXPECT_EQ(zv_cond_evaluate(&cr, c.safe, tag, mtime, now), c.result)
            << (c.im ? c.im : "-") << " " << (c.inm ? c.inm : "-") << " "
            << (c.ims ? c.ims : "-") << " " << (c.ius ? c.ius : "-");
    }
    // With no If-Range the range applies.
    EXPECT_EQ(zv_cond_if_range(zv_ptr_t{ NULL, 0 }, tag, mtime), 1);
    EXPECT_EQ(zv_cond_if_range(tag, tag, mtime), 1);
    EXPECT_EQ(zv_cond_if_range(P(weak.c_str()), tag, mtime), 0);
    EXPECT_EQ(zv_cond_if_range(P("Thu, 01 Jan 1970 00:16:40 GMT"), tag, mtime), 1);
    // One second later than mtime is already refused, though the file is unmodified since that
    // date: the date serves as a validator, not as a limit.
    EXPECT_EQ(zv_cond_if_range(P("Thu, 01 Jan 1970 00:16:41 GMT"), tag, mtime), 0);
}

TEST(StaticRanges, SetsOfRanges)
{
    // Both ends of a part are inclusive. 0-9 and 50-59 are joined into 0-59 across a gap of 40
    // bytes, while 0-9 and 500-509 stay apart, in the order asked. 0-600 twice plus 900-999 asks
    // for 1302 bytes of 1000 and is ignored, as is the set of 17 one-byte ranges, although each of
    // those fits the size. A number too big for 64 bits is cut to the last byte, 999.
    struct Case {
        const char *value;
        int64_t size;
        int result;
        std::vector<std::pair<int64_t, int64_t>> parts;
    } cases[] = {
        { "bytes=0-99", 1000, ZV_RANGE_SINGLE, { { 0, 99 } } },
        { "bytes=0-99999", 1000, ZV_RANGE_SINGLE, { { 0, 999 } } },
        { "bytes=-5000", 1000, ZV_RANGE_SINGLE, { { 0, 999 } } },
        { "bytes=-10", 1000, ZV_RANGE_SINGLE, { { 990, 999 } } },
        { "BYTES=990-", 1000, ZV_RANGE_SINGLE, { { 990, 999 } } },
        { "bytes=0-99999999999999999999999", 1000, ZV_RANGE_SINGLE, { { 0, 999 } } },
        { "bytes=1000-", 1000, ZV_RANGE_UNSATISFIED, {} },
        { "bytes=-0", 1000, ZV_RANGE_UNSATISFIED, {} },
        { "bytes=0-0", 0, ZV_RANGE_UNSATISFIED, {} },
        { "items=0-5", 1000, ZV_RANGE_IGNORE, {} },
        { "bytes=5-2", 1000, ZV_RANGE_BAD, {} },
        { "bytes=", 1000, ZV_RANGE_BAD, {} },
        { "bytes=1-2x", 1000, ZV_RANGE_BAD, {} },
        { "bytes=0-9, 500-509", 1000, ZV_RANGE_MULTI, { { 0, 9 }, { 500, 509 } } },
        { "bytes=500-509,0-9", 1000, ZV_RANGE_MULTI, { { 500, 509 }, { 0, 9 } } },
        { "bytes=0-9,50-59", 1000, ZV_RANGE_SINGLE, { { 0, 59 } } },
        { "bytes=0-9,500-509,5-600", 1000, ZV_RANGE_SINGLE, { { 0, 600 } } },
        { "bytes=0-600,0-600,900-999", 1000, ZV_RANGE_IGNORE, {} },
        { "bytes=0-0,2000-3000", 1000, ZV_RANGE_SINGLE, { { 0, 0 } } },
        { "bytes=0-0,100-100,200-200,300-300,400-400,500-500,600-600,700-700,800-800,"
          "900-900,1000-1000,1100-1100,1200-1200,1300-1300,1400-1400,1500-1500,1600-1600",
          10000, ZV_RANGE_IGNORE, {} },
    };
    for (const Case &c : cases) {
        struct zv_range_set set;
        EXPECT_EQ(zv_range_parse(c.value, (int) strlen(c.value), c.size, &set), c.result)
            << c.value;
        // For the other results the test doesn't rely on what the set holds.
        if (c.result == ZV_RANGE_SINGLE || c.result == ZV_RANGE_MULTI) {
            // The count is asserted, not just expected, because the loop indexes c.parts by it.
            ASSERT_EQ(set.count, (int) c.parts.size()) << c.value;
            for (int i = 0; i < set.count; i++) {
                EXPECT_EQ(set.parts[i].first, c.parts[i].first) << c.value;
                EXPECT_EQ(set.parts[i].last, c.parts[i].second) << c.value;
            }
        }
    }
    /* the announced length is the length of what is sent */
    struct zv_range_set set;
    ASSERT_EQ(zv_range_parse("bytes=0-9,500-509", 17, 1000, &set), ZV_RANGE_MULTI);
    char buf[256];
    // Only the returned lengths matter here, so each call may overwrite buf. The sum is the
    // trailer, then for each part its header plus 10 body bytes, since 0-9 and 500-509 are 10
    // bytes each.
    int64_t total = zv_range_trailer(buf, sizeof(buf));
    for (int i = 0; i < 2; i++) {
        total += zv_range_part_header(buf, sizeof(buf), &set, i, "text/plain\r\n", 12, 1000) + 10;
    }
    EXPECT_EQ(zv_range_multipart_length(&set, "text/plain\r\n", 12, 1000), total);
    // The type passed in carries its own line end, so the header must not add a second one: an
    // extra blank line would end the part's headers before Content-Range.
    zv_range_part_header(buf, sizeof(buf), &set, 1, "text/plain\r\n", 12, 1000);
    EXPECT_EQ(std::string(buf), std::string("\r\n--") + zv_range_boundary() +
                                    "\r\nContent-Type: text/plain\r\n"
                                    "Content-Range: bytes 500-509/1000\r\n\r\n");
}

TEST(StaticPaths, DotSegmentsRemoved)
{
    // A NULL out means the path climbs above its root and must be refused, not clamped: /a/../../b
    // returns to / with the first pair of dots and leaves it with the second.
    struct Case {
        const char *in, *out;
    } cases[] = {
        { "/a/../b", "/b" },       { "/a/./b", "/a/b" },     { "/a/b/..", "/a/" },
        { "/a/.", "/a/" },         { "/./a", "/a" },         { "/a..b", "/a..b" },
        { "/.../x", "/.../x" },    { "/a/..b/c", "/a/..b/c" }, { "/a/b/../../c", "/c" },
        { "/docs/", "/docs/" },    { "/..", NULL },          { "/a/../../b", NULL },
        { "/../a", NULL },
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        // The path is rewritten in place and n is its new length; the string keeps its old size,
        // hence the substr below.
        int n = zv_open_remove_dots(s.data(), (int) s.size());
        if (!c.out) {
            EXPECT_EQ(n, -1) << c.in;
        }
        else {
            // Must stop the case here: a -1 passed to substr would turn into a huge length and
            // compare the whole buffer.
            ASSERT_GE(n, 0) << c.in;
            EXPECT_EQ(s.substr(0, n), c.out) << c.in;
        }
    }
}

TEST(StaticCompression, AcceptEncodingAndTypes)
{
    // An entry naming the coding outranks the wildcard, so "gzip;q=0, *" still refuses gzip.
    // x-gzip isn't taken as another name for it.
    struct Case {
        const char *ae, *coding;
        int ok;
    } cases[] = {
        { "gzip", "gzip", 1 },          { "deflate, gzip;q=0.5", "gzip", 1 },
        { "gzip;q=0", "gzip", 0 },      { "gzip; q=0.000", "gzip", 0 },
        { "*", "gzip", 1 },             { "*;q=0", "gzip", 0 },
        { "gzip;q=0, *", "gzip", 0 },   { "identity", "gzip", 0 },
        { "GZIP", "gzip", 1 },          { "br, gzip", "br", 1 },
        { "x-gzip", "gzip", 0 },        { "", "gzip", 0 },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zv_compress_accepts(P(c.ae), c.coding), c.ok) << c.ae << " / " << c.coding;
    }
    EXPECT_EQ(zv_compress_accepts(zv_ptr_t{ NULL, 0 }, "gzip"), 0);
    EXPECT_EQ(zv_compress_type(P("text/html\r\n")), 1);
    EXPECT_EQ(zv_compress_type(P("text/css; charset=utf-8\r\n")), 1);
    EXPECT_EQ(zv_compress_type(P("image/png\r\n")), 0);
}

/* A document root holding a file, a directory, a link to a directory
 * outside it, a link to a directory inside it and a script behind a link. */
class StaticOpen : public ::testing::TestWithParam<int> {
protected:
    // root lies one level below dir, so that outside is a real sibling which links and dot
    // segments could reach.
    std::string dir, root;
    // Points into the configuration's host list; the fixture doesn't own it.
    struct host *host = nullptr;

    void SetUp() override
    {
        dir = make_tmpdir();
        root = dir + "/www";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        mkdir((dir + "/outside").c_str(), 0755);
        mkdir((dir + "/sites").c_str(), 0755);
        write_file(root + "/a.txt", "a");
        write_file(root + "/sub/b.txt", "b");
        write_file(dir + "/outside/secret.txt", "secret");
        write_file(dir + "/outside/run.php", "<?php");
        // This link is absolute and leaves the root; the next two are relative and stay within it.
        symlink((dir + "/outside").c_str(), (root + "/linked").c_str());
        symlink("sub", (root + "/inlink").c_str());
        symlink("a.txt", (root + "/alink.txt").c_str());
        write_file(dir + "/sites/default", "[HOST]\n    Servername localhost\n"
                                           "    DocumentRoot " + root + "\n");
        write_file(dir + "/zorval.mime", "[MIMETYPES]\n    txt text/plain\n");
        write_file(dir + "/zorval.conf",
                   "[SERVER]\n    Port 2001\n    Workers 1\n    Timeout 5\n"
                   "    MaxKeepAliveRequest 5\n    KeepAliveTimeout 5\n    MaxRequestSize 32\n"
                   "    SymLink off\n");
        fresh_config(dir);
        zv_config_start_configure();
        // The list is read after configuring; the one site file written above supplies the host.
        host = zv_list_entry(config->hosts.next, struct host, _head);
        // A process-wide switch: 1 forces the component walk. TearDown puts it back to 0 so that
        // later tests don't inherit it.
        zv_open_walk_only = GetParam();
    }
    void TearDown() override
    {
        zv_open_walk_only = 0;
        rm_tree(dir);
    }

    /* "ok", or the errno name of the refusal */
    std::string open_result(const std::string &path)
    {
        int fd = zv_open_beneath(host, path.c_str(), O_RDONLY);
        if (fd >= 0) {
            close(fd);
            return "ok";
        }
        // The two codes get fixed names because strerror's wording differs between systems.
        return errno == ELOOP ? "ELOOP" : errno == EXDEV ? "EXDEV" : strerror(errno);
    }
};

TEST_P(StaticOpen, LinksRefusedUnderTheRootOnlyWhenSwitchedOff)
{
    EXPECT_EQ(open_result(root + "/a.txt"), "ok");
    EXPECT_EQ(open_result(root + "/sub/b.txt"), "ok");
    // A relative path is taken from the document root, not from the working directory.
    EXPECT_EQ(open_result("sub/b.txt"), "ok");
    EXPECT_EQ(open_result(root + "/linked/secret.txt"), "ELOOP");
    // The target is inside the root, yet it is refused: with the switch off the link itself is the
    // reason, not where it leads.
    EXPECT_EQ(open_result(root + "/inlink/b.txt"), "ELOOP");
    EXPECT_EQ(open_result(root + "/alink.txt"), "ELOOP");
    // The file exists at that place, so a plain open would succeed. The test doesn't pin which
    // errno comes back.
    EXPECT_NE(open_result(root + "/sub/../../outside/secret.txt"), "ok");
    /* what the gateway runs is checked the same way */
    EXPECT_EQ(zv_open_check(host, (root + "/linked/run.php").c_str()), -1);
    EXPECT_EQ(zv_open_check(host, (root + "/sub/b.txt").c_str()), 0);

    // The switch is read at each open, so changing it needs no new configuration; links out of the
    // root then work too.
    config->symlink = 1;
    EXPECT_EQ(open_result(root + "/linked/secret.txt"), "ok");
    EXPECT_EQ(open_result(root + "/inlink/b.txt"), "ok");
    EXPECT_EQ(zv_open_check(host, (root + "/linked/run.php").c_str()), 0);
}

// Both values run against the same expectations, so the two ways of opening must agree.
INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, StaticOpen, ::testing::Values(0, 1));

} // namespace
