/*
 * Exercises the trash cleanup from listing to deletion. Receipts in the state folder say which
 * trashed files may be removed; list_trash_candidates picks the oldest of them up to a cutoff,
 * preview_trash_cleanup sums them up in a review with a token, and purge_trash_cleanup deletes
 * them only if a new listing still gives that token. Deletion of one item or of all versions of a
 * path is tested apart from that. Through all of it a file whose bytes no longer match its receipt
 * is kept.
 */
#include "markdown_mirror/trash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/json_record.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/state.h"
#include "../files/mirror_scratch.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using mirror_testing::MirrorScratch;
using mirror_testing::read_test_file;
using mirror_testing::write_test_file;

// The cutoff is inclusive: an item created at exactly this time is eligible, one a millisecond
// later is not.
const std::int64_t kCutoff = 1'000'000;

// An output folder and a state folder with trashed files and their receipts, written as the bytes
// the journal writes them, so the cleanup is checked against the stored form, not against itself.
struct TrashSandbox {
  // The receipts folder is left out on purpose, because some tests start from a state that has
  // none.
  TrashSandbox() {
    output_ = scratch_.path() / "out";
    state_ = scratch_.path() / "state";
    fs::create_directory(output_);
    fs::create_directory(state_);
  }

  // The path goes through the JSON encoder, which adds the quotes and escapes. The digest is plain
  // hex, so it can be quoted directly.
  static std::string receipt_bytes(const std::string& slot, const std::string& digest, std::int64_t created) {
    return "{\n  \"path\": " + json::to_compact(json::Value(slot)) + ",\n  \"digest\": \"" + digest +
           "\",\n  \"created\": " + std::to_string(created) + "\n}";
  }
  fs::path receipt_path(const std::string& slot) const {
    return state_ / "trash" / (sha256_hex_of(slot) + ".json");
  }
  // Writing to a slot that already has a receipt replaces it, which is how one case changes only
  // the time.
  void write_receipt_file(const std::string& slot, const std::string& digest, std::int64_t created) {
    fs::create_directories(state_ / "trash");
    write_test_file(receipt_path(slot), receipt_bytes(slot, digest, created));
  }
  // A trashed version at ".trash/<token>/<relative>" with its receipt.
  Receipt trash(const std::string& token, const std::string& relative, const std::string& bytes,
                std::int64_t created) {
    const std::string slot = ".trash/" + token + "/" + relative;
    fs::create_directories((output_ / slot).parent_path());
    write_test_file(output_ / slot, bytes);
    // The receipt carries the digest of the bytes just written, so the item is eligible until a
    // test disturbs the file or the receipt.
    write_receipt_file(slot, sha256_hex_of(bytes), created);
    return Receipt{slot, sha256_hex_of(bytes), created};
  }
  // One entry with an unfinished write is enough to make the listing come back empty.
  void add_pending_entry() {
    Entry entry = new_record_entry(RecordKind::Paste, "12");
    entry.pending = Pending{"notes/x.md", std::nullopt, std::string(64, 'c'), std::nullopt};
    EXPECT_TRUE(save_mirror_entry(state_, entry).ok());
  }
  // The counterpart: an entry without a pending write must not hold the listing back.
  void add_settled_entry() {
    Entry entry = new_record_entry(RecordKind::Ocr, "3");
    entry.files["notes/y.md"] = std::string(64, 'd');
    EXPECT_TRUE(save_mirror_entry(state_, entry).ok());
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed listing is
  // recorded and an empty list returned, instead of reading a result that holds an error.
  std::vector<Receipt> list(std::int64_t cutoff = kCutoff) {
    auto listed = list_trash_candidates(output_, state_, cutoff);
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error());
    return listed.ok() ? *listed : std::vector<Receipt>{};
  }
  // Files left under ".trash/<token>/deleting" (the private slots must never keep anything).
  int erasing_slots_left() const {
    int count = 0;
    if (!fs::exists(output_ / ".trash")) return 0;
    // Matches the last path part alone, so it finds slots under any token.
    for (const auto& item : fs::recursive_directory_iterator(output_ / ".trash"))
      if (item.path().filename() == "deleting") ++count;
    return count;
  }

  // Declared first, so it is destroyed after the two paths that lie inside it.
  MirrorScratch scratch_;
  fs::path output_;
  fs::path state_;
};
// The sandbox is kept apart from the test class so that table tests can build a new one for each
// case.
class TrashFixture : public ::testing::Test, public TrashSandbox {};

TEST_F(TrashFixture, NothingToListGivesTheEmptyReview) {
  // An empty listing still has a token, the hash of the empty JSON array, and so it can be purged
  // like any other.
  const std::string empty_token = sha256_hex_of("[]");
  // No receipts folder, then an empty one, then one holding only files that are not receipts.
  const std::vector<std::function<void()>> setups = {
      [] {},
      [this] { fs::create_directories(state_ / "trash"); },
      [this] {
        // The setups build on each other in the same folders: this one writes into the folder the
        // second one made. None of the three names ends in ".json", so they are passed over
        // without an error.
        write_test_file(state_ / "trash" / "notes.txt", "{}");
        write_test_file(state_ / "trash" / ".tmpAb12Cd", "{}");
        write_test_file(state_ / "trash" / "a.jso", "{}");
      },
  };
  for (std::size_t i = 0; i < setups.size(); ++i) {
    SCOPED_TRACE(i);
    setups[i]();
    auto review = preview_trash_cleanup(output_, state_, kCutoff);
    ASSERT_TRUE(review.ok()) << review.error();
    EXPECT_EQ(*review, (Review{empty_token, 0, 0, kCutoff}));
    // Purging an empty review is a success that removes nothing.
    auto purged = purge_trash_cleanup(output_, state_, *review);
    ASSERT_TRUE(purged.ok()) << purged.error();
    EXPECT_EQ(*purged, 0u);
  }
}

TEST_F(TrashFixture, OldestFiftyByCreatedThenPathBytes) {
  std::vector<Receipt> eligible;
  // 51 eligible items in a scrambled creation order; two share a time and differ in case only.
  for (int i = 0; i < 49; ++i) {
    // 37 and 49 share no factor, so the 49 offsets are all different and lie 10 ms apart from
    // -1000 to -520. For example i = 1 gives 37, which is -630, and i = 2 gives 74 % 49 = 25,
    // which is -750.
    const std::int64_t created = kCutoff - 1000 + ((i * 37) % 49) * 10;
    eligible.push_back(trash("tok" + std::to_string(i), "notes/n" + std::to_string(i) + ".md",
                             "version " + std::to_string(i), created));
  }
  // -995 falls between the two oldest steps, -1000 and -990, so this pair takes the second and
  // third places. The lower-case file is made first, so that creation order cannot give the right
  // answer by chance.
  eligible.push_back(trash("same", "notes/b.md", "lower", kCutoff - 995));
  eligible.push_back(trash("same", "notes/B.md", "upper", kCutoff - 995));
  eligible.push_back(trash("edge", "notes/edge.md", "at the cutoff", kCutoff));
  // Never listed: too new, edited by hand, removed by hand (its receipt stays), older than all.
  trash("young", "notes/young.md", "one ms late", kCutoff + 1);
  // Old enough to lead the list, so a listing that ignored the file's present bytes would show it
  // first.
  const Receipt edited = trash("edited", "notes/e.md", "original", kCutoff - 5000);
  write_test_file(output_ / edited.path, "changed by hand");
  const Receipt removed = trash("removed", "notes/r.md", "gone", kCutoff - 5000);
  fs::remove(output_ / removed.path);
  add_settled_entry();

  std::vector<Receipt> expected = eligible;
  // The same order as the listing: by time, then by the bytes of the path, where "B" comes before
  // "b".
  std::sort(expected.begin(), expected.end(), [](const Receipt& a, const Receipt& b) {
    return a.created != b.created ? a.created < b.created : a.path < b.path;
  });
  // 49 scrambled items, the pair with one time, and the item at the cutoff.
  ASSERT_EQ(expected.size(), 52u);
  const auto listed = list();
  // A single listing is capped at fifty, which also bounds what one purge can delete.
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_TRUE(std::equal(listed.begin(), listed.end(), expected.begin()));
  const auto upper = std::find_if(listed.begin(), listed.end(), [](const Receipt& r) { return r.path == ".trash/same/notes/B.md"; });
  ASSERT_NE(upper, listed.end());
  EXPECT_EQ((upper + 1)->path, ".trash/same/notes/b.md");

  // Purging the review empties those fifty; the next listing brings the two left over.
  auto review = preview_trash_cleanup(output_, state_, kCutoff);
  ASSERT_TRUE(review.ok()) << review.error();
  EXPECT_EQ(review->count, 50u);
  // The token is computed from the listed items alone, so the list a person is shown and the
  // review can be matched.
  EXPECT_EQ(review->token, trash_review_token(listed));
  auto purged = purge_trash_cleanup(output_, state_, *review);
  ASSERT_TRUE(purged.ok()) << purged.error();
  EXPECT_EQ(*purged, 50u);
  for (const auto& item : listed) {
    EXPECT_FALSE(fs::exists(output_ / item.path)) << item.path;
    EXPECT_FALSE(fs::exists(receipt_path(item.path))) << item.path;
  }
  // The two left are the scrambled item at -520 and the one at the cutoff, the newest of the 52.
  EXPECT_EQ(list(), std::vector<Receipt>(expected.begin() + 50, expected.end()));
  // The receipt of a removed file, and the edited file with its receipt, stay.
  EXPECT_TRUE(fs::exists(receipt_path(removed.path)));
  EXPECT_EQ(read_test_file(output_ / edited.path), "changed by hand");
  EXPECT_TRUE(fs::exists(receipt_path(edited.path)));
  EXPECT_EQ(erasing_slots_left(), 0);
}

TEST_F(TrashFixture, ReviewTextTokenAndBytes) {
  // The first path has a quote and a backslash, and its time is negative. The token hashes this
  // text, so a change in escaping, spacing or key order would change the token.
  const std::vector<Receipt> items = {{".trash/t/a\"b\\c.md", std::string(64, 'f'), -5},
                                      {".trash/t/d.md", std::string(64, '0'), 7}};
  const std::string text = "[{\"path\":\".trash/t/a\\\"b\\\\c.md\",\"digest\":\"" + std::string(64, 'f') +
                           "\",\"created\":-5},{\"path\":\".trash/t/d.md\",\"digest\":\"" + std::string(64, '0') +
                           "\",\"created\":7}]";
  EXPECT_EQ(trash_review_text(items), text);
  EXPECT_EQ(trash_review_token(items), sha256_hex_of(text));
  EXPECT_EQ(trash_review_text({}), "[]");

  // Different sizes make the total traceable: 1000 + 2 = 1002 bytes, the size of the files and not
  // of their receipts.
  const Receipt a = trash("t1", "notes/a.md", std::string(1000, 'a'), 10);
  const Receipt b = trash("t2", "notes/b.md", "bb", 20);
  auto review = preview_trash_cleanup(output_, state_, kCutoff);
  ASSERT_TRUE(review.ok()) << review.error();
  EXPECT_EQ(*review, (Review{trash_review_token({a, b}), 2, 1002, kCutoff}));
}

TEST(MirrorTrashPurge, BindsExactlyWhatTheReviewShowed) {
  struct Case {
    const char* name;
    // The review is passed by reference, so a case can alter either the folders or the review that
    // the caller hands back.
    std::function<void(TrashSandbox&, const Receipt& first, Review& review)> change;
    bool accepted;
  };
  // The token and the cutoff bind a purge; the count and bytes do not, so wrong ones are accepted.
  // A file newer than the cutoff never enters the listing and leaves the token as it was. With the
  // cutoff at 15 only the item created at 10 is listed, so the token no longer fits.
  const std::vector<Case> cases = {
      {"unchanged", [](TrashSandbox&, const Receipt&, Review&) {}, true},
      {"wrong count and bytes", [](TrashSandbox&, const Receipt&, Review& r) { r.count = 9; r.bytes = 1; }, true},
      {"a newer file trashed after the preview",
       [](TrashSandbox& f, const Receipt&, Review&) { f.trash("late", "notes/late.md", "late", kCutoff + 1); }, true},
      {"a trashed file edited", [](TrashSandbox& f, const Receipt& first, Review&) {
         // The bytes stop matching the digest, so the new listing holds the second item alone and
         // gives another token.
         write_test_file(f.output_ / first.path, "edited"); }, false},
      {"a trashed file removed", [](TrashSandbox& f, const Receipt& first, Review&) {
         fs::remove(f.output_ / first.path); }, false},
      {"an older receipt added",
       [](TrashSandbox& f, const Receipt&, Review&) { f.trash("old", "notes/old.md", "old", 1); }, false},
      {"a receipt's time changed",
       [](TrashSandbox& f, const Receipt& first, Review&) { f.write_receipt_file(first.path, first.digest, 2); }, false},
      {"a receipt removed", [](TrashSandbox& f, const Receipt& first, Review&) {
         fs::remove(f.receipt_path(first.path)); }, false},
      {"a pending write appeared", [](TrashSandbox& f, const Receipt&, Review&) { f.add_pending_entry(); }, false},
      {"another cutoff", [](TrashSandbox&, const Receipt&, Review& r) { r.cutoff = 15; }, false},
      {"another token", [](TrashSandbox&, const Receipt&, Review& r) { r.token = sha256_hex_of("[]"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrashSandbox f;
    // The times 10 and 20 leave room for an older item at 1 and for a cutoff between the two.
    const Receipt first = f.trash("t1", "notes/a.md", "first", 10);
    const Receipt second = f.trash("t2", "notes/b.md", "second", 20);
    auto review = preview_trash_cleanup(f.output_, f.state_, kCutoff);
    ASSERT_TRUE(review.ok()) << review.error();
    // The change comes after the preview and before the purge, the gap that the token has to
    // cover.
    c.change(f, first, *review);
    auto purged = purge_trash_cleanup(f.output_, f.state_, *review);
    if (c.accepted) {
      ASSERT_TRUE(purged.ok()) << purged.error();
      EXPECT_EQ(*purged, 2u);
      EXPECT_FALSE(fs::exists(f.output_ / second.path));
      EXPECT_FALSE(fs::exists(f.receipt_path(second.path)));
    } else {
      ASSERT_FALSE(purged.ok());
      EXPECT_EQ(purged.error(), "mirror_settings_changed");
      // A refusal must come before the first deletion. The second item was not touched by the
      // cases, so it shows whether anything was removed.
      EXPECT_EQ(read_test_file(f.output_ / second.path), "second");
      EXPECT_TRUE(fs::exists(f.receipt_path(second.path)));
    }
  }
}

TEST_F(TrashFixture, PendingWriteListsNothing) {
  trash("t1", "notes/a.md", "old", 1);
  add_settled_entry();
  // A settled entry is present and the item is still listed, so the empty list below can only come
  // from the pending write.
  EXPECT_EQ(list().size(), 1u);
  add_pending_entry();
  EXPECT_TRUE(list().empty());
  // An unfinished write is not an error for the preview. It gives a normal review of nothing.
  auto review = preview_trash_cleanup(output_, state_, kCutoff);
  ASSERT_TRUE(review.ok()) << review.error();
  EXPECT_EQ(review->count, 0u);
  EXPECT_EQ(review->bytes, 0u);
}

TEST(MirrorTrashListing, ForeignReceiptsAndStateRefused) {
  struct Case {
    const char* name;
    std::function<void(TrashSandbox&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a receipt copied under another name",
       [](TrashSandbox& f) {
         const Receipt r = f.trash("t1", "notes/a.md", "x", 1);
         // The receipt is valid and its original is still in place, but the copy's name is not the
         // hash of the path inside it.
         fs::copy_file(f.receipt_path(r.path), f.state_ / "trash" / (std::string(64, 'a') + ".json"));
       },
       "mirror_invalid_state"},
      {"a receipt named only \".json\"",
       [](TrashSandbox& f) {
         const Receipt r = f.trash("t1", "notes/a.md", "x", 1);
         // Unlike the stray names tested earlier, this one does end in ".json". It is therefore
         // treated as a receipt, and refused because its name does not fit.
         fs::rename(f.receipt_path(r.path), f.state_ / "trash" / ".json");
       },
       "mirror_invalid_state"},
      {"a slot outside the trash",
       [](TrashSandbox& f) {
         // The file exists, its digest is right and the receipt has the right name. Only the
         // location is wrong, so that alone must cause the refusal.
         write_test_file(f.output_ / "notes.md", "x");
         f.write_receipt_file("notes.md", sha256_hex_of("x"), 1);
       },
       "mirror_invalid_state"},
      {"the bare trash prefix", [](TrashSandbox& f) { f.write_receipt_file(".trash", sha256_hex_of("x"), 1); },
       "mirror_invalid_state"},
      {"a receipt that is not one",
       [](TrashSandbox& f) {
         fs::create_directories(f.state_ / "trash");
         // The name is a proper one for the slot, so the refusal comes from the content.
         write_test_file(f.state_ / "trash" / (sha256_hex_of(".trash/t/a.md") + ".json"), "{\"path\":1}");
       },
       "mirror_invalid_state"},
      {"a slot climbing out", [](TrashSandbox& f) { f.write_receipt_file(".trash/../../x", sha256_hex_of("x"), 1); },
       "mirror_unsafe_path"},
      {"a trashed link",
       [](TrashSandbox& f) {
         const Receipt r = f.trash("t1", "notes/a.md", "x", 1);
         // The file is replaced by a link whose target this case never creates. A link is refused
         // outright, not passed over like a missing file.
         fs::remove(f.output_ / r.path);
         fs::create_symlink(f.scratch_.path() / "elsewhere", f.output_ / r.path);
       },
       "mirror_unsafe_path"},
      {"the receipts folder is a file",
       [](TrashSandbox& f) { write_test_file(f.state_ / "trash", "x"); }, "mirror_unsafe_path"},
      {"a stray state file",
       [](TrashSandbox& f) {
         f.trash("t1", "notes/a.md", "x", 1);
         // The listing has to read the entries to look for pending writes. A file among them that
         // is not an entry therefore stops it, even though the trash itself is in order.
         write_test_file(f.state_ / "stray.json", "[]");
       },
       "mirror_invalid_state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrashSandbox f;
    c.setup(f);
    auto listed = list_trash_candidates(f.output_, f.state_, kCutoff);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), c.error);
    // The preview must pass on the same error, not turn it into an empty review.
    auto review = preview_trash_cleanup(f.output_, f.state_, kCutoff);
    ASSERT_FALSE(review.ok());
    EXPECT_EQ(review.error(), c.error);
  }
}

TEST_F(TrashFixture, DeleteItemRemovesFileAndReceiptOnly) {
  const Receipt item = trash("t1", "notes/a.md", "old text", 1);
  // The same path under another token, so a deletion that went by the path alone would take this
  // version too.
  const Receipt other = trash("t2", "notes/a.md", "older text", 0);
  ASSERT_TRUE(delete_trash_item(output_, state_, item).ok());
  EXPECT_FALSE(fs::exists(output_ / item.path));
  EXPECT_FALSE(fs::exists(receipt_path(item.path)));
  EXPECT_FALSE(fs::exists(output_ / ".trash/t1"));  // the emptied token folder goes
  // The tidying ends at the trash folder and does not remove it.
  EXPECT_TRUE(fs::is_directory(output_ / ".trash"));
  EXPECT_EQ(read_test_file(output_ / other.path), "older text");
  EXPECT_TRUE(fs::exists(receipt_path(other.path)));
  EXPECT_EQ(erasing_slots_left(), 0);
}

TEST_F(TrashFixture, DeleteItemKeepsWhatItDidNotWrite) {
  // Gone: nothing to delete, the receipt stays (and is never listed again).
  const Receipt gone = trash("t1", "notes/a.md", "old", 1);
  fs::remove(output_ / gone.path);
  auto result = delete_trash_item(output_, state_, gone);
  ASSERT_FALSE(result.ok());
  // A missing file is a conflict and not a success, because nothing was deleted.
  EXPECT_EQ(result.error(), "mirror_conflict");
  EXPECT_TRUE(fs::exists(receipt_path(gone.path)));
  // The listing passes over a receipt without a file. The receipt is checked again afterwards,
  // since listing must not delete it either.
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(fs::exists(receipt_path(gone.path)));

  // Edited: left as it is.
  const Receipt edited = trash("t2", "notes/b.md", "old", 1);
  write_test_file(output_ / edited.path, "mine now");
  result = delete_trash_item(output_, state_, edited);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "mirror_conflict");
  // The digest no longer matches, so the new bytes belong to someone else, and the file and its
  // receipt both stay.
  EXPECT_EQ(read_test_file(output_ / edited.path), "mine now");
  EXPECT_TRUE(fs::exists(receipt_path(edited.path)));
  EXPECT_EQ(erasing_slots_left(), 0);
}

TEST_F(TrashFixture, DeleteItemPutsBackAFileSwappedBeforeTheMove) {
  const Receipt item = trash("t1", "notes/a.md", "old", 1);
  {
    // Another program writes the trashed file between the check and the move.
    ScopedFaultHook hook([&](FileStep step, const fs::path&) -> Status<> {
      // The hook returns success, so the move goes ahead with the new bytes. The mismatch can then
      // be noticed only after the move, and the file has to be brought back to its slot.
      if (step == FileStep::Rename) write_test_file(output_ / item.path, "written meanwhile");
      return ok_status();
    });
    auto result = delete_trash_item(output_, state_, item);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "mirror_conflict");
  }
  // The hook's block has ended, so these checks see what the deletion itself left: the new text at
  // its old place and no private slot.
  EXPECT_EQ(read_test_file(output_ / item.path), "written meanwhile");
  EXPECT_TRUE(fs::exists(receipt_path(item.path)));
  EXPECT_EQ(erasing_slots_left(), 0);
}

TEST_F(TrashFixture, PurgeStopsAtTheFirstFailure) {
  // The times 1, 2 and 3 fix the order of the purge, so it is known which item fails and which one
  // is not reached.
  const Receipt a = trash("t1", "notes/a.md", "a", 1);
  const Receipt b = trash("t2", "notes/b.md", "b", 2);
  const Receipt c = trash("t3", "notes/c.md", "c", 3);
  auto review = preview_trash_cleanup(output_, state_, kCutoff);
  ASSERT_TRUE(review.ok()) << review.error();
  {
    // The receipt of the second item cannot be removed: its file is gone, its receipt stays.
    ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
      // Only this one unlink fails. The file of the second item is still removed, which shows that
      // a file goes before its receipt. The reverse order could leave a file that no receipt leads
      // to.
      if (step == FileStep::Unlink && path == receipt_path(b.path)) return err(std::string("Input/output error (os error 5)"));
      return ok_status();
    });
    auto purged = purge_trash_cleanup(output_, state_, *review);
    ASSERT_FALSE(purged.ok());
    EXPECT_EQ(purged.error(), "Input/output error (os error 5)");
  }
  EXPECT_FALSE(fs::exists(output_ / a.path));
  EXPECT_FALSE(fs::exists(receipt_path(a.path)));
  EXPECT_FALSE(fs::exists(output_ / b.path));
  EXPECT_TRUE(fs::exists(receipt_path(b.path)));
  // The third item comes after the failure and must be untouched.
  EXPECT_EQ(read_test_file(output_ / c.path), "c");
  // The receipt whose file is gone stays and is passed over; the rest is purged next time.
  EXPECT_EQ(list(), std::vector<Receipt>{c});
  // A new review is needed because the first token covered three items and only one is still
  // listed.
  auto again = preview_trash_cleanup(output_, state_, kCutoff);
  ASSERT_TRUE(again.ok()) << again.error();
  auto purged = purge_trash_cleanup(output_, state_, *again);
  ASSERT_TRUE(purged.ok()) << purged.error();
  EXPECT_EQ(*purged, 1u);
  EXPECT_TRUE(fs::exists(receipt_path(b.path)));
}

TEST_F(TrashFixture, DeleteForPathsTakesEveryVersionOfThosePaths) {
  const Receipt v1 = trash("t1", "notes/a.md", "private one", kCutoff + 100);  // retention age does not matter
  const Receipt v2 = trash("t2", "notes/a.md", "private two", 1);
  const Receipt day = trash("t3", "daily/2026-03-01.md", "a day listing it", 1);
  const Receipt other = trash("t4", "notes/b.md", "someone else", 1);
  // The part after the token has to equal the given path. A test of the path's ending would
  // wrongly take this one.
  const Receipt deeper = trash("t5", "x/notes/a.md", "same ending", 1);
  const Receipt gone = trash("t6", "notes/a.md", "already removed", 1);
  fs::remove(output_ / gone.path);
  add_pending_entry();  // runs inside a pass, whatever else is unfinished
  ASSERT_TRUE(delete_trash_for_paths(output_, state_, {"notes/a.md", "daily/2026-03-01.md"}).ok());
  for (const auto& r : {v1, v2, day}) {
    EXPECT_FALSE(fs::exists(output_ / r.path)) << r.path;
    EXPECT_FALSE(fs::exists(receipt_path(r.path))) << r.path;
  }
  for (const auto& r : {other, deeper}) {
    EXPECT_TRUE(fs::exists(output_ / r.path)) << r.path;
    EXPECT_TRUE(fs::exists(receipt_path(r.path))) << r.path;
  }
  // A version whose file is already gone does not make the call fail, unlike in delete_trash_item.
  // Its receipt is kept in both.
  EXPECT_TRUE(fs::exists(receipt_path(gone.path)));
  EXPECT_EQ(erasing_slots_left(), 0);
  // No receipts folder: nothing to do.
  fs::remove_all(state_ / "trash");
  EXPECT_TRUE(delete_trash_for_paths(output_, state_, {"notes/a.md"}).ok());
}

TEST_F(TrashFixture, DeleteForPathsGoesOnPastAnEditedVersion) {
  // The edited version is the older of the two, so one that can still be deleted comes after it in
  // time order.
  const Receipt edited = trash("t1", "notes/a.md", "private one", 1);
  const Receipt later = trash("t2", "notes/a.md", "private two", 2);
  write_test_file(output_ / edited.path, "the person's own words");
  auto result = delete_trash_for_paths(output_, state_, {"notes/a.md"});
  // The error is reported although the other version was deleted, so a failure here does not mean
  // that nothing was removed.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "mirror_conflict");
  EXPECT_EQ(read_test_file(output_ / edited.path), "the person's own words");
  EXPECT_FALSE(fs::exists(output_ / later.path));
  EXPECT_FALSE(fs::exists(receipt_path(later.path)));
}

TEST(MirrorReviewJson, StrictObjectOfFourKeys) {
  const std::string token(64, 'e');
  // Puts parsing and decoding behind one result, so a text counts as refused whichever of the two
  // turns it down.
  auto read = [](const std::string& text) -> Result<Review> {
    auto value = json::parse(text);
    if (!value) return err(std::string("parse"));
    return json::decode<Review>(*value);
  };
  auto good = read("{\"token\":\"" + token + "\",\"count\":2,\"bytes\":30,\"cutoff\":-4}");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(*good, (Review{token, 2, 30, -4}));
  // Encoding gives back the same keys in the same order as the text that was read.
  EXPECT_EQ(json::encode_text(*good), "{\"token\":\"" + token + "\",\"count\":2,\"bytes\":30,\"cutoff\":-4}");
  // In turn: a missing, an unknown and a repeated key, a negative count, fractions for bytes and
  // cutoff, a number as the token, and an array in place of the object. A negative cutoff is fine,
  // as the accepted text shows, but a negative count is not.
  const std::vector<std::string> refused = {
      "{\"token\":\"t\",\"count\":2,\"bytes\":30}",
      "{\"token\":\"t\",\"count\":2,\"bytes\":30,\"cutoff\":1,\"extra\":0}",
      "{\"token\":\"t\",\"count\":2,\"count\":2,\"bytes\":30,\"cutoff\":1}",
      "{\"token\":\"t\",\"count\":-1,\"bytes\":30,\"cutoff\":1}",
      "{\"token\":\"t\",\"count\":2,\"bytes\":1.5,\"cutoff\":1}",
      "{\"token\":\"t\",\"count\":2,\"bytes\":30,\"cutoff\":0.5}",
      "{\"token\":7,\"count\":2,\"bytes\":30,\"cutoff\":1}",
      "[\"t\",2,30,1]",
  };
  for (const auto& text : refused) EXPECT_FALSE(read(text).ok()) << text;
}

}  // namespace
}  // namespace tova::markdown_mirror
