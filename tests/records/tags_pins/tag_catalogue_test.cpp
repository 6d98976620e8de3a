// The tag catalogue: tag names, create_tag and rename_tag with their guards, the tag list and the
// usage summary, the filter tags of a list, get_records_tag_ids, and the one diagnostic event of
// each failed command.
#include "records/tags_pins/tag_catalogue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/catalogue_commands.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/record_marks.h"

namespace tova::testing {
namespace {

// Checks the tag catalogue at two levels: one test calls normalize_tag_name directly over a table
// of names, and the others send JSON arguments through a dispatcher to a seeded store and compare
// the answer or the error text. The fixture starts the log and registers the catalogue commands
// before a test body runs, so a body seeds rows and then calls. Refused renames and creates are
// also compared with a snapshot of the tags table, to show that nothing was written. Steps within
// a test depend on each other: a successful rename raises the row version that the next call has
// to quote.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

// The 40-character limit counts scalar values, not bytes: 40 copies of the three-byte character
// make 120 bytes and pass, and a 41st copy is refused. Trailing spaces are dropped before the
// count, so 40 characters followed by two spaces still pass.
TEST(TagCatalogue, NormalizesNames) {
  const std::string han = "\u6807";  // three bytes, one scalar value
  struct Case {
    std::string in;
    std::string name;  // empty: refused with `error`
    std::string key;
    std::string error;
  };
  const std::string control = "数据格式错误：标签名称不能包含控制字符";
  const std::string length = "数据格式错误：标签名称必须为 1 至 40 个 Unicode 字符";
  // Runs of Unicode spaces collapse to one plain space and vanish at the ends, but tab, newline,
  // U+0085 and U+007F are refused instead of being treated as spaces. The name keeps its letter
  // case and only the key is lowercased, as in "Work notes" with the key "work notes".
  const Case cases[] = {
      {"  Work   notes ", "Work notes", "work notes", ""},
      {"a\u3000\u00A0b\u2029", "a b", "a b", ""},
      {"a\tb", "", "", control},
      {"a\nb", "", "", control},
      {"a\u0085b", "", "", control},
      {"\x7F", "", "", control},
      {repeat(han, 40), repeat(han, 40), repeat(han, 40), ""},
      {repeat(han, 41), "", "", length},
      {repeat(han, 40) + "\u3000 ", repeat(han, 40), repeat(han, 40), ""},
      {"   ", "", "", length},
      {"", "", "", length},
      // Final_Sigma: final after a cased letter (a space ends the word), else the medial form.
      {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", ""},
      {"\u039F\u03A3 \u039F", "\u039F\u03A3 \u039F", "\u03BF\u03C2 \u03BF", ""},
      {"\u03A3\u0391", "\u03A3\u0391", "\u03C3\u03B1", ""},
      {"\u03A3", "\u03A3", "\u03C3", ""},
      // Full mappings expand; no width folding, no normalisation form.
      {"\u0130X", "\u0130X", "i\u0307x", ""},
      {"\uFF21", "\uFF21", "\uFF41", ""},
  };
  for (const Case& c : cases) {
    auto r = normalize_tag_name(c.in);
    // An empty error marks a row that must succeed. The ASSERT checks leave the test at the first
    // wrong outcome, because reading the name of a failed result, or the error of a good one,
    // would not be valid.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().display();
      EXPECT_EQ(r->name, c.name) << c.in;
      EXPECT_EQ(r->name_key, c.key) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().display(), c.error) << c.in;
    }
  }
}

class TagCatalogueCommands : public RecordCommandTest<> {
 protected:
  // GoogleTest builds a new fixture object for each test, so store_, the log and the dispatcher
  // are set up again here and no tag or event carries over.
  void SetUp() override {
    start_app_log();
    start_dispatcher(store_, register_tag_catalogue_commands);
  }

  // A short fingerprint of the tags table: row count, then the sum of row versions. Two tags at
  // version 1 give "2/2"; a third row changes the first number and a rename the second. The
  // coalesce covers an empty table, where sum yields NULL.
  std::string tags_table() {
    return std::to_string(store_.query_i64("SELECT count(*) FROM tags")) + "/" +
           std::to_string(store_.query_i64("SELECT coalesce(sum(row_version), 0) FROM tags"));
  }
  // The operations of the events handed to the log so far; repeats the log suppressed count too.
  std::pair<std::vector<AppDiagnosticOperation>, std::uint64_t> events() {
    std::vector<AppDiagnosticOperation> ops;
    for (const auto& e : app_events()) ops.push_back(e.operation);
    return {ops, app_->counters().suppressed.load()};
  }

  SeedStore store_;
};

// The version of the created tag runs 1, 2, 3 through this test: creation gives 1, and the two
// renames quote 1 and then 2. The refusals after that rely on 3 being current.
TEST_F(TagCatalogueCommands, CreateAndRenameGuardNamesAndVersions) {
  const std::string created = ok("create_tag", R"({"name":"  Work   notes "})");
  std::smatch m;
  // The id differs from run to run, so a pattern checks its form and captures it for the later
  // calls. The match object keeps iterators into created, so that string must stay alive and
  // unchanged until m[1] has been copied into id.
  ASSERT_TRUE(std::regex_match(
      created, m, std::regex(R"re(\{"id":"(tag_[0-9a-f]{32})","name":"Work notes","rowVersion":1,"usageCount":0\})re")))
      << created;
  const std::string id = m[1];
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags WHERE name_key='work notes'"), 1);
  // A second tag to clash with: renaming to "OTHER" must hit it, and its own version is checked at
  // the end.
  const std::int64_t other = store_.add_tag("tag_other", "Other");

  const std::string before = tags_table();
  // Duplicates are found by key, not by spelling: "WORK NOTES" lowers to "work notes", which the
  // first tag holds. The message carries the id of that holder.
  EXPECT_EQ(fails("create_tag", R"({"name":"WORK NOTES"})"),
            "数据格式错误：标签名称已存在（冲突标签 ID：" + id + "）");
  EXPECT_EQ(tags_table(), before);

  // Case and spacing of its own name pass; the identical name still raises the version. The
  // answer counts the links the tag has.
  const std::int64_t paste = store_.add_paste({.id = "p1"});
  // The command answers with the text id, while link rows use the integer key, so the key is
  // looked up here.
  const std::int64_t tag_pk = store_.query_i64("SELECT tag_pk FROM tags WHERE id=?1", {db::SqlValue(id)});
  store_.tag("paste", paste, tag_pk);
  // The new name has the same key as the old one, so the duplicate check must leave out the tag
  // being renamed. The double space collapses, and the link added above moves usageCount from 0 to
  // 1.
  EXPECT_EQ(ok("rename_tag", R"({"tagId":")" + id + R"(","expectedRowVersion":1,"name":"work  Notes"})"),
            R"({"id":")" + id + R"(","name":"work Notes","rowVersion":2,"usageCount":1})");
  EXPECT_EQ(ok("rename_tag", R"({"tagId":")" + id + R"(","expectedRowVersion":2,"name":"work Notes"})"),
            R"({"id":")" + id + R"(","name":"work Notes","rowVersion":3,"usageCount":1})");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM tags WHERE name_key='work notes'"), 1);

  struct Case {
    std::string args;
    std::string error;
  };
  // Several rows hold more than one fault, to fix which check answers first. A blank id wins over
  // version 0 and a tab in the name; the read-only refusal of system:note wins over version 0;
  // version 0 wins over a bad name. The last row shows that an id is not trimmed: one leading
  // space makes it unknown.
  const Case cases[] = {
      {R"({"tagId":")" + id + R"(","expectedRowVersion":1,"name":"Fresh"})",
       "标签已被其他操作修改：id=" + id + ", expected=1, actual=3"},
      {R"({"tagId":")" + id + R"(","expectedRowVersion":3,"name":"OTHER"})",
       "数据格式错误：标签名称已存在（冲突标签 ID：tag_other）"},
      {R"({"tagId":"   ","expectedRowVersion":0,"name":"\t"})", "数据格式错误：标签 ID 不能为空"},
      {R"({"tagId":"system:private","expectedRowVersion":1,"name":"Mine"})",
       "数据格式错误：隐私系统标签不可重命名或删除；请在记录上添加或移除隐私标记"},
      {R"({"tagId":"system:note","expectedRowVersion":0,"name":"x"})",
       "数据格式错误：Notes are a read-only system tag"},
      {R"({"tagId":")" + id + R"(","expectedRowVersion":0,"name":"\t"})",
       "数据格式错误：标签 expectedRowVersion 必须为正整数"},
      {R"({"tagId":")" + id + R"(","expectedRowVersion":-3,"name":"x"})",
       "数据格式错误：标签 expectedRowVersion 必须为正整数"},
      {R"({"tagId":")" + id + R"(","expectedRowVersion":3,"name":"a\u0085b"})",
       "数据格式错误：标签名称不能包含控制字符"},
      {R"({"tagId":"system:sync","expectedRowVersion":1,"name":"x"})", "未找到标签：system:sync"},
      {R"({"tagId":" )" + id + R"(","expectedRowVersion":3,"name":"x"})", "未找到标签： " + id},
  };
  // Taken after the two good renames. Every case below must fail, so one snapshot serves the whole
  // loop.
  const std::string renamed = tags_table();
  for (const Case& c : cases) EXPECT_EQ(fails("rename_tag", c.args), c.error) << c.args;
  EXPECT_EQ(tags_table(), renamed);
  EXPECT_EQ(store_.query_i64("SELECT row_version FROM tags WHERE tag_pk=?1", {db::SqlValue(other)}), 1);
}

// The same links are counted under two rules: list_tags includes the link of a soft-deleted image,
// while get_tag_usage_summary leaves it out. An archived paste counts in both.
TEST_F(TagCatalogueCommands, TrashedImageLinkCountsInTheListOnly) {
  const std::int64_t tag = store_.add_tag("tag_t", "Trip");
  const std::int64_t image = store_.add_image({.id = "i1", .deleted_at_ms = 5});
  store_.tag("ocr", image, tag);
  const std::int64_t archived = store_.add_paste({.id = "p1", .archived_month = "2024-01"});
  const std::int64_t loose = store_.add_tag("tag_loose", "Loose");
  store_.tag("paste", archived, loose);

  // No row for system:private was added, yet it is answered with version 1 and usage 0. The usage
  // of system:archive comes from the archived month of p1, not from a link. The list shows five
  // system tags, fewer than the summary below; system:clipboard, for one, is absent here.
  EXPECT_EQ(ok("list_tags"),
            R"([{"id":"tag_loose","name":"Loose","rowVersion":1,"usageCount":1},)"
            R"({"id":"tag_t","name":"Trip","rowVersion":1,"usageCount":1},)"
            R"({"id":"system:private","name":"Private","rowVersion":1,"usageCount":0},)"
            R"({"id":"system:ai-cleanup","name":"AI suggests cleanup","rowVersion":1,"usageCount":0},)"
            R"({"id":"system:note","name":"Notes","rowVersion":1,"usageCount":0},)"
            R"({"id":"system:paste-versions","name":"Version history","rowVersion":1,"usageCount":0},)"
            R"({"id":"system:archive","name":"Archived","rowVersion":1,"usageCount":1}])");

  auto summary = call("get_tag_usage_summary", "{}");
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->is_object());
  EXPECT_EQ(summary->as_object().size(), 11u);  // two stored tags and the nine system tags
  // A missing id turns into the text "<missing>", so the comparison fails with a readable message
  // instead of a null pointer being followed.
  const auto counts = [&](const std::string& id) {
    const json::Value* v = summary->get(id);
    return v ? json::to_compact(*v) : "<missing>";
  };
  EXPECT_EQ(counts("tag_t"), R"({"ocr":0,"paste":0,"path_ref":0})");
  EXPECT_EQ(counts("tag_loose"), R"({"ocr":0,"paste":1,"path_ref":0})");
  EXPECT_EQ(counts("system:archive"), R"({"ocr":0,"paste":1,"path_ref":0})");
  EXPECT_EQ(counts("system:private"), R"({"ocr":0,"paste":0,"path_ref":0})");
  EXPECT_EQ(counts("system:clipboard"), R"({"ocr":0,"paste":0,"path_ref":0})");
}

// The Notes and Version history counts start from the notes and versions; they must count what the
// tags' own filters select over every record.
TEST_F(TagCatalogueCommands, NoteAndVersionCountsEqualTheirFiltersOverEveryRecord) {
  // Of the image notes, only the one on i-noted may count. The others are on a trashed image, are
  // empty, or name an image that does not exist, and i-bare has no note at all. A count that
  // starts from the notes has to rule out each of these itself.
  store_.add_image({.id = "i-noted"});
  store_.add_image({.id = "i-trashed", .deleted_at_ms = 5});
  store_.add_image({.id = "i-empty-note"});
  store_.add_image({.id = "i-bare"});
  store_.add_note("ocr", "i-noted", "seen");
  store_.add_note("ocr", "i-trashed", "gone soon");
  store_.add_note("ocr", "i-empty-note", "");
  store_.add_note("ocr", "i-missing", "no record");
  const std::int64_t twice = store_.add_paste({.id = "p-versions"});
  const std::int64_t once = store_.add_paste({.id = "p-archived", .archived_month = "2024-01"});
  store_.add_paste({.id = "p-plain"});
  const std::int64_t image = store_.add_paste({.id = "p-image", .kind = "image"});
  store_.add_note("paste", "p-plain", "pasted");
  // A note belongs to a kind and an id together. No paste has the id i-noted, so matching by id
  // alone would wrongly add one here.
  store_.add_note("paste", "i-noted", "an image's id under another kind");
  store_.add_path_ref({.id = "f-noted"});
  store_.add_path_ref({.id = "f-empty"});
  store_.add_note("path_ref", "f-noted", "file");
  store_.add_note("path_ref", "f-empty", "");
  int n = 0;
  // Writes versions v1 to v4. The paste with two versions would count twice if rows were counted
  // instead of pastes, and the paste of kind "image" has a version that must not count.
  for (const auto& [item, ordinal] : {std::pair{twice, 1}, {twice, 2}, {once, 1}, {image, 1}})
    store_.exec("INSERT INTO paste_text_versions (id, item_pk, ordinal, saved_at_ms, text_content) VALUES (?1, ?2, ?3, 1, 'v')",
                {db::SqlValue("v" + std::to_string(++n)), db::SqlValue(item), db::SqlValue(std::int64_t{ordinal})});

  const std::pair<RecordKind, std::int64_t> notes[] = {
      {RecordKind::Ocr, 1}, {RecordKind::Paste, 1}, {RecordKind::PathRef, 1}};
  for (const auto& [kind, want] : notes) {
    // Only the image query needs a soft-delete condition; "1=1" keeps the WHERE clause valid for
    // the other kinds.
    const std::string live = kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1=1";
    const std::int64_t by_records = store_.query_i64(
        fmt::format("SELECT count(*) FROM {} r WHERE {} AND {}", record_kind_table(kind), live, note_tag_sql(kind, "r")));
    EXPECT_EQ(store_.query_i64(live_noted_records_count_sql(kind)), by_records) << record_kind_name(kind);
    // Equality alone would also hold if both queries wrongly gave 0, so the expected number is
    // checked as well.
    EXPECT_EQ(by_records, want) << record_kind_name(kind);
  }
  const std::int64_t by_items =
      store_.query_i64("SELECT count(*) FROM paste_items r WHERE " + paste_versions_tag_sql(RecordKind::Paste, "r"));
  EXPECT_EQ(store_.query_i64(kPasteItemsWithVersionsCountSql), by_items);
  // The two are p-versions, counted once for its two versions, and the archived p-archived.
  EXPECT_EQ(by_items, 2);

  const std::string listed = ok("list_tags");
  // The listed count is the sum over the three kinds: 1 + 1 + 1 = 3.
  EXPECT_NE(listed.find(R"({"id":"system:note","name":"Notes","rowVersion":1,"usageCount":3})"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"({"id":"system:paste-versions","name":"Version history","rowVersion":1,"usageCount":2})"),
            std::string::npos)
      << listed;
}

TEST_F(TagCatalogueCommands, FilterTagsFollowTheScope) {
  // p1: archived, pinned in history, tagged a and noted. p2: archived, not pinned, tagged b.
  // p3: live favourite with the private tag. p4-p6: favoriteAtMs that is not a favourite.
  const std::int64_t a = store_.add_tag("tag_a", "Alpha");
  const std::int64_t b = store_.add_tag("tag_b", "Beta");
  const std::int64_t priv = store_.add_tag("system:private", "Private");
  const std::int64_t p1 = store_.add_paste({.id = "p1", .archived_month = "2024-01"});
  const std::int64_t p2 = store_.add_paste({.id = "p2", .archived_month = "2024-01"});
  const std::int64_t p3 = store_.add_paste({.id = "p3", .unknown_json = R"({"favoriteAtMs":5})"});
  const std::int64_t c = store_.add_tag("tag_c", "Gamma");
  int n = 4;
  // n starts at 4, so these pastes become p4, p5 and p6. Zero, a negative number and a number held
  // as a string must all fail to make a favourite.
  for (const char* fav : {R"({"favoriteAtMs":0})", R"({"favoriteAtMs":-2})", R"({"favoriteAtMs":"7"})"})
    store_.tag("paste", store_.add_paste({.id = "p" + std::to_string(n++), .unknown_json = fav}), c);
  store_.pin("paste_pins", p1, 0);
  store_.tag("paste", p1, a);
  store_.add_note("paste", "p1", "n");
  store_.tag("paste", p2, b);
  store_.tag("paste", p3, priv);
  // A soft-deleted image record with a tag and a note: never offered.
  store_.tag("ocr", store_.add_image({.id = "i1", .archived_month = "2024-01", .deleted_at_ms = 3}), a);
  store_.add_note("ocr", "i1", "n");

  struct Case {
    std::string kind, scope, answer;
  };
  // The active scope includes an archived paste while it is pinned: p1 brings tag_a,
  // system:archive and system:note, whereas tag_b is missing because p2 is not pinned. In the
  // favourites scopes the absence of tag_c shows that p4 to p6 were not taken as favourites.
  const Case cases[] = {
      {"paste", "active", R"(["system:private","tag_a","tag_c","system:archive","system:note"])"},
      {"paste", "all", R"(["system:private","tag_a","tag_b","tag_c","system:archive","system:note"])"},
      {"paste", "archive", R"(["tag_a","tag_b","system:archive","system:note"])"},
      {"paste", "favorites", R"(["system:private"])"},
      {"paste", "active_favorites", R"(["system:private"])"},
      {"ocr", "all", "[]"},
      {"path_ref", "active", "[]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ok("get_available_filter_tags", R"({"kind":")" + c.kind + R"(","scope":")" + c.scope + R"("})"),
              c.answer)
        << c.kind << " " << c.scope;
  // Without its pin p1 leaves the active scope, and the three tags it alone supplied go with it.
  store_.unpin("paste_pins", p1);
  EXPECT_EQ(ok("get_available_filter_tags", R"({"kind":"paste","scope":"active"})"), R"(["system:private","tag_c"])");
  EXPECT_NE(fails("get_available_filter_tags", R"({"kind":"paste","scope":"history"})").find("scope"),
            std::string::npos);
}

TEST_F(TagCatalogueCommands, RecordsTagIds) {
  // The names sort opposite to the ids, Aardvark before alpha, so the answer ["tag_z","tag_a"]
  // shows that the order follows the name.
  const std::int64_t a = store_.add_tag("tag_a", "alpha");
  const std::int64_t z = store_.add_tag("tag_z", "Aardvark");
  const std::int64_t trashed = store_.add_image({.id = "i1", .deleted_at_ms = 9});
  store_.tag("ocr", trashed, a);
  store_.tag("ocr", trashed, z);
  store_.add_image({.id = "i2", .archived_month = "2024-02"});
  store_.add_image({.id = " i3"});

  EXPECT_EQ(ok("get_records_tag_ids", R"({"kind":"ocr","recordIds":[]})"), "{}");
  // Four ids give three entries, since i1 is repeated. The trashed i1 is still answered, and " i3"
  // is looked up with its leading space.
  auto answer = call("get_records_tag_ids", R"({"kind":"ocr","recordIds":["i1","i2","i1"," i3"]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->as_object().size(), 3u);
  EXPECT_EQ(json::to_compact(*answer->get("i1")), R"(["tag_z","tag_a"])");
  // The archive tag is derived from the archived month; i2 has no tag link. A record without tags
  // still gets an entry, with an empty list.
  EXPECT_EQ(json::to_compact(*answer->get("i2")), R"(["system:archive"])");
  EXPECT_EQ(json::to_compact(*answer->get(" i3")), "[]");

  // This makes 201 copies of one id. Their refusal shows that the limit of 200 applies to the ids
  // as sent, before repeats are merged.
  const std::string many = "[" + repeat(R"("i1",)", 200) + R"("i1"])";
  struct Case {
    std::string args, error;
  };
  // One bad id refuses the whole request, and an id is searched for only among records of the
  // given kind: i1 is an image, so it is unknown as a paste or a file reference.
  const Case cases[] = {
      {R"({"kind":"ocr","recordIds":)" + many + "}", "数据格式错误：单次最多处理 200 个记录"},
      {R"({"kind":"ocr","recordIds":["i1","  "]})", "数据格式错误：记录 ID 不能为空"},
      {R"({"kind":"ocr","recordIds":["i1","nope","i2"]})", "未找到图片处理记录：nope"},
      {R"({"kind":"paste","recordIds":["i1"]})", "未找到粘贴内容记录：i1"},
      {R"({"kind":"path_ref","recordIds":["i1"]})", "未找到文件引用：i1"},
  };
  for (const Case& c : cases) EXPECT_EQ(fails("get_records_tag_ids", c.args), c.error) << c.args;
  EXPECT_NE(fails("get_records_tag_ids", R"({"kind":"image","recordIds":[]})").find("kind"), std::string::npos);
}

TEST_F(TagCatalogueCommands, OneEventPerFailedCommand) {
  store_.add_tag("tag_a", "Alpha");
  // Refused while decoding: no event.
  fails("rename_tag", R"({"tagId":"tag_a","expectedRowVersion":1.5,"name":"x"})");
  fails("get_records_tag_ids", R"({"kind":"image","recordIds":[]})");
  fails("get_available_filter_tags", R"({"kind":"ocr","scope":"History"})");
  // Refused by the catalogue: one event each, writes as history_write, reads as history_load.
  fails("create_tag", R"({"name":"ALPHA"})");
  fails("rename_tag", R"({"tagId":"nope","expectedRowVersion":1,"name":"x"})");
  fails("get_records_tag_ids", R"({"kind":"paste","recordIds":["gone"]})");
  ok("list_tags");
  const auto [ops, suppressed] = events();
  // The log may suppress a repeated event instead of handing it over, so handed and suppressed
  // events are added. The three are create_tag, rename_tag and get_records_tag_ids; the successful
  // list_tags adds none.
  EXPECT_EQ(ops.size() + suppressed, 3u);
  std::size_t writes = 0, loads = 0;
  for (const AppDiagnosticOperation op : ops) {
    writes += op == AppDiagnosticOperation::HistoryWrite;
    loads += op == AppDiagnosticOperation::HistoryLoad;
  }
  EXPECT_EQ(loads, 1u);
  // The two failed writes may arrive as two events, or as one event and one suppressed repeat. The
  // single read has nothing to repeat, so it must have been handed over.
  EXPECT_EQ(writes + suppressed, 2u);
}

}  // namespace
}  // namespace tova::testing
