/*
 * Exercises both the request side and the answer side of the search store client. On the request
 * side it covers the escaping of URL path segments and query values, the bulk lines and bodies
 * each request kind writes, and the bulk batch that gathers those lines and hands them out once.
 * On the answer side it covers the decoders for bulk, item, task and status answers. Expected
 * texts are exact, so any change in member order, spacing or escaping shows here. The clean-answer
 * tests tie the quick check to the full decoder: an answer the check accepts must decode with
 * every item present and none failed.
 */
#include "es/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "es/bulk.h"
#include "es/index.h"
#include "es/response.h"
#include "es/url.h"
#include "es_test_support.h"

namespace agg::es {
namespace {

// EscapePathSegment escapes "/" so an id stays one segment, keeps ":" for task ids, escapes ".."
// as a whole while ".tasks" keeps its dot, and writes a space as %20; QueryEscape writes a space
// as "+".
TEST(URLForming, EscapingOfSegmentsAndQueries) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"slash and quote stay inside one segment", EscapePathSegment("a/b\"c"), "a%2Fb%22c"},
      {"task ids keep their colon", EscapePathSegment("node1:42"), "node1:42"},
      {"space, plus, percent, question mark, hash", EscapePathSegment("a b+c%d?e#f"),
       "a%20b%2Bc%25d%3Fe%23f"},
      {"dot segments cannot step up", EscapePathSegment(".."), "%2E%2E"},
      {"a leading dot is kept otherwise", EscapePathSegment(".tasks"), ".tasks"},
      {"non-ASCII bytes", EscapePathSegment("\xc3\xa9"), "%C3%A9"},
      {"empty components are left out", JoinPath({"idx", "", "_doc", "", "_search"}),
       "idx/_doc/_search"},
      {"comma in a query value", QueryEscape("completed,response"), "completed%2Cresponse"},
      {"space and ampersand in a query value", QueryEscape("a b&c=d"), "a+b%26c%3Dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The URL fields are scheme, host, path and raw query; String puts the slash before a path given
  // without one and leaves out "?" while the raw query is empty.
  URL uri{"http", "es1:9200", "idx/_search", ""};
  EXPECT_EQ(uri.String(), "http://es1:9200/idx/_search");
  // Each parameter's value is escaped, so "a,b" becomes a%2Cb, and parameters are joined with "&"
  // in the order they were added.
  AddQueryParam(uri.RawQuery, "filter_path", "a,b");
  AddQueryParam(uri.RawQuery, "conflicts", "proceed");
  EXPECT_EQ(uri.String(), "http://es1:9200/idx/_search?filter_path=a%2Cb&conflicts=proceed");
}

TEST(RequestKinds, BulkLines) {
  ESUpsertRequest upsert;
  upsert.Index = "insights_file_info";
  upsert.DocType = "_doc";
  // The quote and the backslash in this id must come out escaped in the action line, as the first
  // expected text shows.
  upsert.ID = "f\"1\\";
  upsert.Doc = R"({"a":1})";

  // A copy differing only in id and Source, to show that a Source adds a "_source" includes member
  // after doc_as_upsert.
  ESUpsertRequest with_source = upsert;
  with_source.ID = "f2";
  with_source.Source = R"(["a"])";

  // The expected text shows the document's line feed written as a space, {"a":\n1} becoming {"a":
  // 1}, and the slash in the id left as it is inside the JSON action line.
  ESIndexRequest create;
  create.Index = "i";
  create.DocType = "_doc";
  create.ID = "c/1";
  create.Doc = "{\"a\":\n1}";  // a raw line feed must not end the source line

  ESDeleteRequest del;
  del.Index = "i";
  del.DocType = "_doc";
  del.ID = "d1";

  // Other bytes than the quote, the backslash and control characters go out as they are, with
  // an escaped one beside them or not.
  ESDeleteRequest del_utf8 = del;
  del_utf8.ID = "d\xC3\xA9/\x7F";
  ESDeleteRequest del_control = del;
  del_control.ID = "d\xC3\xA9\x01\t";

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // An upsert writes an update action and a body wrapping the document with doc_as_upsert, a
  // create writes the document itself as its second line, and a delete has no second line.
  const Case cases[] = {
      {"update: action line and upsert body, two line feeds", upsert.Bulk(),
       "{\"update\":{\"_index\":\"insights_file_info\",\"_type\":\"_doc\",\"_id\":\"f\\\"1\\\\\"}}"
       "\n"
       "{\"doc\" : {\"a\":1},\"doc_as_upsert\" : true}\n"},
      {"update with source fields", with_source.Bulk(),
       "{\"update\":{\"_index\":\"insights_file_info\",\"_type\":\"_doc\",\"_id\":\"f2\"}}\n"
       "{\"doc\" : {\"a\":1},\"doc_as_upsert\" : true, \"_source\" : {\"includes\" : [\"a\"]}}\n"},
      {"create: document on one line", create.Bulk(),
       "{\"create\":{\"_index\":\"i\",\"_type\":\"_doc\",\"_id\":\"c/1\"}}\n{\"a\": 1}\n"},
      {"delete: one line only", del.Bulk(),
       "{\"delete\":{\"_index\":\"i\",\"_type\":\"_doc\",\"_id\":\"d1\"}}\n"},
      {"UTF-8 and DEL as they are", del_utf8.Bulk(),
       "{\"delete\":{\"_index\":\"i\",\"_type\":\"_doc\",\"_id\":\"d\xC3\xA9/\x7F\"}}\n"},
      {"control characters escaped", del_control.Bulk(),
       "{\"delete\":{\"_index\":\"i\",\"_type\":\"_doc\",\"_id\":\"d\xC3\xA9\\u0001\\t\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Body is the request's own body without the action line, in the same form as the second bulk line
// of an upsert.
TEST(RequestKinds, Bodies) {
  ESUpsertRequest upsert;
  upsert.Doc = R"({"files":3})";
  EXPECT_EQ(upsert.Body(), R"({"doc" : {"files":3},"doc_as_upsert" : true})");
  upsert.Source = R"(["files","usedSize"])";
  EXPECT_EQ(
      upsert.Body(),
      R"({"doc" : {"files":3},"doc_as_upsert" : true, "_source" : {"includes" : ["files","usedSize"]}})");

  ESReindexRequest reindex;
  reindex.Source = "old";
  reindex.Dest = "new\"x";
  // RunAsync leaves the body unchanged; ProceedOnConflicts and CreateNewOnly each add a member,
  // conflicts at the front and op_type inside dest.
  reindex.RunAsync = true;
  EXPECT_EQ(reindex.Body(), R"({"source":{"index":"old"},"dest":{"index":"new\"x"}})");
  reindex.ProceedOnConflicts = true;
  reindex.CreateNewOnly = true;
  EXPECT_EQ(
      reindex.Body(),
      R"({"conflicts":"proceed","source":{"index":"old"},"dest":{"index":"new\"x","op_type":"create"}})");
}

// Add returns the number of requests now held; Body hands out everything added and empties the
// batch, so Size drops to 0 and a second Body is empty. Two upserts of two lines each give the
// four line feeds.
TEST(BulkBatch, AddCountsAndBodyEmptiesTheBatch) {
  ESBulkRequest batch;
  ESUpsertRequest u;
  u.Index = "i";
  u.DocType = "_doc";
  u.ID = "1";
  u.Doc = "{}";
  EXPECT_EQ(batch.Add(u), 1u);
  u.ID = "2";
  EXPECT_EQ(batch.Add(u), 2u);
  const std::string body = batch.Body();
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4);
  // The first "_id" in the body must belong to the first request added.
  EXPECT_EQ(body.find("\"_id\":\"1\""), body.find("\"_id\"")) << "lines keep their order";
  EXPECT_EQ(batch.Size(), 0u);
  EXPECT_EQ(batch.Body(), "");
  URL uri;
  batch.SetURIPath(uri);
  EXPECT_EQ(uri.Path, "_bulk");
  EXPECT_EQ(batch.Method(), "POST");
}

// The body is built as requests are added, in the typed form, and a typeless store's body drops
// every "_type" member from it: it must equal each request's own lines in the batch's dialect,
// also for a batch refilled after a body was taken, and whatever MaxSize guessed.
TEST(BulkBatch, BodyIsTheLinesOfEachRequestInTheBatchsDialect) {
  ESIndexRequest create;
  create.Index = "insights_file_info";
  create.DocType = "_doc";
  create.ID = "c1";
  create.Doc = R"({"name":"a\nb"})";
  ESUpsertRequest upsert;
  upsert.Index = "i";
  upsert.DocType = "type_x";
  upsert.ID = "u1";
  upsert.Doc = "{}";
  ESDeleteRequest del;
  del.Index = "i";
  del.DocType = "_doc";
  del.ID = "d1";
  // The same objects appear more than once, so each Add must be written on its own even for a
  // repeated request.
  const BulkRequest* const requests[] = {&create, &upsert, &del, &del, &create};

  for (APIDialect dialect : {APIDialect::kTyped, APIDialect::kTypeless}) {
    // MaxSize 0, 2 and 1000 must all give the same body, including 2, which is below the five
    // requests added.
    for (std::size_t max_size : {std::size_t{0}, std::size_t{2}, std::size_t{1000}}) {
      SCOPED_TRACE(::testing::Message() << "typeless " << (dialect == APIDialect::kTypeless)
                                        << ", MaxSize " << max_size);
      ESBulkRequest batch;
      batch.Dialect = dialect;
      batch.MaxSize = max_size;
      std::string want;
      for (const BulkRequest* r : requests) {
        // BulkLines gives the typed text with the offset and length of its "_type" member; erasing
        // that span gives the typeless lines to compare with.
        BulkRequest::TypedLines lines = r->BulkLines();
        if (dialect == APIDialect::kTypeless) lines.text.erase(lines.type_at, lines.type_size);
        want += lines.text;
      }
      // The second fill follows a Body call, so it checks that the emptied batch starts a fresh
      // body in the same dialect.
      for (int fill = 0; fill < 2; ++fill) {
        for (const BulkRequest* r : requests) (void)batch.Add(*r);
        EXPECT_EQ(batch.Body(), want) << "fill " << fill;
      }
      if (dialect == APIDialect::kTypeless) {
        // Guards the expectation itself: erasing one span per request removed every "_type",
        // type_x included.
        EXPECT_EQ(want.find("_type"), std::string::npos);
      }
    }
  }
}

TEST(BulkBatch, ConcurrentAddsAreAllKept) {
  ESBulkRequest batch;
  ESDeleteRequest d;
  d.Index = "i";
  d.DocType = "_doc";
  d.ID = "x";
  std::string taken;
  {
    // Each jthread joins in its destructor at the closing brace, so the Body after the block runs
    // once all adds are done and collects what the 20 earlier takes left.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) (void)batch.Add(d);
      });
    }
    // Bodies taken while adds run split the lines between them, never losing or tearing one.
    for (int i = 0; i < 20; ++i) taken += batch.Body();
  }
  taken += batch.Body();
  // Four writers of 500 adds make 2000 lines; the total length matches only if no line was lost,
  // doubled or cut.
  EXPECT_EQ(taken.size(), 2000 * d.Bulk().size());
}

TEST(Responses, DecodingAndErrorTexts) {
  const std::string_view answer =
      R"({"took":3,"errors":true,"items":[)"
      R"({"create":{"_index":"i","_type":"_doc","_id":"1","status":409,)"
      R"("error":{"type":"version_conflict_engine_exception","reason":"exists"}}},)"
      R"({"update":{"_index":"i","_type":"_doc","_id":"2","_version":3,"result":"updated",)"
      R"("_shards":{"total":2,"successful":1,"failed":0},"status":200,)"
      R"("get":{"found":true,"_source":{"a": 1}}}},)"
      R"({"delete":{"_id":"3","status":404}}]})";
  // The answer holds a failed create (409 with an error), a successful update with a get section,
  // and a delete that fills neither Create nor Update.
  Result<ESBulkResponse> bulk = DecodeBulkResponse(answer);
  ASSERT_TRUE(bulk) << bulk.error();
  EXPECT_TRUE(bulk->Errors);
  ASSERT_EQ(bulk->Items.size(), 3u);
  ASSERT_TRUE(bulk->Items[0].Create);
  ASSERT_TRUE(bulk->Items[0].Create->Error);
  EXPECT_EQ(bulk->Items[0].Create->Error->Type, "version_conflict_engine_exception");
  EXPECT_EQ(bulk->Items[0].Create->InternalResponse->Status, 409);
  ASSERT_TRUE(bulk->Items[1].Update);
  EXPECT_FALSE(bulk->Items[1].Update->Error);
  EXPECT_EQ(bulk->Items[1].Update->InternalResponse->Version, 3);
  EXPECT_EQ(bulk->Items[1].Update->InternalResponse->Shards.Successful, 1);
  // The source comes back without the space the answer had: {"a": 1} is read as {"a":1}.
  EXPECT_EQ(bulk->Items[1].Update->Get->Source, R"({"a":1})");
  EXPECT_FALSE(bulk->Items[2].Create || bulk->Items[2].Update);
  // In place, the same answer decodes to the same items; keeping only the names of failures,
  // the items that succeeded lose their names and nothing else.
  for (BulkItems keep : {BulkItems::kAll, BulkItems::kNamesOfFailures}) {
    SCOPED_TRACE(keep == BulkItems::kAll ? "all" : "names of failures");
    // Each pass gets its own copy, since the in-place decoder takes the answer as a mutable
    // string.
    std::string text(answer);
    Result<ESBulkResponse> in_place = DecodeBulkResponseInPlace(text, keep);
    ASSERT_TRUE(in_place) << in_place.error();
    ASSERT_EQ(in_place->Items.size(), 3u);
    EXPECT_EQ(in_place->Items[0].Create->InternalResponse->ID, "1");
    EXPECT_EQ(in_place->Items[0].Create->InternalResponse->Index, "i");
    EXPECT_EQ(in_place->Items[0].Create->Error->Reason, "exists");
    const InternalResponse& updated = *in_place->Items[1].Update->InternalResponse;
    EXPECT_EQ(updated.ID, keep == BulkItems::kAll ? "2" : "");
    EXPECT_EQ(updated.Index, keep == BulkItems::kAll ? "i" : "");
    EXPECT_EQ(updated.Result, "updated");
    EXPECT_EQ(updated.Status, 200);
    EXPECT_EQ(updated.Shards.Successful, 1);
    EXPECT_EQ(in_place->Items[1].Update->Get->Source, R"({"a":1})");
    // A string status and a number id are wrong types; both modes must refuse them with the same
    // text DecodeBulkResponse gives.
    for (const char* broken : {R"({"items":[{"create":{"status":"x"}}]})",
                               R"({"items":[{"create":{"_id":7,"status":201}}]})"}) {
      std::string b = broken;
      Result<ESBulkResponse> refused = DecodeBulkResponseInPlace(b, keep);
      ASSERT_FALSE(refused) << broken;
      EXPECT_EQ(refused.error().String(), DecodeBulkResponse(broken).error().String());
    }
  }

  // Member names match regardless of letter case; a wrong type fails the decoding.
  Result<MaybeInternalResponse> folded = DecodeMaybeInternalResponse(R"({"RESULT":"created"})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->InternalResponse->Result, "created");
  EXPECT_FALSE(folded->Error);
  // A string _version fails, as does an answer that is an array or an empty text.
  EXPECT_FALSE(DecodeMaybeInternalResponse(R"({"_version":"3"})"));
  EXPECT_FALSE(DecodeMaybeInternalResponse("[]"));
  EXPECT_FALSE(DecodeMaybeInternalResponse(""));
  // Each member by its exact name first, else the first spelt otherwise; null is missing.
  struct Spelling {
    const char* json;
    std::int64_t status;
  };
  // Traced: exact "status" wins over "STATUS" (2); with no exact name the first other spelling
  // wins (1); of duplicate exact names the first is kept (1); an exact null hides "Status":3 and
  // leaves 0, with "_id" still making the response present; "Status":4 is taken when no exact name
  // is there.
  const Spelling spellings[] = {
      {R"({"STATUS":1,"status":2})", 2}, {R"({"Status":1,"STATUS":2})", 1},
      {R"({"status":1,"status":2})", 1}, {R"({"Status":3,"status":null,"_id":"x"})", 0},
      {R"({"_ID":"x","Status":4})", 4},
  };
  for (const Spelling& c : spellings) {
    SCOPED_TRACE(c.json);
    Result<MaybeInternalResponse> got = DecodeMaybeInternalResponse(c.json);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->InternalResponse);
    EXPECT_EQ(got->InternalResponse->Status, c.status);
  }
  // The first member of the wrong type names the error, in the order the fields are read.
  Result<MaybeInternalResponse> wrong =
      DecodeMaybeInternalResponse(R"({"status":"x","_id":1,"error":[]})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().String().find("\"_id\""), std::string::npos) << wrong.error();

  // An object with none of the fields decodes, but leaves InternalResponse unset.
  Result<MaybeInternalResponse> empty = DecodeMaybeInternalResponse("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->InternalResponse);

  // %+v writes field names with their values, lists in brackets with elements separated by spaces,
  // and no quotes.
  ESError e;
  e.RootCause = {{"a", "b"}, {"c", "d e"}};
  e.Type = "t";
  e.Reason = "r";
  EXPECT_EQ(strfmt::Sprintf("%+v", e),
            "{RootCause:[{Type:a Reason:b} {Type:c Reason:d e}] Type:t Reason:r}");

  // The text carries the HTTP reason phrase for the code; 599 has none, which leaves the status
  // empty. UnsuccessfulStatusCode recovers the code from errors built this way and gives nullopt
  // for others.
  EXPECT_EQ(UnsuccessfulStatusCodeError(404).String(),
            "Request to elastic search failed with status: Not Found and code: 404 ");
  EXPECT_EQ(UnsuccessfulStatusCodeError(599).String(),
            "Request to elastic search failed with status:  and code: 599 ");
  EXPECT_EQ(UnsuccessfulStatusCode(UnsuccessfulStatusCodeError(409)), 409);
  EXPECT_EQ(UnsuccessfulStatusCode(Err::Plain("x")), std::nullopt);
}

TEST(Responses, TaskAnswersKeepEarlierValues) {
  Result<Task> task = DecodeTask(R"({"task":"node1:42"})");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->ID, "node1:42");
  EXPECT_FALSE(DecodeTask(R"({"took":1})")) << "an answer naming no task cannot be polled";

  // The same TaskResponse is decoded into twice: the second answer has no total, so Total keeps 10
  // from the first, while Created is overwritten from 4 to 10.
  TaskResponse kept;
  ASSERT_TRUE(
      DecodeTaskResponse(R"({"completed":false,"response":{"total":10,"created":4}})", kept));
  ASSERT_TRUE(DecodeTaskResponse(R"({"completed":true,"response":{"created":10}})", kept));
  EXPECT_TRUE(kept.Completed);
  EXPECT_EQ(kept.Response.Total, 10);
  EXPECT_EQ(kept.Response.Created, 10);
  // A completed member of the wrong type fails the decoding.
  EXPECT_FALSE(DecodeTaskResponse(R"({"completed":"yes"})", kept));
}

// Two items as the store answers a bulk of one create and one update that both succeeded.
constexpr std::string_view kTwoItems =
    R"([{"create":{"_index":"i","_type":"_doc","_id":"1","_version":1,"result":"created",)"
    R"("_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0,"_primary_term":1,)"
    R"("status":201}},)"
    R"({"update":{"_index":"i","_type":"_doc","_id":"2","_version":3,"result":"updated",)"
    R"("_shards":{"total":2,"successful":1,"failed":0},"_seq_no":1,"_primary_term":1,)"
    R"("status":200}}])";

// Builds a bulk answer from an opening up to "items":, the item array and a closing; with the
// defaults that is a whole object with two successful items.
std::string Answer(std::string_view head, std::string_view items = kTwoItems,
                   std::string_view tail = "}") {
  return std::string(head) + std::string(items) + std::string(tail);
}

// Only the plain success of every item is told without decoding the items; whatever is told so
// is also what the full decoder reads: every item there, none failed.
TEST(Responses, CleanBulkAnswers) {
  // items is the count passed as the number sent; clean is what IsCleanBulkAnswer must return.
  struct Case {
    const char* name;
    std::string text;
    std::size_t items;
    bool clean;
  };
  const std::string ok = Answer(R"({"took":3,"errors":false,"items":)");
  // The table fixes these rules: "errors" appears once, spelt exactly (an escaped spelling
  // counts), and is false; no "error" or "status" member sits beside it; "items" is a single array
  // of objects whose count equals the count sent; and the text is one well-formed object with
  // nothing after it, no NUL, no invalid UTF-8 and no byte order mark.
  const Case cases[] = {
      {"plain success", ok, 2, true},
      {"members of any kind besides",
       Answer(R"({"took":"3","ingest_took":{"x":[1,null]},"errors":false,"items":)"), 2, true},
      {"items first", Answer(R"({"items":)", kTwoItems, R"(,"errors":false})"), 2, true},
      {"escaped name", Answer(R"({"err\u006frs":false,"items":)"), 2, true},
      {"fewer items than sent", ok, 3, false},
      {"more items than sent", ok, 1, false},
      {"errors true", Answer(R"({"took":3,"errors":true,"items":)"), 2, false},
      {"errors missing", Answer(R"({"took":3,"items":)"), 2, false},
      {"errors null", Answer(R"({"errors":null,"items":)"), 2, false},
      {"errors a string", Answer(R"({"errors":"false","items":)"), 2, false},
      {"errors twice", Answer(R"({"errors":false,"errors":true,"items":)"), 2, false},
      {"errors spelt otherwise", Answer(R"({"Errors":false,"items":)"), 2, false},
      {"an error besides", Answer(R"({"errors":false,"error":{"type":"t","reason":"r"},"items":)"),
       2, false},
      {"a status besides", Answer(R"({"errors":false,"status":200,"items":)"), 2, false},
      {"items not an array", R"({"errors":false,"items":{}})", 0, false},
      {"items missing", R"({"errors":false})", 0, false},
      {"an item not an object", Answer(R"({"errors":false,"items":)", "[{},7]"), 2, false},
      {"a null item", Answer(R"({"errors":false,"items":)", "[{},null]"), 2, false},
      {"items twice", Answer(R"({"errors":false,"items":[{}],"items":)"), 2, false},
      {"not an object", "[" + ok + "]", 2, false},
      {"empty", "", 0, false},
      {"truncated", ok.substr(0, ok.size() - 3), 2, false},
      {"text after the object", ok + " {}", 2, false},
      {"a member without a colon in an item",
       Answer(R"({"errors":false,"items":)", R"([{"create":{"status" 201}},{}])"), 2, false},
      {"a bad literal in an item",
       Answer(R"({"errors":false,"items":)", R"([{"create":{"found":tru}},{}])"), 2, false},
      {"a bad number in an item",
       Answer(R"({"errors":false,"items":)", R"([{"create":{"status":20x}},{}])"), 2, false},
      {"a NUL byte", Answer(std::string(R"({"took":3)") + '\0' + R"(,"errors":false,"items":)"), 2,
       false},
      {"invalid UTF-8", Answer("{\"took\":\"\xC3\",\"errors\":false,\"items\":"), 2, false},
      {"byte order mark", "\xEF\xBB\xBF" + ok, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // The check must leave the text as it was; only rows judged clean go on to the full decoder.
    EXPECT_EQ(IsCleanBulkAnswer(text, c.items), c.clean);
    EXPECT_EQ(text, c.text);
    if (!c.clean) continue;
    // Whatever the quick check accepts, the full decoder must read with no errors flag, no
    // top-level error, the same item count and no failed create or update.
    Result<ESBulkResponse> full = DecodeBulkResponse(c.text);
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->Errors);
    EXPECT_FALSE(full->Error);
    ASSERT_EQ(full->Items.size(), c.items);
    for (const ESResponse& item : full->Items) {
      EXPECT_FALSE(item.Create && item.Create->Error);
      EXPECT_FALSE(item.Update && item.Update->Error);
    }
  }
}

// The parser reads a little past the text: an answer with room behind it is read where it lies,
// one without gets that room, and both keep their text.
TEST(Responses, CleanBulkAnswerRoomBehindTheText) {
  const std::string ok = Answer(R"({"took":3,"errors":false,"items":)");
  std::string roomy = ok;
  // Reserving 4096 extra bytes gives room behind the text; an unchanged data pointer afterwards
  // shows the text was read in its own buffer.
  roomy.reserve(ok.size() + 4096);
  const char* const where = roomy.data();
  EXPECT_TRUE(IsCleanBulkAnswer(roomy, 2));
  EXPECT_EQ(roomy.data(), where);
  EXPECT_EQ(roomy, ok);

  std::string tight = ok;
  tight.shrink_to_fit();
  // shrink_to_fit is only a request, so the premise is asserted: with under 64 spare bytes the
  // check must supply the room itself.
  ASSERT_LT(tight.capacity() - tight.size(), 64u);
  EXPECT_TRUE(IsCleanBulkAnswer(tight, 2));
  EXPECT_EQ(tight, ok);
  // On this path the count is still compared: one item sent against two answered is not clean.
  EXPECT_FALSE(IsCleanBulkAnswer(tight, 1));
}

}  // namespace
}  // namespace agg::es
