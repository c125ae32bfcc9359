/* Fuzz target for the FastCGI gateway's reading of an application server's
 * output: the input plays a malicious application. Its bytes arrive in the
 * connection slot's receive chunk piece by piece, as reads from the
 * application's socket would put them there, and the record reader parses
 * them: STDOUT records go through the CGI header block (Status, Location,
 * Content-Type, Content-Length, extra rows) to the client buffer, STDERR
 * records to the log, END_REQUEST ends the run. What the gateway writes to
 * the client (head and body) is collected and checked: a body announced by
 * Content-Length never runs past it, a HEAD answer carries none.
 *
 * The plug-in's unit is compiled into this target so that its internal
 * reader functions can be called; the core's API table is filled with the
 * core's own foundation functions and stand-ins that send nothing.
 *
 * First input byte: bit 0 HTTP/1.0 instead of 1.1, bit 1 a HEAD request,
 * bits 2-7 the size of each read (0: 4096 bytes, else 1 to 63 bytes). */
#include "../plugins/fastcgi/fastcgi.cpp"

#include <cstdarg>
#include <string>

#include "zv_cache.h"
#include "zv_iov.h"
#include "zv_memory.h"
#include "zv_output.h"
#include "zv_string.h"
#include "zv_utils.h"

static unsigned fuzz_sink;

static void fuzz_touch(const void *buf, size_t len)
{
    const unsigned char *p = (const unsigned char *) buf;
    for (size_t i = 0; i < len; i++) {
        fuzz_sink += p[i];
    }
}

static void fuzz_print(int, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    static int trace = getenv("ZV_FUZZ_TRACE") != NULL;
    if (trace) {
        fprintf(stderr, "log: %s\n", buf);
    }
}

static void *fuzz_alloc(size_t size)
{
    return zv_mem_malloc(size);
}

static void *fuzz_alloc_z(size_t size)
{
    return zv_mem_malloc_z(size);
}

static void *fuzz_realloc(void *p, size_t size)
{
    return zv_mem_realloc(p, size);
}

static void fuzz_free(void *p)
{
    zv_mem_free(p);
}

/* What the core's header sender reads of the settings, and what it
 * releases. */
static int fuzz_header_send(int, struct client_session *, struct session_request *sr)
{
    struct response_headers *sh = &sr->headers;
    if (sh->status == ZV_CUSTOM_STATUS) {
        fuzz_touch(sh->custom_status.data, sh->custom_status.len);
    }
    fuzz_touch(sh->content_type.data, sh->content_type.len);
    if (sh->location) {
        fuzz_touch(sh->location, strlen(sh->location));
        zv_mem_free(sh->location);
        sh->location = NULL;
    }
    if (sh->_extra_rows) {
        for (int i = 0; i < sh->_extra_rows->iov_idx; i++) {
            fuzz_touch(sh->_extra_rows->io[i].iov_base, sh->_extra_rows->io[i].iov_len);
        }
        zv_iov_free(sh->_extra_rows);
        sh->_extra_rows = NULL;
    }
    sh->sent = 1;
    return 0;
}

#define FUZZ_EXTRA_ROWS 36

static int fuzz_header_add(struct session_request *sr, char *row, int len)
{
    if (!sr->headers._extra_rows) {
        sr->headers._extra_rows = zv_iov_create(FUZZ_EXTRA_ROWS, 0);
        if (!sr->headers._extra_rows) {
            abort();
        }
    }
    zv_iov_add_entry(sr->headers._extra_rows, row, len, zv_iov_crlf, ZV_IOV_NOT_FREE_BUF);
    return 0;
}

static int fuzz_change_mode(int, int, unsigned int)
{
    return 0;
}

/* The client takes every byte it is sent. */
static std::string fuzz_client;

static int fuzz_socket_send(int, const void *buf, size_t count)
{
    fuzz_client.append((const char *) buf, count);
    return (int) count;
}

/* The answer's pieces through the server's output calls: the head is its
 * status line, the rows the gateway added and the blank line (the server's
 * own lines left out); its error pages and body pass as they are. */
static long fuzz_out_head(struct client_session *, struct session_request *sr)
{
    struct response_headers *sh = &sr->headers;
    size_t before = fuzz_client.size();
    if (sh->status == ZV_CUSTOM_STATUS) {
        fuzz_client.append(sh->custom_status.data, sh->custom_status.len);
    }
    else {
        fuzz_client.append("HTTP/1.1 200 OK\r\n");
    }
    if (sh->_extra_rows) {
        for (int i = 0; i < sh->_extra_rows->iov_idx; i++) {
            fuzz_client.append((const char *) sh->_extra_rows->io[i].iov_base,
                               sh->_extra_rows->io[i].iov_len);
        }
        zv_iov_free(sh->_extra_rows);
        sh->_extra_rows = NULL;
    }
    fuzz_client.append("\r\n");
    sh->sent = 1;
    return (long) (fuzz_client.size() - before);
}

static long fuzz_out_mem(struct client_session *, struct session_request *, const void *buf,
                         size_t count)
{
    fuzz_client.append((const char *) buf, count);
    return (long) count;
}

static long fuzz_out_file(struct client_session *, struct session_request *, int fd, off_t *off,
                          size_t count)
{
    char b[65536];
    ssize_t n = pread(fd, b, count < sizeof(b) ? count : sizeof(b), *off);
    if (n < 0) {
        return ZV_OUT_ERROR;
    }
    fuzz_client.append(b, (size_t) n);
    *off += n;
    return (long) n;
}

static int fuzz_out_end(struct client_session *, struct session_request *)
{
    return 0;
}

static time_t fuzz_time_now(void)
{
    return 1767000000;
}

/* The byte stream of one answer: the body after the head is no longer
 * than its Content-Length, and empty for HEAD. */
static void fuzz_check_answer(const std::string &out, int head_only)
{
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) {
        return;
    }
    size_t body = out.size() - (end + 4);
    if (head_only && body > 0) {
        fprintf(stderr, "HEAD answered with %zu body bytes\n", body);
        abort();
    }
    size_t cl = out.find("\r\nContent-Length: ");
    if (cl != std::string::npos && cl < end) {
        unsigned long announced = strtoul(out.c_str() + cl + 18, NULL, 10);
        if (body > announced) {
            fprintf(stderr, "%zu body bytes sent for a Content-Length of %lu\n", body, announced);
            abort();
        }
    }
}

static struct plugin_api fuzz_api;
static struct fcgi_context fuzz_ctx;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zv_mem_pointers_init();
    zv_cache_keys_init();
    zv_cache_thread_init();
    fuzz_api.print = fuzz_print;
    fuzz_api.mem_alloc = fuzz_alloc;
    fuzz_api.mem_alloc_z = fuzz_alloc_z;
    fuzz_api.mem_realloc = fuzz_realloc;
    fuzz_api.mem_free = fuzz_free;
    fuzz_api.header_send = fuzz_header_send;
    fuzz_api.header_add = fuzz_header_add;
    fuzz_api.iov_free = zv_iov_free;
    fuzz_api.event_socket_change_mode = fuzz_change_mode;
    fuzz_api.socket_send = fuzz_socket_send;
    fuzz_api.out_head = fuzz_out_head;
    fuzz_api.out_mem = fuzz_out_mem;
    fuzz_api.out_file = fuzz_out_file;
    fuzz_api.out_end = fuzz_out_end;
    fuzz_api.time_now_unix = fuzz_time_now;
    fuzz_api.time_to_gmt = zv_utils_utime2gmt;
    /* a server that keeps connections: the head says how */
    static struct server_config fuzz_server;
    fuzz_server.keep_alive = 1;
    fuzz_server.keep_alive_timeout = 5;
    fuzz_server.max_keep_alive_request = 50;
    fuzz_api.config = &fuzz_server;
    zv_api = &fuzz_api;
    fcgi_conf.header_max = 8192;
    chunk_list_init(&fuzz_ctx.cl);
    fcgi_ctx = &fuzz_ctx;
    /* the health record of the one server the slot below belongs to */
    static struct fcgi_server_health fuzz_health[2];
    fcgi_health = fuzz_health;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 300000) {
        return 0;
    }
    int flags = data[0];
    size_t piece = (flags >> 2) ? (size_t) (flags >> 2) : 4096;
    data++;
    size--;

    static struct client_session cs;
    struct session_request sr;
    memset(&sr, 0, sizeof(sr));
    sr.headers.content_length = -1;
    sr.headers.transfer_encoding = ZV_HEADER_TE_NONE;
    sr.headers.ranges[0] = sr.headers.ranges[1] = -1;
    sr.headers.last_modified = -1;
    sr.protocol = (flags & 1) ? ZV_HTTP_PROTOCOL_10 : ZV_HTTP_PROTOCOL_11;
    sr.keep_alive = 1;

    struct fcgi_fd slot;
    memset(&slot, 0, sizeof(slot));
    slot.fd = -1;

    struct fcgi_request req;
    memset(&req, 0, sizeof(req));
    req.id = 1;
    req.state = FCGI_REQUEST_RECEIVING;
    req.client_fd = 5;
    req.cs = &cs;
    req.sr = &sr;
    req.head_only = (flags & 2) ? 1 : 0;
    req.body_left = -1;
    /* the whole answer stays in memory: no temporary file */
    fcgi_output_init(&req.resp, 65536, 0, NULL, -1);
    fuzz_client.clear();

    /* the first read event of the request */
    if (fcgi_backend_chunk(&req, &slot) != 0) {
        abort();
    }
    req.parse = slot.chunk->data;

    size_t pos = 0;
    while (pos < size) {
        if (fcgi_backend_chunk(&req, &slot) != 0) {
            break;
        }
        struct chunk *c = slot.chunk;
        size_t n = size - pos;
        if (n > piece) {
            n = piece;
        }
        if (n > chunk_free_space(c)) {
            n = chunk_free_space(c);
        }
        memcpy(c->write, data + pos, n);
        c->write += n;
        pos += n;
        /* as the slot's read handler does: the head goes out once its
         * block is complete; END_REQUEST (1) or a fault (-1) ends the run */
        int r = fcgi_backend_parse(&req, &slot);
        if (r >= 0 && fcgi_response_start(&req) != 0) {
            r = -1;
        }
        if (r != 0) {
            break;
        }
    }

    /* what was sent and what still waits for the client, in order */
    fuzz_client.append(req.resp.mem ? req.resp.mem + req.resp.mem_pos : "",
                       req.resp.mem_len - req.resp.mem_pos);
    if (getenv("ZV_FUZZ_TRACE")) {
        fwrite(fuzz_client.data(), 1, fuzz_client.size(), stderr);
    }
    fuzz_check_answer(fuzz_client, req.head_only);

    zv_mem_free(req.head);
    fcgi_output_free(&req.resp);
    zv_mem_free(sr.headers.location);
    if (sr.headers._extra_rows) {
        zv_iov_free(sr.headers._extra_rows);
    }
    chunk_list_free_chunks(&fuzz_ctx.cl);
    slot.chunk = NULL;
    return 0;
}
