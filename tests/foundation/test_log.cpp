/* The log printer, the system-error report, the bug check, stack traces. */
#include <cerrno>
#include <cstring>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

#include "stubs.h"
#include "zv_utils.h"

// Checks what the logging helpers write by capturing standard output, or by reading a
// pseudo-terminal where colour matters. The same printer gives plain text in the first case and
// escape sequences in the second. The other tests cover the system-error report with its
// per-thread buffer, the bug check, and the numbering and depth limit of stack traces.
static std::string capture_print(int level, const char *msg)
{
    testing::internal::CaptureStdout();
    zv_print(level, "%s", msg);
    return testing::internal::GetCapturedStdout();
}

TEST(FoundationLog, PlainLineWithoutTerminal)
{
    struct { int level; const char *tag; } cases[] = {
        { ZV_INFO, "[   Info]" },
        { ZV_ERR, "[  Error]" },
        { ZV_WARN, "[Warning]" },
        { ZV_BUG, "[  BUG !]" },
    };
    for (auto &c : cases) {
        std::string line = capture_print(c.level, "TCP_DEFER_ACCEPT failed");
        EXPECT_EQ(line.find('\033'), std::string::npos) << line;
        // The group takes exactly nine characters, brackets included, so the padding inside each
        // tag is checked as well.
        std::regex shape("\\[[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] (.{9}) "
                         "TCP_DEFER_ACCEPT failed\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[1].str(), c.tag);
    }
}

TEST(FoundationLog, ColouredOnTerminal)
{
    int master;
    // The child's standard output becomes a terminal, which a captured stream is not.
    pid_t pid = forkpty(&master, NULL, NULL, NULL);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        zv_print(ZV_WARN, "on a terminal");
        zv_print(ZV_BUG, "bold red");
        // Leaves at once, so the child doesn't go on to run the remaining tests.
        _exit(0);
    }
    std::string out;
    char buf[512];
    ssize_t n;
    // Reading comes before waitpid so the child can't block on a full terminal buffer. Once it has
    // exited, read returns 0 or an error, and either ends the loop.
    while ((n = read(master, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) n);
    }
    close(master);
    waitpid(pid, NULL, 0);
    EXPECT_NE(out.find("\033[1m[\033[33mWarning\033[37m]\033[0m on a terminal\033[0m"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\033[1m[\033[1m\033[31m  BUG !\033[37m]"), std::string::npos) << out;
}

TEST(FoundationLog, SystemErrorReport)
{
    errno = EBADF;
    testing::internal::CaptureStdout();
    // Holds the line number of the call just below, so the two lines have to stay adjacent.
    int line = __LINE__ + 1;
    zv_sys_error("epoll_ctl");
    std::string out = testing::internal::GetCapturedStdout();
    // The report must leave errno intact for callers that test it afterwards.
    EXPECT_EQ(errno, EBADF);
    std::string want = std::string("epoll_ctl: ") + strerror(EBADF) +
                       ", errno=9 at test_log.cpp:" + std::to_string(line) + "\n";
    EXPECT_NE(out.find("[  Error] " + want), std::string::npos) << out;
}

TEST(FoundationLog, SystemErrorOnFreshThreadGetsItsOwnBuffer)
{
    std::string out;
    char *main_buf = NULL;
    errno = ENOENT;
    testing::internal::CaptureStdout();
    zv_sys_error("open");
    main_buf = (char *) pthread_getspecific(zv_utils_error_key);
    char *thread_buf = NULL;
    std::thread t([&] {
        errno = EACCES;
        zv_sys_error("open");
        thread_buf = (char *) pthread_getspecific(zv_utils_error_key);
    });
    // Joining before the capture ends makes sure the thread's report is in the output and its
    // pointer has been stored.
    t.join();
    out = testing::internal::GetCapturedStdout();
    ASSERT_NE(main_buf, nullptr);
    ASSERT_NE(thread_buf, nullptr);
    EXPECT_NE(main_buf, thread_buf);
    EXPECT_NE(out.find(std::string("open: ") + strerror(ENOENT)), std::string::npos);
    EXPECT_NE(out.find(std::string("open: ") + strerror(EACCES)), std::string::npos);
}

/* A bug check reports its place and returns: its caller fails the one
 * operation, the process goes on. */
TEST(FoundationLog, BugCheckReportsAndReturns)
{
    testing::internal::CaptureStdout();
    zv_bug();
    std::string out = testing::internal::GetCapturedStdout();
    // TestBody is the method that the TEST macro generates around this code.
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        out, testing::internal::RE("\\[  BUG !\\] Bug found in TestBody\\(\\) at test_log.cpp:[0-9]+")))
        << out;
}

static int stack_lines(int depth)
{
    if (depth > 0) {
        int r = stack_lines(depth - 1);
        /* Keeps the recursion from being turned into a loop. */
        asm volatile("" ::: "memory");
        return r;
    }
    testing::internal::CaptureStdout();
    zv_utils_stacktrace();
    std::string out = testing::internal::GetCapturedStdout();
    // With position 0, rfind can match at the start only, which makes this a prefix check.
    EXPECT_EQ(out.rfind("[stack trace]\n", 0), 0u) << out;

    int lines = 0;
    size_t pos = 0;
    // Frames have to be numbered from 0 without gaps: the third match must start with " #2  0x".
    // Advancing pos past the newline keeps the search from finding the same frame again.
    while ((pos = out.find("\n #", pos)) != std::string::npos) {
        std::string num = " #" + std::to_string(lines) + "  0x";
        EXPECT_EQ(out.compare(pos + 1, num.size(), num), 0) << out;
        lines++;
        pos++;
    }
    return lines;
}

TEST(FoundationLog, StackTraceShowsNineFrames)
{
    // Depth 12 puts 13 calls of stack_lines on the stack, so the 9 comes from the trace's limit
    // and not from running out of frames.
    EXPECT_EQ(stack_lines(12), 9);
}
