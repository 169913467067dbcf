// Certificate rotation against the local stack's TLS proxy, which asks for a client certificate
// signed by the stack's CA: every new connection of one client uses the certificate files as
// they are on disk at that moment, while an open keep-alive connection goes on as it is.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "es/client.h"
#include "es/request.h"
#include "es/response.h"
#include "es_test_support.h"
#include "kit/stack_env.h"

namespace agg::es {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::LogCapture;

// GET of `path`, sent as is: "" is the store's banner, the cheapest request the proxy passes
// on; "../x" climbs above the root, which the proxy itself answers with 400 and closes the
// connection.
struct GetRequest final : ESRequest {
  explicit GetRequest(std::string p) : path(std::move(p)) {}
  std::string path;
  std::string Body() override { return ""; }
  std::string_view Method() const override { return "GET"; }
  void SetURIPath(URL& uri) const override { uri.Path = path; }
};

// A directory laid out like the service's working directory, made the working directory while
// the object lives (the certificate files are looked up there); removed afterwards.
class CertWorkdir {
 public:
  CertWorkdir() : old_(fs::current_path()) {
    char tmpl[] = "/tmp/es_rotation_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
    fs::create_directories(path_ / "certs/rootCAs");
    fs::current_path(path_);
  }
  ~CertWorkdir() {
    fs::current_path(old_);
    fs::remove_all(path_);
  }

  // Replaces the three files in place, as a rotation does.
  void Install(const std::string& ca, const std::string& cert, const std::string& key) {
    constexpr auto kOverwrite = fs::copy_options::overwrite_existing;
    fs::copy_file(ca, path_ / "certs/rootCAs/SSCert.pem", kOverwrite);
    fs::copy_file(cert, path_ / "certs/servercert.pem", kOverwrite);
    fs::copy_file(key, path_ / "certs/serverkey.pem", kOverwrite);
  }
  void Remove(const std::string& relative) { fs::remove(path_ / relative); }
  fs::path path() const { return path_; }

 private:
  fs::path old_;
  fs::path path_;
};

// A client certificate the proxy has never seen, signed by the stack's CA, written to
// `dir`/rotated.crt and rotated.key. Empty on success, else what failed.
std::string MakeClientCert(const agg::testing::StackEnv& env, const fs::path& dir) {
  std::random_device rd;
  const std::string cmd =
      "timeout 60 openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -CA '" +
      env.Pki("ca.crt") + "' -CAkey '" + env.Pki("ca.key") + "' -set_serial " +
      std::to_string(rd()) +
      " -days 1 -subj /O=agg-stack/CN=agg-client-rotated"
      " -addext extendedKeyUsage=clientAuth -addext basicConstraints=critical,CA:FALSE"
      " -keyout '" +
      (dir / "rotated.key").string() + "' -out '" + (dir / "rotated.crt").string() + "' 2>'" +
      (dir / "openssl.log").string() + "'";
  if (std::system(cmd.c_str()) != 0) return "openssl failed: " + cmd;
  return "";
}

TEST(StackTLSRotation, NewConnectionsUseTheFilesOnDisk) {
  const auto env = agg::testing::StackEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error();
  std::string host = env.Get("STACK_ES_HTTPS");
  host = host.substr(host.find("://") + 3);

  CertWorkdir dir;
  const fs::path spare = dir.path() / "spare";
  fs::create_directory(spare);
  const std::string made = MakeClientCert(env, spare);
  ASSERT_EQ(made, "");

  dir.Install(env.Pki("ca.crt"), env.Pki("client.crt"), env.Pki("client.key"));
  // The window clock never moves: no request below probes, each opens at most one connection.
  FakeClock clock;
  ElasticSearch es(testing::OptionsWithClock(clock));
  es.Config = {host, true, std::nullopt};
  ASSERT_TRUE(es.SetESURIHost());
  GetRequest root("");
  ASSERT_TRUE(es.Exec(root).ok());
  ASSERT_EQ(es.connections_opened(), 1u);

  // A client certificate from a CA the proxy does not know replaces the good one. The open
  // connection keeps working as it is...
  dir.Install(env.Pki("ca.crt"), env.Pki("rogue.crt"), env.Pki("rogue.key"));
  EXPECT_TRUE(es.Exec(root).ok());
  EXPECT_EQ(es.connections_opened(), 1u);
  // ...until the proxy closes it. The next connection is opened by the same transfer handle,
  // which has the old connection's TLS session at hand: it must present the new certificate
  // (a resumed session would carry the old identity), which the proxy refuses with 400.
  GetRequest closing("../x");
  ExecResult closed = es.Exec(closing);
  ASSERT_FALSE(closed.ok());
  ASSERT_EQ(UnsuccessfulStatusCode(*closed.error), 400) << *closed.error;
  EXPECT_EQ(es.connections_opened(), 1u);
  ExecResult refused = es.Exec(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(UnsuccessfulStatusCode(*refused.error), 400) << *refused.error;
  EXPECT_EQ(es.connections_opened(), 2u);

  // Halfway through a rotation the key is missing: the connection is never opened, and the
  // request fails as a transport failure naming the file, with an error entry.
  dir.Install(env.Pki("ca.crt"), spare / "rotated.crt", spare / "rotated.key");
  dir.Remove("certs/serverkey.pem");
  es.CloseIdleConnections();
  {
    LogCapture logs;
    ExecResult unreadable = es.Exec(root);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(UnsuccessfulStatusCode(*unreadable.error), std::nullopt) << *unreadable.error;
    EXPECT_NE(unreadable.error->String().find("cannot read the TLS material"), std::string::npos)
        << *unreadable.error;
    EXPECT_NE(unreadable.error->String().find("certs/serverkey.pem"), std::string::npos)
        << *unreadable.error;
    EXPECT_EQ(logs.CountAt("error", "Error while loading certificate and key pair"), 1);
  }

  // The new pair, signed by the stack's CA, is complete: the next connection uses it, with no
  // new client.
  fs::copy_file(spare / "rotated.key", dir.path() / "certs/serverkey.pem");
  const std::uint64_t before = es.connections_opened();
  ExecResult back = es.Exec(root);
  ASSERT_TRUE(back.ok()) << *back.error;
  EXPECT_EQ(es.connections_opened(), before + 1);
  EXPECT_TRUE(es.SetESURIHost());
}

}  // namespace
}  // namespace agg::es
