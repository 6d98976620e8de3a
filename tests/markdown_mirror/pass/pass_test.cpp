// Whole passes against a scratch store and a scratch output folder: the selection in pages, a
// second pass that only confirms, deletions and filters retiring files, a bad state file ending the
// pass, and the stop request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "markdown_mirror/config.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/state.h"
#include "privacy_management/state/privacy_store.h"
#include "../files/mirror_scratch.h"
#include "../files/mirror_pass_scene.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using ::tova::markdown_mirror::mirror_testing::write_test_file;

std::size_t markdown_files_under(const fs::path& root, std::string_view skip_prefix) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().rfind(skip_prefix, 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".md") ++n;
  }
  return n;
}

class MirrorPassTest : public ::testing::Test, protected mirror_testing::MirrorPassScene {
 protected:
  MirrorPassTest() : MirrorPassScene("0123456789abcdef0123456789abcdef") {}

  PassOutcome run(MirrorStatus& progress, bool full = false) {
    progress = MirrorStatus{};
    return run_mirror_pass(store.storage(), data(), config, runtime, progress, cache, "en", "", full);
  }

  std::size_t mirrored() const { return markdown_files_under(output(), ".trash"); }
};

TEST_F(MirrorPassTest, SelectionInPagesThenConfirmedThenRetired) {
  // More than two pages of one kind, and another kind.
  for (int i = 0; i < 205; ++i) store.add_ocr("o" + std::to_string(1000 + i), "ocr text " + std::to_string(i));
  store.add_paste("p1", "paste text");

  MirrorStatus progress;
  auto first = run(progress);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->completed);
  EXPECT_TRUE(first->clean);
  EXPECT_EQ(progress.scanned, 206u);
  EXPECT_EQ(progress.written, 206u);
  EXPECT_EQ(mirrored(), 206u);
  EXPECT_EQ(runtime.status.scanned, 206u);  // published as it went

  auto second = run(progress);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(progress.scanned, 206u);
  EXPECT_EQ(progress.verified, 0u);
  EXPECT_EQ(progress.written, 0u);

  // A deleted record and a kind no longer mirrored both leave the mirror.
  store.exec("DELETE FROM ocr_records WHERE id='o1000'");
  config.kinds = {RecordKind::Ocr};
  auto third = run(progress);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(progress.retired, 2u);
  EXPECT_EQ(mirrored(), 204u);
  EXPECT_EQ(cache.records.size(), 204u);  // entries of retired records pruned
}

TEST_F(MirrorPassTest, PageQueryFollowsTheTextOrderOfIds) {
  for (const char* id : {"b", "a", "c"}) store.add_ocr(id, id);
  auto page = select_mirror_page(store.storage(), config, RecordKind::Ocr, "a", 0);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(*page, (std::vector<std::string>{"b", "c"}));
}

TEST_F(MirrorPassTest, BadStateFileEndsThePass) {
  store.add_ocr("r1", "t");
  MirrorStatus progress;
  ASSERT_TRUE(run(progress).ok());
  // The record's own entry, valid under its own name, as the target a planted link points at.
  const std::string own_name = mirror_item_key(RecordKind::Ocr, "r1") + ".json";
  const fs::path elsewhere = scratch.path() / "elsewhere.json";
  fs::copy_file(state() / own_name, elsewhere);
  enum class Node { File, Folder, LinkToValidEntry };
  struct Case {
    const char* name;
    Node node;
    const char* content;
    std::string_view error;
  };
  const Case cases[] = {
      {"not-json.json", Node::File, "{", kMirrorInvalidState},
      {"misnamed.json", Node::File, nullptr, kMirrorInvalidState},  // a valid entry under another key's name
      {"folder.json", Node::Folder, nullptr, kMirrorUnsafePath},
      {"link.json", Node::LinkToValidEntry, nullptr, kMirrorUnsafePath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = state() / c.name;
    switch (c.node) {
      case Node::File:
        write_test_file(at, c.content ? std::string(c.content)
                                      : entry_text(new_record_entry(RecordKind::Ocr, "someone-else")));
        break;
      case Node::Folder:
        fs::create_directory(at);
        break;
      case Node::LinkToValidEntry:
        fs::create_symlink(elsewhere, at);
        break;
    }
    auto outcome = run(progress);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    fs::remove(at);
  }
  // A link in place of a record's own entry is refused too, though it points at that entry's text.
  fs::remove(state() / own_name);
  fs::create_symlink(elsewhere, state() / own_name);
  auto linked = run(progress);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), kMirrorUnsafePath);
}

TEST_F(MirrorPassTest, RetentionPurgesOnlyTrashOlderThanItsDays) {
  store.add_ocr("r1", "version one");
  MirrorStatus progress;
  ASSERT_TRUE(run(progress).ok());
  store.exec("UPDATE ocr_records SET result='version two' WHERE id='r1'");
  ASSERT_TRUE(run(progress).ok());
  // Date the one receipt back to the epoch.
  std::size_t receipts = 0;
  for (const auto& item : fs::directory_iterator(state() / "trash")) {
    auto receipt = load_mirror_receipt(item.path());
    ASSERT_TRUE(receipt.ok() && receipt->has_value());
    Receipt old = **receipt;
    old.created = 1;
    write_test_file(item.path(), receipt_text(old));
    ++receipts;
  }
  ASSERT_EQ(receipts, 1u);

  // The same pass trashes "version two" now: kept, while the old one goes.
  store.exec("UPDATE ocr_records SET result='version three' WHERE id='r1'");
  config.trash_retention_days = 1;
  auto outcome = run(progress);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  std::string trashed;
  for (const auto& item : fs::recursive_directory_iterator(output() / ".trash"))
    if (item.is_regular_file()) trashed += ::tova::markdown_mirror::mirror_testing::read_test_file(item.path());
  EXPECT_EQ(trashed.find("version one"), std::string::npos);
  EXPECT_NE(trashed.find("version two"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(state() / "trash"), fs::directory_iterator()), 1);
}

TEST_F(MirrorPassTest, StopRequestLeavesThePassNotCompleted) {
  store.add_ocr("r1", "t");
  runtime.stop_request() = true;
  MirrorStatus progress;
  auto outcome = run(progress);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(outcome->completed);
  EXPECT_EQ(progress.written, 0u);
  EXPECT_EQ(cache.verified_at, 0);  // not a completed verification
}

// The person deletes the mirror's folder while a pass writes into it, whole or cut short (rm
// leaves what the pass wrote meanwhile, without the marker): the pass must not go on writing into
// a folder without its marker (every later pass would refuse it as someone else's), it counts what
// it did not write, and the next pass claims the folder again and writes everything. A file that
// is not the mirror's keeps the folder refused.
TEST_F(MirrorPassTest, FolderDeletedDuringAPassIsClaimedAgainByTheNext) {
  constexpr int kRecords = 150;
  enum class Deletion { Whole, CutShort, CutShortThenForeignFile };
  for (const Deletion deletion : {Deletion::Whole, Deletion::CutShort, Deletion::CutShortThenForeignFile}) {
    SCOPED_TRACE(static_cast<int>(deletion));
    mirror_testing::MirrorPassScene scene("0123456789abcdef0123456789abcd0" + std::to_string(static_cast<int>(deletion)));
    for (int i = 0; i < kRecords; ++i) scene.store.add_paste("p" + std::to_string(1000 + i), "text " + std::to_string(i));
    const auto pass = [&](MirrorStatus& progress) {
      progress = MirrorStatus{};
      return run_mirror_pass(scene.store.storage(), scene.data(), scene.config, scene.runtime, progress, scene.cache,
                             "en", "", false);
    };
    const fs::path folder = scene.output();
    MirrorStatus progress;
    {
      int published = 0;
      ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
        if (step != FileStep::Publish || path.extension() != ".md" || ++published != 50) return ok_status();
        if (deletion == Deletion::Whole) {
          fs::remove_all(folder);
        } else {
          // rm got as far as the marker and every other file.
          fs::remove(folder / kMarkerFileName);
          bool drop = true;
          for (const auto& item : fs::recursive_directory_iterator(folder))
            if (item.is_regular_file() && (drop = !drop)) fs::remove(item.path());
        }
        return ok_status();
      });
      auto outcome = pass(progress);
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_FALSE(outcome->clean);
      // The file being published when the folder went may still land (rm had passed its folder).
      EXPECT_GE(progress.written, 49u);
      EXPECT_LE(progress.written, 50u);
      EXPECT_EQ(progress.written + progress.failures, static_cast<std::uint64_t>(kRecords));
    }
    // Nothing made or filled the folder again without its marker.
    if (fs::exists(folder)) {
      EXPECT_FALSE(fs::exists(folder / kMarkerFileName));
      EXPECT_LE(markdown_files_under(folder, ".trash"), 25u);
    }

    if (deletion == Deletion::CutShortThenForeignFile) {
      write_test_file(folder / "mine.md", "the person's own note");
      auto refused = pass(progress);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), kMirrorForeignDirectory);
      EXPECT_FALSE(fs::exists(folder / kMarkerFileName));
      EXPECT_EQ(mirror_testing::read_test_file(folder / "mine.md"), "the person's own note");
      continue;
    }
    auto next = pass(progress);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(next->completed);
    EXPECT_EQ(progress.failures, 0u);
    EXPECT_TRUE(fs::exists(folder / kMarkerFileName));
    EXPECT_EQ(markdown_files_under(folder, ".trash"), static_cast<std::size_t>(kRecords));
    auto again = pass(progress);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(progress.written, 0u);
    EXPECT_EQ(markdown_files_under(folder, ".trash"), static_cast<std::size_t>(kRecords));
  }
}

// What a pass leaves: every file of the output folder but the trash (path -> bytes), the trashed
// versions' bytes (their slots are random), and every entry of the state folder (its projection
// only as set or not: the fingerprint takes in the configuration, whose folder differs per scene).
struct MirrorOnDisk {
  std::map<std::string, std::string> output;
  std::multiset<std::string> trashed;
  std::map<std::string, Entry> entries;
  bool operator==(const MirrorOnDisk&) const = default;
};

MirrorOnDisk mirror_on_disk(const fs::path& output, const fs::path& state) {
  MirrorOnDisk disk;
  for (const auto& item : fs::recursive_directory_iterator(output)) {
    if (!item.is_regular_file() || item.path().filename() == kMarkerFileName) continue;
    const std::string relative = fs::relative(item.path(), output).generic_string();
    if (relative.starts_with(".trash/"))
      disk.trashed.insert(mirror_testing::read_test_file(item.path()));
    else
      disk.output[relative] = mirror_testing::read_test_file(item.path());
  }
  for (const auto& item : fs::directory_iterator(state)) {
    if (!item.is_regular_file() || item.path().extension() != ".json") continue;
    auto entry = load_mirror_entry(item.path());
    if (!entry.ok() || !entry->has_value()) {
      ADD_FAILURE() << item.path() << " does not read as an entry";
      continue;
    }
    if ((*entry)->projection) (*entry)->projection = "set";
    disk.entries[item.path().filename().string()] = std::move(**entry);
  }
  return disk;
}

// A background pass confirms unchanged records from the state walk's page read and the seen cache
// without a read or a look of their own; whatever changed since the last pass, it must leave the
// mirror and report exactly what a full verification (no shortcut at all) does.
TEST(MirrorPassShortcuts, BackgroundPassLeavesWhatAFullVerificationLeaves) {
  enum class Change { Nothing, TextEdited, RecordDeleted, TagRenamed, OutputEdited, OutputDeleted, MadePrivate };
  const Change changes[] = {Change::Nothing,      Change::TextEdited,    Change::RecordDeleted, Change::TagRenamed,
                            Change::OutputEdited, Change::OutputDeleted, Change::MadePrivate};
  int scene_number = 0;
  for (const Change change : changes) {
    SCOPED_TRACE(static_cast<int>(change));
    ++scene_number;
    MirrorOnDisk disks[2];
    MirrorStatus outcomes[2];
    for (const bool full : {false, true}) {
      // One identity for both scenes of a change: it enters every fingerprint the entries keep.
      char id[33];
      std::snprintf(id, sizeof id, "%032x", scene_number);
      mirror_testing::MirrorPassScene scene(id);
      scene.config.include_notes = true;
      auto& store = scene.store;
      std::int64_t ocr_pk = 0;
      for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        store.add_paste("p" + n, "paste text " + n);
        ocr_pk = store.add_ocr("o" + n, "ocr text " + n);
      }
      store.exec("INSERT INTO tags(id, name, name_key) VALUES ('t1', 'first name', 'first name')");
      store.exec("INSERT INTO ocr_record_tags(record_pk, tag_pk) VALUES (?1, (SELECT tag_pk FROM tags WHERE id='t1'))",
                 {ocr_pk});
      const auto pass = [&](bool verify, MirrorStatus& progress) {
        progress = MirrorStatus{};
        return run_mirror_pass(store.storage(), scene.data(), scene.config, scene.runtime, progress, scene.cache, "en",
                               "", verify);
      };
      MirrorStatus first;
      ASSERT_TRUE(pass(false, first).ok());
      ASSERT_EQ(first.written, 12u);
      const auto md_of = [&](RecordKind kind, const std::string& record) {
        auto entry = load_mirror_entry(scene.state() / (mirror_item_key(kind, record) + ".json"));
        return scene.output() / first_markdown_path(**entry).value();
      };
      switch (change) {
        case Change::Nothing:
          break;
        case Change::TextEdited:
          store.exec("UPDATE paste_items SET text_content='paste text changed' WHERE id='p2'");
          break;
        case Change::RecordDeleted:
          store.exec("DELETE FROM ocr_records WHERE id='o1'");
          break;
        case Change::TagRenamed:
          store.exec("UPDATE tags SET name='second name', name_key='second name' WHERE id='t1'");
          break;
        case Change::OutputEdited:
          mirror_testing::write_test_file(md_of(RecordKind::Paste, "p3"), "the person's own words");
          break;
        case Change::OutputDeleted:
          fs::remove(md_of(RecordKind::Ocr, "o4"));
          break;
        case Change::MadePrivate:
          store.link_private("ocr_record_tags", "record_pk", ocr_pk);
          break;
      }
      auto outcome = pass(full, outcomes[full]);
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_TRUE(outcome->completed);
      disks[full] = mirror_on_disk(scene.output(), scene.state());
    }
    const MirrorStatus& background = outcomes[0];
    const MirrorStatus& verified = outcomes[1];
    EXPECT_EQ(background.scanned, verified.scanned);
    EXPECT_EQ(background.written, verified.written);
    EXPECT_EQ(background.retired, verified.retired);
    EXPECT_EQ(background.conflicts, verified.conflicts);
    EXPECT_EQ(background.failures, verified.failures);
    EXPECT_EQ(disks[0].output, disks[1].output);
    EXPECT_EQ(disks[0].trashed, disks[1].trashed);
    EXPECT_EQ(disks[0].entries, disks[1].entries);
    // The background pass looked at only what changed.
    EXPECT_LE(background.verified, 1u);
  }
}

// Once a pass has read an entry file whose last change lay well behind it, later passes take the
// entry as read while the file keeps its identity. Any change to the file since must still be
// seen, also one that keeps its size and puts its modification time back (only the kernel's change
// time then tells), and one that puts an older copy back in its place; and an entry taken as read
// still has its record, output file and stamps checked.
TEST(MirrorPassShortcuts, AnEntryFileChangedSinceItWasTakenAsReadIsReadAgain) {
  enum class Change {
    Nothing, ProjectionEdited, FileNameEdited, Malformed, IdEdited, PendingAdded, OlderCopy, Folder,
    RecordEdited, OutputEdited, OutputDeleted
  };
  struct Case {
    Change change;
    std::optional<std::string> error;  // the pass's error; none: it completes
    std::uint64_t verified = 0;        // records looked at in full
    std::uint64_t conflicts = 0;
    std::uint64_t written = 0;
  };
  const Case cases[] = {
      {Change::Nothing, std::nullopt, 0, 0},
      {Change::ProjectionEdited, std::nullopt, 1, 0},
      {Change::FileNameEdited, std::nullopt, 1, 0, 1},
      {Change::Malformed, std::string(kMirrorInvalidState)},
      {Change::IdEdited, std::string(kMirrorInvalidState)},
      {Change::PendingAdded, std::nullopt, 0, 0},
      {Change::OlderCopy, std::nullopt, 1, 1},
      {Change::Folder, std::string(kMirrorUnsafePath)},
      {Change::RecordEdited, std::nullopt, 1, 0, 1},
      {Change::OutputEdited, std::nullopt, 1, 1, 0},
      {Change::OutputDeleted, std::nullopt, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    mirror_testing::MirrorPassScene scene("00000000000000000000000000000abc");
    for (int i = 0; i < 4; ++i) scene.store.add_paste("p" + std::to_string(i), "paste text " + std::to_string(i));
    const auto pass = [&](MirrorStatus& progress) {
      progress = MirrorStatus{};
      return run_mirror_pass(scene.store.storage(), scene.data(), scene.config, scene.runtime, progress, scene.cache,
                             "en", "", false);
    };
    const fs::path entry_file = scene.state() / (mirror_item_key(RecordKind::Paste, "p2") + ".json");
    MirrorStatus progress;
    ASSERT_TRUE(pass(progress).ok());
    ASSERT_EQ(progress.written, 4u);
    const std::string first_text = mirror_testing::read_test_file(entry_file);
    // An older copy: the entry as it was before the record's text changed.
    if (c.change == Change::OlderCopy) {
      scene.store.exec("UPDATE paste_items SET text_content='paste text two' WHERE id='p2'");
      ASSERT_TRUE(pass(progress).ok());
      ASSERT_EQ(progress.written, 1u);
    }
    // Read again once every entry's last change is more than a second old: remembered from here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(pass(progress).ok());
    ASSERT_EQ(progress.verified, 0u);
    ASSERT_TRUE(pass(progress).ok());  // taken as read
    ASSERT_EQ(progress.scanned, 4u);
    ASSERT_EQ(progress.verified, 0u);

    const std::string text = mirror_testing::read_test_file(entry_file);
    const auto edit_in_place = [&](std::string edited) {
      ASSERT_EQ(edited.size(), text.size());
      ASSERT_NE(edited, text);
      const auto mtime = fs::last_write_time(entry_file);
      std::ofstream(entry_file, std::ios::binary | std::ios::trunc) << edited;
      fs::last_write_time(entry_file, mtime);  // only the change time tells
    };
    const auto replaced = [&](std::string_view from, std::string_view to) {
      std::string edited = text;
      const auto at = edited.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) edited.replace(at, from.size(), to);
      return edited;
    };
    const Entry before = **load_mirror_entry(entry_file);
    switch (c.change) {
      case Change::Nothing:
        break;
      case Change::ProjectionEdited: {
        std::string projection = *before.projection;
        projection[0] = projection[0] == '0' ? '1' : '0';
        edit_in_place(replaced(*before.projection, projection));
        break;
      }
      case Change::FileNameEdited: {
        const std::string name = before.files.begin()->first;
        edit_in_place(replaced(name.substr(name.size() - 6), "x" + name.substr(name.size() - 5)));
        break;
      }
      case Change::Malformed:
        edit_in_place(replaced("\"kind\"", "\"kinD\""));
        break;
      case Change::IdEdited:
        edit_in_place(replaced("\"p2\"", "\"p3\""));
        break;
      case Change::PendingAdded: {
        Entry pending = before;
        pending.pending = Pending{before.files.begin()->first, before.files.begin()->second, std::nullopt, std::nullopt};
        mirror_testing::write_test_file(entry_file, entry_text(pending));
        break;
      }
      case Change::OlderCopy: {
        const auto mtime = fs::last_write_time(entry_file);
        const fs::path copy = scene.state() / "older-copy";
        mirror_testing::write_test_file(copy, first_text);
        fs::last_write_time(copy, mtime);
        fs::rename(copy, entry_file);
        break;
      }
      case Change::Folder:
        fs::remove(entry_file);
        fs::create_directory(entry_file);
        break;
      case Change::RecordEdited:
        scene.store.exec("UPDATE paste_items SET text_content='paste text changed' WHERE id='p2'");
        break;
      case Change::OutputEdited:
        mirror_testing::write_test_file(scene.output() / before.files.begin()->first, "the person's own words");
        break;
      case Change::OutputDeleted:
        fs::remove(scene.output() / before.files.begin()->first);
        break;
    }
    std::optional<Entry> changed;
    if (!c.error) changed = **load_mirror_entry(entry_file);
    auto outcome = pass(progress);
    if (c.error) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(outcome->completed);
    EXPECT_EQ(progress.scanned, 4u);
    EXPECT_EQ(progress.verified, c.verified);
    EXPECT_EQ(progress.conflicts, c.conflicts);
    EXPECT_EQ(progress.written, c.written);
    if (c.change == Change::RecordEdited) {
      EXPECT_NE(mirror_testing::read_test_file(scene.output() / before.files.begin()->first).find("paste text changed"),
                std::string::npos);
      EXPECT_NE((**load_mirror_entry(entry_file)).projection, before.projection);
    } else if (c.conflicts == 0) {
      // The entry as changed was taken up: its files kept, its operation settled, the record's
      // rendering recorded again.
      const Entry after = **load_mirror_entry(entry_file);
      EXPECT_EQ(after.projection, before.projection);
      EXPECT_EQ(after.files, changed->files);
      EXPECT_FALSE(after.pending);
    }
  }
}

// A killed writer leaves its temporary file (a whole record's text) in the output or the state
// folder: the next pass removes it, and never a live writer's, a link, or a file of another form.
TEST_F(MirrorPassTest, PassSweepsTemporaryFilesOfKilledWriters) {
  store.add_paste("p1", "text");
  MirrorStatus progress;
  ASSERT_TRUE(run(progress).ok());
  const fs::path records_folder = output() / "notes";
  ASSERT_TRUE(fs::is_directory(records_folder));
  const auto put = [](const fs::path& path, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    write_test_file(path, "---\ntitle: \"a private text\"\n---\n");
    fs::permissions(path, perms);
    return path;
  };
  const fs::path left[] = {put(output() / ".tmpAb12Cd"), put(records_folder / ".tmpZZZZZ9"),
                           put(state() / ".tmp000000"), put(state() / "cache" / ".tmpq1w2e3")};
  const fs::path kept[] = {put(output() / ".tmpAb12C"), put(output() / ".tmpAb12Cd1"), put(output() / ".tmpAb-2Cd"),
                           put(output() / "tmpAb12Cde"),
                           put(records_folder / ".tmpGroupR", fs::perms::owner_all | fs::perms::group_read)};
  fs::create_symlink(output() / ".tmpAb12C", output() / ".tmpLinkLk");
  auto live = create_temp_file(records_folder);
  ASSERT_TRUE(live.ok()) << live.error();

  ASSERT_TRUE(run(progress).ok());
  for (const auto& path : left) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(output() / ".tmpLinkLk"));
  EXPECT_TRUE(fs::exists(live->path()));
}

}  // namespace
}  // namespace tova::markdown_mirror
