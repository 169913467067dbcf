#pragma once

// Records into which Elasticsearch answers are decoded, and their decoders.
//
// Decoding follows one rule everywhere: members are matched by name (exactly, else ignoring
// letter case), unknown members are ignored, a missing member or null leaves the field zero or
// absent, and a value of the wrong JSON type fails the whole decoding. Plain values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctserr/result.h"

namespace agg::es {

// "_shards" of a single-document answer.
struct ShardsInfo {
  std::int64_t Total = 0;       // "total"
  std::int64_t Successful = 0;  // "successful"
  std::int64_t Failed = 0;      // "failed"
};

// The result of a single-document operation.
struct InternalResponse {
  std::string Index;         // "_index"
  std::string DocType;       // "_type"
  std::string ID;            // "_id"
  std::int64_t Version = 0;  // "_version"
  std::string Result;        // "result"
  std::int64_t Status = 0;   // "status"
  ShardsInfo Shards;         // "_shards"
};

// One entry of "root_cause".
struct ErrorCause {
  std::string Type;    // "type"
  std::string Reason;  // "reason"

  void FormatTo(std::string& out, bool with_names) const;
};

// An error reported by Elasticsearch ("error" member).
struct ESError {
  std::vector<ErrorCause> RootCause;  // "root_cause"
  std::string Type;                   // "type"
  std::string Reason;                 // "reason"

  // With names (%+v): {RootCause:[{Type:t Reason:r} ...] Type:t Reason:r}.
  void FormatTo(std::string& out, bool with_names) const;
};

// A single-document answer: its result members (present only when the answer has at least one
// of them) and its "error" member (present only when the answer has it).
struct MaybeInternalResponse {
  std::optional<es::InternalResponse> InternalResponse;
  std::optional<ESError> Error;
};

// A "create" item of a bulk answer.
struct ESInsertResponse : MaybeInternalResponse {};

// "get" of an update answer that asked for source fields.
struct GetResult {
  bool Found = false;  // "found"
  std::string Source;  // "_source", the document's JSON text (compacted), not decoded
};

// An "update" item of a bulk answer, or the answer to a single upsert.
struct ESUpsertResponse : MaybeInternalResponse {
  std::optional<GetResult> Get;  // "get"
};

// One item of a bulk answer. Items of other actions ("index", "delete") have both absent.
struct ESResponse {
  std::optional<ESInsertResponse> Create;  // "create"
  std::optional<ESUpsertResponse> Update;  // "update"
};

// The answer to a bulk request.
struct ESBulkResponse {
  bool Errors = false;            // "errors"
  std::vector<ESResponse> Items;  // "items"
  std::optional<ESError> Error;   // "error", present only when the answer has it
  std::int64_t Status = 0;        // "status"
};

// Decoders. Each fails on text that is not a JSON object, or on a member of the wrong type.
Result<MaybeInternalResponse> DecodeMaybeInternalResponse(std::string_view json);
Result<ESUpsertResponse> DecodeUpsertResponse(std::string_view json);
Result<ESBulkResponse> DecodeBulkResponse(std::string_view json);
// What the items of a decoded bulk answer keep.
enum class BulkItems {
  kAll,
  // Items with an "error" keep everything. The others keep all but the names of their
  // document (Index, DocType and ID stay empty): a caller that only judges the failed items
  // never reads them, and they cost an allocation each. The answer decodes, or fails to, as
  // with kAll.
  kNamesOfFailures,
};
// As DecodeBulkResponse, reading the answer where it lies instead of in a copy of it (a bulk
// answer runs to a few hundred kilobytes): `json` is left changed, no longer the answer's text.
Result<ESBulkResponse> DecodeBulkResponseInPlace(std::string& json,
                                                 BulkItems items = BulkItems::kAll);

// Whether `answer` is the plain success of a bulk request of `items` actions, told without
// decoding its items into records: true only when the whole text is valid JSON, one object
// whose "errors" member is false, which has no "error" member, and whose "items" member is an
// array of exactly `items` objects. The store sets "errors" to true whenever an item failed, so
// the items' members are not looked at, nor checked for kind (the decoders above would refuse,
// say, a "status" that is a string). False says nothing more (the answer may still be a
// success): decode it in full then. The text is left as it was, though its string may be
// reallocated for more room behind it. Safe from any thread: the process keeps one parser, with
// room for the largest answer it read (some fourteen bytes per byte of answer; answers over 1 MiB
// are never read here), and a thread that finds it busy gets false.
bool IsCleanBulkAnswer(std::string& answer, std::size_t items);

}  // namespace agg::es
