/* logger_format: access-log lines (see logger_format.h). */
#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "logger_format.h"

/* Longest escaped field of each kind, so that a line stays below
 * LOGGER_LINE_MAX: 2 KiB request line, 1 KiB Referer and User-Agent,
 * 256 bytes user. */
#define LOGGER_REQUEST_ROOM 2048
#define LOGGER_HEADER_ROOM  1024
#define LOGGER_USER_ROOM    256
#define LOGGER_LISTENER_ROOM 64

// Stops at the first byte whose escaped form does not fit, even if a later one would. With room 5,
// the input a, b, quote, LF gives ab\" (4 bytes), as the LF would need 4 more. No NUL is written.
size_t logger_escape(char *out, size_t room, const char *in, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, because a negative char would make c >> 4 a negative index into hex. Byte 0xc3
        // becomes \xc3.
        unsigned char c = (unsigned char) in[i];
        if (c == '"' || c == '\\') {
            if (o + 2 > room) {
                break;
            }
            out[o++] = '\\';
            out[o++] = (char) c;
        }
        else if (c < 0x20 || c >= 0x7f) {
            if (o + 4 > room) {
                break;
            }
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 0x0f];
        }
        else {
            if (o + 1 > room) {
                break;
            }
            out[o++] = (char) c;
        }
    }
    return o;
}

/* The escaped text, or "-" when it is empty. */
static size_t logger_field(char *out, size_t room, const struct logger_text &t)
{
    if (t.len == 0) {
        out[0] = '-';
        return 1;
    }
    size_t n = logger_escape(out, room, t.data, t.len);
    if (n == 0) {
        out[0] = '-';
        n = 1;
    }
    return n;
}

/* Appends the decimal form of `v`. */
static size_t logger_number(char *out, long long v)
{
    // A long long takes at most 20 characters with its sign, so 24 bytes suffice and to_chars
    // cannot fail.
    return (size_t) (std::to_chars(out, out + 24, v).ptr - out);
}

static size_t logger_copy(char *out, const char *text, size_t len)
{
    memcpy(out, text, len);
    return len;
}

// The limits add up to 4512 bytes for the text fields, 72 for three numbers and 20 for separators,
// well below LOGGER_LINE_MAX, so nothing here checks for space. Client and time are cut but not
// escaped; the caller must pass plain text.
size_t logger_format_line(char *out, const struct logger_entry *e)
{
    /* built by hand: this runs once per request on the worker */
    size_t o = 0;
    o += logger_copy(out + o, e->client, strnlen(e->client, 64));
    o += logger_copy(out + o, " - ", 3);
    o += logger_field(out + o, LOGGER_USER_ROOM, e->user);
    o += logger_copy(out + o, " [", 2);
    o += logger_copy(out + o, e->time, strnlen(e->time, 32));
    o += logger_copy(out + o, "] \"", 3);
    o += logger_field(out + o, LOGGER_REQUEST_ROOM, e->request);
    o += logger_copy(out + o, "\" ", 2);
    if (e->status > 0) {
        o += logger_number(out + o, e->status);
    }
    else {
        out[o++] = '-';
    }
    out[o++] = ' ';
    if (e->bytes >= 0) {
        o += logger_number(out + o, e->bytes);
    }
    else {
        out[o++] = '-';
    }
    o += logger_copy(out + o, " \"", 2);
    o += logger_field(out + o, LOGGER_HEADER_ROOM, e->referer);
    o += logger_copy(out + o, "\" \"", 3);
    o += logger_field(out + o, LOGGER_HEADER_ROOM, e->agent);
    o += logger_copy(out + o, "\" ", 2);
    o += logger_number(out + o, e->usec < 0 ? 0 : e->usec);
    // An empty listener leaves out the whole field, space included, where other empty fields
    // become a dash.
    if (e->listener.len > 0) {
        out[o++] = ' ';
        o += logger_escape(out + o, LOGGER_LISTENER_ROOM, e->listener.data, e->listener.len);
    }
    out[o++] = '\n';
    return o;
}

void logger_time_text(time_t t, char *out)
{
    struct tm tm;
    localtime_r(&t, &tm);
    // The usual text is 26 characters plus NUL. strftime returns 0 when the result does not fit,
    // for instance with long month names from the locale, and out is then unspecified, hence the
    // dash.
    if (strftime(out, 32, "%d/%b/%Y:%H:%M:%S %z", &tm) == 0) {
        strcpy(out, "-");
    }
}
