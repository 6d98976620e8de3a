// Conflicts against a scratch store and output folder mirrored by real passes: the preview lists
// hand-edited files with a token, refuses stray state files and stops at 50; a resolution checks
// every selection before it moves anything, moves the edit to the trash without a receipt, and the
// next pass writes the mirror's version again.
#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json_record.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/conflicts.h"
#include "markdown_mirror/daily.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/state.h"
#include "privacy_management/state/privacy_store.h"
#include "support/scoped_env.h"
#include "../files/mirror_scratch.h"
#include "../files/mirror_pass_scene.h"

namespace tova::markdown_mirror::conflict_tests {
namespace {

namespace fs = std::filesystem;
using ::tova::markdown_mirror::mirror_testing::read_test_file;
using ::tova::markdown_mirror::mirror_testing::write_test_file;

// Every regular file below `root` with its bytes, by path relative to `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Directories themselves are not recorded, so a comparison of two trees does not notice an empty
  // folder that appears or goes.
  std::map<std::string, std::string> out;
  // A missing root counts as empty, for instance a receipt folder that was never created; the
  // iterator below would throw on it.
  if (!fs::exists(root)) return out;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file()) out[fs::relative(item.path(), root).string()] = read_test_file(item.path());
  return out;
}

// Adds preview and resolution helpers to the shared scene, which supplies the store, config,
// runtime and cache. The helpers read config at the moment of the call, so a test that changes it
// affects the next pass, preview and token.
class MirrorConflictTest : public ::testing::Test, protected mirror_testing::MirrorPassScene {
 protected:
  // Members are initialised before this body runs, so tz has already set TZ when tzset() reads it.
  MirrorConflictTest() : MirrorPassScene("0123456789abcdef0123456789abcdef") { ::tzset(); }
  // Computed afresh on each call: after a change to config, tokens from an earlier preview no
  // longer match.
  std::string revision() const { return mirror_config_fingerprint(config); }

  // Runs one real pass in the caller's thread. When it returns, the entries and Markdown files are
  // on disk for the test to read or edit.
  MirrorStatus pass() {
    MirrorStatus progress;
    auto outcome = run_mirror_pass(store.storage(), data(), config, runtime, progress, cache, "en", "", true);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return progress;
  }

  // Reads the entry from the file named after the record's key. A failed load and an absent entry
  // are separate results, and both throw, so a test stops there instead of going on with an empty
  // entry.
  Entry entry_of(RecordKind kind, const std::string& id) const {
    auto loaded = load_mirror_entry(state() / (mirror_item_key(kind, id) + ".json"));
    if (!loaded.ok() || !loaded->has_value()) throw std::runtime_error("no entry for " + id);
    return **loaded;
  }
  // The record's Markdown file, relative to the output folder.
  std::string markdown_of(const std::string& id) const { return *first_markdown_path(entry_of(RecordKind::Ocr, id)); }

  // Mirrors an OCR record and edits its file by hand.
  std::string mirror_and_edit(const std::string& id, const std::string& edit) {
    // The order matters: the path is known from the entry, and the entry exists only after the
    // pass. The edit leaves the entry's recorded hash alone, and that mismatch is what makes the
    // conflict.
    store.add_ocr(id, "text of " + id);
    pass();
    const std::string path = markdown_of(id);
    write_test_file(output() / path, edit);
    return path;
  }

  std::vector<ConflictPreview> preview() {
    auto previews = collect_conflict_previews(data(), config, revision());
    EXPECT_TRUE(previews.ok()) << previews.error();
    // The failure is already recorded by EXPECT_TRUE; the empty list just gives the caller
    // something to return.
    return previews.ok() ? *previews : std::vector<ConflictPreview>{};
  }

  // Sends back exactly what the preview showed. Tests that need a refusal start from this and
  // alter one field.
  static Resolution resolution_of(const ConflictPreview& preview) {
    return Resolution{preview.day, preview.kind, preview.id, preview.token, preview.files};
  }

  // Every file of the output folder and of the state folder (the seen cache left out: passes only).
  std::map<std::string, std::string> disk() const {
    auto all = tree_of(output());
    // The prefix keeps a state file from overwriting an output file of the same relative path in
    // the merged map.
    for (auto& [path, bytes] : tree_of(state())) all["state/" + path] = bytes;
    return all;
  }

  // Members are destroyed in reverse order. tz is declared after reload and so goes first, and
  // this tzset() then makes the C library read TZ again. Swapping the two declarations would
  // reload the zone too early.
  struct TzReload {
    ~TzReload() { ::tzset(); }
  } reload;
  ::tova::testing::ScopedEnvVar tz{"TZ", "UTC"};
};

// ---------------------------------------------------------------------------------------------
// The preview

TEST_F(MirrorConflictTest, PreviewListsOnlyFilesHoldingOtherBytesThanRecorded) {
  // r2 is never edited; a preview that listed all mirrored records would return two entries below.
  store.add_ocr("r1", "first text");
  store.add_ocr("r2", "second text");
  pass();
  EXPECT_TRUE(preview().empty());

  const std::string path = markdown_of("r1");
  const std::string mirrored = read_test_file(output() / path);
  write_test_file(output() / path, "my own words\n");
  auto listed = preview();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].day, std::nullopt);
  EXPECT_EQ(listed[0].kind, RecordKind::Ocr);
  EXPECT_EQ(listed[0].id, "r1");
  EXPECT_EQ(listed[0].files, std::vector<std::string>{path});
  EXPECT_EQ(listed[0].token.size(), 64u);
  EXPECT_EQ(listed[0].token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same state gives the same token; another edit, or another configuration, another one.
  EXPECT_EQ(preview()[0].token, listed[0].token);
  // Both edits differ from the mirror's bytes, so the new token shows that it depends on the
  // file's present content and not just on there being a conflict.
  write_test_file(output() / path, "my own words, again\n");
  EXPECT_NE(preview()[0].token, listed[0].token);
  // The revision is an argument of its own. Config, entry and file stay the same here, yet the
  // token changes.
  auto other = collect_conflict_previews(data(), config, std::string(64, '0'));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE((*other)[0].token, preview()[0].token);

  // Edited back to the mirror's bytes, or deleted: no conflict.
  write_test_file(output() / path, mirrored);
  EXPECT_TRUE(preview().empty());
  fs::remove(output() / path);
  EXPECT_TRUE(preview().empty());
}

// An interrupted write can leave a path in the entry's pending step that its files list does not
// hold. Such a path must be listed as well when a file with other bytes stands there.
TEST_F(MirrorConflictTest, PreviewListsAPendingPathThatIsNotOwned) {
  store.add_ocr("r1", "text");
  pass();
  Entry entry = entry_of(RecordKind::Ocr, "r1");
  // The digest of 64 a's does not match the file written below, so that file cannot be taken for
  // the mirror's own unfinished write.
  entry.pending = Pending{"left-behind.md", std::nullopt, std::string(64, 'a'), std::nullopt};
  ASSERT_TRUE(save_mirror_entry(state(), entry).ok());
  write_test_file(output() / "left-behind.md", "someone's file");
  auto listed = preview();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].files, std::vector<std::string>{"left-behind.md"});
}

// Switching the mirror off leaves conflicts visible, since the preview needs the folder and the
// identity but not the enabled flag.
TEST_F(MirrorConflictTest, PreviewWorksSwitchedOffButNotWithoutAFolder) {
  mirror_and_edit("r1", "edit");
  config.enabled = false;
  EXPECT_EQ(preview().size(), 1u);

  // The unary plus turns each lambda into a function pointer. Two lambdas have two different
  // types, and the loop's list needs a single one.
  for (auto clear : {+[](MirrorConfig& c) { c.directory.clear(); }, +[](MirrorConfig& c) { c.mirror_id.clear(); }}) {
    MirrorConfig broken = config;
    clear(broken);
    auto previews = collect_conflict_previews(data(), broken, revision());
    ASSERT_FALSE(previews.ok());
    EXPECT_EQ(previews.error(), "mirror_disabled");
  }
}

// One bad .json file refuses the whole preview instead of being skipped. Names without that ending
// are not looked at, and neither is the sub-folder.
TEST_F(MirrorConflictTest, PreviewRefusesStrayStateFilesAndIgnoresOtherNames) {
  mirror_and_edit("r1", "edit");
  // Ignored: other endings, a bare ".json"-less name, a sub-folder.
  write_test_file(state() / "notes.txt", "x");
  write_test_file(state() / "json", "x");
  fs::create_directory(state() / "folder");
  EXPECT_EQ(preview().size(), 1u);

  // Not the key of any record, so even well-formed entry text is wrong under this name.
  const std::string moved_name = "0000.json";
  struct Case {
    const char* name;
    std::string content;
  };
  // The last two rows are readable entries. They are refused because the key made from their kind
  // and id does not give the file's name.
  const Case cases[] = {
      {"broken", "{"},
      {"a valid entry under another key's name", entry_text(new_record_entry(RecordKind::Paste, "p9"))},
      {"an entry moved to another name", read_test_file(state() / (mirror_item_key(RecordKind::Ocr, "r1") + ".json"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_test_file(state() / moved_name, c.content);
    auto previews = collect_conflict_previews(data(), config, revision());
    ASSERT_FALSE(previews.ok());
    EXPECT_EQ(previews.error(), "mirror_invalid_state");
    // Removed so that the next row is refused for its own content and not for this one's.
    fs::remove(state() / moved_name);
  }
}

TEST_F(MirrorConflictTest, PreviewWithoutStateFolderGivesTheSystemText) {
  // Each identity has a state folder of its own, so an unused id leads to a folder that does not
  // exist. The system's error 2 is passed on rather than read as an empty list.
  config.mirror_id = "ffffffffffffffffffffffffffffffff";  // never ran a pass
  auto previews = collect_conflict_previews(data(), config, revision());
  ASSERT_FALSE(previews.ok());
  EXPECT_NE(previews.error().find("(os error 2)"), std::string::npos) << previews.error();
}

// 60 conflicts against a limit of 50: the preview returns a first part and no error. The ids run
// from r100 to r159.
TEST_F(MirrorConflictTest, PreviewStopsAtFiftyEntries) {
  for (int i = 0; i < 60; ++i) store.add_ocr("r" + std::to_string(100 + i), "text " + std::to_string(i));
  pass();
  for (int i = 0; i < 60; ++i) write_test_file(output() / markdown_of("r" + std::to_string(100 + i)), "edit");
  auto listed = preview();
  ASSERT_EQ(listed.size(), 50u);
  // The first 50 in the listing's order.
  std::vector<std::string> expected;
  // The order of a directory listing is unspecified, so the expected ids are taken from a listing
  // too. That holds because nothing changes in the folder between the preview and this loop;
  // sorting either side would break the match.
  for (const auto& item : fs::directory_iterator(state())) {
    const std::string name = item.path().filename().string();
    if (!name.ends_with(".json")) continue;
    auto entry = load_mirror_entry(item.path());
    ASSERT_TRUE(entry.ok() && entry->has_value());
    expected.push_back((*entry)->id);
    if (expected.size() == 50) break;
  }
  std::vector<std::string> got;
  for (const auto& p : listed) got.push_back(p.id);
  EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------------------------
// The argument form

TEST_F(MirrorConflictTest, ResolutionArgumentIsStrict) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // day and files may be missing; kind, id and token may not. Unknown and repeated keys are
  // refused, and so is the array form that the configuration reader accepts. The contents of files
  // are not judged here.
  const Case cases[] = {
      {R"({"kind":"ocr","id":"r1","token":"t"})", true},
      {R"({"day":null,"kind":"paste","id":"r1","token":"t","files":[]})", true},
      {R"({"day":"2026-03-04","kind":"path_ref","id":"x","token":"t","files":["anything","at all"]})", true},
      {R"({"kind":"ocr","id":"r1","token":"t","path":"a.md"})", false},
      {R"({"kind":"ocr","id":"r1","id":"r2","token":"t"})", false},
      {R"({"id":"r1","token":"t"})", false},
      {R"({"kind":"ocr","token":"t"})", false},
      {R"({"kind":"ocr","id":"r1"})", false},
      {R"({"kind":"image","id":"r1","token":"t"})", false},
      {R"(["ocr","r1","t"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = json::decode_text<Resolution>(c.text);
    EXPECT_EQ(decoded.ok(), c.accepted) << (decoded.ok() ? std::string() : decoded.error());
  }

  auto day = json::decode_text<Resolution>(R"({"day":"2026-03-04","kind":"ocr","id":"2026-03-04","token":"t"})");
  ASSERT_TRUE(day.ok());
  // When a day is present the key comes from the day alone, and kind and id have no part in it.
  EXPECT_EQ(resolution_key(*day), mirror_day_key("2026-03-04"));
  auto record = json::decode_text<Resolution>(R"({"kind":"paste","id":"p1","token":"t"})");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(resolution_key(*record), mirror_item_key(RecordKind::Paste, "p1"));
}

TEST_F(MirrorConflictTest, PreviewIsWrittenWithEveryKeyInOrder) {
  // A record's missing day is written as null, not left out, so the reader of the preview finds
  // the same five keys each time.
  const ConflictPreview preview{std::nullopt, RecordKind::PathRef, "x", "tok", {"a.md", "b.png"}};
  EXPECT_EQ(json::to_compact(json::encode(preview)),
            R"({"day":null,"kind":"path_ref","id":"x","token":"tok","files":["a.md","b.png"]})");
}

// ---------------------------------------------------------------------------------------------
// The resolution

TEST_F(MirrorConflictTest, ResolutionTrashesTheEditWithoutReceiptAndThePassWritesTheMirror) {
  store.add_ocr("r1", "the mirror's text");
  store.add_ocr("r2", "untouched");
  pass();
  const std::string path = markdown_of("r1");
  const std::string mirrored = read_test_file(output() / path);
  // Taken before the resolution, so the later comparison shows whether the resolution added a
  // receipt.
  const auto receipts_before = tree_of(state() / "trash");
  write_test_file(output() / path, "my edit\n");

  auto listed = preview();
  ASSERT_EQ(listed.size(), 1u);
  // The files sent back do not matter: the token covers them.
  Resolution chosen = resolution_of(listed[0]);
  chosen.files = {"not/even/there.md"};
  auto resolved = resolve_mirror_conflicts(data(), config, {chosen});
  ASSERT_TRUE(resolved.ok()) << resolved.error();

  EXPECT_FALSE(fs::exists(output() / path));
  // The path has left the entry and no step is pending, which means the move was journalled and
  // then finished.
  EXPECT_EQ(entry_of(RecordKind::Ocr, "r1").files.count(path), 0u);
  EXPECT_EQ(entry_of(RecordKind::Ocr, "r1").pending, std::nullopt);
  std::vector<std::string> trashed;
  // The trash slot's name is not known in advance, so the moved file is found by its bytes. Inside
  // the slot it keeps its path relative to the output folder.
  for (const auto& [relative, bytes] : tree_of(output() / ".trash"))
    if (bytes == "my edit\n") trashed.push_back(relative);
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].ends_with("/" + path)) << trashed[0];
  EXPECT_EQ(tree_of(state() / "trash"), receipts_before);  // no receipt: no cleanup deletes it

  // The entry no longer holds the path, so this pass writes the file anew with the bytes it had
  // before the edit.
  pass();
  EXPECT_EQ(read_test_file(output() / path), mirrored);
  EXPECT_TRUE(preview().empty());
}

TEST_F(MirrorConflictTest, DayNoteConflictIsResolvedByItsDay) {
  config.daily_notes = true;
  store.add_ocr("r1", "a day's words");
  pass();
  // The record's time lies close to the epoch. With TZ fixed to UTC its day is 1970-01-01; a zone
  // west of UTC could make it the last day of 1969.
  const std::string path = daily_note_path("1970-01-01");
  ASSERT_TRUE(fs::exists(output() / path));
  const std::string mirrored = read_test_file(output() / path);
  write_test_file(output() / path, "my diary");

  auto listed = preview();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].day, std::optional<std::string>("1970-01-01"));
  EXPECT_EQ(listed[0].files, std::vector<std::string>{path});
  // A day is named by its day alone: whatever kind and id come back with it.
  Resolution chosen = resolution_of(listed[0]);
  chosen.kind = RecordKind::PathRef;
  chosen.id = "anything";
  auto resolved = resolve_mirror_conflicts(data(), config, {chosen});
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  pass();
  EXPECT_EQ(read_test_file(output() / path), mirrored);
}

// All selections are checked before the first move. Several rows put a valid selection first and a
// bad one second, so a resolver that moved files while checking would already have changed the
// disk.
TEST_F(MirrorConflictTest, EveryRefusalOfTheCheckLeavesBothFoldersAsTheyWere) {
  store.add_ocr("a1", "text a");
  store.add_ocr("b1", "text b");
  pass();
  const std::string path_a = markdown_of("a1");
  const std::string path_b = markdown_of("b1");
  write_test_file(output() / path_a, "edit a");
  write_test_file(output() / path_b, "edit b");
  std::map<std::string, Resolution> by_id;
  // Keyed by id because previews come in directory order, which does not have to follow the order
  // in which the records were added.
  for (const auto& p : preview()) by_id[p.id] = resolution_of(p);
  ASSERT_EQ(by_id.size(), 2u);
  const Resolution a = by_id["a1"];
  const Resolution b = by_id["b1"];

  Resolution stale = b;
  stale.token = std::string(64, 'f');
  Resolution gone = a;
  gone.id = "never-mirrored";
  Resolution no_date = a;
  // Right in shape but not in the calendar, so checking the pattern of digits and dashes would let
  // it through.
  no_date.day = "2026-02-30";
  Resolution not_a_date = a;
  not_a_date.day = "soon";
  Resolution same_as_a = a;
  // Still the same key as a, which shows that duplicates are found by key and not by comparing
  // whole selections.
  same_as_a.files.clear();

  struct Case {
    const char* name;
    std::vector<Resolution> selections;
    std::string error;
  };
  // A day that is no date gives mirror_invalid_state, even behind a valid selection. The other
  // rows say mirror_settings_changed, the answer for a selection that no longer fits what is
  // there. 51 is one more than a preview can list.
  const std::vector<Case> cases = {
      {"nothing chosen", {}, "mirror_settings_changed"},
      {"51 chosen", std::vector<Resolution>(51, a), "mirror_settings_changed"},
      {"the same key twice", {a, same_as_a}, "mirror_settings_changed"},
      {"the second token stale", {a, stale}, "mirror_settings_changed"},
      {"an entry that is not there", {a, gone}, "mirror_settings_changed"},
      {"the thirtieth of February", {no_date}, "mirror_invalid_state"},
      {"a day that is no date", {a, not_a_date}, "mirror_invalid_state"},
  };
  // Taken once for all rows, so a change made by any of them also shows in the rows after it.
  const auto before = disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_mirror_conflicts(data(), config, c.selections);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error(), c.error);
    EXPECT_EQ(disk(), before);
  }

  // Both still resolvable together afterwards.
  auto resolved = resolve_mirror_conflicts(data(), config, {a, b});
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_FALSE(fs::exists(output() / path_a));
  EXPECT_FALSE(fs::exists(output() / path_b));
}

TEST_F(MirrorConflictTest, ChangesSinceThePreviewAreRefusedUntouched) {
  store.add_ocr("r1", "text");
  pass();
  const std::string path = markdown_of("r1");
  const std::string mirrored = read_test_file(output() / path);
  write_test_file(output() / path, "first edit");
  // at() throws when the preview is empty, so a scene without a conflict stops the test here.
  const Resolution chosen = resolution_of(preview().at(0));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  const std::string entry_file = (state() / (mirror_item_key(RecordKind::Ocr, "r1") + ".json")).string();
  const std::string entry_bytes = read_test_file(entry_file);
  // Each row changes one thing the token stands for: the file's bytes, the configuration or the
  // entry. An entry that is unreadable or belongs to another key is a broken state; one that has
  // gone is merely a change.
  const std::vector<Case> cases = {
      {"edited once more", [&] { write_test_file(output() / path, "second edit"); }, "mirror_settings_changed"},
      {"another configuration",
       [&] { config.include_notes = !config.include_notes; },
       "mirror_settings_changed"},
      {"the entry rewritten by a pass",
       [&] {
         Entry entry = entry_of(RecordKind::Ocr, "r1");
         // The file and its recorded hash stay as they were, so the refusal shows that the token
         // covers the rest of the entry too.
         entry.projection = "another";
         ASSERT_TRUE(save_mirror_entry(state(), entry).ok());
       },
       "mirror_settings_changed"},
      {"the entry under another key's content",
       [&] { write_test_file(entry_file, entry_text(new_record_entry(RecordKind::Ocr, "r2"))); },
       "mirror_invalid_state"},
      {"the entry unreadable", [&] { write_test_file(entry_file, "{"); }, "mirror_invalid_state"},
      {"the entry removed", [&] { fs::remove(entry_file); }, "mirror_settings_changed"},
  };
  const MirrorConfig original = config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken after the change, so the comparison below measures what the refused call did and not
    // what the case did.
    const auto before = disk();
    auto resolved = resolve_mirror_conflicts(data(), config, {chosen});
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error(), c.error);
    EXPECT_EQ(disk(), before);
    // Put back what the case changed.
    config = original;
    write_test_file(output() / path, "first edit");
    // Writes the saved bytes back, which also brings the entry back after the row that removed it.
    write_test_file(entry_file, entry_bytes);
  }

  // Restored by hand to the mirror's bytes: nothing is left to resolve.
  write_test_file(output() / path, mirrored);
  const auto before = disk();
  auto resolved = resolve_mirror_conflicts(data(), config, {chosen});
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error(), "mirror_settings_changed");
  EXPECT_EQ(disk(), before);
}

// Clearing a field changes the fingerprint as well, so a token check made first would answer
// mirror_settings_changed. Getting mirror_disabled shows that folder and identity are tested
// before the tokens.
TEST_F(MirrorConflictTest, ResolutionNeedsAFolderAndAnIdentity) {
  mirror_and_edit("r1", "edit");
  const Resolution chosen = resolution_of(preview().at(0));
  const auto before = disk();
  for (auto clear : {+[](MirrorConfig& c) { c.directory.clear(); }, +[](MirrorConfig& c) { c.mirror_id.clear(); }}) {
    MirrorConfig broken = config;
    clear(broken);
    auto resolved = resolve_mirror_conflicts(data(), broken, {chosen});
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error(), "mirror_disabled");
  }
  EXPECT_EQ(disk(), before);
}

// Checking everything first cannot stop a file from changing before its turn to move. The late
// change is found at the move, the file stays, and the selections already moved are not rolled
// back.
TEST_F(MirrorConflictTest, FileChangedBetweenCheckAndMoveStaysAndEarlierMovesStayDone) {
  store.add_ocr("a1", "text a");
  store.add_ocr("b1", "text b");
  pass();
  const std::string path_a = markdown_of("a1");
  const std::string path_b = markdown_of("b1");
  write_test_file(output() / path_a, "edit a");
  write_test_file(output() / path_b, "edit b");
  std::map<std::string, Resolution> by_id;
  for (const auto& p : preview()) by_id[p.id] = resolution_of(p);

  // The user saves b once more right after its move was journalled.
  const fs::path entry_b = state() / (mirror_item_key(RecordKind::Ocr, "b1") + ".json");
  bool edited = false;
  ScopedFaultHook hook([&](FileStep step, const fs::path& target) -> Status<> {
    // Publishing b's entry is the step that journals its move. The flag limits the edit to the
    // first time, since the same entry file may be published again.
    if (step == FileStep::Publish && target == entry_b && !edited) {
      edited = true;
      write_test_file(output() / path_b, "edit b, saved again");
    }
    // The hook reports success, so the journal write goes through and what follows is due to the
    // changed file, not to a failed step.
    return ok_status();
  });
  // a1 comes first on purpose: its move is complete before b1 fails, and the checks below find it
  // gone even though the call returns an error.
  auto resolved = resolve_mirror_conflicts(data(), config, {by_id["a1"], by_id["b1"]});
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error(), "mirror_conflict");
  EXPECT_FALSE(fs::exists(output() / path_a));
  EXPECT_EQ(read_test_file(output() / path_b), "edit b, saved again");
}

// The entry has room for one pending step. An old one must be finished before the edit's own move
// is recorded, or the text still lying in its slot would be forgotten.
TEST_F(MirrorConflictTest, MoveLeftHalfWayIsSettledBeforeTheResolutionJournalsItsOwn) {
  const std::string path = mirror_and_edit("r1", "my edit");
  // A crash between erasing a private file's move and its unlink left the text in its slot.
  const std::string secret = "private words";
  const std::string slot = trash_slot_for(std::string(32, 'c'), "deleting");
  fs::create_directories((output() / slot).parent_path());
  write_test_file(output() / slot, secret);
  Entry entry = entry_of(RecordKind::Ocr, "r1");
  // The entry still holds gone.md, but no file is there: its text now lies in the slot.
  entry.files["gone.md"] = sha256_hex_of(secret);
  entry.pending = Pending{"gone.md", sha256_hex_of(secret), std::nullopt, slot};
  ASSERT_TRUE(save_mirror_entry(state(), entry).ok());

  // A path without a file is no conflict, so gone.md is not listed and the preview shows the
  // edited file alone.
  auto listed = preview();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0].files, std::vector<std::string>{path});
  auto resolved = resolve_mirror_conflicts(data(), config, {resolution_of(listed[0])});
  ASSERT_TRUE(resolved.ok()) << resolved.error();

  // Settling the old step deletes its text from the slot; the lines below check that both paths
  // have left the entry and that no step is pending.
  EXPECT_FALSE(fs::exists(output() / slot));
  const Entry after = entry_of(RecordKind::Ocr, "r1");
  EXPECT_EQ(after.pending, std::nullopt);
  EXPECT_EQ(after.files.count("gone.md"), 0u);
  EXPECT_EQ(after.files.count(path), 0u);
  EXPECT_FALSE(fs::exists(output() / path));
}

}  // namespace
}  // namespace tova::markdown_mirror::conflict_tests
