// The page cache of PDF projects on disk: where its files live (data directory/pdf_projects/
// <project id>/<slot folder>/<slot file>), the per-slot locks of this process, and the one way a
// cache file is written: a private temporary file beside the slot, synced, named after the SHA-256
// of its content, linked in without ever replacing a file and checked again afterwards. Recording
// a published file, finding it again and giving it up are the registry's (cache_registry.h).
//
// Every failure is one text. A content-addressed file is never removed or replaced here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/poison.h"

namespace tova {
class Storage;
}

namespace tova::image {
struct Image;
}

namespace tova::pdf_workspace {

// ---------------------------------------------------------------------------------------------
// Slots: folders, file names, roles and variant keys

inline constexpr const char* kPdfCacheRootFolder = "pdf_projects";
inline constexpr const char* kPdfPagesFolder = "pages";
inline constexpr const char* kPdfThumbsFolder = "thumbs";
inline constexpr const char* kPdfProcessedFolder = "processed";
inline constexpr const char* kPdfPagePrefix = "page";
inline constexpr const char* kPdfThumbPrefix = "thumb";
inline constexpr const char* kPdfRoleRenderedPage = "rendered_page";
inline constexpr const char* kPdfRoleThumbnail = "thumbnail";
inline constexpr const char* kPdfRolePreprocessed = "preprocessed";
// The namespace word the cache registers its files under.
inline constexpr const char* kPdfCacheAssetNamespace = "pdf_cache";

// The bit pattern of a resolution as a 32-bit IEEE float: 300 gives 0x43960000, 50 0x42480000.
std::uint32_t pdf_dpi_bits(float dpi);
// "{prefix}-{page:05}-{bits:08x}.png", e.g. page-00003-43960000.png.
std::string rendered_slot_file_name(std::string_view prefix, std::uint32_t page_index, std::uint32_t dpi_bits);
// "dpi_bits={bits:08x}".
std::string dpi_variant_key(std::uint32_t dpi_bits);


// The folder of the record database; none for a storage without a database file on disk.
std::optional<std::filesystem::path> pdf_cache_data_dir(const Storage& storage);

// data directory/pdf_projects/<project id>. The id must be one path component (not empty, "." or
// "..", no "/" and no NUL byte): anything else is refused before a folder is made. Creates
// data directory/pdf_projects (0700, with missing parents; its failure is the system's error text
// alone) but not the project's folder. No data directory: "当前存储没有磁盘数据目录".
Result<std::filesystem::path> pdf_project_cache_dir(const Storage& storage, std::string_view project_id);

// Creates the slot's folder (0700, with missing parents) and gives the slot path with that folder
// in canonical form: from then on the slot's key in the lock table and the input of the writers
// and the registry.
Result<std::filesystem::path> prepare_pdf_cache_slot(const std::filesystem::path& slot_path);

// The published name of a content: in the slot's folder, the slot name's stem, "-", the digest,
// "." and the slot name's extension (page-00003-43960000-<digest>.png).
Result<std::filesystem::path> content_addressed_cache_path(const std::filesystem::path& slot_path,
                                                           std::string_view sha256);

// The folder a path names its file in: none for "", "/" and a bare relative name.
std::optional<std::filesystem::path> pdf_cache_parent_of(const std::filesystem::path& path);
// The last component when it names a file (not empty, "." or "..").
std::optional<std::string> pdf_cache_file_name_of(const std::filesystem::path& path);
// The stem and extension of a file name: the extension follows the last "." when that dot is not
// the first character; without such a dot there is none.
struct PdfCacheNameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
PdfCacheNameParts split_pdf_cache_file_name(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Slot locks

struct PdfCacheSlotMutex;

// Holds one slot's mutex; dropping it unlocks and lets the slot's table entry die. A holder
// unwound by an exception leaves the mutex poisoned for every task still waiting for it.
class PdfCacheSlotGuard {
 public:
  PdfCacheSlotGuard(std::shared_ptr<PdfCacheSlotMutex> slot, PoisonGuard<Unit> held)
      : slot_(std::move(slot)), held_(std::move(held)) {}
  PdfCacheSlotGuard(PdfCacheSlotGuard&&) noexcept = default;
  PdfCacheSlotGuard& operator=(PdfCacheSlotGuard&&) = delete;
  PdfCacheSlotGuard(const PdfCacheSlotGuard&) = delete;
  PdfCacheSlotGuard& operator=(const PdfCacheSlotGuard&) = delete;

 private:
  std::shared_ptr<PdfCacheSlotMutex> slot_;  // declared first: outlives the lock it holds
  PoisonGuard<Unit> held_;
};

// Waits for the slot's mutex (the absolute path of prepare_pdf_cache_slot). The table's mutex is
// released before the wait. Errors: "PDF 缓存槽位锁表已损坏", "PDF 缓存槽位锁已损坏：{slot}".
Result<PdfCacheSlotGuard> lock_pdf_cache_slot(const std::filesystem::path& slot_path);
// The table's entry of a slot: none when there is none, otherwise how many tasks hold or wait for
// its mutex (0 for a dead entry, removed at the next acquisition of any slot).
std::optional<long> pdf_cache_slot_lock_entry(const std::filesystem::path& slot_path);

// ---------------------------------------------------------------------------------------------
// Publishing

struct PublishedCacheFile {
  std::filesystem::path path;  // the content-addressed file
  std::string sha256;          // 64 lower-case hex digits
  std::uint64_t byte_size = 0;  // always above 0
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool created = false;  // false: an identical file was there or another writer published it
};

struct PdfCacheImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Writes the content into the open temporary file (a descriptor open for writing) and gives the
// pixel size of the image written; its error text ends the publishing unchanged.
using PdfCacheContentStep = std::function<Result<PdfCacheImageSize>(int fd)>;

// The publishing protocol around one content step. The caller holds the slot's lock.
Result<PublishedCacheFile> publish_pdf_cache_content(const std::filesystem::path& slot_path,
                                                     const PdfCacheContentStep& content);
// The page writer: the content step is the page rendering (render_page_png with its document,
// page and resolution bound).
Result<PublishedCacheFile> render_page_into_cache(const std::filesystem::path& slot_path,
                                                  const PdfCacheContentStep& render_page_png);
// The copy writer: the source file copied in 8 KiB blocks, with the size the caller gives for it.
// Errors of the content step: "打开预处理源图失败：{}", "拷贝原图失败：{}".
Result<PublishedCacheFile> publish_pdf_cache_copy(const std::filesystem::path& slot_path,
                                                  const std::filesystem::path& source, std::uint32_t width,
                                                  std::uint32_t height);
// The image writer: the image encoded as PNG in its own colour type (fast deflate, adaptive
// filters). Error of the content step: "写入预处理 PNG 失败：{}".
Result<PublishedCacheFile> publish_pdf_cache_image(const std::filesystem::path& slot_path, const image::Image& image);

// Encodes an image as PNG (fast deflate, adaptive filters) into an open file; the error is the
// encoder's text (a failed write gives the system's error text).
Status<> write_cache_png(int fd, const image::Image& image);
// The same for RGBA pixels held elsewhere (width × height × 4 bytes).
Status<> write_cache_png_raw(int fd, std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB blocks. Errors:
// "打开缓存文件失败（{path}）：{}", "读取缓存文件失败（{path}）：{}".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Width and height from a PNG's first 24 bytes (the IHDR fields); none when the file cannot be
// opened, is shorter or does not start with 0x89 "PNG".
std::optional<PdfCacheImageSize> read_png_dimensions(const std::filesystem::path& path);

}  // namespace tova::pdf_workspace
