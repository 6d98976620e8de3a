#include "path_references/file_import.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "clipboard_collection/saving/backups.h"
#include "clipboard_collection/saving/keeping.h"
#include "clipboard_collection/saving/path_references.h"
#include "commands/local_change.h"
#include "commands/shell_utils.h"
#include "core/fs_util.h"
#include "settings/settings.h"
#include "storage/ai_write_context.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova {

const json::Record<PathImportFailure>& describe(json::Tag<PathImportFailure>) {
  static const auto& r = json::describe_record<PathImportFailure>("PathImportFailure", [](auto& r) {
    r.field("path", &PathImportFailure::path).required();
    r.field("error", &PathImportFailure::error).required();
  });
  return r;
}

const json::Record<PathImportResult>& describe(json::Tag<PathImportResult>) {
  static const auto& r = json::describe_record<PathImportResult>("PathImportResult", [](auto& r) {
    r.field("kind", &PathImportResult::kind).required();
    r.field("paths", &PathImportResult::paths).required();
    r.field("record_ids", &PathImportResult::record_ids).required();
    r.field("count", &PathImportResult::count).required();
    r.field("reused", &PathImportResult::reused).required();
    r.field("failed", &PathImportResult::failed).required();
  });
  return r;
}

namespace {

constexpr std::uint64_t kMebibyte = 1'048'576;

struct ImportStep {
  bool saved = false;  // a row was written or found: the list changed
  bool created = false;
  std::optional<CollectedRecords> records;  // the path succeeded
  std::optional<std::string> error;
};

// Save → backup → promotion for one path. Promotion runs for every saved path, also after a failed
// backup: a file the user imported must not stay counted as clipboard-collected, or the collection's
// clean-up would delete its record.
ImportStep import_one(Storage& storage, const std::shared_ptr<LocalChangeFlag>& lan, const std::string& path,
                      bool also_backup, std::uint64_t backup_limit) {
  ImportStep step;
  // A NUL would cut the path short at the system call and name another file.
  if (path.find('\0') != std::string::npos) {
    step.error = io_error_with_path("解析自动收集文件路径", path, assets_fs::errno_code(EINVAL)).display();
    return step;
  }
  // Only what the person picked or dropped is imported, never a name looked up in the folder the
  // program started in.
  if (auto absolute = require_absolute_path(path); !absolute) {
    step.error = std::move(absolute).error();
    return step;
  }
  auto saved = save_collected_files(storage, {path}, PathReferenceSaveMode::Import, std::nullopt);
  if (!saved) {
    step.error = saved.error().display();
    return step;
  }
  step.saved = true;
  CollectedRecords records = std::move(saved->first);
  step.created = saved->second > 0;
  if (also_backup) {
    auto backed = backup_referenced_file(storage, records, backup_limit);
    if (backed)
      records = std::move(*backed);
    else
      step.error = backed.error().display();
  }
  auto promoted = keep_collected_records(lan, storage, records);
  if (!step.error && !promoted) step.error = std::move(promoted).error();
  if (!step.error) step.records = std::move(records);
  return step;
}

}  // namespace

Result<PathImportResult, std::string> import_path_reference_files(const StorageState& state,
                                                                  const std::shared_ptr<LocalChangeFlag>& lan,
                                                                  const std::vector<std::string>& paths) {
  // The import's writes carry the default source, never a context a reused worker thread kept.
  AiWriteContextGuard context(AiWriteContext{});
  std::lock_guard saves(content_save_lock());
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  Storage& storage = **guard;
  auto settings = current_settings();
  if (!settings) return err(std::move(settings).error());
  const bool also_backup = settings->path_ref_also_backup;
  const std::uint64_t backup_limit = std::uint64_t{settings->path_ref_max_backup_mb} * kMebibyte;

  PathImportResult result;
  bool any_saved = false;
  for (const auto& path : paths) {
    ImportStep step = import_one(storage, lan, path, also_backup, backup_limit);
    any_saved = any_saved || step.saved;
    if (!step.records) {
      result.failed.push_back(PathImportFailure{path, std::move(step.error).value_or(std::string())});
      continue;
    }
    if (step.created) result.reused = false;
    for (std::size_t i = 0; i < step.records->ids.size() && i < step.records->paths.size(); ++i) {
      const std::string& id = step.records->ids[i];
      bool seen = false;
      for (const auto& kept : result.record_ids) seen = seen || kept == id;
      if (seen) continue;
      result.record_ids.push_back(id);
      result.paths.push_back(step.records->paths[i]);
    }
  }
  result.count = result.record_ids.size();
  // Any saved path changed the list (a reused row's import time too), also when a later step failed.
  if (any_saved) emit_workspace_content_added("path", "manual");
  return result;
}

}  // namespace tova
