// Page images of a project: rendering into the page cache once per page, resolution and kind, and
// finding the registered image on later calls without opening the document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "pdf_workspace/cache_files.h"
#include "pdf_workspace/page_drawing.h"
#include "pdf_workspace/queries.h"

namespace tova {
class Storage;
class StorageState;
}  // namespace tova

namespace tova::pdf_workspace {

inline constexpr float kPdfDefaultDpi = 300.0f;
inline constexpr float kPdfThumbnailDpi = 50.0f;
// A thumbnail is drawn at kPdfThumbnailDpi, but never with a side longer than this: a page far
// larger than paper would otherwise make its small image a huge one.
inline constexpr std::uint32_t kPdfThumbnailMaxSide = 1024;
// Bounds of a page image: a resolution finite, above 0 and at most kPdfMaxDpi; at most this many
// pixels in all (each side is at most the renderer's 32,767 as well).
inline constexpr float kPdfMaxDpi = 1200.0f;
inline constexpr std::uint64_t kPdfMaxPagePixels = 150'000'000;

struct PdfPageImage {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
const json::Record<PdfPageImage>& describe(json::Tag<PdfPageImage>);

struct PageRenderRequest {
  std::string project_id;
  std::string role;
  std::string folder;
  std::string file_prefix;
  std::uint32_t page_index = 0;
  float dpi = kPdfDefaultDpi;
  std::uint32_t fit_side = 0;  // 0: none; see pdf::page_pixel_size
  PdfDrawingStop stop;         // asked while the page is drawn
};

// The refusal of a resolution the renderer does not take, or nothing.
Result<Unit, std::string> check_pdf_dpi(double dpi);
// One side in pixels: points × (dpi / 72) in single precision, halves away from zero, at least 1.
std::uint32_t pdf_pixel_side(float points, float dpi);

// A cache slot entered: prepared, locked (until this value goes), the project read, the page in
// range, and the registered image when the registry has one whose PNG header reads.
struct EnteredPdfCacheSlot {
  std::filesystem::path slot;
  PdfCacheSlotGuard lock;
  PdfProjectRow project;
  std::optional<PdfPageImage> registered;
};
Result<EnteredPdfCacheSlot, std::string> enter_pdf_cache_slot(Storage& storage, const std::string& project_id,
                                                              const std::filesystem::path& folder_and_name,
                                                              std::string_view role, std::uint32_t page_index,
                                                              std::string_view variant_key);
// A published file whose PNG header gives its published size, or the failure `prefix` + its path
// (the file given up; a failed give-up appended after "；").
Result<Unit, std::string> check_published_pdf_cache_file(Storage& storage, const PublishedCacheFile& published,
                                                         std::string_view prefix);

// The registered image of the request, or the page drawn (in the drawing process), published and
// registered now. The caller holds the storage state's shared lock.
Result<PdfPageImage, std::string> render_page_to_cache(Storage& storage, const PageRenderRequest& request);
// Draws one page (draw_page_apart, at most kPdfMaxPagePixels) into a PNG stream on `fd` and gives
// its pixel size.
struct PdfRenderedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<PdfRenderedSize, std::string> render_page_png(const PdfPageDrawing& drawing, const PdfDrawingStop& stop, int fd);

// The commands' bodies: the storage state's shared lock around render_page_to_cache.
Result<PdfPageImage, std::string> render_pdf_page(const StorageState& state, const std::string& project_id,
                                                  std::uint32_t page_index, float dpi, PdfDrawingStop stop = {});
Result<PdfPageImage, std::string> render_pdf_thumbnail(const StorageState& state, const std::string& project_id,
                                                       std::uint32_t page_index, PdfDrawingStop stop = {});

}  // namespace tova::pdf_workspace
