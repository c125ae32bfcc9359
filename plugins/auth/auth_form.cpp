/* auth_form: text pieces of the form login (see auth_form.h). */
#include <cstring>

#include "auth_form.h"

// Parses and produces the text around a login form, working only on its arguments. Reading goes
// through auth_cookie_find and auth_form_field, which scan for the first pair of the wanted name;
// the cookie value is returned as a pointer into the input, the form field as a decoded copy.
// auth_next_ok judges a return path after decoding, and auth_login_page writes the page, passing
// each inserted text through auth_html_escape.
int auth_cookie_find(const char *value, size_t len, const char *name, const char **val,
                     size_t *val_len)
{
    size_t n = strlen(name);
    size_t i = 0;
    while (i < len) {
        while (i < len && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) {
            i++;
        }
        size_t start = i;
        while (i < len && value[i] != ';') {
            i++;
        }
        /* one "name=value" pair from start to i */
        if (i - start > n && memcmp(value + start, name, n) == 0 && value[start + n] == '=') {
            size_t b = start + n + 1, e = i;
            while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) {
                e--;
            }
            // Two bytes are needed for a pair of quotes, so a value that is a lone quote stays as
            // it is. An empty value still counts as found, with length 0.
            if (e - b >= 2 && value[b] == '"' && value[e - 1] == '"') {
                b++;
                e--;
            }
            *val = value + b;
            *val_len = e - b;
            return 0;
        }
    }
    return -1;
}

static int auth_hex(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 turns 'A' to 'F' into lower case: 'C' is 0x43, becomes 0x63, and gives 2 +
    // 10 = 12.
    c = (char) (c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

int auth_form_field(const char *body, size_t len, const char *name, std::string *out)
{
    size_t n = strlen(name);
    size_t i = 0;
    // The bound includes len so that the last pair, which has no '&' behind it, ends the loop
    // through the final i++; an empty body gives one empty pair and no match.
    while (i <= len) {
        size_t start = i;
        while (i < len && body[i] != '&') {
            i++;
        }
        // The name is compared as sent, without decoding it. When no pair matches, *out keeps its
        // old content.
        if (i - start >= n + 1 && memcmp(body + start, name, n) == 0 && body[start + n] == '=') {
            out->clear();
            for (size_t k = start + n + 1; k < i; k++) {
                char c = body[k];
                // Only a literal '+' becomes a blank; %2B is decoded in the other branch and stays
                // a plus. So "a+b%2Bc" gives "a b+c".
                if (c == '+') {
                    c = ' ';
                }
                else if (c == '%') {
                    // Both digits must lie before the end of this field: in "x=%4&y=1" they do
                    // not, and the '&' is not read as a digit. After an error *out may hold the
                    // part decoded so far.
                    if (k + 2 >= i) {
                        return -1;
                    }
                    int hi = auth_hex(body[k + 1]);
                    int lo = auth_hex(body[k + 2]);
                    if (hi < 0 || lo < 0) {
                        return -1;
                    }
                    c = (char) (hi * 16 + lo);
                    k += 2;
                }
                out->push_back(c);
            }
            return 0;
        }
        i++;
    }
    return -1;
}

int auth_next_ok(const std::string &next)
{
    // A second '/' would make browsers read the rest as a host name, as in "//host/path". A single
    // "/" passes.
    if (next.empty() || next[0] != '/' || (next.size() > 1 && next[1] == '/')) {
        return 0;
    }
    for (unsigned char c : next) {
        // Browsers may treat a backslash like '/', so "/\host" is refused as well. Refusing
        // control characters keeps line ends out of a header built from this path.
        if (c <= 0x20 || c >= 0x7f || c == '\\') {
            return 0;
        }
    }
    return 1;
}

std::string auth_html_escape(const std::string &text)
{
    std::string out;
    // Each input character is handled once, so the '&' of an entity just written is not escaped
    // again. Both quote characters are covered because the page puts text into attributes.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string auth_login_page(const std::string &realm, const std::string &action,
                            const std::string &css, const std::string &user,
                            const std::string &next, const std::string &message)
{
    std::string r = auth_html_escape(realm);
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Log in: " + r + "</title>\n"
        "<link rel=\"stylesheet\" href=\"" + auth_html_escape(css) + "\">\n</head>\n<body>\n"
        "<main class=\"login\">\n<h1>" + r + "</h1>\n";
    if (!message.empty()) {
        page += "<p class=\"error\" role=\"alert\">" + auth_html_escape(message) + "</p>\n";
    }
    // The focus goes to the first field left to fill in: the user name on a fresh form, the
    // password when the name is already known.
    page += "<form method=\"post\" action=\"" + auth_html_escape(action) + "\">\n"
            "<label>User <input name=\"user\" autocomplete=\"username\" required" +
            (user.empty() ? " autofocus" : "") + " value=\"" + auth_html_escape(user) + "\"></label>\n"
            "<label>Password <input name=\"password\" type=\"password\" "
            "autocomplete=\"current-password\" required" + (user.empty() ? "" : " autofocus") +
            "></label>\n"
            "<input type=\"hidden\" name=\"next\" value=\"" + auth_html_escape(next) + "\">\n"
            "<button type=\"submit\">Log in</button>\n</form>\n</main>\n</body>\n</html>\n";
    return page;
}

// The selectors .login and .error belong to the class names written by auth_login_page; change
// them together.
const char auth_login_css[] =
    "body { margin: 0; font: 15px/1.4 system-ui, -apple-system, \"Segoe UI\", Roboto, \"DejaVu Sans\", "
    "sans-serif; background: #eef1f4; color: #1d2630; }\n"
    "body::before { content: \"\"; display: block; height: 3rem; background: #18324a; }\n"
    ".login { max-width: 22rem; margin: 10vh auto; padding: 1rem 1.2rem; background: #fff;\n"
    "  border: 1px solid #cfd6dd; border-radius: 6px; }\n"
    "h1 { font-size: 1.2rem; font-weight: 600; margin: 0 0 1rem; }\n"
    "label { display: block; margin: 0 0 0.8rem; font-weight: 600; }\n"
    "input { display: block; box-sizing: border-box; width: 100%; margin-top: 0.25rem; padding: 0.4rem;\n"
    "  font: inherit; border: 1px solid #cfd6dd; border-radius: 4px; }\n"
    "button { font: inherit; padding: 0.4rem 1.2rem; border: 1px solid #1f6fb2; border-radius: 4px;\n"
    "  background: #1f6fb2; color: #fff; cursor: pointer; }\n"
    "button:hover { filter: brightness(1.1); }\n"
    ".error { padding: 0.6rem 0.9rem; border-left: 4px solid #b3261e; background: #fdecea; color: #b3261e; }\n";
