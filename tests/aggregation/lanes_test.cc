// Per-document order: the lanes events run in, the barrier of status updates, and what a
// sequencer does with the tasks it holds when it stops or when one throws. The retries of a
// failed write, which keep their lane waiting, are in retry_policy_test.cc.

#include "aggregation/lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aggregation/documents.h"
#include "pool/worker_pool.h"
#include "test_support.h"

namespace agg::aggregation {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(LaneOf, VolumeEventsGoToTheLaneOfTheirVolumeStatusUpdatesAreBarriers) {
  struct Case {
    const char* key;
    const char* payload;
    const char* want_key;
    bool want_barrier;
  };
  const Case cases[] = {
      {"volumeSummary", R"({"volumeID":"abc","scannerrunid":7})", "vol:abc", false},
      {"fileInfo", R"({"chunkNo":1,"files":[{"volumeID":"x"}],"volumeID":"abc"})", "vol:abc",
       false},
      {"status", R"({"VOLUMEID":"abc"})", "vol:abc", false},
      {"status", R"({"volumeID":"a","volumeID":"b"})", "vol:b", false},
      {"status", R"({"volumeID":"a","volumeID":null})", "vol:a", false},
      {"status", R"({"nested":{"volumeID":"x"}})", "vol:", false},
      {"status", "not json", "vol:", false},
      {"statusUpdate", R"({"scannerrunid":5})", "", true},
      {"other", R"({"volumeID":"abc"})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.payload);
    const Lane lane = LaneOf(metrics::EventTypeOf(c.key), c.payload);
    EXPECT_EQ(lane.key, c.want_key);
    EXPECT_EQ(lane.barrier, c.want_barrier);
  }
}

// The walk reads what the decoders read, and only that: text they refuse gets the empty volume,
// whatever part of it is wrong, and text they accept gets its volume, however it is spelt.
TEST(LaneOf, OnlyTextTheDecodersReadHasAVolume) {
  using namespace std::string_literals;
  struct Case {
    std::string payload;
    std::string want_key;
  };
  const Case cases[] = {
      {R"({ "volumeID" : "a" , "x" : [ 1 , true , null , {} ] } )", "vol:a"},
      {R"({"volume\u0049D":"a\u00e9\n"})", "vol:a\u00e9\n"},
      {R"({"volumeID":"a\u0000b"})", "vol:a\0b"s},
      {"{\"volumeID\":\"\xff\"}", "vol:\xEF\xBF\xBD"},
      {"{\"volumeID\":\"a\"}\0garbage"s, "vol:a"},
      {"{\"volumeID\":\"a\x01\"}", "vol:"},
      {"{\"volumeID\":\"a\0\"}"s, "vol:"},
      {"\xEF\xBB\xBF{\"volumeID\":\"a\"}", "vol:"},
      {R"({"volumeID":"a"} x)", "vol:"},
      {R"({"volumeID":"a","n":1e400})", "vol:"},
      {R"({"volumeID":"a","n":1.5e300})", "vol:a"},
      {R"({"volumeID":"a","n":123456789012345678901234567890})", "vol:a"},
      {R"({"volumeID":"a","n":01})", "vol:"},
      {R"({"volumeID":"a","n":-})", "vol:"},
      {R"({"volumeID":"a","n":tru})", "vol:"},
      {R"({"volumeID":"a\q"})", "vol:"},
      {R"({"volumeID":"\ud800"})", "vol:"},
      {R"({"volumeID":"a",})", "vol:"},
      {R"(["volumeID","a"])", "vol:"},
      {R"("a")", "vol:"},
      {"", "vol:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(LaneOf(metrics::EventType::kStatus, c.payload).key, c.want_key);
  }
}

TEST(LaneOf, NestingTheDecoderReadsKeepsTheVolumeDeeperNestingEndsTheWalk) {
  const auto nested = [](int levels) {
    return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') +
           R"(,"volumeID":"abc"})";
  };
  EXPECT_EQ(LaneOf(metrics::EventType::kStatus, nested(990)).key, "vol:abc");
  // Far deeper than any stack could recurse: refused without walking it.
  EXPECT_EQ(LaneOf(metrics::EventType::kFileInfo, nested(200000)).key, "vol:");
}

// A task that records when it ran, and whether another task of its lane ran at the same time.
class Probe final : public pool::Task {
 public:
  struct Record {
    std::mutex mu;
    std::vector<std::pair<std::string, int>> order;  // (lane, sequence number) as run
    std::map<std::string, int> running;              // lane -> tasks running now
    int running_total = 0;
    bool overlap = false;          // two tasks of one lane at once
    bool barrier_overlap = false;  // anything at the same time as a barrier
  };

  Probe(Record& record, std::string lane, int seq)
      : record_(record), lane_(std::move(lane)), seq_(seq) {}

  void Execute() override {
    {
      std::lock_guard lock(record_.mu);
      if (++record_.running[lane_] > 1) record_.overlap = true;
      ++record_.running_total;
      if (record_.running_total > 1 && record_.running["barrier"] > 0) {
        record_.barrier_overlap = true;
      }
      record_.order.emplace_back(lane_, seq_);
    }
    thread_local std::minstd_rand gen(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(gen() % 300));
    std::lock_guard lock(record_.mu);
    --record_.running[lane_];
    --record_.running_total;
  }
  std::string String() const override { return std::to_string(seq_); }

 private:
  Record& record_;
  const std::string lane_;
  const int seq_;
};

// A sequencer on a real pool of `workers`, counting the tasks it has finished.
struct PooledSequencer {
  explicit PooledSequencer(int workers) : pool(pool::NewWorkerPool(workers, {})) {
    pool->Do("lanes");
  }
  void Submit(std::shared_ptr<pool::Task> task, Lane lane) {
    sequencer->Submit(std::move(task), std::move(lane), [this] { ++finished; });
  }
  // Waits up to 10 s for `n` tasks to finish, then stops the pool; returns how many finished.
  int Drain(int n) {
    for (int i = 0; i < 2000 && finished.load() < n; ++i) std::this_thread::sleep_for(5ms);
    pool->Stop();
    return finished.load();
  }

  // In this order, so that a pool stopping as the test ends still finds the counter.
  std::atomic<int> finished{0};
  std::unique_ptr<pool::WorkerPool> pool;
  std::shared_ptr<Sequencer> sequencer = std::make_shared<Sequencer>(
      [this](std::shared_ptr<pool::Task> task) { return pool->AddTask(std::move(task)); });
};

// A file chunk of volume a whose records carry `ids` (null: no file ID), all of run `run`.
std::string Chunk(int run, const std::vector<const char*>& ids) {
  std::string files;
  for (const char* id : ids) {
    if (!files.empty()) files += ',';
    files += std::string(R"({"fileid":)") +
             (id == nullptr ? "null" : "\"" + std::string(id) + "\"") + R"(,"scannerrunid":)" +
             std::to_string(run) + R"(,"runid":1})";
  }
  return R"({"volumeID":"a","chunkNo":1,"files":[)" + files + "]}";
}

std::vector<std::uint64_t> Hashes(std::vector<std::string_view> ids) {
  std::vector<std::uint64_t> out;
  for (std::string_view id : ids) out.push_back(std::hash<std::string_view>{}(id));
  std::sort(out.begin(), out.end());
  return out;
}

// The lane of an event as the message loop finds it: a file chunk by its decoded records, and
// one that does not decode (like every other event) by its text.
Lane LaneOfEvent(std::string_view key, const std::string& payload) {
  const metrics::EventType type = metrics::EventTypeOf(key);
  if (type == metrics::EventType::kFileInfo) {
    if (Result<fileChunks> chunk = DecodeFileChunks(payload); chunk)
      return ChunkLane(chunk.value());
  }
  return LaneOf(type, payload);
}

// The footprint holds the file IDs of exactly the records the chunk writes, as the decoder reads
// them: where the text names more (a repeated member, a repeated "files"), only what is written
// counts, since the task writes these very records. What does not decode runs alone, and so
// does a chunk without records.
TEST(ChunkLane, AFileChunkCarriesTheFilesItWritesAndTheRunOfItsFirstRecord) {
  struct Case {
    const char* what;
    std::string payload;
    bool footprint;
    std::vector<std::string_view> files;
  };
  const Case cases[] = {
      {"plain records", Chunk(1, {"f1", "f2", "f1"}), true, {"f1", "f2"}},
      {"a record without a file ID writes nothing", Chunk(1, {"f1", nullptr}), true, {"f1"}},
      {"an empty ID is none", R"({"files":[{"fileid":""},{"fileid":"f1"}]})", true, {"f1"}},
      {"invalid UTF-8 as the decoder repairs it",
       "{\"files\":[{\"fileid\":\"a\xff\"}]}",
       true,
       {"a\xEF\xBF\xBD"}},
      {"member names in any case, the last one wins",
       R"({"volumeID":"a","FILES":[{"FileID":"f1","fileid":"f2","x":{"fileid":"deep"}}]})",
       true,
       {"f2"}},
      {"files twice: the last is written",
       R"({"files":[{"fileid":"f1"}],"Files":[{"fileid":"f2"}]})",
       true,
       {"f2"}},
      {"a null record is an empty one", R"({"files":[null,{"fileid":"f1"}]})", true, {"f1"}},
      {"records without IDs", R"({"files":[{},{"fileid":null}]})", true, {}},
      {"an empty chunk", R"({"volumeID":"a","files":[]})", false, {}},
      {"files null", R"({"volumeID":"a","files":null})", false, {}},
      {"no files member", R"({"volumeID":"a"})", false, {}},
      {"files not an array", R"({"files":{"fileid":"f1"}})", false, {}},
      {"a record that is not an object", R"({"files":[{"fileid":"f1"},["f2"]]})", false, {}},
      {"a file ID that is not a string", R"({"files":[{"fileid":7}]})", false, {}},
      {"a field that does not decode", R"({"files":[{"fileid":"f1","size":1.5}]})", false, {}},
      {"not JSON", "{\"files\":[", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Lane lane = LaneOfEvent("fileInfo", c.payload);
    EXPECT_FALSE(lane.barrier);
    ASSERT_EQ(lane.chunk != nullptr, c.footprint);
    if (lane.chunk) {
      EXPECT_EQ(lane.chunk->files, Hashes(c.files));
    }
  }
  EXPECT_EQ(LaneOfEvent("fileInfo", R"({"volumeID":"a","files":[{"size":1.5}]})").key, "vol:a")
      << "one that does not decode keeps the lane of its volume";
  EXPECT_EQ(LaneOfEvent("fileInfo", R"({"volumeID":"a","volumeId":"b","files":[]})").key, "vol:b");
  EXPECT_EQ(LaneOfEvent("volumeSummary", Chunk(1, {"f1"})).chunk, nullptr)
      << "only chunks run beside";

  // The run is the first record's, as the recount the chunk schedules takes it.
  const auto same_run = [](const std::string& a, const std::string& b) {
    return LaneOfEvent("fileInfo", a).chunk->SameRun(*LaneOfEvent("fileInfo", b).chunk);
  };
  EXPECT_TRUE(same_run(Chunk(1, {"f1"}), Chunk(1, {"f2", "f3"})));
  EXPECT_FALSE(same_run(Chunk(1, {"f1"}), Chunk(2, {"f1"})));
  EXPECT_FALSE(same_run(R"({"files":[{"runid":1}]})", R"({"files":[{"runid":2}]})"));
  EXPECT_TRUE(
      same_run(R"({"files":[{"runid":1},{"runid":2}]})", R"({"files":[{"runid":1},{"runid":3}]})"));
  // Spelt differently, the same recount: the chunks may run side by side.
  EXPECT_TRUE(same_run(R"({"files":[{"scannerrunid":4,"runid":1}]})",
                       R"({"files":[{"RunID":1,"ScannerRunID":4,"runid":null}]})"));
  EXPECT_TRUE(same_run(R"({"files":[{"runid":0}]})", R"({"files":[{"runid":-0}]})"));
  EXPECT_TRUE(same_run(R"({"files":[null]})", R"({"files":[{}]})"));
}

// The running chunks' file hashes, against a plain set: keys crowded into a few home slots, at
// the table's end so that their runs wrap to its front, taken away in random order and added
// again across growth, and the hash 0, which the table cannot store as it is.
TEST(FileHashSet, AgreesWithAPlainSetThroughCrowdedRunsWrapsAndGrowth) {
  std::mt19937_64 random(11);
  std::vector<std::uint64_t> pool{0, 1, 2};
  for (int i = 0; i < 3000; ++i) {
    // Top bits from a handful of values, the last of them the table's last slots.
    const std::uint64_t top = (random() % 4 == 0) ? ~std::uint64_t{0} : (random() % 6);
    pool.push_back((top << 52) | (random() >> 12));
  }
  internal::FileHashSet set;
  std::set<std::uint64_t> model;
  auto key = [](std::uint64_t h) { return h == 0 ? 1 : h; };
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t h = pool[random() % pool.size()];
    if (random() % 3 == 0) {
      set.Erase(h);
      model.erase(key(h));
    } else {
      set.Insert(h);
      model.insert(key(h));
    }
    if (step % 997 == 0) {
      for (const std::uint64_t probe : pool) {
        ASSERT_EQ(set.Contains(probe), model.contains(key(probe))) << "step " << step;
      }
    }
    ASSERT_EQ(set.size(), model.size()) << "step " << step;
  }
  // Emptied, the table is given back, and it fills again.
  for (const std::uint64_t h : pool) set.Erase(h);
  EXPECT_EQ(set.size(), 0u);
  for (const std::uint64_t h : pool) EXPECT_FALSE(set.Contains(h));
  for (const std::uint64_t h : pool) set.Insert(h);
  for (const std::uint64_t h : pool) EXPECT_TRUE(set.Contains(h));
  EXPECT_EQ(set.size(), pool.size() - 1);  // 0 and 1 share a key
}

TEST(Sequencer, ChunksOfOneRunWritingNoCommonFileRunSideBySideAnythingElseWaitsItsTurn) {
  std::vector<std::shared_ptr<pool::Task>> handed;  // on the pool, run by hand below
  auto sequencer = std::make_shared<Sequencer>([&handed](std::shared_ptr<pool::Task> task) {
    handed.push_back(std::move(task));
    return Result<void>(Ok());
  });
  Probe::Record record;
  int finished = 0;
  const auto submit = [&](int seq, const char* key, const std::string& payload) {
    sequencer->Submit(std::make_shared<Probe>(record, "vol:a", seq), LaneOfEvent(key, payload),
                      [&finished] { ++finished; });
  };
  const auto handed_now = [&] {
    std::vector<int> seqs;
    for (const auto& task : handed) seqs.push_back(std::stoi(task->String()));
    return seqs;
  };

  submit(0, "fileInfo", Chunk(1, {"f1", "f2"}));
  submit(1, "fileInfo", Chunk(1, {"f3"}));
  submit(2, "fileInfo", Chunk(1, {"f2", "f4"}));  // writes f2, as 0 does
  submit(3, "fileInfo", Chunk(1, {"f5"}));        // behind 2
  EXPECT_EQ(handed_now(), (std::vector<int>{0, 1}));
  handed[1]->Execute();
  EXPECT_EQ(handed_now(), (std::vector<int>{0, 1})) << "2 waits for 0, and 3 behind it";
  handed[0]->Execute();
  EXPECT_EQ(handed_now(), (std::vector<int>{0, 1, 2, 3}));

  submit(4, "volumeSummary", R"({"volumeID":"a"})");
  submit(5, "fileInfo", Chunk(1, {"f6"}));
  handed[2]->Execute();
  EXPECT_EQ(handed.size(), 4u) << "the summary waits for every chunk before it";
  handed[3]->Execute();
  EXPECT_EQ(handed_now(), (std::vector<int>{0, 1, 2, 3, 4}));
  handed[4]->Execute();
  EXPECT_EQ(handed_now(), (std::vector<int>{0, 1, 2, 3, 4, 5})) << "and the next chunk for it";

  submit(6, "fileInfo", Chunk(2, {"f7"}));
  submit(7, "fileInfo", R"({"volumeID":"a","files":{}})");  // no footprint: alone
  EXPECT_EQ(handed.size(), 6u) << "a chunk of another run waits";
  handed[5]->Execute();
  EXPECT_EQ(handed_now(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  handed[6]->Execute();
  handed[7]->Execute();
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(sequencer->size(), 0u);
}

// Chunks of a few volumes, each writing a random few of a small set of files, on a real pool:
// the writes of every file run in the order of submission, never two at once.
TEST(Sequencer, EveryFileIsWrittenInSubmissionOrderWhenChunksRunSideBySide) {
  struct Writes {
    std::mutex mu;
    std::map<std::string, int> last;     // file -> last chunk that wrote it
    std::map<std::string, int> writing;  // file -> chunks writing it now
    int most_at_once = 0, running = 0;
    bool out_of_order = false, overlap = false;
  } writes;
  class Writer final : public pool::Task {
   public:
    Writer(Writes& w, int seq, const std::vector<std::string>& files)
        : w_(w), seq_(seq), files_(files.begin(), files.end()) {}
    void Execute() override {
      {
        std::lock_guard lock(w_.mu);
        w_.most_at_once = std::max(w_.most_at_once, ++w_.running);
        for (const std::string& f : files_) {
          if (++w_.writing[f] > 1) w_.overlap = true;
          auto it = w_.last.find(f);
          if (it != w_.last.end() && it->second > seq_) w_.out_of_order = true;
          w_.last[f] = seq_;
        }
      }
      thread_local std::minstd_rand gen(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(gen() % 400));
      std::lock_guard lock(w_.mu);
      --w_.running;
      for (const std::string& f : files_) --w_.writing[f];
    }
    std::string String() const override { return std::to_string(seq_); }

   private:
    Writes& w_;
    const int seq_;
    const std::set<std::string> files_;
  };

  PooledSequencer lanes(6);
  std::minstd_rand gen(7);
  constexpr int kChunks = 600;
  for (int i = 0; i < kChunks; ++i) {
    const std::string volume = "v" + std::to_string(i % 3);
    std::vector<std::string> files;
    std::string records;
    for (int k = 0; k < 3; ++k) {
      // Files are per volume, as their IDs are in practice; 40 per volume, so chunks often
      // share one.
      files.push_back(volume + "-f" + std::to_string(gen() % 40));
      if (!records.empty()) records += ',';
      records +=
          R"({"fileid":")" + files.back() + R"(","scannerrunid":)" + std::to_string(i / 200) + "}";
    }
    const std::string payload = R"({"volumeID":")" + volume + R"(","files":[)" + records + "]}";
    lanes.Submit(std::make_shared<Writer>(writes, i, files), LaneOfEvent("fileInfo", payload));
  }
  ASSERT_EQ(lanes.Drain(kChunks), kChunks);
  EXPECT_EQ(lanes.sequencer->size(), 0u);
  std::lock_guard lock(writes.mu);
  EXPECT_FALSE(writes.overlap) << "two chunks wrote one file at once";
  EXPECT_FALSE(writes.out_of_order) << "a file was written by an older chunk last";
  EXPECT_GT(writes.most_at_once, 3) << "chunks of one volume never ran side by side";
}

TEST(Sequencer, EachLaneRunsInOrderOneAtATimeAndBarriersRunAlone) {
  PooledSequencer lanes(4);
  Probe::Record record;
  constexpr int kEvents = 400;
  std::vector<std::pair<std::string, int>> submitted;
  for (int i = 0; i < kEvents; ++i) {
    const bool barrier = i % 97 == 50;
    const std::string lane = barrier ? "barrier" : "vol:" + std::to_string(i % 5);
    submitted.emplace_back(lane, i);
    lanes.Submit(std::make_shared<Probe>(record, lane, i),
                 Lane{barrier ? "" : lane, barrier, nullptr});
  }
  ASSERT_EQ(lanes.Drain(kEvents), kEvents);
  EXPECT_EQ(lanes.sequencer->size(), 0u);

  std::lock_guard lock(record.mu);
  EXPECT_FALSE(record.overlap) << "two events of one lane ran at once";
  EXPECT_FALSE(record.barrier_overlap) << "a barrier ran beside another event";
  ASSERT_EQ(record.order.size(), static_cast<std::size_t>(kEvents));
  // Within a lane, the order of submission; around a barrier, everything before it ran before
  // it and everything after it ran after it.
  std::map<std::string, int> last;
  for (const auto& [lane, seq] : record.order) {
    auto it = last.find(lane);
    if (it != last.end()) {
      EXPECT_LT(it->second, seq) << lane;
    }
    last[lane] = seq;
  }
  for (std::size_t pos = 0; pos < record.order.size(); ++pos) {
    if (record.order[pos].first != "barrier") continue;
    const int barrier_seq = record.order[pos].second;
    for (std::size_t j = 0; j < record.order.size(); ++j) {
      if (j < pos) {
        EXPECT_LT(record.order[j].second, barrier_seq);
      } else if (j > pos) {
        EXPECT_GT(record.order[j].second, barrier_seq);
      }
    }
  }
}

TEST(Sequencer, APoolThatRefusesDropsWhatWaitsAndCallsEveryFinish) {
  int queued = 0;
  auto sequencer = std::make_shared<Sequencer>([&queued](std::shared_ptr<pool::Task>) {
    ++queued;
    return Result<void>(Err::Plain("stopping"));
  });
  int finished = 0;
  Probe::Record record;
  for (int i = 0; i < 3; ++i) {
    sequencer->Submit(std::make_shared<Probe>(record, "vol:a", i), {"vol:a", false, nullptr},
                      [&finished] { ++finished; });
  }
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(sequencer->size(), 0u);
  EXPECT_TRUE(record.order.empty());
}

TEST(Sequencer, DropAtStopCountsWhatWaitedBehindOthersAndCallsEveryFinish) {
  std::vector<std::shared_ptr<pool::Task>> handed;  // on the pool, never run
  auto sequencer = std::make_shared<Sequencer>([&handed](std::shared_ptr<pool::Task> task) {
    handed.push_back(std::move(task));
    return Result<void>(Ok());
  });
  int finished = 0;
  Probe::Record record;
  for (int i = 0; i < 3; ++i) {
    sequencer->Submit(std::make_shared<Probe>(record, "vol:a", i), {"vol:a", false, nullptr},
                      [&finished] { ++finished; });
  }
  sequencer->Submit(std::make_shared<Probe>(record, "vol:b", 3), {"vol:b", false, nullptr},
                    [&finished] { ++finished; });
  sequencer->Submit(std::make_shared<Probe>(record, "", 4), {"", true, nullptr},
                    [&finished] { ++finished; });
  EXPECT_EQ(handed.size(), 2u) << "one front per lane; the barrier waits";
  EXPECT_EQ(sequencer->Drop(), 3u) << "two behind vol:a's front, and the waiting barrier";
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(sequencer->size(), 0u);
}

TEST(Sequencer, ATaskThatThrowsCountsAsFinishedAndItsLaneGoesOn) {
  LogCapture logs;
  struct Throwing final : pool::Task {
    void Execute() override { throw std::runtime_error("bad task"); }
  };
  std::vector<std::shared_ptr<pool::Task>> queued;
  auto sequencer = std::make_shared<Sequencer>([&queued](std::shared_ptr<pool::Task> t) {
    queued.push_back(std::move(t));
    return Result<void>(Ok());
  });
  int finished = 0;
  sequencer->Submit(std::make_shared<Throwing>(), {"vol:a", false, nullptr},
                    [&finished] { ++finished; });
  sequencer->Submit(std::make_shared<Throwing>(), {"vol:a", false, nullptr},
                    [&finished] { ++finished; });
  ASSERT_EQ(queued.size(), 1u);
  queued[0]->Execute();
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(queued.size(), 2u) << "the next task of the lane started";
  queued[1]->Execute();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(logs.Count({"level=\"error\"", "A task threw: bad task"}), 2);
}

}  // namespace
}  // namespace agg::aggregation
