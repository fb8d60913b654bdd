// The web panel's certificate: made once in the settings folder, an
// operator's own pair kept, and what OpenSSL's own tool reads in it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "web/web_tls.h"

namespace hfamp::test {
namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

ProcessResult OpenSsl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, 30000);
}

// A pair made by OpenSSL's own tool, as an operator would bring one.
void OperatorPair(const TempDir& dir, const std::string& cert, const std::string& key) {
    const ProcessResult made =
        OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                 "/CN=operator", "-days", "30", "-keyout", dir.file(key), "-out", dir.file(cert)});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
}

class WebTlsTest : public ::testing::Test {
protected:
    SimFixture sim;
    LogCapture log;
    const TempDir& dir() const { return sim.dir; }
};

TEST_F(WebTlsTest, MadeAtFirstStartThenReusedAsSaved) {
    WebCertificate first;
    std::string error;
    ASSERT_TRUE(EnsureWebCertificate(*sim.platform, first, &error)) << error;
    EXPECT_EQ(dir().read("web_cert.pem"), first.certPem);
    EXPECT_EQ(dir().read("web_key.pem"), first.keyPem);
    EXPECT_EQ(ModeOf(dir().file("web_cert.pem")), 0600u);
    EXPECT_EQ(ModeOf(dir().file("web_key.pem")), 0600u);
    EXPECT_EQ(first.fingerprint, WebFingerprint(first.certPem));
    EXPECT_NE(first.keyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_TRUE(log.contains("Web panel: new certificate made for"));
    // Never the key in the log.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << line;

    WebCertificate second;
    ASSERT_TRUE(EnsureWebCertificate(*sim.platform, second, &error)) << error;
    EXPECT_EQ(second.certPem, first.certPem);
    EXPECT_EQ(second.keyPem, first.keyPem);
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    EXPECT_EQ(log.count("new certificate made"), 1u);
}

TEST_F(WebTlsTest, EitherFileMissingMakesANewPair) {
    for (const char* missing : {"web_cert.pem", "web_key.pem"}) {
        SCOPED_TRACE(missing);
        WebCertificate old;
        std::string error;
        ASSERT_TRUE(EnsureWebCertificate(*sim.platform, old, &error)) << error;
        ASSERT_EQ(::unlink(dir().file(missing).c_str()), 0);
        WebCertificate now;
        ASSERT_TRUE(EnsureWebCertificate(*sim.platform, now, &error)) << error;
        EXPECT_NE(now.fingerprint, old.fingerprint);
        EXPECT_NE(now.keyPem, old.keyPem);
        // The new pair on disk goes together.
        const ProcessResult check = OpenSsl({"x509", "-noout", "-pubkey", "-in", dir().file("web_cert.pem")});
        const ProcessResult fromKey = OpenSsl({"pkey", "-pubout", "-in", dir().file("web_key.pem")});
        EXPECT_EQ(check.output, fromKey.output);
        EXPECT_TRUE(log.contains(std::string(missing) + " is missing: a new certificate and key replace"));
    }
}

TEST_F(WebTlsTest, AnOperatorsPairIsUsedAsItIs) {
    OperatorPair(dir(), "web_cert.pem", "web_key.pem");
    ASSERT_EQ(::chmod(dir().file("web_key.pem").c_str(), 0644), 0);
    const std::string cert = dir().read("web_cert.pem");
    const std::string key = dir().read("web_key.pem");
    WebCertificate got;
    std::string error;
    ASSERT_TRUE(EnsureWebCertificate(*sim.platform, got, &error)) << error;
    EXPECT_EQ(got.certPem, cert);
    EXPECT_EQ(got.keyPem, key);
    EXPECT_EQ(dir().read("web_cert.pem"), cert);
    EXPECT_EQ(dir().read("web_key.pem"), key);
    // A key others can read is used, with a warning.
    EXPECT_EQ(ModeOf(dir().file("web_key.pem")), 0644u);
    EXPECT_TRUE(log.contains("web_key.pem can be read by others (mode 0644): it should be 0600"));
    EXPECT_FALSE(log.contains("new certificate made"));
}

TEST_F(WebTlsTest, AnUnusablePairIsRefusedAndLeftAlone) {
    TempDir other;
    OperatorPair(other, "a_cert.pem", "a_key.pem");
    OperatorPair(other, "b_cert.pem", "b_key.pem");
    const ProcessResult locked = OpenSsl({"pkey", "-in", other.file("a_key.pem"), "-aes256", "-passout",
                                          "pass:secret", "-out", other.file("locked_key.pem")});
    ASSERT_EQ(locked.exitStatus, 0) << locked.output;
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"key of another certificate", other.read("a_cert.pem"), other.read("b_key.pem"),
         "web_key.pem does not match web_cert.pem"},
        {"no certificate in the file", "not a certificate\n", other.read("a_key.pem"),
         "web_cert.pem holds no certificate in PEM form"},
        {"key locked with a passphrase", other.read("a_cert.pem"), other.read("locked_key.pem"),
         "web_key.pem holds no unencrypted private key in PEM form"},
        {"empty key file", other.read("a_cert.pem"), "", "web_key.pem holds no unencrypted private key in PEM form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir().write("web_cert.pem", c.cert);
        dir().write("web_key.pem", c.key);
        WebCertificate got;
        std::string error;
        EXPECT_FALSE(EnsureWebCertificate(*sim.platform, got, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(dir().read("web_cert.pem"), c.cert);
        EXPECT_EQ(dir().read("web_key.pem"), c.key);
    }
}

TEST_F(WebTlsTest, FilesThatCannotBeReadOrSavedGiveAnError) {
    // A folder where the certificate should be: not read, not replaced.
    ASSERT_EQ(::mkdir(dir().file("web_cert.pem").c_str(), 0700), 0);
    WebCertificate got;
    std::string error;
    EXPECT_FALSE(EnsureWebCertificate(*sim.platform, got, &error));
    EXPECT_EQ(error.rfind("cannot read web_cert.pem: ", 0), 0u) << error;
    EXPECT_FALSE(dir().exists("web_key.pem"));
    ASSERT_EQ(::rmdir(dir().file("web_cert.pem").c_str()), 0);

    // The settings folder stays read-only: nothing is saved, nothing half.
    sim.platform->remountRwResult = 1;
    EXPECT_FALSE(EnsureWebCertificate(*sim.platform, got, &error));
    EXPECT_EQ(error, "cannot save web_cert.pem and web_key.pem in the settings folder");
    EXPECT_FALSE(dir().exists("web_cert.pem"));
    EXPECT_FALSE(dir().exists("web_key.pem"));
    EXPECT_TRUE(got.keyPem.empty());
}

TEST_F(WebTlsTest, OpenSslReadsTheNamesAndTheKeyType) {
    WebCertificate made;
    std::string error;
    ASSERT_TRUE(EnsureWebCertificate(*sim.platform, made, &error)) << error;
    const std::string certFile = dir().file("web_cert.pem");
    const ProcessResult text = OpenSsl({"x509", "-noout", "-text", "-in", certFile});
    ASSERT_EQ(text.exitStatus, 0) << text.output;
    const WebCertificateNames names = WebCertificateNamesOfThisMachine();
    std::vector<std::string> want = {"Version: 3 (0x2)",
                                     "Signature Algorithm: ecdsa-with-SHA256",
                                     "Public Key Algorithm: id-ecPublicKey",
                                     "NIST CURVE: P-256",
                                     "Subject: CN = " + names.commonName,
                                     "X509v3 Basic Constraints: critical",
                                     "CA:FALSE",
                                     "X509v3 Key Usage: critical",
                                     "Digital Signature",
                                     "TLS Web Server Authentication",
                                     "DNS:localhost",
                                     "IP Address:127.0.0.1"};
    for (const std::string& dns : names.dnsNames) want.push_back("DNS:" + dns);
    for (const std::string& ip : names.ipAddresses) {
        if (ip.find(':') == std::string::npos) want.push_back("IP Address:" + ip);
    }
    for (const std::string& w : want) EXPECT_NE(text.output.find(w), std::string::npos) << w << "\n" << text.output;
    EXPECT_EQ(names.dnsNames.size() >= 2, names.commonName != "localhost");

    // Its own trust anchor, as the browser is told to take it.
    const ProcessResult verify = OpenSsl({"verify", "-CAfile", certFile, "-purpose", "sslserver", certFile});
    EXPECT_EQ(verify.exitStatus, 0) << verify.output;
    EXPECT_NE(verify.output.find(": OK"), std::string::npos) << verify.output;

    // 128 random bits of serial, from a day ago for ten years.
    BIO* bio = BIO_new_mem_buf(made.certPem.data(), static_cast<int>(made.certPem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    EXPECT_GE(ASN1_STRING_length(serial), 12);  // leading zero bytes drop out
    EXPECT_LE(ASN1_STRING_length(serial), 16);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(cert)), 1);
    EXPECT_EQ(days, -1);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)), 1);
    EXPECT_GE(days, 3650);
    EXPECT_LE(days, 3653);
    X509_free(cert);
}

TEST_F(WebTlsTest, FingerprintIsTheOneOpenSslPrints) {
    OperatorPair(dir(), "web_cert.pem", "web_key.pem");
    WebCertificate made;
    std::string error;
    ASSERT_TRUE(EnsureWebCertificate(*sim.platform, made, &error)) << error;
    const ProcessResult printed =
        OpenSsl({"x509", "-noout", "-fingerprint", "-sha256", "-in", dir().file("web_cert.pem")});
    ASSERT_EQ(printed.exitStatus, 0) << printed.output;
    const std::size_t eq = printed.output.find('=');
    ASSERT_NE(eq, std::string::npos);
    std::string theirs = printed.output.substr(eq + 1);
    while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
    EXPECT_EQ(made.fingerprint, theirs);
    EXPECT_EQ(made.fingerprint.size(), 32u * 3 - 1);
    EXPECT_EQ(WebFingerprint("no certificate here"), "");
}

}  // namespace
}  // namespace hfamp::test
