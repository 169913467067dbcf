#pragma once

// Reads recorded events back for replay: a JSON-lines file, one event per line, as
//   {"key":"fileInfo","value":{...}}
// The value may be a JSON object (written back compactly; integers keep every digit) or a JSON
// string (sent byte for byte, for payloads that must stay exactly as recorded, malformed ones
// included). Blank lines are skipped. Reads the file from disk; no other side effects.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ctserr/result.h"

namespace agg::scansim {

struct RecordedEvent {
  std::string key;
  std::string value;
  uint64_t file_records = 0;  // records of a "fileInfo" value, for the rate shown
  // The value's top-level "volumeID" when it is a string (also inside a raw payload that reads
  // as a JSON object), which chooses the event's partition; none otherwise.
  std::optional<std::string> volume_id;
};

// The number of events in `path` (non-blank lines), or the error opening it.
Result<uint64_t> CountRecordedEvents(const std::string& path);

// Hands each event of `path` to `sink`, in file order. Fails on a line that is not such an
// event (naming the line number) or when the sink returns false; events before it were sent.
Result<void> ReadRecordedEvents(const std::string& path,
                                const std::function<bool(RecordedEvent&&)>& sink);

}  // namespace agg::scansim
