/* The clock's published texts: formats, the week-based year of the log
 * text, and the alternation of the two buffers. */
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "zv_clock.h"

static std::string text(const zv_ptr_t &p)
{
    return std::string(p.data, p.len);
}

TEST(Clock, TextsAndBuffers)
{
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(zv_clock_sequential_init(), 0);
    EXPECT_GT(zorval_init_time, 1700000000);
    EXPECT_EQ(log_current_utime, zorval_init_time);
    char *first_log = log_current_time.data;
    char *first_header = header_current_time.data;

    /* 29 December 2025 lies in ISO week 1 of 2026. */
    const time_t t = 1767009600;    /* 2025-12-29 12:00:00 UTC */
    zv_clock_set_time(t);
    EXPECT_EQ(log_current_utime, (int32_t) t);
    EXPECT_EQ(text(log_current_time), "[29/Dec/2026 12:00:00 +0000]");
    EXPECT_EQ(text(header_current_time), "Mon, 29 Dec 2025 12:00:00 GMT\r\n");
    EXPECT_NE(log_current_time.data, first_log);
    EXPECT_NE(header_current_time.data, first_header);

    zv_clock_set_time(t + 1);
    EXPECT_EQ(log_current_time.data, first_log);
    EXPECT_EQ(header_current_time.data, first_header);
    EXPECT_EQ(text(header_current_time), "Mon, 29 Dec 2025 12:00:01 GMT\r\n");
}
