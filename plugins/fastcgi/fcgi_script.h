/* fcgi_script: which script a request runs. Patterns are matched on the
 * file the core resolved (an index file included, so that an index script
 * runs and is never sent); a URI without a file is split into a script and
 * its PATH_INFO, or given to the location's front controller; a missing
 * script is left to the core's 404. With symbolic links switched off, a
 * script reached through a link anywhere beneath the document root is
 * refused, as the core refuses such a file. A location serves only the
 * hosts it names; on another host a script its patterns match is refused
 * (never sent as text), and the Deny patterns of the locations serving a
 * host refuse paths before anything runs. */
#ifndef FCGI_SCRIPT_H
#define FCGI_SCRIPT_H

#include "zv_memory.h"

struct fcgi_config;
struct session_request;

/* The script a request runs and the split of its URI. */
struct fcgi_script {
    char *buf;                  /* owned texts the ranges below point into */
    zv_ptr_t filename;          /* SCRIPT_FILENAME */
    zv_ptr_t name;              /* SCRIPT_NAME */
    zv_ptr_t path_info;         /* NULL data: none */
    zv_ptr_t path_translated;   /* NULL data: none */
    zv_ptr_t query;             /* QUERY_STRING of a front controller with its own
                                 * query; NULL data: the request's */
    char *query_buf;            /* owned text of query */
    int status;                 /* with FCGI_SCRIPT_REFUSED: 403 or 404 */
};

/* Results of fcgi_script_find besides a location id. */
#define FCGI_SCRIPT_NONE    -1  /* not the gateway's: the core serves it or answers 404 */
#define FCGI_SCRIPT_ERROR   -2  /* out of memory */
#define FCGI_SCRIPT_REFUSED -3  /* a script that must not run: answer sc->status */

/* Finds the location and the script of the request and stores the script
 * in sc (released with fcgi_script_free, also after a failure). Returns
 * the location id or one of the codes above. */
int fcgi_script_find(struct fcgi_config *conf, struct fcgi_script *sc, struct session_request *sr);
void fcgi_script_free(struct fcgi_script *sc);

#endif
