/* zv_string: byte-string operations of the server, in the C locale. */
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zv_string.h"
#include "zv_utils.h"

/* Both searches. len <= 0: unbounded, through the C library. len > 0: a
 * match may start only at offsets below len, but is compared to its end. */
static int _zv_string_search(const char *string, const char *search,
                             int sensitive, int len)
{
    if (len <= 0) {
        const char *p;
        // An unknown mode fails here even for an empty pattern, whereas the bounded loop below
        // accepts an empty pattern in any mode.
        switch (sensitive) {
        case ZV_STR_SENSITIVE:
            p = strstr(string, search);
            break;
        case ZV_STR_INSENSITIVE:
            p = strcasestr(string, search);
            break;
        default:
            return -1;
        }
        return p ? (int) (p - string) : -1;
    }

    // The exit tests stand at the end of the body. With "abcd", "cd" and len 3, offset 2 matches
    // and 2 is returned although the match ends past len; with len 2 the loop stops after offset 1
    // and gives -1.
    for (int i = 0; ; i++) {
        const unsigned char *p = (const unsigned char *) string + i;
        const unsigned char *q = (const unsigned char *) search;

        if (sensitive == ZV_STR_SENSITIVE) {
            // Testing *q first keeps p inside the string: its terminator can't equal a non-zero
            // pattern byte, so the comparison stops there.
            while (*q && *p == *q) {
                p++;
                q++;
            }
        }
        else if (sensitive == ZV_STR_INSENSITIVE) {
            // The unsigned char pointers matter: toupper is undefined for negative values other
            // than EOF.
            while (*q && toupper(*p) == toupper(*q)) {
                p++;
                q++;
            }
        }
        /* With any other mode only the empty pattern matches. */
        if (*q == '\0') {
            return i;
        }
        if (i == len - 1 || string[i] == '\0') {
            return -1;
        }
    }
}

int zv_string_search(const char *string, const char *search, int sensitive)
{
    return _zv_string_search(string, search, sensitive, -1);
}

int zv_string_search_n(const char *string, const char *search, int sensitive, int len)
{
    return _zv_string_search(string, search, sensitive, len);
}

int zv_string_char_search(const char *string, int c, int len)
{
    // Only a negative len means "up to the terminator"; 0 is an empty range and finds nothing.
    // zv_string_char_search_r treats 0 as the whole string too.
    if (len < 0) {
        len = (int) strlen(string);
    }
    const char *p = (const char *) memchr(string, c, (size_t) len);
    return p ? (int) (p - string) : -1;
}

int zv_string_char_search_r(const char *string, int c, int len)
{
    if (len <= 0) {
        len = (int) strlen(string);
    }
    // The scan runs backwards but the offset still counts from the start: '/' in "a/b/c" gives 3.
    const char *p = (const char *) memrchr(string, c, (size_t) len);
    return p ? (int) (p - string) : -1;
}

char *zv_string_casestr(const char *haystack, const char *needle)
{
    if (!haystack || !needle) {
        return NULL;
    }
    // The result points into haystack, so it must not be freed on its own.
    return (char *) strcasestr(haystack, needle);
}

char *zv_string_dup(const char *s)
{
    if (!s) {
        return NULL;
    }
    size_t size = strlen(s) + 1;
    char *c = (char *) zv_mem_malloc(size);
    if (!c) {
        return NULL;
    }
    memcpy(c, s, size);
    return c;
}

char *zv_string_copy_substr(const char *string, int pos_init, int pos_end)
{
    if (pos_init > pos_end) {
        return NULL;
    }
    // pos_end is exclusive: 2 and 5 copy the three bytes at offsets 2 to 4. Equal positions give
    // an empty string, not NULL.
    size_t len = (size_t) (pos_end - pos_init);
    char *buf = (char *) zv_mem_malloc(len + 1 < 4 ? 4 : len + 1);
    if (!buf) {
        return NULL;
    }
    memcpy(buf, string + pos_init, len);
    buf[len] = '\0';
    return buf;
}

struct zv_list *zv_string_split_line(const char *line)
{
    if (!line) {
        return NULL;
    }

    struct zv_list *list = (struct zv_list *) zv_mem_malloc(sizeof(struct zv_list));
    if (!list) {
        return NULL;
    }
    zv_list_init(list);

    int len = (int) strlen(line);
    int i = 0;
    while (i < len) {
        int end = zv_string_char_search(line + i, ' ', len - i);
        if (end == 0) {
            /* A blank where a word would start: runs of blanks give no
             * empty words. */
            i++;
            continue;
        }
        // The search result is relative to i. For "ab  c" the first word is 0 to 2, the second
        // blank is skipped, and the -1 at "c" becomes len, giving 4 to 5.
        end = (end < 0) ? len : i + end;

        struct zv_string_line *word =
            (struct zv_string_line *) zv_mem_malloc(sizeof(struct zv_string_line));
        char *val = word ? zv_string_copy_substr(line, i, end) : NULL;
        // Covers both a failed node and a failed text; words already linked go with the list, so
        // no partial result is returned.
        if (!val) {
            zv_mem_free(word);
            zv_string_split_free(list);
            return NULL;
        }
        word->val = val;
        word->len = end - i;
        zv_list_add(&word->_head, list);
        i = end + 1;
    }
    return list;
}

void zv_string_split_free(struct zv_list *list)
{
    struct zv_list *curr, *next;

    if (!list) {
        return;
    }
    // The safe form fetches next beforehand, since curr lies inside the node freed here.
    zv_list_foreach_safe(curr, next, list) {
        struct zv_string_line *word = zv_list_entry(curr, struct zv_string_line, _head);
        zv_list_del(curr);
        zv_mem_free(word->val);
        zv_mem_free(word);
    }
    zv_mem_free(list);
}

char *zv_string_build(char **buffer, unsigned long *len, const char *format, ...)
{
    const size_t first_size = 64;
    va_list ap;

    // The caller must set *buffer to NULL first, or the pointer it holds would be overwritten.
    if (*buffer) {
        zv_bug();
        return NULL;
    }

    char *buf = (char *) zv_mem_malloc(first_size);
    if (!buf) {
        return NULL;
    }
    *buffer = buf;

    va_start(ap, format);
    int length = vsnprintf(buf, first_size, format, ap);
    va_end(ap);
    if (length < 0) {
        return NULL;
    }

    // vsnprintf returns the full length without the terminator: 63 characters fit in the first
    // block, 64 need 65 bytes and a second pass.
    if ((size_t) length >= first_size) {
        char *bigger = (char *) zv_mem_realloc(buf, (size_t) length + 1);
        if (!bigger) {
            // *buffer is already set when this fails, so the caller frees through it, as
            // zv_utils_pid_name does.
            return NULL;
        }
        buf = bigger;
        *buffer = buf;
        // The first pass used up the argument list, so it has to be started again.
        va_start(ap, format);
        length = vsnprintf(buf, (size_t) length + 1, format, ap);
        va_end(ap);
        if (length < 0) {
            return NULL;
        }
    }

    buf[length] = '\0';
    *len = (unsigned long) length;
    return buf;
}

int zv_string_trim(char **str)
{
    if (!str || !*str) {
        return -1;
    }
    char *s = *str;
    size_t len = strlen(s);
    if (len == 0) {
        return 0;
    }

    char *left = s;
    while (*left && isspace((unsigned char) *left)) {
        left++;
    }
    if (*left == '\0') {
        s[0] = '\0';
        // Text of blanks alone is emptied and reported as -1, while a string empty from the start
        // returns 0.
        return -1;
    }

    char *right = s + len - 1;
    while (right > left && isspace((unsigned char) *right)) {
        right--;
    }

    size_t kept = (size_t) (right - left) + 1;
    // The ranges may overlap, hence memmove. The text moves to the front so that *str stays the
    // pointer to free.
    memmove(s, left, kept);
    s[kept] = '\0';
    return 0;
}

int zv_string_itop(int value, zv_ptr_t *p)
{
    char digits[12];
    int n = 0;
    /* The magnitude in unsigned arithmetic also holds INT_MIN. */
    unsigned int u = (value < 0) ? 0u - (unsigned int) value : (unsigned int) value;

    do {
        digits[n++] = (char) ('0' + u % 10);
        u /= 10;
    } while (u);

    // The caller provides the buffer: INT_MIN takes 14 bytes with sign, line end and terminator.
    char *out = p->data;
    int pos = 0;
    if (value < 0) {
        out[pos++] = '-';
    }
    // Digits were stored lowest first, so they are read back in reverse: 305 was kept as 5, 0, 3.
    // p->len then becomes 5, counting the line end but not the terminator.
    while (n > 0) {
        out[pos++] = digits[--n];
    }
    out[pos++] = '\r';
    out[pos++] = '\n';
    out[pos] = '\0';
    p->len = (uint32_t) pos;
    return 0;
}

char *zv_string_tolower(const char *in)
{
    char *out = zv_string_dup(in);
    if (!out) {
        return NULL;
    }
    // Only the copy changes. zv_vhost_read_file stores host names in this form, and zv_vhost_get
    // compares them byte for byte.
    for (char *c = out; *c; c++) {
        *c = (char) tolower((unsigned char) *c);
    }
    return out;
}
