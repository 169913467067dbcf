/*
 * Tests for the network helpers. SplitHostPort is checked on a table of accepted and rejected
 * addresses, and JoinHostPort must rebuild each accepted one exactly. DialTCP must report refused
 * and unresolvable addresses. TlsStream::Handshake is run against a local fake server whose
 * certificates come from a test PKI. That PKI is created once per suite in a temporary directory
 * and removed afterwards. The TLS tests check that the handshake verifies the dialled name,
 * negotiates TLS 1.3, and gives up on a peer that never speaks.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "net/dial.h"
#include "net/tls.h"
#include "support/zk_fake_server.h"
#include "support/zk_test_pki.h"

namespace agg::net {
namespace {

using namespace std::chrono_literals;

TEST(Net, SplitsHostAndPort) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: rejected
    const char* port;
  };
  // Rejected addresses cover a missing or empty port, an empty host, port 0 and port 65536, a
  // signed port, and unbracketed IPv6. Also rejected are nothing between "]" and the port, and
  // empty brackets. "[::1]:65535" must come back from JoinHostPort with its brackets.
  const Case cases[] = {
      {"zk1:2181", "zk1", "2181"},     {"127.0.0.1:1", "127.0.0.1", "1"},
      {"[::1]:65535", "::1", "65535"}, {"zk1", nullptr, nullptr},
      {"zk1:", nullptr, nullptr},      {":2181", nullptr, nullptr},
      {"zk1:0", nullptr, nullptr},     {"zk1:65536", nullptr, nullptr},
      {"zk1:+21", nullptr, nullptr},   {"::1:2181", nullptr, nullptr},
      {"[::1]2181", nullptr, nullptr}, {"[]:2181", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto hp = SplitHostPort(c.address);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().String();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.address);
  }
}

TEST(Net, DialReportsRefusedConnections) {
  // Loopback port 1 is expected to refuse. The error text carries "dial tcp", the host and port,
  // and the system's message.
  auto fd = DialTCP("127.0.0.1", "1", 1s);
  ASSERT_FALSE(fd);
  EXPECT_NE(fd.error().String().find("dial tcp 127.0.0.1:1: Connection refused"), std::string::npos)
      << fd.error().String();
  // Names under .invalid never resolve, so the dial fails before any connect.
  EXPECT_FALSE(DialTCP("no-such-host.invalid", "2181", 1s));
}

class TlsStreamTest : public ::testing::Test {
 protected:
  // Runs once for all tests of the suite. mkdtemp fills in the X's in place, and the directory
  // holds the CA, client and server files that pki_ points at.
  static void SetUpTestSuite() {
    BlockSigpipeInThisThread();  // this thread reads and writes TLS streams
    char tmpl[] = "/tmp/net-pki-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    pki_ = tmpl;
    ASSERT_TRUE(testsupport::MakeTestPKI(pki_));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki_); }

  // Client side of each handshake. It requires at least TLS 1.2, trusts the test CA, and presents
  // the client certificate and key from the same PKI.
  SslCtxPtr ClientContext() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx.get(), (pki_ + "/ca.crt").c_str(), nullptr);
    SSL_CTX_use_certificate_file(ctx.get(), (pki_ + "/client.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), (pki_ + "/client.key").c_str(), SSL_FILETYPE_PEM);
    return ctx;
  }

  static inline std::string pki_;
};

TEST_F(TlsStreamTest, VerifiesTheNameThatWasDialled) {
  testsupport::FakeServer server([](testsupport::FakeConn& conn) { conn.Write("hi"); }, pki_);
  auto ctx = ClientContext();
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", true}, {"127.0.0.1", true}, {"otherhost", false}, {"127.0.0.2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, because Handshake takes ownership of the descriptor.
    auto fd = DialTCP("127.0.0.1", std::to_string(server.port()), 2s);
    ASSERT_TRUE(fd) << fd.error().String();
    auto stream = TlsStream::Handshake(std::move(*fd), *ctx, c.name, 5s);
    if (!c.ok) {
      ASSERT_FALSE(stream);
      EXPECT_NE(stream.error().String().find("certificate verify failed"), std::string::npos)
          << stream.error().String();
      continue;
    }
    ASSERT_TRUE(stream) << stream.error().String();
    EXPECT_EQ((*stream)->Version(), "TLSv1.3");
  }
}

TEST_F(TlsStreamTest, GivesUpOnAStalledHandshake) {
  // A listener that never answers: the handshake must end at its time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The kernel completes
  // the TCP connect from its backlog, but nothing ever accepts or sends TLS bytes.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto conn = DialTCP("127.0.0.1", std::to_string(ntohs(addr.sin_port)), 2s);
  ASSERT_TRUE(conn);
  auto ctx = ClientContext();
  auto start = std::chrono::steady_clock::now();
  // A 300 ms handshake limit. The 3 s check below shows it ended by its own time-out, not the 2 s
  // dial bound.
  auto stream = TlsStream::Handshake(std::move(*conn), *ctx, "localhost", 300ms);
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().String().find("timed out"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
}

}  // namespace
}  // namespace agg::net
