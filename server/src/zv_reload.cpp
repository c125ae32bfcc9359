/* zv_reload: graceful reload on SIGUSR2 (see zv_reload.h).
 *
 * A new process rather than a re-read in place: the configuration, the
 * virtual hosts, the plug-ins and their threads are built once and read
 * without locks by every worker, and plug-ins keep state of their own
 * (TLS contexts, FastCGI connections, log buffers). A fresh process builds
 * all of it the way a start does, and the old one never has a record
 * changed under its running requests. Sharing the listening sockets keeps
 * every client of the listen queues: nothing is closed until a process
 * that serves holds the same sockets. */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zv_config.h"
#include "zv_plugin.h"
#include "zv_reload.h"
#include "zv_scheduler.h"
#include "zv_server.h"
#include "zv_utils.h"

extern char **environ;

/* close_range flag: mark the range close-on-exec (Linux 5.11) */
#define ZV_RELOAD_CLOSE_RANGE_CLOEXEC (1U << 2)

std::atomic<int> zv_reload_draining{ 0 };
std::atomic<int> zv_reload_listening{ 0 };

/* A listening socket of the process, or one handed on by the old one. */
struct zv_reload_listener {
    int fd;
    int port;
    int reuse_port;
    std::string addr;
    int taken;                  /* inherited: given to a caller already */
};

static std::mutex zv_reload_lock;
static std::vector<struct zv_reload_listener> zv_reload_own;        /* this process's */
static std::vector<struct zv_reload_listener> zv_reload_handed;     /* from the old one */
static std::vector<std::string> zv_reload_argv;
static std::string zv_reload_exe;
static int zv_reload_ready_fd = -1;
static int zv_reload_was_inherited;
static std::atomic<int> zv_reload_running{ 0 };

/* Reads "fd port reuse address;..." into the inherited list. */
static void zv_reload_parse(const char *text)
{
    std::string all(text);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string item = all.substr(at, end - at);
        at = end + 1;
        int fd, port, reuse, used = 0, listening = 0;
        socklen_t len = sizeof(listening);
        if (sscanf(item.c_str(), "%d %d %d %n", &fd, &port, &reuse, &used) != 3 || used == 0 ||
            fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
            !listening) {
            zv_print(ZV_WARN, "Reload: ignoring the inherited socket '%s'", item.c_str());
            continue;
        }
        /* not handed to the programs this process starts */
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        zv_reload_handed.push_back({ fd, port, reuse, item.substr((size_t) used), 0 });
    }
}

void zv_reload_init(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        zv_reload_argv.emplace_back(argv[i]);
    }
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
        zv_reload_exe = exe;
    }

    const char *listen = getenv(ZV_RELOAD_ENV_LISTEN);
    const char *ready = getenv(ZV_RELOAD_ENV_READY);
    if (ready) {
        char *end;
        long fd = strtol(ready, &end, 10);
        if (*end == '\0' && fd >= 0 && fd <= INT_MAX && fcntl((int) fd, F_GETFD) != -1) {
            zv_reload_ready_fd = (int) fd;
            fcntl(zv_reload_ready_fd, F_SETFD, FD_CLOEXEC);
            zv_reload_was_inherited = 1;
        }
    }
    if (listen) {
        zv_reload_parse(listen);
    }
    /* A server started as root gives up only its effective identity
     * (User): the new process regains root's, so that it starts as the
     * first one did (pid file, certificates) and then gives it up again. */
    if (zv_reload_was_inherited && getuid() == 0 && geteuid() != 0) {
        if (setresuid((uid_t) -1, 0, 0) == 0 && getgid() == 0) {
            setresgid((gid_t) -1, 0, 0);
        }
    }
    unsetenv(ZV_RELOAD_ENV_LISTEN);
    unsetenv(ZV_RELOAD_ENV_READY);
}

int zv_reload_inherited(void)
{
    return zv_reload_was_inherited;
}

int zv_reload_listener_take(int port, const char *addr, int reuse_port)
{
    std::lock_guard<std::mutex> guard(zv_reload_lock);
    for (auto &l : zv_reload_handed) {
        if (!l.taken && l.port == port && l.reuse_port == reuse_port && l.addr == addr) {
            l.taken = 1;
            return l.fd;
        }
    }
    return -1;
}

int zv_reload_port_inherited(int port, const char *addr)
{
    std::lock_guard<std::mutex> guard(zv_reload_lock);
    for (auto &l : zv_reload_handed) {
        if (l.port == port && l.addr == addr) {
            return 1;
        }
    }
    return 0;
}

void zv_reload_listener_add(int fd, int port, const char *addr, int reuse_port)
{
    std::lock_guard<std::mutex> guard(zv_reload_lock);
    zv_reload_own.push_back({ fd, port, reuse_port, addr ? addr : "", 0 });
}

int zv_reload_leftovers(int *fds, int max)
{
    std::lock_guard<std::mutex> guard(zv_reload_lock);
    int n = 0;
    for (auto &l : zv_reload_handed) {
        if (!l.taken && n < max && l.port == config->serverport && l.addr == config->listen_addr) {
            l.taken = 1;
            fds[n++] = l.fd;
            zv_reload_own.push_back(l);
        }
    }
    return n;
}

int zv_reload_notify(const char *state)
{
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@') || strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        return -1;
    }
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    size_t len = strlen(path);
    memcpy(sa.sun_path, path, len);
    if (path[0] == '@') {
        sa.sun_path[0] = '\0';      /* an abstract socket */
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ssize_t r = sendto(fd, state, strlen(state), MSG_NOSIGNAL, (struct sockaddr *) &sa,
                       (socklen_t) (offsetof(struct sockaddr_un, sun_path) + len));
    close(fd);
    return r < 0 ? -1 : 0;
}

void zv_reload_ready(void)
{
    {
        /* sockets of an address or port the new configuration left */
        std::lock_guard<std::mutex> guard(zv_reload_lock);
        for (auto &l : zv_reload_handed) {
            if (!l.taken) {
                close(l.fd);
                l.taken = 1;
            }
        }
    }
    char text[64];
    if (zv_reload_ready_fd >= 0) {
        ssize_t n = write(zv_reload_ready_fd, "R", 1);
        (void) n;
        close(zv_reload_ready_fd);
        zv_reload_ready_fd = -1;
        zv_print(ZV_INFO, "Reload: serving with the new configuration");
        /* systemd follows the new process as the service's main one */
        snprintf(text, sizeof(text), "MAINPID=%i\nREADY=1", (int) getpid());
    }
    else {
        snprintf(text, sizeof(text), "READY=1");
    }
    zv_reload_notify(text);
}

/* The environment of the new process: this one's, with the sockets and
 * the pipe. */
static std::vector<std::string> zv_reload_env(const std::string &listen, int ready_fd)
{
    std::vector<std::string> env;
    size_t n1 = strlen(ZV_RELOAD_ENV_LISTEN), n2 = strlen(ZV_RELOAD_ENV_READY);
    for (char **e = environ; e && *e; e++) {
        if ((strncmp(*e, ZV_RELOAD_ENV_LISTEN, n1) == 0 && (*e)[n1] == '=') ||
            (strncmp(*e, ZV_RELOAD_ENV_READY, n2) == 0 && (*e)[n2] == '=')) {
            continue;
        }
        env.emplace_back(*e);
    }
    env.push_back(std::string(ZV_RELOAD_ENV_LISTEN) + "=" + listen);
    env.push_back(std::string(ZV_RELOAD_ENV_READY) + "=" + std::to_string(ready_fd));
    return env;
}

/* Starts the new process; its pid, or -1. `ready` receives the reading
 * end of the pipe the new process writes to once it serves. */
static pid_t zv_reload_spawn(int *ready)
{
    std::vector<int> fds;
    std::string listen;
    {
        std::lock_guard<std::mutex> guard(zv_reload_lock);
        for (auto &l : zv_reload_own) {
            if (fcntl(l.fd, F_GETFD) == -1) {
                continue;
            }
            fds.push_back(l.fd);
            listen += (listen.empty() ? "" : ";") + std::to_string(l.fd) + " " +
                      std::to_string(l.port) + " " + std::to_string(l.reuse_port) + " " + l.addr;
        }
    }
    if (fds.empty()) {
        zv_print(ZV_ERR, "Reload: this process holds no listening socket to hand on");
        return -1;
    }

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        zv_sys_error("pipe2");
        return -1;
    }
    /* Everything the child needs is built before fork: between fork and
     * exec only async-signal-safe calls are made. */
    std::vector<std::string> env = zv_reload_env(listen, p[1]);
    std::vector<char *> envp, argv;
    for (auto &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(NULL);
    for (auto &a : zv_reload_argv) {
        argv.push_back(a.data());
    }
    argv.push_back(NULL);
    /* the program as installed now (an upgrade replaced it), else the one
     * this process runs */
    const char *exe = (!zv_reload_exe.empty() && access(zv_reload_exe.c_str(), X_OK) == 0)
                          ? zv_reload_exe.c_str() : "/proc/self/exe";

    struct rlimit lim;
    int maxfd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1048576 ? (int) lim.rlim_cur
                                                                               : 65536;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        zv_sys_error("fork");
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        /* nothing else of this process goes along (served files, epoll
         * sets, the plug-ins' connections): only the sockets and the pipe */
        if (syscall(SYS_close_range, 3U, ~0U, ZV_RELOAD_CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < maxfd; fd++) {
                fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        for (int fd : fds) {
            fcntl(fd, F_SETFD, 0);
        }
        fcntl(p[1], F_SETFD, 0);
        execve(exe, argv.data(), envp.data());
        _exit(127);
    }
    close(p[1]);
    *ready = p[0];
    return pid;
}

/* Waits for the word of the new process: 1 it serves, 0 it did not start. */
static int zv_reload_wait_ready(pid_t pid, int ready)
{
    struct pollfd pfd = { ready, POLLIN, 0 };
    int n;
    do {
        n = poll(&pfd, 1, ZV_RELOAD_START_TIMEOUT * 1000);
    } while (n < 0 && errno == EINTR);
    char c = 0;
    ssize_t r = n > 0 ? read(ready, &c, 1) : 0;
    close(ready);
    if (r == 1 && c == 'R') {
        return 1;
    }

    int status = 0;
    if (n == 0) {
        zv_print(ZV_ERR, "Reload: the new process %i did not serve within %i s; it is stopped",
                 (int) pid, ZV_RELOAD_START_TIMEOUT);
        kill(pid, SIGKILL);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        zv_print(ZV_ERR, "Reload refused: the new process ended with status %i (its messages "
                 "above say why); the running configuration keeps serving",
                 WEXITSTATUS(status));
    }
    else {
        zv_print(ZV_ERR, "Reload refused: the new process ended on signal %i; the running "
                 "configuration keeps serving", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return 0;
}

/* Connections the workers still hold. */
static uint64_t zv_reload_active(void)
{
    uint64_t active = 0;
    for (int i = 0; i < config->workers; i++) {
        active += zv_sched_active(&sched_list[i]);
    }
    return active;
}

/* The old process after the hand-over: no more accepting, the idle
 * connections closed, the others answered to their end; then the exit. */
[[noreturn]] static void zv_reload_drain(void)
{
    /* the accepting threads: the main one, or every worker */
    int listening = 0;
    if (config->scheduler_mode == ZV_SCHEDULER_REUSEPORT) {
        for (int i = 0; i < config->workers; i++) {
            listening += sched_list[i].server_fd > 0;
        }
    }
    listening += zv_server_accepting_main();
    zv_reload_listening.store(listening);
    zv_reload_draining.store(1);

    zv_server_wake_main();
    for (int i = 0; i < config->workers; i++) {
        uint64_t val = ZV_SCHEDULER_SIGNAL_DRAIN;
        if (write(sched_list[i].signal_channel, &val, sizeof(val)) <= 0) {
            zv_sys_error("write");
        }
    }
    /* a worker that ended (a fault) never answers: not waited for long */
    for (int i = 0; zv_reload_listening.load() > 0 && i < 500; i++) {
        usleep(10000);
    }
    if (zv_reload_listening.load() > 0) {
        zv_print(ZV_WARN, "Reload: %i accepting thread(s) did not stop; going on",
                 zv_reload_listening.load());
    }
    uint64_t active = zv_reload_active();
    zv_print(ZV_INFO, "Reload: the old process %i accepts no more; %llu connection(s) to finish",
             (int) getpid(), (unsigned long long) active);
    while ((active = zv_reload_active()) > 0 && (int64_t) active > 0) {
        usleep(100000);
    }
    zv_plugin_exit_all();
    zv_print(ZV_INFO, "Reload: the old process %i ends, its last connection done", (int) getpid());
    exit(EXIT_SUCCESS);
}

static void *zv_reload_run(void *arg)
{
    zv_utils_worker_rename("zorval: reload");
    zv_print(ZV_INFO, "Reload: starting a new process with the configuration of %s",
             config->conf_dir);
    int ready = -1;
    pid_t pid = zv_reload_spawn(&ready);
    if (pid > 0 && zv_reload_wait_ready(pid, ready)) {
        zv_print(ZV_INFO, "Reload: the new process %i serves", (int) pid);
        zv_reload_drain();
    }
    zv_reload_running.store(0);
    return NULL;
}

void zv_reload_start(void)
{
    if (zv_reload_draining.load()) {
        zv_print(ZV_WARN, "Reload: this process has handed over already; signal the new one");
        return;
    }
    if (zv_reload_running.exchange(1)) {
        zv_print(ZV_WARN, "Reload: a reload runs already; signal again once it is done");
        return;
    }
    /* without a thread this reload does not happen; the server goes on
     * serving and a later signal may try again */
    if (zv_utils_worker_spawn(zv_reload_run, NULL) == (pthread_t) 0) {
        zv_print(ZV_ERR, "Reload: cannot start the reload thread; the server goes on as it is");
        zv_reload_running.store(0);
    }
}
