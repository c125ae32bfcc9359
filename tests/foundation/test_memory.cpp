/* Allocation wrappers and byte ranges. */
#include <cstring>
#include <gtest/gtest.h>

#include "zv_memory.h"

/* Under AddressSanitizer its own allocator serves malloc instead. */
#ifdef __SANITIZE_ADDRESS__
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer owns the allocator"
#else
// Expands to a harmless statement, so the semicolon after SKIP_UNDER_ASAN() stays valid in an
// ordinary build.
#define SKIP_UNDER_ASAN() (void) 0
#endif

// Checks the zv_mem_* wrappers and the zv_ptr_t range helpers. The allocation tests read
// jemalloc's own per-thread byte counters before and after a wrapper call, so a growing counter
// proves which allocator served it. The range tests need no counters: they compare pointers,
// lengths and printed text.
static uint64_t thread_counter(const char *name)
{
    uint64_t value = 0;
    size_t len = sizeof(value);
    // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(je_mallctl(name, &value, &len, NULL, 0), 0) << name;
    return value;
}

TEST(FoundationMemory, JemallocServesTheWrappers)
{
    SKIP_UNDER_ASAN();
    const size_t size = 1 << 20;
    uint64_t before = thread_counter("thread.allocated");
    char *p = (char *) zv_mem_malloc(size);
    ASSERT_NE(p, nullptr);
    // At least, not exactly: the allocator may round the request up.
    EXPECT_GE(thread_counter("thread.allocated") - before, size);

    before = thread_counter("thread.allocated");
    p = (char *) zv_mem_realloc(p, 4 * size);
    ASSERT_NE(p, nullptr);
    // The counter must grow by the full new size, 4 MiB, not by the 3 MiB difference.
    EXPECT_GE(thread_counter("thread.allocated") - before, 4 * size);

    uint64_t freed = thread_counter("thread.deallocated");
    zv_mem_free(p);
    EXPECT_GE(thread_counter("thread.deallocated") - freed, 4 * size);

    char *z = (char *) zv_mem_malloc_z(4096);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 4096; i++) {
        ASSERT_EQ(z[i], 0);
    }
    zv_mem_free(z);
    zv_mem_free(NULL);
}

TEST(FoundationMemory, HugeRequestsFailWithNullAndMessage)
{
    SKIP_UNDER_ASAN();
    testing::internal::CaptureStderr();
    // The cast binds before the division, giving half of the largest size_t; a plain -1 / 2 would
    // be 0.
    void *p = zv_mem_malloc((size_t) -1 / 2);
    void *small = zv_mem_malloc(8);
    void *q = zv_mem_realloc(small, (size_t) -1 / 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(q, nullptr);
    EXPECT_NE(err.find("malloc: "), std::string::npos);
    EXPECT_NE(err.find("realloc: "), std::string::npos);
    // Had the resize succeeded, the old pointer would no longer be ours to free.
    if (!q) {
        zv_mem_free(small);  /* still valid after the failed resize */
    }
}

TEST(FoundationMemory, PtrCreateSetFree)
{
    char buf[] = "0123456789";
    // The end position is exclusive, 9 - 5 = 4, but equal positions give a range of one byte, as
    // the next case shows.
    zv_ptr_t p = zv_ptr_t_create(buf, 5, 9);
    EXPECT_EQ(p.data, buf + 5);
    EXPECT_EQ(p.len, 4u);
    p = zv_ptr_t_create(buf, 5, 5);
    EXPECT_EQ(p.data, buf + 5);
    EXPECT_EQ(p.len, 1u);

    zv_ptr_t_set(&p, buf);
    EXPECT_EQ(p.data, buf);
    EXPECT_EQ(p.len, 10u);

    zv_ptr_t owned = { (char *) zv_mem_malloc(16), 16 };
    zv_ptr_t_free(&owned);
    EXPECT_EQ(owned.len, 0u);
}

TEST(FoundationMemory, PtrToBuf)
{
    char abc[] = { 'a', 'b', 'c', 'd' };
    // The source has no terminator and a 'd' behind the range, so the copy must stop at 3 bytes
    // and add its own NUL.
    char *s = zv_ptr_t_to_buf(zv_ptr_t { abc, 3 });
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    zv_mem_free(s);

    // A NULL range gives an allocated empty string, which the caller frees like any other.
    s = zv_ptr_t_to_buf(zv_ptr_t { NULL, 0 });
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    zv_mem_free(s);
}

TEST(FoundationMemory, PtrPrint)
{
    char text[] = "hello";
    // A NULL pointer prints as empty even when its length says 5.
    struct { zv_ptr_t p; const char *out; } cases[] = {
        { { text, 4 }, "\nDEBUG ZV_POINTER: 'hell'" },
        { { NULL, 5 }, "\nDEBUG ZV_POINTER: ''" },
        { { text, 0 }, "\nDEBUG ZV_POINTER: ''" },
    };
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        zv_ptr_t_print(c.p);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}
