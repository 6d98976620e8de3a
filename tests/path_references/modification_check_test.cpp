// Whether a path reference's file changed: every branch over real files through `tovaline bridge`,
// the gate of two permits in process (its arrival order, and a third check that starts only when
// one of the first two ended), and the one failure that is an error.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "path_references/commands.h"
#include "path_references/file_fixture.h"
#include "path_references/modification_check.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

void set_file_mtime(const fs::path& p, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class ModificationBridgeTest : public PathFileBridgeTest {};

TEST_F(ModificationBridgeTest, EveryBranchOfBothSides) {
  const fs::path f = files();
  const std::string sha_content = tova::sha256_hex_of("content");
  // 1700000000.005 s: 1700000000005 ms.
  constexpr std::int64_t kSec = 1'700'000'000;
  constexpr std::int64_t kMs = 1'700'000'000'005;
  auto timed = [&](const fs::path& p, const std::string& bytes) {
    put(p, bytes);
    set_file_mtime(p, kSec, 5'999'999);
    return p;
  };
  auto recorded = [](const std::string& json_value) { return R"({"sourceModifiedAtMs":)" + json_value + "}"; };

  // The original file exists.
  timed(f / "same.txt", "content");
  timed(f / "changed.txt", "contenT");
  timed(f / "timed.txt", "content");
  put(f / "old.txt", "content");
  set_file_mtime(f / "old.txt", -10, 0);
  fs::create_directories(f / "folder");
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
  // The original is gone; the backups lie in the data folder (or outside it, for an external one).
  const std::string managed = "assets/path/2026/01/";
  timed(data() / (managed + "kept.txt"), "kept");
  timed(data() / (managed + "kept-too.txt"), "kept");
  fs::create_directories(data() / (managed + "folder"));
  put(data() / "legacy/kept.txt", "kept");
  timed(f / "external-kept.txt", "kept");
  const std::string sha_kept = tova::sha256_hex_of("kept");

  add_asset({.pk = 1, .managed_path = managed + "same.txt", .byte_size = 7, .sha256 = upper(sha_content)});
  add_asset({.pk = 2, .managed_path = managed + "kept.txt", .byte_size = 4, .sha256 = sha_kept});
  add_asset({.pk = 3, .managed_path = managed + "kept-too.txt", .byte_size = 5, .sha256 = sha_kept});
  add_asset({.pk = 4, .managed_path = managed + "kept.txt", .byte_size = 4,
             .sha256 = tova::sha256_hex_of("KEPT")});
  add_asset({.pk = 5, .managed_path = managed + "kept.txt", .byte_size = 4, .modified_at_ms = kMs});
  add_asset({.pk = 6, .managed_path = managed + "kept.txt", .byte_size = 4, .modified_at_ms = kMs + 1});
  add_asset({.pk = 7, .managed_path = managed + "kept.txt"});
  add_asset({.pk = 8, .managed_path = managed + "gone.txt", .byte_size = 4, .sha256 = sha_kept});
  add_asset({.pk = 9, .managed_path = managed + "folder", .byte_size = 4});
  add_asset({.pk = 10, .external_path = (f / "external-kept.txt").string(), .byte_size = 4, .sha256 = sha_kept});

  struct Case {
    RefSeed ref;
    std::string want;  // "true", "false" or "null"
  };
  const std::vector<Case> cases = {
      // The file exists: a recorded hash decides over the time.
      {{"hash-same", f / "same.txt", 7, 1, std::nullopt, recorded("1")}, "false"},
      {{"hash-changed", f / "changed.txt", 7, 1, std::nullopt, recorded(std::to_string(kMs))}, "true"},
      {{"size-differs", f / "same.txt", 8, 1}, "true"},
      {{"time-equal", f / "timed.txt", 7, std::nullopt, std::nullopt, recorded(std::to_string(kMs))}, "false"},
      {{"time-differs", f / "timed.txt", 7, std::nullopt, std::nullopt, recorded(std::to_string(kMs + 1))}, "true"},
      {{"time-null", f / "timed.txt", 7, std::nullopt, std::nullopt, recorded("null")}, "null"},
      {{"time-null-size-differs", f / "timed.txt", 6, std::nullopt, std::nullopt, recorded("null")}, "true"},
      {{"time-absent", f / "timed.txt", 7}, "null"},
      {{"time-text", f / "timed.txt", 7, std::nullopt, std::nullopt, recorded("\"" + std::to_string(kMs) + "\"")},
       "null"},
      {{"time-fraction", f / "timed.txt", 7, std::nullopt, std::nullopt, recorded("1700000000005.0")}, "null"},
      {{"time-exponent", f / "timed.txt", 7, std::nullopt, std::nullopt, recorded("1.700000000005e12")}, "null"},
      {{"time-above-i64", f / "timed.txt", 7, std::nullopt, std::nullopt, recorded("18446744073709551615")},
       "null"},
      {{"time-before-epoch", f / "old.txt", 7, std::nullopt, std::nullopt, recorded("-10000")}, "null"},
      {{"folder", f / "folder", 0}, "null"},
      {{"fifo", f / "pipe", 0, 1}, "null"},
      {{"stat-refused", f / "same.txt" / "child", 7, 1}, "null"},
      // The file is gone: the backup against its asset row.
      {{"backup-intact", f / "gone.txt", 4, 2}, "false"},
      {{"backup-size", f / "gone.txt", 4, 3}, "true"},
      {{"backup-hash", f / "gone.txt", 4, 4}, "true"},
      {{"backup-time-equal", f / "gone.txt", 4, 5}, "false"},
      {{"backup-time-differs", f / "gone.txt", 4, 6}, "true"},
      {{"backup-nothing-recorded", f / "gone.txt", 4, 7}, "null"},
      {{"backup-missing", f / "gone.txt", 4, 8}, "null"},
      {{"backup-folder", f / "gone.txt", 4, 9}, "null"},
      {{"backup-external", f / "gone.txt", 4, 10}, "false"},
      {{"legacy-only", f / "gone.txt", 4, std::nullopt, "legacy/kept.txt"}, "null"},
      {{"no-backup", f / "gone.txt", 4}, "null"},
  };
  for (const auto& c : cases) add_ref(c.ref);
  start();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.id);
    const json::Value reply = request_id("check_path_reference_modified", c.ref.id);
    const json::Value* ok = reply.get("ok");
    ASSERT_NE(ok, nullptr) << json::to_compact(reply);
    EXPECT_EQ(json::to_compact(*ok), c.want);
  }
  const json::Value unknown = request_id("check_path_reference_modified", "nope");
  ASSERT_NE(unknown.get("ok"), nullptr);
  EXPECT_TRUE(unknown.get("ok")->is_null());

  // None of these is a failure: nothing reaches the error log.
  ASSERT_EQ(bridge_->finish(), 0);
  bridge_.reset();
  EXPECT_TRUE(log_lines().empty());
}

TEST(ModificationCheckGate, ServesWaitersInArrivalOrder) {
  ModificationCheckGate gate(2);
  std::vector<std::string> started;
  std::map<std::string, ModificationCheckGate::Permit> held;
  auto ask = [&](const std::string& name) {
    gate.acquire([&, name](ModificationCheckGate::Permit p) {
      started.push_back(name);
      held[name] = std::move(p);
    });
  };
  ask("a");
  ask("b");
  ask("c");
  ask("d");
  ask("e");
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gate.waiting(), 3u);

  held["b"].release();
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c"}));
  // A copy keeps the permit until the last one goes.
  auto copy = held["a"];
  held["a"].release();
  EXPECT_EQ(started.size(), 3u);
  copy.release();
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c", "d"}));
  held["c"].release();
  held["d"].release();
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(gate.waiting(), 0u);

  // With the queue empty, given-back permits are free again: two start at once, a third waits.
  held.clear();
  ask("f");
  ask("g");
  ask("h");
  EXPECT_EQ(started.size(), 7u);
  EXPECT_EQ(gate.waiting(), 1u);
  // The last waiter starts while the map it goes into is still there; then nobody waits, and the
  // permits go back without starting anything.
  held["f"].release();
  EXPECT_EQ(started.size(), 8u);
  EXPECT_EQ(gate.waiting(), 0u);
  held.clear();
  EXPECT_EQ(started.size(), 8u);
}

// The command's own gate, with a detector that holds each check until the test lets it end.
class ModificationCommandTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d", "e"}) store_.add_path_ref({.id = id});
    start_dispatcher(store_, [this](CommandRegistry& registry) {
      registry.bind("check_path_reference_modified", [this](CallContext& ctx) {
        return run_modification_check(ctx, gate_, [this](Storage& storage, const std::string& id) {
          {
            std::unique_lock lock(m_);
            started_.push_back(id);
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_.count(id) > 0; });
          }
          return detect_path_reference_modification(storage, id);
        });
      });
    });
  }
  void TearDown() override {
    {
      std::lock_guard lock(m_);
      for (const char* id : {"a", "b", "c", "d", "e"}) released_.insert(id);
      cv_.notify_all();
    }
    RecordCommandTest<>::TearDown();
  }

  std::unique_ptr<PendingCall> check(const std::string& id) {
    return std::make_unique<PendingCall>(*dispatcher_, "check_path_reference_modified",
                                         json::parse(R"({"id":")" + id + "\"}").value());
  }
  // Waits until `n` checks have started their blocking work; the started ids in order.
  std::vector<std::string> wait_started(std::size_t n) {
    std::unique_lock lock(m_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= n; }));
    return started_;
  }
  // Waits until `n` calls wait at the gate.
  void wait_queued(std::size_t n) {
    for (int i = 0; i < 20000 && gate_.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gate_.waiting(), n);
  }
  void release(const std::string& id) {
    std::lock_guard lock(m_);
    released_.insert(id);
    cv_.notify_all();
  }

  SeedStore store_;
  ModificationCheckGate gate_{2};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
};

TEST_F(ModificationCommandTest, AThirdCheckStartsOnlyWhenOneOfTwoEndedAndWaitersGoInArrivalOrder) {
  auto a = check("a");
  wait_started(1);
  auto b = check("b");
  wait_started(2);
  auto c = check("c");
  ASSERT_NO_FATAL_FAILURE(wait_queued(1));
  auto d = check("d");
  ASSERT_NO_FATAL_FAILURE(wait_queued(2));
  auto e = check("e");
  ASSERT_NO_FATAL_FAILURE(wait_queued(3));
  {
    std::lock_guard lock(m_);
    EXPECT_EQ(started_, (std::vector<std::string>{"a", "b"}));
  }

  // The second ends first: the longest waiter takes its permit.
  release("b");
  auto answer = b->wait();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(answer->is_null());  // "/files/b" does not exist and has no backup
  EXPECT_EQ(wait_started(3), (std::vector<std::string>{"a", "b", "c"}));
  release("a");
  EXPECT_EQ(wait_started(4), (std::vector<std::string>{"a", "b", "c", "d"}));
  release("d");
  EXPECT_EQ(wait_started(5), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  release("c");
  release("e");
  for (auto* call : {a.get(), c.get(), d.get(), e.get()}) EXPECT_TRUE(call->wait());
  EXPECT_EQ(gate_.waiting(), 0u);
}

// Without a data folder on disk, a gone file's backup cannot be resolved: the one error of the
// check, answered as its display text with one history_load event.
class ModificationInMemoryTest : public RecordCommandTest<> {
 protected:
  SeedStore store_{SeedStorage::InMemory};
};

TEST_F(ModificationInMemoryTest, BackupResolutionWithoutADataFolderFails) {
  start_app_log({.count_every_failure = true});
  store_.add_path_ref({.id = "gone", .original_path = "/nonexistent/tovaline/gone.txt"});
  start_dispatcher(store_, [](CommandRegistry& registry) { register_path_reference_file_commands(registry); });
  EXPECT_EQ(fails("check_path_reference_modified", R"({"id":"gone"})"),
            "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset");
  EXPECT_EQ(ok("check_path_reference_modified", R"({"id":"nope"})"), "null");
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 1u);
}

}  // namespace
}  // namespace tova::testing
