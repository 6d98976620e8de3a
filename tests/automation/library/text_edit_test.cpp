// AI edits of saved text: image records keep their earlier text as OCR versions, text paste items
// get a new managed text file; a saved text other than the expected one refuses the edit and
// leaves nothing behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/text_edit.h"
#include "automation/library/write_scope.h"
#include "core/clock.h"
#include "core/json.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;
using tova::testing::SeedStore;

// The moment the test clock reports. It lies far above the 1234 given to seeded images, so a
// column equal to it was stamped by the edit and not by the seed.
constexpr std::int64_t kTextEditNow = 1'760'000'000'000;

// One call of the privacy refresh hook. The id is kept as an owned string because the hook
// receives only a view, and the origin stays optional so that an image's missing origin can be
// told from a paste item's "clipboard".
struct TextEditPrivacyCall {
  RecordKind kind;
  std::string id;
  std::optional<std::string> origin;
};

// Each test seeds the store, sends an edit through run(), and then checks the answer together with
// the rows, the files and the recorded hook calls. A refused edit must leave all of these as they
// were.
class TextEditTest : public ::testing::Test {
 protected:
  // The clock and the hook are installed through free functions and not on the store, so they
  // would outlast the fixture if TearDown did not take them out again. Both permissions start
  // granted, and a test withdraws the one it examines.
  void SetUp() override {
    set_clock(clock_);
    settings_.permissions.images = true;
    settings_.permissions.paste = true;
    // The lambda records the call and returns success, so an edit is not stopped here. It captures
    // this, which makes its removal in TearDown necessary before the fixture dies.
    set_record_privacy_refresh_hook([this](const db::Connection&, RecordKind kind, std::string_view id,
                                           const std::optional<std::string>& origin) -> Result<Unit, StorageError> {
      privacy_calls_.push_back({kind, std::string(id), origin});
      return Unit{};
    });
  }
  void TearDown() override {
    set_record_privacy_refresh_hook({});
    set_clock(nullptr);
  }

  // The new text comes before the text the caller believes is saved; both are strings, so a swap
  // would compile. The fixed request id comes back in the version ids, such as "ai-edit:req-1".
  EditTextArgs args(RecordKind kind, std::string id, std::string text, std::string expected) {
    return EditTextArgs{"req-1", kind, std::move(id), std::move(text), std::move(expected)};
  }
  // Success and failure both become one string, compact JSON or the error's display text, so a
  // table row can expect either. Every kind other than Ocr takes the paste path.
  std::string run(const EditTextArgs& a) {
    ExecutorResult r = a.kind == RecordKind::Ocr ? update_ocr_record_text(store_.storage(), settings_, a)
                                                 : update_paste_record_text(store_.storage(), settings_, a);
    return r ? json::to_compact(*r) : r.error().display();
  }
  // id|ordinal|result|prompt_name|prompt_text|engine|model|timestamp_ms|unknown_json per version.
  std::vector<std::string> versions(std::int64_t record_pk) {
    std::vector<std::string> out;
    auto conn = lock_read_connection(store_.storage());
    EXPECT_TRUE(conn);
    // In SQLite a NULL joined with || makes the whole result NULL, so the nullable columns become
    // '-' first. Ordering by ordinal lets callers treat vector positions as version order.
    auto stmt = (*conn)->prepare(
        "SELECT id || '|' || ordinal || '|' || result || '|' || ifnull(prompt_name,'-') || '|' || "
        "ifnull(prompt_text,'-') || '|' || ifnull(engine,'-') || '|' || ifnull(model,'-') || '|' || timestamp_ms "
        "|| '|' || unknown_json FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, record_pk));
    while (*stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  }
  std::size_t paste_files() {
    std::size_t n = 0;
    const fs::path root = store_.data_dir() / "assets/paste";
    // Iterating a missing directory would throw, and the directory is missing as long as no paste
    // file was written, so that counts as zero.
    if (!fs::exists(root)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // Seeds an image with known engine, model, prompt and time, which the base version is later
  // expected to copy. Without a status the column is set to NULL. The direct UPDATE leaves
  // row_version at 1, the value the tests count from.
  std::int64_t image(std::string id, std::string text, std::optional<std::string> status = std::nullopt) {
    const std::int64_t pk = store_.add_image({.id = id, .timestamp_ms = 1234, .result = text});
    store_.exec("UPDATE ocr_records SET engine = 'tess', model = 'm1', prompt_name = 'p', prompt_text = 'pt', "
                "ocr_status = ?1 WHERE record_pk = ?2",
                {status ? db::SqlValue(*status) : db::SqlValue(nullptr), pk});
    return pk;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kTextEditNow);
  SeedStore store_;
  Config settings_;
  std::vector<TextEditPrivacyCall> privacy_calls_;
};

// With no versions yet, an edit adds two rows: the old text at ordinal 0 with its own prompt,
// model and time 1234, then the new text at ordinal 1 with the clock's time, the engine kept and
// the model dropped.
TEST_F(TextEditTest, AnImageRecordKeepsItsEarlierTextAsVersions) {
  const std::string now = std::to_string(kTextEditNow);
  struct Case {
    const char* name;
    std::string saved;
    std::optional<std::string> status;
    int earlier_versions;
    std::vector<std::string> expected;
  };
  // An empty saved text gets no base row, so the edit takes ordinal 0. With ordinals 0 to 3
  // present there is no base row either and the edit takes 4. Incomplete recognition is marked in
  // both the ids and unknown_json.
  const std::vector<Case> cases = {
      {"first edit", "old", std::nullopt, 0,
       {"ai-base:req-1|0|old|p|pt|tess|m1|1234|{}", "ai-edit:req-1|1|new|AI edit|-|tess|-|" + now + "|{}"}},
      {"empty saved text", "", std::nullopt, 0, {"ai-edit:req-1|0|new|AI edit|-|tess|-|" + now + "|{}"}},
      {"incomplete recognition", "old", "incomplete", 0,
       {"ai-base:partial-ocr:req-1|0|old|p|pt|tess|m1|1234|{\"ocrStatus\":\"incomplete\"}",
        "ai-edit:partial-ocr:req-1|1|new|AI edit|-|tess|-|" + now + "|{\"ocrStatus\":\"incomplete\"}"}},
      {"versions 0 to 3", "old", std::nullopt, 4, {"ai-edit:req-1|4|new|AI edit|-|tess|-|" + now + "|{}"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own record but the same request id, so "ai-edit:req-1" is stored for
    // several records.
    const std::string id = "img-" + std::to_string(++n);
    const std::int64_t pk = image(id, c.saved, c.status);
    for (int i = 0; i < c.earlier_versions; ++i) store_.add_version(pk, id + "-v" + std::to_string(i), i, "v", 1);
    EXPECT_EQ(run(args(RecordKind::Ocr, id, "new", c.saved)),
              "{\"requestId\":\"req-1\",\"status\":\"added\",\"kind\":\"ocr\",\"recordId\":\"" + id + "\"}")
        << c.name;
    std::vector<std::string> got = versions(pk);
    // Drops the versions seeded above, which sort first, so that expected lists only what the edit
    // added.
    got.erase(got.begin(), got.begin() + c.earlier_versions);
    EXPECT_EQ(got, c.expected) << c.name;
    // One edit raises row_version once, from 1 to 2, even where it inserts two version rows.
    EXPECT_EQ(store_.query_i64("SELECT row_version FROM ocr_records WHERE record_pk = ?1", {pk}), 2) << c.name;
    EXPECT_EQ(store_.query_i64("SELECT updated_at_ms FROM ocr_records WHERE record_pk = ?1", {pk}), kTextEditNow);
  }
  ASSERT_EQ(privacy_calls_.size(), cases.size());
  EXPECT_EQ(privacy_calls_[0].kind, RecordKind::Ocr);
  EXPECT_EQ(privacy_calls_[0].id, "img-1");
  EXPECT_EQ(privacy_calls_[0].origin, std::nullopt);
}

// An edit to the text already saved is answered like a successful one, yet it adds no version,
// keeps row_version at 1 and does not reach the privacy hook.
TEST_F(TextEditTest, AnImageEditOverAnotherTextOrTheSameTextWritesNothing) {
  const std::int64_t pk = image("img", "saved");
  EXPECT_EQ(run(args(RecordKind::Ocr, "img", "new", "stale")), "数据格式错误：AI_TEXT_CHANGED");
  EXPECT_EQ(run(args(RecordKind::Ocr, "img", "saved", "saved")),
            "{\"requestId\":\"req-1\",\"status\":\"added\",\"kind\":\"ocr\",\"recordId\":\"img\"}");
  EXPECT_TRUE(versions(pk).empty());
  EXPECT_EQ(store_.query_i64("SELECT row_version FROM ocr_records WHERE record_pk = ?1", {pk}), 1);
  EXPECT_TRUE(privacy_calls_.empty());
}

TEST_F(TextEditTest, RecordsOutsideTheScopeAreUnavailableBeforeAnyComparison) {
  image("img", "saved");
  store_.add_image({.id = "gone", .result = "saved", .deleted_at_ms = 5});
  const std::string unavailable =
      "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
  // The "gone" and archived calls pass "other" as expected text while "saved" is stored. A
  // comparison made first would answer AI_TEXT_CHANGED and so reveal that the record exists.
  EXPECT_EQ(run(args(RecordKind::Ocr, "missing", "new", "saved")), unavailable);
  EXPECT_EQ(run(args(RecordKind::Ocr, "gone", "new", "other")), unavailable);
  settings_.record_filter.exclude_archived = true;
  store_.archive("ocr_records", "img", "2020-01");
  EXPECT_EQ(run(args(RecordKind::Ocr, "img", "new", "other")), unavailable);
  // The archive filter is switched off again and the expected text matches, so only the withdrawn
  // image permission can cause this refusal.
  settings_.permissions.images = false;
  settings_.record_filter.exclude_archived = false;
  EXPECT_EQ(run(args(RecordKind::Ocr, "img", "new", "saved")), unavailable);

  // Without the scope check in front (the undo of AI changes), a missing record is not found.
  auto direct = run_write_transaction(store_.storage(), [](db::Connection& tx) {
    return apply_ocr_text_edit(tx, "gone", "saved", "new", "undo-1");
  });
  // The failure inside the lambda comes out as the transaction's own result. Here a deleted record
  // is named in the message, which the scoped path avoids.
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(), "未找到图片处理记录：gone");
}

TEST_F(TextEditTest, APasteEditPointsTheItemAtANewTextFile) {
  const std::int64_t pk = store_.add_paste({.id = "item", .text = "old"});
  // Read before the edit, because the edit points the item at another file row.
  const std::int64_t old_file = store_.query_i64("SELECT asset_file_pk FROM paste_items WHERE item_pk = ?1", {pk});
  EXPECT_EQ(run(args(RecordKind::Paste, "item", "a\nb\n", "old")),
            "{\"requestId\":\"req-1\",\"status\":\"added\",\"kind\":\"paste\",\"recordId\":\"item\"}");

  // "a\nb\n" is four bytes and two lines: the final newline ends the second line and does not
  // start a third.
  EXPECT_EQ(store_.query_i64("SELECT byte_size FROM paste_items WHERE item_pk = ?1", {pk}), 4);
  EXPECT_EQ(store_.query_i64("SELECT line_count FROM paste_items WHERE item_pk = ?1", {pk}), 2);
  EXPECT_EQ(store_.query_i64("SELECT modified_at_ms FROM paste_items WHERE item_pk = ?1", {pk}), kTextEditNow);
  const std::int64_t new_file = store_.query_i64("SELECT asset_file_pk FROM paste_items WHERE item_pk = ?1", {pk});
  EXPECT_NE(new_file, old_file);
  // The new file holds the text and the item is named after it.
  auto conn = lock_read_connection(store_.storage());
  ASSERT_TRUE(conn);
  auto managed = (*conn)->query_text("SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", {new_file});
  auto filename = (*conn)->query_text("SELECT filename FROM paste_items WHERE item_pk = ?1", {pk});
  auto text = (*conn)->query_text("SELECT text_content FROM paste_items WHERE item_pk = ?1", {pk});
  ASSERT_TRUE(managed && filename && text);
  EXPECT_EQ(tova::testing::read_file(store_.data_dir() / *managed), "a\nb\n");
  EXPECT_EQ(*filename, fs::path(*managed).filename().native());
  EXPECT_EQ(*text, "a\nb\n");
  ASSERT_EQ(privacy_calls_.size(), 1u);
  EXPECT_EQ(privacy_calls_[0].kind, RecordKind::Paste);
  EXPECT_EQ(privacy_calls_[0].origin, std::optional<std::string>("clipboard"));
}

// The picture is refused even when new and expected text are equal, so the shortcut for unchanged
// text does not apply to it. An empty expected text does not match it either.
TEST_F(TextEditTest, ARefusedPasteEditLeavesNoFileAndNoChange) {
  store_.add_paste({.id = "item", .text = "saved"});
  store_.add_paste({.id = "picture", .kind = "image"});
  const std::string changed = "数据格式错误：AI_TEXT_CHANGED";
  const struct {
    const char* id;
    const char* text;
    const char* expected;
    std::string outcome;
  } cases[] = {
      {"item", "new", "stale", changed},
      {"picture", "new", "", changed},
      {"picture", "same", "same", changed},
      {"item", "saved", "saved",
       "{\"requestId\":\"req-1\",\"status\":\"added\",\"kind\":\"paste\",\"recordId\":\"item\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(args(RecordKind::Paste, c.id, c.text, c.expected)), c.outcome) << c.id << " " << c.text;
    // The seeded items have rows but no file on disk, so a single file found here would be left
    // over from an edit.
    EXPECT_EQ(paste_files(), 0u) << c.id;
  }
  // Two rows are the seeded items' own; a third would belong to a refused edit.
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM asset_files"), 2);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_items WHERE text_content = 'saved' AND byte_size = 5"), 1);
  EXPECT_TRUE(privacy_calls_.empty());
}

TEST_F(TextEditTest, AnEditUnderTheAiWriteContextStaysInsideItsScope) {
  const std::int64_t pk = image("img", "saved");
  // The operation row carries the same id as the context below, which is how the recorded changes
  // are found by operation_id at the end.
  store_.exec("INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state) "
              "VALUES ('req-1', 't', 't', 'update_record_text', 'f', 1, 'running')");
  AiWriteContext context;
  context.source = kWriteSourceAi;
  context.operation_id = "req-1";
  context.scope = ai_write_scope_of(settings_);
  // The guard lives until the test ends, so both the image edit and the paste edit run under this
  // context.
  const AiWriteContextGuard guard(std::move(context));
  EXPECT_EQ(run(args(RecordKind::Ocr, "img", "new", "saved")),
            "{\"requestId\":\"req-1\",\"status\":\"added\",\"kind\":\"ocr\",\"recordId\":\"img\"}");
  EXPECT_EQ(versions(pk).size(), 2u);
  store_.add_paste({.id = "item", .text = "old"});
  EXPECT_EQ(run(args(RecordKind::Paste, "item", "fresh", "old")),
            "{\"requestId\":\"req-1\",\"status\":\"added\",\"kind\":\"paste\",\"recordId\":\"item\"}");
  // The edits are the operation's reviewable changes.
  EXPECT_GT(store_.query_i64("SELECT count(*) FROM ai_changes WHERE operation_id = 'req-1'"), 0);
}

}  // namespace
}  // namespace tova::automation
