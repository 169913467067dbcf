// Certificate-file lookup, initTLS and the store's TLS dialer against a scripted TLS server.

#include "czk/tls_material.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "czk/store.h"
#include "support/zk_fake_server.h"
#include "support/zk_test_pki.h"

namespace agg::czk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string SubjectCN(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
  return buf;
}

// Runs each test in an empty working directory, with an empty "installed" directory beside it.
class TLSMaterialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/czk-pki-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    pki_ = tmpl;
    ASSERT_TRUE(testsupport::MakeTestPKI(pki_));
  }
  static void TearDownTestSuite() { fs::remove_all(pki_); }

  void SetUp() override {
    net::BlockSigpipeInThisThread();  // this thread reads and writes TLS streams
    char tmpl[] = "/tmp/czk-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "installed");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    testing::SetInstalledCertDir((root_ / "installed").string());
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    testing::SetInstalledCertDir("");
    fs::remove_all(root_);
  }

  // Copies PKI files into `base` under the names the service looks for.
  void Place(const fs::path& base, const char* ca, const char* cert, const char* key) {
    if (ca != nullptr) WriteAll(base / kRootCAFile, ReadAll(fs::path(pki_) / ca));
    if (cert != nullptr) WriteAll(base / kClientCertFile, ReadAll(fs::path(pki_) / cert));
    if (key != nullptr) WriteAll(base / kClientKeyFile, ReadAll(fs::path(pki_) / key));
  }
  fs::path Work() const { return root_ / "work"; }
  fs::path Installed() const { return root_ / "installed"; }

  static inline std::string pki_;
  fs::path root_;
  fs::path old_cwd_;
};

TEST_F(TLSMaterialTest, WorkingDirectoryWinsFileByFile) {
  // The root CA under the working directory and in the installed place (a different CA there);
  // the key pair only installed.
  Place(Work(), "ca.crt", nullptr, nullptr);
  Place(Installed(), "rogue-ca.crt", "client.crt", "client.key");
  TLSFailure step = TLSFailure::kReadCA;
  auto cfg = initTLS(&step);
  ASSERT_TRUE(cfg) << cfg.error().String();
  EXPECT_EQ(step, TLSFailure::kNone);
  EXPECT_EQ(cfg->ca_path, kRootCAFile);
  EXPECT_EQ(cfg->cert_path, (Installed() / kClientCertFile).string());
  EXPECT_EQ(cfg->key_path, (Installed() / kClientKeyFile).string());
  ASSERT_EQ(cfg->roots.size(), 1u);
  EXPECT_EQ(SubjectCN(cfg->roots[0].get()), "czk test CA");
  ASSERT_EQ(cfg->chain.size(), 1u);
  EXPECT_EQ(SubjectCN(cfg->chain[0].get()), "czk-client");
  EXPECT_EQ(cfg->min_version, TLS1_2_VERSION);
  EXPECT_EQ(cfg->max_version, TLS1_3_VERSION);
  // The PEM texts are what the parsed material says.
  EXPECT_NE(cfg->ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(cfg->cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(cfg->key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(cfg->NewSSLContext());
}

TEST_F(TLSMaterialTest, MissingOrBadFilesReportTheStepAndThePath) {
  struct Case {
    const char* name;
    const char* ca;
    const char* cert;
    const char* key;
    TLSFailure want_step;
    std::string want_text;
  };
  const Case cases[] = {
      {"root CA in neither place", nullptr, "client.crt", "client.key", TLSFailure::kReadCA,
       "open certs/rootCAs/SSCert.pem: No such file or directory"},
      {"key in neither place", "ca.crt", "client.crt", nullptr, TLSFailure::kLoadKeyPair,
       "open certs/serverkey.pem: No such file or directory"},
      {"key of another certificate", "ca.crt", "client.crt", "rogue.key", TLSFailure::kLoadKeyPair,
       "does not match"},
      {"certificate file holding a key", "ca.crt", "client.key", "client.key",
       TLSFailure::kLoadKeyPair, "failed to find any PEM certificate"},
      {"key file holding a certificate", "ca.crt", "client.crt", "client.crt",
       TLSFailure::kLoadKeyPair, "failed to find any PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Work() / "certs");
    Place(Work(), c.ca, c.cert, c.key);
    TLSFailure step = TLSFailure::kNone;
    auto cfg = initTLS(&step);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(step, c.want_step);
    EXPECT_NE(cfg.error().String().find(c.want_text), std::string::npos) << cfg.error().String();
  }
}

TEST_F(TLSMaterialTest, RootCAFileKeepsOnlyParsableCertificates) {
  Place(Work(), nullptr, "client.crt", "client.key");
  // Two CAs, a key block, a damaged certificate block and free text.
  std::string damaged =
      "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  WriteAll(Work() / kRootCAFile, "comment\n" + ReadAll(fs::path(pki_) / "ca.crt") +
                                     ReadAll(fs::path(pki_) / "client.key") + damaged +
                                     ReadAll(fs::path(pki_) / "rogue-ca.crt"));
  auto cfg = initTLS();
  ASSERT_TRUE(cfg) << cfg.error().String();
  ASSERT_EQ(cfg->roots.size(), 2u);
  EXPECT_EQ(SubjectCN(cfg->roots[0].get()), "czk test CA");
  EXPECT_EQ(SubjectCN(cfg->roots[1].get()), "czk rogue CA");

  // Only a key: an empty pool is no error here (the handshake will fail instead).
  WriteAll(Work() / kRootCAFile, ReadAll(fs::path(pki_) / "client.key"));
  cfg = initTLS();
  ASSERT_TRUE(cfg) << cfg.error().String();
  EXPECT_TRUE(cfg->roots.empty());
  EXPECT_TRUE(cfg->ca_pem.empty());
}

TEST_F(TLSMaterialTest, OnlyAMissingPathCountsAsAbsent) {
  WriteAll(Work() / "plainfile", "x");
  EXPECT_TRUE(doesFileExists("plainfile"));
  EXPECT_FALSE(doesFileExists("nothing/here"));
  // A status query that fails for another reason (here: a file used as a directory) counts as
  // present, so the lookup keeps the working-directory path and the read reports the problem.
  EXPECT_TRUE(doesFileExists("plainfile/child"));
  WriteAll(Work() / "certs_as_file", "x");
  fs::rename(Work() / "certs_as_file", Work() / "certs");
  Place(Installed(), "ca.crt", "client.crt", "client.key");
  auto cfg = initTLS();
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().String().find("open certs/rootCAs/SSCert.pem: Not a directory"),
            std::string::npos)
      << cfg.error().String();
}

// The dialer against a TLS server that requires a client certificate of the test CA.
TEST_F(TLSMaterialTest, DialerVerifiesBothSides) {
  testsupport::FakeServer server([](testsupport::FakeConn& conn) { conn.Write("hello"); }, pki_);
  struct Case {
    const char* name;
    const char* ca;
    const char* cert;
    const char* key;
    const char* host;
    const char* want_error;  // nullptr: the dial succeeds
  };
  const Case cases[] = {
      {"good material, address", "ca.crt", "client.crt", "client.key", "127.0.0.1", nullptr},
      {"good material, host name", "ca.crt", "client.crt", "client.key", "localhost", nullptr},
      {"server of another CA", "rogue-ca.crt", "client.crt", "client.key", "127.0.0.1",
       "certificate verify failed"},
      {"root CA file without certificates", "client.key", "client.crt", "client.key", "127.0.0.1",
       "certificate verify failed"},
      {"client certificate of another CA", "ca.crt", "rogue.crt", "rogue.key", "127.0.0.1", "tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Work() / "certs");
    Place(Work(), c.ca, c.cert, c.key);
    auto stream = TLSDialer("tcp", std::string(c.host) + ":" + std::to_string(server.port()), 2s);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(stream) << stream.error().String();
      // The connection carries data: read the server's greeting.
      std::string got;
      char buf[16];
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        auto r = (*stream)->Read(buf);
        ASSERT_TRUE(r) << r.error().String();
        got.append(buf, r->n);
        if (r->eof) break;
        if (r->n == 0) std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(got, "hello");
      continue;
    }
    if (stream) {
      // TLS 1.3 reports a refused client certificate only on the first read.
      char buf[16];
      Result<net::IoStatus> r = net::IoStatus{};
      auto deadline = std::chrono::steady_clock::now() + 5s;
      do {
        r = (*stream)->Read(buf);
        if (r && r->want != net::Want::kNothing) std::this_thread::sleep_for(5ms);
      } while (r && !r->eof && r->n == 0 && std::chrono::steady_clock::now() < deadline);
      EXPECT_TRUE(!r || r->eof) << "a refused client still got data";
      continue;
    }
    EXPECT_NE(stream.error().String().find(c.want_error), std::string::npos)
        << stream.error().String();
  }
}

}  // namespace
}  // namespace agg::czk
