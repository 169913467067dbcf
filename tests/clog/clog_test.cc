/*
 * Tests the logger's line format, level filtering, source field, level watching and exit
 * behaviour. Its output goes into a captured vector, and the level sources are ones the test
 * controls. SetUp resets the logger and installs a sink that appends each written line under a
 * mutex. InitWithStoreLevel installs a source that returns a fixed level name plus a change
 * channel, then initialises the logger and discards whatever initialisation wrote. Tests send new
 * level names on that channel and poll CurrentLevel until the watch has applied them.
 */
#include "clog/clog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agg::clog {
namespace {

using namespace std::chrono_literals;

// Captures lines and feeds the logger a level source the test controls.
class ClogTest : public ::testing::Test {
 protected:
  // Reset runs before the sink is installed, so no level or initialisation state from an earlier
  // test carries over. The sink locks because entries may come from several threads at once.
  void SetUp() override {
    testing::Reset();
    testing::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Closing the channel first ends input to any watch still holding it, before the sink is
    // removed and the logger is reset.
    if (changes_) changes_->Close();
    testing::ResetSink();
    testing::Reset();
  }

  // Initialises the logger as if the store's log-level node held `level`.
  void InitWithStoreLevel(std::string level) {
    // The lambda captures its own copy of the shared channel, so the source and the fixture both
    // hold it. Tests later call Send on changes_ to play a change of the stored level.
    changes_ = std::make_shared<Channel<std::string>>();
    testing::SetLevelSource([level, ch = changes_]() -> Result<clog::LevelWatch> {
      return clog::LevelWatch{level, ch};
    });
    // ClogInit asks the source at once. Clear then drops anything initialisation wrote, such as
    // the fallback error line for an invalid name, so every test starts with no lines.
    ASSERT_TRUE(ClogInit());
    Clear();
  }

  std::vector<std::string> Lines() {
    // Returns a copy taken under the lock, so callers can iterate over it while writers keep
    // appending.
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // Waits (bounded) until the current level is `want`.
  bool WaitForLevel(Level want) {
    // 500 tries with a 10ms pause between them allow about five seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      if (CurrentLevel() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<Channel<std::string>> changes_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ClogTest, LineFormatAndEscapes) {
  InitWithStoreLevel("info");
  LogFields log{"AGGREGATOR", "INIT"};
  struct Case {
    const char* name;
    std::function<void()> entry;
    std::string want;
  };
  // Escaping rules: line feed and tab become \n and \t, and quote and backslash get a leading
  // backslash. Other control bytes become \x and two hex digits, so 0x01 gives \x01 and carriage
  // return gives \x0d. %v of an error prints its text, and %v of an absent optional prints <nil>.
  // The list forms join their arguments with spaces inside brackets.
  const Case cases[] = {
      {"format with line feed", [&] { log.Infof("done\n"); }, "level=\"info\" msg=\"done\\n\"\n"},
      {"quote and backslash", [&] { log.Infof("say \"hi\" \\ %s", "x"); },
       "level=\"info\" msg=\"say \\\"hi\\\" \\\\ x\"\n"},
      {"tab and control characters", [&] { log.Infof("a\tb\x01\r"); },
       "level=\"info\" msg=\"a\\tb\\x01\\x0d\"\n"},
      {"error with %v",
       [&] { log.Errorf("Invalid Kafka details: %v\n", ctserr::ErrorT::Plain("boom")); },
       "level=\"error\" msg=\"Invalid Kafka details: boom\\n\"\n"},
      {"absent error with %v", [&] { log.Errorf("err: %v", std::optional<ctserr::ErrorT>()); },
       "level=\"error\" msg=\"err: <nil>\"\n"},
      {"list form, one argument", [&] { Info("Starting QUELTA aggregator"); },
       "level=\"info\" msg=\"[Starting QUELTA aggregator]\"\n"},
      {"list form, text and error", [&] { log.Error("failed", ctserr::ErrorT::Plain("boom")); },
       "level=\"error\" msg=\"[failed boom]\"\n"},
      {"list form, text and number", [&] { log.Info("A", 5); }, "level=\"info\" msg=\"[A 5]\"\n"},
      {"warning name", [&] { log.Warnf("w %d", 3); }, "level=\"warning\" msg=\"w 3\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case ties the single expected line to this entry alone.
    Clear();
    c.entry();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want);
  }
}

TEST_F(ClogTest, LevelFiltering) {
  struct Case {
    const char* store_value;
    Level want_level;
    std::vector<std::string> want_levels_written;  // of: panic-free entries below
  };
  // Store values match regardless of letter case, and WARN maps to warning. The debug-dropped
  // placeholder is filtered out of the expectation below. At panic, none of the four calls writes
  // anything.
  const Case cases[] = {
      {"WARN", Level::kWarning, {"warning", "error"}},
      {"warning", Level::kWarning, {"warning", "error"}},
      {"Info", Level::kInfo, {"debug-dropped", "info", "warning", "error"}},
      {"trace", Level::kTrace, {"debug", "info", "warning", "error"}},
      {"error", Level::kError, {"error"}},
      {"panic", Level::kPanic, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store_value);
    // Reset and closing the previous channel make each InitWithStoreLevel initialise afresh.
    testing::Reset();
    if (changes_) changes_->Close();
    InitWithStoreLevel(c.store_value);
    EXPECT_EQ(CurrentLevel(), c.want_level);
    LogFields log{"M", "O"};
    log.Debugf("d");
    log.Infof("i");
    log.Warnf("w");
    log.Errorf("e");
    std::vector<std::string> got;
    // Every line begins with level=" (seven characters), so the level name runs from index 7 to
    // the next quote. For level="warning" that is warning.
    for (const auto& l : Lines()) got.push_back(l.substr(7, l.find('"', 7) - 7));
    std::vector<std::string> want;
    for (const auto& w : c.want_levels_written) {
      if (w != "debug-dropped") want.push_back(w);
    }
    if (c.want_level == Level::kPanic) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, want);
    }
    // The source field follows the current level being exactly debug, so none of these levels may
    // add it, trace included.
    for (const auto& l : Lines()) EXPECT_EQ(l.find("source="), std::string::npos) << l;
  }
}

TEST_F(ClogTest, SourceOnlyAtDebug) {
  InitWithStoreLevel("debug");
  LogFields log{"M", "O"};
  // __LINE__ + 1 is the line of the call below, which the source field must report.
  const int line = __LINE__ + 1;
  log.Debugf("x %d", 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The source field is the file's base name, the fully qualified function name and the line,
  // joined by colons.
  const std::string want_source =
      "source=\"clog_test.cc:agg::clog::{anonymous}::"
      "ClogTest_SourceOnlyAtDebug_Test::TestBody:" +
      std::to_string(line) + "\"";
  EXPECT_EQ(lines[0], "level=\"debug\" msg=\"x 1\" " + want_source + "\n");

  Clear();
  const int list_line = __LINE__ + 1;
  // List-form entries also carry the caller's line when the level is debug.
  Info("framing");
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":TestBody:" + std::to_string(list_line) + "\""), std::string::npos)
      << lines[0];
}

TEST_F(ClogTest, InvalidLevelNameFallsBackToErrorAndWatchRecovers) {
  // verbose is not a level name, so initialisation falls back to error and still succeeds.
  InitWithStoreLevel("verbose");
  // Initialisation completed anyway, at level error.
  EXPECT_EQ(CurrentLevel(), Level::kError);
  // Resetting without initialising leaves the logger to initialise on its next entry, through this
  // fresh source and channel.
  testing::Reset();
  changes_->Close();
  changes_ = std::make_shared<Channel<std::string>>();
  testing::SetLevelSource([ch = changes_]() -> Result<clog::LevelWatch> {
    return clog::LevelWatch{"verbose", ch};
  });
  Clear();
  LogFields log{"M", "O"};
  log.Infof("dropped");  // runs initialisation: one error line, then the info entry is dropped
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The fallback notice is itself written at error in list form, so it passes the filter that then
  // drops the info entry.
  EXPECT_EQ(lines[0], "level=\"error\" msg=\"[Set to default log level Error]\"\n");

  // The watch applies each sent name on its own, hence the polling. An unknown name falls back to
  // error again, and TRACE shows that letter case is ignored.
  changes_->Send("info");
  ASSERT_TRUE(WaitForLevel(Level::kInfo));
  changes_->Send("nonsense");
  ASSERT_TRUE(WaitForLevel(Level::kError));
  changes_->Send("TRACE");
  ASSERT_TRUE(WaitForLevel(Level::kTrace));
  // Unlike the watch, SetLogLevel returns an error that quotes the rejected name.
  Result<void> r = SetLogLevel("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "not a valid log level: \"nope\"");
}

TEST_F(ClogTest, StoreUnreachableRetriesOnEveryEntry) {
  std::atomic<int> attempts{0};
  // With no InitWithStoreLevel, the first entry triggers initialisation. A source that keeps
  // failing with this error is asked again on every entry.
  testing::SetLevelSource([&]() -> Result<clog::LevelWatch> {
    ++attempts;
    return ctserr::ErrorT::Plain("zk: could not connect to a server");
  });
  LogFields log{"M", "O"};
  log.Infof("one");
  log.Infof("two");
  auto lines = Lines();
  // Each of the two entries writes the source's error line and then the entry itself: 2 entries
  // times 2 lines gives 4. The level stays debug, so the info entry carries a source field.
  ASSERT_EQ(lines.size(), 4u);
  // The source's error is written as raw text, without the level= framing.
  EXPECT_EQ(lines[0], "Error is  zk: could not connect to a server\n");
  EXPECT_EQ(lines[1].rfind("level=\"info\" msg=\"one\" source=\"clog_test.cc:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(CurrentLevel(), Level::kDebug);
}

// A failure the source gives up on (no store, or its settings malformed) cannot be cured by a
// later entry: the error is printed once and debug stays the level.
TEST_F(ClogTest, AFailureTheSourceGivesUpOnIsReportedOnceAndDebugKept) {
  std::atomic<int> attempts{0};
  SetLevelSource(LevelSource{
      [&]() -> Result<LevelWatch> {
        ++attempts;
        return ctserr::New(ctserr::ErrConfigReadFailed, "Invalid ZK details");
      },
      [](const Err& err) { return err.IsCoded() && err.Code() == ctserr::ErrConfigReadFailed; }});
  LogFields log{"M", "O"};
  log.Infof("one");
  log.Debugf("two");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Error is  ErrConfigReadFailed: Invalid ZK details\n");
  EXPECT_EQ(lines[2].rfind("level=\"debug\" msg=\"two\"", 0), 0u) << lines[2];
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(CurrentLevel(), Level::kDebug);
}

// A logger given no level source runs at debug and says nothing about it.
TEST_F(ClogTest, WithoutALevelSourceEveryEntryIsWrittenAtDebug) {
  // Both entries carry source= because the level is debug, and no error line comes first.
  Info("Starting QUELTA aggregator");
  LogFields("M", "O").Debugf("two");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("level=\"info\" msg=\"[Starting QUELTA aggregator]\" source=", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("level=\"debug\" msg=\"two\" source=", 0), 0u) << lines[1];
  EXPECT_EQ(CurrentLevel(), Level::kDebug);
}

TEST_F(ClogTest, ConcurrentWritersProduceWholeLines) {
  InitWithStoreLevel("info");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // 8 threads times 500 entries give 4000 lines. Each line must start with the prefix and end with
  // the whole 300-character payload, a quote and a newline, which fails if two writes interleave
  // within one line.
  const std::string payload(300, 'x');
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LogFields log{"T", "W"};
      for (int i = 0; i < kPerThread; ++i) log.Infof("%d:%d:%s", t, i, payload);
    });
  }
  // Clearing the vector destroys the jthreads, and each destructor joins its thread, so every
  // write has finished before Lines is read.
  threads.clear();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& l : lines) {
    ASSERT_EQ(l.rfind("level=\"info\" msg=\"", 0), 0u);
    ASSERT_EQ(l.substr(l.size() - payload.size() - 2), payload + "\"\n");
  }
}

// Runs in the death-test child process, so this level source affects only that child. At error,
// Fatalf's line is written before the exit.
void FatalAtLevelError() {
  testing::SetLevelSource([]() -> Result<clog::LevelWatch> {
    return clog::LevelWatch{"error", std::make_shared<Channel<std::string>>()};
  });
  LogFields("AGGREGATOR", "INIT").Fatalf("Error initializing ES, exiting, err: %v\n", 1);
}

void PanicAtLevelPanic() {
  testing::SetLevelSource([]() -> Result<clog::LevelWatch> {
    return clog::LevelWatch{"panic", std::make_shared<Channel<std::string>>()};
  });
  LogFields("M", "O").Panicf("bad %s", "thing");
}

// At panic the fatal line is filtered out, yet the process must still exit with status 1.
void FatalAtLevelPanic() {
  testing::SetLevelSource([]() -> Result<clog::LevelWatch> {
    return clog::LevelWatch{"panic", std::make_shared<Channel<std::string>>()};
  });
  LogFields("AGGREGATOR", "INIT").Fatalf("Error initializing ES, exiting, err: %v\n", 1);
}

// The level decides whether the line is written, never the exit status.
TEST(ClogDeathTest, FatalfExitsWithStatusOneAtEveryLevel) {
  EXPECT_EXIT(FatalAtLevelError(), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(FatalAtLevelPanic(), ::testing::ExitedWithCode(1), "");
}

// EXPECT_DEATH accepts any output here; it only requires that Panicf ends the process abnormally.
TEST(ClogDeathTest, PanicfAborts) { EXPECT_DEATH(PanicAtLevelPanic(), ""); }

}  // namespace
}  // namespace agg::clog
