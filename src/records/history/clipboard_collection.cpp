/*
 * Answers whether some content is already stored as a record and whether saved records still hold
 * their files, working from database rows and checks of the files on disk. The finders first pick
 * candidate rows in SQL, newest first within a rank, then accept the first one whose file passes
 * its check, so a row alone is not proof. Promotion and source-application linking run on a
 * connection the caller passes in and leave the transaction to it. Replaceable hooks and a bounded
 * in-memory queue are process-wide state: the hooks sit behind mutexes here, the queue relies on a
 * lock its callers hold.
 */
#include "records/history/clipboard_collection.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/events.h"
#include "core/text_util.h"
#include "records/path_references/file_identity.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// Held just long enough to swap or copy the function object, not while the lookup runs, so slow
// database and file work does not block a thread installing a new lookup.
std::mutex g_lookup_mutex;
PixelHashRecordLookup g_pixel_lookup;  // guarded by g_lookup_mutex

// Guarded by content_save_lock(), which every caller holds.
std::deque<PendingRecordingInput>& pending_inputs() {
  // Built on first call and shared by all storages in the process, which is why entries carry a
  // key.
  static std::deque<PendingRecordingInput> inputs;
  return inputs;
}

}  // namespace

std::string database_path_text(const Storage& storage) {
  const auto& path = storage.database_path();
  if (!path) return {};
  return lossy_utf8(path->native());
}

// Entries are matched by comparing this text, so pushing, finding and dropping must all derive the
// key here for the same storage. Stores without a folder all share the empty key.
std::string pending_input_key(const Storage& storage) {
  const auto dir = storage.data_directory();
  if (!dir) return {};
  return lossy_utf8(dir->native());
}

json::Value new_record_privacy_flags(const json::Value& unknown_json) {
  // Works on a copy, so the caller's flags stay as they were. A value that is not an object is
  // returned unchanged.
  json::Value copy = unknown_json;
  if (copy.is_object()) copy.as_object().erase("privacyManagement");
  return copy;
}

// Runs up to two single-row queries on one held connection, and an image record wins over a paste
// item even if the paste item is newer. `path` is passed into the match as given: nothing here
// compares it with the asset row or the disk.
Result<std::optional<RecordFileMatch>, StorageError> find_record_by_asset_file(Storage& storage,
                                                                               std::int64_t asset_file_pk,
                                                                               const std::string& path, bool ocr_only) {
  using Out = std::optional<RecordFileMatch>;
  TOVA_TRY(auto conn, lock_read_connection(storage));
  // Shared by both queries, which select just the id as column 0.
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

// Works in two phases: rows and their paths are collected under the read connection, then files
// are hashed without it. No data folder means no managed file can be located, so the answer is
// "none" and not an error.
Result<std::optional<ImageFileHit>, StorageError> find_records_by_image_content(
    Storage& storage, const std::string& sha256_hex, const std::optional<std::string>& pixel_hash, bool ocr_only) {
  using Out = std::optional<ImageFileHit>;
  const auto data_dir = storage.data_directory();
  if (!data_dir) return Out{};
  struct Candidate {
    std::int64_t pk;
    std::string sha256;
  };
  std::vector<Candidate> candidates;
  {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    // The comparison in ORDER BY yields 1 for a digest match and 0 for a match by pixel hash
    // alone, so with DESC a digest match on file 4 comes before a pixel match on file 9. The `?2
    // IS NOT NULL` guard switches the pixel branch off when no hash is given.
    TOVA_TRY(auto stmt,
             conn->prepare("SELECT f.asset_file_pk, f.sha256 FROM asset_files f "
                           "JOIN assets a ON a.asset_pk = f.asset_pk "
                           "WHERE (a.content_sha256 = ?1 OR (?2 IS NOT NULL AND "
                           "json_extract(a.unknown_json, '$.collectionPixelHashV1') = ?2)) "
                           "AND f.is_present = 1 AND f.managed_path IS NOT NULL AND f.sha256 IS NOT NULL "
                           // An entry still pending and unmoved is stale for a file a live record uses (the
                           // collector checks use before it moves anything, the next pass drops it): one
                           // queued while the record that now uses the file was being saved.
                           "AND NOT EXISTS (SELECT 1 FROM asset_gc_queue q WHERE q.asset_file_pk = f.asset_file_pk "
                           "AND (q.state <> 'pending' OR q.quarantine_path IS NOT NULL)) "
                           "AND (EXISTS (SELECT 1 FROM ocr_records r WHERE r.image_asset_file_pk = f.asset_file_pk "
                           "AND r.deleted_at_ms IS NULL) OR (?3 = 0 AND EXISTS (SELECT 1 FROM paste_items p "
                           "WHERE p.asset_file_pk = f.asset_file_pk AND p.kind = 'image'))) "
                           "ORDER BY (a.content_sha256 = ?1) DESC, f.asset_file_pk DESC"));
    // ?3 is 1 for `ocr_only`, which makes the `?3 = 0` branch false and leaves paste items out. An
    // absent pixel hash must be bound as NULL, since the query tests for exactly that.
    TOVA_CHECK(stmt.bind_all({db::SqlValue(sha256_hex), pixel_hash ? db::SqlValue(*pixel_hash) : db::SqlValue(nullptr),
                              db::SqlValue(std::int64_t{ocr_only ? 1 : 0})}));
    // The result set is read to its end before the path lookups below use the same connection.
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
      // A file without a usable path is skipped and the search goes on, while an error from the
      // path lookup ends the whole call.
      if (path) candidates.push_back(Candidate{pk, std::move(sha)});
    }
  }
  // Files are read after the connection is given back; each must still hold its recorded size and
  // digest.
  for (const auto& c : candidates) {
    // Checks against the file's own recorded digest, not the searched one: a hit by pixel hash may
    // have different bytes, so its SHA-256 need not equal `sha256_hex`. A failed check moves on to
    // the next candidate.
    TOVA_TRY(auto verified, verify_asset_file_content(storage, c.pk, c.sha256));
    if (verified) return Out{ImageFileHit{c.pk, std::move(*verified)}};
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
  // Copied out under the lock and called after it is released, so a replacement installed
  // meanwhile does not disturb a call in progress.
  PixelHashRecordLookup lookup;
  {
    std::lock_guard lock(g_lookup_mutex);
    lookup = g_pixel_lookup;
  }
  // An installed lookup takes over completely: its result is returned even when it finds nothing,
  // with no fallback to the digest search below. It therefore has to cover the digest match
  // itself.
  if (lookup) return lookup(storage, bytes, ocr_only);
  const std::string digest =
      sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return find_records_by_image_content(storage, digest, std::nullopt, ocr_only);
}

namespace {

// One row of held_file_sql. The last two fields are filled for path references alone; the other
// queries select NULL in their place. A field without a value means "not recorded", and the checks
// below treat that differently from a mismatch.
struct HeldFileRow {
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
  std::optional<std::int64_t> is_present;  // none: no asset (a path reference without backup)
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::string> sha256;
  std::optional<std::string> original_path;
  std::optional<std::string> backup_path;
};

// Reads by position, so the indexes must follow the order of kAssetColumns (0 to 5) and then the
// two path columns (6 and 7). Reordering one side without the other would mix up fields.
Result<HeldFileRow, StorageError> map_held_file_row(const db::Statement& s) {
  HeldFileRow r;
  TOVA_TRY(r.managed_path, s.get_opt_text(0));
  TOVA_TRY(r.external_path, s.get_opt_text(1));
  TOVA_TRY(r.is_present, s.get_opt_i64(2));
  TOVA_TRY(r.byte_size, s.get_opt_i64(3));
  TOVA_TRY(r.modified_at_ms, s.get_opt_i64(4));
  TOVA_TRY(r.sha256, s.get_opt_text(5));
  TOVA_TRY(r.original_path, s.get_opt_text(6));
  TOVA_TRY(r.backup_path, s.get_opt_text(7));
  return r;
}

// Finer than RecordKind, because a paste may have to be of a given kind or may be either. The
// value selects the query, and PathRef also selects the separate matching rules in
// resolve_held_files.
enum class HeldKind { Ocr, TextPaste, ImagePaste, AnyPaste, PathRef };

constexpr const char* kAssetColumns =
    "SELECT f.managed_path, f.external_path, f.is_present, f.byte_size, f.modified_at_ms, f.sha256";

// Builds a query for one record id with the same eight columns whatever the kind, so one mapper
// serves all. The inner joins drop a record without an asset file, which the caller sees as "no
// row". Path references use a LEFT JOIN, because one without a backup asset can still match by its
// original path.
std::string held_file_sql(HeldKind kind) {
  const std::string cols = kAssetColumns;
  switch (kind) {
    case HeldKind::Ocr:
      return cols + ", NULL, NULL FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
                    "WHERE r.id = ?1 AND r.deleted_at_ms IS NULL";
    case HeldKind::TextPaste:
      return cols + ", NULL, NULL FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk "
                    "WHERE p.id = ?1 AND p.kind = 'text'";
    case HeldKind::ImagePaste:
      return cols + ", NULL, NULL FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk "
                    "WHERE p.id = ?1 AND p.kind = 'image'";
    case HeldKind::AnyPaste:
      return cols + ", NULL, NULL FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk "
                    "WHERE p.id = ?1 AND p.kind IN ('text', 'image')";
    case HeldKind::PathRef:
      return cols + ", p.original_path, p.backup_path FROM path_references p "
                    "LEFT JOIN asset_files f ON f.asset_file_pk = p.backup_asset_file_pk WHERE p.id = ?1";
  }
  return {};
}

// The asset's file on disk, when it is present and names the given path; none otherwise.
Result<std::optional<fs::path>, StorageError> held_asset_file(const Storage& storage, const HeldFileRow& row,
                                                              const fs::path& given) {
  using Out = std::optional<fs::path>;
  // An absent flag (no joined asset) and any value other than 1 both count as no file.
  if (!row.is_present || *row.is_present != 1) return Out{};
  fs::path file;
  // The managed path takes precedence over the external one. A missing data folder or a path that
  // fails the check is returned as an error here, not as "no match".
  if (row.managed_path) {
    TOVA_TRY(auto data_dir, require_data_dir(storage));
    TOVA_TRY(file, check_safe_managed_path(data_dir, *row.managed_path));
  } else if (row.external_path) {
    file = *row.external_path;
  } else {
    return Out{};
  }
  // Compares the files themselves, not the path text, and gives back the recorded path, which the
  // content check then reads.
  if (!same_existing_file(file, given)) return Out{};
  return Out{std::move(file)};
}

// The content rule for a record's own file: size as recorded, then the recorded modification time
// of a managed file as a shortcut, else the recorded SHA-256. A managed file without a recorded
// time is hashed too: an unknown time proves nothing about its content.
bool held_file_unchanged(const HeldFileRow& row, const fs::path& file) {
  // Goes from cheap to costly: a file recorded at 100 bytes and now 120 is rejected without being
  // read, one with equal size and time is accepted without being read, and just the remaining
  // cases are hashed.
  auto meta = assets_fs::stat_path(file);
  if (!meta) return false;
  // A size that was never recorded skips this test and leaves the decision to the time or the
  // digest.
  if (row.byte_size && *row.byte_size != static_cast<std::int64_t>(meta->st_size)) return false;
  // A row with an external path does not get the shortcut, so its content is always hashed. A
  // differing time is not a rejection either: a managed file that was merely touched still passes
  // if its digest matches.
  if (!row.external_path && row.modified_at_ms) {
    const auto mtime = assets_fs::mtime_ms(*meta);
    if (mtime && *mtime == *row.modified_at_ms) return true;
  }
  // Past this point the digest is the sole evidence, so a row without one cannot be confirmed.
  if (!row.sha256) return false;
  auto read = read_asset_file_checked(file);
  if (!read) return false;
  return read->sha256.size() == row.sha256->size() && equal_ignore_ascii_case(read->sha256, *row.sha256);
}

// All or nothing: the first record that is gone, or whose file does not match, makes the whole
// answer false. `ids[i]` is checked against `paths[i]`, so the two lists must stay in step.
Result<bool, StorageError> resolve_held_files(Storage& storage, HeldKind kind, const std::vector<std::string>& ids,
                                              const std::vector<std::string>& paths) {
  // An empty list counts as not held, so a match without records is not mistaken for a confirmed
  // one.
  if (ids.empty() || ids.size() != paths.size()) return false;
  TOVA_TRY(auto conn, lock_read_connection(storage));
  const std::string sql = held_file_sql(kind);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TOVA_TRY(auto row, conn->query_optional<HeldFileRow>(sql, {db::SqlValue(ids[i])}, map_held_file_row));
    if (!row) return false;
    const fs::path given(paths[i]);
    // A path reference holds if the given file is its original, its legacy backup or its backup
    // asset, tried in that order. Just the identity of the file is compared; size and digest play
    // no part for this kind.
    if (kind == HeldKind::PathRef) {
      if (row->original_path && same_existing_file(*row->original_path, given)) continue;
      if (row->backup_path) {
        // A relative legacy location counts only while it stays inside the data folder.
        std::optional<fs::path> legacy = fs::path(*row->backup_path);
        // An absolute legacy path is compared as it stands. A relative one that fails the check,
        // or has no data folder to be joined to, leaves `legacy` empty, so the backup asset is
        // tried next instead of an error being returned.
        if (legacy->is_relative()) {
          const auto data_dir = storage.data_directory();
          legacy.reset();
          if (data_dir)
            if (auto joined = check_safe_managed_path(*data_dir, *row->backup_path)) legacy = std::move(*joined);
        }
        if (legacy && same_existing_file(*legacy, given)) continue;
      }
      TOVA_TRY(auto backup, held_asset_file(storage, *row, given));
      if (!backup) return false;
      continue;
    }
    TOVA_TRY(auto file, held_asset_file(storage, *row, given));
    // The identity check must come first: held_file_unchanged reads the path that check produced.
    if (!file || !held_file_unchanged(*row, *file)) return false;
  }
  return true;
}

}  // namespace

// Text and image pastes leave the switch and share the final return, so converting loses the
// difference between them.
RecordKind collected_record_kind_to_record_kind(CollectedRecordKind kind) {
  switch (kind) {
    case CollectedRecordKind::OcrImage:
      return RecordKind::Ocr;
    case CollectedRecordKind::PathReference:
      return RecordKind::PathRef;
    case CollectedRecordKind::TextPaste:
    case CollectedRecordKind::ImagePaste:
      break;
  }
  return RecordKind::Paste;
}

CollectedRecords single_record_match(CollectedRecordKind kind, std::string id, std::string path) {
  return CollectedRecords{kind, {std::move(id)}, {std::move(path)}};
}

// Keeps text and image pastes apart, so an id whose stored item is of the other kind finds no row
// and the answer is false.
Result<bool, StorageError> resolve_record_files(Storage& storage, const CollectedRecords& records) {
  HeldKind kind = HeldKind::Ocr;
  switch (records.kind) {
    case CollectedRecordKind::TextPaste:
      kind = HeldKind::TextPaste;
      break;
    case CollectedRecordKind::OcrImage:
      kind = HeldKind::Ocr;
      break;
    case CollectedRecordKind::ImagePaste:
      kind = HeldKind::ImagePaste;
      break;
    case CollectedRecordKind::PathReference:
      kind = HeldKind::PathRef;
      break;
  }
  return resolve_held_files(storage, kind, records.ids, records.paths);
}

Result<bool, StorageError> resolve_record_files(Storage& storage, const RecordFileMatch& match) {
  HeldKind kind = HeldKind::Ocr;
  switch (match.kind) {
    case RecordKind::Ocr:
      kind = HeldKind::Ocr;
      break;
    case RecordKind::Paste:
      // RecordKind has one value for pastes, so the query has to accept text and image items
      // alike.
      kind = HeldKind::AnyPaste;
      break;
    case RecordKind::PathRef:
      kind = HeldKind::PathRef;
      break;
  }
  return resolve_held_files(storage, kind, match.ids, match.paths);
}

// Reads the file once and compares both size and digest with that single read. The digest tested
// is the caller's, not the one in the row, so the caller decides what content counts as a match.
Result<std::optional<std::string>, StorageError> verify_asset_file_content(Storage& storage,
                                                                           std::int64_t asset_file_pk,
                                                                           std::string_view expected_sha256) {
  using Out = std::optional<std::string>;
  TOVA_TRY(auto file, fetch_asset_file(storage, asset_file_pk));
  if (!file || !file->is_present) return Out{};
  TOVA_TRY(auto path, managed_asset_abs_path(storage, *file));
  auto read = read_asset_file_checked(path);
  if (!read) return Out{};
  // Stricter than held_file_unchanged: a row with no recorded size fails here, while there the
  // size test is skipped.
  if (!file->byte_size || *file->byte_size != read->byte_size) return Out{};
  if (read->sha256.size() != expected_sha256.size() || !equal_ignore_ascii_case(read->sha256, expected_sha256))
    return Out{};
  return Out{lossy_utf8(path.native())};
}

// The digest of the text is used twice: to find the asset rows, then to check the file, so a hit
// means both the database text and the bytes on disk equal `text`.
Result<std::optional<CollectedRecords>, StorageError> find_paste_text_by_content(Storage& storage,
                                                                                 std::string_view text) {
  using Out = std::optional<CollectedRecords>;
  const std::string digest = sha256_hex_of(text);
  // Filled in an inner scope so that the read connection is given back before files are read and
  // hashed.
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    // `text_content = ?2` is required on top of the digest, so an item whose stored text differs
    // from its file's content does not match.
    TOVA_TRY(auto stmt, conn->prepare("SELECT p.id, p.asset_file_pk FROM assets a JOIN asset_files f ON f.asset_pk = "
                                      "a.asset_pk JOIN paste_items p ON p.asset_file_pk = f.asset_file_pk WHERE "
                                      "a.content_sha256 = ?1 AND p.kind = 'text' AND p.text_content = ?2 ORDER BY "
                                      "p.modified_at_ms DESC, p.item_pk DESC"));
    TOVA_CHECK(stmt.bind_all({db::SqlValue(digest), db::SqlValue(std::string(text))}));
    while (true) {
      TOVA_TRY(bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(auto id, stmt.get_text(0));
      TOVA_TRY(auto pk, stmt.get_i64(1));
      rows.emplace_back(std::move(id), pk);
    }
  }
  for (auto& [id, pk] : rows) {
    // Rows arrive newest first; if the newest item's file was changed or removed, the next older
    // item is tried.
    TOVA_TRY(auto path, verify_asset_file_content(storage, pk, digest));
    if (path) return Out{single_record_match(CollectedRecordKind::TextPaste, std::move(id), std::move(*path))};
  }
  return Out{};
}

// Narrows by size and time in SQL, then compares canonical paths. `canonical_path` must already be
// canonical, since it is compared as is; a path spelled through a symbolic link would not match.
Result<std::optional<CollectedRecords>, StorageError> find_existing_path_reference(Storage& storage,
                                                                                   const fs::path& canonical_path) {
  using Out = std::optional<CollectedRecords>;
  // Unlike a stored file that cannot be read, a source file that cannot be examined is an error,
  // because there is nothing to compare the rows with.
  auto meta = assets_fs::stat_path(canonical_path);
  if (!meta) return err(io_error_with_path("读取引用文件", canonical_path, meta.error()));
  if (meta->st_size < 0) return err(StorageError::invalid_data("引用文件大小超出 SQLite INTEGER"));
  const auto mtime = assets_fs::mtime_ms(*meta);
  std::vector<std::pair<std::string, std::string>> rows;
  {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    TOVA_TRY(auto stmt, conn->prepare("SELECT id, original_path FROM path_references WHERE byte_size = ?1 AND "
                                      "(json_extract(unknown_json, '$.sourceModifiedAtMs') IS NULL OR "
                                      "json_extract(unknown_json, '$.sourceModifiedAtMs') = ?2) "
                                      "ORDER BY created_at_ms DESC, path_ref_pk DESC"));
    // An unknown time is bound as NULL, and `= NULL` is not true in SQL, so then just the
    // references that recorded no time remain candidates.
    TOVA_CHECK(stmt.bind_all({db::SqlValue(static_cast<std::int64_t>(meta->st_size)),
                              mtime ? db::SqlValue(*mtime) : db::SqlValue(nullptr)}));
    while (true) {
      TOVA_TRY(bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(auto id, stmt.get_text(0));
      TOVA_TRY(auto original, stmt.get_text(1));
      rows.emplace_back(std::move(id), std::move(original));
    }
  }
  for (auto& [id, original] : rows) {
    // The stored path is resolved again now, since it may be spelled differently or lead elsewhere
    // than when it was saved. One that no longer resolves is skipped.
    auto canon = assets_fs::canonical(original);
    if (canon && *canon == canonical_path)
      return Out{single_record_match(CollectedRecordKind::PathReference, std::move(id),
                                     lossy_utf8(canonical_path.native()))};
  }
  return Out{};
}

// Updates record by record. An error on a later id leaves earlier updates in the open transaction,
// so the caller must roll back to undo them. The result can be shorter than `ids`, as records
// without a collection origin are passed over.
Result<std::vector<std::string>, StorageError> promote_collected_record(const db::Connection& conn, RecordKind kind,
                                                                        const std::vector<std::string>& ids) {
  std::vector<std::string> promoted;
  // A table name cannot be a bound parameter, so it is joined into the SQL text. It comes from the
  // record kind; the ids are always bound.
  const std::string table(record_kind_table(kind));
  // Only image records are deleted softly; the other kinds are live while their row exists.
  const bool ocr = kind == RecordKind::Ocr;
  const std::string live = ocr ? " AND deleted_at_ms IS NULL" : "";
  for (const auto& id : ids) {
    TOVA_TRY(auto flags, conn.query_optional<std::string>("SELECT unknown_json FROM " + table + " WHERE id = ?1" + live,
                                                          {db::SqlValue(id)},
                                                          [](const db::Statement& s) { return s.get_text(0); }));
    if (!flags) return err(StorageError::not_found("记录", id));
    auto parsed = json::parse(*flags);
    if (!parsed) return err(StorageError(StorageError::Json{std::nullopt, parsed.error().to_string()}));
    // Skipping here leaves the row untouched, so an image record that was not collected keeps its
    // version and update time.
    if (!clipboard_collection_origin(kind, id, *parsed)) continue;
    // `json('true')` stores a JSON boolean; a plain 'true' would be stored as a string. Both
    // changes are made in one expression, so the row does not pass through a state with neither
    // marker.
    const std::string set = " SET unknown_json = json_set(json_remove(unknown_json, '$.clipboard_collection'), "
                            "'$.clipboard_collection_manual', json('true'))";
    // Image records also carry a version and an update time, which must move with the flags so
    // that the change shows. The tables of the other kinds get just the flag change.
    if (ocr) {
      TOVA_CHECK(conn.execute("UPDATE " + table + set + ", row_version = row_version + 1, updated_at_ms = ?2 WHERE id = ?1",
                              {db::SqlValue(id), db::SqlValue(clock().now_ms())}));
    } else {
      TOVA_CHECK(conn.execute("UPDATE " + table + set + " WHERE id = ?1", {db::SqlValue(id)}));
    }
    promoted.push_back(id);
  }
  return promoted;
}

// Emits at once and knows nothing of transactions, so calling it before the commit would announce
// a promotion that can still be rolled back. Pass the ids returned by promote_collected_record,
// not the ones requested.
void emit_clipboard_collection_promoted(RecordKind kind, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  json::Array list;
  for (const auto& id : ids) list.emplace_back(id);
  json::Object payload;
  payload.set("kind", json::Value(record_kind_name(kind)));
  payload.set("ids", json::Value(std::move(list)));
  events().emit("clipboard-collection-promoted", json::Value(std::move(payload)));
}

namespace {
// Guards both hooks below. They are installed by separate calls, so for a moment one can be set
// without the other.
std::mutex g_attacher_mutex;
SourceApplicationAttacher g_attacher;  // guarded by g_attacher_mutex
SourceAppEvidenceDecoder g_decoder;    // guarded by g_attacher_mutex
}  // namespace

void set_source_app_evidence_decoder(SourceAppEvidenceDecoder decoder) {
  std::lock_guard lock(g_attacher_mutex);
  g_decoder = std::move(decoder);
}

Result<Unit, StorageError> attach_source_application(const db::Connection& conn, RecordKind kind,
                                                     std::string_view record_id,
                                                     const std::optional<SourceAppEvidence>& evidence) {
  if (!evidence) return Unit{};
  SourceAppEvidenceDecoder decoder;
  {
    std::lock_guard lock(g_attacher_mutex);
    decoder = g_decoder;
  }
  // Without a decoder the evidence is ignored and the save goes on; an error from an installed
  // decoder is returned to the caller.
  if (!decoder) return Unit{};
  TOVA_TRY(auto observed, decoder(*evidence));
  // The explicit optional type selects the overload for a decoded application, which does the
  // linking. The lock is already released here, and must be, because that overload takes the same
  // mutex.
  return attach_source_application(conn, kind, record_id, std::optional<ObservedApplication>(std::move(observed)));
}

void set_source_application_attacher(SourceApplicationAttacher attacher) {
  std::lock_guard lock(g_attacher_mutex);
  g_attacher = std::move(attacher);
}

Result<Unit, StorageError> attach_source_application(const db::Connection& conn, RecordKind kind,
                                                     std::string_view record_id,
                                                     const std::optional<ObservedApplication>& observed) {
  if (!observed) return Unit{};
  // Copied under the lock and run outside it, so the attacher may do database work without holding
  // up the setters.
  SourceApplicationAttacher attacher;
  {
    std::lock_guard lock(g_attacher_mutex);
    attacher = g_attacher;
  }
  if (!attacher) return Unit{};
  return attacher(conn, kind, record_id, *observed);
}

// Removing before adding moves a repeated save to the newest place, so it is the last to be pushed
// out. With 128 distinct entries queued, one more drops the one at the front.
void push_pending_recording_input(PendingRecordingInput input) {
  auto& queue = pending_inputs();
  // One entry per (key, change count): a newer save of the same change replaces it at the end.
  std::erase_if(queue, [&](const PendingRecordingInput& q) { return q.key == input.key && q.token == input.token; });
  queue.push_back(std::move(input));
  while (queue.size() > kMaxPendingRecordingInputs) queue.pop_front();
}

// Searches from the newest end and returns a copy, which stays valid after the queue changes. Key
// and token must both match: the same change count under another data folder is a different entry.
std::optional<PendingRecordingInput> find_pending_recording_input(std::string_view key, std::uint64_t token) {
  const auto& queue = pending_inputs();
  for (auto it = queue.rbegin(); it != queue.rend(); ++it)
    if (it->key == key && it->token == token) return *it;
  return std::nullopt;
}

// Does nothing if no entry matches.
void drop_pending_recording_input(std::string_view key, std::uint64_t token) {
  std::erase_if(pending_inputs(), [&](const PendingRecordingInput& q) { return q.key == key && q.token == token; });
}

// Empties the queue for all keys, not just for one storage.
void clear_pending_recording_inputs() { pending_inputs().clear(); }

// The change count becomes the entry's token, so a later lookup needs this same count and the key
// of this same storage.
void queue_shortcut_recording_input(const Storage& storage, std::uint64_t change_count, std::string text,
                                    RecordFileMatch match) {
  // The values follow the field order of PendingRecordingInput (key, text, match, token), which
  // differs from the parameter order here.
  push_pending_recording_input(
      PendingRecordingInput{pending_input_key(storage), std::move(text), std::move(match), change_count});
}

}  // namespace tova
