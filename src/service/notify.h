#pragma once

// Telling systemd how the service is doing (sd_notify(3)), for packaging/aggregator.service's
// Type=notify with its watchdog:
//   READY=1     once the service is up (lifecycle.cc says which point that is);
//   STOPPING=1  when the orderly stop begins;
//   WATCHDOG=1  from a pinger thread, every quarter of WATCHDOG_USEC (systemd wants one within
//               every WATCHDOG_USEC), but only while the service's watchdog loop keeps its
//               heartbeat's promise (below).
// Not under systemd (no NOTIFY_SOCKET), or with a watchdog meant for another process
// (WATCHDOG_PID), the matching calls do nothing.
//
// The heartbeat: before each step the watchdog loop says how long that step may take at most
// (a wait for the next tick, a probe of the search store, the index creation, the making of a
// consumer: each bounded by the clients' own time-outs, see watchdog.cc). The pinger pings only
// until that bound has passed. A loop that hangs therefore stops the pings at the end of its
// step's bound, and systemd kills and restarts the service one WATCHDOG_USEC later; a loop that
// is merely slow (a request taking its whole time-out) stays within its bound and pings on.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ctserr/result.h"

namespace agg::service {

// The watchdog loop's promise to be heard from again. Safe to use from any thread.
class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // Alive now, and the next beat comes within `within`.
  void Beat(std::chrono::milliseconds within, Clock::time_point now = Clock::now());
  // Alive for good from now on: the orderly stop is bounded by the supervisor's own stop
  // time-out (TimeoutStopSec), not by this.
  void Release();
  // Whether the last promise still holds at `now`. Holds until the first beat.
  bool Alive(Clock::time_point now = Clock::now()) const;

 private:
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
};

// The service's side of the notification socket, read from the environment once.
class SystemdNotifier {
 public:
  // Reads WATCHDOG_USEC and WATCHDOG_PID through libsystemd, which also reads NOTIFY_SOCKET
  // at every Send. None of them is an operator's setting: systemd sets them.
  static SystemdNotifier FromEnvironment();

  // The watchdog time-out systemd asked for this process; nullopt without one.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

  // Sends one notification ("READY=1" ...). Fails when the socket refuses it; does nothing and
  // succeeds without NOTIFY_SOCKET.
  Result<void> Send(std::string_view state) const;

 private:
  std::optional<std::chrono::microseconds> watchdog_;
};

// The interval between two pings for a watchdog time-out: a quarter of it, so that one late or
// lost ping never trips the watchdog (sd_watchdog_enabled(3) asks for less than half).
std::chrono::milliseconds PingInterval(std::chrono::microseconds watchdog);

// A thread that calls `ping` every `interval` while `heartbeat` is alive. When the heartbeat's
// promise has passed it logs an error once and pings no more (until the loop beats again).
class WatchdogPinger {
 public:
  // Starts the thread; the first ping goes at once. Fails when no thread can be started.
  // REQUIRES: `heartbeat` outlives the pinger.
  static Result<std::unique_ptr<WatchdogPinger>> Start(const Heartbeat& heartbeat,
                                                       std::chrono::milliseconds interval,
                                                       std::function<Result<void>()> ping);
  // Stops and joins the thread.
  ~WatchdogPinger();

  WatchdogPinger(const WatchdogPinger&) = delete;
  WatchdogPinger& operator=(const WatchdogPinger&) = delete;

 private:
  struct Impl;
  explicit WatchdogPinger(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace agg::service
