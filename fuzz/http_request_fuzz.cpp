/* Fuzz target for the request path of a worker: the input is what a client
 * sends on one connection. It is read into a session the way the worker's
 * read handler does (in pieces when the first byte asks for it), every
 * request is parsed as it arrives (bodies de-chunked in place) and
 * answered in order, and the
 * connection goes on with the next pipelined request until the client has
 * nothing more to send. Answers are built in full but written nowhere.
 *
 * The virtual host serves a small document root made at start-up: a small
 * page, a larger file for ranges, a directory with an index file and an
 * error page. */
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "http_stand-ins.h"
#include "zv_cache.h"
#include "zv_config.h"
#include "zv_epoll.h"
#include "zv_http.h"
#include "zv_memory.h"
#include "zv_rbtree.h"
#include "zv_request.h"
#include "zv_scheduler.h"
#include "zv_string.h"
#include "zv_vhost.h"

static const int fuzz_socket = 7;
static struct zv_list fuzz_incomplete;
static struct sched_list_node fuzz_sched;
static struct host fuzz_host;
static struct host_alias fuzz_alias;
static struct error_page fuzz_error_page;
static struct zv_list fuzz_index_files;
static struct zv_string_line fuzz_index;

static void write_file(const std::string &path, size_t size, char fill)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    for (size_t i = 0; i < size; i++) {
        fputc(fill, f);
    }
    fclose(f);
}

static std::string make_root(void)
{
    /* under $TMPDIR when it is set, so that a run can clear its own */
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-fuzz-root-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        exit(1);
    }
    std::string root = tmpl;
    write_file(root + "/index.html", 120, 'a');
    write_file(root + "/big.bin", 40000, 'b');
    write_file(root + "/empty.txt", 0, 'c');
    write_file(root + "/404.html", 50, 'd');
    mkdir((root + "/dir").c_str(), 0755);
    write_file(root + "/dir/index.html", 300, 'e');
    mkdir((root + "/noindex").c_str(), 0755);
    symlink("index.html", (root + "/link.html").c_str());
    return root;
}

/* Undefined behaviour ends the run; UBSAN_OPTIONS=halt_on_error=0 in the
 * environment makes each place be reported once while the run goes on. */
extern "C" const char *__ubsan_default_options(void)
{
    return "halt_on_error=1:print_stacktrace=1";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static std::string root = make_root();
    static std::string page = root + "/404.html";

    static struct server_config fuzz_config;
    config = &fuzz_config;
    fuzz_checks = getenv("ZV_FUZZ_NO_CHECKS") ? 0 : getenv("ZV_FUZZ_KNOWN") ? 2 : 1;
    zv_mem_pointers_init();
    zv_cache_keys_init();
    zv_cache_thread_init();

    config->max_request_size = 32768;
    config->standard_port = 80;
    config->resume = 1;
    config->symlink = 0;
    config->keep_alive = 1;
    config->max_keep_alive_request = 50;
    config->keep_alive_timeout = 5;
    config->transport = (char *) "http";
    config->open_flags = O_RDONLY;

    zv_list_init(&fuzz_index_files);
    fuzz_index.val = (char *) "/index.html";
    fuzz_index.len = 11;
    zv_list_add(&fuzz_index._head, &fuzz_index_files);
    config->index_files = &fuzz_index_files;

    zv_list_init(&config->hosts);
    zv_list_init(&fuzz_host.server_names);
    zv_list_init(&fuzz_host.error_pages);
    fuzz_host.documentroot = zv_ptr_t{ (char *) root.c_str(), (uint32_t) root.size() };
    fuzz_host.host_signature = (char *) "Zorval";
    fuzz_host.header_host_signature = zv_ptr_t{ (char *) "Server: Zorval", 14 };
    fuzz_alias.name = (char *) "localhost";
    fuzz_alias.len = 9;
    zv_list_add(&fuzz_alias._head, &fuzz_host.server_names);
    fuzz_error_page.status = 404;
    fuzz_error_page.file = (char *) "404.html";
    fuzz_error_page.real_path = (char *) page.c_str();
    zv_list_add(&fuzz_error_page._head, &fuzz_host.error_pages);
    zv_list_add(&fuzz_host._head, &config->hosts);
    config->nhosts = 1;
    /* the worker's table of open files, as a worker of the server keeps it */
    config->fdt = 1;
    zv_vhost_fdt_worker_init();

    zv_list_init(&fuzz_incomplete);
    cs_incomplete = &fuzz_incomplete;
    pthread_key_create(&worker_sched_node, NULL);
    fuzz_sched.epoll_fd = -1;
    pthread_setspecific(worker_sched_node, &fuzz_sched);
    return 0;
}

/* The worker's write handler for the socket: 0 when the session goes on,
 * -1 when it is gone. */
static int serve(void)
{
    for (int round = 0; round < 256; round++) {
        struct client_session *cs = zv_session_get(fuzz_socket);
        if (!cs) {
            return -1;
        }
        int ret = zv_handler_write(fuzz_socket, cs);
        if (ret < 0) {
            zv_request_free_list(cs);
            zv_session_remove(fuzz_socket);
            return -1;
        }
        if (ret > 0) {
            /* file data left: the next write event sends more */
            continue;
        }
        fuzz_epoll_mode = 0;
        if (zv_http_request_end(fuzz_socket) < 0) {
            /* the close removes the session with what was not answered */
            cs = zv_session_get(fuzz_socket);
            if (cs) {
                zv_request_input_left(cs);
                zv_request_free_list(cs);
                zv_session_remove(fuzz_socket);
            }
            return -1;
        }
        if (fuzz_epoll_mode != ZV_EPOLL_WRITE) {
            return 0;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 40000) {
        return 0;
    }
    /* first byte: bit 7 set reads the rest in pieces of 1 to 128 bytes */
    fuzz_feed.chunk = (data[0] & 0x80) ? (size_t) (data[0] & 0x7f) + 1 : 0;
    fuzz_feed.data = data + 1;
    fuzz_feed.size = size - 1;
    fuzz_feed.pos = 0;

    struct client_session *cs = zv_session_create(fuzz_socket, &fuzz_sched);
    if (!cs) {
        abort();
    }
    for (int round = 0; round < 4096; round++) {
        cs = zv_session_get(fuzz_socket);
        if (!cs) {
            break;
        }
        int ret = zv_handler_read(fuzz_socket, cs);
        if (ret < 0) {
            break;
        }
        /* a full buffer without a complete request is refused */
        if (zv_http_pending_request(cs) == 0 || (ret == 0 && zv_request_overflow(cs) > 0)) {
            if (serve() < 0) {
                break;
            }
            continue;
        }
        if (ret == 0) {
            zv_request_free_list(cs);
            zv_session_remove(fuzz_socket);
            break;
        }
    }
    cs = zv_session_get(fuzz_socket);
    if (cs) {
        zv_request_free_list(cs);
        zv_session_remove(fuzz_socket);
    }
    if (zv_session_peek(fuzz_socket) || !zv_list_is_empty(&fuzz_incomplete)) {
        /* a session outlived its connection */
        abort();
    }
    return 0;
}
