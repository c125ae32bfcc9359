/* zv_plugin: loading of the shared-object plug-ins, their registry, the
 * table of core operations handed to every plug-in (plugin_api), the
 * request stages and the per-socket plug-in events.
 *
 * Everything a plug-in needs to build against the server is declared here:
 * the information record it exports, the names of its entry points, the
 * hook bits, the stage and event codes and the API table layout. */
#ifndef ZV_PLUGIN_H
#define ZV_PLUGIN_H

#include <cstddef>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "zv_list.h"
#include "zv_memory.h"

struct server_config;
struct client_session;
struct session_request;
struct sched_list_node;
struct sched_connection;
struct epoll_state;
struct zv_iov;
struct file_info;
struct mimetype;
struct rb_node;
struct zv_listener;
struct rb_root;
struct zv_config;
struct zv_config_section;
struct headers_toc;
struct host;

/* Hook bits of plugin_info.hooks. */
#define ZV_HOOK_STAGE_10    0x04    /* new connection */
#define ZV_HOOK_STAGE_20    0x08    /* request parsed */
#define ZV_HOOK_STAGE_30    0x10    /* request handler */
#define ZV_HOOK_STAGE_40    0x20    /* request finished */
#define ZV_HOOK_STAGE_50    0x40    /* connection closed */
#define ZV_HOOK_NETWORK_IO  0x80    /* transport layer: the ten network operations */

/* Stage hook results. */
#define ZV_PLUGIN_RET_DECLINED          -1     /* not mine: ask the next plug-in */
#define ZV_PLUGIN_RET_CONTINUE          100    /* the plug-in goes on later */
#define ZV_PLUGIN_RET_DONE              200    /* the plug-in answered completely */
#define ZV_PLUGIN_RET_CLOSE_CONNECTION  300    /* close the connection */

/* Event hook results: the only values an event hook may return. */
#define ZV_PLUGIN_RET_EVENT_NEXT     -300   /* not mine: ask the next plug-in */
#define ZV_PLUGIN_RET_EVENT_OWNED    -400   /* handled; the core does nothing more */
#define ZV_PLUGIN_RET_EVENT_CLOSE    -500   /* the core closes the connection */
#define ZV_PLUGIN_RET_EVENT_DEFAULT  -600   /* the core goes on as usual */

/* Exported symbol names. */
#define ZV_PLUGIN_INFO_SYMBOL "_plugin_info"

/* The data symbol `_plugin_info` every plug-in exports: four pointer-sized
 * fields. */
struct plugin_info {
    const char *shortname;
    const char *name;
    const char *version;
    int hooks;                      /* ZV_HOOK_* bits */
};
static_assert(sizeof(struct plugin_info) == 4 * sizeof(void *), "plugin_info layout");

/* The transport layer's operations, in the slot order the socket layer
 * calls them by. Results follow the system calls: byte counts or a
 * descriptor, -1 with errno on failure. */
struct plugin_network_io {
    int (*accept) (int server_fd);                      /* connected, non-blocking fd */
    int (*read) (int socket_fd, void *buf, int count);
    int (*write) (int socket_fd, const void *buf, size_t count);
    int (*writev) (int socket_fd, struct zv_iov *iov);
    int (*close) (int socket_fd);
    int (*connect) (char *host, int port);              /* connected fd, blocking */
    int (*send_file) (int socket_fd, int file_fd, off_t *file_offset, size_t file_count);
    int (*create_socket) (int domain, int type, int protocol);
    int (*bind) (int socket_fd, const struct sockaddr *addr, socklen_t addrlen, int backlog);
    int (*server) (int port, char *listen_addr, int reuse_port);   /* listening fd or < 0 */

    /* The slots below may be missing (NULL): the core then does without. */

    /* What the client socket must be watched for while the core waits for
     * `asked` (ZV_NET_WANT_* bits, 0 when it waits for nothing): a
     * transport that holds output of its own adds ZV_NET_WANT_WRITE, one
     * that must hear from the peer before it can go on with a write
     * answers ZV_NET_WANT_READ for it. Asked again after every event, and
     * with 0 to learn whether output is held. Missing: what was asked. */
    int (*want) (int socket_fd, int asked);
    /* Sends output the transport holds for the socket (what it accepted
     * from a write but the socket did not take): 0 none left, 1 some left
     * (the socket would block), -1 the connection is broken. Missing: the
     * transport holds nothing. */
    int (*flush) (int socket_fd);
    /* writev, when more bytes of the same answer follow at once (a body
     * after its header block): the transport may hold a partial segment
     * for them (MSG_MORE). Missing: the core corks the socket around them. */
    int (*writev_more) (int socket_fd, struct zv_iov *iov);
};
static_assert(sizeof(struct plugin_network_io) == 13 * sizeof(void *), "net_io layout");

/* What a transport needs of the event loop (the `want` slot). */
#define ZV_NET_WANT_READ    1
#define ZV_NET_WANT_WRITE   2

/* The operations every transport has; the later ones are optional. */
#define ZV_NET_IO_REQUIRED  10

struct plugin_api;

/* One loaded plug-in. */
struct plugin {
    const char *shortname;
    const char *name;
    const char *version;
    char *path;                     /* copy of the "Load" value */
    void *handle;                   /* dlopen handle */
    int hooks;

    int (*init) (struct plugin_api **api, char *confdir);   /* < 0 refuses the plug-in */
    int (*exit) (void);

    int (*core_prctx) (struct server_config *config);
    int (*core_thctx) (void);

    int (*stage_10) (int socket, struct sched_connection *conx);
    int (*stage_20) (struct client_session *cs, struct session_request *sr);
    int (*stage_30) (struct plugin *p, struct client_session *cs, struct session_request *sr);
    int (*stage_40) (struct client_session *cs, struct session_request *sr);
    int (*stage_50) (int socket);

    struct plugin_network_io net_io;

    int (*event_read) (int socket);
    int (*event_write) (int socket);
    int (*event_error) (int socket);
    int (*event_close) (int socket);
    int (*event_timeout) (int socket);

    pthread_key_t *data;            /* the plug-in's `_zvp_data` key, or null */
    struct zv_list _head;           /* link in config->plugins */

    int ctx_id;                     /* its place in every connection's plug-in contexts */
};

/* A socket a plug-in put into its worker's event loop. */
struct plugin_event {
    int fd;
    struct plugin *handler;
    struct zv_list _head;
    void *ctx;                      /* the handler's context for fd (conn_ctx_set) */
};

/* The table of core operations, identical for every plug-in. The slot
 * order is a binary interface: plug-ins call by position. */
struct plugin_api {
    /* socket layer */
    int (*socket_set_cork_flag) (int fd, int state);
    int (*socket_reset) (int fd);
    int (*socket_set_tcp_fastopen) (int fd);
    int (*socket_set_tcp_nodelay) (int fd);
    int (*socket_set_tcp_reuseport) (int fd);
    int (*socket_connect) (char *host, int port);
    int (*socket_set_nonblocking) (int fd);
    int (*socket_create) (void);
    int (*socket_close) (int fd);
    int (*socket_sendv) (int fd, struct zv_iov *iov);
    int (*socket_send) (int fd, const void *buf, size_t count);
    int (*socket_read) (int fd, void *buf, int count);
    int (*socket_send_file) (int fd, int file_fd, off_t *file_offset, size_t file_count);
    int (*socket_ip_str) (int fd, char **buf, int size, unsigned long *len);

    /* data */
    struct server_config *config;
    struct zv_list *plugins;
    struct sched_list_node *sched_list;

    /* output and request helpers */
    void (*print) (int level, const char *fmt, ...);
    int (*http_request_end) (int fd);
    int (*http_request_error) (int http_status, struct client_session *cs,
                               struct session_request *sr);

    /* memory */
    void *(*mem_alloc) (size_t size);
    void *(*mem_alloc_z) (size_t size);
    void *(*mem_realloc) (void *ptr, size_t size);
    void (*mem_free) (void *ptr);
    void (*ptr_t_set) (zv_ptr_t *p, char *str);
    void (*ptr_t_print) (zv_ptr_t p);
    char *(*ptr_t_to_buf) (zv_ptr_t p);

    /* strings */
    int (*string_itop) (int value, zv_ptr_t *out);
    int (*string_search) (const char *haystack, const char *needle, int mode);
    int (*string_search_n) (const char *haystack, const char *needle, int mode, int len);
    char *(*string_build) (char **buf, unsigned long *len, const char *fmt, ...);
    char *(*string_dup) (const char *s);
    char *(*string_copy_substr) (const char *s, int pos_init, int pos_end);
    struct zv_list *(*string_split_line) (const char *line);
    void (*string_split_free) (struct zv_list *list);

    /* files and headers */
    char *(*file_to_buffer) (const char *path);
    int (*file_get_info) (const char *path, struct file_info *f_info);
    int (*header_send) (int fd, struct client_session *cs, struct session_request *sr);
    zv_ptr_t (*header_get) (struct headers_toc *toc, const char *key, int key_len);
    int (*header_add) (struct session_request *sr, char *row, int len);
    void (*header_set_http_status) (struct session_request *sr, int status);

    /* I/O vectors */
    struct zv_iov *(*iov_create) (int n, int offset);
    int (*iov_realloc) (struct zv_iov *iov, int new_size);
    void (*iov_free) (struct zv_iov *iov);
    void (*iov_free_marked) (struct zv_iov *iov);
    int (*iov_add_entry) (struct zv_iov *iov, char *buf, int len, zv_ptr_t sep, int free);
    int (*iov_set_entry) (struct zv_iov *iov, char *buf, int len, int free, int idx);
    ssize_t (*iov_send) (int fd, struct zv_iov *iov);
    void (*iov_print) (struct zv_iov *iov);

    void *(*plugin_load_symbol) (void *handle, const char *symbol);

    /* event loop */
    void (*epoll_init) (int server_fd, int efd, int max_events);
    int (*epoll_create) (void);
    int (*epoll_add) (int efd, int fd, int mode, unsigned int behavior);
    int (*epoll_del) (int efd, int fd);
    int (*epoll_change_mode) (int efd, int fd, int mode, unsigned int behavior);
    struct epoll_state *(*epoll_state_get) (int fd);

    struct mimetype *(*mimetype_lookup) (const char *name);

    /* red-black tree */
    void (*rb_insert_color) (struct rb_node *node, struct rb_root *root);
    void (*rb_erase) (struct rb_node *node, struct rb_root *root);
    void (*rb_link_node) (struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link);

    /* configuration files */
    struct zv_config *(*config_create) (const char *path);
    void (*config_free) (struct zv_config *conf);
    struct zv_config_section *(*config_section_get) (struct zv_config *conf, const char *name);
    void *(*config_section_getval) (struct zv_config_section *section, const char *key, int mode);

    /* scheduler */
    int (*sched_remove_client) (int fd);
    struct sched_connection *(*sched_get_connection) (struct sched_list_node *sched, int fd);
    struct sched_list_node *(*sched_get_thread_conf) (void);

    /* threads */
    pthread_t (*worker_spawn) (void *(*func) (void *), void *arg);
    int (*worker_rename) (const char *name);

    /* plug-in events */
    int (*event_add) (int fd, int mode, struct plugin *handler, unsigned int behavior);
    int (*event_del) (int fd);
    struct plugin_event *(*event_get) (int fd);
    int (*event_socket_change_mode) (int fd, int mode, unsigned int behavior);

    /* time */
    time_t (*time_now_unix) (void);
    int (*time_to_gmt) (char **data, time_t date);
    zv_ptr_t *(*time_now_human) (void);

    void (*stacktrace) (void);

    /* kernel */
    int (*kernel_version) (void);
    int (*kernel_features_print) (char *buffer, int size);

    /* Slots added after the first 79; new ones go at the end. */

    /* 0 when the file at `path` may be served or run for `host`: opened
     * beneath its document root and, with links switched off, reached
     * through no symbolic link; -1 with errno (ELOOP a link on the way,
     * EXDEV leaving the root, others from the system) when not. */
    int (*open_check) (struct host *host, const char *path);

    /* The server's default page for an answer of its own: sets *page to a
     * new page (released with mem_free) in the layout of the server's
     * error pages, the message written as text, and returns its length;
     * -1 on allocation failure. */
    long (*default_page) (char **page, const char *title, zv_ptr_t message,
                          const char *signature);

    /* The listener a client connection came through (address, port,
     * scheme, transport), or NULL for a descriptor that is no accepted
     * client. */
    const struct zv_listener *(*listener_of) (int fd);
    /* 1 when the client's connection is encrypted, else 0. */
    int (*listener_secure) (int fd);
    /* For a TLS transport: the client of fd spoke plain HTTP, and its
     * connection is carried in the clear from now on; the server answers
     * it only with a redirect to https or an error page. 0 or -1. */
    int (*listener_mark_clear) (int fd);
    /* The client's address of a connection, called on its worker: the one
     * the PROXY header named behind a load balancer ("ProxyProtocol on"),
     * else the socket's peer. 0, or -1 with errno. */
    int (*socket_peer) (int fd, struct sockaddr_storage *ss, socklen_t *len);

    /* The answer of a request, through the writer of its protocol (see
     * zv_output.h for the order of the calls and their results): the head
     * from sr->headers and the rows of header_add, body pieces from memory
     * and from files, the end. A plug-in that answers through these never
     * writes to the client socket itself. */
    long (*out_head) (struct client_session *cs, struct session_request *sr);
    long (*out_mem) (struct client_session *cs, struct session_request *sr,
                     const void *data, size_t len);
    long (*out_file) (struct client_session *cs, struct session_request *sr,
                      int fd, off_t *offset, size_t len);
    int (*out_end) (struct client_session *cs, struct session_request *sr);

    /* A plug-in's own context for a descriptor of the calling worker,
     * kept in the core's record of it: a client connection (every plug-in
     * has a place of its own in each), or a descriptor the plug-in put
     * into the event loop itself (event_add; its handler only). A client
     * connection's contexts start NULL and are dropped after stage 50,
     * where the plug-in releases what it keeps there. get: the context or
     * NULL; set: 0, or -1 when fd is neither (nothing kept). */
    void *(*conn_ctx_get) (int fd, struct plugin *p);
    int (*conn_ctx_set) (int fd, struct plugin *p, void *ctx);
    /* As event_del, for a descriptor the plug-in closes next and holds the
     * only copy of (close-on-exec, never duplicated): the record goes, and
     * the close takes it out of the event loop without a system call of
     * its own. 0, or -1 for a descriptor no plug-in registered here. */
    int (*event_forget) (int fd);
    /* For a TLS transport: the client of fd agreed on HTTP/2 (ALPN h2);
     * the server speaks HTTP/2 on it from its next bytes on. 0 or -1. */
    int (*listener_set_h2) (int fd);
    /* 1 when the listener of the client fd offers HTTP/2, else 0. */
    int (*listener_h2) (int fd);
    /* The descriptor of the network connection that carries fd: for an
     * HTTP/2 stream its client connection (for the local address), else
     * fd itself. */
    int (*socket_conn) (int fd);
};
static_assert(sizeof(struct plugin_api) == 95 * sizeof(void *), "plugin_api: 95 slots");
static_assert(offsetof(struct plugin_api, socket_ip_str) == 13 * sizeof(void *), "slot 14");
static_assert(offsetof(struct plugin_api, config) == 14 * sizeof(void *), "slot 15");
static_assert(offsetof(struct plugin_api, mem_alloc) == 20 * sizeof(void *), "slot 21");
static_assert(offsetof(struct plugin_api, plugin_load_symbol) == 49 * sizeof(void *), "slot 50");
static_assert(offsetof(struct plugin_api, sched_remove_client) == 64 * sizeof(void *), "slot 65");
static_assert(offsetof(struct plugin_api, kernel_features_print) == 78 * sizeof(void *), "slot 79");
static_assert(offsetof(struct plugin_api, open_check) == 79 * sizeof(void *), "slot 80");
static_assert(offsetof(struct plugin_api, default_page) == 80 * sizeof(void *), "slot 81");
static_assert(offsetof(struct plugin_api, listener_of) == 81 * sizeof(void *), "slot 82");
static_assert(offsetof(struct plugin_api, listener_mark_clear) == 83 * sizeof(void *), "slot 84");
static_assert(offsetof(struct plugin_api, socket_peer) == 84 * sizeof(void *), "slot 85");
static_assert(offsetof(struct plugin_api, out_head) == 85 * sizeof(void *), "slot 86");
static_assert(offsetof(struct plugin_api, out_mem) == 86 * sizeof(void *), "slot 87");
static_assert(offsetof(struct plugin_api, out_file) == 87 * sizeof(void *), "slot 88");
static_assert(offsetof(struct plugin_api, out_end) == 88 * sizeof(void *), "slot 89");
static_assert(offsetof(struct plugin_api, conn_ctx_get) == 89 * sizeof(void *), "slot 90");
static_assert(offsetof(struct plugin_api, conn_ctx_set) == 90 * sizeof(void *), "slot 91");
static_assert(offsetof(struct plugin_api, event_forget) == 91 * sizeof(void *), "slot 92");
static_assert(offsetof(struct plugin_api, listener_set_h2) == 92 * sizeof(void *), "slot 93");
static_assert(offsetof(struct plugin_api, socket_conn) == 94 * sizeof(void *), "slot 95");

/* Entry points a plug-in may export (C linkage, resolved by name). Only
 * _plugin_info, _zvp_init and _zvp_exit are required. */
extern "C" {
int _zvp_init(struct plugin_api **api, char *confdir);
int _zvp_exit(void);
int _zvp_core_prctx(struct server_config *config);
int _zvp_core_thctx(void);

int _zvp_stage_10(int socket, struct sched_connection *conx);
int _zvp_stage_20(struct client_session *cs, struct session_request *sr);
int _zvp_stage_30(struct plugin *p, struct client_session *cs, struct session_request *sr);
int _zvp_stage_40(struct client_session *cs, struct session_request *sr);
int _zvp_stage_50(int socket);

int _zvp_event_read(int socket);
int _zvp_event_write(int socket);
int _zvp_event_error(int socket);
int _zvp_event_close(int socket);
int _zvp_event_timeout(int socket);

int _zvp_network_io_accept(int server_fd);
int _zvp_network_io_read(int socket_fd, void *buf, int count);
int _zvp_network_io_write(int socket_fd, const void *buf, size_t count);
int _zvp_network_io_writev(int socket_fd, struct zv_iov *iov);
int _zvp_network_io_close(int socket_fd);
int _zvp_network_io_connect(char *host, int port);
int _zvp_network_io_send_file(int socket_fd, int file_fd, off_t *file_offset, size_t file_count);
int _zvp_network_io_create_socket(int domain, int type, int protocol);
int _zvp_network_io_bind(int socket_fd, const struct sockaddr *addr, socklen_t addrlen, int backlog);
int _zvp_network_io_server(int port, char *listen_addr, int reuse_port);
int _zvp_network_io_want(int socket_fd, int asked);
int _zvp_network_io_flush(int socket_fd);
int _zvp_network_io_writev_more(int socket_fd, struct zv_iov *iov);
}

/* Registry and API (core side). */
extern struct plugin_api *api;
extern struct plugin_network_io *plg_netiomap;

void zv_plugin_init(void);
/* Loads the plug-ins load file; ends the process with status 1 on a missing
 * load file, a Load line whose file does not exist, or when no transport
 * layer was registered. While the configuration is checked
 * (zv_config_checking) these are counted instead, and each plug-in's init
 * (its configuration reader) runs in a child process. */
void zv_plugin_read_config(void);
/* dlopen handle, or NULL after the warning "dlopen() %s". */
void *zv_plugin_load(const char *path);
/* Symbol address, or NULL when the plug-in does not export it. */
void *zv_plugin_load_symbol(void *handle, const char *symbol);
/* New record filled from the plug-in's symbols, or NULL without _plugin_info. */
struct plugin *zv_plugin_alloc(void *handle, const char *path);
/* p when registered, or NULL (record released) when a required field lacks. */
struct plugin *zv_plugin_register(struct plugin *p);
void zv_plugin_unregister(struct plugin *p);
void zv_plugin_free(struct plugin *p);
void zv_plugin_preworker_calls(void);
void zv_plugin_core_process(void);
void zv_plugin_core_thread(void);
void zv_plugin_exit_all(void);

/* Stages. Runs the plug-ins of the given stage bits (ZV_HOOK_STAGE_*) in load
 * order; -1 when no plug-in ended the stage early, else that plug-in's code
 * (300 at stages 10 and 20; 100, 200 or 300 at stage 30; 100 at stage 50). */
int zv_plugin_stage_run(unsigned int hook, unsigned int socket,
                        struct sched_connection *conx,
                        struct client_session *cs, struct session_request *sr);
/* 0, or -1 when the socket has no session or no request (or ending failed). */
int zv_plugin_http_request_end(int socket);
/* Adds a response header line (row without its line end); 0, or -1 out of
 * memory (logged; the line is left out). */
int zv_plugin_header_add(struct session_request *sr, char *row, int len);
time_t zv_plugin_time_now_unix(void);
zv_ptr_t *zv_plugin_time_now_human(void);

/* Events (worker threads only). */
void zv_plugin_event_init_list(void);
/* The epoll_ctl result (0 or -1), or -1 off a worker thread or out of
 * memory; the handler's record stays unless epoll refused fd for a reason
 * other than EEXIST. */
int zv_plugin_event_add(int fd, int mode, struct plugin *handler, unsigned int behavior);
/* 0, or -1 for fd <= 0 or an fd no plug-in registered on this thread. */
int zv_plugin_event_del(int fd);
/* As zv_plugin_event_del, but leaves the epoll set to the close that the
 * caller makes next. */
int zv_plugin_event_forget(int fd);
/* The record a plug-in registered for fd on this thread, or NULL. */
struct plugin_event *zv_plugin_event_get(int fd);
/* Places in each connection's table of plug-in contexts: one per plug-in
 * registered. */
int zv_plugin_ctx_count(void);
void *zv_plugin_conn_ctx_get(int fd, struct plugin *p);
int zv_plugin_conn_ctx_set(int fd, struct plugin *p, void *ctx);
/* -1 off a worker thread, else the result of zv_epoll_change_mode. */
int zv_plugin_event_socket_change_mode(int fd, int mode, unsigned int behavior);
/* The calling worker's record, or NULL on any other thread. */
struct sched_list_node *zv_plugin_sched_get_thread_conf(void);
/* -1 off a worker thread, else the result of zv_sched_remove_client. */
int zv_plugin_sched_remove_client(int fd);
/* Each returns an event code: -500 close, -400 owned, anything else lets
 * the core handle the event (-600 or 100 when no plug-in answered; -1 for
 * read and write of a descriptor the event loop does not know). */
int zv_plugin_event_read(int fd);
int zv_plugin_event_write(int fd);
int zv_plugin_event_error(int fd);
int zv_plugin_event_close(int fd);
int zv_plugin_event_timeout(int fd);
/* 0 for the four event codes, else -1 after "[%s] Not allowed return value %i". */
int zv_plugin_event_check_return(const char *hook, int ret);
void zv_plugin_event_bad_return(const char *hook, int ret);

#endif
