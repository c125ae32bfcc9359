/* zv_file: existence, kind, size, time and access rights of a file as the
 * server's effective user and group see them. */
#include "zv_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv_config.h"
#include "zv_memory.h"

/* Fills the kind, size, identity and rights of `st` into f_info. */
static void zv_file_fill(const struct stat *st, struct file_info *f_info)
{
    f_info->size = st->st_size;
    f_info->last_modification = st->st_mtime;
    // Together with the whole seconds, this lets zv_file_same tell apart two writes made within
    // one second.
    f_info->mtime_ns = st->st_mtim.tv_nsec;
    f_info->dev = st->st_dev;
    f_info->ino = st->st_ino;

    // Only a directory changes the kind here, so the caller must set is_file and is_directory
    // beforehand.
    if (S_ISDIR(st->st_mode)) {
        f_info->is_directory = 1;
        f_info->is_file = 0;
    }

    f_info->read_access = 0;
    f_info->exec_access = 0;
    // One matching class is enough: mode 0640 with the file's group equal to EGID gives
    // read_access 1 and exec_access 0.
    if (((st->st_mode & S_IRUSR) && st->st_uid == EUID) ||
        ((st->st_mode & S_IRGRP) && st->st_gid == EGID) ||
        (st->st_mode & S_IROTH)) {
        f_info->read_access = 1;
    }
    if (((st->st_mode & S_IXUSR) && st->st_uid == EUID) ||
        ((st->st_mode & S_IXGRP) && st->st_gid == EGID) ||
        (st->st_mode & S_IXOTH)) {
        f_info->exec_access = 1;
    }

    /* O_NOATIME is allowed only to the file's owner (or root). */
    if (st->st_uid == EUID || EUID == 0) {
        // O_NONBLOCK keeps an open of a FIFO from waiting for a writer.
        f_info->flags_read_only = O_NONBLOCK | O_NOATIME;
    }
    else {
        f_info->flags_read_only = O_NONBLOCK;
    }
}

int zv_file_get_info(const char *path, struct file_info *f_info)
{
    struct stat st;

    f_info->exists = 0;
    if (lstat(path, &st) == -1) {
        /* It is there, but a directory on the way may not be searched. */
        if (errno == EACCES) {
            // The call still returns -1, but exists tells a forbidden path from a missing one.
            f_info->exists = 1;
        }
        return -1;
    }

    f_info->exists = 1;
    f_info->is_file = 1;
    f_info->is_link = 0;
    f_info->is_directory = 0;
    f_info->exec_access = 0;
    f_info->read_access = 0;

    if (S_ISLNK(st.st_mode)) {
        f_info->is_link = 1;
        f_info->is_file = 0;
        // st now describes the target, while is_link stays 1 and is_file stays 0. A dangling link
        // returns -1 with exists set.
        if (stat(path, &st) == -1) {
            return -1;
        }
    }
    zv_file_fill(&st, f_info);
    return 0;
}

int zv_file_get_info_fd(int fd, struct file_info *f_info)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        return -1;
    }
    // fstat sees only the opened target, so is_link must already be filled in by the caller.
    char is_link = f_info->is_link;
    f_info->exists = 1;
    f_info->is_file = S_ISDIR(st.st_mode) ? 0 : !is_link;
    f_info->is_directory = 0;
    zv_file_fill(&st, f_info);
    return 0;
}

int zv_file_same(const struct file_info *a, const struct file_info *b)
{
    // Size and times catch a file rewritten in place, which keeps its device and inode.
    return a->dev == b->dev && a->ino == b->ino && a->size == b->size &&
           a->last_modification == b->last_modification && a->mtime_ns == b->mtime_ns;
}

char *zv_file_to_buffer(const char *path)
{
    struct file_info finfo;
    FILE *fp;
    char *buffer;

    if (zv_file_get_info(path, &finfo) != 0) {
        return NULL;
    }
    fp = fopen(path, "r");
    if (!fp) {
        return NULL;
    }
    // The extra zero byte ends the text.
    buffer = (char *) zv_mem_malloc_z(finfo.size + 1);
    if (!buffer) {
        fclose(fp);
        return NULL;
    }
    // Read as one item, so a file that has shrunk, or an empty one, counts 0 and yields NULL.
    size_t bytes = fread(buffer, finfo.size, 1, fp);
    fclose(fp);
    if (bytes < 1) {
        zv_mem_free(buffer);
        return NULL;
    }
    // The caller owns the buffer and releases it with zv_mem_free.
    return buffer;
}
