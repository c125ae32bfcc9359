/* Stand-ins for the areas around the HTTP layer, for the request fuzz
 * target: the socket forwards (reads come from the fuzz input, writes go
 * nowhere), the worker's slot and event set, the plug-in stages (no plug-in
 * loaded), MIME types, the clock texts, the user directories and the
 * runtime calls of the configuration reader. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "http_stand-ins.h"
#include "zv_plugin.h"
#include "zv_reload.h"
#include "zv_clock.h"
#include "zv_config.h"
#include "zv_epoll.h"
#include "zv_http.h"
#include "zv_iov.h"
#include "zv_kernel.h"
#include "zv_mimetype.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_server.h"
#include "zv_socket.h"
#include "zv_user.h"
#include "zv_vhost.h"

struct fuzz_feed fuzz_feed;
int fuzz_checks = 1;
int fuzz_epoll_mode;

/* ---------------------------------------------------------- socket layer */

int zv_socket_read(int, void *buf, int count)
{
    size_t left = fuzz_feed.size - fuzz_feed.pos;
    if (left == 0) {
        return 0;               /* the peer closed */
    }
    size_t n = (size_t) count;
    if (fuzz_feed.chunk > 0 && n > fuzz_feed.chunk) {
        n = fuzz_feed.chunk;
    }
    if (n > left) {
        n = left;
    }
    memcpy(buf, fuzz_feed.data + fuzz_feed.pos, n);
    fuzz_feed.pos += n;
    return (int) n;
}

/* Every byte of the answer is touched, so that a range pointing at freed or
 * unowned memory is reported where it is sent. */
static unsigned fuzz_sink;
static void fuzz_touch(const void *buf, size_t len)
{
    const unsigned char *p = (const unsigned char *) buf;
    for (size_t i = 0; i < len; i++) {
        fuzz_sink += p[i];
    }
}

int zv_socket_send(int, const void *buf, size_t count)
{
    fuzz_touch(buf, count);
    return (int) count;
}

int zv_socket_sendv(int, struct zv_iov *iov)
{
    unsigned long total = 0;
    for (int i = 0; i < iov->iov_idx; i++) {
        fuzz_touch(iov->io[i].iov_base, iov->io[i].iov_len);
        total += iov->io[i].iov_len;
    }
    return (int) total;
}

int zv_socket_sendv_kept(int fd, struct zv_iov *iov, int)
{
    return zv_socket_sendv(fd, iov);
}

int zv_socket_sendv_more(int socket_fd, struct zv_iov *iov, int)
{
    return zv_socket_sendv(socket_fd, iov);
}

int zv_socket_takes_more(int)
{
    return 1;
}

int zv_socket_send_file(int, int file_fd, off_t *file_offset, size_t file_count)
{
    struct stat st;
    if (fstat(file_fd, &st) != 0) {
        errno = EBADF;
        return -1;
    }
    if (*file_offset >= st.st_size) {
        return 0;
    }
    size_t n = file_count > 8192 ? 8192 : file_count;
    if ((off_t) n > st.st_size - *file_offset) {
        n = (size_t) (st.st_size - *file_offset);
    }
    *file_offset += (off_t) n;
    return (int) n;
}

int zv_socket_set_cork_flag(int, int)
{
    return 0;
}

/* Every write takes all it is given: nothing is ever held back. */
void zv_socket_hold(int) {}

int zv_socket_held_fd(void)
{
    return -1;
}

int zv_socket_pending(int)
{
    return 0;
}

int zv_socket_flush(int)
{
    return 0;
}

/* ---------------------------------------------------------- worker */

pthread_key_t worker_sched_node;
thread_local struct zv_list *cs_incomplete = NULL;

/* The one connection, with room for its idle session as a worker's slot
 * has. */
static struct sched_connection fuzz_slot;
alignas(struct client_session) static char fuzz_idle_head[ZV_SESSION_IDLE_SIZE];

struct sched_connection *zv_sched_get_connection(struct sched_list_node *, int)
{
    fuzz_slot.idle_head = (struct client_session *) fuzz_idle_head;
    return &fuzz_slot;
}

void zv_sched_timer_arm(struct sched_connection *, int)
{
}

struct epoll_state *zv_epoll_state_get(int)
{
    return NULL;
}

int zv_epoll_change_mode(int, int, int mode, unsigned int)
{
    fuzz_epoll_mode = mode;
    return 0;
}

/* A violated check aborts the run; with fuzz_checks 2 each kind is
 * reported once and the run goes on, to look past faults already known. */
static int fuzz_seen[8];

#define FUZZ_FAIL(kind, ...)                                        \
    do {                                                            \
        if (fuzz_checks != 2 || !fuzz_seen[kind]) {                 \
            fprintf(stderr, __VA_ARGS__);                           \
        }                                                           \
        if (fuzz_checks != 2) {                                     \
            abort();                                                \
        }                                                           \
        fuzz_seen[kind] = 1;                                        \
    } while (0)

/* What a plug-in may take for granted about a parsed request. */
static void fuzz_check_request(struct session_request *sr)
{
    const char *line = sr->body.data;
    const char *cr = (const char *) memmem(line, sr->body.len + 2, "\r\n", 2);
    if (!cr) {
        return;
    }
    size_t line_len = (size_t) (cr - line);

    /* the method is the request line's first word, exactly */
    if (sr->method != ZV_HTTP_METHOD_UNKNOWN) {
        zv_ptr_t name = zv_http_method_check_str(sr->method);
        if (line_len <= name.len || memcmp(line, name.data, name.len) != 0 ||
            line[name.len] != ' ') {
            FUZZ_FAIL(0, "method of '%.*s' taken for %.*s\n", (int) line_len, line,
                      (int) name.len, name.data);
        }
    }
    /* the protocol is the request line's last word, exactly */
    if (sr->protocol != ZV_HTTP_PROTOCOL_UNKNOWN) {
        zv_ptr_t name = zv_http_protocol_check_str(sr->protocol);
        const char *sp = (const char *) memrchr(line, ' ', line_len);
        /* a later HTTP/1.x is served as 1.1 */
        size_t same = sr->protocol == ZV_HTTP_PROTOCOL_11 ? name.len - 1 : name.len;
        if (!sp || (size_t) (cr - sp - 1) != name.len || memcmp(sp + 1, name.data, same) != 0 ||
            (same < name.len && (sp[name.len] < '1' || sp[name.len] > '9'))) {
            FUZZ_FAIL(1, "protocol of '%.*s' taken for %.*s\n", (int) line_len, line,
                      (int) name.len, name.data);
        }
    }
    /* a body is only handed on once it has arrived in full, and it is
     * exactly its framing's bytes */
    if (sr->content_length != (int) sr->data.len || (sr->data.len > 0) != (sr->data.data != NULL)) {
        FUZZ_FAIL(2, "body of %d bytes handed on as %u bytes\n",
                  sr->content_length, sr->data.len);
    }
}

int zv_plugin_stage_run(unsigned int hook, unsigned int, struct sched_connection *,
                        struct client_session *, struct session_request *sr)
{
    static int trace = getenv("ZV_FUZZ_TRACE") != NULL;
    if (trace && (hook & ZV_HOOK_STAGE_20) && sr) {
        const char *cr = (const char *) memmem(sr->body.data, sr->body.len + 2, "\r\n", 2);
        fprintf(stderr, "request: %.*s (body %u bytes)\n",
                cr ? (int) (cr - sr->body.data) : 0, sr->body.data, sr->data.len);
    }
    if (fuzz_checks && (hook & (ZV_HOOK_STAGE_20 | ZV_HOOK_STAGE_30)) && sr) {
        fuzz_check_request(sr);
    }
    return ZV_PLUGIN_RET_DECLINED;
}

int zv_user_init(struct client_session *, struct session_request *)
{
    return -1;
}

int zv_user_undo_uidgid(void)
{
    return 0;
}

/* The configuration reader's links to the runtime: only reached when a
 * whole configuration is read, which this target does not do. */
int zv_kernel_features_print(char *, int)
{
    return 0;
}

unsigned int zv_server_worker_capacity(unsigned short)
{
    return 0;
}

void zv_mimetype_read_config(void)
{
}

/* ---------------------------------------------------------- clock */

int32_t log_current_utime = 1767000000;
/* never draining after a reload here */
std::atomic<int> zv_reload_draining{ 0 };
zv_ptr_t header_current_time = { (char *) "Tue, 29 Dec 2026 09:20:00 GMT\r\n", 31 };

/* ---------------------------------------------------------- MIME types */

static struct mimetype fuzz_mime_default = {
    (char *) "", { (char *) "text/plain\r\n", 12 }, {}, {}
};
static struct mimetype fuzz_mime_html = {
    (char *) "html", { (char *) "text/html\r\n", 11 }, {}, {}
};
struct mimetype *mimetype_default = &fuzz_mime_default;

struct mimetype *zv_mimetype_find(zv_ptr_t *filename)
{
    const char *dot = (const char *) memrchr(filename->data, '.', filename->len);
    if (dot && strcmp(dot + 1, "html") == 0) {
        return &fuzz_mime_html;
    }
    return NULL;
}

/* ---------------------------------------------------------- process */

/* No transport is loaded: the stand-in socket calls above answer instead. */
struct plugin_network_io *plg_netiomap = NULL;
