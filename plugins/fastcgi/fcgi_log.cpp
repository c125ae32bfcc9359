/* fcgi_log: error lines of the plug-in. */
#include "fcgi_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zv_plugin.h"

struct plugin_api *zv_api = nullptr;

void fcgi_log_print(int level, const char *unit, int line, const char *fmt, ...)
{
    char msg[512];
    va_list ap;

    va_start(ap, fmt);
    // A message longer than 511 characters is cut.
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);

    // errno is cleared below so that a later line does not name this error again.
    const char *err = errno ? strerror(errno) : "None";
    zv_api->print(level, "[%s] (%s:%d: errno: %s) %s", FCGI_SHORTNAME, unit, line, err, msg);
    errno = 0;
}
