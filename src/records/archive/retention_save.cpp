#include "records/archive/retention_save.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "settings/retention_reader.h"
#include "storage/ai_write_context.h"

namespace tova {

namespace {

std::mutex g_seams_mutex;
RetentionSaveSeams g_seams;  // guarded by g_seams_mutex

RetentionSaveSeams seams() {
  std::lock_guard lock(g_seams_mutex);
  return g_seams;
}

// The transaction part of a save, run while the writer connection and the pinned-record write
// side are held. `written` tells the caller whether settings.json already holds the candidate.
Result<RetentionOutcome, StorageError> archive_and_write(const db::Connection& conn, PinnedSettingsWriteLock& pinned,
                                                         const RetentionChange& change,
                                                         const RetentionExpectation& expected,
                                                         std::optional<AppSettings>& previous, bool& written) {
  if (pinned.pinned()) return err(StorageError::invalid_data("RETENTION_SETTINGS_RESTORE_FAILED"));
  auto loaded = load_settings_file();
  if (!loaded) return err(StorageError::invalid_data(std::move(loaded).error()));
  previous = *loaded;
  AppSettings candidate = *loaded;
  RetentionSettingsKeys keys = retention_keys_from_settings(candidate);
  const RetentionSettings policy = apply_retention_change(keys, change);
  put_retention_keys(candidate, keys);
  // Archive first, inside the open transaction, so an out-of-range candidate is refused before
  // anything is committed.
  TOVA_TRY(auto outcome, apply_retention_plan(conn, policy, expected));
  if (auto valid = validate_retention_settings(candidate); !valid)
    return err(StorageError::invalid_data("RETENTION_SETTINGS_SAVE_FAILED: " + valid.error()));
  if (auto w = write_settings_file(candidate); !w)
    return err(StorageError::invalid_data("RETENTION_SETTINGS_SAVE_FAILED: " + w.error()));
  // From here on a failure leaves a file to put back.
  written = true;
  const auto s = seams();
  if (s.commit) {
    TOVA_CHECK(finish_ai_write_context(conn));
    TOVA_CHECK(s.commit(conn));
  } else {
    TOVA_CHECK(detail::finish_write_transaction(conn));
  }
  return outcome;
}

}  // namespace

void set_retention_save_seams(RetentionSaveSeams seams) {
  std::lock_guard lock(g_seams_mutex);
  g_seams = std::move(seams);
}

Result<RetentionOutcome, std::string> save_retention_change(const StorageState& state, const RetentionChange& change,
                                                            const RetentionExpectation& expected) {
  // Lock order as in persist_settings: save lock, storage read guard, writer, pinned record.
  std::lock_guard save_lock(settings_write_lock());
  TOVA_TRY(auto guard, read_storage_state(state));
  AiWriteContextGuard context(AiWriteContext{});

  std::optional<AppSettings> previous;
  bool written = false;
  std::optional<PinnedSettingsWriteLock> pinned;
  Result<RetentionOutcome, StorageError> outcome = [&]() -> Result<RetentionOutcome, StorageError> {
    TOVA_TRY(auto writer, lock_writer_connection(*guard));
    db::Connection& conn = *writer;
    detail::RollbackOnUnwind unwind(conn);
    auto run = [&]() -> Result<RetentionOutcome, StorageError> {
      TOVA_CHECK(detail::begin_write_transaction(conn));
      pinned.emplace();
      return archive_and_write(conn, *pinned, change, expected, previous, written);
    };
    auto result = run();
    if (!result) detail::rollback_if_open(conn);
    return result;
    // The writer connection is released here, before any write-back of the previous settings.
  }();
  if (outcome) return *std::move(outcome);

  std::string cause = outcome.error().display();
  if (written && previous) {
    Status<> restored = validate_retention_settings(*previous);
    if (restored) {
      const auto s = seams();
      restored = s.restore_write ? s.restore_write(*previous) : write_settings_file(*previous);
    }
    if (!restored) {
      pinned->pin(*previous);
      return err(StorageError::invalid_data(
                     fmt::format("RETENTION_SETTINGS_RESTORE_FAILED: {} ({})", restored.error(), cause))
                     .display());
    }
  }
  return err(std::move(cause));
}

}  // namespace tova
