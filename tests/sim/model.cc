/*
 * Replays the event stream into three maps of documents, each held as Members (member name to
 * canonical JSON text), so that merging a payload is just assigning its members. File writes keep
 * per-volume counts in stats_, bucketed by lastfullrunid, through ContributionOf and Count. File
 * chunks and completed statuses call Schedule to register a Pending recount under its summary id.
 * After each later change, NoteState adds RecountNow's outcome, merged over the current summary,
 * as one more candidate for every recount pending on the volume. Expected turns all of this into
 * canonical text, and Compare checks the store's documents against it.
 */
#include "sim/model.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "aggregation/documents.h"
#include "sim/fake_store.h"

namespace agg::sim {
namespace {

namespace ag = agg::aggregation;

// Status members are stored as JSON text, so these are quoted and compared with the stored text as
// it stands.
constexpr std::string_view kRunning = "\"running\"";
constexpr std::string_view kQueued = "\"queued\"";
// Used only when skip_overlong_ids_ is set: a record whose FileID exceeds this many bytes is left
// out of the chunk.
constexpr std::size_t kMaxFileIDBytes = 512;

// Merges the members of the JSON object `doc` (an encoder's output) into `target`.
void MergeEncoded(Members& target, const std::string& doc) {
  std::optional<Members> members = MembersOf(doc);
  if (!members) return;  // the encoders always write an object
  // Members the document lacks keep their old values. This is the upsert rule: only the given
  // members are replaced.
  for (auto& [name, value] : *members) target[name] = std::move(value);
}

// Returns base with every member of partial assigned over it, and a nullopt base counts as an
// absent document. Example: base {a:1,b:2} with partial {b:3} gives {a:1,b:3}; a nullopt base
// gives just {b:3}.
Members Merged(std::optional<Members> base, const Members& partial) {
  Members out = base ? std::move(*base) : Members{};
  for (const auto& [name, value] : partial) out[name] = value;
  return out;
}

// The pointer points into the map and stays valid only until that member is erased or the map is
// reassigned.
const std::string* Find(const Members& m, const std::string& name) {
  const auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// A member holding an integer, read back; nullopt when missing or not an integer.
std::optional<std::int64_t> IntOf(const Members& m, const std::string& name) {
  const std::string* text = Find(m, name);
  if (text == nullptr) return std::nullopt;
  std::int64_t v = 0;
  // The whole text must parse as a number. "12.5" stops at the dot, so r.ptr misses the end and
  // the result is nullopt. A string member such as "\"12\"" fails at its quote.
  const auto r = std::from_chars(text->data(), text->data() + text->size(), v);
  if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return std::nullopt;
  return v;
}

// Used in messages, where an absent document prints as (absent).
std::string Describe(const std::optional<std::string>& doc) {
  return doc ? *doc : std::string("(absent)");
}

// The members that differ between two documents, at most `limit` of them, in words.
std::string Differences(const Members& want, const Members& got, int limit = 4) {
  std::string out;
  int n = 0;
  // n counts every difference, but only the first `limit` are written out. Example: six
  // differences with limit 4 list four and end with "; and 2 more".
  auto add = [&](const std::string& name, const std::string* w, const std::string* g) {
    if (n++ >= limit) return;
    if (!out.empty()) out += "; ";
    out += name + ": want " + (w ? *w : "(missing)") + ", got " + (g ? *g : "(missing)");
  };
  // Members that are missing or different in got come first, then members only got has; each group
  // is in name order because both are maps.
  for (const auto& [name, value] : want) {
    const std::string* g = Find(got, name);
    if (g == nullptr || *g != value) add(name, &value, g);
  }
  for (const auto& [name, value] : got) {
    if (Find(want, name) == nullptr) add(name, nullptr, &value);
  }
  if (n > limit) out += "; and " + std::to_string(n - limit) + " more";
  return out;
}

// Reports only the first problem: an expected id that is missing or differs, in id order, and
// after that any id that exists but is not expected.
std::optional<std::string> CompareExact(std::string_view what,
                                        const std::map<std::string, std::string>& actual,
                                        const std::map<std::string, std::string>& expected) {
  for (const auto& [id, want] : expected) {
    const auto got = actual.find(id);
    if (got == actual.end()) {
      return std::string(what) + " document " + id + " is missing; want " + want;
    }
    if (got->second != want) {
      // The expected text is taken to be an object. A non-object actual document becomes empty
      // Members, so every wanted member shows as missing.
      return std::string(what) + " document " + id + " differs: " +
             Differences(*MembersOf(want), MembersOf(got->second).value_or(Members{}));
    }
  }
  for (const auto& [id, doc] : actual) {
    if (!expected.contains(id)) {
      return std::string(what) + " document " + id + " should not exist: " + doc;
    }
  }
  return std::nullopt;
}

}  // namespace

// Dispatches on the event key. Any other key changes nothing, like a payload that fails to decode
// inside the handlers.
void Model::Apply(const Event& event) {
  bool changed = false;
  if (event.key == ag::kEventVolumeSummary) {
    changed = ApplyVolumeSummary(event.value);
  } else if (event.key == ag::kEventFileInfo) {
    changed = ApplyFileInfo(event.value);
  } else if (event.key == ag::kEventStatus) {
    changed = ApplyStatus(event.value);
  } else if (event.key == ag::kEventStatusUpdate) {
    changed = ApplyStatusUpdate(event.value);
  }
  (void)changed;
}

void Model::NoteState(const std::string& quoted_volume) {
  // A recount may run after this state: one more acceptable outcome for every one pending on
  // the volume (the others would give the same outcome again).
  const auto docs = pending_by_volume_.find(quoted_volume);
  if (docs == pending_by_volume_.end()) return;
  for (const std::string& doc_id : docs->second) {
    // at() does not throw here: Schedule inserts each id into pending_by_volume_ and pending_
    // together.
    Pending& pending = pending_.at(doc_id);
    std::optional<Members> base;
    if (const auto it = summaries_.find(doc_id); it != summaries_.end()) base = it->second;
    // When the recount would fail, the outcome is the summary as it stands now, or nullopt when
    // there is none. The set drops duplicate outcomes.
    std::optional<Members> recount = RecountNow(pending);
    if (recount) {
      pending.candidates.insert(Merged(std::move(base), *recount));
    } else {
      pending.candidates.insert(std::move(base));
    }
  }
}

// A payload that does not decode returns false and leaves every map untouched. The ID is prefixed
// before the document id is built, so that summaries, statuses and chunks of a volume share ids.
bool Model::ApplyVolumeSummary(std::string_view payload) {
  Result<ag::volumeInfo> decoded = ag::DecodeVolumeInfo(payload);
  if (!decoded) return false;
  ag::volumeInfo volume = std::move(decoded).value();
  volume.ID = ag::PrefixVolumeID(volume.ID);
  const std::string id = ag::VolumeRunDocID(volume.ID, volume.ScannerRunID);
  // The partial holds only the members the encoder wrote. Members already in the summary that it
  // lacks are kept by Merged.
  const Members partial = MembersOf(ag::Encode(volume)).value_or(Members{});
  // The ternary calls operator[] only when the id exists, so it never inserts an empty entry. The
  // copy is taken before the assignment replaces it.
  summaries_[id] =
      Merged(summaries_.contains(id) ? std::optional(summaries_[id]) : std::nullopt, partial);
  // A recount that ran before this event has its outcome overwritten by it.
  if (auto it = pending_.find(id); it != pending_.end()) {
    // Candidates are rebuilt into a new set because set elements cannot be changed in place, and
    // merging may make two of them equal. A nullopt candidate becomes the partial alone.
    std::set<std::optional<Members>> next;
    for (const auto& candidate : it->second.candidates) next.insert(Merged(candidate, partial));
    it->second.candidates = std::move(next);
  }
  // A new summary can change which full run the volume's recounts read, so this is another state
  // they may see.
  NoteState(QuoteJSON(volume.ID));
  return true;
}

// Returns false, scheduling nothing, for an undecodable or empty chunk and for one where every
// record was skipped. Each kept record goes through WriteFile on its own, and "Create" records
// leave an existing document alone.
bool Model::ApplyFileInfo(std::string_view payload) {
  Result<ag::fileChunks> decoded = ag::DecodeFileChunks(payload);
  if (!decoded) return false;
  ag::fileChunks chunk = std::move(decoded).value();
  if (chunk.Files.empty()) return false;
  bool any = false;
  for (ag::FileJSON& file : chunk.Files) {
    // The volume ID is prefixed before encoding, so the stored volid member carries the prefixed
    // form that stats_ and pending_by_volume_ are keyed by.
    file.VolumeID = ag::PrefixFileVolumeID(file.VolumeID);
    if (file.FileID.empty()) continue;
    if (skip_overlong_ids_ && file.FileID.size() > kMaxFileIDBytes) continue;
    any = true;
    WriteFile(file.FileID, ag::Encode(file), file.Action == "Create");
  }
  if (!any) return false;
  // The recount takes the scanner run and runid of the chunk's first record, even when that record
  // was skipped. The volume comes from the chunk, not from the records.
  const ag::FileJSON& first = chunk.Files.front();
  const std::string volume = ag::PrefixVolumeID(chunk.VolumeID);
  Schedule(ag::VolumeRunDocID(volume, first.ScannerRunID), volume, first.ScannerRunID, first.RunID);
  // Schedule has just cleared the candidates, so this adds the first one: the state right after
  // this chunk.
  NoteState(QuoteJSON(volume));
  return true;
}

// Every decoded status is merged into its document. Only "completed" schedules a recount and notes
// the state.
bool Model::ApplyStatus(std::string_view payload) {
  Result<ag::ScannerStatus> decoded = ag::DecodeScannerStatus(payload);
  if (!decoded) return false;
  ag::ScannerStatus status = std::move(decoded).value();
  status.VolumeID = ag::PrefixVolumeID(status.VolumeID);
  const std::string id = ag::VolumeRunDocID(status.VolumeID, status.ScannerRunID);
  MergeEncoded(statuses_[id], ag::Encode(status));
  if (status.Status == "completed") {
    Schedule(id, status.VolumeID, status.ScannerRunID, status.RunID);
    NoteState(QuoteJSON(status.VolumeID));
  }
  return true;
}

// Closes the documents whose agentName, scannerrunid and status members all match, across every
// volume. Example: AgentName agent with ScannerRunID 10 matches agentName "\"agent\"" and
// scannerrunid "10". A document missing any of the three members is skipped.
bool Model::ApplyStatusUpdate(std::string_view payload) {
  Result<ag::VolumeScanStatusUpdate> decoded = ag::DecodeVolumeScanStatusUpdate(payload);
  if (!decoded) return false;
  // The script's parameters are the decoded values (a member the payload lacks is its zero).
  auto param = [](const std::string& text) { return QuoteJSON(text); };
  const std::string agent = QuoteJSON(decoded->AgentName);
  const std::string run = std::to_string(decoded->ScannerRunID);
  for (auto& [id, doc] : statuses_) {
    const std::string* a = Find(doc, "agentName");
    const std::string* r = Find(doc, "scannerrunid");
    const std::string* s = Find(doc, "status");
    if (a == nullptr || *a != agent || r == nullptr || *r != run || s == nullptr ||
        (*s != kRunning && *s != kQueued)) {
      continue;
    }
    // endTime is written as integer text; status and description are written as quoted strings.
    doc["endTime"] = std::to_string(decoded->EndTime);
    doc["status"] = param(decoded->Status);
    doc["description"] = param(decoded->Description);
  }
  return true;
}

// A file counts when it has a volid, its isDir is absent or false, and its action is not "Delete".
// These are the same three filters as the recount's search in the tests. A file whose size is
// missing or not an integer still counts, with size 0.
std::optional<Model::Contribution> Model::ContributionOf(const Members& doc) {
  const std::string* volid = Find(doc, "volid");
  const std::string* is_dir = Find(doc, "isDir");
  const std::string* action = Find(doc, "action");
  if (volid == nullptr) return std::nullopt;
  if (is_dir != nullptr && *is_dir != "false") return std::nullopt;
  if (action != nullptr && *action == "\"Delete\"") return std::nullopt;
  Contribution c;
  c.volume = *volid;
  if (const std::string* last_full = Find(doc, "lastfullrunid")) c.last_full_run = *last_full;
  c.size = IntOf(doc, "size").value_or(0);
  return c;
}

// A sign of -1 converts to the largest uint64, and adding it wraps, which takes one off the count.
// The by_run bucket is created on first use.
void Model::Count(const std::optional<Contribution>& c, int sign) {
  if (!c) return;
  auto& [count, size] = stats_[c->volume].by_run[c->last_full_run];
  count += static_cast<std::uint64_t>(static_cast<std::int64_t>(sign));
  size += sign * c->size;
}

// A create of an existing id returns before NoteState, because nothing changed. Otherwise the old
// contribution is removed and the new one added, so stats_ always equals the sum over files_.
void Model::WriteFile(const std::string& id, const std::string& encoded, bool create_only) {
  auto it = files_.find(id);
  if (it != files_.end() && create_only) return;
  std::optional<Contribution> before;
  if (it != files_.end()) {
    before = ContributionOf(it->second);
    MergeEncoded(it->second, encoded);
  } else {
    it = files_.emplace(id, MembersOf(encoded).value_or(Members{})).first;
  }
  const std::optional<Contribution> after = ContributionOf(it->second);
  Count(before, -1);
  Count(after, +1);
  // When the file left its old volume, or stopped counting for it, that volume's recounts also see
  // a new state.
  if (before && (!after || before->volume != after->volume)) NoteState(before->volume);
  // This runs even when the file no longer counts. Example: rewriting f2 as Delete notes vol_a
  // twice (here and above), and the set keeps only one outcome.
  if (const std::string* volid = Find(it->second, "volid")) NoteState(*volid);
}

void Model::Schedule(const std::string& doc_id, std::string volume, std::uint32_t scanner_run,
                     std::uint32_t run_id) {
  // Only the last scheduling matters: the recount it causes runs after it.
  Pending& pending = pending_[doc_id];
  // An empty volume means the entry is new. Otherwise the id moves out of its old volume's index
  // before joining the new one.
  if (!pending.volume.empty()) pending_by_volume_[QuoteJSON(pending.volume)].erase(doc_id);
  pending_by_volume_[QuoteJSON(volume)].insert(doc_id);
  pending.volume = std::move(volume);
  pending.scanner_run = scanner_run;
  pending.run_id = run_id;
  // Outcomes noted before this scheduling are dropped, since the recount can only run after it.
  // scheduled starts at 1 and rises with each call, and Expected uses it to find each volume's
  // last recount.
  pending.candidates.clear();
  pending.scheduled = ++schedules_;
}

std::optional<Members> Model::RecountNow(const Pending& pending) const {
  // The latest full run: of the volume's full-run summaries, the highest runid; one without a
  // runid comes last, equal ones by id (as the store sorts them).
  const std::string volume = QuoteJSON(pending.volume);
  const Members* full_run = nullptr;
  std::optional<std::int64_t> best;
  for (const auto& [id, doc] : summaries_) {
    const std::string* v = Find(doc, "volumeID");
    const std::string* incremental = Find(doc, "is_incremental");
    // Only summaries whose volumeID is this volume and whose is_incremental is exactly false are
    // considered.
    if (v == nullptr || *v != volume || incremental == nullptr || *incremental != "false") {
      continue;
    }
    const std::optional<std::int64_t> run = IntOf(doc, "runid");
    // The first match is taken, and a later one replaces it only when it has a runid that is
    // higher or the best so far has none. Example: runid 1 at vol_a_10 and runid 2 at vol_a_12
    // pick vol_a_12; in a tie the earlier id stays.
    if (full_run == nullptr || (run && (!best || *run > *best))) {
      full_run = &doc;
      best = run;
    }
  }
  if (full_run == nullptr) return std::nullopt;
  // The chosen summary is decoded back through the service's decoder to read RunID and the names.
  // A decode failure counts as a failed recount.
  Result<ag::volumeInfo> source = ag::DecodeVolumeInfo(CanonicalOf(*full_run));
  if (!source) return std::nullopt;

  // Written as decimal text so it can match lastfullrunid members stored as integers.
  const std::string full_run_id = std::to_string(source->RunID);
  // The volume's files with no lastfullrunid or that of the run.
  std::uint64_t count = 0;
  std::int64_t size = 0;
  if (const auto stats = stats_.find(volume); stats != stats_.end()) {
    // Sums two buckets: files with no lastfullrunid (the nullopt key) and files carrying the
    // chosen run's id.
    for (const std::optional<std::string>& run :
         {std::optional<std::string>(), std::optional(full_run_id)}) {
      if (const auto it = stats->second.by_run.find(run); it != stats->second.by_run.end()) {
        count += it->second.first;
        size += it->second.second;
      }
    }
  }

  ag::VolMetadataUpdate update;
  update.ID = pending.volume;
  update.ServerName = source->ServerName;
  update.Name = source->Name;
  update.PoolName = source->PoolName;
  update.Files = count;
  // A negative size sum is written as 0.
  update.Size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  // The scanner run and runid come from the scheduling event, not from the full run.
  update.ScannerRunID = pending.scanner_run;
  update.RunID = pending.run_id;
  return MembersOf(ag::Encode(update));
}

Expectation Model::Expected() const {
  Expectation out;
  for (const auto& [id, doc] : files_) out.files[id] = CanonicalOf(doc);
  for (const auto& [id, doc] : statuses_) out.statuses[id] = CanonicalOf(doc);
  for (const auto& [id, doc] : summaries_) {
    // A summary with no pending recount gets exactly one acceptable text, its current one.
    if (!pending_.contains(id)) out.summaries[id].acceptable.insert(CanonicalOf(doc));
  }
  // The last recount scheduled for each volume: nothing writes its files after it.
  std::map<std::string, std::uint64_t> last_of_volume;
  for (const auto& [id, pending] : pending_) {
    // std::map starts each volume at 0, so the max ends as the highest scheduling number among
    // that volume's recounts.
    std::uint64_t& last = last_of_volume[pending.volume];
    last = std::max(last, pending.scheduled);
  }
  for (const auto& [id, pending] : pending_) {
    SummaryExpectation& e = out.summaries[id];
    e.recounted = true;
    // Example: vol_a_10 scheduled 3rd and vol_a_11 scheduled 5th; only vol_a_11 has exact counts.
    e.counts_exact = last_of_volume[pending.volume] == pending.scheduled;
    if (const auto summary = summaries_.find(id); summary != summaries_.end()) {
      const std::string* files = Find(summary->second, "files");
      const std::string* used = Find(summary->second, "usedSize");
      // Recorded only when the model's summary has both counts.
      if (files != nullptr && used != nullptr) e.scanner_counts = std::make_pair(*files, *used);
    }
    for (const auto& candidate : pending.candidates) {
      // A nullopt candidate, from a recount that failed with no summary, lets the document be
      // absent.
      e.acceptable.insert(candidate ? std::optional(CanonicalOf(*candidate)) : std::nullopt);
    }
  }
  return out;
}

// Reads the three indices from the store so they can be compared as text with the model's
// canonical texts.
StoreDocuments DocumentsOf(const FakeStore& store) {
  StoreDocuments out;
  out.files = store.Documents(ag::kFileInfoIndex);
  out.statuses = store.Documents(ag::kStatusSummaryIndex);
  out.summaries = store.Documents(ag::kVolumeSummaryIndex);
  return out;
}

namespace {

// For a document whose counts are not pinned (see SummaryExpectation::counts_exact): every
// member but the counts as some acceptable outcome has it, and counts that a recount wrote.
bool RecountedLike(const Members& got, const SummaryExpectation& want) {
  const std::string* files = Find(got, "files");
  const std::string* used = Find(got, "usedSize");
  // A document without both counts was never recounted, so it is refused.
  if (files == nullptr || used == nullptr) return false;
  bool some_candidate_keeps_scanner_counts = false;
  bool others_match = false;
  for (const auto& candidate : want.acceptable) {
    if (!candidate) continue;
    Members m = MembersOf(*candidate).value_or(Members{});
    const std::string* m_files = Find(m, "files");
    const std::string* m_used = Find(m, "usedSize");
    // Notes whether some outcome keeps the scanner's own counts, as when the recount failed or a
    // later summary overwrote its counts.
    if (want.scanner_counts && m_files != nullptr && m_used != nullptr &&
        *m_files == want.scanner_counts->first && *m_used == want.scanner_counts->second) {
      some_candidate_keeps_scanner_counts = true;
    }
    // got is copied on each pass because both copies lose their count members before the
    // comparison.
    Members g = got;
    m.erase("files");
    m.erase("usedSize");
    g.erase("files");
    g.erase("usedSize");
    others_match = others_match || m == g;
  }
  const bool scanner_own = want.scanner_counts && *files == want.scanner_counts->first &&
                           *used == want.scanner_counts->second;
  // Example: with scanner_counts ("999","999"), a document whose files and usedSize are 999 and
  // 999 passes only if some candidate also has 999 and 999.
  return others_match && (!scanner_own || some_candidate_keeps_scanner_counts);
}

}  // namespace

std::optional<std::string> Compare(const StoreDocuments& actual, const Expectation& expected) {
  if (auto d = CompareExact("file", actual.files, expected.files)) return d;
  if (auto d = CompareExact("status", actual.statuses, expected.statuses)) return d;
  for (const auto& [id, want] : expected.summaries) {
    std::optional<std::string> got;
    if (const auto it = actual.summaries.find(id); it != actual.summaries.end()) {
      got = it->second;
    }
    // When nullopt is in the set, an absent document passes too.
    if (want.acceptable.contains(got)) continue;
    // Counts that are not pinned get the looser test, and only when the document exists.
    if (!want.counts_exact && got && RecountedLike(MembersOf(*got).value_or(Members{}), want)) {
      continue;
    }
    std::string out = "summary document " + id + " is " + Describe(got) + "; ";
    if (!want.recounted) {
      // A summary that was not recounted has exactly one acceptable text, inserted in Expected, so
      // begin() is that text.
      const std::optional<std::string>& only = *want.acceptable.begin();
      if (!got || !only) return out + "want " + Describe(only);
      return out + "it differs: " + Differences(*MembersOf(*only), *MembersOf(*got));
    }
    // The closest acceptable outcome, and every acceptable (files, usedSize).
    std::string closest;
    // The closest candidate is the one with the fewest members missing or different in got;
    // members only got has are not counted. In a tie the earliest candidate in set order wins.
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    std::string counts;
    const Members got_members = got ? MembersOf(*got).value_or(Members{}) : Members{};
    for (const auto& candidate : want.acceptable) {
      if (!counts.empty()) counts += ", ";
      if (!candidate) {
        counts += "(absent)";
        continue;
      }
      const Members m = *MembersOf(*candidate);
      const std::string* files = Find(m, "files");
      const std::string* used = Find(m, "usedSize");
      // Prints "-" for a count the candidate lacks.
      counts += "(" + (files ? *files : "-") + ", " + (used ? *used : "-") + ")";
      std::size_t n = 0;
      for (const auto& [name, value] : m) {
        const std::string* g = Find(got_members, name);
        n += g == nullptr || *g != value;
      }
      if (n < fewest) {
        fewest = n;
        closest = Differences(m, got_members);
      }
    }
    return out + "the closest acceptable recount differs: " + closest +
           "; acceptable (files, usedSize): " + counts;
  }
  // Expected summaries are checked first, then extra summaries in the store are reported by id.
  for (const auto& [id, doc] : actual.summaries) {
    if (!expected.summaries.contains(id)) {
      return "summary document " + id + " should not exist: " + doc;
    }
  }
  return std::nullopt;
}

}  // namespace agg::sim
