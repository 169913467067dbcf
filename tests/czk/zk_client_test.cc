// The ZooKeeper client against scripted servers: wire faults, the reconnection protocol,
// keep-alive and concurrent callers. The real-server behaviour is in store_stack_test.cc.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "czk/zk/client.h"
#include "czk/zk/jute.h"
#include "net/dial.h"
#include "support/zk_fake_server.h"

namespace agg::czk::zk {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeConn;
using testsupport::FakeServer;
namespace wire = testsupport::zkwire;

Result<std::unique_ptr<net::Stream>> PlainDial(std::string_view, std::string_view address,
                                               std::chrono::milliseconds timeout) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  auto fd = net::DialTCP(hp->host, hp->port, timeout);
  if (!fd) return fd.error();
  return std::unique_ptr<net::Stream>(new net::TcpStream(std::move(*fd)));
}

Options FastOptions() {
  Options o;
  o.handshake_timeout = 2s;
  o.retry_pause = 50ms;
  o.close_timeout = 300ms;
  return o;
}

std::unique_ptr<Client> MustConnect(const std::string& address, Options o = FastOptions()) {
  auto c = Client::Connect({address}, 30s, PlainDial, o);
  EXPECT_TRUE(c) << c.error().String();
  return c ? std::move(*c) : nullptr;
}

struct ConnectRequest {
  std::int64_t last_zxid = 0;
  std::int32_t timeout = 0;
  std::int64_t session_id = 0;
};

bool ReadConnect(FakeConn& conn, ConnectRequest& out) {
  std::string payload;
  if (!conn.ReadFrame(payload)) return false;
  Decoder d(payload);
  d.Int();
  out.last_zxid = d.Long();
  out.timeout = d.Int();
  out.session_id = d.Long();
  d.Bytes();
  return d.ok();
}

struct Request {
  std::int32_t xid = 0;
  std::int32_t op = 0;
  std::string body;  // after the header
};

bool ReadRequest(FakeConn& conn, Request& out) {
  std::string payload;
  if (!conn.ReadFrame(payload) || payload.size() < 8) return false;
  Decoder d(payload);
  out.xid = d.Int();
  out.op = d.Int();
  out.body = payload.substr(8);
  return true;
}

std::string StatBytes() { return std::string(68, '\0'); }

std::string DataReply(std::int32_t xid, std::int64_t zxid, const std::string& data) {
  Encoder e;
  e.Bytes(data);
  return wire::Frame(wire::ReplyHeader(xid, zxid, 0) + e.bytes() + StatBytes());
}

std::string PathOf(const Request& r) {
  Decoder d(r.body);
  return d.Bytes();
}

// Answers requests like a healthy server: authentication, pings, getData (the data is the
// path asked for), exists, close. Replies are written in two pieces, split inside the frame,
// so the client has to put frames back together.
void Serve(FakeConn& conn) {
  std::int64_t zxid = 100;
  Request r;
  while (ReadRequest(conn, r)) {
    std::string reply;
    switch (r.op) {
      case 4:
        reply = DataReply(r.xid, ++zxid, PathOf(r));
        break;
      case 3:
        reply = wire::Frame(wire::ReplyHeader(r.xid, ++zxid, 0) + StatBytes());
        break;
      default:  // auth, ping, close: header only
        reply = wire::Frame(wire::ReplyHeader(r.xid, r.xid > 0 ? ++zxid : 0, 0));
        break;
    }
    std::size_t half = reply.size() / 2;
    if (!conn.Write(reply.substr(0, half)) || !conn.Write(reply.substr(half))) return;
    if (r.op == -11) return;
  }
}

// A session, then Serve.
void Respond(FakeConn& conn) {
  ConnectRequest creq;
  if (!ReadConnect(conn, creq)) return;
  if (!conn.Write(wire::ConnectResponse(30000, 0x42))) return;
  Serve(conn);
}

TEST(ZKClient, ParsesServerLists) {
  struct Case {
    const char* entry;
    const char* want;  // nullptr: rejected
  };
  const Case cases[] = {
      {"zk1", "zk1:2181"},
      {"zk2:3000", "zk2:3000"},
      {"127.0.0.1", "127.0.0.1:2181"},
      {"[::1]", "[::1]:2181"},
      {"[::1]:2182", "[::1]:2182"},
      {" zk1", " zk1:2181"},
      {"", nullptr},
      {"zk:", nullptr},
      {"zk:0", nullptr},
      {"zk:65536", nullptr},
      {"zk:21a1", nullptr},
      {":2181", nullptr},
      {"::1", nullptr},
      {"[::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = ParseServers({c.entry});
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), Code::kBadArguments)) << got.error().String();
      EXPECT_NE(got.error().String().find("invalid server address"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().String();
      EXPECT_EQ(got->at(0), c.want);
    }
  }
  // One bad entry spoils the list, so that a typo is noticed rather than half-used.
  EXPECT_FALSE(Client::Connect({"zk1", "", "zk2:3000"}, 1s, PlainDial));
}

TEST(ZKClient, WireFaultsFailTheRequestClearly) {
  struct Case {
    const char* name;
    // What the server sends after reading the request with `xid`.
    std::string (*answer)(std::int32_t xid);
    Code want;
    const char* detail;
  };
  const Case cases[] = {
      {"reply cut short by the server",
       [](std::int32_t xid) { return DataReply(xid, 5, "0123456789").substr(0, 20); },
       Code::kConnectionLoss, "middle of a reply"},
      {"impossible frame length",
       [](std::int32_t) { return std::string("\x7f\xff\xff\xff", 4) + std::string(64, 'x'); },
       Code::kConnectionLoss, "frame length"},
      {"negative frame length", [](std::int32_t) { return std::string("\xff\xff\xff\xf0", 4); },
       Code::kConnectionLoss, "frame length"},
      {"reply to a request never made", [](std::int32_t xid) { return DataReply(xid + 7, 5, "x"); },
       Code::kConnectionLoss, "out of order"},
      {"reply header cut short",
       [](std::int32_t xid) { return wire::Frame(wire::ReplyHeader(xid, 5, 0).substr(0, 9)); },
       Code::kConnectionLoss, "header cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> conns{0};
    FakeServer server([&](FakeConn& conn) {
      if (++conns > 1) return;  // later reconnections are refused by closing at once
      ConnectRequest creq;
      Request r;
      if (!ReadConnect(conn, creq) || !conn.Write(wire::ConnectResponse(30000, 1)) ||
          !ReadRequest(conn, r)) {
        return;
      }
      conn.Write(c.answer(r.xid));
    });
    auto client = MustConnect(server.address());
    ASSERT_TRUE(client);
    auto got = client->Get("/node");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().String();
    EXPECT_NE(got.error().String().find(c.detail), std::string::npos) << got.error().String();
    client->Close();
  }
}

TEST(ZKClient, ReplyRecordCutShortFailsOnlyItsRequest) {
  FakeServer server([](FakeConn& conn) {
    ConnectRequest creq;
    Request r;
    if (!ReadConnect(conn, creq) || !conn.Write(wire::ConnectResponse(30000, 1))) return;
    if (!ReadRequest(conn, r)) return;
    // A whole frame whose Stat is 10 bytes instead of 68.
    conn.Write(wire::Frame(wire::ReplyHeader(r.xid, 5, 0) + std::string(10, '\0')));
    Serve(conn);
  });
  auto client = MustConnect(server.address());
  ASSERT_TRUE(client);
  auto first = client->Exists("/a");
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), Code::kBadReply)) << first.error().String();
  // The frame itself was whole, so the connection goes on.
  auto second = client->Get("/b");
  ASSERT_TRUE(second) << second.error().String();
  EXPECT_EQ(second->data, "/b");
  EXPECT_EQ(server.connections(), 1);
}

TEST(ZKClient, ManyThreadsGetTheirOwnReplies) {
  FakeServer server(Respond);
  auto client = MustConnect(server.address());
  ASSERT_TRUE(client);
  constexpr int kThreads = 8;
  constexpr int kRequests = 100;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          std::string path = "/t" + std::to_string(t) + "/r" + std::to_string(i);
          auto got = client->Get(path);
          if (!got) {
            ++failed;
          } else if (got->data != path) {
            ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client->SessionID(), 0x42);
}

TEST(ZKClient, ChecksArgumentsBeforeSending) {
  FakeServer server(Respond);
  auto client = MustConnect(server.address());
  ASSERT_TRUE(client);
  for (const char* path : {"", "relative", "/trailing/", "/a//b", "/a/../b", "/./a"}) {
    SCOPED_TRACE(path);
    auto got = client->Exists(path);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), Code::kBadArguments));
  }
  // Larger than a server accepts: refused here, so the connection (and every other request on
  // it) survives.
  auto big = client->Create("/big", std::string(1 << 20, 'x'), kFlagPersistent, {});
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), Code::kBadArguments));
  auto after = client->Get("/still/working");
  ASSERT_TRUE(after) << after.error().String();
  EXPECT_EQ(after->data, "/still/working");
}

TEST(ZKClient, MovesOnToTheNextServer) {
  FakeServer server(Respond);
  // The first entry refuses connections; the client goes on to the second.
  auto client = Client::Connect({"127.0.0.1:1", server.address()}, 30s, PlainDial, FastOptions());
  ASSERT_TRUE(client);
  auto got = (*client)->Get("/a");
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(got->data, "/a");
}

TEST(ZKClient, RequestsFailOnceEveryServerFailed) {
  // Two servers that refuse connections: a request waits for one round over both, then fails
  // with the reason of the last dial.
  auto client = Client::Connect({"127.0.0.1:1", "127.0.0.1:1"}, 30s, PlainDial, FastOptions());
  ASSERT_TRUE(client);
  auto got = (*client)->Exists("/a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), Code::kNoServer)) << got.error().String();
  EXPECT_NE(got.error().String().find("refused"), std::string::npos) << got.error().String();
}

TEST(ZKClient, CloseEndsWatchesAndRequests) {
  FakeServer server(Respond);
  auto client = MustConnect(server.address());
  ASSERT_TRUE(client);
  auto watched = client->GetW("/w");
  ASSERT_TRUE(watched) << watched.error().String();
  client->Close();
  auto ev = watched->watch->ReceiveFor(5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kNone);
  EXPECT_EQ(ev->state, State::kClosed);
  ASSERT_TRUE(ev->err);
  EXPECT_TRUE(Is(*ev->err, Code::kClosing));
  EXPECT_TRUE(watched->watch->closed());
  auto after = client->Exists("/a");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), Code::kClosing));
  EXPECT_EQ(client->state(), State::kClosed);
  client->Close();  // idempotent
}

// The reconnection sequence on a live session: resume with the same id and the last zxid,
// re-authenticate first, restore the watch; a change reported then reaches the watch.
TEST(ZKClient, ReconnectResumesSessionThenAuthThenWatches) {
  std::mutex mu;
  std::vector<std::string> log;  // what the second connection carried, in order
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  };
  std::atomic<int> conns{0};
  FakeServer server([&](FakeConn& conn) {
    int n = ++conns;
    ConnectRequest creq;
    Request r;
    if (!ReadConnect(conn, creq)) return;
    if (n == 1) {
      conn.Write(wire::ConnectResponse(30000, 0x77));
      if (!ReadRequest(conn, r) || r.op != 100) return;  // auth
      conn.Write(wire::Frame(wire::ReplyHeader(-4, 0, 0)));
      if (!ReadRequest(conn, r) || r.op != 4) return;  // getData with watch
      conn.Write(DataReply(r.xid, 10, "v1"));
      return;  // drop the connection
    }
    if (n > 2) return;
    note("session " + std::to_string(creq.session_id) + " zxid " + std::to_string(creq.last_zxid));
    conn.Write(wire::ConnectResponse(30000, 0x77));
    for (int i = 0; i < 2 && ReadRequest(conn, r); ++i) {
      if (r.op == 100) {
        Decoder d(r.body);
        d.Int();
        std::string scheme = d.Bytes();
        note("auth " + scheme + " " + d.Bytes());
        conn.Write(wire::Frame(wire::ReplyHeader(-4, 0, 0)));
      } else if (r.op == 101) {
        Decoder d(r.body);
        std::int64_t rel = d.Long();
        auto data = d.StringVector();
        note("watches " + std::to_string(rel) + " " + (data.empty() ? "" : data[0]));
        // The node changed while the client was away: fire before the reply, as servers do.
        Encoder ev;
        ev.Int(3);
        ev.Int(3);
        ev.Bytes("/w");
        conn.Write(wire::Frame(wire::ReplyHeader(-1, -1, 0) + ev.bytes()));
        conn.Write(wire::Frame(wire::ReplyHeader(-8, 11, 0)));
      }
    }
    Serve(conn);
  });
  auto client = MustConnect(server.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->AddAuth("digest", "u:p"));
  auto watched = client->GetW("/w");
  ASSERT_TRUE(watched) << watched.error().String();
  auto ev = watched->watch->ReceiveFor(10s);
  ASSERT_TRUE(ev) << "the restored watch never fired";
  EXPECT_EQ(ev->type, EventType::kNodeDataChanged);
  EXPECT_EQ(ev->path, "/w");
  EXPECT_FALSE(ev->err);
  client->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(log,
            (std::vector<std::string>{"session 119 zxid 10", "auth digest u:p", "watches 10 /w"}));
}

// An expired session: every watch ends with an error event, a new session is made at once,
// and the accepted authentication is sent again before anything else.
TEST(ZKClient, ExpiredSessionEndsWatchesAndStartsANewOne) {
  std::mutex mu;
  std::vector<std::string> log;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  };
  std::atomic<int> conns{0};
  FakeServer server([&](FakeConn& conn) {
    int n = ++conns;
    ConnectRequest creq;
    Request r;
    if (!ReadConnect(conn, creq)) return;
    note("connect " + std::to_string(creq.session_id));
    if (n == 1) {
      conn.Write(wire::ConnectResponse(30000, 0x55));
      if (!ReadRequest(conn, r)) return;  // auth
      conn.Write(wire::Frame(wire::ReplyHeader(-4, 0, 0)));
      if (!ReadRequest(conn, r)) return;  // getData with watch
      conn.Write(DataReply(r.xid, 10, "v1"));
      return;
    }
    if (n == 2) {
      conn.Write(wire::ConnectResponse(0, 0));  // expired
      return;
    }
    conn.Write(wire::ConnectResponse(30000, 0x66));
    while (ReadRequest(conn, r)) {
      note("op " + std::to_string(r.op));
      if (r.op == 100) {
        conn.Write(wire::Frame(wire::ReplyHeader(-4, 0, 0)));
      } else if (r.op == 3) {
        conn.Write(wire::Frame(wire::ReplyHeader(r.xid, 20, 0) + StatBytes()));
      } else if (r.op == -11) {
        conn.Write(wire::Frame(wire::ReplyHeader(r.xid, 21, 0)));
        return;
      }
    }
  });
  auto client = MustConnect(server.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->AddAuth("digest", "u:p"));
  auto watched = client->GetW("/w");
  ASSERT_TRUE(watched) << watched.error().String();
  auto ev = watched->watch->ReceiveFor(10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kNone);
  EXPECT_EQ(ev->state, State::kExpired);
  ASSERT_TRUE(ev->err);
  EXPECT_TRUE(Is(*ev->err, Code::kSessionExpired));
  auto after = client->Exists("/after");
  ASSERT_TRUE(after) << after.error().String();
  EXPECT_EQ(client->SessionID(), 0x66);
  client->Close();
  std::lock_guard lock(mu);
  // No SetWatches (op 101) on the new session: its watches are gone.
  EXPECT_EQ(log, (std::vector<std::string>{"connect 0", "connect 85", "connect 0", "op 100", "op 3",
                                           "op -11"}));
}

// Pings keep an idle session alive; a server that stops answering is left after two thirds of
// the session time-out, and the client moves on to a new connection.
TEST(ZKClient, PingsAndLeavesASilentServer) {
  std::atomic<int> pings{0};
  std::atomic<int> conns{0};
  FakeServer server([&](FakeConn& conn) {
    int n = ++conns;
    ConnectRequest creq;
    if (!ReadConnect(conn, creq)) return;
    conn.Write(wire::ConnectResponse(600, 0x10));  // T = 600 ms: ping every 200 ms
    if (n > 1) {
      Serve(conn);
      return;
    }
    auto answer_until = std::chrono::steady_clock::now() + 1500ms;
    Request r;
    while (ReadRequest(conn, r)) {
      if (r.op == 11) {
        ++pings;
        if (std::chrono::steady_clock::now() < answer_until) {
          conn.Write(wire::Frame(wire::ReplyHeader(-2, 1, 0)));
        }
      }
    }
  });
  auto client = MustConnect(server.address());
  ASSERT_TRUE(client);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (conns.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(conns.load(), 2) << "the silent connection was never given up";
  // 1.5 s of answered pings at one per 200 ms, plus the unanswered ones before giving up.
  EXPECT_GE(pings.load(), 6);
  EXPECT_EQ(client->NegotiatedTimeout(), 600ms);
  client->Close();
}

}  // namespace
}  // namespace agg::czk::zk
