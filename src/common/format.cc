/*
 * Implements the formatting engine behind the Arg thunks: integer, floating-point, duration and
 * quoted-text appenders, plus the two message builders. AppendFormat walks the format string,
 * handing the arguments out in order through each Arg's type-erased Append, and reports missing or
 * surplus arguments inline instead of failing. AppendList joins the arguments with spaces inside
 * brackets. Every function appends to the caller's string and never clears it.
 */
#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace agg::strfmt {
namespace internal {

void AppendInt(std::string& out, long long v) {
  // 24 bytes hold any 64-bit value with its sign (at most 20 characters), so to_chars always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Shortest text that reads back as the same number; large and tiny values use an exponent.
  const double mag = std::fabs(v);
  // With a format but no precision, to_chars gives the shortest round-trip text; zero stays fixed.
  auto fmt = (mag != 0 && (mag < 1e-4 || mag >= 1e21)) ? std::chars_format::scientific
                                                       : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof(buf), v, fmt);
  out.append(buf, r.ptr);
}

namespace {
// Writes `v` (scaled by 10^digits) as a decimal with trailing zeros trimmed.
void AppendScaled(std::string& out, long long v, int digits, std::string_view unit) {
  long long scale = 1;
  // Example (1005, 3, "µs"): scale 1000 gives "1", frac 5 is padded to "005" and written as
  // "1.005µs"; 1500 trims "500" to "1.5µs".
  for (int i = 0; i < digits; ++i) scale *= 10;
  AppendInt(out, v / scale);
  long long frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
}
}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  if (ns == 0) {
    out += "0s";
  } else if (ns < 1000) {
    AppendInt(out, ns);
    out += "ns";
  } else if (ns < 1000000) {
    AppendScaled(out, ns, 3, "µs");
  } else if (ns < 1000000000) {
    AppendScaled(out, ns, 6, "ms");
  } else {
    long long secs = ns / 1000000000;
    long long rem = ns % 1000000000;
    if (secs >= 3600) {
      AppendInt(out, secs / 3600);
      out += 'h';
      secs %= 3600;
    }
    // The hour test forces a minutes field after hours: 3600.5 s traces to "1h", then "0m", then
    // "0.5s".
    if (secs >= 60 || ns >= 3600LL * 1000000000) {
      AppendInt(out, secs / 60);
      out += 'm';
      secs %= 60;
    }
    AppendScaled(out, secs * 1000000000 + rem, 9, "s");
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL become \xNN; bytes from 0x80 pass through unchanged, so
        // UTF-8 text survives.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace internal

void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t n) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // A lone '%' at the end gives "%!(NOVERB)".
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    if (format[i] == '+') {
      plus = true;
      ++i;
      if (i >= format.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    // Any other character counts as a verb and takes the next argument; the Arg thunk decides what
    // it means.
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Example: "%d %d" with one argument gives "1 %!d(MISSING)".
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].Append(out, verb, plus);
  }
  // Unused arguments are printed with %v and separated by commas, e.g. "%!(EXTRA 2, 3)".
  if (next < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < n; ++k) {
      if (k != next) out += ", ";
      args[k].Append(out, 'v', false);
    }
    out += ')';
  }
}

void AppendList(std::string& out, const Arg* args, std::size_t n) {
  out += '[';
  for (std::size_t k = 0; k < n; ++k) {
    if (k != 0) out += ' ';
    args[k].Append(out, 'v', false);
  }
  out += ']';
}

}  // namespace agg::strfmt
