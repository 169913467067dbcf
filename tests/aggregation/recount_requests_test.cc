// The requests of a volume recount, byte for byte: the store reads them as written, and the
// decoders of the answers read exactly what they ask for.

#include <gtest/gtest.h>

#include <string>

#include "aggregation/documents.h"
#include "aggregation/internal/recount_queries.h"
#include "es/requests.h"

namespace agg::aggregation::internal {
namespace {

// A volume ID with a quote, a backslash, control characters, a slash and non-ASCII bytes: each
// must reach the store as the same string.
const std::string kOddID = "vol_a\"b\\c\n\x01/\xc3\xa9";
constexpr const char* kOddIDJSON = R"("vol_a\"b\\c\n\u0001/)"
                                   "\xc3\xa9\"";

TEST(RecountQueries, LatestFullRunBody) {
  EXPECT_EQ(LatestFullRunQuery(kOddID),
            std::string(R"({"size":0,"aggs":{"latest":{"top_hits":{"size":1,)"
                        R"("sort":[{"runid":{"order":"desc"}}]}}},)"
                        R"("query":{"bool":{"filter":[{"term":{"volumeID":)") +
                kOddIDJSON + R"(}},{"term":{"is_incremental":false}}]}}})");
}

TEST(RecountQueries, FileStatBodyInBothDialects) {
  const auto body = [](const char* total) {
    return std::string(R"({"size":0,)") + total +
           R"("aggs":{"usedsize":{"sum":{"field":"size"}}},"query":{"bool":{"filter":[)"
           R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"isDir"}}}},)"
           R"({"term":{"isDir":false}}]}},)"
           R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"lastfullrunid"}}}},)"
           R"({"term":{"lastfullrunid":4294967295}}]}},)"
           R"({"term":{"volid":)" +
           kOddIDJSON + R"(}}],"must_not":[{"term":{"action":"Delete"}}]}}})";
  };
  EXPECT_EQ(FileStatQuery(kOddID, 4294967295u, es::APIDialect::kTyped), body(""));
  EXPECT_EQ(FileStatQuery(kOddID, 4294967295u, es::APIDialect::kTypeless),
            body(R"("track_total_hits":true,)"));
}

// The refresh before a recount names both indices it reads in one request, each escaped.
TEST(RecountQueries, RefreshOfTheIndicesARecountReads) {
  es::ESRefreshRequest refresh;
  refresh.Indices = {std::string(kVolumeSummaryIndex), std::string(kFileInfoIndex), "a/b,c"};
  es::URL uri;
  refresh.SetURIPath(uri);
  EXPECT_EQ(refresh.Method(), "POST");
  EXPECT_EQ(uri.Path, "insights_volume_summary,insights_file_info,a%2Fb%2Cc/_refresh");
  EXPECT_EQ(uri.RawQuery, "");
  EXPECT_EQ(refresh.Body(), "");
}

}  // namespace
}  // namespace agg::aggregation::internal
