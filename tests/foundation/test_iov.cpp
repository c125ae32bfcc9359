/* I/O vectors. */
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "stubs.h"
#include "zv_iov.h"
#include "zv_string.h"

// Drives the I/O vector through its life: creation with or without reserved leading entries,
// filling by index or by appending, growing, sending, printing and emptying. The tests read its
// fields directly and so pin the bookkeeping: iov_idx is the next entry to append to, buf_idx
// counts buffers marked for freeing, total_len sums the bytes. Entries point at the caller's
// arrays, which have to stay alive as long as the vector uses them.
TEST(FoundationIov, CreateReservesEntries)
{
    struct zv_iov *iov = zv_iov_create(4, 1);
    ASSERT_NE(iov, nullptr);
    EXPECT_EQ(iov->iov_idx, 1);
    EXPECT_EQ(iov->buf_idx, 0);
    EXPECT_EQ(iov->size, 4);
    EXPECT_EQ(iov->total_len, 0u);
    EXPECT_EQ(iov->io[0].iov_base, nullptr);
    EXPECT_EQ(iov->io[0].iov_len, 0u);

    char status[] = "HTTP/1.1 200 OK\r\n";
    // Filling a reserved entry adds its 17 bytes to total_len but leaves iov_idx at 1, because
    // creation already counted that entry.
    EXPECT_EQ(zv_iov_set_entry(iov, status, 17, ZV_IOV_NOT_FREE_BUF, 0), 0);
    EXPECT_EQ(iov->iov_idx, 1);
    EXPECT_EQ(iov->total_len, 17u);
    zv_iov_free(iov);
}

TEST(FoundationIov, AddWithSeparators)
{
    struct zv_iov *iov = zv_iov_create(8, 0);
    char date[] = "Date: ";
    // The separator takes an entry of its own: 6 bytes of text and 2 of CRLF make two entries and
    // 8 bytes. The return value is the new iov_idx, so zv_iov_none below moves it by one only.
    EXPECT_EQ(zv_iov_add_entry(iov, date, 6, zv_iov_crlf, ZV_IOV_NOT_FREE_BUF), 2);
    EXPECT_EQ(iov->total_len, 8u);
    EXPECT_EQ(zv_iov_add_entry(iov, date, 6, zv_iov_none, ZV_IOV_NOT_FREE_BUF), 3);
    EXPECT_EQ(iov->total_len, 14u);
    EXPECT_EQ(iov->io[1].iov_base, zv_iov_crlf.data);
    EXPECT_EQ(iov->buf_idx, 0);
    zv_iov_free(iov);
}

TEST(FoundationIov, FreeMarkedEmptiesForReuse)
{
    struct zv_iov *iov = zv_iov_create(4, 0);
    char *heap = zv_string_dup("Content-Range: bytes 0-9/10");
    // With ZV_IOV_FREE_BUF the pointer is also recorded in buf_to_free, so the test never releases
    // the string itself.
    zv_iov_add_entry(iov, heap, (int) strlen(heap), zv_iov_crlf, ZV_IOV_FREE_BUF);
    EXPECT_EQ(iov->buf_idx, 1);
    EXPECT_EQ(iov->buf_to_free[0], heap);

    zv_iov_free_marked(iov);
    EXPECT_EQ(iov->iov_idx, 0);
    EXPECT_EQ(iov->buf_idx, 0);
    EXPECT_EQ(iov->total_len, 0u);

    char again[] = "x";
    EXPECT_EQ(zv_iov_add_entry(iov, again, 1, zv_iov_lf, ZV_IOV_NOT_FREE_BUF), 2);
    zv_iov_free(iov);
}

TEST(FoundationIov, ReallocGrows)
{
    struct zv_iov *iov = zv_iov_create(1, 0);
    char a[] = "a";
    zv_iov_add_entry(iov, a, 1, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    // The argument is the new capacity, not an increment. One entry is in use, and text plus
    // separator then fill the vector to exactly 3.
    ASSERT_EQ(zv_iov_realloc(iov, 3), 0);
    EXPECT_EQ(iov->size, 3);
    EXPECT_EQ(zv_iov_add_entry(iov, a, 1, zv_iov_equal, ZV_IOV_NOT_FREE_BUF), 3);
    EXPECT_EQ(iov->io[0].iov_base, a);
    zv_iov_free(iov);
}

TEST(FoundationIov, SendGathersEntries)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    struct zv_iov *iov = zv_iov_create(8, 1);
    char status[] = "HTTP/1.1 200 OK";
    char name[] = "Content-Length: ";
    char value[] = "0";
    zv_iov_set_entry(iov, status, 15, ZV_IOV_NOT_FREE_BUF, 0);
    zv_iov_add_entry(iov, name, 16, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    zv_iov_add_entry(iov, value, 1, zv_iov_crlf, ZV_IOV_NOT_FREE_BUF);

    std::string want = "HTTP/1.1 200 OKContent-Length: 0\r\n";
    // The stream carries the entries back to back in index order: 15 + 16 + 1 + 2 = 34 bytes.
    // Sending leaves total_len as it was.
    EXPECT_EQ(zv_iov_send(sv[0], iov), (ssize_t) want.size());
    EXPECT_EQ(iov->total_len, want.size());
    char got[64] = {};
    EXPECT_EQ(read(sv[1], got, sizeof(got)), (ssize_t) want.size());
    EXPECT_EQ(std::string(got), want);

    close(sv[1]);
    // Descriptor -1 makes the gathered write fail, and the caller gets that as -1.
    EXPECT_EQ(zv_iov_send(-1, iov), -1);
    close(sv[0]);
    zv_iov_free(iov);
}

TEST(FoundationIov, Print)
{
    struct zv_iov *iov = zv_iov_create(4, 0);
    char a[] = "abc";
    zv_iov_add_entry(iov, a, 3, zv_iov_space, ZV_IOV_NOT_FREE_BUF);
    testing::internal::CaptureStdout();
    zv_iov_print(iov);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n[index=0 len=3]\n'\n[index=1 len=1]\n'");
    zv_iov_free(iov);
}

TEST(FoundationIov, OverflowIsABugThatFailsTheCall)
{
    struct zv_iov *iov = zv_iov_create(2, 0);
    char a[] = "a";
    zv_iov_add_entry(iov, a, 1, zv_iov_none, ZV_IOV_NOT_FREE_BUF);
    testing::internal::CaptureStdout();
    /* The second entry fits, its separator would not: nothing is written. */
    int add = zv_iov_add_entry(iov, a, 1, zv_iov_crlf, ZV_IOV_NOT_FREE_BUF);
    // Valid indexes are 0 and 1 for a size of 2, so index 2 is the first one out of range.
    int set = zv_iov_set_entry(iov, a, 1, ZV_IOV_NOT_FREE_BUF, 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(add, -1);
    EXPECT_EQ(set, -1);
    EXPECT_EQ(iov->iov_idx, 1);
    EXPECT_EQ(iov->total_len, 1);
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        out, testing::internal::RE("Bug found in zv_iov_add_entry\\(\\) at zv_iov.h:[0-9]+")))
        << out;
    EXPECT_NE(out.find("Bug found in zv_iov_set_entry()"), std::string::npos) << out;
    zv_iov_free(iov);
}
