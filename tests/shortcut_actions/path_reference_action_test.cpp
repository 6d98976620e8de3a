// The path-reference shortcut in process: files listed on the clipboard twin become references in a
// scratch store, with and without backups, and the command as the front end calls it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "clipboard_collection/saving/duplicate_keys.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "shortcut_actions/action_fixture.h"
#include "shortcut_actions/commands.h"
#include "shortcut_actions/path_reference_action.h"
#include "storage/assets_fs.h"
#include "support/dispatch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::ShortcutActionTest;

// Runs the path-reference action on files that exist on disk and checks what it returns, stores,
// copies and announces. Files on the clipboard twin are resolved, become rows in path_references
// and, with backups on, are copied below assets/path; the clipboard change is then remembered, so
// that a repeated press gets the same records. The direct tests call the action on state_, while
// PathReferenceCommandTest sends it through the dispatcher as JSON. Runs that fail are checked for
// leftovers such as rows, copies or a remembered change.
class PathReferenceActionTest : public ShortcutActionTest {
 protected:
  // Without a context there is no press to copy a selection for, so the action works on the
  // clipboard as the test left it.
  Result<PathReferenceShortcutResult, std::string> run(const std::optional<ShortcutContext>& context = std::nullopt) {
    return run_path_reference_shortcut(*state_, context, nullptr);
  }
  // On an error the test is marked failed but goes on with a default result, so a caller that
  // indexes into the lists should assert their size first.
  PathReferenceShortcutResult ok(const std::optional<ShortcutContext>& context = std::nullopt) {
    auto r = run(context);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : PathReferenceShortcutResult{};
  }
  static std::string text(const PathReferenceShortcutResult& r) { return json::to_compact(json::encode(r)); }
  // Pins fresh settings, so anything else the test had pinned returns to its default.
  void backups_on(std::uint32_t max_mb = 10) {
    AppSettings s;
    s.path_ref_also_backup = true;
    s.path_ref_max_backup_mb = max_mb;
    pin(s);
  }
  // Built from kNow with the same local-time formatter as the file names, so the expected folder
  // holds in whatever time zone the test runs.
  std::string month_folder() const {
    return (data_dir() / "assets" / "path" / assets_fs::format_local_time(kNow, "%Y") /
            assets_fs::format_local_time(kNow, "%m"))
        .string();
  }
  std::string time_part() const { return assets_fs::format_local_time(kNow, "%Y%m%d_%H%M%S"); }
};

// Reuse is checked along both of its routes: by the clipboard change itself, and by the files when
// the change is a new one.
TEST_F(PathReferenceActionTest, FilesBecomeReferencesOnceAndTheSameChangeGivesThemAgain) {
  const auto a = user_file("a.txt", "alpha");
  const auto b = user_file("b.txt", "beta");
  fs::create_symlink(b, a.parent_path() / "link-to-b");
  // Four entries, two files: the second a repeats the first, and the link resolves to b. The
  // result keeps the order of first appearance, so a is record 0 and b is record 1.
  copy_files({a, b, a, a.parent_path() / "link-to-b"});

  const auto first = ok();
  ASSERT_EQ(first.record_ids.size(), 2u);
  // The last part of an id is the file's position in the batch, which keeps ids made in the same
  // press apart.
  const std::regex id_form("path-[0-9]+-([01])");
  std::smatch m0, m1;
  ASSERT_TRUE(std::regex_match(first.record_ids[0], m0, id_form)) << first.record_ids[0];
  ASSERT_TRUE(std::regex_match(first.record_ids[1], m1, id_form)) << first.record_ids[1];
  EXPECT_EQ(m0[1], "0");
  EXPECT_EQ(m1[1], "1");
  // The expected text is parsed and written again, so both sides have passed through the same JSON
  // writer. The field order is part of the comparison.
  EXPECT_EQ(text(first), json::to_compact(*json::parse(
                             R"({"kind":"path","paths":[")" + a.string() + R"(",")" + b.string() +
                             R"("],"count":2,"has_backup":false,"reused":false,"record_ids":[")" +
                             first.record_ids[0] + R"(",")" + first.record_ids[1] + R"("]})")));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references"), 2);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references WHERE json_extract(unknown_json,'$.lastImportedAtMs') "
                       "IS NOT NULL AND created_at_ms = " + std::to_string(kNow)),
            2);
  // One event for the whole press, not one for each file.
  EXPECT_EQ(events_named("workspace-content-added"),
            (std::vector<std::pair<std::string, std::string>>{
                {"workspace-content-added", R"({"workspace":"path","source":"manual"})"}}));

  // A second press on the same clipboard change: the same references, nothing new.
  const auto again = ok();
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.record_ids, first.record_ids);
  EXPECT_EQ(again.paths, first.paths);

  // The same files copied again later (a new change): found by their files.
  copy_files({b, a});
  const auto later = ok();
  EXPECT_TRUE(later.reused);
  EXPECT_EQ(later.record_ids, (std::vector<std::string>{first.record_ids[1], first.record_ids[0]}));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references"), 2);
  // Three presses, three events: a press that only reuses references announces itself too.
  EXPECT_EQ(events_named("workspace-content-added").size(), 3u);
}

// Text without files is a success with kind "empty", not an error, and it must leave no trace: no
// event and no remembered change.
TEST_F(PathReferenceActionTest, NoFilesGiveTheEmptyResult) {
  copy_text("just words");
  EXPECT_EQ(text(ok()), R"({"kind":"empty","paths":[],"count":0,"has_backup":false,"reused":false,"record_ids":[]})");
  EXPECT_TRUE(events_named("workspace-content-added").empty());
  // The remembered changes may be read only under this lock. It is taken after the action has
  // returned, since the shortcut preamble holds the same lock and it is not recursive.
  std::lock_guard lock(content_save_lock());
  EXPECT_FALSE(find_pending_recording_input(pending_input_key(*storage_), static_cast<std::uint64_t>(sequence())));
}

// One unresolvable file fails the whole batch: here.txt exists, yet it gets no row either.
TEST_F(PathReferenceActionTest, AFileThatCannotBeResolvedWritesNothing) {
  copy_files({user_file("here.txt", "x"), dir_.path() / "files" / "gone.txt"});
  EXPECT_EQ(run().error(), "No such file or directory (os error 2)");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references"), 0);
}

TEST_F(PathReferenceActionTest, BackupsOfNewFilesAndOfReusedReferences) {
  const auto a = user_file("a report.txt", "alpha bytes");
  copy_files({a});
  const auto plain = ok();  // referenced before backups were switched on
  // From here on a has a row without a backup, and the next press has to add one to that row
  // instead of making a second row.
  backups_on();
  const auto c = user_file("c:odd?.txt", "gamma bytes");
  copy_files({a, c});
  const auto backed = ok();
  EXPECT_TRUE(backed.has_backup);
  // One new file in the batch is enough to make reused false, although a's record is an old one.
  EXPECT_FALSE(backed.reused);
  ASSERT_EQ(backed.paths.size(), 2u);
  // Same id as before the backup, so records that refer to it stay valid; paths[0], however, now
  // gives the backup copy instead of the original.
  EXPECT_EQ(backed.record_ids[0], plain.record_ids[0]);
  // The reused reference got its backup; the new one is named by the time and its cleaned name.
  EXPECT_EQ(fs::path(backed.paths[1]), fs::path(month_folder()) / ("file_" + time_part() + "_codd.txt"));
  EXPECT_EQ(testing::read_file(backed.paths[1]), "gamma bytes");
  EXPECT_EQ(testing::read_file(backed.paths[0]), "alpha bytes");
  EXPECT_EQ(fs::path(backed.paths[0]).parent_path(), fs::path(month_folder()));
  // Both rows point at a backup file: the new one and the one that was filled in later.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references WHERE backup_asset_file_pk IS NOT NULL"), 2);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM assets a JOIN asset_files f ON f.asset_pk = a.asset_pk WHERE a.kind='path_reference_backup'"), 2);
  EXPECT_EQ(files_under("path").size(), 2u);  // no temporary file left

  // Pressed again on that change: the references as recorded, with their backups.
  const auto again = ok();
  EXPECT_TRUE(again.reused);
  EXPECT_TRUE(again.has_backup);
  EXPECT_EQ(again.paths, backed.paths);
  EXPECT_EQ(files_under("path").size(), 2u);
}

TEST_F(PathReferenceActionTest, FilesOverTheBackupLimit) {
  backups_on(1);
  // The limit of 1 MB is 1,048,576 bytes and is inclusive: exact.bin has just that many and
  // passes, over.bin has one more and is refused.
  const auto exact = user_file("exact.bin", std::string(1'048'576, 'e'));
  const auto over = user_file("over.bin", std::string(1'048'577, 'o'));
  copy_files({exact, over});
  // One file over the limit refuses the batch, so exact.bin gets neither a row nor a copy,
  // although it would fit alone.
  EXPECT_EQ(run().error(), "__OVER_SIZE__");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references"), 0);
  EXPECT_TRUE(files_under("path").empty());

  copy_files({exact});
  EXPECT_TRUE(ok().has_backup);

  // A reference made without backups, over the limit once they are on.
  pin(AppSettings{});
  // With backups off the size does not matter, so over.bin gets its reference. The later press
  // reuses that row and must still apply the limit before copying.
  copy_files({over});
  ASSERT_TRUE(run());
  backups_on(1);
  copy_files({over});
  EXPECT_EQ(run().error(), "__OVER_SIZE__");
  // The one file is the backup of exact.bin; the refused press added none.
  EXPECT_EQ(files_under("path").size(), 1u);
}

// Names are made from the time and the file name, and the clock stands still, so both sources want
// file_<time>_same.txt, which is already taken. The copies step on to _1 and _2 in the order
// given.
TEST_F(PathReferenceActionTest, BackupNamesNeverReplaceAFile) {
  const auto one = user_file("x/same.txt", "one");
  const auto two = user_file("y/same.txt", "two");
  const fs::path folder = month_folder();
  fs::create_directories(folder);
  // Content that differs from both sources, so an overwrite would show in the last check.
  testing::write_file(folder / ("file_" + time_part() + "_same.txt"), "someone else's");

  auto made = backup_new_path_files({one, two}, data_dir(), 1024);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (std::vector<fs::path>{folder / ("file_" + time_part() + "_1_same.txt"),
                                          folder / ("file_" + time_part() + "_2_same.txt")}));
  EXPECT_EQ(testing::read_file((*made)[0]), "one");
  EXPECT_EQ(testing::read_file((*made)[1]), "two");
  EXPECT_EQ(testing::read_file(folder / ("file_" + time_part() + "_same.txt")), "someone else's");
}

// Backups of a batch are all or nothing: good.txt is copied first, and its copy must be gone once
// a later file fails.
TEST_F(PathReferenceActionTest, FailedBackupsLeaveNothingBehind) {
  const auto good = user_file("good.txt", "good");
  const auto fifo = dir_.path() / "files" / "pipe";
  // Opening a pipe for a blocking read waits until a writer comes, and there is none here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pipe is never opened for a blocking read; the good copy made before it goes too.
  auto made = backup_new_path_files({good, fifo}, data_dir(), 1024);
  ASSERT_FALSE(made);
  // rfind with position 0 matches at the start only, so this checks the prefix. The reason after
  // it is left open.
  EXPECT_EQ(made.error().rfind("Failed to copy " + fifo.string() + ": ", 0), 0u) << made.error();
  EXPECT_TRUE(files_under("path").empty());

  const auto missing = dir_.path() / "files" / "missing.txt";
  EXPECT_EQ(backup_new_path_files({good, missing}, data_dir(), 1024).error(),
            "Failed to stat " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(files_under("path").empty());
}

// The copies are on disk before the rows are inserted, so a failing insert has to take back files
// as well as rows.
TEST_F(PathReferenceActionTest, ARefusedInsertRemovesTheBackupsItMade) {
  backups_on();
  {
    // A TEMP trigger exists only on the connection that made it, so this works because the action
    // inserts through the same writer connection. The scope gives that connection back before the
    // action needs it.
    auto conn = lock_writer_connection(*storage_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("CREATE TEMP TRIGGER refuse_refs BEFORE INSERT ON path_references "
                                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                                 {}));
  }
  copy_files({user_file("a.txt", "alpha"), user_file("b.txt", "beta")});
  const auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("refused by the test"), std::string::npos) << failed.error();
  EXPECT_TRUE(files_under("path").empty());
  // The rows for the backup files are gone together with the files, so no row names a file that
  // does not exist.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM asset_files"), 0);
  std::lock_guard lock(content_save_lock());
  // A failed press must not be remembered, or the next press on this change would be answered with
  // records that were never stored.
  EXPECT_FALSE(find_pending_recording_input(pending_input_key(*storage_), static_cast<std::uint64_t>(sequence())));
}

TEST_F(PathReferenceActionTest, OnlyReferencesAreReusedForTheChange) {
  // The change was kept as a text item (another action's record) under the files' hash.
  const auto a = user_file("a.txt", "alpha");
  copy_files({a});
  auto stored = store_text_as_managed_asset(*storage_, "kept text", json::Object{}, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
  {
    std::lock_guard lock(content_save_lock());
    // Sequence and hash both match what the action will look up, so the kind of the records is the
    // one thing that can stop the reuse.
    queue_shortcut_recording_input(*storage_, sequence(), files_dedup_key({a.string()}),
                                   CollectedRecords{CollectedRecordKind::TextPaste, {stored->item_id}, {stored->path}});
  }
  // A new reference to the file is made; the path of the text item must not come back as a path
  // reference.
  const auto result = ok();
  EXPECT_FALSE(result.reused);
  EXPECT_EQ(result.paths, (std::vector<std::string>{a.string()}));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references"), 1);
}

// Holding the selection lock plays an action that is still running. The unchanged read count shows
// that the second one is turned away before it looks at the clipboard.
TEST_F(PathReferenceActionTest, ASecondActionWhileOneRunsIsBusy) {
  copy_files({user_file("a.txt", "alpha")});
  const auto reads = clipboard_->content_reads();
  auto running = try_lock_selection();
  ASSERT_TRUE(running);
  EXPECT_EQ(run().error(), "__SELECTION_BUSY__");
  EXPECT_EQ(clipboard_->content_reads(), reads);
  running->release();
  EXPECT_TRUE(run());
}

// The same action behind the dispatcher, which finds the store through states_ and runs the
// command on a runtime. This covers the decoding of the argument and the reply as JSON.
class PathReferenceCommandTest : public PathReferenceActionTest {
 protected:
  void SetUp() override {
    // The base comes first because it makes the state_ that is registered next. The commands have
    // to be registered before the dispatcher receives them.
    PathReferenceActionTest::SetUp();
    states_.manage<StorageState>(state_);
    register_shortcut_action_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    // The runtime stops before the dispatcher goes, because the dispatcher holds a reference to it
    // and running commands use both. The base, with the store and the twins, is taken down last.
    runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    PathReferenceActionTest::TearDown();
  }
  // Waits for the answer, so the effects of the command can be checked as soon as this returns.
  // The arguments must be valid JSON.
  CommandResult call(const std::string& args) {
    return testing::call_and_wait(*dispatcher_, "handle_path_reference_shortcut", json::parse(args).value());
  }

  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(PathReferenceCommandTest, BadPressesAreRefusedBeforeTheAction) {
  copy_files({user_file("a.txt", "alpha")});
  const auto reads = clipboard_->content_reads();
  // In turn: a negative target, a fraction, a missing field, a repeated field, three items where a
  // pair is due, and a string. Each error must name the argument.
  for (const char* args : {R"({"shortcutContext":{"target":-1,"capturedAt":1}})",
                           R"({"shortcutContext":{"target":1.5,"capturedAt":1}})",
                           R"({"shortcutContext":{"target":1}})",
                           R"({"shortcutContext":{"target":1,"capturedAt":2,"capturedAt":3}})",
                           R"({"shortcutContext":[1,2,3]})", R"({"shortcutContext":"x"})"}) {
    auto r = call(args);
    ASSERT_FALSE(r) << args;
    EXPECT_NE(r.error().text().find("shortcutContext"), std::string::npos) << r.error().text();
  }
  // The refusals come from decoding the argument, so the clipboard was not read once, although it
  // holds a file the action could have used.
  EXPECT_EQ(clipboard_->content_reads(), reads);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references"), 0);
}

TEST_F(PathReferenceCommandTest, ThePressCopiesTheSelectedFilesFirst) {
  // The application in front copies the files selected in it when the keystroke arrives.
  const auto a = user_file("picked.txt", "picked");
  // The clipboard is empty of files until the keystroke, so the path in the reply proves that the
  // copy came before the read.
  copier_->on_keystroke([this, a] { copy_files({a}); });
  // The context goes in as a pair, target first. A press 150 ms old is well within the 2000 ms a
  // press stays valid.
  auto r = call(R"({"shortcutContext":[)" + std::to_string(kTarget) + "," + std::to_string(kNow - 150) + "]}");
  ASSERT_TRUE(r) << r.error().text();
  const json::Value& reply = *r;
  EXPECT_EQ(json::to_compact(*reply.get("paths")), "[\"" + a.string() + "\"]");
  EXPECT_FALSE(reply.get("reused")->as_bool());
  EXPECT_EQ(copier_->keystrokes(), 1);

  // Without the argument nothing is copied: the clipboard as it is.
  EXPECT_TRUE(call("{}"));
  EXPECT_EQ(copier_->keystrokes(), 1);
  // null counts as no argument, not as a malformed one, so the keystroke count stays at 1.
  auto empty = call(R"({"shortcutContext":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(copier_->keystrokes(), 1);
}

}  // namespace
}  // namespace tova
