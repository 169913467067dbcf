#pragma once

// Configuration parameters: named nodes below the configuration node, one per parameter, from
// a fixed catalogue shared by the product's services. A parameter's node is created with its
// default the first time it is read. Every read goes to the store; nothing is cached.
// All functions are safe to call from any thread.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "ctserr/result.h"

namespace agg::czk {

// One catalogue row.
struct ConfParamT {
  std::string_view name;    // lower case
  std::string_view defVal;  // content of the node when it is created
};

inline constexpr std::array<ConfParamT, 26> kConfParams = {{
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"queltakey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
}};

struct ParamLookup {
  std::string name;    // the catalogue's (lower-case) name
  std::string defVal;  // its default
  bool found = false;
};

// Finds `name` in the catalogue regardless of letter case. Not found: empty texts, false.
ParamLookup IsValidParamName(std::string_view name);

// Creates the parameter's node with `defVal` when it does not exist (an existing node is left
// as it is). Connects first when needed. Fails with the store's or the client's error.
Result<void> initConfigParam(std::string_view name, std::string_view defVal);

// The content of the parameter's node, exactly as stored (an empty value is a normal result:
// "not configured"). Connects first when no connection is held (InitCZK, with its pauses);
// then an unknown name fails with "Invalid config parameter"; a missing node is created with
// the default first. Blocks on the network.
Result<std::string> GetConfigParam(std::string_view name);

// Called after each failed attempt of GetConfigParamWithRetry with the error, the pause that
// follows and the attempt's number (1, 2, 3).
using ParamRetryReport =
    std::function<void(const Err& err, std::chrono::milliseconds pause, int attempt)>;

// GetConfigParam, up to 3 attempts; every failure is reported to `report` and followed by a
// 60 s pause (the third too). Returns the first success, else the last attempt's error.
// Without a store (StoreNotConfigured) it returns the error at once: no retry can succeed.
// A stop of the service cuts the pause short and ends the attempts.
Result<std::string> GetConfigParamWithRetry(std::string_view name,
                                            const ParamRetryReport& report = {});

}  // namespace agg::czk
