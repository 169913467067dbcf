#pragma once

// Sort direction of the query builder.

#include <cstdint>
#include <string_view>

namespace agg::es::order {

// Any other value is allowed and has the empty text.
enum Order : std::int8_t {
  Desc = 0,
  Asc = 1,
};

// "desc", "asc", or "" for any other value.
constexpr std::string_view String(Order o) {
  switch (o) {
    case Desc:
      return "desc";
    case Asc:
      return "asc";
  }
  return "";
}

}  // namespace agg::es::order
