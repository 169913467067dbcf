// Smoke test of the local stack (stack/stack up), against the real servers:
//   - ZooKeeper's TLS port, Kafka's SSL listener and the HTTPS proxy answer a client that shows
//     the test client certificate and refuse one without it (or with one from another CA);
//   - Elasticsearch speaks the 6.x API the service relies on (typed `_doc` mappings, `_type` in
//     bulk lines, painless update by query run as a task, numeric hits.total);
//   - scan-sim's events arrive in Kafka exactly as generated, in the payload formats.
// Fails, never skips, when the stack's env file is missing.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <rapidjson/document.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/stack_env.h"

// Declared here so that RunProgram can hand the test's own environment to each spawned program.
extern char** environ;

namespace agg::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// SetUp fails every StackSmokeTest case unless the env file defines each of these keys, so a
// half-written env file fails on the missing key rather than later, on an empty address.
constexpr const char* kRequiredKeys[] = {
    "STACK_ZK_TLS",        "STACK_ZK_PLAIN", "STACK_KAFKA_PLAIN", "STACK_KAFKA_SSL",
    "STACK_ES_HTTP",       "STACK_ES_HTTPS", "STACK_ES_VERSION",  "STACK_PKI_DIR",
    "STACK_CERTS_WORKDIR", "STACK_TOPIC"};

// A name no other run or test case uses, for topics and indices.
std::string UniqueName(std::string_view prefix) {
  // Counts calls in this process, so two names asked for in the same microsecond still differ.
  static int counter = 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Process id, wall-clock microseconds and the counter together keep topics and indices apart
  // across runs, across parallel test processes and within one test.
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
         std::to_string(++counter);
}

// Which certificate a client shows: the one signed by the test CA, none, or the "rogue" one from
// another CA.
enum class ClientCert { kTrusted, kNone, kRogue };

// Text for SCOPED_TRACE and failure messages, so that a failed case names the certificate it used.
const char* Describe(ClientCert c) {
  switch (c) {
    case ClientCert::kTrusted:
      return "client certificate of the test CA";
    case ClientCert::kNone:
      return "no client certificate";
    case ClientCert::kRogue:
      return "client certificate of another CA";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// Fixture of every case that needs the stack; SetUp fails the case instead of skipping it when the
// env file is missing or incomplete.
class StackSmokeTest : public ::testing::Test {
 protected:
  static const StackEnv& env() {
    // Loaded once per process on first use and shared by all cases; a failed load is kept and
    // reported through ok() and error().
    static const StackEnv loaded = StackEnv::Load();
    return loaded;
  }

  void SetUp() override {
    // ASSERT inside SetUp ends the case before its body runs.
    ASSERT_TRUE(env().ok()) << env().error();
    for (const char* key : kRequiredKeys) {
      ASSERT_TRUE(env().Has(key)) << env().path() << " lacks " << key;
    }
  }
};

// --- raw TLS exchanges (ZooKeeper and Kafka speak binary protocols) ---------------------------

struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};

// Owns a socket descriptor and closes it on every return path of ExchangeOverTls; a negative
// value, as socket() gives on failure, is never closed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Drains OpenSSL's per-thread error queue into one "; "-separated line, so that each message names
// only the errors of its own step; an empty queue gives an empty string.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    // The buffer size bounds the copied text; longer messages are truncated.
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Result of one raw TLS exchange; a refused client shows up as handshake false, or as handshake
// true with a short answer and an error.
struct TlsExchange {
  bool handshake = false;  // the server's certificate was verified and the handshake completed
  std::string answer;      // what the server sent back, up to the size asked for
  std::string error;       // why the exchange stopped early
};

// Connects to host:port, verifies the server against the test CA and the dialled address, shows
// the chosen client certificate, sends `request` and reads `answer_size` bytes. Every step is
// bounded by a 5 s socket time-out.
TlsExchange ExchangeOverTls(const StackEnv& env, const std::string& host, int port, ClientCert cert,
                            const std::string& request, size_t answer_size) {
  // Each early return leaves handshake false and answer empty, with only error set.
  TlsExchange out;
  // A server that refuses the client closes the connection; writing then must fail, not kill.
  signal(SIGPIPE, SIG_IGN);
  // Installed before the socket exists, so that a write after the server closed gives EPIPE
  // instead of ending the test process.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  // Five seconds each for reads and writes; without them a server that neither answers nor closes
  // would hang the test.
  timeval tv{5, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // host must be a dotted IPv4 address, because it is parsed here and later checked against the
  // certificate's IP entries; a host name would not fit.
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.error = "connect failed";
    return out;
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // Refuses to fall below TLS 1.2 even if the server offers an older version.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With no callback, a server certificate that does not chain to the loaded CA makes SSL_connect
  // fail.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The CA file comes from the stack's PKI directory; the same CA later decides whether the server
  // accepts the client certificate.
  if (SSL_CTX_load_verify_locations(ctx.get(), env.Pki("ca.crt").c_str(), nullptr) != 1) {
    out.error = "loading ca.crt: " + OpenSslErrors();
    return out;
  }
  if (cert != ClientCert::kNone) {
    // kRogue loads a pair that the servers' CA did not sign, so it must be refused like kNone.
    const std::string name = cert == ClientCert::kTrusted ? "client" : "rogue";
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), env.Pki(name + ".crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), env.Pki(name + ".key").c_str(), SSL_FILETYPE_PEM) !=
            1) {
      out.error = "loading " + name + " certificate: " + OpenSslErrors();
      return out;
    }
  }
  // The SSL object keeps using ctx, so ctx must stay alive until ssl is gone; declaration order
  // makes ssl the first to be freed.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  // Besides the chain, the server's certificate must carry the dialled IP address, so a valid
  // certificate for another address fails the handshake.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    out.error = "handshake: " + OpenSslErrors();
    return out;
  }
  // Set only after a completed handshake; the trusted case in the test asserts on it.
  out.handshake = true;
  // With TLS 1.3 the server judges the client certificate after the client has finished its
  // part of the handshake: a refusal shows up as an alert on the first read.
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    // Saved at once, because the SSL_read and error formatting below may change errno.
    const int write_errno = errno;
    out.error = "write: " + OpenSslErrors();
    // The server's refusal may have closed the connection before our write: its alert can
    // still be waiting to be read.
    char scratch[256];
    // Reading the alert moves its text into the error queue, where the "alert" substring the test
    // looks for shows up.
    if (SSL_read(ssl.get(), scratch, sizeof scratch) <= 0) out.error += " read: " + OpenSslErrors();
    // Without an alert, the socket error is appended as text, for example "Broken pipe" or
    // "Connection reset by peer", the other two refusals the test accepts.
    if (out.error.find("alert") == std::string::npos) out.error += std::strerror(write_errno);
    return out;
  }
  char buf[4096];
  // Stops once at least answer_size bytes are in; the last read may bring more than asked, and the
  // checks read only fixed offsets at the front.
  while (out.answer.size() < answer_size) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      const std::string errors = OpenSslErrors();
      // A zero return with an empty queue means the peer closed; that text keeps the failure
      // message readable.
      out.error = "read: " + (errors.empty() ? std::string("connection closed") : errors);
      return out;
    }
    out.answer.append(buf, static_cast<size_t>(n));
  }
  // Sends close_notify without waiting for the server's; both objects are freed right after.
  SSL_shutdown(ssl.get());
  return out;
}

// Big-endian, as both binary protocols use on the wire: 18 becomes the bytes 0x00 0x12.
void PutInt16(std::string& s, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  s.push_back(static_cast<char>(u >> 8));
  s.push_back(static_cast<char>(u & 0xff));
}
// Writes the most significant byte first; -1 becomes four 0xff bytes.
void PutInt32(std::string& s, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((u >> shift) & 0xff));
}
void PutInt64(std::string& s, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>((u >> shift) & 0xff));
}
// Reads `bytes` big-endian bytes at offset as a signed number; the caller must make sure s holds
// offset + bytes bytes.
int64_t GetInt(std::string_view s, size_t offset, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[offset + i]);
  // Sign extension for widths under 8: for two bytes 0xff 0xfe, v is 0xfffe, its top bit is set,
  // the higher bits are filled with ones and the result is -2.
  if (bytes < 8 && (v >> (bytes * 8 - 1)) != 0) v |= ~uint64_t{0} << (bytes * 8);
  return static_cast<int64_t>(v);
}
// Prepends the body's length as a 4-byte big-endian prefix, the framing both ZooKeeper and Kafka
// requests use.
std::string Framed(const std::string& body) {
  std::string s;
  PutInt32(s, static_cast<int32_t>(body.size()));
  return s + body;
}

// ZooKeeper session request: protocol version, last zxid, time-out, session id, password,
// read-only flag. The answer carries a new session id. The session just expires afterwards.
std::string ZkConnectRequest() {
  // The body is 4 + 8 + 4 + 8 + 4 + 16 + 1 = 45 bytes, so the framed request is 49.
  std::string body;
  PutInt32(body, 0);
  PutInt64(body, 0);
  // The time-out asked for; the answer carries the value the server negotiated, which must come
  // back positive.
  PutInt32(body, 4000);
  PutInt64(body, 0);
  // Length prefix of the password buffer; the 16 zero bytes after it fill that buffer.
  PutInt32(body, 16);
  body.append(16, '\0');
  body.push_back('\0');
  return Framed(body);
}
// Counts the answer's own length prefix, because ExchangeOverTls keeps the frame bytes in the
// answer.
constexpr size_t kZkConnectAnswerSize = 4 + 4 + 4 + 8;  // length, version, time-out, session id

void CheckZkConnectAnswer(const std::string& a) {
  // Offsets skip the 4-byte frame length and the 4-byte protocol version.
  EXPECT_GT(GetInt(a, 8, 4), 0) << "negotiated session time-out";
  // A session id of zero, like the one the request carried, would mean no session was made.
  EXPECT_NE(GetInt(a, 12, 8), 0) << "session id";
}

// Kafka ApiVersions (key 18, version 0) with correlation id 4242.
constexpr int32_t kCorrelationId = 4242;
std::string KafkaApiVersionsRequest() {
  std::string body;
  // API key 18 with version 0, a request header whose body is empty.
  PutInt16(body, 18);
  PutInt16(body, 0);
  PutInt32(body, kCorrelationId);
  // The client id goes in as a 2-byte length followed by its bytes.
  const std::string client = "stack-smoke";
  PutInt16(body, static_cast<int16_t>(client.size()));
  body += client;
  return Framed(body);
}
// As with ZooKeeper, the count includes the 4-byte frame prefix, so the correlation id sits at
// offset 4.
constexpr size_t kKafkaApiVersionsAnswerSize = 4 + 4 + 2 + 4;  // length, correlation, error, count

void CheckKafkaApiVersionsAnswer(const std::string& a) {
  EXPECT_EQ(GetInt(a, 4, 4), kCorrelationId);
  EXPECT_EQ(GetInt(a, 8, 2), 0) << "error code";
  // More than ten APIs shows that a real broker answered, not just anything that echoes the
  // correlation id.
  EXPECT_GT(GetInt(a, 10, 4), 10) << "number of APIs";
}

// Each binary TLS port is tried with all three certificate kinds; only the trusted one may get a
// full answer.
TEST_F(StackSmokeTest, BinaryTlsPortsAnswerOnlyClientsWithTheTestCertificate) {
  // The request is built once per server, and check_answer reads fields at fixed offsets from the
  // answer's start.
  struct Server {
    const char* name;
    const char* env_key;
    std::string request;
    size_t answer_size;
    std::function<void(const std::string&)> check_answer;
  };
  const Server servers[] = {
      {"ZooKeeper TLS port", "STACK_ZK_TLS", ZkConnectRequest(), kZkConnectAnswerSize,
       CheckZkConnectAnswer},
      {"Kafka SSL listener", "STACK_KAFKA_SSL", KafkaApiVersionsRequest(),
       kKafkaApiVersionsAnswerSize, CheckKafkaApiVersionsAnswer},
  };
  for (const Server& server : servers) {
    // The env value is split into host and port; the host then serves both for connecting and for
    // the certificate's IP check.
    const auto [host, port] = env().HostPort(server.env_key);
    for (ClientCert cert : {ClientCert::kTrusted, ClientCert::kNone, ClientCert::kRogue}) {
      SCOPED_TRACE(std::string(server.name) + " with " + Describe(cert));
      const TlsExchange x =
          ExchangeOverTls(env(), host, port, cert, server.request, server.answer_size);
      // ASSERT ends the whole case here: if the trusted client fails, the refusal checks for that
      // server would prove nothing.
      if (cert == ClientCert::kTrusted) {
        ASSERT_TRUE(x.handshake) << x.error;
        // Checked before check_answer, which reads up to answer_size bytes by offset.
        ASSERT_EQ(x.answer.size() >= server.answer_size, true) << x.error;
        server.check_answer(x.answer);
      } else {
        // An answer shorter than a full reply means the server did not serve the request.
        EXPECT_LT(x.answer.size(), server.answer_size) << "the server answered";
        // Refused in the handshake: an alert, or (when the server closed before our first
        // write got through) a reset connection.
        const bool refused = x.error.find("alert") != std::string::npos ||
                             x.error.find("reset by peer") != std::string::npos ||
                             x.error.find("Broken pipe") != std::string::npos;
        // Other failures, such as "connect failed" or a time-out, do not count as a refusal.
        EXPECT_TRUE(refused) << "expected the server to refuse the client, got: " << x.error;
      }
    }
  }
}

// --- HTTP through the TLS proxy ---------------------------------------------------------------

struct CurlFree {
  // curl_easy_cleanup also frees the handle's buffers; the header list needs its own deleter
  // below.
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// status stays 0 when the transfer failed before an HTTP answer; error then holds curl's text.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string error;
};

// libcurl's write callback: appends each chunk to the std::string passed as WRITEDATA; returning
// fewer bytes than given would abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request through the HTTPS proxy with the chosen client certificate; the defaults serve the
// JSON calls the Elasticsearch tests make.
HttpAnswer Https(const StackEnv& env, const std::string& method, const std::string& path,
                 const std::string& body = "", ClientCert cert = ClientCert::kTrusted,
                 const char* content_type = "application/json") {
  HttpAnswer out;
  // One handle per call, so options never carry over from an earlier request.
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  const std::string url = env.Get("STACK_ES_HTTPS") + path;
  const std::string ca = env.Pki("ca.crt");
  // kNone also picks "client" here, but its files are never passed to curl below.
  const std::string name = cert == ClientCert::kRogue ? "rogue" : "client";
  const std::string cert_file = env.Pki(name + ".crt"), key_file = env.Pki(name + ".key");
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, (std::string("Content-Type: ") + content_type).c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Lets the time-out work without signals, as libcurl requires for use from threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Thirty seconds for the whole transfer, so a stuck proxy fails the case instead of hanging it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // With kNone, curl offers no certificate at all, which the proxy must refuse.
  if (cert != ClientCert::kNone) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, cert_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, key_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Every method, HEAD excepted, collects its body through AppendBody into out.body.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  // NOBODY makes curl send a real HEAD and not wait for a body; a custom "HEAD" method would wait
  // for one.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // The method is sent as given, so GET, PUT, POST and DELETE share one path.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      // libcurl does not copy POSTFIELDS; body is a reference argument that outlives
      // curl_easy_perform. The explicit size keeps curl from measuring with strlen.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
  }
  // A transport failure, such as a refused TLS handshake, returns with status 0 and curl's
  // message.
  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    return out;
  }
  // The status is read only after a completed transfer, so a 400 from the proxy still lands here.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

// On invalid or empty text the document holds a parse error and is not an object, which is why
// callers test IsObject first.
rapidjson::Document ParseJson(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  return doc;
}

// The trusted client must reach the node and see the expected version; the other two must be
// stopped by the proxy.
TEST_F(StackSmokeTest, HttpsProxyAnswersOnlyClientsWithTheTestCertificate) {
  const HttpAnswer ok = Https(env(), "GET", "/");
  ASSERT_EQ(ok.status, 200) << ok.error << ok.body;
  const auto root = ParseJson(ok.body);
  ASSERT_TRUE(root.IsObject() && root.HasMember("version")) << ok.body;
  // The node's own version must equal the one the env file declares.
  EXPECT_EQ(std::string(root["version"]["number"].GetString()), env().Get("STACK_ES_VERSION"));
  // rfind from position 0 tests for a prefix: the version must start with "6.8.".
  EXPECT_EQ(env().Get("STACK_ES_VERSION").rfind("6.8.", 0), 0u)
      << "the service speaks the Elasticsearch 6 API";

  // nginx completes the handshake and then answers 400 itself; the request never reaches
  // Elasticsearch.
  for (ClientCert cert : {ClientCert::kNone, ClientCert::kRogue}) {
    SCOPED_TRACE(Describe(cert));
    // An empty body and no certificate, or the rogue one, through the same path as the trusted
    // call.
    const HttpAnswer refused = Https(env(), "GET", "/", "", cert);
    EXPECT_EQ(refused.status, 400) << refused.error;
    // cluster_name appears only in the node's own root answer, so its absence shows the request
    // stopped at the proxy.
    EXPECT_EQ(refused.body.find("cluster_name"), std::string::npos);
  }
}

// Polls GET .tasks/task/<id> until the task's result is stored; returns the stored document's
// _source, or a non-object after 30 s.
rapidjson::Document AwaitTaskResult(const StackEnv& env, const std::string& task) {
  // Polls every 100 ms; a 404 while the result is not yet stored just leads to another round.
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    const HttpAnswer a = Https(env, "GET", "/.tasks/task/" + task);
    if (a.status == 200) {
      auto doc = ParseJson(a.body);
      // Only a stored result marked completed ends the wait; an unfinished task keeps it polling.
      if (doc.IsObject() && doc.HasMember("_source") && doc["_source"].HasMember("completed") &&
          doc["_source"]["completed"].IsTrue()) {
        // Copied into a document with its own allocator, because doc and its memory end with this
        // loop iteration.
        rapidjson::Document source;
        source.CopyFrom(doc["_source"], source.GetAllocator());
        return source;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  // A default rapidjson document is null, so IsObject is false and the caller reports the
  // time-out.
  return rapidjson::Document();
}

// Deletes the index when the test ends, however it ends.
class IndexCleanup {
 public:
  // Holds env by reference; env() returns a process-wide static, so the reference stays valid.
  IndexCleanup(const StackEnv& env, std::string index) : env_(env), index_(std::move(index)) {}
  IndexCleanup(const IndexCleanup&) = delete;
  IndexCleanup& operator=(const IndexCleanup&) = delete;
  // The DELETE's answer is ignored: cleanup must not fail a case that has already passed or
  // failed.
  ~IndexCleanup() { Https(env_, "DELETE", "/" + index_); }

 private:
  const StackEnv& env_;
  std::string index_;
};

TEST_F(StackSmokeTest, ElasticsearchTakesTypedMappingsAndRunsPainlessUpdateByQuery) {
  // A fresh index per run, so that a leftover from an interrupted run cannot change the counts
  // below.
  const std::string index = UniqueName("stack-smoke");
  // Declared before any ASSERT, so that the index is deleted even when a later ASSERT ends the
  // case.
  const IndexCleanup cleanup(env(), index);
  // A mapping of type `_doc`, with epoch_second dates, which the 6.x API accepts and later
  // versions refuse.
  const HttpAnswer created = Https(env(), "PUT", "/" + index, R"({"mappings":{"_doc":{"properties":{
      "volumeID":{"type":"keyword"},"status":{"type":"keyword"},"scannerrunid":{"type":"long"},
      "endTime":{"type":"date","format":"epoch_second"}}}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  // HEAD on an existing index must come through with 200, and on a missing one with 404.
  EXPECT_TRUE(Https(env(), "HEAD", "/" + index).status == 200);
  EXPECT_EQ(Https(env(), "HEAD", "/" + index + "-missing").status, 404)
      << "HEAD must pass through the proxy with the node's status";

  const HttpAnswer mapping = Https(env(), "GET", "/" + index + "/_mapping");
  const auto m = ParseJson(mapping.body);
  // The mapping answer is keyed by the index name, so parsing the right name shows the index was
  // created as asked.
  ASSERT_TRUE(m.IsObject() && m.HasMember(index.c_str())) << mapping.body;
  EXPECT_TRUE(m[index.c_str()]["mappings"].HasMember("_doc")) << mapping.body;

  // NDJSON: an action line carrying `_type` followed by a source line, for each of the two
  // documents, every line ending with a newline as the bulk API requires.
  const std::string bulk = R"({"index":{"_index":")" + index +
                           R"(","_type":"_doc","_id":"a"}})"
                           "\n"
                           R"({"volumeID":"vol_a","status":"running","scannerrunid":7,"endTime":0})"
                           "\n"
                           R"({"index":{"_index":")" +
                           index +
                           R"(","_type":"_doc","_id":"b"}})"
                           "\n"
                           R"({"volumeID":"vol_b","status":"running","scannerrunid":8,"endTime":0})"
                           "\n";
  // refresh=true makes both documents searchable before the update by query runs.
  const HttpAnswer indexed = Https(env(), "POST", "/_bulk?refresh=true", bulk, ClientCert::kTrusted,
                                   "application/x-ndjson");
  ASSERT_EQ(indexed.status, 200) << indexed.body;
  // The bulk API answers 200 even when items fail; errors false means every item was indexed.
  EXPECT_FALSE(ParseJson(indexed.body)["errors"].GetBool()) << indexed.body;

  // As the service runs it: in the background, then read from the tasks index.
  const HttpAnswer started = Https(
      env(), "POST",
      "/" + index + "/_update_by_query?wait_for_completion=false&conflicts=proceed&refresh=true",
      R"({"query":{"term":{"scannerrunid":7}},"script":{"lang":"painless",
          "source":"ctx._source.status = params.status; ctx._source.endTime = params.endTime",
          "params":{"status":"completed","endTime":1735690000}}})");
  // With wait_for_completion=false the answer holds only a task id, and the outcome must be read
  // from the tasks index.
  ASSERT_EQ(started.status, 200) << started.body;
  const auto task = ParseJson(started.body);
  ASSERT_TRUE(task.IsObject() && task.HasMember("task")) << started.body;
  // Waits up to 30 s; a non-object result means the task never reported completion.
  const auto result = AwaitTaskResult(env(), task["task"].GetString());
  ASSERT_TRUE(result.IsObject()) << "the task did not complete within 30 s";
  // A completed task without a response holds an error instead.
  ASSERT_TRUE(result.HasMember("response")) << "task failed";
  // Only document "a" has scannerrunid 7, so exactly one update.
  EXPECT_EQ(result["response"]["updated"].GetInt(), 1);

  // Sorted ascending by scannerrunid, so document "a" (7) comes first and "b" (8) second.
  const HttpAnswer search = Https(env(), "GET", "/" + index + "/_search?sort=scannerrunid");
  const auto hits = ParseJson(search.body);
  ASSERT_TRUE(hits.IsObject() && hits.HasMember("hits")) << search.body;
  // A number here, not an object with value and relation, is the form the service reads.
  ASSERT_TRUE(hits["hits"]["total"].IsNumber()) << "hits.total must be a plain number";
  EXPECT_EQ(hits["hits"]["total"].GetInt(), 2);
  const auto& docs = hits["hits"]["hits"];
  ASSERT_EQ(docs.Size(), 2u);
  // Hits must still carry `_type`, which the 6.x API returns.
  EXPECT_STREQ(docs[0]["_type"].GetString(), "_doc");
  // Status and endTime come from the script's params, which shows painless ran on the stored
  // source.
  EXPECT_STREQ(docs[0]["_source"]["status"].GetString(), "completed");
  EXPECT_EQ(docs[0]["_source"]["endTime"].GetInt64(), 1735690000);
  // Document b has scannerrunid 8, so it must keep its indexed status.
  EXPECT_STREQ(docs[1]["_source"]["status"].GetString(), "running") << "matched no query term";
}

// --- Kafka clients -----------------------------------------------------------------------------

struct KafkaFree {
  // rd_kafka_destroy releases the client together with the configuration it took over.
  void operator()(rd_kafka_t* rk) const noexcept { rd_kafka_destroy(rk); }
};
using KafkaPtr = std::unique_ptr<rd_kafka_t, KafkaFree>;

// A client on the SSL listener with the test client certificate. Fails the test on a refused
// option.
KafkaPtr NewTlsClient(const StackEnv& env, rd_kafka_type_t type, const std::string& group) {
  // rd_kafka_new takes ownership of conf only on success; each failure path below destroys it.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The same TLS material as the raw exchanges, with broker host names checked against their
  // certificates.
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", env.Get("STACK_KAFKA_SSL")},
      {"security.protocol", "ssl"},
      {"ssl.ca.location", env.Pki("ca.crt")},
      {"ssl.certificate.location", env.Pki("client.crt")},
      {"ssl.key.location", env.Pki("client.key")},
      {"ssl.endpoint.identification.algorithm", "https"},
      {"group.id", group},
      {"enable.auto.commit", "false"},
  };
  char err[512];
  // The first refused option fails the test and returns null, so callers must check the result.
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      ADD_FAILURE() << name << ": " << err;
      rd_kafka_conf_destroy(conf);
      return nullptr;
    }
  }
  // The type picks the role: a producer to read metadata, a consumer to read records.
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (rk == nullptr) {
    ADD_FAILURE() << "rd_kafka_new: " << err;
    rd_kafka_conf_destroy(conf);
  }
  // On failure rk is null, so the returned pointer is empty and the deleter is never called.
  return KafkaPtr(rk);
}

TEST_F(StackSmokeTest, InsightsTopicExistsWithOnePartition) {
  // A producer suffices to ask for metadata; the group id only has to be set.
  KafkaPtr rk = NewTlsClient(env(), RD_KAFKA_PRODUCER, "stack-smoke");
  ASSERT_NE(rk, nullptr);
  // A topic handle limits the metadata request to that one topic.
  rd_kafka_topic_t* topic = rd_kafka_topic_new(rk.get(), env().Get("STACK_TOPIC").c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  // all_topics 0 with a topic handle asks about this topic only, waiting up to 15 s.
  const rd_kafka_resp_err_t err = rd_kafka_metadata(rk.get(), 0, topic, &md, 15000);
  // The handle is released before the asserts, which could otherwise return early past it.
  rd_kafka_topic_destroy(topic);
  ASSERT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(err);
  // One entry, because the request named one topic; the topic's own error and partition count are
  // checked next.
  ASSERT_EQ(md->topic_cnt, 1);
  EXPECT_EQ(md->topics[0].err, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(md->topics[0].err);
  EXPECT_EQ(md->topics[0].partition_cnt, 1);
  rd_kafka_metadata_destroy(md);
}

struct KafkaRecord {
  std::string key;
  std::string value;
};

// Reads partition 0 of `topic` from the start until `count` records arrived or 30 s passed.
std::vector<KafkaRecord> ReadTopic(const StackEnv& env, const std::string& topic, size_t count) {
  // Stays empty if the client cannot be created or assigned; the caller then sees a count
  // mismatch.
  std::vector<KafkaRecord> out;
  // A group of its own, and with auto commit off no other reader's offsets move.
  KafkaPtr rk = NewTlsClient(env, RD_KAFKA_CONSUMER, UniqueName("stack-smoke"));
  if (rk == nullptr) return out;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  // Assigning the partition directly skips the group rebalance, and starting at the beginning
  // reads every record ever written.
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  const rd_kafka_resp_err_t assigned = rd_kafka_assign(rk.get(), parts);
  rd_kafka_topic_partition_list_destroy(parts);
  if (assigned != RD_KAFKA_RESP_ERR_NO_ERROR) {
    ADD_FAILURE() << "assign: " << rd_kafka_err2str(assigned);
    return out;
  }
  const auto deadline = Clock::now() + 30s;
  // Stops at count records, or after 30 s with what arrived; polls of 200 ms keep the deadline
  // checked.
  while (out.size() < count && Clock::now() < deadline) {
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk.get(), 200);
    if (msg == nullptr) continue;
    // Error events, such as reaching the partition's end, are skipped, not stored.
    if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      out.push_back({std::string(static_cast<const char*>(msg->key), msg->key_len),
                     std::string(static_cast<const char*>(msg->payload), msg->len)});
    }
    rd_kafka_message_destroy(msg);
  }
  // Leaves the group before the client is destroyed.
  rd_kafka_consumer_close(rk.get());
  return out;
}

// Runs a program without a shell and returns its exit status (-1 if it did not exit normally).
int RunProgram(const std::vector<std::string>& args) {
  // argv points into args' strings, so args must outlive the spawn.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn does no PATH search, so args[0] must be a path to the program.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A program ended by a signal, or a failed wait, reports -1, which matches no expected exit
  // code.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A --dump file: one {"key":"K","value":V} line per event, V embedded byte for byte.
std::vector<KafkaRecord> ReadDump(const std::string& path) {
  // Stops at the first malformed line and returns the records read so far, after failing the test.
  std::vector<KafkaRecord> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::string head = R"({"key":")";
    // The key ends at the first quote after the head, so keys must not contain a quote.
    const size_t key_end = line.find('"', head.size());
    const std::string sep = R"(","value":)";
    // A line must start with the head, have the separator right after the key and end in a brace;
    // anything else is malformed.
    if (line.rfind(head, 0) != 0 || key_end == std::string::npos ||
        line.compare(key_end, sep.size(), sep) != 0 || line.back() != '}') {
      ADD_FAILURE() << path << ": malformed line: " << line.substr(0, 200);
      return out;
    }
    // The value runs from after the separator to just before the final brace and is kept as raw
    // bytes, so it can be compared byte for byte with what Kafka delivers.
    const size_t value_start = key_end + sep.size();
    out.push_back({line.substr(head.size(), key_end - head.size()),
                   line.substr(value_start, line.size() - 1 - value_start)});
  }
  return out;
}

// --- payload formats ---------------------------------------------------------------------------

enum class Kind { kString, kBool, kUint32, kUint64, kInt64, kEflId, kFileList };

// One member of a payload format: its key, the type it must have and whether every record must
// carry it.
struct Field {
  const char* key;
  Kind kind;
  bool required;
};

// What the service decodes; every member scan-sim writes must be one of these, with this type.
// Unsigned fields must not be negative, 32-bit ones must fit: the service rejects the event.
constexpr Field kVolumeInfo[] = {
    {"volumeID", Kind::kString, true},     {"fileID", Kind::kString, true},
    {"serverName", Kind::kString, true},   {"volumeName", Kind::kString, true},
    {"poolName", Kind::kString, true},     {"files", Kind::kUint64, true},
    {"size", Kind::kUint64, true},         {"notInUseSize", Kind::kUint64, true},
    {"usedSize", Kind::kUint64, true},     {"lastScannedTime", Kind::kInt64, true},
    {"is_incremental", Kind::kBool, true}, {"scannerrunid", Kind::kUint32, true},
    {"runid", Kind::kUint32, false},
};
// A chunk of file records; each element of files is checked against kFileJson.
constexpr Field kFileChunks[] = {
    {"volumeID", Kind::kString, true},
    {"chunkNo", Kind::kInt64, true},
    {"files", Kind::kFileList, true},
};
// Zero members are left out, so only what every record has is required.
constexpr Field kFileJson[] = {
    {"efl_id", Kind::kEflId, true},          {"fileid", Kind::kString, true},
    {"parentid", Kind::kString, false},      {"volid", Kind::kString, true},
    {"lastfullrunid", Kind::kUint32, false}, {"scannerrunid", Kind::kUint32, true},
    {"runid", Kind::kUint32, false},         {"fileName", Kind::kString, true},
    {"isDir", Kind::kBool, false},           {"dev", Kind::kUint64, false},
    {"inode", Kind::kUint64, true},          {"num_link", Kind::kUint64, false},
    {"filemode", Kind::kUint32, false},      {"uid", Kind::kString, false},
    {"user_name", Kind::kString, false},     {"gid", Kind::kUint32, false},
    {"rdev", Kind::kUint64, false},          {"size", Kind::kInt64, false},
    {"blksize", Kind::kInt64, false},        {"blocks", Kind::kInt64, false},
    {"fileType", Kind::kString, true},       {"accessTime", Kind::kInt64, false},
    {"modifiedTime", Kind::kInt64, false},   {"ctime", Kind::kInt64, false},
    {"action", Kind::kString, true},
};
// The per-volume status event, sent as "running" at the start and "completed" at the end.
constexpr Field kScannerStatus[] = {
    {"agentName", Kind::kString, true},  {"volumeID", Kind::kString, true},
    {"volumeName", Kind::kString, true}, {"lastScannedTime", Kind::kInt64, true},
    {"runid", Kind::kUint32, true},      {"scannerrunid", Kind::kUint32, true},
    {"startTime", Kind::kInt64, true},   {"endTime", Kind::kInt64, true},
    {"status", Kind::kString, true},     {"description", Kind::kString, true},
};
// The run-wide status event that closes a scan.
constexpr Field kStatusUpdate[] = {
    {"agentName", Kind::kString, true},   {"scannerrunid", Kind::kUint32, true},
    {"endTime", Kind::kInt64, true},      {"status", Kind::kString, true},
    {"description", Kind::kString, true},
};

// Declared ahead because CheckKind checks each element of a file list with it.
void CheckFields(const rapidjson::Value& obj, std::span<const Field> fields,
                 const std::string& where);

// Marks a value of the wrong type as a failure and goes on; in the array kinds, an ASSERT ends
// only this call.
void CheckKind(const rapidjson::Value& v, Kind kind, const std::string& where) {
  switch (kind) {
    case Kind::kString:
      EXPECT_TRUE(v.IsString()) << where;
      break;
    case Kind::kBool:
      EXPECT_TRUE(v.IsBool()) << where;
      break;
    case Kind::kUint32:
      // IsUint holds for non-negative integers that fit 32 bits, so negative values and larger
      // ones fail.
      EXPECT_TRUE(v.IsUint()) << where << ": not an unsigned 32-bit number";
      break;
    case Kind::kUint64:
      EXPECT_TRUE(v.IsUint64()) << where << ": not an unsigned 64-bit number";
      break;
    case Kind::kInt64:
      EXPECT_TRUE(v.IsInt64()) << where << ": not a signed 64-bit integer";
      break;
    // An array of any other length ends this check before its elements are read.
    case Kind::kEflId:
      // Exactly three; the file index maps efl_id as a 32-bit integer.
      ASSERT_TRUE(v.IsArray()) << where;
      ASSERT_EQ(v.Size(), 3u) << where;
      for (const auto& n : v.GetArray()) EXPECT_TRUE(n.IsInt()) << where;
      break;
    case Kind::kFileList:
      ASSERT_TRUE(v.IsArray()) << where;
      // Each file record is checked on its own, and failures name it by its index.
      for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        CheckFields(v[i], kFileJson, where + "[" + std::to_string(i) + "]");
      }
      break;
  }
}

// Two failure kinds: members the service does not know, and required members that are missing; a
// known member of the wrong type fails through CheckKind.
void CheckFields(const rapidjson::Value& obj, std::span<const Field> fields,
                 const std::string& where) {
  ASSERT_TRUE(obj.IsObject()) << where;
  // A key lookup for each member; keys point into the constant tables, which live for the
  // program's whole run.
  std::map<std::string_view, const Field*> by_key;
  for (const Field& f : fields) by_key[f.key] = &f;
  for (const auto& member : obj.GetObject()) {
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    const auto it = by_key.find(key);
    // An unknown member fails, but the rest of the object is still checked.
    if (it == by_key.end()) {
      ADD_FAILURE() << where << ": unknown member " << key;
      continue;
    }
    // The path grows with each level, as in "volume 0 fileInfo 2.files[3].size".
    CheckKind(member.value, it->second->kind, where + "." + std::string(key));
  }
  // A second pass, because a missing member never shows up in the loop over the members present.
  for (const Field& f : fields) {
    if (f.required) {
      EXPECT_TRUE(obj.HasMember(f.key)) << where << ": missing " << f.key;
    }
  }
}

// The scan-sim settings that decide how many events a scan has.
struct ScanShape {
  int volumes;
  int files_per_volume;
  int chunk_size;
};

// Checks the events of one generated scan against the payload formats, field by field, and
// against what a scan is: the order of events, and the summary agreeing with the file records.
void CheckScan(const std::vector<KafkaRecord>& events, const ScanShape& shape) {
  // Chunks per volume, rounded up: 45 files in chunks of 10 give 5.
  const int chunks = (shape.files_per_volume + shape.chunk_size - 1) / shape.chunk_size;
  // Each volume gives a summary, a running status, its chunks and a completed status, and one
  // statusUpdate closes the run: with 2 volumes and 5 chunks, 2 × (3 + 5) + 1 = 17.
  ASSERT_EQ(events.size(), static_cast<size_t>(shape.volumes * (3 + chunks) + 1));

  // All values are parsed up front; an unparsable one ends the check before any offset is read.
  std::vector<rapidjson::Document> docs(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    docs[i].Parse(events[i].value.c_str(), events[i].value.size());
    ASSERT_FALSE(docs[i].HasParseError()) << "event " << i << ": " << events[i].value;
  }
  // The run id of the first volume summary; every summary and the closing statusUpdate must repeat
  // it.
  const uint32_t run_id = docs[0]["scannerrunid"].GetUint();
  bool saw_delete = false, saw_create = false, saw_high_mode = false;
  std::set<std::string> file_ids;

  // Walks the events in their required order; each ASSERT on a key stops at the first event out of
  // place.
  size_t i = 0;
  for (int v = 0; v < shape.volumes; ++v) {
    const std::string at = "volume " + std::to_string(v);
    ASSERT_EQ(events[i].key, "volumeSummary") << at;
    CheckFields(docs[i], kVolumeInfo, at + " volumeSummary");
    const auto& summary = docs[i++];
    const std::string volume_id = summary["volumeID"].GetString();
    EXPECT_FALSE(summary["is_incremental"].GetBool()) << "a full run";
    EXPECT_EQ(summary["scannerrunid"].GetUint(), run_id);
    // The summary must add up: size equals usedSize plus notInUseSize.
    EXPECT_EQ(summary["size"].GetUint64(),
              summary["usedSize"].GetUint64() + summary["notInUseSize"].GetUint64());

    ASSERT_EQ(events[i].key, "status") << at;
    CheckFields(docs[i], kScannerStatus, at + " status");
    EXPECT_STREQ(docs[i]["status"].GetString(), "running");
    EXPECT_EQ(docs[i]["volumeID"].GetString(), volume_id);
    EXPECT_EQ(docs[i]["endTime"].GetInt64(), 0);
    ++i;

    // Live records, the size of their non-directory files, and all records, to compare with the
    // summary afterwards.
    uint64_t live = 0, used = 0, records = 0;
    for (int c = 1; c <= chunks; ++c, ++i) {
      const std::string where = at + " fileInfo " + std::to_string(c);
      ASSERT_EQ(events[i].key, "fileInfo") << where;
      CheckFields(docs[i], kFileChunks, where);
      EXPECT_EQ(docs[i]["volumeID"].GetString(), volume_id) << where;
      EXPECT_EQ(docs[i]["chunkNo"].GetInt64(), c) << where;
      const auto& files = docs[i]["files"];
      // No chunk holds more than chunk_size records; the last one may hold fewer.
      EXPECT_LE(files.Size(), static_cast<rapidjson::SizeType>(shape.chunk_size)) << where;
      for (const auto& f : files.GetArray()) {
        ++records;
        EXPECT_EQ(f["volid"].GetString(), volume_id) << where;
        // File ids must be unique across the whole scan, not just within one volume.
        EXPECT_TRUE(file_ids.insert(f["fileid"].GetString()).second) << "duplicate fileid";
        const std::string action = f["action"].GetString();
        saw_delete |= action == "Delete";
        saw_create |= action == "Create";
        // isDir may be left out, which counts as not a directory.
        const bool dir = f.HasMember("isDir") && f["isDir"].GetBool();
        // A mode above 0x7fffffff has bit 31 set, which only directories may carry.
        if (f.HasMember("filemode") && f["filemode"].GetUint() > 0x7fffffffu) {
          saw_high_mode = true;
          EXPECT_TRUE(dir) << where << ": only directories carry bit 31";
        }
        // Deleted records count toward records but not toward the live totals of the summary.
        if (action == "Delete") continue;
        ++live;
        // Only files that are not directories and carry a size add to usedSize.
        if (!dir && f.HasMember("size")) used += static_cast<uint64_t>(f["size"].GetInt64());
      }
    }
    // Every generated record of the volume must arrive, deleted ones included.
    EXPECT_EQ(records, static_cast<uint64_t>(shape.files_per_volume)) << at;
    EXPECT_EQ(summary["files"].GetUint64(), live) << at << ": summary vs. records";
    EXPECT_EQ(summary["usedSize"].GetUint64(), used) << at << ": summary vs. records";

    ASSERT_EQ(events[i].key, "status") << at;
    CheckFields(docs[i], kScannerStatus, at + " status");
    EXPECT_STREQ(docs[i]["status"].GetString(), "completed");
    EXPECT_GE(docs[i]["endTime"].GetInt64(), docs[i]["startTime"].GetInt64());
    ++i;
  }
  // After the last volume comes exactly one statusUpdate for the run.
  ASSERT_EQ(events[i].key, "statusUpdate");
  CheckFields(docs[i], kStatusUpdate, "statusUpdate");
  EXPECT_EQ(docs[i]["scannerrunid"].GetUint(), run_id);
  EXPECT_STREQ(docs[i]["status"].GetString(), "completed");

  // With a delete share of 0.2 both actions are expected, so a scan lacking either fails.
  EXPECT_TRUE(saw_delete && saw_create) << "both actions appear";
  EXPECT_TRUE(saw_high_mode) << "directory modes above 2^31 appear";
}

// The arguments both scan-sim tests share; each test appends its own target or mode.
std::vector<std::string> ScanArgs(const ScanShape& shape, int seed) {
  // SCAN_SIM_PATH comes from the build as the path of the scan-sim program.
  return {SCAN_SIM_PATH,
          "--quiet",
          "--seed=" + std::to_string(seed),
          "--volumes=" + std::to_string(shape.volumes),
          "--files-per-volume=" + std::to_string(shape.files_per_volume),
          "--chunk-size=" + std::to_string(shape.chunk_size),
          "--delete-share=0.2",
          "--timeout=20"};
}

// Lets the tests build an argument list as ScanArgs(...) plus extra flags; a is taken by value and
// extended.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(StackSmokeTest, ScanSimEventsArriveAsGeneratedInThePayloadFormats) {
  // Two volumes of 45 files in chunks of 10: 17 events.
  const ScanShape shape{2, 45, 10};
  // A fresh topic per run, so ReadTopic's read from the beginning sees only this run's events.
  const std::string topic = UniqueName("stack-smoke-scan");
  const std::string replay_topic = topic + "-replay";
  // The dump records exactly what was generated and becomes the expectation for both topics.
  const std::string dump = ::testing::TempDir() + UniqueName("scan") + ".jsonl";

  // Generated, over TLS with the client certificate (host name verification on).
  ASSERT_EQ(RunProgram(ScanArgs(shape, 7) +
                       std::vector<std::string>{
                           "--brokers=" + env().Get("STACK_KAFKA_SSL"), "--topic=" + topic,
                           "--ca=" + env().Pki("ca.crt"), "--cert=" + env().Pki("client.crt"),
                           "--key=" + env().Pki("client.key"), "--dump=" + dump}),
            0);
  // A malformed dump already fails inside ReadDump; an empty one ends the case here.
  const std::vector<KafkaRecord> dumped = ReadDump(dump);
  ASSERT_FALSE(dumped.empty());

  // Replayed from the dump, over plaintext.
  ASSERT_EQ(RunProgram({SCAN_SIM_PATH, "--quiet", "--timeout=20",
                        "--brokers=" + env().Get("STACK_KAFKA_PLAIN"), "--topic=" + replay_topic,
                        "--replay=" + dump}),
            0);

  // Both topics must hold the dump in order, byte for byte, and be a valid scan.
  for (const std::string& t : {topic, replay_topic}) {
    SCOPED_TRACE(t);
    // Asks for as many records as were dumped; fewer after 30 s fail the size check.
    const std::vector<KafkaRecord> got = ReadTopic(env(), t, dumped.size());
    ASSERT_EQ(got.size(), dumped.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].key, dumped[i].key) << "event " << i;
      ASSERT_EQ(got[i].value, dumped[i].value) << "event " << i;
    }
    // Runs after the byte comparison, so a format failure is in what was generated, not what
    // arrived.
    CheckScan(got, shape);
  }
  // Reached only when every ASSERT above passed.
  std::remove(dump.c_str());
}

// Needs no server, but lives with the other scan-sim checks.
TEST(ScanSim, RepeatsAScanForTheSameSeed) {
  // Seven does not divide 30, so the last chunk of each volume is short.
  const ScanShape shape{2, 30, 7};
  const std::string base = ::testing::TempDir() + UniqueName("scan");
  // Runs scan-sim without a broker and returns its dump as text, deleting the file.
  const auto dump = [&](int seed, const std::string& suffix) {
    const std::string path = base + suffix;
    EXPECT_EQ(
        RunProgram(ScanArgs(shape, seed) + std::vector<std::string>{"--dry-run", "--dump=" + path}),
        0);
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) text += line + "\n";
    std::remove(path.c_str());
    return text;
  };
  // The same seed twice, then another seed, each into its own file.
  const std::string first = dump(11, ".a"), again = dump(11, ".b"), other = dump(12, ".c");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, again);
  // A different seed must give a different scan, which shows the seed is actually used.
  EXPECT_NE(first, other);
}

// No --cert or --key is passed, so scan-sim reaches the SSL listener without a client certificate.
TEST_F(StackSmokeTest, ScanSimFailsWhenTheBrokerRefusesIt) {
  // No client certificate: the SSL listener refuses every connection, nothing is delivered.
  const int status = RunProgram({SCAN_SIM_PATH, "--quiet", "--timeout=3",
                                 "--brokers=" + env().Get("STACK_KAFKA_SSL"),
                                 "--topic=" + UniqueName("stack-smoke-refused"),
                                 "--ca=" + env().Pki("ca.crt"), "--files-per-volume=3"});
  // Within the 3 s time-out, scan-sim must give up and report exit status 1.
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace agg::testing
