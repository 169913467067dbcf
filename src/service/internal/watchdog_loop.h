#pragma once

// The watchdog's loop with its collaborators passed in: the wait, the Elasticsearch probe, the
// index creation and the making of consumers. The service runs it with the real ones
// (watchdog.cc); tests drive it with doubles, so every state and transition can be reached
// without servers. `C` is the consumer type: anything with
//   Result<void> Handle(mq::Handler);   Result<void> Close();

#include <atomic>
#include <functional>
#include <memory>

#include "clog/clog.h"
#include "ctserr/result.h"
#include "mq/consumer.h"
#include "service/watchdog.h"

namespace agg::service::internal {

template <typename C>
struct WatchdogHooks {
  // Waits for the next tick or a signal (Ticker::Wait in the service).
  std::function<Wake()> wait;
  // Whether an Elasticsearch host answers (SetESURIHost on ESClient).
  std::function<Result<void>()> probe;
  // Creates the three indices where missing.
  std::function<Result<void>()> create_indices;
  // Makes a consumer, not yet consuming.
  std::function<Result<std::shared_ptr<C>>()> new_consumer;
  // The message handler every new consumer is started with.
  mq::Handler handler;
  // Told when consumption is switched on (true) or off (false); may be empty.
  std::function<void(bool)> on_switch;
  // Told before each step, so that a heartbeat can bound it (notify.h); may be empty. The
  // making of a consumer counts as one step with the start of its message loop.
  std::function<void(WatchdogStep)> before;
};

inline constexpr const char* kGoingDown =
    "QUELTA-Aggregator:Error while consuming the Message Queue data: %s\nAggregator: Going down";

// The loop of startOrStopKafka; `consumer` is the context's AggConsumer slot, written before the
// new consumer's loop starts (its handler reads the slot to learn which consumer delivered each
// message) and never cleared.
template <typename C>
Result<void> RunWatchdog(std::atomic<std::shared_ptr<C>>& consumer, const WatchdogHooks<C>& hooks) {
  const clog::LogFields read_log{"AGGREGATOR", "READ"};
  const clog::LogFields init_log{"AGGREGATOR", "INIT"};
  const clog::LogFields index_log{"ELASTICSEARCH", "INIT"};

  bool consumption_off = true;
  bool indices_created = false;
  const auto turn_off = [&] {
    // A consumer closed here is never used again; its Close result changes nothing for us.
    if (std::shared_ptr<C> current = consumer.load(); current) (void)current->Close();
    read_log.Debugf("Turning off kafka");
    if (hooks.on_switch) hooks.on_switch(false);
  };

  const auto before = [&](WatchdogStep step) {
    if (hooks.before) hooks.before(step);
  };

  for (;;) {
    before(WatchdogStep::kWait);
    if (hooks.wait() == Wake::kSignal) {
      if (!consumption_off) turn_off();
      read_log.Debugf("Exiting from kafka routine");
      return Ok();
    }

    before(WatchdogStep::kProbe);
    if (Result<void> probe = hooks.probe(); !probe) {
      read_log.Errorf("Elastic search is down! : %s", probe.error());
      if (!consumption_off) turn_off();
      consumption_off = true;
      continue;
    }

    if (!indices_created) {
      before(WatchdogStep::kCreateIndices);
      if (Result<void> created = hooks.create_indices(); !created) {
        index_log.Errorf("Error while creating Elastic search indices %v", created.error());
        return created.error();
      }
    }

    if (consumption_off) {
      read_log.Debugf("Elastic search is up, Turning on kafka");
      before(WatchdogStep::kNewConsumer);
      Result<std::shared_ptr<C>> made = hooks.new_consumer();
      if (!made) {
        init_log.Errorf(kGoingDown, made.error());
        return made.error();
      }
      consumer.store(*made);
      if (Result<void> started = (*made)->Handle(hooks.handler); !started) {
        // The consumer stays in the slot; the service is going down and releases it then.
        init_log.Errorf(kGoingDown, started.error());
        return started.error();
      }
      if (hooks.on_switch) hooks.on_switch(true);
    }
    indices_created = true;
    consumption_off = false;
  }
}

}  // namespace agg::service::internal
