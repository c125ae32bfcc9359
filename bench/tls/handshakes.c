/* handshakes: TLS 1.3 connections per second against one server, each
 * connection one handshake and one HTTP/1.1 request with
 * "Connection: close", read until the server closes.
 *
 *     handshakes PORT PATH SECONDS THREADS new|reuse [GROUPS]
 *
 * new: a full handshake every time (no session offered); reuse: every
 * thread resumes the session of its first connection (the ticket it got).
 * GROUPS: the key-exchange groups offered, in OpenSSL's list form
 * ("X25519:P-256", what browsers offer, by default), or "default" for the
 * machine's own OpenSSL defaults.
 * Prints "<connections> <seconds> <failures>" on one line: a failure is a
 * connection or handshake that failed, or an answer that is not 2xx/3xx.
 * The certificate is not checked (only the server's work is measured). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

static int port, seconds, reuse;
static const char *path;
static SSL_CTX *ctx;
static double deadline;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* One connection; 1 when the answer came whole, else 0. */
static int one(SSL_SESSION **session)
{
    struct sockaddr_in sa = { .sin_family = AF_INET, .sin_port = htons(port) };
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0), on = 1, ok = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (connect(fd, (struct sockaddr *) &sa, sizeof(sa)) != 0) {
        close(fd);
        return 0;
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (reuse && *session) {
        SSL_set_session(ssl, *session);
    }
    if (SSL_connect(ssl) == 1) {
        char req[256], buf[16384];
        int n = snprintf(req, sizeof(req),
                         "GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", path);
        if (SSL_write(ssl, req, n) == n) {
            long got = 0;
            int status = 0;
            while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
                if (got == 0 && n > 12 && memcmp(buf, "HTTP/1.", 7) == 0) {
                    status = atoi(buf + 9);
                }
                got += n;
            }
            ok = status >= 200 && status < 400;
        }
        if (reuse && !*session) {
            *session = SSL_get1_session(ssl);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return ok;
}

static void *run(void *arg)
{
    long *count = arg;
    SSL_SESSION *session = NULL;
    while (now() < deadline) {
        if (one(&session)) {
            count[0]++;
        }
        else {
            count[1]++;
        }
    }
    if (session) {
        SSL_SESSION_free(session);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: handshakes PORT PATH SECONDS THREADS new|reuse [GROUPS]\n");
        return 2;
    }
    port = atoi(argv[1]);
    path = argv[2];
    seconds = atoi(argv[3]);
    int threads = atoi(argv[4]);
    reuse = strcmp(argv[5], "reuse") == 0;

    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    const char *groups = argc == 7 ? argv[6] : "X25519:P-256";
    if (strcmp(groups, "default") != 0 && SSL_CTX_set1_groups_list(ctx, groups) != 1) {
        fprintf(stderr, "handshakes: unknown groups %s\n", groups);
        return 2;
    }
    if (!reuse) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }

    pthread_t tid[256];
    long counts[256][2] = { { 0 } };
    if (threads > 256) {
        threads = 256;
    }
    double start = now();
    deadline = start + seconds;
    for (int i = 0; i < threads; i++) {
        pthread_create(&tid[i], NULL, run, counts[i]);
    }
    long total = 0, failed = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(tid[i], NULL);
        total += counts[i][0];
        failed += counts[i][1];
    }
    printf("%ld %.3f %ld\n", total, now() - start, failed);
    return 0;
}
