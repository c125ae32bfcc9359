/* logger_file: access-log files and per-worker buffers (see logger_file.h). */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "logger_file.h"
#include "zv_utils.h"

// Collects access-log lines in memory and writes them to append-only files in batches. An append
// fills the worker's active buffers and returns 1 when a flush is due; the flush swaps active with
// spare under the worker's lock, then writes the spare side unlocked. Failed opens and writes end
// in one routine that keeps the failure state and loss count on the file, and the next complete
// write clears them. The files have no lock, so opening, closing and flushing must not overlap on
// one vector.
logger_report_fn logger_report;

// Adds to the loss count on every call but reports only while failing is still 0: two failed
// batches of 10 and 5 lines give one report and lost = 15. The flag is set even when no report
// function is installed.
static void logger_fail(struct logger_file *f, const char *what, int err, unsigned long lines)
{
    if (!f->failing && logger_report) {
        logger_report(ZV_ERR, "Logger: cannot %s %s: %s; its access-log lines are lost "
                      "until it works again", what, f->path.c_str(), strerror(err));
    }
    f->failing = 1;
    f->lost += lines;
}

int logger_files_open(std::vector<struct logger_file> &files)
{
    int open_count = 0;
    for (struct logger_file &f : files) {
        if (f.fd < 0) {
            f.fd = open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
            if (f.fd < 0) {
                logger_fail(&f, "open", errno, 0);
            }
        }
        if (f.fd >= 0) {
            open_count++;
        }
    }
    return open_count;
}

void logger_files_close(std::vector<struct logger_file> &files)
{
    for (struct logger_file &f : files) {
        if (f.fd >= 0) {
            close(f.fd);
            // Back to -1 so that logger_files_open picks the file up again and a second close
            // skips it.
            f.fd = -1;
        }
    }
}

void logger_files_reopen(std::vector<struct logger_file> &files)
{
    logger_files_close(files);
    logger_files_open(files);
}

struct logger_worker *logger_worker_create(size_t nfiles)
{
    struct logger_worker *w = new (std::nothrow) logger_worker();
    if (!w) {
        return NULL;
    }
    pthread_mutex_init(&w->lock, NULL);
    w->active.resize(nfiles);
    w->spare.resize(nfiles);
    w->dropped.resize(nfiles);
    w->wake_sent = 0;
    for (size_t i = 0; i < nfiles; i++) {
        w->active[i] = { (char *) malloc(LOGGER_BUFFER_SIZE), 0, 0 };
        w->spare[i] = { (char *) malloc(LOGGER_BUFFER_SIZE), 0, 0 };
        if (!w->active[i].data || !w->spare[i].data) {
            // resize zeroed the entries the loop has not reached, so their data is NULL and free
            // ignores it.
            logger_worker_free(w);
            return NULL;
        }
    }
    return w;
}

void logger_worker_free(struct logger_worker *w)
{
    if (!w) {
        return;
    }
    for (size_t i = 0; i < w->active.size(); i++) {
        free(w->active[i].data);
        free(w->spare[i].data);
    }
    pthread_mutex_destroy(&w->lock);
    delete w;
}

int logger_worker_append(struct logger_worker *w, size_t file, const char *line, size_t len)
{
    int ret = 0;
    pthread_mutex_lock(&w->lock);
    struct logger_buffer *b = &w->active[file];
    // A line goes in whole or not at all. With 262100 of 262144 bytes used, a 44-byte line fits
    // and a 45-byte one is dropped.
    if (b->len + len > LOGGER_BUFFER_SIZE) {
        w->dropped[file]++;
        ret = -1;
    }
    else {
        memcpy(b->data + b->len, line, len);
        b->len += len;
        b->lines++;
        // wake_sent covers all files of the worker, so one append per round returns 1, once some
        // buffer holds 131072 bytes. The line is stored in that case too.
        if (b->len >= LOGGER_BUFFER_SIZE / 2 && !w->wake_sent) {
            w->wake_sent = 1;
            ret = 1;
        }
    }
    pthread_mutex_unlock(&w->lock);
    return ret;
}

int logger_file_write(struct logger_file *f, const char *data, size_t len, unsigned long lines)
{
    if (f->fd < 0) {
        logger_fail(f, "open", errno ? errno : EBADF, lines);
        return -1;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(f->fd, data + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            /* a partly written batch counts as lost: which lines made it is unknown */
            logger_fail(f, "write", n < 0 ? errno : ENOSPC, lines);
            return -1;
        }
        done += (size_t) n;
    }
    if (f->failing) {
        if (logger_report) {
            logger_report(ZV_INFO, "Logger: writing %s again; %lu access-log lines were lost",
                          f->path.c_str(), f->lost);
        }
        f->failing = 0;
        f->lost = 0;
    }
    return 0;
}

void logger_worker_flush(struct logger_worker *w, std::vector<struct logger_file> &files)
{
    /* The full buffers and the drop counts are taken whole; the worker
     * goes on with the emptied buffers and zeroed counts (made before the
     * lock). Taking them element by element in one loop was miscompiled
     * by g++ 12 at -O3: the counts were cleared before they were read. */
    std::vector<unsigned long> dropped(files.size());
    pthread_mutex_lock(&w->lock);
    std::swap(w->active, w->spare);
    // The vector swapped in has files.size() counts, so files must match the nfiles the worker was
    // created with, or a later append could index past its end.
    std::swap(w->dropped, dropped);
    w->wake_sent = 0;
    pthread_mutex_unlock(&w->lock);

    for (size_t i = 0; i < files.size(); i++) {
        struct logger_buffer *b = &w->spare[i];
        struct logger_file *f = &files[i];
        if (dropped[i] > 0) {
            if (!f->overflowing && logger_report) {
                logger_report(ZV_WARN, "Logger: requests come faster than %s is written; "
                              "access-log lines are dropped", f->path.c_str());
            }
            f->overflowing = 1;
            f->dropped += dropped[i];
        }
        else if (f->overflowing) {
            // The first round without drops ends the episode, even when nothing was buffered.
            if (logger_report) {
                logger_report(ZV_INFO, "Logger: %s keeps up again; %lu access-log lines "
                              "were dropped", f->path.c_str(), f->dropped);
            }
            f->overflowing = 0;
            f->dropped = 0;
        }
        if (b->len > 0) {
            if (files[i].fd < 0) {
                /* a file that failed to open is tried again on every round */
                logger_files_open(files);
            }
            logger_file_write(&files[i], b->data, b->len, b->lines);
        }
        // Emptied even when the write failed: this buffer becomes active at the next swap and must
        // start at 0.
        b->len = 0;
        b->lines = 0;
    }
}
