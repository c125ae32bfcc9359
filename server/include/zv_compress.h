/* zv_compress: compressed representations of static text files: which
 * types are compressed, what a client's Accept-Encoding allows, and the
 * gzip copy of a file made on the fly (kept by the caller in the worker's
 * table, so a hot file is compressed once). */
#ifndef ZV_COMPRESS_H
#define ZV_COMPRESS_H

#include <sys/types.h>

#include "zv_memory.h"

struct zv_config_section;

/* Settings ([SERVER] keys; read-only once the workers run). */
extern int zv_compress_on;          /* "Compression" on/off: on-the-fly gzip */
extern int zv_compress_level;       /* "CompressionLevel" 1..12 (6 by default) */
extern off_t zv_compress_max_size;  /* "CompressionMaxSize": largest file compressed, bytes */
extern off_t zv_compress_cache;     /* "CompressionCache": compressed bytes kept per worker */

/* 1 when answers of the MIME type text `type` (ending in CRLF) are
 * compressed ("CompressionTypes"), else 0. */
int zv_compress_type(zv_ptr_t type);

/* 1 when the Accept-Encoding value allows the content coding `coding`
 * (its name, or "*", with a q-value above 0), else 0. */
int zv_compress_accepts(zv_ptr_t accept_encoding, const char *coding);

/* The gzip form of the first `size` bytes of `fd` in a new anonymous
 * memory file (read from offset 0), its length in *out_size. -1 when it
 * cannot be made or would not be smaller than the file. */
int zv_compress_gzip_fd(int fd, off_t size, off_t *out_size);

/* Reads the compression keys of the SERVER section; a bad value ends
 * start-up naming the key and the file. */
void zv_compress_read_config(struct zv_config_section *s, const char *path);

#endif
