// settings_text: the controller's small settings files (the envelope's and
// the machine's settings, the simulator's inputs) read and cut one way.
// A line holds one setting; '#' starts a comment to the line's end; blank
// lines and blanks around a setting do not count.
#ifndef TETHERIX_SETTINGS_TEXT_H
#define TETHERIX_SETTINGS_TEXT_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace settingsText {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

inline std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        b++;
    while (e > b && isBlank(s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

// The next line of `text` from `pos` on that holds a setting, its comment
// and outer blanks taken off, into `out`; `pos` moves past it and `line`
// becomes its number (start both at 0). False when no such line is left.
inline bool nextLine(const std::string& text, size_t& pos, int& line, std::string& out)
{
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out = text.substr(pos, end - pos);
        pos = end + 1;
        line++;
        if (const size_t hash = out.find('#'); hash != std::string::npos)
            out.erase(hash);
        out = trimmed(out);
        if (!out.empty())
            return true;
    }
    return false;
}

// "key value" or "key = value": the key (up to a blank or '='), and the
// rest with its blanks and a leading '=' taken off.
inline void splitSetting(const std::string& l, std::string& key, std::string& value)
{
    size_t k = 0;
    while (k < l.size() && !isBlank(l[k]) && l[k] != '=')
        k++;
    key = l.substr(0, k);
    value = trimmed(l.substr(k));
    if (!value.empty() && value[0] == '=')
        value = trimmed(value.substr(1));
}

// Reads the settings file named by the environment variable `variable`,
// else `fallback` when there is one (a missing fallback is no fault), and
// gives its text to `parse` (a reader that returns 0, or -1 with the line,
// 0 for the whole file, and the reason). Returns false when there was no
// file. Any fault ends the program with status 1 and a line naming the
// file and line, before any pin is touched; `what` names the settings in
// that line ("envelope settings").
template <typename Parse>
bool readSettingsFile(const char* variable, const char* fallback, const char* what, std::string& path, Parse parse)
{
    const char* named = getenv(variable);
    path = named != nullptr && *named != '\0' ? named : fallback;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        if (errno == ENOENT && path == fallback)
            return false;
        fprintf(stderr, "%s: can't read the %s: %s\n", path.c_str(), what, strerror(errno));
        exit(1);
    }
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, got);
    const bool failed = ferror(f);
    fclose(f);
    if (failed) {
        fprintf(stderr, "%s: can't read the %s\n", path.c_str(), what);
        exit(1);
    }
    int line = 0;
    std::string reason;
    if (parse(text, line, reason) != 0) {
        if (line > 0)
            fprintf(stderr, "%s:%d: %s\n", path.c_str(), line, reason.c_str());
        else
            fprintf(stderr, "%s: %s\n", path.c_str(), reason.c_str());
        exit(1);
    }
    return true;
}

} // namespace settingsText

#endif
