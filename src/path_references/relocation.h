// Following a moved file: a path reference whose file disappeared is pointed at the file's new
// location in two steps. Preparation checks the record and the chosen file, hashes the file and
// keeps everything under a one-time token while holding the file open; relocation takes the token
// and commits the new path only when nothing moved in between (record, data folder, file).
// Neither step copies, moves or deletes a file.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "core/result.h"
#include "records/path_references/store.h"
#include "storage/errors.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

// Why a relocation was refused. Each travels as the invalid-data error "PATH_RELOCATION_<CODE>".
enum class RelocationCode {
  Unsupported,       // received from another device, or a location inside the data folder
  SourcePresent,     // something exists at the old path
  SourceUnreadable,  // the old path or an ancestor cannot be examined
  UnsafePath,        // the old path is not a plain absolute path, or the new name is not plain UTF-8
  TargetUnreadable,  // the new file cannot be resolved, opened or read
  TargetNotFile,     // the new path is not a regular file
  TargetChanged,     // the new file changed while read or since preparation
  StorageChanged,    // the data folder cannot be resolved or was moved since preparation
  RecordChanged,     // the record is gone or differs from the prepared one
  Expired,           // the token is unknown, used, evicted or too old
  Failed,            // no token could be drawn, or the pending store is unusable
};

// "UNSUPPORTED", "SOURCE_PRESENT", ...
std::string_view relocation_code_name(RelocationCode code);
// The invalid-data error "PATH_RELOCATION_<CODE>".
StorageError relocation_error(RelocationCode code);

// What counts as the same unchanged file between the two commands, read from an open handle.
struct FileIdentity {
  dev_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An open, read-only descriptor closed with the object.
using ReplacementHandle = UniqueFd;

// The chosen file, resolved, hashed and still held open.
struct OpenedReplacement {
  std::string path;    // resolved absolute path
  std::string sha256;  // lower-case hex of the whole content
  FileIdentity identity;
  ReplacementHandle handle;
};

// How the chosen file compares with the record's backup copy.
enum class RelocationIdentity { Matched, Different, Unverified };
const json::Enum<RelocationIdentity>& describe(json::Tag<RelocationIdentity>);

// The preparation's answer.
struct RelocationPlan {
  std::string token;
  std::string original_path;
  std::string replacement_path;
  std::string filename;
  std::uint64_t size = 0;
  RelocationIdentity identity = RelocationIdentity::Unverified;
};
const json::Record<RelocationPlan>& describe(json::Tag<RelocationPlan>);

// The folder holding the database file, resolved. No file on disk: the invalid-data error "当前存储
// 没有磁盘数据目录，无法解析 managed asset"; not resolvable: STORAGE_CHANGED.
Result<std::filesystem::path, StorageError> canonical_data_directory(const Storage& storage);
// The database file, resolved; STORAGE_CHANGED when there is none or it cannot be resolved.
Result<std::filesystem::path, StorageError> canonical_storage_path(const Storage& storage);
// Whether the record's missing file may be looked for elsewhere.
Result<Unit, StorageError> check_path_reference_relocatable(const Storage& storage, const PathReferenceRow& row);
// The chosen path resolved, valid UTF-8 and outside the data folder.
Result<std::string, StorageError> canonical_replacement_path(const Storage& storage, std::string_view path);
Result<FileIdentity, StorageError> read_file_identity(int fd);
// Resolves, opens, identifies and hashes the file, then checks the name still leads to it.
Result<OpenedReplacement, StorageError> open_replacement_file(const Storage& storage, std::string_view path);
// The name still leads to the held file and neither changed in size or modification time.
Result<Unit, StorageError> verify_replacement_unchanged(const Storage& storage, const OpenedReplacement& replacement);
// The last name of a resolved path when it is a plain UTF-8 name, else UNSAFE_PATH.
Result<std::string, StorageError> replacement_file_name(std::string_view path);

// The blocking bodies of the two commands, under the storage read guard the caller holds;
// `generation` is the state's counter read under that guard.
Result<RelocationPlan, StorageError> prepare_relocation(Storage& storage, std::uint64_t generation,
                                                        std::string_view id, std::string_view path);
Result<PathReferenceDto, StorageError> execute_relocation(Storage& storage, std::uint64_t generation,
                                                          std::string_view token);

// How long a prepared relocation stays usable and how many are kept.
inline constexpr std::chrono::seconds kRelocationLifetime{600};
inline constexpr std::size_t kMaxPendingRelocations = 32;

// Test seams. The token source replaces the entropy source (nullopt: the source failed); the read
// hook runs after each chunk of a replacement is hashed, with the path and the bytes read so far.
using RelocationTokenSource = std::function<std::optional<std::array<std::uint8_t, 24>>()>;
void set_relocation_token_source(RelocationTokenSource source);
void set_relocation_read_hook(std::function<void(const std::string& path, std::uint64_t bytes_read)> hook);

}  // namespace tova
