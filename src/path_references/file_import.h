// Importing files as path references: each path is saved as the clipboard collection saves a
// collected file, optionally backed up into the data directory, then kept by hand, one path at a
// time, so a path that fails never stops the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/path_references/file_identity.h"

namespace tova {

class StorageState;
struct LocalChangeFlag;

// Most paths one request may carry.
inline constexpr std::size_t kMaxImportPaths = 100;
// The refusal of a request with no path or too many.
inline constexpr const char* kPathDropLimit = "path_drop_limit";

// A path that failed: exactly as the request gave it, and the display text of its error.
struct PathImportFailure {
  std::string path;
  std::string error;
  bool operator==(const PathImportFailure&) const = default;
};
const json::Record<PathImportFailure>& describe(json::Tag<PathImportFailure>);

// The answer of an import. Its keys are snake_case, unlike most command results: the front end
// reads them under these names.
struct PathImportResult {
  std::string kind = "path";
  // Per record id, the canonical path of its file, or its backup copy when backups are on.
  std::vector<std::string> paths;
  std::vector<std::string> record_ids;  // new and reused, each once, in processing order
  std::uint64_t count = 0;
  bool reused = true;  // no path created a new reference
  std::vector<PathImportFailure> failed;
  bool operator==(const PathImportResult&) const = default;
};
const json::Record<PathImportResult>& describe(json::Tag<PathImportResult>);

// The blocking body of `import_path_reference_files` for 1 to 100 paths: holds the content save
// lock and the storage read guard for the whole request, reads the backup settings once, and emits
// "workspace-content-added" {path, manual} when any path was saved. Fails only when the storage
// guard or the settings cannot be had; every per-path failure is an entry of `failed`.
Result<PathImportResult, std::string> import_path_reference_files(const StorageState& state,
                                                                  const std::shared_ptr<LocalChangeFlag>& lan,
                                                                  const std::vector<std::string>& paths);

}  // namespace tova
