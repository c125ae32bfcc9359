/* fcgi_protocol: encoding and decoding of FastCGI records. */
#include "fcgi_protocol.h"

#include <cstring>

/* A length below 128 takes one byte; longer ones four, the top bit set. */
static size_t fcgi_length_write(unsigned char *dst, size_t len)
{
    if (len < 128) {
        dst[0] = (unsigned char) len;
        return 1;
    }
    // Big-endian, 31 bits of length: 300 becomes 80 00 01 2c in hex, and the set top bit tells a
    // reader to take four bytes.
    dst[0] = (unsigned char) (((len >> 24) & 0x7f) | 0x80);
    dst[1] = (unsigned char) (len >> 16);
    dst[2] = (unsigned char) (len >> 8);
    dst[3] = (unsigned char) len;
    return 4;
}

size_t fcgi_param_write(char *dst, const char *name, size_t name_len,
                        const char *value, size_t value_len)
{
    unsigned char *p = (unsigned char *) dst;
    size_t off = fcgi_length_write(p, name_len);
    // Both lengths come before the name and the value: a 9-byte name with a 1-byte value takes 2 +
    // 10 = 12 bytes.
    off += fcgi_length_write(p + off, value_len);
    if (name_len) {
        memcpy(dst + off, name, name_len);
    }
    off += name_len;
    if (value_len) {
        memcpy(dst + off, value, value_len);
    }
    return off + value_len;
}

void fcgi_header_write(char *dst, int type, uint16_t request_id,
                       uint16_t content_length, uint8_t padding_length)
{
    unsigned char *p = (unsigned char *) dst;
    p[0] = FCGI_VERSION_1;
    // High byte first: request_id 300 is written as 1 and 44.
    p[1] = (unsigned char) type;
    p[2] = (unsigned char) (request_id >> 8);
    p[3] = (unsigned char) request_id;
    p[4] = (unsigned char) (content_length >> 8);
    p[5] = (unsigned char) content_length;
    p[6] = padding_length;
    p[7] = 0;
}

int fcgi_header_read(const char *src, struct fcgi_header *h)
{
    // Unsigned bytes keep values from 128 up positive when they are shifted and joined. The fields
    // are filled in even when -1 is returned.
    const unsigned char *p = (const unsigned char *) src;
    h->version = p[0];
    h->type = p[1];
    h->request_id = (uint16_t) ((p[2] << 8) | p[3]);
    h->content_length = (uint16_t) ((p[4] << 8) | p[5]);
    h->padding_length = p[6];
    if (h->version != FCGI_VERSION_1 || h->type < FCGI_BEGIN_REQUEST ||
        h->type > FCGI_UNKNOWN_TYPE) {
        return -1;
    }
    return 0;
}

size_t fcgi_begin_request_write(char *dst, uint16_t request_id, int role, int flags)
{
    unsigned char *body = (unsigned char *) dst + FCGI_HEADER_LEN;
    fcgi_header_write(dst, FCGI_BEGIN_REQUEST, request_id, 8, 0);
    // Clears the five reserved bytes after role and flags; the 8-byte body needs no padding.
    memset(body, 0, 8);
    body[0] = (unsigned char) (role >> 8);
    body[1] = (unsigned char) role;
    body[2] = (unsigned char) flags;
    return 16;
}

size_t fcgi_abort_request_write(char *dst, uint16_t request_id)
{
    fcgi_header_write(dst, FCGI_ABORT_REQUEST, request_id, 0, 0);
    return FCGI_HEADER_LEN;
}

static size_t fcgi_padding(size_t len)
{
    // The outer % 8 turns 8 into 0 for a length already a multiple of 8; 13 gives 3 and 65535
    // gives 1.
    return (8 - (len % 8)) % 8;
}

size_t fcgi_stream_size(size_t len)
{
    // Must count exactly as fcgi_stream_write writes: 70000 bytes make one full record of 65544
    // and a rest of 8 + 4465 + 7 = 4480, and with the closing 8 the result is 70032.
    size_t full = len / FCGI_MAX_CONTENT;
    size_t rest = len % FCGI_MAX_CONTENT;
    size_t size = full * (FCGI_HEADER_LEN + FCGI_MAX_CONTENT + fcgi_padding(FCGI_MAX_CONTENT));
    if (rest) {
        size += FCGI_HEADER_LEN + rest + fcgi_padding(rest);
    }
    return size + FCGI_HEADER_LEN;
}

size_t fcgi_stream_write(char *dst, int type, uint16_t request_id,
                         const char *data, size_t len)
{
    size_t off = 0;
    // An empty record ends the stream, so the loop writes none; with len 0 only the closing record
    // is written.
    while (len > 0) {
        size_t n = len > FCGI_MAX_CONTENT ? FCGI_MAX_CONTENT : len;
        size_t pad = fcgi_padding(n);
        fcgi_header_write(dst + off, type, request_id, (uint16_t) n, (uint8_t) pad);
        off += FCGI_HEADER_LEN;
        memcpy(dst + off, data, n);
        off += n;
        memset(dst + off, 0, pad);
        off += pad;
        data += n;
        len -= n;
    }
    fcgi_header_write(dst + off, type, request_id, 0, 0);
    return off + FCGI_HEADER_LEN;
}
