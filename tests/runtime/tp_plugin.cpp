/* A small plug-in for the runtime tests, compiled once per variant with
 * TP_NAME (short name), TP_HOOKS and the switches below:
 *   TP_INIT_RET    value returned by _zvp_init (default 0)
 *   TP_NO_VERSION  _plugin_info without a version
 *   TP_NO_INFO     no _plugin_info at all
 *   TP_TRANSPORT   exports the ten network operations over plain sockets
 *   TP_CRASH       the read event faults when a client sends "CRASH"
 * Inside the test program every hook asks tp_hook() (exported by the test
 * program) what to return; loaded by the server, where tp_hook does not
 * exist, the hooks decline. The exit hook appends a line to "exit.log" in
 * the plug-in's configuration folder. */
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "zv_iov.h"
#include "zv_plugin.h"

#ifndef TP_INIT_RET
#define TP_INIT_RET 0
#endif

extern "C" int tp_hook(const char *plugin, const char *hook, int arg) __attribute__((weak));

static char tp_confdir[512];

/* The test program's answer, or `dflt` when loaded by the server. */
static int tp_ask(const char *hook, int arg, int dflt)
{
    return tp_hook ? tp_hook(TP_NAME, hook, arg) : dflt;
}

extern "C" {

#ifndef TP_NO_INFO
struct plugin_info _plugin_info = {
    TP_NAME, "Test plug-in " TP_NAME,
#ifdef TP_NO_VERSION
    NULL,
#else
    "0.1",
#endif
    TP_HOOKS
};
#endif

int _zvp_init(struct plugin_api **api, char *confdir)
{
    snprintf(tp_confdir, sizeof(tp_confdir), "%s", confdir);
    tp_ask("init", 0, 0);
    return TP_INIT_RET;
}

int _zvp_exit(void)
{
    char path[600];
    snprintf(path, sizeof(path), "%sexit.log", tp_confdir);
    FILE *f = fopen(path, "a");
    if (f) {
        fputs("exit\n", f);
        fclose(f);
    }
    tp_ask("exit", 0, 0);
    return 0;
}

int _zvp_core_prctx(struct server_config *config)
{
    return tp_ask("prctx", 0, 0);
}

int _zvp_core_thctx(void)
{
    return tp_ask("thctx", 0, 0);
}

int _zvp_stage_10(int socket, struct sched_connection *conx)
{
    return tp_ask("stage_10", socket, ZV_PLUGIN_RET_DECLINED);
}

int _zvp_stage_20(struct client_session *cs, struct session_request *sr)
{
    return tp_ask("stage_20", 0, ZV_PLUGIN_RET_DECLINED);
}

int _zvp_stage_30(struct plugin *p, struct client_session *cs, struct session_request *sr)
{
    return tp_ask("stage_30", 0, ZV_PLUGIN_RET_DECLINED);
}

int _zvp_stage_40(struct client_session *cs, struct session_request *sr)
{
    return tp_ask("stage_40", 0, 0);
}

int _zvp_stage_50(int socket)
{
    return tp_ask("stage_50", socket, ZV_PLUGIN_RET_DECLINED);
}

int _zvp_event_read(int socket)
{
#ifdef TP_CRASH
    char buf[5];
    if (recv(socket, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT) == 5 &&
        memcmp(buf, "CRASH", 5) == 0) {
        *(volatile int *) nullptr = 1;
    }
#endif
    return tp_ask("event_read", socket, ZV_PLUGIN_RET_EVENT_NEXT);
}

int _zvp_event_write(int socket)
{
    return tp_ask("event_write", socket, ZV_PLUGIN_RET_EVENT_NEXT);
}

int _zvp_event_error(int socket)
{
    return tp_ask("event_error", socket, ZV_PLUGIN_RET_EVENT_NEXT);
}

int _zvp_event_close(int socket)
{
    return tp_ask("event_close", socket, ZV_PLUGIN_RET_EVENT_NEXT);
}

int _zvp_event_timeout(int socket)
{
    return tp_ask("event_timeout", socket, ZV_PLUGIN_RET_EVENT_NEXT);
}

#ifdef TP_TRANSPORT
int _zvp_network_io_accept(int server_fd)
{
    return accept4(server_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int _zvp_network_io_read(int fd, void *buf, int count)
{
    return (int) read(fd, buf, count);
}

int _zvp_network_io_write(int fd, const void *buf, size_t count)
{
    return (int) send(fd, buf, count, MSG_NOSIGNAL);
}

int _zvp_network_io_writev(int fd, struct zv_iov *iov)
{
    return (int) writev(fd, iov->io, iov->iov_idx);
}

int _zvp_network_io_close(int fd)
{
    tp_ask("close", fd, 0);
    return close(fd);
}

int _zvp_network_io_connect(char *host, int port)
{
    return -1;
}

int _zvp_network_io_send_file(int fd, int file_fd, off_t *offset, size_t count)
{
    return (int) sendfile(fd, file_fd, offset, count);
}

int _zvp_network_io_create_socket(int domain, int type, int protocol)
{
    return socket(domain, type, protocol);
}

int _zvp_network_io_bind(int fd, const struct sockaddr *addr, socklen_t len, int backlog)
{
    return -1;
}

int _zvp_network_io_server(int port, char *listen_addr, int reuse_port)
{
    return -1;
}
#endif

}
