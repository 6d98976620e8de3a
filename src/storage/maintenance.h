// The storage maintenance run once per launch: archiving by retention, purging OCR records that
// have been soft-deleted for 30 days, dropping queue rows of files needed again, registering the
// files that interrupted saves left without a row (storage/unrecorded_files.h), queueing
// unreferenced managed files (collectable 7 days later) and one collection pass.
//
// Start-up wiring (the application's background start; `tovaline invoke` does not run it):
//   set_retention_settings_reader(...);          // storage/retention.h, from current_settings
//   set_storage_diagnostics_recorder(...);       // record_app_diagnostic_event
//   runtime.spawn([state] { run_storage_maintenance(*state); });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_services/error_classification.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/gc.h"
#include "storage/store.h"

namespace tova {

class Runtime;
class StateRegistry;

struct GcMaintenanceOptions {
  std::optional<std::int64_t> reference_ms;   // none: the current time, taken once
  std::int64_t purge_grace_ms = 2'592'000'000;  // 30 days
  std::int64_t gc_grace_ms = 604'800'000;       // 7 days
  std::uint32_t batch = 256;                    // bounded to 1..10000
};

struct StorageMaintenanceSummary {
  std::uint64_t archived_ocr = 0;
  std::uint64_t archived_paste = 0;
  std::uint64_t archived_path_ref = 0;
  AssetGcReport report;
};

// Purge, unrecorded files, queue and one pass. Any error ends it; transactions committed before
// stay committed. A managed occurrence without SHA-256 or size, and an unrecorded file that cannot
// be registered, are listed as failures, so that one bad row or file does not stop every later
// collection.
//
// The run never keeps the storage from its readers for long: each database step is one write
// transaction under the state held shared (readers go on beside it on their own connections;
// other writers wait for the writer connection as they would for any write), and what touches
// files (registering one unrecorded file, collecting one queue entry) holds the state exclusively
// for that one file and gives it back before the next. A transaction that changed nothing is
// rolled back rather than committed, so the readers' page cache stays valid.
Result<AssetGcReport, StorageError> run_gc_maintenance(const StorageState& state, const GcMaintenanceOptions& options);

// The steps of the launch run, as a probe sees them.
enum class MaintenanceStep {
  Retention,       // the retention transaction
  Purge,           // the purge transaction
  UnrecordedFile,  // one unrecorded file registered
  Queue,           // the queue transaction
  CollectEntry,    // one queue entry collected
};
// Told at the start of each step, on the run's thread, while the step holds the storage state:
// shared for the transactions, exclusive for one file. For tests; none by default.
using MaintenanceProbe = std::function<void(MaintenanceStep step, bool exclusive)>;
void set_maintenance_probe(MaintenanceProbe probe);

// Where the run reports: the diagnostics sink (application error log) and standard error.
using StorageDiagnosticsRecorder = std::function<void(const AppDiagnosticInput&)>;
void set_storage_diagnostics_recorder(StorageDiagnosticsRecorder recorder);
// Classifies the text under the operation and hands the event to the installed recorder.
void record_storage_failure(AppDiagnosticOperation operation, std::string_view text,
                            std::optional<std::uint64_t> duration_ms = std::nullopt);

struct StorageMaintenanceIo {
  std::function<void(std::string_view line)> write_stderr;  // one line, without its line end
};

// The launch-time run with its standard-error lines. Returns the summary when the run got as far
// as the collection (for tests); the application ignores it.
std::optional<StorageMaintenanceSummary> run_storage_maintenance(const StorageState& state,
                                                                 const GcMaintenanceOptions& options,
                                                                 const StorageMaintenanceIo& io);
// The same with the start-up options, writing to standard error.
void run_storage_maintenance(const StorageState& state);

// Starts the run once as a task of the runtime, with the StorageState registered in `states`
// (nothing happens when none is registered). Nothing waits for it.
void start_storage_maintenance(StateRegistry& states, Runtime& runtime);

}  // namespace tova
