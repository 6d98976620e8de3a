/*
 * Records published cache files in the database, finds them again and gives them up. A lookup
 * copies the row out in a read transaction and then checks the file itself; an empty result tells
 * the caller to render again, while an error means that something failed. A registration first
 * registers the asset file, then writes the project's row in a write transaction, reads it back
 * and compares it with what was published. If the recording fails, the file is discarded: a
 * registered one goes to the collector's queue, and just an unregistered one that this publishing
 * created is unlinked.
 */
#include "pdf_workspace/cache_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "pdf_workspace/queries.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

namespace fs = std::filesystem;
using db::SqlValue;

namespace {

// Counts bytes, not characters, and the limit itself is allowed: 4096 bytes pass, 4097 do not.
constexpr std::size_t kPdfVariantKeyMaxBytes = 4096;

// map_pdf_project_file_row reads these columns by position, 0 to 7, so a change of order here
// needs the same change there. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kPdfProjectFileSelect =
    "SELECT f.project_file_pk, f.project_pk, project.id, f.asset_file_pk, f.role, f.page_index, f.variant_key, "
    "f.unknown_json FROM pdf_project_files f JOIN pdf_projects project ON project.project_pk = f.project_pk ";

// These roles must carry a page index. "cache" and "project_asset" may go without one, and
// "source" must not have one.
bool pdf_registry_role_needs_page(std::string_view role) {
  return role == kPdfRoleRenderedPage || role == kPdfRoleThumbnail || role == kPdfRolePreprocessed;
}

bool pdf_registry_role_known(std::string_view role) {
  return role == "source" || pdf_registry_role_needs_page(role) || role == "cache" || role == "project_asset";
}

// stat follows symbolic links, so a link to a regular file passes; a failed stat counts as not
// regular.
bool pdf_registry_is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Steps 4 to 9 of the lookup for the row found: the verified path, nothing, or an error.
Result<std::optional<RegisteredPdfCacheFile>> verify_registered_pdf_cache_file(Storage& storage,
                                                                               const PdfProjectFileRow& row,
                                                                               const fs::path& slot_path) {
  using Out = std::optional<RegisteredPdfCacheFile>;
  // A missing row, a file marked as not present and a row without a managed path are all misses,
  // not errors, so the page can be rendered again.
  auto asset = fetch_asset_file(storage, row.asset_file_pk);
  if (!asset) return err(asset.error().display());
  if (!*asset || !(*asset)->is_present || !(*asset)->managed_path) return Out{};
  const AssetFile& file = **asset;

  auto resolved = resolve_asset_occurrence(storage, row.asset_file_pk);
  if (!resolved) {
    // A file that changed on disk is no longer the registered one: render again.
    if (resolved.error().kind() == StorageError::Kind::Integrity) return Out{};
    return err(resolved.error().display());
  }
  if (!*resolved) return Out{};
  const fs::path& path = **resolved;
  // The recorded file must also belong to the slot asked for; a row that points to another folder
  // or page is a miss.
  if (!pdf_registry_is_regular_file(path) || !is_cache_file_of_slot(path, slot_path)) return Out{};

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return err(fmt::format("读取 PDF 缓存元数据失败（{}）：{}", assets_fs::lossy_text(path), os_error_text(errno)));
  // The size comparison spares the hashing of a file that has plainly changed. A row without a
  // size passes here, because the digest below still decides.
  if (file.byte_size && *file.byte_size != static_cast<std::int64_t>(st.st_size)) return Out{};
  if (!file.sha256) return Out{};

  // is_cache_file_of_slot accepts any 64 hex digits in the name, so here they must be the recorded
  // digest: a file named after digest A in a row that records digest B is a miss. A file under the
  // plain slot name carries no digest and skips this test.
  if (path.filename() != slot_path.filename()) {
    TOVA_TRY(const fs::path expected, content_addressed_cache_path(slot_path, *file.sha256));
    if (path.filename() != expected.filename()) return Out{};
  }
  // The content is hashed on every successful lookup, so the cost grows with the file size. The
  // comparison ignores case, so a digest recorded in upper case still matches.
  TOVA_TRY(const std::string digest, sha256_file_hex(path));
  if (!equal_ignore_ascii_case(digest, *file.sha256)) return Out{};
  return Out{RegisteredPdfCacheFile{path, static_cast<std::uint64_t>(st.st_size)}};
}

// Steps 1 and 3 to 11 of the registration; gives the asset file's key.
db::StorageResult<std::int64_t> record_pdf_cache_file(Storage& storage, std::string_view project_id,
                                                      std::string_view role, std::uint32_t page_index,
                                                      std::optional<std::string_view> variant_key,
                                                      const PublishedCacheFile& published,
                                                      const json::Object& unknown_json) {
  // This runs before the write transaction below opens, so a later failure can leave the asset
  // file registered without a project row. discard_pdf_cache_file handles that case by queueing
  // the file when nothing refers to it.
  TOVA_TRY(const std::int64_t asset_file_pk, register_asset_file(storage, published.path, kPdfCacheAssetNamespace));
  const std::int64_t now = clock().now_ms();
  // Trimming serves the emptiness test alone; the id is stored and looked up untrimmed.
  if (trim_white_space(project_id).empty())
    return err(StorageError::invalid_data("PDF 项目文件 project_id/role 不能为空"));
  TOVA_CHECK(validate_pdf_project_file_role(role, true, variant_key));

  PdfProjectFileEntry entry;
  entry.project_id = std::string(project_id);
  entry.role = std::string(role);
  if (variant_key) entry.variant_key = std::string(*variant_key);
  entry.unknown_json = json::Value(unknown_json);
  entry.page_index = page_index;
  entry.asset_file_pk = asset_file_pk;

  TOVA_TRY(const std::int64_t project_file_pk,
           run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<std::int64_t> {
             TOVA_TRY(const std::int64_t project_pk, find_pdf_project_pk(conn, project_id));
             // Read before the insert, so that previous is the file recorded under this key until
             // now. An absent variant key is searched as empty text, as in the lookup; an SQL NULL
             // would never match with "=".
             TOVA_TRY(const auto previous,
                      conn.query_optional<std::int64_t>(
                          "SELECT asset_file_pk FROM pdf_project_files WHERE project_pk = ?1 AND role = ?2 "
                          "AND page_index = ?3 AND variant_key = ?4",
                          {SqlValue(project_pk), SqlValue(entry.role), SqlValue(static_cast<std::int64_t>(page_index)),
                           SqlValue(entry.variant_key.value_or(std::string()))},
                          [](const db::Statement& s) { return s.get_i64(0); }));
             TOVA_TRY(const std::int64_t key, insert_pdf_project_file(conn, project_pk, entry));
             // Registering the same file again makes previous equal to asset_file_pk, and then
             // nothing has been superseded.
             if (previous && *previous != asset_file_pk) {
               // The superseded file goes to the collector once nothing else refers to it.
               TOVA_TRY(const std::int64_t references, count_asset_file_references(conn, *previous));
               // The count uses the transaction's own connection after the insert, so it already
               // reflects the new row.
               if (references == 0) TOVA_CHECK(enqueue_asset_file_gc(conn, *previous, now, now));
             }
             return key;
           }));
  TOVA_TRY(const auto row, read_pdf_project_file(storage, project_file_pk));
  if (!row) return err(StorageError::not_found(kPdfProjectFileEntity, std::to_string(project_file_pk)));
  return asset_file_pk;
}

// Step 13: the asset file now recorded is the published file.
Status<> check_pdf_cache_registration(Storage& storage, std::int64_t asset_file_pk,
                                      const PublishedCacheFile& published) {
  auto file = fetch_asset_file(storage, asset_file_pk);
  if (!file) return err(file.error().display());
  if (!*file) return err(fmt::format("PDF 缓存登记后缺少 asset_file：asset_file_pk={}", asset_file_pk));
  const AssetFile& row = **file;
  // The sign is tested before the cast, because -1 would turn into 18446744073709551615. Unlike in
  // the lookup, a missing size is a mismatch here.
  const bool same_size = row.byte_size && *row.byte_size >= 0 &&
                         static_cast<std::uint64_t>(*row.byte_size) == published.byte_size;
  if (!row.sha256 || *row.sha256 != published.sha256 || !same_size)
    return err(fmt::format("PDF 缓存登记身份与最终文件不一致：asset_file_pk={}", asset_file_pk));
  auto resolved = resolve_asset_occurrence(storage, asset_file_pk);
  if (!resolved) return err(resolved.error().display());
  if (!*resolved) return err(fmt::format("PDF 缓存登记后无法解析：asset_file_pk={}", asset_file_pk));
  if (!paths_refer_to_same_file(**resolved, published.path))
    return err(fmt::format("PDF 缓存登记路径与最终文件不一致：asset_file_pk={}", asset_file_pk));
  return Unit{};
}

}  // namespace

// A "source" role returns before the general rules. The lookup and the registration here both pass
// has_page_index as true, so through them "source" is always refused.
db::StorageStatus validate_pdf_project_file_role(std::string_view role, bool has_page_index,
                                                 std::optional<std::string_view> variant_key) {
  if (!pdf_registry_role_known(role))
    return err(StorageError::invalid_data(fmt::format("不支持的 PDF 项目文件 role：{}", role)));
  if (role == "source") {
    if (has_page_index || variant_key)
      return err(StorageError::invalid_data("PDF source 文件不能设置 page_index/variant_key"));
    return Unit{};
  }
  if (pdf_registry_role_needs_page(role) && !has_page_index)
    return err(StorageError::invalid_data(fmt::format("PDF 项目文件 role={} 必须提供 page_index", role)));
  // An absent key is fine but an empty one is refused: absent keys are looked up as empty text and
  // empty text is read back as absent, so the two could not be told apart.
  if (variant_key && (variant_key->empty() || variant_key->size() > kPdfVariantKeyMaxBytes))
    return err(StorageError::invalid_data("PDF 文件 variant_key 必须为 1..=4096 字节"));
  return Unit{};
}

db::StorageResult<PdfProjectFileRow> map_pdf_project_file_row(const db::Statement& row) {
  PdfProjectFileRow out;
  TOVA_TRY(out.project_file_pk, row.get_i64(0));
  TOVA_TRY(out.project_pk, row.get_i64(1));
  TOVA_TRY(out.project_id, row.get_text(2));
  TOVA_TRY(out.asset_file_pk, row.get_i64(3));
  TOVA_TRY(out.role, row.get_text(4));
  // A value outside 0 to 4294967295, such as -1, leaves out.page_index unset instead of being
  // wrapped into a wrong page.
  TOVA_TRY(const std::int64_t page_index, row.get_i64(5));
  if (page_index >= 0 && page_index <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    out.page_index = static_cast<std::uint32_t>(page_index);
  TOVA_TRY(std::string variant_key, row.get_text(6));
  if (!variant_key.empty()) out.variant_key = std::move(variant_key);
  TOVA_TRY(out.unknown_json, read_pdf_json_column(row, 7));
  return out;
}

db::StorageResult<std::optional<PdfProjectFileRow>> read_pdf_project_file(Storage& storage,
                                                                          std::int64_t project_file_pk) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  return conn->query_optional<PdfProjectFileRow>(std::string(kPdfProjectFileSelect) + "WHERE f.project_file_pk = ?1",
                                                 {SqlValue(project_file_pk)}, map_pdf_project_file_row);
}

// Identical paths match even when nothing exists there. Otherwise both must resolve, and one that
// cannot be resolved makes the answer false.
bool paths_refer_to_same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto canonical_a = assets_fs::canonical(a);
  auto canonical_b = assets_fs::canonical(b);
  return canonical_a && canonical_b && *canonical_a == *canonical_b;
}

// Judges by folder and name alone and never opens the file; whether the digits in the name fit the
// content is for the caller to check.
bool is_cache_file_of_slot(const fs::path& file, const fs::path& slot_path) {
  const auto file_folder = pdf_cache_parent_of(file);
  const auto slot_folder = pdf_cache_parent_of(slot_path);
  if (!file_folder || !slot_folder) return false;
  auto canonical_file_folder = assets_fs::canonical(*file_folder);
  auto canonical_slot_folder = assets_fs::canonical(*slot_folder);
  // If either folder cannot be resolved, the paths are compared as written.
  const bool same_folder = canonical_file_folder && canonical_slot_folder
                               ? *canonical_file_folder == *canonical_slot_folder
                               : *file_folder == *slot_folder;
  if (!same_folder) return false;

  const auto file_name = pdf_cache_file_name_of(file);
  const auto slot_name = pdf_cache_file_name_of(slot_path);
  if (!file_name || !slot_name) return false;
  if (*file_name == *slot_name) return true;
  if (!is_valid_utf8(*file_name)) return false;
  // A slot name without an extension has no content-addressed form here, so only its exact name,
  // accepted above, belongs to it.
  const PdfCacheNameParts slot_parts = split_pdf_cache_file_name(*slot_name);
  if (!is_valid_utf8(slot_parts.stem) || !slot_parts.extension || !is_valid_utf8(*slot_parts.extension))
    return false;
  const std::string_view name = *file_name;
  const std::string_view stem = slot_parts.stem;
  const std::string_view extension = *slot_parts.extension;
  // stem "-" <64 hex> "." extension
  if (name.size() != stem.size() + 1 + 64 + 1 + extension.size()) return false;
  // The length test above keeps these offsets in range. For page-00003-43960000.png the stem has
  // 19 bytes and the name 19+1+64+1+3 = 88: "-" at 19, the digest at 20 to 83, "." at 84 and "png"
  // from 85.
  return name.substr(0, stem.size()) == stem && name[stem.size()] == '-' &&
         assets_fs::is_sha256_hex(name.substr(stem.size() + 1, 64)) && name[stem.size() + 65] == '.' &&
         name.substr(stem.size() + 66) == extension;
}

Result<std::optional<RegisteredPdfCacheFile>> find_registered_pdf_cache_file(
    Storage& storage, std::string_view project_id, std::string_view role, std::uint32_t page_index,
    std::optional<std::string_view> variant_key, const fs::path& slot_path) {
  using Out = std::optional<RegisteredPdfCacheFile>;
  if (auto valid = validate_pdf_project_file_role(role, true, variant_key); !valid)
    return err(valid.error().display());
  // The transaction ends before the file is verified, so hashing a large file does not keep it
  // open.
  auto row = run_read_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<std::optional<PdfProjectFileRow>> {
    TOVA_TRY(const std::int64_t project_pk, find_pdf_project_pk(conn, project_id));
    return conn.query_optional<PdfProjectFileRow>(
        std::string(kPdfProjectFileSelect) +
            "WHERE f.project_pk = ?1 AND f.role = ?2 AND f.page_index = ?3 AND f.variant_key = ?4",
        {SqlValue(project_pk), SqlValue(std::string(role)), SqlValue(static_cast<std::int64_t>(page_index)),
         SqlValue(std::string(variant_key.value_or(std::string_view())))},
        map_pdf_project_file_row);
  });
  if (!row) return err(row.error().display());
  if (!*row) return Out{};
  return verify_registered_pdf_cache_file(storage, **row, slot_path);
}

Status<> register_pdf_cache_file(Storage& storage, std::string_view project_id, std::string_view role,
                                 std::uint32_t page_index, std::optional<std::string_view> variant_key,
                                 const PublishedCacheFile& published, const json::Object& unknown_json) {
  // The workspace writes as nobody's AI operation, whatever the pool thread carried before.
  AiWriteContextGuard context{AiWriteContext{}};
  auto recorded = record_pdf_cache_file(storage, project_id, role, page_index, variant_key, published, unknown_json);
  if (!recorded) {
    // The first error is kept as text before the cleanup, so a failing cleanup adds its own
    // message and does not hide the cause.
    const std::string first = recorded.error().display();
    auto cleaned = discard_pdf_cache_file(storage, published);
    if (!cleaned) return err(fmt::format("{}；同时清理失败的 PDF 缓存登记失败：{}", first, cleaned.error()));
    return err(first);
  }
  // A mismatch found here is only reported; the cleanup above belongs to a failed recording, so
  // the row and the file stay.
  return check_pdf_cache_registration(storage, *recorded, published);
}

Status<> discard_pdf_cache_file(Storage& storage, const PublishedCacheFile& published) {
  const auto data_dir = pdf_cache_data_dir(storage);
  if (!data_dir) return err("当前存储没有磁盘数据目录");
  // Both paths are resolved before they are compared, so a symbolic link in either cannot distort
  // the containment test. With data directory /d, the file /d/pdf_projects/p/pages/x.png gives
  // pdf_projects/p/pages/x.png, which is then normalized to search managed_path.
  auto canonical_data = assets_fs::canonical(*data_dir);
  if (!canonical_data) return err(fmt::format("解析 PDF 缓存数据目录失败：{}", os_error_text(canonical_data.error().value())));
  auto canonical_file = assets_fs::canonical(published.path);
  if (!canonical_file) return err(fmt::format("解析待清理 PDF 缓存失败：{}", os_error_text(canonical_file.error().value())));
  const fs::path& file = *canonical_file;
  const auto rest = relative_path_within(*canonical_data, file);
  if (!rest) return err(fmt::format("拒绝清理数据目录外的 PDF 缓存：{}", assets_fs::lossy_text(file)));
  auto managed_path = normalize_managed_path(*rest);
  if (!managed_path) return err(managed_path.error().display());

  const std::int64_t now = clock().now_ms();
  // Set here as well, since this function can be called without register_pdf_cache_file around it.
  AiWriteContextGuard context{AiWriteContext{}};
  // The search for a row and the removal share one write transaction, so the decision and the act
  // on it are not split.
  auto done = run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageStatus {
    // Path and digest must both match: a row for the same path with another digest does not count
    // as this file's registration.
    TOVA_TRY(const auto registered,
             conn.query_optional<std::int64_t>("SELECT asset_file_pk FROM asset_files WHERE managed_path = ?1 AND sha256 = ?2",
                                               {SqlValue(*managed_path), SqlValue(published.sha256)},
                                               [](const db::Statement& s) { return s.get_i64(0); }));
    if (registered) {
      // A registered file is never unlinked here. With references left it stays untouched, with
      // none it is queued.
      TOVA_TRY(const std::int64_t references, count_asset_file_references(conn, *registered));
      if (references == 0) TOVA_CHECK(enqueue_asset_file_gc(conn, *registered, now, now));
      return Unit{};
    }
    // An unregistered file that an earlier call published belongs to whoever registers it next.
    if (!published.created) return Unit{};
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
      return err(io_error_with_path("读取待清理 PDF 缓存", file, assets_fs::errno_code(errno)));
    auto digest = sha256_file_hex(file);
    if (!digest) return err(StorageError::integrity(digest.error()));
    // A file whose size or digest no longer matches what was published is left alone, and the call
    // still succeeds.
    if (static_cast<std::uint64_t>(st.st_size) != published.byte_size || *digest != published.sha256) return Unit{};
    // A rollback cannot bring the file back, so the unlink comes last, after every check has
    // passed.
    if (::unlink(file.c_str()) != 0)
      return err(io_error_with_path("清理未登记 PDF 缓存", file, assets_fs::errno_code(errno)));
    return Unit{};
  });
  if (!done) return err(done.error().display());
  return Unit{};
}

}  // namespace tova::pdf_workspace
