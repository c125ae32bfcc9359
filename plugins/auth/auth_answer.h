/* auth_answer: the answers the login plug-in gives itself, through the
 * API table: a body of its own (the login form, JSON for the page's
 * requests) or the core's page layout, with the header lines gathered
 * before (auth_row), and the request's header values it reads. */
#ifndef AUTH_ANSWER_H
#define AUTH_ANSWER_H

#include <cstddef>
#include <string>

struct plugin_api;
struct client_session;
struct session_request;

/* Media types of the answers, with their line end. */
extern const char auth_type_html[];
extern const char auth_type_json[];

/* Sets the API table the answers go through; called once at init. */
void auth_answer_init(struct plugin_api *api);

/* The value of the request's header line `name` ("Name:"), blanks before
 * it skipped, looked up without marking the line as taken (other plug-ins
 * and the access log may want it too). Returns 0, or -1 when absent. */
int auth_header(struct session_request *sr, const char *name, const char **value, size_t *len);

/* The same as text; empty when absent. */
std::string auth_header_text(struct session_request *sr, const char *name);

/* Adds a header line (without line end) to the next answer of this
 * worker. */
void auth_row(const std::string &line);

/* Answers the request with `body` of media type `type` and the lines
 * added by auth_row. Returns ZV_PLUGIN_RET_DONE. */
int auth_send(struct client_session *cs, struct session_request *sr, int status, const char *type,
              const std::string &body);

/* Answers with the core's page layout. Returns ZV_PLUGIN_RET_DONE. */
int auth_answer(struct client_session *cs, struct session_request *sr, int status,
                const char *title, const char *message);

/* A refusal in the form the client reads: JSON {"ok":false,"error":...}
 * when it asks for JSON, else the core's page. Returns ZV_PLUGIN_RET_DONE. */
int auth_fail(struct client_session *cs, struct session_request *sr, int status,
              const char *title, const std::string &message);

/* 1 when the client asks for JSON answers (the page's own requests). */
int auth_wants_json(struct session_request *sr);

/* Text as a JSON string literal. */
std::string auth_json_string(const std::string &text);

/* Bytes outside the unreserved set (and '/') as %XX, for a query value. */
std::string auth_url_encode(const std::string &text);

#endif
