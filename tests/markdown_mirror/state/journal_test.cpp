/*
 * Runs the mirror's commit, retire and recovery calls on real files in a scratch folder and checks
 * that the mirrored file, the entry in memory and the entry saved in the state folder agree. A
 * replacement or retirement first saves the entry with a `pending`, then disposes of the old
 * version, publishes any new content, and finally saves the entry without `pending`. Recovery
 * reads that `pending` and the disk to finish or undo a run that stopped in between. Fault hooks
 * see each file step as it comes up, so tests use them to inject failures, to edit files mid-run
 * or to check the order of flushes. A hook stays installed until its scope ends, so setup has to
 * come before it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../files/mirror_scratch.h"
#include "core/crypto.h"
#include "markdown_mirror/state.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using mirror_testing::MirrorScratch;
using mirror_testing::mode_of;
using mirror_testing::read_test_file;
using mirror_testing::write_test_file;

// The contents below all differ, so reading a file is enough to tell which version ended up where.
const std::string kPath = "notes/a.md";
const std::string kOld = "old version\n";
const std::string kNew = "new version\n";
const std::string kEdit = "the user's edit\n";

// An output and a state folder with one record entry that owns `notes/a.md` holding kOld.
struct JournalFixture {
  // Must stay the first member: out and state are initialised from scratch.path(), and members are
  // initialised in declaration order.
  MirrorScratch scratch;
  fs::path out = scratch.path() / "out";
  fs::path state = scratch.path() / "state";
  Entry entry = new_record_entry(RecordKind::Paste, "p1");

  // Creates the parent folder of kPath up front, because the staged-content test opens its temp
  // file there before any commit has run.
  JournalFixture() {
    fs::create_directories(out / "notes");
    fs::create_directories(state);
  }
  // Brings disk, memory and saved entry into agreement on kOld. Tests that need a mismatch change
  // one of the three afterwards.
  void own_old() {
    write_test_file(out / kPath, kOld);
    entry.files[kPath] = sha256_hex_of(kOld);
    EXPECT_TRUE(save_mirror_entry(state, entry).ok());
  }
  // The name comes from the entry's item key, so changing its `files` or `pending` in a test still
  // leads to the same file.
  fs::path entry_file() const { return state / (mirror_item_key(entry) + ".json"); }
  // Reads the entry back from disk, so callers compare what was persisted and not just what the
  // call left in memory. A failed load is reported by the expectation; then, as when the file
  // yields no entry, the in-memory entry is returned.
  Entry stored() const {
    auto loaded = load_mirror_entry(entry_file());
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() && *loaded ? **loaded : entry;
  }
  // Every regular file under the output folder's trash, with its content.
  std::vector<std::pair<std::string, std::string>> trash_files() const {
    std::vector<std::pair<std::string, std::string>> found;
    // A missing trash folder counts as empty; the iterator below would throw on a path that does
    // not exist.
    if (!fs::exists(out / ".trash")) return found;
    for (const auto& item : fs::recursive_directory_iterator(out / ".trash")) {
      // Names are relative to the output folder, so they start with `.trash/` just as slots do.
      // The iteration order is unspecified, so tests rely on the size or on a lone element.
      if (item.is_regular_file()) found.emplace_back(fs::relative(item.path(), out).string(), read_test_file(item.path()));
    }
    return found;
  }
  std::size_t receipts() const {
    if (!fs::exists(state / "trash")) return 0;
    // A default-constructed directory_iterator is the end iterator, so the distance is the number
    // of items directly in the receipt folder.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(state / "trash"), fs::directory_iterator()));
  }
  bool temp_left() const {
    for (const auto& item : fs::recursive_directory_iterator(scratch.path())) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The walk
      // covers both output and state, since content and entries are each published there.
      if (item.path().filename().string().rfind(".tmp", 0) == 0) return true;
    }
    return false;
  }
};

TEST(MirrorCommit, FirstWriteThenSameContent) {
  JournalFixture f;
  // The commit runs only if the entry starts without files; otherwise the result is a "setup"
  // error and the assertion below stops the test.
  auto written = f.entry.files.empty() ? commit_mirror_file(f.out, f.state, f.entry, kPath, kNew)
                                       : Result<WriteOutcome>(err(std::string("setup")));
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written->written);
  EXPECT_EQ(written->trash_slot, std::nullopt);
  EXPECT_EQ(read_test_file(f.out / kPath), kNew);
  // 0600 means the owner may read and write, with no access for group or others.
  EXPECT_EQ(mode_of(f.out / kPath), 0600u);
  EXPECT_EQ(f.entry.files.at(kPath), sha256_hex_of(kNew));
  EXPECT_FALSE(f.entry.pending);
  EXPECT_EQ(f.stored(), f.entry);

  // An unchanged write time shows that a commit with identical content leaves the entry file
  // alone, not merely that it saves equal text.
  const auto before = fs::last_write_time(f.entry_file());
  auto again = commit_mirror_file(f.out, f.state, f.entry, kPath, kNew);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->written);
  EXPECT_EQ(fs::last_write_time(f.entry_file()), before);
  EXPECT_FALSE(fs::exists(f.out / ".trash"));
  EXPECT_EQ(f.receipts(), 0u);

  // KeepContent carries no bytes: the file that is already there and matches its recorded digest
  // is accepted as it stands.
  auto keep = commit_mirror_file(f.out, f.state, f.entry, kPath, KeepContent{});
  ASSERT_TRUE(keep.ok());
  EXPECT_FALSE(keep->written);
}

// Two routes to the same refusal: with the digest recorded, the file on disk no longer matches it;
// without it, the file exists but the entry does not own it.
TEST(MirrorCommit, ForeignOrEditedFileIsAConflictTouchingNothing) {
  for (const bool recorded : {true, false}) {
    JournalFixture f;
    f.own_old();
    // Only the in-memory entry forgets the file. That is the entry passed to the commit, so kPath
    // counts as foreign.
    if (!recorded) f.entry.files.clear();
    write_test_file(f.out / kPath, kEdit);
    // Taken after the clear, so the later comparison shows that the failed commit added neither a
    // digest nor a `pending`.
    const Entry before = f.entry;
    auto written = commit_mirror_file(f.out, f.state, f.entry, kPath, kNew);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "mirror_conflict");
    EXPECT_EQ(read_test_file(f.out / kPath), kEdit);
    EXPECT_EQ(f.entry, before);
    EXPECT_FALSE(fs::exists(f.out / ".trash"));
    EXPECT_EQ(f.receipts(), 0u);
  }
}

// The requested digest equals the recorded one here, so a commit that compared digests alone would
// skip the write. The absent file has to be noticed, and with no old version on disk there is
// nothing to trash.
TEST(MirrorCommit, DeletedFileIsWrittenAgainWithoutTrash) {
  JournalFixture f;
  f.own_old();
  fs::remove(f.out / kPath);
  auto written = commit_mirror_file(f.out, f.state, f.entry, kPath, kOld);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written->written);
  EXPECT_EQ(read_test_file(f.out / kPath), kOld);
  EXPECT_FALSE(fs::exists(f.out / ".trash"));
}

TEST(MirrorCommit, ReplacementTrashesTheOldVersionWithAReceipt) {
  JournalFixture f;
  f.own_old();
  auto written = commit_mirror_file(f.out, f.state, f.entry, kPath, kNew);
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(written->trash_slot);
  const std::string slot = *written->trash_slot;
  // A slot is `.trash/`, 32 hex digits, a slash and the original path. For `notes/a.md` that is 7
  // + 32 + 1 + 10 = 50 characters, so the hex part starts at 7 and the path's slash sits at 39.
  ASSERT_EQ(slot.size(), std::string(".trash/").size() + 32 + 1 + kPath.size());
  EXPECT_EQ(slot.substr(0, 7), ".trash/");
  EXPECT_TRUE(is_lower_hex(slot.substr(7, 32), 32));
  EXPECT_EQ(slot.substr(39), "/" + kPath);
  EXPECT_EQ(read_test_file(f.out / slot), kOld);
  EXPECT_EQ(read_test_file(f.out / kPath), kNew);
  // The receipt's file name is derived from the slot, so the slot returned by the commit is enough
  // to find it.
  auto receipt = load_mirror_receipt(f.state / "trash" / receipt_file_name(slot));
  ASSERT_TRUE(receipt.ok() && *receipt);
  EXPECT_EQ((*receipt)->path, slot);
  EXPECT_EQ((*receipt)->digest, sha256_hex_of(kOld));
  EXPECT_EQ(f.entry.files.at(kPath), sha256_hex_of(kNew));
  EXPECT_FALSE(f.entry.pending);
  EXPECT_EQ(f.stored(), f.entry);

  // A second replacement draws a fresh slot: two versions never meet.
  auto third = commit_mirror_file(f.out, f.state, f.entry, kPath, std::string("third"));
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third->trash_slot);
  EXPECT_NE(*third->trash_slot, slot);
  // The trash now holds kOld from the first replacement and kNew from the second.
  EXPECT_EQ(f.trash_files().size(), 2u);
}

TEST(MirrorCommit, EraseReplacementKeepsNoCopy) {
  JournalFixture f;
  f.own_old();
  // Erase mode still replaces the file, but it reports no slot, because no copy remains for a slot
  // to name.
  auto written = commit_mirror_file(f.out, f.state, f.entry, kPath, kNew, DisposeMode::Erase);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written->written);
  EXPECT_EQ(written->trash_slot, std::nullopt);
  EXPECT_EQ(read_test_file(f.out / kPath), kNew);
  EXPECT_TRUE(f.trash_files().empty());
  EXPECT_EQ(f.receipts(), 0u);
}

// Covers content that the caller has already written to a temp file. Whether the commit publishes
// that file or finds it unneeded, no temp file may stay behind.
TEST(MirrorCommit, StagedContent) {
  JournalFixture f;
  f.own_old();
  // The order matters: kOld matches the recorded digest and must be skipped, then kNew differs and
  // must be published.
  for (const std::string& bytes : {kOld, kNew}) {
    auto temp = create_temp_file(f.out / "notes");
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(temp->write_all(bytes).ok());
    ASSERT_TRUE(temp->sync().ok());
    // The temp file is moved into the staged content together with a digest and size computed by
    // the caller, so `temp` must not be used after this.
    StagedContent staged{std::move(*temp), sha256_hex_of(bytes), bytes.size()};
    auto written = commit_mirror_file(f.out, f.state, f.entry, kPath, std::move(staged));
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(written->written, bytes == kNew);
    EXPECT_EQ(read_test_file(f.out / kPath), bytes);
    EXPECT_FALSE(f.temp_left()) << bytes;
  }
}

TEST(MirrorCommit, FailedPublishPutsTheOldVersionBack) {
  JournalFixture f;
  f.own_old();
  const fs::path target = f.out / kPath;
  bool refused = false;  // only the new content's publish; the copy back goes through
  // The hook returns an error in place of letting the step succeed. Entry saves also publish, but
  // under another path, so the journal is written normally before the target's publish is refused.
  ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
    if (step == FileStep::Publish && path == target && !refused) {
      refused = true;
      return err(std::string("injected"));
    }
    return ok_status();
  });
  auto written = commit_mirror_file(f.out, f.state, f.entry, kPath, kNew);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "injected");
  EXPECT_EQ(read_test_file(f.out / kPath), kOld);
  // The old bytes are back, yet `pending` and its trash slot stay in memory and on disk, leaving
  // the final settling to recovery. The recorded digest still names kOld, which matches the file.
  ASSERT_TRUE(f.entry.pending);
  EXPECT_TRUE(f.entry.pending->trash);
  EXPECT_EQ(f.stored().pending, f.entry.pending);
  EXPECT_EQ(f.entry.files.at(kPath), sha256_hex_of(kOld));
  EXPECT_FALSE(f.temp_left());
}

// The commit flushes several files at once, but never out of the journal's order: a file that
// replaces one is published only after the entry carrying its `pending` is durable (its folder
// flushed), and the entry forgets `pending` only after whatever a crash could not undo is durable
// (the move of the old version to the trash); a first file is published only after the entry that
// owns it is durable, with no journal; both folders are flushed before it returns.
TEST(MirrorCommit, PublishesOnlyAfterTheFlushesTheyNeed) {
  for (const bool replace : {false, true}) {
    JournalFixture f;
    if (replace) f.own_old();
    const fs::path target = f.out / kPath;
    const fs::path entry_file = f.entry_file();
    // Filled by the hook in call order. own_old() has already run, so its save appears neither
    // here nor in the publish count.
    std::vector<std::pair<FileStep, fs::path>> steps;
    // Walks the log backwards and tells whether `step` on `path` happened more recently than
    // `after` on `after_path`. With publish entry, flush folder it returns true; with flush
    // folder, publish entry it returns false, as the flush came too early to cover the publish. If
    // neither is found it is false.
    const auto since_last = [&](FileStep step, const fs::path& path, FileStep after, const fs::path& after_path) {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->first == step && it->second == path) return true;
        if (it->first == after && it->second == after_path) return false;
      }
      return false;
    };
    int entry_publishes = 0;
    ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
      // The checks run before the current step is appended, so the log holds only what came
      // earlier, and stored() reads the entry exactly as it is on disk at this moment.
      if (step == FileStep::Publish && path == target) {
        const Entry on_disk = f.stored();
        if (replace) {
          EXPECT_TRUE(on_disk.pending && on_disk.pending->next == sha256_hex_of(kNew));
        } else {
          EXPECT_FALSE(on_disk.pending);
          // For a first write the entry names the new digest before the file exists. That is a
          // valid state to stop in, since a recorded file that is missing is not a conflict.
          EXPECT_EQ(on_disk.files.count(kPath) ? on_disk.files.at(kPath) : "", sha256_hex_of(kNew));
        }
        EXPECT_TRUE(since_last(FileStep::SyncFolder, f.state, FileStep::Publish, entry_file)) << replace;
      }
      // The increment has to come before the test of `replace`: the count is also checked for
      // first writes, and short-circuiting would leave it at zero there. In a replacement the
      // second publish is the one that drops `pending`.
      if (step == FileStep::Publish && path == entry_file && ++entry_publishes == 2 && replace) {
        EXPECT_TRUE(since_last(FileStep::SyncFolder, target.parent_path(), FileStep::Publish, target));
      }
      steps.emplace_back(step, path);
      return ok_status();
    });
    auto written = commit_mirror_file(f.out, f.state, f.entry, kPath, kNew);
    ASSERT_TRUE(written.ok()) << written.error();
    // A replacement saves the entry twice, with `pending` and then without it. A first write saves
    // it once.
    EXPECT_EQ(entry_publishes, replace ? 2 : 1) << replace;
    EXPECT_TRUE(since_last(FileStep::SyncFolder, f.state, FileStep::Publish, entry_file)) << replace;
    EXPECT_TRUE(since_last(FileStep::SyncFolder, target.parent_path(), FileStep::Publish, target)) << replace;
    EXPECT_EQ(f.stored(), f.entry) << replace;
    EXPECT_FALSE(f.entry.pending) << replace;
    EXPECT_EQ(read_test_file(target), kNew) << replace;
    EXPECT_FALSE(f.temp_left()) << replace;
  }
}

// Each block starts from a fresh fixture that owns kOld. The returned bool tells whether a file
// was removed from the path, which is separate from whether the call succeeded.
TEST(MirrorRetire, MissingEditedTrashedExpectedAndErased) {
  {
    JournalFixture f;
    f.own_old();
    fs::remove(f.out / kPath);
    auto moved = retire_mirror_file(f.out, f.state, f.entry, kPath);
    ASSERT_TRUE(moved.ok());
    // The file was already gone, so the call succeeds with false and still drops the path from the
    // entry in memory and on disk.
    EXPECT_FALSE(*moved);
    EXPECT_TRUE(f.entry.files.empty());
    EXPECT_TRUE(f.stored().files.empty());
  }
  {
    JournalFixture f;
    f.own_old();
    write_test_file(f.out / kPath, kEdit);
    auto moved = retire_mirror_file(f.out, f.state, f.entry, kPath);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error(), "mirror_conflict");
    EXPECT_EQ(read_test_file(f.out / kPath), kEdit);
    EXPECT_TRUE(f.trash_files().empty());
  }
  {
    JournalFixture f;
    f.own_old();
    auto moved = retire_mirror_file(f.out, f.state, f.entry, kPath);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_TRUE(*moved);
    EXPECT_FALSE(fs::exists(f.out / kPath));
    ASSERT_EQ(f.trash_files().size(), 1u);
    EXPECT_EQ(f.trash_files()[0].second, kOld);
    EXPECT_EQ(f.receipts(), 1u);
    EXPECT_TRUE(f.entry.files.empty());
    EXPECT_FALSE(f.entry.pending);
    EXPECT_EQ(f.stored(), f.entry);
  }
  {
    // A resolution gives the user's digest: the edit is moved, with no receipt.
    JournalFixture f;
    f.own_old();
    write_test_file(f.out / kPath, kEdit);
    // The extra digest replaces the recorded one in the check, so the same edit that was a
    // conflict above is accepted here.
    auto moved = retire_mirror_file(f.out, f.state, f.entry, kPath, sha256_hex_of(kEdit));
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_TRUE(*moved);
    ASSERT_EQ(f.trash_files().size(), 1u);
    EXPECT_EQ(f.trash_files()[0].second, kEdit);
    EXPECT_EQ(f.receipts(), 0u);
  }
  {
    JournalFixture f;
    f.own_old();
    // nullopt keeps the check against the recorded digest while the last argument selects erasing.
    auto moved = retire_mirror_file(f.out, f.state, f.entry, kPath, std::nullopt, DisposeMode::Erase);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_TRUE(*moved);
    EXPECT_FALSE(fs::exists(f.out / kPath));
    EXPECT_TRUE(f.trash_files().empty());
    EXPECT_EQ(f.receipts(), 0u);
  }
}

// Builds by hand the disk states an interrupted run can leave, then checks what recovery makes of
// each. The content found at the path and in the slot decides the outcome, not the `pending`
// alone.
TEST(MirrorRecover, HandMadePendingStates) {
  const std::string old_digest = sha256_hex_of(kOld);
  const std::string new_digest = sha256_hex_of(kNew);
  const std::string slot = ".trash/0123456789abcdef0123456789abcdef/" + kPath;
  // An erasing slot ends in `deleting` where a trash slot ends in the original path. Recovery
  // discards the recorded old version found there, but keeps anything else.
  const std::string erasing = ".trash/0123456789abcdef0123456789abcdef/deleting";
  // For example, in "moved, not published" the path is empty and the slot holds kOld: recovery
  // restores kOld at the path, keeps its digest recorded and leaves the slot in place. With an
  // erasing slot the same start ends with no file and no slot, since restoring would bring back a
  // text meant to be erased.
  const struct {
    const char* name;
    std::optional<std::string> at_path;  // content left at the path
    std::optional<std::string> in_slot;  // content left in the slot
    // The initialisers give the path, the old digest, the next digest and the slot. No old digest
    // means a first write, no next digest a retirement, and no slot that nothing was to be moved.
    Pending pending;
    bool conflict;
    std::optional<std::string> path_after;
    std::optional<std::string> recorded_after;  // files[kPath] afterwards
    bool slot_after;
  } cases[] = {
      {"published, not recorded", kNew, std::nullopt, {kPath, std::nullopt, new_digest, std::nullopt}, false, kNew,
       new_digest, false},
      {"untouched", kOld, std::nullopt, {kPath, old_digest, new_digest, std::nullopt}, false, kOld, old_digest, false},
      {"edited meanwhile", kEdit, std::nullopt, {kPath, old_digest, new_digest, std::nullopt}, true, kEdit, old_digest,
       false},
      {"moved, not published", std::nullopt, kOld, {kPath, old_digest, new_digest, slot}, false, kOld, old_digest, true},
      {"replaced, not recorded", kNew, kOld, {kPath, old_digest, new_digest, slot}, false, kNew, new_digest, true},
      {"retire moved", std::nullopt, kOld, {kPath, old_digest, std::nullopt, slot}, false, std::nullopt, std::nullopt,
       true},
      {"retire not moved", kOld, std::nullopt, {kPath, old_digest, std::nullopt, slot}, false, kOld, old_digest, false},
      {"retire moved someone's edit", std::nullopt, kEdit, {kPath, old_digest, std::nullopt, slot}, false, kEdit,
       old_digest, true},
      {"erasing slot holds the private text", std::nullopt, kOld, {kPath, old_digest, std::nullopt, erasing}, false,
       std::nullopt, std::nullopt, false},
      {"erasing slot before publish", std::nullopt, kOld, {kPath, old_digest, new_digest, erasing}, false,
       std::nullopt, old_digest, false},
      {"erasing slot holds an edit", std::nullopt, kEdit, {kPath, old_digest, std::nullopt, erasing}, false, kEdit,
       old_digest, true},
  };
  for (const auto& c : cases) {
    JournalFixture f;
    f.own_old();
    // The entry keeps the old digest while the path is emptied, so each case decides on its own
    // what lies there.
    fs::remove(f.out / kPath);
    if (c.at_path) write_test_file(f.out / kPath, *c.at_path);
    // Cases without a slot fall back to the fixed one, which lets the final existence check run
    // for them too; they expect it to be absent.
    const std::string slot_text = c.pending.trash.value_or(slot);
    if (c.in_slot) {
      fs::create_directories((f.out / slot_text).parent_path());
      write_test_file(f.out / slot_text, *c.in_slot);
    }
    f.entry.pending = c.pending;
    // Saved as an interrupted run would have left it, so the checks of stored() below can tell
    // whether recovery cleared `pending` on disk as well.
    ASSERT_TRUE(save_mirror_entry(f.state, f.entry).ok());
    auto recovered = recover_pending_entry(f.out, f.state, f.entry);
    if (c.conflict) {
      ASSERT_FALSE(recovered.ok()) << c.name;
      EXPECT_EQ(recovered.error(), "mirror_conflict") << c.name;
      // A conflict leaves `pending` saved, so a later recovery still has the information it needs
      // once the edit is dealt with.
      EXPECT_TRUE(f.stored().pending) << c.name;
    } else {
      ASSERT_TRUE(recovered.ok()) << c.name << ": " << recovered.error();
      EXPECT_FALSE(f.entry.pending) << c.name;
      EXPECT_EQ(f.stored(), f.entry) << c.name;
    }
    if (c.path_after)
      EXPECT_EQ(read_test_file(f.out / kPath), *c.path_after) << c.name;
    else
      EXPECT_FALSE(fs::exists(f.out / kPath)) << c.name;
    const auto recorded = f.entry.files.find(kPath);
    // A missing record becomes nullopt, so "not recorded" and "recorded with another digest" are
    // both compared against the table in one step.
    EXPECT_EQ(recorded == f.entry.files.end() ? std::nullopt : std::optional<std::string>(recorded->second),
              c.recorded_after)
        << c.name;
    EXPECT_EQ(fs::exists(f.out / slot_text), c.slot_after) << c.name;
  }
}

// The fault injector stops one operation after each of its file steps, either that step alone
// (the error path runs) or that step and every later one (the process died there); the next
// recovery must complete or undo it: the file holds the old or the new bytes (or, for a
// retirement, lies in the trash), the entry matches the disk, nothing temporary stays, and an
// erased version survives nowhere.
TEST(MirrorJournalFaults, EveryStopIsCompletedOrUndone) {
  enum class Op { Replace, ReplaceErase, FirstWrite, Retire, RetireErase };
  for (const Op op : {Op::Replace, Op::ReplaceErase, Op::FirstWrite, Op::Retire, Op::RetireErase}) {
    for (const bool dies : {false, true}) {
      bool reached_end = false;
      // No step count is written down: stop_at grows until a run ends without reaching it. If an
      // operation has three steps, rounds 1 to 3 are stopped and round 4 runs to its end, so the
      // undisturbed result goes through the same checks.
      for (int stop_at = 1; !reached_end; ++stop_at) {
        const std::string label = "op " + std::to_string(static_cast<int>(op)) + (dies ? " dies" : " fails") +
                                  " at step " + std::to_string(stop_at);
        JournalFixture f;
        if (op != Op::FirstWrite) f.own_old();
        // Needed when a first write stops before its entry is saved: there is then no entry on
        // disk, and recovery starts from this one.
        const Entry initial = f.entry;
        const bool erase = op == Op::ReplaceErase || op == Op::RetireErase;
        const bool retire = op == Op::Retire || op == Op::RetireErase;
        const DisposeMode mode = erase ? DisposeMode::Erase : DisposeMode::Trash;
        int calls = 0;
        bool stopped = false;
        {
          // The hook lives only in this inner scope. Recovery and the repeated operation below
          // therefore run without injected errors.
          ScopedFaultHook hook([&](FileStep, const fs::path&) -> Status<> {
            ++calls;
            // With stop_at 2, a failing run gets an error at call 2 alone, so its cleanup can
            // work. A dying run gets errors from call 2 onwards, so cleanup steps fail too.
            if (calls == stop_at || (dies && calls > stop_at)) {
              stopped = true;
              return err(std::string("injected stop"));
            }
            return ok_status();
          });
          // The results are dropped on purpose: what counts is the state on disk, whether or not
          // the call reported the stop.
          if (retire) {
            (void)retire_mirror_file(f.out, f.state, f.entry, kPath, std::nullopt, mode);
          } else {
            (void)commit_mirror_file(f.out, f.state, f.entry, kPath, kNew, mode);
          }
        }
        reached_end = !stopped;

        // The next pass starts from what the disk says.
        auto loaded = load_mirror_entry(f.entry_file());
        ASSERT_TRUE(loaded.ok()) << label;
        // From here on f.entry is ignored, because a process that died would have lost it.
        Entry entry = *loaded ? **loaded : initial;
        auto recovered = recover_pending_entry(f.out, f.state, entry);
        ASSERT_TRUE(recovered.ok()) << label << ": " << recovered.error();
        EXPECT_FALSE(entry.pending) << label;
        // Missing files pass this check, so it proves only that what exists matches its digest.
        // The checks below cover a file that is absent.
        EXPECT_TRUE(verify_entry_files(f.out, entry).ok()) << label;
        EXPECT_FALSE(f.temp_left()) << label;

        const auto trash = f.trash_files();
        const bool at_path = fs::exists(f.out / kPath);
        const std::string content = at_path ? read_test_file(f.out / kPath) : std::string();
        bool old_in_trash = false;
        for (const auto& [name, bytes] : trash) old_in_trash = old_in_trash || bytes == kOld;
        if (retire) {
          if (at_path) EXPECT_EQ(content, kOld) << label;
          // Without erasing, the old version has to be at the path or in the trash, otherwise a
          // stop would have lost it.
          if (!erase) EXPECT_TRUE(at_path || old_in_trash) << label;
        } else {
          if (at_path) EXPECT_TRUE(content == kOld || content == kNew) << label;
          // An absent file gives an empty content, which is not kOld, so the old version must then
          // be in the trash. First writes are left out as they have no old version.
          if (!erase && op != Op::FirstWrite) EXPECT_TRUE(content == kOld || old_in_trash) << label;
        }
        if (erase) {
          EXPECT_FALSE(old_in_trash) << label;
          EXPECT_EQ(f.receipts(), 0u) << label;
        }
        if (at_path) {
          EXPECT_EQ(entry.files.count(kPath), 1u) << label;
        }

        // The pass then carries on: the operation can be done again without a conflict.
        if (retire) {
          // Uses the recovered entry, so a leftover `pending` or a wrong digest would show up here
          // as an error.
          auto again = retire_mirror_file(f.out, f.state, entry, kPath, std::nullopt, mode);
          ASSERT_TRUE(again.ok()) << label << ": " << again.error();
          EXPECT_FALSE(fs::exists(f.out / kPath)) << label;
          EXPECT_TRUE(entry.files.empty()) << label;
        } else {
          auto again = commit_mirror_file(f.out, f.state, entry, kPath, kNew, mode);
          ASSERT_TRUE(again.ok()) << label << ": " << again.error();
          EXPECT_EQ(read_test_file(f.out / kPath), kNew) << label;
        }
        if (erase) {
          // Checked again because the repeated operation disposes of the old version itself when
          // recovery had put it back or left it in place.
          for (const auto& [name, bytes] : f.trash_files()) EXPECT_NE(bytes, kOld) << label << " " << name;
        }
      }
    }
  }
}

// The user edits the file right after the journal was saved (between the check and the move): the
// second look catches it, the edit stays in place and nothing is trashed or erased.
TEST(MirrorJournal, EditBetweenJournalAndMoveIsAConflict) {
  for (const bool retire : {false, true}) {
    for (const DisposeMode mode : {DisposeMode::Trash, DisposeMode::Erase}) {
      JournalFixture f;
      f.own_old();
      const fs::path entry_file = f.entry_file();
      const fs::path user_file = f.out / kPath;
      ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
        // Flushing the state folder is the last step of saving the journal, so the edit lands
        // after the first check of the file and before the move. own_old() ran before the hook was
        // installed and does not set it off.
        if (step == FileStep::SyncFolder && path == entry_file.parent_path()) write_test_file(user_file, kEdit);
        return ok_status();
      });
      // The two calls return different result types, so only their error is carried over and the
      // checks below can be shared.
      Status<> result = ok_status();
      if (retire) {
        auto moved = retire_mirror_file(f.out, f.state, f.entry, kPath, std::nullopt, mode);
        if (!moved.ok()) result = err(moved.error());
      } else {
        auto written = commit_mirror_file(f.out, f.state, f.entry, kPath, kNew, mode);
        if (!written.ok()) result = err(written.error());
      }
      ASSERT_FALSE(result.ok()) << retire;
      EXPECT_EQ(result.error(), "mirror_conflict") << retire;
      EXPECT_EQ(read_test_file(user_file), kEdit) << retire;
      EXPECT_TRUE(f.trash_files().empty()) << retire;
      // The journal was already saved when the edit was noticed, and it stays on disk for recovery
      // to judge.
      EXPECT_TRUE(f.stored().pending) << retire;
    }
  }
}

TEST(MirrorVerifyEntryFiles, EditedFailsMissingPasses) {
  JournalFixture f;
  f.own_old();
  // A recorded file that does not exist. It must pass, since the user may delete a file and a
  // later commit writes it again.
  f.entry.files["notes/gone.md"] = sha256_hex_of("x");
  EXPECT_TRUE(verify_entry_files(f.out, f.entry).ok());
  write_test_file(f.out / kPath, kEdit);
  auto checked = verify_entry_files(f.out, f.entry);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "mirror_conflict");
}

// The projection lists the digests of files that differ from what the entry expects, and its token
// ties that list to one revision and one entry.
TEST(MirrorConflictProjection, FilesAndToken) {
  JournalFixture f;
  f.own_old();
  f.entry.files["notes/gone.md"] = sha256_hex_of("x");
  auto clean = build_conflict_projection(f.out, f.entry, "rev");
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->files.empty());
  // The token is the digest of a compact array of revision, entry text and conflicting files. The
  // missing `gone.md` is not a conflict, so the last element is an empty object.
  EXPECT_EQ(clean->token,
            sha256_hex_of("[\"rev\"," + entry_compact_text(f.entry) + ",{}]"));

  write_test_file(f.out / kPath, kEdit);
  write_test_file(f.out / "notes/b.md", "pending target");
  // `b.md` is not among the entry's files, yet the path of a `pending` is examined too, and its
  // content on disk does not match the next digest.
  f.entry.pending = Pending{"notes/b.md", std::nullopt, sha256_hex_of("b"), std::nullopt};
  auto edited = build_conflict_projection(f.out, f.entry, "rev");
  ASSERT_TRUE(edited.ok());
  // std::map iterates in key order, which is also the order of the paths in the token text below.
  const std::map<std::string, std::string> expected{{"notes/a.md", sha256_hex_of(kEdit)},
                                                    {"notes/b.md", sha256_hex_of("pending target")}};
  EXPECT_EQ(edited->files, expected);
  EXPECT_EQ(edited->token, sha256_hex_of("[\"rev\"," + entry_compact_text(f.entry) + ",{\"notes/a.md\":\"" +
                                         sha256_hex_of(kEdit) + "\",\"notes/b.md\":\"" +
                                         sha256_hex_of("pending target") + "\"}]"));

  auto other_revision = build_conflict_projection(f.out, f.entry, "rev2");
  // A copy, so that f.entry stays the one `edited` was built from and each variant differs from it
  // in a single input: the revision, the entry or the file's content.
  Entry projected = f.entry;
  projected.projection = sha256_hex_of("p");
  auto other_projection = build_conflict_projection(f.out, projected, "rev");
  write_test_file(f.out / kPath, kEdit + "more");
  auto other_edit = build_conflict_projection(f.out, f.entry, "rev");
  ASSERT_TRUE(other_revision.ok() && other_projection.ok() && other_edit.ok());
  EXPECT_NE(other_revision->token, edited->token);
  EXPECT_NE(other_projection->token, edited->token);
  EXPECT_NE(other_edit->token, edited->token);

  fs::remove(f.out / kPath);
  // The link points to a regular file inside the output folder and is still refused, so the kind
  // of the path itself counts, not where it leads.
  fs::create_symlink(f.out / "notes/b.md", f.out / kPath);
  auto unsafe = build_conflict_projection(f.out, f.entry, "rev");
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error(), "mirror_unsafe_path");
}

}  // namespace
}  // namespace tova::markdown_mirror
