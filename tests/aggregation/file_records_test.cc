// Flushing a chunk's file records: what each kind of bulk answer makes of the flush, whether
// it is told at a glance (the plain success) or decoded item by item. Elasticsearch is a
// stand-in that answers as told.

#include "aggregation/internal/file_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "test_support.h"

namespace agg::aggregation::internal {
namespace {

using namespace testing;  // the helpers of test_support.h

// Reads the cumulative written-documents counter from the metrics scrape text. The leading newline
// and trailing space match only the counter's own sample line, at the start of a line and with
// nothing appended to the name. Returns 0 when that line is absent from the scrape.
double DocumentsWritten() {
  const std::string scrape = metrics::Scrape();
  const std::string line = "\naggregator_bulk_documents_written_total ";
  const std::size_t at = scrape.find(line);
  if (at == std::string::npos) return 0;
  // strtod stops at the first character after the number, so the newline ending the sample line is
  // not read.
  return std::strtod(scrape.c_str() + at + line.size(), nullptr);
}

// The items of a create of f1 and an update of f2, as the store answers them.
std::string Created(int status = 201) {
  return R"({"create":{"_index":"insights_file_info","_type":"_doc","_id":"f1","_version":1,)"
         R"("result":"created","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0,)"
         R"("_primary_term":1,"status":)" +
         std::to_string(status) + "}}";
}
std::string Updated() {
  return R"({"update":{"_index":"insights_file_info","_type":"_doc","_id":"f2","_version":2,)"
         R"("result":"updated","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":1,)"
         R"("_primary_term":1,"status":200}})";
}
// Builds an item answer carrying an error object whose reason is always "because". The expected
// texts quote it as "id: type: because".
std::string Failed(std::string_view action, std::string_view id, int status,
                   std::string_view type) {
  return R"({")" + std::string(action) +
         R"(":{"_index":"insights_file_info","_type":"_doc",)"
         R"("_id":")" +
         std::string(id) + R"(","status":)" + std::to_string(status) + R"(,"error":{"type":")" +
         std::string(type) + R"(","reason":"because"}}})";
}

// Runs each case's answer through one flush against a fresh fake store. It checks three things:
// the failure returned, the per-item report, and how far the written-documents counter moved.
TEST(FlushFileRecords, EachAnswerGivesTheOutcomeOfItsItems) {
  struct Case {
    const char* name;
    std::string answer;
    // The flush's failure, when it fails: a part of its text, its kind and status.
    const char* error;
    // Checked only when error is set; cases that expect success leave it at kPermanent with status
    // 0.
    Failure failure;
    int status;
    // Items refused for good (400 here): the flush still succeeds, they are counted here, and the
    // first is described in first_rejected.
    int rejected;
    const char* first_rejected;
    // Items that may pass on a later try (429 here); the flush then fails as kMayPass.
    int failed;
    // Counter delta. When errors is false, every record is counted, even if the answer lists fewer
    // items. A 409 on a create also counts as written. A may-pass failure counts nothing, not even
    // the item that was created.
    double written;
  };
  const std::string both = Created() + "," + Updated();
  // Four malformed answers end in the same permanent unmarshalling error: broken syntax, a broken
  // item, a cut-off body, and errors given as a string.
  const Case cases[] = {
      {"plain success", R"({"took":5,"errors":false,"items":[)" + both + "]}", nullptr,
       Failure::kPermanent, 0, 0, "", 0, 2},
      {"success with an item missing", R"({"took":5,"errors":false,"items":[)" + Updated() + "]}",
       nullptr, Failure::kPermanent, 0, 0, "", 0, 2},
      {"create of an existing file",
       R"({"took":5,"errors":true,"items":[)" +
           Failed("create", "f1", 409, "version_conflict_engine_exception") + "," + Updated() +
           "]}",
       nullptr, Failure::kPermanent, 0, 0, "", 0, 2},
      {"an item refused as invalid",
       R"({"took":5,"errors":true,"items":[)" + Created() + "," +
           Failed("update", "f2", 400, "mapper_parsing_exception") + "]}",
       nullptr, Failure::kPermanent, 0, 1, "f2: mapper_parsing_exception: because", 0, 1},
      {"an item that may pass",
       R"({"took":5,"errors":true,"items":[)" + Created() + "," +
           Failed("update", "f2", 429, "es_rejected_execution_exception") + "]}",
       "1 file records could not be written for now, first: 429 f2: "
       "es_rejected_execution_exception: because",
       Failure::kMayPass, 429, 0, "", 1, 0},
      {"an error of the whole request",
       R"({"errors":false,"error":{"root_cause":[],"type":"t","reason":"r"},"items":[)" + both +
           "]}",
       "The bulk request of file records failed: {RootCause:[] Type:t Reason:r}",
       Failure::kPermanent, 0, 0, "", 0, 0},
      {"malformed", R"({"took":5,"errors":false,"items":[)" + both + "]",
       "Error unmarshalling the bulk answer of file records", Failure::kPermanent, 0, 0, "", 0, 0},
      {"an item malformed",
       R"({"took":5,"errors":false,"items":[{"create":{"status" 201}},)" + Updated() + "]}",
       "Error unmarshalling the bulk answer of file records", Failure::kPermanent, 0, 0, "", 0, 0},
      {"truncated", R"({"took":5,"errors":false,"items":[)" + Created(),
       "Error unmarshalling the bulk answer of file records", Failure::kPermanent, 0, 0, "", 0, 0},
      {"errors a string", R"({"took":5,"errors":"false","items":[)" + both + "]}",
       "Error unmarshalling the bulk answer of file records", Failure::kPermanent, 0, 0, "", 0, 0},
  };

  FileJSON create;
  create.FileID = "f1";
  create.Action = std::string(kActionCreate);
  FileJSON update;
  update.FileID = "f2";
  update.Action = "Update";
  // The order f1 then f2 matches the order of the items in every answer.
  const std::vector<const FileJSON*> records = {&create, &update};

  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeES es;
    // Every answer comes with HTTP 200, so each outcome rests on the body alone.
    es.Respond([&c](const Received&) { return Reply{200, c.answer}; });
    auto client = ClientOf(es.host());
    BulkItemReport items;
    // The counter is shared by the whole process and never reset, so only the change around this
    // flush is compared.
    const double written_before = DocumentsWritten();
    const std::optional<RequestFailure> flushed = FlushFileRecords(*client, records, items);
    // One bulk request per flush in every case, so no item is retried within the flush.
    ASSERT_EQ(es.Requests().size(), 1u);
    if (c.error == nullptr) {
      EXPECT_FALSE(flushed) << flushed->error;
    } else {
      ASSERT_TRUE(flushed);
      // A substring match, since the full error text may hold more than the expected part.
      EXPECT_NE(flushed->error.String().find(c.error), std::string::npos) << flushed->error;
      EXPECT_EQ(flushed->failure, c.failure);
      EXPECT_EQ(flushed->status, c.status);
    }
    EXPECT_EQ(items.rejected, c.rejected);
    EXPECT_EQ(items.first_rejected, c.first_rejected);
    EXPECT_EQ(items.failed, c.failed);
    EXPECT_EQ(DocumentsWritten() - written_before, c.written);
  }
}

}  // namespace
}  // namespace agg::aggregation::internal
