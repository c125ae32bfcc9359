/* Pid file, background mode, extra threads and thread names. */
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "stubs.h"
#include "zv_config.h"
#include "zv_utils.h"

// Tests the process-level helpers against the real system: the pid file with its lock, the switch
// to background mode, and detached, named threads. What one process cannot see about itself is
// observed from a forked child, which reports through its exit status or a file. The pid file
// tests share the global config, which the fixture points into a fresh temporary directory and
// resets afterwards. Daemon and detached thread cannot be waited for, so their tests poll with a
// time limit.
static std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    // A missing or empty file ends up as an empty string, which the polling loop of the daemon
    // test takes as "not written yet".
    ss << in.rdbuf();
    return ss.str();
}

class FoundationPidFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/zv-pid-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        base = dir + "/zorval.pid";
        // Registration appends a dot and the server port to the configured path.
        path = base + ".2001";
        // The config borrows the string's buffer: base has to outlive it, and a new value of base
        // needs this pointer set again.
        config->pid_file_path = (char *) base.c_str();
        config->serverport = 2001;
        config->pid_status = 0;
    }

    void TearDown() override
    {
        // The file goes first, since rmdir() refuses a directory that is not empty.
        unlink(path.c_str());
        rmdir(dir.c_str());
        config->pid_file_path = NULL;
        config->pid_status = 0;
    }

    std::string dir, base, path;
};

TEST_F(FoundationPidFile, RegisterLockAndRemove)
{
    /* A stale file of the same name is replaced. */
    std::ofstream(path) << "stale contents";

    ASSERT_EQ(zv_utils_register_pid(), 0);
    EXPECT_EQ(config->pid_status, 1);
    /* Another process sees the write lock, held by us. */
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(path.c_str(), O_RDONLY);
        struct flock lk = {};
        // F_GETLK asks whether this read lock could be placed. Only another process's write lock
        // stands in its way, and then the kernel overwrites lk with the type and pid of the
        // holder. The process that owns the lock would see no conflict, hence the fork.
        lk.l_type = F_RDLCK;
        lk.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_GETLK, &lk) != 0) {
            // _exit() leaves without running the parent's exit handlers or flushing its copied
            // stdio buffers. Status 2 means the question could not be asked, 1 that the answer was
            // wrong.
            _exit(2);
        }
        _exit(lk.l_type == F_WRLCK && lk.l_pid == getppid() ? 0 : 1);
    }
    int status;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    /* Read only now: closing any descriptor of the file in this process
     * would drop the lock. */
    EXPECT_EQ(read_file(path), std::to_string(getpid()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    /* A second registration leaves the file alone. */
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(zv_utils_register_pid(), -1);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mode set by hand survives; a replaced file would be back at 0444.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    int undo_before = test_undo_calls;
    EXPECT_EQ(zv_utils_remove_pid(), 0);
    // Compared with an earlier reading, so that calls made before this point do not count.
    EXPECT_EQ(test_undo_calls, undo_before + 1);
    EXPECT_EQ(config->pid_status, 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    /* Removing a file that is gone is only a warning. */
    testing::internal::CaptureStdout();
    EXPECT_EQ(zv_utils_remove_pid(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Warning] cannot delete pidfile"),
              std::string::npos);
}

TEST_F(FoundationPidFile, LinkAtTheNameIsReplacedNotFollowed)
{
    std::string target = dir + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(zv_utils_register_pid(), 0);
    // The link dangles. Opening the name through it with creation would have made the target, so
    // its absence shows that the link was not followed.
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    struct stat st;
    // lstat() looks at the name itself, where stat() would follow a link left there.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(zv_utils_remove_pid(), 0);
}

TEST_F(FoundationPidFile, UnwritablePlaceEndsTheProcess)
{
    // The parent directory does not exist, so the file cannot be created.
    base = dir + "/missing/zorval.pid";
    config->pid_file_path = (char *) base.c_str();
    ZV_EXPECT_EXIT(zv_utils_register_pid(), testing::ExitedWithCode(1),
                "Error: I can't log pid of zorval");
}

TEST(FoundationProcess, BackgroundModeSilencesOutput)
{
    char tmpl[] = "/tmp/zv-daemon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string report = std::string(tmpl) + "/report";

    /* The child becomes the launcher: its exit status is that of the
     * parent side of the fork, and the daemon writes what it sees. */
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        int details_before = test_details_calls;
        // Only the daemon comes back from this call; the launcher's own process ends inside it.
        zv_utils_set_daemon();
        char cwd[64] = {};
        struct stat out_st, null_st;
        fstat(STDOUT_FILENO, &out_st);
        stat("/dev/null", &null_st);
        zv_print(ZV_INFO, "still harmless");
        // The path is absolute because the working directory is "/" by now.
        FILE *f = fopen(report.c_str(), "w");
        // The fields are the working directory, whether the process leads its own session, whether
        // stdout is the null device, and how many detail calls were made: "/ 1 1 1" when all went
        // well.
        fprintf(f, "%s %d %d %d", getcwd(cwd, sizeof(cwd)),
                getsid(0) == getpid(),
                out_st.st_rdev == null_st.st_rdev,
                test_details_calls - details_before);
        fclose(f);
        _exit(0);
    }
    int status;
    waitpid(launcher, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string got;
    // The daemon is no child of this process, so wait for its report instead, for up to 200 x 10
    // ms = 2 s.
    for (int i = 0; i < 200 && got.empty(); i++) {
        usleep(10000);
        got = read_file(report);
    }
    EXPECT_EQ(got, "/ 1 1 1");
    unlink(report.c_str());
    rmdir(tmpl);
}

// Runs in the new thread and checks its own name and detach state. It reports through the caller's
// atomic: 0 is not finished, 1 is good, 2 is wrong.
static void *spawned(void *arg)
{
    std::atomic<int> *state = (std::atomic<int> *) arg;
    char name[16] = {};
    pthread_attr_t attr;
    int detach = 0;

    zv_utils_worker_rename("zorval: wrk/3");
    pthread_getname_np(pthread_self(), name, sizeof(name));
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getdetachstate(&attr, &detach);
    // pthread_getattr_np() fills the attributes with resources that have to be released again.
    pthread_attr_destroy(&attr);

    bool ok = std::string(name) == "zorval: wrk/3" && detach == PTHREAD_CREATE_DETACHED;
    // Stored last, because the waiting test goes on as soon as the value is not 0 and the atomic
    // lives on its stack.
    state->store(ok ? 1 : 2);
    return NULL;
}

TEST(FoundationProcess, SpawnDetachedNamedThread)
{
    std::atomic<int> state(0);
    zv_utils_worker_spawn(spawned, &state);
    // A detached thread cannot be joined, so poll for up to 500 x 2 ms = 1 s.
    for (int i = 0; i < 500 && state.load() == 0; i++) {
        usleep(2000);
    }
    EXPECT_EQ(state.load(), 1);

    /* The kernel keeps 15 characters of a longer name. */
    char old[16];
    // The test renames the thread it runs on, so the old name is kept and put back at the end.
    pthread_getname_np(pthread_self(), old, sizeof(old));
    EXPECT_EQ(zv_utils_worker_rename("zorval: a-very-long-name"), 0);
    char name[16];
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ(name, "zorval: a-very-");
    zv_utils_worker_rename(old);
}
