#pragma once

// Every setting the service reads, in one table: what `aggregator --check-config` lists and
// checks, and what the start-up log line shows. The readers of the settings (the store, the
// Elasticsearch and Kafka set-up, the aggregation context, the servers) keep their own code;
// this table describes them for the operator and must name each one (a unit test holds the
// README's Configuration table and packaging/aggregator.default to it).
//
// Where a setting has both a store node and an environment variable, the store's value wins
// when it is not empty, then the environment's (when set and not empty), then the default. The
// secure modes go with their host list: a host list from the store takes its secure mode from
// the store, one from the environment from the environment.

#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctserr/result.h"

namespace agg::service {

// Where the health and metrics server listens: host:port, [v6-address]:port, or :port for all
// interfaces. Unset: all interfaces, port 8087.
inline constexpr std::string_view kEnvHealthAddress = "AGGREGATOR_HEALTH_ADDR";

struct ListenAddress {
  std::string host = "0.0.0.0";
  int port = 0;
};

// A listen address given as the value of `variable`: "host:port", "[v6-address]:port" or
// ":port" (all interfaces). Fails naming the variable and the value on anything else.
Result<ListenAddress> ParseListenAddress(std::string_view variable, std::string_view value);

// One row of the table.
struct Setting {
  // The environment variable; empty for a setting kept in the store only (the log level).
  std::string_view env;
  // The node under the store's configuration node; empty for the environment only.
  std::string_view node;
  // The value used when neither the store nor the environment gives one; empty: unset.
  std::string_view default_value;
  // A password: never shown, only whether it is set.
  bool secret = false;
  // The unit or form of the value, for the reader of the listing.
  std::string_view unit;
  // A setting whose source this one takes (the secure modes follow their host lists).
  std::string_view follows;
  // What is wrong with a value that is set (not empty); nullopt when it is fine.
  std::optional<std::string> (*check)(std::string_view value) = nullptr;

  // The name the operator knows it by: the variable, else the node.
  std::string_view Name() const { return env.empty() ? node : env; }
};

std::span<const Setting> Settings();

enum class Source { kStore, kEnvironment, kDefault };
std::string_view SourceName(Source source);

struct Effective {
  const Setting* setting = nullptr;
  std::string value;
  Source source = Source::kDefault;
  // Said after the source: why the value is what it is, when that is not plain.
  std::string note;
};

struct SettingSources {
  // The content of a store node; nullopt when the store is not read (none configured, or it
  // could not be reached).
  std::function<std::optional<std::string>(std::string_view node)> store;
  // An environment variable; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // Whether a store is configured (ZK_URI set): without one the log level is debug.
  bool store_configured = false;
};

// Every setting of the table, with the value the service would use and where it comes from.
std::vector<Effective> Resolve(const SettingSources& sources);

// "NAME=value [source]", the value "<unset>" when empty and "<redacted>" for a secret that is
// set.
std::string Describe(const Effective& effective);

// All of them on one line, separated by ", ", for the start-up log entry.
std::string DescribeAll(const std::vector<Effective>& settings);

// The problems of the settings' values (malformed numbers, addresses, lists, and a missing
// Elasticsearch or Kafka host list), one sentence each naming the setting.
std::vector<std::string> Problems(const std::vector<Effective>& settings);

// The start-up log entry's settings: the environment, and the store's nodes only when its
// connection is already up (never waiting for it). Store settings read later (Kafka's, when
// consumption is first switched on) show what the store holds now.
std::vector<Effective> ResolveAtStartup();

// `aggregator --check-config`: reads every setting from the store (connecting to it as the
// service would: three attempts, 3 seconds apart, when it cannot be reached) and the environment,
// checks the TLS client material and the values, and prints what it finds to `out`. Returns the
// exit status: 0 when all is well, 1 when there is a problem (each one printed).
int CheckConfig(std::FILE* out);

}  // namespace agg::service
