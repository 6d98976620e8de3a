#include <algorithm>
#include <chrono>
#include <future>

#include "storage/assets/fixture.h"
#include "storage/assets_fs.h"
#include "storage/gc.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

constexpr std::int64_t kThirtyDays = 2'592'000'000;
constexpr std::int64_t kSevenDays = 604'800'000;

class MaintenanceTest : public AssetStoreTest {
 protected:
  void add_record(const std::string& id, std::optional<std::int64_t> deleted_at, std::optional<std::int64_t> image,
                  std::int64_t time = 1000) {
    static std::int64_t sort = 1;
    exec(fmt::format("INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, "
                     "deleted_at_ms, image_asset_file_pk) VALUES ('{}', {}, {}, {}, {}, {}, {})",
                     id, time, sort++, time, time, deleted_at ? std::to_string(*deleted_at) : "NULL",
                     image ? std::to_string(*image) : "NULL"));
  }
  std::int64_t file(const std::string& rel, const std::string& content) {
    auto key = register_asset_file(storage(), put(rel, content), "ocr_image");
    EXPECT_TRUE(key) << key.error().display();
    return *key;
  }
  Result<AssetGcReport, StorageError> maintain(GcMaintenanceOptions o) { return run_gc_maintenance(*state_, o); }
  // A managed file released to the queue, due at `due`.
  std::int64_t queued(const std::string& rel, const std::string& content, std::int64_t due) {
    const std::int64_t key = file(rel, content);
    auto q = run_write_transaction(storage(), [&](db::Connection& c) { return enqueue_asset_file_gc(c, key, due, due); });
    EXPECT_TRUE(q && *q);
    return key;
  }
  void TearDown() override {
    set_maintenance_probe({});
    AssetStoreTest::TearDown();
  }
  std::vector<std::string> run_logged(GcMaintenanceOptions o = {}) {
    std::vector<std::string> lines;
    StorageMaintenanceIo io;
    io.write_stderr = [&](std::string_view l) { lines.emplace_back(l); };
    (void)run_storage_maintenance(*state_, o, io);
    return lines;
  }
};

TEST_F(MaintenanceTest, PurgeBoundaryInMilliseconds) {
  const std::int64_t ref = 10'000'000'000;
  const std::int64_t image = file("assets/ocr/2026/01/old.png", "old");
  add_record("old", ref - kThirtyDays, image);
  add_record("young", ref - kThirtyDays + 1, std::nullopt);
  add_record("active", std::nullopt, std::nullopt);
  GcMaintenanceOptions o;
  o.reference_ms = ref;
  auto r = maintain(o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->purged_record_ids, (std::vector<std::string>{"old"}));
  EXPECT_EQ(query("SELECT count(*) FROM ocr_records"), 2);
  // No annotation document: the image is queued by the same run, due after the grace period.
  EXPECT_EQ(r->enqueued_asset_file_pks, (std::vector<std::int64_t>{image}));
  EXPECT_EQ(query("SELECT eligible_at_ms FROM asset_gc_queue"), ref + kSevenDays);
  EXPECT_TRUE(r->removed_asset_file_pks.empty());
  EXPECT_EQ(r->pending, 1u);
}

TEST_F(MaintenanceTest, AnnotatedImageOfAPurgedRecordIsReleasedAtOnce) {
  const std::int64_t ref = clock_->now_ms() - 1;
  const std::int64_t image = file("assets/ocr/s.png", "source");
  const std::int64_t rendered = file("assets/annotations/r.png", "rendered");
  exec(fmt::format("INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, "
                   "source_width, source_height, output_width, output_height, updated_at_ms) "
                   "VALUES ({}, {}, '{{}}', 1, 1, 1, 1, 1)",
                   image, rendered));
  add_record("gone", ref - kThirtyDays - 5, image);
  GcMaintenanceOptions o;
  o.reference_ms = ref;
  auto r = maintain(o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->purged_record_ids.size(), 1u);
  EXPECT_EQ(query("SELECT count(*) FROM annotation_documents"), 0);
  EXPECT_EQ(query(fmt::format("SELECT eligible_at_ms FROM asset_gc_queue WHERE asset_file_pk = {}", image)),
            clock_->now_ms());
  EXPECT_EQ(query(fmt::format("SELECT eligible_at_ms FROM asset_gc_queue WHERE asset_file_pk = {}", rendered)),
            clock_->now_ms());
  EXPECT_TRUE(r->enqueued_asset_file_pks.empty());  // already queued by the release
  EXPECT_TRUE(r->removed_asset_file_pks.empty());   // released after the run's reference time
}

TEST_F(MaintenanceTest, PurgeIsBatchedOldestFirst) {
  for (int i = 0; i < 3; ++i) add_record(fmt::format("r{}", i), 100 - i, std::nullopt);
  GcMaintenanceOptions o;
  o.reference_ms = kThirtyDays + 1000;
  o.batch = 0;  // taken as 1
  auto r = maintain(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->purged_record_ids, (std::vector<std::string>{"r2"}));
  o.purge_grace_ms = -1;
  EXPECT_EQ(maintain(o).error().display(), "数据格式错误：GC grace period 不能为负数");
}

TEST_F(MaintenanceTest, StartupCleanupOfTheQueue) {
  const std::int64_t used = file("assets/ocr/used.png", "used");
  const std::int64_t retry = file("assets/ocr/retry.png", "retry");
  for (auto key : {used, retry})
    ASSERT_TRUE(run_write_transaction(storage(), [&](db::Connection& c) { return enqueue_asset_file_gc(c, key, 1, 1); }));
  exec(fmt::format("UPDATE asset_gc_queue SET state = 'retry', eligible_at_ms = 9000000000000 WHERE asset_file_pk = {}",
                   retry));
  for (auto key : {used, retry})
    exec(fmt::format("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms) "
                     "VALUES ('p{}', 'image', {}, 'x', 1)",
                     key, key));
  GcMaintenanceOptions o;
  o.reference_ms = 0;  // the pass reaches nothing
  auto r = maintain(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(query(fmt::format("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = {}", used)), 0);
  EXPECT_EQ(query(fmt::format("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = {}", retry)), 1);
}

TEST_F(MaintenanceTest, OrphanWithoutIdentityIsReportedAndTheRestStillQueued) {
  exec("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (90, 'x', 1)");
  exec("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, is_present) VALUES (1, 90, 'assets/x/a', 0)");
  exec("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, sha256, is_present) "
       "VALUES (2, 90, 'assets/x/b', '" + std::string(64, 'b') + "', 0)");
  const std::int64_t good = file("assets/ocr/good.png", "good");
  GcMaintenanceOptions o;
  o.reference_ms = 0;
  auto r = maintain(o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->enqueued_asset_file_pks, (std::vector<std::int64_t>{good}));
  ASSERT_EQ(r->failures.size(), 2u);
  EXPECT_EQ(r->failures[0].error,
            "数据格式错误：managed asset_file 缺少不可变 SHA-256，拒绝自动 GC：asset_file_pk=1");
  EXPECT_EQ(r->failures[0].managed_path, "assets/x/a");
  EXPECT_EQ(r->failures[1].error,
            "数据格式错误：managed asset_file 缺少不可变 byte_size，拒绝自动 GC：asset_file_pk=2");
  EXPECT_EQ(r->failures[1].asset_file_pk, 2);

  std::vector<AppDiagnosticInput> events;
  set_storage_diagnostics_recorder([&](const AppDiagnosticInput& e) { events.push_back(e); });
  auto lines = run_logged(o);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "storage maintenance: archived ocr 0, paste 0, path_ref 0; gc(ocr purged 0, files enqueued 0, "
            "files deleted 0, pending 1, failures 2)");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].operation, AppDiagnosticOperation::StorageMaintenance);
}

// A save killed between writing its file and committing its row leaves a file nothing names. The
// launch run registers the files of our writers' naming in their shards (marked as recovered),
// queues them with the other unused files, and leaves everything else alone.
TEST_F(MaintenanceTest, FilesThatInterruptedSavesLeftWithoutARowAreRegisteredAndQueued) {
  const std::string hex(64, 'c');
  const auto text = write_text_derived_file(data_dir(), "pasted text");  // the text save's own writer
  ASSERT_TRUE(text) << text.error().display();
  const std::string text_rel = fs::relative(*text, fs::canonical(data_dir())).string();
  struct Case {
    std::string rel;
    std::optional<std::string> kind;  // registered with this kind; none: left as it is
  };
  const Case cases[] = {
      {text_rel, "paste_text"},
      {"assets/paste/2026/01/text_20260115_101010_123_2.txt", "paste_text"},
      {"assets/paste/2025/12/paste_20251201_101010_123.png", "paste_image"},
      {"assets/paste/2025/12/paste_20251201_101010_4.jpg", "paste_image"},
      {"assets/paste/2025/12/paste_20251201_101010.png", "paste_image"},
      {"assets/path/2026/01/clipboard-backup-4242-1768464309042000000-0_notes.txt", "path_reference_backup"},
      {"assets/path/2026/01/file_20260115_101010_notes.txt", "path_reference_backup"},
      {"assets/path/2026/01/file_20260115_101010_3_archive.tar.gz", "path_reference_backup"},
      {"assets/annotations/2026/01/" + hex + ".png", "annotated_image"},
      {"assets/annotations/2026/01/" + hex, "annotated_image"},
      // The OCR recovery's, other names, and other places.
      {"assets/ocr/2026/01/1768464309042.png", std::nullopt},
      {"assets/paste/2026/01/notes.txt", std::nullopt},
      {"assets/paste/2026/01/text_20260115_101010_123.txt.bak", std::nullopt},
      {"assets/paste/2026/01/text_2026011_101010_123.txt", std::nullopt},
      {"assets/paste/2026/01/text_20260115_101010_123_1_2.txt", std::nullopt},
      {"assets/paste/2026/01/text_20260115_101010_123.png", std::nullopt},
      {"assets/paste/2026/01/.text_20260115_101010_123.txt.4242.0.tmp", std::nullopt},
      {"assets/paste/2026/01/.tmpAbC123", std::nullopt},
      {"assets/paste/2026/01/" + hex + ".png", std::nullopt},
      {"assets/path/2026/01/backup_notes.txt", std::nullopt},
      {"assets/path/2026/01/file_20260115_101010_", std::nullopt},
      {"assets/annotations/2026/01/" + std::string(64, 'C') + ".png", std::nullopt},
      {"assets/annotations/2026/01/" + hex + ".png.tmp", std::nullopt},
      {"assets/paste/text_20260115_101010_123.txt", std::nullopt},
      {"assets/paste/2026/1/text_20260115_101010_123.txt", std::nullopt},
      {"assets/paste/2026/01/deeper/text_20260115_101010_123.txt", std::nullopt},
      {"assets/other/2026/01/text_20260115_101010_123.txt", std::nullopt},
      {"text_20260115_101010_123.txt", std::nullopt},
  };
  for (const auto& c : cases)
    if (c.rel != text_rel) put(c.rel, "content of " + c.rel);
  // What the store already names is not registered again, and neither is what stands behind a link
  // or is no file.
  const std::int64_t recorded = [&] {
    auto key = register_asset_file(storage(), put("assets/paste/2026/01/text_20260115_090000_000.txt", "kept"),
                                   "paste_text");
    EXPECT_TRUE(key) << key.error().display();
    return *key;
  }();
  put("elsewhere/text_20260115_101010_123.txt", "outside");
  fs::create_directories(data_dir() / "assets/paste/2026/02");
  fs::create_directory_symlink(data_dir() / "elsewhere", data_dir() / "assets/paste/2026/03");
  fs::create_symlink(data_dir() / "elsewhere/text_20260115_101010_123.txt",
                     data_dir() / "assets/paste/2026/02/text_20260115_101010_999.txt");
  fs::create_directories(data_dir() / "assets/paste/2026/02/text_20260115_101010_998.txt");

  const std::int64_t ref = clock_->now_ms();
  GcMaintenanceOptions o;
  o.reference_ms = ref;
  auto r = maintain(o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->failures.empty());

  std::vector<std::int64_t> registered;
  for (const auto& c : cases) {
    const std::string where = "FROM asset_files f JOIN assets a ON a.asset_pk = f.asset_pk WHERE f.managed_path = '" +
                              c.rel + "'";
    ASSERT_EQ(query("SELECT count(*) " + where), c.kind ? 1 : 0) << c.rel;
    if (!c.kind) continue;
    EXPECT_EQ(query_text("SELECT a.kind " + where), *c.kind) << c.rel;
    EXPECT_EQ(query("SELECT json_extract(a.unknown_json, '$.recoveredAfterInterruptedSave') " + where), 1) << c.rel;
    EXPECT_EQ(query_text("SELECT f.sha256 " + where),
              tova::sha256_hex_of(c.rel == text_rel ? "pasted text" : "content of " + c.rel));
    registered.push_back(query("SELECT f.asset_file_pk " + where));
    EXPECT_TRUE(fs::exists(data_dir() / c.rel)) << c.rel;  // kept until the collector's turn
  }
  EXPECT_EQ(query("SELECT count(*) FROM asset_files"), static_cast<std::int64_t>(registered.size()) + 1);
  std::sort(registered.begin(), registered.end());
  std::vector<std::int64_t> enqueued = r->enqueued_asset_file_pks;
  std::sort(enqueued.begin(), enqueued.end());
  registered.insert(std::lower_bound(registered.begin(), registered.end(), recorded), recorded);
  EXPECT_EQ(enqueued, registered);
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue WHERE eligible_at_ms = " + std::to_string(ref + kSevenDays)),
            static_cast<std::int64_t>(registered.size()));

  // Nothing is taken up twice.
  auto again = maintain(o);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->enqueued_asset_file_pks.empty());
  EXPECT_EQ(query("SELECT count(*) FROM asset_files"), static_cast<std::int64_t>(registered.size()));
}

// One run registers at most its batch of unrecorded files; the next run goes on with the rest.
TEST_F(MaintenanceTest, UnrecordedFilesAreTakenUpABatchPerRun) {
  for (int i = 0; i < 3; ++i) put(fmt::format("assets/paste/2026/01/text_20260115_10101{}_000.txt", i), "t");
  GcMaintenanceOptions o;
  o.reference_ms = 0;
  o.batch = 2;
  for (const std::int64_t rows : {2, 3, 3}) {
    auto r = maintain(o);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(query("SELECT count(*) FROM asset_files"), rows);
  }
}

TEST_F(MaintenanceTest, SummaryLineOnlyWhenSomethingHappened) {
  GcMaintenanceOptions o;
  o.reference_ms = 0;
  EXPECT_TRUE(run_logged(o).empty());

  // Age limit: a record older than the archive days is archived by the start-up plan.
  add_record("ancient", std::nullopt, std::nullopt, 3'456'000'000);  // 10 February 1970
  add_record("fresh", std::nullopt, std::nullopt, clock_->now_ms());
  set_retention_settings_reader([] {
    RetentionSettingsKeys k;
    k.enable_max_history_days = true;
    k.history_archive_days = 0;  // read as one day
    k.max_history_count = 0;     // count limits are off at start-up
    return Result<RetentionSettingsKeys, std::string>(k);
  });
  auto lines = run_logged(o);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "storage maintenance: archived ocr 1, paste 0, path_ref 0; gc(ocr purged 0, files enqueued 0, "
            "files deleted 0, pending 0, failures 0)");
  EXPECT_EQ(query_text("SELECT archived_month FROM ocr_records WHERE id = 'ancient'"), "1970-02");
  EXPECT_EQ(query("SELECT archived_month IS NULL FROM ocr_records WHERE id = 'fresh'"), 1);

  set_retention_settings_reader([] {
    RetentionSettingsKeys k;
    k.history_retention_mode = "keep";
    k.enable_max_history_days = true;
    return Result<RetentionSettingsKeys, std::string>(k);
  });
  add_record("ancient2", std::nullopt, std::nullopt, 1000);
  EXPECT_TRUE(run_logged(o).empty());
  EXPECT_EQ(query("SELECT archived_month IS NULL FROM ocr_records WHERE id = 'ancient2'"), 1);
}

TEST_F(MaintenanceTest, FailuresAreReportedOnStandardErrorAndAsEvents) {
  std::vector<AppDiagnosticInput> events;
  set_storage_diagnostics_recorder([&](const AppDiagnosticInput& e) { events.push_back(e); });
  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(err(std::string("设置坏了"))); });
  auto lines = run_logged();
  EXPECT_EQ(lines, (std::vector<std::string>{"storage maintenance failed: 设置坏了"}));
  ASSERT_EQ(events.size(), 1u);

  set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(RetentionSettingsKeys{}); });
  events.clear();
  GcMaintenanceOptions bad;
  bad.gc_grace_ms = -5;
  lines = run_logged(bad);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "启动存储 GC 失败（留存事务已成功提交）：数据格式错误：GC grace period 不能为负数");
  EXPECT_EQ(lines[1],
            "storage maintenance: archived ocr 0, paste 0, path_ref 0; gc(ocr purged 0, files enqueued 0, "
            "files deleted 0, pending 0, failures 1)");
  EXPECT_EQ(events.size(), 1u);
}

// The launch run keeps the storage from its readers for one file at most: every database step runs
// while a reader elsewhere reads, and the state is held exclusively only to register one unrecorded
// file or to collect one queue entry. All the work is done all the same.
TEST_F(MaintenanceTest, ReadersGoOnBesideTheRunWhichHoldsTheStoreForOneFileAtATime) {
  const std::int64_t ref = clock_->now_ms();
  add_record("ancient", std::nullopt, std::nullopt, 3'456'000'000);
  add_record("deleted", ref - kThirtyDays, std::nullopt);
  for (int i = 0; i < 2; ++i) put(fmt::format("assets/paste/2026/01/text_20260115_10101{}_000.txt", i), "t" + std::to_string(i));
  const std::int64_t unused = file("assets/ocr/unused.png", "unused");
  std::vector<std::int64_t> due;
  for (int i = 0; i < 3; ++i) due.push_back(queued(fmt::format("assets/ocr/due{}.png", i), "due" + std::to_string(i), ref - 10));
  set_retention_settings_reader([] {
    RetentionSettingsKeys k;
    k.enable_max_history_days = true;
    return Result<RetentionSettingsKeys, std::string>(k);
  });

  std::vector<std::pair<MaintenanceStep, bool>> steps;
  std::vector<std::string> blocked;
  std::vector<std::future<bool>> readers;
  set_maintenance_probe([&](MaintenanceStep step, bool exclusive) {
    steps.emplace_back(step, exclusive);
    if (exclusive) return;
    // A page read: the state shared and a read transaction on a connection of the pool.
    readers.push_back(std::async(std::launch::async, [this] {
      auto held = read_storage_state(*state_);
      if (!held) return false;
      auto rows = run_read_transaction(**held, [](db::Connection& c) { return c.query_i64("SELECT count(*) FROM ocr_records"); });
      return static_cast<bool>(rows);
    }));
    if (readers.back().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      blocked.push_back(step == MaintenanceStep::Retention ? "retention"
                        : step == MaintenanceStep::Purge  ? "purge"
                                                          : "queue");
  });
  GcMaintenanceOptions o;
  o.reference_ms = ref;
  const auto lines = run_logged(o);
  for (auto& r : readers) EXPECT_TRUE(r.get());
  EXPECT_TRUE(blocked.empty()) << "readers waited behind the steps " << fmt::format("{}", fmt::join(blocked, ", "));

  using S = MaintenanceStep;
  const std::vector<std::pair<MaintenanceStep, bool>> expected = {
      {S::Retention, false},     {S::Purge, false},        {S::UnrecordedFile, true}, {S::UnrecordedFile, true},
      {S::Queue, false},         {S::CollectEntry, true},  {S::CollectEntry, true},   {S::CollectEntry, true}};
  EXPECT_EQ(steps, expected);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "storage maintenance: archived ocr 1, paste 0, path_ref 0; gc(ocr purged 1, files enqueued 3, "
            "files deleted 3, pending 3, failures 0)");
  EXPECT_EQ(query_text("SELECT archived_month FROM ocr_records WHERE id = 'ancient'"), "1970-02");
  EXPECT_EQ(query("SELECT count(*) FROM ocr_records WHERE id = 'deleted'"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM asset_files WHERE json_extract((SELECT unknown_json FROM assets a WHERE "
                  "a.asset_pk = asset_files.asset_pk), '$.recoveredAfterInterruptedSave')"),
            2);
  EXPECT_EQ(query(fmt::format("SELECT eligible_at_ms FROM asset_gc_queue WHERE asset_file_pk = {}", unused)),
            ref + kSevenDays);
  for (const auto key : due) EXPECT_EQ(query(fmt::format("SELECT count(*) FROM asset_files WHERE asset_file_pk = {}", key)), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(data_dir() / fmt::format("assets/ocr/due{}.png", i)));
}

// Between two files of the run another user of the store may have dealt with one the run has
// chosen: an unrecorded file removed (a save that gave up), a queue entry collected by a file
// deletion's own pass. The run leaves such a file alone instead of failing on it.
TEST_F(MaintenanceTest, AFileDealtWithInBetweenIsLeftAlone) {
  const std::int64_t ref = clock_->now_ms();
  std::vector<std::int64_t> due;
  for (int i = 0; i < 3; ++i) due.push_back(queued(fmt::format("assets/ocr/due{}.png", i), "due" + std::to_string(i), ref - 10));
  const std::string unrecorded[] = {"assets/paste/2026/01/text_20260115_101010_000.txt",
                                    "assets/paste/2026/01/text_20260115_101011_000.txt"};
  for (const auto& rel : unrecorded) put(rel, rel);
  Storage* store = &storage();
  int entries = 0;
  int files = 0;
  set_maintenance_probe([&](MaintenanceStep step, bool) {
    // The run holds the store for its first file of each kind; what the other user did is done.
    if (step == MaintenanceStep::UnrecordedFile && ++files == 1) fs::remove(data_dir() / unrecorded[1]);
    if (step != MaintenanceStep::CollectEntry || ++entries != 1) return;
    auto conn = lock_writer_connection(*store);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch(fmt::format("DELETE FROM asset_files WHERE asset_file_pk = {}", due[1])));
    fs::remove(data_dir() / "assets/ocr/due1.png");
  });
  GcMaintenanceOptions o;
  o.reference_ms = ref;
  auto r = maintain(o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->failures.empty()) << r->failures.front().error;
  EXPECT_EQ(r->removed_asset_file_pks, (std::vector<std::int64_t>{due[0], due[2]}));
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(query("SELECT count(*) FROM asset_files WHERE managed_path = '" + unrecorded[0] + "'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM asset_files WHERE managed_path = '" + unrecorded[1] + "'"), 0);
}

// A run with nothing to change writes nothing: the readers' connections see the database they saw,
// so the pages they keep stay valid. A run that changes something is seen.
TEST_F(MaintenanceTest, ARunWithNothingToDoLeavesTheDatabaseUnwritten) {
  auto versions = [&] {
    std::vector<std::int64_t> out;
    for (auto& entry : storage().read_pool()) {
      PoisonLock lock(entry->mutex);
      if (!entry->opened) continue;
      auto v = entry->conn.query_i64("PRAGMA data_version");
      EXPECT_TRUE(v);
      out.push_back(v ? *v : -1);
    }
    return out;
  };
  add_record("kept", std::nullopt, std::nullopt);
  ASSERT_FALSE(storage().read_pool().empty());
  const auto before = versions();
  GcMaintenanceOptions o;
  o.reference_ms = clock_->now_ms();
  EXPECT_TRUE(run_logged(o).empty());
  EXPECT_EQ(versions(), before);

  add_record("deleted", o.reference_ms.value() - kThirtyDays, std::nullopt);
  const auto unchanged = versions();
  ASSERT_EQ(run_logged(o).size(), 1u);
  const auto after = versions();
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_NE(after[i], unchanged[i]);
}

}  // namespace
}  // namespace tova::testing
