// The registry of the page cache: a published cache file becomes part of its project as a
// managed asset file of the record store plus the pdf_project_files row of (project, role, page,
// variant) pointing at it. The lookup proves that the registered file is still the one that was
// registered; a file that is gone or changed is simply not found (the caller renders again). A
// superseded file goes to the record store's collection queue; only a file that this very call
// published and nobody registered is deleted directly.
//
// The caller holds the slot's lock (cache_files.h) from the lookup to the end of the registration
// or the cleanup. Errors are one text: the record store's display text unless quoted here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "pdf_workspace/cache_files.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::pdf_workspace {

inline constexpr const char* kPdfProjectFileEntity = "PDF 项目文件";

// The role rules of pdf_project_files: "source" without page index and variant key; "rendered_page",
// "thumbnail" and "preprocessed" with a page index; "cache" and "project_asset" free; a variant key,
// when given, of 1 to 4096 bytes. Roles are compared exactly. Invalid data on a violation:
// "不支持的 PDF 项目文件 role：{}", "PDF source 文件不能设置 page_index/variant_key",
// "PDF 项目文件 role={} 必须提供 page_index", "PDF 文件 variant_key 必须为 1..=4096 字节".
db::StorageStatus validate_pdf_project_file_role(std::string_view role, bool has_page_index,
                                                 std::optional<std::string_view> variant_key);

struct PdfProjectFileRow {
  std::int64_t project_file_pk = 0;
  std::int64_t project_pk = 0;
  std::string project_id;
  std::int64_t asset_file_pk = 0;
  std::string role;
  std::optional<std::uint32_t> page_index;  // a stored value outside 0..u32 (-1) reads as absent
  std::optional<std::string> variant_key;   // the empty text reads as absent
  json::Value unknown_json;
};

// project_file_pk, project_pk, the project's id, asset_file_pk, role, page_index, variant_key,
// unknown_json, by position.
db::StorageResult<PdfProjectFileRow> map_pdf_project_file_row(const db::Statement& row);
// The row by key on a pooled read connection (no transaction), or nothing.
db::StorageResult<std::optional<PdfProjectFileRow>> read_pdf_project_file(Storage& storage,
                                                                          std::int64_t project_file_pk);

// Equal component by component, or the same canonical path; false when either cannot be resolved.
bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether a file lies in the slot's folder and is named the slot's file or its content-addressed
// form (stem, "-", 64 hex digits of either case, ".", extension).
bool is_cache_file_of_slot(const std::filesystem::path& file, const std::filesystem::path& slot_path);

struct RegisteredPdfCacheFile {
  std::filesystem::path path;
  std::uint64_t byte_size = 0;
};

// The registered file of a slot, present and verified (size and SHA-256 against its asset row, in
// the slot's folder under the slot's name or its content-addressed name), or nothing. Fails only on
// role, storage, metadata ("读取 PDF 缓存元数据失败（{}）：{}") and hashing errors; an unknown
// project is the not-found error. `slot_path` is the absolute path of prepare_pdf_cache_slot.
Result<std::optional<RegisteredPdfCacheFile>> find_registered_pdf_cache_file(
    Storage& storage, std::string_view project_id, std::string_view role, std::uint32_t page_index,
    std::optional<std::string_view> variant_key, const std::filesystem::path& slot_path);

// Registers a published file (asset namespace "pdf_cache") and points the slot's row at it with
// `unknown_json`; the file the row pointed at before is queued for collection when nothing else
// refers to it. After a failure up to the read-back of the row the published file is given up
// (discard_pdf_cache_file), a failed cleanup appended as "{}；同时清理失败的 PDF 缓存登记失败：{}";
// the final checks of the asset file fail without cleanup.
Status<> register_pdf_cache_file(Storage& storage, std::string_view project_id, std::string_view role,
                                 std::uint32_t page_index, std::optional<std::string_view> variant_key,
                                 const PublishedCacheFile& published, const json::Object& unknown_json);

// Gives a published file up: a registered one is queued for collection when nothing refers to it;
// an unregistered one is deleted only when this call created it and it still holds the published
// content; otherwise nothing happens. Refuses a file outside the data directory
// ("拒绝清理数据目录外的 PDF 缓存：{}").
Status<> discard_pdf_cache_file(Storage& storage, const PublishedCacheFile& published);

}  // namespace tova::pdf_workspace
