/* Stand-ins for the areas around the HTTP layer, for the request fuzz
 * target: the socket forwards (reads come from the fuzz input, writes go
 * nowhere), the worker's slot and event set, the plug-in stages (no plug-in
 * loaded), the virtual-host lookup and descriptor table, MIME types, the
 * clock texts and the user directories. */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "http_stand-ins.h"
#include "zv_clock.h"
#include "zv_config.h"
#include "zv_epoll.h"
#include "zv_iov.h"
#include "zv_mimetype.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_socket.h"
#include "zv_user.h"
#include "zv_vhost.h"

static struct server_config fuzz_config;
struct server_config *config = &fuzz_config;

struct fuzz_feed fuzz_feed;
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

/* ---------------------------------------------------------- worker */

pthread_key_t worker_sched_node;
thread_local struct rb_root *cs_list = NULL;
thread_local struct zv_list *cs_incomplete = NULL;

static struct sched_connection fuzz_slot;

struct sched_connection *zv_sched_get_connection(struct sched_list_node *, int)
{
    return &fuzz_slot;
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

int zv_plugin_stage_run(unsigned int, unsigned int, struct sched_connection *,
                        struct client_session *, struct session_request *)
{
    return ZV_PLUGIN_RET_DECLINED;
}

int zv_user_init(struct client_session *, struct session_request *)
{
    return -1;
}

void zv_details(void)
{
}

int zv_user_undo_uidgid(void)
{
    return 0;
}

/* ---------------------------------------------------------- clock */

uid_t EUID = 0;
gid_t EGID = 0;

int32_t log_current_utime = 1767000000;
zv_ptr_t header_current_time = { (char *) "Tue, 29 Dec 2026 09:20:00 GMT\r\n", 31 };

/* ---------------------------------------------------------- hosts */

int zv_vhost_get(zv_ptr_t name, struct host **vhost, struct host_alias **alias)
{
    struct zv_list *h, *a;
    zv_list_foreach(h, &config->hosts) {
        struct host *host = zv_list_entry(h, struct host, _head);
        zv_list_foreach(a, &host->server_names) {
            struct host_alias *al = zv_list_entry(a, struct host_alias, _head);
            if ((uint32_t) al->len == name.len &&
                strncasecmp(al->name, name.data, name.len) == 0) {
                *vhost = host;
                *alias = al;
                return 0;
            }
        }
    }
    return -1;
}

int zv_vhost_open(struct session_request *sr)
{
    return open(sr->real_path.data, O_RDONLY | O_NONBLOCK);
}

int zv_vhost_close(struct session_request *sr)
{
    return close(sr->fd_file);
}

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
