/* logger_file: the access-log files and the per-worker buffers in front of
 * them, free of the server.
 *
 * Workers only append lines to their own buffer (one per file), under a
 * lock of their own that only the writer ever competes for. The writer
 * takes each buffer over by swapping it with an empty spare, then writes
 * it with the lock released, so a slow or full disk never holds a worker.
 * A buffer that is full when a line comes drops the line; the first drop
 * is reported, and so is the count once lines fit again. A
 * file that cannot be opened or written costs its lines: the first failure
 * is reported, later ones are silent, and the recovery is reported with
 * the count of lines lost. */
#ifndef LOGGER_FILE_H
#define LOGGER_FILE_H

#include <cstddef>
#include <pthread.h>
#include <string>
#include <vector>

/* Bytes each worker buffers per file before lines are dropped; the writer
 * is woken once a buffer is half full. */
#define LOGGER_BUFFER_SIZE (256 * 1024)

/* How failures and recoveries are reported (the plug-in passes the
 * server's print; tests capture). Level as of the server's print. */
typedef void (*logger_report_fn) (int level, const char *fmt, ...);

struct logger_file {
    std::string path;
    int fd;                     /* -1 while it cannot be opened */
    int failing;                /* 1 after a reported failure, until a write works */
    unsigned long lost;         /* lines lost since the failure was reported */
    int overflowing;            /* 1 after reporting lines dropped for full buffers */
    unsigned long dropped;      /* lines dropped since that report */
};

struct logger_buffer {
    char *data;
    size_t len;
    unsigned long lines;
};

struct logger_worker {
    pthread_mutex_t lock;
    std::vector<struct logger_buffer> active;   /* one per file: lines come in here */
    std::vector<struct logger_buffer> spare;    /* taken over by the writer */
    std::vector<unsigned long> dropped;         /* lines refused for a full buffer */
    int wake_sent;              /* 1 once the writer was woken for this round */
};

extern logger_report_fn logger_report;

/* Opens (O_APPEND, created 0640) every file that is not open, reporting a
 * failure once per file. Returns the count of files that are open. */
int logger_files_open(std::vector<struct logger_file> &files);

/* Closes every file and opens it again by its path (after a rotation). */
void logger_files_reopen(std::vector<struct logger_file> &files);

void logger_files_close(std::vector<struct logger_file> &files);

/* A worker's buffers for `nfiles` files, or NULL when out of memory. */
struct logger_worker *logger_worker_create(size_t nfiles);
void logger_worker_free(struct logger_worker *w);

/* Appends a line to the worker's buffer of file `file`. Returns 1 when the
 * writer should be woken now, 0 when the line was added, -1 when the
 * buffer was full and the line dropped. */
int logger_worker_append(struct logger_worker *w, size_t file, const char *line, size_t len);

/* Writes out everything the worker buffered so far. Writer side only. */
void logger_worker_flush(struct logger_worker *w, std::vector<struct logger_file> &files);

/* Writes `len` bytes holding `lines` lines to the file, with the failure
 * and recovery reports. Returns 0, or -1 when the lines were lost. */
int logger_file_write(struct logger_file *f, const char *data, size_t len, unsigned long lines);

#endif
