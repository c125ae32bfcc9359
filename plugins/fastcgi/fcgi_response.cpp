/* fcgi_response: the application's CGI header block. */
#include "fcgi_response.h"

#include <cstring>

long fcgi_response_head_end(const char *buf, size_t len)
{
    // Each call scans from the start of buf, so it can be repeated as the buffer grows. In "A:
    // b\r\n\r\nX" the LF at offset 5 is followed by CR LF, and the result is 8, the offset of X.
    for (size_t i = 0; i < len; i++) {
        if (buf[i] != '\n') {
            continue;
        }
        /* an empty line: LF LF or LF CR LF; the block may also start with it */
        if (i == 0 || (i == 1 && buf[0] == '\r')) {
            return (long) i + 1;
        }
        if (i + 1 < len && buf[i + 1] == '\n') {
            return (long) i + 2;
        }
        if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
            return (long) i + 3;
        }
    }
    return -1;
}

static int fcgi_response_blank(char c)
{
    return c == ' ' || c == '\t';
}

int fcgi_response_next_row(const char *buf, size_t *pos, size_t end, struct fcgi_response_row *row)
{
    // *pos must not exceed end, or the unsigned length end - start would wrap.
    size_t start = *pos;
    const char *nl = (const char *) memchr(buf + start, '\n', end - start);
    size_t stop = nl ? (size_t) (nl - buf) : end;

    *pos = nl ? stop + 1 : end;
    // Only one CR is dropped, and only if it belongs to this row.
    if (stop > start && buf[stop - 1] == '\r') {
        stop--;
    }
    // *pos has already moved, so the caller can read on after any result; a call with *pos equal
    // to end also gives 0.
    if (stop == start) {
        return 0;
    }
    const char *colon = (const char *) memchr(buf + start, ':', stop - start);
    if (!colon || colon == buf + start) {
        return -1;
    }
    // The row points into buf and is valid only as long as those bytes stay in place. Blanks
    // before the colon remain part of the name.
    row->name = buf + start;
    row->name_len = (size_t) (colon - row->name);
    const char *v = colon + 1;
    const char *v_end = buf + stop;
    // "Status:  404 " yields "404"; for a value of blanks alone this loop reaches v_end and the
    // length is 0.
    while (v < v_end && fcgi_response_blank(*v)) {
        v++;
    }
    while (v_end > v && fcgi_response_blank(v_end[-1])) {
        v_end--;
    }
    row->value = v;
    row->value_len = (size_t) (v_end - v);
    return 1;
}

int fcgi_response_status(const char *value, size_t len)
{
    // The code must stand alone or be followed by a space, so "4040" is refused.
    if (len < 3 || (len > 3 && value[3] != ' ')) {
        return -1;
    }
    int status = 0;
    for (int i = 0; i < 3; i++) {
        if (value[i] < '0' || value[i] > '9') {
            return -1;
        }
        // "404" builds up as 4, 40, 404.
        status = status * 10 + (value[i] - '0');
    }
    // Three digits are not enough: "099" and "600" give -1.
    return (status >= 100 && status <= 599) ? status : -1;
}

const char *fcgi_response_reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The result is never NULL, so a code not listed, such as 418, still gets a text.
    default: return "Unknown";
    }
}
