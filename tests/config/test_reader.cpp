/* The configuration-file reader: the format rules, the typed lookups and
 * the fatal format errors with their line numbers. */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conf_helpers.h"
#include "zv_config.h"
#include "zv_string.h"

namespace {

// Feeds small texts to the configuration reader and checks what it stores and how it refuses
// malformed input. The fixture writes each text to test.conf in a fresh directory, so a second
// call in one test overwrites the first file. Helpers below wrap the typed lookup, turn its
// results into C++ values and free what it returned. Malformed files end the process, so those
// cases run as parameterized death tests on the same fixture.
class ConfReader : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = make_tmpdir(); }
    void TearDown() override { rm_tree(dir); }

    std::string file(const std::string &text)
    {
        std::string p = dir + "/test.conf";
        write_file(p, text);
        return p;
    }

    struct zv_config *parse(const std::string &text)
    {
        return zv_config_create(file(text).c_str());
    }
};

// The number travels in the pointer value itself and nothing is allocated. An absent key gives
// null and so reads as 0, just like a stored 0.
long num(struct zv_config_section *s, const char *key)
{
    return (long) (intptr_t) zv_config_section_getval(s, key, ZV_CONFIG_VAL_NUM);
}

// Three results are possible: 1 for "On", 0 for "OFF" and -1 for another word such as "yes". An
// absent key also reads as 0.
long boolean(struct zv_config_section *s, const char *key)
{
    return (long) (intptr_t) zv_config_section_getval(s, key, ZV_CONFIG_VAL_BOOL);
}

// The lookup returns an allocated string, which is copied and then freed here. "<absent>" keeps a
// missing key apart from a key whose value is empty.
std::string str(struct zv_config_section *s, const char *key)
{
    char *v = (char *) zv_config_section_getval(s, key, ZV_CONFIG_VAL_STR);
    std::string r = v ? v : "<absent>";
    zv_mem_free(v);
    return r;
}

// The words are copied out before the split list is freed, so the result does not depend on the
// reader's memory. An absent key gives an empty vector.
std::vector<std::string> words(struct zv_config_section *s, const char *key)
{
    std::vector<std::string> out;
    struct zv_list *l = (struct zv_list *) zv_config_section_getval(s, key, ZV_CONFIG_VAL_LIST);
    struct zv_list *curr;
    if (!l) {
        return out;
    }
    zv_list_foreach(curr, l) {
        // The list links are embedded in each zv_string_line as _head, and zv_list_entry steps
        // back from the link to the structure holding it.
        out.push_back(zv_list_entry(curr, struct zv_string_line, _head)->val);
    }
    zv_string_split_free(l);
    return out;
}

// Sections with equal names count separately: [A], [B] and [a] make 3.
size_t count_sections(struct zv_config *c)
{
    size_t n = 0;
    struct zv_list *curr;
    zv_list_foreach(curr, &c->sections) {
        n++;
    }
    return n;
}

// Lookups ignore the letter case of section and key names, while the stored section name keeps the
// spelling of the file.
TEST_F(ConfReader, SectionKeyAndTypedValues)
{
    struct zv_config *c = parse(
        "# main file\n"
        "[SERVER]\n"
        "    Port 2001\n"
        "    Indexfile index.html index.htm\n"
        "    A On\n"
        "    B OFF\n"
        "    C yes\n"
        "    Padded    some value  \t\n"
        "    Empty \n"
        "    # a comment after the indentation\n"
        "    \n"
        "    Num 12abc\n");
    ASSERT_NE(c, nullptr);
    struct zv_config_section *s = zv_config_section_get(c, "server");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "SERVER");

    EXPECT_EQ(num(s, "port"), 2001);
    EXPECT_EQ(str(s, "Indexfile"), "index.html index.htm");
    EXPECT_EQ(words(s, "INDEXFILE"), (std::vector<std::string>{"index.html", "index.htm"}));
    EXPECT_EQ(boolean(s, "A"), 1);
    EXPECT_EQ(boolean(s, "B"), 0);
    EXPECT_EQ(boolean(s, "C"), -1);
    EXPECT_EQ(str(s, "Padded"), "some value");
    // A space after the key is enough to give it an empty value; a key with nothing at all behind
    // it is a fatal error.
    EXPECT_EQ(str(s, "Empty"), "");
    // Reading a number stops at the first character that is no digit, so "12abc" gives 12.
    EXPECT_EQ(num(s, "Num"), 12);

    /* An absent key, and a type outside the four, read as 0. */
    for (int type = 0; type <= 3; type++) {
        EXPECT_EQ(zv_config_section_getval(s, "Missing", type), nullptr) << type;
    }
    EXPECT_EQ(zv_config_section_getval(s, "Port", 4), nullptr);
    zv_config_free(c);
}

TEST_F(ConfReader, HeaderNameEndsAtFirstBracket)
{
    struct zv_config *c = parse("[HOST] trailing ] text\n    Servername a\n");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(zv_config_section_get(c, "host"), nullptr);
    EXPECT_STREQ(zv_config_section_get(c, "HOST")->name, "HOST");
    zv_config_free(c);
}

TEST_F(ConfReader, RepeatedSectionsAndKeysAreKeptFirstWins)
{
    struct zv_config *c = parse(
        "[A]\n    k first\n    K second\n"
        "[B]\n    x 1\n"
        "[a]\n    k third\n");
    ASSERT_NE(c, nullptr);
    // The repeated section is not merged into the first. A lookup stops at the first match, so
    // "third" is never seen, although both entries of the first [A] are kept.
    EXPECT_EQ(count_sections(c), 3u);
    struct zv_config_section *s = zv_config_section_get(c, "A");
    EXPECT_EQ(str(s, "k"), "first");
    size_t entries = 0;
    struct zv_list *curr;
    zv_list_foreach(curr, &s->entries) {
        entries++;
    }
    EXPECT_EQ(entries, 2u);
    zv_config_free(c);
}

TEST_F(ConfReader, CrlfParsesLikeLf)
{
    const std::string lf = "[S]\n    Port 8080\n    Name a b\n";
    std::string crlf;
    // Deriving the CRLF text from the LF text keeps the two equal except for the line ends.
    for (char ch : lf) {
        if (ch == '\n') {
            crlf += '\r';
        }
        crlf += ch;
    }
    struct zv_config *c = parse(crlf);
    ASSERT_NE(c, nullptr);
    struct zv_config_section *s = zv_config_section_get(c, "S");
    EXPECT_EQ(num(s, "Port"), 8080);
    EXPECT_EQ(str(s, "Name"), "a b");
    // The last word of a line is where a CR left in place would show, as "b\r".
    EXPECT_EQ(words(s, "Name").back(), "b");
    zv_config_free(c);

    /* A CR that no LF follows stays in the line. */
    c = parse("[S]\n    k a\rb\n");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(zv_config_section_get(c, "S"), "k"), "a\rb");
    zv_config_free(c);
}

// The first key line fixes the indentation, here one tab, and the keys of later sections have to
// match it.
TEST_F(ConfReader, TabIndentationHoldsForTheWholeFile)
{
    struct zv_config *c = parse("[A]\n\tk v\n[B]\n\tx y z\n");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(zv_config_section_get(c, "B"), "x"), "y z");
    zv_config_free(c);
}

// Only a blank line that reaches the full indentation passes here; two spaces in a file indented
// by four are an error.
TEST_F(ConfReader, BlankLineAsLongAsTheIndentationIsSkipped)
{
    struct zv_config *c = parse("[A]\n    k v\n    \n    j w\n");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(zv_config_section_get(c, "A"), "j"), "w");
    zv_config_free(c);

    /* A first key line that holds only its indentation fixes it too. */
    c = parse("[A]\n  \n  k v\n");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(zv_config_section_get(c, "A"), "k"), "v");
    zv_config_free(c);
}

// A readable file without sections gives an object with an empty list, so null is left to mean
// that the file could not be opened.
TEST_F(ConfReader, OnlyCommentsGiveNoSections)
{
    struct zv_config *c = parse("# one\n\n# two\n");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(count_sections(c), 0u);
    EXPECT_EQ(c->file, dir + "/test.conf");
    zv_config_free(c);
}

TEST_F(ConfReader, MissingFileGivesNull)
{
    testing::internal::CaptureStdout();
    struct zv_config *c = zv_config_create((dir + "/absent.conf").c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(out.find("Config: I cannot open " + dir + "/absent.conf file"), std::string::npos) << out;
}

TEST_F(ConfReader, SectionAddFromOutside)
{
    struct zv_config *c = parse("# empty\n");
    struct zv_config_section *s = zv_config_section_add(c, "Extra");
    EXPECT_EQ(zv_config_section_get(c, "EXTRA"), s);
    EXPECT_TRUE(zv_list_is_empty(&s->entries));
    zv_config_free(c);
}

/* Each malformed file ends the process with status 1 after naming the file
 * and the line. */
struct BadFile {
    // Becomes the last part of the test name, so it must be unique and made of letters and digits.
    const char *what;
    std::string text;
    // Counted from 1, with comments and blank lines included.
    int line;
    // Matched as a regular expression, which is why literal brackets are escaped in the rows
    // below.
    const char *message;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// BadFile.
void PrintTo(const BadFile &b, std::ostream *os)
{
    *os << b.what;
}

class ConfReaderErrors : public ConfReader, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ConfReaderErrors, NamesFileLineAndMessage)
{
    const BadFile &b = GetParam();
    std::string path = file(b.text);
    std::string expect = "File " + path + ".*Error in line " + std::to_string(b.line) +
                         ": " + b.message;
    // A death test matches only standard error, so the child first redirects the reader's standard
    // output there. The exit ends the child and leaves the test process running.
    EXPECT_EXIT((ZV_STDOUT_TO_STDERR(), zv_config_create(path.c_str())),
                testing::ExitedWithCode(1), expect);
}

std::string long_line()
{
    /* 254 characters fill one read; the rest comes as a line of its own. */
    return "    k " + std::string(248, 'x') + "yyyy\n";
}

INSTANTIATE_TEST_SUITE_P(Conf, ConfReaderErrors, testing::Values(
    BadFile{"HeaderWithoutBracket", "[SERVER\n    Port 1\n", 1, "Bad header definition"},
    BadFile{"TwoHeadersInARow", "# c\n[A]\n[B]\n    k v\n", 3, "Previous section did not have keys"},
    BadFile{"EmptySectionRepeated", "[TLS]\n    # k v\n\n[tls]\n    k v\n", 4,
            "section \\[tls\\] again: the one of line 1 has no keys; put all its keys under one"},
    BadFile{"DeeperIndentation", "[A]\n    k v\n      j w\n", 3, "Invalid indentation level"},
    BadFile{"ShallowerIndentation", "[A]\n    k v\n  j w\n", 3, "Invalid indentation level"},
    BadFile{"TwoTabsAfterOne", "[A]\n\tk v\n\t\tj w\n", 3, "Invalid indentation level"},
    BadFile{"SpacesAfterTab", "[A]\n\tk v\n    j w\n", 3, "Invalid indentation level"},
    BadFile{"ShortBlankLine", "[A]\n    k v\n  \n", 3, "Invalid indentation level"},
    BadFile{"UnindentedKeyInSecondSection", "[A]\n    k v\n[B]\nj w\n", 4, "Invalid indentation level"},
    BadFile{"IndentedHeader", "[A]\n    k v\n    [B]\n", 3, "Each key must have a value"},
    BadFile{"TabBetweenKeyAndValue", "[A]\n    k v\n    Port\t2001\n", 3, "Each key must have a value"},
    BadFile{"CrlfKeyWithoutValue", "[A]\r\n    k v\r\n    lonely\r\n", 3, "Each key must have a value"},
    BadFile{"LastSectionWithoutKeys", "[A]\n    k v\n[B]\n# c\n\n", 5, "Section do not have keys"},
    BadFile{"OnlyAHeader", "[A]\n", 1, "Section do not have keys"},
    BadFile{"LongLineReadInPieces", "[A]\n" + long_line(), 3, "Invalid indentation level"},
    BadFile{"KeyBeforeAnySection", "# c\n    Port 2001\n[A]\n    k v\n", 2,
            "Key line before any section header"}),
    [](const testing::TestParamInfo<BadFile> &i) { return std::string(i.param.what); });

// Repeats the fault of "KeyBeforeAnySection" to check the second message printed for it, since
// each death test matches one pattern.
TEST_F(ConfReader, KeyBeforeAnySectionPrintsTheNoSectionMessage)
{
    std::string path = file("    Port 2001\n[A]\n    k v\n");
    EXPECT_EXIT((ZV_STDOUT_TO_STDERR(), zv_config_create(path.c_str())),
                testing::ExitedWithCode(1), "Error: there are not sections available!");
}

} // namespace
