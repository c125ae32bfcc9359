/* fcgi_config: the plug-in's own configuration file, fastcgi.conf: the
 * application servers, the locations whose URIs they serve, and the
 * request settings of every worker. */
#ifndef FCGI_CONFIG_H
#define FCGI_CONFIG_H

#include <regex.h>
#include <sys/socket.h>

/* Server kinds. */
#define FCGI_SERVER_TCP   0
#define FCGI_SERVER_UNIX  1

/* Defaults of the optional keys. */
#define FCGI_CONFIG_DEFAULT_CAPACITY     128    /* requests in flight per worker */
#define FCGI_CONFIG_DEFAULT_CONNECTIONS  1
/* Short-lived connections opened beside the kept ones when all of those
 * are busy, over all workers. */
#define FCGI_CONFIG_DEFAULT_EXTRA_CONNECTIONS  256
#define FCGI_CONFIG_DEFAULT_HEADER_MAX   65536  /* bytes of an application's header block */
#define FCGI_CONFIG_DEFAULT_CONNECT_TIMEOUT 5   /* seconds */
#define FCGI_CONFIG_DEFAULT_READ_TIMEOUT    60  /* seconds between reads of the output */
#define FCGI_CONFIG_DEFAULT_BUFFER_KIB      64  /* output held in memory per request */
#define FCGI_CONFIG_DEFAULT_TEMP_MIB        1024    /* output held in a temporary file */
#define FCGI_CONFIG_DEFAULT_TEMP_DIR        "/tmp"
/* SCRIPT_NAME and PATH_INFO of a URI whose file does not exist. */
#define FCGI_CONFIG_DEFAULT_PATH_INFO       "^(.+\\.php)(/.*)$"

struct host;

struct fcgi_server {
    int id;                     /* position in the file, from 0 */
    int line;                   /* line of its section header, for messages */
    char *name;
    int kind;                   /* FCGI_SERVER_TCP or FCGI_SERVER_UNIX */
    char *address;              /* the ServerAddr or ServerPath text */
    struct sockaddr_storage addr;
    socklen_t addr_len;
    int max_connections;        /* connections kept to it over all workers; 0 counts as 1 */
    int max_requests;           /* requests per connection before it is closed; 0: no limit */
    int max_extra;              /* short-lived connections beside the kept ones, over all
                                 * workers; 0: a request waits for a kept one */
};

struct fcgi_location {
    int id;
    char *name;
    int keep_alive;             /* 1: connections stay open between requests */
    int server_count;
    int *server_ids;
    int match_count;
    regex_t *match;             /* URI patterns (extended regular expressions) */
    regex_t path_info;          /* two groups: the script's URI and the PATH_INFO */
    int has_path_info;          /* 0 with "PathInfo off" */
    char *front_controller;     /* script URI for URIs without a file, or NULL; its
                                 * query may hold $uri and $args */
    int path_translated;        /* 1: PATH_TRANSLATED is passed beside PATH_INFO */
    int host_count;             /* 0: every host */
    char **hosts;               /* "Hosts": lower-cased server names */
    int deny_count;
    regex_t *deny;              /* "Deny": decoded paths refused on the hosts served */
    int deny_status;            /* "DenyStatus": 403 (default) or 404 */
    int connect_timeout;        /* seconds */
    int read_timeout;           /* seconds without output before the request fails */
    long buffer_size;           /* bytes of output held in memory per request */
    long temp_file_size;        /* bytes of output held in a temporary file; 0: none */
};

struct fcgi_config {
    int request_capacity;       /* requests in flight per worker */
    int header_max;             /* bytes of an application's header block */
    char *temp_dir;             /* folder of the temporary output files */
    int server_count;
    struct fcgi_server *servers;
    int location_count;
    struct fcgi_location *locations;
};

/* Reads the file at `path` into conf. Returns 0, or -1 after a message that
 * names the file and the entry at fault (conf is then released). */
int fcgi_config_read(struct fcgi_config *conf, const char *path);
void fcgi_config_free(struct fcgi_config *conf);

/* The server with that id, or NULL. */
struct fcgi_server *fcgi_config_get_server(struct fcgi_config *conf, int id);
struct fcgi_location *fcgi_config_get_location(struct fcgi_config *conf, int id);

/* 1 when the location serves `host` (a host of the server): it names
 * none, or one of the host's server names. A NULL host is served by every
 * location. */
int fcgi_config_serves(const struct fcgi_location *loc, const struct host *host);

/* Id of the first location serving `host` with a pattern matching the
 * NUL-terminated `uri`, or -1. */
int fcgi_config_match(struct fcgi_config *conf, const char *uri, const struct host *host);

/* The status refusing the NUL-terminated decoded path on `host`: the
 * DenyStatus of the first location serving the host whose Deny patterns
 * match it, else 0. */
int fcgi_config_denied(struct fcgi_config *conf, const char *path, const struct host *host);
/* 1 when one of the location's patterns matches the NUL-terminated `uri`. */
int fcgi_config_location_match(struct fcgi_location *loc, const char *uri);

#endif
