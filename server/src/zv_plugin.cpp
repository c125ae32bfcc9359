/* zv_plugin: loading and registry of the plug-ins, the API table handed to
 * each of them, the request stages and the per-socket plug-in events. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zv_clock.h"
#include "zv_config.h"
#include "zv_connection.h"
#include "zv_epoll.h"
#include "zv_file.h"
#include "zv_header.h"
#include "zv_http.h"
#include "zv_iov.h"
#include "zv_output.h"
#include "zv_kernel.h"
#include "zv_h2.h"
#include "zv_listener.h"
#include "zv_mimetype.h"
#include "zv_open.h"
#include "zv_vhost.h"
#include "zv_plugin.h"
#include "zv_rbtree.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_socket.h"
#include "zv_string.h"
#include "zv_utils.h"

// Loads the plug-ins named in the load file and then calls them for requests and socket events.
// Loading opens a shared object, looks up its hooks by fixed symbol names, runs its init and puts
// the record on config->plugins and on the lists of the stages it asked for. zv_plugin_init has to
// come first, as init is handed the API table and registering writes to the stage lists. Requests
// walk the stage lists. Events look for a record of the descriptor in the calling worker's own
// index and otherwise walk the whole plug-in list.
struct plugin_api *api = NULL;
// Points into the record of the chosen transport plug-in, not at a copy, so it is valid as long as
// that record. NULL means no transport has been chosen, which zv_plugin_read_config treats as a
// configuration error.
struct plugin_network_io *plg_netiomap = NULL;

/* One plug-in in the list of a stage. */
struct plugin_stagem {
    // Borrowed from the plug-in list: the node does not own the record.
    struct plugin *p;
    struct plugin_stagem *next;
};

/* The plug-ins of each stage, in load order. */
struct plugin_stagemap {
    // Each head is NULL until a plug-in asks for that stage. A plug-in that asks for several
    // stages has a separate node in each of their lists.
    struct plugin_stagem *stage_10;
    struct plugin_stagem *stage_20;
    struct plugin_stagem *stage_30;
    struct plugin_stagem *stage_40;
    struct plugin_stagem *stage_50;
};

// Allocated by zv_plugin_init and dereferenced without a test by zv_plugin_register and
// zv_plugin_stage_run, so both depend on that call having been made.
static struct plugin_stagemap *plg_stagemap = NULL;

/* Per worker: the sockets plug-ins put into its event loop. */
static pthread_key_t zv_plugin_event_k;

/* Plug-ins registered so far: each has its place, by the order it came,
 * in every connection's table of plug-in contexts. */
static int zv_plugin_ctx_slots = 0;

/* The worker's plug-in event records by descriptor, in front of its list
 * (which owns them): an event finds its handler in constant time. */
static thread_local struct plugin_event **zv_plugin_event_by_fd;
// Places in the array above. A descriptor at or past this length has no record, which is why
// lookups compare against it before they index.
static thread_local int zv_plugin_event_by_fd_len;
namespace {
// A static object whose constructor makes the key during static initialisation, so that it exists
// before a worker stores its list under it. The key has no destructor: the end of a thread does
// not free the list.
struct zv_plugin_key_init {
    zv_plugin_key_init() { pthread_key_create(&zv_plugin_event_k, NULL); }
} zv_plugin_key_created;
}

/* Out-of-line copies of the inline helpers whose addresses the table
 * hands out. */
static void *zv_plugin_mem_alloc(size_t size) { return zv_mem_malloc(size); }
static void *zv_plugin_mem_alloc_z(size_t size) { return zv_mem_malloc_z(size); }
static void *zv_plugin_mem_realloc(void *ptr, size_t size) { return zv_mem_realloc(ptr, size); }
static void zv_plugin_mem_free(void *ptr) { zv_mem_free(ptr); }
static int zv_plugin_iov_add_entry(struct zv_iov *iov, char *buf, int len, zv_ptr_t sep, int free)
{
    return zv_iov_add_entry(iov, buf, len, sep, free);
}
static void zv_plugin_rb_link_node(struct rb_node *node, struct rb_node *parent,
                                   struct rb_node **rb_link)
{
    rb_link_node(node, parent, rb_link);
}

// Builds the one table that plug-ins call the server through. It must run before a plug-in is
// loaded, as the address of api is passed to each init.
void zv_plugin_init(void)
{
    api = (struct plugin_api *) zv_mem_malloc_z(sizeof(struct plugin_api));
    plg_stagemap = (struct plugin_stagemap *) zv_mem_malloc_z(sizeof(struct plugin_stagemap));
    // Neither table can be done without, so running out of memory here ends the process.
    if (!api || !plg_stagemap) {
        exit(EXIT_FAILURE);
    }
    plg_netiomap = NULL;

    api->socket_set_cork_flag = zv_socket_set_cork_flag;
    api->socket_reset = zv_socket_reset;
    api->socket_set_tcp_fastopen = zv_socket_set_tcp_fastopen;
    api->socket_set_tcp_nodelay = zv_socket_set_tcp_nodelay;
    api->socket_set_tcp_reuseport = zv_socket_set_tcp_reuseport;
    api->socket_connect = zv_socket_connect;
    api->socket_set_nonblocking = zv_socket_set_nonblocking;
    api->socket_create = zv_socket_create;
    api->socket_close = zv_socket_close;
    api->socket_sendv = zv_socket_sendv;
    api->socket_send = zv_socket_send;
    api->socket_read = zv_socket_read;
    api->socket_send_file = zv_socket_send_file;
    api->socket_ip_str = zv_socket_ip_str;

    // The table takes the pointer as it stands now: a later assignment to the global config would
    // not show here. Without a configuration the plug-in list is NULL as well.
    api->config = config;
    api->plugins = config ? config->plugins : NULL;
    api->sched_list = sched_list;

    api->print = zv_print;
    api->http_request_end = zv_plugin_http_request_end;
    api->http_request_error = zv_request_error;

    api->mem_alloc = zv_plugin_mem_alloc;
    api->mem_alloc_z = zv_plugin_mem_alloc_z;
    api->mem_realloc = zv_plugin_mem_realloc;
    api->mem_free = zv_plugin_mem_free;
    api->ptr_t_set = zv_ptr_t_set;
    api->ptr_t_print = zv_ptr_t_print;
    api->ptr_t_to_buf = zv_ptr_t_to_buf;

    api->string_itop = zv_string_itop;
    api->string_search = zv_string_search;
    api->string_search_n = zv_string_search_n;
    api->string_build = zv_string_build;
    api->string_dup = zv_string_dup;
    api->string_copy_substr = zv_string_copy_substr;
    api->string_split_line = zv_string_split_line;
    api->string_split_free = zv_string_split_free;

    api->file_to_buffer = zv_file_to_buffer;
    api->file_get_info = zv_file_get_info;
    api->header_send = zv_header_send;
    api->header_get = zv_request_header_get;
    api->header_add = zv_plugin_header_add;
    api->header_set_http_status = zv_header_set_http_status;

    api->iov_create = zv_iov_create;
    api->iov_realloc = zv_iov_realloc;
    api->iov_free = zv_iov_free;
    api->iov_free_marked = zv_iov_free_marked;
    api->iov_add_entry = zv_plugin_iov_add_entry;
    api->iov_set_entry = zv_iov_set_entry;
    api->iov_send = zv_iov_send;
    api->iov_print = zv_iov_print;

    api->plugin_load_symbol = zv_plugin_load_symbol;

    api->epoll_init = zv_epoll_init;
    api->epoll_create = zv_epoll_create;
    api->epoll_add = zv_epoll_add;
    api->epoll_del = zv_epoll_del;
    api->epoll_change_mode = zv_epoll_change_mode;
    api->epoll_state_get = zv_epoll_state_get;

    api->mimetype_lookup = zv_mimetype_lookup;

    api->rb_insert_color = rb_insert_color;
    api->rb_erase = rb_erase;
    api->rb_link_node = zv_plugin_rb_link_node;

    api->config_create = zv_config_create;
    api->config_free = zv_config_free;
    api->config_section_get = zv_config_section_get;
    api->config_section_getval = zv_config_section_getval;

    // For the worker's own data the table offers variants that take just a descriptor or nothing.
    // They find the scheduler node of the calling thread, so a plug-in has to call them from the
    // worker that owns the socket.
    api->sched_remove_client = zv_plugin_sched_remove_client;
    api->sched_get_connection = zv_sched_get_connection;
    api->sched_get_thread_conf = zv_plugin_sched_get_thread_conf;

    api->worker_spawn = zv_utils_worker_spawn;
    api->worker_rename = zv_utils_worker_rename;

    api->event_add = zv_plugin_event_add;
    api->event_del = zv_plugin_event_del;
    api->event_get = zv_plugin_event_get;
    api->event_socket_change_mode = zv_plugin_event_socket_change_mode;

    api->time_now_unix = zv_plugin_time_now_unix;
    api->time_to_gmt = zv_utils_utime2gmt;
    api->time_now_human = zv_plugin_time_now_human;

    api->stacktrace = zv_utils_stacktrace;

    api->kernel_version = zv_kernel_version;
    api->kernel_features_print = zv_kernel_features_print;

    api->open_check = zv_vhost_open_check;
    api->default_page = zv_request_set_default_page;

    api->listener_of = zv_listener_of;
    api->listener_secure = zv_listener_secure;
    api->listener_mark_clear = zv_listener_mark_clear;
    api->socket_peer = zv_sched_peer;
    api->listener_set_h2 = zv_listener_mark_h2;
    api->listener_h2 = zv_listener_h2;
    api->socket_conn = zv_h2_conn_of;

    api->out_head = zv_out_head_call;
    api->out_mem = zv_out_mem_call;
    api->out_file = zv_out_file_call;
    api->out_end = zv_out_end_call;
    api->conn_ctx_get = zv_plugin_conn_ctx_get;
    api->conn_ctx_set = zv_plugin_conn_ctx_set;
    api->event_forget = zv_plugin_event_forget;
}

// Returns the library handle, or NULL once the reason is logged. Initialisers in the library
// already run inside dlopen, before its plug-in information is looked at.
void *zv_plugin_load(const char *path)
{
    // With lazy binding a function the library lacks is noticed at its first call and not here, so
    // a successful load does not prove that all its functions can be resolved.
    void *handle = dlopen(path, RTLD_LAZY);
    if (!handle) {
        zv_print(ZV_WARN, "dlopen() %s", dlerror());
    }
    return handle;
}

void *zv_plugin_load_symbol(void *handle, const char *symbol)
{
    // Clears an older error. Failure is judged by dlerror afterwards, since a symbol may have the
    // value NULL, and a leftover message would make a good lookup look failed. A missing symbol is
    // not logged because most hooks are optional.
    dlerror();
    void *s = dlsym(handle, symbol);
    if (dlerror() != NULL) {
        return NULL;
    }
    return s;
}

// Stores the looked-up address through a void pointer, as dlsym returns one type for functions and
// data alike. A symbol the library does not have leaves the field NULL.
#define ZV_PLUGIN_SYM(p, field, name) \
    *(void **) (&(p)->field) = zv_plugin_load_symbol((p)->handle, name)

// Makes the record of a loaded library but puts it on no list. On NULL the handle still belongs to
// the caller, which has to close it.
struct plugin *zv_plugin_alloc(void *handle, const char *path)
{
    auto *info = (struct plugin_info *) zv_plugin_load_symbol(handle, ZV_PLUGIN_INFO_SYMBOL);
    if (!info) {
        zv_print(ZV_WARN, "Plugin '%s' is not registering properly", path);
        return NULL;
    }

    auto *p = (struct plugin *) zv_mem_malloc_z(sizeof(struct plugin));
    if (!p) {
        return NULL;
    }
    // These strings stay inside the library and are valid until it is closed. The path is copied
    // instead, because the caller's text belongs to the load file's configuration, which
    // zv_plugin_read_config frees at its end.
    p->shortname = info->shortname;
    p->name = info->name;
    p->version = info->version;
    p->hooks = info->hooks;
    p->path = zv_string_dup(path);
    p->handle = handle;

    // From here on a NULL field means that the plug-in has no such hook. Code that calls the
    // optional ones tests for it; init and exit are demanded by zv_plugin_register.
    ZV_PLUGIN_SYM(p, init, "_zvp_init");
    ZV_PLUGIN_SYM(p, exit, "_zvp_exit");
    ZV_PLUGIN_SYM(p, core_prctx, "_zvp_core_prctx");
    ZV_PLUGIN_SYM(p, core_thctx, "_zvp_core_thctx");

    ZV_PLUGIN_SYM(p, stage_10, "_zvp_stage_10");
    ZV_PLUGIN_SYM(p, stage_20, "_zvp_stage_20");
    ZV_PLUGIN_SYM(p, stage_30, "_zvp_stage_30");
    ZV_PLUGIN_SYM(p, stage_40, "_zvp_stage_40");
    ZV_PLUGIN_SYM(p, stage_50, "_zvp_stage_50");

    ZV_PLUGIN_SYM(p, net_io.accept, "_zvp_network_io_accept");
    ZV_PLUGIN_SYM(p, net_io.read, "_zvp_network_io_read");
    ZV_PLUGIN_SYM(p, net_io.write, "_zvp_network_io_write");
    ZV_PLUGIN_SYM(p, net_io.writev, "_zvp_network_io_writev");
    ZV_PLUGIN_SYM(p, net_io.close, "_zvp_network_io_close");
    ZV_PLUGIN_SYM(p, net_io.connect, "_zvp_network_io_connect");
    ZV_PLUGIN_SYM(p, net_io.send_file, "_zvp_network_io_send_file");
    ZV_PLUGIN_SYM(p, net_io.create_socket, "_zvp_network_io_create_socket");
    ZV_PLUGIN_SYM(p, net_io.bind, "_zvp_network_io_bind");
    ZV_PLUGIN_SYM(p, net_io.server, "_zvp_network_io_server");
    ZV_PLUGIN_SYM(p, net_io.want, "_zvp_network_io_want");
    ZV_PLUGIN_SYM(p, net_io.flush, "_zvp_network_io_flush");
    ZV_PLUGIN_SYM(p, net_io.writev_more, "_zvp_network_io_writev_more");

    ZV_PLUGIN_SYM(p, event_read, "_zvp_event_read");
    ZV_PLUGIN_SYM(p, event_write, "_zvp_event_write");
    ZV_PLUGIN_SYM(p, event_error, "_zvp_event_error");
    ZV_PLUGIN_SYM(p, event_close, "_zvp_event_close");
    ZV_PLUGIN_SYM(p, event_timeout, "_zvp_event_timeout");

    // The address of a thread-specific key inside the library. zv_plugin_preworker_calls creates
    // the key itself.
    ZV_PLUGIN_SYM(p, data, "_zvp_data");
    return p;
}

// Frees the record and its copy of the path, the other strings being the library's. It unlinks
// nothing, so a record on the plug-in list has to be taken off first.
void zv_plugin_free(struct plugin *p)
{
    zv_mem_free(p->path);
    zv_mem_free(p);
}

// Appends at the tail, which keeps load order as calling order. stm points at the link to fill and
// not at a node: for an empty list that is the head itself, and with one node A present it becomes
// the next field of A, so neither case needs its own branch.
static void zv_plugin_register_stagemap_add(struct plugin_stagem **stm, struct plugin *p)
{
    auto *node = (struct plugin_stagem *) zv_mem_malloc_z(sizeof(struct plugin_stagem));
    if (!node) {
        exit(EXIT_FAILURE);
    }
    node->p = p;
    while (*stm) {
        stm = &(*stm)->next;
    }
    *stm = node;
}

/* The ten first transport operations are all needed once chosen. */
static int zv_plugin_net_io_complete(const struct plugin_network_io *io)
{
    // Reads the structure as an array of pointers, so the outcome depends on the order of its
    // members. An optional operation moved among the first ZV_NET_IO_REQUIRED would become
    // mandatory, and a required one placed after them would go unchecked.
    auto *slots = (void *const *) io;
    for (size_t i = 0; i < ZV_NET_IO_REQUIRED; i++) {
        if (!slots[i]) {
            return 0;
        }
    }
    return 1;
}

// Takes over the record in any case: it is either on the plug-in list afterwards or already freed,
// with NULL returned. A caller must not touch p after a NULL result.
struct plugin *zv_plugin_register(struct plugin *p)
{
    // A hooks mask of zero is refused too, as such a plug-in has asked to be called for nothing.
    if (!p->name || !p->version || !p->hooks || !p->init || !p->exit) {
        zv_plugin_free(p);
        return NULL;
    }

    // The transport is picked by an exact, case-sensitive match of the short name, and the plug-in
    // must also have declared the network hook. Should two match, the later one replaces the
    // earlier.
    if ((p->hooks & ZV_HOOK_NETWORK_IO) && config->transport_layer && p->shortname &&
        strcmp(config->transport_layer, p->shortname) == 0) {
        // An incomplete transport stays unchosen but is still registered for its other hooks. If
        // no other plug-in fits, plg_netiomap remains NULL and zv_plugin_read_config reports it.
        if (zv_plugin_net_io_complete(&p->net_io)) {
            config->transport_layer_plugin = p;
            plg_netiomap = &p->net_io;
        }
        else {
            zv_print(ZV_WARN, "TransportLayer '%s' lacks network operations",
                     p->shortname);
        }
    }

    zv_list_add(&p->_head, config->plugins);
    // Slots are handed out from 0 and not reused: the third plug-in registered gets 2 and the
    // count becomes 3. The number indexes the plugin_ctx table of a connection, so it must stay
    // the same for as long as connections exist.
    p->ctx_id = zv_plugin_ctx_slots++;

    // The mask alone decides the lists. A plug-in that sets a bit without having the function gets
    // a node all the same, and zv_plugin_stage_run steps over it.
    if (p->hooks & ZV_HOOK_STAGE_10) {
        zv_plugin_register_stagemap_add(&plg_stagemap->stage_10, p);
    }
    if (p->hooks & ZV_HOOK_STAGE_20) {
        zv_plugin_register_stagemap_add(&plg_stagemap->stage_20, p);
    }
    if (p->hooks & ZV_HOOK_STAGE_30) {
        zv_plugin_register_stagemap_add(&plg_stagemap->stage_30, p);
    }
    if (p->hooks & ZV_HOOK_STAGE_40) {
        zv_plugin_register_stagemap_add(&plg_stagemap->stage_40, p);
    }
    if (p->hooks & ZV_HOOK_STAGE_50) {
        zv_plugin_register_stagemap_add(&plg_stagemap->stage_50, p);
    }
    return p;
}

void zv_plugin_unregister(struct plugin *p)
{
    zv_list_del(&p->_head);
    zv_plugin_free(p);
}

/* While the configuration is checked: runs the plug-in's init, which
 * reads its own files, in a child process, so that a plug-in that ends the
 * process on a bad file stops neither the check nor the checks of the
 * plug-ins after it. An init that ends the process with a failure, or
 * reports errors, counts as a configuration error; one that only declines
 * (returns -1 with nothing reported) leaves the plug-in out, as start-up
 * does. Returns 0, the check having nothing to hand on. */
/* Exit status of the checking child whose plug-in declined to run. */
#define ZV_PLUGIN_CHECK_DECLINED 3

static int zv_plugin_check_init(struct plugin *p, char *confdir)
{
    if (!p->init) {
        return 0;
    }
    // The counters may already be above zero from earlier checks, so the child compares with these
    // values to find the errors its own init added.
    int before = zv_config_errors;
    int printed = zv_print_errors;
    // Text still buffered would be copied into the child by fork and come out twice, once from
    // each process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        // Without a child the plug-in cannot be checked, which is counted as an error and not
        // passed over.
        zv_sys_error("fork");
        zv_config_errors++;
        return 0;
    }
    if (pid == 0) {
        // What init sets up in memory is lost with the child. The parent learns the exit status
        // and nothing else, and goes on with a plug-in that was not initialised in its own
        // process.
        int ret = p->init(&api, confdir);
        fflush(stdout);
        /* an error the plug-in only printed (a log file it cannot open)
         * is an error of the configuration all the same */
        int failed = zv_config_errors > before || zv_print_errors > printed;
        // _exit skips the exit handlers and static destructors inherited from the parent, and also
        // the flushing of streams, hence the fflush above. Errors outrank declining: init
        // returning -1 with one new error ends in EXIT_FAILURE, while -1 with no new error ends in
        // status 3.
        _exit(failed ? EXIT_FAILURE : ret < 0 ? ZV_PLUGIN_CHECK_DECLINED : EXIT_SUCCESS);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; the loop then waits again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == ZV_PLUGIN_CHECK_DECLINED) {
        zv_print(ZV_INFO, "Plug-in %s: not in use with this configuration",
                 p->shortname ? p->shortname : p->path);
    }
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        zv_print(ZV_ERR, "Plug-in %s: its configuration in %s has errors",
                 p->shortname ? p->shortname : p->path, confdir);
        zv_config_errors++;
    }
    return 0;
}

// Loads the plug-ins in the order of their Load lines, which thereby becomes the calling order
// within a stage. The transport can be judged once all of them are registered, and the thread keys
// are made last, for the plug-ins that stayed.
void zv_plugin_read_config(void)
{
    char *path = NULL;
    char *plgdir = NULL;
    unsigned long len;
    struct file_info f_info;

    /* The load file and the plug-ins' folders are looked up inside the
     * configuration directory first, then as given. */
    zv_string_build(&path, &len, "%s/%s", config->serverconf, config->conf_plugin_load);
    // With a configuration directory /etc/zv and a load file named plugins.load,
    // /etc/zv/plugins.load is tried first. If that is no regular file, plugins.load is used as
    // written, relative to the working directory.
    if (!path || zv_file_get_info(path, &f_info) != 0 || !f_info.is_file) {
        zv_mem_free(path);
        path = zv_string_dup(config->conf_plugin_load);
    }
    struct zv_config *cnf = zv_config_create(path);
    if (!cnf) {
        zv_print(ZV_ERR, "Configuration error, aborting.");
        exit(EXIT_FAILURE);
    }

    zv_string_build(&plgdir, &len, "%s/%s", config->serverconf, config->conf_plugins);
    if (!plgdir || zv_file_get_info(plgdir, &f_info) != 0 || !f_info.is_directory) {
        zv_mem_free(plgdir);
        plgdir = zv_string_dup(config->conf_plugins);
    }

    struct zv_config_section *section = zv_config_section_get(cnf, "PLUGINS");
    if (section) {
        static const char *const known[] = { "Load", NULL };
        zv_config_warn_unknown(path, section, known);

        struct zv_list *head;
        zv_list_foreach(head, &section->entries) {
            auto *entry = zv_list_entry(head, struct zv_config_entry, _head);
            if (strcasecmp(entry->key, "Load") != 0) {
                continue;
            }

            /* A plug-in left out would change what the server does (no
             * access rules, scripts served as files): refuse to start. */
            struct stat st;
            // A value without a slash is searched for by dlopen in the library directories, so
            // there is no path to test. One with a slash is tested here so that the error can name
            // the line of the load file. The loop goes on, and further bad lines are reported in
            // the same run.
            if (strchr(entry->val, '/') && stat(entry->val, &st) != 0) {
                zv_config_fail(path, entry->line, "Load %s: %s", entry->val, strerror(errno));
                continue;
            }

            void *handle = zv_plugin_load(entry->val);
            if (!handle) {
                zv_print(ZV_WARN, "Invalid plugin '%s'", entry->val);
                continue;
            }
            struct plugin *p = zv_plugin_alloc(handle, entry->val);
            if (!p) {
                zv_print(ZV_WARN, "Plugin error: %s\n", entry->val);
                // No record took over the handle, so it is closed here.
                dlclose(handle);
                continue;
            }

            // The path ends in a slash so that a plug-in can append a file name directly: folder
            // plugins and short name auth give plugins/auth/. It is freed at the end of this turn
            // of the loop, so an init that wants it later has to copy the text.
            char *confdir = NULL;
            zv_string_build(&confdir, &len, "%s/%s/", plgdir,
                            p->shortname ? p->shortname : "");
            // During init the plug-in is not yet on config->plugins and has no context slot. It
            // gets the address of the global api pointer, not the table itself.
            int ret = zv_config_checking ? zv_plugin_check_init(p, confdir)
                                         : (p->init ? p->init(&api, confdir) : 0);
            // A negative result means that the plug-in declines to run. Its record is dropped
            // without counting an error.
            if (ret < 0) {
                zv_plugin_free(p);
            }
            else {
                zv_plugin_register(p);
            }
            zv_mem_free(confdir);
        }
    }

    zv_listener_resolve();
    // Still NULL when no loaded plug-in matched the configured name, and also when the one that
    // matched lacked required operations.
    if (!plg_netiomap) {
        struct zv_config_section *server =
            config->config ? zv_config_section_get(config->config, "SERVER") : NULL;
        struct zv_config_entry *key =
            server ? zv_config_entry_get(server, "TransportLayer") : NULL;
        // If the setting is in the file, the error can point at its line. Otherwise there is no
        // line to name: the error is counted by hand and start-up ends here, while a check goes on
        // to its end.
        if (key) {
            zv_config_fail(config->config->file, key->line,
                           "TransportLayer '%s' not found: no plug-in loaded has that short name",
                           config->transport_layer);
        }
        else {
            if (config->transport_layer) {
                zv_print(ZV_ERR, "TransportLayer '%s' not found", config->transport_layer);
            }
            else {
                zv_print(ZV_ERR, "TransportLayer not defined in configuration");
            }
            zv_config_errors++;
            if (!zv_config_checking) {
                exit(EXIT_FAILURE);
            }
        }
    }

    zv_plugin_preworker_calls();
    zv_mem_free(path);
    zv_mem_free(plgdir);
    zv_config_free(cnf);
}

// Creates the thread-specific key of each plug-in that exports one. A key is shared by the whole
// process while its value is separate in each thread, so it has to be made once, before workers
// store anything under it.
void zv_plugin_preworker_calls(void)
{
    struct zv_list *head;

    zv_list_foreach(head, config->plugins) {
        struct plugin *p = zv_list_entry(head, struct plugin, _head);
        // A failure is logged and the remaining plug-ins still get their keys. No destructor is
        // set, so values left at the end of a thread are not freed for the plug-in.
        if (p->data && pthread_key_create(p->data, NULL) != 0) {
            zv_print(ZV_ERR, "Plugin Error: could not create key for %s", p->shortname);
        }
    }
}

// Gives the plug-ins that have this hook the configuration, for set-up that concerns the whole
// process.
void zv_plugin_core_process(void)
{
    struct zv_list *head;

    zv_list_foreach(head, config->plugins) {
        struct plugin *p = zv_list_entry(head, struct plugin, _head);
        if (p->core_prctx) {
            p->core_prctx(config);
        }
    }
}

// Runs the hooks in the calling thread, so what they store under thread-specific keys belongs to
// that thread. The keys come from zv_plugin_preworker_calls, which therefore has to be earlier.
void zv_plugin_core_thread(void)
{
    struct zv_list *head;

    zv_list_foreach(head, config->plugins) {
        struct plugin *p = zv_list_entry(head, struct plugin, _head);
        if (p->core_thctx) {
            p->core_thctx();
        }
    }
}

// Works in two passes: all exit hooks run first, and libraries are closed afterwards. An exit hook
// can thus still use the API table and code of other plug-ins.
void zv_plugin_exit_all(void)
{
    struct zv_list *head, *tmp;

    if (!config || !config->plugins) {
        return;
    }
    zv_list_foreach(head, config->plugins) {
        struct plugin *p = zv_list_entry(head, struct plugin, _head);
        // Called without a test because zv_plugin_register lets no plug-in without an exit
        // function onto the list.
        p->exit();
    }

    /* Once workers run they keep walking the plug-in list, calling plug-in
     * code and the API table until the process is gone; tearing those down
     * under them would crash them, so the exit of the process frees them. */
    if (sched_list) {
        return;
    }
    // The safe form of the loop keeps the next node in tmp, since the current one is freed in the
    // body.
    zv_list_foreach_safe(head, tmp, config->plugins) {
        struct plugin *p = zv_list_entry(head, struct plugin, _head);
        void *handle = p->handle;
        zv_list_del(&p->_head);
        zv_mem_free(p->path);
        dlclose(handle);
        zv_mem_free(p);
    }
    // Both pointers referred to a record that has just been freed.
    plg_netiomap = NULL;
    config->transport_layer_plugin = NULL;
    zv_mem_free(api);
    api = NULL;
}

/* Stages */

/* A content plug-in failed the request: the connection ends after the
 * answer, a 500 page when nothing was sent yet. The stage's result. */
static int zv_plugin_stage_failed(struct session_request *sr)
{
    sr->keep_alive = 0;
    sr->close_now = 1;
    // Once headers have been sent the status can no longer be changed, so the answer is left as it
    // is. Otherwise the 500 is set here for the caller to act on.
    if (sr->headers.sent == 1) {
        return ZV_PLUGIN_RET_DONE;
    }
    sr->headers.status = ZV_SERVER_INTERNAL_ERROR;
    return ZV_PLUGIN_RET_CLOSE_CONNECTION;
}

// hook is a mask, and the stages it names run in ascending order until a plug-in's result ends the
// call. Stage 10 uses socket and conx, stages 20 to 40 use cs and sr, stage 50 the socket;
// arguments of stages not asked for may be NULL, as zv_plugin_http_request_end does with conx.
int zv_plugin_stage_run(unsigned int hook, unsigned int socket,
                        struct sched_connection *conx,
                        struct client_session *cs, struct session_request *sr)
{
    struct plugin_stagem *stm;
    int ret;

    if (hook & ZV_HOOK_STAGE_10) {
        for (stm = plg_stagemap->stage_10; stm; stm = stm->next) {
            ret = stm->p->stage_10 ? stm->p->stage_10(socket, conx) : ZV_PLUGIN_RET_DECLINED;
            // In stages 10 and 20 closing is the one result that counts. Any other value, even an
            // unknown one, lets the next plug-in have its turn.
            if (ret == ZV_PLUGIN_RET_CLOSE_CONNECTION) {
                return ret;
            }
        }
    }
    if (hook & ZV_HOOK_STAGE_20) {
        for (stm = plg_stagemap->stage_20; stm; stm = stm->next) {
            ret = stm->p->stage_20 ? stm->p->stage_20(cs, sr) : ZV_PLUGIN_RET_DECLINED;
            if (ret == ZV_PLUGIN_RET_CLOSE_CONNECTION) {
                return ret;
            }
        }
    }
    if (hook & ZV_HOOK_STAGE_30) {
        for (stm = plg_stagemap->stage_30; stm; stm = stm->next) {
            if (!stm->p->stage_30) {
                continue;
            }
            // The first plug-in that does not decline settles the request: if A declines and B
            // returns CONTINUE, C is not asked. The plug-in gets its own record as first argument.
            ret = stm->p->stage_30(stm->p, cs, sr);
            switch (ret) {
            case ZV_PLUGIN_RET_DECLINED:
                break;
            // CONTINUE is passed up without looking at the headers, unlike DONE, so a plug-in may
            // return it before it has sent anything.
            case ZV_PLUGIN_RET_CONTINUE:
            case ZV_PLUGIN_RET_CLOSE_CONNECTION:
                return ret;
            case ZV_PLUGIN_RET_DONE:
                /* Answering a request means sending its headers. */
                if (sr->headers.sent != 1) {
                    zv_print(ZV_ERR, "[FD %i] Plugin '%s' says it answered %.*s but sent "
                             "nothing: answered 500, connection closed", socket,
                             stm->p->shortname, (int) sr->uri.len, sr->uri.data);
                    return zv_plugin_stage_failed(sr);
                }
                return ret;
            // An unknown value says nothing about whether the request was answered, so it is
            // handled as a failure and the next plug-in is not tried.
            default:
                zv_print(ZV_ERR, "[FD %i] Plugin '%s' returns invalid value %i for %.*s: "
                         "connection closed", socket, stm->p->shortname, ret,
                         (int) sr->uri.len, sr->uri.data);
                return zv_plugin_stage_failed(sr);
            }
        }
    }
    if (hook & ZV_HOOK_STAGE_40) {
        for (stm = plg_stagemap->stage_40; stm; stm = stm->next) {
            if (stm->p->stage_40) {
                // The result is ignored: all plug-ins of this stage are called and none can stop
                // the others.
                stm->p->stage_40(cs, sr);
            }
        }
    }
    if (hook & ZV_HOOK_STAGE_50) {
        for (stm = plg_stagemap->stage_50; stm; stm = stm->next) {
            ret = stm->p->stage_50 ? stm->p->stage_50(socket) : ZV_PLUGIN_RET_DECLINED;
            // Here it is CONTINUE that ends the walk. A request to close, unlike in stages 10 and
            // 20, just moves on to the next plug-in.
            if (ret == ZV_PLUGIN_RET_CONTINUE) {
                return ret;
            }
        }
    }
    // No plug-in ended the walk. For stage 30 this means that all of them declined.
    return -1;
}

// Finishes a request that a plug-in answers on its own schedule: completes the output, runs stage
// 40, then ends the request. Returns 0 when the connection goes on, and -1 when there is no
// session or request or when the connection is being ended.
int zv_plugin_http_request_end(int socket)
{
    struct client_session *cs = zv_session_get(socket);
    if (!cs) {
        return -1;
    }
    if (zv_list_is_empty(&cs->request_list)) {
        zv_print(ZV_ERR, "[FD %i] Tried to end non-existing request.", socket);
        return -1;
    }

    /* The request a plug-in took, the last one so marked: in a pipelined
     * batch the requests after it are not served yet. Without one, the most
     * recent request. */
    auto *sr = zv_list_entry(cs->request_list.prev, struct session_request, _head);
    // The list is circular, so prev of the head is its last entry and reaching the head means all
    // were seen. With requests 1, 2 and 3 of which just 1 is marked, the walk looks at 3 and 2 and
    // settles on 1.
    for (struct zv_list *head = cs->request_list.prev; head != &cs->request_list;
         head = head->prev) {
        auto *taken = zv_list_entry(head, struct session_request, _head);
        if (taken->handled_by) {
            sr = taken;
            break;
        }
    }
    /* the answer is complete, whether or not the plug-in said so */
    zv_out_end(cs, sr);
    // Comes before zv_http_request_end because the hooks need cs and sr, which are not used here
    // after that call.
    zv_plugin_stage_run(ZV_HOOK_STAGE_40, socket, NULL, cs, sr);

    if (zv_http_request_end(socket) < 0) {
        /* what the socket has not taken yet still leaves before the close */
        zv_conn_end(socket);
        return -1;
    }
    return 0;
}

#define ZV_PLUGIN_HEADER_EXTRA_ROWS 36

// Queues one header line for the response, creating the vector at the first call. The row is given
// without its line end, which is added here as the separator. ZV_IOV_NOT_FREE_BUF keeps the vector
// from freeing the buffer, so its owner remains responsible for it.
int zv_plugin_header_add(struct session_request *sr, char *row, int len)
{
    if (!sr) {
        return -1;
    }
    if (!sr->headers._extra_rows) {
        sr->headers._extra_rows = zv_iov_create(ZV_PLUGIN_HEADER_EXTRA_ROWS, 0);
        if (!sr->headers._extra_rows) {
            zv_print(ZV_ERR, "Out of memory for a header line of a plug-in");
            return -1;
        }
    }
    /* a row and its line end: the vector grows when full */
    struct zv_iov *rows = sr->headers._extra_rows;
    // A line takes two places. In a vector of 36 the 18th line starts at 34 and just fits, as 34 +
    // 2 is not above 36; the 19th starts at 36 and makes the vector grow to 72.
    if (rows->iov_idx + 2 > rows->size && zv_iov_realloc(rows, rows->size * 2) != 0) {
        zv_print(ZV_ERR, "Out of memory for a header line of a plug-in");
        return -1;
    }
    zv_iov_add_entry(rows, row, len, zv_iov_crlf, ZV_IOV_NOT_FREE_BUF);
    return 0;
}

// Returns the time kept by the server's clock instead of asking the system, so it is as old as the
// last update of that value.
time_t zv_plugin_time_now_unix(void)
{
    return log_current_utime;
}

// Hands out the shared value itself, not a copy. The caller must neither change nor free it, and
// has to copy the text to keep one moment in time.
zv_ptr_t *zv_plugin_time_now_human(void)
{
    return &log_current_time;
}

/* Events */

static inline struct zv_list *zv_plugin_event_list(void)
{
    // NULL in a thread that has not called zv_plugin_event_init_list, which zv_plugin_event_add
    // takes as a refusal.
    return (struct zv_list *) pthread_getspecific(zv_plugin_event_k);
}

// Each worker has to call this in its own thread before it adds events, as both the list and the
// index belong to the calling thread.
void zv_plugin_event_init_list(void)
{
    auto *list = (struct zv_list *) zv_mem_malloc(sizeof(struct zv_list));
    if (!list) {
        exit(EXIT_FAILURE);
    }
    zv_list_init(list);
    pthread_setspecific(zv_plugin_event_k, list);
    // The new list is empty, so the index must not keep pointers from an earlier one. In a fresh
    // thread the length is 0 and nothing is done.
    for (int i = 0; i < zv_plugin_event_by_fd_len; i++) {
        zv_plugin_event_by_fd[i] = NULL;
    }
}

// Context ids run from 0 to one below this number, so a table with this many places has room for
// all plug-ins. The number is final once loading is over.
int zv_plugin_ctx_count(void)
{
    return zv_plugin_ctx_slots;
}

// Looks in two places. For a client connection of this worker the pointer is in the connection's
// table at the plug-in's id; for a socket the plug-in added itself it is in the event record. NULL
// can mean that nothing was stored or that fd is not known.
void *zv_plugin_conn_ctx_get(int fd, struct plugin *p)
{
    if (!p) {
        return NULL;
    }
    struct sched_connection *sc = zv_sched_get_connection(zv_plugin_sched_get_thread_conf(), fd);
    if (sc) {
        return sc->plugin_ctx && p->ctx_id < zv_plugin_ctx_slots ? sc->plugin_ctx[p->ctx_id]
                                                                 : NULL;
    }
    struct plugin_event *ev = zv_plugin_event_get(fd);
    // Another plug-in's record is treated as none, so a plug-in cannot receive a pointer of a type
    // it does not know.
    return ev && ev->handler == p ? ev->ctx : NULL;
}

// Mirrors zv_plugin_conn_ctx_get in where it stores. The former pointer is overwritten and not
// freed, which is up to the plug-in. -1 means that there was no place and that ctx still has to be
// dealt with by the caller.
int zv_plugin_conn_ctx_set(int fd, struct plugin *p, void *ctx)
{
    if (!p) {
        return -1;
    }
    struct sched_connection *sc = zv_sched_get_connection(zv_plugin_sched_get_thread_conf(), fd);
    if (sc) {
        if (!sc->plugin_ctx || p->ctx_id >= zv_plugin_ctx_slots) {
            return -1;
        }
        sc->plugin_ctx[p->ctx_id] = ctx;
        return 0;
    }
    struct plugin_event *ev = zv_plugin_event_get(fd);
    if (!ev || ev->handler != p) {
        return -1;
    }
    ev->ctx = ctx;
    return 0;
}

// The scheduler node of the calling thread, or NULL if it has none, as in a thread that is not a
// worker. Callers in this group turn that into -1 or skip the epoll step.
struct sched_list_node *zv_plugin_sched_get_thread_conf(void)
{
    return (struct sched_list_node *) pthread_getspecific(worker_sched_node);
}

int zv_plugin_sched_remove_client(int fd)
{
    struct sched_list_node *sched = zv_plugin_sched_get_thread_conf();
    if (!sched) {
        return -1;
    }
    return zv_sched_remove_client(sched, fd);
}

// Puts a socket into the calling worker's event loop. With a handler, events of fd go to that
// plug-in first; with NULL no record is made and its events are offered to the plug-ins in turn.
int zv_plugin_event_add(int fd, int mode, struct plugin *handler, unsigned int behavior)
{
    struct sched_list_node *sched = zv_plugin_sched_get_thread_conf();
    struct zv_list *list = zv_plugin_event_list();

    if (!sched || !list || fd < 0) {
        return -1;
    }
    /* one record per descriptor: a second add hands it to the new handler */
    struct plugin_event *ev = NULL;
    int fresh = 0;
    if (handler) {
        ev = zv_plugin_event_get(fd);
        if (!ev) {
            // Makes room for index fd before anything is allocated or linked, so that a failure
            // leaves nothing to undo.
            if (zv_mem_index_reserve(&zv_plugin_event_by_fd, &zv_plugin_event_by_fd_len, fd,
                                     ZV_EPOLL_INDEX_MIN) != 0) {
                return -1;
            }
            ev = (struct plugin_event *) zv_mem_malloc(sizeof(struct plugin_event));
            if (!ev) {
                return -1;
            }
            ev->fd = fd;
            zv_list_add(&ev->_head, list);
            zv_plugin_event_by_fd[fd] = ev;
            fresh = 1;
        }
        // Also done for a record that already existed. The new handler must not see its
        // predecessor's pointer, and a plug-in that adds the same socket again has to set its
        // context again.
        ev->handler = handler;
        ev->ctx = NULL;
    }
    int ret = zv_epoll_add(sched->epoll_fd, fd, mode, behavior);
    // EEXIST means that fd is already in the epoll set, so the record stays although the error is
    // returned. A record from an earlier add is kept as well. errno must still be that of
    // zv_epoll_add, so no other call may come between.
    if (ret != 0 && errno != EEXIST && ev && fresh) {
        /* Not in the loop: a record left behind would hand the events of
         * the next socket with this number to the handler. */
        zv_plugin_event_by_fd[fd] = NULL;
        zv_list_del(&ev->_head);
        zv_mem_free(ev);
    }
    return ret;
}

/* Drops the handler's record of fd, and takes fd out of the epoll set
 * (remove 1) or only out of the worker's table of states (remove 0: the
 * close that follows leaves the set). */
static int zv_plugin_event_drop(int fd, int remove)
{
    if (fd <= 0) {
        return -1;
    }
    struct plugin_event *ev = zv_plugin_event_get(fd);
    // A descriptor without a record, such as one added with a NULL handler, is refused and its
    // place in the epoll set is not touched.
    if (!ev) {
        return -1;
    }
    // Index and list are cleared before the memory is freed, so that no lookup can return a dead
    // record. The context pointer is lost with it but not freed: a plug-in has to fetch it
    // beforehand.
    zv_plugin_event_by_fd[fd] = NULL;
    zv_list_del(&ev->_head);
    zv_mem_free(ev);
    struct sched_list_node *sched = zv_plugin_sched_get_thread_conf();
    if (sched && remove) {
        zv_epoll_del(sched->epoll_fd, fd);
    }
    else if (sched) {
        zv_epoll_forget(fd);
    }
    return 0;
}

int zv_plugin_event_del(int fd)
{
    return zv_plugin_event_drop(fd, 1);
}

// Meant for use right before close, where the kernel takes the closed descriptor out of the set by
// itself. If the socket stayed open, its events would keep arriving without a record.
int zv_plugin_event_forget(int fd)
{
    return zv_plugin_event_drop(fd, 0);
}

// Sees just the records of the calling thread: the same number added by another worker gives NULL
// here.
struct plugin_event *zv_plugin_event_get(int fd)
{
    if (fd < 0 || fd >= zv_plugin_event_by_fd_len) {
        return NULL;
    }
    return zv_plugin_event_by_fd[fd];
}

int zv_plugin_event_socket_change_mode(int fd, int mode, unsigned int behavior)
{
    struct sched_list_node *sched = zv_plugin_sched_get_thread_conf();
    if (!sched) {
        return -1;
    }
    return zv_epoll_change_mode(sched->epoll_fd, fd, mode, behavior);
}

void zv_plugin_event_bad_return(const char *hook, int ret)
{
    zv_print(ZV_ERR, "[%s] Not allowed return value %i", hook, ret);
}

// Tells whether an event hook returned one of the four permitted values and logs it if not. It
// does not replace the value, and zv_plugin_event_dispatch passes it on regardless.
int zv_plugin_event_check_return(const char *hook, int ret)
{
    switch (ret) {
    case ZV_PLUGIN_RET_EVENT_NEXT:
    case ZV_PLUGIN_RET_EVENT_OWNED:
    case ZV_PLUGIN_RET_EVENT_CLOSE:
    case ZV_PLUGIN_RET_EVENT_DEFAULT:
        return 0;
    }
    zv_plugin_event_bad_return(hook, ret);
    return -1;
}

/* Which event hook of a plug-in record a dispatch calls. */
enum zv_plugin_event_kind { ZV_EV_READ, ZV_EV_WRITE, ZV_EV_ERROR, ZV_EV_CLOSE, ZV_EV_TIMEOUT };

// A function that returns a pointer to a function taking and returning int. Any kind outside the
// first four, which is how the timeout arrives, gives the timeout hook. The result is NULL if the
// plug-in lacks it.
static int (*zv_plugin_event_hook(struct plugin *p, int kind))(int)
{
    switch (kind) {
    case ZV_EV_READ: return p->event_read;
    case ZV_EV_WRITE: return p->event_write;
    case ZV_EV_ERROR: return p->event_error;
    case ZV_EV_CLOSE: return p->event_close;
    default: return p->event_timeout;
    }
}

// Calls the hook of the plug-in that registered fd, and its answer is final, even if it is NEXT.
// Without a record, or when that plug-in lacks this hook, all plug-ins are offered the event until
// one returns something other than NEXT. The two names are for the log and tell which of these
// paths gave a bad value.
static int zv_plugin_event_dispatch(int fd, int kind, const char *name,
                                    const char *name_handled)
{
    // A read or write for a descriptor with no epoll state is dropped, as it may have been removed
    // earlier in the same round of events. Errors, closes and timeouts are delivered without this
    // test.
    if ((kind == ZV_EV_READ || kind == ZV_EV_WRITE) && !zv_epoll_state_get(fd)) {
        return -1;
    }

    struct plugin_event *ev = zv_plugin_event_get(fd);
    if (ev) {
        int (*hook)(int) = zv_plugin_event_hook(ev->handler, kind);
        if (hook) {
            // The hook may call zv_plugin_event_del for its own socket, which frees the record, so
            // ev must not be used after this call.
            int ret = hook(fd);
            zv_plugin_event_check_return(name_handled, ret);
            return ret;
        }
    }

    struct zv_list *head;
    zv_list_foreach(head, config->plugins) {
        struct plugin *p = zv_list_entry(head, struct plugin, _head);
        int (*hook)(int) = zv_plugin_event_hook(p, kind);
        if (!hook) {
            continue;
        }
        int ret = hook(fd);
        zv_plugin_event_check_return(name, ret);
        // A value that is not permitted ends the walk as well, since it differs from NEXT.
        if (ret != ZV_PLUGIN_RET_EVENT_NEXT) {
            return ret;
        }
    }
    // Reached when no plug-in has the hook or all answered NEXT. An unclaimed read gives a
    // different value from the other kinds, so callers have to test for the one that fits their
    // event.
    return (kind == ZV_EV_READ) ? ZV_PLUGIN_RET_EVENT_DEFAULT : ZV_PLUGIN_RET_CONTINUE;
}

int zv_plugin_event_read(int fd)
{
    return zv_plugin_event_dispatch(fd, ZV_EV_READ, "read", "read|handled_by");
}

int zv_plugin_event_write(int fd)
{
    return zv_plugin_event_dispatch(fd, ZV_EV_WRITE, "write", "write|handled_by");
}

int zv_plugin_event_error(int fd)
{
    return zv_plugin_event_dispatch(fd, ZV_EV_ERROR, "error", "error|handled_by");
}

int zv_plugin_event_close(int fd)
{
    return zv_plugin_event_dispatch(fd, ZV_EV_CLOSE, "close", "close|handled_by");
}

int zv_plugin_event_timeout(int fd)
{
    return zv_plugin_event_dispatch(fd, ZV_EV_TIMEOUT, "timeout", "timeout|handled_by");
}
