/*
 * Routes SIGINT, SIGTERM and SIGHUP, which must already be blocked, through a signalfd that one
 * background thread reads. The termination signals are offered to the signal queue without waiting
 * and also raise the process stop request; SIGHUP is only logged. Start builds the descriptors and
 * then the thread inside an Impl that the SignalReader owns. The destructor wakes the thread
 * through an eventfd and joins it while both descriptors are still open. The two mask helpers
 * change the calling thread's mask: blocking covers all three signals, while unblocking covers
 * only the two termination signals.
 */
#include "service/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "clog/clog.h"
#include "common/stop.h"
#include "ctserr/error.h"

namespace agg::service {
namespace {

// Sole owner of one descriptor, where -1 means none is held. A move hands the descriptor over and
// leaves -1 in the source, so it is closed only once, by reset or by the destructor of its last
// holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would reset first and close the very descriptor it is about
    // to take back.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Built from an empty set. readSignals adds SIGHUP to it, and UnblockTerminationSignals uses it
// alone, which is why SIGHUP stays blocked after the fallback.
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The signals the reader takes: the termination signals and SIGHUP.
sigset_t readSignals() {
  sigset_t set = terminationSignals();
  sigaddset(&set, SIGHUP);
  return set;
}

// Formats an errno-style code as the call's name plus the generic category's message, for example
// "signalfd: " followed by the text for the code.
Err systemError(std::string_view what, int err) {
  return Err::Plain(std::string(what) + ": " +
                    std::error_code(err, std::generic_category()).message());
}

Result<void> changeMask(int how, const sigset_t& set) {
  // pthread_sigmask reports its error as the result, not through errno.
  if (int rc = ::pthread_sigmask(how, &set, nullptr); rc != 0) {
    return systemError("pthread_sigmask", rc);
  }
  return Ok();
}

}  // namespace

Result<void> BlockTerminationSignals() { return changeMask(SIG_BLOCK, readSignals()); }

Result<void> UnblockTerminationSignals() { return changeMask(SIG_UNBLOCK, terminationSignals()); }

struct SignalReader::Impl {
  SignalQueue* queue = nullptr;
  UniqueFd signal_fd;
  // Written once to wake the thread for its stop.
  UniqueFd wake_fd;
  // Declared last: joined before the descriptors it polls are closed.
  std::jthread thread;

  void Read() {
    // Slot 0 is the signalfd and slot 1 the wake eventfd; a timeout of -1 makes poll wait
    // indefinitely.
    pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        // The CPU profiler's SIGPROF interrupts the wait; nothing else is expected.
        if (errno == EINTR) continue;
        // Any poll failure other than EINTR ends the thread, and no later signal is read.
        return;
      }
      // The wake descriptor is checked first, so a stop request wins over a signal that became
      // readable at the same moment.
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      signalfd_siginfo info{};
      const ssize_t n = ::read(signal_fd.get(), &info, sizeof(info));
      // A read that does not return one whole signalfd_siginfo record is skipped, and the loop
      // polls again.
      if (n != static_cast<ssize_t>(sizeof(info))) continue;
      if (info.ssi_signo == SIGHUP) {
        clog::LogFields{"AGGREGATOR", "SIGNAL"}.Infof(
            "Received SIGHUP from pid %d, ignored: nothing is re-read on demand (certificates "
            "are read for every connection, the log level follows the store)",
            static_cast<int>(info.ssi_pid));
        continue;
      }
      // Never waits: with a signal already queued, this one is dropped.
      (void)queue->TrySend(static_cast<int>(info.ssi_signo));
      // Start-up waits that only pace retries end early; the queue serves the watchdog.
      RequestStop();
    }
  }
};

SignalReader::SignalReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalReader::~SignalReader() {
  // A thread that is not joinable has nothing to wake or join.
  if (!impl_->thread.joinable()) return;
  const std::uint64_t one = 1;
  // Writing 1 makes the eventfd readable, which ends Read; the write is retried only when a signal
  // interrupts it.
  while (::write(impl_->wake_fd.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
}

Result<std::unique_ptr<SignalReader>> SignalReader::Start(SignalQueue& queue) {
  auto impl = std::make_unique<Impl>();
  impl->queue = &queue;
  const sigset_t set = readSignals();
  // signalfd with -1 creates a new descriptor. Only signals that are blocked stay pending for it
  // to read, hence the precondition on the mask.
  impl->signal_fd = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!impl->signal_fd.valid()) return systemError("signalfd", errno);
  impl->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake_fd.valid()) return systemError("eventfd", errno);
  try {
    // The thread captures a raw pointer. Impl lives on the heap, so its address survives the move
    // into SignalReader, and the destructor joins the thread before Impl is freed.
    Impl* raw = impl.get();
    impl->thread = std::jthread([raw] { raw->Read(); });
  } catch (const std::system_error& e) {
    return Err::Plain(std::string("cannot start the signal reader: ") + e.what());
  }
  return std::unique_ptr<SignalReader>(new SignalReader(std::move(impl)));
}

}  // namespace agg::service
