/* String utilities. */
#include <climits>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "stubs.h"
#include "zv_string.h"

// Checks the string helpers, mostly with tables of inputs and expected results. Besides the
// results the tests pin down who owns the memory: copies, substrings and built strings are new
// blocks freed with zv_mem_free(), a split list has its own free function, and zv_string_casestr()
// points into its argument. NULL and empty input are tried as separate cases, since several
// helpers answer them differently.
TEST(FoundationString, Search)
{
    // The bound limits where a match may start. "ALIVE" starts at index 8 of "xx Keep-Alive", so a
    // bound of 10 finds it and 8 does not. A bound of 0 searches the whole string. Mode 2 is
    // neither comparison mode and finds nothing, except that an empty pattern still matches at 0.
    struct { const char *s, *pat; int mode, len, want; } cases[] = {
        /* A match may start inside the bound and end past it. */
        { "abcdef", "cde", ZV_STR_SENSITIVE, 3, 2 },
        { "abcdef", "def", ZV_STR_SENSITIVE, 3, -1 },
        { "abcdef", "abc", ZV_STR_SENSITIVE, 1, 0 },
        { "abcdef", "bc", ZV_STR_SENSITIVE, 1, -1 },
        { "abcdef", "", ZV_STR_SENSITIVE, 3, 0 },
        /* A bound past the string's end stops at the terminator. */
        { "abc", "x", ZV_STR_SENSITIVE, 100, -1 },
        { "abc", "c", ZV_STR_SENSITIVE, 100, 2 },
        { "abc", "cd", ZV_STR_SENSITIVE, 100, -1 },
        { "Keep-Alive", "keep-alive", ZV_STR_INSENSITIVE, -1, 0 },
        { "Keep-Alive", "keep-alive", ZV_STR_SENSITIVE, -1, -1 },
        { "Keep-Alive", "keep-alive", 2, -1, -1 },
        { "xx Keep-Alive", "ALIVE", ZV_STR_INSENSITIVE, 10, 8 },
        { "xx Keep-Alive", "ALIVE", ZV_STR_INSENSITIVE, 8, -1 },
        { "abc", "b", 2, 3, -1 },
        { "abc", "", 2, 3, 0 },
        { "hello world", "world", ZV_STR_SENSITIVE, 0, 6 },
    };
    for (auto &c : cases) {
        // The table uses a length of -1 to choose the function that takes no bound.
        int got = (c.len == -1) ? zv_string_search(c.s, c.pat, c.mode)
                                : zv_string_search_n(c.s, c.pat, c.mode, c.len);
        EXPECT_EQ(got, c.want) << c.s << " / " << c.pat << " mode " << c.mode << " len " << c.len;
    }
}

TEST(FoundationString, CharSearch)
{
    const char *s = "a b c";
    // Here a bound of 0 examines nothing, and -1 stands for the whole string.
    EXPECT_EQ(zv_string_char_search(s, ' ', 0), -1);
    EXPECT_EQ(zv_string_char_search(s, ' ', 1), -1);
    // Two characters cover the space at index 1; a bound of 1 covers just the 'a'.
    EXPECT_EQ(zv_string_char_search(s, ' ', 2), 1);
    EXPECT_EQ(zv_string_char_search(s, 'c', -1), 4);
    EXPECT_EQ(zv_string_char_search(s, 'z', -1), -1);
    // The reverse search returns the last match. 0 covers the whole string, while 3 leaves out the
    // space at index 3 and finds the one at 1.
    EXPECT_EQ(zv_string_char_search_r(s, ' ', 0), 3);
    EXPECT_EQ(zv_string_char_search_r(s, ' ', 3), 1);
    EXPECT_EQ(zv_string_char_search_r(s, 'z', 0), -1);
}

TEST(FoundationString, CasestrDupTolower)
{
    char hay[] = "Content-TYPE: x";
    // The result points into hay, behind the 8 characters of "Content-", and must not be freed.
    EXPECT_EQ(zv_string_casestr(hay, "type"), hay + 8);
    EXPECT_EQ(zv_string_casestr(hay, "nope"), nullptr);
    EXPECT_EQ(zv_string_casestr(NULL, "a"), nullptr);
    EXPECT_EQ(zv_string_casestr(hay, NULL), nullptr);

    char *d = zv_string_dup("abc");
    EXPECT_STREQ(d, "abc");
    zv_mem_free(d);
    EXPECT_EQ(zv_string_dup(NULL), nullptr);

    char *l = zv_string_tolower("MiXeD-Case 1");
    EXPECT_STREQ(l, "mixed-case 1");
    zv_mem_free(l);
    EXPECT_EQ(zv_string_tolower(NULL), nullptr);
}

TEST(FoundationString, CopySubstr)
{
    const char *s = "abcdefgh";
    // A start behind the end is refused with NULL, but equal positions give an allocated empty
    // string. The end is exclusive: 2 to 6 gives "cdef".
    EXPECT_EQ(zv_string_copy_substr(s, 4, 3), nullptr);
    char *e = zv_string_copy_substr(s, 3, 3);
    EXPECT_STREQ(e, "");
    zv_mem_free(e);
    char *m = zv_string_copy_substr(s, 2, 6);
    EXPECT_STREQ(m, "cdef");
    zv_mem_free(m);
}

// Turns the list into plain strings, checking each stored length on the way.
static std::vector<std::string> split(const char *line)
{
    std::vector<std::string> words;
    struct zv_list *list = zv_string_split_line(line);
    struct zv_list *curr;
    EXPECT_NE(list, nullptr);
    zv_list_foreach(curr, list) {
        struct zv_string_line *w = zv_list_entry(curr, struct zv_string_line, _head);
        EXPECT_EQ(w->len, (int) strlen(w->val));
        // Copies the text, because the list and its words are released below.
        words.push_back(w->val);
    }
    zv_string_split_free(list);
    return words;
}

TEST(FoundationString, SplitLine)
{
    using V = std::vector<std::string>;
    // A run of spaces yields no empty words. Only the space separates: a tab stays inside its
    // word.
    EXPECT_EQ(split("  a  bb c "), (V { "a", "bb", "c" }));
    // Text without words gives an empty list; NULL is the answer to NULL alone.
    EXPECT_EQ(split(""), V {});
    EXPECT_EQ(split("   "), V {});
    EXPECT_EQ(split("index.html\tindex.htm x"), (V { "index.html\tindex.htm", "x" }));
    EXPECT_EQ(split("one"), V { "one" });
    EXPECT_EQ(zv_string_split_line(NULL), nullptr);
    zv_string_split_free(NULL);
}

TEST(FoundationString, Build)
{
    // The pointer has to be NULL on entry, as the call refuses one already in use.
    char *buf = NULL;
    unsigned long len = 0;
    EXPECT_EQ(zv_string_build(&buf, &len, "%s.%d", "/run/x.pid", 2001), buf);
    EXPECT_STREQ(buf, "/run/x.pid.2001");
    // 10 characters of path plus 5 of ".2001"; the terminator is not counted.
    EXPECT_EQ(len, 15u);
    zv_mem_free(buf);

    /* Longer than the first 64-byte try: resized to fit exactly. */
    std::string hundred(100, 'x');
    // The pointer still holds the freed address, so it is cleared before it is used again.
    buf = NULL;
    EXPECT_NE(zv_string_build(&buf, &len, "%s", hundred.c_str()), nullptr);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(std::string(buf), hundred);
    // 100 characters and the terminator need 101 bytes.
    EXPECT_EQ(je_malloc_usable_size(buf) >= 101, true);
    zv_mem_free(buf);
}

TEST(FoundationString, BuildIntoUsedPointerIsABugThatFailsTheCall)
{
    char used[] = "x";
    char *buf = used;
    unsigned long len = 7;
    testing::internal::CaptureStdout();
    char *r = zv_string_build(&buf, &len, "%d", 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, nullptr);
    /* the caller's pointer and its text are left alone */
    EXPECT_EQ(buf, used);
    EXPECT_STREQ(used, "x");
    // The pattern leaves the line number open, so the test survives edits to zv_string.cpp.
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        out, testing::internal::RE("Bug found in zv_string_build\\(\\) at zv_string.cpp:[0-9]+")))
        << out;
}

TEST(FoundationString, Trim)
{
    // A string of nothing but blanks becomes empty and returns -1, while one that was empty from
    // the start returns 0.
    struct { const char *in, *out; int rc; } cases[] = {
        { " \t x y \n", "x y", 0 },
        { "   ", "", -1 },
        { "", "", 0 },
        { "abc", "abc", 0 },
        { "a ", "a", 0 },
        { "\n a", "a", 0 },
    };
    for (auto &c : cases) {
        char *s = zv_string_dup(c.in);
        EXPECT_EQ(zv_string_trim(&s), c.rc) << '"' << c.in << '"';
        EXPECT_STREQ(s, c.out);
        // Freed through the same pointer after the call, so trimming must leave it at the start of
        // its block.
        zv_mem_free(s);
    }
    char *null_str = NULL;
    EXPECT_EQ(zv_string_trim(&null_str), -1);
}

TEST(FoundationString, Itop)
{
    struct { int v; const char *text; } cases[] = {
        { 1234, "1234\r\n" }, { -7, "-7\r\n" }, { 0, "0\r\n" },
        { INT_MAX, "2147483647\r\n" }, { INT_MIN, "-2147483648\r\n" },
    };
    for (auto &c : cases) {
        // Exactly enough for INT_MIN: 11 characters, CR, LF and the terminator.
        char buf[14];
        // Filled with a visible character, so that a missing terminator shows up in the
        // comparison.
        memset(buf, 'Z', sizeof(buf));
        zv_ptr_t p = { buf, 0 };
        EXPECT_EQ(zv_string_itop(c.v, &p), 0);
        EXPECT_STREQ(buf, c.text);
        // The length includes CR and LF but not the terminator, so "1234" gives 6.
        EXPECT_EQ(p.len, strlen(c.text));
    }
}
