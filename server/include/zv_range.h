/* zv_range: the Range header of a GET (RFC 9110 §14): byte ranges checked
 * against the representation's length, last positions past the end clamped,
 * overlapping or nearly touching ranges coalesced, and the decision between
 * one part, several parts (multipart/byteranges) and the whole answer. */
#ifndef ZV_RANGE_H
#define ZV_RANGE_H

#include <cstdint>
#include <sys/types.h>

#include "zv_memory.h"

/* Ranges kept for one answer; a request asking for more gets the whole
 * representation. */
#define ZV_RANGE_MAX 16

/* Ranges whose gap is below this many bytes are sent as one part: a part
 * header costs about as much. */
#define ZV_RANGE_COALESCE_GAP 80

/* Results of zv_range_parse */
#define ZV_RANGE_IGNORE        0   /* no usable Range: send the whole representation, 200 */
#define ZV_RANGE_SINGLE        1   /* one part: 206 with Content-Range */
#define ZV_RANGE_MULTI         2   /* several parts: 206 multipart/byteranges */
#define ZV_RANGE_BAD         400   /* a bytes range-set that does not parse */
#define ZV_RANGE_UNSATISFIED 416   /* no range overlaps the representation */

struct zv_range_part {
    int64_t first;              /* first byte, inclusive */
    int64_t last;               /* last byte, inclusive */
};

struct zv_range_set {
    int count;
    struct zv_range_part parts[ZV_RANGE_MAX];
};

/* Parses the `len` bytes of a Range value for a representation of `size`
 * bytes into `set`, in the order the client named them. Returns one of the
 * ZV_RANGE_* results above. */
int zv_range_parse(const char *value, int len, int64_t size, struct zv_range_set *set);

/* Writes the header of part `i` of a multipart body into `buf` (`size`
 * bytes): delimiter, Content-Type (the `len` bytes of `type`, with its
 * CRLF) and Content-Range. Returns its length, or -1 when it does not fit. */
int zv_range_part_header(char *buf, int size, const struct zv_range_set *set, int i,
                         const char *type, int type_len, int64_t total);
/* The closing delimiter of a multipart body into `buf`; returns its length. */
int zv_range_trailer(char *buf, int size);
/* Body bytes of the whole multipart answer. */
int64_t zv_range_multipart_length(const struct zv_range_set *set, const char *type,
                                  int type_len, int64_t total);
/* The boundary text (process-wide, made once at start). */
const char *zv_range_boundary(void);

#endif
