/* fcgi_output: memory, then an unlinked temporary file. */
#include "fcgi_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fcgi_log.h"
#include "zv_output.h"
#include "zv_plugin.h"
#include "zv_utils.h"

/* First allocation of the memory part; it doubles up to mem_max. */
#define FCGI_OUTPUT_FIRST  16384

void fcgi_output_init(struct fcgi_output *out, size_t mem_max, off_t file_max,
                      const char *temp_dir, int client_fd)
{
    memset(out, 0, sizeof(*out));
    out->file_fd = -1;
    out->client_fd = client_fd;
    out->mem_max = mem_max;
    out->file_max = file_max;
    out->temp_dir = temp_dir;
}

/* The pipe to the closer thread: descriptors written to it are closed
 * there. -1 while there is no thread. */
static int fcgi_output_closer[2] = { -1, -1 };

static void *fcgi_output_closer_run(void *arg)
{
    (void) arg;
    zv_api->worker_rename("zorval: closer");
    for (;;) {
        int fd;
        ssize_t n = read(fcgi_output_closer[0], &fd, sizeof(fd));
        if (n == (ssize_t) sizeof(fd)) {
            close(fd);
        }
        else if (n == 0 || (n < 0 && errno != EINTR)) {
            return nullptr;
        }
    }
}

int fcgi_output_closer_start(void)
{
    if (pipe2(fcgi_output_closer, O_CLOEXEC) != 0) {
        fcgi_log(ZV_WARN, "No closer thread: large temporary files are closed by the workers.");
        fcgi_output_closer[0] = fcgi_output_closer[1] = -1;
        return -1;
    }
    /* a full pipe makes a worker close the file itself, never wait */
    fcntl(fcgi_output_closer[1], F_SETFL, O_NONBLOCK);
    if (zv_api->worker_spawn(fcgi_output_closer_run, nullptr) == (pthread_t) 0) {
        fcgi_log(ZV_WARN, "No closer thread: large temporary files are closed by the workers.");
        close(fcgi_output_closer[0]);
        close(fcgi_output_closer[1]);
        fcgi_output_closer[0] = fcgi_output_closer[1] = -1;
        return -1;
    }
    return 0;
}

/* Closes the temporary file: a large one through the closer thread. The
 * next bytes for a file go to a new one. */
static void fcgi_output_drop_file(struct fcgi_output *out)
{
    int fd = out->file_fd;
    if (fd < 0) {
        return;
    }
    if (out->file_write < FCGI_OUTPUT_CLOSE_AWAY || fcgi_output_closer[1] < 0 ||
        write(fcgi_output_closer[1], &fd, sizeof(fd)) != (ssize_t) sizeof(fd)) {
        close(fd);
    }
    errno = 0;
    out->file_fd = -1;
    out->file_read = out->file_write = 0;
}

void fcgi_output_bind(struct fcgi_output *out, struct client_session *cs,
                      struct session_request *sr)
{
    out->cs = cs;
    out->sr = sr;
}

void fcgi_output_free(struct fcgi_output *out)
{
    zv_api->mem_free(out->mem);
    zv_api->mem_free(out->stage);
    fcgi_output_drop_file(out);
    struct client_session *cs = out->cs;
    struct session_request *sr = out->sr;
    fcgi_output_init(out, out->mem_max, out->file_max, out->temp_dir, out->client_fd);
    fcgi_output_bind(out, cs, sr);
}

/* The results of the server's output calls as those of a socket send:
 * the count, or -1 with errno (EAGAIN: the socket is full). */
static int fcgi_output_result(long n)
{
    if (n >= 0) {
        return (int) n;
    }
    errno = n == ZV_OUT_AGAIN ? EAGAIN : EPIPE;
    return -1;
}

static int fcgi_output_put(struct fcgi_output *out, int fd, const char *data, size_t len)
{
    if (out->sr) {
        return fcgi_output_result(zv_api->out_mem(out->cs, out->sr, data, len));
    }
    return zv_api->socket_send(fd, data, len);
}

static int fcgi_output_put_file(struct fcgi_output *out, int fd, off_t *off, size_t len)
{
    if (out->sr) {
        return fcgi_output_result(zv_api->out_file(out->cs, out->sr, out->file_fd, off, len));
    }
    return zv_api->socket_send_file(fd, out->file_fd, off, len);
}

/* Bytes of the file part not sent yet, staged ones included. */
static off_t fcgi_output_file_pending(const struct fcgi_output *out)
{
    return out->file_write - out->file_read + (off_t) (out->stage_len - out->stage_pos);
}

size_t fcgi_output_pending(const struct fcgi_output *out)
{
    return (out->mem_len - out->mem_pos) + (size_t) fcgi_output_file_pending(out);
}

int fcgi_output_full(const struct fcgi_output *out)
{
    if (out->file_max > 0 && fcgi_output_file_pending(out) < out->file_max) {
        return 0;
    }
    return out->mem_len - out->mem_pos >= out->mem_max;
}

/* Room for len more bytes in memory, moving the unsent bytes to the front
 * first. 0 or -1. */
static int fcgi_output_mem_room(struct fcgi_output *out, size_t len)
{
    if (out->mem_pos == out->mem_len) {
        out->mem_pos = out->mem_len = 0;
    }
    if (out->mem_len + len <= out->mem_size) {
        return 0;
    }
    if (out->mem_pos > 0) {
        memmove(out->mem, out->mem + out->mem_pos, out->mem_len - out->mem_pos);
        out->mem_len -= out->mem_pos;
        out->mem_pos = 0;
        if (out->mem_len + len <= out->mem_size) {
            return 0;
        }
    }
    size_t size = out->mem_size ? out->mem_size : FCGI_OUTPUT_FIRST;
    while (size < out->mem_len + len) {
        size *= 2;
    }
    void *p = zv_api->mem_realloc(out->mem, size);
    if (!p) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    out->mem = (char *) p;
    out->mem_size = size;
    return 0;
}

static int fcgi_output_open_file(struct fcgi_output *out)
{
    int fd = open(out->temp_dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        /* file systems without O_TMPFILE: a named file, unlinked at once */
        char path[4096];
        size_t n = strlen(out->temp_dir);
        if (n + 20 >= sizeof(path)) {
            fcgi_log(ZV_ERR, "Temporary folder name too long: '%s'.", out->temp_dir);
            return -1;
        }
        memcpy(path, out->temp_dir, n);
        memcpy(path + n, "/zv-fcgi-XXXXXX", 16);
        fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0) {
            fcgi_log(ZV_ERR, "Cannot create a temporary file in '%s'.", out->temp_dir);
            return -1;
        }
        unlink(path);
    }
    out->file_fd = fd;
    out->file_read = out->file_write = 0;
    return 0;
}

/* Writes len bytes at the file's end. 0 or -1. */
static int fcgi_output_pwrite(struct fcgi_output *out, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = pwrite(out->file_fd, data, len, out->file_write);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fcgi_log(ZV_ERR, "Writing the temporary output file failed.");
            return -1;
        }
        out->file_write += n;
        data += n;
        len -= (size_t) n;
    }
    return 0;
}

/* Moves the unsent staged bytes into the file. 0 or -1. */
static int fcgi_output_stage_flush(struct fcgi_output *out)
{
    if (out->stage_len > out->stage_pos &&
        fcgi_output_pwrite(out, out->stage + out->stage_pos, out->stage_len - out->stage_pos) != 0) {
        return -1;
    }
    out->stage_pos = out->stage_len = 0;
    return 0;
}

/* Bytes behind the memory part: into the staging buffer, which goes to
 * the file whole each time it fills. 0 or -1. */
static int fcgi_output_file_write(struct fcgi_output *out, const char *data, size_t len)
{
    if (out->file_fd < 0 && fcgi_output_open_file(out) != 0) {
        return -1;
    }
    if (!out->stage) {
        out->stage = (char *) zv_api->mem_alloc(FCGI_OUTPUT_STAGE);
        if (!out->stage) {
            /* slower, not lost: straight to the file */
            return fcgi_output_pwrite(out, data, len);
        }
    }
    while (len > 0) {
        size_t n = FCGI_OUTPUT_STAGE - out->stage_len;
        if (n > len) {
            n = len;
        }
        memcpy(out->stage + out->stage_len, data, n);
        out->stage_len += n;
        data += n;
        len -= n;
        if (out->stage_len == FCGI_OUTPUT_STAGE && fcgi_output_stage_flush(out) != 0) {
            return -1;
        }
    }
    return 0;
}

int fcgi_output_append(struct fcgi_output *out, const void *data, size_t len)
{
    if (len == 0) {
        return 0;
    }
    /* once bytes wait in the file, later ones queue behind them there */
    int in_file = fcgi_output_file_pending(out) > 0;
    size_t unsent = out->mem_len - out->mem_pos;
    if (!in_file && unsent + len > out->mem_max && out->file_max > 0 && unsent > 0 &&
        out->client_fd >= 0 && !out->blocked) {
        /* a failure shows again at the caller's next send */
        fcgi_output_send(out, out->client_fd);
        errno = 0;
        unsent = out->mem_len - out->mem_pos;
    }
    if (!in_file && (unsent + len <= out->mem_max || out->file_max == 0)) {
        if (fcgi_output_mem_room(out, len) != 0) {
            return -1;
        }
        memcpy(out->mem + out->mem_len, data, len);
        out->mem_len += len;
        return 0;
    }
    return fcgi_output_file_write(out, (const char *) data, len);
}

/* What a failed send means: 1 the socket is full (blocked, errno
 * cleared), -1 the client is gone. */
static int fcgi_output_send_failed(struct fcgi_output *out)
{
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        errno = 0;
        out->blocked = 1;
        return 1;
    }
    return -1;
}

int fcgi_output_send(struct fcgi_output *out, int fd)
{
    out->blocked = 0;
    while (out->mem_pos < out->mem_len) {
        int n = fcgi_output_put(out, fd, out->mem + out->mem_pos, out->mem_len - out->mem_pos);
        if (n < 0) {
            return fcgi_output_send_failed(out);
        }
        out->mem_pos += (size_t) n;
    }
    out->mem_pos = out->mem_len = 0;

    while (out->file_read < out->file_write) {
        off_t off = out->file_read;
        int n = fcgi_output_put_file(out, fd, &off, (size_t) (out->file_write - out->file_read));
        if (n < 0) {
            return fcgi_output_send_failed(out);
        }
        if (n == 0) {
            return -1;
        }
        out->file_read += n;
    }
    if (out->file_fd >= 0 && out->file_write >= FCGI_OUTPUT_CLOSE_AWAY) {
        /* drained: a large file is given back whole, away from the worker */
        fcgi_output_drop_file(out);
    }
    else if (out->file_fd >= 0 && out->file_write > 0) {
        /* drained: the space is given back and the file used from its start */
        if (ftruncate(out->file_fd, 0) != 0) {
            errno = 0;
        }
        out->file_read = out->file_write = 0;
    }

    /* the staged bytes follow the file's, straight from memory */
    while (out->stage_pos < out->stage_len) {
        int n = fcgi_output_put(out, fd, out->stage + out->stage_pos,
                                out->stage_len - out->stage_pos);
        if (n < 0) {
            return fcgi_output_send_failed(out);
        }
        out->stage_pos += (size_t) n;
    }
    out->stage_pos = out->stage_len = 0;
    return 0;
}
