// Index creation: the three indices in order, with their mappings, stopping at the first
// failure. Elasticsearch is a stand-in that answers as told.

#include "aggregation/indices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aggregation/documents.h"
#include "test_support.h"

namespace agg::aggregation {
namespace {

using namespace testing;  // the helpers of test_support.h

// The fake answers the status index's HEAD with 200 and the other HEADs with 404, so only the two
// missing indices get a PUT, each right after its own HEAD, and the existing one is left alone.
TEST(CreateIndices, CreatesTheMissingIndicesInOrderWithTheirMappings) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received& r) {
    // The status index exists already; the other two are missing.
    if (r.method == "HEAD") return Reply{r.target == "/insights_status_summary" ? 200 : 404, ""};
    return Reply{200, R"({"acknowledged":true})"};
  });
  auto client = ClientOf(es.host());
  ASSERT_TRUE(CreateIndices(*client));

  std::vector<std::string> seen;
  for (const Received& r : es.Requests()) seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"HEAD /insights_volume_summary",
                                      "PUT /insights_volume_summary", "HEAD /insights_file_info",
                                      "PUT /insights_file_info", "HEAD /insights_status_summary"}));
  // Positions 1 and 3 are the two PUTs in the sequence checked above, so their bodies are compared
  // with the two mappings.
  const std::vector<Received> puts = es.Requests();
  EXPECT_EQ(puts[1].body, VolumeSummaryMapping());
  EXPECT_EQ(puts[3].body, FileInfoMapping());
  EXPECT_EQ(logs.Count("level=\"error\""), 0);
}

TEST(CreateIndices, TheFirstFailureStopsTheSequence) {
  struct Case {
    const char* failing;  // the index whose existence check is answered 500
    const char* message;
    std::size_t requests;
  };
  const Case cases[] = {
      {"/insights_volume_summary",
       "Error while initializing Elastic search index, failed to create volume_summary : "
       "ErrESInitFailed: Failed to check if index exists",
       1},
      {"/insights_file_info",
       "Error while initializing Elastic search index, failed to create file_info : "
       "ErrESInitFailed: Failed to check if index exists",
       2},
      {"/insights_status_summary",
       "Error while initializing Elastic search index, failed to status_summary : "
       "ErrESInitFailed: Failed to check if index exists",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    LogCapture logs;
    FakeES es;
    // Every request except the failing HEAD gets 200 with an empty body, so each earlier index
    // counts as existing and gets no PUT.
    es.Respond([&c](const Received& r) { return Reply{r.target == c.failing ? 500 : 200, ""}; });
    auto client = ClientOf(es.host());
    // A 500 on an existence check makes CreateIndices return ErrESInitFailed and log one error
    // naming the index.
    const Result<void> created = CreateIndices(*client);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Code(), ctserr::ErrESInitFailed);
    EXPECT_EQ(logs.Count({"level=\"error\"", c.message}), 1) << logs.Dump();
    // The count equals the failing index's position. For example, file_info fails on request 2:
    // volume summary's HEAD returned 200, so no PUT followed, and status summary was never
    // checked.
    EXPECT_EQ(es.Requests().size(), c.requests) << "no index after the failing one is tried";
  }
}

}  // namespace
}  // namespace agg::aggregation
