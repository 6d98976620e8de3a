// Record notes on a seeded store: the text rules, the row-version and storage-revision guards,
// the three record kinds, and the LAN mark intents of a user's save.
#include <gtest/gtest.h>

#include <string>

#include "records/history/notes.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(RecordNotes, NormalizeTable) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // nullopt: "note_invalid_content"
  };
  const Case cases[] = {
      {repeat("a", 10'000), repeat("a", 10'000)},
      {repeat("a", 10'001), std::nullopt},
      {repeat("\xF0\x9F\x98\x80", 5'000), repeat("\xF0\x9F\x98\x80", 5'000)},  // 10,000 units
      {repeat("\xF0\x9F\x98\x80", 5'000) + "a", std::nullopt},
      // The limit applies before CR LF folds: 9,999 letters and CR LF are 10,001 units.
      {repeat("a", 9'999) + "\r\n", std::nullopt},
      {"a\r\nb\rc", "a\nb\nc"},
      {"  \n\t", ""},
      {"  a  ", "  a  "},
      {"bell\x07", std::nullopt},
      {"nel\xC2\x85", std::nullopt},
      {"del\x7F", std::nullopt},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
      {"tab\tok", "tab\tok"},
  };
  for (const auto& c : cases) {
    auto r = normalize_record_note(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text.substr(0, 20);
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 20);
      EXPECT_EQ(r.error().display(), "数据格式错误：note_invalid_content");
    }
  }
}

class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_image({.id = "img"});
    store.add_paste({.id = "paste"});
    store.add_path_ref({.id = "ref"});
  }
  Result<RecordNoteDto, std::string> save(RecordKind kind, std::string id, std::int64_t expected, std::string content,
                                          std::uint64_t revision = 0) {
    bool changed = false;
    return save_record_note_body(store.storage(), 0,
                                 SaveRecordNoteArgs{kind, std::move(id), expected, revision, std::move(content)},
                                 changed);
  }
  Result<RecordNoteDto, std::string> get(RecordKind kind, std::string id) {
    return get_record_note_body(store.storage(), 0, kind, id);
  }
  SeedStore store;
};

TEST_F(NotesTest, LifecycleAcrossKinds) {
  for (auto [kind, id] : {std::pair{RecordKind::Ocr, "img"}, {RecordKind::Paste, "paste"}, {RecordKind::PathRef, "ref"}}) {
    auto empty = get(kind, id);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(json::to_compact(json::encode(*empty)),
              R"({"content":"","rowVersion":0,"updatedAtMs":null,"tagIds":[],"privacyReviewPending":false,)"
              R"("storageRevision":0})");
    // Blank text on a record without a note writes no row.
    ASSERT_TRUE(save(kind, id, 0, " \n"));
    EXPECT_EQ(store.query_i64("SELECT count(*) FROM record_notes"), 0);

    auto first = save(kind, id, 0, repeat("n", 10'000));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->row_version, 1);
    EXPECT_TRUE(first->updated_at_ms);
    EXPECT_EQ(save(kind, id, 0, "other").error(), "note_conflict");
    EXPECT_EQ(save(kind, id, 1, repeat("n", 10'001)).error(), "数据格式错误：note_invalid_content");
    // The same text with a stale version returns the note unchanged; a negative one is refused.
    auto same = save(kind, id, 0, repeat("n", 10'000));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->row_version, 1);
    EXPECT_EQ(same->updated_at_ms, first->updated_at_ms);
    EXPECT_EQ(save(kind, id, -1, repeat("n", 10'000)).error(), "数据格式错误：note_invalid_content");
    // Clearing keeps the row with a higher version.
    auto cleared = save(kind, id, 1, "");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->row_version, 2);
    EXPECT_EQ(cleared->content, "");
    EXPECT_TRUE(cleared->updated_at_ms);
    store.exec("DELETE FROM record_notes");
  }
}

TEST_F(NotesTest, RefusalsAndTheirTexts) {
  store.add_image({.id = "deleted", .deleted_at_ms = 5});
  store.add_image({.id = "array", .unknown_json = "[1]"});
  store.add_image({.id = "pending", .unknown_json = R"({"privacyManagement":{"automatic":true,"reason":"model_pending"}})"});
  EXPECT_EQ(get(RecordKind::Ocr, "deleted").error(), "note_missing");
  EXPECT_EQ(save(RecordKind::Ocr, "deleted", 0, "x").error(), "note_missing");
  EXPECT_EQ(get(RecordKind::Paste, "img").error(), "note_missing");
  EXPECT_EQ(get(RecordKind::Ocr, "").error(), "数据格式错误：note_invalid_record");
  EXPECT_EQ(get(RecordKind::Ocr, repeat("x", 513)).error(), "数据格式错误：note_invalid_record");
  EXPECT_FALSE(get(RecordKind::Ocr, "array")->privacy_review_pending);
  EXPECT_TRUE(get(RecordKind::Ocr, "pending")->privacy_review_pending);
  // A stale storage revision is refused before anything is read or written.
  EXPECT_EQ(save(RecordKind::Ocr, "img", 0, "x", 1).error(), "note_storage_changed");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM record_notes"), 0);
  // The row version cannot be raised past the integer range.
  store.exec("INSERT INTO record_notes(kind,record_id,content,row_version,updated_at_ms) "
             "VALUES ('paste','paste','old',9223372036854775807,1)");
  EXPECT_EQ(save(RecordKind::Paste, "paste", 9223372036854775807, "new").error(),
            "数据格式错误：note_version_limit");
}

TEST_F(NotesTest, UserSaveNotesLanMarkIntentsOnlyForText) {
  store.exec("CREATE TEMP TABLE IF NOT EXISTS tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, "
             "PRIMARY KEY(kind,id,marker))");
  auto intents = [&] { return store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents"); };
  ASSERT_TRUE(save(RecordKind::Ocr, "img", 0, "text"));
  EXPECT_EQ(intents(), 1);
  ASSERT_TRUE(save(RecordKind::Ocr, "img", 1, ""));  // clearing notes none
  EXPECT_EQ(intents(), 1);
  EXPECT_FALSE(lan_mark_intent_flag());  // restored after the save
  // A caller that does not set the flag (received LAN data) causes no intent.
  auto direct = run_write_transaction(store.storage(), [](db::Connection& c) {
    return upsert_record_note(c, RecordKind::Paste, "paste", 0, "from peer");
  });
  ASSERT_TRUE(direct);
  EXPECT_EQ(intents(), 1);
}

TEST_F(NotesTest, SaveInstallsItsOwnWriteContext) {
  // A pool thread left with an AI operation's context must not lend it to a user's save: the
  // context the transaction carried is captured when the note row is written.
  store.exec("CREATE TEMP TABLE seen_source(source TEXT)");
  store.exec("CREATE TEMP TRIGGER note_source AFTER INSERT ON main.record_notes BEGIN "
             "INSERT INTO seen_source SELECT COALESCE((SELECT source FROM main.ai_write_context "
             "WHERE singleton=1),'none'); END");
  AiWriteContextGuard leftover(AiWriteContext{AiWriteScope{}, {}, std::string("op-1"), kWriteSourceAi});
  auto saved = save(RecordKind::Ocr, "img", 0, "mine");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM seen_source"), 1);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM seen_source WHERE source='ai'"), 0);
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);  // the thread's own is back
}

}  // namespace
}  // namespace tova::testing
