// The binary's command line and its settings as an operator sees them: --version, --help,
// --check-config, unknown arguments, and the start-up entry that lists the settings. These runs
// bind no fixed port (the one service run here listens on a free port given by
// AGGREGATOR_HEALTH_ADDR), so they need no port lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "kit/free_port.h"
#include "kit/stack_env.h"
#include "kit/store_access.h"
#include "service/raw_http.h"

namespace agg::blackbox {
namespace {

using testing::FreePort;

struct Outcome {
  int status = -1;  // the exit status, 128 + signal, or -1 when it had to be killed
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the binary with `args` and only `env` as its environment (plus PATH), in `cwd`, and
// waits for it at most `timeout` (then kills it).
Outcome RunBinary(const std::vector<std::string>& args, std::vector<std::string> env,
                  const std::string& cwd, std::chrono::seconds timeout = 30s) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("aggregator-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out_path = (dir / "out").string();
  const std::string err_path = (dir / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string path = BinaryPath();
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  Outcome run;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path;
    return run;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the binary did not end within " << timeout.count() << " s";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  std::filesystem::remove_all(dir);
  return run;
}

// A directory with nothing in it: no certificates under the working directory.
class EmptyDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("aggregator-cli-cwd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Dir() const { return dir_.string(); }

  std::filesystem::path dir_;
};

TEST_F(EmptyDirectory, VersionHelpAndWrongArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  const Case cases[] = {
      {{"--version"}, 0, ", commit ", ""},
      {{"--help"}, 0, "usage: aggregator [--check-config | --version | --help]", ""},
      {{"--verbose"}, 2, "", "unknown argument \"--verbose\"\nusage: aggregator"},
      {{"start"}, 2, "", "unknown argument \"start\""},
      {{"--version", "--check-config"}, 2, "", "one argument at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Were the service started instead, it would wait for the store and Elasticsearch: the
    // bound ends the run and fails the case.
    const Outcome run = RunBinary(c.args, {"ES_URI=127.0.0.1:9", "ES_SECURE_MODE=no"}, Dir(), 20s);
    EXPECT_EQ(run.status, c.status);
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.out.find("Starting"), std::string::npos) << run.out;
  }
}

// Without a store and with no link on TLS, the environment alone makes a good configuration:
// each setting is listed with its source, the password redacted, and the status is 0.
TEST_F(EmptyDirectory, CheckConfigListsEachSettingWithItsSource) {
  const Outcome run =
      RunBinary({"--check-config"},
                {"ES_URI=127.0.0.1:9200", "ES_SECURE_MODE=no", "KAFKA_URI=127.0.0.1:9092",
                 "KAFKA_SECURE_MODE=no", "ZK_DIGEST_PASSWORD=hunter2-not-shown",
                 "AGGREGATOR_HEALTH_ADDR=127.0.0.1:18087"},
                Dir());
  EXPECT_EQ(run.status, 0) << run.out;
  for (const char* line :
       {"store: none (ZK_URI unset)", "  loglevel=debug [default; no store]",
        "  ES_URI=127.0.0.1:9200 [environment]", "  KAFKA_SECURE_MODE=no [environment]",
        "  ZK_DIGEST_PASSWORD=<redacted> [environment]", "  AGGREGATOR_THREADS=5 [default]",
        "  AGGREGATOR_HEALTH_ADDR=127.0.0.1:18087 [environment]",
        "  AGGREGATOR_PPROF_ADDR=0.0.0.0:6060 [default]",
        "(no link uses TLS: not counted as a problem)", "configuration OK"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("hunter2"), std::string::npos) << run.out;
}

// Every problem is named, the certificates (needed for Elasticsearch over HTTPS) among them,
// and the status is 1.
TEST_F(EmptyDirectory, CheckConfigNamesEachProblem) {
  const Outcome run = RunBinary({"--check-config"},
                                {"ES_URI=es1:9200", "KAFKA_URI=k1", "KAFKA_SECURE_MODE=yes",
                                 "AGGREGATOR_HEALTH_ADDR=8087", "AGGREGATOR_MAX_HELD_EVENTS=lots"},
                                Dir());
  EXPECT_EQ(run.status, 1) << run.out;
  for (const char* problem :
       {"problem: KAFKA_URI (environment): entry 1 \"k1\"",
        "problem: AGGREGATOR_HEALTH_ADDR (environment): AGGREGATOR_HEALTH_ADDR \"8087\"",
        "problem: AGGREGATOR_MAX_HELD_EVENTS (environment): not a whole number",
        "problem: certificates: the root CA file cannot be read", "4 problem(s) found"}) {
    EXPECT_NE(run.out.find(problem), std::string::npos) << problem << "\n" << run.out;
  }
}

// A self-signed certificate valid from `from_days` to `to_days` (from now; negative: past)
// and its key, written as the three files under `dir`/certs; `other_key` writes a key of
// another pair instead.
void WriteCertificates(const std::filesystem::path& dir, long from_days, long to_days,
                       bool other_key) {
  const auto newKey = [] {
    return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  };
  auto key = newKey();
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  ASSERT_TRUE(key && cert);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_days * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("check-config test"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::filesystem::create_directories(dir / "certs" / "rootCAs");
  const auto write = [](const std::filesystem::path& path, auto&& writer) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(writer(f), 1) << path;
    std::fclose(f);
  };
  const auto writeCert = [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); };
  write(dir / "certs" / "rootCAs" / "SSCert.pem", writeCert);
  write(dir / "certs" / "servercert.pem", writeCert);
  auto written_key = other_key ? newKey() : std::move(key);
  write(dir / "certs" / "serverkey.pem", [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, written_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The certificate checks, with Elasticsearch on HTTPS so that the material is needed.
TEST_F(EmptyDirectory, CheckConfigRefusesExpiredCertificatesAndAKeyOfAnotherPair) {
  struct Case {
    const char* what;
    long from_days;
    long to_days;
    bool other_key;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"valid", -1, 30, false, {"matches the client certificate", "configuration OK"}},
      {"expired",
       -30,
       -1,
       false,
       {"problem: certificates: root CA certificate 1 of certs/rootCAs/SSCert.pem expired on ",
        "problem: certificates: the client certificate certs/servercert.pem expired on "}},
      {"not yet valid",
       2,
       30,
       false,
       {"problem: certificates: the client certificate certs/servercert.pem is not valid before "}},
      {"another key",
       -1,
       30,
       true,
       {"problem: certificates: the client certificate and key cannot be loaded as a pair"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "certs");
    WriteCertificates(dir_, c.from_days, c.to_days, c.other_key);
    const Outcome run =
        RunBinary({"--check-config"},
                  {"ES_URI=es1:9200", "KAFKA_URI=k1:9093", "KAFKA_SECURE_MODE=no"}, Dir());
    EXPECT_EQ(run.status, c.want.back() == "configuration OK" ? 0 : 1) << run.out;
    for (const std::string& line : c.want) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
  }
}

// The service names its settings in one start-up entry, password redacted, and serves its
// probe where AGGREGATOR_HEALTH_ADDR says.
TEST(Service, LogsItsSettingsAndListensWhereTheHealthAddressSays) {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    Aggregator service;
    ASSERT_TRUE(service.Start({"ES_URI=127.0.0.1:9", "ES_SECURE_MODE=no",
                               "ZK_DIGEST_PASSWORD=hunter2-not-logged", "AGGREGATOR_PPROF_ADDR=off",
                               "AGGREGATOR_HEALTH_ADDR=127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(service.WaitForLine("Settings: loglevel=debug [default; no store]", 20s));
    const std::vector<std::string> lines = service.Lines();
    const int at = service.Find("Settings: ");
    const std::string& settings = lines[static_cast<std::size_t>(at)];
    EXPECT_NE(settings.find("ES_URI=127.0.0.1:9 [environment]"), std::string::npos) << settings;
    EXPECT_NE(settings.find("ZK_DIGEST_PASSWORD=<redacted> [environment]"), std::string::npos)
        << settings;
    EXPECT_NE(settings.find("level=\"info\""), std::string::npos) << settings;
    // The probe, on the address given: the port was free a moment ago, but someone may have
    // taken it meanwhile (then the bind fails and the next attempt takes another).
    std::optional<agg::testing::RawResponse> alive;
    for (int i = 0; i < 100 && !alive; ++i) {
      alive = agg::testing::HttpRequestTo(port, "POST", kLiveness, std::nullopt, 2s);
      if (!alive) std::this_thread::sleep_for(50ms);
    }
    const bool taken = service.Find("Unable to Start Health server") >= 0;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(30s), std::optional<int>(0));
    for (const std::string& line : service.Lines()) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
    if (taken && attempt < 5) continue;
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);
    return;
  }
}

// Against the local stack's store: the settings come from its nodes, the certificates check.
TEST(CheckConfigWithStore, ReadsTheStoreAndChecksTheCertificates) {
  const auto env = agg::testing::StackEnv::Load();
  if (!env.ok()) GTEST_SKIP() << "needs the local stack: " << env.error();
  std::string password_file;
  ASSERT_TRUE(LocalDigestPassword(password_file));
  const Outcome run =
      RunBinary({"--check-config"},
                {"ZK_URI=" + env.Get("STACK_ZK_TLS"), "ZK_DIGEST_USER=aggregator",
                 "ZK_DIGEST_PASSWORD_FILE=" + password_file, "ES_URI=127.0.0.1:9200",
                 "KAFKA_URI=127.0.0.1:9094", "KAFKA_SECURE_MODE=yes"},
                env.Get("STACK_CERTS_WORKDIR"), 60s);
  EXPECT_NE(run.out.find("store: connected to " + env.Get("STACK_ZK_TLS")), std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find("  private key        certs/serverkey.pem: matches the client certificate"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("problem: certificates"), std::string::npos) << run.out;
  // The nodes can be read only with the digest password they were made with: a tree made by a
  // checkout with another password is named as a problem, and nothing more can be checked here.
  if (run.out.find("problem: store node loglevel: zk: not authorized") != std::string::npos) {
    EXPECT_NE(run.out.find("  loglevel=error [default; store not read]"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.status, 1);
    GTEST_SKIP() << "the store's nodes belong to another digest password than " << password_file;
  }
  EXPECT_NE(run.out.find("[store: loglevel]"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("problem: store"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace agg::blackbox
