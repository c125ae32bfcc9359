/* zv_listener: the server's listeners and the table that tells, for every
 * client descriptor, which listener it came through. The table is written
 * when a client is accepted (by the accept thread or a worker) and read by
 * the worker that owns the client; the kernel's epoll calls between the two
 * order the accesses. */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/resource.h>

#include "zv_config.h"
#include "zv_listener.h"
#include "zv_memory.h"
#include "zv_plugin.h"
#include "zv_string.h"
#include "zv_utils.h"

// Turns the Listener lines of the configuration, or the older single-listener settings when no
// line was accepted, into config->listeners. Once plug-ins are registered, zv_listener_resolve
// ties those listeners to their transports, so it has to run after zv_listener_read_config.
// Separately, zv_listener_table_init allocates the per-descriptor table, whose 16-bit entries
// combine a listener index with flag bits; the mark functions add flags to an entry and
// zv_listener_h2 combines them with the listener's own setting.
uint16_t *zv_listener_fds;
int zv_listener_fds_len;

// Fills l from one line's text. On success l owns address and transport_layer, which the caller
// must free or pass on; on failure it owns nothing and why points at a constant message.
int zv_listener_parse(const char *text, struct zv_listener *l, const char **why)
{
    char addr[256], transport[64], option[2][16], extra[2];
    const char *colon;
    size_t alen;

    memset(l, 0, sizeof(*l));
    l->server_fd = -1;
    int words = sscanf(text, "%255s %63s %15s %15s %1s", addr, transport, option[0], option[1],
                       extra);
    if (words < 2 || words > 4) {
        *why = "a listener is ADDRESS:PORT TRANSPORT [proxy] [h2|noh2], for example "
               "0.0.0.0:2001 tcp or [::1]:2443 tls";
        return -1;
    }
    for (int i = 0; i < words - 2; i++) {
        // A repeated option fails its "not yet set" test and falls through to the error branch,
        // and so does h2 together with noh2.
        if (strcasecmp(option[i], "proxy") == 0 && !l->proxy_protocol) {
            l->proxy_protocol = 1;
        }
        else if ((strcasecmp(option[i], "h2") == 0 || strcasecmp(option[i], "noh2") == 0) &&
                 !l->h2_set) {
            l->h2_set = 1;
            l->h2 = strcasecmp(option[i], "h2") == 0;
        }
        else {
            *why = "a listener is ADDRESS:PORT TRANSPORT followed by proxy (a balancer's "
                   "connections, which begin with a PROXY header) and h2 or noh2 (HTTP/2 "
                   "offered or not), each at most once";
            return -1;
        }
    }
    const char *a = addr;
    if (addr[0] == '[') {
        const char *close = strchr(addr, ']');
        if (!close || close[1] != ':') {
            *why = "an IPv6 address is written in brackets before the port, as [::1]:2443";
            return -1;
        }
        a = addr + 1;
        alen = (size_t) (close - a);
        colon = close + 1;
    }
    else {
        colon = strrchr(addr, ':');
        // Without brackets the first and the last colon must be the same one, otherwise an address
        // such as ::1:2443 could not be told apart from its port.
        if (!colon || strchr(addr, ':') != colon) {
            *why = colon ? "an IPv6 address is written in brackets, as [::1]:2443"
                         : "the port is missing: ADDRESS:PORT";
            return -1;
        }
        alen = (size_t) (colon - addr);
    }
    if (alen == 0) {
        *why = "the address is missing: ADDRESS:PORT (0.0.0.0 or [::] for every address)";
        return -1;
    }
    char *end = NULL;
    errno = 0;
    long port = strtol(colon + 1, &end, 10);
    // end still at the start means no digits, and anything left at end is trailing text, as in
    // "80x". A number too large for long comes back as the largest long and fails the range test.
    if (end == colon + 1 || *end != '\0' || port < 2 || port > 65534) {
        *why = "the port must be 2 to 65534";
        return -1;
    }
    l->address = zv_string_copy_substr(a, 0, (int) alen);
    l->transport_layer = zv_string_dup(transport);
    if (!l->address || !l->transport_layer) {
        zv_mem_free(l->address);
        zv_mem_free(l->transport_layer);
        l->address = l->transport_layer = NULL;
        *why = "out of memory";
        return -1;
    }
    l->port = (int) port;
    // Unlike the options, the transport name is compared with its case, so only "tls" in lower
    // case makes the listener secure.
    l->secure = strcmp(transport, "tls") == 0;
    l->scheme = l->secure ? "https" : "http";
    return 0;
}

/* HTTP/2 of a listener: its line's h2 or noh2, else the HTTP2 setting
 * (not given: the tls listeners only). */
static void zv_listener_h2_default(struct zv_listener *l)
{
    // With http2 at -1 a tls listener gets h2 1 and the others 0; a setting of 0 or more applies
    // to every listener whose line did not choose.
    if (!l->h2_set) {
        l->h2 = config->http2 < 0 ? l->secure : config->http2;
    }
}

/* Appends a listener to config->listeners; 0 or -1 when the table is full. */
static int zv_listener_add(const struct zv_listener *l)
{
    if (config->nlisteners >= ZV_LISTENER_MAX) {
        return -1;
    }
    // The table is allocated once at its full size, so pointers to its entries stay valid as
    // listeners are added.
    if (!config->listeners) {
        config->listeners = (struct zv_listener *)
            zv_mem_malloc_z(sizeof(struct zv_listener) * ZV_LISTENER_MAX);
        if (!config->listeners) {
            return -1;
        }
    }
    // The struct copy passes the address and transport strings to the table; after a success the
    // caller must not free them.
    struct zv_listener *to = &config->listeners[config->nlisteners];
    *to = *l;
    to->index = config->nlisteners++;
    return 0;
}

void zv_listener_read_config(struct zv_config_section *s, const char *path)
{
    struct zv_list *it;
    zv_list_foreach(it, &s->entries) {
        struct zv_config_entry *e = zv_list_entry(it, struct zv_config_entry, _head);
        if (strcasecmp(e->key, "Listener") != 0) {
            continue;
        }
        struct zv_listener l;
        const char *why = NULL;
        // A missing value is parsed as an empty text and refused, so e->val is not NULL in the
        // messages further down.
        if (zv_listener_parse(e->val ? e->val : "", &l, &why) != 0) {
            zv_config_fail(path, e->line, "Listener %s: %s", e->val ? e->val : "", why);
            continue;
        }
        int dup = 0;
        for (int i = 0; i < config->nlisteners; i++) {
            const struct zv_listener *o = &config->listeners[i];
            if (o->port == l.port && strcmp(o->address, l.address) == 0) {
                dup = 1;
            }
        }
        if (dup) {
            zv_config_fail(path, e->line, "Listener %s: that address and port are listed twice",
                           e->val);
        }
        else if (zv_listener_add(&l) != 0) {
            zv_config_fail(path, e->line, "Listener %s: at most %i listeners", e->val,
                           ZV_LISTENER_MAX);
        }
        else {
            continue;
        }
        // Reached only by a listener that was refused after parsing, whose strings no table entry
        // took over.
        zv_mem_free(l.address);
        zv_mem_free(l.transport_layer);
    }
    if (config->nlisteners > 0) {
        config->listener_lines = 1;
        /* ProxyProtocol on stands for every listener */
        for (int i = 0; i < config->nlisteners; i++) {
            config->listeners[i].proxy_protocol |= config->proxy_protocol ? 1 : 0;
            zv_listener_h2_default(&config->listeners[i]);
        }
        /* the pid file's name and the banner name the first one's port */
        config->serverport = config->listeners[0].port;
        return;
    }

    // With no accepted Listener line, one listener is built from the separate settings.
    // listener_lines is not set here, which is how zv_listener_resolve tells the two cases apart.
    struct zv_listener one;
    memset(&one, 0, sizeof(one));
    one.server_fd = -1;
    one.address = zv_string_dup(config->listen_addr ? config->listen_addr : "0.0.0.0");
    one.port = config->serverport;
    one.transport_layer = config->transport_layer ? zv_string_dup(config->transport_layer) : NULL;
    one.secure = config->transport_layer && strcmp(config->transport_layer, "tls") == 0;
    one.scheme = one.secure ? "https" : "http";
    one.proxy_protocol = config->proxy_protocol ? 1 : 0;
    zv_listener_h2_default(&one);
    if (!one.address || zv_listener_add(&one) != 0) {
        zv_print(ZV_ERR, "Out of memory while reading %s", path);
        exit(EXIT_FAILURE);
    }
}

/* The registered transport plug-in of that short name (the last one
 * registered when several have it), or NULL. */
static struct plugin *zv_listener_find_transport(const char *name)
{
    struct plugin *found = NULL;
    if (!name || !config->plugins) {
        return NULL;
    }
    struct zv_list *it;
    zv_list_foreach(it, config->plugins) {
        struct plugin *p = zv_list_entry(it, struct plugin, _head);
        if ((p->hooks & ZV_HOOK_NETWORK_IO) && p->shortname && strcmp(p->shortname, name) == 0) {
            found = p;
        }
    }
    return found;
}

// Needs the plug-ins registered and the listeners read. Transport choice flows two ways: with
// Listener lines the first listener supplies the global transport if none is set, otherwise the
// global transport is given to the single listener.
void zv_listener_resolve(void)
{
    for (int i = 0; i < config->nlisteners; i++) {
        struct zv_listener *l = &config->listeners[i];
        if (!config->listener_lines) {
            /* the one listener of TransportLayer: a missing transport is
             * reported by the plug-in loader */
            continue;
        }
        l->plugin = zv_listener_find_transport(l->transport_layer);
        if (!l->plugin) {
            zv_print(ZV_ERR, "Listener %s:%i: TransportLayer '%s' not found (no plug-in of "
                     "that name is loaded)", l->address, l->port, l->transport_layer);
            zv_config_errors++;
            // A configuration check goes on to report every missing transport in one run; a normal
            // start ends at the first.
            if (!zv_config_checking) {
                exit(EXIT_FAILURE);
            }
            continue;
        }
        l->io = &l->plugin->net_io;
    }
    // The plugin test matters during a check, where the first listener may have stayed unresolved.
    if (!plg_netiomap && config->listener_lines && config->listeners[0].plugin) {
        config->transport_layer_plugin = config->listeners[0].plugin;
        plg_netiomap = config->listeners[0].io;
    }
    /* The one listener of TransportLayer uses the transport chosen by it. */
    if (!config->listener_lines && config->nlisteners == 1 && plg_netiomap) {
        config->listeners[0].plugin = config->transport_layer_plugin;
        config->listeners[0].io = plg_netiomap;
    }
    if (config->nlisteners > 0) {
        const struct zv_listener *first = &config->listeners[0];
        zv_mem_free(config->transport);
        // The scheme is a string literal, so it is duplicated: config->transport is released with
        // zv_mem_free.
        config->transport = zv_string_dup(first->scheme);
    }
}

const struct zv_listener *zv_listener_first_secure(void)
{
    for (int i = 0; i < config->nlisteners; i++) {
        if (config->listeners[i].secure) {
            return &config->listeners[i];
        }
    }
    return NULL;
}

// The table is indexed by descriptor and sized from the soft limit of open files, below which new
// descriptors stay. It is not resized here, so the limit has to be final before this call. With a
// limit of 1024 it has 1024 entries, 2048 bytes.
int zv_listener_table_init(void)
{
    struct rlimit lim;
    // Used when the limit cannot be read or is infinite.
    rlim_t n = 65536;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        n = lim.rlim_cur;
    }
    // Keeps the length within the int that zv_listener_fds_len holds.
    if (n > (rlim_t) INT_MAX / 2) {
        n = (rlim_t) INT_MAX / 2;
    }
    zv_listener_fds = (uint16_t *) zv_mem_malloc_z(sizeof(uint16_t) * (size_t) n);
    if (!zv_listener_fds) {
        return -1;
    }
    zv_listener_fds_len = (int) n;
    return 0;
}

// Returns -1 for a descriptor whose entry carries no listener index. Reading the entry and storing
// it back are separate steps, so one descriptor must not be marked by two threads at once.
int zv_listener_mark_clear(int fd)
{
    uint16_t e = zv_listener_entry(fd);
    if (!(e & ZV_LISTENER_INDEX)) {
        return -1;
    }
    // The index and the earlier flags are written back along with the new one in a single atomic
    // store, so an atomic reader sees either the old entry or the new one whole.
    __atomic_store_n(&zv_listener_fds[fd], (uint16_t) (e | ZV_LISTENER_CLEAR), __ATOMIC_RELEASE);
    return 0;
}

int zv_listener_mark_h2(int fd)
{
    uint16_t e = zv_listener_entry(fd);
    // An entry flagged as a stream is refused, matching zv_listener_h2, which answers 0 for it
    // whatever its listener offers.
    if (!(e & ZV_LISTENER_INDEX) || (e & ZV_LISTENER_STREAM)) {
        return -1;
    }
    __atomic_store_n(&zv_listener_fds[fd], (uint16_t) (e | ZV_LISTENER_H2), __ATOMIC_RELEASE);
    return 0;
}

int zv_listener_h2(int fd)
{
    const struct zv_listener *l = zv_listener_of(fd);
    // The listener is tested first, so a descriptor without one gives 0.
    return l && l->h2 && !(zv_listener_entry(fd) & ZV_LISTENER_STREAM);
}
