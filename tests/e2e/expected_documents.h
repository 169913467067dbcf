#pragma once

// What the three indices must hold once the service has consumed a scan, worked out from the
// scan's events independently of the service's own code: each file record as its document
// (volume identifier prefixed, file mode as a signed 32-bit number), each volume's summary with
// the counts a recount of its file documents gives, each volume's final status. Documents are
// kept as canonical JSON text (object members sorted by name), so that two documents compare
// equal whatever order Elasticsearch keeps their members in.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agg::e2e {

// `value` written with the members of every object sorted by name.
inline void WriteCanonical(const rapidjson::Value& value,
                           rapidjson::Writer<rapidjson::StringBuffer>& w) {
  if (value.IsObject()) {
    std::vector<const rapidjson::Value::Member*> members;
    for (const auto& m : value.GetObject()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->name.GetString(), a->name.GetStringLength()) <
             std::string_view(b->name.GetString(), b->name.GetStringLength());
    });
    w.StartObject();
    for (const auto* m : members) {
      w.Key(m->name.GetString(), m->name.GetStringLength());
      WriteCanonical(m->value, w);
    }
    w.EndObject();
  } else if (value.IsArray()) {
    w.StartArray();
    for (const auto& e : value.GetArray()) WriteCanonical(e, w);
    w.EndArray();
  } else {
    value.Accept(w);
  }
}

inline std::string Canonical(const rapidjson::Value& value) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  WriteCanonical(value, w);
  return std::string(buf.GetString(), buf.GetSize());
}

// Documents by identifier, as canonical JSON.
using Documents = std::map<std::string, std::string>;

struct ExpectedIndices {
  Documents file_info;
  Documents volume_summary;
  Documents status_summary;
  // The prefixed identifiers of the scanned volumes.
  std::set<std::string> volumes;
};

inline std::string PrefixedVolume(std::string_view id) { return "vol_" + std::string(id); }

// Collects the events of scans (key and JSON payload, in publishing order) and works out what
// they leave in the indices. Payloads that are not JSON objects, and keys of no event type,
// change nothing.
class ScanExpectation {
 public:
  void Add(std::string_view key, std::string_view payload) {
    rapidjson::Document doc;
    doc.Parse(payload.data(), payload.size());
    if (doc.HasParseError() || !doc.IsObject()) return;
    if (key == "fileInfo") {
      AddFiles(doc);
    } else if (key == "volumeSummary") {
      summaries_[PrefixedVolume(doc["volumeID"].GetString()) + "_" +
                 std::to_string(doc["scannerrunid"].GetUint())] = payload;
    } else if (key == "status") {
      const std::string volume = PrefixedVolume(doc["volumeID"].GetString());
      doc["volumeID"].SetString(volume.c_str(), static_cast<rapidjson::SizeType>(volume.size()),
                                doc.GetAllocator());
      // All ten members are written every time, so the last status of a volume stands.
      expected_.status_summary[volume + "_" + std::to_string(doc["scannerrunid"].GetUint())] =
          Canonical(doc);
    }
  }

  // The expectation once every event added so far has been consumed.
  ExpectedIndices Result() const {
    ExpectedIndices out = expected_;
    for (const auto& [id, payload] : summaries_) {
      rapidjson::Document doc;
      doc.Parse(payload.data(), payload.size());
      auto& a = doc.GetAllocator();
      const std::string volume = PrefixedVolume(doc["volumeID"].GetString());
      out.volumes.insert(volume);
      doc["volumeID"].SetString(volume.c_str(), static_cast<rapidjson::SizeType>(volume.size()), a);
      // The recount replaces the scanner's figures: files that are no directories, were not
      // deleted and belong to the latest full run (or name no full run), and their sizes.
      const std::uint32_t run = doc.HasMember("runid") ? doc["runid"].GetUint() : 0;
      std::uint64_t files = 0, used = 0;
      if (auto it = files_.find(volume); it != files_.end()) {
        for (const FileFacts& f : it->second) {
          if (f.is_dir || f.deleted || (f.last_full_run != 0 && f.last_full_run != run)) continue;
          ++files;
          used += f.size;
        }
      }
      doc["files"].SetUint64(files);
      doc["usedSize"].SetUint64(used);
      out.volume_summary[id] = Canonical(doc);
    }
    return out;
  }

 private:
  struct FileFacts {
    bool is_dir = false;
    bool deleted = false;
    std::uint32_t last_full_run = 0;
    std::uint64_t size = 0;
  };

  void AddFiles(rapidjson::Document& doc) {
    if (!doc.HasMember("files") || !doc["files"].IsArray()) return;
    auto& a = doc.GetAllocator();
    for (auto& record : doc["files"].GetArray()) {
      if (!record.IsObject() || !record.HasMember("fileid")) continue;
      std::string volume;
      if (record.HasMember("volid")) {
        volume = PrefixedVolume(record["volid"].GetString());
        record["volid"].SetString(volume.c_str(), static_cast<rapidjson::SizeType>(volume.size()),
                                  a);
      }
      if (record.HasMember("filemode")) {
        record["filemode"].SetInt(static_cast<std::int32_t>(record["filemode"].GetUint()));
      }
      FileFacts facts;
      facts.is_dir = record.HasMember("isDir") && record["isDir"].GetBool();
      facts.deleted =
          record.HasMember("action") && std::string_view(record["action"].GetString()) == "Delete";
      if (record.HasMember("lastfullrunid"))
        facts.last_full_run = record["lastfullrunid"].GetUint();
      if (record.HasMember("size")) facts.size = record["size"].GetUint64();
      files_[volume].push_back(facts);
      expected_.file_info[record["fileid"].GetString()] = Canonical(record);
    }
  }

  ExpectedIndices expected_;
  std::map<std::string, std::string> summaries_;  // document id -> payload
  std::map<std::string, std::vector<FileFacts>> files_;
};

}  // namespace agg::e2e
