// Requests spread over several search store hosts: the rotation, hosts set aside after a
// failure, their probes after a back-off, and the fallback to the list-order probe when every
// host is out. Against small local HTTP servers; no Elasticsearch is needed.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "es/client.h"
#include "es_test_support.h"
#include "support/fake_es.h"

namespace agg::es {
namespace {

using namespace std::chrono_literals;
using agg::testing::DeadHost;
using agg::testing::FakeES;
using testing::FakeClock;
using testing::LogCapture;

// A POST to "r" that records whether its body was asked for.
struct PlainRequest final : ESRequest {
  bool body_taken = false;
  std::string Body() override {
    body_taken = true;
    return "{}";
  }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override { uri.Path = "r"; }
};

// A stand-in whose probe and requests answer with one status the test can change.
class SwitchableES {
 public:
  SwitchableES() {
    server.Handle([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD") {
        ++probes;
        res.status = status.load();
        return;
      }
      ++requests;
      FakeES::Send(res, {status.load(), "{}"});
    });
  }
  std::string host() const { return server.host(); }

  std::atomic<int> status{200};
  std::atomic<int> probes{0};
  std::atomic<int> requests{0};
  FakeES server{FakeES::Probes::kRecorded};
};

class RotationTest : public ::testing::Test {
 protected:
  // Three hosts unless the test names others; the first selection probes the first host only.
  void Configure(const std::string& uris) {
    ElasticSearch::Options options = testing::OptionsWithClock(clock_);
    options.request_timeout = 10s;
    es_ = std::make_unique<ElasticSearch>(options);
    es_->Config = {uris, false, APIDialect::kTyped};
  }
  std::string Hosts() const { return a_.host() + "," + b_.host() + ", " + c_.host(); }

  // Sends `n` requests; returns how many were answered 2xx.
  int Send(int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      PlainRequest req;
      if (es_->Exec(req).ok()) ++ok;
    }
    return ok;
  }

  FakeClock clock_;
  SwitchableES a_, b_, c_;
  LogCapture logs_;
  // Declared last: its keep-alive connections close before the servers stop.
  std::unique_ptr<ElasticSearch> es_;
};

TEST_F(RotationTest, RequestsGoToEveryHostInTurn) {
  Configure(Hosts());
  EXPECT_EQ(Send(9), 9);
  EXPECT_EQ(a_.requests, 3);
  EXPECT_EQ(b_.requests, 3);
  EXPECT_EQ(c_.requests, 3);
  EXPECT_EQ(a_.probes, 1) << "the first selection probes the list in order, as with one host";
  EXPECT_EQ(b_.probes + c_.probes, 0);
}

// Which failures take a host out: no answer at all, or a node that says it cannot serve. Any
// other answer is the store's word on the request and leaves the host in the rotation.
TEST_F(RotationTest, FailuresThatSetAHostAside) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens at the host
    bool set_aside;
  };
  const Case cases[] = {
      {"connection refused", 0, true},
      {"502", 502, true},
      {"503", 503, true},
      {"504", 504, true},
      {"500", 500, false},
      {"409", 409, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchableES bad;
    bad.status = c.status;
    const std::string bad_host = c.status == 0 ? DeadHost() : bad.host();
    Configure(a_.host() + "," + bad_host);
    a_.requests = 0;
    logs_.Clear();

    Send(6);
    if (c.set_aside) {
      EXPECT_EQ(a_.requests, 5) << "after its one failure the other host takes every request";
      EXPECT_EQ(bad.requests, c.status == 0 ? 0 : 1);
      EXPECT_EQ(logs_.CountAt("warning", "Search store host " + bad_host + " set aside"), 1)
          << logs_.Dump();
    } else {
      EXPECT_EQ(a_.requests, 3);
      EXPECT_EQ(bad.requests, 3);
      EXPECT_EQ(logs_.Count("set aside"), 0);
    }
    es_.reset();
  }
}

TEST_F(RotationTest, ASetAsideHostIsProbedAfterItsBackOffAndRejoins) {
  Configure(Hosts());
  b_.status = 503;
  Send(3);  // a, then b fails, then c
  ASSERT_EQ(b_.requests, 1);
  EXPECT_EQ(Send(4), 4);
  EXPECT_EQ(b_.requests, 1) << "requests after the failure go to the other hosts";
  EXPECT_EQ(b_.probes, 0);

  // The first back-off is 5 s; a failed probe doubles it.
  clock_.Advance(4s);
  Send(1);
  EXPECT_EQ(b_.probes, 0);
  clock_.Advance(1s);
  Send(1);
  EXPECT_EQ(b_.probes, 1);
  clock_.Advance(9s);
  Send(1);
  EXPECT_EQ(b_.probes, 1) << "the second wait is 10 s";

  b_.status = 200;
  clock_.Advance(1s);
  Send(1);
  EXPECT_EQ(b_.probes, 2);
  EXPECT_EQ(logs_.CountAt("info", "Search store host " + b_.host() + " answers again"), 1);
  EXPECT_EQ(logs_.CountAt("warning", "set aside"), 1) << "the failed probe logs nothing more";

  const int before = b_.requests;
  EXPECT_EQ(Send(3), 3);
  EXPECT_EQ(b_.requests, before + 1) << "back in the rotation";
}

TEST_F(RotationTest, EveryHostSetAsideFallsBackToTheListOrderProbe) {
  Configure(Hosts());
  a_.status = b_.status = c_.status = 503;
  Send(3);
  ASSERT_EQ(logs_.CountAt("warning", "set aside"), 3);

  // Nobody left: the list is probed in order, at once, and nothing is sent when none answers.
  a_.probes = b_.probes = c_.probes = 0;
  PlainRequest refused;
  ExecResult got = es_->Exec(refused);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->Message(), "Elasticsearch validate request failed.");
  EXPECT_FALSE(refused.body_taken);
  EXPECT_EQ(a_.probes + b_.probes + c_.probes, 3);

  // The second host comes back: the next probe finds it and it takes the requests alone.
  b_.status = 200;
  const int a_before = a_.requests, c_before = c_.requests;
  EXPECT_EQ(Send(2), 2);
  EXPECT_EQ(es_->uri().Host, b_.host());
  EXPECT_EQ(a_.requests, a_before);
  EXPECT_EQ(c_.requests, c_before);
  EXPECT_EQ(logs_.CountAt("info", "answers again"), 1);
}

// One host: a failing request takes nothing out and sends no probe; the next request goes to the
// same host, and only the expired window probes again.
TEST_F(RotationTest, OneHostKeepsTheWindowAndTheSelectedHost) {
  Configure(b_.host() + ",");  // an empty entry is no second host
  EXPECT_EQ(Send(1), 1);
  b_.status = 503;
  EXPECT_EQ(Send(3), 0);
  EXPECT_EQ(b_.requests, 4);
  EXPECT_EQ(b_.probes, 1);
  EXPECT_EQ(logs_.Count("set aside"), 0);
  clock_.Advance(61s);
  EXPECT_EQ(Send(1), 0);
  EXPECT_EQ(b_.probes, 2);
  EXPECT_EQ(b_.requests, 4) << "the failed probe sends nothing";
}

}  // namespace
}  // namespace agg::es
