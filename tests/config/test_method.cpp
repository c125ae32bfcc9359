/* The declared body length of POST and PUT requests. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "zv_method.h"

namespace {

TEST(ConfContentLength, DeclaredLengthOfARequest)
{
    struct Case {
        std::string request;
        int len;            /* length argument; -1: the whole request */
        long expect;
    };
    const std::string head = "POST /form HTTP/1.1\r\nHost: a\r\n";
    for (const Case &c : {
             Case{head + "Content-Length: 5\r\n\r\nhello", -1, 5},
             Case{head + "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\nhello world!", -1, 12},
             Case{head + "content-length: 7\r\n\r\n1234567", -1, 7},
             Case{head + "Content-Length:   42abc\r\n\r\n", -1, 42},
             Case{head + "Content-Length: 0\r\n\r\n", -1, 0},
             /* A sign is no digit: the value reads as 0, never as -1
              * (which would mean "no length"). */
             Case{head + "Content-Length: -1\r\n\r\n", -1, 0},
             Case{head + "Content-Length: +5\r\n\r\nhello", -1, 0},
             Case{head + "Content-Length: 99999999999999999999999\r\n\r\n", -1, LONG_MAX},
             Case{head + "\r\nhello", -1, -1},
             Case{"POST /form HTTP/1.1", -1, -1},
             /* Only the body bytes received so far are given as the length:
              * the header is found in the whole buffer. */
             Case{head + "Content-Length: 100000\r\n\r\n", 0, 100000},
             Case{head + "Content-Length: 5\r\n\r\nhel", 3, 5},
             /* The same text in the request line, in another header's
              * value or in the body does not count: only a header line. */
             Case{"POST /?Content-Length:1 HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n12", 2, 9},
             Case{head + "X-Note: Content-Length: 1\r\nContent-Length: 9\r\n\r\n12", 2, 9},
             Case{head + "X-Note: a\r\n\r\nContent-Length: 1\r\n", 0, -1},
         }) {
        int len = c.len < 0 ? (int) c.request.size() : c.len;
        EXPECT_EQ(zv_method_validate_content_length(c.request.c_str(), len), c.expect)
            << c.request;
    }
}

TEST(ConfContentLength, GetData)
{
    char buf[] = "abc";
    zv_ptr_t p = zv_method_get_data(buf, 3);
    EXPECT_EQ(p.data, buf);
    EXPECT_EQ(p.len, 3u);
}

} // namespace
