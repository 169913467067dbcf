/*
 * Parses a JSON-lines recording and hands each event to a caller's sink, with a separate pass that
 * only counts events. Both passes skip lines by the same Blank test, so for a valid file
 * CountRecordedEvents equals the number of events ReadRecordedEvents delivers. Each event's key is
 * copied, its value is kept as the raw string or re-serialized from the object, and its volume ID
 * is extracted for partitioning.
 */
#include "replay.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fstream>
#include <optional>
#include <string_view>

namespace agg::scansim {
namespace {

using ctserr::ErrorT;

bool Blank(std::string_view line) {
  // Only spaces, tabs and carriage returns count as blank; the carriage return covers CRLF files,
  // whose \r getline leaves on the line.
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The top-level "volumeID" of a payload object, when it is a string.
std::optional<std::string> VolumeIDOf(const rapidjson::Value& payload) {
  if (!payload.IsObject()) return std::nullopt;
  const auto id = payload.FindMember("volumeID");
  if (id == payload.MemberEnd() || !id->value.IsString()) return std::nullopt;
  return std::string(id->value.GetString(), id->value.GetStringLength());
}

}  // namespace

Result<uint64_t> CountRecordedEvents(const std::string& path) {
  std::ifstream in(path);
  if (!in) return ErrorT::Plain("cannot open " + path);
  uint64_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (!Blank(line)) ++n;
  }
  return n;
}

Result<void> ReadRecordedEvents(const std::string& path,
                                const std::function<bool(RecordedEvent&&)>& sink) {
  std::ifstream in(path);
  if (!in) return ErrorT::Plain("cannot open " + path);
  uint64_t line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    if (Blank(line)) continue;
    const auto where = [&](const std::string& what) {
      return ErrorT::Plain(path + ":" + std::to_string(line_no) + ": " + what);
    };
    rapidjson::Document doc;
    doc.Parse(line.c_str(), line.size());
    // Errors read like "events.jsonl:7: ..."; blank lines still advance line_no, so the number
    // matches the file.
    if (doc.HasParseError()) return where(rapidjson::GetParseError_En(doc.GetParseError()));
    if (!doc.IsObject()) return where("not a JSON object");
    const auto key = doc.FindMember("key");
    const auto value = doc.FindMember("value");
    if (key == doc.MemberEnd() || !key->value.IsString()) return where("no string \"key\"");
    if (value == doc.MemberEnd()) return where("no \"value\"");

    RecordedEvent ev;
    ev.key.assign(key->value.GetString(), key->value.GetStringLength());
    if (value->value.IsString()) {
      ev.value.assign(value->value.GetString(), value->value.GetStringLength());
      // A raw payload still belongs to its volume's partition when it can be read.
      rapidjson::Document payload;
      payload.Parse(ev.value.c_str(), ev.value.size());
      // A string that does not parse, or parses to something other than an object, leaves
      // volume_id empty; the value is still sent unchanged.
      if (!payload.HasParseError()) ev.volume_id = VolumeIDOf(payload);
    } else if (value->value.IsObject()) {
      rapidjson::StringBuffer buf;
      rapidjson::Writer<rapidjson::StringBuffer> w(buf);
      value->value.Accept(w);
      ev.value.assign(buf.GetString(), buf.GetSize());
      const auto files = value->value.FindMember("files");
      if (files != value->value.MemberEnd() && files->value.IsArray()) {
        // Only object values count file records; a raw string value keeps file_records at 0 even
        // if it holds a files array.
        ev.file_records = files->value.Size();
      }
      ev.volume_id = VolumeIDOf(value->value);
    } else {
      return where("\"value\" is neither an object nor a string");
    }
    if (!sink(std::move(ev)))
      return ErrorT::Plain("stopped at " + path + ":" + std::to_string(line_no));
  }
  // When getline stops at end of file it sets only eof and fail; bad marks a real read error.
  if (in.bad()) return ErrorT::Plain("reading " + path + " failed");
  return Ok();
}

}  // namespace agg::scansim
