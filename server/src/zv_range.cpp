/* zv_range: Range values of GET requests and the multipart/byteranges
 * layout. A range set is kept small and in the client's order; ranges that
 * overlap or nearly touch merge into the earlier one, and a set whose parts
 * would carry more bytes than the representation itself is not honoured. */
#include "zv_range.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/random.h>
#include <ctime>
#include <unistd.h>

static char zv_range_boundary_text[24];

__attribute__((constructor)) static void zv_range_boundary_init()
{
    unsigned long long r = 0;
    if (getrandom(&r, sizeof(r), GRND_NONBLOCK) != (ssize_t) sizeof(r)) {
        r = (unsigned long long) time(NULL) * 2654435761ULL ^ (unsigned long long) getpid();
    }
    snprintf(zv_range_boundary_text, sizeof(zv_range_boundary_text), "%016llx", r);
}

const char *zv_range_boundary(void)
{
    return zv_range_boundary_text;
}

/* Decimal number at p[*i..len); saturates at INT64_MAX (a position past any
 * file). -1 when there is no digit. */
static int64_t zv_range_number(const char *p, int len, int *i)
{
    int64_t v = 0;
    int start = *i;
    while (*i < len && p[*i] >= '0' && p[*i] <= '9') {
        int d = p[*i] - '0';
        v = (v > (INT64_MAX - d) / 10) ? INT64_MAX : v * 10 + d;
        (*i)++;
    }
    return *i == start ? -1 : v;
}

static void zv_range_skip_ows(const char *p, int len, int *i)
{
    while (*i < len && (p[*i] == ' ' || p[*i] == '\t')) {
        (*i)++;
    }
}

/* Merges parts that overlap or lie within the gap of each other into the
 * earlier one; repeats until nothing merges. */
static void zv_range_coalesce(struct zv_range_set *set)
{
    int merged = 1;
    while (merged) {
        merged = 0;
        for (int a = 0; a < set->count && !merged; a++) {
            for (int b = a + 1; b < set->count; b++) {
                struct zv_range_part *x = &set->parts[a], *y = &set->parts[b];
                if (y->first <= x->last + ZV_RANGE_COALESCE_GAP &&
                    x->first <= y->last + ZV_RANGE_COALESCE_GAP) {
                    if (y->first < x->first) {
                        x->first = y->first;
                    }
                    if (y->last > x->last) {
                        x->last = y->last;
                    }
                    memmove(y, y + 1, (size_t) (set->count - b - 1) * sizeof(*y));
                    set->count--;
                    merged = 1;
                    break;
                }
            }
        }
    }
}

int zv_range_parse(const char *p, int len, int64_t size, struct zv_range_set *set)
{
    int i = 0;
    int asked = 0;
    int64_t asked_bytes = 0;

    set->count = 0;
    zv_range_skip_ows(p, len, &i);
    /* RFC 9110 §14.2: a unit the server does not know is ignored */
    if (len - i < 6 || strncasecmp(p + i, "bytes=", 6) != 0) {
        return ZV_RANGE_IGNORE;
    }
    i += 6;

    for (;;) {
        zv_range_skip_ows(p, len, &i);
        if (i < len && p[i] == ',') {
            i++;
            continue;
        }
        if (i >= len) {
            break;
        }
        int64_t first, last;
        if (p[i] == '-') {
            i++;
            int64_t suffix = zv_range_number(p, len, &i);
            if (suffix < 0) {
                return ZV_RANGE_BAD;
            }
            /* a suffix longer than the representation is all of it */
            first = suffix >= size ? 0 : size - suffix;
            last = size - 1;
            if (suffix == 0) {
                first = size; /* unsatisfiable */
            }
        }
        else {
            first = zv_range_number(p, len, &i);
            if (first < 0 || i >= len || p[i] != '-') {
                return ZV_RANGE_BAD;
            }
            i++;
            last = zv_range_number(p, len, &i);
            if (last == -1) {
                last = INT64_MAX;
            }
            else if (last < first) {
                return ZV_RANGE_BAD;
            }
        }
        zv_range_skip_ows(p, len, &i);
        if (i < len && p[i] != ',') {
            return ZV_RANGE_BAD;
        }
        asked++;
        if (first >= size) {
            continue;   /* unsatisfiable on its own; the others may be served */
        }
        if (last >= size) {
            last = size - 1;
        }
        if (asked > ZV_RANGE_MAX) {
            /* too many ranges: keep parsing to tell bad syntax apart */
            continue;
        }
        set->parts[set->count].first = first;
        set->parts[set->count].last = last;
        set->count++;
        asked_bytes += last - first + 1;
    }

    if (asked == 0) {
        return ZV_RANGE_BAD;
    }
    if (asked > ZV_RANGE_MAX) {
        set->count = 0;
        return ZV_RANGE_IGNORE;
    }
    if (set->count == 0) {
        return ZV_RANGE_UNSATISFIED;
    }
    zv_range_coalesce(set);
    if (set->count == 1) {
        return ZV_RANGE_SINGLE;
    }
    /* parts that together cost more than the whole: the whole is cheaper */
    if (asked_bytes > size) {
        set->count = 0;
        return ZV_RANGE_IGNORE;
    }
    return ZV_RANGE_MULTI;
}

int zv_range_part_header(char *buf, int size, const struct zv_range_set *set, int i,
                         const char *type, int type_len, int64_t total)
{
    int n = snprintf(buf, size, "\r\n--%s\r\nContent-Type: %.*s"
                     "Content-Range: bytes %lld-%lld/%lld\r\n\r\n",
                     zv_range_boundary_text, type_len, type,
                     (long long) set->parts[i].first, (long long) set->parts[i].last,
                     (long long) total);
    return (n < 0 || n >= size) ? -1 : n;
}

int zv_range_trailer(char *buf, int size)
{
    return snprintf(buf, size, "\r\n--%s--\r\n", zv_range_boundary_text);
}

int64_t zv_range_multipart_length(const struct zv_range_set *set, const char *type,
                                  int type_len, int64_t total)
{
    char buf[256];
    int64_t n = zv_range_trailer(buf, sizeof(buf));
    for (int i = 0; i < set->count; i++) {
        n += zv_range_part_header(buf, sizeof(buf), set, i, type, type_len, total);
        n += set->parts[i].last - set->parts[i].first + 1;
    }
    return n;
}
