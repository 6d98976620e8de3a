#include "records/history/clipboard_collection.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/events.h"
#include "core/fs_util.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

std::mutex g_lookup_mutex;
PixelHashRecordLookup g_pixel_lookup;  // guarded by g_lookup_mutex

// Guarded by content_save_lock(), which every caller holds.
std::deque<PendingRecordingInput>& pending_inputs() {
  static std::deque<PendingRecordingInput> inputs;
  return inputs;
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string database_path_text(const Storage& storage) {
  const auto& path = storage.database_path();
  if (!path) return {};
  return lossy_utf8(path->native());
}

json::Value new_record_privacy_flags(const json::Value& unknown_json) {
  json::Value copy = unknown_json;
  if (copy.is_object()) copy.as_object().erase("privacyManagement");
  return copy;
}

Result<std::optional<RecordFileMatch>, StorageError> find_record_by_asset_file(Storage& storage,
                                                                               std::int64_t asset_file_pk,
                                                                               const std::string& path, bool ocr_only) {
  using Out = std::optional<RecordFileMatch>;
  TOVA_TRY(auto conn, lock_read_connection(storage));
  const auto read_id = [](const db::Statement& s) { return s.get_text(0); };
  TOVA_TRY(auto id, conn->query_optional<std::string>(
                        "SELECT id FROM ocr_records WHERE image_asset_file_pk = ?1 AND deleted_at_ms IS NULL "
                        "ORDER BY timestamp_ms DESC, record_pk DESC LIMIT 1",
                        {db::SqlValue(asset_file_pk)}, read_id));
  if (id) return Out{RecordFileMatch{RecordKind::Ocr, {std::move(*id)}, {path}}};
  if (ocr_only) return Out{};
  TOVA_TRY(auto item,
           conn->query_optional<std::string>("SELECT id FROM paste_items WHERE asset_file_pk = ?1 AND kind = 'image' "
                                             "ORDER BY modified_at_ms DESC, item_pk DESC LIMIT 1",
                                             {db::SqlValue(asset_file_pk)}, read_id));
  if (item) return Out{RecordFileMatch{RecordKind::Paste, {std::move(*item)}, {path}}};
  return Out{};
}

Result<std::optional<ImageFileHit>, StorageError> find_records_by_image_content(
    Storage& storage, const std::string& sha256_hex, const std::optional<std::string>& pixel_hash, bool ocr_only) {
  using Out = std::optional<ImageFileHit>;
  const auto data_dir = storage.data_directory();
  if (!data_dir) return Out{};
  struct Candidate {
    std::int64_t pk;
    std::string sha256;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    TOVA_TRY(auto stmt,
             conn->prepare("SELECT f.asset_file_pk, f.sha256 FROM asset_files f "
                           "JOIN assets a ON a.asset_pk = f.asset_pk "
                           "WHERE (a.content_sha256 = ?1 OR (?2 IS NOT NULL AND "
                           "json_extract(a.unknown_json, '$.collectionPixelHashV1') = ?2)) "
                           "AND f.is_present = 1 AND f.managed_path IS NOT NULL AND f.sha256 IS NOT NULL "
                           "AND NOT EXISTS (SELECT 1 FROM asset_gc_queue q WHERE q.asset_file_pk = f.asset_file_pk) "
                           "AND (EXISTS (SELECT 1 FROM ocr_records r WHERE r.image_asset_file_pk = f.asset_file_pk "
                           "AND r.deleted_at_ms IS NULL) OR (?3 = 0 AND EXISTS (SELECT 1 FROM paste_items p "
                           "WHERE p.asset_file_pk = f.asset_file_pk AND p.kind = 'image'))) "
                           "ORDER BY (a.content_sha256 = ?1) DESC, f.asset_file_pk DESC"));
    TOVA_CHECK(stmt.bind_all({db::SqlValue(sha256_hex), pixel_hash ? db::SqlValue(*pixel_hash) : db::SqlValue(nullptr),
                              db::SqlValue(std::int64_t{ocr_only ? 1 : 0})}));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    while (true) {
      TOVA_TRY(bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(auto pk, stmt.get_i64(0));
      TOVA_TRY(auto sha, stmt.get_text(1));
      rows.emplace_back(pk, std::move(sha));
    }
    for (auto& [pk, sha] : rows) {
      // The managed path checked against the data folder (never absolute, never climbing out).
      TOVA_TRY(auto path, asset_file_paths(*conn, *data_dir, pk));
      if (path) candidates.push_back(Candidate{pk, std::move(sha), std::move(*path)});
    }
  }
  // Files are read after the connection is given back.
  for (const auto& c : candidates) {
    const auto bytes = read_whole_file(c.path);
    if (!bytes) continue;
    if (assets_fs::sha256_hex_of(*bytes) == c.sha256) return Out{ImageFileHit{c.pk, lossy_utf8(c.path.native())}};
  }
  return Out{};
}

void set_pixel_hash_record_lookup(PixelHashRecordLookup lookup) {
  std::lock_guard lock(g_lookup_mutex);
  g_pixel_lookup = std::move(lookup);
}

Result<std::optional<ImageFileHit>, StorageError> find_record_by_image_bytes(Storage& storage,
                                                                             std::span<const std::uint8_t> bytes,
                                                                             bool ocr_only) {
  PixelHashRecordLookup lookup;
  {
    std::lock_guard lock(g_lookup_mutex);
    lookup = g_pixel_lookup;
  }
  if (lookup) return lookup(storage, bytes, ocr_only);
  const std::string digest =
      assets_fs::sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return find_records_by_image_content(storage, digest, std::nullopt, ocr_only);
}

Result<bool, StorageError> resolve_record_files(Storage& storage, const RecordFileMatch& match) {
  if (match.ids.empty() || match.ids.size() != match.paths.size()) return false;
  // Only image records carry a file that a capture can be matched by.
  if (match.kind != RecordKind::Ocr) return false;
  const auto data_dir = storage.data_directory();
  struct FileRow {
    std::optional<std::string> managed_path;
    std::optional<std::string> external_path;
    bool is_present = false;
    std::optional<std::int64_t> byte_size;
    std::optional<std::int64_t> modified_at_ms;
  };
  for (std::size_t i = 0; i < match.ids.size(); ++i) {
    std::optional<FileRow> row;
    {
      TOVA_TRY(auto conn, lock_read_connection(storage));
      TOVA_TRY(row, conn->query_optional<FileRow>(
                        "SELECT f.managed_path, f.external_path, f.is_present, f.byte_size, f.modified_at_ms "
                        "FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
                        "WHERE r.id = ?1 AND r.deleted_at_ms IS NULL",
                        {db::SqlValue(match.ids[i])}, [](const db::Statement& s) -> Result<FileRow, StorageError> {
                          FileRow r;
                          TOVA_TRY(r.managed_path, s.get_opt_text(0));
                          TOVA_TRY(r.external_path, s.get_opt_text(1));
                          TOVA_TRY(auto present, s.get_i64(2));
                          r.is_present = present == 1;
                          TOVA_TRY(r.byte_size, s.get_opt_i64(3));
                          TOVA_TRY(r.modified_at_ms, s.get_opt_i64(4));
                          return r;
                        }));
    }
    if (!row || !row->is_present) return false;
    fs::path held;
    if (row->managed_path) {
      if (!data_dir) return false;
      held = *data_dir / *row->managed_path;
    } else if (row->external_path) {
      held = *row->external_path;
    }
    if (held.lexically_normal() != fs::path(match.paths[i]).lexically_normal()) return false;
    auto meta = assets_fs::stat_path(held);
    if (!meta || !S_ISREG(meta->st_mode)) return false;
    if (row->byte_size && *row->byte_size != static_cast<std::int64_t>(meta->st_size)) return false;
    if (row->modified_at_ms && assets_fs::mtime_ms(*meta) != row->modified_at_ms) return false;
  }
  return true;
}

Result<std::vector<std::string>, StorageError> promote_collected_record(const db::Connection& conn, RecordKind kind,
                                                                        const std::vector<std::string>& ids) {
  std::vector<std::string> promoted;
  const std::string table(record_kind_table(kind));
  // Only image records are deleted softly; the other kinds are live while their row exists.
  const std::string live = kind == RecordKind::Ocr ? " AND deleted_at_ms IS NULL" : "";
  for (const auto& id : ids) {
    TOVA_TRY(auto flags, conn.query_optional<std::string>("SELECT unknown_json FROM " + table + " WHERE id = ?1" + live,
                                                          {db::SqlValue(id)},
                                                          [](const db::Statement& s) { return s.get_text(0); }));
    if (!flags) continue;
    auto parsed = json::parse(*flags);
    if (!parsed) return err(StorageError::invalid_data(fmt::format("记录 {} 的 unknown_json 无效", id)));
    if (!clipboard_collection_origin(kind, id, *parsed)) continue;
    TOVA_CHECK(conn.execute("UPDATE " + table +
                                " SET unknown_json = json_set(json_remove(unknown_json, '$.clipboard_collection'), "
                                "'$.clipboard_collection_manual', json('true')) WHERE id = ?1",
                            {db::SqlValue(id)}));
    promoted.push_back(id);
  }
  return promoted;
}

void emit_clipboard_collection_promoted(RecordKind kind, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  json::Array list;
  for (const auto& id : ids) list.emplace_back(id);
  json::Object payload;
  payload.set("kind", json::Value(record_kind_text(kind)));
  payload.set("ids", json::Value(std::move(list)));
  events().emit("clipboard-collection-promoted", json::Value(std::move(payload)));
}

Result<Unit, StorageError> attach_source_application(const db::Connection& conn, RecordKind /*kind*/,
                                                     std::string_view record_id,
                                                     const std::optional<SourceAppEvidence>& evidence) {
  if (!evidence) return Unit{};
  const AssetHooks hooks = asset_hooks();
  if (!hooks.link_source_app) return Unit{};
  return hooks.link_source_app(conn, record_id, *evidence);
}

void push_pending_recording_input(PendingRecordingInput input) {
  auto& queue = pending_inputs();
  std::erase_if(queue,
                [&](const PendingRecordingInput& q) { return q.key == input.key && q.match.kind == input.match.kind; });
  while (queue.size() >= kMaxPendingRecordingInputs) queue.pop_front();
  queue.push_back(std::move(input));
}

std::optional<PendingRecordingInput> find_pending_recording_input(std::string_view key, std::uint64_t token) {
  const auto& queue = pending_inputs();
  for (auto it = queue.rbegin(); it != queue.rend(); ++it)
    if (it->key == key && it->token == token) return *it;
  return std::nullopt;
}

void clear_pending_recording_inputs() { pending_inputs().clear(); }

void queue_shortcut_recording_input(const Storage& storage, std::uint64_t change_count, std::string text,
                                    RecordFileMatch match) {
  push_pending_recording_input(
      PendingRecordingInput{database_path_text(storage), std::move(text), std::move(match), change_count});
}

}  // namespace tova
