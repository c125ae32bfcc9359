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
#define FCGI_CONFIG_DEFAULT_HEADER_MAX   65536  /* bytes of an application's header block */

struct fcgi_server {
    int id;                     /* position in the file, from 0 */
    char *name;
    int kind;                   /* FCGI_SERVER_TCP or FCGI_SERVER_UNIX */
    char *address;              /* the ServerAddr or ServerPath text */
    struct sockaddr_storage addr;
    socklen_t addr_len;
    int max_connections;        /* connections kept to it over all workers; 0 counts as 1 */
    int max_requests;           /* requests per connection before it is closed; 0: no limit */
};

struct fcgi_location {
    int id;
    char *name;
    int keep_alive;             /* 1: connections stay open between requests */
    int server_count;
    int *server_ids;
    int match_count;
    regex_t *match;             /* URI patterns (extended regular expressions) */
};

struct fcgi_config {
    int request_capacity;       /* requests in flight per worker */
    int header_max;             /* bytes of an application's header block */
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

/* Id of the first location with a pattern matching the NUL-terminated
 * `uri`, or -1. */
int fcgi_config_match(struct fcgi_config *conf, const char *uri);

#endif
