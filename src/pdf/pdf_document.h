// The PDF layer: opening a document from a descriptor, its page count, title and outline, page
// sizes, page rendering into RGBA pixels and page text. The engine (poppler) stays behind this
// header. Every engine call runs under one process-wide lock, the innermost lock of the program:
// nothing else is taken while it is held, and pixel conversion runs after it is released. The
// workspace draws its page images in a process of their own (render_worker.h), so that a page's
// memory and time stay bounded and stoppable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tova::pdf {

// Bounds of every outline walk, so a malformed outline cannot make one unbounded: entries nested
// deeper than this many levels are not visited (top-level entries are at depth 0, so depths
// 0 to 63 are kept), and a walk stops after this many entries in all.
inline constexpr std::uint32_t kMaxOutlineDepth = 64;
inline constexpr std::uint32_t kMaxOutlineEntries = 100000;

// The largest bitmap side the renderer accepts, in pixels.
inline constexpr std::uint32_t kMaxRenderSide = 32767;

// The refusal of a page whose drawing would need more memory than its budget (an embedded image
// the engine can only decode whole, far larger than the page image asked for).
inline constexpr const char* kPageImageTooLarge = "这一页的图像太大，无法显示";

// Page size in points: the crop box with the page's rotation applied (a page turned by 90 or 270
// degrees has its sides swapped).
struct PageSize {
  float width = 0;
  float height = 0;
};

// Pixel size of a page image.
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One side in pixels: points × (dpi / 72) in single precision, halves away from zero, at least 1
// (at most 2147483647).
std::uint32_t pixel_side(float points, float dpi);
// The page's size at `dpi`; with `fit_side` above 0 a longer side beyond it is brought down to
// exactly `fit_side`, the other side in proportion (at least 1).
PixelSize page_pixel_size(PageSize points, float dpi, std::uint32_t fit_side);

// One outline entry: its title as stored (untrimmed, possibly empty), the zero-based page of its
// destination (0 when it has none, when its action goes elsewhere than a page of this document or
// when the destination names no page) and its children in order. A named destination is looked
// up in the catalog's /Dests dictionary, then in the /Names /Dests tree.
struct OutlineItem {
  std::string title;
  std::uint32_t page_index = 0;
  std::vector<OutlineItem> children;
};

// A rendered page: width × height pixels, four 8-bit channels in red, green, blue, alpha order
// (not premultiplied), rows from top to bottom without padding.
struct RgbaPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// An open document. Owning and movable (a moved-from value may only be destroyed or assigned
// to); the engine's document is freed under the engine lock when the value is destroyed. Methods
// may be called from any thread.
class PdfDocument {
 public:
  // Loads the document behind `fd` without a password. The descriptor stays the caller's to
  // close; the engine reads through a duplicate of it, which shares its file offset, so the
  // offset is unspecified afterwards (read it with pread). Fails with "打开 PDF 失败：" followed
  // by the engine's message: not a PDF, damaged or cut short, empty, or needing a password.
  static Result<PdfDocument, std::string> open_fd(int fd);

  PdfDocument(PdfDocument&& other) noexcept;
  PdfDocument& operator=(PdfDocument&& other) noexcept;
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;
  ~PdfDocument();

  std::uint32_t page_count() const;

  // Fails with "获取第 {index} 页失败：…" for an index not below the page count or a page the
  // engine cannot load.
  Result<PageSize, std::string> page_size(std::uint32_t index) const;

  // The Info dictionary's title with white space trimmed from both ends; absent when there is
  // none or it is blank.
  std::optional<std::string> title() const;

  // Whether the outline has at least one top-level entry.
  bool has_outline() const;

  // The outline tree, bounded by kMaxOutlineDepth and kMaxOutlineEntries. Entries that repeat
  // one of their siblings or ancestors are left out by the engine's reader.
  std::vector<OutlineItem> outline() const;

  // Draws the page, with its annotations and form fields that have appearances, onto opaque white
  // at exactly width × height pixels (the page's size in points scaled to fit). Fails with
  // "获取第 {index} 页失败：…" for a page that cannot be had and "渲染第 {index} 页失败：…" for a
  // width or height of 0 or above kMaxRenderSide or a bitmap that cannot be allocated.
  Result<RgbaPixels, std::string> render_rgba(std::uint32_t index, std::uint32_t width,
                                              std::uint32_t height) const;
  // The same drawing written where `destination` says once the page is drawn (width × height × 4
  // bytes; its failure text is the call's), so that nothing is set aside for a page that fails.
  using RgbaDestination = std::function<Result<std::uint8_t*, std::string>()>;
  Result<Unit, std::string> render_rgba_into(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                             const RgbaDestination& destination) const;

  // The pixel size of the page drawn at `dpi` (page_pixel_size with `fit_side`). Page failures as
  // for page_size; "渲染第 {index} 页失败：页面图像 {w}×{h} 像素超出上限" when a side is above
  // kMaxRenderSide or there are more than `max_pixels` pixels.
  Result<PixelSize, std::string> pixel_size_at(std::uint32_t index, float dpi, std::uint32_t fit_side,
                                               std::uint64_t max_pixels) const;

  // The page's text as the engine extracts it, in UTF-8. Page failures as for page_size.
  Result<std::string, std::string> page_text(std::uint32_t index) const;

 private:
  struct Handle;
  explicit PdfDocument(Handle* handle) : handle_(handle) {}
  Handle* handle_ = nullptr;
};

// How many documents this process has opened successfully (a cache hit can be shown to open none).
std::uint64_t pdf_documents_opened();

}  // namespace tova::pdf
