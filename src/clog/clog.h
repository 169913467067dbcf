#pragma once

// The component logger. Every part of the service logs through a LogFields handle naming its
// module and operation:
//
//   clog::LogFields log{"THREADPOOL", "INIT"};
//   log.Debugf("Started all (%v) workers..\n", n);
//   log.Error("WorkerPool shutting down");          // list form: message "[WorkerPool ...]"
//
// One line per entry on standard output: level="…" msg="…" and, only while the level is
// exactly debug, source="file.cc:ns::Function:line". Values are double-quoted with backslash
// escapes. Lines of concurrent writers never interleave.
//
// The logger owns its level. Where the level comes from is given to it (SetLevelSource; the
// service hands it the configuration store's watched log-level node at start-up): the first
// entry of the process (and every entry until that succeeds) asks the source for the level and
// its later values, then follows every change. Until the source answers, and when no source is
// given at all, the level is debug.
//
// An entry above the current level costs one atomic load and a compare: no formatting, no
// caller lookup. All functions are safe to call from any thread.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "ctserr/result.h"

namespace agg::clog {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The place an entry was written: file, function and line. libstdc++ 12's std::source_location
// needs a compiler builtin that clang 14 lacks, so clang (the thread-safety analysis build)
// gets a stand-in from the older builtins. Its function name is unqualified, which only the
// "source=" of debug lines of that build shows.
#if defined(__cpp_lib_source_location)
using Loc = std::source_location;
#else
class Loc {
 public:
  static constexpr Loc current(const char* file = __builtin_FILE(),
                               const char* function = __builtin_FUNCTION(),
                               unsigned line = __builtin_LINE()) noexcept {
    Loc loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

// The name a level is written with: "panic" … "trace" ("warning" for kWarning).
std::string_view LevelName(Level level);

// A format string together with the place it was written, so that the caller's file, function
// and line can be reported without walking the stack.
struct FormatAt {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& f,  // NOLINT(google-explicit-constructor): formats convert implicitly
      Loc l = Loc::current())
      : format(f), loc(l) {}
  std::string_view format;
  Loc loc;
};

namespace internal {
inline constexpr int kLevelMask = 0x0f;
inline constexpr int kInitialisedBit = 0x10;
// Current level in the low bits, the initialised flag above them: one load answers both.
inline constinit std::atomic<int> g_state{static_cast<int>(Level::kDebug)};

// Runs initialisation when the flag is clear; returns the state word to use for this entry.
int InitSlow();

// Entry gate: initialises when needed, then tests `level` against the current level.
// Returns the state word read, or -1 when the entry is dropped.
inline int Gate(Level level) {
  int s = g_state.load(std::memory_order_acquire);
  if ((s & kInitialisedBit) == 0) [[unlikely]] {
    s = InitSlow();
  }
  if (level != Level::kPanic && static_cast<int>(level) > (s & kLevelMask)) return -1;
  return s;
}

void EmitFormat(int state, Level level, const FormatAt& f, const strfmt::Arg* args, std::size_t n);
void EmitList(int state, Level level, const Loc& loc, const strfmt::Arg* args, std::size_t n);
[[noreturn]] void ExitFatal();
[[noreturn]] void RaisePanic();

template <typename... Args>
void Emit(int state, Level level, const FormatAt& f, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    EmitFormat(state, level, f, nullptr, 0);
  } else {
    const strfmt::Arg list[] = {strfmt::Arg(args)...};
    EmitFormat(state, level, f, list, sizeof...(Args));
  }
}

template <typename... Args>
void Format(Level level, const FormatAt& f, const Args&... args) {
  int s = Gate(level);
  if (s < 0) return;
  Emit(s, level, f, args...);
}

inline void List(Level level, const Loc& loc, std::initializer_list<strfmt::Arg> args) {
  int s = Gate(level);
  if (s < 0) return;
  EmitList(s, level, loc, args.begin(), args.size());
}
}  // namespace internal

// The caller's handle. Mname and Op must outlive the handle (they are normally literals).
struct LogFields {
  LogFields(std::string_view mname, std::string_view op,
            std::optional<ctserr::ErrorT> status = std::nullopt)
      : Mname(mname), Op(op), Status(std::move(status)) {}

  std::string_view Mname;
  std::string_view Op;
  std::optional<ctserr::ErrorT> Status;

  template <typename... Args>
  void Debugf(const FormatAt& f, const Args&... args) const {
    internal::Format(Level::kDebug, f, args...);
  }
  template <typename... Args>
  void Infof(const FormatAt& f, const Args&... args) const {
    internal::Format(Level::kInfo, f, args...);
  }
  template <typename... Args>
  void Warnf(const FormatAt& f, const Args&... args) const {
    internal::Format(Level::kWarning, f, args...);
  }
  template <typename... Args>
  void Errorf(const FormatAt& f, const Args&... args) const {
    internal::Format(Level::kError, f, args...);
  }
  // Writes the entry, then ends the process with exit status 1. At level panic the entry is
  // not written, but the process still ends with 1: a supervisor must see the failure whatever
  // the log level.
  template <typename... Args>
  [[noreturn]] void Fatalf(const FormatAt& f, const Args&... args) const {
    if (int s = internal::Gate(Level::kFatal); s >= 0) {
      internal::Emit(s, Level::kFatal, f, args...);
    }
    internal::ExitFatal();
  }
  // Writes the entry, then aborts the process: a fatal error raised in the calling thread.
  template <typename... Args>
  [[noreturn]] void Panicf(const FormatAt& f, const Args&... args) const {
    internal::Format(Level::kPanic, f, args...);
    internal::RaisePanic();
  }

  // List form: "[" + the arguments separated by single spaces + "]".
  void Debug(const strfmt::Arg& a, Loc l = Loc::current()) const {
    internal::List(Level::kDebug, l, {a});
  }
  void Debug(const strfmt::Arg& a, const strfmt::Arg& b, Loc l = Loc::current()) const {
    internal::List(Level::kDebug, l, {a, b});
  }
  void Info(const strfmt::Arg& a, Loc l = Loc::current()) const {
    internal::List(Level::kInfo, l, {a});
  }
  void Info(const strfmt::Arg& a, const strfmt::Arg& b, Loc l = Loc::current()) const {
    internal::List(Level::kInfo, l, {a, b});
  }
  void Error(const strfmt::Arg& a, Loc l = Loc::current()) const {
    internal::List(Level::kError, l, {a});
  }
  void Error(const strfmt::Arg& a, const strfmt::Arg& b, Loc l = Loc::current()) const {
    internal::List(Level::kError, l, {a, b});
  }
  void Error(const strfmt::Arg& a, const strfmt::Arg& b, const strfmt::Arg& c,
             Loc l = Loc::current()) const {
    internal::List(Level::kError, l, {a, b, c});
  }
};

// The Info entry that belongs to no handle (the service's framing messages).
inline void Info(const strfmt::Arg& a, Loc l = Loc::current()) {
  internal::List(Level::kInfo, l, {a});
}
inline void Info(const strfmt::Arg& a, const strfmt::Arg& b, Loc l = Loc::current()) {
  internal::List(Level::kInfo, l, {a, b});
}

// What a level source answers: the level's name now and where its later values arrive.
struct LevelWatch {
  // The level's name when it was read.
  std::string level;
  // Every later value, in order; the logger follows it until it is closed. May be null: the
  // level then stays as read.
  std::shared_ptr<Channel<std::string>> changes;
};

// Where the logger's level comes from.
struct LevelSource {
  // Asked by the logger's initialisation: at the first entry, and again at every entry after a
  // failure.
  std::function<Result<LevelWatch>()> watch;
  // True for a failure of `watch` that no later attempt can cure (say, the source is not
  // configured at all): the fallback level is then kept for good and the failure reported only
  // once. Empty: every failure is tried again at the next entry.
  std::function<bool(const Err&)> gives_up;
};

// Gives the logger its level source. It is asked at the logger's initialisation, so set it
// before the first entry of the process; a logger that is already initialised keeps the level
// it follows. Without a source the logger runs at debug.
void SetLevelSource(LevelSource source);

// Initialises the logger: asks the level source for the level and follows its changes. When
// the source fails it prints "Error is  <error>", sets the level to debug and leaves the logger
// uninitialised, so the next entry tries again; a failure the source gives up on keeps debug
// for good and is printed only once. Without a source the logger is initialised at once and
// keeps its current level (debug unless SetLogLevel chose another). Once the service is
// stopping (RequestStop) the source is not asked any more. Always returns none.
Result<void> ClogInit();

// Sets the current level from a name (any letter case). An unknown name sets the level to
// error, writes an error entry "[Set to default log level Error]" and returns the parse error.
Result<void> SetLogLevel(std::string_view name);

// The current level.
Level CurrentLevel();

namespace testing {
// Where lines go (default: standard output). Each call receives one whole line.
void SetSink(std::function<void(std::string_view line)> sink);
// Restores standard output.
void ResetSink();
// Sets a level source whose every failure is tried again.
void SetLevelSource(std::function<Result<LevelWatch>()> watch);
// Back to the start state: uninitialised, level debug, no level source.
void Reset();
}  // namespace testing

}  // namespace agg::clog
