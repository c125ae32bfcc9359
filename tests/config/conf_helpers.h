/* Helpers of the configuration tests: scratch directories and files, and
 * a fresh `config` record as the start-up code would prepare it. */
#ifndef CONF_HELPERS_H
#define CONF_HELPERS_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "zv_config.h"
#include "zv_memory.h"
#include "zv_string.h"

/* A new empty directory below /tmp; removed by rm_tree(). */
inline std::string make_tmpdir()
{
    char tmpl[] = "/tmp/zv-config-test-XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d) {
        perror("mkdtemp");
        abort();
    }
    return d;
}

inline void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        abort();
    }
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

inline void rm_tree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
        perror("rm");
    }
}

/* A zero-filled `config` naming the files of `dir` the way the shipped
 * configuration does. */
inline void fresh_config(const std::string &dir)
{
    config = (struct server_config *) zv_mem_malloc_z(sizeof(struct server_config));
    config->conf_dir = zv_string_dup(dir.c_str());
    config->serverconf = zv_string_dup(dir.c_str());
    config->conf_main = zv_string_dup("zorval.conf");
    config->conf_mimetype = zv_string_dup("zorval.mime");
    config->conf_plugin_load = zv_string_dup("plugins.load");
    config->conf_sites = zv_string_dup("sites");
    config->conf_plugins = zv_string_dup("plugins");
    config->workers = -1;
    config->default_mimetype = zv_string_dup("text/plain\r\n");
    zv_list_init(&config->hosts);
}

/* Runs a fatal statement in a death test with its standard output (where
 * the server prints) sent to standard error, which the test matches. */
#define ZV_STDOUT_TO_STDERR() (fflush(stdout), dup2(2, 1))

#endif
