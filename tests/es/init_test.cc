#include "es/init.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "es/client.h"
#include "es_test_support.h"
#include "net/unique_fd.h"

namespace agg::es {
namespace {

using testing::LogCapture;

// Store parameters and environment variables as a test wants them; records what was read.
struct FakeSources {
  std::map<std::string, ParamRead, std::less<>> params;
  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> reads;

  InitSources Get() {
    return {[this](std::string_view name) {
              reads.emplace_back(name);
              auto it = params.find(name);
              return it == params.end() ? ParamRead{} : it->second;
            },
            [this](std::string_view name) {
              auto it = env.find(name);
              return it == env.end() ? std::string() : it->second;
            }};
  }
};

// Plain mode never needs TLS material; secure mode gets this stand-in, which succeeds.
Result<czk::TLSConfig> GoodTLS(czk::TLSFailure*) { return czk::TLSConfig{}; }

TEST(Init, SettingsFromStoreThenEnvironment) {
  const Err store_down = Err::Plain("zk: could not connect");
  struct Case {
    const char* name;
    std::optional<ParamRead> esuri;
    std::optional<ParamRead> secure;
    std::map<std::string, std::string, std::less<>> env;
    std::string want_uris;
    bool want_secure;
    std::vector<std::string> want_reads;
  };
  const Case cases[] = {
      {"store holds both",
       ParamRead{"es1:9200", {}},
       ParamRead{"No", {}},
       {},
       "es1:9200",
       false,
       {"esuri", "essecuremode"}},
      {"NO in capitals",
       ParamRead{"es1:9200", {}},
       ParamRead{"NO", {}},
       {},
       "es1:9200",
       false,
       {"esuri", "essecuremode"}},
      {"false keeps secure mode",
       ParamRead{"es1:9200", {}},
       ParamRead{"false", {}},
       {},
       "es1:9200",
       true,
       {"esuri", "essecuremode"}},
      {"no with spaces keeps secure mode",
       ParamRead{"es1:9200", {}},
       ParamRead{" no ", {}},
       {},
       "es1:9200",
       true,
       {"esuri", "essecuremode"}},
      {"failed secure-mode read keeps secure mode",
       ParamRead{"es1:9200", {}},
       ParamRead{"", store_down},
       {},
       "es1:9200",
       true,
       {"esuri", "essecuremode"}},
      {"empty esuri: both from the environment, store's secure mode unread",
       ParamRead{"", {}},
       ParamRead{"no", {}},
       {{"ES_URI", "env1:9200"}, {"ES_SECURE_MODE", "nO"}},
       "env1:9200",
       false,
       {"esuri"}},
      {"store unreachable: environment",
       ParamRead{"", store_down},
       std::nullopt,
       {{"ES_URI", "env1:9200"}},
       "env1:9200",
       true,
       {"esuri"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSources src;
    if (c.esuri) src.params["esuri"] = *c.esuri;
    if (c.secure) src.params["essecuremode"] = *c.secure;
    src.env = c.env;
    ElasticSearch es(testing::OptionsWithTLS(&GoodTLS));
    LogCapture logs;
    ASSERT_TRUE(Init(es, src.Get()));
    EXPECT_EQ(es.Config.URIs, c.want_uris);
    EXPECT_EQ(es.Config.IsSecure, c.want_secure);
    EXPECT_EQ(src.reads, c.want_reads);
    EXPECT_TRUE(es.has_client());
    EXPECT_EQ(es.uri().Scheme, c.want_secure ? "https" : "http");
    EXPECT_EQ(es.uri().Host, "") << "Init never contacts Elasticsearch";
    EXPECT_EQ(logs.CountAt("debug", "Successfully configured elastic search params\\n"), 1);
  }
}

TEST(Init, NoHostList) {
  struct Case {
    const char* name;
    ParamRead esuri;
    bool want_cause;
  };
  const Case cases[] = {
      {"empty in the store, ES_URI unset", ParamRead{"", {}}, false},
      {"store unreachable, ES_URI unset", ParamRead{"", Err::Plain("zk down")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSources src;
    src.params["esuri"] = c.esuri;
    ElasticSearch es;
    LogCapture logs;
    Result<void> got = Init(es, src.Get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), ctserr::ErrESInitFailed);
    EXPECT_EQ(got.error().Message(), "Invalid ES details");
    ASSERT_EQ(got.error().Causes().size(), c.want_cause ? 1u : 0u);
    if (c.want_cause) {
      EXPECT_EQ(got.error().Causes()[0].String(), "zk down");
    }
    EXPECT_EQ(logs.CountAt("error", "Invalid ES details\\n"), 1);
    EXPECT_FALSE(es.has_client());
  }
}

// A malformed host list is refused by Init, naming the entry, and is not retried.
TEST(Init, MalformedHostListNamesTheEntry) {
  struct Case {
    const char* uris;
    const char* want;  // the cause's message; nullptr: accepted
  };
  const Case cases[] = {
      {" es1:9200 , es2:9200 ", nullptr},
      {"es1,[::1]:9200,10.0.0.1", nullptr},
      {"es1:9200,,es2:9200", "host list entry 2 is empty"},
      {"es1:9200,", "host list entry 2 is empty"},
      {"http://es1:9200",
       "host list entry 1 \"http://es1:9200\": give host[:port], without "
       "scheme or path"},
      {"es1:9200/x", "host list entry 1 \"es1:9200/x\": give host[:port], without scheme or path"},
      {"es1:92x", "host list entry 1 \"es1:92x\": address \"es1:92x\": invalid port"},
      {"es1:9200,:9200", "host list entry 2 \":9200\": address \":9200\": missing host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uris);
    FakeSources src;
    src.env = {{"ES_URI", c.uris}, {"ES_SECURE_MODE", "no"}};
    ElasticSearch es;
    LogCapture logs;
    Result<void> got = Init(es, src.Get());
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().String();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsInvalidSetting(got.error())) << got.error().String();
    EXPECT_EQ(got.error().Message(), "Invalid ES details");
    EXPECT_EQ(got.error().Causes()[0].Message(), c.want);
    // One line naming the entry ("host list entry N"; the log escapes the quotes after it).
    const std::string which = std::string(c.want).substr(0, 17);
    EXPECT_EQ(logs.CountAt("error", "msg=\"Invalid ES details: " + which), 1) << which;
    EXPECT_FALSE(es.has_client());
  }
  // A missing host list is no malformed one: the store may still get one.
  FakeSources none;
  ElasticSearch es;
  LogCapture logs;
  Result<void> got = Init(es, none.Get());
  ASSERT_FALSE(got);
  EXPECT_FALSE(IsInvalidSetting(got.error()));
}

TEST(Init, TLSMaterialFailuresAreLoggedAndRetried) {
  struct Case {
    czk::TLSFailure step;
    std::string want_log;
  };
  const Case cases[] = {
      {czk::TLSFailure::kReadCA,
       "Error while reading CA cert file, open certs/rootCAs/SSCert.pem: boom\\n"},
      {czk::TLSFailure::kLoadKeyPair,
       "Error while loading certificate and key pair, open certs/rootCAs/SSCert.pem: boom\\n"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    ElasticSearch es(testing::OptionsWithTLS([&](czk::TLSFailure* step) -> Result<czk::TLSConfig> {
      ++calls;
      *step = c.step;
      return Err::Plain("open certs/rootCAs/SSCert.pem: boom");
    }));
    FakeSources src;
    src.params["esuri"] = {"es1:9200", {}};
    LogCapture logs;
    Result<void> got = Init(es, src.Get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().String(), "open certs/rootCAs/SSCert.pem: boom");
    EXPECT_EQ(logs.CountAt("error", c.want_log), 1);
    EXPECT_EQ(logs.CountAt("error", "Error while initializing http client\\n"), 1);
    EXPECT_FALSE(es.has_client());
    // Nothing was installed, so the next set-up reads the material again.
    EXPECT_FALSE(Init(es, src.Get()));
    EXPECT_FALSE(es.SetESURIHost());
    EXPECT_EQ(calls, 3);
  }
}

TEST(Init, ClientIsBuiltOnce) {
  int calls = 0;
  ElasticSearch es(testing::OptionsWithTLS([&](czk::TLSFailure*) -> Result<czk::TLSConfig> {
    ++calls;
    return czk::TLSConfig{};
  }));
  FakeSources src;
  src.params["esuri"] = {"es1:9200", {}};
  ASSERT_TRUE(Init(es, src.Get()));
  ASSERT_TRUE(Init(es, src.Get()));
  ASSERT_TRUE(es.initClient());
  EXPECT_EQ(calls, 1);
}

// Once the client is built, every new connection reads the material again: one that cannot be
// read fails that connection (the probe fails naming the file, with the set-up's error entry)
// and the next connection tries again. The peer only needs to accept TCP: the material is read
// before the handshake starts.
TEST(Init, TLSMaterialIsReadAgainForEveryNewConnection) {
  net::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int calls = 0;
  ElasticSearch es(testing::OptionsWithTLS([&](czk::TLSFailure* step) -> Result<czk::TLSConfig> {
    if (++calls == 1) return czk::TLSConfig{};  // the set-up's read
    *step = czk::TLSFailure::kLoadKeyPair;
    return Err::Plain("open certs/serverkey.pem: No such file or directory");
  }));
  es.Config = {"127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), true, std::nullopt};
  ASSERT_TRUE(es.initClient());
  ASSERT_EQ(calls, 1);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    LogCapture logs;
    Result<void> got = es.SetESURIHost();
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().Causes().size(), 1u) << got.error();
    EXPECT_NE(got.error().Causes()[0].String().find(
                  "cannot read the TLS material: open certs/serverkey.pem: No such file"),
              std::string::npos)
        << got.error();
    EXPECT_EQ(logs.CountAt("error",
                           "Error while loading certificate and key pair, open "
                           "certs/serverkey.pem: No such file or directory\\n"),
              1);
    EXPECT_EQ(calls, 1 + attempt);
  }
}

TEST(Init, DialectSetting) {
  struct Case {
    const char* value;
    bool ok;
    std::optional<APIDialect> want;
  };
  const Case cases[] = {
      {"", true, std::nullopt},        {"auto", true, std::nullopt},
      {"6", true, APIDialect::kTyped}, {"7", true, APIDialect::kTypeless},
      {"8", false, std::nullopt},      {" 7", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    LogCapture logs;
    FakeSources sources;
    sources.env = {{"ES_URI", "es1:9200"}, {"ES_SECURE_MODE", "no"}, {"ES_API_DIALECT", c.value}};
    ElasticSearch es;
    Result<void> got = Init(es, sources.Get());
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(es.Config.ForcedDialect, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), "Invalid ES details");
      EXPECT_EQ(logs.CountAt("error", "ES_API_DIALECT"), 1);
    }
  }
}

}  // namespace
}  // namespace agg::es
