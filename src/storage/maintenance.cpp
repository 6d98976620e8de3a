/*
 * Archives records past their age limit, purges soft-deleted image records, and queues and then
 * collects the managed files nothing uses. run_storage_maintenance commits the archiving first and
 * then calls run_gc_maintenance, whose failure goes into the summary and leaves the archiving in
 * place. The work is cut into steps that each take the storage state anew, shared for scans and
 * row changes and exclusively for one file at a time, so that other users of the state get a turn
 * in between. The steps pass results on through the database and one AssetGcReport.
 */
#include "storage/maintenance.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "storage/assets.h"
#include "storage/retention.h"
#include "storage/unrecorded_files.h"

namespace tova {

using db::SqlValue;

namespace {

// Held only to swap or copy the recorder, not while it runs, so that a recorder may come back into
// this code without waiting on its own lock.
std::mutex g_recorder_mutex;
StorageDiagnosticsRecorder g_recorder;  // guarded by g_recorder_mutex

// The references that keep a managed file out of the start-up queue (AI asset references are not
// among them; the pass counts those and restores the file).
constexpr const char* kUsedBy =
    "{0} IN (SELECT image_asset_file_pk FROM ocr_records WHERE image_asset_file_pk IS NOT NULL) "
    "OR {0} IN (SELECT asset_file_pk FROM paste_items) "
    "OR {0} IN (SELECT backup_asset_file_pk FROM path_references WHERE backup_asset_file_pk IS NOT NULL) "
    "OR {0} IN (SELECT source_asset_file_pk FROM pdf_projects WHERE source_asset_file_pk IS NOT NULL) "
    "OR {0} IN (SELECT asset_file_pk FROM pdf_project_files) "
    "OR {0} IN (SELECT source_asset_file_pk FROM annotation_documents) "
    "OR {0} IN (SELECT rendered_asset_file_pk FROM annotation_documents)";

// The text is spliced into the SQL, so `column` must be a column name from the code. Callers put
// the result in parentheses because it is a chain of ORs. The IS NOT NULL filters matter under
// NOT: one NULL in an IN list makes the negation NULL, and no file would be queued.
std::string used_by(const char* column) { return fmt::format(fmt::runtime(kUsedBy), column); }

// The archiving plan of the start-up run: no count limits, the age limit of the settings.
RetentionSettings startup_retention_plan(const RetentionSettingsKeys& keys) {
  RetentionSettings plan;
  const bool keep = keys.history_retention_mode == "keep";
  // At least one day: a setting of 0 gives 1, while 30 stays 30.
  const std::uint32_t days = keys.history_archive_days == 0 ? 1 : keys.history_archive_days;
  // The count limit is carried along with its switch off. The age switch needs both a mode other
  // than "keep" and enable_max_history_days: with "keep", the setting on and 30 days, the rule is
  // {false, limit, false, 30}.
  auto rule = [&](std::uint32_t limit) {
    return RetentionRule{false, limit, !keep && keys.enable_max_history_days, days};
  };
  plan.ocr = rule(keys.max_history_count);
  plan.paste = rule(keys.text_paste_history_limit);
  plan.path_ref = rule(keys.path_ref_history_limit);
  plan.archive_enabled = !keep;
  return plan;
}

// A managed file that nothing uses and that has no queue row. Hash and size are optional because
// the same reader also serves the query for rows that lack one of them.
struct QueueCandidate {
  std::int64_t key = 0;
  std::string managed_path;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> byte_size;
};

std::mutex g_probe_mutex;
MaintenanceProbe g_probe;  // guarded by g_probe_mutex

// The probe runs while its caller holds the state, exclusively when `exclusive` is true, and in a
// transaction step inside the open write transaction. It is called on a copy, outside the mutex.
void probe(MaintenanceStep step, bool exclusive) {
  MaintenanceProbe p;
  {
    std::lock_guard lock(g_probe_mutex);
    p = g_probe;
  }
  if (p) p(step, exclusive);
}

// The state held shared for one transaction of the run, or exclusively for one file.
StorageResult<StorageReadGuard> hold_shared(const StorageState& state) {
  // The state stays held as long as the returned guard lives, which is why the steps of
  // run_gc_maintenance stand in their own braces.
  auto held = read_storage_state(state);
  if (!held) return err(StorageError::lock_poisoned());
  return std::move(held).value();
}
// An exclusive hold cannot coexist with a shared one, so a caller must let its shared guard go
// first.
StorageResult<StorageWriteGuard> hold_exclusive(const StorageState& state) {
  auto held = write_storage_state(state);
  if (!held) return err(StorageError::lock_poisoned());
  return std::move(held).value();
}

// A write transaction of the run that commits only when its work changed a row. Committing an
// unchanged database would still write (the AI write context's rows come and go in every write
// transaction) and so make every reader's page cache stale for nothing; ROLLBACK leaves the
// database exactly as the commit of no change would.
template <typename F>
auto run_maintenance_transaction(Storage& storage, MaintenanceStep step, F&& work)
    -> std::invoke_result_t<F&, db::Connection&> {
  using R = std::invoke_result_t<F&, db::Connection&>;
  auto guard = lock_writer_connection(storage);
  if (!guard) return err(std::move(guard).error());
  db::Connection& conn = **guard;
  // Declared after the writer guard and so destroyed before it: when `work` throws, the connection
  // is still locked while this cleans up.
  detail::RollbackOnUnwind unwind(conn);
  if (auto begun = detail::begin_write_transaction(conn); !begun) {
    detail::rollback_if_open(conn);
    return err(std::move(begun).error());
  }
  probe(step, false);
  // Read after the transaction has begun, so that rows written by the beginning itself do not pass
  // for work. If the total is 120 here and still 120 after `work`, the transaction is rolled back
  // and the successful result returned; at 121 it is committed.
  const std::int64_t before = conn.total_changes();
  R result = work(conn);
  if (!result || conn.total_changes() == before) {
    detail::rollback_if_open(conn);
    return result;
  }
  // A failed commit replaces the result with its error, but what `work` put into captured
  // variables remains. Callers must discard those on an error, as run_gc_maintenance does by
  // returning without its report.
  if (auto finished = detail::finish_write_transaction(conn); !finished) {
    detail::rollback_if_open(conn);
    return err(std::move(finished).error());
  }
  return result;
}

// Purges the OCR records soft-deleted at or before `cutoff`, oldest first, at most `batch`.
StorageResult<Unit> purge_deleted_records(const db::Connection& conn, std::int64_t cutoff, std::uint32_t batch,
                                          AssetGcReport& report) {
  struct Purge {
    std::int64_t record_pk;
    std::string id;
    std::optional<std::int64_t> image;
  };
  // Collected in full before the first deletion, so that the SELECT is not still walking
  // ocr_records while its rows disappear.
  std::vector<Purge> rows;
  TOVA_TRY(auto st, conn.prepare("SELECT record_pk, id, image_asset_file_pk FROM ocr_records "
                                 "WHERE deleted_at_ms IS NOT NULL AND deleted_at_ms <= ?1 "
                                 "ORDER BY deleted_at_ms, record_pk LIMIT ?2"));
  TOVA_CHECK(st.bind(1, cutoff));
  TOVA_CHECK(st.bind(2, static_cast<std::int64_t>(batch)));
  for (;;) {
    TOVA_TRY(bool has_row, st.step());
    if (!has_row) break;
    Purge p;
    TOVA_TRY(p.record_pk, st.get_i64(0));
    TOVA_TRY(p.id, st.get_text(1));
    TOVA_TRY(p.image, st.get_opt_i64(2));
    rows.push_back(std::move(p));
  }
  for (const auto& p : rows) {
    TOVA_TRY(auto deleted, conn.execute("DELETE FROM ocr_records WHERE record_pk = ?1", {SqlValue(p.record_pk)}));
    // Zero rows means the record is already gone, so it is not reported as purged.
    if (deleted == 0) continue;
    // Annotation documents count as a use of the file in kUsedBy; left behind, they would keep the
    // image out of the queue.
    if (p.image) TOVA_CHECK(delete_annotations_for_asset(conn, *p.image, clock().now_ms()));
    report.purged_record_ids.push_back(p.id);
  }
  return Unit{};
}

// Drops the queue rows of files needed again and queues the managed files nothing uses (at most
// `batch`), due at `eligible`; those without an immutable identity go to `unqueueable`.
StorageResult<Unit> queue_unused_files(const db::Connection& conn, std::uint32_t batch, std::int64_t eligible,
                                       std::int64_t now, AssetGcReport& report,
                                       std::vector<AssetGcFailure>& unqueueable) {
  // Runs before the queueing, so that a file used again loses its old due time and gets a fresh
  // one if it is dropped later. Rows in another state or with a quarantine path stay as they are.
  TOVA_CHECK(conn.execute(
      "DELETE FROM asset_gc_queue WHERE state = 'pending' AND quarantine_path IS NULL AND (" +
      used_by("asset_file_pk") +
      " OR asset_file_pk IN (SELECT asset_file_pk FROM asset_files WHERE retained_at_ms IS NOT NULL))"));

  // Shared tail of both queries below, which append their own AND. A queue row in any state keeps
  // its file out, so a file is not queued twice.
  const std::string unqueued =
      "FROM asset_files f WHERE f.managed_path IS NOT NULL AND f.retained_at_ms IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM asset_gc_queue g WHERE g.asset_file_pk = f.asset_file_pk) "
      "AND NOT (" + used_by("f.asset_file_pk") + ") ";
  // `sql` must select key, path, hash and size in this order and take the row limit as ?1.
  auto read_candidates = [&](const std::string& sql) -> StorageResult<std::vector<QueueCandidate>> {
    std::vector<QueueCandidate> out;
    TOVA_TRY(auto st, conn.prepare(sql));
    TOVA_CHECK(st.bind(1, static_cast<std::int64_t>(batch)));
    for (;;) {
      TOVA_TRY(bool has_row, st.step());
      if (!has_row) break;
      QueueCandidate c;
      TOVA_TRY(c.key, st.get_i64(0));
      TOVA_TRY(c.managed_path, st.get_text(1));
      TOVA_TRY(c.sha256, st.get_opt_text(2));
      TOVA_TRY(c.byte_size, st.get_opt_i64(3));
      out.push_back(std::move(c));
    }
    return out;
  };
  // Rows without an immutable identity cannot be queued; they are reported instead of failing
  // the whole step, so that the other unreferenced files are still collected.
  TOVA_TRY(auto broken, read_candidates("SELECT f.asset_file_pk, f.managed_path, f.sha256, f.byte_size " +
                                        unqueued + "AND (f.sha256 IS NULL OR f.byte_size IS NULL) "
                                        "ORDER BY f.asset_file_pk LIMIT ?1"));
  // Nothing is written for these rows, so they are reported again on later runs while they stay
  // unused and incomplete. When both values are missing, the message names the hash.
  for (const auto& c : broken) {
    const std::string message =
        !c.sha256 ? fmt::format("managed asset_file 缺少不可变 SHA-256，拒绝自动 GC：asset_file_pk={}", c.key)
                  : fmt::format("managed asset_file 缺少不可变 byte_size，拒绝自动 GC：asset_file_pk={}", c.key);
    unqueueable.push_back(AssetGcFailure{c.managed_path, StorageError::invalid_data(message).display(), 0, c.key});
  }
  // Has a LIMIT of its own, so that incomplete rows take no places from the files that can be
  // queued.
  TOVA_TRY(auto candidates, read_candidates("SELECT f.asset_file_pk, f.managed_path, f.sha256, f.byte_size " +
                                            unqueued + "AND f.sha256 IS NOT NULL AND f.byte_size IS NOT NULL "
                                            "ORDER BY f.asset_file_pk LIMIT ?1"));
  // Dereferencing the hash and size relies on the IS NOT NULL conditions of the query above.
  for (const auto& c : candidates) {
    TOVA_CHECK(conn.execute(
        "INSERT INTO asset_gc_queue (asset_file_pk, managed_path, expected_sha256, expected_byte_size, "
        "eligible_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        {SqlValue(c.key), SqlValue(c.managed_path), SqlValue(*c.sha256), SqlValue(*c.byte_size), SqlValue(eligible),
         SqlValue(now)}));
    report.enqueued_asset_file_pks.push_back(c.key);
  }
  return Unit{};
}

}  // namespace

// Process-wide: a new probe replaces the previous one, and an empty one turns the calls off.
void set_maintenance_probe(MaintenanceProbe probe) {
  std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(probe);
}

void set_storage_diagnostics_recorder(StorageDiagnosticsRecorder recorder) {
  std::lock_guard lock(g_recorder_mutex);
  g_recorder = std::move(recorder);
}

// Does nothing while no recorder is set. The text is what the failure gets classified by, so
// callers pass the full error message.
void record_storage_failure(AppDiagnosticOperation operation, std::string_view text,
                            std::optional<std::uint64_t> duration_ms) {
  StorageDiagnosticsRecorder recorder;
  {
    std::lock_guard lock(g_recorder_mutex);
    recorder = g_recorder;
  }
  if (!recorder) return;
  AppDiagnosticInput input = classify_error_kind(operation, text);
  input.duration_ms = duration_ms;
  recorder(input);
}

// The order matters: purging and registering come before the queueing, so that the files they
// release or add can be queued in the same run. Each step commits on its own; an error returns at
// once without the report, while the changes of earlier steps remain.
Result<AssetGcReport, StorageError> run_gc_maintenance(const StorageState& state, const GcMaintenanceOptions& options) {
  // A negative purge grace would put the cutoff after `now`.
  if (options.purge_grace_ms < 0 || options.gc_grace_ms < 0)
    return err(StorageError::invalid_data("GC grace period 不能为负数"));
  // Clamped to 1 through 10,000: 0 becomes 1 and 25,000 becomes 10,000. The limit applies to each
  // step separately, not to the run as a whole.
  const std::uint32_t batch = options.batch == 0 ? 1 : (options.batch > 10'000 ? 10'000 : options.batch);
  const std::int64_t now = options.reference_ms ? *options.reference_ms : clock().now_ms();
  std::int64_t cutoff = 0;
  // The builtin returns true on overflow, where plain signed arithmetic would be undefined. With
  // `now` at 1,000,000 and a grace of 300,000 the cutoff is 700,000: a record deleted at 700,000
  // is purged, one deleted at 700,001 stays.
  if (__builtin_sub_overflow(now, options.purge_grace_ms, &cutoff))
    return err(StorageError::invalid_data("OCR GC grace 计算溢出"));

  AssetGcReport report;
  {
    TOVA_TRY(auto held, hold_shared(state));
    TOVA_CHECK(run_maintenance_transaction(*held, MaintenanceStep::Purge, [&](db::Connection& conn) {
      return purge_deleted_records(conn, cutoff, batch, report);
    }));
  }

  std::int64_t eligible = 0;
  if (__builtin_add_overflow(now, options.gc_grace_ms, &eligible))
    return err(StorageError::invalid_data("GC grace 计算溢出"));

  // Files a killed save wrote but never recorded: registered now (at most the batch), the queueing
  // below takes them like any other file nothing uses. They are looked for beside the readers and
  // registered one at a time with the saves kept out.
  std::vector<AssetGcFailure> unqueueable;
  {
    std::vector<UnrecordedFile> found;
    {
      TOVA_TRY(auto held, hold_shared(state));
      TOVA_TRY(found, find_unrecorded_asset_files(*held));
    }
    std::uint32_t registered = 0;
    for (const auto& file : found) {
      // Only files that actually got a row count towards the batch; those that failed or were
      // passed over do not use it up.
      if (registered >= batch) break;
      // Taken inside the loop and released after each file, so that a long list does not shut out
      // everyone else.
      TOVA_TRY(auto held, hold_exclusive(state));
      probe(MaintenanceStep::UnrecordedFile, true);
      TOVA_TRY(auto outcome, register_unrecorded_asset_file(held, file));
      if (outcome.asset_file_pk) ++registered;
      if (outcome.failure) unqueueable.push_back(std::move(*outcome.failure));
    }
  }
  {
    TOVA_TRY(auto held, hold_shared(state));
    TOVA_CHECK(run_maintenance_transaction(*held, MaintenanceStep::Queue, [&](db::Connection& conn) {
      return queue_unused_files(conn, batch, eligible, now, report, unqueueable);
    }));
  }
  for (auto& f : unqueueable) report.failures.push_back(std::move(f));

  // One pass, an entry at a time.
  std::vector<GcQueueEntry> due;
  {
    // The list is a snapshot: the state is released between this read and each collection, so an
    // entry can be older than its row.
    TOVA_TRY(auto held, hold_shared(state));
    TOVA_TRY(due, select_due_asset_gc(*held, now, batch, std::nullopt));
  }
  for (const auto& entry : due) {
    TOVA_TRY(auto held, hold_exclusive(state));
    probe(MaintenanceStep::CollectEntry, true);
    // An error returned here ends the pass; the entries after it are not touched and stay queued
    // for a later run.
    TOVA_CHECK(collect_asset_gc_entry(report, held, entry, now));
  }
  // Counted after the collection, so that the number takes in what this pass changed.
  TOVA_TRY(auto held, hold_shared(state));
  TOVA_TRY(report.pending, count_pending_asset_gc(*held));
  return report;
}

// Returns nullopt only when the settings cannot be read or the archiving fails. A failed
// collection still gives a summary, with the failure listed in its report.
std::optional<StorageMaintenanceSummary> run_storage_maintenance(const StorageState& state,
                                                                 const GcMaintenanceOptions& options,
                                                                 const StorageMaintenanceIo& io) {
  auto fail = [&](std::string_view text) {
    record_storage_failure(AppDiagnosticOperation::StorageMaintenance, text);
    io.write_stderr(fmt::format("storage maintenance failed: {}", text));
  };
  auto keys = read_retention_settings_keys();
  if (!keys) {
    fail(keys.error());
    return std::nullopt;
  }
  const RetentionSettings plan = startup_retention_plan(*keys);

  // The retention transaction, with the state held shared: the archiver only writes rows.
  auto archived = [&]() -> Result<RetentionArchiveResult, std::string> {
    // `held` belongs to this lambda, which is called on the spot, so the shared hold has ended
    // before run_gc_maintenance asks for an exclusive one.
    auto held = read_storage_state(state);
    if (!held) return err(std::string("存储状态写锁已损坏"));
    auto done = run_maintenance_transaction(**held, MaintenanceStep::Retention, [&](db::Connection& conn) {
      return archive_records_past_retention(conn, plan, {});
    });
    if (!done) return err(done.error().display());
    return std::move(done).value();
  }();
  if (!archived) {
    fail(archived.error());
    return std::nullopt;
  }

  StorageMaintenanceSummary summary;
  summary.archived_ocr = archived->ocr_archived;
  summary.archived_paste = archived->paste_archived;
  summary.archived_path_ref = archived->path_ref_archived;
  auto report = run_gc_maintenance(state, options);
  if (report) {
    summary.report = std::move(report).value();
  } else {
    const std::string text = report.error().display();
    io.write_stderr(fmt::format("启动存储 GC 失败（留存事务已成功提交）：{}", text));
    // Stands for the whole collection, hence the empty path and zero key. It also makes `anything`
    // true below, so the failure reaches the diagnostics. The other counts stay at zero, even if
    // some steps had committed.
    summary.report.failures.push_back(AssetGcFailure{"", fmt::format("启动 GC 失败：{}", text), 0, 0});
  }

  const auto& r = summary.report;
  // Pending entries alone do not count: a run with 3 pending and nothing else done or failed
  // writes no line.
  const bool anything = summary.archived_ocr || summary.archived_paste || summary.archived_path_ref ||
                        !r.purged_record_ids.empty() || !r.enqueued_asset_file_pks.empty() ||
                        !r.removed_asset_file_pks.empty() || !r.failures.empty();
  if (anything) {
    for (const auto& f : r.failures) record_storage_failure(AppDiagnosticOperation::StorageMaintenance, f.error);
    io.write_stderr(fmt::format(
        "storage maintenance: archived ocr {}, paste {}, path_ref {}; gc(ocr purged {}, files enqueued {}, "
        "files deleted {}, pending {}, failures {})",
        summary.archived_ocr, summary.archived_paste, summary.archived_path_ref, r.purged_record_ids.size(),
        r.enqueued_asset_file_pks.size(), r.removed_asset_file_pks.size(), r.pending, r.failures.size()));
  }
  return summary;
}

void run_storage_maintenance(const StorageState& state) {
  StorageMaintenanceIo io;
  io.write_stderr = [](std::string_view line) {
    // Copied so that text and newline go out in one write; the length is passed because a
    // string_view need not end in a null character.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  (void)run_storage_maintenance(state, GcMaintenanceOptions{}, io);
}

void start_storage_maintenance(StateRegistry& states, Runtime& runtime) {
  auto state = states.try_get<StorageState>();
  if (!state) return;
  // `state` is captured by value because this function can return before the task has run.
  runtime.spawn([state] { run_storage_maintenance(*state); });
}

}  // namespace tova
