/* logger: the access-log plug-in. Every finished request (stage 40) adds
 * one line in the combined log format plus its duration in microseconds to
 * the file of its virtual host, or to the one file for all hosts, as
 * "logger.conf" says.
 *
 * Workers never write: each appends its lines to a buffer of its own
 * (logger_file), and one writer thread of the plug-in writes the buffers
 * out at least once a second, sooner when one fills up, and at exit.
 * SIGUSR1 makes the writer reopen the files (log rotation). The duration
 * runs from the read event that brought the request's first bytes (or,
 * for a request that came with the one before, from its parsing) to the
 * end of its answer. The server is reached only through the API table. */
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "logger_file.h"
#include "logger_format.h"
#include "zv_config.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_list.h"
#include "zv_listener.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_utils.h"
#include "zv_vhost.h"

extern "C" {
struct plugin_info _plugin_info = {
    "logger", "Access log", "1.0.0",
    ZV_HOOK_STAGE_10 | ZV_HOOK_STAGE_20 | ZV_HOOK_STAGE_40 | ZV_HOOK_STAGE_50
};
}

/* Rounds of the writer: twice a second, so that no line waits in a buffer
 * for more than a second even when a round takes a while. */
#define LOGGER_FLUSH_MS 500

static struct plugin_api *logger_api;

/* Built by _zvp_init, read-only for the workers afterwards. */
static std::vector<struct logger_file> logger_files;    /* writer thread only */
static int logger_common = -1;                          /* file of every host, or -1 */
static std::vector<std::pair<const struct host *, int>> logger_host_files;

/* The workers' buffers, registered as each worker starts. */
static pthread_mutex_t logger_workers_lock = PTHREAD_MUTEX_INITIALIZER;
static std::vector<struct logger_worker *> logger_workers;

static pthread_once_t logger_writer_once = PTHREAD_ONCE_INIT;
static pthread_t logger_writer;
static int logger_writer_running;
static int logger_wake_fd = -1;                 /* eventfd that wakes the writer */
static std::atomic<int> logger_reopen_asked;
static std::atomic<int> logger_stop_asked;

/* What the logger keeps with a connection (in the core's record of it):
 * when the current request began and the client's address. */
struct logger_conn {
    long long start_ns;         /* 0: not started */
    char client[INET6_ADDRSTRLEN];
};

struct logger_thread {
    struct logger_worker *buffers;
    time_t time_second;
    char time_text[32];
};
static thread_local struct logger_thread *logger_self;
/* This plug-in's record in the server, the key of its connection contexts. */
static struct plugin *logger_plugin;

/* ------------------------------------------------------- configuration */

static int logger_file_index(const char *path)
{
    for (size_t i = 0; i < logger_files.size(); i++) {
        if (logger_files[i].path == path) {
            return (int) i;
        }
    }
    logger_files.push_back({ path, -1, 0, 0, 0, 0 });
    return (int) logger_files.size() - 1;
}

[[noreturn]] static void logger_fatal(const std::string &msg)
{
    logger_api->print(ZV_ERR, "Logger: %s", msg.c_str());
    exit(EXIT_FAILURE);
}

/* Errors found in logger.conf: each is reported with its line, and once
 * the whole file is read start-up ends with status 1 if there was any. */
static int logger_conf_errors;

static void logger_conf_error(const char *file, int line, const std::string &msg)
{
    zv_config_report_error(logger_api->print, file, line, "%s", msg.c_str());
    logger_conf_errors++;
}

/* The entries of a section: the first of each known key; other keys are
 * warned of with their line. */
struct logger_section {
    struct zv_config_entry *file;
    struct zv_config_entry *host;
    struct zv_config_entry *listener;
};

/* "Listener on" in [LOGGER]: every line names the listener it came through. */
static int logger_with_listener;

static struct logger_section logger_section_read(struct zv_config_section *s, const char *file,
                                                 int with_host)
{
    struct logger_section out = { NULL, NULL, NULL };
    struct zv_list *curr;
    zv_list_foreach(curr, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        if (strcasecmp(e->key, "File") == 0) {
            if (!out.file) {
                out.file = e;
            }
        }
        else if (with_host && strcasecmp(e->key, "Host") == 0) {
            if (!out.host) {
                out.host = e;
            }
        }
        else if (!with_host && strcasecmp(e->key, "Listener") == 0) {
            if (!out.listener) {
                out.listener = e;
            }
        }
        else {
            zv_config_report_unknown_key(logger_api->print, file, s, e);
        }
    }
    return out;
}

/* The File of a section, or NULL after the error. */
static const char *logger_path(const char *file, struct zv_config_section *s,
                               struct zv_config_entry *e)
{
    if (!e) {
        logger_conf_error(file, s->line, std::string("section [") + s->name +
                          "] needs a File");
        return NULL;
    }
    if (e->val[0] != '/') {
        logger_conf_error(file, e->line, std::string("File ") + e->val +
                          ": an absolute path is required");
        return NULL;
    }
    return e->val;
}

static const struct host *logger_find_host(const char *name)
{
    struct zv_list *h, *a;
    zv_list_foreach(h, &logger_api->config->hosts) {
        struct host *host = zv_list_entry(h, struct host, _head);
        zv_list_foreach(a, &host->server_names) {
            struct host_alias *alias = zv_list_entry(a, struct host_alias, _head);
            if (strcasecmp(alias->name, name) == 0) {
                return host;
            }
        }
    }
    return NULL;
}

static void logger_reopen_signal(int signo)
{
    uint64_t one = 1;
    logger_reopen_asked.store(1);
    if (logger_wake_fd >= 0) {
        ssize_t n = write(logger_wake_fd, &one, sizeof(one));
        (void) n;
    }
}

extern "C" int _zvp_init(struct plugin_api **api, char *confdir)
{
    logger_api = *api;
    logger_report = logger_api->print;

    size_t dirlen = strlen(confdir);
    std::string file = std::string(confdir) +
                       ((dirlen > 0 && confdir[dirlen - 1] == '/') ? "" : "/") + "logger.conf";
    struct zv_config *conf = logger_api->config_create(file.c_str());
    if (!conf) {
        signal(SIGUSR1, SIG_IGN);
        logger_api->print(ZV_INFO, "Logger: no %s, no access log", file.c_str());
        return -1;
    }
    logger_conf_errors = 0;
    struct zv_list *curr;
    zv_list_foreach(curr, &conf->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (strcasecmp(s->name, "LOGGER") == 0) {
            struct logger_section keys = logger_section_read(s, file.c_str(), 0);
            const char *path = logger_path(file.c_str(), s, keys.file);
            if (keys.listener) {
                if (strcasecmp(keys.listener->val, "on") == 0) {
                    logger_with_listener = 1;
                }
                else if (strcasecmp(keys.listener->val, "off") != 0) {
                    logger_conf_error(file.c_str(), keys.listener->line, std::string("Listener ") +
                                      keys.listener->val + ": allowed values are on and off");
                }
            }
            if (path && logger_common < 0) {
                logger_common = logger_file_index(path);
            }
            else if (path) {
                logger_api->print(ZV_WARN, "File %s, line %i: section [LOGGER] again is "
                                  "ignored: only the first one is read", file.c_str(), s->line);
            }
        }
        else if (strcasecmp(s->name, "HOST") == 0) {
            struct logger_section keys = logger_section_read(s, file.c_str(), 1);
            const char *path = logger_path(file.c_str(), s, keys.file);
            const struct host *host = keys.host ? logger_find_host(keys.host->val) : NULL;
            if (!keys.host) {
                logger_conf_error(file.c_str(), s->line, "section [HOST] needs a Host");
            }
            else if (!host) {
                logger_conf_error(file.c_str(), keys.host->line, std::string("Host ") +
                                  keys.host->val + ": allowed values are a Servername of a "
                                  "virtual host");
            }
            if (host && path) {
                logger_host_files.push_back({ host, logger_file_index(path) });
            }
        }
        else {
            zv_config_report_unknown_section(logger_api->print, file.c_str(), s);
        }
    }
    logger_api->config_free(conf);
    if (logger_conf_errors > 0) {
        logger_fatal(file + " has errors");
    }

    if (logger_files.empty()) {
        /* nothing to log: stay out of every request; a rotation's SIGUSR1
         * must not end the server all the same */
        signal(SIGUSR1, SIG_IGN);
        logger_api->print(ZV_INFO, "Logger: no File in %s, no access log", file.c_str());
        return -1;
    }
    /* an unwritable file is reported here and costs only its lines */
    logger_files_open(logger_files);

    logger_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (logger_wake_fd < 0) {
        logger_fatal(std::string("eventfd: ") + strerror(errno));
    }
    /* SIGUSR1 goes to the writer thread alone: every thread started from
     * here inherits the block, the writer lifts it for itself. */
    struct sigaction act = {};
    act.sa_handler = logger_reopen_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    sigaction(SIGUSR1, &act, NULL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    logger_api->print(ZV_INFO, "Logger: access log to %zu file(s)", logger_files.size());
    return 0;
}

/* ------------------------------------------------------- writer thread */

static void logger_flush_all(void)
{
    pthread_mutex_lock(&logger_workers_lock);
    std::vector<struct logger_worker *> workers = logger_workers;
    pthread_mutex_unlock(&logger_workers_lock);
    for (struct logger_worker *w : workers) {
        logger_worker_flush(w, logger_files);
    }
}

static void *logger_writer_loop(void *arg)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    logger_api->worker_rename("zorval: logger");

    struct pollfd pfd = { logger_wake_fd, POLLIN, 0 };
    while (!logger_stop_asked.load()) {
        int n = poll(&pfd, 1, LOGGER_FLUSH_MS);
        if (n > 0) {
            uint64_t count;
            ssize_t r = read(logger_wake_fd, &count, sizeof(count));
            (void) r;
        }
        logger_flush_all();
        if (logger_reopen_asked.exchange(0)) {
            logger_files_reopen(logger_files);
            logger_api->print(ZV_INFO, "Logger: access-log files reopened");
        }
    }
    return NULL;
}

static void logger_writer_start(void)
{
    /* started by the first worker: after the server went to the
     * background, which keeps no thread but the forking one */
    if (pthread_create(&logger_writer, NULL, logger_writer_loop, NULL) == 0) {
        logger_writer_running = 1;
    }
    else {
        logger_api->print(ZV_ERR, "Logger: cannot start the writer thread; no access log");
    }
}

static void logger_wake(void)
{
    uint64_t one = 1;
    ssize_t n = write(logger_wake_fd, &one, sizeof(one));
    (void) n;
}

extern "C" int _zvp_core_prctx(struct server_config *config)
{
    (void) config;
    struct zv_list *curr;
    zv_list_foreach(curr, logger_api->plugins) {
        struct plugin *p = zv_list_entry(curr, struct plugin, _head);
        if (p->shortname == _plugin_info.shortname) {
            logger_plugin = p;
        }
    }
    return 0;
}

extern "C" int _zvp_core_thctx(void)
{
    if (logger_self) {
        return 0;
    }
    auto *t = new (std::nothrow) logger_thread();
    struct logger_worker *w = t ? logger_worker_create(logger_files.size()) : NULL;
    if (!w) {
        delete t;
        logger_api->print(ZV_ERR, "Logger: out of memory; this worker logs nothing");
        return 0;
    }
    t->buffers = w;
    t->time_second = 0;
    pthread_mutex_lock(&logger_workers_lock);
    logger_workers.push_back(w);
    pthread_mutex_unlock(&logger_workers_lock);
    logger_self = t;
    pthread_once(&logger_writer_once, logger_writer_start);
    return 0;
}

extern "C" int _zvp_exit(void)
{
    if (logger_writer_running) {
        logger_stop_asked.store(1);
        logger_wake();
        pthread_join(logger_writer, NULL);
        logger_writer_running = 0;
    }
    /* what the workers added since the writer's last round */
    logger_flush_all();
    logger_files_close(logger_files);
    return 0;
}

/* ------------------------------------------------------- requests */

static long long logger_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The connection's record, made on first use when `create`; NULL for a
 * descriptor that is no client connection, or out of memory. */
static struct logger_conn *logger_conn_get(int fd, int create)
{
    if (!logger_self || fd < 0) {
        return NULL;
    }
    auto *c = (struct logger_conn *) logger_api->conn_ctx_get(fd, logger_plugin);
    if (c || !create) {
        return c;
    }
    c = (struct logger_conn *) logger_api->mem_alloc_z(sizeof(struct logger_conn));
    if (c && logger_api->conn_ctx_set(fd, logger_plugin, c) != 0) {
        logger_api->mem_free(c);
        c = NULL;
    }
    return c;
}

static void logger_peer(int socket, char *out, size_t size)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    strcpy(out, "-");
    if (logger_api->socket_peer(socket, &ss, &len) != 0) {
        return;
    }
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &((struct sockaddr_in *) &ss)->sin_addr, out, size);
    }
    else if (ss.ss_family == AF_INET6) {
        struct in6_addr *a = &((struct sockaddr_in6 *) &ss)->sin6_addr;
        /* IPv4 clients of a dual-stack socket in their usual form */
        if (IN6_IS_ADDR_V4MAPPED(a)) {
            inet_ntop(AF_INET, &a->s6_addr[12], out, size);
        }
        else {
            inet_ntop(AF_INET6, a, out, size);
        }
    }
}

/* A header's value, looked up without marking its line as taken (the
 * core's lookup hands each line out once, and other plug-ins may have
 * asked for it already). The name includes its colon. */
static struct logger_text logger_header(struct session_request *sr, const char *name, size_t n)
{
    for (int i = 0; i < sr->headers_toc.length; i++) {
        struct header_toc_row *row = &sr->headers_toc.rows[i];
        if (row->end - row->init >= (long) n && strncasecmp(row->init, name, n) == 0) {
            const char *v = row->init + n;
            const char *end = row->end;
            while (v < end && (*v == ' ' || *v == '\t')) {
                v++;
            }
            return { v, (size_t) (end - v) };
        }
    }
    return { NULL, 0 };
}

static int logger_status(const struct response_headers *sh)
{
    if (sh->status == ZV_CUSTOM_STATUS) {
        /* "HTTP/1.1 429 Too Many Requests\r\n" */
        const char *sp = sh->custom_status.data
                             ? (const char *) memchr(sh->custom_status.data, ' ',
                                                     sh->custom_status.len)
                             : NULL;
        return sp ? atoi(sp + 1) : 0;
    }
    return sh->status;
}

static int logger_file_of(const struct session_request *sr)
{
    for (const auto &hf : logger_host_files) {
        if (hf.first == sr->host_conf) {
            return hf.second;
        }
    }
    return logger_common;
}

extern "C" int _zvp_event_read(int socket)
{
    struct logger_conn *c = logger_conn_get(socket, 0);
    if (c && c->start_ns == 0) {
        c->start_ns = logger_now_ns();
    }
    return ZV_PLUGIN_RET_EVENT_NEXT;
}

extern "C" int _zvp_stage_10(int socket, struct sched_connection *conx)
{
    if (!logger_self) {
        _zvp_core_thctx();
    }
    logger_conn_get(socket, 1);
    return ZV_PLUGIN_RET_CONTINUE;
}

/* The connection is gone: its record with it. */
extern "C" int _zvp_stage_50(int socket)
{
    struct logger_conn *c = logger_conn_get(socket, 0);
    if (c) {
        logger_api->conn_ctx_set(socket, logger_plugin, NULL);
        logger_api->mem_free(c);
    }
    return ZV_PLUGIN_RET_DECLINED;
}

extern "C" int _zvp_stage_20(struct client_session *cs, struct session_request *sr)
{
    struct logger_conn *c = logger_conn_get(cs->socket, 1);
    if (c && c->start_ns == 0) {
        c->start_ns = logger_now_ns();
    }
    return ZV_PLUGIN_RET_DECLINED;
}

extern "C" int _zvp_stage_40(struct client_session *cs, struct session_request *sr)
{
    int file = logger_file_of(sr);
    struct logger_conn *c = logger_conn_get(cs->socket, file >= 0);
    if (file < 0 || !c) {
        if (c) {
            c->start_ns = 0;
        }
        return ZV_PLUGIN_RET_CONTINUE;
    }
    long long now_ns = logger_now_ns();
    long long usec = c->start_ns ? (now_ns - c->start_ns) / 1000 : 0;
    c->start_ns = 0;
    if (c->client[0] == '\0') {
        logger_peer(cs->socket, c->client, sizeof(c->client));
    }

    time_t now = logger_api->time_now_unix();
    if (now != logger_self->time_second) {
        logger_time_text(now, logger_self->time_text);
        logger_self->time_second = now;
    }

    struct logger_entry e = {};
    e.client = c->client;
    e.time = logger_self->time_text;

    /* only a user whose login was checked: anyone can send a header */
    e.user = { sr->auth_user, strlen(sr->auth_user) };

    if (sr->body.data && sr->body.len > 0) {
        const char *line = sr->body.data;
        const char *end = (const char *) memchr(line, '\n', sr->body.len);
        size_t n = end ? (size_t) (end - line) : sr->body.len;
        if (n > 0 && line[n - 1] == '\r') {
            n--;
        }
        e.request = { line, n };
    }

    const struct response_headers *sh = &sr->headers;
    e.status = logger_status(sh);
    if (sr->method == ZV_HTTP_METHOD_HEAD || e.status == 304 || e.status == 204) {
        e.bytes = 0;
    }
    else if (sh->content_length >= 0) {
        /* an answer cut short sent only part of its body */
        long left = sr->bytes_to_send > 0 ? sr->bytes_to_send : 0;
        e.bytes = sh->content_length > left ? sh->content_length - left : 0;
    }
    else {
        e.bytes = -1;
    }
    e.referer = logger_header(sr, "Referer:", 8);
    e.agent = logger_header(sr, "User-Agent:", 11);
    e.usec = usec;
    char where[24];
    const struct zv_listener *l =
        logger_with_listener && logger_api->listener_of ? logger_api->listener_of(cs->socket) : NULL;
    if (l) {
        /* a plain request sent to a TLS listener came in the clear */
        int n = snprintf(where, sizeof(where), "%s:%d",
                         logger_api->listener_secure(cs->socket) ? "https" : "http", l->port);
        e.listener = { where, n > 0 ? (size_t) n : 0 };
    }

    char line[LOGGER_LINE_MAX];
    size_t len = logger_format_line(line, &e);
    if (logger_worker_append(logger_self->buffers, (size_t) file, line, len) == 1) {
        logger_wake();
    }
    return ZV_PLUGIN_RET_CONTINUE;
}
