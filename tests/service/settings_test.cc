/*
 * Checks how service settings are resolved from three sources (a node store read through a
 * callback, environment variables and built-in defaults), then how each result is described,
 * checked for problems and documented. Each test builds a SettingSources with From and passes it
 * to Resolve. It then reads the Effective entries through Describe, DescribeAll or Problems.
 * ParseListenAddress is tested on its own. A last test compares the settings table with the
 * README's Configuration section and with the packaging defaults file, both found under
 * AGG_SOURCE_DIR.
 */
#include "service/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace agg::service {
namespace {

using Values = std::map<std::string, std::string>;

// Builds sources whose callbacks capture copies of the maps, so the caller's maps may be
// temporaries. The store callback answers a missing node with an empty string, not nullopt,
// because nullopt is kept for a store that could not be read (see the second test). The
// environment callback answers nullopt for an absent variable.
SettingSources From(const Values& store, const Values& env, bool store_configured = true) {
  SettingSources s;
  s.store_configured = store_configured;
  s.store = [store](std::string_view node) -> std::optional<std::string> {
    auto it = store.find(std::string(node));
    // A node the store lacks is created with an empty or default value: read as "".
    return it == store.end() ? std::string() : it->second;
  };
  s.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// Finds a resolved setting by name with a linear search. An unknown name records a non-fatal
// failure and returns a static default entry, so the caller still gets a reference and the test
// carries on.
const Effective& Get(const std::vector<Effective>& all, std::string_view name) {
  for (const Effective& e : all) {
    if (e.setting->Name() == name) return e;
  }
  ADD_FAILURE() << name << " is not in the table";
  static const Effective none{};
  return none;
}

// The one-line listing of one setting, for example "loglevel=info [store: loglevel]".
std::string Line(const std::vector<Effective>& all, std::string_view name) {
  return Describe(Get(all, name));
}

// The store wins when it has a value, then the environment, then the default; a secure mode
// comes from where its host list came from, even when the other place has one too.
TEST(Settings, EachValueComesFromTheStoreTheEnvironmentOrTheDefaultInThatOrder) {
  // The environment's ES_URI and ES_SECURE_MODE are overridden by the store's esuri and
  // essecuremode. KAFKA_SECURE_MODE=yes wins over the store's "no" only because its host list also
  // came from the environment.
  const auto all = Resolve(From({{"esuri", "es1:9200"},
                                 {"essecuremode", "no"},
                                 {"kafkauri", ""},
                                 {"kafkasecuremode", "no"},
                                 {"loglevel", "info"}},
                                {{"ES_URI", "ignored:9200"},
                                 {"ES_SECURE_MODE", "yes"},
                                 {"KAFKA_URI", "k1:9093"},
                                 {"KAFKA_SECURE_MODE", "yes"},
                                 {"AGGREGATOR_THREADS", "8"},
                                 {"AGGREGATOR_MAX_HELD_EVENTS", ""},
                                 {"ZK_URI", "zk:2181"}}));
  struct Case {
    std::string_view name;
    std::string line;
  };
  const Case cases[] = {
      {"loglevel", "loglevel=info [store: loglevel]"},
      {"ES_URI", "ES_URI=es1:9200 [store: esuri]"},
      {"ES_SECURE_MODE", "ES_SECURE_MODE=no [store: essecuremode]"},
      // The store's kafkauri is empty: the pair comes from the environment, secure mode too.
      {"KAFKA_URI", "KAFKA_URI=k1:9093 [environment]"},
      {"KAFKA_SECURE_MODE", "KAFKA_SECURE_MODE=yes [environment]"},
      {"AGGREGATOR_THREADS", "AGGREGATOR_THREADS=8 [environment]"},
      // Set but empty reads as unset.
      {"AGGREGATOR_MAX_HELD_EVENTS", "AGGREGATOR_MAX_HELD_EVENTS=10000 [default]"},
      {"AGGREGATOR_HEALTH_ADDR", "AGGREGATOR_HEALTH_ADDR=0.0.0.0:8087 [default]"},
      {"ES_API_DIALECT", "ES_API_DIALECT=auto [default]"},
      {"ZK_DIGEST_USER", "ZK_DIGEST_USER=<unset> [default]"},
  };
  // Each expected listing is compared in full: the value, then its source in brackets.
  for (const Case& c : cases) EXPECT_EQ(Line(all, c.name), c.line);
}

TEST(Settings, WithoutAStoreOrWithItUnreadTheListingSaysSo) {
  // With store_configured false the store map is not consulted: loglevel takes its default and is
  // marked "no store", and ES_URI comes from the environment although the map has esuri.
  const auto none = Resolve(From({{"esuri", "es1:9200"}}, {{"ES_URI", "env:9200"}}, false));
  EXPECT_EQ(Line(none, "loglevel"), "loglevel=debug [default; no store]");
  EXPECT_EQ(Line(none, "ES_URI"), "ES_URI=env:9200 [environment]");

  SettingSources unread = From({}, {{"ES_URI", "env:9200"}});
  // A store callback that yields nullopt for every node models a store that could not be read. The
  // expected default for loglevel then differs from the no-store case (error rather than debug),
  // and even an environment value carries the "store not read" note.
  unread.store = [](std::string_view) { return std::optional<std::string>(); };
  const auto all = Resolve(unread);
  EXPECT_EQ(Line(all, "loglevel"), "loglevel=error [default; store not read]");
  EXPECT_EQ(Line(all, "ES_URI"), "ES_URI=env:9200 [environment; store not read]");
}

TEST(Settings, APasswordIsNeverShownOnlyWhetherItIsSet) {
  // The password's value must appear nowhere in the whole listing; only the redacted marker with
  // its source is shown.
  const auto set = Resolve(From({}, {{"ZK_DIGEST_PASSWORD", "s3cret-value"}}, false));
  const std::string all = DescribeAll(set);
  EXPECT_EQ(all.find("s3cret-value"), std::string::npos) << all;
  EXPECT_NE(all.find("ZK_DIGEST_PASSWORD=<redacted> [environment]"), std::string::npos) << all;
  // With no password anywhere, the listing says <unset> instead of the redacted marker.
  const auto unset = Resolve(From({}, {}, false));
  EXPECT_EQ(Line(unset, "ZK_DIGEST_PASSWORD"), "ZK_DIGEST_PASSWORD=<unset> [default]");
}

// A good configuration has no problem; each bad value is named by its setting.
TEST(Settings, ProblemsNameEachMalformedSetting) {
  // The good set uses forms that are accepted: a spaced list with a bracketed IPv6 host and a
  // portless host in ES_URI, a leading plus on a count, "off" for the pprof address and an
  // upper-case dialect.
  const Values good = {{"ES_URI", "es1:9200, [::1]:9201,es3"},
                       {"KAFKA_URI", "k1:9093,k2:9093"},
                       {"KAFKA_SECURE_MODE", "no"},
                       {"AGGREGATOR_THREADS", "+3"},
                       {"AGGREGATOR_PPROF_ADDR", "off"},
                       {"AGGREGATOR_HEALTH_ADDR", "[::1]:9000"},
                       {"AGGREGATOR_RECOUNT_SUPERSEDE", "volume"},
                       {"ES_API_DIALECT", "AUTO"}};
  // Problems is computed a second time only to print the list when the check fails.
  EXPECT_TRUE(Problems(Resolve(From({}, good, false))).empty())
      << ::testing::PrintToString(Problems(Resolve(From({}, good, false))));

  struct Case {
    std::string name;
    std::string value;
  };
  // Each row replaces one key of the good set. Some are the same value refused for one setting and
  // accepted for another: "off" is good for AGGREGATOR_PPROF_ADDR but bad for
  // AGGREGATOR_HEALTH_ADDR.
  const Case bad[] = {
      {"ES_URI", "https://es1:9200"},
      {"ES_URI", "es1:9200,,es2"},
      {"KAFKA_URI", "k1"},
      {"ZK_URI", "zk1:99999"},
      {"AGGREGATOR_THREADS", "many"},
      {"AGGREGATOR_MAX_HELD_BYTES", "0"},
      {"AGGREGATOR_DEADLETTER_AFTER", "10m"},
      {"AGGREGATOR_DEADLETTER_TOPIC", "dead letters"},
      {"AGGREGATOR_RECOUNT_SUPERSEDE", "all"},
      {"AGGREGATOR_PPROF_ADDR", "6060"},
      {"AGGREGATOR_HEALTH_ADDR", "localhost"},
      {"AGGREGATOR_HEALTH_ADDR", "off"},
      {"ES_API_DIALECT", "8"},
      {"AGGREGATOR_TEST_WATCHDOG_PERIOD_MS", "60000"},
      {"ZK_DIGEST_PASSWORD_FILE", "/nonexistent/zk-password"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name + "=" + c.value);
    // A fresh copy of the good set per case, so each run has exactly one bad value.
    Values env = good;
    env[c.name] = c.value;
    // The ZooKeeper cases also need a ZooKeeper list, a digest user and a password (unless the
    // case supplies a password file). Without them, the missing-credential problems of the next
    // test would add to the count of one.
    if (c.name == "ZK_URI" || c.name == "ZK_DIGEST_PASSWORD_FILE") {
      env["ZK_URI"] = env.contains("ZK_URI") ? env["ZK_URI"] : "zk1:2181";
      env["ZK_DIGEST_USER"] = "aggregator";
      if (!env.contains("ZK_DIGEST_PASSWORD_FILE")) env["ZK_DIGEST_PASSWORD"] = "pw";
    }
    const std::vector<std::string> problems = Problems(Resolve(From({}, env, false)));
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    // rfind with position 0 checks that the problem starts with the setting's name and its source.
    EXPECT_EQ(problems[0].rfind(c.name + " (environment): ", 0), 0u) << problems[0];
  }
}

TEST(Settings, MissingHostListsAndCredentialsAreProblems) {
  // From this minimal environment four problems are expected: the digest user and the password
  // that ZK_URI calls for, the absent Elasticsearch host list, and a Kafka host list with no
  // secure mode.
  const auto problems =
      Problems(Resolve(From({}, {{"ZK_URI", "zk1"}, {"KAFKA_URI", "k:1"}}, false)));
  const std::string all = ::testing::PrintToString(problems);
  ASSERT_EQ(problems.size(), 4u) << all;
  EXPECT_NE(all.find("ZK_DIGEST_USER is not"), std::string::npos) << all;
  EXPECT_NE(all.find("neither ZK_DIGEST_PASSWORD_FILE nor ZK_DIGEST_PASSWORD"), std::string::npos)
      << all;
  EXPECT_NE(all.find("no Elasticsearch host list"), std::string::npos) << all;
  EXPECT_NE(all.find("KAFKA_SECURE_MODE is empty"), std::string::npos) << all;
}

TEST(ParseListenAddress, TakesHostPortV6AndAllInterfaces) {
  struct Case {
    std::string_view value;
    std::optional<std::pair<std::string, int>> want;
  };
  const Case cases[] = {
      {"127.0.0.1:8087", std::pair<std::string, int>{"127.0.0.1", 8087}},
      {"[::1]:9000", std::pair<std::string, int>{"::1", 9000}},
      {":9100", std::pair<std::string, int>{"0.0.0.0", 9100}},
      {"localhost:1", std::pair<std::string, int>{"localhost", 1}},
      {"8087", std::nullopt},
      {"host:", std::nullopt},
      {":70000", std::nullopt},
      {"::1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    // kEnvHealthAddress is passed so that a refusal names that variable, which the else branch
    // checks.
    auto got = ParseListenAddress(kEnvHealthAddress, c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    } else {
      EXPECT_NE(got.error().String().find("AGGREGATOR_HEALTH_ADDR"), std::string::npos);
    }
  }
}

// An unset AGG_SOURCE_DIR gives an empty string. A file that cannot be opened also gives one,
// because nothing is read from its stream.
std::string ReadSourceFile(const std::string& relative) {
  const char* dir = std::getenv("AGG_SOURCE_DIR");
  if (dir == nullptr) return {};
  std::ifstream in(std::string(dir) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The operator's documentation names every setting the service reads, and nothing else: the
// README's Configuration table (by variable, or store node for a store-only setting) and the
// package's defaults file (a NAME= line, commented out or not, for every variable).
TEST(Settings, TheReadmeAndThePackageDefaultsNameEverySetting) {
  const std::string readme = ReadSourceFile("README.md");
  const std::string defaults = ReadSourceFile("packaging/aggregator.default");
  // Either empty text skips the test, whether the directory is unset or a file is missing.
  if (readme.empty() || defaults.empty()) GTEST_SKIP() << "AGG_SOURCE_DIR is not set";
  const std::size_t start = readme.find("\n## Configuration\n");
  ASSERT_NE(start, std::string::npos);
  // The section runs up to the next "## " heading. If there is none, find returns npos and substr
  // limits the count to the rest of the text.
  const std::string section = readme.substr(start, readme.find("\n## ", start + 1) - start);

  // The first name of each row of the settings table: "| `NAME` |" or "| — | `node` |".
  const std::size_t table = section.find("| environment variable |");
  ASSERT_NE(table, std::string::npos);
  std::set<std::string> documented;
  std::istringstream lines(section.substr(table));
  // Rows are read while lines start with "|", so the first line after the table ends the loop. The
  // header and separator rows fail the prefix test below and are skipped.
  for (std::string line; std::getline(lines, line) && line.starts_with("|");) {
    if (!line.starts_with("| `") && !line.starts_with("| — | `")) continue;
    const std::size_t open = line.find('`');
    // The name is the text between the first two backticks of the row.
    documented.insert(line.substr(open + 1, line.find('`', open + 1) - open - 1));
  }
  std::set<std::string> in_table;
  for (const Setting& s : Settings()) {
    const std::string name(s.Name());
    in_table.insert(name);
    EXPECT_TRUE(documented.contains(name)) << name << " has no row in the README's table";
    // Only a setting with an environment variable needs a line in the defaults file; a store-only
    // setting has none.
    if (!s.env.empty()) {
      EXPECT_TRUE(defaults.find("\n" + name + "=") != std::string::npos ||
                  defaults.find("\n#" + name + "=") != std::string::npos)
          << name << " is not in packaging/aggregator.default";
    }
  }
  // The reverse check: a README row whose name no setting has is reported too.
  for (const std::string& name : documented) {
    EXPECT_TRUE(in_table.contains(name))
        << "the README documents " << name << ", which the settings table lacks";
  }
}

}  // namespace
}  // namespace agg::service
