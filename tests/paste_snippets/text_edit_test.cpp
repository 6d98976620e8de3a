// Editing text paste items as the editor does it, in process through the dispatcher over a scratch
// store: snapshots and their token, saves with and without versions, replays from the receipt,
// stale views, select and delete, the size limit, request ids spent on another item, the release
// of the replaced file and the removal of a new file after a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/local_change.h"
#include "core/json.h"
#include "paste_snippets/commands.h"
#include "paste_snippets/text_edit.h"
#include "records/command_fixture.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// Each test seeds items in a scratch store, sends snapshot and mutation commands, and checks the
// answers against SQL queries and the files on disk. The usual path is add_text_item, snapshot,
// then mutate with the token of the latest snapshot; its answer is the next snapshot, whose token
// the following call needs because an applied change makes the old one stale. Refusals are
// compared by exact text, many of them an error code behind the data format prefix added here. The
// version setting is pinned outside the fixture and cleared in TearDown. A last test repeats the
// flow through a bridge session and its messages.
std::string code(std::string_view c) { return "数据格式错误：" + std::string(c); }

// Bad JSON is recorded as a failure and becomes a default value. The message shows only the first
// 200 bytes, as snapshots here can carry a text of the full size limit.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text.substr(0, 200);
  return v ? std::move(v).value() : json::Value();
}

// A member that is absent, null or not a string gives "<absent>", so it cannot be mistaken for an
// empty string.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string("<absent>");
}

// The three action builders return complete JSON objects that mutation_args splices in unquoted.
// Ids and texts go through json::quoted, so quotes and line feeds in them cannot break the
// document.
std::string save_action(const std::string& text) { return R"({"kind":"save","text":)" + json::quoted(text) + "}"; }
std::string select_action(const std::string& id) { return R"({"kind":"select","version_id":)" + json::quoted(id) + "}"; }
std::string delete_action(const std::string& id) { return R"({"kind":"delete","version_id":)" + json::quoted(id) + "}"; }

// The version ids of a snapshot, newest first, with their ordinals.
std::vector<std::string> versions(const json::Value& snap) {
  // Each entry joins id and ordinal, as in "paste-edit:req-1#2". The order of the answer is kept,
  // so comparing the whole list checks sorting and numbering as well.
  std::vector<std::string> out;
  for (const auto& v : snap.get("versions")->as_array())
    out.push_back(str(v, "id") + "#" + std::to_string(v.get("ordinal")->as_uint()));
  return out;
}

// The command table, state registry, runtime and dispatcher are members of RecordCommandTest; this
// class fills them with a real store and the text edit commands. googletest builds a new fixture
// object for each test, so items, receipts and generation start afresh.
class PasteTextEditTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    set_history(true);
    auto opened = open_storage(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    // The plain pointer has to be taken before the next line moves the owner into the
    // StorageState.
    storage_ = opened->get();
    state_ = std::make_shared<StorageState>(std::move(opened).value());
    states_.manage<StorageState>(state_);
    lan_ = std::make_shared<LocalChangeFlag>();
    // The flag is shared with the command states, so a test can see whether a command raised it.
    states_.manage<LocalChangeFlag>(lan_);
    register_paste_text_edit_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    // Built last, since it needs the runtime of the line above and the states and commands
    // registered before.
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    RecordCommandTest::TearDown();
    // The pinned settings do not belong to the fixture. Left in place, they would still apply to
    // later tests in the same process.
    PinnedSettingsWriteLock lock;
    lock.clear();
  }

  // Pins default settings with only this switch changed, replacing whatever was pinned before.
  // Tests also call it between two commands, and the next command already follows the new value.
  // The lock is released when the function returns.
  static void set_history(bool on) {
    AppSettings settings;
    settings.text_paste_save_versions = on;
    PinnedSettingsWriteLock lock;
    lock.pin(std::move(settings));
  }

  // A text item with its managed file, as the clipboard collector stores one.
  fs::path add_text_item(const std::string& id, const std::string& text, std::int64_t modified_at_ms = 5000) {
    // The file comes first, then its description, then one transaction that registers the file and
    // writes the row, because the row needs the key that registration hands out. Failures use
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    auto path = write_text_derived_file(dir_.path(), text);
    EXPECT_TRUE(path) << path.error().display();
    auto described = read_managed_asset(*storage_, *path, "paste_text");
    EXPECT_TRUE(described) << described.error().display();
    auto done = run_write_transaction(*storage_, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_TRY(auto registered, register_asset_occurrences(conn, described->asset));
      PasteItemWrite w;
      w.id = id;
      w.filename = path->filename().string();
      w.text_content = text;
      w.asset_file_pk = registered.asset_file_pks.at(0);
      w.byte_size = text.size();
      w.line_count = text_line_count(text);
      w.modified_at_ms = modified_at_ms;
      return upsert_paste_item(conn, w, json::Value(json::Object{}));
    });
    EXPECT_TRUE(done) << done.error().display();
    return *path;
  }

  // Reads through the store's writer connection. A failed query is recorded and gives -1, a value
  // no check here expects. SQL conditions such as IS NULL come back as 0 or 1.
  std::int64_t q(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto v = storage_->writer().conn.query_i64(sql, params);
    EXPECT_TRUE(v) << sql << ": " << v.error().display();
    return v ? *v : -1;
  }
  std::string qt(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto v = storage_->writer().conn.query_text(sql, params);
    EXPECT_TRUE(v) << sql << ": " << v.error().display();
    return v ? *v : std::string();
  }
  // ASSERT leaves only this helper: the test is marked as failed but runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(storage_->writer().conn.execute_batch(sql)); }

  json::Value snapshot(const std::string& id) {
    return parse(ok("get_paste_text_snapshot", R"({"recordId":)" + json::quoted(id) + "}"));
  }
  // Without an explicit revision the store's current generation is sent, so a request goes stale
  // by revision only where a test asks for it. The text ends in two braces, the mutation's and the
  // outer object's; the test of pending AI changes inserts a member between them.
  std::string mutation_args(const std::string& id, const std::string& token, const std::string& request_id,
                            const std::string& action, std::optional<std::uint64_t> revision = std::nullopt) {
    const std::uint64_t rev = revision.value_or(state_->generation().load());
    return R"({"mutation":{"recordId":)" + json::quoted(id) + R"(,"storageRevision":)" + std::to_string(rev) +
           R"(,"requestId":)" + json::quoted(request_id) + R"(,"action":)" + action + R"(,"token":)" +
           json::quoted(token) + "}}";
  }
  // An applied mutation answers with a complete new snapshot, so no second read is needed to get
  // the next token.
  json::Value mutate(const std::string& id, const std::string& token, const std::string& request_id,
                     const std::string& action) {
    return parse(ok("mutate_paste_text", mutation_args(id, token, request_id, action)));
  }
  std::string refused(const std::string& id, const std::string& token, const std::string& request_id,
                      const std::string& action) {
    return fails("mutate_paste_text", mutation_args(id, token, request_id, action));
  }

  // Counts files at any depth, to show that a refused or replayed request leaves no extra file.
  std::size_t paste_files() {
    std::size_t n = 0;
    const fs::path root = dir_.path() / "assets" / "paste";
    // The directory iterator throws on a path that does not exist, and there is none before the
    // first paste file.
    if (!fs::exists(root)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
  }
  // Follows the item's row to its asset and reads that file, so a match proves both the link and
  // the content. Managed paths are relative to the data folder.
  std::string file_text(const std::string& id) {
    return read_file(dir_.path() / qt("SELECT a.managed_path FROM paste_items p JOIN asset_files a "
                                      "ON a.asset_file_pk=p.asset_file_pk WHERE p.id=?1",
                                      {db::SqlValue(id)}));
  }

  ScratchDir dir_;
  // Not an owner: the store was handed to state_, which must outlive each use of this pointer.
  Storage* storage_ = nullptr;
  // Its generation is the storage revision that requests are checked against; raising it by hand
  // imitates a move of the data folder.
  std::shared_ptr<StorageState> state_;
  std::shared_ptr<LocalChangeFlag> lan_;
};

TEST_F(PasteTextEditTest, SnapshotTokenAndFingerprintAreTheDigestsOfTheirCompactJson) {
  // With versions off, the last element of the token's JSON is false.
  set_history(false);
  add_text_item("t1", "a\"b\n\u00e9");
  const std::int64_t pk = q("SELECT asset_file_pk FROM paste_items WHERE id='t1'");
  const json::Value snap = snapshot("t1");
  // Standard escaping: the quote and the line feed; other characters as they are.
  const std::string input = "[[" + std::to_string(pk) + R"(,"a\"b\n)" + "\u00e9" + R"(",0,null],"a\"b\n)" + "\u00e9" +
                            R"(",false])";
  // The digest covers asset key, stored text, edit revision, selected version, file text and the
  // version setting. With key 1 and no edit row yet the input is [[1,"…",0,null],"…",false]:
  // revision 0 and a null selection stand in for the row.
  EXPECT_EQ(str(snap, "token"), tova::sha256_hex_of(input));
  EXPECT_EQ(str(snap, "text"), "a\"b\n\u00e9");
  // The file's text differing from the stored one, and an edit row with a selection.
  exec("INSERT INTO paste_text_edits(item_pk,revision,selected_version_id) SELECT item_pk,5,'v\\1' FROM paste_items");
  // Only the file is overwritten, so stored text and file text now differ and must both appear in
  // the digest. The tab is escaped, the angle brackets are not, and the backslash in the selected
  // id is doubled.
  write_file(dir_.path() / qt("SELECT managed_path FROM asset_files WHERE asset_file_pk=?1", {db::SqlValue(pk)}),
             "\t<file>");
  EXPECT_EQ(str(snapshot("t1"), "token"),
            tova::sha256_hex_of("[[" + std::to_string(pk) + R"(,"a\"b\n)" + "\u00e9" +
                                     R"(",5,"v\\1"],"\t<file>",false])"));
  // These checks go back to the first snapshot, taken before the edit row was inserted and the
  // file rewritten.
  EXPECT_EQ(snap.get("storageRevision")->as_uint(), 0u);
  EXPECT_FALSE(snap.get("versionHistoryEnabled")->as_bool());
  EXPECT_TRUE(snap.get("versions")->as_array().empty());
  EXPECT_EQ(str(*snap.get("record"), "id"), "t1");
  // The key order of the answer.
  std::vector<std::string> keys;
  // The object is walked in its own order, so the comparison covers the sequence of keys and not
  // just their presence.
  for (const auto& m : snap.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"record", "text", "token", "storageRevision", "versionHistoryEnabled",
                                            "versions"}));

  PasteTextAction del{PasteTextAction::Delete{"v\"1"}};
  // The fingerprint depends on the action alone, with kind first; neither item nor token enters
  // it.
  EXPECT_EQ(paste_edit_request_fingerprint(del), tova::sha256_hex_of(R"({"kind":"delete","version_id":"v\"1"})"));
  PasteTextAction save{PasteTextAction::Save{"x"}};
  EXPECT_EQ(paste_edit_request_fingerprint(save), tova::sha256_hex_of(R"({"kind":"save","text":"x"})"));
}

TEST_F(PasteTextEditTest, FirstSaveWritesBaseAndEditVersionsAndTheNextOnlyOne) {
  add_text_item("t1", "old text", 4242);
  json::Value snap = snapshot("t1");
  // Kept to show later that the save moved the item to another file and queued this one.
  const std::int64_t old_pk = q("SELECT asset_file_pk FROM paste_items WHERE id='t1'");

  snap = mutate("t1", str(snap, "token"), "req-1", save_action("new\n\ntext"));
  EXPECT_EQ(str(snap, "text"), "new\n\ntext");
  // Both ids come from the request id: the replaced text becomes paste-base with ordinal 1, the
  // new one paste-edit with ordinal 2.
  EXPECT_EQ(versions(snap), (std::vector<std::string>{"paste-edit:req-1#2", "paste-base:req-1#1"}));
  EXPECT_EQ(str(*snap.get("record"), "selectedVersionId"), "paste-edit:req-1");
  EXPECT_TRUE(lan_->raised.load());
  // The base keeps the time the old text was written (the row's modification time).
  EXPECT_EQ(q("SELECT saved_at_ms FROM paste_text_versions WHERE id='paste-base:req-1'"), 4242);
  EXPECT_EQ(qt("SELECT text_content FROM paste_text_versions WHERE id='paste-base:req-1'"), "old text");
  // Row, new file, line count; the item keeps its place in the lists.
  EXPECT_EQ(qt("SELECT text_content FROM paste_items WHERE id='t1'"), "new\n\ntext");
  // An empty line counts: "new", "" and "text" make 3 lines, and 3 + 2 + 4 characters make 9
  // bytes.
  EXPECT_EQ(q("SELECT line_count FROM paste_items WHERE id='t1'"), 3);
  EXPECT_EQ(q("SELECT byte_size FROM paste_items WHERE id='t1'"), 9);
  EXPECT_EQ(q("SELECT modified_at_ms FROM paste_items WHERE id='t1'"), 4242);
  // A save writes a new file and never overwrites the old one, which is why the key changes and
  // the row's filename has to follow.
  EXPECT_NE(q("SELECT asset_file_pk FROM paste_items WHERE id='t1'"), old_pk);
  EXPECT_EQ(file_text("t1"), "new\n\ntext");
  EXPECT_EQ(qt("SELECT filename FROM paste_items WHERE id='t1'"),
            fs::path(qt("SELECT a.managed_path FROM paste_items p JOIN asset_files a ON a.asset_file_pk=p.asset_file_pk"))
                .filename()
                .string());
  // The replaced file is released in the same transaction.
  EXPECT_EQ(q("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk=?1", {db::SqlValue(old_pk)}), 1);

  // The selected version already holds the current text: one more version only.
  snap = mutate("t1", str(snap, "token"), "req-2", save_action("third"));
  EXPECT_EQ(versions(snap),
            (std::vector<std::string>{"paste-edit:req-2#3", "paste-edit:req-1#2", "paste-base:req-1#1"}));
  // One receipt per applied request, however many versions it wrote: two here against three
  // versions.
  EXPECT_EQ(q("SELECT count(*) FROM paste_text_edit_receipts"), 2);
}

TEST_F(PasteTextEditTest, SaveWithHistoryOffAddsNoVersionButStampsTheEdit) {
  set_history(false);
  add_text_item("t1", "one");
  json::Value snap = snapshot("t1");
  snap = mutate("t1", str(snap, "token"), "r1", save_action("two"));
  EXPECT_TRUE(snap.get("versions")->as_array().empty());
  EXPECT_FALSE(snap.get("versionHistoryEnabled")->as_bool());
  // Even with no version to point to, the save creates the edit row. The queries need no WHERE
  // because the store holds a single item.
  EXPECT_EQ(q("SELECT selected_version_id IS NULL FROM paste_text_edits"), 1);
  EXPECT_EQ(q("SELECT last_edited_at_ms IS NOT NULL FROM paste_text_edits"), 1);
  EXPECT_EQ(str(snap, "text"), "two");
}

TEST_F(PasteTextEditTest, ReplayIsAnsweredFromTheReceiptAndReuseIsRefused) {
  add_text_item("t1", "one");
  const json::Value first = snapshot("t1");
  // Kept as one string so that the repeat is identical down to token and revision.
  const std::string args = mutation_args("t1", str(first, "token"), "same", save_action("two"));
  const json::Value applied = parse(ok("mutate_paste_text", args));
  const std::size_t files = paste_files();
  // The same call again, with its now stale token: the current snapshot, nothing written.
  const json::Value again = parse(ok("mutate_paste_text", args));
  // The comparison includes the token, so a replay that changed any state covered by it would show
  // up here.
  EXPECT_EQ(json::to_compact(again), json::to_compact(applied));
  // Two versions are the base and edit of the single save; a replay that ran again would have
  // added more.
  EXPECT_EQ(q("SELECT count(*) FROM paste_text_versions"), 2);
  EXPECT_EQ(q("SELECT count(*) FROM paste_text_edit_receipts"), 1);
  EXPECT_EQ(paste_files(), files);
  // The same request id for another text.
  EXPECT_EQ(refused("t1", str(applied, "token"), "same", save_action("three")), code("paste_edit_request_reused"));

  // A repeated select whose version was deleted since fails on the version, not from the receipt.
  json::Value snap = mutate("t1", str(applied, "token"), "sel", select_action("paste-base:same"));
  // This save moves the selection away from the base version. Without it the delete on the next
  // line would be refused, since the selected version cannot be deleted.
  snap = mutate("t1", str(snap, "token"), "save-2", save_action("four"));
  snap = mutate("t1", str(snap, "token"), "del", delete_action("paste-base:same"));
  EXPECT_EQ(refused("t1", str(snap, "token"), "sel", select_action("paste-base:same")),
            code("paste_edit_version_missing"));
}

TEST_F(PasteTextEditTest, StaleViewsAreRefused) {
  add_text_item("t1", "one");
  add_text_item("t2", "other");
  const std::string token = str(snapshot("t1"), "token");
  const std::size_t files = paste_files();

  // The storage revision moved on (what the data folder move does): refused before anything is
  // read; a new snapshot carries the new revision.
  state_->generation().fetch_add(1);
  // Revision 0 is passed explicitly because the default would already be the raised one. This
  // error comes without the data format prefix, hence no code() around it.
  EXPECT_EQ(fails("mutate_paste_text", mutation_args("t1", token, "r1", save_action("x"), 0)),
            "paste_edit_storage_changed");
  EXPECT_EQ(snapshot("t1").get("storageRevision")->as_uint(), 1u);
  // Another writer changed the text.
  exec("UPDATE paste_items SET text_content='changed' WHERE id='t1'");
  // The default revision is current again, so this refusal comes from the token, which covers the
  // stored text.
  EXPECT_EQ(refused("t1", token, "r1", save_action("x")), code("paste_edit_conflict"));
  // A failed transaction leaves no new file behind and no receipt.
  EXPECT_EQ(paste_files(), files);
  EXPECT_EQ(q("SELECT count(*) FROM paste_text_edit_receipts"), 0);
  EXPECT_EQ(q("SELECT count(*) FROM paste_text_edits"), 0);

  // Toggling the setting changes every token.
  const std::string t2 = str(snapshot("t2"), "token");
  // Neither the item nor its file changes here. The setting is part of the token, so a view taken
  // with versions on must not be saved with versions off.
  set_history(false);
  EXPECT_EQ(refused("t2", t2, "r2", save_action("x")), code("paste_edit_conflict"));
  EXPECT_NE(str(snapshot("t2"), "token"), t2);
}

TEST_F(PasteTextEditTest, FileChangedOutsideIsSavedAsABaseStampedNow) {
  // A fixed "now" of 900000, far from the item's 1000, shows which of the two times a base version
  // received.
  fix_clock(900000);
  add_text_item("t1", "stored", 1000);
  json::Value snap = snapshot("t1");
  snap = mutate("t1", str(snap, "token"), "a", save_action("edited"));
  ASSERT_EQ(str(*snap.get("record"), "selectedVersionId"), "paste-edit:a");

  // The current file is rewritten behind the program's back.
  write_file(dir_.path() / qt("SELECT a.managed_path FROM paste_items p JOIN asset_files a "
                              "ON a.asset_file_pk=p.asset_file_pk WHERE p.id='t1'"),
             "outside!");
  // The file text is part of the token, so a new snapshot is needed before the next save can be
  // accepted.
  snap = snapshot("t1");
  EXPECT_EQ(str(*snap.get("record"), "fileStatus"), "changed");
  // Either form is accepted, an absent member or a null one: the selected version no longer
  // matches what the file holds.
  EXPECT_TRUE(snap.get("record")->get("selectedVersionId") == nullptr ||
              snap.get("record")->get("selectedVersionId")->is_null());
  EXPECT_EQ(str(snap, "text"), "outside!");
  snap = mutate("t1", str(snap, "token"), "b", save_action("after"));
  EXPECT_EQ(qt("SELECT text_content FROM paste_text_versions WHERE id='paste-base:b'"), "outside!");
  // The item's own time belongs to the stored text and says nothing about the outside change, so
  // the base takes the current time.
  EXPECT_EQ(q("SELECT saved_at_ms FROM paste_text_versions WHERE id='paste-base:b'"), 900000);
  // Save a used ordinals 1 and 2. Save b finds a text that no version holds, so it adds a base as
  // 3 and its edit as 4.
  EXPECT_EQ(q("SELECT ordinal FROM paste_text_versions WHERE id='paste-edit:b'"), 4);
}

TEST_F(PasteTextEditTest, MissingFileReadsTheStoredTextAndCanBeEdited) {
  const fs::path file = add_text_item("t1", "kept in the row");
  // The row keeps a copy of the text, so losing the file does not lose the content. The next save
  // gives the item a file again.
  fs::remove(file);
  json::Value snap = snapshot("t1");
  EXPECT_EQ(str(snap, "text"), "kept in the row");
  EXPECT_EQ(str(*snap.get("record"), "fileStatus"), "missing");
  snap = mutate("t1", str(snap, "token"), "m", save_action("fresh"));
  EXPECT_EQ(file_text("t1"), "fresh");
}

TEST_F(PasteTextEditTest, SelectRestoresAVersionIntoANewFile) {
  add_text_item("t1", "first");
  json::Value snap = snapshot("t1");
  snap = mutate("t1", str(snap, "token"), "s1", save_action("second"));
  const std::int64_t before_pk = q("SELECT asset_file_pk FROM paste_items WHERE id='t1'");
  // Remembered because choosing an old version must not count as an edit; the same value is
  // expected after the select.
  const std::int64_t edited_at = q("SELECT last_edited_at_ms FROM paste_text_edits");

  snap = mutate("t1", str(snap, "token"), "back", select_action("paste-base:s1"));
  EXPECT_EQ(str(snap, "text"), "first");
  EXPECT_EQ(file_text("t1"), "first");
  EXPECT_EQ(str(*snap.get("record"), "selectedVersionId"), "paste-base:s1");
  EXPECT_EQ(q("SELECT last_edited_at_ms FROM paste_text_edits"), edited_at);
  EXPECT_NE(q("SELECT asset_file_pk FROM paste_items WHERE id='t1'"), before_pk);
  // Like a save, a select writes a file of its own and queues the one it replaces.
  EXPECT_EQ(q("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk=?1", {db::SqlValue(before_pk)}), 1);
  // Going back adds no version: the base and edit of the first save are still the only two.
  EXPECT_EQ(snap.get("versions")->as_array().size(), 2u);

  // The selected version while the item holds its text.
  EXPECT_EQ(refused("t1", str(snap, "token"), "back-2", select_action("paste-base:s1")),
            code("paste_edit_unchanged"));
  // The same snapshot token serves all three refusals, as a refused request changes nothing that
  // the token covers.
  EXPECT_EQ(refused("t1", str(snap, "token"), "back-3", select_action("nope")), code("paste_edit_version_missing"));
  // Saving the current text.
  EXPECT_EQ(refused("t1", str(snap, "token"), "same", save_action("first")), code("paste_edit_unchanged"));
}

TEST_F(PasteTextEditTest, DeleteChangesTheTokenButNotTheText) {
  add_text_item("t1", "first");
  json::Value snap = snapshot("t1");
  snap = mutate("t1", str(snap, "token"), "s1", save_action("second"));
  snap = mutate("t1", str(snap, "token"), "s2", save_action("third"));
  const std::string token = str(snap, "token");

  // The last save selected its own version, and that is the one refused here.
  EXPECT_EQ(refused("t1", token, "d0", delete_action("paste-edit:s2")), code("paste_edit_current_version"));
  EXPECT_EQ(refused("t1", token, "d1", delete_action("missing")), code("paste_edit_version_missing"));
  const std::int64_t pk = q("SELECT asset_file_pk FROM paste_items WHERE id='t1'");
  // This version is neither selected nor the newest, so neither the item's text nor its file is
  // touched.
  snap = mutate("t1", token, "d2", delete_action("paste-edit:s1"));
  // Asset key, text and selection stay as they were, so the edit revision is what makes the token
  // differ. Another editor still showing the deleted version is thereby turned away.
  EXPECT_NE(str(snap, "token"), token);
  EXPECT_EQ(str(snap, "text"), "third");
  EXPECT_EQ(q("SELECT asset_file_pk FROM paste_items WHERE id='t1'"), pk);
  // Ordinals are not renumbered: removing 2 leaves 3 and 1.
  EXPECT_EQ(versions(snap), (std::vector<std::string>{"paste-edit:s2#3", "paste-base:s1#1"}));
  // The old token is stale now.
  EXPECT_EQ(refused("t1", token, "d3", delete_action("paste-base:s1")), code("paste_edit_conflict"));
}

TEST_F(PasteTextEditTest, SizeLimitEmptinessAndRequestIds) {
  add_text_item("t1", "x");
  const std::string token = str(snapshot("t1"), "token");
  // One byte over the limit. The token survives this and the following refusals and is still good
  // for the save at the limit further down.
  EXPECT_EQ(refused("t1", token, "r", save_action(std::string(kPasteEditTextLimit + 1, 'a'))),
            code("paste_edit_too_large"));
  // Emptiness is checked first, whatever the length.
  EXPECT_EQ(refused("t1", token, "r", save_action(std::string(kPasteEditTextLimit + 10, ' ') + "\n\u3000")),
            code("paste_edit_empty"));
  // One character too many, nothing at all, an underscore, a letter outside ASCII and a space:
  // each must be refused as an id.
  for (const std::string id : {std::string(81, 'a'), std::string(), std::string("_"), std::string("\u00e9"),
                               std::string("a b")})
    EXPECT_EQ(refused("t1", token, id, save_action("y")), code("paste_edit_invalid_request")) << id;
  EXPECT_EQ(refused("nobody", token, "r", save_action("y")), code("paste_edit_missing"));

  // Exactly the limit, with an id of 80 allowed characters.
  const std::string big(kPasteEditTextLimit, 'b');
  // Letters of both cases, digits and a hyphen: 38 + 38 + 4 = 80, the longest id accepted.
  const std::string id80 = std::string(38, 'A') + std::string(38, 'z') + "09-9";
  ASSERT_EQ(id80.size(), 80u);
  json::Value snap = mutate("t1", token, id80, save_action(big));
  EXPECT_EQ(str(snap, "text").size(), kPasteEditTextLimit);

  // A file beyond the limit, or not UTF-8, cannot be edited.
  const fs::path path = dir_.path() / qt("SELECT a.managed_path FROM paste_items p JOIN asset_files a "
                                         "ON a.asset_file_pk=p.asset_file_pk WHERE p.id='t1'");
  // The text was saved at exactly the limit, so one more byte in the file is too much. Already the
  // snapshot is refused, not just a later save.
  write_file(path, big + "c");
  EXPECT_EQ(fails("get_paste_text_snapshot", R"({"recordId":"t1"})"), code("paste_edit_too_large"));
  // The byte 0xFF occurs nowhere in valid UTF-8.
  write_file(path, "ok\xff");
  EXPECT_EQ(fails("get_paste_text_snapshot", R"({"recordId":"t1"})"), code("paste_edit_unreadable"));
}

TEST_F(PasteTextEditTest, RequestIdSpentOnAnotherItemIsReuseAndChangesNothing) {
  add_text_item("t1", "one");
  add_text_item("t2", "two");
  json::Value s1 = snapshot("t1");
  mutate("t1", str(s1, "token"), "shared", save_action("one!"));
  const json::Value s2 = snapshot("t2");
  const std::size_t files = paste_files();
  // The token of t2 is fresh, so the refusal must come from the request id, which t1 has already
  // used.
  EXPECT_EQ(refused("t2", str(s2, "token"), "shared", save_action("two!")), code("paste_edit_request_reused"));
  EXPECT_EQ(paste_files(), files);
  // Equal snapshots also mean equal tokens, so an editor that has t2 open can go on with a new
  // request id.
  EXPECT_EQ(json::to_compact(snapshot("t2")), json::to_compact(s2));
  EXPECT_EQ(q("SELECT count(*) FROM paste_text_versions WHERE item_pk=(SELECT item_pk FROM paste_items WHERE id='t2')"),
            0);
}

TEST_F(PasteTextEditTest, ImageItemsAndBadMutationsAreRefused) {
  add_text_item("t1", "one");
  // The image row borrows the asset of t1, so its file exists and only the kind stands in the way.
  // The answer is the same code as for an unknown id.
  exec("INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,byte_size,line_count,modified_at_ms,"
       "unknown_json) SELECT 'img','image',NULL,asset_file_pk,'a.png',1,0,1,'{}' FROM paste_items WHERE id='t1'");
  EXPECT_EQ(fails("get_paste_text_snapshot", R"({"recordId":"img"})"), code("paste_edit_missing"));
  const std::string token = str(snapshot("t1"), "token");
  EXPECT_EQ(refused("img", token, "r", save_action("y")), code("paste_edit_missing"));

  // These three fail while the arguments are decoded, before any edit. Only part of each message
  // is compared. The last one has a negative revision, which an unsigned field cannot take.
  const std::string bad_kind = fails("mutate_paste_text", mutation_args("t1", token, "r", R"({"kind":"rename"})"));
  EXPECT_NE(bad_kind.find("unknown variant `rename`"), std::string::npos) << bad_kind;
  const std::string no_text = fails("mutate_paste_text", mutation_args("t1", token, "r", R"({"kind":"save"})"));
  EXPECT_NE(no_text.find("missing field `text`"), std::string::npos) << no_text;
  const std::string wrong = fails("mutate_paste_text", R"({"mutation":{"recordId":"t1","storageRevision":-1,)"
                                                       R"("requestId":"r","action":{"kind":"delete","version_id":"v"},"token":"t"}})");
  EXPECT_NE(wrong.find("invalid"), std::string::npos) << wrong;
  EXPECT_EQ(q("SELECT count(*) FROM paste_text_edits"), 0);
}

TEST_F(PasteTextEditTest, PrivacyMarkRunsForEveryNewVersion) {
  std::vector<std::string> marked;
  // The hook outlives this test unless it is taken out, and it captures a local vector by
  // reference. It therefore has to be reset before the function returns.
  set_paste_version_privacy_mark([&](const db::Connection&, std::string_view id) -> Result<Unit, StorageError> {
    marked.emplace_back(id);
    return Unit{};
  });
  add_text_item("t1", "one");
  json::Value snap = snapshot("t1");
  mutate("t1", str(snap, "token"), "p", save_action("two"));
  set_paste_version_privacy_mark(nullptr);
  // A first save writes a base and an edit version, hence two calls. Each receives the item's id
  // and not the version's.
  EXPECT_EQ(marked, (std::vector<std::string>{"t1", "t1"}));
}

TEST_F(PasteTextEditTest, PendingAiChangeNeedsTheUsersApproval) {
  add_text_item("t1", "one");
  // Creates a finished AI operation with one change to the text of t1 that is still pending.
  exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
       "VALUES ('op','t','t','edit_text','f',1,'done');"
       "INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
       "after_json,status,sequence) VALUES ('chg','op','paste','t1','text','text','b','l','null','null',"
       "'pending',1);");
  const std::string token = str(snapshot("t1"), "token");
  const std::size_t files = paste_files();
  // The refusal arrives as an SQLite error, with that prefix, and not as one of the paste_edit
  // codes.
  EXPECT_EQ(refused("t1", token, "r", save_action("two")), "SQLite 错误：AI_REVIEW_REQUIRED");
  // The refused transaction took its new file with it.
  EXPECT_EQ(paste_files(), files);
  EXPECT_EQ(q("SELECT count(*) FROM paste_text_versions"), 0);
  // The failed attempt left no receipt and changed nothing, so the same request id and token can
  // be used again.
  std::string args = mutation_args("t1", token, "r", save_action("two"));
  // Inserting before the last character puts the approval beside "mutation" in the outer object,
  // not inside it.
  args.insert(args.size() - 1, R"(,"aiReview":{"changeIds":["chg"]})");
  EXPECT_EQ(str(parse(ok("mutate_paste_text", args)), "text"), "two");
}

TEST_F(PasteTextEditTest, EachFailureRecordsOneDiagnosticOfItsOperation) {
  start_app_log({.count_every_failure = true});
  add_text_item("t1", "one");
  const std::string token = str(snapshot("t1"), "token");
  // A failed read counts as a load and the unchanged save below as a write. The successful
  // snapshot above adds to neither count.
  fails("get_paste_text_snapshot", R"({"recordId":"missing"})");
  refused("t1", token, "r", save_action("one"));
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 1u);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 1u);
}

// ---------------------------------------------------------------------------------------------
// Through `tovaline bridge` with a scratch home

class PasteTextEditBridgeTest : public ::testing::Test {
 protected:
  // Settings and store must be complete on disk before the session starts at the end, because the
  // bridge works on the same data folder.
  void SetUp() override {
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "settings.json")
        << R"({"text_paste_save_versions":true,"history_retention_mode":"keep","language":"en_US"})";
    {
      // The inner block closes this store again before the bridge opens the same database.
      auto opened = open_storage(data_dir());
      ASSERT_TRUE(opened) << opened.error().display();
      Storage& storage = **opened;
      auto path = write_text_derived_file(data_dir(), "old text");
      ASSERT_TRUE(path) << path.error().display();
      auto described = read_managed_asset(storage, *path, "paste_text");
      ASSERT_TRUE(described) << described.error().display();
      auto done = run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
        TOVA_TRY(auto registered, register_asset_occurrences(conn, described->asset));
        PasteItemWrite w;
        w.id = "t1";
        w.filename = path->filename().string();
        w.text_content = "old text";
        w.asset_file_pk = registered.asset_file_pks.at(0);
        w.byte_size = 8;
        w.line_count = 1;
        w.modified_at_ms = 1000;
        return upsert_paste_item(conn, w, json::Value(json::Object{}));
      });
      ASSERT_TRUE(done) << done.error().display();
    }
    bridge_ = std::make_unique<BridgeSession>(desktop_env(dir_.path(), ""),
                                              std::vector<std::string>{"--data-dir", data_dir().string(), "bridge"});
  }
  void TearDown() override {
    // Also runs after a SetUp that failed early, when there is no session yet. An exit status
    // other than 0 fails the test.
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  fs::path data_dir() const { return dir_.path() / "tovaline-data"; }

  json::Value call(const std::string& cmd, const std::string& args) {
    const int id = ++last_id_;
    // The session may return several lines for one call. Those that are not JSON objects or carry
    // another id are skipped, and a call without a matching reply gives a null value.
    for (const auto& line : bridge_->call(id, cmd, parse(args))) {
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      const json::Value* rid = parsed->get("id");
      if (rid && rid->is_uint() && rid->as_uint() == unsigned(id)) return *parsed;
    }
    return json::Value();
  }
  // A reply carries its result under "ok" or its text under "error". The whole reply is printed
  // when the expected member is absent.
  json::Value ok(const std::string& cmd, const std::string& args) {
    const json::Value reply = call(cmd, args);
    const json::Value* ok = reply.get("ok");
    EXPECT_TRUE(ok) << cmd << ": " << json::to_compact(reply);
    return ok ? *ok : json::Value();
  }
  std::string error(const std::string& cmd, const std::string& args) {
    const json::Value reply = call(cmd, args);
    const json::Value* e = reply.get("error");
    EXPECT_TRUE(e && e->is_string()) << cmd << ": " << json::to_compact(reply);
    return e && e->is_string() ? e->as_string() : std::string();
  }
  // The session starts with a newly opened store, so its revision is 0 unless a test wants a wrong
  // one.
  static std::string mutation(const std::string& token, const std::string& request_id, const std::string& action,
                              std::uint64_t revision = 0) {
    return R"({"mutation":{"recordId":"t1","storageRevision":)" + std::to_string(revision) + R"(,"requestId":)" +
           json::quoted(request_id) + R"(,"action":)" + action + R"(,"token":)" + json::quoted(token) + "}}";
  }

  // Declared before bridge_ and therefore destroyed after it, so the session object never outlives
  // its folder.
  ScratchDir dir_;
  std::unique_ptr<BridgeSession> bridge_;
  int last_id_ = 0;
};

TEST_F(PasteTextEditBridgeTest, SaveReplayForeignChangeSelectAndDelete) {
  json::Value snap = ok("get_paste_text_snapshot", R"({"recordId":"t1"})");
  EXPECT_EQ(str(snap, "text"), "old text");
  EXPECT_TRUE(snap.get("versionHistoryEnabled")->as_bool());
  EXPECT_EQ(str(*snap.get("record"), "fileStatus"), "ready");

  // The first save with versions on: base and edit version, the edit selected.
  const std::string save = mutation(str(snap, "token"), "first-save", save_action("new text\n"));
  const json::Value saved = ok("mutate_paste_text", save);
  EXPECT_EQ(str(saved, "text"), "new text\n");
  EXPECT_EQ(versions(saved),
            (std::vector<std::string>{"paste-edit:first-save#2", "paste-base:first-save#1"}));
  EXPECT_EQ(str(*saved.get("record"), "selectedVersionId"), "paste-edit:first-save");
  // The final line feed ends the first line and does not start a second one.
  EXPECT_EQ(saved.get("record")->get("line_count")->as_uint(), 1u);
  // The record's path is used as it stands, without the data folder in front.
  EXPECT_EQ(read_file(str(*saved.get("record"), "path")), "new text\n");

  // Sent again (its token is stale by now): answered from the receipt with the same snapshot.
  EXPECT_EQ(json::to_compact(ok("mutate_paste_text", save)), json::to_compact(saved));

  // Another writer changes the text: the editor's token no longer holds.
  {
    // A second connection writes while the bridge has the database open; the timeout lets it wait
    // up to 5 seconds for a lock. The block closes it before the next call.
    auto conn = db::Connection::open((data_dir() / kDatabaseFileName).string(), db::Connection::OpenMode::ReadWrite);
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE(conn->set_busy_timeout_ms(5000));
    ASSERT_TRUE(conn->execute("UPDATE paste_items SET text_content='theirs' WHERE id='t1'"));
  }
  EXPECT_EQ(error("mutate_paste_text", mutation(str(saved, "token"), "mine", save_action("mine"))),
            "数据格式错误：paste_edit_conflict");
  // The token is stale here too, yet the error names the storage: a wrong revision is noticed
  // before the token.
  EXPECT_EQ(error("mutate_paste_text", mutation(str(saved, "token"), "mine", save_action("mine"), 3)),
            "paste_edit_storage_changed");

  // A fresh snapshot: the foreign write dropped the selection. Select the base back.
  snap = ok("get_paste_text_snapshot", R"({"recordId":"t1"})");
  EXPECT_TRUE(snap.get("record")->get("selectedVersionId") == nullptr ||
              snap.get("record")->get("selectedVersionId")->is_null());
  snap = ok("mutate_paste_text", mutation(str(snap, "token"), "restore", select_action("paste-base:first-save")));
  EXPECT_EQ(str(snap, "text"), "old text");
  EXPECT_EQ(str(*snap.get("record"), "selectedVersionId"), "paste-base:first-save");

  // Delete: the selected one is refused, the other goes.
  EXPECT_EQ(error("mutate_paste_text", mutation(str(snap, "token"), "d1", delete_action("paste-base:first-save"))),
            "数据格式错误：paste_edit_current_version");
  snap = ok("mutate_paste_text", mutation(str(snap, "token"), "d2", delete_action("paste-edit:first-save")));
  // The base is all that remains, so the select did not store "theirs" as a version of its own.
  EXPECT_EQ(versions(snap), (std::vector<std::string>{"paste-base:first-save#1"}));
  EXPECT_EQ(str(snap, "text"), "old text");
}

}  // namespace
}  // namespace tova::testing
