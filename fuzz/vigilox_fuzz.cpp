/* Fuzz target for the rule parsing and checks of the vigilox plug-in. The
 * input is a small rule file and a request, one item per line:
 *
 *   IP 192.168.1.0/24          rules, "IP", "URL" or "deny_hotlink" and a value,
 *   URL /admin                 up to the first empty line
 *   deny_hotlink .jpg
 *
 *   /img/a.jpg                 the decoded URI
 *   example.org                the request host
 *   http://www.example.org/x   the Referer value
 *   <4 bytes>                  a peer IPv4 address (optional)
 *
 * Every text is handed over in a heap block of its exact length, so that a
 * read past its end is reported. Besides the sanitizers, the address rules
 * are checked against plain arithmetic, the Referer host must lie inside
 * the Referer text, and the shared-label count is compared with a count of
 * whole labels. Host and Referer texts with a NUL are dropped, as the core
 * never hands such header values on. */
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "vigilox_rules.h"

static char *heap_copy(const std::string &s)
{
    char *p = (char *) malloc(s.size() ? s.size() : 1);
    memcpy(p, s.data(), s.size());
    return p;
}

/* Trailing labels two names share, ignoring letter case. */
static int reference_labels(const std::string &a, const std::string &b)
{
    auto split = [](const std::string &s) {
        std::vector<std::string> out;
        size_t from = 0;
        for (;;) {
            size_t dot = s.find('.', from);
            out.push_back(s.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
            if (dot == std::string::npos) {
                break;
            }
            from = dot + 1;
        }
        return out;
    };
    if (a.empty() || b.empty()) {
        return 0;
    }
    std::vector<std::string> la = split(a), lb = split(b);
    int n = 0;
    while (!la.empty() && !lb.empty()) {
        const std::string &x = la.back(), &y = lb.back();
        if (x.size() != y.size() || strncasecmp(x.data(), y.data(), x.size()) != 0) {
            break;
        }
        n++;
        la.pop_back();
        lb.pop_back();
    }
    return n;
}

static void check_ip_rule(const struct zv_secure_ip_entry *rule, uint32_t peer)
{
    uint32_t probes[6] = { peer, rule->ip.s_addr, 0, 0, 0, 0 };
    uint32_t lo = 0, hi = 0;
    if (rule->is_subnet) {
        if (rule->bits < 1 || rule->bits > 31) {
            abort();
        }
        uint32_t mask = 0xffffffffu << (32 - rule->bits);
        uint32_t net = ntohl(rule->ip.s_addr) & mask;
        uint32_t bcast = net | ~mask;
        lo = rule->bits == 31 ? net : net + 1;
        hi = rule->bits == 31 ? bcast : bcast - 1;
        probes[2] = htonl(net);
        probes[3] = htonl(bcast);
        probes[4] = htonl(lo);
        probes[5] = htonl(hi);
    }
    for (uint32_t p : probes) {
        int want;
        if (!rule->is_subnet) {
            want = p == rule->ip.s_addr;
        }
        else {
            uint32_t h = ntohl(p);
            want = h >= lo && h <= hi;
        }
        if (vigilox_ip_match(rule, p) != want) {
            abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 14) {
        return 0;
    }
    std::string in((const char *) data, size);
    std::vector<std::string> lines;
    size_t from = 0;
    while (from <= in.size() && lines.size() < 4096) {
        size_t nl = in.find('\n', from);
        if (nl == std::string::npos) {
            lines.push_back(in.substr(from));
            break;
        }
        lines.push_back(in.substr(from, nl - from));
        from = nl + 1;
    }

    struct zv_list ip_rules, url_rules, hotlink_rules;
    zv_list_init(&ip_rules);
    zv_list_init(&url_rules);
    zv_list_init(&hotlink_rules);
    std::vector<void *> owned;

    size_t i = 0;
    for (; i < lines.size() && !lines[i].empty(); i++) {
        const std::string &line = lines[i];
        size_t sp = line.find(' ');
        if (sp == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, sp);
        std::string value = line.substr(sp + 1);
        char *text = strdup(value.c_str());
        owned.push_back(text);
        if (strcasecmp(key.c_str(), "IP") == 0) {
            auto *rule = (struct zv_secure_ip_entry *) calloc(1, sizeof(struct zv_secure_ip_entry));
            owned.push_back(rule);
            if (vigilox_ip_parse(text, rule) == VIGILOX_IP_OK) {
                zv_list_add(&rule->_head, &ip_rules);
            }
        }
        else if (strcasecmp(key.c_str(), "URL") == 0 ||
                 strcasecmp(key.c_str(), "deny_hotlink") == 0) {
            auto *rule = (struct zv_secure_url_entry *) calloc(1, sizeof(struct zv_secure_url_entry));
            owned.push_back(rule);
            rule->criteria = text;
            zv_list_add(&rule->_head, key[0] == 'U' || key[0] == 'u' ? &url_rules : &hotlink_rules);
        }
    }
    i++;
    std::string uri = i < lines.size() ? lines[i] : "";
    std::string host = i + 1 < lines.size() ? lines[i + 1] : "";
    std::string referer = i + 2 < lines.size() ? lines[i + 2] : "";
    /* header values never hold a NUL: the core refuses such a header line */
    if (host.find('\0') != std::string::npos || referer.find('\0') != std::string::npos) {
        host.clear();
        referer.clear();
    }
    uint32_t peer = 0;
    if (i + 3 < lines.size() && lines[i + 3].size() >= 4) {
        memcpy(&peer, lines[i + 3].data(), 4);
    }

    struct zv_list *curr;
    zv_list_foreach(curr, &ip_rules) {
        check_ip_rule(zv_list_entry(curr, struct zv_secure_ip_entry, _head), peer);
    }
    (void) vigilox_ip_refused(&ip_rules, peer);

    char *uri_p = heap_copy(uri);
    char *host_p = heap_copy(host);
    char *ref_p = heap_copy(referer);
    zv_ptr_t uri_r = { uri_p, (uint32_t) uri.size() };
    zv_ptr_t host_r = { host.empty() ? NULL : host_p, (uint32_t) host.size() };
    zv_ptr_t ref_r = { referer.empty() ? NULL : ref_p, (uint32_t) referer.size() };

    zv_ptr_t rh = parse_referer_host(ref_r.data, (int) ref_r.len);
    if (rh.data) {
        if (rh.data < ref_p || rh.data > ref_p + referer.size() ||
            rh.data + rh.len > ref_p + referer.size()) {
            abort();
        }
        if (memchr(rh.data, '/', rh.len) || memchr(rh.data, ':', rh.len)) {
            abort();
        }
        std::string rhs(rh.data, rh.len);
        int got = vigilox_host_labels_match(host_r, rh);
        /* names with an empty label ("a..b", ".a", "a.") are no host names:
         * only the bounds are checked for them */
        auto proper = [](const std::string &n) {
            return !n.empty() && n.front() != '.' && n.back() != '.' &&
                   n.find("..") == std::string::npos;
        };
        if (host_r.data && proper(host) && proper(rhs)) {
            int want = reference_labels(host, rhs);
            if (got != want) {
                fprintf(stderr, "'%s' and '%s': %d labels shared, counted %d\n", host.c_str(),
                        rhs.c_str(), want, got);
                abort();
            }
        }
    }
    (void) vigilox_request_check(&url_rules, &hotlink_rules, uri_r, host_r, ref_r);

    free(uri_p);
    free(host_p);
    free(ref_p);
    for (void *p : owned) {
        free(p);
    }
    return 0;
}
