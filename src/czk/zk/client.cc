/*
 * Implements a ZooKeeper client where caller threads only frame and queue requests, and one I/O
 * thread owns the connection. Submit appends a framed request to queue_ under mu_, pokes the
 * eventfd and blocks on a one-slot channel. Run dials the servers in turn, opens or resumes the
 * session in StartSession, then Serve writes queued frames, sends pings and reads replies.
 * HandleFrame pairs each reply with the oldest request written, because the server answers in
 * order, and hands it back through that request's channel. Data watches live in watches_: each
 * fires once on a matching notification, is restored on every new connection, and is ended with an
 * error on expiry or close.
 */
#include "czk/zk/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/format.h"
#include "czk/zk/jute.h"
#include "metrics/metrics.h"
#include "net/dial.h"

namespace agg::czk::zk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Request op codes, written after the xid in each frame header; HandleFrame itself tests only
// kOpCloseSession.
constexpr std::int32_t kOpCreate = 1;
constexpr std::int32_t kOpDelete = 2;
constexpr std::int32_t kOpExists = 3;
constexpr std::int32_t kOpGetData = 4;
constexpr std::int32_t kOpSetData = 5;
constexpr std::int32_t kOpGetACL = 6;
constexpr std::int32_t kOpPing = 11;
constexpr std::int32_t kOpAuth = 100;
constexpr std::int32_t kOpSetWatches = 101;
constexpr std::int32_t kOpCloseSession = -11;

// Reserved negative xids for frames that answer no numbered request. Submit's counter wraps from
// INT_MAX back to 1 instead of going negative, so numbered requests stay clear of these.
constexpr std::int32_t kXidNotification = -1;
constexpr std::int32_t kXidPing = -2;
constexpr std::int32_t kXidAuth = -4;
constexpr std::int32_t kXidSetWatches = -8;

// The servers drop, without a reply, any frame longer than their jute.maxbuffer (1 MiB - 1 by
// default). A request that large is refused here instead: the drop would break every other
// request outstanding on the connection.
constexpr std::size_t kMaxRequest = 1048575;
// Replies are bounded by the same server limit plus headers; anything much larger is a broken
// or hostile peer and is not buffered.
constexpr std::size_t kMaxReply = 4 << 20;
// Caps the ping interval whatever session timeout the server grants.
constexpr milliseconds kMaxPingInterval{10000};
// Appended by ParseServers to an entry given without a port.
constexpr std::int32_t kDefaultPort = 2181;

// One row of the table that gives each Code its message; Is recognises codes by this same text.
struct CodeText {
  Code code;
  std::string_view text;
};

constexpr std::array kCodeTexts = {
    CodeText{Code::kSystemError, "zk: system error"},
    CodeText{Code::kRuntimeInconsistency, "zk: runtime inconsistency"},
    CodeText{Code::kDataInconsistency, "zk: data inconsistency"},
    CodeText{Code::kConnectionLoss, "zk: connection lost"},
    CodeText{Code::kMarshallingError, "zk: marshalling error"},
    CodeText{Code::kUnimplemented, "zk: operation not implemented"},
    CodeText{Code::kOperationTimeout, "zk: operation timed out"},
    CodeText{Code::kBadArguments, "zk: bad arguments"},
    CodeText{Code::kNoNode, "zk: node does not exist"},
    CodeText{Code::kNoAuth, "zk: not authorized"},
    CodeText{Code::kBadVersion, "zk: version conflict"},
    CodeText{Code::kNoChildrenForEphemerals, "zk: ephemeral nodes may not have children"},
    CodeText{Code::kNodeExists, "zk: node already exists"},
    CodeText{Code::kNotEmpty, "zk: node has children"},
    CodeText{Code::kSessionExpired, "zk: session has expired"},
    CodeText{Code::kInvalidCallback, "zk: invalid callback"},
    CodeText{Code::kInvalidACL, "zk: invalid ACL"},
    CodeText{Code::kAuthFailed, "zk: authentication failed"},
    CodeText{Code::kSessionMoved, "zk: session moved to another server"},
    CodeText{Code::kNotReadOnly, "zk: not a read-only call"},
    CodeText{Code::kRequestTimeout, "zk: request timed out"},
    CodeText{Code::kThrottled, "zk: request throttled"},
    CodeText{Code::kClosing, "zk: client is closed"},
    CodeText{Code::kNoServer, "zk: could not connect to a server"},
    CodeText{Code::kBadReply, "zk: malformed reply"},
};

// Linear search; an empty view means the code has no text, which MakeError, WireError and Is each
// handle on their own.
std::string_view CodeString(Code code) {
  for (const auto& c : kCodeTexts) {
    if (c.code == code) return c.text;
  }
  return {};
}

// Gives the code's text, a colon and the detail, e.g. "zk: bad arguments: empty server list"; Is
// still finds the code through the ": " that follows it.
Err WithDetail(Code code, std::string_view detail) {
  return ctserr::ErrorT::Plain(strfmt::Sprintf("%s: %s", CodeString(code), detail));
}

// The error for a server's reply code.
Err WireError(std::int32_t err) {
  std::string_view text = CodeString(static_cast<Code>(err));
  // Codes with no text, and any value at or below kClosing's, become a numeric message that Is
  // matches to no code, so a server reply can never pass for one of the client's own errors such
  // as kClosing.
  if (text.empty() || err <= static_cast<std::int32_t>(Code::kClosing)) {
    return ctserr::ErrorT::Plain(strfmt::Sprintf("zk: server error %d", err));
  }
  return ctserr::ErrorT::Plain(std::string(text));
}

// Absolute, no empty, "." or ".." segments, no trailing slash, no NUL.
bool ValidPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // Splits after the leading slash at each '/': "/a/b" gives "a" then "b", and pos ends at 5, past
  // the size 4; "/a//b" yields an empty segment and is refused.
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    pos = slash + 1;
  }
  return true;
}

Err BadPath(std::string_view path) {
  return WithDetail(Code::kBadArguments, strfmt::Sprintf("invalid path %q", path));
}

// Frame layout: a 4-byte length, then xid, op and body. The length counts everything after itself,
// which is why Submit subtracts 4 before comparing with kMaxRequest.
std::string MakeFrame(std::int32_t xid, std::int32_t op, std::string_view body) {
  Encoder e;
  e.Int(xid);
  e.Int(op);
  std::string payload = e.bytes();
  payload += body;
  Encoder framed;
  framed.Int(static_cast<std::int32_t>(payload.size()));
  return framed.bytes() + payload;
}

// Reads the fields in wire order without checking for a short body; every caller tests d.ok() once
// after reading.
Stat ReadStat(Decoder& d) {
  Stat s;
  s.czxid = d.Long();
  s.mzxid = d.Long();
  s.ctime = d.Long();
  s.mtime = d.Long();
  s.version = d.Int();
  s.cversion = d.Int();
  s.aversion = d.Int();
  s.ephemeral_owner = d.Long();
  s.data_length = d.Int();
  s.num_children = d.Int();
  s.pzxid = d.Long();
  return s;
}

// The caller must hold at least 4 bytes; callers reject a negative result as an impossible length.
std::int32_t FrameLength(std::string_view in) {
  Decoder d(in.substr(0, 4));
  return d.Int();
}

}  // namespace

// Falls back to the numeric server-error message for a code that has no text.
Err MakeError(Code code) {
  std::string_view text = CodeString(code);
  if (text.empty()) return WireError(static_cast<std::int32_t>(code));
  return ctserr::ErrorT::Plain(std::string(text));
}

// Matches either the exact text or the text followed by ": ", as WithDetail builds it. For
// example, WithDetail(kNoServer, "refused") matches kNoServer but not kNoNode. A code with no text
// matches nothing.
bool Is(const Err& err, Code code) {
  std::string_view base = CodeString(code);
  if (base.empty()) return false;
  std::string text = err.String();
  std::string_view t(text);
  return t == base || (t.starts_with(base) && t.substr(base.size()).starts_with(": "));
}

// Normalises every entry to host:port; the first bad entry fails the whole list.
Result<std::vector<std::string>> ParseServers(const std::vector<std::string>& entries) {
  if (entries.empty()) return WithDetail(Code::kBadArguments, "empty server list");
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string address = entry;
    // A bracketed literal such as "[::1]" gets the default port although it holds colons. An
    // unbracketed entry gets it only when it has no colon, so "host" becomes "host:2181" and
    // "host:99" is kept.
    bool bracketed = !entry.empty() && entry.front() == '[' && entry.back() == ']';
    if (bracketed || (!entry.empty() && entry.find(':') == std::string::npos)) {
      address += ':' + std::to_string(kDefaultPort);
    }
    auto hp = net::SplitHostPort(address);
    // An empty entry is caught here because it skipped the port suffix; the split error is
    // appended only when the split was what failed.
    if (entry.empty() || !hp) {
      return WithDetail(Code::kBadArguments,
                        strfmt::Sprintf("invalid server address %q in the server list%s", entry,
                                        hp ? "" : ": " + hp.error().String()));
    }
    // Rejoining the split parts gives one canonical form, which Run dials as it stands.
    out.push_back(net::JoinHostPort(hp->host, hp->port));
  }
  return out;
}

Result<std::unique_ptr<Client>> Client::Connect(const std::vector<std::string>& servers,
                                                milliseconds session_timeout, Dialer dialer,
                                                Options options) {
  auto parsed = ParseServers(servers);
  if (!parsed) return parsed.error();
  // The timeout travels as a 32-bit int in the session request, so larger counts are refused here
  // instead of being truncated.
  if (session_timeout <= milliseconds::zero() || session_timeout.count() > INT_MAX) {
    return WithDetail(Code::kBadArguments, "session time-out out of range");
  }
  if (!dialer) return WithDetail(Code::kBadArguments, "no dialer");
  // Made before the Client exists, so a failure returns before any thread starts; non-blocking so
  // neither Wake nor Serve's drain can stall on it.
  net::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    return ctserr::ErrorT::Plain(strfmt::Sprintf("zk: eventfd: %s", std::strerror(errno)));
  }
  std::unique_ptr<Client> c(
      new Client(std::move(*parsed), session_timeout, std::move(dialer), options, std::move(wake)));
  // The thread holds a raw pointer. The destructor's Close joins it before the members go away,
  // except when Close runs on that thread itself.
  c->thread_ = std::jthread([p = c.get()](std::stop_token st) { p->Run(st); });
  return c;
}

Client::Client(std::vector<std::string> servers, milliseconds session_timeout, Dialer dialer,
               Options options, net::UniqueFd wake)
    : servers_(std::move(servers)),
      session_timeout_(session_timeout),
      dialer_(std::move(dialer)),
      options_(options),
      wake_(std::move(wake)) {}

// Close's join waits for Run's teardown, which fails queued and sent requests and ends every
// watch.
Client::~Client() { Close(); }

void Client::Close() {
  // Serialises concurrent Close calls, such as an explicit Close racing the destructor, so only
  // one of them joins.
  MutexLock close_lock(close_mu_);
  {
    MutexLock lock(mu_);
    // Set under mu_, so Submit, which checks it under the same lock, stops queueing, and the
    // predicate of the retry-pause wait sees it.
    closing_ = true;
  }
  // Two wake-ups are needed: the notify ends Run's pause between server rounds, and the eventfd
  // ends Serve's poll so that it sends the close request.
  pause_cv_.NotifyAll();
  Wake();
  // A dialer that closes its own client must not join its own thread; the loop ends by
  // itself once the dialer returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Adds one to the eventfd counter; any non-zero count makes the fd readable, and Serve drains it
// with a single read.
void Client::Wake() {
  std::uint64_t one = 1;
  // Only fails when the counter is saturated, in which case the I/O thread is already due
  // to wake.
  (void)!::write(wake_.get(), &one, sizeof(one));
}

Result<Client::Reply> Client::Submit(std::int32_t op, std::string body, Watch watch,
                                     std::string_view watch_path, std::optional<AuthInfo> auth) {
  // The one slot lets Deliver's TrySend for the single answer go through without blocking the I/O
  // thread.
  auto waiter = std::make_shared<Channel<Result<Reply>>>(1);
  {
    MutexLock lock(mu_);
    // Checked under the lock that Close sets closing_ under. A request is therefore either refused
    // here or queued before Run's final FailQueued collects it.
    if (closing_) return MakeError(Code::kClosing);
    Outgoing req;
    // Authentications share the fixed xid kXidAuth and take no sequence number; HandleFrame pairs
    // their replies with auth_sent_ in order.
    if (auth) {
      req.xid = kXidAuth;
    } else {
      req.xid = next_xid_;
      next_xid_ = next_xid_ == INT_MAX ? 1 : next_xid_ + 1;
    }
    req.op = op;
    req.frame = MakeFrame(req.xid, op, body);
    // The length prefix is not counted against the server's limit. An oversized request is refused
    // before queueing, so the rest of the connection is untouched.
    if (req.frame.size() - 4 > kMaxRequest) {
      return WithDetail(Code::kBadArguments, "request larger than the server accepts");
    }
    req.waiter = waiter;
    req.watch = std::move(watch);
    req.watch_path = std::string(watch_path);
    req.auth = std::move(auth);
    queue_.push_back(std::move(req));
  }
  Wake();
  // Blocks until the I/O thread delivers a reply or fails the request; an empty receive is
  // reported as the client closing.
  auto reply = waiter->Receive();
  if (!reply) return MakeError(Code::kClosing);
  return std::move(*reply);
}

// The AuthInfo travels with the request so that HandleFrame stores it only when the server accepts
// it. Serve replays the stored ones, with this same body layout, on every new connection.
Result<void> Client::AddAuth(std::string_view scheme, std::string_view auth) {
  Encoder e;
  e.Int(0);
  e.Bytes(scheme);
  e.Bytes(auth);
  auto r =
      Submit(kOpAuth, e.bytes(), nullptr, {}, AuthInfo{std::string(scheme), std::string(auth)});
  if (!r) return r.error();
  if (r->err != 0) return WireError(r->err);
  return Ok();
}

Result<std::optional<Stat>> Client::Exists(std::string_view path) {
  if (!ValidPath(path)) return BadPath(path);
  Encoder e;
  e.Bytes(path);
  // Watch flag; only GetW sends true.
  e.Bool(false);
  auto r = Submit(kOpExists, e.bytes());
  if (!r) return r.error();
  // A missing node is a normal answer here: the caller gets an empty optional, not an error.
  if (r->err == static_cast<std::int32_t>(Code::kNoNode)) return std::optional<Stat>();
  if (r->err != 0) return WireError(r->err);
  Decoder d(r->body);
  Stat s = ReadStat(d);
  if (!d.ok()) return MakeError(Code::kBadReply);
  return std::optional<Stat>(s);
}

Result<std::string> Client::Create(std::string_view path, std::string_view data, std::int32_t flags,
                                   const std::vector<ACL>& acl) {
  // The root already exists, so "/" is refused before any request is sent.
  if (!ValidPath(path) || path == "/") return BadPath(path);
  Encoder e;
  e.Bytes(path);
  e.Bytes(data);
  // The ACL list is a count followed by perms, scheme and id for each entry; flags come after the
  // list.
  e.Int(static_cast<std::int32_t>(acl.size()));
  for (const ACL& a : acl) {
    e.Int(a.perms);
    e.Bytes(a.scheme);
    e.Bytes(a.id);
  }
  e.Int(flags);
  auto r = Submit(kOpCreate, e.bytes());
  if (!r) return r.error();
  if (r->err != 0) return WireError(r->err);
  Decoder d(r->body);
  std::string created = d.Bytes();
  if (!d.ok()) return MakeError(Code::kBadReply);
  // Returns the path the server reports rather than echoing the argument.
  return created;
}

Result<Client::Data> Client::Get(std::string_view path) {
  if (!ValidPath(path)) return BadPath(path);
  Encoder e;
  e.Bytes(path);
  e.Bool(false);
  auto r = Submit(kOpGetData, e.bytes());
  if (!r) return r.error();
  if (r->err != 0) return WireError(r->err);
  Decoder d(r->body);
  Data out;
  out.data = d.Bytes();
  out.stat = ReadStat(d);
  if (!d.ok()) return MakeError(Code::kBadReply);
  return out;
}

Result<Client::WatchedData> Client::GetW(std::string_view path) {
  if (!ValidPath(path)) return BadPath(path);
  Encoder e;
  e.Bytes(path);
  e.Bool(true);
  // A watch fires at most once, so its single event fits the one slot.
  auto watch = std::make_shared<Channel<Event>>(1);
  // The path rides along with the request. HandleFrame registers the watch under it only when the
  // server reports success, so a failed GetW leaves no watch behind.
  auto r = Submit(kOpGetData, e.bytes(), watch, path);
  if (!r) return r.error();
  if (r->err != 0) return WireError(r->err);
  Decoder d(r->body);
  WatchedData out;
  out.data = d.Bytes();
  out.stat = ReadStat(d);
  // A reply that does not decode still registered the watch on the server and here; it fires
  // (or ends) like any other, so only the caller's result is an error.
  if (!d.ok()) return MakeError(Code::kBadReply);
  out.watch = std::move(watch);
  return out;
}

// The version goes to the server unchanged; a mismatch comes back as a server error code.
Result<Stat> Client::Set(std::string_view path, std::string_view data, std::int32_t version) {
  if (!ValidPath(path)) return BadPath(path);
  Encoder e;
  e.Bytes(path);
  e.Bytes(data);
  e.Int(version);
  auto r = Submit(kOpSetData, e.bytes());
  if (!r) return r.error();
  if (r->err != 0) return WireError(r->err);
  Decoder d(r->body);
  Stat s = ReadStat(d);
  if (!d.ok()) return MakeError(Code::kBadReply);
  return s;
}

Result<void> Client::Delete(std::string_view path, std::int32_t version) {
  // "/" is refused locally and never sent to the server.
  if (!ValidPath(path) || path == "/") return BadPath(path);
  Encoder e;
  e.Bytes(path);
  e.Int(version);
  auto r = Submit(kOpDelete, e.bytes());
  if (!r) return r.error();
  if (r->err != 0) return WireError(r->err);
  return Ok();
}

Result<std::vector<ACL>> Client::GetACL(std::string_view path) {
  if (!ValidPath(path)) return BadPath(path);
  Encoder e;
  e.Bytes(path);
  auto r = Submit(kOpGetACL, e.bytes());
  if (!r) return r.error();
  if (r->err != 0) return WireError(r->err);
  Decoder d(r->body);
  std::int32_t n = d.Int();
  std::vector<ACL> out;
  // Each entry takes at least 12 bytes; a count the body cannot hold is corrupt.
  if (n < 0 || static_cast<std::size_t>(n) > d.remaining() / 12) {
    return MakeError(Code::kBadReply);
  }
  // Each entry is perms plus two length-prefixed strings, hence at least 12 bytes. For example, 30
  // bytes left admit at most 2 entries, and a count of 3 is refused before this loop.
  for (std::int32_t i = 0; i < n; ++i) {
    ACL a;
    a.perms = d.Int();
    a.scheme = d.Bytes();
    a.id = d.Bytes();
    out.push_back(std::move(a));
  }
  (void)ReadStat(d);
  // The trailing Stat is read only to check that the whole reply decodes; its values are dropped.
  if (!d.ok()) return MakeError(Code::kBadReply);
  return out;
}

// ---- I/O thread -----------------------------------------------------------------------------

void Client::Run(std::stop_token) {
  // Writing to a socket the server has closed then returns an error instead of raising SIGPIPE.
  net::BlockSigpipeInThisThread();
  // Counts consecutive failed attempts; it is reset after a full round of servers or after a
  // connection that lasted long enough.
  std::size_t failures = 0;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closing_) break;
    }
    // Round-robin: next_server_ keeps counting across reconnections, so a lost connection moves on
    // to the next server.
    const std::string& address = servers_[next_server_ % servers_.size()];
    ++next_server_;
    // An expired state is left as it is until Serve sets kConnected for a new session.
    if (state_.load() != State::kExpired) state_ = State::kConnecting;

    Err error = MakeError(Code::kNoServer);
    auto stream = dialer_("tcp", address, options_.connect_timeout);
    if (!stream) {
      error = stream.error();
    } else if (!*stream) {
      error = ctserr::ErrorT::Plain("zk: dialer returned no connection");
    } else {
      // Bytes left over from an earlier connection would corrupt the framing of the session
      // answer.
      in_.clear();
      Session s = StartSession(**stream, error);
      if (s == Session::kFailed) {
        // A TLS server that refuses the client certificate does so only here, at the first
        // read after the handshake: say which server.
        error = ctserr::ErrorT::Plain(strfmt::Sprintf("zk server %s: %s", address, error));
      }
      // Expiry drops everything tied to the old session. Watches end with kSessionExpired, and id
      // 0 makes the next StartSession ask for a new session. The continue skips the failure count
      // and the retry pause.
      if (s == Session::kExpired) {
        EndWatches(State::kExpired, MakeError(Code::kSessionExpired));
        session_id_ = 0;
        session_passwd_.assign(16, '\0');
        state_ = State::kExpired;
        // The server closes the connection after refusing the session: start a new one on the
        // same server at once.
        --next_server_;
        continue;
      }
      if (s == Session::kEstablished) {
        const auto began = Clock::now();
        // Ok means the close handshake finished. Either way, requests already written have an
        // unknown outcome and fail with kConnectionLoss, while requests still queued wait for the
        // next connection.
        auto served = Serve(**stream);
        FailSent(served ? MakeError(Code::kConnectionLoss)
                        : WithDetail(Code::kConnectionLoss, served.error().String()));
        // Unwritten output belongs to the dead connection, and the requests it carried were just
        // failed.
        out_.clear();
        out_pos_ = 0;
        in_.clear();
        state_ = State::kConnecting;
        // Example: with a 1 s retry_pause, a connection that served for 5 s resets the count, and
        // the next server is dialled at once.
        if (Clock::now() - began >= options_.retry_pause) {
          failures = 0;
          continue;
        }
        // A connection that ends as soon as it is made counts as a failed attempt, so that a
        // server doing this every time is not redialled without pause.
        error = served ? MakeError(Code::kConnectionLoss) : served.error();
      }
    }
    if (++failures >= servers_.size()) {
      // Every server failed once: what waits for a connection is told so, instead of waiting
      // for a server that may never come back.
      failures = 0;
      // Only queued requests fail; the session id and the watches are kept for when a server
      // answers again.
      FailQueued(WithDetail(Code::kNoServer, error.String()));
      state_ = State::kDisconnected;
      MutexLock lock(mu_);
      // Sleeps for retry_pause, unless Close sets closing_ and notifies, which ends the wait
      // early.
      pause_cv_.WaitFor(mu_, options_.retry_pause, [this]() REQUIRES(mu_) { return closing_; });
    }
  }
  // Reached only after closing_ is seen, when Submit can no longer queue anything, so this
  // FailQueued leaves the queue empty for good.
  FailQueued(MakeError(Code::kClosing));
  FailSent(MakeError(Code::kClosing));
  EndWatches(State::kClosed, MakeError(Code::kClosing));
  session_id_ = 0;
  state_ = State::kClosed;
}

namespace {

// Reads what is available into `in`. Returns true on end of stream.
Result<bool> ReadAvailable(net::Stream& stream, std::string& in, net::Want& want) {
  // Reads until the stream has nothing more, ends or fails; `want` then says what the stream waits
  // for, which for TLS can be writability even while reading.
  char buf[16384];
  want = net::Want::kNothing;
  for (;;) {
    auto r = stream.Read(buf);
    if (!r) return r.error();
    if (r->n > 0) {
      in.append(buf, r->n);
      if (in.size() > kMaxReply + 4) return false;  // the caller rejects the frame length
      continue;
    }
    if (r->eof) return true;
    want = r->want;
    return false;
  }
}

// Any wish other than writing waits for readability.
short PollEvents(net::Want want) { return want == net::Want::kWrite ? POLLOUT : POLLIN; }

}  // namespace

Client::Session Client::StartSession(net::Stream& stream, Err& error) {
  // One deadline covers both writing the request and reading the answer.
  const auto deadline = Clock::now() + options_.handshake_timeout;
  Encoder e;
  e.Int(0);  // protocol version
  // Carries the newest zxid seen; a resumed session also passes its id and password, while a new
  // one passes id 0.
  e.Long(last_zxid_);
  e.Int(static_cast<std::int32_t>(session_timeout_.count()));
  e.Long(session_id_.load());
  e.Bytes(session_passwd_);
  e.Bool(false);  // read-only: not supported
  const std::string frame = e.Frame();

  std::size_t pos = 0;
  // Writes may be partial; each stall waits on the fd for what the stream asks, bounded by the
  // deadline.
  while (pos < frame.size()) {
    auto w = stream.Write(std::span<const char>(frame).subspan(pos));
    if (!w) {
      error = w.error();
      return Session::kFailed;
    }
    pos += w->n;
    if (w->want != net::Want::kNothing) {
      auto ready = net::WaitFd(stream.fd(), PollEvents(w->want), deadline);
      if (!ready || !*ready) {
        error = ready ? ctserr::ErrorT::Plain("zk: timed out sending the session request")
                      : ready.error();
        return Session::kFailed;
      }
    }
  }

  for (;;) {
    if (in_.size() >= 4) {
      std::int32_t len = FrameLength(in_);
      // A negative or oversized length means the peer is not speaking this protocol; nothing that
      // large is buffered.
      if (len < 0 || static_cast<std::size_t>(len) > kMaxReply) {
        error = WithDetail(Code::kBadReply, "session answer of impossible length");
        return Session::kFailed;
      }
      if (in_.size() >= 4 + static_cast<std::size_t>(len)) {
        Decoder d(std::string_view(in_).substr(4, static_cast<std::size_t>(len)));
        // Erased before decoding, so anything the server sent after the answer stays in in_ for
        // Serve.
        in_.erase(0, 4 + static_cast<std::size_t>(len));
        d.Int();  // protocol version
        std::int32_t timeout = d.Int();
        std::int64_t sid = d.Long();
        std::string passwd = d.Bytes();
        if (!d.ok()) {
          error = WithDetail(Code::kBadReply, "session answer cut short");
          return Session::kFailed;
        }
        // A non-positive timeout is a refusal. Without a session of our own it means no new
        // session; otherwise the session we offered has expired.
        if (timeout <= 0) {
          if (session_id_.load() == 0) {
            error = ctserr::ErrorT::Plain("zk: server refused a new session");
            return Session::kFailed;
          }
          return Session::kExpired;
        }
        // Counted only when the server grants a session other than the one offered.
        if (sid != session_id_.load()) metrics::ZooKeeperSession();
        session_id_ = sid;
        session_passwd_ = std::move(passwd);
        // Serve derives its ping interval and read time-out from this negotiated value, not the
        // requested one.
        negotiated_ms_ = timeout;
        return Session::kEstablished;
      }
    }
    net::Want want;
    const std::size_t before = in_.size();
    auto eof = ReadAvailable(stream, in_, want);
    if (!eof) {
      error = eof.error();
      return Session::kFailed;
    }
    // New bytes are checked for a whole answer before eof is considered, so an answer followed by
    // a close is still taken.
    if (in_.size() > before) continue;  // see whether the answer is whole now
    if (*eof) {
      error = ctserr::ErrorT::Plain("zk: server closed the connection during session set-up");
      return Session::kFailed;
    }
    if (want != net::Want::kNothing) {
      auto ready = net::WaitFd(stream.fd(), PollEvents(want), deadline);
      if (!ready || !*ready) {
        error = ready ? ctserr::ErrorT::Plain("zk: timed out waiting for the session answer")
                      : ready.error();
        return Session::kFailed;
      }
    }
  }
}

// Swaps the whole queue out under mu_ so callers are held only briefly. Frames are appended in
// queue order, which is the order in which sent_ expects the replies.
void Client::TakeQueued() {
  std::deque<Outgoing> taken;
  {
    MutexLock lock(mu_);
    taken.swap(queue_);
  }
  for (Outgoing& req : taken) {
    out_ += req.frame;
    // These replies carry the shared kXidAuth and are matched against their own FIFO, not against
    // sent_.
    if (req.xid == kXidAuth) {
      auth_sent_.push_back(std::move(req));
    } else {
      sent_.push_back(std::move(req));
    }
  }
}

Result<void> Client::Serve(net::Stream& stream) {
  // Example: a 30000 ms session gives pings every 10000 ms and a 20000 ms read time-out; a 6000 ms
  // session gives 2000 ms and 4000 ms.
  const milliseconds timeout(negotiated_ms_.load());
  const milliseconds ping_interval = std::min(timeout / 3, kMaxPingInterval);
  const milliseconds read_timeout = timeout * 2 / 3;
  out_.clear();
  out_pos_ = 0;
  // Reset per connection, so a close requested now is sent on this one.
  close_sent_ = false;
  close_done_ = false;

  // A new connection carries the accepted authentications first, then the watches to restore,
  // then whatever callers have queued.
  {
    MutexLock lock(mu_);
    for (const AuthInfo& a : auths_) {
      Encoder e;
      e.Int(0);
      e.Bytes(a.scheme);
      e.Bytes(a.data);
      // Replays carry neither a waiter nor an AuthInfo, so their replies reach no caller and add
      // no second copy to auths_.
      Outgoing o;
      o.xid = kXidAuth;
      o.op = kOpAuth;
      out_ += MakeFrame(kXidAuth, kOpAuth, e.bytes());
      auth_sent_.push_back(std::move(o));
    }
    // Lists every path that still holds a data watch, together with last_zxid_. The other two path
    // lists stay empty because only data watches are kept.
    if (!watches_.empty()) {
      std::vector<std::string> paths;
      for (const auto& [path, list] : watches_) paths.push_back(path);
      Encoder e;
      e.Long(last_zxid_);
      e.StringVector(paths);
      e.StringVector({});
      e.StringVector({});
      out_ += MakeFrame(kXidSetWatches, kOpSetWatches, e.bytes());
    }
  }
  // Requests queued after this TakeQueued are taken when the eventfd wakes the poll.
  state_ = State::kConnected;
  TakeQueued();

  auto last_send = Clock::now();
  auto last_recv = last_send;
  auto close_deadline = Clock::time_point::max();
  net::Want write_want = net::Want::kNothing;
  net::Want read_want = net::Want::kRead;

  for (;;) {
    if (close_done_) return Ok();
    bool closing;
    {
      MutexLock lock(mu_);
      closing = closing_;
    }
    // The close request takes a normal xid and goes into sent_, so its reply is matched after
    // everything written before it; close_deadline bounds the wait.
    if (closing && !close_sent_) {
      Outgoing o;
      {
        MutexLock lock(mu_);
        o.xid = next_xid_;
        next_xid_ = next_xid_ == INT_MAX ? 1 : next_xid_ + 1;
      }
      o.op = kOpCloseSession;
      out_ += MakeFrame(o.xid, o.op, {});
      sent_.push_back(std::move(o));
      close_sent_ = true;
      close_deadline = Clock::now() + options_.close_timeout;
    }

    // Write what is pending, as far as the socket takes it.
    while (out_pos_ < out_.size()) {
      auto w = stream.Write(std::span<const char>(out_).subspan(out_pos_));
      if (!w) return w.error();
      out_pos_ += w->n;
      if (w->n > 0) last_send = Clock::now();
      write_want = w->want;
      if (w->want != net::Want::kNothing) break;
    }
    // Fully written: the buffer is emptied so it does not grow over the life of the connection.
    if (out_pos_ >= out_.size()) {
      out_.clear();
      out_pos_ = 0;
      write_want = net::Want::kNothing;
    }

    auto now = Clock::now();
    // If no byte arrives for two thirds of the session timeout, the connection is ended well
    // before the server would expire the session.
    if (now - last_recv >= read_timeout) {
      return ctserr::ErrorT::Plain(
          strfmt::Sprintf("zk: no answer from the server for %v", read_timeout));
    }
    // The close went unanswered in time; Run then sees closing_ and stops.
    if (now >= close_deadline) return Ok();
    // Pings are added only when nothing is pending, and continue writes the ping at once.
    if (out_.empty() && now - last_send >= ping_interval) {
      out_ += MakeFrame(kXidPing, kOpPing, {});
      continue;
    }

    // Sleeps until the next ping, read time-out or close deadline; ceil rounds up so the loop does
    // not wake just short of the deadline and spin.
    auto wake_at = std::min({last_send + ping_interval, last_recv + read_timeout, close_deadline});
    auto wait_ms = std::chrono::ceil<milliseconds>(wake_at - now).count();
    pollfd fds[2] = {{stream.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // TLS may need the socket writable to go on reading, or readable to go on writing.
    if (read_want == net::Want::kWrite || write_want == net::Want::kWrite) {
      fds[0].events |= POLLOUT;
    }
    // A deadline already passed gives 0, which polls without waiting.
    int rc = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait_ms, 0, INT_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ctserr::ErrorT::Plain(strfmt::Sprintf("zk: poll: %s", std::strerror(errno)));
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof(count));
      // One read empties the counter however many Wake calls came. After the close request nothing
      // new is taken; Run's final FailQueued answers whatever is left.
      if (!close_sent_) TakeQueued();
    }
    // Only the wake fd fired: loop back and write what TakeQueued added.
    if (fds[0].revents == 0) continue;

    const std::size_t before = in_.size();
    auto eof = ReadAvailable(stream, in_, read_want);
    if (!eof) return eof.error();
    // Any bytes count as life, even a partial frame.
    if (in_.size() > before) last_recv = Clock::now();
    // Every whole frame received so far is handled, also when the stream has ended.
    std::size_t consumed = 0;
    // Frames are walked with an offset and erased once. For example, 24 bytes of one frame plus 3
    // of the next leave consumed at 24 and keep the 3.
    while (in_.size() - consumed >= 4) {
      std::int32_t len = FrameLength(std::string_view(in_).substr(consumed));
      // A negative or oversized length means the framing is lost, so the connection is dropped.
      if (len < 0 || static_cast<std::size_t>(len) > kMaxReply) {
        return WithDetail(Code::kBadReply, strfmt::Sprintf("frame length %d", len));
      }
      if (in_.size() - consumed < 4 + static_cast<std::size_t>(len)) break;
      auto handled =
          HandleFrame(std::string_view(in_).substr(consumed + 4, static_cast<std::size_t>(len)));
      consumed += 4 + static_cast<std::size_t>(len);
      if (!handled) return handled;
      // The close reply ends the connection even if more frames follow.
      if (close_done_) return Ok();
    }
    in_.erase(0, consumed);
    // Whole frames were already handled, so leftover bytes mean the server stopped in the middle
    // of one.
    if (*eof) {
      return ctserr::ErrorT::Plain(in_.empty() ? "zk: server closed the connection"
                                               : "zk: server closed the connection in the "
                                                 "middle of a reply");
    }
  }
}

// Every reply starts with xid, zxid and error code, 16 bytes in all; the xid decides how the rest
// is read.
Result<void> Client::HandleFrame(std::string_view payload) {
  Decoder d(payload);
  const std::int32_t xid = d.Int();
  const std::int64_t zxid = d.Long();
  const std::int32_t err = d.Int();
  if (!d.ok()) return WithDetail(Code::kBadReply, "reply header cut short");

  if (xid == kXidNotification) {
    auto type = static_cast<EventType>(d.Int());
    d.Int();  // state: always "connected" on the wire
    std::string path = d.Bytes();
    if (!d.ok()) return WithDetail(Code::kBadReply, "watch event cut short");
    std::vector<Watch> fire;
    // Only node data, deletion and creation events fire watches; other types are read and ignored.
    // Every watch on the path is removed at once, since each fires only once.
    if (type == EventType::kNodeDataChanged || type == EventType::kNodeDeleted ||
        type == EventType::kNodeCreated) {
      MutexLock lock(mu_);
      auto it = watches_.find(path);
      if (it != watches_.end()) {
        fire = std::move(it->second);
        watches_.erase(it);
      }
    }
    for (const Watch& w : fire) {
      // One event into the one-slot channel, then the channel is closed because the watch is used
      // up.
      w->TrySend(Event{type, State::kConnected, path, std::nullopt});
      w->Close();
    }
    return Ok();
  }
  // A ping reply matters only as received bytes, which Serve has already counted.
  if (xid == kXidPing) return Ok();
  if (xid == kXidSetWatches) {
    // Only positive zxids move last_zxid_ forward; StartSession and SetWatches send it on the next
    // connection.
    if (zxid > 0) last_zxid_ = std::max(last_zxid_, zxid);
    return Ok();
  }
  if (xid == kXidAuth) {
    // An auth reply with nothing outstanding means the stream is out of step with what was sent.
    if (auth_sent_.empty()) return WithDetail(Code::kBadReply, "unexpected authentication reply");
    Outgoing req = std::move(auth_sent_.front());
    auth_sent_.pop_front();
    // req.auth is set only on AddAuth's requests, not on replays, so each accepted credential is
    // stored once.
    if (err == 0 && req.auth) {
      MutexLock lock(mu_);
      auths_.push_back(*req.auth);
    }
    Deliver(req, Reply{zxid, err, {}});
    return Ok();
  }

  // Numbered requests are answered in the order written; any other xid means replies and requests
  // no longer line up, and the connection is dropped.
  if (sent_.empty() || sent_.front().xid != xid) {
    return WithDetail(Code::kBadReply, strfmt::Sprintf("reply %d out of order", xid));
  }
  Outgoing req = std::move(sent_.front());
  sent_.pop_front();
  if (zxid > 0) last_zxid_ = std::max(last_zxid_, zxid);
  // Serve returns Ok as soon as this frame has been handled.
  if (req.op == kOpCloseSession) close_done_ = true;
  // Registered only on success, under the path the caller gave, so a failing GetW leaves nothing
  // to restore.
  if (err == 0 && req.watch) {
    MutexLock lock(mu_);
    watches_[req.watch_path].push_back(req.watch);
  }
  // The body after the 16-byte header goes to the caller, who decodes it by op.
  Deliver(req, Reply{zxid, err, std::string(payload.substr(16))});
  return Ok();
}

void Client::Deliver(Outgoing& req, Result<Reply> reply) {
  // Requests with no waiter, such as the close request and replayed auths, are dropped silently.
  if (req.waiter) req.waiter->TrySend(std::move(reply));
}

// Called when a connection ends: anything already written has an unknown outcome, so every entry
// in sent_ and auth_sent_ gets `err`.
void Client::FailSent(const Err& err) {
  for (Outgoing& req : sent_) Deliver(req, err);
  for (Outgoing& req : auth_sent_) Deliver(req, err);
  sent_.clear();
  auth_sent_.clear();
}

// Swaps the queue out under mu_ and answers outside the lock, so a woken caller does not contend
// for it.
void Client::FailQueued(const Err& err) {
  std::deque<Outgoing> taken;
  {
    MutexLock lock(mu_);
    taken.swap(queue_);
  }
  for (Outgoing& req : taken) Deliver(req, err);
}

// Each watch gets one kNone event carrying the new state and the error, then is closed. The map is
// left empty, so nothing is restored on the next connection.
void Client::EndWatches(State state, const Err& err) {
  std::map<std::string, std::vector<Watch>> taken;
  {
    MutexLock lock(mu_);
    taken.swap(watches_);
  }
  for (const auto& [path, list] : taken) {
    for (const Watch& w : list) {
      w->TrySend(Event{EventType::kNone, state, path, err});
      w->Close();
    }
  }
}

}  // namespace agg::czk::zk
