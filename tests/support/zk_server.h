#pragma once

// A private ZooKeeper server for tests that must stop, restart or wipe a server: a standalone
// Debian ZooKeeper 3.8 JVM on free loopback ports, with a TLS client port that requires a
// client certificate from the given PKI directory (the stack's: ca.crt and
// server-keystore.pem), and a plain port used only for the readiness check.
//
// Every wait is bounded; the server is stopped by its PID (SIGTERM, then SIGKILL) and its
// work directory removed when the object goes. Never touches the shared stack's server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace agg::testsupport {

class PrivateZooKeeper {
 public:
  struct Config {
    std::string pki_dir;  // holds ca.crt and server-keystore.pem
    int tick_ms = 2000;   // sessions get 2 to 20 ticks
  };

  // Starts the server and waits until both ports answer. nullptr on failure, with `why` set.
  static std::unique_ptr<PrivateZooKeeper> Start(const Config& cfg, std::string& why) {
    std::unique_ptr<PrivateZooKeeper> zk(new PrivateZooKeeper(cfg));
    char tmpl[] = "/tmp/czk-zk-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why = "mkdtemp failed";
      return nullptr;
    }
    zk->dir_ = tmpl;
    std::filesystem::create_directories(zk->dir_ + "/data");
    // Another process may take a port between the probe and the server's bind: try again
    // with fresh ports a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!FreePorts(zk->plain_port_, zk->tls_port_)) {
        why = "no free ports";
        return nullptr;
      }
      if (!zk->WriteConfig(why)) return nullptr;
      if (zk->Launch(why)) return zk;
    }
    return nullptr;
  }

  PrivateZooKeeper(const PrivateZooKeeper&) = delete;
  PrivateZooKeeper& operator=(const PrivateZooKeeper&) = delete;
  ~PrivateZooKeeper() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Stops the server by its PID and waits (bounded) until it is gone. Data stays.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitExit(std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      WaitExit(std::chrono::seconds(10));
    }
    pid_ = -1;
  }

  // Starts it again on the same ports with the same data.
  bool Restart(std::string& why) {
    Stop();
    return Launch(why);
  }

  std::string tls_address() const { return "127.0.0.1:" + std::to_string(tls_port_); }
  int tls_port() const { return tls_port_; }
  int pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

 private:
  explicit PrivateZooKeeper(Config cfg) : cfg_(std::move(cfg)) {}

  bool WriteConfig(std::string& why) {
    std::ofstream cfg_file(dir_ + "/zoo.cfg");
    cfg_file << "tickTime=" << cfg_.tick_ms << "\n"
             << "dataDir=" << dir_ << "/data\n"
             << "clientPortAddress=127.0.0.1\nclientPort=" << plain_port_ << "\n"
             << "secureClientPortAddress=127.0.0.1\nsecureClientPort=" << tls_port_ << "\n"
             << "admin.enableServer=false\n4lw.commands.whitelist=ruok,srvr\n"
             << "maxClientCnxns=0\n"
             << "ssl.keyStore.location=" << cfg_.pki_dir << "/server-keystore.pem\n"
             << "ssl.keyStore.type=PEM\n"
             << "ssl.trustStore.location=" << cfg_.pki_dir << "/ca.crt\n"
             << "ssl.trustStore.type=PEM\nssl.clientAuth=need\nssl.protocol=TLSv1.3\n"
             << "ssl.enabledProtocols=TLSv1.3,TLSv1.2\n"
             << "ssl.ciphersuites=TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384,"
                "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,"
                "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n";
    cfg_file.close();
    if (!cfg_file) {
      why = "cannot write zoo.cfg";
      return false;
    }
    return true;
  }

  // Two distinct free loopback ports: both sockets stay bound until both are known.
  static bool FreePorts(int& a, int& b) {
    int fds[2];
    int ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        socklen_t len = sizeof(addr);
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len);
        ports[i] = ntohs(addr.sin_port);
      }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    a = ports[0];
    b = ports[1];
    return a != 0 && b != 0;
  }

  static std::string Java() {
    for (const char* p : {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java",
                          "/usr/lib/jvm/java-17-openjdk-arm64/bin/java", "/usr/bin/java"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "java";
  }

  bool Launch(std::string& why) {
    const std::string cp =
        "/usr/share/java/zookeeper.jar:/usr/share/java/netty-codec.jar:"
        "/usr/share/java/netty-resolver.jar:/usr/share/java/netty-transport-native-unix-common.jar:"
        "/usr/share/java/slf4j-simple.jar";
    std::vector<std::string> args = {Java(),
                                     "-Xms64m",
                                     "-Xmx192m",
                                     "-XX:+UseSerialGC",
                                     "-XX:TieredStopAtLevel=1",
                                     "-Dzookeeper.serverCnxnFactory="
                                     "org.apache.zookeeper.server.NettyServerCnxnFactory",
                                     "-cp",
                                     cp,
                                     "org.apache.zookeeper.server.quorum.QuorumPeerMain",
                                     dir_ + "/zoo.cfg"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/zk.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      why = "cannot start java";
      return false;
    }
    pid_ = pid;
    // A cold JVM on a busy machine can take several seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why = "ZooKeeper exited during start-up; see " + log;
        return false;
      }
      if (Ruok() && PortOpen(tls_port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "ZooKeeper not ready within 60 s; see " + log;
    Stop();
    return false;
  }

  bool WaitExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool PortOpen(int port) {
    int fd = Connect(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  bool Ruok() const {
    int fd = Connect(plain_port_);
    if (fd < 0) return false;
    bool ok = ::send(fd, "ruok", 4, MSG_NOSIGNAL) == 4;
    char buf[8] = {};
    ok = ok && ::recv(fd, buf, 4, MSG_WAITALL) == 4 && std::string(buf, 4) == "imok";
    ::close(fd);
    return ok;
  }

  Config cfg_;
  std::string dir_;
  int plain_port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace agg::testsupport
