/*
 * Sends sd_notify messages and runs the pinger thread that forwards WATCHDOG=1 only while the
 * heartbeat's deadline holds. The heartbeat is a single atomic steady-clock count: the watchdog
 * loop writes it with Beat or Release and the pinger reads it with Alive, so neither thread takes
 * a lock for it. The pinger's thread, its state and its stop flag live in Impl, which Start builds
 * and the destructor stops and joins.
 */
#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "clog/clog.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/error.h"

namespace agg::service {

void Heartbeat::Beat(std::chrono::milliseconds within, Clock::time_point now) {
  // The deadline is kept as a raw tick count so that it fits one atomic; the release store pairs
  // with the acquire load in Alive.
  deadline_.store((now + within).time_since_epoch().count(), std::memory_order_release);
}

void Heartbeat::Release() {
  // This is the largest time point, so no real now can pass it and Alive stays true.
  deadline_.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_release);
}

bool Heartbeat::Alive(Clock::time_point now) const {
  return now.time_since_epoch().count() <= deadline_.load(std::memory_order_acquire);
}

SystemdNotifier SystemdNotifier::FromEnvironment() {
  SystemdNotifier n;
  std::uint64_t usec = 0;
  // Positive only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, names this process.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    n.watchdog_ = std::chrono::microseconds(usec);
  }
  return n;
}

Result<void> SystemdNotifier::Send(std::string_view state) const {
  const std::string message(state);
  // Zero without NOTIFY_SOCKET: not under systemd, nothing to tell.
  if (const int rc = sd_notify(0, message.c_str()); rc < 0) {
    return Err::Plain("sd_notify " + message + ": " +
                      std::error_code(-rc, std::generic_category()).message());
  }
  return Ok();
}

std::chrono::milliseconds PingInterval(std::chrono::microseconds watchdog) {
  // A quarter of the time-out in whole milliseconds: 60 s gives 15000 ms, and 2000 µs gives 0 ms,
  // which the floor lifts to 1 ms so the wait below never has a zero interval.
  const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 4);
  return std::max(quarter, std::chrono::milliseconds(1));
}

struct WatchdogPinger::Impl {
  const Heartbeat* heartbeat = nullptr;
  std::chrono::milliseconds interval{0};
  std::function<Result<void>()> ping;

  Mutex mu;
  CondVar cv;
  bool stopping GUARDED_BY(mu) = false;
  // Declared last: joined before the state it reads goes away.
  std::jthread thread;

  void Run() {
    const clog::LogFields log{"AGGREGATOR", "WATCHDOG"};
    bool alive = true;
    // Both flags only drive logging: alive makes each change between pinging and not pinging
    // logged once.
    bool ping_failure_reported = false;
    for (;;) {
      if (heartbeat->Alive()) {
        if (!alive) log.Infof("The watchdog loop is back: pinging systemd again");
        alive = true;
        // One report is enough: a socket that refuses once refuses every ping.
        if (Result<void> sent = ping(); !sent && !ping_failure_reported) {
          log.Warnf("Unable to ping the systemd watchdog: %v", sent.error());
          ping_failure_reported = true;
        }
      } else if (alive) {
        log.Errorf(
            "The watchdog loop has overrun its step's time limit: no more pings to systemd, which "
            "restarts the service when its watchdog time-out passes");
        alive = false;
      }
      // Waits one interval after each check; the wait ends at once, and Run returns, when the
      // destructor sets stopping.
      MutexLock lock(mu);
      if (cv.WaitFor(mu, interval, [&]() REQUIRES(mu) { return stopping; })) return;
    }
  }
};

WatchdogPinger::WatchdogPinger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WatchdogPinger::~WatchdogPinger() {
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.NotifyAll();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<WatchdogPinger>> WatchdogPinger::Start(const Heartbeat& heartbeat,
                                                              std::chrono::milliseconds interval,
                                                              std::function<Result<void>()> ping) {
  auto impl = std::make_unique<Impl>();
  impl->heartbeat = &heartbeat;
  impl->interval = interval;
  impl->ping = std::move(ping);
  try {
    Impl* raw = impl.get();
    // The thread keeps a raw pointer, because the Impl object stays at the same address when the
    // unique_ptr moves into the pinger.
    impl->thread = std::jthread([raw] { raw->Run(); });
  } catch (const std::system_error& e) {
    return Err::Plain(std::string("cannot start the watchdog pinger: ") + e.what());
  }
  return std::unique_ptr<WatchdogPinger>(new WatchdogPinger(std::move(impl)));
}

}  // namespace agg::service
