/* vigilox_rules: parsing of address rules and every check vigilox makes on
 * a connection or a request. Nothing here allocates or talks to the server,
 * so the checks can be exercised on their own. */
#include "vigilox_rules.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

/* Longest address text taken from an "address/bits" rule, terminator
 * included; any IPv4 address in its usual forms is far shorter. */
#define VIGILOX_ADDR_TEXT 64

static inline char vigilox_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char) (c - 'A' + 'a') : c;
}

int vigilox_ip_parse(const char *value, struct zv_secure_ip_entry *rule)
{
    const char *slash = strchr(value, '/');

    memset(rule, 0, sizeof(*rule));
    if (!slash || slash == value) {
        if (inet_aton(value, &rule->ip) == 0) {
            return VIGILOX_IP_BAD_ADDRESS;
        }
        rule->is_subnet = 0;
        return VIGILOX_IP_OK;
    }

    size_t addr_len = (size_t) (slash - value);
    char addr[VIGILOX_ADDR_TEXT];
    if (addr_len >= sizeof(addr)) {
        /* far longer than any IPv4 address text */
        return VIGILOX_IP_BAD_ADDRESS;
    }
    memcpy(addr, value, addr_len);
    addr[addr_len] = '\0';
    if (inet_aton(addr, &rule->ip) == 0) {
        return VIGILOX_IP_BAD_ADDRESS;
    }

    long bits = strtol(slash + 1, NULL, 10);
    if (bits < 1 || bits > 31) {
        return VIGILOX_IP_BAD_MASK;
    }

    /* Host byte order for the arithmetic, network byte order when stored. */
    uint32_t netmask = 0xffffffffu << (32 - bits);
    uint32_t network = ntohl(rule->ip.s_addr) & netmask;
    uint32_t broadcast = network | ~netmask;

    rule->is_subnet = 1;
    rule->bits = (int) bits;
    rule->network = htonl(network);
    if (bits == 31) {
        /* A two-address point-to-point network: both are hosts. */
        rule->hostmin = htonl(network);
        rule->hostmax = htonl(broadcast);
    }
    else {
        rule->hostmin = htonl(network + 1);
        rule->hostmax = htonl(broadcast - 1);
    }
    return VIGILOX_IP_OK;
}

int vigilox_ip_match(const struct zv_secure_ip_entry *rule, uint32_t peer)
{
    if (!rule->is_subnet) {
        return peer == rule->ip.s_addr;
    }

    uint32_t netmask = htonl(0xffffffffu << (32 - rule->bits));
    if ((peer & netmask) != rule->network) {
        return 0;
    }
    uint32_t host = ntohl(peer);
    return host >= ntohl(rule->hostmin) && host <= ntohl(rule->hostmax);
}

int vigilox_ip_refused(struct zv_list *rules, uint32_t peer)
{
    struct zv_list *curr;

    zv_list_foreach(curr, rules) {
        struct zv_secure_ip_entry *rule = zv_list_entry(curr, struct zv_secure_ip_entry, _head);
        if (vigilox_ip_match(rule, peer)) {
            return 1;
        }
    }
    return 0;
}

int vigilox_peer_ipv4(const struct sockaddr_storage *addr, socklen_t len, uint32_t *peer)
{
    if (addr->ss_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        *peer = ((const struct sockaddr_in *) addr)->sin_addr.s_addr;
        return 0;
    }
    if (addr->ss_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
        const struct in6_addr *a6 = &((const struct sockaddr_in6 *) addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            /* The IPv4 address is the last four bytes, already in network order. */
            memcpy(peer, a6->s6_addr + 12, sizeof(*peer));
            return 0;
        }
    }
    return -1;
}

int vigilox_text_contains(const char *text, uint32_t len, const char *needle)
{
    size_t n = strlen(needle);

    if (n > len) {
        return 0;
    }
    for (size_t i = 0; i + n <= len; i++) {
        size_t j = 0;
        while (j < n && vigilox_lower(text[i + j]) == vigilox_lower(needle[j])) {
            j++;
        }
        if (j == n) {
            return 1;
        }
    }
    return 0;
}

int vigilox_url_listed(struct zv_list *rules, zv_ptr_t uri)
{
    struct zv_list *curr;

    if (!uri.data) {
        return 0;
    }
    zv_list_foreach(curr, rules) {
        struct zv_secure_url_entry *rule = zv_list_entry(curr, struct zv_secure_url_entry, _head);
        if (vigilox_text_contains(uri.data, uri.len, rule->criteria)) {
            return 1;
        }
    }
    return 0;
}

zv_ptr_t parse_referer_host(char *text, int length)
{
    zv_ptr_t host = {NULL, 0};
    int i;

    if (!text || length <= 0) {
        return host;
    }
    for (i = 0; i < length - 1; i++) {
        if (text[i] == '/' && text[i + 1] == '/') {
            break;
        }
    }
    if (i >= length - 1) {
        return host;
    }

    int start = i + 2;
    /* A user part ("user:password@") can only stand before the path: an "@"
     * further on belongs to the path and says nothing about the host. */
    for (int k = start; k < length && text[k] != '/'; k++) {
        if (text[k] == '@') {
            start = k + 1;
            break;
        }
    }

    host.data = text + start;
    if (start >= length || text[start] == ':' || text[start] == '/') {
        return host;
    }
    int end = start;
    while (end < length && text[end] != '/' && text[end] != ':') {
        end++;
    }
    host.len = (uint32_t) (end - start);
    return host;
}

int vigilox_host_labels_match(zv_ptr_t host, zv_ptr_t referer_host)
{
    const char *h = host.data;
    const char *r = referer_host.data;
    int hc = (int) host.len;
    int rc = (int) referer_host.len;
    int n = 0;
    int matched = 0;

    if (!h || !r) {
        return 0;
    }
    while (hc > 0 && rc > 0) {
        hc--;
        rc--;
        n++;

        int h_dot = (h[hc] == '.');
        int r_dot = (r[rc] == '.');
        if (!(h_dot && r_dot) && hc != 0 && rc != 0) {
            continue;
        }

        /* Compare only suffixes that begin a label on both sides. */
        int ends_label = (hc == 0 && (rc == 0 || r[rc - 1] == '.')) ||
                         (rc == 0 && hc > 0 && h[hc - 1] == '.') ||
                         (h_dot && r_dot);
        if (!ends_label) {
            break;
        }
        if (strncasecmp(h + hc, r + rc, (size_t) n) != 0) {
            break;
        }
        matched++;
    }
    return matched;
}

int vigilox_request_check(struct zv_list *url_rules, struct zv_list *hotlink_rules,
                          zv_ptr_t uri, zv_ptr_t host, zv_ptr_t referer)
{
    if (vigilox_url_listed(url_rules, uri)) {
        return VIGILOX_DENY_URL;
    }

    zv_ptr_t referer_host = parse_referer_host(referer.data, (int) referer.len);
    if (!referer_host.data) {
        return VIGILOX_PASS;
    }
    if (!host.data || host.len == 0) {
        return VIGILOX_DENY_NO_HOST;
    }

    /* deny_hotlink rules narrow the check to the URIs they name; without
     * any, every URI is protected. */
    if (!zv_list_is_empty(hotlink_rules) && !vigilox_url_listed(hotlink_rules, uri)) {
        return VIGILOX_PASS;
    }

    /* The same name is the same site, also for a name of one label such as
     * "localhost": otherwise a site reached by such a name would refuse its
     * own pages. */
    if (host.len == referer_host.len &&
        strncasecmp(host.data, referer_host.data, host.len) == 0) {
        return VIGILOX_PASS;
    }
    if (vigilox_host_labels_match(host, referer_host) >= 2) {
        return VIGILOX_PASS;
    }
    return VIGILOX_DENY_HOTLINK;
}
