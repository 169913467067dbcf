/*
 * Builds the error catalogue and the ErrorT values declared in error.h. The catalogue's rows are
 * expanded from codes.inc into a constant array, checked against kCatalogueSize and indexed by
 * code text on first use; CatalogueMessage reads that index when PopulateRestError fills a REST
 * body. Every ErrorT points at an immutable Rep: New and WithStatus make a fresh one, and
 * WithMessage copies one with a new message. String and PopulateRestError both add the causes'
 * texts through JoinedCauses.
 */
#include "ctserr/error.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <unordered_map>

namespace agg::ctserr {
namespace {

struct Row {
  ErrorCodeT code;
  std::string_view message;
};

constexpr std::array kRows = {
#define AGG_ERROR_CODE(code, message) Row{code, message},
#include "ctserr/codes.inc"
#undef AGG_ERROR_CODE
};
// A row added to or removed from codes.inc without changing kCatalogueSize stops the build here.
static_assert(kRows.size() == kCatalogueSize);

// Built once, on first use, and only read afterwards.
const std::unordered_map<std::string_view, std::string_view>& Catalogue() {
  // The map is never destroyed, so lookups stay valid while other statics are torn down; if
  // codes.inc repeated a code, emplace would keep the first row's message.
  static const auto* catalogue = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (const Row& r : kRows) m->emplace(r.code.String(), r.message);
    return m;
  }();
  return *catalogue;
}

// One shared empty vector for every error without causes, so Rep::causes is never null and
// Causes() can dereference it.
const std::shared_ptr<const std::vector<ErrorT>>& NoCauses() {
  static const auto* none =
      new std::shared_ptr<const std::vector<ErrorT>>(std::make_shared<const std::vector<ErrorT>>());
  return *none;
}

}  // namespace

int ErrorCodeT::GetHTTPError() const {
  struct StatusRow {
    ErrorCodeT code;
    int status;
  };
  // Searched in order; any code not listed gives 500, e.g. ErrInvalidInput gives 400,
  // ErrDBAccessFailed 429.
  static constexpr StatusRow kStatuses[] = {
      {ErrAccessDenied, 401},       {ErrTokenInvalidOrExpired, 401},
      {ErrInvalidDN, 403},          {ErrInvalidUser, 403},
      {ErrInputError, 400},         {ErrInvalidInput, 400},
      {ErrInvalidInputFormat, 400}, {ErrInvalidRoleType, 400},
      {ErrMarshallingFailed, 400},  {ErrUnmarshallingFailed, 400},
      {ErrDBAccessFailed, 429},     {ErrDBUpdateFailed, 429},
      {ErrS3ConnectionFailed, 429}, {ErrObjectCorrupted, 503},
  };
  for (const auto& r : kStatuses) {
    if (r.code == *this) return r.status;
  }
  return 500;
}

std::optional<std::string_view> CatalogueMessage(ErrorCodeT code) {
  const auto& m = Catalogue();
  auto it = m.find(code.String());
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::string RestErrorT::ToJSON() const {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("code");
  w.String(code.data(), static_cast<rapidjson::SizeType>(code.size()));
  w.Key("message");
  w.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  w.Key("detail");
  w.String(detail.data(), static_cast<rapidjson::SizeType>(detail.size()));
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Status 0 is also what Status() reports for coded errors.
ErrorT ErrorT::Plain(std::string text) { return WithStatus(std::move(text), 0); }

ErrorT ErrorT::WithStatus(std::string text, int status) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(text);
  rep->status = status;
  rep->causes = NoCauses();
  return ErrorT(std::move(rep));
}

ErrorT New(ErrorCodeT code, std::string message) {
  auto rep = std::make_shared<ErrorT::Rep>();
  rep->coded = true;
  rep->code = code;
  rep->message = std::move(message);
  rep->causes = NoCauses();
  return ErrorT(std::move(rep));
}

ErrorT New(ErrorCodeT code, std::string message, ErrorT cause) {
  auto rep = std::make_shared<ErrorT::Rep>();
  rep->coded = true;
  rep->code = code;
  rep->message = std::move(message);
  // A vector of exactly one cause; nesting builds a chain of errors, one per level.
  rep->causes = std::make_shared<const std::vector<ErrorT>>(1, std::move(cause));
  return ErrorT(std::move(rep));
}

ErrorT ErrorT::WithMessage(std::string message) const {
  // The copy keeps code, status, coded flag and the shared causes vector; only the message
  // differs.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->message = std::move(message);
  return ErrorT(std::move(rep));
}

std::string ErrorT::JoinedCauses() const {
  std::string joined;
  // No separator between causes: texts "A: x" and "B: y" join to "A: xB: y".
  for (const ErrorT& c : *rep_->causes) joined += c.String();
  return joined;
}

std::string ErrorT::String() const {
  // A plain error's text is its message alone.
  if (!rep_->coded) return rep_->message;
  std::string out(rep_->code.String());
  out += ": ";
  out += rep_->message;
  // For code ErrInvalidInput, message "bad id" and one plain cause "eof", the result is
  // "ErrInvalidInput: bad id, eof".
  std::string causes = JoinedCauses();
  if (!causes.empty()) {
    out += ", ";
    out += causes;
  }
  return out;
}

void ErrorT::PopulateRestError(RestErrorT& body) const {
  body.code = std::string(rep_->code.String());
  auto msg = CatalogueMessage(rep_->code);
  body.message = msg ? std::string(*msg) : std::string("Unknown internal error occurred");
  std::string causes = JoinedCauses();
  // With message "bad id" and no causes the detail is just "bad id".
  body.detail = causes.empty() ? rep_->message : rep_->message + ", " + causes;
}

}  // namespace agg::ctserr
