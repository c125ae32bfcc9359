/* zv_utils: logging and diagnostics (the log printer, the system-error
 * report, the bug check, stack traces), time and text helpers (HTTP dates,
 * percent-decoding, hexadecimal, hashing), and process helpers (background
 * mode, the pid file, extra threads, thread names). */
#ifndef ZV_UTILS_H
#define ZV_UTILS_H

#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "zv_memory.h"

/* Levels of zv_print. */
#define ZV_INFO 0x1000
#define ZV_ERR  0x1001
#define ZV_WARN 0x1002
#define ZV_BUG  0x1003

/* Size in bytes of each thread's error-text buffer. */
#define ZV_UTILS_ERROR_BUF_SIZE 128

/* Length of an HTTP date text ("Sun, 06 Nov 1994 08:49:37 GMT\r\n"); the
 * buffer that receives one holds at least ZV_UTILS_GMT_SIZE bytes. */
#define ZV_UTILS_GMT_LEN  31
#define ZV_UTILS_GMT_SIZE 32

/* Key under which every thread keeps its error-text buffer. */
extern pthread_key_t zv_utils_error_key;

/* Writes one time-stamped, level-tagged line to standard output (coloured on
 * a terminal only) and flushes it. Never ends the process. */
/* Lines printed at error level so far (counted under the output lock):
 * the configuration check counts a plug-in that reported an error. */
extern int zv_print_errors;
void zv_print(int type, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* System-error report for the failed call `call` made at unit:line: the
 * errno text through the thread's own buffer, printed at ZV_ERR as
 * "%s: %s, errno=%i at %s:%i". errno is left as it was. */
void zv_utils_sys_error(const char *call, const char *unit, int line);

/* Bug check: prints "Bug found in %s() at %s:%d" at ZV_BUG and returns;
 * the caller then fails the operation (and with it that one connection)
 * instead of ending the server. */
void zv_utils_bug(const char *func, const char *unit, int line);

/* The two at their call site. */
#define zv_sys_error(call) zv_utils_sys_error(call, __FILE_NAME__, __LINE__)
#define zv_bug() zv_utils_bug(__func__, __FILE_NAME__, __LINE__)

/* Prints the calling thread's stack (at most 9 frames). */
void zv_utils_stacktrace();

/* Writes the HTTP date text of `date` (0: now) into *data (32 bytes or
 * more), NUL-terminated. Returns ZV_UTILS_GMT_LEN (31), or -1. Aborts with a
 * bug report on a thread without its date caches (zv_cache_thread_init). */
int zv_utils_utime2gmt(char **data, time_t date);

/* Returns the Unix time of an HTTP date text, or -1. */
time_t zv_utils_gmt2utime(const char *date);

/* Returns a new NUL-terminated percent-decoded copy of the `len` bytes at
 * `buf`, or NULL when they hold no '%' (nothing to decode: keep the
 * original), on a bad escape, or on allocation failure. */
char *zv_utils_url_decode(const char *buf, unsigned int len);

/* Returns the value of at most `len` hexadecimal digits (stopping at a NUL;
 * 0 for none), or -1 on a byte that is not a hexadecimal digit. */
int zv_utils_hex2int(const char *hex, int len);

/* MurmurHash2 (32-bit, seed 5381) of `len` bytes. */
uint32_t zv_utils_gen_hash(const void *key, int len);

/* Sets *p to a new NUL-terminated buffer holding buf1 then buf2. Returns 0,
 * or -1 for a negative length or on allocation failure. */
int zv_buffer_cat(zv_ptr_t *p, const char *buf1, int len1, const char *buf2, int len2);

/* Returns the system's getenv(name). */
char *zv_utils_getenv(const char *name);

/* Switches to background mode: fork (the parent exits with 0), new session,
 * working directory "/", standard output and error on /dev/null. Returns 0
 * in the child; exits with status 1 on failure. */
int zv_utils_set_daemon();

/* Creates and locks the pid file "<PidFile>.<Port>". Returns 0, or -1 when
 * this process already holds it; exits with status 1 on failure. */
int zv_utils_register_pid();

/* Removes the pid file (a failure is only a warning). Returns 0. */
int zv_utils_remove_pid();

/* Returns the handle of a new detached thread running start(arg), or 0
 * (logged) when no thread can be created. */
pthread_t zv_utils_worker_spawn(void *(*start)(void *), void *arg);

/* Names the calling thread (the kernel keeps 15 characters). Returns 0, or
 * -1 on failure. */
int zv_utils_worker_rename(const char *name);

#endif
