#pragma once

// Reads what the service wrote, straight from the stack's Elasticsearch node over plain HTTP
// (the test's own path, beside the service's TLS one): the documents of given volumes in each
// of the three indices, as canonical JSON.

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "e2e/expected_documents.h"

namespace agg::e2e {

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
};

// One request to `url`; bounded to 30 seconds.
inline HttpAnswer HttpCall(const std::string& method, const std::string& url,
                           const std::string& body = "") {
  HttpAnswer answer;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return answer;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (!body.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  }
  return answer;
}

class IndexReader {
 public:
  // `base`: the node's plain HTTP address, "http://127.0.0.1:19200".
  explicit IndexReader(std::string base) : base_(std::move(base)) {}

  // The documents of `index` whose `field` names one of `volumes`; nullopt when the index
  // cannot be read (missing, node away). Refreshes the index first, so that every document
  // written so far is seen.
  std::optional<Documents> Read(const std::string& index, const std::string& field,
                                const std::set<std::string>& volumes) const {
    (void)HttpCall("POST", base_ + "/" + index + "/_refresh");
    const HttpAnswer answer =
        HttpCall("POST", base_ + "/" + index + "/_search", TermsBody(field, volumes, 10000));
    if (answer.status != 200) return std::nullopt;
    rapidjson::Document doc;
    doc.Parse(answer.body.c_str());
    if (doc.HasParseError() || !doc.HasMember("hits")) return std::nullopt;
    Documents out;
    for (const auto& hit : doc["hits"]["hits"].GetArray()) {
      out[hit["_id"].GetString()] = Canonical(hit["_source"]);
    }
    return out;
  }

  // Deletes the documents of `volumes` from the three indices.
  void DeleteVolumes(const std::set<std::string>& volumes) const {
    for (const auto& [index, field] : {std::pair{"insights_file_info", "volid"},
                                       std::pair{"insights_volume_summary", "volumeID"},
                                       std::pair{"insights_status_summary", "volumeID"}}) {
      (void)HttpCall("POST",
                     base_ + "/" + index + "/_delete_by_query?conflicts=proceed&refresh=true",
                     TermsBody(field, volumes, 0));
    }
  }

  ExpectedIndices ReadAll(const std::set<std::string>& volumes) const {
    ExpectedIndices actual;
    actual.volumes = volumes;
    actual.file_info = Read("insights_file_info", "volid", volumes).value_or(Documents{});
    actual.volume_summary =
        Read("insights_volume_summary", "volumeID", volumes).value_or(Documents{});
    actual.status_summary =
        Read("insights_status_summary", "volumeID", volumes).value_or(Documents{});
    return actual;
  }

 private:
  // {"size":<size>,"query":{"terms":{<field>:[<values>]}}}; no size member when `size` is 0.
  static std::string TermsBody(const std::string& field, const std::set<std::string>& values,
                               int size) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    if (size > 0) {
      w.Key("size");
      w.Int(size);
    }
    w.Key("query");
    w.StartObject();
    w.Key("terms");
    w.StartObject();
    w.Key(field.c_str());
    w.StartArray();
    for (const std::string& v : values) w.String(v.c_str());
    w.EndArray();
    w.EndObject();
    w.EndObject();
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
  }

  std::string base_;
};

// The first difference between what an index holds and what it should, for a failure message;
// empty when they are equal.
inline std::string FirstDifference(const std::string& index, const Documents& want,
                                   const Documents& got) {
  for (const auto& [id, doc] : want) {
    auto it = got.find(id);
    if (it == got.end()) {
      return index + ": " + std::to_string(got.size()) + " of " + std::to_string(want.size()) +
             " documents; missing " + id;
    }
    if (it->second != doc) return index + ": " + id + " is\n  " + it->second + "\nwant\n  " + doc;
  }
  for (const auto& [id, doc] : got) {
    if (want.count(id) == 0) return index + ": unexpected document " + id + ": " + doc;
  }
  return "";
}

inline std::string FirstDifference(const ExpectedIndices& want, const ExpectedIndices& got) {
  std::string d = FirstDifference("insights_file_info", want.file_info, got.file_info);
  if (d.empty()) {
    d = FirstDifference("insights_volume_summary", want.volume_summary, got.volume_summary);
  }
  if (d.empty()) {
    d = FirstDifference("insights_status_summary", want.status_summary, got.status_summary);
  }
  return d;
}

}  // namespace agg::e2e
