/*
 * Loads the asset files on the caller's connection and works out by primary key which are in use,
 * which are releasable and which belong to annotation documents. Direct facts come first: the
 * reference queries, the age of the asset, external paths, waiting queue rows and paths stored as
 * text. Entries are then linked when they share a comparable path or an annotation document, and
 * both sets are spread along those links. The path groups must exist before the stored paths are
 * looked up, and the spreading must come last, or a late member would not reach its neighbours.
 * Any failed read ends the load with no partial inventory.
 */
#include "cleanup/inventory.h"

#include <climits>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <utility>

#include "core/text_util.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

using db::SqlValue;

// Resolves links and dot segments, which works only while the whole path exists. A missing file
// and an unreadable folder both give nullopt, so callers cannot tell them apart.
std::optional<fs::path> realpath_of(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  // With a null buffer realpath allocates the result itself, so it must go back through free once
  // it is copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Runs a query whose first column is an asset_file_pk (NULLs skipped) and adds each to `out`.
Result<Unit, StorageError> collect_pks(const db::Connection& conn, std::string_view sql,
                                       const std::vector<SqlValue>& params, std::unordered_set<std::int64_t>& out) {
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(params));
  // Keys added before a failing step stay in `out`, so the caller has to drop the set on error.
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(auto pk, stmt.get_opt_i64(0));
    if (pk) out.insert(*pk);
  }
  return Unit{};
}

// map_entry reads these columns by position, so the two must change together. The left join keeps
// files without a queue row and leaves their q columns NULL; the COALESCE turns the retry flag of
// such a row into 0.
constexpr std::string_view kEntriesSql =
    "SELECT f.asset_file_pk, f.asset_pk, f.role, f.managed_path, f.external_path, f.byte_size, f.sha256, "
    "a.created_at_ms, COALESCE(f.modified_at_ms, a.created_at_ms), f.retained_at_ms, f.retained_reason, "
    "f.is_present, q.quarantine_path, COALESCE(q.state = 'retry', 0), q.gc_pk, q.managed_path, "
    "q.expected_sha256, q.expected_byte_size, q.eligible_at_ms, q.state, q.created_at_ms, q.updated_at_ms, "
    "q.attempts "
    "FROM asset_files f JOIN assets a ON a.asset_pk = f.asset_pk "
    "LEFT JOIN asset_gc_queue q ON q.asset_file_pk = f.asset_file_pk "
    "ORDER BY f.asset_file_pk DESC";

// Files that records reference; an image of an OCR record in the trash counts until the grace
// period after its deletion has passed.
constexpr std::string_view kReferencedSql =
    "SELECT image_asset_file_pk FROM ocr_records "
    "WHERE image_asset_file_pk IS NOT NULL AND (deleted_at_ms IS NULL OR deleted_at_ms > ?1) "
    "UNION SELECT asset_file_pk FROM paste_items "
    "UNION SELECT backup_asset_file_pk FROM path_references WHERE backup_asset_file_pk IS NOT NULL "
    "UNION SELECT source_asset_file_pk FROM pdf_projects WHERE source_asset_file_pk IS NOT NULL "
    "UNION SELECT asset_file_pk FROM pdf_project_files "
    "UNION SELECT asset_file_pk FROM ai_asset_refs";

// Retained files, queued files in whatever state, and images of records trashed at or before the
// cutoff. A live record has a NULL deletion time, for which the comparison is not true, so it adds
// nothing here.
constexpr std::string_view kReleasableSql =
    "SELECT asset_file_pk FROM asset_files WHERE retained_at_ms IS NOT NULL "
    "UNION SELECT asset_file_pk FROM asset_gc_queue "
    "UNION SELECT image_asset_file_pk FROM ocr_records "
    "WHERE image_asset_file_pk IS NOT NULL AND deleted_at_ms <= ?1";

// Paths kept as text rather than as file keys; the loader matches them to entries by comparable
// path.
constexpr std::string_view kReferencedPathsSql =
    "SELECT original_path FROM path_references "
    "UNION SELECT backup_path FROM path_references WHERE backup_path IS NOT NULL "
    "UNION SELECT source_path FROM pdf_projects";

Result<CleanupEntry, StorageError> map_entry(const db::Statement& row) {
  CleanupEntry e;
  TOVA_TRY(e.asset_file_pk, row.get_i64(0));
  TOVA_TRY(e.asset_pk, row.get_i64(1));
  TOVA_TRY(e.role, row.get_text(2));
  TOVA_TRY(e.managed_path, row.get_opt_text(3));
  TOVA_TRY(e.external_path, row.get_opt_text(4));
  TOVA_TRY(auto size, row.get_opt_i64(5));
  if (size && *size >= 0) e.byte_size = static_cast<std::uint64_t>(*size);
  TOVA_TRY(e.sha256, row.get_opt_text(6));
  TOVA_TRY(e.created_at_ms, row.get_i64(7));
  TOVA_TRY(e.modified_at_ms, row.get_i64(8));
  TOVA_TRY(e.retained_at_ms, row.get_opt_i64(9));
  e.retained = e.retained_at_ms.has_value();
  TOVA_TRY(e.retained_reason, row.get_opt_text(10));
  TOVA_TRY(auto present, row.get_i64(11));
  e.is_present = present != 0;
  TOVA_TRY(e.quarantine_path, row.get_opt_text(12));
  TOVA_TRY(auto retry, row.get_i64(13));
  e.retry = retry != 0;
  TOVA_TRY(auto gc_pk, row.get_opt_i64(14));
  // The key tells whether the left join found a queue row; without one the remaining columns are
  // NULL and are not read.
  if (gc_pk) {
    GcQueueFacts q;
    q.gc_pk = *gc_pk;
    TOVA_TRY(q.managed_path, row.get_text(15));
    TOVA_TRY(q.expected_sha256, row.get_text(16));
    TOVA_TRY(auto expected_size, row.get_i64(17));
    // Unlike the file's own size, a negative expected size is an error and fails the whole load.
    // The 17 in the error is the index of this column.
    if (expected_size < 0)
      return err(StorageError(
          SqliteError::conversion_failure(17, "Integer", "out of range integral type conversion attempted")));
    q.expected_byte_size = static_cast<std::uint64_t>(expected_size);
    TOVA_TRY(q.eligible_at_ms, row.get_i64(18));
    TOVA_TRY(q.state, row.get_text(19));
    TOVA_TRY(q.created_at_ms, row.get_i64(20));
    TOVA_TRY(q.updated_at_ms, row.get_i64(21));
    TOVA_TRY(q.attempts, row.get_i64(22));
    e.queue = std::move(q);
  }
  return e;
}

// Adds to `members` every entry reachable from a member over `links`.
void close_over(std::unordered_set<std::int64_t>& members,
                const std::unordered_map<std::int64_t, std::vector<std::int64_t>>& links) {
  std::deque<std::int64_t> pending(members.begin(), members.end());
  while (!pending.empty()) {
    const std::int64_t pk = pending.front();
    pending.pop_front();
    auto it = links.find(pk);
    if (it == links.end()) continue;
    // Links run both ways and so form cycles. A key is queued only when the insert is new, which
    // is what ends the loop.
    for (std::int64_t next : it->second)
      if (members.insert(next).second) pending.push_back(next);
  }
}

}  // namespace

std::string comparable_path(const fs::path& path) {
  if (auto canonical = realpath_of(path)) return lossy_utf8(canonical->native());
  if (path.has_parent_path()) {
    const fs::path name = path.filename();
    // A trailing slash leaves an empty name, and a dot name joined to the resolved parent would
    // remain unresolved, so these fall back to the given spelling.
    const bool plain = !name.empty() && name != "." && name != "..";
    if (plain) {
      // Gives a deleted file a stable text while its folder remains: if /s/link points to /d, the
      // missing /s/link/a.bin becomes /d/a.bin.
      if (auto parent = realpath_of(path.parent_path())) return lossy_utf8((*parent / name).native());
    }
  }
  return lossy_utf8(path.native());
}

Result<CleanupInventory, StorageError> load_cleanup_inventory(const db::Connection& conn, const fs::path& root,
                                                              std::int64_t now_ms) {
  // With now_ms 20000 the cutoff is 15000: a record trashed at 15001 still holds its image, one
  // trashed at 15000 releases it.
  const std::int64_t cutoff = now_ms - kCleanupGraceMs;
  CleanupInventory inv;

  {
    TOVA_TRY(auto stmt, conn.prepare(kEntriesSql));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      TOVA_TRY(auto entry, map_entry(stmt));
      inv.entries.push_back(std::move(entry));
    }
  }
  // Both queries take the same cutoff, so a record with an image puts it into exactly one of the
  // two sets by its own state.
  TOVA_CHECK(collect_pks(conn, kReferencedSql, {SqlValue(cutoff)}, inv.in_use));
  TOVA_CHECK(collect_pks(conn, kReleasableSql, {SqlValue(cutoff)}, inv.releasable));

  std::vector<std::pair<std::int64_t, std::int64_t>> annotation_pairs;
  {
    TOVA_TRY(auto stmt, conn.prepare("SELECT source_asset_file_pk, rendered_asset_file_pk FROM annotation_documents"));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      TOVA_TRY(auto source, stmt.get_i64(0));
      TOVA_TRY(auto rendered, stmt.get_i64(1));
      annotation_pairs.emplace_back(source, rendered);
    }
  }
  std::vector<std::string> referenced_paths;
  {
    TOVA_TRY(auto stmt, conn.prepare(kReferencedPathsSql));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      TOVA_TRY(auto text, stmt.get_text(0));
      referenced_paths.push_back(std::move(text));
    }
  }

  // Entries that name one file under two spellings are one file to cleanup: what protects one
  // protects the other.
  std::unordered_map<std::string, std::vector<std::int64_t>> groups;
  for (const auto& e : inv.entries) {
    fs::path path;
    if (e.managed_path)
      path = root / *e.managed_path;
    else if (e.external_path)
      path = *e.external_path;
    groups[comparable_path(path)].push_back(e.asset_file_pk);
    // With now_ms 20000, an asset created at 15001 or a queue row eligible at 20001 keeps the
    // entry in use; 15000 and 20000 do not.
    if (e.created_at_ms > cutoff || e.external_path || (e.queue && e.queue->eligible_at_ms > now_ms))
      inv.in_use.insert(e.asset_file_pk);
  }

  std::unordered_map<std::int64_t, std::vector<std::int64_t>> links;
  auto link = [&](std::int64_t a, std::int64_t b) {
    if (a == b) return;
    links[a].push_back(b);
    links[b].push_back(a);
  };
  // A chain through a group connects all of its members as linking every pair would.
  for (const auto& [_, members] : groups)
    for (std::size_t i = 1; i < members.size(); ++i) link(members[i - 1], members[i]);
  // Source and rendered file share one fate: a reference to either keeps both in use.
  for (const auto& [source, rendered] : annotation_pairs) {
    inv.annotation_files.insert(source);
    inv.annotation_files.insert(rendered);
    link(source, rendered);
  }
  for (const auto& text : referenced_paths) {
    // Text with a leading slash is taken as absolute, other text as relative to the storage root.
    // Both then pass through comparable_path, so a reference spelled through a link still finds
    // its entry.
    const fs::path path = (!text.empty() && text.front() == '/') ? fs::path(text) : root / text;
    auto it = groups.find(comparable_path(path));
    if (it == groups.end()) continue;
    inv.in_use.insert(it->second.begin(), it->second.end());
  }

  // Both sets spread over the same links, and a key may end up in both: a retained file that
  // shares its path with a referenced one is releasable and in use. Nothing here removes it from
  // either set.
  close_over(inv.in_use, links);
  close_over(inv.releasable, links);
  return inv;
}

Result<fs::path, StorageError> cleanup_storage_root(const Storage& storage) {
  const auto& database = storage.database_path();
  // A bare file name such as "data.db" has an empty parent and is refused below, not read as the
  // current directory.
  if (!database || database->empty() || !database->has_filename())
    return err(coded_storage_error("CLEANUP_STORAGE_UNAVAILABLE"));
  fs::path parent = database->parent_path();
  if (parent.empty()) return err(coded_storage_error("CLEANUP_STORAGE_UNAVAILABLE"));
  return parent;
}

}  // namespace tova
