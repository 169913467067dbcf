/*
 * Checks that ESQuery values encode through ToBytes to exact JSON text, or fail with exact error
 * text. One table drives most cases, and each row names either a wanted encoding or a wanted
 * error. Two helpers put a sort or a single filter leaf straight into a query, so the encoder
 * meets values the option builders would drop or never build. Two further tests pin down how Term
 * treats empty text and unsigned zero, and that a later Bool option replaces an earlier one.
 */
#include "es/query/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "es_test_support.h"

namespace agg::es::query {
namespace {

// One table row: the loop compares the encoding when want_error is empty and the error text
// otherwise, so each row fills only one of the two.
struct Case {
  const char* name;
  ESQuery query;
  std::string want;        // the encoding, when want_error is empty
  std::string want_error;  // the exact error text
};

// Builds a query with only a sort, set on the field directly, so sort encoding and its failures
// (an empty field, an order outside the enumeration) can be checked on their own.
ESQuery WithSort(std::string field, order::Order o) {
  ESQuery q = Query();
  q.Sort = sort{std::move(field), o};
  return q;
}

// Places one leaf in the filter by hand, bypassing Term and Terms, so leaves those builders never
// return (no parts, an empty field, a NaN value, a string query) reach the encoder.
ESQuery WithLeaf(LeafQuery leaf) {
  ESQuery q;
  BoolQuery b;
  b.Filter.push_back(std::move(leaf));
  SetBool(q, std::move(b));
  return q;
}

TEST(QueryBuilder, Encodings) {
  // i32 and i64 keep the integer widths apart: in the Terms case 7 is dropped and 42 kept, and in
  // the single-text case the dropped 32-bit value leaves one text, which turns the leaf into a
  // term.
  const std::int32_t i32 = 7;
  const std::int64_t i64 = 42;
  // An unsigned zero is kept by Term, giving {"term":{"scannerrunid":0}} in the worked example,
  // while an int64 zero is dropped from Terms.
  const std::uint32_t run = 0;
  const Case cases[] = {
      {"no options: only an empty query", Query(), R"({"query":{}})", ""},
      {"bool without options matches all", Query(Bool()), R"({"query":{"match_all":{}}})", ""},
      {"filter of absent leaves matches all",
       Query(Bool(Filter(Term("agentName", ""), Terms("status"), Terms("status", "", "")))),
       R"({"query":{"match_all":{}}})", ""},
      {"worked example: term, numeric term, terms and a painless script",
       Query(Bool(Filter(Term("agentName", "a1"), Term("scannerrunid", run),
                         Terms("status", "running", "queued"))),
             Script(script::Lang(script::Painless), script::Src("ctx._source.status='done'"),
                    script::Params(R"({ "n" : 1.50, "s" : "x" })"))),
       R"({"query":{"bool":{"filter":[{"term":{"agentName":"a1"}},{"term":{"scannerrunid":0}},)"
       R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless",)"
       R"("source":"ctx._source.status='done'","params":{"n":1.50,"s":"x"}}})",
       ""},
      {"terms keeps non-empty texts and non-zero int64 in order, drops the rest",
       Query(Bool(Filter(Terms("f", "a", i32, "", std::int64_t{0}, 1.5, true, i64,
                               std::optional<std::string>(), std::optional<std::string>("b"),
                               std::uint64_t{9})))),
       R"({"query":{"bool":{"filter":[{"terms":{"f":["a",42,"b"]}}]}}})", ""},
      {"terms with one text and a 32-bit integer gives a term leaf",
       Query(Bool(Filter(Terms("status", "running", i32)))),
       R"({"query":{"bool":{"filter":[{"term":{"status":"running"}}]}}})", ""},
      {"terms from a list", Query(Bool(Filter(Terms("s", std::vector<std::string>{"x", "", "y"})))),
       R"({"query":{"bool":{"filter":[{"terms":{"s":["x","y"]}}]}}})", ""},
      {"script without a language is not written",
       Query(Script(script::Src("x"), script::Params("{}"))), R"({"query":{}})", ""},
      {"expression script with an id",
       [] {
         ESQuery q = Query(Script(script::Lang(script::Expression)));
         // The id is set on the script record the option built; the wanted text writes it after
         // the language.
         q.Script->ID = "stored";
         return q;
       }(),
       R"({"query":{},"script":{"lang":"expression","id":"stored"}})", ""},
      {"size, source and sort",
       [] {
         ESQuery q = WithSort("lastScannedTime", order::Asc);
         q.Size = 10;
         q.Source = {"a", "b"};
         return q;
       }(),
       R"({"query":{},"size":10,"_source":["a","b"],"sort":{"lastScannedTime":{"order":"asc"}}})",
       ""},
      {"an order outside the enumeration has the empty text",
       WithSort("f", static_cast<order::Order>(5)), R"({"query":{},"sort":{"f":{"order":""}}})",
       ""},
      {"string query is wrapped in wildcards and escaped",
       WithLeaf(LeafQuery{std::nullopt, StringQuery{"fileName", "a\"b"}}),
       R"({"query":{"bool":{"filter":[{"query_string":{"default_field":"fileName",)"
       R"("query":"*a\"b*","analyze_wildcard":"true"}}]}}})",
       ""},
      {"field names and values are escaped, never spliced",
       Query(Bool(Filter(Term("a\"b", "c\\d")))),
       R"({"query":{"bool":{"filter":[{"term":{"a\"b":"c\\d"}}]}}})", ""},
      // Errors: every one aborts the whole body.
      {"unknown language", Query(Script(script::Lang(static_cast<script::Language>(3)))), "",
       "Unknown Language Used in ES Script"},
      {"script record with language 0 placed directly",
       [] {
         // Assigning a default script record skips Script(...), and its language 0 fails like the
         // unknown value 3, whereas a Script option without Lang is simply left out with no error.
         ESQuery q;
         q.Script = script::Script{};
         return q;
       }(),
       "", "Unknown Language Used in ES Script"},
      {"leaf with neither part", WithLeaf(LeafQuery{}), "", "Unknown LeafQuery Type"},
      {"term leaf without a field", WithLeaf(LeafQuery{TermQuery{"term", "", "x"}, std::nullopt}),
       "", "Field can't be empty in a sort function"},
      {"sort without a field", WithSort("", order::Desc), "",
       "Field can't be empty in a sort function"},
      {"value the encoder cannot write",
       WithLeaf(LeafQuery{TermQuery{"term", "f", std::numeric_limits<double>::quiet_NaN()},
                          std::nullopt}),
       "", "json: unsupported value: NaN"},
      {"params that are not JSON", Query(Script(script::Lang(script::Painless), script::Params("{"))),
       "", "json: invalid script params: invalid JSON at offset 1: Missing a name for object member."},
  };
  // An ASSERT in either branch ends the whole test, so cases after the first wrong outcome go
  // unreported; SCOPED_TRACE names that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ToBytes(c.query);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().String(), c.want_error);
    }
  }
}

// Empty text, as a std::string or as a literal, gives no leaf at all, while an unsigned zero still
// gives a term leaf holding 0.
TEST(QueryBuilder, TermKeepsUnsignedZeroAndDropsEmptyText) {
  EXPECT_FALSE(Term("agentName", std::string()).has_value());
  EXPECT_FALSE(Term("agentName", "").has_value());
  const Leaf zero = Term("runid", std::uint32_t{0});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->TermQuery->Type, "term");
  EXPECT_EQ(zero->TermQuery->Value, Value(std::uint32_t{0}));
}

// Bool options apply in order and the last one wins: a filled Bool after an empty one is kept, and
// an empty Bool after a filled one brings back match_all.
TEST(QueryBuilder, LaterBoolReplacesMatchAllAndEmptyBoolReplacesBool) {
  EXPECT_EQ(*ToBytes(Query(Bool(), Bool(Filter(Term("a", "b"))))),
            R"({"query":{"bool":{"filter":[{"term":{"a":"b"}}]}}})");
  EXPECT_EQ(*ToBytes(Query(Bool(Filter(Term("a", "b"))), Bool())), R"({"query":{"match_all":{}}})");
}

}  // namespace
}  // namespace agg::es::query
