/* auth_lines: the line files of the login plug-in (the users file and the
 * API keys file) read one way: CRLF or LF line ends, empty lines and lines
 * that begin with '#' skipped, every message naming the file and line. */
#ifndef AUTH_LINES_H
#define AUTH_LINES_H

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

/* Calls `each` with every line of the file at `path` that holds an entry
 * (its line end taken off) and "PATH line N" to name it in a message.
 * `what` names the file in the message of a file that cannot be read
 * ("users", "keys"). Returns 0, or -1 with *err set: the file cannot be
 * read, or `each` refused a line (it returns -1 after setting *err). */
static inline int auth_lines_read(
    const char *path, const char *what, std::string *err,
    const std::function<int(const std::string &line, const std::string &where)> &each)
{
    std::ifstream in(path);
    if (!in) {
        *err = std::string("cannot read the ") + what + " file " + path + ": " + strerror(errno);
        return -1;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (each(line, std::string(path) + " line " + std::to_string(lineno)) != 0) {
            return -1;
        }
    }
    return 0;
}

#endif
