/* zorval: the HTTP server's main routine. Reads the command line, then
 * starts the pieces in the order their dependencies fix: kernel features,
 * clock, configuration and plug-ins, listening socket, signals, background
 * mode and pid file, privileges, workers, clock thread, accept loop.
 * With -t it reads and checks the configuration only, and exits. */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zv_cache.h"
#include "zv_clock.h"
#include "zv_config.h"
#include "zv_kernel.h"
#include "zv_listener.h"
#include "zv_memory.h"
#include "zv_plugin.h"
#include "zv_reload.h"
#include "zv_scheduler.h"
#include "zv_server.h"
#include "zv_signals.h"
#include "zv_socket.h"
#include "zv_string.h"
#include "zv_user.h"
#include "zv_utils.h"

/* Environment switch with the effect of --no-reuseport. */
#define ZV_ENV_NO_REUSEPORT "ZORVAL_NO_REUSEPORT"

/* The configuration directory without -c: the installed one next to an
 * installed program, else the build's. */
static char zv_default_dir_buf[PATH_MAX];
static const char *zv_default_dir(void)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return ZV_CONF_DIR;
    }
    exe[n] = '\0';
    return zv_config_default_dir(exe, ZV_CONF_DIR, zv_default_dir_buf,
                                 sizeof(zv_default_dir_buf));
}

/* The usage text: on standard output when asked for, on standard error
 * after a usage error. */
static void zv_help(int rc)
{
    fprintf(rc == EXIT_SUCCESS ? stdout : stderr,
            "Usage: zorval [-c DIR] [-t] [-D] [-w N] [-n] [-v] [-h]\n\n"
            "  -c, --confdir DIR   configuration directory (default %s)\n"
            "  -t, --test          check the whole configuration, plug-ins' files\n"
            "                      included, and exit: 0 when it is fine, else 1\n"
            "  -D, --daemon        run in the background\n"
            "  -w, --workers N     number of worker threads (overrides Workers)\n"
            "  -n, --no-reuseport  one accept thread for all workers even where the\n"
            "                      kernel offers SO_REUSEPORT (also: environment\n"
            "                      " ZV_ENV_NO_REUSEPORT "=1)\n"
            "  -v, --version       print the version and exit\n"
            "  -h, --help          print this help and exit\n", zv_default_dir());
    exit(rc);
}

/* Highest soft open-file limit the server raises itself to: the workers
 * allocate their connection slots from the limit at start, and hard limits
 * of a million would cost tens of MiB per worker. A higher soft limit set
 * from outside is kept. */
#define ZV_NOFILE_RAISE_MAX 65536

/* Raises the soft open-file limit to the hard one (at most
 * ZV_NOFILE_RAISE_MAX): every client holds a descriptor, and the capacity
 * of the workers follows from the limit. */
static void zv_raise_nofile(void)
{
    struct rlimit lim;

    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return;
    }
    rlim_t want = lim.rlim_max < ZV_NOFILE_RAISE_MAX ? lim.rlim_max : ZV_NOFILE_RAISE_MAX;
    if (lim.rlim_cur >= want) {
        return;
    }
    rlim_t old = lim.rlim_cur;
    lim.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        zv_print(ZV_WARN, "Cannot raise the open-file limit from %lu to %lu",
                 (unsigned long) old, (unsigned long) want);
    }
}

/* Waits until every worker has filled its scheduler record. */
static void zv_wait_workers(int count)
{
    while (1) {
        int ready = 0;
        pthread_mutex_lock(&mutex_worker_init);
        for (int i = 0; i < count; i++) {
            ready += sched_list[i].initialized;
        }
        pthread_mutex_unlock(&mutex_worker_init);
        if (ready == count) {
            return;
        }
        usleep(1000);
    }
}

int main(int argc, char **argv)
{
    static const struct option long_opts[] = {
        { "confdir", required_argument, NULL, 'c' },
        { "test", no_argument, NULL, 't' },
        { "daemon", no_argument, NULL, 'D' },
        { "workers", required_argument, NULL, 'w' },
        { "no-reuseport", no_argument, NULL, 'n' },
        { "version", no_argument, NULL, 'v' },
        { "help", no_argument, NULL, 'h' },
        { NULL, 0, NULL, 0 }
    };
    const char *confdir = NULL;
    int daemon = 0;
    int workers = -1;
    int no_reuseport = 0;
    int check = 0;
    int opt;

    zv_reload_init(argc, argv);
    const char *env = getenv(ZV_ENV_NO_REUSEPORT);
    if (env && *env && strcmp(env, "0") != 0) {
        no_reuseport = 1;
    }

    while ((opt = getopt_long(argc, argv, "c:tDw:nvh", long_opts, NULL)) != -1) {
        switch (opt) {
        case 'c':
            confdir = optarg;
            break;
        case 't':
            check = 1;
            break;
        case 'D':
            daemon = 1;
            break;
        case 'w': {
            char *end;
            long n = strtol(optarg, &end, 10);
            if (*end != '\0' || n <= 0 || n > SHRT_MAX) {
                fprintf(stderr, "zorval: invalid number of workers '%s'\n", optarg);
                return EXIT_FAILURE;
            }
            workers = (int) n;
            break;
        }
        case 'n':
            no_reuseport = 1;
            break;
        case 'v':
            printf("zorval " ZV_VERSION "\n");
            return EXIT_SUCCESS;
        case 'h':
            zv_help(EXIT_SUCCESS);
            break;
        default:
            zv_help(EXIT_FAILURE);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "zorval: unexpected argument '%s'\n", argv[optind]);
        zv_help(EXIT_FAILURE);
    }

    if (!confdir) {
        confdir = zv_default_dir();
    }

    config = (struct server_config *) zv_mem_malloc_z(sizeof(struct server_config));
    if (!config) {
        return EXIT_FAILURE;
    }
    /* Absolute, so that background mode (which leaves for "/") keeps it. */
    char *abs_dir = realpath(confdir, NULL);
    config->conf_dir = zv_string_dup(abs_dir ? abs_dir : confdir);
    free(abs_dir);
    config->conf_main = zv_string_dup("zorval.conf");
    config->conf_mimetype = zv_string_dup("zorval.mime");
    config->conf_plugin_load = zv_string_dup("plugins.load");
    config->conf_sites = zv_string_dup("sites");
    config->conf_plugins = zv_string_dup("plugins");
    config->workers = (short) workers;

    zv_cache_thread_init();
    if (check) {
        zv_config_checking = 1;
    }
    else {
        zv_raise_nofile();
    }

    zv_kernel_init();
    zv_kernel_features();
    if (no_reuseport) {
        config->kernel_features &= ~ZV_KERNEL_SO_REUSEPORT;
    }

    if (zv_clock_sequential_init() != 0) {
        fprintf(stderr, "zorval: cannot read the current time\n");
        return EXIT_FAILURE;
    }

    zv_config_start_configure();
    zv_plugin_init();
    zv_plugin_read_config();
    if (check) {
        /* an error printed where nothing counted it still fails the check */
        if (zv_config_errors == 0 && zv_print_errors > 0) {
            zv_config_errors = zv_print_errors;
        }
        if (zv_config_errors > 0) {
            printf("configuration %s has %i error%s\n", config->conf_dir,
                   zv_config_errors, zv_config_errors == 1 ? "" : "s");
            return EXIT_FAILURE;
        }
        printf("configuration %s is ok\n", config->conf_dir);
        return EXIT_SUCCESS;
    }
    zv_config_sanity_check();

    if (!daemon) {
        zv_details();
    }

    if (zv_listener_table_init() != 0) {
        zv_print(ZV_ERR, "Out of memory for the table of connections");
        return EXIT_FAILURE;
    }
    int server_fd = -1;
    if (config->scheduler_mode != ZV_SCHEDULER_REUSEPORT) {
        for (int i = 0; i < config->nlisteners; i++) {
            config->listeners[i].server_fd = zv_socket_server_on(i, 0);
        }
        server_fd = config->listeners[0].server_fd;
    }

    zv_signal_init();

    /* started by a reload: in the background already, if asked */
    if (daemon && !zv_reload_inherited()) {
        zv_utils_set_daemon();
    }
    zv_utils_register_pid();
    zv_user_set_uidgid();

    zv_sched_init();
    api->sched_list = sched_list;
    zv_plugin_core_process();
    zv_server_launch_workers();
    zv_wait_workers(config->workers);

    if (zv_utils_worker_spawn(zv_clock_worker_init, NULL) == (pthread_t) 0) {
        zv_print(ZV_ERR, "Cannot start the clock thread");
        exit(EXIT_FAILURE);
    }
    zv_server_loop(server_fd);
    return EXIT_SUCCESS;
}
