// The clipboard-collection cleanup through the in-process dispatcher over a scratch store: the
// availability counts, the candidate query's bounds and pinned condition, the preview's protection,
// limit, refusals and plan registry (on a test clock), and the execution's re-checks of records,
// settings and files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cleanup/clipboard_candidates.h"
#include "cleanup/clipboard_execute.h"
#include "cleanup/clipboard_plan.h"
#include "cleanup/clipboard_fixture.h"
#include "core/json.h"

namespace tova::testing {
namespace {

using std::chrono::seconds;

class ClipboardCleanupTest : public ClipboardCleanupFixture {
 protected:
  json::Value preview(const std::string& request) { return page("preview_clipboard_collection_cleanup", "{\"request\":" + request + "}"); }
  std::string token_of(const json::Value& answer) {
    const json::Value* t = answer.get("token");
    return t && t->is_string() ? t->as_string() : std::string();
  }
  std::string execute(const std::string& token) {
    return ok("execute_clipboard_collection_cleanup", R"({"token":")" + token + "\"}");
  }
  std::string execute_fails(const std::string& token) {
    return fails("execute_clipboard_collection_cleanup", R"({"token":")" + token + "\"}");
  }
  static std::string field(const json::Value& v, const char* key) {
    const json::Value* m = v.get(key);
    return m ? json::to_compact(*m) : std::string("<missing>");
  }
  bool exists(const char* table, const std::string& id) {
    return store_.query_i64(fmt::format("SELECT COUNT(*) FROM {} WHERE id = ?1", table), {db::SqlValue(id)}) == 1;
  }
};

constexpr const char* kAllKindsAllIncluded =
    R"({"kinds":["ocr","paste","path_ref"],"includeFavorites":true,"includePinned":true,"includeArchived":true})";

TEST_F(ClipboardCleanupTest, AvailabilityCountsCollectedLiveRecords) {
  EXPECT_EQ(ok("get_clipboard_collection_cleanup_availability"),
            R"({"ocr":{"total":0,"favorites":0,"pinned":0,"archived":0},)"
            R"("paste":{"total":0,"favorites":0,"pinned":0,"archived":0},)"
            R"("pathRef":{"total":0,"favorites":0,"pinned":0,"archived":0}})");

  // Favourite, pinned and archived at once: counts in all four.
  const auto o1 = store_.add_image({.id = "o1", .archived_month = "2025-01",
                                    .unknown_json = collected_json(0, R"("favoriteAtMs":5)")});
  store_.pin("history_pins", o1, 1);
  // Kept by hand, soft-deleted: nowhere.
  store_.add_image({.id = "o2", .unknown_json = R"({"clipboard_collection":{},"clipboard_collection_manual":true})"});
  store_.add_image({.id = "o3", .deleted_at_ms = 5, .unknown_json = collected_json()});
  // A clipboard-made id is collected without the object; favouriteAtMs 0 is no favourite.
  store_.add_image({.id = "clipboard-image-1-2-3", .unknown_json = R"({"favoriteAtMs":0})"});
  // Pinned through a pinned live member of its legacy group.
  store_.add_image({.id = "o5", .unknown_json = collected_json(0, R"("imageGroup":{"id":"G"})")});
  store_.pin("history_pins", store_.add_image({.id = "o6", .unknown_json = R"({"imageGroup":{"id":"G"}})"}), 2);
  // A fraction or a text is no favourite; paste items have no deletion filter.
  store_.add_paste({.id = "p1", .text = "a", .unknown_json = collected_json(0, R"("favoriteAtMs":1.5)")});
  store_.add_paste({.id = "p2", .text = "b", .unknown_json = collected_json(0, R"("favoriteAtMs":"7")")});
  store_.add_paste({.id = "p3", .text = "c"});
  store_.add_path_ref({.id = "r1", .archived_month = "2024-12", .unknown_json = collected_json()});

  EXPECT_EQ(ok("get_clipboard_collection_cleanup_availability"),
            R"({"ocr":{"total":3,"favorites":1,"pinned":2,"archived":1},)"
            R"("paste":{"total":2,"favorites":0,"pinned":0,"archived":0},)"
            R"("pathRef":{"total":1,"favorites":0,"pinned":0,"archived":1}})");
}

TEST_F(ClipboardCleanupTest, CandidateBoundsAndGroupPinning) {
  // Collection time: the integer collected_at_ms when positive, else the record time.
  store_.add_image({.id = "at2000", .timestamp_ms = 100, .unknown_json = collected_json(2000)});
  store_.add_image({.id = "own3000", .timestamp_ms = 3000, .unknown_json = collected_json()});
  store_.add_image({.id = "zero1500", .timestamp_ms = 1500,
                    .unknown_json = R"({"clipboard_collection":{"collected_at_ms":0}})"});
  store_.add_image({.id = "text2500", .timestamp_ms = 2500,
                    .unknown_json = R"({"clipboard_collection":{"collected_at_ms":"9999"}})"});
  store_.add_image({.id = "neg2200", .timestamp_ms = 2200,
                    .unknown_json = R"({"clipboard_collection":{"collected_at_ms":-5}})"});
  // Group pinning: a live pinned member counts, a deleted one does not, a numeric id never does.
  store_.add_image({.id = "g-live", .timestamp_ms = 10, .unknown_json = collected_json(0, R"("imageGroup":{"id":"G"})")});
  store_.pin("history_pins", store_.add_image({.id = "pinG", .unknown_json = R"({"imageGroup":{"id":"G"}})"}), 1);
  store_.add_image({.id = "g-dead", .timestamp_ms = 10, .unknown_json = collected_json(0, R"("imageGroup":{"id":"H"})")});
  store_.pin("ocr_archive_pins",
             store_.add_image({.id = "pinH", .deleted_at_ms = 1, .unknown_json = R"({"imageGroup":{"id":"H"}})"}), 1);
  store_.add_image({.id = "g-num", .timestamp_ms = 10, .unknown_json = collected_json(0, R"("imageGroup":{"id":7})")});
  store_.pin("favorite_pins", store_.add_image({.id = "pin7", .unknown_json = R"({"imageGroup":{"id":7}})"}), 1);

  auto select = [&](std::optional<std::int64_t> from, std::optional<std::int64_t> before,
                    std::optional<std::string> id = std::nullopt) {
    auto rows = run_read_transaction(store_.storage(), [&](db::Connection& conn) {
      return select_clipboard_cleanup_candidates(conn, RecordKind::Ocr, from, before, id);
    });
    EXPECT_TRUE(rows) << rows.error().debug();
    std::map<std::string, CleanupCandidate> out;
    if (rows)
      for (auto& c : *rows) out.emplace(c.id, c);
    return out;
  };
  struct Case {
    std::optional<std::int64_t> from, before;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {2000, 3000, {"at2000", "neg2200", "text2500"}},  // from inclusive, before exclusive
      {1500, 3001, {"at2000", "neg2200", "own3000", "text2500", "zero1500"}},
      {std::nullopt, 1500, {"g-dead", "g-live", "g-num"}},
      {3000, std::nullopt, {"own3000"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& [id, row] : select(c.from, c.before)) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << (c.from ? *c.from : -1) << ".." << (c.before ? *c.before : -1);
  }
  auto all = select(std::nullopt, std::nullopt);
  EXPECT_TRUE(all.at("g-live").is_pinned);
  EXPECT_FALSE(all.at("g-dead").is_pinned);
  EXPECT_FALSE(all.at("g-num").is_pinned);
  EXPECT_EQ(all.at("at2000").fingerprint.size(), 64u);
  // Unchanged rows give the same fingerprint, also when looked up by id.
  auto one = select(std::nullopt, std::nullopt, std::string("at2000"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at("at2000").fingerprint, all.at("at2000").fingerprint);
}

TEST_F(ClipboardCleanupTest, PasteKeptByHandIsNoCandidate) {
  // Paste items are collected only through the object; JSON true, and nothing else, keeps one.
  store_.add_paste({.id = "kept", .text = "a",
                    .unknown_json = R"({"clipboard_collection":{},"clipboard_collection_manual":true})"});
  store_.add_paste({.id = "collected", .text = "b", .unknown_json = collected_json()});
  store_.add_paste({.id = "manual-false", .text = "c",
                    .unknown_json = R"({"clipboard_collection":{},"clipboard_collection_manual":false})"});
  store_.add_paste({.id = "manual-text", .text = "d",
                    .unknown_json = R"({"clipboard_collection":{},"clipboard_collection_manual":"true"})"});
  store_.add_paste({.id = "not-an-object", .text = "e", .unknown_json = R"({"clipboard_collection":true})"});
  auto rows = run_read_transaction(store_.storage(), [&](db::Connection& conn) {
    return select_clipboard_cleanup_candidates(conn, RecordKind::Paste, std::nullopt, std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(rows) << rows.error().debug();
  std::set<std::string> ids;
  for (const auto& c : *rows) ids.insert(c.id);
  EXPECT_EQ(ids, (std::set<std::string>{"collected", "manual-false", "manual-text"}));
}

TEST_F(ClipboardCleanupTest, PreviewProtectsAndCounts) {
  const auto fp = store_.add_image({.id = "fav-pin", .unknown_json = collected_json(0, R"("favoriteAtMs":9)")});
  store_.pin("history_pins", fp, 1);
  store_.add_image({.id = "arch", .archived_month = "2025-02", .unknown_json = collected_json()});
  store_.add_image({.id = "plain", .unknown_json = collected_json()});
  store_.add_paste({.id = "p", .text = "x", .unknown_json = collected_json()});

  auto some = preview(R"({"kinds":["ocr","ocr"],"includeFavorites":true,"includePinned":false})");
  EXPECT_EQ(field(some, "counts"), R"({"ocr":1,"paste":0,"pathRef":0})");
  EXPECT_EQ(field(some, "protectedCount"), "2");  // fav-pin once, arch
  EXPECT_EQ(field(some, "recordIds"), R"({"ocr":["plain"],"paste":[],"pathRef":[]})");
  EXPECT_EQ(field(some, "included"), R"({"favorites":0,"pinned":0,"archived":0})");

  auto all = preview(kAllKindsAllIncluded);
  EXPECT_EQ(field(all, "counts"), R"({"ocr":3,"paste":1,"pathRef":0})");
  EXPECT_EQ(field(all, "protectedCount"), "0");
  EXPECT_EQ(field(all, "included"), R"({"favorites":1,"pinned":1,"archived":1})");

  const std::string token = token_of(all);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, token_of(some));
  EXPECT_EQ(field(all, "expiresAt"), std::to_string(clock_->now_ms() + 600000));
}

TEST_F(ClipboardCleanupTest, RequestRefusals) {
  store_.add_image({.id = "a", .unknown_json = collected_json()});
  const std::string decode = "invalid args `request` for command `preview_clipboard_collection_cleanup`: ";
  struct Case {
    const char* request;
    std::string expect;  // whole text, or the decoding prefix
    bool prefix;
  };
  const std::vector<Case> cases = {
      {R"({"kinds":["ocr"],"extra":1})", decode, true},
      {R"({"kinds":["ocr"],"kinds":["paste"]})", decode, true},
      {R"({"kinds":["ocr"],"includePinned":null})", decode, true},
      {R"({"kinds":["ocr"],"fromTimestamp":1.5})", decode, true},
      {R"({"kinds":["ocr"],"fromTimestamp":1e3})", decode, true},
      {R"({"kinds":["ocr"],"beforeTimestamp":"5"})", decode, true},
      {R"({"kinds":["path"]})", decode, true},
      {R"({"fromTimestamp":1})", decode, true},
      {R"({"kinds":[]})", "数据格式错误：请选择要清理的记录类型", false},
      {R"({"kinds":["ocr","paste","path_ref","ocr"]})", "数据格式错误：请选择要清理的记录类型", false},
      {R"({"kinds":["ocr"],"fromTimestamp":5,"beforeTimestamp":5})",
       "数据格式错误：清理时间范围无效：结束时间必须晚于开始时间", false},
  };
  for (const auto& c : cases) {
    const std::string text = fails("preview_clipboard_collection_cleanup", std::string("{\"request\":") + c.request + "}");
    if (c.prefix)
      EXPECT_EQ(text.substr(0, c.expect.size()), c.expect) << c.request << " → " << text;
    else
      EXPECT_EQ(text, c.expect) << c.request;
  }
  EXPECT_EQ(plan_count(), 0u);
  // Null bounds mean no bound; a single bound needs no comparison, negative ones included.
  EXPECT_EQ(field(preview(R"({"kinds":["ocr"],"fromTimestamp":null,"beforeTimestamp":null})"), "counts"),
            R"({"ocr":1,"paste":0,"pathRef":0})");
  EXPECT_EQ(field(preview(R"({"kinds":["ocr"],"beforeTimestamp":-5})"), "counts"), R"({"ocr":0,"paste":0,"pathRef":0})");
}

TEST_F(ClipboardCleanupTest, TenThousandRecordsAndNoMore) {
  // One statement seeds them all.
  store_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
      "SELECT 'r' || i, '/files/r' || i, 'r' || i, 1, i, '{\"clipboard_collection\":{}}' FROM n");
  // Protected candidates do not count against the limit.
  for (int i = 0; i < 3; ++i)
    store_.add_path_ref({.id = "fav" + std::to_string(i), .unknown_json = collected_json(0, R"("favoriteAtMs":1)")});
  auto answer = preview(R"({"kinds":["path_ref"]})");
  EXPECT_EQ(field(answer, "counts"), R"({"ocr":0,"paste":0,"pathRef":10000})");
  EXPECT_EQ(field(answer, "protectedCount"), "3");

  store_.add_path_ref({.id = "one-more", .unknown_json = collected_json()});
  EXPECT_EQ(fails("preview_clipboard_collection_cleanup", R"({"request":{"kinds":["path_ref"]}})"),
            "数据格式错误：CLIPBOARD_CLEANUP_TOO_MANY_RECORDS");
  EXPECT_EQ(plan_count(), 1u);

  // The earlier plan still applies: its 10,000 records go, the one added later stays.
  auto done = json::parse(execute(token_of(answer)));
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "counts"), R"({"ocr":0,"paste":0,"pathRef":10000})");
  EXPECT_EQ(field(*done, "skippedCount"), "0");
  EXPECT_EQ(count("path_references"), 4);
}

TEST_F(ClipboardCleanupTest, RegistryKeepsSixteenAndPlansLapseAt600Seconds) {
  add_paste_with_file({.id = "p", .text = "x", .unknown_json = collected_json()}, "assets/paste/p.txt", "p");
  std::vector<std::string> tokens;
  for (int i = 0; i < 17; ++i) {
    tokens.push_back(token_of(preview(R"({"kinds":["paste"]})")));
    clock_->advance_monotonic(seconds(1));
  }
  EXPECT_EQ(plan_count(), 16u);
  // The oldest went with the 17th.
  EXPECT_EQ(execute_fails(tokens[0]), "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
  EXPECT_EQ(execute_fails("never-issued"), "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");

  // tokens[16] is 1 s old; at 599 s it still applies, once.
  clock_->advance_monotonic(seconds(598));
  auto done = json::parse(execute(tokens[16]));
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "removedIds"), R"({"ocr":[],"paste":["p"],"pathRef":[]})");
  EXPECT_EQ(execute_fails(tokens[16]), "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
  EXPECT_EQ(plan_count(), 15u);

  // tokens[15] is 600 s old: lapsed, also at a second attempt, but only a preview removes it.
  EXPECT_EQ(execute_fails(tokens[15]), "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
  EXPECT_EQ(execute_fails(tokens[15]), "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
  EXPECT_EQ(plan_count(), 15u);
  preview(R"({"kinds":["paste"]})");
  EXPECT_EQ(plan_count(), 1u);
}

TEST_F(ClipboardCleanupTest, ExpiryBoundaryOnFreshPlan) {
  for (const int age : {599, 600}) {
    const std::string id = "p" + std::to_string(age);
    add_paste_with_file({.id = id, .text = "x", .unknown_json = collected_json()}, "assets/paste/" + id, id);
    const std::string token = token_of(preview(R"({"kinds":["paste"]})"));
    clock_->advance_monotonic(seconds(age));
    if (age < 600)
      EXPECT_NE(execute(token), "");
    else
      EXPECT_EQ(execute_fails(token), "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
  }
  EXPECT_FALSE(exists("paste_items", "p599"));
  EXPECT_TRUE(exists("paste_items", "p600"));
}

TEST_F(ClipboardCleanupTest, ChangedSettingsRefuseUntilSwitchedBack) {
  add_paste_with_file({.id = "p", .text = "x", .unknown_json = collected_json()}, "assets/paste/a.txt", "alpha");
  const std::string token = token_of(preview(R"({"kinds":["paste"]})"));
  set_flags(true, false, true);
  EXPECT_EQ(execute_fails(token), "数据格式错误：CLIPBOARD_CLEANUP_SETTINGS_CHANGED");
  EXPECT_TRUE(exists("paste_items", "p"));
  EXPECT_TRUE(on_disk("assets/paste/a.txt"));
  set_flags(true, true, true);
  EXPECT_EQ(execute(token),
            R"({"counts":{"ocr":0,"paste":1,"pathRef":0},"removedIds":{"ocr":[],"paste":["p"],"pathRef":[]},)"
            R"("skippedCount":0,"deletedFiles":1,"keptFiles":0,"fileErrors":[]})");
  EXPECT_FALSE(on_disk("assets/paste/a.txt"));
}

TEST_F(ClipboardCleanupTest, MovedDatabaseRefusesAndKeepsThePlan) {
  store_.add_path_ref({.id = "r", .unknown_json = collected_json()});
  const std::string token = token_of(preview(R"({"kinds":["path_ref"]})"));
  std::filesystem::path previewed;
  {
    auto& registry = clipboard_cleanup_plans();
    PoisonLock lock(registry.mutex);
    auto& plan = registry.plans.at(token);
    previewed = plan.database_path;
    plan.database_path = previewed.parent_path() / "elsewhere" / previewed.filename();
  }
  EXPECT_EQ(execute_fails(token), "数据格式错误：CLIPBOARD_CLEANUP_STORAGE_CHANGED");
  EXPECT_TRUE(exists("path_references", "r"));
  {
    auto& registry = clipboard_cleanup_plans();
    PoisonLock lock(registry.mutex);
    registry.plans.at(token).database_path = previewed;
  }
  EXPECT_NE(execute(token), "");
  EXPECT_FALSE(exists("path_references", "r"));
}

// The file disposal over candidates read directly: which set each file lands in.
TEST_F(ClipboardCleanupTest, FileDisposalSets) {
  // One file shared by an image record and a paste item: immediate only if both kinds allow it.
  const auto shared = add_file("assets/shared.png", "s");
  store_.add_image({.id = "o-shared", .image_asset_file_pk = shared, .unknown_json = collected_json()});
  add_paste_with_file({.id = "p-shared", .text = "x", .unknown_json = collected_json()}, "assets/p.txt", "p");
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE id = 'p-shared'", {db::SqlValue(shared)});
  // A retained file; an external file; an image with an annotation document.
  const auto retained = add_file("assets/retained.png", "r");
  store_.exec("UPDATE asset_files SET retained_at_ms = 1, retained_reason = 'user' WHERE asset_file_pk = ?1",
              {db::SqlValue(retained)});
  store_.add_image({.id = "o-retained", .image_asset_file_pk = retained, .unknown_json = collected_json()});
  AssetFileSeed external;
  external.external_path = "/elsewhere/x.png";
  store_.add_image({.id = "o-external", .image_asset_file_pk = store_.add_asset_file(external),
                    .unknown_json = collected_json()});
  const auto source = add_file("assets/annotated.png", "a");
  const auto rendered = add_file("assets/rendered.png", "b");
  add_annotation(source, rendered);
  store_.add_image({.id = "o-annotated", .image_asset_file_pk = source, .unknown_json = collected_json()});

  auto plan_with = [&](DeleteImmediatelyFlags flags) {
    auto plan = run_read_transaction(store_.storage(), [&](db::Connection& conn) -> StorageResult<CleanupFilePlan> {
      std::vector<CleanupCandidate> all;
      for (RecordKind kind : kAllRecordKinds) {
        TOVA_TRY(auto rows, select_clipboard_cleanup_candidates(conn, kind, std::nullopt, std::nullopt, std::nullopt));
        all.insert(all.end(), rows.begin(), rows.end());
      }
      return plan_clipboard_cleanup_files(conn, std::filesystem::canonical(store_.data_dir()), all, flags);
    });
    EXPECT_TRUE(plan) << plan.error().debug();
    return plan ? *plan : CleanupFilePlan{};
  };
  using Set = std::set<std::int64_t>;
  const Set managed = {shared, retained, source, rendered};

  auto on = plan_with({true, true, true});
  EXPECT_EQ(on.managed_files, managed);
  EXPECT_EQ(on.delete_files, (Set{shared, source, rendered}));
  EXPECT_EQ(on.keep_files, Set{});
  EXPECT_EQ(on.annotated_sources, Set{source});

  auto paste_off = plan_with({true, false, true});
  EXPECT_EQ(paste_off.keep_files, Set{shared});
  EXPECT_EQ(paste_off.delete_files, (Set{source, rendered}));

  auto ocr_off = plan_with({false, true, true});
  EXPECT_EQ(ocr_off.keep_files, (Set{shared, retained, source, rendered}));
  EXPECT_EQ(ocr_off.delete_files, Set{});
}

TEST_F(ClipboardCleanupTest, InMemoryStoreHasNoDataDirectory) {
  SeedStore memory(SeedStorage::InMemory);
  ClipboardCleanupRequest request;
  request.kinds = {RecordKind::Ocr};
  auto answer = build_clipboard_cleanup_preview(memory.state(), request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "数据格式错误：CLIPBOARD_CLEANUP_STORAGE_CHANGED");
}

TEST_F(ClipboardCleanupTest, EmptyPlanStillSucceedsAndIsConsumed) {
  // No candidates at all: a token is still issued and its plan stored, with every count 0.
  const auto answer = preview(R"({"kinds":["ocr"]})");
  EXPECT_EQ(field(answer, "counts"), R"({"ocr":0,"paste":0,"pathRef":0})");
  EXPECT_EQ(field(answer, "protectedCount"), "0");
  EXPECT_EQ(field(answer, "included"), R"({"favorites":0,"pinned":0,"archived":0})");
  EXPECT_EQ(field(answer, "recordIds"), R"({"ocr":[],"paste":[],"pathRef":[]})");
  EXPECT_EQ(field(answer, "files"), R"({"deleteCount":0,"keepCount":0})");
  EXPECT_EQ(plan_count(), 1u);
  const std::string token = token_of(answer);
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(execute(token),
            R"({"counts":{"ocr":0,"paste":0,"pathRef":0},"removedIds":{"ocr":[],"paste":[],"pathRef":[]},)"
            R"("skippedCount":0,"deletedFiles":0,"keptFiles":0,"fileErrors":[]})");
  EXPECT_EQ(plan_count(), 0u);
}

TEST_F(ClipboardCleanupTest, RemovedIdsFollowThePlansOrder) {
  for (const char* id : {"m", "c", "x", "a", "q"}) store_.add_image({.id = id, .unknown_json = collected_json()});
  const auto answer = preview(R"({"kinds":["ocr"]})");
  const std::string planned = field(answer, "recordIds");
  auto done = json::parse(execute(token_of(answer)));
  ASSERT_TRUE(done);
  // The ids as the preview listed them, whatever order that is; the count is their number.
  EXPECT_EQ(field(*done, "removedIds"), planned);
  EXPECT_EQ(field(*done, "counts"), R"({"ocr":5,"paste":0,"pathRef":0})");
  EXPECT_EQ(count("ocr_records"), 0);
}

// A planned record changed after the preview is skipped whatever the include flags say; the
// unchanged one beside it goes.
struct ChangeCase {
  const char* name;
  std::function<void(ClipboardCleanupFixture&, std::int64_t record_pk, std::int64_t image)> change;
};

class FingerprintChangeTest : public ClipboardCleanupTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FingerprintChangeTest, ChangedRecordIsSkipped) {
  const auto image = add_file("assets/ocr/x.png", "x-image");
  const auto x = store_.add_image({.id = "x", .image_asset_file_pk = image, .unknown_json = collected_json()});
  store_.add_image({.id = "y", .unknown_json = collected_json()});
  const std::string token = token_of(preview(kAllKindsAllIncluded));
  GetParam().change(*this, x, image);
  auto done = json::parse(execute(token));
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "removedIds"), R"({"ocr":["y"],"paste":[],"pathRef":[]})");
  EXPECT_EQ(field(*done, "skippedCount"), "1");
  EXPECT_EQ(field(*done, "deletedFiles"), "0");
  EXPECT_TRUE(on_disk("assets/ocr/x.png"));
  EXPECT_EQ(plan_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FingerprintChangeTest,
    ::testing::Values(
        ChangeCase{"tag",
                   [](ClipboardCleanupFixture& f, std::int64_t pk, std::int64_t) {
                     f.store_.tag("ocr", pk, f.store_.add_tag("t1", "T1"));
                   }},
        ChangeCase{"pin", [](ClipboardCleanupFixture& f, std::int64_t pk, std::int64_t) { f.store_.pin("history_pins", pk, 1); }},
        ChangeCase{"favourite",
                   [](ClipboardCleanupFixture& f, std::int64_t, std::int64_t) {
                     f.store_.set_unknown_member("ocr_records", "x", "favoriteAtMs", "5");
                   }},
        ChangeCase{"archive",
                   [](ClipboardCleanupFixture& f, std::int64_t, std::int64_t) {
                     f.store_.archive("ocr_records", "x", "2025-03");
                   }},
        ChangeCase{"annotation",
                   [](ClipboardCleanupFixture& f, std::int64_t, std::int64_t image) {
                     f.add_annotation(image, f.add_file("assets/ocr/x-rendered.png", "rendered"));
                   }},
        ChangeCase{"text",
                   [](ClipboardCleanupFixture& f, std::int64_t, std::int64_t) {
                     f.store_.exec("UPDATE ocr_records SET result = 'edited' WHERE id = 'x'");
                   }},
        ChangeCase{"kept by hand",
                   [](ClipboardCleanupFixture& f, std::int64_t, std::int64_t) {
                     f.store_.set_unknown_member("ocr_records", "x", "clipboard_collection_manual", "true");
                   }},
        ChangeCase{"deleted", [](ClipboardCleanupFixture& f, std::int64_t, std::int64_t) { f.store_.remove("ocr_records", "x"); }}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST_F(ClipboardCleanupTest, FilesGoOnlyWhenNothingElseUsesThem) {
  // c1 alone uses its image, which has an annotation document: image and rendered image go.
  const auto i1 = add_file("assets/ocr/i1.png", "i1");
  const auto r1 = add_file("assets/annotations/r1.png", "r1");
  add_annotation(i1, r1);
  store_.add_image({.id = "c1", .image_asset_file_pk = i1, .unknown_json = collected_json()});
  // c2 shares its image with a record kept by hand: the image stays, retained, with its document.
  const auto i2 = add_file("assets/ocr/i2.png", "i2");
  add_annotation(i2, add_file("assets/annotations/r2.png", "r2"));
  store_.add_image({.id = "c2", .image_asset_file_pk = i2, .unknown_json = collected_json()});
  store_.add_image({.id = "m2", .image_asset_file_pk = i2,
                    .unknown_json = R"({"clipboard_collection":{},"clipboard_collection_manual":true})"});
  // A path reference whose backup copy is the very file it points to: kept.
  const auto backup = add_file("assets/path/doc.txt", "doc");
  const auto ref = store_.add_path_ref(
      {.id = "ref", .original_path = (store_.data_dir() / "assets/path/doc.txt").string(), .unknown_json = collected_json()});
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE path_ref_pk = ?2",
              {db::SqlValue(backup), db::SqlValue(ref)});

  auto answer = preview(kAllKindsAllIncluded);
  EXPECT_EQ(field(answer, "files"), R"({"deleteCount":2,"keepCount":2})");
  auto done = json::parse(execute(token_of(answer)));
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "deletedFiles"), "2");
  EXPECT_EQ(field(*done, "keptFiles"), "2");
  EXPECT_EQ(field(*done, "fileErrors"), "[]");
  EXPECT_FALSE(on_disk("assets/ocr/i1.png"));
  EXPECT_FALSE(on_disk("assets/annotations/r1.png"));
  EXPECT_TRUE(on_disk("assets/ocr/i2.png"));
  EXPECT_TRUE(on_disk("assets/path/doc.txt"));
  EXPECT_EQ(kept_by_cleanup(i2), 1);
  EXPECT_EQ(kept_by_cleanup(backup), 1);
  EXPECT_EQ(annotations(), 1);  // i2's document remains
  EXPECT_TRUE(exists("ocr_records", "m2"));
}

TEST_F(ClipboardCleanupTest, FlagsOffRetainEveryFile) {
  set_flags(false, false, false);
  const auto i1 = add_file("assets/ocr/i1.png", "i1");
  const auto r1 = add_file("assets/annotations/r1.png", "r1");
  add_annotation(i1, r1);
  store_.add_image({.id = "c1", .image_asset_file_pk = i1, .unknown_json = collected_json()});
  auto answer = preview(R"({"kinds":["ocr"]})");
  EXPECT_EQ(field(answer, "files"), R"({"deleteCount":0,"keepCount":2})");
  auto done = json::parse(execute(token_of(answer)));
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "deletedFiles"), "0");
  EXPECT_EQ(field(*done, "keptFiles"), "2");
  EXPECT_EQ(kept_by_cleanup(i1), 1);
  EXPECT_EQ(kept_by_cleanup(r1), 1);
  EXPECT_TRUE(on_disk("assets/ocr/i1.png"));
  EXPECT_TRUE(on_disk("assets/annotations/r1.png"));
  EXPECT_EQ(count("asset_gc_queue"), 0);
}

TEST_F(ClipboardCleanupTest, FileChangedSincePreviewIsKept) {
  const auto a = add_file("assets/ocr/a.png", "a");
  store_.add_image({.id = "c", .image_asset_file_pk = a, .unknown_json = collected_json()});
  const std::string token = token_of(preview(R"({"kinds":["ocr"]})"));
  store_.exec("UPDATE asset_files SET is_present = 0 WHERE asset_file_pk = ?1", {db::SqlValue(a)});
  auto done = json::parse(execute(token));
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "removedIds"), R"({"ocr":["c"],"paste":[],"pathRef":[]})");
  EXPECT_EQ(field(*done, "deletedFiles"), "0");
  EXPECT_EQ(field(*done, "keptFiles"), "1");
  EXPECT_EQ(kept_by_cleanup(a), 1);
  EXPECT_TRUE(on_disk("assets/ocr/a.png"));
}

TEST_F(ClipboardCleanupTest, PassFailureIsReportedAndRecordsStayRemoved) {
  const auto a = add_file("assets/ocr/a.png", "a");
  const auto b = add_file("assets/ocr/b.png", "b");
  store_.add_image({.id = "ca", .image_asset_file_pk = a, .unknown_json = collected_json()});
  store_.add_image({.id = "cb", .image_asset_file_pk = b, .unknown_json = collected_json()});
  const std::string token = token_of(preview(R"({"kinds":["ocr"]})"));
  // The file's bytes change on disk; its row does not, so it is queued and the collector refuses it.
  write_file(store_.data_dir() / "assets/ocr/b.png", "changed");
  auto done = json::parse(execute(token));
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "counts"), R"({"ocr":2,"paste":0,"pathRef":0})");
  EXPECT_EQ(field(*done, "deletedFiles"), "1");
  EXPECT_EQ(field(*done, "keptFiles"), "0");
  const json::Value* errors = done->get("fileErrors");
  ASSERT_TRUE(errors && errors->is_array());
  EXPECT_EQ(errors->as_array().size(), 1u);
  EXPECT_FALSE(on_disk("assets/ocr/a.png"));
  EXPECT_EQ(count("ocr_records"), 0);
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM asset_gc_queue WHERE asset_file_pk = ?1", {db::SqlValue(b)}), 1);
}

TEST_F(ClipboardCleanupTest, FailedCommandsRecordTheirOperation) {
  start_app_log({.count_every_failure = true});
  execute_fails("unknown");
  fails("preview_clipboard_collection_cleanup", R"({"request":{"kinds":[]}})");
  // An argument refusal is the dispatcher's and records nothing.
  fails("delete_records_with_files", R"({"kind":"path_ref","ids":[]})");
  auto events = app_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].operation, AppDiagnosticOperation::HistoryWrite);
  EXPECT_EQ(events[1].operation, AppDiagnosticOperation::HistoryLoad);
}

}  // namespace
}  // namespace tova::testing
