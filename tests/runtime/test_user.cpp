/* The /~name user directories: the mapping to the home directory, the
 * refusals, and lookups from several workers at once. */
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <thread>
#include <vector>

#include "zv_config.h"
#include "zv_memory.h"
#include "zv_request.h"
#include "zv_user.h"

/* real_path for `path`, or "-1" when refused. */
static std::string user_path(const std::string &path)
{
    struct session_request sr = {};
    // The request borrows the bytes of `path`, which outlive the call.
    sr.uri_processed.data = (char *) path.c_str();
    sr.uri_processed.len = (uint32_t) path.size();
    if (zv_user_init(nullptr, &sr) != 0) {
        return "-1";
    }
    // The result is copied by its length before the buffer is freed; the caller of zv_user_init
    // owns real_path after a success.
    std::string r(sr.real_path.data, sr.real_path.len);
    EXPECT_EQ(sr.user_home, 1);
    zv_mem_free(sr.real_path.data);
    return r;
}

class UserDir : public ::testing::Test {
protected:
    struct server_config conf = {};
    std::string root_home, nobody_home;

    void SetUp() override
    {
        conf.user_dir = (char *) "public_html";
        // The global points into this fixture object, so TearDown clears it before the object goes
        // away.
        config = &conf;
        root_home = getpwnam("root")->pw_dir;
        // getpwnam may reuse its static storage, so root's directory is copied into a string
        // before this second lookup. Without such an account nobody_home stays empty and the
        // concurrent test skips.
        struct passwd *nb = getpwnam("nobody");
        nobody_home = nb ? nb->pw_dir : "";
    }
    void TearDown() override { config = nullptr; }
};

TEST_F(UserDir, MapsToTheHomeDirectory)
{
    // One character above the limit, so the name must be refused for its length or as unknown.
    const std::string long_name = "/~" + std::string(ZV_USER_NAME_MAX + 1, 'a');
    // What follows the name is kept as it is: "/~root" gets no slash at the end, "/~root/" keeps
    // its own. An empty name is refused with or without a path behind it.
    const struct {
        std::string path, want;
    } cases[] = {
        { "/~root/docs/a.html", root_home + "/public_html/docs/a.html" },
        { "/~root", root_home + "/public_html" },
        { "/~root/", root_home + "/public_html/" },
        { "/~nobodyknown-zv/x", "-1" },
        { "/~", "-1" },
        { "/~/x", "-1" },
        { long_name, "-1" },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(user_path(c.path), c.want) << c.path;
    }
}

TEST_F(UserDir, ConcurrentLookupsKeepTheirOwnUser)
{
    // With equal homes a mixed-up lookup would give the right path and go unnoticed.
    if (nobody_home.empty() || nobody_home == root_home) {
        GTEST_SKIP() << "needs a second account with another home";
    }
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the counts are read after
    // the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop goes on changing it; the rest is by reference
        // and outlives the threads.
        threads.emplace_back([&, t] {
            const std::string name = (t % 2) ? "nobody" : "root";
            const std::string want = ((t % 2) ? nobody_home : root_home) + "/public_html/x";
            for (int i = 0; i < 2000; i++) {
                if (user_path("/~" + name + "/x") != want) {
                    wrong[t]++;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    }
}
