#include "automation/tools/path_index.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "core/fs_util.h"
#include "core/json.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::automation {

namespace fs = std::filesystem;

namespace {

// The kept index lives in the checking connection's client data, so it goes with the connection
// and can never be mistaken for the index of another store.
constexpr const char* kKeptIndexName = "tova.automation.library_path_index";

struct KeptPathIndex {
  std::shared_ptr<const LibraryPathIndex> index;
};

void drop_kept_path_index(void* kept) { delete static_cast<KeptPathIndex*>(kept); }

std::shared_ptr<const LibraryPathIndex> kept_path_index(const db::Connection& conn) {
  auto* kept = static_cast<KeptPathIndex*>(sqlite3_get_clientdata(conn.handle(), kKeptIndexName));
  return kept ? kept->index : nullptr;
}

void keep_path_index(const db::Connection& conn, std::shared_ptr<const LibraryPathIndex> index) {
  auto* kept = static_cast<KeptPathIndex*>(sqlite3_get_clientdata(conn.handle(), kKeptIndexName));
  if (kept) {
    kept->index = std::move(index);
    return;
  }
  auto fresh = std::make_unique<KeptPathIndex>(KeptPathIndex{std::move(index)});
  if (sqlite3_set_clientdata(conn.handle(), kKeptIndexName, fresh.get(), &drop_kept_path_index) == SQLITE_OK)
    fresh.release();
}

struct IndexedReferenceRow {
  std::int64_t key = 0;
  std::string id;
  std::string original_path;
  std::optional<std::string> backup_path;
  std::optional<std::int64_t> backup_file;
};

struct IndexedAssetFileRow {
  std::int64_t key = 0;
  std::int64_t content = 0;
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
};

struct IndexedRows {
  std::vector<IndexedReferenceRow> references;
  std::vector<IndexedAssetFileRow> files;
  std::vector<std::pair<std::int64_t, std::int64_t>> annotations;  // source, rendered
  std::vector<std::pair<std::int64_t, std::int64_t>> image_records;  // record_pk, image file
  std::vector<std::pair<std::int64_t, std::int64_t>> paste_items;    // item_pk, file
};

std::optional<std::string> index_row_text(const db::Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_text(column);
}

std::optional<std::int64_t> index_row_integer(const db::Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_int64(column);
}

template <typename F>
Result<Unit, StorageError> index_each_row(const db::Connection& conn, std::string_view sql, F&& take) {
  TOVA_TRY(db::Statement stmt, conn.prepare(sql));
  while (true) {
    TOVA_TRY(const bool has_row, stmt.step());
    if (!has_row) return Unit{};
    take(stmt);
  }
}

Result<IndexedRows, StorageError> read_indexed_rows(const db::Connection& conn) {
  IndexedRows rows;
  TOVA_CHECK(index_each_row(
      conn, "SELECT id, original_path, backup_path, path_ref_pk, backup_asset_file_pk FROM path_references",
      [&](const db::Statement& row) {
        rows.references.push_back(IndexedReferenceRow{row.column_int64(3), row.column_text(0), row.column_text(1),
                                                  index_row_text(row, 2), index_row_integer(row, 4)});
      }));
  TOVA_CHECK(index_each_row(conn, "SELECT asset_file_pk, managed_path, external_path, asset_pk FROM asset_files",
                          [&](const db::Statement& row) {
                            rows.files.push_back(IndexedAssetFileRow{row.column_int64(0), row.column_int64(3),
                                                                 index_row_text(row, 1), index_row_text(row, 2)});
                          }));
  TOVA_CHECK(index_each_row(conn, "SELECT source_asset_file_pk, rendered_asset_file_pk FROM annotation_documents",
                          [&](const db::Statement& row) {
                            rows.annotations.emplace_back(row.column_int64(0), row.column_int64(1));
                          }));
  TOVA_CHECK(index_each_row(
      conn, "SELECT record_pk, image_asset_file_pk FROM ocr_records WHERE image_asset_file_pk IS NOT NULL",
      [&](const db::Statement& row) { rows.image_records.emplace_back(row.column_int64(0), row.column_int64(1)); }));
  TOVA_CHECK(index_each_row(conn, "SELECT item_pk, asset_file_pk FROM paste_items", [&](const db::Statement& row) {
    rows.paste_items.emplace_back(row.column_int64(0), row.column_int64(1));
  }));
  return rows;
}

// Canonical path texts of stored paths, each distinct text resolved once per build.
class IndexCanonicalTexts {
 public:
  const std::string& of(const std::string& stored) {
    auto it = memo_.find(stored);
    if (it != memo_.end()) return it->second;
    const std::optional<fs::path> resolved = canonical_path(fs::path(stored));
    std::string text = resolved ? lossy_utf8(resolved->native()) : stored;
    return memo_.emplace(stored, std::move(text)).first->second;
  }

 private:
  std::unordered_map<std::string, std::string> memo_;
};

std::shared_ptr<LibraryPathIndex> assemble_path_index(IndexedRows rows, std::string data_directory, PathIndexStamp stamp) {
  auto index = std::make_shared<LibraryPathIndex>();
  index->stamp = stamp;
  index->data_directory = std::move(data_directory);
  IndexCanonicalTexts canonical;
  for (const IndexedReferenceRow& ref : rows.references) {
    index->reference_paths.emplace_back(canonical.of(ref.original_path), ref.id);
    if (ref.backup_path) index->reference_paths.emplace_back(canonical.of(*ref.backup_path), ref.id);
  }
  const fs::path data_dir(index->data_directory);
  for (const IndexedAssetFileRow& file : rows.files) {
    if (file.managed_path) index->asset_paths.emplace_back(lossy_utf8((data_dir / *file.managed_path).native()), file.key);
    if (file.external_path) index->asset_paths.emplace_back(canonical.of(*file.external_path), file.key);
  }
  // The lists are complete: from here on their texts stay where they are.
  for (std::size_t i = 0; i < index->asset_paths.size(); ++i) {
    index->asset_paths_by_text[index->asset_paths[i].first].push_back(i);
    index->asset_paths_by_file[index->asset_paths[i].second].push_back(i);
  }
  for (std::size_t i = 0; i < index->reference_paths.size(); ++i) {
    index->reference_paths_by_text[index->reference_paths[i].first].push_back(i);
    index->reference_paths_by_id[index->reference_paths[i].second].push_back(i);
  }
  for (IndexedAssetFileRow& file : rows.files) {
    if (file.managed_path) index->files_by_managed_path[std::move(*file.managed_path)].push_back(file.key);
    if (file.external_path) index->files_by_external_path[std::move(*file.external_path)].push_back(file.key);
    index->content_of_file[file.key] = file.content;
    index->files_by_content[file.content].push_back(file.key);
  }
  for (const auto& [source, rendered] : rows.annotations) {
    index->rendered_by_source[source].push_back(rendered);
    index->sources_by_rendered[rendered].push_back(source);
  }
  for (IndexedReferenceRow& ref : rows.references) {
    if (ref.backup_file) {
      index->backup_file_of_reference[ref.id] = *ref.backup_file;
      index->references_by_backup_file[*ref.backup_file].push_back(ref.id);
    }
    index->reference_key_by_id[std::move(ref.id)] = ref.key;
  }
  for (const auto& [record, file] : rows.image_records) index->image_records_by_file[file].push_back(record);
  for (const auto& [item, file] : rows.paste_items) index->paste_items_by_file[file].push_back(item);
  return index;
}

// The connection whose stamps the kept index is checked against: always the same one, waited for.
Result<ConnectionGuard, StorageError> lock_index_connection(Storage& storage) {
  auto& pool = storage.read_pool();
  GuardedConnection& entry = pool.empty() ? storage.writer() : *pool.front();
  entry.mutex.lock();
  ConnectionGuard guard(entry.mutex, entry.conn);
  if (entry.mutex.poisoned()) return err(StorageError::lock_poisoned());
  return guard;
}

template <typename Pairs>
std::string index_pairs_json(const Pairs& pairs) {
  json::Array out;
  out.reserve(pairs.size());
  for (const auto& [path, key] : pairs) {
    json::Array pair;
    pair.emplace_back(path);
    pair.emplace_back(key);
    out.emplace_back(std::move(pair));
  }
  return json::to_compact(json::Value(std::move(out)));
}

Result<PathIndexStamp, StorageError> read_path_index_stamp(const db::Connection& conn) {
  // The first read opens the snapshot that data_version then describes.
  TOVA_CHECK(conn.query_i64("SELECT count(*) FROM (SELECT 1 FROM sqlite_schema LIMIT 1)"));
  TOVA_TRY(const std::int64_t data_version, conn.query_i64("PRAGMA data_version"));
  return PathIndexStamp{conn.handle(), data_version, conn.total_changes()};
}

}  // namespace

std::string LibraryPathIndex::asset_paths_json() const { return index_pairs_json(asset_paths); }
std::string LibraryPathIndex::reference_paths_json() const { return index_pairs_json(reference_paths); }

std::optional<fs::path> canonical_path(const fs::path& path) {
  if (path.native().empty() || path.native().front() != '/') return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  ::free(real);
  return out;
}

Result<Unit, StorageError> in_path_index_snapshot(
    Storage& storage, const std::function<Result<Unit, StorageError>(const db::Connection&, const PathIndexStamp&)>& work) {
  auto stamped = [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const PathIndexStamp stamp, read_path_index_stamp(conn));
    return work(conn, stamp);
  };
  return detail::run_transaction<Result<Unit, StorageError>>(lock_index_connection(storage),
                                                             &detail::begin_read_transaction,
                                                             &detail::commit_transaction, stamped);
}

Result<std::shared_ptr<const LibraryPathIndex>> build_library_path_index(Storage& storage) {
  std::shared_ptr<const LibraryPathIndex> out;
  std::optional<std::string> data_directory;
  auto built = in_path_index_snapshot(
      storage, [&](const db::Connection& conn, const PathIndexStamp& stamp) -> Result<Unit, StorageError> {
        // The data directory is resolved afresh on every call, like every other path here.
        if (const auto& dir = storage.data_directory())
          if (auto canonical = canonical_path(*dir)) data_directory = lossy_utf8(canonical->native());
        std::shared_ptr<const LibraryPathIndex> kept = kept_path_index(conn);
        if (kept && kept->stamp == stamp && data_directory && kept->data_directory == *data_directory) {
          out = std::move(kept);
          return Unit{};
        }
        TOVA_TRY(IndexedRows rows, read_indexed_rows(conn));
        if (!data_directory) return Unit{};
        std::shared_ptr<const LibraryPathIndex> fresh = assemble_path_index(std::move(rows), *data_directory, stamp);
        keep_path_index(conn, fresh);
        out = std::move(fresh);
        return Unit{};
      });
  if (!built) return err(storage_error_display(built.error()));
  if (!out) return err(std::string("Data directory unavailable"));
  return out;
}

LinkedIdentities linked_identities(const LibraryPathIndex& index, const std::optional<std::string>& managed_path,
                                   std::string_view path_text) {
  std::unordered_set<std::string> paths;
  std::unordered_set<std::int64_t> files;
  std::unordered_set<std::string> references;
  std::deque<std::string> path_queue;
  std::deque<std::int64_t> file_queue;
  std::deque<std::string> reference_queue;

  auto add_path = [&](std::string_view p) {
    if (paths.emplace(p).second) path_queue.emplace_back(p);
  };
  auto add_file = [&](std::int64_t f) {
    if (files.insert(f).second) file_queue.push_back(f);
  };
  auto add_reference = [&](std::string_view r) {
    if (references.emplace(r).second) reference_queue.emplace_back(r);
  };
  auto add_files = [&](const auto& map, const auto& key) {
    if (auto it = map.find(key); it != map.end())
      for (std::int64_t f : it->second) add_file(f);
  };

  add_path(path_text);
  if (managed_path) add_files(index.files_by_managed_path, *managed_path);
  add_files(index.files_by_external_path, std::string(path_text));

  while (!path_queue.empty() || !file_queue.empty() || !reference_queue.empty()) {
    if (!file_queue.empty()) {
      const std::int64_t f = file_queue.front();
      file_queue.pop_front();
      if (auto c = index.content_of_file.find(f); c != index.content_of_file.end())
        add_files(index.files_by_content, c->second);
      add_files(index.rendered_by_source, f);
      add_files(index.sources_by_rendered, f);
      if (auto it = index.asset_paths_by_file.find(f); it != index.asset_paths_by_file.end())
        for (std::size_t i : it->second) add_path(index.asset_paths[i].first);
      if (auto it = index.references_by_backup_file.find(f); it != index.references_by_backup_file.end())
        for (const std::string& r : it->second) add_reference(r);
    } else if (!path_queue.empty()) {
      const std::string p = std::move(path_queue.front());
      path_queue.pop_front();
      if (auto it = index.asset_paths_by_text.find(p); it != index.asset_paths_by_text.end())
        for (std::size_t i : it->second) add_file(index.asset_paths[i].second);
      if (auto it = index.reference_paths_by_text.find(p); it != index.reference_paths_by_text.end())
        for (std::size_t i : it->second) add_reference(index.reference_paths[i].second);
    } else {
      const std::string r = std::move(reference_queue.front());
      reference_queue.pop_front();
      if (auto it = index.reference_paths_by_id.find(r); it != index.reference_paths_by_id.end())
        for (std::size_t i : it->second) add_path(index.reference_paths[i].first);
      if (auto it = index.backup_file_of_reference.find(r); it != index.backup_file_of_reference.end())
        add_file(it->second);
    }
  }

  LinkedIdentities out;
  out.files.assign(files.begin(), files.end());
  std::sort(out.files.begin(), out.files.end());
  out.references.assign(references.begin(), references.end());
  std::sort(out.references.begin(), out.references.end());
  return out;
}

}  // namespace tova::automation
