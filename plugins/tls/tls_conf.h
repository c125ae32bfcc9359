/* tls_conf: the settings of the TLS transport (the [TLS] section of
 * tls.conf) and the one OpenSSL server context built from them, shared by
 * every worker of the process (so that session tickets issued by one
 * worker are accepted by all of them). */
#ifndef TLS_CONF_H
#define TLS_CONF_H

#include <string>

#include <openssl/ssl.h>

struct tls_settings {
    std::string certificate;        /* PEM chain: the server's certificate first */
    std::string certificate_key;    /* PEM private key of that certificate */
    std::string ciphers;            /* OpenSSL cipher list; empty: built-in default */
    /* Key-exchange groups in order of preference. A client whose first key
     * share is of a group left out (P-384 first, as some systems' defaults
     * have it) is asked again for one of these, which costs a round trip
     * but a small part of the computation. */
    std::string groups = "X25519:P-256";
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    int session_tickets = 1;        /* 1 on, 0 off */
    int kernel_tls = 1;             /* 1: use kernel TLS when the kernel offers it */
};

struct plugin_api;

/* Reads the [TLS] section of the file at `path` into *set through the API's
 * configuration reader. Unknown keys and sections are warned of with file
 * and line; each bad value is reported with its line and what the key
 * allows (through the API's print). Returns the number of errors found (0:
 * *set holds the settings), or -1 when the file cannot be read or has no
 * [TLS] section (reported too). */
int tls_conf_read(struct plugin_api *api, const char *path, struct tls_settings *set);

/* Reads a Protocols value ("TLSv1.2 TLSv1.3", either one alone) into the
 * lowest and highest version. 0, or -1 with the reason in *err for an
 * unknown or older protocol name or an empty list. */
int tls_conf_protocols(const char *text, int *min_version, int *max_version, std::string *err);

/* An on/off value: 1 or 0; `dflt` when text is NULL; -1 for anything else. */
int tls_conf_onoff(const char *text, int dflt);

/* 1 when the running kernel takes TLS keys for sending (its tls module is
 * there or loads), else 0. */
int tls_conf_kernel_tls_offered(void);

/* A new server context for the settings, or NULL with the reason in *err
 * (naming the file for certificate and key failures). */
SSL_CTX *tls_conf_context(const struct tls_settings *s, std::string *err);

/* ALPN offers h2 before http/1.1 to the clients of the descriptors for
 * which offers(fd) is 1 (the listeners with HTTP/2 on). */
void tls_conf_offer_h2(SSL_CTX *ctx, int (*offers)(int fd));

#endif
