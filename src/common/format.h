#pragma once

// printf-style formatting with the verbs the service's messages use:
//   %v   a value in its default text form (absent values and errors print as <nil>)
//   %+v  a record with its field names ({Name:value ...}); other values as %v
//   %s   a text (any value prints as with %v)
//   %d   an integer
//   %q   a double-quoted, escaped text
//   %%   a literal percent sign
// A missing argument prints as %!v(MISSING); surplus arguments are appended as %!(EXTRA ...).
//
// Types take part in three ways, checked in this order:
//   - a member `void FormatTo(std::string& out, bool with_names) const` (records);
//   - a member `std::string String() const` (errors and other text-like values);
//   - built-in support: text, integers, floating point, bool, durations, optional, pointers,
//     vectors.
// Everything here is thread-compatible and allocation-light; nothing throws.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace agg::strfmt {

namespace internal {
void AppendInt(std::string& out, long long v);
void AppendUint(std::string& out, unsigned long long v);
void AppendDouble(std::string& out, double v);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
void AppendQuoted(std::string& out, std::string_view s);
}  // namespace internal

template <typename T>
concept HasFormatTo = requires(const T& v, std::string& out) {
  v.FormatTo(out, true);
};
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <typename T>
void AppendValue(std::string& out, const T& v, bool with_names);

namespace internal {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace internal

// Appends the default text form of `v` (with field names for records when `with_names`).
template <typename T>
void AppendValue(std::string& out, const T& v, bool with_names) {
  using D = std::remove_cvref_t<T>;
  if constexpr (HasFormatTo<D>) {
    v.FormatTo(out, with_names);
  } else if constexpr (HasString<D>) {
    out += std::string_view(v.String());
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    out += v;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) {
        out += "<nil>";
        return;
      }
    }
    out += std::string_view(v);
  } else if constexpr (std::is_enum_v<D>) {
    internal::AppendInt(out, static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    internal::AppendInt(out, v);
  } else if constexpr (std::is_integral_v<D>) {
    internal::AppendUint(out, v);
  } else if constexpr (std::is_floating_point_v<D>) {
    internal::AppendDouble(out, static_cast<double>(v));
  } else if constexpr (internal::IsDuration<D>::value) {
    internal::AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (internal::IsOptional<D>::value) {
    if (!v.has_value()) {
      out += "<nil>";
    } else {
      AppendValue(out, *v, with_names);
    }
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      AppendValue(out, *v, with_names);
    }
  } else if constexpr (internal::IsVector<D>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e, with_names);
    }
    out += ']';
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it String() or FormatTo()");
  }
}

// A type-erased reference to one argument; lives only as long as the call it is passed to.
class Arg {
 public:
  template <typename T>
  Arg(const T& v)  // NOLINT(google-explicit-constructor): arguments convert implicitly
      : ptr_(&v), append_(&AppendThunk<T>) {}

  void Append(std::string& out, char verb, bool plus) const { append_(out, ptr_, verb, plus); }

 private:
  template <typename T>
  static void AppendThunk(std::string& out, const void* p, char verb, bool plus) {
    const T& v = *static_cast<const T*>(p);
    if (verb == 'q') {
      std::string tmp;
      AppendValue(tmp, v, false);
      internal::AppendQuoted(out, tmp);
      return;
    }
    AppendValue(out, v, plus && verb == 'v');
  }

  const void* ptr_;
  void (*append_)(std::string&, const void*, char, bool);
};

// Fills `format` with `args` and appends the result to `out`.
void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t n);

template <typename... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    AppendFormat(out, format, nullptr, 0);
  } else {
    const Arg list[] = {Arg(args)...};
    AppendFormat(out, format, list, sizeof...(Args));
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

// The list form: "[" + each argument's default text, separated by single spaces + "]".
void AppendList(std::string& out, const Arg* args, std::size_t n);

}  // namespace agg::strfmt
