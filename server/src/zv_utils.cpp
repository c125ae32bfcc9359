/* zv_utils: logging and diagnostics, time and text helpers, and process
 * helpers (background mode, pid file, extra threads, thread names). */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv_cache.h"
#include "zv_config.h"
#include "zv_string.h"
#include "zv_user.h"
#include "zv_utils.h"

/* The XSI strerror_r (the GNU one is what <cstring> declares in C++). */
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

pthread_key_t zv_utils_error_key;

#define ZV_ANSI_ESC     "\033"
#define ZV_ANSI_BOLD    ZV_ANSI_ESC "[1m"
#define ZV_ANSI_RESET   ZV_ANSI_ESC "[0m"
#define ZV_ANSI_WHITE   ZV_ANSI_ESC "[37m"
#define ZV_ANSI_RED     ZV_ANSI_ESC "[31m"
#define ZV_ANSI_GREEN   ZV_ANSI_ESC "[32m"
#define ZV_ANSI_YELLOW  ZV_ANSI_ESC "[33m"

/* ---- Logging and diagnostics ---- */

int zv_print_errors = 0;

void zv_print(int type, const char *format, ...)
{
    const char *title;
    const char *color;
    const char *bold = ZV_ANSI_BOLD;
    const char *reset = ZV_ANSI_RESET;
    const char *white = ZV_ANSI_WHITE;
    va_list args;

    switch (type) {
    case ZV_ERR:
        title = "Error";
        color = ZV_ANSI_RED;
        break;
    case ZV_WARN:
        title = "Warning";
        color = ZV_ANSI_YELLOW;
        break;
    case ZV_BUG:
        title = " BUG !";
        color = ZV_ANSI_BOLD ZV_ANSI_RED;
        break;
    case ZV_INFO:
    default:
        title = "Info";
        color = ZV_ANSI_GREEN;
        break;
    }

    /* Escape sequences only for a terminal. */
    if (!isatty(STDOUT_FILENO)) {
        bold = reset = white = color = "";
    }

    time_t now = time(NULL);
    struct tm result;
    localtime_r(&now, &result);

    /* Keep the line whole against other threads printing at once. */
    flockfile(stdout);
    if (type == ZV_ERR) {
        zv_print_errors++;
    }
    printf("%s[%s%i/%02i/%02i %02i:%02i:%02i%s]%s ",
           bold, reset,
           result.tm_year + 1900, result.tm_mon + 1, result.tm_mday,
           result.tm_hour, result.tm_min, result.tm_sec,
           bold, reset);
    printf("%s[%s%7s%s]%s ", bold, color, title, white, reset);

    va_start(args, format);
    vprintf(format, args);
    va_end(args);

    puts(reset);
    fflush(stdout);
    funlockfile(stdout);
}

/* The calling thread's error-text buffer, registered on first use, so that
 * every thread (main, worker, plug-in thread) has one. NULL only when it
 * cannot be allocated. */
static char *zv_utils_error_buf()
{
    zv_cache_keys_init();
    char *buf = (char *) pthread_getspecific(zv_utils_error_key);
    if (!buf) {
        buf = (char *) zv_mem_malloc(ZV_UTILS_ERROR_BUF_SIZE);
        if (buf && pthread_setspecific(zv_utils_error_key, buf) != 0) {
            zv_mem_free(buf);
            buf = NULL;
        }
    }
    return buf;
}

void zv_utils_sys_error(const char *call, const char *unit, int line)
{
    int err = errno;
    char fallback[ZV_UTILS_ERROR_BUF_SIZE];
    char *buf = zv_utils_error_buf();

    if (!buf) {
        buf = fallback;
    }
    if (__xpg_strerror_r(err, buf, ZV_UTILS_ERROR_BUF_SIZE) != 0) {
        buf[0] = '\0';
        zv_print(ZV_ERR, "strerror_r() failed");
    }
    zv_print(ZV_ERR, "%s: %s, errno=%i at %s:%i", call, buf, err, unit, line);
    errno = err;
}

void zv_utils_bug(const char *func, const char *unit, int line)
{
    /* Logged, not fatal: every caller gives up on what it was doing and
     * returns an error, so only the connection at hand is lost. */
    zv_print(ZV_BUG, "Bug found in %s() at %s:%d", func, unit, line);
}

void zv_utils_stacktrace()
{
    void *frames[10];
    Dl_info info;

    puts("[stack trace]");
    int size = backtrace(frames, 10);
    if (size <= 1) {
        return;
    }

    /* Frame 0 is this printer itself. */
    for (int i = 1; i < size; i++) {
        int n = i - 1;
        unsigned long addr = (unsigned long) frames[i];

        if (dladdr(frames[i], &info) && info.dli_sname) {
            int status;
            char *name = abi::__cxa_demangle(info.dli_sname, NULL, NULL, &status);
            if (name) {
                /* Only the function's name: its parameters follow the "()". */
                char *paren = strchr(name, '(');
                if (paren && paren != name) {
                    *paren = '\0';
                }
            }
            printf(" #%i  0x%016lx in %s() from %s\n", n, addr,
                   name ? name : info.dli_sname, info.dli_fname);
            free(name);
        }
        else {
            printf(" #%i  0x%016lx in ?\?\?\?\?\?\?()\n", n, addr);
        }
    }
    fflush(stdout);
}

/* ---- Time and text ---- */

static const char zv_utils_days[7][6] = {
    "Sun, ", "Mon, ", "Tue, ", "Wed, ", "Thu, ", "Fri, ", "Sat, "
};

static const char zv_utils_months[12][5] = {
    "Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
    "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "
};

static inline char *zv_utils_two_digits(char *p, int v)
{
    *p++ = (char) ('0' + (v / 10) % 10);
    *p++ = (char) ('0' + v % 10);
    return p;
}

int zv_utils_utime2gmt(char **data, time_t date)
{
    zv_cache_keys_init();
    struct zv_cache_gmt_text *gcache =
        (struct zv_cache_gmt_text *) pthread_getspecific(zv_cache_utils_gmt_text);

    if (date != 0 && gcache) {
        for (int i = 0; i < ZV_CACHE_GMT_TEXTS; i++) {
            if (gcache[i].time == date) {
                memcpy(*data, gcache[i].text, ZV_UTILS_GMT_SIZE);
                gcache[i].hits++;
                return ZV_UTILS_GMT_LEN;
            }
        }
    }

    if (date == 0) {
        date = time(NULL);
        if (date == (time_t) -1) {
            return -1;
        }
    }

    struct tm *gtm = (struct tm *) pthread_getspecific(zv_cache_utils_gmtime);
    if (!gtm) {
        zv_bug();
        return -1;
    }
    if (!gmtime_r(&date, gtm)) {
        return -1;
    }

    /* "Sun, 06 Nov 1994 08:49:37 GMT\r\n", built by hand: this runs for
     * every Last-Modified header. */
    char *buf = *data;
    char *p = buf;
    memcpy(p, zv_utils_days[gtm->tm_wday % 7], 5);
    p += 5;
    p = zv_utils_two_digits(p, gtm->tm_mday);
    *p++ = ' ';
    memcpy(p, zv_utils_months[gtm->tm_mon % 12], 4);
    p += 4;
    int year = gtm->tm_year + 1900;
    *p++ = (char) ('0' + (year / 1000) % 10);
    *p++ = (char) ('0' + (year / 100) % 10);
    *p++ = (char) ('0' + (year / 10) % 10);
    *p++ = (char) ('0' + year % 10);
    *p++ = ' ';
    p = zv_utils_two_digits(p, gtm->tm_hour);
    *p++ = ':';
    p = zv_utils_two_digits(p, gtm->tm_min);
    *p++ = ':';
    p = zv_utils_two_digits(p, gtm->tm_sec);
    memcpy(p, " GMT\r\n", 6);
    p += 6;
    *p = '\0';

    if (gcache) {
        /* Replace the least used slot (the first of equals). */
        int min = 0;
        for (int i = 1; i < ZV_CACHE_GMT_TEXTS; i++) {
            if (gcache[i].hits < gcache[min].hits) {
                min = i;
            }
        }
        gcache[min].time = date;
        memcpy(gcache[min].text, buf, ZV_UTILS_GMT_SIZE);
        gcache[min].hits = 1;
    }
    return ZV_UTILS_GMT_LEN;
}

time_t zv_utils_gmt2utime(const char *date)
{
    struct tm t;

    memset(&t, 0, sizeof(t));
    if (!strptime(date, "%a, %d %b %Y %H:%M:%S GMT\r\n", &t)) {
        return -1;
    }
    return timegm(&t);
}

char *zv_utils_url_decode(const char *buf, unsigned int len)
{
    const char *pct = (const char *) memchr(buf, '%', len);
    if (!pct) {
        return NULL;
    }

    char *out = (char *) zv_mem_malloc_z((size_t) len + 1);
    if (!out) {
        return NULL;
    }
    unsigned int i = (unsigned int) (pct - buf);
    memcpy(out, buf, i);
    unsigned int o = i;

    while (i < len) {
        /* Decode only a '%' whose two digits lie inside the range. */
        if (buf[i] == '%' && i + 2 < len) {
            int v = zv_utils_hex2int(buf + i + 1, 2);
            if (v < 0) {
                zv_mem_free(out);
                return NULL;
            }
            out[o++] = (char) v;
            i += 3;
        }
        else {
            out[o++] = buf[i++];
        }
    }
    out[o] = '\0';
    return out;
}

int zv_utils_hex2int(const char *hex, int len)
{
    int value = 0;

    for (int i = 0; i < len && hex[i] != '\0'; i++) {
        char c = hex[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        }
        else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        else {
            return -1;
        }
        /* A value beyond int is as invalid as a bad digit. */
        if (value > (0x7fffffff - digit) / 16) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

uint32_t zv_utils_gen_hash(const void *key, int len)
{
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    const unsigned char *data = (const unsigned char *) key;
    uint32_t h = 5381 ^ (uint32_t) len;

    while (len >= 4) {
        uint32_t k = (uint32_t) data[0] | ((uint32_t) data[1] << 8) |
                     ((uint32_t) data[2] << 16) | ((uint32_t) data[3] << 24);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }

    switch (len) {
    case 3:
        h ^= (uint32_t) data[2] << 16;
        [[fallthrough]];
    case 2:
        h ^= (uint32_t) data[1] << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }

    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

int zv_buffer_cat(zv_ptr_t *p, const char *buf1, int len1, const char *buf2, int len2)
{
    if (len1 < 0 || len2 < 0) {
        return -1;
    }
    size_t total = (size_t) len1 + (size_t) len2;
    char *buf = (char *) zv_mem_malloc(total + 1);
    if (!buf) {
        return -1;
    }
    memcpy(buf, buf1, (size_t) len1);
    memcpy(buf + len1, buf2, (size_t) len2);
    buf[total] = '\0';
    p->data = buf;
    p->len = (uint32_t) total;
    return 0;
}

char *zv_utils_getenv(const char *name)
{
    return getenv(name);
}

/* ---- Process ---- */

int zv_utils_set_daemon()
{
    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    if (pid < 0) {
        zv_print(ZV_ERR, "Error: Failed creating to switch to daemon mode(fork failed)");
        exit(EXIT_FAILURE);
    }
    if (pid > 0) {
        /* The parent leaves at once: the child owns everything now. */
        _exit(EXIT_SUCCESS);
    }

    umask(0);
    setsid();
    if (chdir("/") < 0) {
        zv_print(ZV_ERR, "Error: Unable to unmount the inherited filesystem in the daemon process");
        exit(EXIT_FAILURE);
    }

    zv_details();
    zv_print(ZV_INFO, "Background mode ON");
    fflush(stdout);
    fflush(stderr);

    /* Point the streams at /dev/null rather than closing them: the log
     * printer keeps writing to standard output, and a descriptor 1 or 2
     * left free would be handed to the next socket or file. */
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO) {
            close(fd);
        }
    }
    return 0;
}

/* The pid file's name, "<PidFile>.<Port>", new; NULL without a PidFile. */
static char *zv_utils_pid_name()
{
    char *name = NULL;
    unsigned long len;

    if (!config->pid_file_path) {
        return NULL;
    }
    if (!zv_string_build(&name, &len, "%s.%d", config->pid_file_path, config->serverport)) {
        zv_mem_free(name);
        return NULL;
    }
    return name;
}

/* Kept open, and with it the lock, for the life of the process. */
static int zv_utils_pid_fd = -1;

int zv_utils_register_pid()
{
    if (config->pid_status == 1) {
        return -1;
    }
    /* No PidFile set: no pid file wanted. */
    if (!config->pid_file_path) {
        return 0;
    }

    char *name = zv_utils_pid_name();
    if (!name) {
        zv_print(ZV_ERR, "Error: I can't log pid of zorval");
        exit(EXIT_FAILURE);
    }

    /* A file left by a dead (or even a running) server is replaced: the
     * lock is taken on the new file. Whatever is at the name goes (a
     * dangling link included), and the new file must be ours: no link is
     * followed and nothing slipped in meanwhile is opened. */
    unlink(name);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) {
        zv_print(ZV_ERR, "Error: I can't log pid of zorval");
        exit(EXIT_FAILURE);
    }
    zv_mem_free(name);

    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        close(fd);
        zv_print(ZV_ERR, "Error: I cannot set the lock for the pid of zorval");
        exit(EXIT_FAILURE);
    }

    char pidstr[16];
    int len = snprintf(pidstr, sizeof(pidstr), "%i", (int) getpid());
    if (write(fd, pidstr, (size_t) len) != len) {
        close(fd);
        zv_print(ZV_ERR, "Error: I cannot write the lock for the pid of zorval");
        exit(EXIT_FAILURE);
    }

    zv_utils_pid_fd = fd;
    config->pid_status = 1;
    return 0;
}

int zv_utils_remove_pid()
{
    char *name = zv_utils_pid_name();

    /* The file was created before the privileges were dropped. */
    zv_user_undo_uidgid();
    if (name && unlink(name) != 0) {
        zv_print(ZV_WARN, "cannot delete pidfile\n");
    }
    zv_mem_free(name);
    if (zv_utils_pid_fd >= 0) {
        close(zv_utils_pid_fd);
        zv_utils_pid_fd = -1;
    }
    config->pid_status = 0;
    return 0;
}

pthread_t zv_utils_worker_spawn(void *(*start)(void *), void *arg)
{
    pthread_t tid;
    pthread_attr_t attr;

    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&tid, &attr, start, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        /* pthread_create returns its error instead of setting errno. */
        errno = rc;
        zv_sys_error("pthread_create");
        return (pthread_t) 0;
    }
    return tid;
}

int zv_utils_worker_rename(const char *name)
{
    return prctl(PR_SET_NAME, name, 0, 0, 0) == 0 ? 0 : -1;
}
