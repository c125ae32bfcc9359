/* auth_answer: the answers the login plug-in gives itself (see auth_answer.h). */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "auth_answer.h"
#include "zv_config.h"
#include "zv_http.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_vhost.h"

// Builds complete answers inside the plug-in and hands them to the server through one function
// table. Callers gather header lines with auth_row, then make a single send call: auth_fail picks
// JSON or the page layout, auth_answer renders the page, and both end in auth_send, which fills
// the response headers, writes head and body and empties the gathered lines. The table pointer is
// shared by all threads and must be set before the first answer, while the gathered lines belong
// to the calling thread.
static struct plugin_api *answer_api;

void auth_answer_init(struct plugin_api *api)
{
    answer_api = api;
}

int auth_header(struct session_request *sr, const char *name, const char **value, size_t *len)
{
    const size_t n = strlen(name);
    // The name brings its own colon, so a prefix match is enough: with "Accept:" the row
    // "Accept-Encoding: gzip" fails at the '-'. The first matching row wins.
    for (int i = 0; i < sr->headers_toc.length; i++) {
        struct header_toc_row *row = &sr->headers_toc.rows[i];
        if (row->end - row->init >= (long) n && strncasecmp(row->init, name, n) == 0) {
            // The result points into the request's own header text without a terminating NUL, so
            // it is only usable with its length and while that text exists.
            const char *v = row->init + n;
            while (v < row->end && (*v == ' ' || *v == '\t')) {
                v++;
            }
            *value = v;
            *len = (size_t) (row->end - v);
            return 0;
        }
    }
    return -1;
}

std::string auth_header_text(struct session_request *sr, const char *name)
{
    const char *v;
    size_t len;
    return auth_header(sr, name, &v, &len) == 0 ? std::string(v, len) : std::string();
}

/* Header lines of the answer being made: they must live until it is out. */
static thread_local std::vector<std::string> auth_rows;

// Add all rows before the send call: auth_prepare passes on pointers into these strings, and a
// later push_back may move them.
void auth_row(const std::string &line)
{
    auth_rows.push_back(line);
}

static void auth_prepare(struct client_session *cs, struct session_request *sr, int status,
                         const char *type, long len)
{
    static const struct { int status; const char *line; } lines[] = {
        { 200, "HTTP/1.1 200 OK\r\n" },
        { 303, "HTTP/1.1 303 See Other\r\n" },
        { 400, "HTTP/1.1 400 Bad Request\r\n" },
        { 401, "HTTP/1.1 401 Unauthorized\r\n" },
        { 403, "HTTP/1.1 403 Forbidden\r\n" },
        { 405, "HTTP/1.1 405 Method Not Allowed\r\n" },
        { 429, "HTTP/1.1 429 Too Many Requests\r\n" },
        { 500, "HTTP/1.1 500 Internal Server Error\r\n" },
    };
    struct response_headers *sh = &sr->headers;
    // A status without a row in the table goes out with the 200 line, so a new status needs its
    // own row.
    const char *line = lines[0].line;
    for (const auto &l : lines) {
        if (l.status == status) {
            line = l.line;
        }
    }
    sh->status = ZV_CUSTOM_STATUS;
    sh->custom_status = zv_ptr_t{ (char *) line, (uint32_t) strlen(line) };
    sh->cgi = 0;
    sh->transfer_encoding = ZV_HEADER_TE_NONE;
    sh->ranges[0] = -1;
    sh->ranges[1] = -1;
    sh->last_modified = -1;
    if (sh->location) {
        answer_api->mem_free(sh->location);
        sh->location = NULL;
    }
    sh->pconnections_left = answer_api->config->max_keep_alive_request - cs->counter_connections;
    sh->content_length = len;
    sh->content_type = zv_ptr_t{ (char *) type, (uint32_t) strlen(type) };
    // Taken by reference because header_add gets a pointer into the string; a copy would end with
    // its turn of the loop, before out_head runs.
    for (std::string &row : auth_rows) {
        answer_api->header_add(sr, row.data(), (int) row.size());
    }
}

int auth_send(struct client_session *cs, struct session_request *sr, int status, const char *type,
              const std::string &body)
{
    // The length is set for HEAD too, which then gets the head alone but announces the same size
    // as the full answer.
    auth_prepare(cs, sr, status, type, (long) body.size());
    /* head, rows and page leave together through the request's writer */
    if (answer_api->out_head(cs, sr) >= 0 && sr->method != ZV_HTTP_METHOD_HEAD &&
        !body.empty()) {
        answer_api->out_mem(cs, sr, body.data(), body.size());
    }
    answer_api->out_end(cs, sr);
    // Cleared only after out_end, while the rows may still be read; without this they would show
    // up again in this thread's next answer.
    auth_rows.clear();
    return ZV_PLUGIN_RET_DONE;
}

int auth_answer(struct client_session *cs, struct session_request *sr, int status,
                const char *title, const char *message)
{
    const char *signature = sr->host_conf && sr->host_conf->host_signature
                                ? sr->host_conf->host_signature : "";
    char *page = NULL;
    long len = answer_api->default_page(&page, title,
                                      zv_ptr_t{ (char *) message, (uint32_t) strlen(message) },
                                      signature);
    // Copied so that the core's buffer can be freed before sending; a length of zero or less gives
    // an empty body.
    std::string body = len > 0 ? std::string(page, (size_t) len) : std::string();
    answer_api->mem_free(page);
    return auth_send(cs, sr, status, "text/html\r\n", body);
}

const char auth_type_html[] = "text/html; charset=utf-8\r\n";
const char auth_type_json[] = "application/json\r\n";

std::string auth_json_string(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, since as signed chars UTF-8 bytes from 0x80 up would be negative and fall into the
    // control character branch.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char) c;
        }
        else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        }
        else {
            out += (char) c;
        }
    }
    return out + "\"";
}

int auth_wants_json(struct session_request *sr)
{
    // A case-sensitive substring search over the whole value; quality factors are not weighed, and
    // a missing header counts as no.
    return auth_header_text(sr, "Accept:").find("application/json") != std::string::npos;
}

int auth_fail(struct client_session *cs, struct session_request *sr, int status,
              const char *title, const std::string &message)
{
    if (auth_wants_json(sr)) {
        return auth_send(cs, sr, status, auth_type_json,
                         "{\"ok\":false,\"error\":" + auth_json_string(message) + "}\n");
    }
    return auth_answer(cs, sr, status, title, message.c_str());
}

std::string auth_url_encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || strchr("-._~/", c)) {
            out += (char) c;
        }
        else {
            // Each half of the byte picks one digit: '&' is 0x26, so hex[2] and hex[6] give %26.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

