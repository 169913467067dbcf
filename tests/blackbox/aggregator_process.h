#pragma once

// Starts the aggregator binary as operators do, reads its standard output line by line, and
// waits for it with bounded waits. The process is killed (SIGKILL, by its PID) if a test
// leaves it running.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/raw_http.h"

extern char** environ;

namespace agg::blackbox {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr int kHealthPort = 8087;
inline constexpr int kProfilingPort = 6060;
inline constexpr std::string_view kLiveness = "/api/v1/aggregator/isalive";
inline constexpr std::string_view kGraceful =
    "level=\"info\" msg=\"[QUELTA aggregator stopped gracefully.]\"";

inline std::string BinaryPath() {
  const char* dir = std::getenv("AGG_BINARY_DIR");
  return std::string(dir == nullptr ? "." : dir) + "/aggregator";
}

// One aggregator process with its standard output read line by line.
class Aggregator {
 public:
  Aggregator() = default;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;
  ~Aggregator() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      (void)WaitExit(10s);
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Starts the binary with the test's environment, minus the service's own settings, plus `env`.
  // With a `launcher` (a program and its first arguments) that program is run instead, with
  // the binary's path as its next argument; it must exec the binary in the same process.
  bool Start(const std::vector<std::string>& env, const std::vector<std::string>& launcher = {}) {
    static const char* const kOwn[] = {"ZK_URI",
                                       "ZK_DIGEST_USER",
                                       "ZK_DIGEST_PASSWORD",
                                       "ZK_DIGEST_PASSWORD_FILE",
                                       "ES_URI",
                                       "ES_SECURE_MODE",
                                       "KAFKA_URI",
                                       "KAFKA_SECURE_MODE",
                                       "AGGREGATOR_THREADS",
                                       "AGGREGATOR_PPROF_ADDR",
                                       "TCMALLOC_SAMPLE_PARAMETER",
                                       "CPUPROFILE",
                                       "HEAPPROFILE"};
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var(*e);
      bool own = false;
      for (const char* name : kOwn) {
        own = own || (var.substr(0, var.find('=')) == name);
      }
      if (!own) vars.emplace_back(var);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child starts with default signal handling and nothing blocked, as under a supervisor.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args = launcher;
    args.push_back(BinaryPath());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc =
        ::posix_spawn(&pid_, args.front().c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    started_ = Clock::now();
    reader_ = std::thread([this] { ReadOutput(); });
    return true;
  }

  // Waits until a line contains `text`; false on timeout or once the output has ended.
  bool WaitForLine(std::string_view text, std::chrono::milliseconds timeout) {
    return WaitForCount(text, 1, timeout);
  }

  // Waits until `count` lines contain `text`; false on timeout or once the output has ended
  // short of them. Each line is looked at once, however long the output grows.
  bool WaitForCount(std::string_view text, int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::size_t scanned = 0;
    int found = 0;
    const auto reached = [&] {
      for (; scanned < lines_.size(); ++scanned) {
        found += lines_[scanned].find(text) != std::string::npos ? 1 : 0;
      }
      return found >= count;
    };
    return cv_.wait_for(lock, timeout, [&] { return reached() || eof_; }) && reached();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Find(std::string_view text) {
    std::lock_guard lock(mu_);
    return FindLocked(text);
  }
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or 128 + the signal that ended it; nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        exited_ = Clock::now();
        return exit_status_;
      }
      if (r < 0 || Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // How long the process ran; valid once WaitExit returned a status.
  Clock::duration RunTime() const { return exited_ - started_; }

 private:
  int FindLocked(std::string_view text) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  void ReadOutput() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard lock(mu_);
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> exit_status_;
  Clock::time_point started_;
  Clock::time_point exited_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
  std::thread reader_;
};

// Retries until the server answers at all (it binds on a thread of its own, after start).
inline std::optional<testing::RawResponse> FirstAnswer(
    int port, std::string_view method, std::string_view path,
    std::optional<std::string_view> body = std::nullopt) {
  for (int i = 0; i < 1000; ++i) {
    if (auto r = testing::HttpRequestTo(port, method, path, body)) return r;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

}  // namespace agg::blackbox
