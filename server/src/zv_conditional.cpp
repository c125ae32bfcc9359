/* zv_conditional: HTTP dates, entity tags and precondition evaluation for
 * static representations. Dates are read with fixed-format code: no
 * strptime, no timegm, so no locale lookups and no time-zone lock shared
 * by the workers. */
#include "zv_conditional.h"

#include <cstring>

static const char zv_cond_months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

static void zv_cond_trim(const char **s, int *len)
{
    while (*len > 0 && (**s == ' ' || **s == '\t')) {
        (*s)++;
        (*len)--;
    }
    while (*len > 0 && ((*s)[*len - 1] == ' ' || (*s)[*len - 1] == '\t' ||
                        (*s)[*len - 1] == '\r' || (*s)[*len - 1] == '\n')) {
        (*len)--;
    }
}

/* Value of `n` decimal digits at p, or -1. */
static int zv_cond_digits(const char *p, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') {
            return -1;
        }
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

/* Month 0..11 of a three-letter name, or -1. */
static int zv_cond_month(const char *p)
{
    for (int m = 0; m < 12; m++) {
        if (memcmp(p, zv_cond_months + 3 * m, 3) == 0) {
            return m;
        }
    }
    return -1;
}

/* "HH:MM:SS" at p into seconds of the day, or -1. */
static long zv_cond_clock(const char *p)
{
    if (p[2] != ':' || p[5] != ':') {
        return -1;
    }
    int h = zv_cond_digits(p, 2), m = zv_cond_digits(p + 3, 2), s = zv_cond_digits(p + 6, 2);
    if (h < 0 || m < 0 || s < 0 || h > 23 || m > 59 || s > 60) {
        return -1;
    }
    return h * 3600L + m * 60L + s;
}

/* Days from 1970-01-01 to a civil date (month 1..12). */
static long zv_cond_days(long y, int m, int d)
{
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

static time_t zv_cond_make(long year, int month, int day, long secs)
{
    static const int mdays[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (month < 0 || day < 1 || day > mdays[month] || secs < 0 || year < 1970) {
        return -1;
    }
    return (time_t) (zv_cond_days(year, month + 1, day) * 86400L + secs);
}

time_t zv_cond_parse_date(const char *s, int len)
{
    if (!s) {
        return -1;
    }
    zv_cond_trim(&s, &len);
    const char *comma = (const char *) memchr(s, ',', len < 10 ? len : 10);

    if (comma && comma - s == 3 && len == 29) {
        /* IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT" */
        const char *p = s + 5;
        if (s[4] != ' ' || p[2] != ' ' || p[6] != ' ' || p[11] != ' ' ||
            memcmp(p + 20, " GMT", 4) != 0) {
            return -1;
        }
        int day = zv_cond_digits(p, 2);
        int year = zv_cond_digits(p + 7, 4);
        if (day < 0 || year < 0) {
            return -1;
        }
        return zv_cond_make(year, zv_cond_month(p + 3), day, zv_cond_clock(p + 12));
    }
    if (comma) {
        /* RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT" */
        const char *p = comma + 2;
        if (comma[1] != ' ' || (s + len) - p != 22 || p[2] != '-' || p[6] != '-' ||
            p[9] != ' ' || memcmp(p + 18, " GMT", 4) != 0) {
            return -1;
        }
        int day = zv_cond_digits(p, 2);
        int yy = zv_cond_digits(p + 7, 2);
        if (day < 0 || yy < 0) {
            return -1;
        }
        /* a two-digit year more than 50 years ahead names the past century */
        long year = yy < 70 ? 2000 + yy : 1900 + yy;
        return zv_cond_make(year, zv_cond_month(p + 3), day, zv_cond_clock(p + 10));
    }
    if (len == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
        /* asctime: "Sun Nov  6 08:49:37 1994" */
        int day = s[8] == ' ' ? zv_cond_digits(s + 9, 1) : zv_cond_digits(s + 8, 2);
        int year = zv_cond_digits(s + 20, 4);
        if (day < 0 || year < 0) {
            return -1;
        }
        return zv_cond_make(year, zv_cond_month(s + 4), day, zv_cond_clock(s + 11));
    }
    return -1;
}

/* Lower-case hex digits of v at p, no leading zeros; returns the count. */
static inline int zv_cond_hex(char *p, unsigned long v)
{
    int n = (64 - __builtin_clzl(v | 1) + 3) / 4;
    for (int i = n - 1; i >= 0; i--) {
        p[i] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    }
    return n;
}

/* Written by hand: the tag is made for every static answer, and a
 * formatted print of it cost a fifth of a small file's answer. */
int zv_cond_etag(char *buf, dev_t dev, ino_t ino, off_t size, time_t mtime, long mtime_ns,
                 const char *variant)
{
    char t[4 * 17 + 4 + 32];
    int n = 0;
    t[n++] = '"';
    n += zv_cond_hex(t + n, (unsigned long) ino);
    t[n++] = '-';
    n += zv_cond_hex(t + n, (unsigned long) size);
    t[n++] = '-';
    n += zv_cond_hex(t + n, (unsigned long) mtime);
    t[n++] = '-';
    n += zv_cond_hex(t + n, (unsigned long) dev * 1000003UL ^ (unsigned long) mtime_ns);
    if (variant) {
        t[n++] = '-';
        for (const char *v = variant; *v && n < (int) sizeof(t) - 2; v++) {
            t[n++] = *v;
        }
    }
    t[n++] = '"';
    if (n > ZV_COND_ETAG_SIZE - 1) {
        n = ZV_COND_ETAG_SIZE - 1;
    }
    memcpy(buf, t, (size_t) n);
    buf[n] = '\0';
    return n;
}

int zv_cond_etag_match(zv_ptr_t list, zv_ptr_t etag, int strong)
{
    const char *p = list.data;
    int len = (int) list.len;

    zv_cond_trim(&p, &len);
    if (len == 1 && p[0] == '*') {
        return 1;
    }
    /* the tag compared is the quoted part of ours */
    const char *ours = etag.data;
    int ours_len = (int) etag.len;
    if (ours_len >= 2 && ours[0] == 'W' && ours[1] == '/') {
        if (strong) {
            return 0;
        }
        ours += 2;
        ours_len -= 2;
    }

    int i = 0;
    while (i < len) {
        while (i < len && (p[i] == ' ' || p[i] == '\t' || p[i] == ',')) {
            i++;
        }
        if (i >= len) {
            break;
        }
        int weak = 0;
        if (p[i] == 'W' && i + 1 < len && p[i + 1] == '/') {
            weak = 1;
            i += 2;
        }
        if (i >= len || p[i] != '"') {
            return -1;
        }
        int start = i++;
        while (i < len && p[i] != '"') {
            i++;
        }
        if (i >= len) {
            return -1;
        }
        i++;
        int tlen = i - start;
        if (!(strong && weak) && tlen == ours_len && memcmp(p + start, ours, tlen) == 0) {
            return 1;
        }
    }
    return 0;
}

int zv_cond_evaluate(const struct zv_cond_request *cr, int safe, zv_ptr_t etag, time_t mtime,
                     time_t now)
{
    /* 1. If-Match, else 2. If-Unmodified-Since */
    if (cr->if_match.data) {
        if (zv_cond_etag_match(cr->if_match, etag, 1) != 1) {
            return 412;
        }
    }
    else if (cr->if_unmodified_since.data) {
        time_t t = zv_cond_parse_date(cr->if_unmodified_since.data,
                                      (int) cr->if_unmodified_since.len);
        if (t >= 0 && mtime > t) {
            return 412;
        }
    }
    /* 3. If-None-Match, else 4. If-Modified-Since (GET and HEAD only) */
    if (cr->if_none_match.data) {
        if (zv_cond_etag_match(cr->if_none_match, etag, 0) == 1) {
            return safe ? 304 : 412;
        }
    }
    else if (safe && cr->if_modified_since.data) {
        time_t t = zv_cond_parse_date(cr->if_modified_since.data,
                                      (int) cr->if_modified_since.len);
        /* a date in the future says nothing about this representation:
         * it may have changed between now and then (RFC 9110 §13.1.3) */
        if (t >= 0 && t <= now && mtime <= t) {
            return 304;
        }
    }
    return 0;
}

int zv_cond_if_range(zv_ptr_t if_range, zv_ptr_t etag, time_t mtime)
{
    if (!if_range.data) {
        return 1;
    }
    const char *p = if_range.data;
    int len = (int) if_range.len;
    zv_cond_trim(&p, &len);
    int weak = len > 1 && p[0] == 'W' && p[1] == '/';
    if (len > 0 && (p[0] == '"' || weak)) {
        /* an entity tag: only a strong match keeps the range */
        if (weak) {
            return 0;
        }
        return zv_cond_etag_match(zv_ptr_t{ (char *) p, (uint32_t) len }, etag, 1) == 1 &&
               !(len == 1 && p[0] == '*');
    }
    time_t t = zv_cond_parse_date(p, len);
    return t >= 0 && t == mtime;
}
