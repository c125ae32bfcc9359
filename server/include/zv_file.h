/* zv_file: the one place where the server examines a file on disk. */
#ifndef ZV_FILE_H
#define ZV_FILE_H

#include <ctime>
#include <sys/types.h>

struct file_info {
    off_t size;                 /* bytes (of the link target for links) */
    time_t last_modification;   /* seconds (of the link target) */
    int flags_read_only;        /* open flags: O_NONBLOCK, plus O_NOATIME when allowed */
    char exists;                /* also set when it exists but may not be examined */
    char is_file;               /* neither a directory nor a link */
    char is_link;               /* the path itself is a symbolic link */
    char is_directory;          /* the (target) is a directory */
    char exec_access;           /* the server's user or group may execute it */
    char read_access;           /* the server's user or group may read it */
    /* identity: a file replaced under the same name differs in one of these */
    dev_t dev;
    ino_t ino;
    long mtime_ns;              /* nanoseconds part of the modification time */
};

/* 0, or -1 when the path (or a link's target) cannot be examined. */
int zv_file_get_info(const char *path, struct file_info *f_info);
/* The same from the status of an open descriptor. 0 or -1. */
int zv_file_get_info_fd(int fd, struct file_info *f_info);
/* 1 when two statuses name the same unchanged file, else 0. */
int zv_file_same(const struct file_info *a, const struct file_info *b);
/* New NUL-terminated buffer with the whole file, or NULL (also for an
 * empty file). The caller frees it with zv_mem_free(). */
char *zv_file_to_buffer(const char *path);

#endif
