/*
 * Implements the retry pauses and failure count of the aggregator. PauseBeforeRetry hands the
 * pause to the `pause` hook when set, or else sleeps a jittered pause on stopCv. StopRetries sets
 * stopping_ and wakes every sleeper, so their pauses end early. FailureBegan and FailureEnded keep
 * a count under stopMu and call on_failures_over once it is back at zero.
 */
#include "aggregation/aggregator.h"

#include <algorithm>
#include <random>

#include "aggregation/recounter.h"

namespace agg::aggregation {
namespace {

// How often a pause looks at its give-up condition (a closed consumer).
constexpr auto kGiveUpCheck = std::chrono::milliseconds(250);

// A factor in [0.5, 1): a 400 ms pause becomes a wait of 200 to under 400 ms.
double Jitter() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_real_distribution<double>(0.5, 1.0)(gen);
}

}  // namespace

// Out of line, where the recounter's type is complete.
Aggregator::Aggregator(es::ElasticSearch& es_client) : client(es_client) {}

Aggregator::~Aggregator() { recounter.reset(); }

bool Aggregator::PauseBeforeRetry(int attempt, const std::function<bool()>& give_up) {
  using std::chrono::milliseconds;
  milliseconds wait = retry.Pause(attempt);
  // The hook gets the pause before its random part, and the stop flag is checked only once here.
  if (pause) return !stopping() && pause(wait, give_up);
  wait = milliseconds(static_cast<milliseconds::rep>(static_cast<double>(wait.count()) * Jitter()));

  const auto until = std::chrono::steady_clock::now() + wait;
  MutexLock lock(stopMu);
  for (;;) {
    if (stopping_) return false;
    if (give_up && give_up()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // Each wait is capped at kGiveUpCheck so that give_up is polled; StopRetries' NotifyAll ends
    // it at once.
    stopCv.WaitFor(stopMu,
                   std::min<std::chrono::steady_clock::duration>(until - now, kGiveUpCheck));
  }
}

void Aggregator::StopRetries() {
  {
    MutexLock lock(stopMu);
    stopping_ = true;
  }
  stopCv.NotifyAll();
}

void Aggregator::FailureBegan() {
  MutexLock lock(stopMu);
  ++failing_;
}

void Aggregator::FailureEnded() {
  {
    MutexLock lock(stopMu);
    if (failing_ > 0 && --failing_ > 0) return;
  }
  // Called after stopMu is released, so the callback never runs under an aggregator lock.
  if (on_failures_over) on_failures_over();
}

bool Aggregator::stopping() const {
  MutexLock lock(stopMu);
  return stopping_;
}

}  // namespace agg::aggregation
