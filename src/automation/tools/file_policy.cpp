/*
 * Decides whether an AI client may use a local path, and gives back the canonical path the tools
 * then work on. A requested text is made canonical, judged by where it lies and, if it is a file,
 * by the library records that use it. Those records come from one of two searches inside a read
 * transaction: a small statement over keys found through the in-memory path index, or a recursive
 * statement when the index's stamp no longer matches the database. Both return the same kind of
 * rows, so the decision does not depend on which one ran.
 */
#include "automation/tools/file_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "automation/config/model.h"
#include "automation/tools/path_index.h"
#include "automation/visibility/record_filter.h"
#include "commands/shell_utils.h"
#include "core/text_util.h"
#include "core/json.h"
#include "core/user_folders.h"
#include "storage/assets.h"
#include "storage/config_dir.h"
#include "storage/db.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova::automation {

namespace fs = std::filesystem;

namespace {

// `inner` is `outer` or lies below it, compared by components (/a/b holds /a/b/c, not /a/bc).
bool policy_path_within(const fs::path& inner, const fs::path& outer) {
  return relative_path_within(outer, inner).has_value();
}

// An empty list gives false, so with restricted access and no folder that resolves, every path
// outside the asset tree is refused.
bool policy_within_any(const fs::path& candidate, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders)
    if (policy_path_within(candidate, folder)) return true;
  return false;
}

// An XDG base folder: the variable when it holds an absolute path, else `fallback` under home.

std::vector<fs::path> policy_allowed_folders(const Config& settings) {
  std::vector<fs::path> out;
  // A folder that does not resolve is dropped, which narrows access. The rest must be canonical
  // because candidates are: an allowed /home/u/docs that links to /data/docs has to be held as
  // /data/docs to match anything.
  for (const std::string& folder : settings.allowed_folders)
    if (auto canonical = canonical_path(fs::path(folder))) out.push_back(std::move(*canonical));
  return out;
}

// Used for directories of the asset tree, which are not looked up in the records; one grant of the
// three is enough there.
bool policy_any_workspace_granted(const Permissions& grants) {
  return grants.images || grants.paste || grants.references;
}

// Record kinds the decision's rows report, with their tables and the column of the file they use.
struct PolicyRecordTable {
  RecordKind kind;
  std::string_view kind_text;
  std::string_view table;
  // Matched by the Linked search, which already holds the records' own keys.
  std::string_view key_column;
  // Matched by the Statement search, which ends with a set of linked files.
  std::string_view file_column;
};
// The order matters: policy_append_selection leaves out UNION ALL for the first entry only. The
// kind texts are also spelled out in policy_linked_search and authorize_ai_file_path, so a changed
// text has to change there too.
constexpr PolicyRecordTable kPolicyRecordTables[] = {
    {RecordKind::Ocr, "ocr", "ocr_records", "record_pk", "image_asset_file_pk"},
    {RecordKind::Paste, "paste", "paste_items", "item_pk", "asset_file_pk"},
    {RecordKind::PathRef, "path_ref", "path_references", "path_ref_pk", "backup_asset_file_pk"},
};

// The whole link search as one statement: the index unpacked from its JSON texts, the linked set
// grown over the tables until it stops, then each record table's rows on a linked file (or, for
// references, a linked id) with the filter's verdict.
constexpr std::string_view kLinkedStatementHead = R"SQL(WITH RECURSIVE
asset_paths(path, file_pk) AS MATERIALIZED (
  SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?3)
),
reference_paths(path, reference_id) AS MATERIALIZED (
  SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?4)
),
linked(kind, identity) AS (
  SELECT 'path', ?5
  UNION SELECT 'file', asset_file_pk FROM asset_files WHERE managed_path = ?1 OR external_path = ?2
  UNION SELECT 'file', o.asset_file_pk FROM linked l
    JOIN asset_files f ON f.asset_file_pk = l.identity JOIN asset_files o ON o.asset_pk = f.asset_pk
    WHERE l.kind = 'file'
  UNION SELECT 'file', a.rendered_asset_file_pk FROM linked l
    JOIN annotation_documents a ON a.source_asset_file_pk = l.identity
    WHERE l.kind = 'file' AND a.rendered_asset_file_pk IS NOT NULL
  UNION SELECT 'file', a.source_asset_file_pk FROM linked l
    JOIN annotation_documents a ON a.rendered_asset_file_pk = l.identity WHERE l.kind = 'file'
  UNION SELECT 'file', p.file_pk FROM linked l JOIN asset_paths p ON p.path = l.identity WHERE l.kind = 'path'
  UNION SELECT 'path', p.path FROM linked l JOIN asset_paths p ON p.file_pk = l.identity WHERE l.kind = 'file'
  UNION SELECT 'reference', p.reference_id FROM linked l
    JOIN reference_paths p ON p.path = l.identity WHERE l.kind = 'path'
  UNION SELECT 'path', p.path FROM linked l
    JOIN reference_paths p ON p.reference_id = l.identity WHERE l.kind = 'reference'
  UNION SELECT 'file', r.backup_asset_file_pk FROM linked l
    JOIN path_references r ON r.id = l.identity WHERE l.kind = 'reference' AND r.backup_asset_file_pk IS NOT NULL
  UNION SELECT 'reference', r.id FROM linked l
    JOIN path_references r ON r.backup_asset_file_pk = l.identity WHERE l.kind = 'file'
)
)SQL";

// Parameters are bound by position, so they must be appended in the order in which their
// placeholders appear in the statement.
void policy_append_params(std::vector<db::SqlValue>& params, std::vector<db::SqlValue> more) {
  for (db::SqlValue& value : more) params.push_back(std::move(value));
}

// Appends one record table's selection: its kind, the filter's verdict and the table's rows that
// `condition` (over alias `r`) keeps, joined to the ones before with " UNION ALL ".
void policy_append_selection(std::string& sql, std::vector<db::SqlValue>& params, const Config& settings,
                             const PolicyRecordTable& t, std::string_view condition) {
  RecordFilterSql visible = ai_access_record_filter_sql(settings.record_filter, t.kind, true);
  if (t.kind != kPolicyRecordTables[0].kind) sql += " UNION ALL ";
  sql += "SELECT '";
  sql += t.kind_text;
  sql += "', ";
  // The verdict is a selected column and not part of WHERE, because a hidden record must still
  // come back as a row. Filtered out, it would make a file outside the asset tree look unused, and
  // authorize_ai_file_path would accept it.
  sql += visible.predicate;
  sql += " FROM ";
  sql += t.table;
  sql += " r WHERE ";
  // The condition is the whole WHERE clause, so an OR inside it needs no parentheses. It holds no
  // placeholders; only the filter's parameters are appended.
  sql += condition;
  policy_append_params(params, std::move(visible.params));
}

// Packs the keys into one JSON text, [3,8] for keys 3 and 8, so the statement keeps one parameter
// per list whatever its length. An empty list gives [], from which json_each yields no rows.
std::string policy_keys_json(const std::vector<std::int64_t>& keys) {
  json::Array out;
  out.reserve(keys.size());
  for (std::int64_t key : keys) out.emplace_back(key);
  return json::to_compact(json::Value(std::move(out)));
}

// The one statement of the Statement search, with its parameters.
std::pair<std::string, std::vector<db::SqlValue>> policy_statement_search(
    const Config& settings, const LibraryPathIndex& index, const std::optional<std::string>& managed_path,
    std::string_view path_text) {
  // The five values match ?1 to ?5 of the statement head: managed path, path text, asset paths,
  // reference paths, and the path text again as the first linked identity. SQLite numbers a bare
  // placeholder after the highest number so far, so the filter's own begin at 6.
  std::vector<db::SqlValue> params;
  // Without a managed path this is NULL, and a comparison with NULL selects nothing, so that half
  // of the starting set stays empty.
  params.emplace_back(managed_path ? db::SqlValue(*managed_path) : db::SqlValue(nullptr));
  params.emplace_back(std::string(path_text));
  params.emplace_back(index.asset_paths_json());
  params.emplace_back(index.reference_paths_json());
  params.emplace_back(std::string(path_text));
  // Links in the head run both ways, file to path and back, and the recursion ends only because
  // UNION drops pairs already found; UNION ALL would go round for ever. Example: file 12 is the
  // rendered form of an annotation on file 7, so a search for 12 also reaches 7 and the records
  // that use it.
  std::string sql(kLinkedStatementHead);
  for (const PolicyRecordTable& t : kPolicyRecordTables) {
    std::string condition = "r." + std::string(t.file_column) + " IN (SELECT identity FROM linked WHERE kind = 'file')";
    // A reference may have no backup file, so it is matched by its own id as well.
    if (t.kind == RecordKind::PathRef) condition += " OR r.id IN (SELECT identity FROM linked WHERE kind = 'reference')";
    policy_append_selection(sql, params, settings, t, condition);
  }
  return {std::move(sql), std::move(params)};
}

// The Linked search's statement: the records found through the index, by table key.
std::pair<std::string, std::vector<db::SqlValue>> policy_linked_search(
    const Config& settings, const LibraryPathIndex& index, const std::optional<std::string>& managed_path,
    std::string_view path_text) {
  // Works from the index alone, without asking the database, so the keys are right only for the
  // state the index was built from. find_file_records compares the stamps for that reason.
  const LinkedRecordKeys keys = linked_record_keys(index, linked_identities(index, managed_path, path_text));
  std::vector<db::SqlValue> params;
  // Images, paste, references: this order fixes ?1, ?2 and ?3 and must agree with the 'ocr',
  // 'paste' and 'path_ref' branches below.
  for (const auto* k : {&keys.images, &keys.paste, &keys.references}) params.emplace_back(policy_keys_json(*k));
  // The key lists stand first, so the filter's anonymous placeholders number after them.
  std::string sql =
      "WITH linked_keys(kind, key) AS MATERIALIZED (SELECT 'ocr', value FROM json_each(?1) UNION ALL "
      "SELECT 'paste', value FROM json_each(?2) UNION ALL SELECT 'path_ref', value FROM json_each(?3)) ";
  // The kind is tested together with the key because numbers can coincide between tables: key 5 of
  // ocr_records is not key 5 of paste_items.
  for (const PolicyRecordTable& t : kPolicyRecordTables)
    policy_append_selection(sql, params, settings, t,
                            "r." + std::string(t.key_column) + " IN (SELECT key FROM linked_keys WHERE kind = '" +
                                std::string(t.kind_text) + "')");
  return {std::move(sql), std::move(params)};
}

}  // namespace

std::vector<fs::path> protected_application_folders() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& folder) {
    if (auto canonical = canonical_path(folder)) out.push_back(std::move(*canonical));
  };
  // The folder in force and the default may be the same; a duplicate changes nothing in a
  // containment test.
  add(resolve_config_dir());
  add(default_config_dir());
  // Only the application's own subfolder of each base is listed, so other programs' files under
  // the same base are not refused by this rule.
  for (const auto& [variable, under_home] : {std::pair{"XDG_CACHE_HOME", ".cache"},
                                            std::pair{"XDG_STATE_HOME", ".local/state"},
                                            std::pair{"XDG_DATA_HOME", ".local/share"}})
    if (auto base = user_base_folder(variable, under_home)) add(*base / kApplicationIdentifier);
  return out;
}

Result<std::vector<FileRecordRow>, StorageError> find_file_records(Storage& storage, const Config& settings,
                                                                   const LibraryPathIndex& index,
                                                                   const std::optional<std::string>& managed_path,
                                                                   std::string_view path_text,
                                                                   std::optional<FileRecordSearch> search) {
  // Filled inside the transaction's callback. If a step fails, the error is returned and the rows
  // read so far are dropped.
  std::vector<FileRecordRow> rows;
  TOVA_CHECK(in_path_index_snapshot(
      storage, [&](const db::Connection& conn, const PathIndexStamp& stamp) -> Result<Unit, StorageError> {
        // The index's own relations are those of this snapshot only while its stamps are.
        const FileRecordSearch how =
            search ? *search : (index.stamp == stamp ? FileRecordSearch::Linked : FileRecordSearch::Statement);
        auto [sql, params] = how == FileRecordSearch::Linked
                                 ? policy_linked_search(settings, index, managed_path, path_text)
                                 : policy_statement_search(settings, index, managed_path, path_text);
        TOVA_TRY(db::Statement stmt, conn.prepare(sql));
        TOVA_CHECK(stmt.bind_all(params));
        while (true) {
          TOVA_TRY(const bool has_row, stmt.step());
          if (!has_row) break;
          // The verdict is an SQL truth value; NULL, from a comparison that could not be decided,
          // counts as hidden just as 0 does.
          rows.push_back(FileRecordRow{stmt.column_text(0), !stmt.column_is_null(1) && stmt.column_int64(1) != 0});
        }
        return Unit{};
      }));
  return rows;
}

// The candidate must already be canonical: containment is decided by comparing path components,
// and no link in the candidate is resolved here.
Result<fs::path> authorize_ai_file_path(Storage& storage, const Config& settings, const fs::path& candidate,
                                        bool is_directory, const LibraryPathIndex& index) {
  // A path that cannot be written as text could not be reported, nor compared with stored paths.
  if (!is_valid_utf8(candidate.native())) return err(std::string(kAiPathNotUtf8));

  std::optional<fs::path> data_dir;
  // Made canonical like the candidate. If the data directory were compared through a link, its
  // files would not be recognised as internal, so failing to resolve it refuses the path.
  if (const auto& dir = storage.data_directory()) data_dir = canonical_path(*dir);
  if (!data_dir) return err(std::string(kAiDataDirectoryUnavailable));

  const Permissions& grants = settings.permissions;
  std::optional<std::string> managed_path;
  if (auto below = relative_path_within(*data_dir, candidate)) {
    // With the data directory at /d, /d/assets/a.png leaves assets/a.png and goes on, while
    // /d/other.db and /d/assets-old/x are refused. An empty remainder is the data directory
    // itself, refused as well.
    auto first = below->begin();
    if (below->empty() || first == below->end() || first->native() != "assets")
      return err(std::string(kAiInternalDataRefused));
    if (is_directory) {
      if (policy_any_workspace_granted(grants)) return candidate;
      return err(std::string(kAiWorkspaceFilesDenied));
    }
    auto normalized = normalize_managed_path(*below);
    if (!normalized) return err(storage_error_display(normalized.error()));
    // Set for files of the asset tree only. It serves as a search key and, in the final decision,
    // as the mark that the file belongs to the library.
    managed_path = std::move(*normalized);
  } else {
    // Comes before the allowed folders, so allowing a home folder does not open the application's
    // folders beneath it.
    if (policy_within_any(candidate, protected_application_folders())) return err(std::string(kAiInternalDataRefused));
    if (settings.restrict_file_access && !policy_within_any(candidate, policy_allowed_folders(settings)))
      return err(std::string(kAiOutsideAllowedFolders));
    // No records are consulted for a directory; a search through it has FindWalk submit each file
    // it would report.
    if (is_directory) return candidate;
  }

  auto rows = find_file_records(storage, settings, index, managed_path, candidate.native());
  if (!rows) return err(storage_error_display(rows.error()));
  bool granted = false;
  // One hidden record refuses the file at once, while among visible records one granted workspace
  // is enough. A visible ocr row with images granted passes even beside a visible paste row
  // without its grant; if that paste row is hidden, the file is refused.
  for (const FileRecordRow& row : *rows) {
    if (!row.visible) return err(std::string(kAiFileRecordsDenied));
    if (row.kind == "ocr") granted = granted || grants.images;
    if (row.kind == "paste") granted = granted || grants.paste;
    if (row.kind == "path_ref") granted = granted || grants.references;
  }
  // An asset file belongs to the library: without a record in a granted workspace it stays closed.
  // A file elsewhere that no record uses is the user's own.
  if (granted || (!managed_path && rows->empty())) return candidate;
  // Reached by files whose visible records all lie in workspaces not granted, and by asset files
  // that no record uses.
  return err(std::string(kAiFileRecordsDenied));
}

Result<fs::path> resolve_ai_path_argument(std::string_view requested, const LibraryPathIndex& index, Storage& storage,
                                          const Config& settings) {
  // The empty test has to come first, since front() on an empty view is undefined.
  if (requested.empty() || requested.front() != '/') return err(std::string(kAiPathNotAbsolute));
  // No file name holds a NUL byte; the system would read the text only up to it.
  if (requested.find('\0') != std::string_view::npos) return err(std::string(kAiPathUnavailable));
  std::optional<fs::path> canonical = canonical_path(fs::path(std::string(requested)));
  if (!canonical) return err(std::string(kAiPathUnavailable));
  struct stat st {};
  // If stat fails, the path is judged as a file, which adds the record check instead of skipping
  // it.
  const bool is_directory = ::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return authorize_ai_file_path(storage, settings, *canonical, is_directory, index);
}

Result<fs::path> resolve_ai_file_path(Storage& storage, const Config& settings, std::string_view requested) {
  // The shared pointer keeps the index alive until the check below has finished.
  TOVA_TRY(std::shared_ptr<const LibraryPathIndex> index, build_library_path_index(storage));
  return resolve_ai_path_argument(requested, *index, storage, settings);
}

Status<> recheck_ai_file_path(Storage& storage, const Config& settings, const fs::path& stored,
                              const LibraryPathIndex& index) {
  // Only success or failure matters here: on success the call gives back the stored path
  // unchanged.
  TOVA_CHECK(authorize_ai_file_path(storage, settings, stored, false, index));
  return Unit{};
}

}  // namespace tova::automation
