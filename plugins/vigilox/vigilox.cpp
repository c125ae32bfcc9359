/* vigilox: the access-rule plug-in. It refuses connections from listed IPv4
 * addresses and networks as soon as they are registered (stage 10), and
 * answers 403 to requests whose decoded URI holds a listed text or that
 * hot-link a protected URI from another site (stage 30).
 *
 * The rules are read once from "vigilox.conf" in the plug-in's folder of
 * the configuration (section RULES, keys IP, URL and deny_hotlink) and are
 * read-only afterwards, so the hooks run on every worker without locks.
 * The server is reached only through the API table. */
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "vigilox_rules.h"
#include "zv_config.h"
#include "zv_list.h"
#include "zv_memory.h"
#include "zv_plugin.h"
#include "zv_request.h"
#include "zv_utils.h"

extern "C" {
struct plugin_info _plugin_info = {
    "vigilox", "Vigilox", "1.5.4", ZV_HOOK_STAGE_10 | ZV_HOOK_STAGE_30
};
}

struct plugin_api *zv_api;

/* Rule lists, in file order. */
struct zv_list zv_secure_ip;            /* zv_secure_ip_entry */
struct zv_list zv_secure_url;           /* zv_secure_url_entry */
struct zv_list zv_secure_deny_hotlink;  /* zv_secure_url_entry */

/* The parsed rule file; the URL rule texts point into it. */
static struct zv_config *vigilox_conf;

/* The warning of a malformed address rule, then where it stands and what
 * the key allows. */
static void vigilox_warn_ip(int result, const char *path, const struct zv_config_entry *e)
{
    switch (result) {
    case VIGILOX_IP_BAD_ENTRY:
        zv_api->print(ZV_WARN, "Vigilox: cannot parse entry '%s' in RULES section", e->val);
        break;
    case VIGILOX_IP_BAD_ADDRESS:
        zv_api->print(ZV_WARN, "Vigilox: invalid ip address '%s' in RULES section", e->val);
        break;
    case VIGILOX_IP_BAD_MASK:
        zv_api->print(ZV_WARN, "Vigilox: invalid mask value '%s' in RULES section", e->val);
        break;
    }
    zv_api->print(ZV_WARN, "File %s, line %i: %s %s: allowed values are an IPv4 address "
                  "(a.b.c.d) or a network (a.b.c.d/bits, bits 1 to 31); the rule is dropped",
                  path, e->line, e->key, e->val);
}

/* Appends a rule pointing at `text` to `list`; -1 when out of memory. */
static int vigilox_add_text_rule(struct zv_list *list, char *text)
{
    struct zv_secure_url_entry *rule =
        (struct zv_secure_url_entry *) zv_api->mem_alloc_z(sizeof(*rule));
    if (!rule) {
        return -1;
    }
    rule->criteria = text;
    zv_list_add(&rule->_head, list);
    return 0;
}

static int vigilox_add_ip_rule(const char *path, const struct zv_config_entry *e)
{
    struct zv_secure_ip_entry *rule =
        (struct zv_secure_ip_entry *) zv_api->mem_alloc_z(sizeof(*rule));
    if (!rule) {
        return -1;
    }
    int result = vigilox_ip_parse(e->val, rule);
    if (result != VIGILOX_IP_OK) {
        vigilox_warn_ip(result, path, e);
        zv_api->mem_free(rule);
        return 0;
    }
    zv_list_add(&rule->_head, &zv_secure_ip);
    return 0;
}

/* Reads the rules of the section; rules that cannot be stored for lack of
 * memory are reported and dropped like malformed ones. Other keys are
 * warned of with their line, and left out. */
static void vigilox_read_rules(const char *path, struct zv_config_section *section)
{
    struct zv_list *curr;

    zv_list_foreach(curr, &section->entries) {
        struct zv_config_entry *entry = zv_list_entry(curr, struct zv_config_entry, _head);
        int result = 0;

        if (strcasecmp(entry->key, "IP") == 0) {
            result = vigilox_add_ip_rule(path, entry);
        }
        else if (strcasecmp(entry->key, "URL") == 0) {
            result = vigilox_add_text_rule(&zv_secure_url, entry->val);
        }
        else if (strcasecmp(entry->key, "deny_hotlink") == 0) {
            result = vigilox_add_text_rule(&zv_secure_deny_hotlink, entry->val);
        }
        else {
            zv_config_report_unknown_key(zv_api->print, path, section, entry);
        }
        if (result != 0) {
            zv_api->print(ZV_WARN, "Vigilox: out of memory, rule '%s %s' dropped",
                          entry->key, entry->val);
        }
    }
}

/* Sections other than the first [RULES] are not read: say so. */
static void vigilox_warn_sections(const char *path, struct zv_config_section *rules)
{
    struct zv_list *curr;

    zv_list_foreach(curr, &vigilox_conf->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (s == rules) {
            continue;
        }
        if (strcasecmp(s->name, "RULES") == 0) {
            zv_api->print(ZV_WARN, "File %s, line %i: section [RULES] again is ignored: "
                          "only the first one is read", path, s->line);
        }
        else {
            zv_config_report_unknown_section(zv_api->print, path, s);
        }
    }
}

extern "C" int _zvp_init(struct plugin_api **api, char *confdir)
{
    char *path = NULL;
    unsigned long len = 0;

    zv_api = *api;
    zv_list_init(&zv_secure_ip);
    zv_list_init(&zv_secure_url);
    zv_list_init(&zv_secure_deny_hotlink);

    /* The folder is handed over with its trailing slash. */
    size_t dirlen = strlen(confdir);
    const char *sep = (dirlen > 0 && confdir[dirlen - 1] == '/') ? "" : "/";
    if (!zv_api->string_build(&path, &len, "%s%svigilox.conf", confdir, sep)) {
        zv_api->mem_free(path);
        zv_api->print(ZV_WARN, "Vigilox: out of memory, running without rules");
        return 0;
    }

    vigilox_conf = zv_api->config_create(path);
    if (!vigilox_conf) {
        zv_api->print(ZV_WARN, "Vigilox: cannot read %s, running without rules "
                      "(no client or request is refused)", path);
        zv_api->mem_free(path);
        return 0;
    }

    struct zv_config_section *section = zv_api->config_section_get(vigilox_conf, "RULES");
    if (!section) {
        zv_api->print(ZV_WARN, "Vigilox: no RULES section in %s, running without rules "
                      "(no client or request is refused)", path);
        vigilox_warn_sections(path, NULL);
        zv_api->config_free(vigilox_conf);
        vigilox_conf = NULL;
        zv_api->mem_free(path);
        return 0;
    }

    vigilox_warn_sections(path, section);
    vigilox_read_rules(path, section);
    zv_api->mem_free(path);
    return 0;
}

extern "C" int _zvp_exit(void)
{
    return 0;
}

extern "C" int _zvp_stage_10(int socket, struct sched_connection *conx)
{
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    uint32_t peer;

    if (zv_list_is_empty(&zv_secure_ip)) {
        return ZV_PLUGIN_RET_CONTINUE;
    }
    if (zv_api->socket_peer(socket, &addr, &len) != 0) {
        perror("getpeername");
        return ZV_PLUGIN_RET_CLOSE_CONNECTION;
    }
    /* The rules are IPv4 only: a peer without an IPv4 address passes. */
    if (vigilox_peer_ipv4(&addr, len, &peer) != 0) {
        return ZV_PLUGIN_RET_CONTINUE;
    }
    if (vigilox_ip_refused(&zv_secure_ip, peer)) {
        return ZV_PLUGIN_RET_CLOSE_CONNECTION;
    }
    return ZV_PLUGIN_RET_CONTINUE;
}

extern "C" int _zvp_stage_30(struct plugin *p, struct client_session *cs,
                             struct session_request *sr)
{
    /* Without a rule file there is nothing to enforce. */
    if (!vigilox_conf) {
        return ZV_PLUGIN_RET_DECLINED;
    }
    zv_ptr_t referer = zv_api->header_get(&sr->headers_toc, "Referer", 7);

    switch (vigilox_request_check(&zv_secure_url, &zv_secure_deny_hotlink,
                                  sr->uri_processed, sr->host, referer)) {
    case VIGILOX_PASS:
        return ZV_PLUGIN_RET_DECLINED;
    case VIGILOX_DENY_NO_HOST:
        zv_api->print(ZV_ERR, "No host data.");
        break;
    default:
        break;
    }
    zv_api->header_set_http_status(sr, 403);
    return ZV_PLUGIN_RET_CLOSE_CONNECTION;
}
