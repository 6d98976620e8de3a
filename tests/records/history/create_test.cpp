// Creating image records on a seeded store: the merge rules of text and versions, the move to the
// front and the promotion of collected records, the insert's refusals and retention, the capture
// bookkeeping (result cache, clipboard-change bindings, pending recording inputs, source evidence)
// and the events of the create command in their order.
#include "records/history/create.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/history/source_application.h"
#include "records/history/capture_sources.h"
#include "commands/local_change.h"
#include "commands/shell_utils.h"
#include "core/events.h"
#include "records/command_fixture.h"
#include "records/commands.h"
#include "records/history/clipboard_collection.h"
#include "records/history/insert.h"
#include "records/record_pages/seed.h"
#include "settings/settings.h"
#include "storage/ai_write_context.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// Returns a marker for a missing or non-string member, so a failed comparison prints "<absent>"
// instead of dereferencing null.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string("<absent>");
}

// Joins the ids in list order with a comma after each, so one string comparison checks count,
// order and ids together. An empty list gives "".
std::string version_ids(const HistoryRecordDto& dto) {
  std::string out;
  for (const auto& v : dto.versions) out += v.id + ",";
  return out;
}

// Sets only id, text and status. Tests that depend on the version's time assign timestamp
// afterwards.
HistoryVersionDto version(std::string id, std::string result, std::optional<std::string> status = std::nullopt) {
  HistoryVersionDto v;
  v.id = std::move(id);
  v.result = std::move(result);
  v.ocr_status = std::move(status);
  return v;
}

TEST(PartialOcrVersion, IdsTextsAndStatus) {
  struct Case {
    std::string id;
    std::string result;
    std::optional<std::string> status;
    bool partial;
  };
  // The record text is "T" throughout. A version counts as partial when its id starts with
  // "partial-ocr:", its text equals the record's and its status is "incomplete". An "ai-" or
  // "manual-" part after the prefix rules it out, while an empty rest is accepted, as the first
  // row shows. The last row lacks only the colon.
  const std::vector<Case> cases = {
      {"partial-ocr:", "T", "incomplete", true},       {"partial-ocr:capture-result-r1", "T", "incomplete", true},
      {"partial-ocr:ai-1", "T", "incomplete", false},  {"partial-ocr:manual-1", "T", "incomplete", false},
      {"partial-ocr:x", "other", "incomplete", false}, {"partial-ocr:x", "T", std::nullopt, false},
      {"manual-edit:x", "T", "incomplete", false},     {"partial-ocr", "T", "incomplete", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_partial_ocr_version("T", version(c.id, c.result, c.status)), c.partial) << c.id;
}

class CreateTest : public RecordCommandTest<> {
 protected:
  // Puts default settings and an empty list of pending recording inputs in place before each test.
  // The LAN flag and the capture sources are managed before the dispatcher starts, so the commands
  // find the same objects that the tests inspect through lan_ and sources_.
  void SetUp() override {
    clear_settings();
    pin_settings(AppSettings{});
    clear_pending_recording_inputs();
    lan_ = std::make_shared<LocalChangeFlag>();
    sources_ = std::make_shared<CaptureSources>();
    states_.manage<LocalChangeFlag>(lan_);
    states_.manage<CaptureSources>(sources_);
    start_dispatcher(store_, register_records_commands);
    // The callback writes into this fixture, so it must be removed before the fixture goes away.
    // Name and payload are appended under one lock, which keeps events_[i] and payloads_[i]
    // describing the same event.
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(name));
      payloads_.push_back(payload);
    });
  }
  // A collection queue entry for the file: pending and unmoved, or already being moved.
  void queue_for_collection(std::int64_t file, const std::string& digest, std::size_t size, bool moving) {
    // The path is copied from the file's own row by INSERT ... SELECT. With an unknown file key
    // the SELECT yields no row, and the statement queues nothing without raising an error. Only a
    // moving entry gets a quarantine path; a pending one has NULL there.
    store_.exec(
        "INSERT INTO asset_gc_queue (asset_file_pk, managed_path, expected_sha256, expected_byte_size, state, "
        "quarantine_path, eligible_at_ms, created_at_ms, updated_at_ms) "
        "SELECT ?1, managed_path, ?2, ?3, ?4, ?5, 0, 0, 0 FROM asset_files WHERE asset_file_pk = ?1",
        {db::SqlValue(file), db::SqlValue(digest), db::SqlValue(static_cast<std::int64_t>(size)),
         db::SqlValue(std::string(moving ? "moving" : "pending")),
         moving ? db::SqlValue(std::string(".gc/held.png")) : db::SqlValue(nullptr)});
  }

  void TearDown() override {
    // Removed first, because the callback captures this and must not run once the fixture is being
    // taken down. The pinned settings are cleared last, so they stay in force while the base class
    // shuts down and do not reach the next test.
    events().remove_listener(listener_);
    RecordCommandTest::TearDown();
    clear_settings();
  }
  // Replaces the settings the code under test reads, without writing a settings file here. Calling
  // it again inside a test, as the dedup test does, overrides the defaults pinned by SetUp.
  static void pin_settings(AppSettings settings) {
    PinnedSettingsWriteLock lock;
    lock.pin(std::move(settings));
  }
  static void clear_settings() {
    PinnedSettingsWriteLock lock;
    lock.clear();
  }
  // Hands out a copy taken under the lock, so a test can compare the list while the listener is
  // still registered.
  std::vector<std::string> events_seen() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::int64_t count(const std::string& sql) { return store_.query_i64(sql); }
  // Builds a record with no versions and no image. The fixed time 9000 is later than the seeded
  // times the retention test uses (100 and 101), so there the incoming record is never the oldest.
  HistoryRecordDto incoming(std::string id, std::string result, std::optional<std::string> status = std::nullopt) {
    HistoryRecordDto dto;
    dto.id = std::move(id);
    dto.result = std::move(result);
    dto.ocr_status = std::move(status);
    dto.timestamp = 9000;
    return dto;
  }

  SeedStore store_;
  std::shared_ptr<LocalChangeFlag> lan_;
  std::shared_ptr<CaptureSources> sources_;
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  // Parallel to events_: payloads_[0] belongs to events_[0].
  std::vector<json::Value> payloads_;
};

// Shows when an incoming text replaces the record's own text and when it is only kept as a
// version. Each case starts from a record with text "T" and status "incomplete".
TEST_F(CreateTest, MergeTextRules) {
  struct Case {
    const char* name;
    // Null means that the record starts without versions.
    const char* last_version;  // the existing record's one version, with its text and status
    HistoryRecordDto in;
    std::string result;
    std::optional<std::string> status;
    std::string versions;
  };
  // In the first case the last version is the partial result itself, so the complete text replaces
  // "T" and the status is cleared. In the second a manual edit comes last, so "T" and its status
  // stay and the new text is only appended. In the third the incoming text is itself incomplete,
  // so it is appended under a "partial-ocr:capture-result-" id and the record keeps "T".
  const std::vector<Case> cases = {
      {"partial completed", "partial-ocr:capture-result-e", incoming("n", "T and more"), "T and more", std::nullopt,
       "partial-ocr:capture-result-e,capture-result-n,"},
      {"manual last version keeps the text", "manual-edit:1", incoming("n", "T and more"), "T", "incomplete",
       "manual-edit:1,capture-result-n,"},
      {"partial incoming", nullptr, incoming("n", "U", "incomplete"), "T", "incomplete",
       "partial-ocr:capture-result-n,"},
  };
  for (const auto& c : cases) {
    // The case name makes the id unique, because all three records live in the same store.
    const std::string id = std::string("e-") + c.name;
    const auto pk = store_.add_image({.id = id, .result = "T"});
    store_.exec("UPDATE ocr_records SET ocr_status = 'incomplete' WHERE record_pk = ?1", {db::SqlValue(pk)});
    if (c.last_version) {
      store_.add_version(pk, c.last_version, 0, "T", 5);
      // A version's status is kept in its JSON under "ocrStatus". Without it the first case's
      // version would not count as partial, since that check requires "incomplete", and the
      // record's text would not be replaced.
      store_.exec("UPDATE ocr_versions SET unknown_json = '{\"ocrStatus\":\"incomplete\"}' WHERE record_pk = ?1",
                  {db::SqlValue(pk)});
    }
    // The last argument chooses whether the record moves to the front. It is off here, as only the
    // text rules are tested.
    auto merged = merge_into_existing_record(store_.storage(), {id}, c.in, false);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().display();
    EXPECT_EQ(merged->first.result, c.result) << c.name;
    EXPECT_EQ(merged->first.ocr_status, c.status) << c.name;
    EXPECT_EQ(version_ids(merged->first), c.versions) << c.name;
  }
}

// Incoming versions are compared with the stored ones by id, text and time. The same record "e" is
// used for each step, so each step also relies on the earlier ones having added nothing.
TEST_F(CreateTest, MergeVersionsConflictsAndSkips) {
  const auto pk = store_.add_image({.id = "e", .result = "kept", .sort_key = 3});
  store_.add_version(pk, "v1", 0, "kept", 5);
  // Read before the first merge, so an unchanged value afterwards shows that the row was not
  // updated at all, not merely rewritten with equal content.
  const std::int64_t row_version = count("SELECT row_version FROM ocr_records WHERE id = 'e'");

  // Same id and content: skipped, the row is not rewritten.
  HistoryRecordDto same = incoming("n", "other");
  // This record brings a version of its own, and its text "other" leaves no "capture-result-n"
  // version, unlike the records without versions in the text rules test.
  same.versions = {version("v1", "kept")};
  // Matches the time 5 of the stored v1. With the same id and text but another time, the merge is
  // refused as a conflict, as the third step shows.
  same.versions[0].timestamp = 5;
  auto skipped = merge_into_existing_record(store_.storage(), {"e"}, same, false);
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(version_ids(skipped->first), "v1,");
  EXPECT_EQ(count("SELECT row_version FROM ocr_records WHERE id = 'e'"), row_version);

  // Same content under another id: not added.
  HistoryRecordDto equal = incoming("n", "other");
  // Only the text matches: the id differs and the time is left unset. Equal text is enough for the
  // version to be dropped.
  equal.versions = {version("v9", "kept")};
  ASSERT_TRUE(merge_into_existing_record(store_.storage(), {"e"}, equal, false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_versions WHERE record_pk = " + std::to_string(pk)), 1);

  // Same id, other time: refused, nothing changes.
  HistoryRecordDto conflict = incoming("n", "other");
  // v2 would be acceptable alone. The count staying at 1 shows that the conflict on v1 refuses the
  // whole merge and that v2 is not stored either.
  conflict.versions = {version("v1", "kept"), version("v2", "new")};
  conflict.versions[0].timestamp = 6;
  // Asks for a move to the front as well, so the unchanged sort key 3 shows that the move is not
  // carried out when the merge is refused.
  auto refused = merge_into_existing_record(store_.storage(), {"e"}, conflict, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "数据格式错误：截图识别版本 ID 冲突");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_versions WHERE record_pk = " + std::to_string(pk)), 1);
  EXPECT_EQ(count("SELECT sort_key FROM ocr_records WHERE id = 'e'"), 3);

  // An empty id list and an id that matches no record are separate errors. Only the second can
  // name the record.
  auto empty = merge_into_existing_record(store_.storage(), {}, same, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "数据格式错误：截图收集记录缺少 ID");
  auto gone = merge_into_existing_record(store_.storage(), {"nope"}, same, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "未找到图片处理记录：nope");
}

TEST_F(CreateTest, MergeMovesToFrontAndPromotesCollected) {
  // Holds the highest sort key. The moved record gets the highest key plus one: 40 becomes 41.
  store_.add_image({.id = "top", .result = "x", .sort_key = 40});
  store_.add_image({.id = "collected",
                    .result = "c",
                    .sort_key = 2,
                    .unknown_json = R"({"clipboard_collection":{"collected_at_ms":1}})"});
  store_.add_image(
      {.id = "manual", .result = "m", .sort_key = 1, .unknown_json = R"({"clipboard_collection_manual":true})"});
  // With several ids the first one takes the merge and is returned. The second part of the result
  // lists the promoted records: only "collected" is there, since "manual" already carries the
  // manual mark.
  auto merged = merge_into_existing_record(store_.storage(), {"collected", "manual"}, incoming("n", ""), true);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->second, std::vector<std::string>{"collected"});
  EXPECT_EQ(merged->first.sort_key, 41);
  EXPECT_FALSE(merged->first.clipboard_collected);
  // The move stamps the import time; the promotion that follows stamps the record's update time
  // again, a moment later at most.
  EXPECT_EQ(count("SELECT json_extract(unknown_json, '$.lastImportedAtMs') BETWEEN updated_at_ms - 1000 AND "
                  "updated_at_ms FROM ocr_records WHERE id = 'collected'"),
            1);
  // SQLite's json_extract returns 1 for a JSON true, so this checks that the promotion set the
  // mark.
  EXPECT_EQ(count("SELECT json_extract(unknown_json, '$.clipboard_collection_manual') FROM ocr_records "
                  "WHERE id = 'collected'"),
            1);
  // Without a move the sort key stays.
  auto stays = merge_into_existing_record(store_.storage(), {"manual"}, incoming("n2", ""), false);
  ASSERT_TRUE(stays);
  EXPECT_EQ(stays->first.sort_key, 1);
  EXPECT_TRUE(stays->second.empty());
}

TEST_F(CreateTest, InsertRefusalsChangeNothingAndRetentionArchives) {
  struct Case {
    std::string id;
    std::optional<std::string> month;
    std::string version_id;
    std::string error;
  };
  // One bad field per row: a blank id, a month outside 01 to 12, and a version id made only of
  // white space. Blank strings are refused just like empty ones.
  const std::vector<Case> cases = {
      {"   ", std::nullopt, "v", "数据格式错误：图片处理记录 id 不能为空"},
      {"r", "2024-13", "v", "数据格式错误：无效的归档月份：2024-13"},
      {"r", std::nullopt, " \t", "数据格式错误：OCR 版本 id 不能为空"},
  };
  RetentionPolicy policy;
  for (const auto& c : cases) {
    HistoryRecordDto dto = incoming(c.id, "t");
    dto.archive_month = c.month;
    dto.versions = {version(c.version_id, "t")};
    // Starts as true, so the check below shows that the insert itself reports false on a refusal.
    // With false as the start value the test could not tell.
    bool committed = true;
    auto refused = insert_history_record(store_.storage(), new_ocr_record_from_dto(dto, std::nullopt), policy,
                                         std::nullopt, committed);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().display(), c.error);
    EXPECT_FALSE(committed);
    // Nothing may be stored even when only the version is bad, so the record row must not outlive
    // the refusal of its version.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records"), 0);
  }

  // Count limit 2: the third insert archives the oldest; the paste count limit is never applied.
  for (int i = 0; i < 2; ++i)
    store_.add_image({.id = "old" + std::to_string(i), .timestamp_ms = 100 + i, .result = "o"});
  store_.add_paste({.id = "p1", .text = "a"});
  store_.add_paste({.id = "p2", .text = "b"});
  // With a limit of 2, the records old0 (time 100), old1 (101) and new (9000) are one too many,
  // and old0 is archived. Two pastes against a limit of 1 would also be one too many, which is
  // what makes the empty paste_ids meaningful.
  RetentionSettingsKeys keys;
  keys.max_history_count = 2;
  keys.enable_text_paste_history_limit = true;
  keys.text_paste_history_limit = 1;
  bool committed = false;
  auto stored = insert_history_record(store_.storage(), new_ocr_record_from_dto(incoming("new", "n"), std::nullopt),
                                      retention_settings_from_keys(keys), std::nullopt, committed);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_TRUE(committed);
  EXPECT_EQ(stored->second.ocr_ids, std::vector<std::string>{"old0"});
  EXPECT_TRUE(stored->second.paste_ids.empty());
  EXPECT_EQ(stored->first.id, "new");

  // old1 and new are still active, so new2 makes three against a limit of 2. Nothing is archived,
  // because "keep" switches the count limit off.
  keys.history_retention_mode = "keep";
  auto kept = insert_history_record(store_.storage(), new_ocr_record_from_dto(incoming("new2", "n"), std::nullopt),
                                    retention_settings_from_keys(keys), std::nullopt, committed);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->second.ocr_ids.empty());
}

// Follows one capture through the bookkeeping: it becomes pending, a clipboard change is bound to
// it, and remembering its result caches the result and uses up the binding. The second half checks
// what happens when the cache is full.
TEST_F(CreateTest, RememberedCapturesQueueBoundChangesAndCacheEmptiesWhenFull) {
  {
    auto& b = capture_bookkeeping();
    std::lock_guard slot(b.slot_mutex);
    // A change count is bound only to the capture held in this slot, so the second bind below has
    // no effect.
    b.pending_capture = "bound-cap";
  }
  bind_capture_change_count("bound-cap", 77);
  bind_capture_change_count("not-pending", 78);
  EXPECT_EQ(capture_change_count("bound-cap"), 77u);
  EXPECT_FALSE(capture_change_count("not-pending"));

  const RecordFileMatch match{RecordKind::Ocr, {"r1"}, {"/x/r1.png"}};
  {
    std::lock_guard saves(content_save_lock());
    // Because change 77 is bound to this capture, the result is also queued as a pending recording
    // input under that number. The binding and the pending slot are then cleared, so the change
    // cannot be used for the capture again.
    remember_capture_result(store_.storage(), "bound-cap", match);
    auto input = find_pending_recording_input(pending_input_key(store_.storage()), 77);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->match.ids, match.ids);
    EXPECT_EQ(input->text, "");
  }
  EXPECT_FALSE(capture_change_count("bound-cap"));
  EXPECT_FALSE(capture_bookkeeping().pending_capture);
  ASSERT_TRUE(cached_capture_result("bound-cap"));

  // Starts from the current size, not from 0, because the entry above, and possibly entries of
  // earlier tests in this process, already take up room.
  for (std::size_t i = capture_result_cache_size(); i < kCaptureResultCacheLimit; ++i)
    remember_capture_result(store_.storage(), "fill-" + std::to_string(i), match);
  EXPECT_EQ(capture_result_cache_size(), kCaptureResultCacheLimit);
  // A new entry in a full cache drops the whole content rather than the oldest entry, so only
  // "one-more" is left.
  remember_capture_result(store_.storage(), "one-more", match);
  EXPECT_EQ(capture_result_cache_size(), 1u);
  EXPECT_TRUE(cached_capture_result("one-more"));
}

TEST_F(CreateTest, SourceEvidenceOnlyWhileYoungAndWithAnApplication) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(sources_->mutex);
    const ObservedApplication editor{{"linux:e", "Editor", "/apps/editor.desktop", "linux"},
                                     SourceEvidence::ScreenshotForeground};
    // Evidence is refused by age: 10 seconds still counts, 1800 seconds no longer does. The
    // "no-app" entry is recorded as of now, so only its missing application can be the reason for
    // refusing it. A time in the future counts as young.
    sources_->sources["young"] = {{}, editor, now - std::chrono::seconds(10)};
    sources_->sources["old"] = {{}, editor, now - std::chrono::seconds(1800)};
    sources_->sources["no-app"] = {{}, std::nullopt, now};
    sources_->sources["future"] = {{}, editor, now + std::chrono::hours(1)};
  }
  EXPECT_TRUE(take_capture_source_evidence(sources_, "young"));
  EXPECT_TRUE(take_capture_source_evidence(sources_, "young"));  // left in place
  EXPECT_FALSE(take_capture_source_evidence(sources_, "old"));
  EXPECT_FALSE(take_capture_source_evidence(sources_, "no-app"));
  EXPECT_TRUE(take_capture_source_evidence(sources_, "future"));
  EXPECT_FALSE(take_capture_source_evidence(sources_, "unknown"));
}

// The capture is linked to an existing record only through a clipboard change: cap-b is bound to
// change 5, and the pending input for change 5 names the collected record. The create call must
// follow both links and merge instead of storing "new-b".
TEST_F(CreateTest, CreateMergesIntoContentSavedForTheCapturesClipboardChange) {
  const auto file = store_.add_managed_file("assets/ocr/c.png", "collected bytes");
  // A managed file without a recorded time is checked by its digest.
  store_.exec("UPDATE asset_files SET sha256 = ?2 WHERE asset_file_pk = ?1",
              {db::SqlValue(file), db::SqlValue(tova::sha256_hex_of("collected bytes"))});
  store_.add_image({.id = "clipboard-image-1-2-3", .result = "", .image_asset_file_pk = file});
  {
    auto& b = capture_bookkeeping();
    std::lock_guard slot(b.slot_mutex);
    b.pending_capture = "cap-b";
  }
  bind_capture_change_count("cap-b", 5);
  {
    std::lock_guard saves(content_save_lock());
    // The store key and the change number 5 must both agree with the capture's binding. With
    // another number the capture would not lead to this record.
    push_pending_recording_input(
        {pending_input_key(store_.storage()), "",
         RecordFileMatch{
             RecordKind::Ocr, {"clipboard-image-1-2-3"}, {(store_.data_dir() / "assets/ocr/c.png").string()}},
         5});
  }
  // The request carries no image, so the target cannot be found by comparing files.
  auto created = call("create_history_record",
                      R"({"record":{"id":"new-b","timestamp":9,"result":"recognised"},"captureId":"cap-b"})");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(text(*created->get("savedRecord"), "id"), "clipboard-image-1-2-3");
  EXPECT_EQ(text(*created->get("savedRecord"), "result"), "recognised");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records WHERE id = 'new-b'"), 0);
  // The promotion is announced before the content event, and payloads_ is read in the same order
  // below.
  EXPECT_EQ(events_seen(), (std::vector<std::string>{"clipboard-collection-promoted", "workspace-content-added"}));
  EXPECT_EQ(json::to_compact(payloads_[0]), R"({"kind":"ocr","ids":["clipboard-image-1-2-3"]})");
  EXPECT_EQ(json::to_compact(payloads_[1]), R"({"workspace":"image","source":"manual"})");
  // The binding is used up by the successful create, so it cannot direct a later save to this
  // record.
  EXPECT_FALSE(capture_change_count("cap-b"));
  EXPECT_TRUE(lan_->raised.load());
}

// With deduplication off, a capture is inserted as its own record although "held" already has the
// same bytes. The setting applies to captures only, which the blank capture id at the end makes
// visible.
TEST_F(CreateTest, CaptureWithDedupOffInsertsAndEvidenceIsAnnouncedFirst) {
  AppSettings settings;
  settings.screenshot_dedup_enabled = false;
  pin_settings(settings);
  const auto file = store_.add_managed_file("assets/ocr/same.png", "same bytes");
  store_.add_image({.id = "held", .result = "h", .image_asset_file_pk = file});
  // Same bytes as the file of "held" under another path. No record uses this file yet.
  store_.add_managed_file("assets/ocr/again.png", "same bytes");
  {
    std::lock_guard lock(sources_->mutex);
    // Recorded as of now and with an application, so the create call accepts it as evidence. That
    // is what adds the "source-applications-changed" event before the content event.
    sources_->sources["cap-d"] = {{},
                                  ObservedApplication{{"linux:v", "Viewer", "/apps/viewer.desktop", "linux"},
                                                      SourceEvidence::ScreenshotForeground},
                                  std::chrono::steady_clock::now()};
  }
  const std::string path = (store_.data_dir() / "assets/ocr/again.png").string();
  auto created = call("create_history_record", R"({"record":{"id":"fresh","timestamp":9,"result":"r","imagePath":")" +
                                                   path + R"("},"captureId":"cap-d"})");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(text(*created->get("savedRecord"), "id"), "fresh");
  EXPECT_EQ(events_seen(), (std::vector<std::string>{"source-applications-changed", "workspace-content-added"}));
  // The insert knew its image file: the same capture now merges into it.
  ASSERT_TRUE(cached_capture_result("cap-d"));
  EXPECT_EQ(cached_capture_result("cap-d")->match.ids, std::vector<std::string>{"fresh"});

  // A blank capture id counts as absent for the dedup setting: the duplicate is merged.
  auto blank = call("create_history_record", R"({"record":{"id":"blank","timestamp":9,"result":"r2","imagePath":")" +
                                                 path + R"("},"captureId":"  "})");
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_EQ(text(*blank->get("savedRecord"), "id"), "fresh");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records WHERE id = 'blank'"), 0);
}

// The held file carries a queue entry that a start-up collection pass left while "held" was being
// saved, before the record used the file: a stale entry, which must not hide the file.
TEST_F(CreateTest, SameContentInAnotherFileMergesAndReleasesTheNewFile) {
  const std::string bytes = "identical image bytes";
  const std::string digest = tova::sha256_hex_of(bytes);
  const auto held_file = store_.add_managed_file("assets/ocr/held.png", bytes);
  const auto new_file = store_.add_managed_file("assets/ocr/new.png", bytes);
  // No WHERE clause is needed: the only two files hold the same bytes and share the digest.
  store_.exec("UPDATE asset_files SET sha256 = ?1", {db::SqlValue(digest)});
  store_.exec(
      "UPDATE assets SET content_sha256 = ?1 WHERE asset_pk = "
      "(SELECT asset_pk FROM asset_files WHERE asset_file_pk = ?2)",
      {db::SqlValue(digest), db::SqlValue(held_file)});
  // Attaches the new file to the asset of the held file, which gives one asset with two files.
  store_.exec(
      "UPDATE asset_files SET asset_pk = (SELECT asset_pk FROM asset_files WHERE asset_file_pk = ?1) "
      "WHERE asset_file_pk = ?2",
      {db::SqlValue(held_file), db::SqlValue(new_file)});
  store_.add_image({.id = "held", .result = "h", .sort_key = 1, .image_asset_file_pk = held_file});
  store_.add_image({.id = "later", .result = "l", .sort_key = 5});
  queue_for_collection(held_file, digest, bytes.size(), false);

  // Names the image by its file key instead of a path.
  auto created = call("create_history_record", R"({"record":{"id":"incoming","timestamp":9,"result":"i",)"
                                               R"("imageAssetFilePk":)" +
                                                   std::to_string(new_file) + "}}");
  ASSERT_TRUE(created) << created.error().text();
  const json::Value& saved = *created->get("savedRecord");
  EXPECT_EQ(text(saved, "id"), "held");
  // The record keeps its own file. Only the text comes from the incoming record.
  EXPECT_EQ(saved.get("imageAssetFilePk")->as_uint(), static_cast<std::uint64_t>(held_file));
  // One above the key 5 of "later", so the merged record is now in front.
  EXPECT_EQ(saved.get("sortKey")->as_uint(), 6u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records WHERE id = 'incoming'"), 0);
  // The incoming file is no record's image any more: handed to the collector.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_gc_queue WHERE asset_file_pk = " + std::to_string(new_file)), 1);
  // The old queue entry is neither removed nor advanced by the merge: exactly one pending entry
  // remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_gc_queue WHERE asset_file_pk = " + std::to_string(held_file) +
                  " AND state = 'pending'"),
            1);
}

// A file the collector has begun to move is never offered as the duplicate.
TEST_F(CreateTest, AFileBeingCollectedIsNoDuplicate) {
  const std::string bytes = "identical image bytes";
  const std::string digest = tova::sha256_hex_of(bytes);
  const auto held_file = store_.add_managed_file("assets/ocr/held.png", bytes);
  // Runs before the new file is registered, so it changes the held file only.
  store_.exec("UPDATE asset_files SET sha256 = ?1", {db::SqlValue(digest)});
  store_.exec(
      "UPDATE assets SET content_sha256 = ?1 WHERE asset_pk = "
      "(SELECT asset_pk FROM asset_files WHERE asset_file_pk = ?2)",
      {db::SqlValue(digest), db::SqlValue(held_file)});
  store_.add_image({.id = "held", .result = "h", .sort_key = 1, .image_asset_file_pk = held_file});
  // The entry is in state "moving" with a quarantine path, so the content may no longer be at its
  // managed path. Merging into "held" would tie the new record to a file that is on its way out.
  queue_for_collection(held_file, digest, bytes.size(), true);
  const auto new_file = store_.add_managed_file("assets/ocr/new.png", bytes);
  auto created = call("create_history_record", R"({"record":{"id":"incoming","timestamp":9,"result":"i",)"
                                               R"("imageAssetFilePk":)" +
                                                   std::to_string(new_file) + "}}");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(text(*created->get("savedRecord"), "id"), "incoming");
}

// A record created with an archive month is returned as savedRecord but left out of "upserted".
TEST_F(CreateTest, ArchivedInsertIsSavedButNotUpserted) {
  auto created = call("create_history_record",
                      R"({"record":{"id":"arch","timestamp":9,"result":"r","archiveMonth":"2024-05","tagIds":["t"]}})");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(json::to_compact(*created->get("upserted")), "[]");
  EXPECT_EQ(json::to_compact(*created->get("removedIds")), "[]");
  // The key is missing from the reply altogether; it is not present with a JSON null.
  EXPECT_EQ(created->get("undoToken"), nullptr);
  EXPECT_EQ(text(*created->get("savedRecord"), "archiveMonth"), "2024-05");
  // A plain insert does not turn the record's text into a version; the merges above do that with
  // an incoming text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_versions"), 0);
}

// Both failures must leave the store and the event list untouched, and the first must also empty
// the pending slot. A capture left there could still have a later clipboard change bound to it.
TEST_F(CreateTest, FailuresForgetTheCaptureAndEmitNothing) {
  {
    auto& b = capture_bookkeeping();
    std::lock_guard slot(b.slot_mutex);
    b.pending_capture = "cap-f";
  }
  store_.add_image({.id = "taken", .result = "x"});
  auto duplicate_id =
      call("create_history_record", R"({"record":{"id":"taken","timestamp":9,"result":"r"},"captureId":"cap-f"})");
  ASSERT_FALSE(duplicate_id);
  // Only the prefix is compared, because the rest of the message comes from SQLite.
  EXPECT_NE(duplicate_id.error().text().find("SQLite 错误："), std::string::npos) << duplicate_id.error().text();
  EXPECT_FALSE(capture_bookkeeping().pending_capture);
  // File keys start at 1, so 0 is refused as a value and is not treated as "no image".
  auto bad_pk =
      call("create_history_record", R"({"record":{"id":"n","timestamp":9,"result":"r","imageAssetFilePk":0}})");
  ASSERT_FALSE(bad_pk);
  EXPECT_EQ(bad_pk.error().text(), "数据格式错误：OCR 图片 assetFilePk 必须为正整数：0");
  EXPECT_TRUE(events_seen().empty());
  // Only the seeded record "taken" is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records"), 1);
}

// A UI create writes with the default source whatever context its thread was left with: under a
// leftover AI context the new record would become a reviewable change of that operation.
TEST_F(CreateTest, CreateIgnoresTheThreadsAiContext) {
  AiWriteContext ai;
  ai.source = kWriteSourceAi;
  ai.operation_id = "op-left";
  AiWriteContextGuard thread_context{ai};
  CreateHistoryRecordArgs args;
  args.record = incoming("fresh", "text");
  bool committed = false;
  // Calls the body directly rather than through the dispatcher, so it runs on this thread, where
  // the guard has set the AI context.
  auto created = create_history_record_body(store_.state(), sources_, args, committed);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(committed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records WHERE id='fresh'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_changes WHERE operation_id='op-left'"), 0);
  // The create must put the caller's context back, not just clear it, so work that follows on this
  // thread still belongs to "op-left".
  EXPECT_EQ(current_ai_write_context().operation_id, "op-left");
}

// A create whose read-back fails after the commit answers that error, but the stored change is
// announced and wakes the LAN session. Here a trigger gives the new record, inside the insert's
// transaction, an image below a regular file, so checking it after the commit fails.
TEST_F(CreateTest, FailedReadBackAfterCommitStillAnnouncesTheChange) {
  store_.add_managed_file("assets/blocker", "not a folder");
  // Registers a row only, with a made-up digest and size. No such file can exist, because its
  // parent "assets/blocker" is a regular file.
  const auto unreadable = store_.add_asset_file(
      {.managed_path = "assets/blocker/image.png", .sha256 = std::string(64, 'a'), .byte_size = 1});
  // Limited to one id by the WHEN clause. The create call sends no image, so the refusals made
  // before the insert have nothing to object to, and the bad image appears only once the row is
  // being written.
  store_.exec(
      "CREATE TRIGGER unreadable_image AFTER INSERT ON ocr_records WHEN NEW.id = 'late-failure' BEGIN "
      "UPDATE ocr_records SET image_asset_file_pk = " + std::to_string(unreadable) +
      " WHERE record_pk = NEW.record_pk; END");
  auto r = call("create_history_record", R"({"record":{"id":"late-failure","timestamp":9,"result":"r"}})");
  // The caller gets an error although the row is stored, so an error reply does not prove that
  // nothing was saved. The flag and the event follow the commit, not the reply.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("assets/blocker/image.png"), std::string::npos) << r.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_records WHERE id='late-failure'"), 1);
  EXPECT_TRUE(lan_->raised.load());
  EXPECT_EQ(events_seen(), std::vector<std::string>{"workspace-content-added"});
}

}  // namespace
}  // namespace tova::testing
