// A record's tag ids, the existence check, the tag list with usage, and the single-record tag edit
// inside a write transaction: derived tags kept and refused, blanks, repeats, unknown tags and
// records, the private tag row, LAN mark intents and the privacy follow-up.
#include "records/tags_pins/tag_edit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/tag_lookups.h"

namespace tova {
namespace {

using db::SqlValue;
using testing::SeedStore;
using Strings = std::vector<std::string>;

// These tests drive the tag edit against a freshly seeded store and compare returned ids, stored
// rows and error texts exactly. The fixture seeds two user tags and one record of each kind, then
// sends edits through a write transaction, so a refused edit can also be checked for leftovers.
// Reads go through a read connection, except for the LAN intents, which live in a temporary table
// and are read through the writer. Hooks are installed through free functions rather than on the
// store, so a test that sets one has to clear it again.
struct PrivateCall {
  RecordKind kind;
  std::string id;
  bool had;
  bool has;
  bool operator==(const PrivateCall&) const = default;
};

// Records the privacy follow-up calls; removed again at the end of the test.
class PrivateHookRecorder {
 public:
  // The lambda captures `this`, so the recorder must stay at one address and outlive every edit
  // that can reach the hook. Declaring it as a local at the top of a test gives both.
  PrivateHookRecorder() {
    set_private_tag_change_hook([this](const db::Connection&, RecordKind kind, std::string_view id, bool had,
                                       bool has) -> Result<Unit, StorageError> {
      // The call is recorded before the refusal below, so a refused follow-up still shows up in
      // `calls`.
      calls.push_back({kind, std::string(id), had, has});
      // Refusing for one chosen record id lets earlier edits in the same test succeed while a
      // later one fails inside its transaction.
      if (fail_for == id) return err(StorageError::invalid_data("privacy refused"));
      return Unit{};
    });
  }
  // Without this reset the hook would keep a dangling pointer to the recorder, and the next edit
  // in the process would call into it.
  ~PrivateHookRecorder() { set_private_tag_change_hook(nullptr); }
  std::vector<PrivateCall> calls;
  std::string fail_for;
};

class TagEditTest : public ::testing::Test {
 protected:
  // The names differ in case on purpose: "Alpha" and "beta" appear in lists in that order, and the
  // LAN markers come out as "tag:alpha" and "tag:beta".
  void SetUp() override {
    a_ = store_.add_tag("tag_a", "Alpha");
    b_ = store_.add_tag("tag_b", "beta");
    img_ = store_.add_image({.id = "img"});
    paste_ = store_.add_paste({.id = "paste"});
    ref_ = store_.add_path_ref({.id = "ref"});
  }

  // Running the edit inside the transaction helper makes an error returned by the lambda undo
  // whatever it had already written. The refusal tests depend on this when they count rows
  // afterwards.
  Result<RecordTagIds, StorageError> edit(RecordKind kind, const std::string& id, const Strings& tags) {
    return run_write_transaction(
        store_.storage(), [&](db::Connection& conn) { return tags_pins::apply_record_tag_edit(conn, kind, id, tags); });
  }
  // Goes through a read connection, so it sees what an edit has committed. A failed lookup is
  // reported here and yields an empty list, because a helper that returns a value can't use the
  // ASSERT macros.
  Strings tag_ids(RecordKind kind, const std::string& id) {
    auto conn = lock_read_connection(store_.storage());
    EXPECT_TRUE(conn);
    auto ids = record_tag_ids(**conn, kind, id);
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? *ids : Strings{};
  }
  std::int64_t count(const std::string& sql) { return store_.query_i64(sql); }
  // SQLite shows a temporary table only to the connection that created it, which is why intents()
  // reads through the writer. The three-column primary key allows one row per record and marker.
  void make_lan_table() {
    store_.exec(
        "CREATE TEMP TABLE IF NOT EXISTS tovaline_lan_mark_intents(kind TEXT, "
        "id TEXT, marker TEXT, PRIMARY KEY(kind,id,marker))");
  }
  Strings intents() {
    auto conn = lock_writer_connection(store_.storage());
    Strings out;
    // Each row is folded into one string such as "paste/paste/tag:alpha". Sorting on that string
    // makes the result independent of insertion order.
    auto stmt = (*conn)->prepare(
        "SELECT kind || '/' || id || '/' || marker FROM "
        "temp.tovaline_lan_mark_intents ORDER BY 1");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  }

  SeedStore store_;
  // These are the integer row keys used by link tables and SQL parameters; the edit itself takes
  // the text ids given in SetUp().
  std::int64_t a_ = 0, b_ = 0, img_ = 0, paste_ = 0, ref_ = 0;
};

TEST_F(TagEditTest, RecordTagIdsAndExistence) {
  // Linked in the order b, a so that the expected a, b can't come from insertion order.
  store_.tag("paste", paste_, b_);
  store_.tag("paste", paste_, a_);
  auto priv = store_.add_tag("system:private", "Private");
  // Character 31 sorts below letters, so this key puts the private tag ahead of "tag_a" and
  // "tag_b" in the expected list.
  store_.exec(
      "UPDATE tags SET name_key = char(31) || 'system:private' WHERE "
      "tag_pk = ?1",
      {SqlValue(priv)});
  store_.tag("paste", paste_, priv);
  store_.exec(
      "INSERT INTO paste_text_versions(id, item_pk, ordinal, "
      "saved_at_ms, text_content) VALUES ('v', ?1, 1, 1, 'x')",
      {SqlValue(paste_)});
  store_.add_note("paste", "paste", "n");
  store_.archive("paste_items", "paste", "2024-01");
  // The suggestions share one table across kinds, so a row belongs to a record only by kind and id
  // together: one goes to the paste, the other to the image.
  store_.exec(
      "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, "
      "content_version, state, created_at_ms) "
      "VALUES ('paste','paste','r','c','suggested',1), "
      "('ocr','img','r','c','suggested',1)");
  // Stored tags come first in name key order, then the derived ones in a fixed order: cleanup,
  // note, versions, archive. That order differs from the order in which the states were seeded
  // above.
  EXPECT_EQ(tag_ids(RecordKind::Paste, "paste"), (Strings{"system:private", "tag_a", "tag_b", "system:ai-cleanup",
                                                          "system:note", "system:paste-versions", "system:archive"}));
  // An empty note is no note; a missing record has no tags.
  store_.add_note("ocr", "img", "");
  EXPECT_EQ(tag_ids(RecordKind::Ocr, "img"), (Strings{"system:ai-cleanup"}));
  EXPECT_EQ(tag_ids(RecordKind::PathRef, "nope"), Strings{});

  auto conn = lock_read_connection(store_.storage());
  ASSERT_TRUE(conn);
  // An empty optional means the record is found. Ids are looked up in the table of their own kind,
  // so "paste" is unknown as an image, and they are not trimmed: " paste" fails and is echoed with
  // its space.
  const std::tuple<RecordKind, const char*, std::optional<std::string>> cases[] = {
      {RecordKind::Ocr, "img", std::nullopt},
      {RecordKind::Ocr, "paste", "未找到图片处理记录：paste"},
      {RecordKind::Paste, " paste", "未找到粘贴内容记录： paste"},
      {RecordKind::PathRef, "ref", std::nullopt},
      {RecordKind::PathRef, "x", "未找到文件引用：x"},
  };
  for (const auto& [kind, id, expected] : cases) {
    auto r = ensure_record_exists(**conn, kind, id);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error().display()), expected) << id;
  }
  store_.add_image({.id = "gone", .deleted_at_ms = 5});
  // A deletion time does not make a record missing. The read guard taken earlier is still held
  // here, and it sees the row just added.
  EXPECT_TRUE(ensure_record_exists(**conn, RecordKind::Ocr, "gone"));
}

TEST_F(TagEditTest, TagListWithUsage) {
  {
    auto list = list_tags_with_usage(store_.storage());
    ASSERT_TRUE(list) << list.error().display();
    // With nothing stored for it, the private tag is still listed, after the user tags, with
    // version 1 and no usage. The derived tags are listed at zero usage as well.
    EXPECT_EQ(*list, (std::vector<TagUsage>{{"tag_a", "Alpha", 1, 0},
                                            {"tag_b", "beta", 1, 0},
                                            {"system:private", "Private", 1, 0},
                                            {"system:ai-cleanup", "AI suggests cleanup", 1, 0},
                                            {"system:note", "Notes", 1, 0},
                                            {"system:paste-versions", "Version history", 1, 0},
                                            {"system:archive", "Archived", 1, 0}}));
  }
  // A stored private tag keeps its sorted place, version and count under the name "Private".
  auto priv = store_.add_tag("system:private", "Secret");
  // The key 'alpha0' falls between 'alpha' and 'beta', so the private tag must move from behind
  // the user tags to between them.
  store_.exec("UPDATE tags SET name_key = 'alpha0', row_version = 3 WHERE tag_pk = ?1", {SqlValue(priv)});
  store_.tag("ocr", img_, priv);
  store_.tag("ocr", img_, a_);
  store_.tag("paste", paste_, a_);
  store_.tag("path_ref", ref_, a_);
  // This image is both archived and deleted. Its tag link still counts, while its note, suggestion
  // and archive month must not.
  const auto gone = store_.add_image({.id = "gone", .archived_month = std::string("2024-01"), .deleted_at_ms = 5});
  store_.tag("ocr", gone, a_);
  for (const char* kind : {"ocr", "paste", "path_ref"}) {
    const std::string id = std::string(kind) == "ocr" ? "img" : std::string(kind) == "paste" ? "paste" : "ref";
    store_.add_note(kind, id, "n");
  }
  store_.add_note("ocr", "gone", "n");
  store_.archive("path_references", "ref", "2024-02");
  store_.exec(
      "INSERT INTO paste_text_versions(id, item_pk, ordinal, "
      "saved_at_ms, text_content) VALUES ('v', ?1, 1, 1, 'x')",
      {SqlValue(paste_)});
  // Of these four rows only the first counts: the second belongs to a deleted image, the third has
  // state 'kept', and the fourth names a record that does not exist.
  store_.exec(
      "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, "
      "content_version, state, created_at_ms) VALUES "
      "('ocr','img','r','c','suggested',1), "
      "('ocr','gone','r','c','suggested',1), "
      "('paste','paste','r','c','kept',1), "
      "('paste','missing','r','c','suggested',1)");
  auto list = list_tags_with_usage(store_.storage());
  ASSERT_TRUE(list) << list.error().display();
  // "tag_a" reaches 4 through img, paste, ref and the deleted image. Notes stop at 3 although four
  // were added, and the archive count is 1 although two records carry a month, because the deleted
  // image is left out of both.
  EXPECT_EQ(*list, (std::vector<TagUsage>{{"tag_a", "Alpha", 1, 4},
                                          {"system:private", "Private", 3, 1},
                                          {"tag_b", "beta", 1, 0},
                                          {"system:ai-cleanup", "AI suggests cleanup", 1, 1},
                                          {"system:note", "Notes", 1, 3},
                                          {"system:paste-versions", "Version history", 1, 1},
                                          {"system:archive", "Archived", 1, 1}}));
  EXPECT_EQ(json::encode_text((*list)[0]), R"({"id":"tag_a","name":"Alpha","rowVersion":1,"usageCount":4})");
}

TEST_F(TagEditTest, NormalizeTagAndRecordIds) {
  // Refusals follow a fixed rank, not list position: archive, versions, notes, cleanup, then
  // blanks. The first four rows each drop the top-ranked tag of the row before, so the next
  // message surfaces. The last row shows that an ideographic space plus a tab counts as blank.
  const std::pair<Strings, std::string> refused[] = {
      {{"a", "system:ai-cleanup", "system:note", "system:paste-versions", "system:archive"},
       "数据格式错误：Archive is a read-only system tag"},
      {{"system:ai-cleanup", "system:note", "system:paste-versions"},
       "数据格式错误：Version history is a read-only system tag"},
      {{" ", "system:ai-cleanup", "system:note"}, "数据格式错误：Notes require the dedicated note editor"},
      {{"", "system:ai-cleanup"},
       "数据格式错误：AI cleanup suggestions require the dedicated AI tool; "
       "local users may keep the record or undo the "
       "operation"},
      {{"a", "\u3000\t"}, "数据格式错误：标签 ID 不能为空"},
  };
  for (const auto& [ids, text] : refused) {
    auto r = normalize_tag_ids(ids);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), text);
  }
  // The first occurrence wins and ids are not trimmed, so " a" and "a" remain two entries.
  // "system:sync" passes because it is not among the refused derived tags.
  EXPECT_EQ(*normalize_tag_ids({"b", " a", "b", "a", " a", "system:sync"}), (Strings{"b", " a", "a", "system:sync"}));

  // The limit applies to the list as given, before repeats are dropped: 200 copies of one id
  // collapse to a single entry, while 201 copies are refused.
  EXPECT_EQ(*normalize_record_ids(Strings(200, "x")), Strings{"x"});
  EXPECT_EQ(normalize_record_ids(Strings(201, "x")).error().display(), "数据格式错误：单次最多处理 200 个记录");
  EXPECT_EQ(normalize_record_ids({"a", " "}).error().display(), "数据格式错误：记录 ID 不能为空");
  EXPECT_EQ(*normalize_record_ids({"b", " a", "b", "a"}), (Strings{"b", " a", "a"}));
  EXPECT_EQ(*normalize_record_ids({}), Strings{});
}

TEST_F(TagEditTest, EditChecksInOrder) {
  store_.tag("ocr", img_, a_);
  // This note decides which requests may name "system:note": the paste already has the state and
  // may keep the tag, while the image has no note and is refused.
  store_.add_note("paste", "paste", "n");
  // The archived path reference may keep "system:archive", so the case that names it gets past
  // that check and fails on the cleanup tag instead.
  store_.archive("path_references", "ref", "2024-01");
  struct Case {
    RecordKind kind;
    std::string id;
    Strings tags;
    std::string error;
  };
  // Most rows carry more than one fault, and the message shows which check ran first: blank record
  // id, derived tags, blank tags, missing record, unknown tag. For example, "missing" with "nope"
  // reports the record, not the tag.
  const Case cases[] = {
      // The blank record id comes before every derived tag and blank tag.
      {RecordKind::PathRef, " \t", {"system:archive", ""}, "数据格式错误：文件引用 ID 不能为空"},
      {RecordKind::Ocr, "", {}, "数据格式错误：图片处理记录 ID 不能为空"},
      // Derived tags kept without the state, in their order; before blanks and unknown records.
      {RecordKind::Paste,
       "paste",
       {"system:note", "", "system:archive"},
       "数据格式错误：Archive is a read-only system tag"},
      {RecordKind::Ocr, "img", {"system:paste-versions"}, "数据格式错误：Version history is a read-only system tag"},
      {RecordKind::Ocr, "img", {"system:note"}, "数据格式错误：Notes require the dedicated note editor"},
      {RecordKind::PathRef,
       "ref",
       {"system:archive", "system:ai-cleanup"},
       "数据格式错误：Only the dedicated AI tool can add cleanup suggestions"},
      {RecordKind::Paste, "missing", {"system:note"}, "数据格式错误：Notes require the dedicated note editor"},
      {RecordKind::Paste, "paste", {"system:note", " "}, "数据格式错误：标签 ID 不能为空"},
      {RecordKind::Paste, "missing", {"tag_a", ""}, "数据格式错误：标签 ID 不能为空"},
      {RecordKind::Paste, "missing", {"nope"}, "未找到粘贴内容记录：missing"},
      {RecordKind::Ocr, " img", {}, "未找到图片处理记录： img"},
      {RecordKind::Ocr, "img", {"tag_b", "nope"}, "未找到标签：nope"},
      {RecordKind::Ocr, "img", {"TAG_A"}, "未找到标签：TAG_A"},
  };
  for (const Case& c : cases) {
    auto r = edit(c.kind, c.id, c.tags);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Nothing of a refused edit stays: the image keeps its one tag, no private row appeared.
  EXPECT_EQ(count("SELECT count(*) FROM ocr_record_tags"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 2);
}

TEST_F(TagEditTest, EditSetsStoredTagsAndKeepsDerivedOnes) {
  PrivateHookRecorder hook;
  store_.add_note("paste", "paste", "n");
  store_.archive("paste_items", "paste", "2024-01");
  // The request is out of order, repeats "tag_b" and names two derived tags the paste already has.
  // The answer is rebuilt in display order rather than echoing the request.
  auto r = edit(RecordKind::Paste, "paste", {"tag_b", "system:note", "tag_a", "tag_b", "system:archive"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->id, "paste");
  EXPECT_EQ(r->tag_ids, (Strings{"tag_a", "tag_b", "system:note", "system:archive"}));
  // Two link rows remain from five requested entries: the repeat collapses, and derived tags are
  // never written as links.
  EXPECT_EQ(count("SELECT count(*) FROM paste_item_tags"), 2);

  // Leaving the derived tags out changes nothing of the state they follow.
  r = edit(RecordKind::Paste, "paste", {"tag_a"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->tag_ids, (Strings{"tag_a", "system:note", "system:archive"}));

  // The private tag row is made on first use, then reused; the follow-up runs on every edit.
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE id = 'system:private'"), 0);
  r = edit(RecordKind::Ocr, "img", {"system:private", "tag_b"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->tag_ids, (Strings{"system:private", "tag_b"}));
  // The key is one control character followed by the 14 characters of "system:private", which
  // gives the length of 15. Checking the length also catches a key that lost its invisible first
  // character.
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE id = 'system:private' AND "
                  "name = 'Private' AND name_key = "
                  "char(31) || 'system:private' AND length(name_key) = 15"),
            1);
  store_.add_image({.id = "gone", .deleted_at_ms = 5});
  // A deleted image can still be edited. The total of 3 tags below shows that this edit reused the
  // private row instead of adding a second one.
  ASSERT_TRUE(edit(RecordKind::Ocr, "gone", {"system:private"}));
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 3);
  // Repeating an edit that changes nothing still has to reach the hook, which produces the call
  // with both flags true.
  ASSERT_TRUE(edit(RecordKind::Ocr, "img", {"system:private", "tag_b"}));
  // An empty list removes every stored link, the private one included.
  r = edit(RecordKind::Ocr, "img", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag_ids, Strings{});
  // The flags give the private state before and after the edit. The image goes from false/true
  // through true/true to true/false across its three edits, while the paste edits, which never
  // involve the tag, report false twice.
  EXPECT_EQ(hook.calls, (std::vector<PrivateCall>{{RecordKind::Paste, "paste", false, false},
                                                  {RecordKind::Paste, "paste", false, false},
                                                  {RecordKind::Ocr, "img", false, true},
                                                  {RecordKind::Ocr, "gone", false, true},
                                                  {RecordKind::Ocr, "img", true, true},
                                                  {RecordKind::Ocr, "img", true, false}}));

  // A failing follow-up fails the edit and its links go with it.
  hook.fail_for = "ref";
  // The hook runs inside the edit's transaction, so its error travels back as the edit's result
  // and the new link is rolled back.
  auto failed = edit(RecordKind::PathRef, "ref", {"tag_a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "数据格式错误：privacy refused");
  EXPECT_EQ(count("SELECT count(*) FROM path_reference_tags"), 0);
}

TEST_F(TagEditTest, LanIntentsOfAddedUserTags) {
  struct Case {
    bool table;
    bool flag;
    Strings expected;
  };
  // A mark needs both the intent table and a live scope. With either one missing, the edit must
  // still succeed and leave no mark.
  const Case cases[] = {
      {false, false, {}},
      {false, true, {}},
      {true, false, {}},
      {true, true, {"paste/paste/tag:alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.table) + std::to_string(c.flag));
    // The store is shared by the cases, so the table is dropped to keep marks and the table itself
    // from reaching the next combination.
    store_.exec("DROP TABLE IF EXISTS temp.tovaline_lan_mark_intents");
    // Resets the paste to "tag_b" alone before the table or scope exists, so this edit can't leave
    // a mark and "tag_a" is a real addition in the next one.
    ASSERT_TRUE(edit(RecordKind::Paste, "paste", {"tag_b"}));
    if (c.table) make_lan_table();
    std::optional<LanMarkIntentScope> flag;
    // The optional holds the scope until the end of this loop pass, so it covers both edits below
    // and ends before the next case.
    if (c.flag) flag.emplace();
    // tag_a added (marked), tag_b kept and the private tag added (neither marked), nothing removed
    // is marked.
    auto r = edit(RecordKind::Paste, "paste", {"tag_a", "tag_b", "system:private"});
    ASSERT_TRUE(r) << r.error().display();
    // Takes away "tag_a" and "tag_b" while the scope is still active; the expected list stays at
    // the single mark made by the addition.
    ASSERT_TRUE(edit(RecordKind::Paste, "paste", {"system:private"}));
    // Reading is limited to the cases that created the table, since the query can't be prepared
    // without it.
    if (c.table) EXPECT_EQ(intents(), c.expected);
  }

  // The mark step on its own: user tags by name key, system tags never, an unknown key an error.
  make_lan_table();
  // The last case leaves its table and its mark in place, and creating the table again keeps
  // existing rows, so they are cleared here.
  store_.exec("DELETE FROM temp.tovaline_lan_mark_intents");
  {
    // The inner block releases the writer guard before intents() asks for the same connection.
    auto conn = lock_writer_connection(store_.storage());
    ASSERT_TRUE(conn);
    // No scope is alive at this point and the mark is still written, so the scope condition
    // belongs to the edit and not to this step.
    EXPECT_TRUE(mark_tag_for_lan_sync(**conn, RecordKind::Ocr, "img", b_));
    // The private row exists because the edits in the loop above created it. Marking it succeeds
    // but adds no intent.
    const auto priv = (*conn)->query_i64("SELECT tag_pk FROM tags WHERE id = 'system:private'");
    ASSERT_TRUE(priv);
    EXPECT_TRUE(mark_tag_for_lan_sync(**conn, RecordKind::Ocr, "img", *priv));
    auto missing = mark_tag_for_lan_sync(**conn, RecordKind::Ocr, "img", 9999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "SQLite 错误：Query returned no rows");
  }
  EXPECT_EQ(intents(), (Strings{"ocr/img/tag:beta"}));
}

TEST_F(TagEditTest, HistoryInsertHookUsesTheEdit) {
  install_record_tag_edit_hook();
  auto r = run_write_transaction(store_.storage(), [&](db::Connection& conn) {
    // This calls the function in the outer namespace, which reaches the edit through the installed
    // hook, unlike the fixture's edit(), which calls the `tags_pins` one directly.
    return apply_record_tag_edit(conn, RecordKind::Ocr, "img", Strings{"tag_a"});
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(tag_ids(RecordKind::Ocr, "img"), Strings{"tag_a"});
  r = run_write_transaction(store_.storage(), [&](db::Connection& conn) {
    return apply_record_tag_edit(conn, RecordKind::Ocr, "img", Strings{"nope"});
  });
  // Cleared before the assertions on this result, so that a failing one can't leave the hook
  // installed for later tests.
  set_record_tag_edit_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "未找到标签：nope");
}

TEST_F(TagEditTest, ResolveTagPks) {
  auto conn = lock_writer_connection(store_.storage());
  ASSERT_TRUE(conn);
  // With the last argument false, a private tag that has no row is left out without an error. The
  // remaining pairs keep the request order, b before a.
  auto r = resolve_tag_pks(**conn, {"tag_b", "system:private", "tag_a"}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::pair<std::string, std::int64_t>>{{"tag_b", b_}, {"tag_a", a_}}));
  // With true, the missing private row is created and takes its requested place at the front.
  r = resolve_tag_pks(**conn, {"system:private", "tag_a"}, true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, "system:private");
  // The flag creates the private tag alone; "system:sync" has no row and is refused like any
  // unknown id.
  auto missing = resolve_tag_pks(**conn, {"tag_a", "system:sync"}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "未找到标签：system:sync");
}

}  // namespace
}  // namespace tova
