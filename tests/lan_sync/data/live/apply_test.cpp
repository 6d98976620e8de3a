/*
 * Applies live texts to an in-memory LiveApplyState and a scratch store, first one at a time and
 * then as a whole history pass. A text is checked against its limits, dropped if its version is
 * not newer than the last from its source, and then saved as a new paste item or matched to the
 * one saved before. The state carries the last version and the last saved item per source from
 * call to call, so the order of calls and their rising versions matter in each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/data/live/apply.h"
#include "lan_sync/hub/live_text.h"
#include "live_store.h"
#include "storage/record_rows.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::lan_sync::live_apply_tests {
namespace {

using live_testing::LiveStore;

// Stands for one sending device; versions and the remembered item are kept under this id.
const std::string kSource = "a0000000000000000000000000000000";

// For one source the version has to rise from call to call, or the text is dropped as stale before
// its content matters.
LiveText text_of(std::uint64_t version, std::string text, std::string source = kSource) {
  return LiveText{version, std::move(text), std::move(source), "Laptop"};
}

TEST(LiveTextCheck, RefusesTextsOutsideTheirLimits) {
  struct Case {
    const char* name;
    LiveText text;
    bool ok;
  };
  // The limits are tested on both sides: 4 MiB and 128 bytes are still allowed, one byte more is
  // not.
  const std::vector<Case> cases = {
      {"version 0", text_of(0, "x"), false},
      {"exactly 4 MiB", text_of(1, std::string(kMaxLiveTextBytes, 'a')), true},
      {"one byte more", text_of(1, std::string(kMaxLiveTextBytes + 1, 'a')), false},
      {"empty source", text_of(1, "x", ""), false},
      {"128-byte source", text_of(1, "x", std::string(128, 'p')), true},
      {"129-byte source", text_of(1, "x", std::string(129, 'p')), false},
      {"source with a colon", text_of(1, "x", "peer:1"), false},
  };
  for (const Case& c : cases) {
    // A new state for each case, since the repeated version 1 would otherwise be stale from the
    // second accepted text on.
    LiveApplyState state;
    // With no storage an accepted text is still a success, so the limits can be tested without a
    // database.
    auto applied = apply_received_live_text(state, c.text, nullptr, RetentionSettings{});
    EXPECT_EQ(applied.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(applied.error(), kSyncInvalidData) << c.name;
      // A refused text does not use up its version.
      EXPECT_TRUE(state.last_applied.empty()) << c.name;
    }
  }
}

class LiveHistoryTest : public ::testing::Test {
 protected:
  Storage& storage() { return *store_guard_; }
  Result<std::optional<ApplyOutcome>> apply(const LiveText& text) {
    return apply_received_live_text(state_, text, &storage(), RetentionSettings{});
  }
  // On failure an empty outcome is returned, so the case goes on to its other checks instead of
  // reading a missing value.
  ApplyOutcome saved(const LiveText& text) {
    auto applied = apply(text);
    EXPECT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied && *applied) << "nothing saved";
    return applied && *applied ? **applied : ApplyOutcome{};
  }
  // A failed read, a missing row and a row without text all give nullopt.
  std::optional<std::string> stored_text(const std::string& id) {
    auto row = fetch_paste_item(storage(), id);
    if (!row || !*row) return std::nullopt;
    return (*row)->text_content;
  }

  LiveStore store_;
  // Built from `store_`, so it has to be declared after it; it is also released before the store
  // goes away.
  StorageReadGuard store_guard_ = std::move(read_storage_state(*store_.state())).value();
  LiveApplyState state_;
};

TEST_F(LiveHistoryTest, SavesATextOnceAndDropsStaleVersions) {
  const ApplyOutcome first = saved(text_of(5, "\xEF\xBB\xBFhello "));
  ASSERT_TRUE(state_.instance_id);
  EXPECT_TRUE(is_lower_hex(*state_.instance_id, 32));
  // The item id follows from source, instance id and version, here ending in "-5", so it can be
  // worked out again from the state.
  const std::string key = kSource + ":live-text-" + *state_.instance_id + "-5";
  EXPECT_EQ(first.local_id, lan_live_item_id(key));
  EXPECT_TRUE(first.created);
  EXPECT_TRUE(first.content_received);
  // Kept as it arrived; only the comparison uses the trimmed form.
  EXPECT_EQ(stored_text(first.local_id), "\xEF\xBB\xBFhello ");
  // The byte order mark in front and the space behind are both left out of the hash.
  EXPECT_EQ(state_.last_saved.at(kSource).content_hash, sha256_hex_of("hello"));

  // An equal version is as stale as a lower one. The text differs from the saved one, so only the
  // version can be why nothing is stored.
  for (std::uint64_t stale : {5u, 4u}) {
    auto again = apply(text_of(stale, "something else"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << stale;
  }
  EXPECT_EQ(store_.paste_count(), 1);
  EXPECT_EQ(state_.last_applied.at(kSource), 5u);
}

TEST_F(LiveHistoryTest, AnUnchangedTextReusesItsItemWhileItIsIntact) {
  const ApplyOutcome first = saved(text_of(1, "note"));
  // Trims to "note" and so has the hash of version 1: the answer names the old item and reports
  // nothing created.
  const ApplyOutcome reused = saved(text_of(2, "  note\n"));
  EXPECT_EQ(reused.local_id, first.local_id);
  EXPECT_FALSE(reused.created);
  EXPECT_FALSE(reused.content_received);
  EXPECT_EQ(store_.paste_count(), 1);

  // Archived: a new item.
  store_.execute("UPDATE paste_items SET archived_month = '2026-01' WHERE id = ?1", {first.local_id});
  const ApplyOutcome after_archive = saved(text_of(3, "note"));
  EXPECT_NE(after_archive.local_id, first.local_id);
  EXPECT_TRUE(after_archive.content_received);

  // Its content file changed on disk: a new item again.
  const std::string path = store_.data_file_of(after_archive.local_id);
  // Appending leaves the database row as it was, so the new item shows that the file itself is
  // checked before reuse.
  ASSERT_FALSE(path.empty());
  { std::FILE* f = std::fopen(path.c_str(), "ab"); ASSERT_TRUE(f); std::fputs("tampered", f); std::fclose(f); }
  const ApplyOutcome after_change = saved(text_of(4, "note"));
  EXPECT_NE(after_change.local_id, after_archive.local_id);

  // Another text from the same source is a new item; so is the same text from another source.
  EXPECT_NE(saved(text_of(5, "other")).local_id, after_change.local_id);
  // Versions 1, 3, 4 and 5 each made an item; version 2 reused the first.
  EXPECT_EQ(store_.paste_count(), 4);
  const std::string b = "b0000000000000000000000000000000";
  EXPECT_TRUE(saved(text_of(6, "other", b)).created);
}

TEST_F(LiveHistoryTest, ABlankTextSavesNothingAndForgetsTheSavedItem) {
  const ApplyOutcome first = saved(text_of(1, "same"));
  // The second text has no ordinary whitespace in it and still counts as blank.
  for (const char* blank : {" \t\n", "\xE2\x80\x8B\xEF\xBB\xBF"}) {
    // One above the last version, so the empty answer is due to the blank text and not to
    // staleness.
    auto nothing = apply(text_of(state_.last_applied.at(kSource) + 1, blank));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_FALSE(state_.last_saved.contains(kSource));
  }
  // The memory is gone, so the same text is saved anew.
  const ApplyOutcome again = saved(text_of(10, "same"));
  EXPECT_NE(again.local_id, first.local_id);
  EXPECT_EQ(store_.paste_count(), 2);
}

class LiveHistoryPassTest : public ::testing::Test {
 protected:
  Status<> run(const std::vector<LiveText>& texts, const std::filesystem::path& database) {
    // A new pass for every run resets its flags, while `state_` and `summary_` carry over. It
    // points at the caller's texts, which may be temporary, so only the flags are read after the
    // run.
    pass_ = LiveHistoryPass{&texts, &stop_, &state_, &retention_, &summary_};
    return save_live_texts_to_history(*store_.state(), database, pass_);
  }

  LiveStore store_;
  std::atomic<bool> stop_{false};
  LiveApplyState state_;
  RetentionSettings retention_;
  HistoryChangeSummary summary_;
  LiveHistoryPass pass_;
};

TEST_F(LiveHistoryPassTest, TheLastTextsFlagsAndTheSummaryComeBack) {
  ASSERT_TRUE(run({text_of(1, "one"), text_of(2, "two", "b0000000000000000000000000000000")}, store_.database_path()));
  EXPECT_TRUE(pass_.history_saved);
  EXPECT_TRUE(pass_.content_written);
  EXPECT_EQ(summary_.received_paste_ids.size(), 2u);
  EXPECT_TRUE(summary_.auxiliary_changed);

  // The same text again: saved (reused), but nothing written.
  summary_ = {};
  // Version 3 matches the item "one" left by version 1: it counts as saved, but no content is
  // written and no id is reported.
  ASSERT_TRUE(run({text_of(3, "one")}, store_.database_path()));
  EXPECT_TRUE(pass_.history_saved);
  EXPECT_FALSE(pass_.content_written);
  EXPECT_TRUE(summary_.received_paste_ids.empty());

  // A blank text: neither.
  ASSERT_TRUE(run({text_of(4, "  ")}, store_.database_path()));
  EXPECT_FALSE(pass_.history_saved);
  EXPECT_FALSE(pass_.content_written);
}

TEST_F(LiveHistoryPassTest, AnotherDatabaseOrAStopIsRefusedInTheDataFormatText) {
  auto changed = run({text_of(1, "x")}, store_.database_path().parent_path() / "other.sqlite3");
  ASSERT_FALSE(changed);
  // The pass puts the data format text in front of the code, whereas a single apply answers with
  // the bare code.
  EXPECT_EQ(changed.error(), "数据格式错误：SYNC_STORAGE_CHANGED");

  stop_.store(true);
  auto stopped = run({text_of(1, "x")}, store_.database_path());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "数据格式错误：SYNC_STOPPED");
  EXPECT_EQ(store_.paste_count(), 0);
  // The stop comes before the text is taken in, so its version is not used up either.
  EXPECT_TRUE(state_.last_applied.empty());
}

}  // namespace
}  // namespace tova::lan_sync::live_apply_tests
