#pragma once

// The local stack's env file (KEY=VALUE lines written by `stack/stack up`), for the
// configuration store's tests: found through AGG_STACK_ENV, else
// $AGG_SOURCE_DIR/.run/stack/stack.env.

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace agg::testsupport {

struct ZKStackEnv {
  std::string path;  // the file read
  std::map<std::string, std::string> values;

  std::string Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

// nullopt when the file cannot be found or read; `why` then says where it was looked for.
inline std::optional<ZKStackEnv> ReadZKStackEnv(std::string& why) {
  std::string path;
  if (const char* p = std::getenv("AGG_STACK_ENV"); p != nullptr && *p != '\0') {
    path = p;
  } else if (const char* src = std::getenv("AGG_SOURCE_DIR"); src != nullptr && *src != '\0') {
    path = std::string(src) + "/.run/stack/stack.env";
  } else {
    why = "neither AGG_STACK_ENV nor AGG_SOURCE_DIR is set";
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) {
    why = "cannot read " + path + " (start the stack with stack/stack up)";
    return std::nullopt;
  }
  ZKStackEnv env;
  env.path = path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    env.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace agg::testsupport
