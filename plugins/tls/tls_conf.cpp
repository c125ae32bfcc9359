/* tls_conf: TLS settings and the server context. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "tls_conf.h"
#include "zv_config.h"
#include "zv_plugin.h"

/* Without a Ciphers setting: forward-secret AEAD suites only for TLS 1.2,
 * ECDSA first (the certificate decides which of the two kinds is used). */
static const char TLS_CONF_DEFAULT_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

/* TLS 1.3 suites when Ciphers names none: AES-128-GCM first, as browsers
 * ask for it, and its SHA-256 key schedule costs less than SHA-384's. */
static const char TLS_CONF_DEFAULT_SUITES[] =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

/* The protocol version ALPN agrees on; anything else is refused. */
static const unsigned char TLS_CONF_ALPN_HTTP11[] = "http/1.1";

int tls_conf_protocols(const char *text, int *min_version, int *max_version, std::string *err)
{
    int lo = 0, hi = 0;
    const char *p = text;

    while (p && *p) {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            p++;
        }
        if (!*p) {
            break;
        }
        const char *end = p;
        while (*end && *end != ' ' && *end != '\t' && *end != ',') {
            end++;
        }
        std::string word(p, end - p);
        int v;
        if (strcasecmp(word.c_str(), "TLSv1.2") == 0) {
            v = TLS1_2_VERSION;
        }
        else if (strcasecmp(word.c_str(), "TLSv1.3") == 0) {
            v = TLS1_3_VERSION;
        }
        else {
            *err = "unknown or unsupported protocol '" + word +
                   "' (TLSv1.2 and TLSv1.3 are offered)";
            return -1;
        }
        if (lo == 0 || v < lo) {
            lo = v;
        }
        if (v > hi) {
            hi = v;
        }
        p = end;
    }
    if (lo == 0) {
        *err = "no protocol named";
        return -1;
    }
    *min_version = lo;
    *max_version = hi;
    return 0;
}

int tls_conf_onoff(const char *text, int dflt)
{
    if (!text) {
        return dflt;
    }
    if (strcasecmp(text, "on") == 0) {
        return 1;
    }
    if (strcasecmp(text, "off") == 0) {
        return 0;
    }
    return -1;
}

int tls_conf_read(struct plugin_api *api, const char *path, struct tls_settings *set)
{
    struct zv_config *conf = api->config_create(path);
    if (!conf) {
        zv_config_report_error(api->print, path, 0, "tls: the file cannot be read");
        return -1;
    }
    struct zv_config_section *tls = api->config_section_get(conf, "TLS");
    if (!tls) {
        zv_config_report_error(api->print, path, 0, "tls: no [TLS] section");
        api->config_free(conf);
        return -1;
    }

    int errors = 0;
    struct zv_list *curr;
    zv_list_foreach(curr, &conf->sections) {
        struct zv_config_section *s = zv_list_entry(curr, struct zv_config_section, _head);
        if (s == tls) {
            continue;
        }
        if (strcasecmp(s->name, "TLS") == 0) {
            api->print(ZV_WARN, "File %s, line %i: section [TLS] again is ignored: only the "
                       "first one (line %i) is read", path, s->line, tls->line);
        }
        else {
            zv_config_report_unknown_section(api->print, path, s);
        }
    }

    /* The first line of each key counts, as for every lookup of the
     * configuration reader. */
    static const char *const keys[] = { "Certificate", "CertificateKey", "Ciphers",
                                        "Protocols", "SessionTickets", "KernelTLS",
                                        "Groups", NULL };
    struct zv_config_entry *seen[7] = { NULL, NULL, NULL, NULL, NULL, NULL, NULL };
    zv_list_foreach(curr, &tls->entries) {
        struct zv_config_entry *e = zv_list_entry(curr, struct zv_config_entry, _head);
        int k = 0;
        while (keys[k] && strcasecmp(e->key, keys[k]) != 0) {
            k++;
        }
        if (!keys[k]) {
            zv_config_report_unknown_key(api->print, path, tls, e);
        }
        else if (!seen[k]) {
            seen[k] = e;
        }
    }

    for (int k = 0; k < 3; k++) {
        if (!seen[k]) {
            continue;
        }
        std::string *to = k == 0 ? &set->certificate : k == 1 ? &set->certificate_key
                                                            : &set->ciphers;
        *to = seen[k]->val;
        /* Relative paths would depend on the directory the server runs in. */
        if (k < 2 && seen[k]->val[0] != '/') {
            zv_config_report_error(api->print, path, seen[k]->line,
                                   "%s %s: an absolute path is required", seen[k]->key,
                                   seen[k]->val);
            errors++;
        }
    }
    if (seen[3]) {
        std::string err;
        if (tls_conf_protocols(seen[3]->val, &set->min_version, &set->max_version, &err) != 0) {
            zv_config_report_error(api->print, path, seen[3]->line, "Protocols %s: %s; allowed "
                                   "values are TLSv1.2, TLSv1.3 or both", seen[3]->val,
                                   err.c_str());
            errors++;
        }
    }
    if (seen[6]) {
        /* names are checked with the context, where OpenSSL knows them */
        set->groups = seen[6]->val;
    }
    int *onoff[] = { &set->session_tickets, &set->kernel_tls };
    for (int k = 4; k < 6; k++) {
        if (!seen[k]) {
            continue;
        }
        int v = tls_conf_onoff(seen[k]->val, 1);
        if (v < 0) {
            zv_config_report_error(api->print, path, seen[k]->line,
                                   "%s %s: allowed values are on and off", seen[k]->key,
                                   seen[k]->val);
            errors++;
        }
        else {
            *onoff[k - 4] = v;
        }
    }
    api->config_free(conf);
    return errors;
}

int tls_conf_kernel_tls_offered(void)
{
    /* The upper layer can only be set on a connected socket: one loopback
     * connection to a listener of our own, on a port the kernel picks. */
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    int offered = 0;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (lfd >= 0 && cfd >= 0 && bind(lfd, (struct sockaddr *) &sa, sizeof(sa)) == 0 &&
        listen(lfd, 1) == 0 && getsockname(lfd, (struct sockaddr *) &sa, &len) == 0 &&
        connect(cfd, (struct sockaddr *) &sa, sizeof(sa)) == 0) {
        offered = setsockopt(cfd, SOL_TCP, TCP_ULP, "tls", sizeof("tls")) == 0;
    }
    if (cfd >= 0) {
        close(cfd);
    }
    if (lfd >= 0) {
        close(lfd);
    }
    return offered;
}

/* The reasons of the last OpenSSL failure as text, emptying its queue:
 * the specific ones ("no start line", "bad base64 decode"), without the
 * general words of the layers they passed through when there are any. */
static std::string tls_conf_ssl_reason(void)
{
    static const char *general[] = { "PEM lib", "ASN1 lib", "system lib", "EVP lib",
                                     "nested asn1 error", "decoder routines" };
    std::string all, specific;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        const char *r = ERR_reason_error_string(code);
        if (!r) {
            continue;
        }
        std::string why(r);
        if (all.find(why) == std::string::npos) {
            all += (all.empty() ? "" : ", ") + why;
        }
        bool is_general = false;
        for (const char *g : general) {
            is_general |= why == g;
        }
        if (!is_general && specific.find(why) == std::string::npos) {
            specific += (specific.empty() ? "" : ", ") + why;
        }
    }
    if (!specific.empty()) {
        return specific;
    }
    return all.empty() ? "unknown error" : all;
}

/* 0 when the file can be read, else -1 with the reason. */
static int tls_conf_readable(const std::string &path, const char *what, std::string *err)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f) {
        errno = 0;
        int c = fgetc(f);
        int e = errno;
        fclose(f);
        if (c != EOF) {
            return 0;
        }
        *err = std::string(what) + " file '" + path + "': " + (e ? strerror(e) : "empty file");
        return -1;
    }
    *err = std::string(what) + " file '" + path + "': " + strerror(errno);
    return -1;
}

/* Agrees on h2 first where the client's listener offers HTTP/2 (arg, when
 * set, tells by the descriptor), then http/1.1, or http/1.0 for a client
 * that offers only that (the server speaks both), or on nothing: a client
 * that offers only other protocols is refused (RFC 7301, section 3.2). */
static int tls_conf_alpn_select(SSL *ssl, const unsigned char **out, unsigned char *outlen,
                                const unsigned char *in, unsigned int inlen, void *arg)
{
    static const unsigned char server[] = "\x08http/1.1\x08http/1.0";
    static const unsigned char server_h2[] = "\x02h2\x08http/1.1\x08http/1.0";
    unsigned char *selected = NULL;

    auto offers_h2 = (int (*)(int)) arg;
    int h2 = offers_h2 && offers_h2(SSL_get_fd(ssl)) == 1;
    const unsigned char *list = h2 ? server_h2 : server;
    unsigned int list_len = h2 ? sizeof(server_h2) - 1 : sizeof(server) - 1;
    if (SSL_select_next_proto(&selected, outlen, list, list_len, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED ||
        (*outlen != sizeof(TLS_CONF_ALPN_HTTP11) - 1 &&
         !(h2 && *outlen == 2 && memcmp(selected, "h2", 2) == 0))) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

void tls_conf_offer_h2(SSL_CTX *ctx, int (*offers)(int fd))
{
    SSL_CTX_set_alpn_select_cb(ctx, tls_conf_alpn_select, (void *) offers);
}

SSL_CTX *tls_conf_context(const struct tls_settings *s, std::string *err)
{
    if (s->certificate.empty()) {
        *err = "no Certificate set";
        return NULL;
    }
    if (s->certificate_key.empty()) {
        *err = "no CertificateKey set";
        return NULL;
    }
    if (tls_conf_readable(s->certificate, "certificate", err) != 0 ||
        tls_conf_readable(s->certificate_key, "certificate key", err) != 0) {
        return NULL;
    }

    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *err = "cannot create the TLS context: " + tls_conf_ssl_reason();
        return NULL;
    }
    SSL_CTX_set_min_proto_version(ctx, s->min_version);
    SSL_CTX_set_max_proto_version(ctx, s->max_version);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                        SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!s->session_tickets) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    /* OpenSSL hands the sending keys to the kernel when the kernel takes
     * them (the tls module, a cipher it knows) and keeps them otherwise. */
    if (s->kernel_tls) {
        SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
    }
    /* One ticket per connection: a client resumes one connection with it. */
    SSL_CTX_set_num_tickets(ctx, 1);
    /* Idle connections give back their record buffers. Records are read
     * ahead as far as the socket holds them; the transport decrypts until
     * OpenSSL asks for more bytes, so none are left unannounced. */
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(ctx, 1);

    /* TLS 1.2 clients without tickets resume from the server-side cache;
     * one context for the process makes the cache and the ticket keys
     * common to all workers. */
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    static const unsigned char sid_ctx[] = "zorval";
    SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof(sid_ctx) - 1);

    /* Names of TLS 1.3 suites (TLS_...) and TLS 1.2 ciphers may be mixed
     * in Ciphers; each kind goes to its own list. */
    std::string list12, list13;
    const std::string &all = s->ciphers.empty() ? std::string(TLS_CONF_DEFAULT_CIPHERS)
                                                : s->ciphers;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find_first_of(": ,", pos);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string name = all.substr(pos, end - pos);
        if (!name.empty()) {
            std::string &to = (name.compare(0, 4, "TLS_") == 0) ? list13 : list12;
            to += (to.empty() ? "" : ":") + name;
        }
        pos = end + 1;
    }
    if (!list12.empty() && SSL_CTX_set_cipher_list(ctx, list12.c_str()) != 1) {
        *err = "no usable cipher in Ciphers '" + list12 + "': " + tls_conf_ssl_reason();
        SSL_CTX_free(ctx);
        return NULL;
    }
    if (list13.empty()) {
        list13 = TLS_CONF_DEFAULT_SUITES;
    }
    if (SSL_CTX_set_ciphersuites(ctx, list13.c_str()) != 1) {
        *err = "no usable TLS 1.3 suite in Ciphers '" + list13 + "': " + tls_conf_ssl_reason();
        SSL_CTX_free(ctx);
        return NULL;
    }

    if (SSL_CTX_set1_groups_list(ctx, s->groups.c_str()) != 1) {
        *err = "Groups '" + s->groups + "': not a list of key-exchange groups known to "
               "OpenSSL (" + tls_conf_ssl_reason() + "); for example X25519:P-256";
        SSL_CTX_free(ctx);
        return NULL;
    }

    if (SSL_CTX_use_certificate_chain_file(ctx, s->certificate.c_str()) != 1) {
        *err = "certificate file '" + s->certificate +
               "': no certificate chain in PEM could be read (" + tls_conf_ssl_reason() + ")";
        SSL_CTX_free(ctx);
        return NULL;
    }
    EVP_PKEY *key = NULL;
    FILE *f = fopen(s->certificate_key.c_str(), "r");
    if (f) {
        key = PEM_read_PrivateKey(f, NULL, NULL, NULL);
        fclose(f);
    }
    if (!key) {
        *err = "certificate key file '" + s->certificate_key +
               "': no private key in PEM could be read (" + tls_conf_ssl_reason() + ")";
        SSL_CTX_free(ctx);
        return NULL;
    }
    int used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        *err = "certificate key file '" + s->certificate_key +
               "': the key does not match the certificate in '" + s->certificate + "'";
        SSL_CTX_free(ctx);
        return NULL;
    }

    SSL_CTX_set_alpn_select_cb(ctx, tls_conf_alpn_select, NULL);
    return ctx;
}
