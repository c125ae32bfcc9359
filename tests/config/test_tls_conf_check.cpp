/* The TLS transport's reader of tls.conf on the server's own configuration
 * reader: unknown keys and sections warned with file and line, every bad
 * value named with its line and what the key allows. */
#include <gtest/gtest.h>

#include <string>

#include "conf_helpers.h"
#include "tls_conf.h"
#include "zv_config.h"
#include "zv_plugin.h"
#include "zv_utils.h"

// Runs the reader of tls.conf against small files and checks its return value, the settings it
// fills in and the text it prints. The fixture makes a temporary folder before a test and removes
// it afterwards; its read helper writes the file, captures standard output and calls tls_conf_read
// through a table bound to the server's own functions. The tests go from a good file to bad
// values, a repeated section, a missing section and a missing file. The hook at the top switches
// off AddressSanitizer's leak check for the whole program.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

/* The API slots the reader uses, bound to the server's functions. */
struct plugin_api reader_api()
{
    // The empty braces leave the unbound slots null, so a reader that starts to call another API
    // function needs that slot filled here first.
    struct plugin_api api = {};
    api.print = zv_print;
    api.config_create = zv_config_create;
    api.config_free = zv_config_free;
    api.config_section_get = zv_config_section_get;
    api.config_section_getval = zv_config_section_getval;
    return api;
}

class TlsConfRead : public ::testing::Test {
protected:
    std::string dir, path;
    struct plugin_api api = reader_api();
    void SetUp() override
    {
        dir = make_tmpdir();
        path = dir + "/tls.conf";
    }
    void TearDown() override { rm_tree(dir); }

    // Returns what the reader returned and puts the printed text in *out. The file is rewritten on
    // each call. Capture has to start before the reader runs and is ended by fetching the text, so
    // the two calls must stay paired.
    int read(const std::string &text, struct tls_settings *set, std::string *out)
    {
        write_file(path, text);
        testing::internal::CaptureStdout();
        int errors = tls_conf_read(&api, path.c_str(), set);
        *out = testing::internal::GetCapturedStdout();
        return errors;
    }
};

}

TEST_F(TlsConfRead, GoodFileGivesTheSettings)
{
    struct tls_settings set;
    std::string out;
    EXPECT_EQ(read("[TLS]\n    Certificate /etc/c.pem\n    CertificateKey /etc/k.pem\n"
                   "    Protocols TLSv1.3\n    SessionTickets off\n    KernelTLS off\n"
                   "    Ciphers TLS_AES_256_GCM_SHA384\n    Groups P-256:X25519\n", &set, &out),
              0) << out;
    EXPECT_EQ(set.certificate, "/etc/c.pem");
    EXPECT_EQ(set.groups, "P-256:X25519");
    EXPECT_EQ(set.certificate_key, "/etc/k.pem");
    EXPECT_EQ(set.ciphers, "TLS_AES_256_GCM_SHA384");
    // One protocol on the Protocols line pins both ends of the range, so minimum and maximum are
    // the same version.
    EXPECT_EQ(set.min_version, TLS1_3_VERSION);
    EXPECT_EQ(set.max_version, TLS1_3_VERSION);
    EXPECT_EQ(set.session_tickets, 0);
    EXPECT_EQ(set.kernel_tls, 0);
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
}

TEST_F(TlsConfRead, EveryProblemWithItsLine)
{
    struct tls_settings set;
    std::string out;
    int errors = read("# TLS\n"
                      "[TLS]\n"
                      "    Certificate chain.pem\n"             /* 3 */
                      "    Certficate /etc/c.pem\n"             /* 4: typo */
                      "    Protocols TLSv1.1\n"                 /* 5 */
                      "    SessionTickets yes\n"                /* 6 */
                      "    KernelTLS on\n"
                      "[SSL]\n"                                 /* 8 */
                      "    Certificate /x\n", &set, &out);
    EXPECT_EQ(errors, 3) << out;
    for (std::string msg : {
             "File " + path + ", line 4: unknown key 'Certficate' in section [TLS] is ignored",
             "File " + path + ", line 8: unknown section [SSL] is ignored",
             std::string("Error in line 3: Certificate chain.pem: an absolute path is required"),
             std::string("Error in line 5: Protocols TLSv1.1: unknown or unsupported protocol "
                         "'TLSv1.1' (TLSv1.2 and TLSv1.3 are offered); allowed values are "
                         "TLSv1.2, TLSv1.3 or both"),
             std::string("Error in line 6: SessionTickets yes: allowed values are on and off") }) {
        EXPECT_NE(out.find(msg), std::string::npos) << msg << "\n" << out;
    }
    EXPECT_NE(out.find("File " + path + "\n"), std::string::npos) << out;
}

TEST_F(TlsConfRead, ASecondSectionIsNamedAsARepeatNotAsUnknown)
{
    struct tls_settings set;
    std::string out;
    EXPECT_EQ(read("[TLS]\n    Certificate /etc/c.pem\n    CertificateKey /etc/k.pem\n"
                   "[TLS]\n    Protocols TLSv1.3\n", &set, &out), 0) << out;
    EXPECT_NE(out.find("File " + path + ", line 4: section [TLS] again is ignored: only the "
                       "first one (line 1) is read"), std::string::npos) << out;
    EXPECT_EQ(out.find("unknown section"), std::string::npos) << out;
    EXPECT_EQ(set.certificate, "/etc/c.pem");
}

TEST_F(TlsConfRead, FileWithoutTheSection)
{
    struct tls_settings set;
    std::string out;
    // -1 means that no settings could be read at all, as opposed to a count of bad values.
    EXPECT_EQ(read("[SSL]\n    Certificate /x\n", &set, &out), -1);
    EXPECT_NE(out.find("Error: tls: no [TLS] section"), std::string::npos) << out;
    unlink(path.c_str());
    testing::internal::CaptureStdout();
    // Called directly, because the read helper would create the file again.
    EXPECT_EQ(tls_conf_read(&api, path.c_str(), &set), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: tls: the file cannot be read"), std::string::npos) << out;
}
