// The rules of the selection copy, the selection lock, the reuse of recorded clipboard changes and
// the preamble, with the desktop and the clipboard played by their twins.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shortcut_actions/action_fixture.h"
#include "shortcut_actions/selection_capture.h"
#include "storage/db.h"

namespace tova {
namespace {

using testing::ShortcutActionTest;
namespace code = selection_code;

// Checks how a press turns into a copied selection, and how a recorded clipboard change is used
// again. A press is decoded from JSON, its age and target are checked, held keys are waited out,
// the copy is requested, and the change count is polled until it settles. The preamble puts this
// behind the selection lock and the content lock and hands both to the action; the reuse tests
// work on the records that are registered under the content lock. Time passes only as waits
// counted by the copier twin, so the limits are checked as exact numbers.
std::string error_of(const Result<std::optional<SelectionCopy>, std::string>& r) {
  return r ? std::string("(copied)") : r.error();
}

// Both forms must give the same value. Unknown fields are skipped, but a repeated known field is
// refused rather than letting the last one win, and a pair must have exactly two items.
TEST(ShortcutContextTest, ObjectOrPairOfNonNegativeIntegers) {
  struct Case {
    const char* json;
    std::optional<ShortcutContext> read;  // none: refused
  };
  const Case cases[] = {
      {R"({"target":42,"capturedAt":1700000000000})", ShortcutContext{42, 1700000000000}},
      {R"({"capturedAt":7,"target":0,"other":"ignored"})", ShortcutContext{0, 7}},
      {R"([42,1700000000000])", ShortcutContext{42, 1700000000000}},
      {R"({"target":42})", std::nullopt},
      {R"({"target":1,"capturedAt":2,"target":3})", std::nullopt},
      {R"({"target":-1,"capturedAt":2})", std::nullopt},
      {R"({"target":1.5,"capturedAt":2})", std::nullopt},
      {R"({"target":1,"capturedAt":"2"})", std::nullopt},
      {R"([42])", std::nullopt},
      {R"([42,1,2])", std::nullopt},
      {R"([-42,1])", std::nullopt},
      {R"("42")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    // The text itself has to be valid JSON, so that a refusal below comes from the decoder of the
    // context and not from the parser.
    ASSERT_TRUE(value) << c.json;
    auto decoded = json::decode<ShortcutContext>(*value);
    if (c.read) {
      ASSERT_TRUE(decoded) << c.json << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.read) << c.json;
    } else {
      EXPECT_FALSE(decoded) << c.json;
    }
  }
}

class SelectionCopyTest : public ShortcutActionTest {
 protected:
  // The age is taken back from the fixed clock: ago_ms 2000 gives kNow - 2000, and a negative
  // value gives a press in the future.
  ShortcutContext press(std::int64_t ago_ms = 0, std::uint64_t target = kTarget) {
    return ShortcutContext{target, static_cast<std::uint64_t>(kNow - ago_ms)};
  }
  // The target copies its selection when the keystroke arrives.
  void target_copies(const std::string& text) {
    // The text is captured by value because the callback runs later, and again for each keystroke
    // until another callback replaces it.
    copier_->on_keystroke([this, text] { copy_text(text); });
  }
};

// Either one missing gives success with no copy, not an error. The desktop is not touched: no
// request and no wait.
TEST_F(SelectionCopyTest, NoCopyWithoutThePressOrTheSetting) {
  EXPECT_EQ(copy_selection_from_target(false, press()).value(), std::nullopt);
  EXPECT_EQ(copy_selection_from_target(true, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(copier_->requests(), 0);
  EXPECT_EQ(copier_->waits(), 0);
}

// The count goes up by one with the keystroke and then stays. Three polls that find the same new
// value settle it, one wait each, so 3 waits of 20 ms make 60 ms.
TEST_F(SelectionCopyTest, SettlesOnTheThirdEqualPollAfterTheKeystroke) {
  target_copies("selected words");
  const std::int64_t before = sequence();
  auto copy = copy_selection_from_target(true, press());
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_TRUE(*copy);
  // The result carries the count after the copy, which later checks compare with the clipboard to
  // notice a further change.
  EXPECT_EQ(**copy, (SelectionCopy{kTarget, before + 1}));
  EXPECT_EQ(copier_->keystrokes(), 1);
  EXPECT_EQ(copier_->waits(), 3);
  EXPECT_EQ(copier_->waited(), std::chrono::milliseconds(60));
  EXPECT_EQ(clipboard_->content().entries.front().second, "selected words");
}

TEST_F(SelectionCopyTest, PressAgeAndTarget) {
  struct Case {
    std::int64_t ago_ms;
    std::uint64_t target;
    std::string error;  // empty: copied
  };
  // The age limit is inclusive: 2000 ms passes and 2001 ms does not. A stale press gives the same
  // code as a target that is not in front.
  const Case cases[] = {
      {2000, kTarget, ""},
      {2001, kTarget, std::string(code::kFocusChanged)},
      {-60'000, kTarget, ""},  // a press in the future has no age
      {0, 0, std::string(code::kFocusChanged)},
      {0, kTarget + 1, std::string(code::kFocusChanged)},  // no longer in front
  };
  target_copies("x");
  for (const auto& c : cases) {
    auto copy = copy_selection_from_target(true, press(c.ago_ms, c.target));
    if (c.error.empty())
      EXPECT_TRUE(copy) << c.ago_ms << ": " << error_of(copy);
    else
      EXPECT_EQ(error_of(copy), c.error) << c.ago_ms << " target " << c.target;
  }
  // Two of the five cases got through, so the refused ones sent no keystroke.
  EXPECT_EQ(copier_->keystrokes(), 2);
}

TEST_F(SelectionCopyTest, WaitsForHeldKeysAndGivesUpAfterSeventyFiveWaits) {
  // Shift from the shortcut, released after 5 waits: the keystroke follows.
  target_copies("after shift");
  // Five reads find Shift down with a wait after each, and the sixth finds it up. The usual three
  // waits for settling follow, 8 in all.
  copier_->hold_key(SelectionKey::Shift, 5);
  auto copy = copy_selection_from_target(true, press());
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copier_->keystrokes(), 1);
  EXPECT_EQ(copier_->reads_of(SelectionKey::Shift), 6);
  EXPECT_EQ(copier_->waits(), 5 + 3);

  // Held for good: 76 checks, 75 waits, no keystroke.
  auto held = std::make_shared<MemorySelectionCopier>();
  // A new twin starts with its counters at zero and with nothing in front, so the target has to be
  // set again.
  held->set_frontmost(kTarget);
  held->hold_key(SelectionKey::RightControl);
  install_selection_copier(held);
  EXPECT_EQ(error_of(copy_selection_from_target(true, press())), code::kKeysHeld);
  // The last check has no wait after it, hence one read more than there are waits.
  EXPECT_EQ(held->reads_of(SelectionKey::RightControl), 76);
  EXPECT_EQ(held->reads_of(SelectionKey::C), 0);  // the keys after the first held one are not read
  EXPECT_EQ(held->waits(), 75);
  EXPECT_EQ(held->requests(), 0);
}

// A target with nothing selected leaves the change count alone. That cannot be told from a slow
// copy, so all 75 waits are used up, and the result is still a success with the old count.
TEST_F(SelectionCopyTest, NothingCopiedKeepsTheClipboardAsItWas) {
  copy_text("already there");
  const std::int64_t before = sequence();
  auto copy = copy_selection_from_target(true, press());
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(**copy, (SelectionCopy{kTarget, before}));
  EXPECT_EQ(copier_->keystrokes(), 1);
  EXPECT_EQ(copier_->waits(), 75);
}

TEST_F(SelectionCopyTest, FailuresOfTheCopy) {
  // A clipboard that changes at every poll never settles.
  target_copies("first");
  // Runs at each wait, so the count has moved by the next poll and equal polls never add up.
  copier_->on_pause([this](int) { copy_text("again"); });
  EXPECT_EQ(error_of(copy_selection_from_target(true, press())), code::kClipboardChanged);

  // The user switches to another application while the clipboard settles.
  const int waited = copier_->waits();
  // The twin counts waits over its whole life, so the number so far is taken first: the switch
  // then comes in the second wait of this copy. This callback also replaces the one that kept
  // changing the clipboard.
  copier_->on_pause([this, waited](int n) {
    if (n == waited + 2) copier_->set_frontmost(77);
  });
  EXPECT_EQ(error_of(copy_selection_from_target(true, press())), code::kFocusChanged);
  // The target is put back in front and the callback removed, otherwise the cases below would fail
  // for this reason and not for their own.
  copier_->set_frontmost(kTarget);
  copier_->on_pause(nullptr);

  // No permission to post events: nothing is requested.
  const int requests = copier_->requests();
  // Comparing the request count with the one before shows that the permission is checked ahead of
  // the request, not learned from its failure.
  copier_->set_trusted(false);
  EXPECT_EQ(error_of(copy_selection_from_target(true, press())), code::kAccessibility);
  EXPECT_EQ(copier_->requests(), requests);
  copier_->set_trusted(true);

  // The key events cannot be made; the focus moved inside the request.
  copier_->force_request_status(CopyRequestStatus::Unavailable);
  EXPECT_EQ(error_of(copy_selection_from_target(true, press())), code::kCopyUnavailable);
  copier_->force_request_status(CopyRequestStatus::FocusChanged);
  EXPECT_EQ(error_of(copy_selection_from_target(true, press())), code::kFocusChanged);
  copier_->force_request_status(std::nullopt);

  // The change count cannot be read.
  clipboard_->fail_change_count(ClipboardError{ClipboardFailure::Unavailable, ""});
  EXPECT_EQ(error_of(copy_selection_from_target(true, press())), code::kCopyUnavailable);
  clipboard_->fail_change_count(std::nullopt);
}

TEST_F(SelectionCopyTest, TerminalSelectionGoesOnTheClipboardWithoutAKeystroke) {
  // With a terminal in front the selected text is known directly. It is written to the clipboard,
  // which moves the count by one like a copy of the target's own.
  copier_->set_terminal(std::optional<std::string>("ls -la\n"));
  const std::int64_t before = sequence();
  auto copy = copy_selection_from_target(true, press());
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(**copy, (SelectionCopy{kTarget, before + 1}));
  EXPECT_EQ(copier_->keystrokes(), 0);
  EXPECT_EQ(*clipboard_->text(1024).value(), "ls -la\n");

  // Nothing selected in the terminal: the clipboard stays, the copy settles as "nothing copied".
  copier_->set_terminal(std::optional<std::string>());
  auto nothing = copy_selection_from_target(true, press());
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(**nothing, (SelectionCopy{kTarget, before + 1}));
  EXPECT_EQ(*clipboard_->text(1024).value(), "ls -la\n");

  // A clipboard that refuses the write: the copy is unavailable.
  copier_->set_terminal(std::optional<std::string>("echo"));
  clipboard_->fail_writes(ClipboardError{ClipboardFailure::HeldByOther, ""});
  EXPECT_EQ(error_of(copy_selection_from_target(true, press())), code::kCopyUnavailable);
}

// The focus check needs a target other than 0 that is still in front. The count must be equal: one
// lower and one higher are both taken as a change.
TEST_F(SelectionCopyTest, ChecksOfFocusAndClipboard) {
  const std::int64_t now = sequence();
  EXPECT_TRUE(verify_selection_unchanged(kTarget, now));
  EXPECT_EQ(verify_selection_unchanged(0, now).error(), code::kFocusChanged);
  EXPECT_EQ(verify_selection_unchanged(kTarget + 1, now).error(), code::kFocusChanged);
  EXPECT_EQ(verify_selection_unchanged(kTarget, now - 1).error(), code::kClipboardChanged);
  EXPECT_TRUE(verify_clipboard_sequence(now));
  EXPECT_EQ(verify_clipboard_sequence(now + 1).error(), code::kClipboardChanged);
}

// Whether another thread could take the mutex now.
bool free_for_others(std::mutex& mutex) {
  // The probe runs on a thread of its own because try_lock on a std::mutex the calling thread
  // already holds is undefined. It unlocks at once, and get() waits for it, so the mutex is left
  // as it was found.
  return std::async(std::launch::async, [&mutex] {
           if (!mutex.try_lock()) return false;
           mutex.unlock();
           return true;
         }).get();
}

class PreambleTest : public ShortcutActionTest {};

TEST_F(PreambleTest, HoldsItsLocksUntilReleasedAndReadsTheClipboard) {
  const auto file = user_file("a.txt", "a");
  copy_files({file});
  const std::int64_t seq = sequence();
  {
    // The member pointer picks the setting that allows the selection copy. There is no press here,
    // so no copy is made and both counts stay the same.
    auto preamble = run_shortcut_preamble(*state_, &AppSettings::path_ref_copy_selection, std::nullopt);
    ASSERT_TRUE(preamble) << preamble.error();
    EXPECT_EQ(preamble->data_dir, data_dir());
    EXPECT_EQ(preamble->seq_before, seq);
    EXPECT_EQ(preamble->seq_after, seq);
    EXPECT_EQ(preamble->copy, std::nullopt);
    EXPECT_EQ(preamble->files, (std::optional<std::vector<std::string>>{{file.string()}}));
    // A second action is refused at once; savers wait for the content lock.
    EXPECT_EQ(try_lock_selection().error(), code::kBusy);
    EXPECT_FALSE(free_for_others(content_save_lock()));
    // Releases both locks while the preamble object is still alive, so an action can let others go
    // on before it is done with the data.
    preamble->release();
    EXPECT_TRUE(free_for_others(content_save_lock()));
    // The lock taken by this check lives in a temporary and is given back at the end of the
    // statement.
    EXPECT_TRUE(try_lock_selection());
  }
}

TEST_F(PreambleTest, AFailedPreambleLeavesNoLockBehind) {
  // The copy setting is on and the press names no process.
  auto failed = run_shortcut_preamble(*state_, &AppSettings::path_ref_copy_selection, ShortcutContext{0, kNow});
  EXPECT_EQ(failed.error(), code::kFocusChanged);
  EXPECT_TRUE(try_lock_selection());
  EXPECT_TRUE(free_for_others(content_save_lock()));

  // The setting off: the press is not copied from, whatever it names.
  AppSettings off;
  off.path_ref_copy_selection = false;
  pin(off);
  // The same press that failed above now passes, which shows that the setting is checked before
  // the press is looked at.
  auto plain = run_shortcut_preamble(*state_, &AppSettings::path_ref_copy_selection, ShortcutContext{0, kNow});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->copy, std::nullopt);
  EXPECT_EQ(copier_->requests(), 0);
}

TEST_F(PreambleTest, CopiedSelectionMustStayPut) {
  copier_->on_keystroke([this] { copy_text("copied"); });
  // Uses the setting of another action than the tests above, so the copy has to follow the member
  // pointer it is given.
  auto preamble = run_shortcut_preamble(*state_, &AppSettings::text_paste_copy_selection, ShortcutContext{kTarget, kNow});
  ASSERT_TRUE(preamble) << preamble.error();
  ASSERT_TRUE(preamble->copy);
  // The first count is read before the keystroke and the second after it, so one copy puts them
  // one apart. The copy must carry the second, the count the action goes on to work with.
  EXPECT_EQ(preamble->seq_after, preamble->seq_before + 1);
  EXPECT_EQ(preamble->copy->change_count, preamble->seq_after);
  // The clipboard holds text only. That gives no list at all, not an empty one.
  EXPECT_EQ(preamble->files, std::nullopt);
}

// The data folder comes from the path of the store, and an in-memory store with an empty path has
// none. The preamble fails with a fixed text and keeps no lock.
TEST(PreambleStoreTest, AStoreWithoutDatabaseFileHasNoDataDirectory) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  StorageState state(std::make_unique<Storage>(std::filesystem::path(), std::move(conn).value()));
  auto preamble = run_shortcut_preamble(state, &AppSettings::path_ref_copy_selection, std::nullopt);
  EXPECT_EQ(preamble.error(), kNoDataDirectoryText);
  EXPECT_TRUE(try_lock_selection());
}

class RecordingInputReuseTest : public ShortcutActionTest {
 protected:
  // A path reference to a real file, registered for clipboard change `seq` under `hash`.
  CollectedRecords seed_reference(std::int64_t seq, const std::string& hash) {
    // The file has to exist on disk, because records whose files are gone are not given out again.
    const auto file = user_file("kept.txt", "kept");
    auto conn = lock_writer_connection(*storage_);
    EXPECT_TRUE(conn);
    EXPECT_TRUE((*conn)->execute("INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms) "
                                 "VALUES ('ref-1', ?1, 'kept.txt', 4, 1)",
                                 {db::SqlValue(file.string())}));
    CollectedRecords records{CollectedRecordKind::PathReference, {"ref-1"}, {file.string()}};
    std::lock_guard lock(content_save_lock());
    queue_shortcut_recording_input(*storage_, seq, hash, records);
    return records;
  }
  // Takes the lock the lookup requires. The mutex is not recursive, so a test must not hold it
  // while calling this or registered.
  Result<std::optional<CollectedRecords>, std::string> find(std::int64_t current, const std::string& hash,
                                                            bool previous_allowed, std::int64_t previous) {
    std::lock_guard lock(content_save_lock());
    return find_reusable_recording_input(*storage_, current, hash, previous_allowed, previous);
  }
  // Looks the change up without the reuse rules, so asking does not register or drop anything for
  // the test.
  bool registered(std::int64_t seq) {
    std::lock_guard lock(content_save_lock());
    return find_pending_recording_input(pending_input_key(*storage_), static_cast<std::uint64_t>(seq)).has_value();
  }
};

// The hash matters only on the way from one change to the next. For the change itself the sequence
// is enough, as change 10 is found under a hash it was not stored with.
TEST_F(RecordingInputReuseTest, CurrentChangeOrThePreviousOneWithTheSameContent) {
  const auto records = seed_reference(10, "hash-a");
  // The current change, whatever its hash.
  EXPECT_EQ(find(10, "other", false, 0).value(), records);
  // The previous change only when allowed and with the same content hash.
  EXPECT_EQ(find(11, "hash-a", false, 10).value(), std::nullopt);
  EXPECT_EQ(find(11, "hash-b", true, 10).value(), std::nullopt);
  // The two refused lookups must leave nothing behind. The accepted one below registers the same
  // records for change 11.
  EXPECT_FALSE(registered(11));
  EXPECT_EQ(find(11, "hash-a", true, 10).value(), records);
  // Now registered for the current change too.
  EXPECT_TRUE(registered(11));
  // Wrong hash and no previous change allowed: this can succeed only through the new registration
  // for change 11.
  EXPECT_EQ(find(11, "x", false, 0).value(), records);
}

TEST_F(RecordingInputReuseTest, RecordsThatLostTheirFilesAreDropped) {
  const auto records = seed_reference(20, "hash-a");
  // Only the file goes; the row in path_references stays. The lookup has to notice the missing
  // file on disk, give nothing and forget the change, so that the next press makes a new record.
  std::filesystem::remove(records.paths.front());
  EXPECT_EQ(find(20, "hash-a", false, 0).value(), std::nullopt);
  EXPECT_FALSE(registered(20));
}

}  // namespace
}  // namespace tova
