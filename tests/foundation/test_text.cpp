/* HTTP dates with their per-thread cache, percent-decoding, hexadecimal,
 * hashing and joining ranges. */
#include <cstring>
#include <string>
#include <thread>
#include <gtest/gtest.h>

#include "stubs.h"
#include "zv_cache.h"
#include "zv_config.h"
#include "zv_iov.h"
#include "zv_string.h"
#include "zv_utils.h"

// Checks the text helpers, above all the HTTP date formatter, which keeps recent results in slots
// that belong to the calling thread. The date fixture prepares and clears those slots, so its
// tests can tell a cached answer from a computed one and see which slot is replaced. Two tests
// start a thread of their own, because they need one whose cache has not been set up. The other
// tests are tables for decoding, hashing and joining.
class FoundationDate : public testing::Test {
protected:
    void SetUp() override
    {
        zv_cache_thread_init();
        slots = (struct zv_cache_gmt_text *) pthread_getspecific(zv_cache_utils_gmt_text);
        ASSERT_NE(slots, nullptr);
        // The slots live as long as the thread, and the tests share one, so entries and hit counts
        // of an earlier test would otherwise remain.
        memset(slots, 0, sizeof(*slots) * ZV_CACHE_GMT_TEXTS);
    }

    std::string gmt(time_t t)
    {
        char buf[ZV_UTILS_GMT_SIZE];
        char *p = buf;
        // 29 characters of date plus CR and LF make 31; the terminator is not counted.
        EXPECT_EQ(zv_utils_utime2gmt(&p, t), 31);
        EXPECT_EQ(strlen(buf), 31u);
        return buf;
    }

    struct zv_cache_gmt_text *slots = nullptr;
};

TEST_F(FoundationDate, KnownDateAndCacheHit)
{
    EXPECT_EQ(gmt(784111777), "Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(slots[0].time, 784111777);
    // The first use already counts as a hit, so a filled slot starts at 1.
    EXPECT_EQ(slots[0].hits, 1u);

    /* A second call is served from the slot: a changed text shows it. */
    slots[0].text[0] = 'X';
    EXPECT_EQ(gmt(784111777), "Xun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(slots[0].hits, 2u);

    // Cleared slots also hold time 0, so an unused one must not be taken for a hit with an empty
    // text.
    EXPECT_EQ(gmt(0).size(), 31u);
    // 2000 is a leap year although it is a century, being divisible by 400.
    EXPECT_EQ(gmt(951782400), "Tue, 29 Feb 2000 00:00:00 GMT\r\n");
    EXPECT_EQ(gmt(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT\r\n");
}

TEST_F(FoundationDate, LeastHitsSlotIsReplaced)
{
    // Fills every slot once, which leaves them all with one hit.
    for (int i = 0; i < ZV_CACHE_GMT_TEXTS; i++) {
        gmt(1000000 + i);
    }
    for (int i = 0; i < ZV_CACHE_GMT_TEXTS; i++) {
        ASSERT_EQ(slots[i].time, 1000000 + i);
        ASSERT_EQ(slots[i].hits, 1u);
    }
    gmt(2000000);
    // With equal hit counts the first slot gives way, and its count starts again at 1.
    EXPECT_EQ(slots[0].time, 2000000);
    EXPECT_EQ(slots[0].hits, 1u);
    for (int i = 1; i < ZV_CACHE_GMT_TEXTS; i++) {
        EXPECT_EQ(slots[i].time, 1000000 + i);
        EXPECT_EQ(slots[i].hits, 1u);
    }

    /* Slot 0 used again and slot 1 the least: slot 1 goes next. */
    gmt(2000000);
    // Slot 0 now has two hits and the others one, so the first of the lowest is slot 1.
    gmt(3000000);
    EXPECT_EQ(slots[0].time, 2000000);
    EXPECT_EQ(slots[1].time, 3000000);
}

TEST_F(FoundationDate, RoundTrip)
{
    time_t times[] = { 784111777, 1, 951782400, 1798129197 };
    for (time_t t : times) {
        // The text passed here still ends in CR LF; the check below shows that the parser does
        // without them too.
        EXPECT_EQ(zv_utils_gmt2utime(gmt(t).c_str()), t);
    }
    EXPECT_EQ(zv_utils_gmt2utime("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(zv_utils_gmt2utime("yesterday"), -1);
    EXPECT_EQ(zv_utils_gmt2utime(""), -1);
}

TEST(FoundationDateBug, ThreadWithoutCacheFailsTheCall)
{
    int rc = 0;
    // stdout belongs to the whole process, so the capture starts before the thread and ends after
    // the join.
    testing::internal::CaptureStdout();
    // This thread does not call zv_cache_thread_init(), so it has no slots to use.
    std::thread t([&rc] {
        char buf[ZV_UTILS_GMT_SIZE];
        char *p = buf;
        rc = zv_utils_utime2gmt(&p, 784111777);
    });
    // The join also makes rc, written by the thread, readable here.
    t.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("Bug found in zv_utils_utime2gmt()"), std::string::npos) << out;
}

TEST(FoundationText, UrlDecode)
{
    // A NULL result covers two cases: nothing to decode, and a broken escape such as "%zz". An
    // escape cut off by the end, as in "abc%4", is kept as it stands, and '+' is not turned into a
    // space.
    struct { std::string in; const char *out; } cases[] = {
        { "%41b", "Ab" },
        { "abc%4", "abc%4" },
        { "/a%20b/%7e", "/a b/~" },
        { "a+b%2B", "a+b+" },
        { "%", "%" },
        { "%%41", nullptr },
        { "%zz", nullptr },
        { "/plain/path", nullptr },
        { "", nullptr },
    };
    for (auto &c : cases) {
        char *got = zv_utils_url_decode(c.in.data(), (unsigned int) c.in.size());
        if (!c.out) {
            EXPECT_EQ(got, nullptr) << c.in;
        }
        else {
            ASSERT_NE(got, nullptr) << c.in;
            EXPECT_STREQ(got, c.out);
        }
        // Also reached with NULL, which zv_mem_free() accepts.
        zv_mem_free(got);
    }

    /* Only `len` bytes count: the '%' beyond it is not seen. */
    EXPECT_EQ(zv_utils_url_decode("abc%41", 3), nullptr);
    // Four bytes end in the middle of the escape, so "%4" is copied unchanged although a digit
    // follows in memory.
    char *near_end = zv_utils_url_decode("ab%41", 4);
    EXPECT_STREQ(near_end, "ab%4");
    zv_mem_free(near_end);

    /* %00 puts a NUL byte inside the output. */
    char *nul = zv_utils_url_decode("a%00b", 5);
    ASSERT_NE(nul, nullptr);
    // Compares 4 bytes, the last being the terminator; a string comparison would stop at the NUL
    // in the middle.
    EXPECT_EQ(memcmp(nul, "a\0b\0", 4), 0);
    zv_mem_free(nul);
}

TEST(FoundationText, Hex2int)
{
    // Reads at most len digits and stops early at the terminator: "1aF" is 1 * 256 + 10 * 16 + 15
    // = 431, and "ff" with length 1 is 15. A character that is no hex digit, or a value too large
    // for an int, gives -1.
    struct { const char *s; int len, want; } cases[] = {
        { "1aF", 3, 431 }, { "1g", 2, -1 }, { "ff", 1, 15 }, { "ff", 0, 0 },
        { "", 4, 0 }, { "7fffffff", 8, 0x7fffffff }, { "100000000", 9, -1 },
        { "0A", 2, 10 },
    };
    for (auto &c : cases) {
        EXPECT_EQ(zv_utils_hex2int(c.s, c.len), c.want) << c.s << " " << c.len;
    }
}

TEST(FoundationText, MurmurHash2)
{
    // The keys cover zero to four bytes and longer ones, so whole 4-byte blocks and each size of
    // remainder are hashed. The key with bytes above 0x7f would expose a sign extension.
    struct { std::string key; uint32_t want; } cases[] = {
        { "", 0x0342ce6c }, { "a", 0x43505283 }, { "ab", 0xb0d6881b },
        { "abc", 0xb3377ff6 }, { "abcd", 0xc1e5ff86 },
        { "localhost", 0x8a9a5889 }, { "/index.html", 0xca75e02d },
        { "\xff\x80\x01", 0x79c3ab94 },
    };
    for (auto &c : cases) {
        EXPECT_EQ(zv_utils_gen_hash(c.key.data(), (int) c.key.size()), c.want) << c.key;
    }
}

TEST(FoundationText, BufferCat)
{
    zv_ptr_t p = { NULL, 0 };
    ASSERT_EQ(zv_buffer_cat(&p, "/var/www", 8, "/index.html", 11), 0);
    EXPECT_EQ(p.len, 19u);
    EXPECT_STREQ(p.data, "/var/www/index.html");
    zv_mem_free(p.data);

    // p still holds the freed pointer here, so the call must overwrite it without reading or
    // freeing it.
    ASSERT_EQ(zv_buffer_cat(&p, "", 0, "", 0), 0);
    EXPECT_STREQ(p.data, "");
    zv_mem_free(p.data);

    // A negative length on either side is refused.
    EXPECT_EQ(zv_buffer_cat(&p, "a", -1, "b", 1), -1);
    EXPECT_EQ(zv_buffer_cat(&p, "a", 1, "b", -1), -1);

    setenv("ZV_TEST_VAR", "42", 1);
    EXPECT_STREQ(zv_utils_getenv("ZV_TEST_VAR"), "42");
    EXPECT_EQ(zv_utils_getenv("ZV_TEST_NO_SUCH_VAR"), nullptr);
}

TEST(FoundationCache, ThreadInitFillsEveryKey)
{
    // Set before the thread starts, because the init builds the Keep-Alive text from it.
    config->keep_alive_timeout = 15;
    // A new thread, since the main one may already have its caches from the date tests.
    std::thread t([] {
        EXPECT_EQ(pthread_getspecific(zv_cache_iov_header), nullptr);
        zv_cache_thread_init();
        struct zv_iov *iov = (struct zv_iov *) pthread_getspecific(zv_cache_iov_header);
        ASSERT_NE(iov, nullptr);
        EXPECT_EQ(iov->iov_idx, 0);
        EXPECT_GE(iov->size, 25);

        for (pthread_key_t key : { zv_cache_header_lm, zv_cache_header_cl, zv_cache_header_ka_max }) {
            zv_ptr_t *p = (zv_ptr_t *) pthread_getspecific(key);
            ASSERT_NE(p, nullptr);
            ASSERT_NE(p->data, nullptr);
        }
        zv_ptr_t *ka = (zv_ptr_t *) pthread_getspecific(zv_cache_header_ka);
        ASSERT_NE(ka, nullptr);
        // The cached text stops after "max=", as the number differs from answer to answer.
        EXPECT_EQ(std::string(ka->data, ka->len), "Keep-Alive: timeout=15, max=");
        EXPECT_NE(pthread_getspecific(zv_cache_utils_gmtime), nullptr);
        EXPECT_NE(pthread_getspecific(zv_utils_error_key), nullptr);

        /* Filling, sending and emptying twice leaves it empty each time. */
        for (int round = 0; round < 2; round++) {
            EXPECT_EQ(iov->iov_idx, 0);
            zv_ptr_t *cl = (zv_ptr_t *) pthread_getspecific(zv_cache_header_cl);
            // The largest int gives the longest positive number the length buffer has to hold.
            zv_string_itop(2147483647, cl);
            char name[] = "Content-Length: ";
            // The entries are marked as not to be freed: name is on the stack and the length
            // buffer belongs to the thread's cache.
            zv_iov_add_entry(iov, name, 16, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
            zv_iov_add_entry(iov, cl->data, (int) cl->len, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
            // Brings the entry count back to 0, which the next round checks at its start.
            zv_iov_free_marked(iov);
        }

        /* A second init on the thread keeps what is there. */
        zv_cache_thread_init();
        // The same pointer, so the second init neither leaked nor replaced the first set.
        EXPECT_EQ(pthread_getspecific(zv_cache_iov_header), iov);
    });
    t.join();
}
