#pragma once

// Helpers of the aggregation's tests: the log capture, a stand-in Elasticsearch that records
// requests and answers as told, an aggregator whose recounts the test runs by hand, and a
// recording done-marker.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aggregation/aggregator.h"
#include "aggregation/recounter.h"
#include "aggregation/worker_task.h"
#include "clog/clog.h"
#include "common/channel.h"
#include "es/client.h"
#include "support/log_capture.h"

namespace agg::ctserr {
inline std::ostream& operator<<(std::ostream& os, const ErrorT& e) { return os << e.String(); }
}  // namespace agg::ctserr

namespace agg::aggregation::testing {

// The shared capture, under the name these tests use.
using agg::testing::LogCapture;

struct Received {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body = "{}";
};

// An HTTP server on 127.0.0.1 standing in for Elasticsearch: answers the host probe (HEAD /)
// with 200, records every other request and answers it with the current responder (200 and
// "{}" by default). Stopped when destroyed.
class FakeES {
 public:
  using Responder = std::function<Reply(const Received&)>;

  FakeES() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD" && req.path == "/") {
        res.status = 200;
        return;
      }
      Received got{req.method, req.target, req.body};
      Responder responder;
      {
        std::lock_guard lock(mu_);
        received_.push_back(got);
        responder = responder_;
      }
      const Reply reply = responder ? responder(got) : Reply{};
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
    server_.Get(".*", handler);  // also serves HEAD
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the destructor would wait for good.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeES() {
    server_.stop();
    thread_.join();
  }
  FakeES(const FakeES&) = delete;
  FakeES& operator=(const FakeES&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Requests whose target contains `part`.
  std::vector<Received> Requests(std::string_view part) const {
    std::vector<Received> out;
    for (Received& r : Requests()) {
      if (r.target.find(part) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Received> received_;  // guarded by mu_
  Responder responder_;             // guarded by mu_
  std::thread thread_;
};

// A local address with nothing listening on it.
inline std::string DeadHost() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// A plain-HTTP client of `host`, with short request time-outs. Pinned to the typed dialect by
// default, so that a fake store sees only the requests under test; nullopt reads the store's
// version as the service does.
inline std::unique_ptr<es::ElasticSearch> ClientOf(
    const std::string& host, std::optional<es::APIDialect> dialect = es::APIDialect::kTyped) {
  es::ElasticSearch::Options options;
  options.request_timeout = std::chrono::seconds(10);
  auto client = std::make_unique<es::ElasticSearch>(options);
  client->Config = {host, false, dialect};
  return client;
}

// Counts how often each message was marked done.
class DoneLog {
 public:
  MarkDone For(std::int64_t offset) {
    return [this, offset] {
      std::lock_guard lock(mu_);
      marked_.push_back(offset);
    };
  }
  int Times(std::int64_t offset) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(marked_.begin(), marked_.end(), offset));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::int64_t> marked_;
};

// An aggregator whose recounts wait for the test to run them (RunRecounts), on a clock of the
// test's, instead of on a thread of their own.
class ManualAggregator {
 public:
  explicit ManualAggregator(es::ElasticSearch& client,
                            std::chrono::nanoseconds delay = std::chrono::nanoseconds(0),
                            Supersession supersession = Supersession::kLast)
      : aggregator_(std::make_shared<Aggregator>(client)) {
    // One attempt per Run: the retry loop has tests of its own.
    aggregator_->retry.enabled = false;
    aggregator_->clock = [this] { return Now(); };
    Recounter::Options options;
    options.delay = delay;
    options.supersession = supersession;
    options.wake_at = [](std::chrono::steady_clock::time_point) {};
    aggregator_->recounter = std::make_unique<Recounter>(*aggregator_, std::move(options));
  }

  const std::shared_ptr<Aggregator>& get() const { return aggregator_; }
  Recounter& recounter() const { return *aggregator_->recounter; }

  // Runs the event through a WorkerTask; returns how often it was marked done meanwhile.
  int Run(std::string_view key, std::string_view payload, std::int64_t offset = 1) {
    const int before = done_.Times(offset);
    WorkerTask task(aggregator_, std::string(payload), std::string(key), done_.For(offset), offset);
    task.Execute();
    return done_.Times(offset) - before;
  }
  const DoneLog& done() const { return done_; }

  // Recounts scheduled and not yet finished.
  std::size_t Waiting() const { return aggregator_->recounter->size(); }
  // Moves the clock on to each waiting recount's time and runs it, until none waits (at most a
  // thousand rounds, for recounts that keep failing and waiting again).
  void RunRecounts() {
    for (int round = 0; round < 1000; ++round) {
      const std::optional<std::chrono::steady_clock::time_point> due = recounter().next_due();
      if (!due) return;
      Advance(*due - Now());
      recounter().RunDue();
    }
  }
  std::chrono::steady_clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mu_);
    if (by > by.zero()) now_ += by;
  }

 private:
  mutable std::mutex mu_;
  // Any fixed start: only differences matter.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};  // guarded by mu_
  DoneLog done_;
  std::shared_ptr<Aggregator> aggregator_;
};

}  // namespace agg::aggregation::testing
