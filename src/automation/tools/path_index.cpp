/*
 * Builds an in-memory index of the library's stored paths and answers which asset files,
 * references and records belong together. Rows are read in one read transaction on the checking
 * connection, then resolved and sorted into lookup lists after that transaction has ended. The
 * finished index is kept on the connection with a stamp and reused while the stamp and the data
 * directory still match. linked_identities follows the lists from one path to the connected files
 * and references, and linked_record_keys turns that result into record keys.
 */
#include "automation/tools/path_index.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "core/text_util.h"
#include "core/json.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::automation {

namespace fs = std::filesystem;

namespace {

// The kept index lives in the checking connection's client data, so it goes with the connection
// and can never be mistaken for the index of another store.
constexpr const char* kKeptIndexName = "tova.automation.library_path_index";

// SQLite client data is a bare pointer, so the shared pointer sits in this heap holder, which
// drop_kept_path_index deletes when SQLite lets go of it.
struct KeptPathIndex {
  std::shared_ptr<const LibraryPathIndex> index;
};

void drop_kept_path_index(void* kept) { delete static_cast<KeptPathIndex*>(kept); }

// Returns its own share of the index, so a caller can go on using it after keep_path_index has put
// another one in the holder.
std::shared_ptr<const LibraryPathIndex> kept_path_index(const db::Connection& conn) {
  auto* kept = static_cast<KeptPathIndex*>(sqlite3_get_clientdata(conn.handle(), kKeptIndexName));
  return kept ? kept->index : nullptr;
}

// An existing holder is refilled in place, so the client data is registered once per connection
// and later builds only swap the shared pointer inside it.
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

// Filled by position in read_indexed_rows, so the order of these fields must match the order of
// the initialisers there; the same goes for IndexedAssetFileRow.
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

// Plain copies of the rows, holding nothing of the connection, so the slow path resolution can run
// after the read transaction has ended.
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

// Runs `sql` to its end and passes each row to `take`. The callback gets the live statement, so it
// must copy out what it needs before the next step moves on. The first failing step ends the walk
// with its error.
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
  // The column numbers follow the SELECT list, not the struct: path_ref_pk is column 3 and fills
  // `key`, while the nullable columns 2 and 4 go through the optional readers.
  TOVA_CHECK(index_each_row(
      conn, "SELECT id, original_path, backup_path, path_ref_pk, backup_asset_file_pk FROM path_references",
      [&](const db::Statement& row) {
        rows.references.push_back(IndexedReferenceRow{row.column_int64(3), row.column_text(0), row.column_text(1),
                                                  index_row_text(row, 2), index_row_integer(row, 4)});
      }));
  // Column 3, asset_pk, becomes `content`: files with the same asset_pk count as the same content
  // and are linked to each other later.
  TOVA_CHECK(index_each_row(conn, "SELECT asset_file_pk, managed_path, external_path, asset_pk FROM asset_files",
                          [&](const db::Statement& row) {
                            rows.files.push_back(IndexedAssetFileRow{row.column_int64(0), row.column_int64(3),
                                                                 index_row_text(row, 1), index_row_text(row, 2)});
                          }));
  TOVA_CHECK(index_each_row(conn, "SELECT source_asset_file_pk, rendered_asset_file_pk FROM annotation_documents",
                          [&](const db::Statement& row) {
                            rows.annotations.emplace_back(row.column_int64(0), row.column_int64(1));
                          }));
  // The WHERE clause leaves out records without an image, so column 1 can be read as a plain
  // integer.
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
  // A path that cannot be resolved, such as one whose file is gone, keeps its stored text and can
  // still be matched by it. The returned reference stays valid as the memo grows, because
  // unordered_map does not move its elements.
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

// Sorts by key and then by value, the order for_each_related needs for its binary search. Equal
// pairs are kept, so a visitor may meet the same value twice.
template <typename Key, typename Value>
void sort_relation(IndexRelation<Key, Value>& relation) {
  std::sort(relation.begin(), relation.end());
  relation.shrink_to_fit();
}

// Positions 0..n-1 of `list`, sorted by `key_of` of their entries.
template <typename List, typename KeyOf>
std::vector<std::uint32_t> sorted_positions(const List& list, KeyOf key_of) {
  // Sorting positions leaves the list in row order and allows several orders over one list. With
  // the texts "/b", "/a", "/b" the result is 1, 0, 2: the stable sort keeps equal keys in list
  // order. Positions have 32 bits, so the list must stay below 2^32 entries.
  std::vector<std::uint32_t> out(list.size());
  for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = i;
  std::stable_sort(out.begin(), out.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key_of(list[a]) < key_of(list[b]); });
  return out;
}

// Turns the rows into the finished index. It takes them by value because the later loops move
// strings out of them; the loops that copy the texts therefore have to run first.
std::shared_ptr<LibraryPathIndex> assemble_path_index(IndexedRows rows, std::string data_directory,
                                                      PathIndexStamp stamp) {
  auto index = std::make_shared<LibraryPathIndex>();
  index->stamp = stamp;
  index->data_directory = std::move(data_directory);
  IndexCanonicalTexts canonical;
  for (const IndexedReferenceRow& ref : rows.references) {
    // A reference contributes one entry for its original path and a second one, under the same id,
    // if it has a backup path. Either text then leads to the reference.
    index->reference_paths.emplace_back(canonical.of(ref.original_path), ref.id);
    if (ref.backup_path) index->reference_paths.emplace_back(canonical.of(*ref.backup_path), ref.id);
  }
  const fs::path data_dir(index->data_directory);
  for (const IndexedAssetFileRow& file : rows.files) {
    // Managed paths are stored relative to the data directory and are only joined to it, not
    // resolved through links. External paths go through the canonical memo instead.
    if (file.managed_path)
      index->asset_paths.emplace_back(lossy_utf8((data_dir / *file.managed_path).native()), file.key);
    if (file.external_path) index->asset_paths.emplace_back(canonical.of(*file.external_path), file.key);
  }
  index->asset_paths.shrink_to_fit();
  index->reference_paths.shrink_to_fit();
  using AssetPath = std::pair<std::string, std::int64_t>;
  using ReferencePath = std::pair<std::string, std::string>;
  // Positions are taken once the lists are complete. Adding, removing or reordering entries
  // afterwards would make for_each_entry read the wrong ones.
  index->asset_paths_by_text = sorted_positions(index->asset_paths, [](const AssetPath& e) -> std::string_view { return e.first; });
  index->asset_paths_by_file = sorted_positions(index->asset_paths, [](const AssetPath& e) { return e.second; });
  index->reference_paths_by_text =
      sorted_positions(index->reference_paths, [](const ReferencePath& e) -> std::string_view { return e.first; });
  index->reference_paths_by_id =
      sorted_positions(index->reference_paths, [](const ReferencePath& e) -> std::string_view { return e.second; });

  // These relations hold the texts as stored, unlike asset_paths, which holds joined or canonical
  // ones. The strings are moved out here, so nothing below may read a file row's paths.
  for (IndexedAssetFileRow& file : rows.files) {
    if (file.managed_path) index->files_by_managed_path.emplace_back(std::move(*file.managed_path), file.key);
    if (file.external_path) index->files_by_external_path.emplace_back(std::move(*file.external_path), file.key);
    index->content_of_file.emplace_back(file.key, file.content);
    index->files_by_content.emplace_back(file.content, file.key);
  }
  // Each annotation is entered in both directions, so the walk gets from a source to its rendering
  // and back with a binary search either way.
  for (const auto& [source, rendered] : rows.annotations) {
    index->rendered_by_source.emplace_back(source, rendered);
    index->sources_by_rendered.emplace_back(rendered, source);
  }
  for (IndexedReferenceRow& ref : rows.references) {
    if (ref.backup_file) {
      index->backup_file_of_reference.emplace_back(ref.id, *ref.backup_file);
      index->references_by_backup_file.emplace_back(*ref.backup_file, ref.id);
    }
    // The id is moved last, after the backup relations have taken their copies; moved earlier, it
    // would leave them with an unspecified text.
    index->reference_key_by_id.emplace_back(std::move(ref.id), ref.key);
  }
  for (const auto& [record, file] : rows.image_records) index->image_records_by_file.emplace_back(file, record);
  for (const auto& [item, file] : rows.paste_items) index->paste_items_by_file.emplace_back(file, item);
  // Every relation must be sorted before the index is handed out, as for_each_related finds
  // nothing reliable in an unsorted list.
  sort_relation(index->files_by_managed_path);
  sort_relation(index->files_by_external_path);
  sort_relation(index->content_of_file);
  sort_relation(index->files_by_content);
  sort_relation(index->rendered_by_source);
  sort_relation(index->sources_by_rendered);
  sort_relation(index->backup_file_of_reference);
  sort_relation(index->references_by_backup_file);
  sort_relation(index->image_records_by_file);
  sort_relation(index->paste_items_by_file);
  sort_relation(index->reference_key_by_id);
  return index;
}

// Calls `f` with the value of every pair of `relation` whose first member equals `key`.
template <typename Key, typename Value, typename Probe, typename F>
void for_each_related(const IndexRelation<Key, Value>& relation, const Probe& key, F&& f) {
  // Jumps to the first pair with the key and walks on while the key stays equal. For key 7 in
  // (5,1), (7,2), (7,4), (9,3) it passes 2 and 4; an absent key passes nothing. A Probe type of
  // its own lets string keys be searched by string_view without a copy.
  auto lower = std::lower_bound(relation.begin(), relation.end(), key,
                                [](const std::pair<Key, Value>& e, const Probe& k) { return e.first < k; });
  for (auto it = lower; it != relation.end() && it->first == key; ++it) f(it->second);
}

// Calls `f` with every entry of `list` whose `key_of` equals `key`, through its sorted positions.
template <typename List, typename KeyOf, typename Probe, typename F>
void for_each_entry(const List& list, const std::vector<std::uint32_t>& positions, KeyOf key_of, const Probe& key,
                    F&& f) {
  // The same search one step removed: the positions are sorted, and each comparison looks up the
  // list entry behind a position. `positions` must have been made with the same `key_of`.
  auto lower = std::lower_bound(positions.begin(), positions.end(), key,
                                [&](std::uint32_t p, const Probe& k) { return key_of(list[p]) < k; });
  for (auto it = lower; it != positions.end() && key_of(list[*it]) == key; ++it) f(list[*it]);
}

// Writes the pairs as an array of two-element arrays in list order, for example [["/d/a.png",7]];
// an empty list gives [].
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

// The stamp needs both counters: data_version changes when another connection commits,
// total_changes when this connection itself writes rows. The handle ties them to one connection,
// since neither number means anything on another.
Result<PathIndexStamp, StorageError> read_path_index_stamp(const db::Connection& conn) {
  // The first read opens the snapshot that data_version then describes.
  TOVA_CHECK(conn.query_i64("SELECT count(*) FROM (SELECT 1 FROM sqlite_schema LIMIT 1)"));
  TOVA_TRY(const std::int64_t data_version, conn.query_i64("PRAGMA data_version"));
  return PathIndexStamp{conn.handle(), data_version, conn.total_changes()};
}

}  // namespace

std::string LibraryPathIndex::asset_paths_json() const { return index_pairs_json(asset_paths); }
std::string LibraryPathIndex::reference_paths_json() const { return index_pairs_json(reference_paths); }

// Gives nothing for an empty or relative path, which realpath would otherwise resolve against the
// working directory, and nothing when realpath fails, as it does for a missing file.
std::optional<fs::path> canonical_path(const fs::path& path) {
  if (path.native().empty() || path.native().front() != '/') return std::nullopt;
  // With a null buffer realpath allocates the result itself, so it has to be released with free
  // once the path has been copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  ::free(real);
  return out;
}

Result<Unit, StorageError> in_path_index_snapshot(
    Storage& storage, const std::function<Result<Unit, StorageError>(const db::Connection&, const PathIndexStamp&)>& work) {
  // The stamp is read inside the same transaction as the work, so it describes exactly the rows
  // the work sees.
  auto stamped = [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const PathIndexStamp stamp, read_path_index_stamp(conn));
    return work(conn, stamp);
  };
  return detail::run_transaction<Result<Unit, StorageError>>(lock_checking_connection(storage),
                                                             &detail::begin_read_transaction,
                                                             &detail::commit_transaction, stamped);
}

// Returns the kept index when nothing has changed, otherwise builds a new one. A storage error is
// reported before an unavailable data directory.
Result<std::shared_ptr<const LibraryPathIndex>> build_library_path_index(Storage& storage) {
  std::shared_ptr<const LibraryPathIndex> kept;
  std::optional<IndexedRows> rows;
  PathIndexStamp rows_stamp;
  std::optional<std::string> data_directory;
  auto read = in_path_index_snapshot(
      storage, [&](const db::Connection& conn, const PathIndexStamp& stamp) -> Result<Unit, StorageError> {
        // The data directory is resolved afresh on every call, like every other path here.
        if (const auto& dir = storage.data_directory())
          if (auto canonical = canonical_path(*dir)) data_directory = lossy_utf8(canonical->native());
        kept = kept_path_index(conn);
        // The data directory is compared as well as the stamp, because joined managed paths depend
        // on it and a moved folder changes no row in the database.
        if (kept && kept->stamp == stamp && data_directory && kept->data_directory == *data_directory)
          return Unit{};
        // An outdated index must be dropped here: a non-null `kept` is what later tells the
        // function to return without building.
        kept.reset();
        TOVA_TRY(IndexedRows read_rows, read_indexed_rows(conn));
        rows = std::move(read_rows);
        rows_stamp = stamp;
        return Unit{};
      });
  // Past these three checks `rows` is certain to be filled, since the callback either kept an
  // index, stored rows or failed.
  if (!read) return err(storage_error_display(read.error()));
  if (kept) return kept;
  if (!data_directory) return err(std::string("Data directory unavailable"));
  // Stored paths are resolved with the connection free again: the record lists share it.
  std::shared_ptr<const LibraryPathIndex> fresh = assemble_path_index(std::move(*rows), *data_directory, rows_stamp);
  // Kept for the calls that follow; its stamp tells whether it still describes the database.
  if (auto guard = lock_checking_connection(storage)) keep_path_index(**guard, fresh);
  return fresh;
}

// Collects all that is connected to one path, directly or through other entries. Say "/d/a.png"
// belongs to file 7, file 9 shares its content, and file 9 is the backup of reference "r1": the
// result is files 7 and 9 and reference "r1". Paths serve only as steps and are not returned.
LinkedIdentities linked_identities(const LibraryPathIndex& index, const std::optional<std::string>& managed_path,
                                   std::string_view path_text) {
  using AssetPath = std::pair<std::string, std::int64_t>;
  using ReferencePath = std::pair<std::string, std::string>;
  const auto asset_text = [](const AssetPath& e) -> std::string_view { return e.first; };
  const auto asset_file = [](const AssetPath& e) { return e.second; };
  const auto reference_text = [](const ReferencePath& e) -> std::string_view { return e.first; };
  const auto reference_id = [](const ReferencePath& e) -> std::string_view { return e.second; };

  // Each set remembers what was ever found, and its queue holds what is still to be followed. An
  // item is queued only when its set takes it for the first time, so cycles such as source to
  // rendering and back come to an end.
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

  // The path itself starts the walk and matches canonical or joined texts. The two lookups after
  // it match the texts as stored, which can differ from those.
  add_path(path_text);
  if (managed_path) for_each_related(index.files_by_managed_path, std::string_view(*managed_path), add_file);
  for_each_related(index.files_by_external_path, path_text, add_file);

  // Repeated until nothing new turns up: every pair is met once, so it ends.
  while (!path_queue.empty() || !file_queue.empty() || !reference_queue.empty()) {
    if (!file_queue.empty()) {
      const std::int64_t f = file_queue.front();
      file_queue.pop_front();
      // Goes from the file to its content and from there to every file with that content. This
      // includes the file itself, which add_file ignores as already seen.
      for_each_related(index.content_of_file, f,
                       [&](std::int64_t content) { for_each_related(index.files_by_content, content, add_file); });
      for_each_related(index.rendered_by_source, f, add_file);
      for_each_related(index.sources_by_rendered, f, add_file);
      for_each_entry(index.asset_paths, index.asset_paths_by_file, asset_file, f,
                     [&](const AssetPath& e) { add_path(e.first); });
      for_each_related(index.references_by_backup_file, f, add_reference);
    } else if (!path_queue.empty()) {
      // The text is moved out before pop_front destroys the queue's element, and `p` then owns it
      // for both searches.
      const std::string p = std::move(path_queue.front());
      path_queue.pop_front();
      for_each_entry(index.asset_paths, index.asset_paths_by_text, asset_text, std::string_view(p),
                     [&](const AssetPath& e) { add_file(e.second); });
      for_each_entry(index.reference_paths, index.reference_paths_by_text, reference_text, std::string_view(p),
                     [&](const ReferencePath& e) { add_reference(e.second); });
    } else {
      const std::string r = std::move(reference_queue.front());
      reference_queue.pop_front();
      for_each_entry(index.reference_paths, index.reference_paths_by_id, reference_id, std::string_view(r),
                     [&](const ReferencePath& e) { add_path(e.first); });
      // A reference also leads to its backup file, so files reached only through a backup join the
      // result.
      for_each_related(index.backup_file_of_reference, std::string_view(r), add_file);
    }
  }

  LinkedIdentities out;
  out.files.assign(files.begin(), files.end());
  // The sets have no defined order; sorting makes the result the same for the same index and path.
  std::sort(out.files.begin(), out.files.end());
  out.references.assign(references.begin(), references.end());
  std::sort(out.references.begin(), out.references.end());
  return out;
}

// Translates the linked files and references into keys of image records, paste items and path
// references. An id without a row in reference_key_by_id adds nothing.
LinkedRecordKeys linked_record_keys(const LibraryPathIndex& index, const LinkedIdentities& linked) {
  LinkedRecordKeys keys;
  auto add_reference = [&](std::string_view id) {
    for_each_related(index.reference_key_by_id, id, [&](std::int64_t key) { keys.references.push_back(key); });
  };
  for (std::int64_t file : linked.files) {
    for_each_related(index.image_records_by_file, file, [&](std::int64_t key) { keys.images.push_back(key); });
    for_each_related(index.paste_items_by_file, file, [&](std::int64_t key) { keys.paste.push_back(key); });
    for_each_related(index.references_by_backup_file, file, add_reference);
  }
  for (const std::string& id : linked.references) add_reference(id);
  // A key can arrive twice, for example when a reference is listed by id and also found through
  // its backup file. Sorting first matters, because unique removes only neighbouring duplicates.
  for (auto* k : {&keys.images, &keys.paste, &keys.references}) {
    std::sort(k->begin(), k->end());
    k->erase(std::unique(k->begin(), k->end()), k->end());
  }
  return keys;
}

}  // namespace tova::automation
