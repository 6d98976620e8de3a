#include "cleanup/clipboard_candidates.h"

#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "records/tags_pins/system_tag_filters.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

namespace {

using db::SqlValue;

// The per-kind pieces of the candidate statement that record_kind.h does not carry. Every text is
// a fixed text of the program.
struct CandidateFragments {
  std::string_view asset_column;
  std::string_view original_path_column;  // "NULL" where the kind has none
  std::string_view live_condition;        // over r
  std::string_view group_live_condition;  // over g, "" where every row is live
  std::string_view pin_tables[3];
  std::string_view content_columns;
  std::string_view annotation;
};

const CandidateFragments& fragments(RecordKind kind) {
  static const CandidateFragments ocr{
      "image_asset_file_pk",
      "NULL",
      "r.deleted_at_ms IS NULL",
      "g.deleted_at_ms IS NULL",
      {"history_pins", "favorite_pins", "ocr_archive_pins"},
      "r.result, r.ocr_status, r.prompt_name, r.prompt_text, r.engine, r.model, r.row_version, r.sort_key, "
      "r.created_at_ms, r.updated_at_ms",
      "(SELECT json_array(d.document_json, d.rendered_asset_file_pk, d.updated_at_ms) FROM annotation_documents d "
      "WHERE d.source_asset_file_pk = r.image_asset_file_pk)"};
  static const CandidateFragments paste{"asset_file_pk",
                                        "NULL",
                                        "1",
                                        "",
                                        {"paste_pins", "paste_favorite_pins", "paste_archive_pins"},
                                        "r.kind, r.text_content, r.filename, r.byte_size, r.line_count",
                                        "NULL"};
  static const CandidateFragments path_ref{
      "backup_asset_file_pk",
      "r.original_path",
      "1",
      "",
      {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"},
      "r.original_path, r.backup_path, r.filename, r.byte_size",
      "NULL"};
  return for_record_kind(kind, ocr, paste, path_ref);
}

std::string collection_time_sql(RecordKind kind) {
  return fmt::format(
      "CASE WHEN json_type(r.unknown_json, '$.clipboard_collection.collected_at_ms') = 'integer' AND "
      "json_extract(r.unknown_json, '$.clipboard_collection.collected_at_ms') > 0 THEN "
      "json_extract(r.unknown_json, '$.clipboard_collection.collected_at_ms') ELSE r.{} END",
      record_kind_time_column(kind));
}

StorageResult<std::uint64_t> checked_count(std::int64_t value, std::string_view label) {
  if (value < 0) return err(StorageError::integrity(fmt::format("{} 不是有效的非负计数：{}", label, value)));
  return static_cast<std::uint64_t>(value);
}

// The canonical form of a path, or the path unchanged when it cannot be made canonical.
std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

}  // namespace

bool DeleteImmediatelyFlags::for_kind(RecordKind kind) const {
  return for_record_kind(kind, ocr, paste, path_ref);
}

DeleteImmediatelyFlags delete_immediately_flags(const AppSettings& settings) {
  return {settings.delete_ocr_files_immediately, settings.delete_paste_files_immediately,
          settings.delete_path_files_immediately};
}

std::string clipboard_favorite_sql() {
  return "COALESCE(json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND "
         "json_extract(r.unknown_json, '$.favoriteAtMs') > 0, 0)";
}

std::string pinned_condition_sql(RecordKind kind) {
  const auto& f = fragments(kind);
  const std::string_view table = record_kind_table(kind);
  const std::string_view key = record_kind_key_column(kind);
  const std::string group_path = fmt::format("'$.{}.id'", record_kind_group_field(kind));
  std::string sql = "(";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) sql += " OR ";
    sql += fmt::format("EXISTS (SELECT 1 FROM {0} p WHERE p.{1} = r.{1})", f.pin_tables[i], key);
  }
  for (int i = 0; i < 3; ++i) {
    sql += fmt::format(
        " OR EXISTS (SELECT 1 FROM {0} g JOIN {1} p ON p.{2} = g.{2} WHERE {3}json_type(r.unknown_json, {4}) = "
        "'text' AND json_extract(g.unknown_json, {4}) = json_extract(r.unknown_json, {4}))",
        table, f.pin_tables[i], key,
        f.group_live_condition.empty() ? std::string() : std::string(f.group_live_condition) + " AND ", group_path);
  }
  sql += ")";
  return sql;
}

StorageResult<std::vector<CleanupCandidate>> select_clipboard_cleanup_candidates(
    const db::Connection& conn, RecordKind kind, std::optional<std::int64_t> from_timestamp,
    std::optional<std::int64_t> before_timestamp, const std::optional<std::string>& record_id) {
  const auto& f = fragments(kind);
  const std::string_view key = record_kind_key_column(kind);
  const std::string pinned = pinned_condition_sql(kind);
  const std::string time = collection_time_sql(kind);
  const std::string sql = fmt::format(
      "SELECT r.id, {fav}, {pinned}, r.archived_month IS NOT NULL, r.{asset}, {orig}, "
      "json_array(r.{key}, r.id, r.{time_col}, r.{asset}, r.archived_month, r.unknown_json, {content}, {pinned}, "
      "(SELECT group_concat(t.tag_pk, ',' ORDER BY t.tag_pk) FROM {tags} t WHERE t.{key} = r.{key}), {annotation}) "
      "FROM {table} r WHERE {live} AND ({collected}) AND (?1 IS NULL OR {time} >= ?1) "
      "AND (?2 IS NULL OR {time} < ?2) AND (?3 IS NULL OR r.id = ?3){by_id}",
      fmt::arg("fav", clipboard_favorite_sql()), fmt::arg("pinned", pinned), fmt::arg("asset", f.asset_column),
      fmt::arg("orig", f.original_path_column), fmt::arg("key", key),
      fmt::arg("time_col", record_kind_time_column(kind)), fmt::arg("content", f.content_columns),
      fmt::arg("tags", record_kind_tag_table(kind)), fmt::arg("annotation", f.annotation),
      fmt::arg("table", record_kind_table(kind)), fmt::arg("live", f.live_condition),
      fmt::arg("collected", clipboard_collected_sql(kind, "r")), fmt::arg("time", time),
      // The same rows; the plain equality lets a one-record lookup use the id index instead of a
      // scan of the table, which an execution does once per planned record.
      fmt::arg("by_id", record_id ? " AND r.id = ?3" : ""));
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind(1, from_timestamp));
  TOVA_CHECK(stmt.bind(2, before_timestamp));
  TOVA_CHECK(stmt.bind(3, record_id));
  std::vector<CleanupCandidate> out;
  while (true) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    CleanupCandidate c;
    c.kind = kind;
    TOVA_TRY(c.id, stmt.get_text(0));
    TOVA_TRY(const std::int64_t favorite, stmt.get_i64(1));
    TOVA_TRY(const std::int64_t is_pinned, stmt.get_i64(2));
    TOVA_TRY(const std::int64_t archived, stmt.get_i64(3));
    c.is_favorite = favorite != 0;
    c.is_pinned = is_pinned != 0;
    c.is_archived = archived != 0;
    TOVA_TRY(c.asset_file_pk, stmt.get_opt_i64(4));
    TOVA_TRY(c.original_path, stmt.get_opt_text(5));
    TOVA_TRY(const std::string snapshot, stmt.get_text(6));
    c.fingerprint = sha256_hex_of(snapshot);
    out.push_back(std::move(c));
  }
  return out;
}

StorageResult<CleanupFilePlan> plan_clipboard_cleanup_files(const db::Connection& conn,
                                                            const std::filesystem::path& data_dir,
                                                            const std::vector<CleanupCandidate>& candidates,
                                                            const DeleteImmediatelyFlags& flags) {
  std::set<std::filesystem::path> original_paths;
  std::map<std::int64_t, std::int64_t> candidate_refs;
  std::map<std::int64_t, std::int64_t> annotation_refs;
  std::map<std::int64_t, bool> immediate;
  std::set<std::int64_t> ocr_images;
  CleanupFilePlan plan;

  for (const auto& c : candidates)
    if (c.original_path) original_paths.insert(canonical_or_same(*c.original_path));

  // A file shared by several kinds goes at once only when every kind involved allows it.
  auto and_immediate = [&immediate](std::int64_t file, bool value) {
    auto [it, inserted] = immediate.try_emplace(file, true);
    it->second = it->second && value;
  };
  for (const auto& c : candidates) {
    if (!c.asset_file_pk) continue;
    const std::int64_t file = *c.asset_file_pk;
    ++candidate_refs[file];
    and_immediate(file, flags.for_kind(c.kind));
    if (c.kind == RecordKind::Ocr) ocr_images.insert(file);
  }

  for (const std::int64_t source : ocr_images) {
    TOVA_TRY(const std::int64_t record_refs, count_record_asset_references(conn, source));
    // A record outside the candidates still shows the image: its annotation document stays.
    if (record_refs > candidate_refs[source]) continue;
    TOVA_TRY(auto rendered, conn.query_optional<std::int64_t>(
                                "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1",
                                {SqlValue(source)}, [](const db::Statement& s) { return s.get_i64(0); }));
    if (!rendered) continue;
    plan.annotated_sources.insert(source);
    ++annotation_refs[source];
    ++annotation_refs[*rendered];
    const bool source_immediate = immediate.count(source) ? immediate[source] : true;
    and_immediate(*rendered, source_immediate);
  }

  struct FileRow {
    std::optional<std::string> managed_path;
    bool retained = false;
  };
  for (const auto& [file, file_immediate] : immediate) {
    TOVA_TRY(auto row, conn.query_optional<FileRow>(
                           "SELECT managed_path, retained_at_ms IS NOT NULL FROM asset_files WHERE asset_file_pk = ?1",
                           {SqlValue(file)}, [](const db::Statement& s) -> StorageResult<FileRow> {
                             FileRow r;
                             TOVA_TRY(r.managed_path, s.get_opt_text(0));
                             TOVA_TRY(const std::int64_t retained, s.get_i64(1));
                             r.retained = retained != 0;
                             return r;
                           }));
    if (!row) return err(StorageError(SqliteError::no_rows()));
    if (!row->managed_path) continue;
    plan.managed_files.insert(file);
    // The managed file that a path reference being removed points to is never released.
    const bool is_protected = original_paths.count(canonical_or_same(data_dir / *row->managed_path)) != 0;
    const bool keep = is_protected || !file_immediate;
    if (keep) plan.keep_files.insert(file);
    TOVA_TRY(const std::int64_t references, count_asset_file_references(conn, file));
    const auto refs_of = [](const std::map<std::int64_t, std::int64_t>& m, std::int64_t k) {
      auto it = m.find(k);
      return it == m.end() ? std::int64_t{0} : it->second;
    };
    if (!keep && !row->retained && references == refs_of(candidate_refs, file) + refs_of(annotation_refs, file))
      plan.delete_files.insert(file);
  }
  return plan;
}

StorageResult<std::string> read_asset_file_snapshot(const db::Connection& conn, std::int64_t asset_file_pk) {
  return conn.query_text(
      "SELECT json_array(managed_path, external_path, sha256, byte_size, is_present, retained_at_ms) FROM asset_files "
      "WHERE asset_file_pk = ?1",
      {SqlValue(asset_file_pk)});
}

StorageResult<std::filesystem::path> resolve_clipboard_cleanup_database_path(const Storage& storage) {
  const auto& path = storage.database_path();
  // An empty path names no file either: a store opened without one.
  if (!path || path->empty()) return err(coded_storage_error(kClipboardCleanupStorageChanged));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*path, ec);
  if (ec) return err(io_error_with_path("核对剪贴板清理数据目录", *path, ec));
  return canonical;
}

StorageResult<std::filesystem::path> clipboard_cleanup_data_directory(const std::filesystem::path& database_path) {
  if (!database_path.has_filename() || !database_path.has_parent_path() ||
      database_path.parent_path() == database_path)
    return err(coded_storage_error(kClipboardCleanupStorageChanged));
  return database_path.parent_path();
}

StorageResult<ClipboardCollectedCounts> count_clipboard_collected_records(const db::Connection& conn,
                                                                           RecordKind kind) {
  const auto& f = fragments(kind);
  const std::string sql = fmt::format(
      "SELECT count(*), COALESCE(sum({}), 0), COALESCE(sum({}), 0), COALESCE(sum(r.archived_month IS NOT NULL), 0) "
      "FROM {} r WHERE {} AND ({})",
      clipboard_favorite_sql(), pinned_condition_sql(kind), record_kind_table(kind), f.live_condition,
      clipboard_collected_sql(kind, "r"));
  struct Raw {
    std::int64_t v[4];
  };
  TOVA_TRY(auto raw, conn.query_optional<Raw>(sql, {}, [](const db::Statement& s) -> StorageResult<Raw> {
             Raw r{};
             for (int i = 0; i < 4; ++i) {
               TOVA_TRY(r.v[i], s.get_i64(i));
             }
             return r;
           }));
  if (!raw) return err(StorageError(SqliteError::no_rows()));
  const std::string_view name = record_kind_name(kind);
  ClipboardCollectedCounts counts;
  TOVA_TRY(counts.total, checked_count(raw->v[0], fmt::format("clipboard cleanup {} total", name)));
  TOVA_TRY(counts.favorites, checked_count(raw->v[1], fmt::format("clipboard cleanup {} favorites", name)));
  TOVA_TRY(counts.pinned, checked_count(raw->v[2], fmt::format("clipboard cleanup {} pinned", name)));
  TOVA_TRY(counts.archived, checked_count(raw->v[3], fmt::format("clipboard cleanup {} archived", name)));
  return counts;
}

}  // namespace tova
