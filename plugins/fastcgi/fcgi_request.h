/* fcgi_request: the requests a worker has in flight to its application
 * servers. A fixed array of records per worker, each with its FastCGI
 * request id, the client it answers, the bytes on their way to the
 * application and to the client. */
#ifndef FCGI_REQUEST_H
#define FCGI_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "fcgi_chunk.h"
#include "fcgi_output.h"
#include "fcgi_script.h"
#include "zv_list.h"
#include "zv_memory.h"

struct client_session;
struct session_request;
struct fcgi_config;
struct fcgi_fd;

/* Request states. */
#define FCGI_REQUEST_FREE       0   /* record unused */
#define FCGI_REQUEST_WAITING    1   /* taken, waiting for a free connection */
#define FCGI_REQUEST_SENDING    2   /* record stream on its way to the application */
#define FCGI_REQUEST_RECEIVING  3   /* reading the application's answer */
#define FCGI_REQUEST_FLUSHING   4   /* application done, client output left */

struct fcgi_request {
    uint16_t id;                /* FastCGI request id, never 0 */
    int state;                  /* FCGI_REQUEST_* */
    int client_fd;              /* -1 when the client is gone */
    struct fcgi_request **bound;    /* the client connection's link to it, or NULL */
    struct client_session *cs;
    struct session_request *sr;
    int location_id;
    struct fcgi_fd *slot;       /* the connection serving it, or NULL */
    time_t started;             /* seconds, when it was taken */
    struct zv_list _head;       /* link in the wait queue while WAITING */

    /* to the application: the whole record stream in one buffer */
    char *out;
    size_t out_len;
    struct chunk_iov out_iov;

    /* from the application */
    char *parse;                /* next unparsed byte in the slot's chunk */
    char *head;                 /* CGI header block collected so far */
    size_t head_len;
    size_t head_size;
    int head_done;              /* 1 once the response head was queued */
    int app_done;               /* 1 once END_REQUEST arrived */
    int app_keep;               /* 1 when the connection may serve another request */

    /* to the client */
    struct fcgi_output resp;    /* head and body not sent yet */
    int chunked;                /* body sent with chunked encoding */
    int head_only;              /* HEAD request: the body is dropped */
    int no_body;                /* the response has no body (HEAD, 204, 304, 1xx) */
    int client_waiting;         /* 1 while the client socket waits for writability */
    int client_dead;            /* 1: the core closes the client at its next event */

    int safe;                   /* GET, HEAD or OPTIONS: may be sent twice */
    int reused;                 /* sent over a connection kept from an earlier request */
    int retried;                /* already sent once more after such a connection failed */
    int lost;                   /* fresh connections lost before any answer */
    int unreachable;            /* 1 while it waits for a server that failed to connect */
    int got_output;             /* any record of this request arrived */
    size_t sent;                /* bytes of the record stream written to the application */
    long body_left;             /* body bytes still announced by Content-Length; -1: none */
    int truncated;              /* the application sent less than it announced */
    int paused;                 /* reading the application waits for the client */
    time_t app_io;              /* seconds: last progress with the application */
    time_t client_io;           /* seconds: last progress towards the client */
    int client_unsent;          /* bytes the client's socket held at the last look after
                                 * client_io ran out, -1 none taken since */

    struct fcgi_script script;  /* what runs, owned */
};

struct request_list {
    uint16_t first_id;
    int size;
    int active;                 /* records not FREE */
    struct fcgi_request *reqs;
    struct zv_list waiting;     /* requests waiting for a connection, oldest first */
};

/* 0, or -1 when out of memory. */
int request_list_init(struct request_list *rl, struct fcgi_config *config,
                      long first_id, int size);
void request_list_free(struct request_list *rl);

/* A FREE record, now WAITING, or NULL when all are in use. */
struct fcgi_request *request_list_take(struct request_list *rl);
/* Releases what the record holds and marks it FREE. */
void request_list_release(struct request_list *rl, struct fcgi_request *req);

struct fcgi_request *request_list_get_by_id(struct request_list *rl, uint16_t id);
/* Links the request to a client connection's record (`link` is the place
 * there that names the request being answered). */
void request_list_bind(struct fcgi_request *req, int client_fd, struct fcgi_request **link);
/* Undoes request_list_bind; released records are unbound. */
void request_list_unbind(struct fcgi_request *req);


#endif
