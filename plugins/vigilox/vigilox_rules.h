/* vigilox_rules: the access rules of the vigilox plug-in and their checks,
 * free of the server: address and network rules against a peer address,
 * URL rules and the hot-link check against a request's URI, host and
 * Referer. The plug-in's entry points (vigilox.cpp) read the rules from the
 * configuration and feed these checks from the connection and the request. */
#ifndef VIGILOX_RULES_H
#define VIGILOX_RULES_H

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "zv_list.h"
#include "zv_memory.h"

/* An address rule: one IPv4 address, or a network given by prefix length. */
struct zv_secure_ip_entry {
    struct in_addr ip;          /* the address as written, network byte order */
    int is_subnet;              /* 0: single address; 1: network */
    uint32_t network;           /* ip AND netmask, network byte order (networks only) */
    int bits;                   /* prefix length 1..31 (networks only) */
    uint32_t hostmin;           /* first host address, network byte order */
    uint32_t hostmax;           /* last host address, network byte order */
    struct zv_list _head;       /* node in zv_secure_ip */
};

/* A URL or hot-link rule: a text searched for in the decoded URI. */
struct zv_secure_url_entry {
    char *criteria;             /* NUL-terminated rule text, not owned */
    struct zv_list _head;       /* node in zv_secure_url or zv_secure_deny_hotlink */
};

/* Results of vigilox_ip_parse(). */
#define VIGILOX_IP_OK           0
#define VIGILOX_IP_BAD_ENTRY   -1   /* the address or prefix text cannot be taken out */
#define VIGILOX_IP_BAD_ADDRESS -2   /* the address is not an IPv4 address */
#define VIGILOX_IP_BAD_MASK    -3   /* the prefix length is outside 1..31 */

/* Fills `rule` from a rule value "a.b.c.d" or "a.b.c.d/bits" (the address
 * in any form inet_aton takes, bits a decimal number). Returns one of the
 * VIGILOX_IP_* codes; `rule` is only meaningful for VIGILOX_IP_OK. */
int vigilox_ip_parse(const char *value, struct zv_secure_ip_entry *rule);

/* 1 when the rule refuses the IPv4 address `peer` (network byte order),
 * else 0. */
int vigilox_ip_match(const struct zv_secure_ip_entry *rule, uint32_t peer);

/* 1 when any rule of the list of zv_secure_ip_entry refuses `peer`, else 0. */
int vigilox_ip_refused(struct zv_list *rules, uint32_t peer);

/* The IPv4 address of a peer: an IPv4 peer, or an IPv6 peer that carries an
 * IPv4-mapped address (::ffff:a.b.c.d, how a dual-stack listener sees IPv4
 * clients). Returns 0 with the address in *peer (network byte order), or -1
 * for a peer that has no IPv4 address (pure IPv6, other families). */
int vigilox_peer_ipv4(const struct sockaddr_storage *addr, socklen_t len, uint32_t *peer);

/* 1 when `needle` occurs wholly inside the `len` bytes at `text`, compared
 * without regard to letter case (ASCII), else 0. An empty needle occurs
 * everywhere. */
int vigilox_text_contains(const char *text, uint32_t len, const char *needle);

/* 1 when the text of any rule of the list of zv_secure_url_entry occurs in
 * the range, else 0. */
int vigilox_url_listed(struct zv_list *rules, zv_ptr_t uri);

/* Number of trailing labels that a request host and a Referer host share,
 * counted from the right: the top-level label (with its leading dot) is the
 * first, each further whole label one more. Letter case is ignored. */
int vigilox_host_labels_match(zv_ptr_t host, zv_ptr_t referer_host);

/* Verdicts of vigilox_request_check(). */
#define VIGILOX_PASS            0
#define VIGILOX_DENY_URL        1   /* a URL rule matched the URI */
#define VIGILOX_DENY_NO_HOST    2   /* a hot-link check without a request host */
#define VIGILOX_DENY_HOTLINK    3   /* the Referer names another site */

/* The request-time rules: URL rules against the decoded URI, then, when the
 * request carries a Referer with a host, the hot-link check (of the URIs
 * that match a deny_hotlink rule, or of every URI without such rules),
 * comparing the
 * request host (without port, {NULL, 0} or empty when absent) with the host
 * of the Referer header value ({NULL, 0} when absent). Returns a
 * VIGILOX_* verdict. */
int vigilox_request_check(struct zv_list *url_rules, struct zv_list *hotlink_rules,
                          zv_ptr_t uri, zv_ptr_t host, zv_ptr_t referer);

extern "C" {
/* The host name inside the `length` bytes of a Referer value such as
 * " http://user@a.b:8080/x": the text after the first "//" and after a user
 * part ending in "@" (an "@" further on, in the path, does not count), up to
 * the next ":" or "/" or the end. {NULL, 0} when the text holds no "//"; a
 * range of length 0 when nothing stands where the host should be. */
zv_ptr_t parse_referer_host(char *text, int length);
}

#endif
