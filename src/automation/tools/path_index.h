// The stored paths of the library, indexed for the AI file access policy: every asset file's
// managed or external path and every path reference's original and backup path, with the links
// between files, contents, annotations and references that decide which records use a file.
//
// Building it reads two whole tables and resolves every external and reference path, so the last
// index built is kept on the store's checking connection (the first read-pool connection, or the
// writer without a pool) and reused while that connection's data version and change count are
// unchanged: any commit through another connection moves the first, any write through it the
// second, so every store write invalidates it. The canonical forms of stored paths are those of the
// last build: a link retargeted on disk counts from the next store write on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/errors.h"

namespace tova {
class Storage;
namespace db {
class Connection;
}
}  // namespace tova

namespace tova::automation {

// The database state an index was read from: the checking connection and its change stamps.
struct PathIndexStamp {
  const void* connection = nullptr;
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
  bool operator==(const PathIndexStamp&) const = default;
};

// A relation of the index: pairs sorted by their first member, looked up by equal range.
template <typename Key, typename Value>
using IndexRelation = std::vector<std::pair<Key, Value>>;

struct LibraryPathIndex {
  PathIndexStamp stamp;
  // Canonical path text of the data directory.
  std::string data_directory;
  // [path text, asset_file_pk]: the data directory joined with each managed path (not resolved
  // further), then each external path in canonical form; in row order.
  std::vector<std::pair<std::string, std::int64_t>> asset_paths;
  // [path text, path reference id]: each reference's original path, then its backup path, in
  // canonical form; in row order.
  std::vector<std::pair<std::string, std::string>> reference_paths;

  // Positions in the two lists above, sorted by path text and by key.
  std::vector<std::uint32_t> asset_paths_by_text;
  std::vector<std::uint32_t> asset_paths_by_file;
  std::vector<std::uint32_t> reference_paths_by_text;
  std::vector<std::uint32_t> reference_paths_by_id;

  // The stored relations the links follow, as the index's snapshot saw them (texts as stored).
  IndexRelation<std::string, std::int64_t> files_by_managed_path;
  IndexRelation<std::string, std::int64_t> files_by_external_path;
  IndexRelation<std::int64_t, std::int64_t> content_of_file;  // asset_file_pk -> asset_pk
  IndexRelation<std::int64_t, std::int64_t> files_by_content;
  IndexRelation<std::int64_t, std::int64_t> rendered_by_source;  // annotation documents
  IndexRelation<std::int64_t, std::int64_t> sources_by_rendered;
  IndexRelation<std::string, std::int64_t> backup_file_of_reference;
  IndexRelation<std::int64_t, std::string> references_by_backup_file;
  // The records that use a file, by their table keys.
  IndexRelation<std::int64_t, std::int64_t> image_records_by_file;
  IndexRelation<std::int64_t, std::int64_t> paste_items_by_file;
  IndexRelation<std::string, std::int64_t> reference_key_by_id;

  // Both lists as the JSON texts [[path, key], ...] the single-statement form of the decision
  // reads.
  std::string asset_paths_json() const;
  std::string reference_paths_json() const;
};

// The canonical form of a path (absolute, every link, "." and ".." resolved), or none when it does
// not resolve; a relative path is never resolved (it would name a file of the working directory).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The index of the store as it stands now: the kept one when the checking connection's stamps
// still match, else a fresh build (which is then kept). Errors: "Data directory unavailable"
// (no database file, or its folder does not resolve), or a storage error's display text.
Result<std::shared_ptr<const LibraryPathIndex>> build_library_path_index(Storage& storage);

// Runs `work` in one read transaction of the connection the kept index belongs to (the first
// read-pool connection, or the writer without a pool), waited for, with the stamps of its snapshot:
// an index whose stamp equals them describes exactly the database that `work` reads.
Result<Unit, StorageError> in_path_index_snapshot(
    Storage& storage,
    const std::function<Result<Unit, StorageError>(const db::Connection&, const PathIndexStamp&)>& work);

// The files and references linked to one path: the candidate's path text, the asset files whose
// managed path is `managed_path` (when given) or whose external path is the path text as stored,
// and from there, repeated until nothing new is found, files of the same content, the rendered
// and source files of annotations, the index's paths of linked files and references, the files
// and references behind linked paths, and reference backups both ways.
struct LinkedIdentities {
  std::vector<std::int64_t> files;       // ascending, each once
  std::vector<std::string> references;   // ascending, each once
};
LinkedIdentities linked_identities(const LibraryPathIndex& index, const std::optional<std::string>& managed_path,
                                   std::string_view path_text);

// The table keys of the records that use linked files or are linked references: image records
// and paste items by their file, path references by their backup file or id; each ascending, once.
struct LinkedRecordKeys {
  std::vector<std::int64_t> images;
  std::vector<std::int64_t> paste;
  std::vector<std::int64_t> references;
};
LinkedRecordKeys linked_record_keys(const LibraryPathIndex& index, const LinkedIdentities& linked);

}  // namespace tova::automation
