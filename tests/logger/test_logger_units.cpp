/* The access-log plug-in's units on their own: escaping and the whole line,
 * the user of a Basic credential, and the buffered files with their
 * failure reports. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logger_file.h"
#include "logger_format.h"

namespace {

// Shared by the whole test program and filled through capture(), so each test that counts messages
// clears it before it points logger_report at capture().
std::vector<std::string> reports;

// Takes the place of the logger's report function, ignoring the level. vsnprintf cuts a message
// after 1023 characters, so text searched for in reports must come before that.
void capture(int level, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    reports.push_back(buf);
}

// Opens the file anew on each call, so it sees what has reached the file by then. A file that
// cannot be opened also gives "", so comparing with "" does not prove that the file exists.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

logger_text text(const char *s)
{
    return { s, s ? strlen(s) : 0 };
}

// The destructor also runs when a failed ASSERT returns from the test early, so the folder goes in
// that case too.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/logger-units-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

}  // namespace

TEST(LoggerFormat, Escape)
{
    // Quotes and backslashes get a backslash; control bytes, 0x7f and bytes above it become \x and
    // two lowercase hex digits. The explicit length 10 keeps the text after the NUL, which a plain
    // literal would lose.
    struct { std::string in, out; } cases[] = {
        { "plain /a?b=c", "plain /a?b=c" },
        { "say \"hi\"", "say \\\"hi\\\"" },
        { "back\\slash", "back\\\\slash" },
        { std::string("nul\0cr\rlf\n", 10), "nul\\x00cr\\x0dlf\\x0a" },
        { "\x1b[31mred", "\\x1b[31mred" },
        { "del\x7f" "\xc3\xa9", "del\\x7f\\xc3\\xa9" },
    };
    for (auto &c : cases) {
        char out[128];
        size_t n = logger_escape(out, sizeof(out), c.in.data(), c.in.size());
        EXPECT_EQ(std::string(out, n), c.out);
    }
    // an escape is never cut in half
    char out[5];
    // "ab" leaves 3 of the 5 bytes, and \x01 needs 4 once escaped, so nothing of it is written and
    // n is 2.
    size_t n = logger_escape(out, sizeof(out), "ab\x01", 3);
    EXPECT_EQ(std::string(out, n), "ab");
}

TEST(LoggerFormat, WholeLine)
{
    char line[LOGGER_LINE_MAX];
    logger_entry e = {};
    e.client = "192.0.2.7";
    e.user = text("alice");
    e.time = "30/Dec/2026:10:00:00 +0000";
    e.request = text("GET /a\"b HTTP/1.1");
    e.status = 200;
    e.bytes = 1024;
    e.referer = text("http://example.org/");
    e.agent = text("curl/8");
    e.usec = 1234;
    size_t n = logger_format_line(line, &e);
    EXPECT_EQ(std::string(line, n),
              "192.0.2.7 - alice [30/Dec/2026:10:00:00 +0000] \"GET /a\\\"b HTTP/1.1\" 200 1024 "
              "\"http://example.org/\" \"curl/8\" 1234\n");

    // Missing texts and a status of 0 print as "-", but a usec of 0 prints as 0. The byte count
    // gets its dash from the -1 set below.
    logger_entry empty = {};
    empty.client = "::1";
    empty.time = "30/Dec/2026:10:00:00 +0000";
    empty.bytes = -1;
    n = logger_format_line(line, &empty);
    EXPECT_EQ(std::string(line, n),
              "::1 - - [30/Dec/2026:10:00:00 +0000] \"-\" - - \"-\" \"-\" 0\n");

    // huge fields are cut, the line keeps its shape and its bound
    std::string big(20000, '"');
    // Every quote doubles when escaped, so uncut the four fields would come to 160000 characters.
    e.request = { big.data(), big.size() };
    e.referer = e.agent = e.user = e.request;
    n = logger_format_line(line, &e);
    // This must be an ASSERT: the next checks read line[n - 1] and would run past the array if n
    // were too large.
    ASSERT_LT(n, (size_t) LOGGER_LINE_MAX);
    EXPECT_EQ(line[n - 1], '\n');
    // The first newline is also the last character, so one entry can never look like two lines.
    EXPECT_EQ(std::string(line, n).find('\n'), n - 1);
}

TEST(LoggerFormat, TimeText)
{
    // Only the length and the separators are compared, not the digits, so the test passes whatever
    // UTC offset the text carries. The 26 characters and their terminator fit in 32.
    char out[32];
    logger_time_text(1798624800, out);
    EXPECT_TRUE(std::string(out).size() == 26) << out;
    EXPECT_EQ(out[2], '/');
    EXPECT_EQ(out[6], '/');
    EXPECT_EQ(out[11], ':');
    EXPECT_TRUE(out[21] == '+' || out[21] == '-') << out;
}

TEST(LoggerFile, BufferedLinesReachTheFileOnFlush)
{
    TempDir d;
    std::vector<logger_file> files = { { d.path + "/a.log", -1, 0, 0, 0, 0 },
                                       { d.path + "/b.log", -1, 0, 0, 0, 0 } };
    reports.clear();
    logger_report = capture;
    // The result is the number of files that opened, not a success flag; the failure test below
    // gets 1 for two files.
    ASSERT_EQ(logger_files_open(files), 2);
    logger_worker *w = logger_worker_create(files.size());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(logger_worker_append(w, 0, "one\n", 4), 0);
    EXPECT_EQ(logger_worker_append(w, 1, "two\n", 4), 0);
    EXPECT_EQ(logger_worker_append(w, 0, "three\n", 6), 0);
    EXPECT_EQ(slurp(files[0].path), "");                // nothing written per line
    logger_worker_flush(w, files);
    EXPECT_EQ(slurp(files[0].path), "one\nthree\n");
    EXPECT_EQ(slurp(files[1].path), "two\n");
    logger_worker_flush(w, files);                      // nothing new: nothing written twice
    EXPECT_EQ(slurp(files[0].path), "one\nthree\n");
    EXPECT_TRUE(reports.empty());

    // rotation: the renamed file keeps what was written, the new one starts empty
    rename(files[0].path.c_str(), (files[0].path + ".1").c_str());
    // A rename changes only the name, and a file already open goes on under ".1". The reopen
    // therefore has to come before the flush that writes "four".
    logger_files_reopen(files);
    logger_worker_append(w, 0, "four\n", 5);
    logger_worker_flush(w, files);
    EXPECT_EQ(slurp(files[0].path + ".1"), "one\nthree\n");
    EXPECT_EQ(slurp(files[0].path), "four\n");
    logger_files_close(files);
    logger_worker_free(w);
}

TEST(LoggerFile, AFullBufferWakesTheWriterThenDropsLines)
{
    TempDir d;
    std::vector<logger_file> files = { { d.path + "/a.log", -1, 0, 0, 0, 0 } };
    reports.clear();
    logger_report = capture;
    logger_files_open(files);
    logger_worker *w = logger_worker_create(1);
    std::string line(1000, 'x');
    line.back() = '\n';
    int wakes = 0, dropped = 0, added = 0;
    // This appends 400000 bytes with no flush. The test needs LOGGER_BUFFER_SIZE to stay below
    // that, or no line is dropped.
    for (int i = 0; i < 400; i++) {
        int r = logger_worker_append(w, 0, line.data(), line.size());
        // 0 means stored, 1 stored with a request to wake the writer, -1 dropped. A wake therefore
        // counts as added too.
        wakes += r == 1;
        dropped += r == -1;
        added += r >= 0;
    }
    EXPECT_EQ(wakes, 1);
    // The division rounds down because a line goes in whole or not at all: 2500 bytes of room
    // would take 2 lines and leave 500 unused.
    EXPECT_EQ(added, LOGGER_BUFFER_SIZE / 1000);
    EXPECT_EQ(dropped, 400 - added);
    logger_worker_flush(w, files);
    EXPECT_EQ(slurp(files[0].path).size(), (size_t) added * 1000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("access-log lines are dropped"), std::string::npos) << reports[0];
    // the next round without drops says how many were lost
    logger_worker_append(w, 0, line.data(), line.size());
    // Nothing was dropped since the last flush, so the total is final and can be reported.
    logger_worker_flush(w, files);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find(std::to_string(dropped) + " access-log lines were dropped"),
              std::string::npos) << reports[1];
    logger_files_close(files);
    logger_worker_free(w);
}

TEST(LoggerFile, FailuresAreReportedOnceAndTheRecoveryWithTheLoss)
{
    TempDir d;
    // /dev/full opens normally but fails every write for lack of space, while the second path
    // fails at the open. The two entries cover both kinds of failure.
    std::vector<logger_file> files = { { "/dev/full", -1, 0, 0, 0, 0 },
                                       { d.path + "/missing/dir.log", -1, 0, 0, 0, 0 } };
    reports.clear();
    logger_report = capture;
    EXPECT_EQ(logger_files_open(files), 1);
    ASSERT_EQ(reports.size(), 1u);                      // the missing folder, at once
    EXPECT_NE(reports[0].find("cannot open " + files[1].path), std::string::npos);
    logger_worker *w = logger_worker_create(files.size());
    // Both files fail in all three rounds, yet only the first failure of each is reported. The
    // three "b" lines are the loss counted at the end.
    for (int round = 0; round < 3; round++) {
        logger_worker_append(w, 0, "a\n", 2);
        logger_worker_append(w, 1, "b\n", 2);
        logger_worker_flush(w, files);
    }
    ASSERT_EQ(reports.size(), 2u);                      // /dev/full, once
    EXPECT_NE(reports[1].find("cannot write /dev/full"), std::string::npos) << reports[1];
    EXPECT_NE(reports[1].find("No space left"), std::string::npos) << reports[1];

    // the folder appears: the next round opens the file and says what was lost
    mkdir((d.path + "/missing").c_str(), 0700);
    logger_worker_append(w, 1, "c\n", 2);
    // The flush itself tries the open again; no call to logger_files_reopen is needed.
    logger_worker_flush(w, files);
    // The earlier "b" lines are gone, not kept for a later write.
    EXPECT_EQ(slurp(files[1].path), "c\n");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_NE(reports[2].find("3 access-log lines were lost"), std::string::npos) << reports[2];
    logger_files_close(files);
    logger_worker_free(w);
}
