#include "es/response.h"

#include <rapidjson/document.h>
#include <simdjson.h>

#include "common/ascii.h"
#include "common/format.h"
#include "common/mutex.h"
#include "es/internal/http_client.h"
#include "es/internal/json.h"

namespace agg::es {
namespace {

using internal::ObjectReader;

void decodeError(const rapidjson::Value& obj, ESError& out, std::string& error) {
  ObjectReader r(obj, "error", error);
  if (const rapidjson::Value* causes = r.Array("root_cause")) {
    for (const auto& cause : causes->GetArray()) {
      if (cause.IsNull()) {
        out.RootCause.emplace_back();
        continue;
      }
      if (!cause.IsObject()) {
        r.Fail("root_cause", "an array of objects");
        return;
      }
      ErrorCause c;
      ObjectReader cr(cause, "root_cause", error);
      cr.String("type", c.Type);
      cr.String("reason", c.Reason);
      out.RootCause.push_back(std::move(c));
    }
  }
  r.String("type", out.Type);
  r.String("reason", out.Reason);
}

void decodeMaybeInternal(const rapidjson::Value& obj, MaybeInternalResponse& out,
                         std::string& error, BulkItems items = BulkItems::kAll) {
  ObjectReader r(obj, "response", error);
  static constexpr std::string_view kMembers[] = {"_index", "_type",  "_id",    "_version",
                                                  "result", "status", "_shards"};
  bool any = false;
  for (const std::string_view m : kMembers) any = any || r.Find(m) != nullptr;
  if (any) {
    // Decoded where it is kept: a bulk answer has one per document.
    InternalResponse& in = out.InternalResponse.emplace();
    if (items == BulkItems::kAll || r.Find("error") != nullptr) {
      r.String("_index", in.Index);
      r.String("_type", in.DocType);
      r.String("_id", in.ID);
    } else {
      // Checked as above, so that the answer decodes or fails alike, but not kept.
      std::string_view unused;
      r.StringView("_index", unused);
      r.StringView("_type", unused);
      r.StringView("_id", unused);
    }
    r.Int("_version", in.Version);
    r.String("result", in.Result);
    r.Int("status", in.Status);
    if (const rapidjson::Value* shards = r.Object("_shards")) {
      ObjectReader sr(*shards, "_shards", error);
      sr.Int("total", in.Shards.Total);
      sr.Int("successful", in.Shards.Successful);
      sr.Int("failed", in.Shards.Failed);
    }
  }
  if (const rapidjson::Value* err = r.Object("error")) {
    decodeError(*err, out.Error.emplace(), error);
  }
}

void decodeUpsert(const rapidjson::Value& obj, ESUpsertResponse& out, std::string& error,
                  BulkItems items = BulkItems::kAll) {
  decodeMaybeInternal(obj, out, error, items);
  ObjectReader r(obj, "response", error);
  if (const rapidjson::Value* get = r.Object("get")) {
    GetResult g;
    ObjectReader gr(*get, "get", error);
    gr.Bool("found", g.Found);
    gr.Raw("_source", g.Source);
    out.Get = std::move(g);
  }
}

void decodeBulk(const rapidjson::Value& doc, ESBulkResponse& out, std::string& error,
                BulkItems keep) {
  ObjectReader r(doc, "bulk response", error);
  r.Bool("errors", out.Errors);
  if (const rapidjson::Value* items = r.Array("items")) {
    out.Items.reserve(items->Size());
    for (const auto& item : items->GetArray()) {
      // Decoded where it is kept: an item is large to move.
      ESResponse& resp = out.Items.emplace_back();
      if (item.IsObject()) {
        ObjectReader ir(item, "bulk item", error);
        if (const rapidjson::Value* create = ir.Object("create")) {
          decodeMaybeInternal(*create, resp.Create.emplace(), error, keep);
        }
        if (const rapidjson::Value* update = ir.Object("update")) {
          decodeUpsert(*update, resp.Update.emplace(), error, keep);
        }
      } else if (!item.IsNull()) {
        r.Fail("items", "an array of objects");
      }
    }
  }
  if (const rapidjson::Value* err = r.Object("error")) {
    ESError e;
    decodeError(*err, e, error);
    out.Error = std::move(e);
  }
  r.Int("status", out.Status);
}

Result<void> parseObject(std::string& json, rapidjson::Document& doc) {
  if (auto parsed = internal::ParseInPlace(json, doc); !parsed) return parsed.error();
  if (!doc.IsObject()) return Err::Plain("cannot decode answer: not a JSON object");
  return Ok();
}

// The frame of every decoder: the answer must parse as one JSON object, `decode` fills the
// record from it, and a member of the wrong kind fails the whole answer. A bulk answer has a
// few hundred bytes per document: it is parsed in place, which is cheaper than copying each
// string out of it; `text` is left changed.
template <typename T>
Result<T> decodeInPlace(std::string& text,
                        void (*decode)(const rapidjson::Value&, T&, std::string&)) {
  rapidjson::Document doc;
  if (auto ok = parseObject(text, doc); !ok) return ok.error();
  T out;
  std::string error;
  decode(doc, out, error);
  if (!error.empty()) return Err::Plain(std::move(error));
  return out;
}

// As decodeInPlace, in a copy of the answer.
template <typename T>
Result<T> decodeAnswer(std::string_view json,
                       void (*decode)(const rapidjson::Value&, T&, std::string&)) {
  std::string text(json);
  return decodeInPlace(text, decode);
}

// "Type Reason", or "Type:Type Reason:Reason" with the field names: the tail of both error
// records' text.
void appendTypeAndReason(std::string& out, std::string_view type, std::string_view reason,
                         bool with_names) {
  if (with_names) out += "Type:";
  out += type;
  out += ' ';
  if (with_names) out += "Reason:";
  out += reason;
}

// Larger answers are left to the full decoder, so that the process's parser never grows past some
// 14 MiB (the parser takes about fourteen bytes per byte of text: four for its index of
// structural characters, eight for its tape, five thirds for its strings). A bulk of 1,000 file
// records is answered in about 220 KiB.
constexpr std::size_t kMaxCleanAnswerBytes = std::size_t{1} << 20;

// One parser for the process, kept with its room for the next answer: some 3 MiB for a bulk of
// 1,000 records. A parser per worker would keep that much for each of them. Reading an answer
// takes it for about a tenth of a millisecond, a few dozen times a second at most, so the
// workers seldom meet there; one that finds it taken decodes its answer in full instead of
// waiting.
struct SharedParser {
  Mutex mu;
  simdjson::dom::parser parser GUARDED_BY(mu);
};

SharedParser& CleanAnswerParser() {
  static SharedParser* const shared = new SharedParser;  // never destroyed: used at exit
  return *shared;
}

}  // namespace

void ErrorCause::FormatTo(std::string& out, bool with_names) const {
  out += '{';
  appendTypeAndReason(out, Type, Reason, with_names);
  out += '}';
}

void ESError::FormatTo(std::string& out, bool with_names) const {
  out += '{';
  if (with_names) out += "RootCause:";
  strfmt::AppendValue(out, RootCause, with_names);
  out += ' ';
  appendTypeAndReason(out, Type, Reason, with_names);
  out += '}';
}

Result<MaybeInternalResponse> DecodeMaybeInternalResponse(std::string_view json) {
  return decodeAnswer<MaybeInternalResponse>(
      json, [](const rapidjson::Value& doc, MaybeInternalResponse& out, std::string& error) {
        decodeMaybeInternal(doc, out, error);
      });
}

Result<ESUpsertResponse> DecodeUpsertResponse(std::string_view json) {
  return decodeAnswer<ESUpsertResponse>(
      json, [](const rapidjson::Value& doc, ESUpsertResponse& out, std::string& error) {
        decodeUpsert(doc, out, error);
      });
}

Result<ESBulkResponse> DecodeBulkResponse(std::string_view json) {
  return decodeAnswer<ESBulkResponse>(
      json, [](const rapidjson::Value& doc, ESBulkResponse& out, std::string& error) {
        decodeBulk(doc, out, error, BulkItems::kAll);
      });
}

Result<ESBulkResponse> DecodeBulkResponseInPlace(std::string& json, BulkItems items) {
  rapidjson::Document doc;
  if (auto ok = parseObject(json, doc); !ok) return ok.error();
  ESBulkResponse out;
  std::string error;
  decodeBulk(doc, out, error, items);
  if (!error.empty()) return Err::Plain(std::move(error));
  return out;
}

bool IsCleanBulkAnswer(std::string& answer, std::size_t items) {
  if (answer.size() > kMaxCleanAnswerBytes) return false;
  // A byte order mark is read past by the full decoder; it is no part of a store's answer.
  if (answer.starts_with("\xEF\xBB\xBF")) return false;
  // The parser may read up to SIMDJSON_PADDING bytes past the text's end, never writing them
  // nor letting what they hold change what it reads the text as. A string owns its storage up to
  // its capacity, so the bytes between size() and capacity() are allocated and readable. The
  // HTTP client reserves that room behind an answer whose length the store announces; otherwise
  // one reallocation makes it, instead of a padded copy of the answer.
  static_assert(internal::kAnswerPadding >= simdjson::SIMDJSON_PADDING);
  if (answer.capacity() - answer.size() < simdjson::SIMDJSON_PADDING) {
    answer.reserve(answer.size() + simdjson::SIMDJSON_PADDING);
  }
  // The whole text is parsed, not just walked at the top: a walk skips over the items without
  // checking their grammar ({"a" 1} or a bare `tru` would pass), and the full decoder refuses
  // such an answer. This one checks everything but the members' kinds.
  SharedParser& shared = CleanAnswerParser();
  if (!shared.mu.TryLock()) return false;
  MutexLock lock(shared.mu, std::adopt_lock);
  simdjson::dom::element root;
  if (shared.parser.parse(answer.data(), answer.size(), /*realloc_if_needed=*/false).get(root) !=
      simdjson::SUCCESS) {
    return false;
  }
  simdjson::dom::object top;
  if (root.get_object().get(top) != simdjson::SUCCESS) return false;
  bool errors_seen = false;
  bool items_seen = false;
  for (const simdjson::dom::key_value_pair member : top) {
    if (member.key == "errors") {
      bool errors = true;
      if (errors_seen || member.value.get_bool().get(errors) != simdjson::SUCCESS || errors) {
        return false;
      }
      errors_seen = true;
    } else if (member.key == "items") {
      simdjson::dom::array list;
      if (items_seen || member.value.get_array().get(list) != simdjson::SUCCESS) return false;
      std::size_t count = 0;
      for (const simdjson::dom::element item : list) {
        if (!item.is_object()) return false;
        ++count;
      }
      if (count != items) return false;
      items_seen = true;
    } else if (EqualFoldASCII(member.key, "errors") || EqualFoldASCII(member.key, "items") ||
               EqualFoldASCII(member.key, "error") || EqualFoldASCII(member.key, "status")) {
      // An error, or a member the full decoder reads under a name spelt otherwise: its reading
      // decides.
      return false;
    }
  }
  return errors_seen && items_seen;
}

}  // namespace agg::es
