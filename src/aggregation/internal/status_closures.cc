#include "aggregation/internal/status_closures.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

#include "aggregation/internal/handlers.h"
#include "es/request.h"
#include "es/url.h"

namespace agg::aggregation::internal {
namespace {

// The same text as the update by query's script, applied to one document only while it is
// open: an update that finds it closed already (by the update by query, or by a later status)
// changes nothing.
constexpr std::string_view kCloseIfOpenScript =
    "if (ctx._source.status == 'running' || ctx._source.status == 'queued') {"
    "ctx._source.endTime = params.endTime;ctx._source.status = params.status;"
    "ctx._source.description = params.description;} else {ctx.op = 'none';}";

// One request of this file: its method, its path in either dialect, its query and its body.
struct ClosureRequest final : es::ESRequest {
  std::string method;
  std::string typed_path;
  std::string typeless_path;
  std::string query;
  std::string body;

  std::string Body() override { return body; }
  std::string_view Method() const override { return method; }
  void SetURIPath(es::URL& uri) const override {
    uri.Path = Dialect == es::APIDialect::kTyped ? typed_path : typeless_path;
    uri.RawQuery = query;
  }
};

// The member `name` of the JSON object `object`, or null. (Member iterators are left alone:
// clang finds their comparison ambiguous in C++20.)
const rapidjson::Value* Member(const rapidjson::Value& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  for (const auto& m : object.GetObject()) {
    if (std::string_view(m.name.GetString(), m.name.GetStringLength()) == name) return &m.value;
  }
  return nullptr;
}

void WriteText(rapidjson::Writer<rapidjson::StringBuffer>& w, std::string_view text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

std::string CloseStatusParams(const VolumeScanStatusUpdate& update) {
  rapidjson::StringBuffer params;
  rapidjson::Writer<rapidjson::StringBuffer> w(params);
  w.StartObject();
  w.Key("endTime");
  w.Int64(update.EndTime);
  w.Key("status");
  WriteText(w, update.Status);
  w.Key("description");
  WriteText(w, update.Description);
  w.EndObject();
  return std::string(params.GetString(), params.GetSize());
}

std::optional<RequestFailure> RecordClosure(es::ElasticSearch& client,
                                            const VolumeScanStatusUpdate& update) {
  const std::string id = StatusClosureDocID(update.ScannerRunID, update.AgentName);
  ClosureRequest request;
  request.method = "POST";
  request.typed_path = es::JoinPath({kStatusClosuresIndex, kDocType, id, "_update"});
  request.typeless_path = es::JoinPath({kStatusClosuresIndex, "_update", id});
  // Two instances recording the same run at once: the loser's creation conflicts, and its
  // retry finds the record there.
  es::AddQueryParam(request.query, "retry_on_conflict", "3");
  // Created from "upsert" when missing; otherwise the script leaves the first record as it is
  // (a create that fails with 409 would do the same, but be logged as a failed request on every
  // delivery of the update again).
  request.body = R"({"script":{"lang":"painless","source":"ctx.op = 'none'"},"upsert":)";
  request.body += Encode(update);
  request.body += '}';
  return SendDocument(client, request);
}

FoundClosure FindClosure(es::ElasticSearch& client, std::uint32_t scanner_run_id,
                         std::string_view agent_name) {
  const std::string agent_id = StatusClosureDocID(scanner_run_id, agent_name);
  const std::string run_id = StatusClosureDocID(scanner_run_id, "");
  ClosureRequest request;
  request.method = "POST";
  request.typed_path = es::JoinPath({kStatusClosuresIndex, kDocType, "_mget"});
  request.typeless_path = es::JoinPath({kStatusClosuresIndex, "_mget"});
  // The default, said out loud: the lookup must see a record written a moment ago, before any
  // refresh.
  es::AddQueryParam(request.query, "realtime", "true");
  {
    rapidjson::StringBuffer body;
    rapidjson::Writer<rapidjson::StringBuffer> w(body);
    w.StartObject();
    w.Key("ids");
    w.StartArray();
    WriteText(w, agent_id);
    if (run_id != agent_id) WriteText(w, run_id);
    w.EndArray();
    w.EndObject();
    request.body.assign(body.GetString(), body.GetSize());
  }

  es::ExecResult answer = client.Exec(request);
  if (!answer.ok()) return {std::nullopt, FailureOf(*answer.error)};
  // An answer that cannot be read, or that reports a document it could not get, would read the
  // same next time.
  const auto unreadable = [&](std::string_view what) {
    return FoundClosure{
        std::nullopt,
        RequestFailure{Err::Plain("Unexpected answer to the closure lookup (" + std::string(what) +
                                  "): " + answer.body.substr(0, 512))}};
  };
  rapidjson::Document doc;
  doc.Parse(answer.body.c_str(), answer.body.size());
  if (doc.HasParseError() || !doc.IsObject()) return unreadable("not a JSON object");
  const rapidjson::Value* docs = Member(doc, "docs");
  if (docs == nullptr || !docs->IsArray()) return unreadable("no docs");

  std::optional<VolumeScanStatusUpdate> for_agent;
  std::optional<VolumeScanStatusUpdate> for_run;
  for (const rapidjson::Value& item : docs->GetArray()) {
    if (!item.IsObject()) return unreadable("a document failed");
    if (const rapidjson::Value* error = Member(item, "error")) {
      // No closure index: nothing was ever recorded (the first record's write would have
      // created it), so no closure applies.
      const rapidjson::Value* type = Member(*error, "type");
      if (type != nullptr && type->IsString() &&
          std::string_view(type->GetString(), type->GetStringLength()) ==
              "index_not_found_exception") {
        continue;
      }
      return unreadable("a document failed");
    }
    const rapidjson::Value* found = Member(item, "found");
    if (found == nullptr || !found->IsBool()) return unreadable("no found");
    if (!found->GetBool()) continue;
    const rapidjson::Value* id = Member(item, "_id");
    const rapidjson::Value* source = Member(item, "_source");
    if (id == nullptr || !id->IsString() || source == nullptr) {
      return unreadable("a record without _id or _source");
    }
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    source->Accept(w);
    Result<VolumeScanStatusUpdate> record =
        DecodeVolumeScanStatusUpdate(std::string_view(text.GetString(), text.GetSize()));
    if (!record) return unreadable(record.error().String());
    const std::string_view which(id->GetString(), id->GetStringLength());
    if (which == agent_id) {
      for_agent = std::move(record).value();
    } else if (which == run_id) {
      for_run = std::move(record).value();
    }
  }
  // The agent's own record names exactly this document's agent; the run's applies to all.
  return {for_agent ? std::move(for_agent) : std::move(for_run), std::nullopt};
}

std::optional<RequestFailure> CloseIfOpen(es::ElasticSearch& client, const std::string& id,
                                          const VolumeScanStatusUpdate& closure) {
  ClosureRequest request;
  request.method = "POST";
  request.typed_path = es::JoinPath({kStatusSummaryIndex, kDocType, id, "_update"});
  request.typeless_path = es::JoinPath({kStatusSummaryIndex, "_update", id});
  es::AddQueryParam(request.query, "retry_on_conflict", "3");
  rapidjson::StringBuffer body;
  {
    rapidjson::Writer<rapidjson::StringBuffer> w(body);
    w.StartObject();
    w.Key("script");
    w.StartObject();
    w.Key("lang");
    w.String("painless");
    w.Key("source");
    WriteText(w, kCloseIfOpenScript);
    w.Key("params");
    const std::string params = CloseStatusParams(closure);
    w.RawValue(params.data(), params.size(), rapidjson::kObjectType);
    w.EndObject();
    w.EndObject();
  }
  request.body.assign(body.GetString(), body.GetSize());
  return SendDocument(client, request);
}

}  // namespace agg::aggregation::internal
