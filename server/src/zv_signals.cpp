/* zv_signals: the exit sequence on SIGHUP, SIGINT and SIGTERM, the graceful
 * reload on SIGUSR2, the report of a crashing thread, and SIGPIPE blocked
 * on the workers.
 *
 * The exit signals stay blocked in every thread and are taken by
 * zv_signal_wait on the clock thread: the exit sequence then runs as plain
 * code, never on top of a thread interrupted inside the allocator or the
 * output stream, which could deadlock it. */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "zv_config.h"
#include "zv_h2.h"
#include "zv_plugin.h"
#include "zv_reload.h"
#include "zv_scheduler.h"
#include "zv_signals.h"
#include "zv_utils.h"

static void zv_signal_exit(void)
{
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    /* HTTP/2 clients are told to open no new stream, and the answers in
     * flight end first, for the request timeout at most */
    zv_h2_stop(config->timeout);

    /* after a hand-over the pid file names the new process */
    if (!zv_reload_draining.load()) {
        zv_utils_remove_pid();
    }
    zv_plugin_exit_all();
    zv_print(ZV_INFO, "Exiting... >:(");
    exit(EXIT_SUCCESS);
}

static void zv_signal_handler(int signo, siginfo_t *si, void *context)
{
    switch (signo) {
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
        zv_signal_exit();
        break;
    case SIGSEGV:
    case SIGBUS:
        zv_print(ZV_ERR, "%s (%d), code=%d, addr=%p",
                 strsignal(signo), signo, si->si_code, si->si_addr);
        printf("sched=%p\n", pthread_getspecific(worker_sched_node));
        fflush(stdout);
        /* Only the faulting thread ends; the others keep serving. */
        pthread_exit(NULL);
    }
}

static void zv_signal_exit_set(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGUSR2);
}

int zv_signal_init(void)
{
    static const int signals[] = { SIGSEGV, SIGBUS, SIGHUP, SIGINT, SIGTERM };
    struct sigaction act = {};
    int ret = 0;
    sigset_t set;

    act.sa_sigaction = zv_signal_handler;
    act.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&act.sa_mask);
    for (int sig : signals) {
        ret = sigaction(sig, &act, NULL);
    }

    /* Every thread started from here on inherits the blocked set. */
    zv_signal_exit_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    return ret;
}

void zv_signal_thread_sigpipe_safe(void)
{
    sigset_t set;

    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
}

int zv_signal_wait(int seconds)
{
    sigset_t set;
    struct timespec ts = { seconds, 0 };

    zv_signal_exit_set(&set);
    int sig = sigtimedwait(&set, NULL, &ts);
    if (sig == SIGHUP || sig == SIGINT || sig == SIGTERM) {
        zv_signal_exit();
    }
    if (sig == SIGUSR2) {
        zv_reload_start();
    }
    return 0;
}
