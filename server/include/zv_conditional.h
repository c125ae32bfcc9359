/* zv_conditional: validators of a static representation and the evaluation
 * of conditional requests (RFC 9110 §13): HTTP dates in their three forms
 * read without the C library's locale and time-zone machinery, strong entity
 * tags made from a file's identity, and the precondition order of §13.2.2. */
#ifndef ZV_CONDITIONAL_H
#define ZV_CONDITIONAL_H

#include <ctime>
#include <sys/types.h>

#include "zv_memory.h"

/* Bytes an entity tag needs, quotes and terminator included. */
#define ZV_COND_ETAG_SIZE 64

/* The precondition header values of a request; {NULL, 0} when absent. */
struct zv_cond_request {
    zv_ptr_t if_match;
    zv_ptr_t if_none_match;
    zv_ptr_t if_modified_since;
    zv_ptr_t if_unmodified_since;
    zv_ptr_t if_range;
};

/* Unix time (seconds) of an HTTP date: IMF-fixdate, RFC 850 or asctime
 * form, surrounding blanks ignored. -1 when the text is none of them. */
time_t zv_cond_parse_date(const char *text, int len);

/* Writes the strong entity tag (with its quotes, NUL-terminated) of a file
 * identity into `buf` of ZV_COND_ETAG_SIZE bytes; `variant` (may be NULL)
 * tells encoded representations of the same file apart. Returns its length. */
int zv_cond_etag(char *buf, dev_t dev, ino_t ino, off_t size, time_t mtime, long mtime_ns,
                 const char *variant);

/* 1 when the entity-tag list of an If-Match or If-None-Match value names
 * `etag` ("*" names any), with the strong comparison when `strong` is 1 and
 * the weak one otherwise; 0 when not; -1 when the list is malformed. */
int zv_cond_etag_match(zv_ptr_t list, zv_ptr_t etag, int strong);

/* Evaluates the preconditions in the order of RFC 9110 §13.2.2 for a
 * representation with validators `etag` and `mtime` (seconds). `safe` is 1
 * for GET and HEAD; `now` is the server's clock (seconds): an
 * If-Modified-Since date later than it is ignored. Returns 0 to go on, 304
 * (Not Modified) or 412 (Precondition Failed). */
int zv_cond_evaluate(const struct zv_cond_request *cr, int safe, zv_ptr_t etag, time_t mtime,
                     time_t now);

/* 1 when a Range may be honoured under the request's If-Range value (or its
 * absence), 0 when the whole representation must be sent instead. */
int zv_cond_if_range(zv_ptr_t if_range, zv_ptr_t etag, time_t mtime);

#endif
