/* Fuzz target for the percent-decoder of request paths. Each input is
 * decoded and checked against a plain reference decoder: same verdict
 * (nothing to decode, bad escape, decoded text), same bytes, NUL-terminated,
 * never longer than the input.
 *
 * libFuzzer build (clang): see fuzz/CMakeLists.txt. The unit tests also
 * replay random inputs through this target with the normal build. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zv_utils.h"

static int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* Returns 0 for "nothing to decode", -1 for a bad escape, 1 with `out`. */
static int reference_decode(const unsigned char *in, size_t len, std::string &out)
{
    if (!memchr(in, '%', len)) {
        return 0;
    }
    for (size_t i = 0; i < len;) {
        if (in[i] == '%' && i + 2 < len) {
            /* Two digits, or one followed by a NUL (which ends the number). */
            int hi = hex_digit(in[i + 1]);
            if (hi < 0 && in[i + 1] != '\0') {
                return -1;
            }
            int value = 0;
            if (in[i + 1] != '\0') {
                value = hi;
                if (in[i + 2] != '\0') {
                    int lo = hex_digit(in[i + 2]);
                    if (lo < 0) {
                        return -1;
                    }
                    value = value * 16 + lo;
                }
            }
            out.push_back((char) value);
            i += 3;
        }
        else {
            out.push_back((char) in[i++]);
        }
    }
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) {
        return 0;
    }
    std::string want;
    int verdict = reference_decode(data, size, want);
    char *got = zv_utils_url_decode((const char *) data, (unsigned int) size);

    if (verdict <= 0) {
        if (got) {
            abort();
        }
        return 0;
    }
    if (!got || want.size() > size || memcmp(got, want.data(), want.size()) != 0 ||
        got[want.size()] != '\0') {
        abort();
    }
    zv_mem_free(got);
    return 0;
}
