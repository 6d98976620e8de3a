// The favourite and the deletion of path references, called as the UI calls them over a seeded
// store: the favourite time kept or replaced by the integer rule, its LAN intent and pin, the
// manual write context over a pending AI change; deletion with and without the backup copy, shared,
// external and legacy backups, what goes with the row, and refusals that change nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "path_references/commands.h"
#include "path_references/favorite_deletion.h"
#include "records/command_fixture.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/gc.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000'000;

class PathReferenceCommandTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    fix_clock(kNow);
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_path_reference_favorite_deletion_commands);
  }

  std::string text(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    auto guard = lock_read_connection(store_.storage());
    EXPECT_TRUE(guard);
    auto value = (*guard)->query_text(sql, params);
    EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().display());
    return value ? *value : std::string();
  }
  std::int64_t count(std::string_view sql) { return store_.query_i64(sql); }

  // The references with their flags and backups, the pins, tag links, notes, activity rows,
  // retained marks and the collection queue: a refusal must leave all of them as they were.
  std::string snapshot() {
    return text(
        "SELECT COALESCE((SELECT group_concat(id || ':' || unknown_json || ':' || COALESCE(backup_asset_file_pk, '-'), "
        "'|') FROM path_references), '') || '#' || "
        "COALESCE((SELECT group_concat(path_ref_pk || '=' || position, '|') FROM path_reference_favorite_pins), '') "
        "|| '#' || COALESCE((SELECT group_concat(path_ref_pk, '|') FROM path_reference_pins), '') || '#' || "
        "COALESCE((SELECT group_concat(path_ref_pk || '/' || tag_pk, '|') FROM path_reference_tags), '') || '#' || "
        "COALESCE((SELECT group_concat(record_id, '|') FROM record_notes), '') || '#' || "
        "COALESCE((SELECT group_concat(record_id, '|') FROM record_activity), '') || '#' || "
        "COALESCE((SELECT group_concat(asset_file_pk || ':' || COALESCE(retained_reason, '-'), '|') "
        "FROM asset_files), '') || '#' || "
        "COALESCE((SELECT group_concat(asset_file_pk || ':' || state, '|') FROM asset_gc_queue), '')");
  }

  json::Value favorite(const std::string& id, bool on, const std::string& review = "") {
    const std::string args = fmt::format(R"({{"recordId":{},"favorite":{}{}}})", json::to_compact(json::Value(id)),
                                         on ? "true" : "false", review.empty() ? "" : ",\"aiReview\":" + review);
    auto answer = json::parse(ok("set_path_reference_favorite", args));
    return answer ? std::move(answer).value() : json::Value();
  }
  std::string favorite_fails(const std::string& id, bool on, const std::string& review = "") {
    return fails("set_path_reference_favorite",
                 fmt::format(R"({{"recordId":{},"favorite":{}{}}})", json::to_compact(json::Value(id)),
                             on ? "true" : "false", review.empty() ? "" : ",\"aiReview\":" + review));
  }
  std::string remove(const std::string& id, bool delete_backup) {
    return ok("delete_path_reference", fmt::format(R"({{"id":{},"deleteBackup":{}}})",
                                                   json::to_compact(json::Value(id)), delete_backup));
  }
  std::string remove_fails(const std::string& id, bool delete_backup) {
    return fails("delete_path_reference", fmt::format(R"({{"id":{},"deleteBackup":{}}})",
                                                      json::to_compact(json::Value(id)), delete_backup));
  }
  static const json::Value& member(const json::Value& v, std::string_view key) {
    static const json::Value missing;
    const json::Value* m = v.is_object() ? v.as_object().find(key) : nullptr;
    return m ? *m : missing;
  }
  std::string flags(const std::string& id) {
    return text("SELECT unknown_json FROM path_references WHERE id = ?1", {db::SqlValue(id)});
  }
  std::int64_t intents(const std::string& id) {
    return store_.query_i64(
        "SELECT count(*) FROM temp.tovaline_lan_mark_intents WHERE kind = 'path_ref' AND id = ?1 AND marker = 'favorite'",
        {db::SqlValue(id)});
  }
  void start_lan_session() {
    store_.exec("CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, "
                "PRIMARY KEY(kind, id, marker))");
  }

  // A file under the data folder registered as a managed asset file (with its content hash).
  std::int64_t managed_file(const std::string& relative, const std::string& content) {
    const fs::path path = store_.data_dir() / relative;
    fs::create_directories(path.parent_path());
    write_file(path, content);
    auto key = register_asset_file(store_.storage(), path, "file");
    EXPECT_TRUE(key) << key.error().display();
    return key ? *key : 0;
  }
  std::int64_t add_ref_with_backup(const std::string& id, std::optional<std::int64_t> backup,
                                   std::optional<std::string> legacy_backup_path = std::nullopt) {
    const std::int64_t pk = store_.add_path_ref({.id = id});
    store_.exec("UPDATE path_references SET backup_asset_file_pk = ?2, backup_path = ?3 WHERE id = ?1",
                {db::SqlValue(id), backup ? db::SqlValue(*backup) : db::SqlValue(nullptr),
                 legacy_backup_path ? db::SqlValue(*legacy_backup_path) : db::SqlValue(nullptr)});
    return pk;
  }
  // One collection pass over the whole queue, as maintenance would run it later.
  void collect(std::int64_t now) {
    auto exclusive = write_storage_state(store_.state());
    ASSERT_TRUE(exclusive);
    auto pass = collect_asset_garbage(*exclusive, now);
    ASSERT_TRUE(pass) << pass.error().display();
    EXPECT_TRUE(pass->failures.empty()) << pass->failures.front().error;
  }
  // An AI operation's pending change of the reference's favourite mark.
  std::string pending_ai_favorite_change(const std::string& id) {
    store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                "VALUES('op','task','Task','edit','fp',1,'running')");
    {
      AiWriteContext ai;
      ai.source = kWriteSourceAi;
      ai.operation_id = "op";
      AiWriteScope scope;
      scope.references = true;
      scope.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> { return RecordFilterSql{"1", {}}; };
      ai.scope = scope;
      AiWriteContextGuard guard{std::move(ai)};
      auto w = run_write_transaction(store_.storage(), [&](db::Connection& conn) {
        return conn.execute("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 5) "
                            "WHERE id = ?1",
                            {db::SqlValue(id)});
      });
      EXPECT_TRUE(w) << w.error().display();
    }
    return text("SELECT id FROM ai_changes WHERE kind = 'path_ref' AND record_id = ?1 AND status = 'pending'",
                {db::SqlValue(id)});
  }

  SeedStore store_;
};

// ---------------------------------------------------------------------------------------------
// Favourite

TEST_F(PathReferenceCommandTest, FavoriteKeepsTheFirstTimeAndUnmarkDropsOnlyTheFavoritesPin) {
  const auto pk = store_.add_path_ref({.id = "a", .unknown_json = R"({"keep":"me"})"});
  store_.add_path_ref({.id = "arch", .archived_month = "2024-03"});

  auto item = favorite("a", true);
  EXPECT_EQ(member(item, "id").as_string(), "a");
  EXPECT_EQ(member(item, "favoritedAt").as_uint(), static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(flags("a"), fmt::format(R"({{"keep":"me","favoriteAtMs":{}}})", kNow));

  // Marking again later keeps the first time.
  set_clock(std::make_shared<TestClock>(kNow + 5000));
  EXPECT_EQ(member(favorite("a", true), "favoritedAt").as_uint(), static_cast<std::uint64_t>(kNow));

  store_.pin("path_reference_favorite_pins", pk, 3);
  store_.pin("path_reference_pins", pk, 7);
  auto cleared = favorite("a", false);
  EXPECT_TRUE(member(cleared, "favoritedAt").is_null());
  EXPECT_TRUE(cleared.as_object().contains("favoritedAt"));
  EXPECT_EQ(flags("a"), R"({"keep":"me"})");
  EXPECT_EQ(count("SELECT count(*) FROM path_reference_favorite_pins"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM path_reference_pins"), 1);  // the history pin stays

  // Unmarking a reference that is no favourite still succeeds; marking again gives a new time.
  EXPECT_TRUE(member(favorite("a", false), "favoritedAt").is_null());
  EXPECT_EQ(member(favorite("a", true), "favoritedAt").as_uint(), static_cast<std::uint64_t>(kNow + 5000));

  // An archived reference is marked like any other.
  auto archived = favorite("arch", true);
  EXPECT_EQ(member(archived, "archiveMonth").as_string(), "2024-03");
  EXPECT_EQ(member(archived, "favoritedAt").as_uint(), static_cast<std::uint64_t>(kNow + 5000));
}

TEST_F(PathReferenceCommandTest, FavoriteTimeAndLanIntentFollowTheIntegerRule) {
  start_lan_session();
  struct Case {
    const char* stored;  // favoriteAtMs as JSON text
    bool replaced;       // the command writes the current time (and notes the intent)
  };
  const Case cases[] = {
      {nullptr, true}, {"0", true},       {"-4", true}, {"12.5", true},  {"\"123\"", true},
      {"1e3", true},   {"null", true},    {"true", true}, {"42", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("r{}", n++);
    store_.add_path_ref({.id = id, .unknown_json = c.stored ? fmt::format(R"({{"favoriteAtMs":{}}})", c.stored) : "{}"});
    auto item = favorite(id, true);
    const std::int64_t expected = c.replaced ? kNow : 42;
    EXPECT_EQ(member(item, "favoritedAt").as_uint(), static_cast<std::uint64_t>(expected)) << id << " " << c.stored;
    EXPECT_EQ(flags(id), fmt::format(R"({{"favoriteAtMs":{}}})", expected)) << id;
    EXPECT_EQ(intents(id), c.replaced ? 1 : 0) << id << " " << (c.stored ? c.stored : "absent");
  }

  // A second mark and an unmark note nothing.
  store_.exec("DELETE FROM temp.tovaline_lan_mark_intents");
  favorite("r0", true);
  favorite("r0", false);
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_mark_intents"), 0);
  // The flag that allowed the intent belongs to the command's work only.
  EXPECT_FALSE(lan_mark_intent_flag());
}

TEST_F(PathReferenceCommandTest, FavoriteRefusalsChangeNothing) {
  store_.add_path_ref({.id = "a"});
  start_lan_session();
  const std::string before = snapshot();
  struct Case {
    std::string id;
    bool on;
    std::string text;
  };
  const Case cases[] = {
      {"gone", true, "未找到文件引用：gone"},
      {"gone", false, "未找到文件引用：gone"},
      // No blank-id rule of its own: a blank id names no reference.
      {"  ", true, "未找到文件引用：  "},
      {"", false, "未找到文件引用："},
      {" a", true, "未找到文件引用： a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(favorite_fails(c.id, c.on), c.text) << c.id;
    EXPECT_EQ(snapshot(), before) << c.id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM temp.tovaline_lan_mark_intents"), 0);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), std::size(cases));

  // Argument errors are the dispatcher's and record nothing.
  EXPECT_EQ(fails("set_path_reference_favorite", R"({"recordId":"a"})"),
            "invalid args `favorite` for command `set_path_reference_favorite`: "
            "command set_path_reference_favorite missing required key favorite");
  EXPECT_FALSE(fails("set_path_reference_favorite", R"({"recordId":"a","favorite":"yes"})").empty());
  EXPECT_FALSE(fails("set_path_reference_favorite", R"({"recordId":"a","favorite":true,"aiReview":{"changeIds":3}})")
                   .empty());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), std::size(cases));
}

TEST_F(PathReferenceCommandTest, FavoriteOverAPendingAiChangeNeedsItsApproval) {
  store_.add_path_ref({.id = "b"});
  const std::string change = pending_ai_favorite_change("b");
  ASSERT_FALSE(change.empty());
  const std::string before = snapshot();

  EXPECT_EQ(favorite_fails("b", false), "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(favorite_fails("b", false, R"({"changeIds":["other"]})"), "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(snapshot(), before);
  auto item = favorite("b", false, fmt::format(R"({{"changeIds":["{}"]}})", change));
  EXPECT_TRUE(member(item, "favoritedAt").is_null());
  EXPECT_EQ(flags("b"), "{}");
}

TEST_F(PathReferenceCommandTest, FavoriteInstallsItsOwnContextOverALeftoverOne) {
  store_.add_path_ref({.id = "b"});
  const std::string change = pending_ai_favorite_change("b");
  ASSERT_FALSE(change.empty());
  // A worker thread left with an AI operation's context (scoped to nothing) lends it to nobody.
  AiWriteContext leftover;
  leftover.source = kWriteSourceAi;
  leftover.operation_id = "op";
  AiWriteContextGuard stale{std::move(leftover)};

  auto refused = set_path_reference_favorite_tx(store_.storage(), "b", false, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "SQLite 错误：AI_REVIEW_REQUIRED");
  auto approved = set_path_reference_favorite_tx(store_.storage(), "b", false, {change});
  ASSERT_TRUE(approved) << approved.error().display();
  EXPECT_FALSE(approved->favorited_at);
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);  // the thread's own context is back
}

// ---------------------------------------------------------------------------------------------
// Deletion

TEST_F(PathReferenceCommandTest, DeletionTakesTheRowWithItsLinksAndLeavesTheRest) {
  const auto a = store_.add_path_ref({.id = "a"});
  const auto other = store_.add_path_ref({.id = "other"});
  store_.add_path_ref({.id = "old", .archived_month = "2023-01"});
  const auto tag = store_.add_tag("t1", "Work");
  store_.tag("path_ref", a, tag);
  store_.tag("path_ref", other, tag);
  for (const char* table : {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"}) {
    store_.pin(table, a, 1);
    store_.pin(table, other, 2);
  }
  store_.add_note("path_ref", "a", "my note");
  store_.add_note("path_ref", "other", "kept note");
  store_.add_note("paste", "a", "a paste item's note under the same id");
  store_.set_activity("path_ref", "a", 5, 9, 1);
  // A file at the reference's path is the user's own and is never touched.
  const fs::path own = store_.data_dir() / "own.txt";
  write_file(own, "mine");
  store_.exec("UPDATE path_references SET original_path = ?1 WHERE id = 'a'", {db::SqlValue(own.string())});

  for (bool delete_backup : {true, false}) {
    SCOPED_TRACE(delete_backup);
    const std::string id = delete_backup ? "a" : "old";
    EXPECT_EQ(remove(id, delete_backup), "null");
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM path_references WHERE id = '{}'", id)), 0);
  }
  EXPECT_TRUE(fs::exists(own));
  // Tags and the three pins go by their keys; notes and activity rows by the delete triggers.
  EXPECT_EQ(text("SELECT group_concat(path_ref_pk) FROM path_reference_tags"), std::to_string(other));
  for (const char* table : {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"})
    EXPECT_EQ(text(fmt::format("SELECT group_concat(path_ref_pk) FROM {}", table)), std::to_string(other)) << table;
  EXPECT_EQ(text("SELECT group_concat(kind || ':' || record_id, ' ') FROM (SELECT * FROM record_notes ORDER BY 1, 2)"),
            "paste:a path_ref:other");
  EXPECT_EQ(count("SELECT count(*) FROM record_activity WHERE kind = 'path_ref' AND record_id IN ('a', 'old')"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM record_activity WHERE kind = 'path_ref' AND record_id = 'other'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM asset_gc_queue"), 0);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 0u);
}

TEST_F(PathReferenceCommandTest, DeletionReleasesOrRetainsTheBackup) {
  const auto released = managed_file("assets/path/2026/01/released.txt", "released");
  const auto kept = managed_file("assets/path/2026/01/kept.txt", "kept");
  add_ref_with_backup("rel", released);
  add_ref_with_backup("keep", kept);

  EXPECT_EQ(remove("rel", true), "null");
  EXPECT_EQ(text("SELECT asset_file_pk || ':' || state || ':' || eligible_at_ms || ':' || created_at_ms "
                 "FROM asset_gc_queue"),
            fmt::format("{}:pending:{}:{}", released, kNow, kNow));

  EXPECT_EQ(remove("keep", false), "null");
  EXPECT_EQ(text(fmt::format("SELECT retained_at_ms || ':' || retained_reason FROM asset_files "
                             "WHERE asset_file_pk = {}",
                             kept)),
            fmt::format("{}:path_reference_delete_without_backup", kNow));
  EXPECT_EQ(count("SELECT count(*) FROM asset_gc_queue"), 1);

  // The collector takes the released copy and leaves the kept one.
  collect(kNow);
  EXPECT_FALSE(fs::exists(store_.data_dir() / "assets/path/2026/01/released.txt"));
  EXPECT_TRUE(fs::exists(store_.data_dir() / "assets/path/2026/01/kept.txt"));
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM asset_files WHERE asset_file_pk = {}", kept)), 1);
}

TEST_F(PathReferenceCommandTest, DeletionKeepsABackupThatIsStillUsedOrNotOurs) {
  // One copy behind two references, one behind a reference and an image record.
  const auto twice = managed_file("assets/path/2026/01/twice.txt", "twice");
  const auto image = managed_file("assets/path/2026/01/image.png", "image");
  add_ref_with_backup("first", twice);
  add_ref_with_backup("second", twice);
  add_ref_with_backup("with-image", image);
  store_.add_image({.id = "img", .image_asset_file_pk = image});
  // An external backup, and a legacy backup path without an asset file.
  ScratchDir outside;
  const fs::path external = outside.path() / "external.txt";
  write_file(external, "external");
  AssetFileSeed seed;
  seed.external_path = external.string();
  seed.sha256 = std::string(64, 'a');
  seed.byte_size = 8;
  const auto external_key = store_.add_asset_file(seed);
  add_ref_with_backup("ext", external_key);
  add_ref_with_backup("ext-kept", external_key);
  const fs::path legacy = store_.data_dir() / "backups/legacy.txt";
  fs::create_directories(legacy.parent_path());
  write_file(legacy, "legacy");
  add_ref_with_backup("legacy", std::nullopt, "backups/legacy.txt");

  for (const char* id : {"first", "with-image", "ext", "legacy"}) EXPECT_EQ(remove(id, true), "null") << id;
  EXPECT_EQ(count("SELECT count(*) FROM asset_gc_queue"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM asset_files WHERE retained_at_ms IS NOT NULL"), 0);

  // Keeping an external backup marks it like any other; nothing is queued.
  EXPECT_EQ(remove("ext-kept", false), "null");
  EXPECT_EQ(text(fmt::format("SELECT retained_reason FROM asset_files WHERE asset_file_pk = {}", external_key)),
            "path_reference_delete_without_backup");
  // The last user of the shared copy releases it.
  EXPECT_EQ(remove("second", true), "null");
  EXPECT_EQ(text("SELECT group_concat(asset_file_pk) FROM asset_gc_queue"), std::to_string(twice));

  collect(kNow);
  EXPECT_FALSE(fs::exists(store_.data_dir() / "assets/path/2026/01/twice.txt"));
  EXPECT_TRUE(fs::exists(store_.data_dir() / "assets/path/2026/01/image.png"));
  EXPECT_TRUE(fs::exists(external));
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_EQ(count("SELECT count(*) FROM path_references"), 0);
}

TEST_F(PathReferenceCommandTest, DeletionRefusalsChangeNothing) {
  const auto moving = managed_file("assets/path/2026/01/moving.txt", "moving");
  add_ref_with_backup("moving", moving);
  store_.add_path_ref({.id = "a"});
  // The collector already started to move this copy (queued while another row was being dropped).
  store_.exec(fmt::format("INSERT INTO asset_gc_queue(asset_file_pk, managed_path, expected_sha256, expected_byte_size, "
                          "quarantine_path, state, eligible_at_ms, created_at_ms, updated_at_ms) "
                          "SELECT asset_file_pk, managed_path, sha256, byte_size, '.asset-trash/1-moving.txt', "
                          "'moving', 1, 1, 1 FROM asset_files WHERE asset_file_pk = {}",
                          moving));
  const std::string before = snapshot();

  struct Case {
    std::string id;
    bool delete_backup;
    std::string text;
  };
  const Case cases[] = {
      {" \t", true, "数据格式错误：文件引用 id 不能为空"},
      {"", false, "数据格式错误：文件引用 id 不能为空"},
      {"gone", true, "未找到文件引用：gone"},
      {"gone", false, "未找到文件引用：gone"},
      {"moving", false,
       fmt::format("数据格式错误：资源已进入 GC 移动/隔离阶段，不能直接保留：asset_file_pk={}", moving)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remove_fails(c.id, c.delete_backup), c.text) << c.id;
    EXPECT_EQ(snapshot(), before) << c.id;
  }
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), std::size(cases));

  // The same id twice: the second call finds nothing.
  EXPECT_EQ(remove("a", false), "null");
  EXPECT_EQ(remove_fails("a", false), "未找到文件引用：a");

  EXPECT_EQ(fails("delete_path_reference", R"({"id":"moving"})"),
            "invalid args `deleteBackup` for command `delete_path_reference`: "
            "command delete_path_reference missing required key deleteBackup");
  EXPECT_FALSE(fails("delete_path_reference", R"({"id":7,"deleteBackup":true})").empty());
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), std::size(cases) + 1);
}

TEST_F(PathReferenceCommandTest, DeletionRunsUnderTheDefaultContextNotALeftoverOne) {
  store_.add_path_ref({.id = "b"});
  ASSERT_FALSE(pending_ai_favorite_change("b").empty());
  // A manual context without approvals would be refused over the pending change; deletion is no
  // review-bearing edit and installs the default source instead.
  AiWriteContext leftover;
  leftover.source = kWriteSourceManual;
  AiWriteContextGuard stale{std::move(leftover)};
  auto deleted = delete_path_reference_tx(store_.storage(), "b", true);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(count("SELECT count(*) FROM path_references"), 0);
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceManual);
}

// ---------------------------------------------------------------------------------------------
// The executable

class FavoriteDeletionBridgeTest : public AppHomeTest {};

TEST_F(FavoriteDeletionBridgeTest, TheCommandsAnswerThroughTheBridge) {
  const fs::path backup = data() / "assets/path/2026/01/b.txt";
  fs::create_directories(backup.parent_path());
  write_file(backup, "backup");
  const fs::path legacy = data() / "legacy.txt";
  write_file(legacy, "legacy");
  seed(fmt::format(
      "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
      "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, role, byte_size, sha256) "
      "VALUES (1, 1, 'assets/path/2026/01/b.txt', 'path_reference_backup', 6, '{}');"
      "INSERT INTO path_references(id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
      "created_at_ms, unknown_json) VALUES ('kept', '/files/k.txt', 1, NULL, 'k.txt', 6, 1000, '{{}}'), "
      "('shared', '/files/s.txt', 1, NULL, 's.txt', 6, 1000, '{{}}'), "
      "('legacy', '/files/l.txt', NULL, 'legacy.txt', 'l.txt', 6, 1000, '{{\"favoriteAtMs\":\"soon\"}}');",
      tova::sha256_hex_of("backup")));

  {
    BridgeSession bridge(env());
    int id = 0;
    auto request = [&](const std::string& cmd, const std::string& args) {
      bridge.write(json::Value(json::Object{{"id", json::Value(++id)}, {"cmd", json::Value(cmd)},
                                            {"args", json::parse(args).value()}}));
      return bridge.reply(id);
    };
    auto marked = request("set_path_reference_favorite", R"({"recordId":"legacy","favorite":true})");
    const json::Value* item = marked.get("ok");
    ASSERT_NE(item, nullptr) << json::to_compact(marked);
    EXPECT_EQ(item->get("id")->as_string(), "legacy");
    EXPECT_TRUE(item->get("favoritedAt")->is_uint());
    EXPECT_EQ(item->get("backup_path")->as_string(), legacy.string());

    // The shared copy stays while "kept" uses it; then "kept" goes and retains it.
    EXPECT_TRUE(request("delete_path_reference", R"({"id":"shared","deleteBackup":true})").get("ok")->is_null());
    EXPECT_TRUE(request("delete_path_reference", R"({"id":"kept","deleteBackup":false})").get("ok")->is_null());
    EXPECT_TRUE(request("delete_path_reference", R"({"id":"legacy","deleteBackup":true})").get("ok")->is_null());
    auto again = request("delete_path_reference", R"({"id":"legacy","deleteBackup":true})");
    ASSERT_NE(again.get("error"), nullptr) << json::to_compact(again);
    EXPECT_EQ(again.get("error")->as_string(), "未找到文件引用：legacy");
    EXPECT_EQ(bridge.finish(), 0);
  }

  auto storage = open_storage(data());
  ASSERT_TRUE(storage) << storage.error().display();
  auto& conn = (*storage)->writer().conn;
  EXPECT_EQ(conn.query_i64("SELECT count(*) FROM path_references").value(), 0);
  EXPECT_EQ(conn.query_i64("SELECT count(*) FROM asset_gc_queue").value(), 0);
  EXPECT_EQ(conn.query_text("SELECT retained_reason FROM asset_files WHERE asset_file_pk = 1").value(),
            "path_reference_delete_without_backup");
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(legacy));
}

}  // namespace
}  // namespace tova::testing
