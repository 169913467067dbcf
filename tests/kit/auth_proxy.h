#pragma once

// A second TLS proxy in front of the local stack's search store that demands credentials
// (stack/auth-proxy), for the duration of one test: started on a free loopback port from a
// directory of its own, and stopped by its PID when the object goes. The stack's own proxy is
// never touched. Header-only.
//
//   auto proxy = agg::testing::AuthProxy::Basic("indexer", password_file);
//   ASSERT_TRUE(proxy->ok()) << proxy->error();
//   es.Config.URIs = proxy->host();   // "127.0.0.1:<port>", HTTPS with the client certificate

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

namespace agg::testing {

class AuthProxy {
 public:
  // Demands basic authentication of `user` with the password in `password_file`.
  static std::unique_ptr<AuthProxy> Basic(const std::string& user,
                                          const std::string& password_file) {
    return Start("basic '" + user + "' '" + password_file + "'");
  }
  // Demands "Authorization: ApiKey <the key in key_file>".
  static std::unique_ptr<AuthProxy> APIKey(const std::string& key_file) {
    return Start("apikey '" + key_file + "'");
  }

  ~AuthProxy() {
    if (!dir_.empty()) {
      // The script stops the nginx master by the PID it recorded, after checking it is ours.
      // Nothing more can be done here if it fails; the script kills a master that lingers.
      [[maybe_unused]] const int stopped =
          std::system(("'" + Script() + "' stop '" + dir_.string() + "'").c_str());
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  AuthProxy(const AuthProxy&) = delete;
  AuthProxy& operator=(const AuthProxy&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int pid() const { return pid_; }

 private:
  AuthProxy() = default;

  static std::string Script() {
    const char* source = std::getenv("AGG_SOURCE_DIR");
    return std::string(source == nullptr ? "." : source) + "/stack/auth-proxy";
  }

  static std::unique_ptr<AuthProxy> Start(const std::string& demand) {
    std::unique_ptr<AuthProxy> proxy(new AuthProxy());
    char tmpl[] = "/tmp/agg_auth_proxy_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      proxy->error_ = "mkdtemp failed";
      return proxy;
    }
    proxy->dir_ = tmpl;
    const std::string log = (proxy->dir_ / "start.log").string();
    // The script bounds its own wait for the proxy (20 seconds for each of its tries).
    const std::string cmd = "timeout 150 '" + Script() + "' start '" + proxy->dir_.string() + "' " +
                            demand + " >/dev/null 2>'" + log + "'";
    if (std::system(cmd.c_str()) != 0) {
      proxy->error_ = "stack/auth-proxy start failed:";
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) proxy->error_ += "\n" + line;
      return proxy;
    }
    std::ifstream(proxy->dir_ / "pid") >> proxy->pid_;
    std::ifstream(proxy->dir_ / "port") >> proxy->port_;
    if (proxy->port_ <= 0) proxy->error_ = "stack/auth-proxy wrote no port";
    return proxy;
  }

  std::filesystem::path dir_;
  std::string error_;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace agg::testing
