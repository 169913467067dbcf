#pragma once

// Reads the env file that `stack/stack up` writes: one KEY=VALUE per line, no quotes, no
// `export` (lines starting with '#' and blank lines are skipped). Suites that talk to the local
// servers take their addresses and certificate paths from it:
//
//   const auto env = agg::testing::StackEnv::Load();
//   ASSERT_TRUE(env.ok()) << env.error();
//   std::string brokers = env.Get("STACK_KAFKA_SSL");
//
// The file is found through AGG_STACK_ENV when set, else at $AGG_SOURCE_DIR/.run/stack/stack.env
// (agg_test sets AGG_SOURCE_DIR). Header-only; a loaded StackEnv is an immutable value.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace agg::testing {

class StackEnv {
 public:
  // Where the env file is expected; empty when neither variable is set.
  static std::string DefaultPath() {
    if (const char* explicit_path = std::getenv("AGG_STACK_ENV"); explicit_path && *explicit_path) {
      return explicit_path;
    }
    if (const char* source = std::getenv("AGG_SOURCE_DIR"); source && *source) {
      return std::string(source) + "/.run/stack/stack.env";
    }
    return {};
  }

  // Reads `path`. Never fails hard: check ok() and error() (say, the stack is not up).
  static StackEnv Load(const std::string& path = DefaultPath()) {
    StackEnv env;
    env.path_ = path;
    if (path.empty()) {
      env.error_ = "neither AGG_STACK_ENV nor AGG_SOURCE_DIR is set: cannot find stack.env";
      return env;
    }
    std::ifstream in(path);
    if (!in) {
      env.error_ = "cannot read " + path + ": is the local stack up? (stack/stack up)";
      return env;
    }
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      env.values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  // The value of `key`, or "" when the file has no such key.
  std::string Get(std::string_view key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  // For "host:port" values (STACK_ZK_TLS, STACK_KAFKA_SSL, ...): the host and the port, or
  // {"", 0} when the value has no port.
  std::pair<std::string, int> HostPort(std::string_view key) const {
    const std::string value = Get(key);
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos) return {"", 0};
    return {value.substr(0, colon), std::atoi(value.c_str() + colon + 1)};
  }
  // A file of the test PKI (ca.crt, client.crt, client.key, rogue.crt, ...).
  std::string Pki(std::string_view file) const {
    return Get("STACK_PKI_DIR") + "/" + std::string(file);
  }

 private:
  std::string path_;
  std::string error_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace agg::testing
