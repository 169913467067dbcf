#pragma once

// A deterministic model of one scanner run over a number of volumes, written as the events a
// scanner agent publishes to the insights topic.
//
// For each volume, in order: one "volumeSummary" of a full run, a "status" with status
// "running", the file records in "fileInfo" chunks, a "status" with status "completed". After
// the last volume: one "statusUpdate" for the whole run. The same options (seed included) always
// give byte-identical events. Nothing here is shared between threads; each call is independent.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace agg::scansim {

// Message keys: the event type, as the scanners send it.
inline constexpr std::string_view kKeyVolumeSummary = "volumeSummary";
inline constexpr std::string_view kKeyFileInfo = "fileInfo";
inline constexpr std::string_view kKeyStatus = "status";
inline constexpr std::string_view kKeyStatusUpdate = "statusUpdate";

struct ScanOptions {
  uint64_t seed = 1;
  int volumes = 1;
  // File records per volume, directories included (the volume's root directory is one).
  int files_per_volume = 1000;
  // File records per "fileInfo" event.
  int chunk_size = 100;
  // Share of file records reported with the action "Delete" (0 to 1); the rest are "Create".
  double delete_share = 0.05;
  // The scanner run identifier shared by every event of the run; 0 derives one from the seed.
  uint32_t scanner_run_id = 0;
  // The run number of the full run.
  uint32_t run_id = 1;
  // When the scan of the first volume starts, in seconds since the epoch. Fixed by default so
  // that a seed alone fixes every byte.
  int64_t start_time = 1735689600;
  std::string agent_name = "scan-agent-01";
};

struct Event {
  std::string_view key;       // one of the kKey... constants
  std::string value;          // the JSON payload
  uint64_t file_records = 0;  // records in a "fileInfo" payload
  // The payload's volumeID, which chooses the event's partition (see VolumePartition in
  // producer.h); none for the "statusUpdate", which names no volume.
  std::optional<std::string> volume_id;
};

// What GenerateScan produces for `options`, without producing it.
struct ScanTotals {
  uint64_t events = 0;
  uint64_t file_records = 0;
};
ScanTotals CountScan(const ScanOptions& options);

// The scanner run identifier GenerateScan uses for `options`.
uint32_t EffectiveScannerRunId(const ScanOptions& options);

// Generates the scan and hands each event to `sink`, in publishing order. Stops as soon as the
// sink returns false and then returns false; returns true once every event was handed over.
// REQUIRES: volumes >= 0, files_per_volume >= 1, chunk_size >= 1, 0 <= delete_share <= 1.
bool GenerateScan(const ScanOptions& options, const std::function<bool(Event&&)>& sink);

}  // namespace agg::scansim
