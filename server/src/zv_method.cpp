/* zv_method: the declared length and type of a POST or PUT request body. */
#include "zv_method.h"

#include <climits>

#include "zv_request.h"
#include "zv_string.h"

/* Decimal value of a Content-Length text: leading blanks skipped, the
 * conversion stops at the first other character. A sign or any other
 * leading byte reads as 0 (refused as 400, not taken for "no length");
 * a value past LONG_MAX stays at LONG_MAX (too large). */
static long zv_method_length_value(const char *text)
{
    long value = 0;

    while (*text == ' ' || *text == '\t') {
        text++;
    }
    for (; *text >= '0' && *text <= '9'; text++) {
        int digit = *text - '0';
        if (value > (LONG_MAX - digit) / 10) {
            return LONG_MAX;
        }
        value = value * 10 + digit;
    }
    return value;
}

long zv_method_validate_content_length(const char *body, int body_len)
{
    struct headers_toc toc;
    int pos;

    pos = zv_string_search(body, "\r\n", ZV_STR_SENSITIVE);
    if (pos < 0) {
        return -1;
    }
    if (zv_request_header_toc_parse(&toc, body + pos + 2, body_len - 2 - pos) == -1) {
        return -1;
    }

    zv_ptr_t value = zv_request_header_get(&toc, zv_rh_content_length.data,
                                           (int) zv_rh_content_length.len);
    if (value.data) {
        return zv_method_length_value(value.data);
    }

    /* The table may end before the header (only part of the buffer was
     * given): look for it in the whole header block. Only a match that
     * begins a header line counts: the same text inside the request line,
     * in another header's value or in the body must not decide how long
     * the body is, or the rest of the body would be read as a request of
     * its own. */
    int block_end = zv_string_search(body, "\r\n\r\n", ZV_STR_SENSITIVE);
    int from = 0;
    for (;;) {
        int at = zv_string_search(body + from, zv_rh_content_length.data, ZV_STR_INSENSITIVE);
        if (at < 0) {
            return -1;
        }
        at += from;
        if (block_end >= 0 && at > block_end) {
            return -1;
        }
        if (at > 0 && body[at - 1] == '\n') {
            if (zv_string_search(body + at, "\r\n", ZV_STR_SENSITIVE) < 0) {
                return -1;
            }
            return zv_method_length_value(body + at + zv_rh_content_length.len);
        }
        from = at + 1;
    }
}

int zv_method_parse_data(struct client_session *cs, struct session_request *sr)
{
    long n = zv_method_validate_content_length(cs->body, cs->body_length);

    if (n == -1) {
        zv_request_error(411, cs, sr);
        return -1;
    }
    if (n <= 0) {
        zv_request_error(400, cs, sr);
        return -1;
    }
    /* The receive buffer never grows beyond the maximum request size, so
     * a body that does not fit is too large. */
    if (n >= cs->body_size) {
        zv_request_error(413, cs, sr);
        return -1;
    }

    sr->content_type = zv_request_header_get(&sr->headers_toc, zv_rh_content_type.data,
                                             (int) zv_rh_content_type.len);
    sr->content_length = (int) n;
    return 0;
}

zv_ptr_t zv_method_get_data(void *data, int len)
{
    zv_ptr_t p;

    p.data = (char *) data;
    p.len = (uint32_t) len;
    return p;
}
