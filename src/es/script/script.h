#pragma once

// The script of an update by query (or a search), built from options:
//
//   script::Script s;  // or through query::Script(script::Lang(script::Painless), ...)

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace agg::es::script {

// The script language; 0 means unset, and any value but Painless and Expression fails to
// encode.
enum Language : std::uint8_t {
  Painless = 1,
  Expression = 2,
};

// "painless", "expression", or "" for any other value.
constexpr std::string_view String(Language l) {
  switch (l) {
    case Painless:
      return "painless";
    case Expression:
      return "expression";
  }
  return "";
}

struct Script {
  Language Lang = static_cast<Language>(0);  // "lang", always written
  std::string Src;                           // "source", left out when empty
  std::string ID;                            // "id", left out when empty
  std::string Params;  // "params": JSON text inserted as it is, left out when empty
};

// A script option: applied in order to a Script under construction.
using Option = std::function<void(Script&)>;

inline Option Src(std::string source) {
  return [source = std::move(source)](Script& s) { s.Src = source; };
}
inline Option Params(std::string params) {
  return [params = std::move(params)](Script& s) { s.Params = params; };
}
inline Option Lang(Language language) {
  return [language](Script& s) { s.Lang = language; };
}

}  // namespace agg::es::script
