#pragma once

// ASCII helpers for protocol texts (JSON member names, header names), where letter case is
// folded for A-Z only, whatever the locale.

#include <cstddef>
#include <string_view>

namespace agg {

// True when `a` and `b` are equal ignoring the letter case of A-Z. The JSON decoders call it for
// every member name that is not spelt exactly as a field's, so equal bytes skip the folding.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace agg
