/* auth_form: the text pieces of the form login, free of the server: the
 * session cookie in a Cookie header, the fields of an urlencoded form, the
 * place to go back to after the login, and the login page itself. */
#ifndef AUTH_FORM_H
#define AUTH_FORM_H

#include <cstddef>
#include <string>

/* Name of the session cookie. */
#define AUTH_COOKIE_NAME "zv_session"

/* Finds the cookie `name` in a Cookie header value. Returns 0 with its
 * value in *val and *val_len, or -1 when it is not there. */
int auth_cookie_find(const char *value, size_t len, const char *name, const char **val,
                     size_t *val_len);

/* Decodes the field `name` of an application/x-www-form-urlencoded body
 * into *out ('+' is a blank, %XX a byte). Returns 0, or -1 when the field
 * is missing or badly encoded. */
int auth_form_field(const char *body, size_t len, const char *name, std::string *out);

/* 1 when `next` is a path of this site to go back to after the login: it
 * starts with one '/', and holds only printable characters without '\'. */
int auth_next_ok(const std::string &next);

/* Text with &, <, >, " and ' written as entities. */
std::string auth_html_escape(const std::string &text);

/* The login page: a form posting `user` and `password` to `action`, with
 * `next` carried along, `user` filled in, and `message` (may be empty)
 * above it. `css` is the address of its stylesheet. */
std::string auth_login_page(const std::string &realm, const std::string &action,
                            const std::string &css, const std::string &user,
                            const std::string &next, const std::string &message);

/* The stylesheet of the login page, in the look of the operator's page. */
extern const char auth_login_css[];

#endif
