// Which local paths an AI client may have the tools read, list, hand back or send: the AI file
// access policy. A path is judged in canonical form (absolute, links resolved) by where it lies
// (the data directory's asset tree, the application's own folders, the folders the user allowed)
// and by which library records use the file, each judged by the AI-access record filter with
// private records hidden and by the workspace grants.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;
struct LibraryPathIndex;

inline constexpr std::string_view kAiPathNotAbsolute = "Use an absolute path on the computer running Tovaline";
inline constexpr std::string_view kAiPathUnavailable = "File or directory is unavailable";
inline constexpr std::string_view kAiPathNotUtf8 = "Use a path that is valid UTF-8";
inline constexpr std::string_view kAiDataDirectoryUnavailable = "Data directory unavailable";
inline constexpr std::string_view kAiInternalDataRefused = "Tovaline internal data files are not accessible through MCP";
inline constexpr std::string_view kAiOutsideAllowedFolders =
    "AI file access is limited to the folders allowed in Tovaline > AI access";
inline constexpr std::string_view kAiWorkspaceFilesDenied = "AI permission denied for workspace files";
inline constexpr std::string_view kAiFileRecordsDenied = "AI permission denied for this file's records";

// Checks one path an AI client handed in, with a fresh (or the kept, still current) index: the
// canonical path the tool works on and reports, or the refusal text. Every function here reads the
// store on its checking connection: call them holding no connection of that store.
Result<std::filesystem::path> resolve_ai_file_path(Storage& storage, const Config& settings,
                                                   std::string_view requested);

// The first step of every requested path: absolute ("/"), made canonical, then decided by
// authorize_ai_file_path against `index` (for tools that check many paths with one index).
Result<std::filesystem::path> resolve_ai_path_argument(std::string_view requested, const LibraryPathIndex& index,
                                                       Storage& storage, const Config& settings);

// The decision on a candidate path, in order: valid UTF-8; the data directory (its asset tree
// judged by records, the rest internal); the application's configuration, cache, state and data
// folders (internal); with restrictFileAccess, the allowed folders; then the records that use
// the file. Gives back the candidate.
Result<std::filesystem::path> authorize_ai_file_path(Storage& storage, const Config& settings,
                                                     const std::filesystem::path& candidate, bool is_directory,
                                                     const LibraryPathIndex& index);

// authorize_ai_file_path for a path accepted earlier and stored: judged as stored, not resolved
// again, and as a file.
Status<> recheck_ai_file_path(Storage& storage, const Config& settings, const std::filesystem::path& stored,
                              const LibraryPathIndex& index);

// One record that uses a file: its kind text ("ocr", "paste", "path_ref") and whether the record
// filter (private records hidden) lets it through.
struct FileRecordRow {
  std::string kind;
  bool visible = false;
  bool operator==(const FileRecordRow&) const = default;
};

// How the records of a file are found. Linked: the index's links followed in memory and one small
// statement over the record tables (valid while the index's stamps are the database's). Statement:
// the whole link search in one recursive statement over the index's JSON texts and the tables.
// Both give the same rows for the same database state.
enum class FileRecordSearch { Linked, Statement };

// The records that use the file at `path_text` (managed path given for a file of the asset tree),
// in one read transaction on the checking connection; `search` none picks Linked when the index
// is current and Statement otherwise.
Result<std::vector<FileRecordRow>, StorageError> find_file_records(Storage& storage, const Config& settings,
                                                                   const LibraryPathIndex& index,
                                                                   const std::optional<std::string>& managed_path,
                                                                   std::string_view path_text,
                                                                   std::optional<FileRecordSearch> search = {});

// The folders whose contents are the application's own whatever the data directory: the
// configuration folder in force and the default one, and the application's folders under the
// XDG cache, state and data homes; canonical, those that resolve.
std::vector<std::filesystem::path> protected_application_folders();

}  // namespace tova::automation
