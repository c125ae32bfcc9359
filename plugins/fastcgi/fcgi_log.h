/* fcgi_log: the plug-in's error lines, "[fastcgi] (unit:line: errno: text)
 * message", printed through the API table, and the table pointer itself. */
#ifndef FCGI_LOG_H
#define FCGI_LOG_H

struct plugin_api;

/* The API table handed to the plug-in at init; every call into the server
 * goes through it. */
extern struct plugin_api *zv_api;

/* Short name of the plug-in, first field of its information record. */
#define FCGI_SHORTNAME "fastcgi"

/* Prints one error line at `level` (ZV_INFO ... ZV_BUG) naming the unit and
 * line of the failed check and the current errno text ("None" for 0), then
 * sets errno to 0. */
void fcgi_log_print(int level, const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define fcgi_log(level, ...) fcgi_log_print(level, __FILE_NAME__, __LINE__, __VA_ARGS__)

#endif
