/* The per-worker file-descriptor table of the virtual hosts: sharing one
 * descriptor among readers of one file, release by the last reader, full
 * chains, and files whose paths hash alike. */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "conf_helpers.h"
#include "zv_config.h"
#include "zv_request.h"
#include "zv_utils.h"
#include "zv_vhost.h"

namespace {

bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

/* Names below the document root ("/<name>") that hash alike: a birthday
 * search over short names with the server's own hash. */
std::pair<std::string, std::string> colliding_names()
{
    std::unordered_map<uint32_t, std::string> seen;
    seen.reserve(1 << 18);
    char name[32];
    for (unsigned i = 0;; i++) {
        snprintf(name, sizeof(name), "/f%x", i);
        uint32_t h = zv_utils_gen_hash(name, (int) strlen(name));
        auto it = seen.find(h);
        if (it != seen.end()) {
            return {it->second.substr(1), std::string(name + 1)};
        }
        seen.emplace(h, name);
    }
}

/* `n` names whose paths fall into the same chain of the table. */
std::vector<std::string> same_chain_names(size_t n)
{
    std::vector<std::string> out;
    char name[32];
    for (unsigned i = 0; out.size() < n; i++) {
        snprintf(name, sizeof(name), "/c%u", i);
        if ((zv_utils_gen_hash(name, (int) strlen(name)) & 63) == 5) {
            out.push_back(name + 1);
        }
    }
    return out;
}

class ConfFdt : public ::testing::Test {
protected:
    std::string dir, docroot;
    struct host *host = nullptr;

    void SetUp() override
    {
        dir = make_tmpdir();
        docroot = dir + "/www";
        mkdir(docroot.c_str(), 0755);
        mkdir((dir + "/sites").c_str(), 0755);
        write_file(dir + "/sites/default", "[HOST]\n    Servername localhost\n"
                                           "    DocumentRoot " + docroot + "\n");
        write_file(dir + "/zorval.mime", "[MIMETYPES]\n    txt text/plain\n");
        write_file(dir + "/zorval.conf",
                   "[SERVER]\n    Port 2001\n    Workers 1\n    Timeout 5\n"
                   "    MaxKeepAliveRequest 5\n    KeepAliveTimeout 5\n    MaxRequestSize 32\n"
                   "    FDT on\n");
        fresh_config(dir);
        zv_config_start_configure();
        host = zv_list_entry(config->hosts.next, struct host, _head);
    }
    void TearDown() override { rm_tree(dir); }

    std::string add(const std::string &name, const std::string &text)
    {
        write_file(docroot + "/" + name, text);
        return docroot + "/" + name;
    }

    /* Runs `body` on a thread of its own, as a worker with its own table. */
    template <typename F>
    void on_worker(F body)
    {
        std::thread t(body);
        t.join();
    }
};

/* A request for `path` the way the HTTP layer prepares it before opening. */
struct Request {
    std::string path;
    struct session_request sr;

    Request(struct host *h, const std::string &p) : path(p)
    {
        memset(&sr, 0, sizeof(sr));
        sr.fd_file = -1;
        sr.host_conf = h;
        sr.real_path.data = path.data();
        sr.real_path.len = (uint32_t) path.size();
        zv_file_get_info(path.c_str(), &sr.file_info);
    }

    int open() { return sr.fd_file = zv_vhost_open(&sr); }

    std::string read_all()
    {
        char buf[64];
        ssize_t n = pread(sr.fd_file, buf, sizeof(buf), 0);
        return n < 0 ? "<error>" : std::string(buf, (size_t) n);
    }
};

struct vhost_fdt_host *thread_table()
{
    struct zv_list *list = (struct zv_list *) pthread_getspecific(zv_vhost_fdt_key);
    return list ? zv_list_entry(list->next, struct vhost_fdt_host, _head) : nullptr;
}

TEST_F(ConfFdt, ReadersOfOneFileShareADescriptorKeptOpenForTheNextRequest)
{
    std::string p = add("same.txt", "shared");
    on_worker([&] {
        ASSERT_EQ(zv_vhost_fdt_worker_init(), 0);
        Request a(host, p), b(host, p);
        int fd = a.open();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(b.open(), fd);
        EXPECT_EQ(a.sr.fd_is_fdt, 1);
        EXPECT_EQ(b.sr.fd_is_fdt, 1);
        EXPECT_EQ(b.read_all(), "shared");

        EXPECT_EQ(zv_vhost_close(&a.sr), 0);
        EXPECT_TRUE(fd_open(fd));
        EXPECT_EQ(zv_vhost_close(&b.sr), 0);
        /* no reader left, but the descriptor waits for the next request */
        EXPECT_TRUE(fd_open(fd));

        int chain = (int) b.sr.vhost_fdt_id;
        EXPECT_EQ(thread_table()->hash_table[chain].av_slots, 7);
        Request c(host, p);
        EXPECT_EQ(c.open(), fd);
        EXPECT_EQ(thread_table()->hash_table[chain].av_slots, 7);
        EXPECT_EQ(zv_vhost_close(&c.sr), 0);
    });
}

TEST_F(ConfFdt, FileReplacedByRenameIsOpenedAnewTheOldOneEndsWithItsReader)
{
    std::string p = add("deploy.txt", "old bytes");
    on_worker([&] {
        ASSERT_EQ(zv_vhost_fdt_worker_init(), 0);
        Request slow(host, p);
        int old_fd = slow.open();
        ASSERT_GE(old_fd, 0);

        /* the usual atomic deploy: a new file renamed over the old name */
        write_file(docroot + "/deploy.txt.new", "new bytes!");
        ASSERT_EQ(rename((docroot + "/deploy.txt.new").c_str(), p.c_str()), 0);

        Request next(host, p);
        int new_fd = next.open();
        ASSERT_GE(new_fd, 0);
        EXPECT_NE(new_fd, old_fd);
        EXPECT_EQ(next.read_all(), "new bytes!");
        EXPECT_EQ(slow.read_all(), "old bytes");

        /* the old descriptor goes with its last reader; the new one stays */
        EXPECT_EQ(zv_vhost_close(&slow.sr), 0);
        EXPECT_FALSE(fd_open(old_fd));
        EXPECT_EQ(zv_vhost_close(&next.sr), 0);
        EXPECT_TRUE(fd_open(new_fd));

        /* a change in place (same inode, other size) is seen as well */
        write_file(p, "rewritten in place");
        Request again(host, p);
        ASSERT_GE(again.open(), 0);
        EXPECT_EQ(again.read_all(), "rewritten in place");
        EXPECT_EQ(zv_vhost_close(&again.sr), 0);
    });
}

TEST_F(ConfFdt, FilesWhosePathsHashAlikeGetTheirOwnDescriptors)
{
    auto names = colliding_names();
    ASSERT_NE(names.first, names.second);
    ASSERT_EQ(zv_utils_gen_hash(("/" + names.first).c_str(), (int) names.first.size() + 1),
              zv_utils_gen_hash(("/" + names.second).c_str(), (int) names.second.size() + 1));
    std::string p1 = add(names.first, "first file");
    std::string p2 = add(names.second, "second file");

    on_worker([&] {
        ASSERT_EQ(zv_vhost_fdt_worker_init(), 0);
        Request a(host, p1), b(host, p2), a2(host, p1);
        int fa = a.open(), fb = b.open();
        ASSERT_GE(fa, 0);
        ASSERT_GE(fb, 0);
        EXPECT_NE(fa, fb);
        EXPECT_EQ(a.read_all(), "first file");
        EXPECT_EQ(b.read_all(), "second file");
        EXPECT_EQ(a.sr.vhost_fdt_hash, b.sr.vhost_fdt_hash);

        /* Each reader is matched to its own file and descriptor. */
        EXPECT_EQ(a2.open(), fa);
        EXPECT_EQ(zv_vhost_close(&b.sr), 0);
        EXPECT_TRUE(fd_open(fa));
        EXPECT_EQ(a2.read_all(), "first file");
        EXPECT_EQ(zv_vhost_close(&a.sr), 0);
        EXPECT_EQ(zv_vhost_close(&a2.sr), 0);
        /* both kept for later requests, each still its own file's */
        Request b2(host, p2);
        EXPECT_EQ(b2.open(), fb);
        EXPECT_EQ(b2.read_all(), "second file");
        EXPECT_EQ(zv_vhost_close(&b2.sr), 0);
    });
}

TEST_F(ConfFdt, NinthFileOfAFullChainIsOpenedUncached)
{
    std::vector<std::string> names = same_chain_names(9);
    std::vector<std::string> paths;
    for (const std::string &n : names) {
        paths.push_back(add(n, n));
    }
    on_worker([&] {
        ASSERT_EQ(zv_vhost_fdt_worker_init(), 0);
        std::vector<Request *> reqs;
        for (const std::string &p : paths) {
            reqs.push_back(new Request(host, p));
            ASSERT_GE(reqs.back()->open(), 0);
        }
        for (size_t i = 0; i < 8; i++) {
            EXPECT_EQ(reqs[i]->sr.fd_is_fdt, 1) << i;
        }
        Request *ninth = reqs[8];
        EXPECT_EQ(ninth->sr.fd_is_fdt, 0);
        EXPECT_EQ(ninth->read_all(), names[8]);
        EXPECT_EQ(thread_table()->hash_table[5].av_slots, 0);

        /* The uncached descriptor is the request's own: a second reader of
         * that file gets another one. */
        Request again(host, paths[8]);
        EXPECT_NE(again.open(), ninth->sr.fd_file);
        close(again.sr.fd_file);
        close(ninth->sr.fd_file);

        for (size_t i = 0; i < 8; i++) {
            EXPECT_EQ(zv_vhost_close(&reqs[i]->sr), 0);
        }
        /* kept open without readers: the ninth file now takes the place of
         * the one unread longest */
        EXPECT_EQ(thread_table()->hash_table[5].av_slots, 0);
        Request late(host, paths[8]);
        ASSERT_GE(late.open(), 0);
        EXPECT_EQ(late.sr.fd_is_fdt, 1);
        EXPECT_EQ(late.read_all(), names[8]);
        EXPECT_EQ(zv_vhost_close(&late.sr), 0);
        for (Request *r : reqs) {
            delete r;
        }
    });
}

TEST_F(ConfFdt, WorkersKeepSeparateTables)
{
    std::string p = add("w.txt", "w");
    int fd_first = -1;
    Request *kept = new Request(host, p);
    on_worker([&] {
        ASSERT_EQ(zv_vhost_fdt_worker_init(), 0);
        fd_first = kept->open();
        /* Left open: the next worker must not find it in its table. */
    });
    on_worker([&] {
        ASSERT_EQ(zv_vhost_fdt_worker_init(), 0);
        Request r(host, p);
        EXPECT_NE(r.open(), fd_first);
        EXPECT_EQ(zv_vhost_close(&r.sr), 0);
    });
    close(fd_first);
    delete kept;
}

TEST_F(ConfFdt, SwitchedOffOpensPlainDescriptors)
{
    config->fdt = 0;
    std::string p = add("off.txt", "off");
    on_worker([&] {
        EXPECT_EQ(zv_vhost_fdt_worker_init(), -1);
        Request a(host, p), b(host, p);
        int fa = a.open(), fb = b.open();
        ASSERT_GE(fa, 0);
        EXPECT_NE(fa, fb);
        EXPECT_EQ(a.sr.fd_is_fdt, 0);
        EXPECT_EQ(a.read_all(), "off");
        close(fa);
        close(fb);
    });

    /* A thread without a table (FDT on, no worker init) opens plainly. */
    config->fdt = 1;
    on_worker([&] {
        Request a(host, p);
        ASSERT_GE(a.open(), 0);
        EXPECT_EQ(a.sr.fd_is_fdt, 0);
        close(a.sr.fd_file);
    });
}

TEST_F(ConfFdt, PathOutsideTheDocumentRootIsHashedWhole)
{
    /* A user-directory file: not below the document root, though longer. */
    std::string other = dir + "/home-of-someone-else/public_html";
    mkdir((dir + "/home-of-someone-else").c_str(), 0755);
    mkdir(other.c_str(), 0755);
    std::string p = other + "/page.txt";
    write_file(p, "user page");
    ASSERT_GT(p.size(), docroot.size());

    on_worker([&] {
        ASSERT_EQ(zv_vhost_fdt_worker_init(), 0);
        Request a(host, p);
        ASSERT_GE(a.open(), 0);
        EXPECT_EQ(a.sr.fd_is_fdt, 1);
        EXPECT_EQ((uint32_t) a.sr.vhost_fdt_hash, zv_utils_gen_hash(p.data(), (int) p.size()));
        EXPECT_EQ(a.read_all(), "user page");
        EXPECT_EQ(zv_vhost_close(&a.sr), 0);
    });
}

TEST_F(ConfFdt, MissingFileGivesMinusOne)
{
    on_worker([&] {
        ASSERT_EQ(zv_vhost_fdt_worker_init(), 0);
        Request a(host, docroot + "/absent.txt");
        EXPECT_EQ(a.open(), -1);
        EXPECT_EQ(a.sr.fd_is_fdt, 0);
    });
}

} // namespace
