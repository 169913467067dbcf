// The dispatch of consumed events and the rules that decide whether an event is marked done or
// left for delivery again, against a stand-in Elasticsearch that answers as each case needs.

#include "aggregation/worker_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "aggregation/documents.h"
#include "test_support.h"

namespace agg::aggregation {
namespace {

using testing::ClientOf;
using testing::DeadHost;
using testing::FakeES;
using testing::LogCapture;
using testing::ManualAggregator;
using testing::Received;
using testing::Reply;

// A successful upsert answer with no failed shards, for requests a case means to succeed.
constexpr const char* kUpserted =
    R"({"_index":"i","_type":"_doc","_id":"x","_version":1,"result":"created",)"
    R"("_shards":{"total":2,"successful":1,"failed":0}})";
// A 400 mapper_parsing_exception refusal. The cases below expect an event refused this way to be
// marked done and given up or dead-lettered, not delivered again.
constexpr const char* kInvalid =
    R"({"error":{"root_cause":[{"type":"mapper_parsing_exception","reason":"failed to parse"}],)"
    R"("type":"mapper_parsing_exception","reason":"failed to parse"},"status":400})";
// A 429 es_rejected_execution_exception answer. The cases expect an event that meets it to stay
// undone so it is delivered again.
constexpr const char* kBusy =
    R"({"error":{"root_cause":[{"type":"es_rejected_execution_exception","reason":"queue full"}],)"
    R"("type":"es_rejected_execution_exception","reason":"queue full"},"status":429})";

// A key must equal an event type name exactly, so a difference of letter case, a trailing space or
// an empty key falls through to the branch that marks the event done. The payload is never
// decoded, which is why plain text passes.
TEST(Dispatch, KeysThatNameNoEventTypeAreMarkedDoneWithoutAnyRequest) {
  LogCapture logs;
  FakeES es;
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  const char* keys[] = {"VolumeSummary", "volumeSummary ", "fileinfo", "", "other"};
  // Each key gets its own offset, 100 to 104, so each debug line can be matched to the key that
  // produced it.
  std::int64_t offset = 100;
  for (const char* key : keys) {
    SCOPED_TRACE(std::string("key \"") + key + "\"");
    // Run yielding 1 is what every test here reads as the event having been marked done once; 0
    // means it was left undone.
    EXPECT_EQ(agg.Run(key, "not json at all", offset), 1);
    EXPECT_EQ(logs.Count({"level=\"debug\"", "Processed " + std::string(key) +
                                                 " request successfully, commiting offset " +
                                                 std::to_string(offset)}),
              1);
    ++offset;
  }
  // An unknown key leads to no request to the store and no recount.
  EXPECT_TRUE(es.Requests().empty());
  EXPECT_EQ(agg.Waiting(), 0u);
}

// Failures that repeating cannot change, such as decode failures and 400 refusals, mark the event
// done (1). Failures that may pass later, such as 429, 5xx, a bulk with one record refused as
// busy, or an unreachable host, leave it undone (0).
TEST(Dispatch, FailuresThatRepeatAreMarkedDoneFailuresThatMayPassAreNot) {
  struct Case {
    const char* name;
    const char* key;
    const char* payload;
    Reply reply;  // to every request but the host probe
    // When set, the client points at DeadHost instead of the FakeES, so even the host lookup
    // fails.
    bool unreachable;
    int want_done;
    std::vector<const char*> want_lines;  // each found in one line
  };
  // Payloads that their handlers decode, so in the cases using them only the reply decides the
  // outcome.
  const char* summary = R"({"volumeID":"v","scannerrunid":7,"volumeName":"n"})";
  const char* chunk = R"({"volumeID":"v","chunkNo":1,"files":[{"fileid":"f1","volid":"v"}]})";
  const char* status = R"({"volumeID":"v","scannerrunid":5,"status":"running"})";
  const char* update = R"({"scannerrunid":5,"status":"completed","endTime":9})";
  const std::vector<Case> cases = {
      {"volume summary with a quoted number",
       "volumeSummary",
       R"({"volumeID":"v","files":"12"})",
       {},
       false,
       1,
       {"level=\"error\" msg=\"[Error unmarshalling volume summary JSON]\"",
        "[ErrESUpdateFailed: Error unmarshalling volume summary JSON, ",
        "No dead-letter topic: volumeSummary request at offset 1 is given up"}},
      {"file chunk with a fraction",
       "fileInfo",
       R"({"volumeID":"v","files":[{"size":1.5}]})",
       {},
       false,
       1,
       {"level=\"error\" msg=\"[Error unmarshalling file info JSON]\""}},
      {"status that is no object",
       "status",
       "[]",
       {},
       false,
       1,
       {"level=\"debug\" msg=\"[Error unmarshalling status summary JSON]\""}},
      {"status update with a negative run",
       "statusUpdate",
       R"({"scannerrunid":-1})",
       {},
       false,
       1,
       {"level=\"debug\" msg=\"[Error unmarshalling status summary JSON]\""}},
      {"volume summary refused as invalid",
       "volumeSummary",
       summary,
       {400, kInvalid},
       false,
       1,
       {"msg=\"[Error upserting volume summary JSON]\"",
        "volumeSummary request at offset 1 is given up"}},
      {"status refused as invalid",
       "status",
       status,
       {400, kInvalid},
       false,
       1,
       {"msg=\"[Error upserting Status Summary]\""}},
      {"volume summary while Elasticsearch is too busy",
       "volumeSummary",
       summary,
       {429, kBusy},
       false,
       0,
       {"msg=\"[Error upserting volume summary JSON]\"",
        "Leaving volumeSummary request at offset 1 for redelivery"}},
      {"volume summary on a server error",
       "volumeSummary",
       summary,
       {503, "{}"},
       false,
       0,
       {"Leaving volumeSummary request"}},
      {"status update on a server error",
       "statusUpdate",
       update,
       {500, "{}"},
       false,
       0,
       {"msg=\"[Error updating Status Summary]\"", "Leaving statusUpdate request"}},
      {"file chunk failed as a whole",
       "fileInfo",
       chunk,
       {503, "{}"},
       false,
       0,
       {"Error bulk upserting file info", "Leaving fileInfo request"}},
      {"file chunk with one record Elasticsearch was too busy for",
       "fileInfo",
       chunk,
       {200, R"({"took":1,"errors":true,"items":[{"update":{"_index":"insights_file_info",)"
             R"("_type":"_doc","_id":"f1","status":429,"error":{"type":)"
             R"("es_rejected_execution_exception","reason":"queue full"}}}]})"},
       false,
       0,
       {"1 file records could not be written for now, first: 429 f1: "
        "es_rejected_execution_exception: queue full",
        "Leaving fileInfo request"}},
      {"volume summary without a reachable host",
       "volumeSummary",
       summary,
       {},
       true,
       0,
       {"Unable to get elasticsearch host URI", "Leaving volumeSummary request"}},
      {"status update without a reachable host",
       "statusUpdate",
       update,
       {},
       true,
       0,
       {"Leaving statusUpdate request"}},
  };
  // Each case builds its own log capture, store and aggregator, so log counts and queued recounts
  // never carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeES es;
    es.Respond([&c](const Received&) { return c.reply; });
    auto client = ClientOf(c.unreachable ? DeadHost() : es.host());
    ManualAggregator agg(*client);

    // No offset is passed here; the expected lines name offset 1 for it.
    EXPECT_EQ(agg.Run(c.key, c.payload), c.want_done);
    for (const char* line : c.want_lines) EXPECT_GE(logs.Count(line), 1) << line;
    // This holds even for the cases that are marked done.
    EXPECT_EQ(logs.Count("commiting offset"), 0) << "a failure is never reported as processed";
    // Waiting counts queued recounts; a failed write schedules none.
    EXPECT_EQ(agg.Waiting(), 0u) << "no recount after a failure";
  }
}

// What reached the dead letters.
struct Letter {
  // The note's fields are copied into owned strings and plain values, so a record stays readable
  // after the hook returns.
  std::string key, value, reason;
  std::int64_t offset = 0;
  int status = 0;
};
// Builds a dead-letter hook that records each note into letters and reports it as written or not,
// according to `written`. The hook holds letters by reference, so the vector must outlive the
// aggregator's calls to it.
std::function<bool(const DeadLetterNote&)> Recording(std::vector<Letter>& letters,
                                                     bool written = true) {
  return [&letters, written](const DeadLetterNote& n) {
    letters.push_back(
        {std::string(n.key), std::string(n.value), std::string(n.reason), n.offset, n.status});
    return written;
  };
}

// Each case expects the event to be done exactly when a letter was written. The letter must carry
// the whole payload, its key and offset, and the HTTP status. The status is 0 where the failure
// had none of its own: an undecodable payload, an unreadable answer, or an error inside a 2xx
// answer.
TEST(DeadLetters, EventsThatCannotBeWrittenAreMarkedDoneOnceTheirDeadLetterIsWritten) {
  struct Case {
    const char* name;
    const char* payload;
    Reply reply;
    int want_status;  // of the dead letter; -1: none is written and the event stays undone
  };
  const char* summary = R"({"volumeID":"v","scannerrunid":7})";
  const std::vector<Case> cases = {
      {"undecodable payload", R"({"volumeID":1})", {}, 0},
      {"method not allowed", summary, {405, "{}"}, 405},
      {"identifier too long for the address", summary, {414, ""}, 414},
      {"unprocessable", summary, {422, "{}"}, 422},
      {"headers too large", summary, {431, ""}, 431},
      {"an answer that cannot be read", summary, {200, "<html>"}, 0},
      {"a 2xx answer with an error", summary, {200, R"({"error":{"type":"x","reason":"y"}})"}, 0},
      {"a conflict that outlasts the bound", summary, {409, "{}"}, 409},
      {"a store that is down is waited for", summary, {503, "{}"}, -1},
      {"a refused login is waited for", summary, {401, "{}"}, -1},
      {"a missing index is waited for", summary, {404, "{}"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeES es;
    es.Respond([&c](const Received&) { return c.reply; });
    auto client = ClientOf(es.host());
    ManualAggregator agg(*client);
    // With a zero bound, a failure that is dead-lettered only once it outlasts the bound, such as
    // the 409 case, is dead-lettered on its first attempt. The 503, 401 and 404 cases are still
    // waited for and write no letter.
    agg.get()->retry.dead_letter_after = std::chrono::milliseconds(0);
    std::vector<Letter> letters;
    agg.get()->dead_letter = Recording(letters);

    // 1 when a letter is expected, 0 when the event must wait to be delivered again.
    EXPECT_EQ(agg.Run("volumeSummary", c.payload, 31), c.want_status >= 0 ? 1 : 0);
    if (c.want_status < 0) {
      EXPECT_TRUE(letters.empty());
      continue;
    }
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].key, "volumeSummary");
    EXPECT_EQ(letters[0].value, c.payload);
    EXPECT_EQ(letters[0].offset, 31);
    EXPECT_EQ(letters[0].status, c.want_status);
    EXPECT_FALSE(letters[0].reason.empty());
    EXPECT_EQ(logs.Count("Sent volumeSummary request at offset 31 to the dead letters"), 1);
  }
}

// The hook returns false, so the 400 refusal is offered once to the dead letters, but the event
// stays undone and a line says the letter could not be sent.
TEST(DeadLetters, AnEventWhoseDeadLetterCannotBeWrittenStaysUndone) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received&) { return Reply{400, kInvalid}; });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  std::vector<Letter> letters;
  agg.get()->dead_letter = Recording(letters, false);
  EXPECT_EQ(agg.Run("volumeSummary", R"({"volumeID":"v"})", 5), 0);
  EXPECT_EQ(letters.size(), 1u);
  EXPECT_EQ(logs.Count("Could not send volumeSummary request at offset 5 to the dead letters"), 1);
}

// The upsert succeeds, but the on_write hook throws. The exception is caught and logged at error
// level with its message. With a zero bound it goes to the dead letters with that message in the
// reason, so the event ends done.
TEST(DeadLetters, AnExceptionInAHandlerIsAFailureThatMayPass) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received&) { return Reply{200, kUpserted}; });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  agg.get()->retry.dead_letter_after = std::chrono::milliseconds(0);
  std::vector<Letter> letters;
  agg.get()->dead_letter = Recording(letters);
  // Throws on every call, whatever the bool.
  agg.get()->on_write = [](bool) { throw std::runtime_error("boom"); };
  EXPECT_EQ(agg.Run("volumeSummary", R"({"volumeID":"v"})", 6), 1);
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_NE(letters[0].reason.find("boom"), std::string::npos) << letters[0].reason;
  EXPECT_EQ(logs.Count({"level=\"error\"", "threw: boom"}), 1) << logs.Dump();
}

// Elasticsearch refuses a whole bulk request with 400 when one of its action lines is invalid,
// such as an identifier longer than 512 bytes: the good records must still be written.
TEST(FileChunk, ABulkRefusedAsAWholeIsSplitDownToTheRecordsItRefuses) {
  LogCapture logs;
  FakeES es;
  // 600 bytes, longer than the 512-byte identifier limit named above.
  const std::string long_id(600, 'x');
  std::vector<std::string> written;
  std::mutex mu;
  // Any bulk body containing the long ID is refused whole with 400, and any other gets one success
  // item per record. So only splitting can isolate the bad record and write the rest. written is
  // filled under mu and read only after Run returns.
  es.Respond([&](const Received& r) -> Reply {
    if (r.target != "/_bulk") return {200, kUpserted};
    if (r.body.find(long_id) != std::string::npos) return {400, kInvalid};
    std::string items;
    // Walks every `"_id":"` marker. from = at + 7 skips its seven characters, and the ID runs to
    // the next quote, so `"_id":"f3"` yields f3.
    for (std::size_t at = r.body.find("\"_id\":\""); at != std::string::npos;
         at = r.body.find("\"_id\":\"", at + 1)) {
      const std::size_t from = at + 7;
      std::lock_guard lock(mu);
      written.push_back(r.body.substr(from, r.body.find('"', from) - from));
      if (!items.empty()) items += ',';
      // One item per action, so the answer's item count matches what the request sent.
      items += R"({"update":{"_id":"i","status":200,"result":"updated"}})";
    }
    return {200, R"({"took":1,"errors":false,"items":[)" + items + "]}"};
  });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  std::vector<Letter> letters;
  agg.get()->dead_letter = Recording(letters);

  std::string chunk = R"({"volumeID":"v","chunkNo":2,"files":[)";
  // Ten records, f0 to f9, with record 6 carrying the long ID, so the nine others must all be
  // written.
  for (int i = 0; i < 10; ++i) {
    const std::string id = i == 6 ? long_id : "f" + std::to_string(i);
    chunk += std::string(i ? "," : "") + R"({"fileid":")" + id + R"(","volid":"v","runid":3})";
  }
  chunk += "]}";
  // The refused record is dead-lettered, and the nine written ones schedule a recount that will
  // mark the event done, so Run itself marks nothing.
  EXPECT_EQ(agg.Run("fileInfo", chunk, 8), 0) << "done once its recount has run";
  // Sorted so the check does not depend on the order in which the split bulk requests arrive.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written,
            (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f7", "f8", "f9"}));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].value, chunk);
  // The letter carries the whole chunk as its value and the 400 of the refusal, and its reason
  // names how many records of chunk 2 were refused.
  EXPECT_EQ(letters[0].status, 400);
  EXPECT_NE(letters[0].reason.find("1 file records of chunk 2"), std::string::npos);
  EXPECT_EQ(agg.Waiting(), 1u) << "the good records are recounted";
}

// A successful file chunk: one bulk request, "Create" records as create lines and every
// other record as an upsert; the event is marked done by the recount it scheduled.
TEST(FileChunk, IsMarkedDoneByTheRecountItScheduled) {
  LogCapture logs;
  FakeES es;
  // f1's create meets a 409 because the document exists, f2 is refused with 400, and f3 is
  // updated. Only f2 is logged as refused below, so a conflict on a create line is not counted as
  // a refusal.
  es.Respond([](const Received& r) -> Reply {
    if (r.target == "/_bulk") {
      return {200, R"({"took":3,"errors":true,"items":[)"
                   R"({"create":{"_id":"f1","status":409,"error":{"type":)"
                   R"("version_conflict_engine_exception","reason":"exists"}}},)"
                   R"({"update":{"_id":"f2","status":400,"error":{"type":)"
                   R"("mapper_parsing_exception","reason":"bad size"}}},)"
                   R"({"update":{"_id":"f3","status":200,"result":"updated"}}]})"};
    }
    // The latest full run has runid 3 and scannerrunid 9. The recount takes its runid and names,
    // but uses the scanner run 12 of the chunk's first record, as the upsert below shows.
    if (r.target.find("insights_volume_summary/_doc/_search") != std::string::npos) {
      return {200,
              R"({"aggregations":{"latest":{"hits":{"total":2,"hits":[{"_source":)"
              R"({"volumeID":"vol_v","serverName":"srv","volumeName":"name","poolName":"pool",)"
              R"("runid":3,"scannerrunid":9,"is_incremental":false}}]}}}})"};
    }
    if (r.target.find("insights_file_info/_doc/_search") != std::string::npos) {
      // 2 files and 30.0 bytes; the upsert writes them as the integers 2 and 30.
      return {200, R"({"hits":{"total":2},"aggregations":{"usedsize":{"value":30.0}}})"};
    }
    return {200, kUpserted};
  });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);

  // The first record has no file ID: it is skipped, but still gives the run numbers.
  const char* chunk =
      R"({"volumeID":"v","chunkNo":4,"files":[)"
      R"({"volid":"v","scannerrunid":12,"runid":3,"action":"Create","fileName":"nameless"},)"
      R"({"volid":"v","action":"Delete"},)"
      R"({"fileid":"f1","volid":"v","action":"Create","size":10},)"
      R"({"fileid":"f2","volid":"v","size":-1},)"
      R"({"fileid":"f3","volid":"","action":"Delete","size":20}]})";
  // The processed line for offset 42 is logged, yet Run returns 0, because the event is marked
  // done only when the recount runs at RunRecounts below.
  EXPECT_EQ(agg.Run("fileInfo", chunk, 42), 0) << "done only once the recount has run";
  EXPECT_EQ(logs.Count({"level=\"info\"", "Processing the file chunk : 4 in volume : vol_v"}), 1);
  // The dump already shows VolumeID vol_v, so the vol_ prefix is applied before the file ID is
  // checked.
  EXPECT_EQ(logs.Count({"level=\"info\"",
                        "FileID is missing!!! couldn't update : {EFLID:[0 0 0] "
                        "FileID: ParentID: VolumeID:vol_v LastFullRunID:0 "
                        "ScannerRunID:12 RunID:3 Name:nameless"}),
            1)
      << logs.Dump();
  // The second record, a Delete with neither file ID nor name, is dropped without this line.
  EXPECT_EQ(logs.Count("FileID is missing"), 1) << "a nameless Delete is skipped silently";
  EXPECT_EQ(logs.Count({"level=\"error\"",
                        "msg=\"1 file records of chunk 4 in volume vol_v were "
                        "refused, first: f2: mapper_parsing_exception: bad "
                        "size"}),
            1)
      << logs.Dump();
  EXPECT_EQ(logs.Count("Processed fileInfo request successfully, commiting offset 42"), 1);

  const std::vector<Received> bulks = es.Requests("/_bulk");
  ASSERT_EQ(bulks.size(), 1u);
  // The Create record becomes a create line with its plain document; the others become update
  // lines with doc_as_upsert. volid gets the vol_ prefix, f3's empty volid is left out, f2's size
  // of -1 passes unchanged, and every line ends in a newline, the last one included.
  EXPECT_EQ(bulks[0].body,
            R"({"create":{"_index":"insights_file_info","_type":"_doc","_id":"f1"}})"
            "\n"
            R"({"efl_id":[0,0,0],"fileid":"f1","volid":"vol_v","size":10,"action":"Create"})"
            "\n"
            R"({"update":{"_index":"insights_file_info","_type":"_doc","_id":"f2"}})"
            "\n"
            R"({"doc" : {"efl_id":[0,0,0],"fileid":"f2","volid":"vol_v","size":-1},)"
            R"("doc_as_upsert" : true})"
            "\n"
            R"({"update":{"_index":"insights_file_info","_type":"_doc","_id":"f3"}})"
            "\n"
            R"({"doc" : {"efl_id":[0,0,0],"fileid":"f3","size":20,"action":"Delete"},)"
            R"("doc_as_upsert" : true})"
            "\n");

  // The recount of the volume and scanner run of the first record, for its run (the upsert
  // below shows all three).
  ASSERT_EQ(agg.Waiting(), 1u);
  // Runs the queued recount, which marks offset 42 done exactly once.
  agg.RunRecounts();
  EXPECT_EQ(agg.done().Times(42), 1);

  const std::vector<Received> upserts =
      es.Requests("insights_volume_summary/_doc/vol_v_12/_update");
  ASSERT_EQ(upserts.size(), 1u);
  // The document ID vol_v_12 joins the prefixed volume ID and scanner run 12. The names come from
  // the full run, and files and usedSize come from the count search.
  EXPECT_EQ(upserts[0].body,
            R"({"doc" : {"volumeID":"vol_v","serverName":"srv","volumeName":"name",)"
            R"("poolName":"pool","files":2,"usedSize":30,"scannerrunid":12,"runid":3},)"
            R"("doc_as_upsert" : true})");
  const std::vector<Received> counts = es.Requests("insights_file_info/_doc/_search");
  ASSERT_EQ(counts.size(), 1u);
  // The count search is limited to files whose lastfullrunid is the full run's runid, 3.
  EXPECT_NE(counts[0].body.find(R"({"term":{"lastfullrunid":3}})"), std::string::npos)
      << "counts within the latest full run: " << counts[0].body;
}

// A chunk decoded on arrival is written by the first attempt as it was handed over. An attempt
// changes the records it writes (their volid gets its prefix), so a retry decodes the payload
// again: it must write the same documents as a first attempt would, not the changed records.
TEST(FileChunk, ADecodedChunkServesTheFirstAttemptOnlyARetryDecodesThePayloadAgain) {
  LogCapture logs;
  FakeES es;
  std::mutex mu;
  std::vector<std::string> bulks;
  es.Respond([&](const Received& r) -> Reply {
    if (r.target != "/_bulk") return {200, kUpserted};
    std::lock_guard lock(mu);
    bulks.push_back(r.body);
    // The first bulk request fails with 503 so the task retries; every later one succeeds.
    if (bulks.size() == 1) return {503, "{}"};
    return {200, R"({"took":1,"errors":false,"items":[)"
                 R"({"update":{"_id":"f1","status":200,"result":"updated"}}]})"};
  });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  agg.get()->retry.enabled = true;
  // Returning true at once lets the retry go ahead without any wait.
  agg.get()->pause = [](std::chrono::milliseconds, const std::function<bool()>&) { return true; };

  const std::string payload =
      R"({"volumeID":"v","chunkNo":1,"files":[{"fileid":"f1","volid":"v","fileName":"text"}]})";
  // Decoded here as on arrival; the decoded chunk is then moved into the task as the records of
  // its first attempt.
  Result<fileChunks> decoded = DecodeFileChunks(payload);
  ASSERT_TRUE(decoded);
  // Marks what the first attempt wrote: the records handed over, not the payload decoded again.
  decoded.value().Files[0].Name = "handed";
  WorkerTask task(
      agg.get(), payload, "fileInfo", metrics::EventType::kFileInfo, [] {}, 7, nullptr, -1,
      std::move(decoded).value());
  task.Execute();

  std::lock_guard lock(mu);
  // Both bulks show volid vol_v, so the retry decoded the payload again rather than prefixing the
  // already prefixed records. The first bulk holds the handed-over name "handed", the second the
  // payload's "text".
  ASSERT_EQ(bulks.size(), 2u) << logs.Dump();
  const std::string doc = R"({"efl_id":[0,0,0],"fileid":"f1","volid":"vol_v","fileName":)";
  EXPECT_NE(bulks[0].find(doc + R"("handed")"), std::string::npos) << bulks[0];
  EXPECT_NE(bulks[1].find(doc + R"("text")"), std::string::npos) << bulks[1];
  EXPECT_EQ(logs.Count("Retrying fileInfo request at offset 7 (attempt 1 failed)"), 1);
  EXPECT_EQ(logs.Count("Processed fileInfo request successfully, commiting offset 7"), 1);
  EXPECT_EQ(task.data, payload) << "kept for the dead letters";
}

// Three chunks with nothing to write: an empty files list, no files key, and records without a
// file ID. Each is marked done at once with no request and no recount.
TEST(FileChunk, WithNothingToWriteSendsNothingAndIsDone) {
  const char* chunks[] = {
      R"({"volumeID":"v","chunkNo":1,"files":[]})",
      R"({"volumeID":"v","chunkNo":2})",
      R"({"volumeID":"v","chunkNo":3,"files":[{"volid":"v","action":"Delete"},{"size":3}]})",
  };
  for (const char* chunk : chunks) {
    SCOPED_TRACE(chunk);
    LogCapture logs;
    FakeES es;
    auto client = ClientOf(es.host());
    ManualAggregator agg(*client);
    EXPECT_EQ(agg.Run("fileInfo", chunk), 1);
    EXPECT_TRUE(es.Requests().empty()) << "an empty bulk request would only be refused";
    EXPECT_EQ(agg.Waiting(), 0u) << "nothing written, nothing to recount";
    EXPECT_EQ(logs.Count({"level=\"info\"", "nothing to write"}), 1) << logs.Dump();
  }
}

// Only the exact lowercase "completed" schedules a recount; a capital letter or a trailing space
// does not. Run returns 0 when a recount is scheduled, because that recount marks the event done.
TEST(Status, OnlyCompletedSchedulesARecountWhichThenMarksTheEventDone) {
  struct Case {
    const char* status;
    bool recount;
  };
  const Case cases[] = {
      {"completed", true}, {"Completed", false}, {"running", false}, {"completed ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture logs;
    FakeES es;
    es.Respond([](const Received&) { return Reply{200, kUpserted}; });
    auto client = ClientOf(es.host());
    ManualAggregator agg(*client);
    // The status document's ID, vol_abc_5, joins the prefixed volume ID and scanner run 5.
    const std::string payload = std::string(R"({"volumeID":"abc","scannerrunid":5,"runid":2,)") +
                                R"("agentName":"a1","status":")" + c.status + R"("})";

    EXPECT_EQ(agg.Run("status", payload, 9), c.recount ? 0 : 1);
    EXPECT_EQ(logs.Count({"level=\"info\"", "Sending status summary of vol_abc_5 to elastic"}), 1);
    const std::vector<Received> upserts = es.Requests("insights_status_summary/_doc/vol_abc_5");
    ASSERT_EQ(upserts.size(), 1u);
    EXPECT_NE(upserts[0].body.find(R"("volumeID":"vol_abc")"), std::string::npos);
    ASSERT_EQ(agg.Waiting(), c.recount ? 1u : 0u);
    if (c.recount) {
      // No full run is stored: the recount cannot count, which will never change by waiting,
      // so the event is done all the same.
      es.Respond([](const Received&) {
        // Replaces the responder for every later request, so only the recount's searches meet this
        // answer.
        return Reply{200, R"({"aggregations":{"latest":{"hits":{"total":0,"hits":[]}}}})"};
      });
      agg.RunRecounts();
      EXPECT_EQ(logs.Count("Could not find any full run for vol_abc"), 1) << logs.Dump();
      EXPECT_EQ(agg.done().Times(9), 1);
    }
  }
}

// The script's parameters come from the decoded event, so that a payload the decoder accepts
// in another letter case closes the documents with its values, not with nulls.
TEST(StatusUpdate, TheScriptTakesTheDecodedValues) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received&) { return Reply{200, R"({"updated":1,"failures":[]})"}; });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  // The decoder accepts these field names in other letter cases; "extra" is not a known field.
  EXPECT_EQ(agg.Run("statusUpdate", R"({"AgentName":"a1","ScannerRunID":5,"STATUS":"completed",)"
                                    R"("EndTime":300,"Description":"d\u00e9j\u00e0","extra":1})"),
            1);
  const std::vector<Received> updates = es.Requests("_update_by_query");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(
      updates[0].body.find(R"("params":{"endTime":300,"status":"completed","description":"déjà"})"),
      std::string::npos)
      << updates[0].body;
  // The unknown field is not forwarded to the update.
  EXPECT_EQ(updates[0].body.find("extra"), std::string::npos);
}

}  // namespace
}  // namespace agg::aggregation
