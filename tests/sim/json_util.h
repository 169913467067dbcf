#pragma once

// JSON helpers of the simulation: one canonical text per JSON value (object members sorted by
// name, no white space), so that documents written by different paths compare as text.
// Pure functions, safe from any thread.

#include <rapidjson/document.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace agg::sim {

// A document as its top-level members: name -> canonical JSON text of the value. Merging a
// partial document is then assigning its members.
using Members = std::map<std::string, std::string>;

// Parses one JSON value; false when `text` is not exactly one JSON value.
bool ParseJSON(std::string_view text, rapidjson::Document& doc);

// The canonical text of `value`: members of every object sorted by name, compact.
std::string Canonical(const rapidjson::Value& value);

// The members of the JSON object `text`; nullopt when it is not one.
std::optional<Members> MembersOf(std::string_view text);

// The canonical text of the object made of `members` (the same text Canonical gives for it).
std::string CanonicalOf(const Members& members);

// The canonical text of a JSON string holding `text`.
std::string QuoteJSON(std::string_view text);

}  // namespace agg::sim
