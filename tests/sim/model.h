#pragma once

// A model of what the aggregation must leave in its three indices after a stream of events,
// worked out event by event in topic order, apart from the service's handlers: only the
// documented decoders and encoders of aggregation/documents.h are shared, so that field forms
// match.
//
// The rules: a volume summary is merged into the document of its volume and scanner run; a
// file record with action "Create" creates its document (an existing one is kept), any other
// record is merged into its document (created when missing); records without a file ID are
// skipped; a status is merged into its document and, when "completed", schedules a recount of
// its volume and scanner run; a file chunk with records schedules a recount of its volume and
// of the scanner run of its first record; a status update closes the running and queued status
// documents of its agent and scanner run. A recount writes the files, used size and names of the
// volume's latest full run into the summary of its scanner run, and fails (changing nothing)
// while the volume has no full-run summary.
//
// Recounts run some time after the event that schedules them, so a recounted summary has a set
// of acceptable final documents: one for the recount running after each state of the indices
// from its last scheduling event to the end of the stream (later summary events merged on top).
// The latest full run is chosen from the summaries the summary events wrote, which is exact as
// long as file records and statuses carry the runid of their scanner run's summary (the
// generator keeps to that).
//
// Events that are to be dead-lettered are not given to the model. Plain value; not thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sim/json_util.h"

namespace agg::sim {

class FakeStore;

// One consumed event.
struct Event {
  std::string key;
  std::string value;
  std::int64_t offset = 0;
};

// What one summary document may be at the end.
struct SummaryExpectation {
  // Canonical documents; nullopt: the document may be absent.
  std::set<std::optional<std::string>> acceptable;
  bool recounted = false;
  // False for a recounted document that is not its volume's last: the volume's later chunks
  // (of other runs) may be written while its recount counts, partly, and in the order their
  // lanes let them run, so its counts are some state in between that no prefix of the stream
  // names. Its other members must still match an acceptable outcome, and its counts must not
  // be the scanner's own (the recount must have run).
  bool counts_exact = true;
  // The scanner's own files and usedSize members in the summary, when it has them.
  std::optional<std::pair<std::string, std::string>> scanner_counts;
};

// The final documents of the three indices, by id.
struct Expectation {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> statuses;
  std::map<std::string, SummaryExpectation> summaries;
};

class Model {
 public:
  // Applies one event after all earlier ones. Events that the service skips (an unknown key,
  // a payload that does not decode) change nothing.
  void Apply(const Event& event);

  Expectation Expected() const;

  // Leaves out, from the following file chunks, records whose file ID is longer than the
  // store takes (512 bytes): for a service that writes the rest of such a chunk.
  void SkipOverlongFileIDs(bool skip) { skip_overlong_ids_ = skip; }

 private:
  struct Pending {
    std::string volume;  // prefixed
    std::uint32_t scanner_run = 0;
    std::uint32_t run_id = 0;
    std::set<std::optional<Members>> candidates;
    std::uint64_t scheduled = 0;  // the order of its last scheduling event
  };
  // What a file document adds to its volume's counts, when it counts at all.
  struct Contribution {
    std::string volume;                        // its volid member (JSON text)
    std::optional<std::string> last_full_run;  // its lastfullrunid member, if any
    std::int64_t size = 0;
  };
  // File count and size sum of a volume, by the lastfullrunid of its files (none: missing).
  struct VolumeStats {
    std::map<std::optional<std::string>, std::pair<std::uint64_t, std::int64_t>> by_run;
  };
  static std::optional<Contribution> ContributionOf(const Members& doc);
  // Writes a file document, keeping the volumes' counts, and notes the state after it: a
  // bulk request is applied record by record, and a recount may count between two of them.
  void WriteFile(const std::string& id, const std::string& encoded, bool create_only);
  void Count(const std::optional<Contribution>& c, int sign);
  // One more acceptable outcome for each recount pending on `volume` (JSON text, quoted).
  void NoteState(const std::string& quoted_volume);

  bool ApplyVolumeSummary(std::string_view payload);
  bool ApplyFileInfo(std::string_view payload);
  bool ApplyStatus(std::string_view payload);
  bool ApplyStatusUpdate(std::string_view payload);
  void Schedule(const std::string& doc_id, std::string volume, std::uint32_t scanner_run,
                std::uint32_t run_id);
  // The members a recount of `pending` would write now; nullopt when it would fail.
  std::optional<Members> RecountNow(const Pending& pending) const;

  std::map<std::string, Members> files_;
  std::map<std::string, Members> statuses_;
  // As written by the summary events alone.
  std::map<std::string, Members> summaries_;
  std::map<std::string, Pending> pending_;
  // By volid member as stored (JSON text): the counts a recount reads, and the documents of the
  // recounts pending on the volume.
  std::map<std::string, VolumeStats> stats_;
  std::map<std::string, std::set<std::string>> pending_by_volume_;
  std::uint64_t schedules_ = 0;
  bool skip_overlong_ids_ = false;
};

// The documents of the three indices as the store holds them (canonical JSON by id).
struct StoreDocuments {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> statuses;
  std::map<std::string, std::string> summaries;
};
StoreDocuments DocumentsOf(const FakeStore& store);

// The first difference between the store's documents and the model, in words; nullopt when
// they agree: file and status documents exactly, summaries by membership in their acceptable
// set.
std::optional<std::string> Compare(const StoreDocuments& actual, const Expectation& expected);

}  // namespace agg::sim
