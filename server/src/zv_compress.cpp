/* zv_compress: gzip of static text files with libdeflate (whole-buffer
 * compression: faster than a streaming deflate for files that fit in
 * memory), the type list and the Accept-Encoding check. */
#include "zv_compress.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zv_config.h"
#include "zv_string.h"
#include "zv_utils.h"

// The configured limits and type list live in globals that the functions below read directly. An
// answer is compressed when its type is listed and the client accepts the coding; the file then
// goes from its descriptor through two heap buffers into an in-memory file whose descriptor is
// handed back. The switch and the cache budget are only stored here, and no function in this unit
// tests them. Nothing locks these globals, so the configuration has to be read before other
// threads use them.
int zv_compress_on = 1;
int zv_compress_level = 6;
off_t zv_compress_max_size = 1024 * 1024;
off_t zv_compress_cache = 16 * 1024 * 1024;

/* Types compressed unless "CompressionTypes" names others. */
static const char *zv_compress_default_types[] = {
    "text/html", "text/css", "text/plain", "text/javascript", "application/javascript",
    "application/x-javascript", "application/json", "image/svg+xml", "application/xml",
    "text/xml", NULL,
};
static char **zv_compress_types = (char **) zv_compress_default_types;

/* Lengths of zv_compress_types' entries, found once: the list is read for
 * every static answer. */
static uint32_t zv_compress_default_lens[] = { 9, 8, 10, 15, 22, 24, 16, 13, 15, 8 };
static uint32_t *zv_compress_lens = zv_compress_default_lens;
// This checks the number of entries, not their values: a wrong length would compile and silently
// stop its type from matching.
static_assert(sizeof(zv_compress_default_lens) / sizeof(uint32_t) ==
              sizeof(zv_compress_default_types) / sizeof(char *) - 1, "one length per type");

// Returns 1 when the bare media type is listed, ignoring case. The stored text may carry its
// header line ending, so "text/html; charset=utf-8\r\n" shrinks from 26 characters to 24, then to
// 9 at the semicolon.
int zv_compress_type(zv_ptr_t type)
{
    uint32_t len = type.len;
    while (len > 0 && (type.data[len - 1] == '\n' || type.data[len - 1] == '\r')) {
        len--;
    }
    /* parameters (";charset=...") do not count */
    const char *semi = (const char *) memchr(type.data, ';', len);
    if (semi) {
        len = (uint32_t) (semi - type.data);
    }
    for (int i = 0; zv_compress_types[i]; i++) {
        // Equal lengths make the bounded compare an exact match, so "text/htmlx" does not pass as
        // "text/html".
        if (zv_compress_lens[i] == len && strncasecmp(zv_compress_types[i], type.data, len) == 0) {
            return 1;
        }
    }
    return 0;
}

/* The q-value of the parameters in [p, end), 1000 for q=1; 1000 without one. */
static int zv_compress_qvalue(const char *p, const char *end)
{
    while (p < end) {
        while (p < end && (*p == ';' || *p == ' ' || *p == '\t')) {
            p++;
        }
        if (end - p >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            p += 2;
            int q = 0, scale = 1000;
            if (p < end && *p == '1') {
                return 1000;
            }
            if (p < end && *p == '0') {
                p++;
                if (p < end && *p == '.') {
                    p++;
                    // At most three decimals count, in integer thousandths: "0.25" adds 2 * 100
                    // and 5 * 10 to give 250.
                    for (int i = 0; i < 3 && p < end && *p >= '0' && *p <= '9'; i++, p++) {
                        scale /= 10;
                        q += (*p - '0') * scale;
                    }
                }
                return q;
            }
            // A q that starts with neither 0 nor 1 is malformed and counts as a refusal.
            return 0;
        }
        while (p < end && *p != ';') {
            p++;
        }
    }
    return 1000;
}

// Returns 1 if the Accept-Encoding value allows the coding. A missing header gives 0, and when a
// coding is repeated its last entry wins.
int zv_compress_accepts(zv_ptr_t ae, const char *coding)
{
    if (!ae.data) {
        return 0;
    }
    size_t clen = strlen(coding);
    const char *p = ae.data, *end = ae.data + ae.len;
    int named = -1, star = -1;

    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) {
            p++;
        }
        const char *tok = p;
        while (p < end && *p != ',' && *p != ';' && *p != ' ' && *p != '\t') {
            p++;
        }
        size_t tlen = (size_t) (p - tok);
        const char *params = p;
        while (p < end && *p != ',') {
            p++;
        }
        // Empty elements, as in "gzip,,br", have no name to compare; p already stands at the comma
        // or the end, so the loop still advances.
        if (tlen == 0) {
            continue;
        }
        int q = zv_compress_qvalue(params, p);
        if (tlen == clen && strncasecmp(tok, coding, clen) == 0) {
            named = q;
        }
        else if (tlen == 1 && tok[0] == '*') {
            star = q;
        }
    }
    // An explicit entry overrides the wildcard wherever it stands: "gzip;q=0, *" refuses gzip
    // although the star alone would allow it.
    if (named >= 0) {
        return named > 0;
    }
    return star > 0;
}

// Returns a new descriptor that the caller must close, or -1 when the file should go out
// uncompressed. *out_size is written only on success.
int zv_compress_gzip_fd(int fd, off_t size, off_t *out_size)
{
    static thread_local struct libdeflate_compressor *c;
    static thread_local int c_level;

    if (size <= 0 || size > zv_compress_max_size) {
        return -1;
    }
    // Each thread keeps its compressor between calls and replaces it only when the level changes.
    // After a failed allocation c is NULL, so the next call tries again.
    if (!c || c_level != zv_compress_level) {
        if (c) {
            libdeflate_free_compressor(c);
        }
        c = libdeflate_alloc_compressor(zv_compress_level);
        c_level = zv_compress_level;
        if (!c) {
            return -1;
        }
    }

    char *in = (char *) zv_mem_malloc((size_t) size);
    size_t bound = libdeflate_gzip_compress_bound(c, (size_t) size);
    char *out = (char *) zv_mem_malloc(bound);
    int mfd = -1;
    size_t n = 0;
    // A short read means the file no longer has the size the caller passed, so the result is
    // dropped.
    if (!in || !out || pread(fd, in, (size_t) size, 0) != size) {
        goto err;
    }
    n = libdeflate_gzip_compress(c, in, (size_t) size, out, bound);
    // Output that is no smaller than the input is not worth sending.
    if (n == 0 || (off_t) n >= size) {
        goto err;
    }
    mfd = memfd_create("zorval-gzip", MFD_CLOEXEC);
    if (mfd < 0) {
        goto err;
    }
    // The writes leave the descriptor's position at the end of the data, so a reader must give an
    // explicit offset or seek first.
    for (size_t done = 0; done < n;) {
        ssize_t w = write(mfd, out + done, n - done);
        if (w <= 0) {
            close(mfd);
            mfd = -1;
            goto err;
        }
        done += (size_t) w;
    }
    *out_size = (off_t) n;
// Success falls through to here as well; mfd is still -1 on every failure path.
err:
    zv_mem_free(in);
    zv_mem_free(out);
    return mfd;
}

/* A number key with bounds; absent keeps *value. */
static void zv_compress_num(struct zv_config_section *s, const char *key, const char *path,
                            long lo, long hi, long scale, off_t *value)
{
    char *v = (char *) zv_config_section_getval(s, key, ZV_CONFIG_VAL_STR);
    if (!v) {
        return;
    }
    char *end;
    long n = strtol(v, &end, 10);
    // Rejects empty text and trailing characters such as "6k". A number too large for long is
    // clamped by strtol to LONG_MAX, which is above every upper bound used here.
    int bad = end == v || *end != '\0' || n < lo || n > hi;
    // The checks above must come first, because end points into v.
    zv_mem_free(v);
    if (bad) {
        zv_config_print_error_msg(key, path);
    }
    *value = (off_t) n * scale;
}

void zv_compress_read_config(struct zv_config_section *s, const char *path)
{
    // The text is fetched first to learn whether the key exists: the boolean mode returns 0 both
    // for "off" and for an absent key, which must keep the default.
    char *v = (char *) zv_config_section_getval(s, "Compression", ZV_CONFIG_VAL_STR);
    if (v) {
        long b = (long) (intptr_t) zv_config_section_getval(s, "Compression", ZV_CONFIG_VAL_BOOL);
        zv_mem_free(v);
        if (b != 0 && b != 1) {
            zv_config_print_error_msg("Compression", path);
        }
        zv_compress_on = (int) b;
    }
    // The helper stores through an off_t pointer, so the int setting passes through a local.
    off_t level = zv_compress_level;
    zv_compress_num(s, "CompressionLevel", path, 1, 12, 1, &level);
    zv_compress_level = (int) level;
    /* KiB in the file, bytes in memory */
    zv_compress_num(s, "CompressionMaxSize", path, 1, 1 << 20, 1024, &zv_compress_max_size);
    // Zero is allowed here, unlike for the maximum size; the upper bound of 1 << 22 KiB is 4 GiB.
    zv_compress_num(s, "CompressionCache", path, 0, 1 << 22, 1024, &zv_compress_cache);

    struct zv_list *words = (struct zv_list *)
        zv_config_section_getval(s, "CompressionTypes", ZV_CONFIG_VAL_LIST);
    if (words) {
        int n = 0;
        struct zv_list *curr;
        zv_list_foreach(curr, words) {
            n++;
        }
        // The extra zeroed slot is the NULL that ends the scan in zv_compress_type.
        char **types = (char **) zv_mem_malloc_z(sizeof(char *) * (size_t) (n + 1));
        uint32_t *lens = (uint32_t *) zv_mem_malloc_z(sizeof(uint32_t) * (size_t) (n + 1));
        if (!types || !lens) {
            exit(EXIT_FAILURE);
        }
        int i = 0;
        zv_list_foreach(curr, words) {
            struct zv_string_line *w = zv_list_entry(curr, struct zv_string_line, _head);
            lens[i] = (uint32_t) strlen(w->val);
            // The words are copied because the list that holds them is freed below, while the
            // table stays in use.
            types[i++] = zv_string_dup(w->val);
        }
        zv_compress_lens = lens;
        zv_string_split_free(words);
        zv_compress_types = types;
    }
}
