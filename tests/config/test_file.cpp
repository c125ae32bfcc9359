/* File information for files, links and directories, the access bits as
 * the server's effective user and group see them, and whole-file reads. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf_helpers.h"
#include "zv_config.h"
#include "zv_file.h"

namespace {

// Checks zv_file_get_info and zv_file_to_buffer against real files in a scratch directory. The
// access bits and the O_NOATIME flag follow the globals EUID and EGID, so SetUp saves both and
// sets them to the process's own effective ids. A test may then overwrite them to pose as another
// user, and TearDown puts the saved values back. file() creates a file with a given text and mode
// below the directory and returns its path.
class ConfFileInfo : public ::testing::Test {
protected:
    std::string dir;
    uid_t saved_uid;
    gid_t saved_gid;

    void SetUp() override
    {
        dir = make_tmpdir();
        saved_uid = EUID;
        saved_gid = EGID;
        EUID = geteuid();
        EGID = getegid();
    }
    void TearDown() override
    {
        EUID = saved_uid;
        EGID = saved_gid;
        // Removing entries needs write and search permission on the directory, so the owner gets
        // full rights back first, whatever mode a test left.
        chmod(dir.c_str(), 0700);
        rm_tree(dir);
    }

    std::string file(const std::string &name, const std::string &text, mode_t mode = 0644)
    {
        std::string p = dir + "/" + name;
        write_file(p, text);
        // chmod sets exactly the given bits, whereas a mode given at creation would be reduced by
        // the umask.
        chmod(p.c_str(), mode);
        return p;
    }
};

TEST_F(ConfFileInfo, RegularFileDirectoryAndLink)
{
    std::string f = file("a.txt", "hello");
    struct file_info fi = {};
    ASSERT_EQ(zv_file_get_info(f.c_str(), &fi), 0);
    EXPECT_EQ(fi.exists, 1);
    EXPECT_EQ(fi.is_file, 1);
    EXPECT_EQ(fi.is_link, 0);
    EXPECT_EQ(fi.is_directory, 0);
    EXPECT_EQ(fi.size, 5);
    struct stat st;
    stat(f.c_str(), &st);
    EXPECT_EQ(fi.last_modification, st.st_mtime);

    ASSERT_EQ(zv_file_get_info(dir.c_str(), &fi), 0);
    EXPECT_EQ(fi.exists, 1);
    EXPECT_EQ(fi.is_directory, 1);
    EXPECT_EQ(fi.is_file, 0);
    EXPECT_EQ(fi.is_link, 0);

    std::string l = dir + "/link";
    ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
    ASSERT_EQ(zv_file_get_info(l.c_str(), &fi), 0);
    EXPECT_EQ(fi.is_link, 1);
    EXPECT_EQ(fi.is_file, 0);
    // Size 5 is that of the target "hello"; the link's own size would be the length of the path it
    // holds.
    EXPECT_EQ(fi.size, 5);

    std::string dl = dir + "/dirlink";
    ASSERT_EQ(symlink(dir.c_str(), dl.c_str()), 0);
    ASSERT_EQ(zv_file_get_info(dl.c_str(), &fi), 0);
    EXPECT_EQ(fi.is_link, 1);
    EXPECT_EQ(fi.is_directory, 1);
    EXPECT_EQ(fi.is_file, 0);

    std::string dangling = dir + "/dangling";
    ASSERT_EQ(symlink((dir + "/nothing").c_str(), dangling.c_str()), 0);
    // The link itself is found, so exists is 1, but its target cannot be examined and the call
    // fails. Callers must look at both.
    EXPECT_EQ(zv_file_get_info(dangling.c_str(), &fi), -1);
    EXPECT_EQ(fi.exists, 1);

    EXPECT_EQ(zv_file_get_info((dir + "/missing").c_str(), &fi), -1);
    // fi still holds exists 1 from the dangling link, so a 0 here shows that the call resets the
    // field itself.
    EXPECT_EQ(fi.exists, 0);
}

TEST_F(ConfFileInfo, AccessBitsForTheServersUserAndGroup)
{
    struct Case {
        mode_t mode;
        bool owner;         /* the server's user owns the file */
        bool group;         /* the file is in the server's group */
        int read, exec;
    };
    std::string f = file("p", "x");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // One permission digit decides each row: 0640 seen through the group uses the 4, giving read 1
    // and exec 0, while 0600 seen through the group uses a 0 and refuses both.
    for (const Case &c : {Case{0640, false, true, 1, 0}, Case{0600, false, true, 0, 0},
                          Case{0604, false, false, 1, 0}, Case{0400, true, false, 1, 0},
                          Case{0040, true, false, 0, 0}, Case{0750, false, true, 1, 1},
                          Case{0701, false, false, 0, 1}, Case{0100, true, false, 0, 1},
                          Case{0000, true, true, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " owner " << c.owner
                                        << " group " << c.group);
        chmod(f.c_str(), c.mode);
        /* The server's identity is what EUID and EGID say, so another
         * user is simulated by changing them. */
        EUID = c.owner ? st.st_uid : st.st_uid + 4242;
        EGID = c.group ? st.st_gid : st.st_gid + 4242;
        struct file_info fi = {};
        ASSERT_EQ(zv_file_get_info(f.c_str(), &fi), 0);
        EXPECT_EQ(fi.read_access, c.read);
        EXPECT_EQ(fi.exec_access, c.exec);
    }
}

TEST_F(ConfFileInfo, NoAtimeOnlyForTheOwnerOrRoot)
{
    std::string f = file("n", "x");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    struct file_info fi = {};

    EUID = st.st_uid;
    ASSERT_EQ(zv_file_get_info(f.c_str(), &fi), 0);
    EXPECT_EQ(fi.flags_read_only, O_NONBLOCK | O_NOATIME);

    EUID = 0;
    ASSERT_EQ(zv_file_get_info(f.c_str(), &fi), 0);
    EXPECT_EQ(fi.flags_read_only, O_NONBLOCK | O_NOATIME);

    // If 4242 happened to own the file, this would be the owner's case again.
    if (st.st_uid != 4242) {
        EUID = 4242;
        ASSERT_EQ(zv_file_get_info(f.c_str(), &fi), 0);
        EXPECT_EQ(fi.flags_read_only, O_NONBLOCK);
    }
}

TEST_F(ConfFileInfo, PathBehindAClosedDirectoryExistsButFails)
{
    std::string sub = dir + "/closed";
    mkdir(sub.c_str(), 0700);
    write_file(sub + "/f", "x");
    // Opening the outer directory leaves "closed", with mode 0700, as the barrier the child is
    // meant to meet.
    chmod(dir.c_str(), 0755);
    /* Root may search any directory: look from an unprivileged child. */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Status 3 tells the parent that the user could not be changed, which skips the test
        // instead of failing it.
        if (setuid(65534) != 0 || geteuid() == 0) {
            _exit(3);
        }
        struct file_info fi = {};
        int r = zv_file_get_info((sub + "/f").c_str(), &fi);
        // A failed expectation in the child would be recorded only in its own copy of the process,
        // so the verdict travels as the exit status.
        _exit(r == -1 && fi.exists == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "cannot change to an unprivileged user";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConfFileInfo, FileToBuffer)
{
    char *b = zv_file_to_buffer(file("c", "line one\nline two\n").c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "line one\nline two\n");
    zv_mem_free(b);

    // An empty file gives null just as a missing file or a directory does, so null alone does not
    // mean an error.
    EXPECT_EQ(zv_file_to_buffer(file("empty", "").c_str()), nullptr);
    EXPECT_EQ(zv_file_to_buffer((dir + "/missing").c_str()), nullptr);
    EXPECT_EQ(zv_file_to_buffer(dir.c_str()), nullptr);
}

} // namespace
