#pragma once

// A ZooKeeper client of the service's own, speaking the wire protocol over any byte stream a
// pluggable dialer opens (TLS in the service).
//
// What it offers: one session over a list of servers; digest (or any scheme) authentication;
// exists, create with an ACL, get data with or without a one-shot data watch, set data,
// delete, get ACL; close.
//
// What it does on its own, on one I/O thread per client:
//   - pings when nothing has been sent for a third of the negotiated session time-out (at most
//     every 10 s) and drops a connection that has been silent for two thirds of it;
//   - on a lost connection, dials the next server of the list through the same dialer,
//     resumes the session, sends every authentication that succeeded before, then re-registers
//     the pending data watches (changes made meanwhile fire at once);
//   - when the servers report the session expired, ends every pending watch with an error
//     event (State::kExpired) and starts a new session, authentications included.
//
// Not supported: child and exist watches, multi-ops, sequential-node helpers, read-only mode,
// SASL, chroot paths, dynamic reconfiguration, persistent watches.
//
// Threads: every method may be called from any thread, several at once; requests are sent in
// the order they were made and each reply is matched to the oldest outstanding request.
// Results and watch events reach callers through values and channels only: the client never
// calls user code except the dialer, and it holds none of its locks while the dialer runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "net/stream.h"
#include "net/unique_fd.h"

namespace agg::czk::zk {

// Error codes: those the servers send in replies, and the client's own.
enum class Code : std::int32_t {
  kOk = 0,
  kSystemError = -1,
  kRuntimeInconsistency = -2,
  kDataInconsistency = -3,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidACL = -114,
  kAuthFailed = -115,
  kSessionMoved = -118,
  kNotReadOnly = -119,
  kRequestTimeout = -122,
  kThrottled = -127,
  // Client-side only.
  kClosing = -1000,   // the client has been closed
  kNoServer = -1001,  // no server of the list could be reached (the text says why)
  kBadReply = -1002,  // a reply that does not decode
};

// The error for `code`: a plain error "zk: <what happened>".
Err MakeError(Code code);
// True when `err` is MakeError(code), possibly with detail appended after ": ".
bool Is(const Err& err, Code code);

// Permission bits of an ACL entry.
inline constexpr std::int32_t kPermRead = 1;
inline constexpr std::int32_t kPermWrite = 2;
inline constexpr std::int32_t kPermCreate = 4;
inline constexpr std::int32_t kPermDelete = 8;
inline constexpr std::int32_t kPermAdmin = 16;
inline constexpr std::int32_t kPermAll = 31;

// Create flags.
inline constexpr std::int32_t kFlagPersistent = 0;
inline constexpr std::int32_t kFlagEphemeral = 1;
inline constexpr std::int32_t kFlagSequence = 2;

struct ACL {
  std::int32_t perms = 0;
  std::string scheme;
  std::string id;
  friend bool operator==(const ACL&, const ACL&) = default;
};

struct Stat {
  std::int64_t czxid = 0;
  std::int64_t mzxid = 0;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
  std::int32_t version = 0;
  std::int32_t cversion = 0;
  std::int32_t aversion = 0;
  std::int64_t ephemeral_owner = 0;
  std::int32_t data_length = 0;
  std::int32_t num_children = 0;
  std::int64_t pzxid = 0;
};

enum class EventType : std::int32_t {
  kNone = -1,  // the watch ended without a change: see Event::err
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
};

enum class State {
  kConnecting,    // dialling or setting up the session
  kConnected,     // a session is up on a server connection
  kDisconnected,  // every server failed once; waiting before the next round
  kExpired,       // the session expired; a new one is being made
  kClosed,
};

// The one event of a watch.
struct Event {
  EventType type = EventType::kNone;
  State state = State::kConnected;
  std::string path;
  // Set when the watch ended without a change (session expired, client closed).
  std::optional<Err> err;
};

// A one-shot watch: delivers exactly one Event, then is closed.
using Watch = std::shared_ptr<Channel<Event>>;

// Opens a connection to `address` ("host:port") within `timeout`. The returned stream must
// be in non-blocking mode (net::TcpStream and net::TlsStream are). Called on the client's I/O
// thread for every connection, reconnections included.
using Dialer = std::function<Result<std::unique_ptr<net::Stream>>(
    std::string_view network, std::string_view address, std::chrono::milliseconds timeout)>;

struct Options {
  // Handed to the dialer for every connection.
  std::chrono::milliseconds connect_timeout{1000};
  // Bound on the wait for the server's answer to a session request.
  std::chrono::milliseconds handshake_timeout{10000};
  // Pause after every server of the list failed once, before the next round.
  std::chrono::milliseconds retry_pause{1000};
  // Bound on the wait for the server to confirm a close.
  std::chrono::milliseconds close_timeout{1000};
};

// Turns the entries of a server list into "host:port" addresses: an entry without a port gets
// 2181. Fails on an empty entry, a bad port or a malformed host, naming the entry.
Result<std::vector<std::string>> ParseServers(const std::vector<std::string>& entries);

class Client {
 public:
  // Validates the server list and starts the I/O thread, which connects in the background;
  // returns without waiting for a session. Requests made before the session is up wait for it.
  // Fails on a bad server list, a non-positive time-out or a missing dialer.
  static Result<std::unique_ptr<Client>> Connect(const std::vector<std::string>& servers,
                                                 std::chrono::milliseconds session_timeout,
                                                 Dialer dialer, Options options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the client.
  ~Client();

  // Every request below blocks until its reply arrives, and fails with:
  //   kConnectionLoss  the connection broke while the request was outstanding (it may or may
  //                    not have been applied);
  //   kNoServer        it was waiting for a connection and every server failed once;
  //   kClosing         the client was closed;
  //   kBadArguments    a path that is not absolute and canonical;
  //   the server's error (kNoNode, kNoAuth, kNodeExists, ...).

  // Authenticates the connection; once accepted, re-sent on every later connection.
  Result<void> AddAuth(std::string_view scheme, std::string_view auth);
  // The node's Stat, or nullopt when it does not exist.
  Result<std::optional<Stat>> Exists(std::string_view path);
  // Creates a node; returns its actual path.
  Result<std::string> Create(std::string_view path, std::string_view data, std::int32_t flags,
                             const std::vector<ACL>& acl);

  struct Data {
    std::string data;  // the node's bytes, as stored
    Stat stat;
  };
  Result<Data> Get(std::string_view path);

  struct WatchedData {
    std::string data;
    Stat stat;
    Watch watch;  // fires on the next change or deletion of the node
  };
  // Like Get, and leaves a one-shot watch on the node. No watch is left when it fails.
  Result<WatchedData> GetW(std::string_view path);

  // version -1 matches any version.
  Result<Stat> Set(std::string_view path, std::string_view data, std::int32_t version);
  Result<void> Delete(std::string_view path, std::int32_t version);
  Result<std::vector<ACL>> GetACL(std::string_view path);

  // Ends the session (waiting at most Options::close_timeout for the server), fails the
  // requests still waiting, ends every watch with a kClosed event and stops the I/O thread.
  // Idempotent.
  void Close();

  State state() const { return state_.load(); }
  // The current session's id; 0 while none is established.
  std::int64_t SessionID() const { return session_id_.load(); }
  // The time-out the servers granted; 0 before the first session.
  std::chrono::milliseconds NegotiatedTimeout() const {
    return std::chrono::milliseconds(negotiated_ms_.load());
  }

 private:
  struct Reply {
    std::int64_t zxid = 0;
    std::int32_t err = 0;
    std::string body;  // the response record, present when err == 0
  };
  struct AuthInfo {
    std::string scheme;
    std::string data;
  };
  struct Outgoing {
    std::int32_t xid = 0;
    std::int32_t op = 0;
    std::string frame;
    // Where the reply goes; null for the client's own requests.
    std::shared_ptr<Channel<Result<Reply>>> waiter;
    // Registered as a data watch on `watch_path` when the reply is a success.
    Watch watch;
    std::string watch_path;
    // Remembered for reconnections when this authentication is accepted.
    std::optional<AuthInfo> auth;
  };
  enum class Session { kEstablished, kExpired, kFailed };

  Client(std::vector<std::string> servers, std::chrono::milliseconds session_timeout, Dialer dialer,
         Options options, net::UniqueFd wake);

  Result<Reply> Submit(std::int32_t op, std::string body, Watch watch = nullptr,
                       std::string_view watch_path = {}, std::optional<AuthInfo> auth = {});
  void Wake();

  // I/O thread.
  void Run(std::stop_token st);
  Session StartSession(net::Stream& stream, Err& error);
  Result<void> Serve(net::Stream& stream);
  Result<void> HandleFrame(std::string_view payload);
  void TakeQueued();
  void FailSent(const Err& err);
  void FailQueued(const Err& err);
  void EndWatches(State state, const Err& err);
  void Deliver(Outgoing& req, Result<Reply> reply);

  const std::vector<std::string> servers_;
  const std::chrono::milliseconds session_timeout_;
  const Dialer dialer_;
  const Options options_;
  const net::UniqueFd wake_;  // eventfd: written by callers, drained by the I/O thread

  std::atomic<State> state_{State::kConnecting};
  std::atomic<std::int64_t> session_id_{0};
  std::atomic<std::int64_t> negotiated_ms_{0};

  // Serialises Close() callers around the join.
  Mutex close_mu_;

  // Guards everything below it up to the I/O-thread section. Never held while dialling,
  // reading or writing, or while a waiter is being handed its reply.
  Mutex mu_;
  CondVar pause_cv_;
  bool closing_ GUARDED_BY(mu_) = false;
  std::int32_t next_xid_ GUARDED_BY(mu_) = 1;
  std::deque<Outgoing> queue_ GUARDED_BY(mu_);  // made, not yet taken by the I/O thread
  std::map<std::string, std::vector<Watch>> watches_ GUARDED_BY(mu_);  // data watches by path
  std::vector<AuthInfo> auths_ GUARDED_BY(mu_);                        // accepted authentications

  // I/O thread only.
  std::size_t next_server_ = 0;
  std::string session_passwd_ = std::string(16, '\0');
  std::int64_t last_zxid_ = 0;
  std::deque<Outgoing> sent_;       // ordinary requests awaiting their replies, in order
  std::deque<Outgoing> auth_sent_;  // authentications awaiting their replies, in order
  std::string out_;                 // bytes to write
  std::size_t out_pos_ = 0;
  std::string in_;  // bytes read, not yet a whole frame
  bool close_sent_ = false;
  bool close_done_ = false;

  std::jthread thread_;  // last: stopped and joined before the state above goes
};

}  // namespace agg::czk::zk
