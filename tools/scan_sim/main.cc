// scan-sim: publishes what scanner agents publish, for tests, benchmarks and the local run.
// Generates a seeded, repeatable scan (or replays recorded events) to a Kafka topic, over
// plaintext or TLS, shows a progress bar and exits non-zero if any message was not delivered.

#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "producer.h"
#include "progress.h"
#include "replay.h"
#include "scan_model.h"

namespace agg::scansim {
namespace {

// Exit statuses as the usage text promises: 2 for bad options, 1 for any failure at run time.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(usage: scan-sim [options]

Publishes a simulated scanner run to Kafka: per volume a "volumeSummary" of a full run, a
"status" "running", "fileInfo" chunks, a "status" "completed"; then one "statusUpdate" for the
run. The message key is the event type, the value its JSON payload. The same options and seed
always give the same events.

Kafka:
  --brokers LIST          bootstrap brokers (default 127.0.0.1:19092)
  --topic NAME            topic (default InsightsEvents)
  --partition N           partition to write to; -1 = by key (default 0)
  --partitions N          the topic has N partitions: each event goes to the partition of its
                          volume, (murmur2(volumeID) & 0x7fffffff) mod N, as Kafka partitions
                          a key; the "statusUpdate" to partition 0 (not with --partition)
  --tls                   use TLS; implied by --ca
  --ca FILE               CA certificate(s) to verify the broker with (PEM)
  --cert FILE             client certificate (PEM)
  --key FILE              client private key (PEM)
  --timeout SECONDS       bound on delivering each message and on the final flush (default 60)

Scan:
  --seed N                seed of the scan (default 1)
  --volumes N             volumes scanned (default 1)
  --files-per-volume N    file records per volume, directories included (default 1000)
  --chunk-size N          file records per "fileInfo" event (default 100)
  --delete-share F        share of records with action "Delete", 0..1 (default 0.05)
  --scanner-run-id N      scanner run identifier (default: derived from the seed)
  --run-id N              run number of the full run (default 1)
  --start-time SECONDS    scan start, seconds since the epoch (default 1735689600)
  --agent-name NAME       scanner agent name (default scan-agent-01)

Other:
  --replay FILE           send the events of a JSON-lines file instead of generating a scan;
                          each line {"key":"...","value":{...}} (or "value":"<raw payload>")
  --dump FILE             also write every generated event to FILE in that replay format
  --dry-run               generate (and --dump) only; contact no broker
  --quiet                 no progress bar and no rate line
  --help                  this text

Exit status: 0 when every event was acknowledged, 1 when any failed, 2 on bad options.
)";

// Everything one run needs; timeout_seconds is copied into kafka.delivery_timeout once parsing
// ends.
struct Options {
  ProducerOptions kafka;
  ScanOptions scan;
  std::string replay;
  std::string dump;
  bool dry_run = false;
  bool quiet = false;
  int timeout_seconds = 60;
};

// from_chars must consume the whole text: "12x" stops at the x and fails, and an empty string
// fails too. A value that overflows T gives result_out_of_range and fails, and from_chars itself
// accepts neither leading spaces nor a '+'.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// strtod must use the whole string and give a value in 0..1: "0.5" passes, while "1.5" and "0.5%"
// fail. A NaN fails as well, because both range comparisons are false for it. Unlike ParseNumber,
// leading white space is skipped.
bool ParseShare(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0 && out <= 1;
}

// Long-option ids start at 1000 so that none can collide with a short option character such as
// 'h'.
enum OptionId {
  kBrokers = 1000,
  kTopic,
  kPartition,
  kPartitions,
  kTls,
  kCa,
  kCert,
  kKey,
  kTimeout,
  kSeed,
  kVolumes,
  kFilesPerVolume,
  kChunkSize,
  kDeleteShare,
  kScannerRunId,
  kRunId,
  kStartTime,
  kAgentName,
  kReplay,
  kDump,
  kDryRun,
  kQuiet,
  kHelp,
};

// Parses argv into `o`. Returns an exit status when the program should stop (help, bad option).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  // getopt_long finds the end of this table by its final all-null entry.
  static const option kLong[] = {
      {"brokers", required_argument, nullptr, kBrokers},
      {"topic", required_argument, nullptr, kTopic},
      {"partition", required_argument, nullptr, kPartition},
      {"partitions", required_argument, nullptr, kPartitions},
      {"tls", no_argument, nullptr, kTls},
      {"ca", required_argument, nullptr, kCa},
      {"cert", required_argument, nullptr, kCert},
      {"key", required_argument, nullptr, kKey},
      {"timeout", required_argument, nullptr, kTimeout},
      {"seed", required_argument, nullptr, kSeed},
      {"volumes", required_argument, nullptr, kVolumes},
      {"files-per-volume", required_argument, nullptr, kFilesPerVolume},
      {"chunk-size", required_argument, nullptr, kChunkSize},
      {"delete-share", required_argument, nullptr, kDeleteShare},
      {"scanner-run-id", required_argument, nullptr, kScannerRunId},
      {"run-id", required_argument, nullptr, kRunId},
      {"start-time", required_argument, nullptr, kStartTime},
      {"agent-name", required_argument, nullptr, kAgentName},
      {"replay", required_argument, nullptr, kReplay},
      {"dump", required_argument, nullptr, kDump},
      {"dry-run", no_argument, nullptr, kDryRun},
      {"quiet", no_argument, nullptr, kQuiet},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  // Defaults are set before parsing, so --brokers and --topic simply overwrite them.
  o.kafka.brokers = "127.0.0.1:19092";
  o.kafka.topic = "InsightsEvents";

  // Prints the complaint and yields the usage status, so each case can return it directly.
  const auto bad = [](const char* name, const char* value) {
    std::fprintf(stderr, "scan-sim: bad value for --%s: '%s' (see --help)\n", name, value);
    return kExitUsage;
  };
  // Silences getopt's own messages; unknown options and missing arguments reach the default case,
  // which prints its own message.
  opterr = 0;
  // Records that --partition was given, since its value alone cannot show that.
  bool fixed_partition = false;
  int id;
  while ((id = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    const char* arg = optarg;
    switch (id) {
      case kBrokers:
        o.kafka.brokers = arg;
        break;
      case kTopic:
        o.kafka.topic = arg;
        break;
      case kPartition:
        // -1 is allowed and means partition by key; anything below it is refused.
        if (!ParseNumber(arg, o.kafka.partition) || o.kafka.partition < -1) {
          return bad("partition", arg);
        }
        fixed_partition = true;
        break;
      case kPartitions:
        if (!ParseNumber(arg, o.kafka.partitions) || o.kafka.partitions < 1) {
          return bad("partitions", arg);
        }
        break;
      case kTls:
        o.kafka.tls = true;
        break;
      case kCa:
        o.kafka.ca_file = arg;
        // Giving a CA turns TLS on, as --tls would.
        o.kafka.tls = true;
        break;
      case kCert:
        o.kafka.cert_file = arg;
        break;
      case kKey:
        o.kafka.key_file = arg;
        break;
      case kTimeout:
        if (!ParseNumber(arg, o.timeout_seconds) || o.timeout_seconds < 1) {
          return bad("timeout", arg);
        }
        break;
      case kSeed:
        if (!ParseNumber(arg, o.scan.seed)) return bad("seed", arg);
        break;
      case kVolumes:
        if (!ParseNumber(arg, o.scan.volumes) || o.scan.volumes < 1) return bad("volumes", arg);
        break;
      case kFilesPerVolume:
        if (!ParseNumber(arg, o.scan.files_per_volume) || o.scan.files_per_volume < 1) {
          return bad("files-per-volume", arg);
        }
        break;
      case kChunkSize:
        if (!ParseNumber(arg, o.scan.chunk_size) || o.scan.chunk_size < 1) {
          return bad("chunk-size", arg);
        }
        break;
      case kDeleteShare:
        if (!ParseShare(arg, o.scan.delete_share)) return bad("delete-share", arg);
        break;
      case kScannerRunId:
        // Zero is refused for the scanner run id.
        if (!ParseNumber(arg, o.scan.scanner_run_id) || o.scan.scanner_run_id == 0) {
          return bad("scanner-run-id", arg);
        }
        break;
      case kRunId:
        if (!ParseNumber(arg, o.scan.run_id)) return bad("run-id", arg);
        break;
      case kStartTime:
        if (!ParseNumber(arg, o.scan.start_time)) return bad("start-time", arg);
        break;
      case kAgentName:
        o.scan.agent_name = arg;
        break;
      case kReplay:
        o.replay = arg;
        break;
      case kDump:
        o.dump = arg;
        break;
      case kDryRun:
        o.dry_run = true;
        break;
      case kQuiet:
        o.quiet = true;
        break;
      // --help or -h prints the usage and ends with status 0 before any later option is checked.
      case kHelp:
      case 'h':
        std::fputs(kUsage, stdout);
        return kExitOk;
      default:
        std::fprintf(stderr, "scan-sim: unknown or incomplete option '%s' (see --help)\n",
                     argv[optind - 1]);
        return kExitUsage;
    }
  }
  // Positional arguments are not taken; the first one left after option parsing is reported.
  if (optind < argc) {
    std::fprintf(stderr, "scan-sim: unexpected argument '%s' (see --help)\n", argv[optind]);
    return kExitUsage;
  }
  // These checks across options run after the loop, so the order of options on the command line
  // does not matter.
  if (!o.replay.empty() && (o.dry_run || !o.dump.empty())) {
    std::fprintf(stderr,
                 "scan-sim: --replay sends recorded events; --dump and --dry-run "
                 "apply to generated scans only\n");
    return kExitUsage;
  }
  if (fixed_partition && o.kafka.partitions > 0) {
    std::fprintf(stderr,
                 "scan-sim: --partition sends everything to one partition, --partitions spreads "
                 "the events by volume: give one of them\n");
    return kExitUsage;
  }
  // A certificate without its key, or a key without its certificate, is refused.
  if (o.kafka.cert_file.empty() != o.kafka.key_file.empty()) {
    std::fprintf(stderr, "scan-sim: --cert and --key go together\n");
    return kExitUsage;
  }
  // Set after the loop so that the last --timeout given wins.
  o.kafka.delivery_timeout = std::chrono::seconds(o.timeout_seconds);
  return std::nullopt;
}

int Run(const Options& o) {
  // Stays null for a dry run; every later step takes a null producer to mean that no broker is
  // contacted.
  std::unique_ptr<Producer> producer;
  if (!o.dry_run) {
    auto created = Producer::Create(o.kafka);
    if (!created) {
      std::fprintf(stderr, "scan-sim: %s\n", created.error().String().c_str());
      return kExitFailed;
    }
    producer = std::move(created).value();
  }

  // The dump file is opened and truncated before anything is sent, so an unwritable path fails the
  // run before it begins.
  std::ofstream dump;
  if (!o.dump.empty()) {
    dump.open(o.dump, std::ios::trunc);
    if (!dump) {
      std::fprintf(stderr, "scan-sim: cannot write %s\n", o.dump.c_str());
      return kExitFailed;
    }
  }

  // Counted in advance so the progress bar has its total; a replay file is therefore read twice,
  // once here and once to send. A file that cannot be counted ends the run with the usage status.
  uint64_t total = 0;
  if (o.replay.empty()) {
    total = CountScan(o.scan).events;
  } else {
    auto counted = CountRecordedEvents(o.replay);
    if (!counted) {
      std::fprintf(stderr, "scan-sim: %s\n", counted.error().String().c_str());
      return kExitUsage;
    }
    total = *counted;
  }

  // The bar is drawn only when the run is not quiet and stderr is a terminal.
  Progress progress(total, !o.quiet && isatty(STDERR_FILENO) == 1);
  uint64_t events = 0, file_records = 0, bytes = 0;
  std::string send_error;

  // Sends one event; false stops the scan or replay.
  const auto send = [&](std::string_view key, const std::string& value, uint64_t records,
                        const std::optional<std::string>& volume_id) {
    // The event is dumped and counted before it is sent, so the dump and the totals include an
    // event whose send then failed.
    if (dump.is_open()) {
      // The payload is already JSON: embed it as it is.
      dump << R"({"key":")" << key << R"(","value":)" << value << "}\n";
    }
    ++events;
    file_records += records;
    bytes += key.size() + value.size();
    // In a dry run, progress counts generated events.
    if (producer == nullptr) {
      progress.Update(events);
      return true;
    }
    std::optional<std::string_view> volume;
    if (volume_id) volume = *volume_id;
    // A refused send records its error and returns false, which stops generation or replay at this
    // event.
    if (auto r = producer->Send(key, value, volume); !r) {
      send_error = r.error().String();
      return false;
    }
    // Once a producer exists, progress follows what delivered() reports rather than the number of
    // events queued.
    producer->Poll();
    progress.Update(producer->delivered());
    return true;
  };

  bool completed;
  if (o.replay.empty()) {
    completed = GenerateScan(
        o.scan, [&](Event&& ev) { return send(ev.key, ev.value, ev.file_records, ev.volume_id); });
  } else {
    auto read = ReadRecordedEvents(o.replay, [&](RecordedEvent&& ev) {
      return send(ev.key, ev.value, ev.file_records, ev.volume_id);
    });
    completed = read.has_value();
    // A send error is kept in preference to the read's own error, because the read stopped only
    // when send returned false.
    if (!read && send_error.empty()) send_error = read.error().String();
  }

  // Closing before the status is decided catches buffered writes that fail only at close.
  if (dump.is_open()) {
    dump.close();
    if (!dump) {
      std::fprintf(stderr, "scan-sim: writing %s failed\n", o.dump.c_str());
      return kExitFailed;
    }
  }

  int status = kExitOk;
  if (!completed) {
    std::fprintf(stderr, "\nscan-sim: %s\n", send_error.c_str());
    status = kExitFailed;
  }
  // With the default 60 s timeout, the final flush is bounded at 65 s.
  if (producer != nullptr) {
    // Bounded: whatever is still queued either arrives or times out within this.
    if (auto r = producer->Flush(o.kafka.delivery_timeout + std::chrono::seconds(5)); !r) {
      std::fprintf(stderr, "\nscan-sim: delivery failed: %s\n", r.error().String().c_str());
      status = kExitFailed;
    }
  }
  if (!o.quiet) {
    // "generated" for a dry run, "sent" when everything succeeded, "tried" after any failure.
    const char* verb = producer == nullptr ? "generated" : status == kExitOk ? "sent" : "tried";
    progress.Finish(verb, events, file_records, bytes);
  }
  return status;
}

}  // namespace
}  // namespace agg::scansim

int main(int argc, char** argv) {
  agg::scansim::Options options;
  // A parsed exit status ends the program here; only nullopt goes on to Run.
  if (auto stop = agg::scansim::ParseOptions(argc, argv, options)) return *stop;
  return agg::scansim::Run(options);
}
