/* zv_string: byte-string operations of the server (C locale): searches with
 * a case mode, sub-range copies, splitting a line into words, formatted
 * building, trimming, and the number-to-header-value conversion. Every new
 * string returned is released by the caller with zv_mem_free. */
#ifndef ZV_STRING_H
#define ZV_STRING_H

#include "zv_list.h"
#include "zv_memory.h"

/* Case modes of the searches. */
#define ZV_STR_SENSITIVE   0
#define ZV_STR_INSENSITIVE 1

/* One word of the list returned by zv_string_split_line. */
struct zv_string_line {
    char *val;           /* owned, NUL-terminated copy of the word */
    int len;             /* length of the word in bytes */
    struct zv_list _head;
};

/* Returns the offset of the first match of `search` in `string`, or -1. */
int zv_string_search(const char *string, const char *search, int sensitive);

/* Like zv_string_search, but a match may only start before offset `len`
 * (it may end past it); len <= 0 means unbounded. Returns offset or -1. */
int zv_string_search_n(const char *string, const char *search, int sensitive, int len);

/* Returns the offset of the first `c` within the first `len` bytes, or -1;
 * a negative len means the whole string, 0 an empty range. */
int zv_string_char_search(const char *string, int c, int len);

/* Returns the offset of the last `c` within the first `len` bytes, or -1;
 * len <= 0 means the whole string. */
int zv_string_char_search_r(const char *string, int c, int len);

/* Returns a pointer to the first case-insensitive match of `needle`, or NULL
 * (also when either argument is NULL). */
char *zv_string_casestr(const char *haystack, const char *needle);

/* Returns a new copy, or NULL for NULL or on allocation failure. */
char *zv_string_dup(const char *s);

/* Returns a new NUL-terminated copy of bytes [pos_init, pos_end), or NULL when
 * pos_init > pos_end or on allocation failure. */
char *zv_string_copy_substr(const char *string, int pos_init, int pos_end);

/* Returns a new list (head allocated) of zv_string_line words split on
 * blanks (0x20), empty for an empty line; NULL for NULL or on allocation
 * failure (nothing is left allocated then). */
struct zv_list *zv_string_split_line(const char *line);

/* Releases every word of the list, its text, and the head. NULL allowed. */
void zv_string_split_free(struct zv_list *list);

/* Formats into a new buffer stored in *buffer, which must be NULL on entry
 * (else bug report and NULL); the length goes to *len. Returns the buffer,
 * or NULL (*buffer may then hold a buffer the caller still releases). */
char *zv_string_build(char **buffer, unsigned long *len, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Trims isspace bytes at both ends, in place. Returns 0; -1 for NULL or a
 * string made only of white space (left empty). */
int zv_string_trim(char **str);

/* Writes the decimal text of `value` followed by "\r\n" and a NUL into
 * p->data (at least 14 bytes) and sets p->len (CRLF counted). Returns 0. */
int zv_string_itop(int value, zv_ptr_t *p);

/* Returns a new lower-cased copy, or NULL for NULL. */
char *zv_string_tolower(const char *in);

#endif
