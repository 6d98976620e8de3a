// Daily notes through whole passes: a day too large to write, the kept versions of a rewritten
// note, and the local time zone changing between two passes.
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "markdown_mirror/config.h"
#include "markdown_mirror/daily.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/state.h"
#include "privacy_management/state/privacy_store.h"
#include "support/scoped_env.h"
#include "../files/mirror_scratch.h"
#include "../files/mirror_pass_scene.h"

namespace tova::markdown_mirror::gap_tests {
namespace {

namespace fs = std::filesystem;

// 2026-03-04 23:30 UTC: the 4th in UTC, the 5th (08:30) in Tokyo.
constexpr std::int64_t kLateEveningUtc = 1772667000000;
const std::string kUtcDay = "2026-03-04";
const std::string kTokyoDay = "2026-03-05";

class GapDailyTest : public ::testing::Test, protected mirror_testing::MirrorPassScene {
 protected:
  GapDailyTest() : MirrorPassScene("99887766554433221100ffeeddccbbaa") {
    ::tzset();
    config.daily_notes = true;
  }

  std::int64_t add(const std::string& id, const std::string& text, std::int64_t ms = kLateEveningUtc) {
    const std::int64_t pk = store.add_ocr(id, text);
    store.exec("UPDATE ocr_records SET timestamp_ms=?1 WHERE id=?2", {ms, id});
    return pk;
  }
  void set_text(const std::string& id, const std::string& text) {
    store.exec("UPDATE ocr_records SET result=?1 WHERE id=?2", {text, id});
  }

  MirrorStatus run(bool* clean = nullptr) {
    MirrorStatus progress;
    auto outcome = run_mirror_pass(store.storage(), data(), config, runtime, progress, cache, "en", "", false);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (clean != nullptr && outcome.ok()) *clean = outcome->clean;
    return progress;
  }

  void use_zone(const char* zone) {
    zone_.emplace("TZ", zone);
    ::tzset();
  }

  // Files under `root` (relative paths) whose bytes hold `needle`; with `suffix`, only those
  // whose path ends so.
  std::vector<std::string> holding(const fs::path& root, const std::string& needle, const std::string& suffix = "") {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_regular_file()) continue;
      const std::string path = fs::relative(item.path(), root).string();
      if (!suffix.empty() && !path.ends_with(suffix)) continue;
      if (mirror_testing::read_test_file(item.path()).find(needle) != std::string::npos) found.push_back(path);
    }
    return found;
  }
  // Record files (Markdown outside the trash and the daily notes).
  std::vector<std::string> record_files() {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(output()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name == ".trash") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string path = fs::relative(it->path(), output()).string();
      if (it->is_regular_file() && name.ends_with(".md") && path != daily_note_path(kUtcDay) &&
          path != daily_note_path(kTokyoDay)) {
        found.push_back(path);
      }
    }
    return found;
  }

  // Declared first so that it runs last, after TZ is put back.
  struct TzReload {
    ~TzReload() { ::tzset(); }
  } reload;
  ::tova::testing::ScopedEnvVar tz{"TZ", "UTC"};
  std::optional<::tova::testing::ScopedEnvVar> zone_;
};

TEST_F(GapDailyTest, DayTooLargeIsAFailureAndWritesNoNote) {
  // Two blocks of 16 MiB each: with their headings the body passes 32 MiB.
  // Pastes: their text is fenced as it is, the cheapest record to render at this size.
  store.add_paste("big1", std::string(16u << 20, 'a'));
  store.add_paste("big2", std::string(16u << 20, 'b'));
  const std::string day = *mirror_day_of(1000);
  bool clean = true;
  MirrorStatus progress = run(&clean);
  EXPECT_FALSE(clean);
  EXPECT_EQ(progress.failures, 1u);
  EXPECT_EQ(progress.conflicts, 0u);
  ASSERT_EQ(progress.issues.size(), 1u);
  EXPECT_TRUE(progress.issues[0].daily);
  EXPECT_EQ(progress.issues[0].id, day);
  EXPECT_EQ(progress.issues[0].message, "mirror_daily_too_large");
  EXPECT_EQ(progress.issues[0].path, std::nullopt);
  EXPECT_FALSE(fs::exists(output() / daily_note_path(day)));
  EXPECT_EQ(record_files().size(), 2u) << "the records themselves are written";

  // Once the day fits again its note is written.
  store.exec("UPDATE paste_items SET text_content='small now' WHERE id='big2'");
  progress = run(&clean);
  EXPECT_TRUE(progress.issues.empty());
  EXPECT_TRUE(clean);
  EXPECT_TRUE(fs::exists(output() / daily_note_path(day)));
}

TEST_F(GapDailyTest, NoteOfExactlyTheLimitIsWrittenOneByteMoreIsNot) {
  // What the note adds around one paste's text, measured on a short one of the same letter.
  const std::size_t probe = 4096;
  store.add_paste("edge", std::string(probe, 'e'));
  const std::string day = *mirror_day_of(1000);
  run();
  const std::size_t around = mirror_testing::read_test_file(output() / daily_note_path(day)).size() - probe;
  ASSERT_LT(around, 4096u);

  struct Case {
    std::size_t note_bytes;
    bool written;
  };
  for (const Case c : {Case{kMaxDailyNoteBytes, true}, Case{kMaxDailyNoteBytes + 1, false}}) {
    SCOPED_TRACE(c.note_bytes);
    store.exec("UPDATE paste_items SET text_content=?1 WHERE id='edge'", {std::string(c.note_bytes - around, 'e')});
    MirrorStatus progress = run();
    const std::uint64_t on_disk = fs::file_size(output() / daily_note_path(day));
    if (c.written) {
      EXPECT_TRUE(progress.issues.empty());
      EXPECT_EQ(on_disk, c.note_bytes);
    } else {
      ASSERT_EQ(progress.issues.size(), 1u);
      EXPECT_EQ(progress.issues[0].message, "mirror_daily_too_large");
      EXPECT_EQ(on_disk, kMaxDailyNoteBytes) << "the note before stays";
    }
  }
}

TEST_F(GapDailyTest, OnlyTheThreeLatestNoteVersionsStayInTheTrash) {
  add("r", "words v0 end");
  run();
  for (int v = 1; v <= 5; ++v) {
    set_text("r", "words v" + std::to_string(v) + " end");
    MirrorStatus progress = run();
    ASSERT_TRUE(progress.issues.empty()) << progress.issues[0].message;
  }
  const std::string note = daily_note_path(kUtcDay);
  const fs::path trash = output() / ".trash";
  for (int v = 0; v <= 4; ++v) {
    const std::size_t expected = v >= 2 ? 1u : 0u;
    EXPECT_EQ(holding(trash, "words v" + std::to_string(v) + " end", note).size(), expected) << "version " << v;
  }
  const auto& versions = cache.records.at(mirror_day_key(kUtcDay)).versions;
  ASSERT_EQ(versions.size(), 3u);
  for (const auto& slot : versions) {
    EXPECT_TRUE(fs::exists(output() / slot)) << slot;
    EXPECT_TRUE(fs::exists(state() / "trash" / receipt_file_name(slot))) << slot;
  }
  // The record's own earlier versions are not the note's: all five stay for the retention.
  EXPECT_EQ(holding(trash, "words v0 end").size(), 1u);
}

TEST_F(GapDailyTest, ZoneChangeMovesTheRecordFileAndItsDay) {
  add("r", "evening words");
  run();
  const auto before = record_files();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_NE(mirror_testing::read_test_file(output() / daily_note_path(kUtcDay)).find("evening words"),
            std::string::npos);

  use_zone("Asia/Tokyo");
  MirrorStatus moved = run();
  EXPECT_TRUE(moved.issues.empty()) << moved.issues[0].message;
  // The record keeps its file name (it was dated in UTC) and is written again with the new offset.
  EXPECT_EQ(record_files(), before);
  EXPECT_NE(before[0].find(kUtcDay), std::string::npos) << before[0];
  EXPECT_NE(mirror_testing::read_test_file(output() / before[0]).find("+09:00"), std::string::npos);
  EXPECT_EQ(moved.written, 2u) << "the record file and the note of its new day";
  EXPECT_NE(mirror_testing::read_test_file(output() / daily_note_path(kTokyoDay)).find("evening words"),
            std::string::npos);
  // The day that lost its only record: the note retired into the trash, its entry kept empty.
  EXPECT_FALSE(fs::exists(output() / daily_note_path(kUtcDay)));
  EXPECT_EQ(holding(output() / ".trash", "evening words", daily_note_path(kUtcDay)).size(), 1u);
  EXPECT_EQ(holding(output() / ".trash", "evening words", before[0]).size(), 1u);
  EXPECT_EQ(moved.retired, 1u);
  auto day_entry = load_mirror_entry(state() / (mirror_day_key(kUtcDay) + ".json"));
  ASSERT_TRUE(day_entry.ok() && day_entry->has_value());
  EXPECT_TRUE((*day_entry)->files.empty());

  MirrorStatus settled = run();
  EXPECT_EQ(settled.written, 0u);
  EXPECT_EQ(settled.retired, 0u);
}

TEST_F(GapDailyTest, RecordMadePrivateAroundAZoneChangeLeavesNoCopy) {
  // Made private together with the change, and made private one pass after it.
  for (const bool pass_between : {false, true}) {
    SCOPED_TRACE(pass_between);
    zone_.reset();
    ::tzset();
    const std::string id = pass_between ? "later" : "together";
    add("other-" + id, "other words", kLateEveningUtc - 60'000);
    const std::int64_t pk = add(id, "secret text " + id);
    run();
    use_zone("Asia/Tokyo");
    if (pass_between) run();
    store.link_private("ocr_record_tags", "record_pk", pk);
    MirrorStatus made_private = run();
    EXPECT_TRUE(made_private.issues.empty()) << made_private.issues[0].message;
    EXPECT_NE(mirror_testing::read_test_file(output() / daily_note_path(kTokyoDay)).find("other words"),
              std::string::npos);
    EXPECT_EQ(holding(output(), "secret text " + id), std::vector<std::string>{});
    EXPECT_EQ(holding(state(), "secret text " + id), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tova::markdown_mirror::gap_tests
