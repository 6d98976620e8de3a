#include "cleanup/file_operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cleanup/clear_missing.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "image_codec/image_codec.h"
#include "records/text_case.h"
#include "storage/assets.h"
#include "storage/gc.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// JSON forms

const json::Record<CleanupFilesQuery>& describe(json::Tag<CleanupFilesQuery>) {
  static const auto& r = json::describe_record<CleanupFilesQuery>("Query", [](auto& r) {
    r.field("search", &CleanupFilesQuery::search);
    r.field("kind", &CleanupFilesQuery::kind);
    r.field("cursor", &CleanupFilesQuery::cursor);
    r.field("limit", &CleanupFilesQuery::limit);
  });
  return r;
}

const json::Record<CleanupFileItem>& describe(json::Tag<CleanupFileItem>) {
  static const auto& r = json::describe_record<CleanupFileItem>("CleanupFileItem", [](auto& r) {
    r.field("id", &CleanupFileItem::id);
    r.field("token", &CleanupFileItem::token);
    r.field("name", &CleanupFileItem::name);
    r.field("path", &CleanupFileItem::path);
    r.field("kind", &CleanupFileItem::kind);
    r.field("size", &CleanupFileItem::size);
    r.field("modifiedAt", &CleanupFileItem::modified_at_ms);
    r.field("retained", &CleanupFileItem::retained);
    r.field("retry", &CleanupFileItem::retry);
  });
  return r;
}

const json::Record<SkippedCleanupEntry>& describe(json::Tag<SkippedCleanupEntry>) {
  static const auto& r = json::describe_record<SkippedCleanupEntry>("SkippedCleanupEntry", [](auto& r) {
    r.field("id", &SkippedCleanupEntry::id);
    r.field("name", &SkippedCleanupEntry::name);
    r.field("path", &SkippedCleanupEntry::path);
    r.field("reason", &SkippedCleanupEntry::reason);
    r.field("token", &SkippedCleanupEntry::token);
    r.field("clearBlockedReason", &SkippedCleanupEntry::clear_blocked_reason).omit_empty();
  });
  return r;
}

const json::Record<CleanupFilePage>& describe(json::Tag<CleanupFilePage>) {
  static const auto& r = json::describe_record<CleanupFilePage>("CleanupFilePage", [](auto& r) {
    r.field("items", &CleanupFilePage::items);
    r.field("total", &CleanupFilePage::total);
    r.field("totalBytes", &CleanupFilePage::total_bytes);
    r.field("nextCursor", &CleanupFilePage::next_cursor);
    r.field("unavailable", &CleanupFilePage::unavailable);
    r.field("skipped", &CleanupFilePage::skipped);
  });
  return r;
}

const json::Record<CleanupFilePreview>& describe(json::Tag<CleanupFilePreview>) {
  static const auto& r = json::describe_record<CleanupFilePreview>("CleanupFilePreview", [](auto& r) {
    r.field("kind", &CleanupFilePreview::kind);
    r.field("text", &CleanupFilePreview::text);
    r.field("imageUrl", &CleanupFilePreview::image_url);
    r.field("truncated", &CleanupFilePreview::truncated);
  });
  return r;
}

const json::Record<CleanupDeleteOutcome>& describe(json::Tag<CleanupDeleteOutcome>) {
  static const auto& r = json::describe_record<CleanupDeleteOutcome>("CleanupDeleteOutcome", [](auto& r) {
    r.field("deletedIds", &CleanupDeleteOutcome::deleted_ids);
    r.field("deletedBytes", &CleanupDeleteOutcome::deleted_bytes);
    r.field("failures", &CleanupDeleteOutcome::failures);
  });
  return r;
}

namespace {

constexpr std::string_view kFileInUse = "CLEANUP_FILE_IN_USE";
constexpr std::string_view kFileChanged = "CLEANUP_FILE_CHANGED";
constexpr std::string_view kPreviewUnsupported = "CLEANUP_PREVIEW_UNSUPPORTED";
constexpr std::string_view kInvalidSelection = "CLEANUP_INVALID_SELECTION";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::error_code os_code(int e) { return std::error_code(e, std::system_category()); }

const CleanupFileItem* find_item(const CleanupScan& scan, std::int64_t id) {
  for (const auto& item : scan.items)
    if (item.id == id) return &item;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Preview

// Reads at most `limit` bytes from the start of a file opened without waiting; the opened thing
// must still be the regular file that was verified.
Result<std::string, StorageError> read_prefix(const fs::path& path, std::string_view operation, std::size_t limit) {
  auto opened = open_without_waiting(path);
  if (!opened) return err(io_error_with_path(operation, path, os_code(opened.error().code)));
  if (!S_ISREG(opened->st.st_mode)) return err(coded_storage_error(kFileChanged));
  // Sized by what the handle says, so a small file costs no more than itself.
  std::string bytes;
  bytes.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(opened->st.st_size) + 1)));
  std::vector<char> chunk(64 * 1024);
  while (bytes.size() < limit) {
    const ssize_t n = ::read(opened->fd.get(), chunk.data(), std::min(chunk.size(), limit - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_with_path(operation, path, os_code(errno)));
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<CleanupFilePreview, StorageError> preview_text(const CleanupFileItem& item) {
  TOVA_TRY(std::string bytes, read_prefix(item.location, "读取清理文件预览", kCleanupTextPreviewBytes + 1));
  CleanupFilePreview preview;
  preview.kind = "text";
  preview.truncated = bytes.size() > kCleanupTextPreviewBytes;
  if (preview.truncated) bytes.resize(kCleanupTextPreviewBytes);
  preview.text = lossy_utf8(bytes);
  return preview;
}

// The decoder the extension names, as the image library's reader picks it; svg and heic have none.
std::optional<image::Format> format_for_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  using F = image::Format;
  static const std::pair<std::string_view, F> kTable[] = {
      {"png", F::Png},     {"apng", F::Png}, {"jpg", F::Jpeg},  {"jpeg", F::Jpeg}, {"jfif", F::Jpeg}, {"gif", F::Gif},
      {"webp", F::WebP},   {"tif", F::Tiff}, {"tiff", F::Tiff}, {"bmp", F::Bmp},   {"ico", F::Ico},   {"hdr", F::Hdr},
      {"exr", F::OpenExr}, {"pbm", F::Pnm},  {"pgm", F::Pnm},   {"ppm", F::Pnm},   {"pnm", F::Pnm},   {"pam", F::Pnm},
      {"ff", F::Farbfeld}, {"tga", F::Tga},  {"dds", F::Dds},   {"avif", F::Avif}, {"qoi", F::Qoi},
  };
  for (const auto& [text, format] : kTable)
    if (ext == text) return format;
  return std::nullopt;
}

Result<CleanupFilePreview, StorageError> preview_image(const CleanupFileItem& item) {
  const auto unsupported = [] { return coded_storage_error(kPreviewUnsupported); };
  // The facade decodes from memory, so the encoded bytes count against the allowance too: a file
  // larger than it is refused from the bytes read instead of costing its whole size.
  TOVA_TRY(const std::string bytes, read_prefix(item.location, "读取清理图片", kCleanupImageAllowance + 1));
  if (bytes.size() > kCleanupImageAllowance) return err(unsupported());
  const auto format = format_for_extension(item.location);
  if (!format) return err(unsupported());

  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  image::Limits limits;
  limits.max_alloc = kCleanupImageAllowance;
  // The header decides before any pixel buffer exists.
  auto info = image::read_bounded_info(data, *format, limits);
  if (!info || info->width == 0 || info->height == 0 || info->decoded_bytes() > kCleanupImageAllowance)
    return err(unsupported());
  image::Image scaled;
  {
    auto decoded = image::decode(data, *format, image::within_decode_bounds(limits));
    if (!decoded || decoded->width == 0 || decoded->height == 0) return err(unsupported());
    const auto [width, height] =
        image::fit_within(decoded->width, decoded->height, kCleanupImagePreviewSide, kCleanupImagePreviewSide);
    scaled = image::resize_box(*decoded, width, height);
  }
  auto png = image::encode_png(scaled);
  if (!png) return err(unsupported());

  CleanupFilePreview preview;
  preview.kind = "image";
  preview.image_url = "data:image/png;base64," + base64::encode(std::span<const std::uint8_t>(*png));
  return preview;
}

// ---------------------------------------------------------------------------------------------
// Deletion

// Steps 7 to 11 inside the selection's write transaction: purge the trashed records and the
// annotation documents that still name the file, then queue it for the collector.
Result<Unit, StorageError> release_cleanup_file(const db::Connection& conn, std::int64_t id, std::int64_t now_ms) {
  TOVA_CHECK(conn.execute("DELETE FROM ocr_records WHERE image_asset_file_pk = ?1 AND deleted_at_ms <= ?2",
                          {db::SqlValue(id), db::SqlValue(now_ms - kCleanupGraceMs)}));

  // The other image of each annotation document loses its last reference with the document;
  // released here, or no inventory would ever list it again.
  std::vector<std::int64_t> partners;
  {
    TOVA_TRY(auto st, conn.prepare("SELECT source_asset_file_pk, rendered_asset_file_pk FROM annotation_documents "
                                   "WHERE source_asset_file_pk = ?1 OR rendered_asset_file_pk = ?1"));
    TOVA_CHECK(st.bind(1, id));
    for (;;) {
      TOVA_TRY(const bool row, st.step());
      if (!row) break;
      TOVA_TRY(const std::int64_t source, st.get_i64(0));
      TOVA_TRY(const std::int64_t rendered, st.get_i64(1));
      if (source != id) partners.push_back(source);
      if (rendered != id) partners.push_back(rendered);
    }
  }
  TOVA_CHECK(
      conn.execute("DELETE FROM annotation_documents WHERE source_asset_file_pk = ?1 OR rendered_asset_file_pk = ?1",
                   {db::SqlValue(id)}));
  for (const std::int64_t partner : partners) TOVA_CHECK(release_asset_file_if_unreferenced(conn, partner, now_ms));

  TOVA_TRY(const std::int64_t references, count_asset_file_references(conn, id));
  if (references != 0) return err(coded_storage_error(kFileInUse));
  TOVA_CHECK(
      conn.execute("UPDATE asset_files SET retained_at_ms = NULL, retained_reason = NULL WHERE asset_file_pk = ?1",
                   {db::SqlValue(id)}));
  TOVA_CHECK(enqueue_asset_file_gc(conn, id, now_ms, now_ms));
  return Unit{};
}

// One selection, from verification to the collector's verdict.
Result<Unit, StorageError> delete_one(const StorageWriteGuard& exclusive, const CleanupFileItem* item,
                                      const CleanupSelection& selection) {
  if (!item) return err(coded_storage_error(kFileInUse));
  Storage& storage = *exclusive;
  TOVA_CHECK(verify_cleanup_selection(storage, *item, selection.token));
  const std::int64_t now_ms = clock().now_ms();
  TOVA_CHECK(run_write_transaction(storage,
                                   [&](db::Connection& conn) { return release_cleanup_file(conn, item->id, now_ms); }));

  AssetGcReport report;
  TOVA_CHECK(run_asset_gc_pass(report, exclusive, clock().now_ms(), 1, std::vector<std::int64_t>{item->id}));
  if (!report.failures.empty()) return err(StorageError::invalid_data(report.failures.front().error));
  for (const std::int64_t removed : report.removed_asset_file_pks)
    if (removed == item->id) return Unit{};
  return err(coded_storage_error(kFileInUse));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// List

CleanupFilePage page_cleanup_files(CleanupScan scan, const CleanupFilesQuery& query) {
  const bool every_kind = !query.kind || *query.kind == "all";
  const std::string search = unicode_lower_case(trim_white_space(query.search));
  std::vector<CleanupFileItem> passed;
  CleanupFilePage page;
  for (auto& item : scan.items) {
    if (!every_kind && item.kind != *query.kind) continue;
    if (!search.empty() && unicode_lower_case(item.path).find(search) == std::string::npos) continue;
    ++page.total;
    page.total_bytes = saturating_add(page.total_bytes, item.size);
    passed.push_back(std::move(item));
  }

  std::uint64_t size = query.limit.value_or(kCleanupPageDefault);
  if (size == 0) size = 1;
  if (size > kCleanupPageMax) size = kCleanupPageMax;
  for (auto& item : passed) {
    if (query.cursor && item.id >= *query.cursor) continue;
    if (page.items.size() == size) {
      page.next_cursor = page.items.back().id;
      break;
    }
    page.items.push_back(std::move(item));
  }
  page.unavailable = scan.unavailable;
  page.skipped = std::move(scan.skipped);
  return page;
}

Result<CleanupFilePage, StorageError> query_cleanup_files(Storage& storage, const CleanupFilesQuery& query) {
  TOVA_TRY(auto scan, scan_cleanup_files(storage));
  return page_cleanup_files(std::move(scan), query);
}

Result<CleanupFilePreview, StorageError> preview_cleanup_item(const CleanupFileItem& item) {
  if (item.kind == "image") return preview_image(item);
  if (item.kind == "text") return preview_text(item);
  CleanupFilePreview preview;
  preview.kind = item.kind;
  return preview;
}

Result<CleanupFilePreview, StorageError> preview_cleanup_file(Storage& storage, const CleanupSelection& selection) {
  TOVA_TRY(const auto scan, scan_cleanup_files(storage));
  const CleanupFileItem* item = find_item(scan, selection.id);
  if (!item) return err(coded_storage_error(kFileInUse));
  TOVA_CHECK(verify_cleanup_selection(storage, *item, selection.token));
  return preview_cleanup_item(*item);
}

Result<CleanupDeleteOutcome, StorageError> delete_cleanup_files(const StorageWriteGuard& exclusive,
                                                                const std::vector<CleanupSelection>& selections) {
  if (selections.empty() || selections.size() > kCleanupSelectionLimit)
    return err(coded_storage_error(kInvalidSelection));
  TOVA_TRY(const auto scan, scan_cleanup_files(*exclusive));
  std::unordered_map<std::int64_t, const CleanupFileItem*> by_id;
  for (const auto& item : scan.items) by_id.emplace(item.id, &item);

  CleanupDeleteOutcome outcome;
  std::unordered_set<std::int64_t> processed;
  for (const auto& selection : selections) {
    if (!processed.insert(selection.id).second) continue;
    const auto found = by_id.find(selection.id);
    const CleanupFileItem* item = found == by_id.end() ? nullptr : found->second;
    if (auto done = delete_one(exclusive, item, selection); !done) {
      outcome.failures.push_back(CleanupItemFailure{selection.id, done.error().display()});
      continue;
    }
    outcome.deleted_ids.push_back(selection.id);
    outcome.deleted_bytes = saturating_add(outcome.deleted_bytes, item->size);
  }
  return outcome;
}

}  // namespace tova
