#include "clog/clog.h"

#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/mutex.h"
#include "common/stop.h"
#include "common/thread_annotations.h"

namespace agg::clog {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

void WriteStdout(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard output
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Output: one whole line per call, serialised so that lines never interleave.
struct Output {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);  // empty = standard output
};

Output& Out() {
  static auto* out = new Output();
  return *out;
}

void WriteLine(std::string_view line) {
  Output& o = Out();
  MutexLock lock(o.mu);
  if (o.sink) {
    o.sink(line);
  } else {
    WriteStdout(line);
  }
}

// Initialisation state: the lock serialises attempts so at most one watch task is started.
struct Init {
  Mutex mu;
  LevelSource source GUARDED_BY(mu);
};

Init& InitState() {
  static auto* init = new Init();
  return *init;
}

void SetLevelBits(int level) {
  int old = internal::g_state.load(std::memory_order_relaxed);
  while (!internal::g_state.compare_exchange_weak(old, (old & ~internal::kLevelMask) | level,
                                                  std::memory_order_acq_rel)) {
  }
}

// "file.cc:ns::Class::Function:line" of the code that made the entry.
void AppendCaller(std::string& out, const Loc& loc) {
  std::string_view file = loc.file_name();
  std::string_view func = loc.function_name();
  if (file.empty() || func.empty()) {
    out += "???:???:0";
    return;
  }
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  // The compiler's text is a whole signature: keep the qualified name between the return type
  // and the parameter list.
  if (auto with = func.find(" [with "); with != std::string_view::npos) func = func.substr(0, with);
  int angle = 0;
  std::size_t name_start = 0;
  std::size_t name_end = func.size();
  for (std::size_t i = 0; i < func.size(); ++i) {
    char c = func[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (angle == 0 && c == ' ') {
      name_start = i + 1;
    } else if (angle == 0 && c == '(') {
      // "operator()" keeps its own parentheses.
      if (func.substr(0, i).ends_with("operator") && i + 1 < func.size() && func[i + 1] == ')') {
        ++i;
        continue;
      }
      name_end = i;
      break;
    }
  }
  if (name_start > name_end) name_start = 0;
  out += file;
  out += ':';
  out += func.substr(name_start, name_end - name_start);
  out += ':';
  strfmt::internal::AppendUint(out, loc.line());
}

std::string StartLine(Level level) {
  std::string line;
  line.reserve(256);
  line += "level=\"";
  line += kLevelNames[static_cast<int>(level)];
  line += "\" msg=";
  return line;
}

void FinishLine(std::string& line, std::string_view msg, int state, const Loc& loc) {
  strfmt::internal::AppendQuoted(line, msg);
  if ((state & internal::kLevelMask) == static_cast<int>(Level::kDebug)) {
    std::string caller;
    AppendCaller(caller, loc);
    line += " source=";
    strfmt::internal::AppendQuoted(line, caller);
  }
  line += '\n';
  WriteLine(line);
}

// SetLogLevel's own error entry: made inside initialisation too, so it must not start another.
void EmitUninitialised(Level level, std::string_view text, const Loc& loc) {
  int s = internal::g_state.load(std::memory_order_acquire);
  if (level != Level::kPanic && static_cast<int>(level) > (s & internal::kLevelMask)) return;
  const strfmt::Arg arg(text);
  internal::EmitList(s, level, loc, &arg, 1);
}

void WatchLevel(std::shared_ptr<Channel<std::string>> changes) {
  while (auto value = changes->Receive()) {
    (void)SetLogLevel(*value);
  }
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }

Level CurrentLevel() {
  return static_cast<Level>(internal::g_state.load(std::memory_order_acquire) &
                            internal::kLevelMask);
}

namespace internal {

int InitSlow() {
  (void)ClogInit();
  return g_state.load(std::memory_order_acquire);
}

void EmitFormat(int state, Level level, const FormatAt& f, const strfmt::Arg* args, std::size_t n) {
  std::string msg;
  strfmt::AppendFormat(msg, f.format, args, n);
  std::string line = StartLine(level);
  FinishLine(line, msg, state, f.loc);
}

void EmitList(int state, Level level, const Loc& loc, const strfmt::Arg* args, std::size_t n) {
  std::string msg;
  strfmt::AppendList(msg, args, n);
  std::string line = StartLine(level);
  FinishLine(line, msg, state, loc);
}

void ExitFatal() { std::_Exit(1); }

void RaisePanic() { std::abort(); }

}  // namespace internal

Result<void> ClogInit() {
  Init& init = InitState();
  MutexLock lock(init.mu);
  if (internal::g_state.load(std::memory_order_acquire) & internal::kInitialisedBit) return Ok();
  // Once the service is stopping, an unreachable source is not tried again for every entry of
  // the shutdown: the level stays where it is.
  if (StopRequested()) return Ok();
  if (!init.source.watch) {
    // Nothing to ask: the fallback level is the level.
    internal::g_state.fetch_or(internal::kInitialisedBit, std::memory_order_acq_rel);
    return Ok();
  }
  auto watch = init.source.watch();
  if (!watch) {
    WriteLine("Error is  " + watch.error().String() + "\n");
    (void)SetLogLevel("debug");
    // When the source gives up (say, there is no store to ask), no later entry can do better:
    // keep the fallback level for good instead of asking (and reporting) again at every entry.
    if (init.source.gives_up && init.source.gives_up(watch.error())) {
      internal::g_state.fetch_or(internal::kInitialisedBit, std::memory_order_acq_rel);
    }
    return Ok();
  }
  (void)SetLogLevel(watch->level);
  if (watch->changes) {
    std::thread(WatchLevel, watch->changes).detach();
  }
  internal::g_state.fetch_or(internal::kInitialisedBit, std::memory_order_acq_rel);
  return Ok();
}

void SetLevelSource(LevelSource source) {
  Init& init = InitState();
  MutexLock lock(init.mu);
  init.source = std::move(source);
}

Result<void> SetLogLevel(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (name.size() == kLevelNames[i].size() &&
        ::strncasecmp(name.data(), kLevelNames[i].data(), name.size()) == 0) {
      SetLevelBits(static_cast<int>(i));
      return Ok();
    }
  }
  if (name.size() == 4 && ::strncasecmp(name.data(), "warn", 4) == 0) {
    SetLevelBits(static_cast<int>(Level::kWarning));
    return Ok();
  }
  SetLevelBits(static_cast<int>(Level::kError));
  auto err = ctserr::ErrorT::Plain(strfmt::Sprintf("not a valid log level: %q", name));
  EmitUninitialised(Level::kError, "Set to default log level Error", Loc::current());
  return err;
}

namespace testing {

void SetSink(std::function<void(std::string_view line)> sink) {
  Output& o = Out();
  MutexLock lock(o.mu);
  o.sink = std::move(sink);
}

void ResetSink() { SetSink(nullptr); }

void SetLevelSource(std::function<Result<LevelWatch>()> watch) {
  clog::SetLevelSource(LevelSource{std::move(watch), nullptr});
}

void Reset() {
  Init& init = InitState();
  MutexLock lock(init.mu);
  init.source = LevelSource{};
  internal::g_state.store(static_cast<int>(Level::kDebug), std::memory_order_release);
}

}  // namespace testing
}  // namespace agg::clog
