/* The pieces of the configuration check: the reader going on past errors
 * while checking, unknown keys, and the CPU quota of a control group. */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "conf_helpers.h"
#include "zv_config.h"

// Feeds small texts and scratch files to the configuration functions and compares returned values,
// printed messages and the error count. The reader's behaviour hangs on two process-wide
// variables, zv_config_checking and zv_config_errors: the Checking fixture sets them before a test
// and clears them afterwards, while the plain tests leave them alone. Messages go to standard
// output, so it is captured around the call under test, or sent to standard error in the death
// test.
extern "C" const char *__asan_default_options()
{
    // AddressSanitizer's runtime looks this function up by its unmangled name at start-up, hence
    // extern "C". Memory still held at exit then does not fail the run.
    return "detect_leaks=0";
}

TEST(CpuQuota, CpuMaxTexts)
{
    // A quota is divided by its period and rounded up: 50000 / 100000 is half a CPU and gives 1.
    // The value -1 stands for no usable limit, whether the text says "max", is empty or does not
    // parse.
    static const struct {
        const char *text;
        int cpus;
    } cases[] = {
        { "max 100000\n", -1 },
        { "100000 100000\n", 1 },
        { "150000 100000\n", 2 },       /* 1.5 CPUs: two workers */
        { "50000 100000", 1 },
        { "400000 100000\n", 4 },
        { "200000", 2 },                /* period left out: the default */
        { "", -1 },
        { "junk 100000", -1 },
        { "-1 100000", -1 },            /* cgroup v1 "no quota" */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zv_config_cpu_max_count(c.text), c.cpus) << c.text;
    }
    // The real count depends on the machine running the test, so only the lower bound can be
    // checked.
    EXPECT_GE(zv_config_usable_cpus(), 1);
}

class Checking : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = make_tmpdir();
        zv_config_checking = 1;
        zv_config_errors = 0;
    }
    void TearDown() override
    {
        // Both are globals that outlive the fixture. With checking left at 1, the reader would go
        // on past the error that CheckOff expects to end the process.
        zv_config_checking = 0;
        zv_config_errors = 0;
        rm_tree(dir);
    }
};

TEST_F(Checking, ReaderReportsEveryErrorAndKeepsTheGoodLines)
{
    std::string path = dir + "/f.conf";
    write_file(path, "[A]\n"
                     "    good 1\n"
                     "  shallow 2\n"        /* 3: indentation */
                     "    lonely\n"         /* 4: no value */
                     "[B\n"                 /* 5: header */
                     "    after 3\n"
                     "[C]\n"
                     "[D]\n"                /* 8: C had no keys */
                     "    last 4\n");
    testing::internal::CaptureStdout();
    struct zv_config *conf = zv_config_create(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(zv_config_errors, 4) << out;
    for (const char *msg : { "Error in line 3: Invalid indentation level: expected 4 spaces, as on line 2",
                             "Error in line 4: Each key must have a value",
                             "Error in line 5: Bad header definition",
                             "Error in line 8: Previous section did not have keys" }) {
        EXPECT_NE(out.find(msg), std::string::npos) << msg << "\n" << out;
    }
    struct zv_config_section *a = zv_config_section_get(conf, "A");
    ASSERT_NE(a, nullptr);
    struct zv_config_entry *e = zv_config_entry_get(a, "after");
    ASSERT_NE(e, nullptr);      /* the broken header kept section A current */
    EXPECT_EQ(e->line, 6);
    EXPECT_EQ(zv_config_entry_get(a, "good")->line, 2);
    EXPECT_EQ(zv_config_section_get(conf, "D")->line, 8);
    zv_config_free(conf);
}

TEST_F(Checking, KeyLineInColumnZeroFirst)
{
    std::string path = dir + "/f.conf";
    write_file(path, "[A]\nPort 2001\n    Port 2002\n");
    testing::internal::CaptureStdout();
    struct zv_config *conf = zv_config_create(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error in line 2: Invalid indentation level: key lines are indented"),
              std::string::npos) << out;
    /* the next key line fixes the indentation */
    EXPECT_EQ((long) (intptr_t) zv_config_section_getval(zv_config_section_get(conf, "A"), "Port",
                                                        ZV_CONFIG_VAL_NUM), 2002);
    zv_config_free(conf);
}

TEST_F(Checking, UnknownKeysAreWarnedWithTheirLine)
{
    std::string path = dir + "/f.conf";
    write_file(path, "[SERVER]\n    Port 2001\n    Portt 80\n    port 3\n");
    struct zv_config *conf = zv_config_create(path.c_str());
    // The list of known keys ends with NULL.
    static const char *const known[] = { "Port", NULL };
    testing::internal::CaptureStdout();
    zv_config_warn_unknown(path.c_str(), zv_config_section_get(conf, "SERVER"), known);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("File " + path + ", line 3: unknown key 'Portt' in section [SERVER] is ignored"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("line 4"), std::string::npos) << out;
    EXPECT_EQ(zv_config_errors, 0);
    zv_config_free(conf);
}

TEST(CheckOff, FirstErrorEndsTheProcess)
{
    std::string dir = make_tmpdir();
    std::string path = dir + "/f.conf";
    write_file(path, "[A]\n    k v\n  j w\n    lonely\n");
    EXPECT_EXIT({ ZV_STDOUT_TO_STDERR(); zv_config_create(path.c_str()); },
                testing::ExitedWithCode(1), "Error in line 3: Invalid indentation level");
    rm_tree(dir);
}

TEST(DefaultDir, InstalledProgramReadsItsPrefixConfiguration)
{
    std::string dir = make_tmpdir();
    std::string build = "/build/conf";
    char buf[4096];
    // mkdir() makes one level at a time, so parents come first. No bin directory or program is
    // created: the answer rests on the path's text and on which configuration directories exist.
    mkdir((dir + "/inst").c_str(), 0755);
    mkdir((dir + "/inst/etc").c_str(), 0755);
    mkdir((dir + "/inst/etc/zorval").c_str(), 0755);
    mkdir((dir + "/bare").c_str(), 0755);
    struct stat st;
    // A program in /usr/bin maps to /etc/zorval rather than /usr/etc/zorval, and whether that
    // exists depends on the host.
    bool etc_there = stat("/etc/zorval", &st) == 0 && S_ISDIR(st.st_mode);
    const struct {
        std::string exe;
        std::string want;
    } cases[] = {
        { dir + "/inst/bin/zorval", dir + "/inst/etc/zorval" },
        { dir + "/bare/bin/zorval", build },            /* installed, no configuration */
        { dir + "/inst/sbin/zorval", build },           /* not <prefix>/bin */
        { dir + "/inst/etc/zorval/zorval", build },
        { "/build/bin/zorval", build },                 /* the build's own program */
        { "zorval", build },
        { "/usr/bin/zorval", etc_there ? "/etc/zorval" : build },
    };
    for (const auto &c : cases) {
        // The result is copied into a string at once, as buf is reused by the next case.
        EXPECT_EQ(std::string(zv_config_default_dir(c.exe.c_str(), build.c_str(), buf,
                                                    sizeof(buf))), c.want) << c.exe;
    }
    EXPECT_EQ(std::string(zv_config_default_dir(NULL, build.c_str(), buf, sizeof(buf))), build);
    /* a buffer too small for the path: the build's */
    EXPECT_EQ(std::string(zv_config_default_dir(cases[0].exe.c_str(), build.c_str(), buf, 4)),
              build);
    rm_tree(dir);
}
