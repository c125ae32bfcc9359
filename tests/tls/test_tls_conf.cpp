/* The TLS settings reader and the server context: protocol lists, on/off
 * values, and a context that completes a handshake in memory with a
 * client of both protocol versions, agreeing on http/1.1 and nothing else,
 * and resuming sessions. */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls_conf.h"

namespace {

// The reader turns a list into its lowest and highest version, whatever the order, letter case or
// comma: "TLSv1.3, TLSv1.2" gives 1.2 as lo and 1.3 as hi. One name it does not accept refuses the
// whole list, even beside a good one, and so does a list without names. A refusal must come with a
// message.
TEST(TlsConf, Protocols)
{
    struct {
        const char *text;
        int ok, lo, hi;
    } cases[] = {
        { "TLSv1.2 TLSv1.3", 1, TLS1_2_VERSION, TLS1_3_VERSION },
        { "TLSv1.3", 1, TLS1_3_VERSION, TLS1_3_VERSION },
        { "tlsv1.2", 1, TLS1_2_VERSION, TLS1_2_VERSION },
        { "TLSv1.3, TLSv1.2", 1, TLS1_2_VERSION, TLS1_3_VERSION },
        { "TLSv1.1 TLSv1.2", 0, 0, 0 },
        { "SSLv3", 0, 0, 0 },
        { "", 0, 0, 0 },
        { "  ", 0, 0, 0 },
    };
    for (auto &c : cases) {
        int lo = 0, hi = 0;
        std::string err;
        int r = tls_conf_protocols(c.text, &lo, &hi, &err);
        EXPECT_EQ(r == 0, c.ok == 1) << c.text;
        if (c.ok) {
            EXPECT_EQ(lo, c.lo) << c.text;
            EXPECT_EQ(hi, c.hi) << c.text;
        }
        else {
            EXPECT_FALSE(err.empty()) << c.text;
        }
    }
}

// The second argument is the default and counts only when the setting is absent (null). A word
// that is neither on nor off gives -1, not the default, so a caller can tell a mistake from a
// missing setting.
TEST(TlsConf, OnOff)
{
    EXPECT_EQ(tls_conf_onoff(nullptr, 1), 1);
    EXPECT_EQ(tls_conf_onoff(nullptr, 0), 0);
    EXPECT_EQ(tls_conf_onoff("on", 0), 1);
    EXPECT_EQ(tls_conf_onoff("OFF", 1), 0);
    EXPECT_EQ(tls_conf_onoff("yes", 1), -1);
}

/* A certificate and key made by the openssl program in a private folder. */
class TlsContext : public ::testing::Test {
protected:
    // Shared by the tests of the suite, so the keys are made once; the tests only read the files.
    static std::string dir;

    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and is copied to dir afterwards.
        char tmpl[] = "/tmp/zv-tls-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The steps are joined by &&, so a failure of any one reaches the check of the exit
        // status. -nodes leaves the key unencrypted, so loading it asks for no passphrase.
        // other.pem is a key on the same curve that does not belong to the certificate, for the
        // mismatch case.
        std::string cmd = "cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost >/dev/null 2>&1"
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
            " -out other.pem >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    static void TearDownTestSuite()
    {
        std::string cmd = "rm -rf " + dir;
        (void) system(cmd.c_str());
    }

    // Only the two paths are set; the other settings keep their defaults, which a test may then
    // change one at a time.
    tls_settings settings()
    {
        tls_settings s;
        s.certificate = dir + "/cert.pem";
        s.certificate_key = dir + "/key.pem";
        return s;
    }

    /* Runs a handshake between a server of ctx and a client over memory
     * BIOs; 1 when both ends completed it. */
    static int handshake(SSL_CTX *ctx, int version, const unsigned char *alpn, unsigned alpn_len,
                         std::string *selected, SSL_SESSION **session, int *reused,
                         const char *client_groups = nullptr, int *group = nullptr)
    {
        SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
        // Equal minimum and maximum pin the client to one version, so the handshake succeeds only
        // if the server speaks exactly that one.
        SSL_CTX_set_min_proto_version(cctx, version);
        SSL_CTX_set_max_proto_version(cctx, version);
        if (client_groups) {
            SSL_CTX_set1_groups_list(cctx, client_groups);
        }
        SSL *server = SSL_new(ctx), *client = SSL_new(cctx);
        BIO *s2c = BIO_new(BIO_s_mem()), *c2s = BIO_new(BIO_s_mem());
        // Both ends use both BIOs, and each SSL_set_bio takes over one reference to each. The
        // extra references let the two SSL_free calls release them without freeing twice.
        BIO_up_ref(s2c);
        BIO_up_ref(c2s);
        // The read side comes first, then the write side, so the pairs are crossed: what the
        // server writes to s2c is what the client reads.
        SSL_set_bio(server, c2s, s2c);
        SSL_set_bio(client, s2c, c2s);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
        if (alpn) {
            SSL_set_alpn_protos(client, alpn, alpn_len);
        }
        if (session && *session) {
            SSL_set_session(client, *session);
        }
        int s_done = 0, c_done = 0, failed = 0;
        // The client goes first because the server has nothing to answer before its hello. An
        // empty memory BIO reports WANT_READ, which only means the other end must move; any other
        // error ends the loop. The limit of 20 rounds stops two ends that wait for each other for
        // good.
        for (int i = 0; i < 20 && !(s_done && c_done) && !failed; i++) {
            if (!c_done) {
                int r = SSL_do_handshake(client);
                c_done = r == 1;
                failed |= r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ;
            }
            if (!s_done) {
                int r = SSL_do_handshake(server);
                s_done = r == 1;
                failed |= r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ;
            }
        }
        if (s_done && c_done) {
            /* a little data both ways brings TLS 1.3 tickets to the client */
            char buf[16];
            SSL_write(client, "y", 1);
            SSL_read(server, buf, sizeof(buf));
            SSL_write(server, "x", 1);
            SSL_read(client, buf, sizeof(buf));
            const unsigned char *p;
            unsigned n;
            // Without an agreed protocol the length is 0 and *selected becomes empty. It is
            // written only after a completed handshake, so a failed one leaves the caller's string
            // alone.
            SSL_get0_alpn_selected(server, &p, &n);
            *selected = std::string((const char *) p, n);
            if (reused) {
                *reused = SSL_session_reused(client);
            }
            if (group) {
                *group = SSL_get_negotiated_group(server);
            }
            if (session && !*session) {
                *session = SSL_get1_session(client);
            }
            /* a session of a connection that was not shut down is spoilt */
            SSL_shutdown(client);
            SSL_shutdown(server);
        }
        // Each SSL holds its own reference to its context, so the server's ctx stays usable for
        // the caller's next handshake, with its session cache.
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(cctx);
        // SSL_get_error also looks at the thread's error queue, so errors left by an expected
        // failure would distort the next handshake.
        ERR_clear_error();
        return s_done && c_done;
    }
};

std::string TlsContext::dir;

TEST_F(TlsContext, HandshakesAlpnAndResumption)
{
    std::string err;
    tls_settings s = settings();
    SSL_CTX *ctx = tls_conf_context(&s, &err);
    ASSERT_NE(ctx, nullptr) << err;

    // Protocol names go on the wire with a length byte before each: 2 and "h2", then 8 and
    // "http/1.1", 12 bytes in all. The calls pass sizeof - 1 to drop the closing zero of the
    // literal.
    static const unsigned char both[] = "\x02h2\x08http/1.1";
    static const unsigned char h2[] = "\x02h2";
    for (int version : { TLS1_2_VERSION, TLS1_3_VERSION }) {
        std::string alpn;
        EXPECT_EQ(handshake(ctx, version, both, sizeof(both) - 1, &alpn, nullptr, nullptr), 1);
        EXPECT_EQ(alpn, "http/1.1");
        // With no protocol in common the handshake must fail, not go on without one; a client that
        // sends no list at all is still accepted below.
        EXPECT_EQ(handshake(ctx, version, h2, sizeof(h2) - 1, &alpn, nullptr, nullptr), 0);

        // The first handshake finds a null session and stores its own there; the second finds it
        // set and offers it. reused starts at -1, so a value that was not written cannot pass for
        // 0 or 1.
        SSL_SESSION *session = nullptr;
        int reused = -1;
        ASSERT_EQ(handshake(ctx, version, nullptr, 0, &alpn, &session, &reused), 1);
        EXPECT_EQ(reused, 0);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(handshake(ctx, version, nullptr, 0, &alpn, &session, &reused), 1);
        EXPECT_EQ(reused, 1);
        // handshake took a reference of its own for the caller, so it is released here in each
        // round.
        SSL_SESSION_free(session);
    }
    // The null for the selected protocol is fine here because a failed handshake does not write to
    // it.
    EXPECT_EQ(handshake(ctx, TLS1_1_VERSION, nullptr, 0, nullptr, nullptr, nullptr), 0);
    SSL_CTX_free(ctx);
}

// Both handshakes must run on the same ctx, since the sessions are kept in its cache and a new
// context would know none of them.
TEST_F(TlsContext, WithoutTicketsSessionsResumeFromTheCache)
{
    std::string err;
    tls_settings s = settings();
    s.session_tickets = 0;
    SSL_CTX *ctx = tls_conf_context(&s, &err);
    ASSERT_NE(ctx, nullptr) << err;
    for (int version : { TLS1_2_VERSION, TLS1_3_VERSION }) {
        std::string alpn;
        SSL_SESSION *session = nullptr;
        int reused = -1;
        ASSERT_EQ(handshake(ctx, version, nullptr, 0, &alpn, &session, &reused), 1);
        ASSERT_NE(session, nullptr);
        // The check is for TLS 1.2 alone: TLS 1.3 delivers sessions in a ticket message even when
        // the server keeps the state itself.
        if (version == TLS1_2_VERSION) {
            EXPECT_EQ(SSL_SESSION_has_ticket(session), 0);
        }
        EXPECT_EQ(handshake(ctx, version, nullptr, 0, &alpn, &session, &reused), 1);
        EXPECT_EQ(reused, 1) << version;
        SSL_SESSION_free(session);
    }
    SSL_CTX_free(ctx);
}

/* The key exchange is of a group of the list only: a client whose system
 * lists P-384 first (its key share of P-384) is asked for another share
 * and gets X25519, in TLS 1.2 too. A client of left-out groups only is
 * refused, unless Groups names them. */
TEST_F(TlsContext, GroupsInTheServersOrder)
{
    // A null server list keeps the default groups, nid is the group both ends must settle on, and
    // tls12 tells whether the row also runs in TLS 1.2. The fourth and last rows offer the same
    // client groups: refused by default, they meet on P-384 once the server lists it.
    struct {
        const char *server, *client;
        int ok, nid, tls12;
    } cases[] = {
        { nullptr, "P-384:P-521:P-256:X25519", 1, NID_X25519, 1 },
        { nullptr, "X25519", 1, NID_X25519, 0 },
        { nullptr, "P-256:P-384", 1, NID_X9_62_prime256v1, 1 },
        { nullptr, "P-384:P-521", 0, 0, 0 },
        { "X25519:P-256:P-384", "P-384:P-521", 1, NID_secp384r1, 0 },
    };
    for (auto &c : cases) {
        tls_settings s = settings();
        if (c.server) {
            s.groups = c.server;
        }
        std::string err;
        SSL_CTX *ctx = tls_conf_context(&s, &err);
        ASSERT_NE(ctx, nullptr) << err;
        for (int version : { TLS1_2_VERSION, TLS1_3_VERSION }) {
            /* TLS 1.2 asks the groups to cover the P-256 certificate too */
            if (version == TLS1_2_VERSION && !c.tls12) {
                continue;
            }
            std::string alpn;
            // Filled in only by a completed handshake, so it is compared only for rows that expect
            // one.
            int nid = 0;
            EXPECT_EQ(handshake(ctx, version, nullptr, 0, &alpn, nullptr, nullptr, c.client, &nid),
                      c.ok) << c.client << " " << version;
            if (c.ok) {
                EXPECT_EQ(nid, c.nid) << c.client << " " << version;
            }
        }
        SSL_CTX_free(ctx);
    }
    tls_settings s = settings();
    // One unknown name refuses the whole list although X25519 is known, and the message quotes the
    // setting in full.
    s.groups = "X25519:NO-SUCH";
    std::string err;
    EXPECT_EQ(tls_conf_context(&s, &err), nullptr);
    EXPECT_NE(err.find("Groups 'X25519:NO-SUCH'"), std::string::npos) << err;
}

// Each row breaks one thing, and the message must hold both the file at fault and the reason. In
// the first row both files load on their own and only the pair is wrong, so the key file is named.
// In the last two rows both settings name the same file, so it is the reason that tells which of
// them failed.
TEST_F(TlsContext, FailuresNameTheFile)
{
    struct {
        const char *cert, *key, *named, *reason;
    } cases[] = {
        { "cert.pem", "other.pem", "other.pem", "does not match" },
        { "missing.pem", "key.pem", "missing.pem", "No such file" },
        { "cert.pem", "missing-key.pem", "missing-key.pem", "No such file" },
        { "key.pem", "key.pem", "key.pem", "no certificate chain" },
        { "cert.pem", "cert.pem", "cert.pem", "no private key" },
    };
    for (auto &c : cases) {
        tls_settings s;
        s.certificate = dir + "/" + c.cert;
        s.certificate_key = dir + "/" + c.key;
        std::string err;
        EXPECT_EQ(tls_conf_context(&s, &err), nullptr) << c.cert << " " << c.key;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    tls_settings s = settings();
    // The files are good here, so the cipher list is what makes the context fail, and the message
    // must quote its value.
    s.ciphers = "NO-SUCH";
    std::string err;
    EXPECT_EQ(tls_conf_context(&s, &err), nullptr);
    EXPECT_NE(err.find("NO-SUCH"), std::string::npos) << err;
}

}
