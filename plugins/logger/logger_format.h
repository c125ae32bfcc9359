/* logger_format: one access-log line in the combined log format, with the
 * request's duration in microseconds as a last field, free of the server:
 *
 *   client - user [time] "request line" status bytes "Referer" "User-Agent" usec
 *
 * and, when asked for, the listener the request came through ("https:2443")
 * after it.
 * Every field taken from the request is escaped ('"' and '\' with a
 * backslash, control and non-ASCII bytes as \xHH) and cut to a bounded
 * length, so that a client can neither forge a line nor make one huge. */
#ifndef LOGGER_FORMAT_H
#define LOGGER_FORMAT_H

#include <cstddef>
#include <ctime>

/* Room a formatted line needs at most, line end included. */
#define LOGGER_LINE_MAX 8192

/* Fields of one line. Absent text fields have `len` 0 (and any data). */
struct logger_text {
    const char *data;
    size_t len;
};

struct logger_entry {
    const char *client;         /* address text, NUL-terminated */
    struct logger_text user;    /* "-" when empty */
    const char *time;           /* "dd/Mon/yyyy:hh:mm:ss +zzzz", NUL-terminated */
    struct logger_text request; /* the request line as received */
    int status;                 /* <= 0: "-" */
    long bytes;                 /* body bytes sent; < 0: "-" */
    struct logger_text referer;
    struct logger_text agent;
    long long usec;             /* duration in microseconds */
    struct logger_text listener;    /* "scheme:port" of the listener, appended
                                     * as a last field when not empty */
};

/* Writes the line with its LF to `out` (at least LOGGER_LINE_MAX bytes).
 * Returns its length. */
size_t logger_format_line(char *out, const struct logger_entry *e);

/* Writes the escaped form of the `len` bytes at `in` to `out`, at most
 * `room` bytes (an escape is never cut in half; the text is cut where it
 * no longer fits). Returns the bytes written. */
size_t logger_escape(char *out, size_t room, const char *in, size_t len);

/* The local time `t` as "dd/Mon/yyyy:hh:mm:ss +zzzz" into `out` (32
 * bytes). */
void logger_time_text(time_t t, char *out);

#endif
