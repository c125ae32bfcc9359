/* fcgi_protocol: the record layer of the FastCGI protocol (version 1):
 * record headers, the begin-request body, name-value pairs and streams cut
 * into records. Every record is padded to a multiple of 8 bytes. */
#ifndef FCGI_PROTOCOL_H
#define FCGI_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#define FCGI_VERSION_1          1
#define FCGI_HEADER_LEN         8
#define FCGI_MAX_CONTENT        65535   /* bytes of content in one record */
#define FCGI_NULL_REQUEST_ID    0

/* Record types. */
#define FCGI_BEGIN_REQUEST      1
#define FCGI_ABORT_REQUEST      2
#define FCGI_END_REQUEST        3
#define FCGI_PARAMS             4
#define FCGI_STDIN              5
#define FCGI_STDOUT             6
#define FCGI_STDERR             7
#define FCGI_DATA               8
#define FCGI_GET_VALUES         9
#define FCGI_GET_VALUES_RESULT  10
#define FCGI_UNKNOWN_TYPE       11

/* Roles and flags of the begin-request body. */
#define FCGI_RESPONDER          1
#define FCGI_KEEP_CONN          1

/* Protocol status of the end-request body. */
#define FCGI_REQUEST_COMPLETE   0
#define FCGI_CANT_MPX_CONN      1
#define FCGI_OVERLOADED         2
#define FCGI_UNKNOWN_ROLE       3

struct fcgi_header {
    uint8_t version;
    uint8_t type;
    uint16_t request_id;
    uint16_t content_length;
    uint8_t padding_length;
};

/* Writes one name-value pair at dst; returns its encoded length (at most
 * name_len + value_len + 8). */
size_t fcgi_param_write(char *dst, const char *name, size_t name_len,
                        const char *value, size_t value_len);

/* Writes an 8-byte record header at dst. */
void fcgi_header_write(char *dst, int type, uint16_t request_id,
                       uint16_t content_length, uint8_t padding_length);

/* Decodes 8 bytes; returns 0, or -1 when the version is not 1 or the type
 * is unknown. */
int fcgi_header_read(const char *src, struct fcgi_header *h);

/* Writes a whole begin-request record (16 bytes) and returns 16. */
size_t fcgi_begin_request_write(char *dst, uint16_t request_id, int role, int flags);

/* Writes an abort-request record (8 bytes) and returns 8. */
size_t fcgi_abort_request_write(char *dst, uint16_t request_id);

/* Bytes fcgi_stream_write needs for `len` bytes of content, the closing
 * empty record included. */
size_t fcgi_stream_size(size_t len);

/* Writes `len` bytes of a stream (PARAMS, STDIN) as records of at most
 * FCGI_MAX_CONTENT bytes, padded, followed by the empty record that ends
 * the stream. Returns the bytes written (fcgi_stream_size(len)). */
size_t fcgi_stream_write(char *dst, int type, uint16_t request_id,
                         const char *data, size_t len);

#endif
