/* Fuzz target for the configuration reader: each input is the text of one
 * configuration file, read with zv_config_create and then queried the way
 * the server queries its sections (every key in every value mode).
 *
 * A format error ends the process with status 1 by design. The link wraps
 * exit() so that it jumps back here instead; what the reader held at that
 * moment (its open file, the records made so far) is released here, so that
 * only crashes, undefined behaviour and leaks of a file read to the end are
 * reported. The reader's messages are dropped through a wrapped zv_print. */
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "zv_config.h"
#include "zv_list.h"
#include "zv_string.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
FILE *__real_fopen(const char *path, const char *mode);
int __real_fclose(FILE *f);
[[noreturn]] void __real_exit(int status);
}

static jmp_buf fuzz_exit_jump;
static int fuzz_exit_armed;
static int fuzz_exit_status;

/* Blocks allocated while the reader runs, until they are freed. */
#define FUZZ_TRACK_SLOTS (1 << 16)
static void *fuzz_tracked[FUZZ_TRACK_SLOTS];
static int fuzz_tracking;
/* slots written since the last clean-up, so that it need not scan them all */
#define FUZZ_USED_MAX (1 << 15)
static size_t fuzz_used[FUZZ_USED_MAX];
static size_t fuzz_used_len;
static int fuzz_used_overflow;
static FILE *fuzz_file;

static size_t fuzz_slot(void *p)
{
    return ((uintptr_t) p >> 4) & (FUZZ_TRACK_SLOTS - 1);
}

static void fuzz_track(void *p)
{
    if (!fuzz_tracking || !p) {
        return;
    }
    for (size_t i = fuzz_slot(p), n = 0; n < FUZZ_TRACK_SLOTS; i = (i + 1) & (FUZZ_TRACK_SLOTS - 1), n++) {
        if (!fuzz_tracked[i]) {
            fuzz_tracked[i] = p;
            if (fuzz_used_len < FUZZ_USED_MAX) {
                fuzz_used[fuzz_used_len++] = i;
            }
            else {
                fuzz_used_overflow = 1;
            }
            return;
        }
    }
    abort();
}

static void fuzz_untrack(void *p)
{
    if (!fuzz_tracking || !p) {
        return;
    }
    for (size_t i = fuzz_slot(p), n = 0; n < FUZZ_TRACK_SLOTS; i = (i + 1) & (FUZZ_TRACK_SLOTS - 1), n++) {
        if (fuzz_tracked[i] == p) {
            /* keep the probe chains intact: re-insert the rest of the run */
            fuzz_tracked[i] = NULL;
            for (size_t j = (i + 1) & (FUZZ_TRACK_SLOTS - 1); fuzz_tracked[j];
                 j = (j + 1) & (FUZZ_TRACK_SLOTS - 1)) {
                void *q = fuzz_tracked[j];
                fuzz_tracked[j] = NULL;
                fuzz_track(q);
            }
            return;
        }
        if (!fuzz_tracked[i]) {
            return;
        }
    }
}

static void fuzz_clear_slot(size_t i, int release)
{
    if (fuzz_tracked[i]) {
        if (release) {
            __real_free(fuzz_tracked[i]);
        }
        fuzz_tracked[i] = NULL;
    }
}

static void fuzz_clear_tracked(int release)
{
    fuzz_tracking = 0;
    if (fuzz_used_overflow) {
        for (size_t i = 0; i < FUZZ_TRACK_SLOTS; i++) {
            fuzz_clear_slot(i, release);
        }
    }
    else {
        for (size_t k = 0; k < fuzz_used_len; k++) {
            fuzz_clear_slot(fuzz_used[k], release);
        }
    }
    fuzz_used_len = 0;
    fuzz_used_overflow = 0;
}

static void fuzz_release_tracked(void)
{
    fuzz_clear_tracked(1);
}

static void fuzz_forget_tracked(void)
{
    fuzz_clear_tracked(0);
}

extern "C" {
void *__wrap_malloc(size_t size)
{
    void *p = __real_malloc(size);
    fuzz_track(p);
    return p;
}

void *__wrap_calloc(size_t n, size_t size)
{
    void *p = __real_calloc(n, size);
    fuzz_track(p);
    return p;
}

void *__wrap_realloc(void *old, size_t size)
{
    void *p = __real_realloc(old, size);
    if (p) {
        fuzz_untrack(old);
        fuzz_track(p);
    }
    return p;
}

void __wrap_free(void *p)
{
    fuzz_untrack(p);
    __real_free(p);
}

FILE *__wrap_fopen(const char *path, const char *mode)
{
    FILE *f = __real_fopen(path, mode);
    if (fuzz_tracking) {
        fuzz_file = f;
    }
    return f;
}

int __wrap_fclose(FILE *f)
{
    if (f == fuzz_file) {
        fuzz_file = NULL;
    }
    return __real_fclose(f);
}

[[noreturn]] void __wrap_exit(int status)
{
    if (!fuzz_exit_armed) {
        __real_exit(status);
    }
    fuzz_exit_status = status;
    longjmp(fuzz_exit_jump, 1);
}

/* zv_print(int, const char *, ...) */
void __wrap__Z8zv_printiPKcz(int, const char *, ...)
{
}
}

/* What zv_config.cpp refers to in other areas. */
#include "zv_kernel.h"
#include "zv_mimetype.h"
#include "zv_server.h"
#include "zv_socket.h"
#include "zv_user.h"
#include "zv_vhost.h"

/* No transport is loaded while the configuration is only read. */
struct plugin_network_io *plg_netiomap = NULL;

int zv_kernel_features_print(char *, int)
{
    return 0;
}

void zv_vhost_init(const char *)
{
}

unsigned int zv_server_worker_capacity(unsigned short)
{
    return 64;
}

int zv_user_undo_uidgid(void)
{
    return 0;
}

int zv_socket_sendv(int, struct zv_iov *)
{
    return -1;
}

void zv_mimetype_read_config(void)
{
}

/* With ZV_FUZZ_DUMP set in the environment, what was read is printed (for
 * looking at one input). */
static int fuzz_dump;

static int fuzz_fd = -1;
static char fuzz_path[64];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_fd = memfd_create("zv-config-fuzz", 0);
    if (fuzz_fd < 0) {
        perror("memfd_create");
        _exit(1);
    }
    snprintf(fuzz_path, sizeof(fuzz_path), "/proc/self/fd/%d", fuzz_fd);
    fuzz_dump = getenv("ZV_FUZZ_DUMP") != NULL;
    return 0;
}

static const char *const fuzz_keys[] = {
    "Port", "Workers", "Timeout", "KeepAlive", "Indexfile", "Listen", "MaxRequestSize",
    "DocumentRoot", "ServerName", "Redirect", "Type",
};

static void query(struct zv_config *conf)
{
    struct zv_list *s_head, *e_head;
    zv_list_foreach(s_head, &conf->sections) {
        auto *s = zv_list_entry(s_head, struct zv_config_section, _head);
        if (fuzz_dump) {
            printf("[%s]\n", s->name);
            zv_list_foreach(e_head, &s->entries) {
                auto *e = zv_list_entry(e_head, struct zv_config_entry, _head);
                printf("  key '%s' value '%s'\n", e->key, e->val);
            }
        }
        if (zv_config_section_get(conf, s->name) == NULL) {
            abort();
        }
        zv_list_foreach(e_head, &s->entries) {
            auto *e = zv_list_entry(e_head, struct zv_config_entry, _head);
            char *str = (char *) zv_config_section_getval(s, e->key, ZV_CONFIG_VAL_STR);
            if (!str) {
                abort();
            }
            free(str);
            (void) zv_config_section_getval(s, e->key, ZV_CONFIG_VAL_NUM);
            (void) zv_config_section_getval(s, e->key, ZV_CONFIG_VAL_BOOL);
            auto *list = (struct zv_list *) zv_config_section_getval(s, e->key,
                                                                    ZV_CONFIG_VAL_LIST);
            if (list) {
                zv_string_split_free(list);
            }
        }
        for (const char *key : fuzz_keys) {
            auto *list = (struct zv_list *) zv_config_section_getval(s, key, ZV_CONFIG_VAL_LIST);
            if (list) {
                zv_string_split_free(list);
            }
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) {
        return 0;
    }
    if (ftruncate(fuzz_fd, 0) != 0 || pwrite(fuzz_fd, data, size, 0) != (ssize_t) size) {
        abort();
    }

    fuzz_file = NULL;
    fuzz_exit_armed = 1;
    fuzz_tracking = 1;
    if (setjmp(fuzz_exit_jump) != 0) {
        /* a format error: the process would have ended here */
        fuzz_exit_armed = 0;
        if (fuzz_dump) {
            printf("format error (exit %d)\n", fuzz_exit_status);
        }
        if (fuzz_exit_status != EXIT_FAILURE) {
            abort();
        }
        if (fuzz_file) {
            __real_fclose(fuzz_file);
            fuzz_file = NULL;
        }
        fuzz_release_tracked();
        return 0;
    }
    struct zv_config *conf = zv_config_create(fuzz_path);
    fuzz_forget_tracked();
    fuzz_exit_armed = 0;
    if (!conf) {
        abort();
    }
    if (fuzz_file) {
        /* the reader returned without closing its file */
        abort();
    }
    query(conf);
    zv_config_free(conf);
    return 0;
}
