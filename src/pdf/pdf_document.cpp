// The PDF layer over poppler-glib and cairo. poppler shares state between documents (global
// parameters, font caches), so every call into it, from opening to freeing, runs under one
// process-wide mutex; cairo's text drawing reaches poppler's fonts, so the cairo context that
// poppler draws into is also destroyed under it. Allocating the bitmap, painting it white and
// turning its pixels into RGBA run outside the lock.
#include "pdf/pdf_document.h"

#include <cairo.h>
#include <fcntl.h>
#include <glib-object.h>
#include <glib.h>
#include <poppler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"

namespace tova::pdf {
namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
// The mutex is not recursive: code that already holds it must not call a PdfDocument method that
// locks, or destroy an open PdfDocument, or it would deadlock.
std::mutex& pdf_engine_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Counts successful opens over the life of the process; closing a document does not lower it.
std::atomic<std::uint64_t> pdf_opened_count{0};

struct PdfGlibFree {
  void operator()(gchar* text) const { g_free(text); }
};
using PdfGlibText = std::unique_ptr<gchar, PdfGlibFree>;

struct PdfCairoSurfaceFree {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct PdfCairoContextFree {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using PdfCairoSurface = std::unique_ptr<cairo_surface_t, PdfCairoSurfaceFree>;
using PdfCairoContext = std::unique_ptr<cairo_t, PdfCairoContextFree>;

// The pixels of a page's surface: a mapping of its own, in large pages where the system has them,
// so that a page drawn in a fresh process does not fault its surface in one small page at a time.
// Without a mapping (none could be made) cairo allocates the surface itself.
struct PdfSurfaceMemory {
  // Surfaces smaller than one such block get no mapping. With 4 bytes to a pixel, 700×700 needs
  // 1,960,000 bytes, below 2,097,152, so data stays null and cairo allocates.
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;
  PdfSurfaceMemory(std::uint32_t width, std::uint32_t height) {
    stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width));
    if (stride <= 0) return;
    const std::size_t wanted = static_cast<std::size_t>(stride) * height;
    if (wanted < kLargePage) return;
    // Rounds up to whole blocks: 1000×1000 pixels need 4,000,000 bytes and map 4,194,304. The
    // destructor unmaps this same size, so it must not change once the mapping exists.
    size = (wanted + kLargePage - 1) / kLargePage * kLargePage;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    ::madvise(mapped, size, MADV_HUGEPAGE);
    data = static_cast<unsigned char*>(mapped);
  }
  ~PdfSurfaceMemory() {
    // data is set only after a successful mmap, so a null here means there is nothing to unmap,
    // even where size was already computed.
    if (data) ::munmap(data, size);
  }
  // The object owns its mapping and a copy would unmap it a second time.
  PdfSurfaceMemory(const PdfSurfaceMemory&) = delete;
  PdfSurfaceMemory& operator=(const PdfSurfaceMemory&) = delete;
  unsigned char* data = nullptr;
  std::size_t size = 0;
  int stride = 0;
};

// Freed by the caller while it still holds the engine lock.
struct PdfPageFree {
  void operator()(PopplerPage* page) const { g_object_unref(page); }
};
using PdfPageRef = std::unique_ptr<PopplerPage, PdfPageFree>;

// The number shown is the index as passed in, counted from zero; the render failure message does
// the same.
std::string pdf_page_failure(std::uint32_t index, std::string_view why) {
  return fmt::format("获取第 {} 页失败：{}", index, why);
}

std::string pdf_render_failure(std::uint32_t index, std::string_view why) {
  return fmt::format("渲染第 {} 页失败：{}", index, why);
}

// A count of zero or below becomes 0, so the range check in pdf_fetch_page then refuses every
// index.
std::uint32_t pdf_page_total(PopplerDocument* document) {
  const int count = poppler_document_get_n_pages(document);
  return count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

// Caller holds the engine lock.
Result<PdfPageRef, std::string> pdf_fetch_page(PopplerDocument* document, std::uint32_t index) {
  const std::uint32_t total = pdf_page_total(document);
  // This check also makes the cast to int below lossless, since total itself came from a positive
  // int.
  if (index >= total) return err(pdf_page_failure(index, fmt::format("页码超出范围（共 {} 页）", total)));
  PopplerPage* page = poppler_document_get_page(document, static_cast<int>(index));
  if (!page) return err(pdf_page_failure(index, "无法加载页面"));
  return PdfPageRef(page);
}

// Destinations count pages from 1: page 5 gives 4. Zero and negative numbers give 0, the same
// result as page 1, so callers cannot tell a missing page from the first one.
std::uint32_t pdf_zero_based_page(int page_num) {
  return page_num >= 1 ? static_cast<std::uint32_t>(page_num - 1) : 0;
}

// State shared by the whole recursive walk of one outline: the entry count spans all levels, and
// the destination tree is built at most once. The tree is released by outline(), not by this
// struct.
struct PdfOutlineWalk {
  PopplerDocument* document = nullptr;
  std::uint32_t entries = 0;
  // Every named destination, from the /Dests dictionary and the /Names tree, made on first need.
  GTree* all_dests = nullptr;
  bool all_dests_made = false;
};

// Caller holds the engine lock.
std::uint32_t pdf_named_page(PdfOutlineWalk& walk, const char* name) {
  if (PopplerDest* found = poppler_document_find_dest(walk.document, name)) {
    const std::uint32_t page = pdf_zero_based_page(found->page_num);
    poppler_dest_free(found);
    return page;
  }
  // poppler's lookup stops at the /Dests dictionary when a document has one, and never reaches
  // the name tree that holds the name.
  if (!walk.all_dests_made) {
    // Set before the attempt, so a null result is remembered too and later names do not build the
    // tree again.
    walk.all_dests_made = true;
    walk.all_dests = poppler_document_create_dests_tree(walk.document);
  }
  // A name found in neither place leads to page 0.
  if (!walk.all_dests) return 0;
  const auto* dest = static_cast<const PopplerDest*>(g_tree_lookup(walk.all_dests, name));
  return dest ? pdf_zero_based_page(dest->page_num) : 0;
}

// The zero-based page an outline action leads to; 0 when it leads to no page of this document.
// Caller holds the engine lock.
std::uint32_t pdf_action_page(PdfOutlineWalk& walk, const PopplerAction* action) {
  if (!action || action->type != POPPLER_ACTION_GOTO_DEST) return 0;
  const PopplerDest* dest = action->goto_dest.dest;
  if (!dest) return 0;
  // An explicit destination carries its page number itself; only a named one needs the lookup.
  if (dest->type != POPPLER_DEST_NAMED) return pdf_zero_based_page(dest->page_num);
  return dest->named_dest ? pdf_named_page(walk, dest->named_dest) : 0;
}

// Appends the entries of one sibling chain, starting at `iter`, with their descendants.
// Caller holds the engine lock.
void pdf_walk_outline(PdfOutlineWalk& walk, PopplerIndexIter* iter, std::uint32_t depth,
                      std::vector<OutlineItem>& out) {
  do {
    // The limit counts entries over all levels. Once it is reached each open level returns in
    // turn, and the parents still being filled are kept with the children gathered so far.
    if (walk.entries >= kMaxOutlineEntries) return;
    ++walk.entries;
    OutlineItem item;
    if (PopplerAction* action = poppler_index_iter_get_action(iter)) {
      if (action->any.title) item.title = action->any.title;
      // The destination belongs to the action, so the page has to be worked out before the action
      // is freed. An entry without an action keeps the item's default values.
      item.page_index = pdf_action_page(walk, action);
      poppler_action_free(action);
    }
    // Stops the recursion at the depth limit: an entry on the deepest permitted level is kept, but
    // its children are not visited.
    if (depth + 1 < kMaxOutlineDepth) {
      if (PopplerIndexIter* child = poppler_index_iter_get_child(iter)) {
        pdf_walk_outline(walk, child, depth + 1, item.children);
        poppler_index_iter_free(child);
      }
    }
    // The parent is appended after its subtree is complete, and since the children went into
    // item.children, the order of siblings in out is unchanged.
    out.push_back(std::move(item));
  } while (poppler_index_iter_next(iter));
}

// Undoes the premultiplication, rounding to nearest by adding half of alpha. Channel 64 at alpha
// 128 gives (16320 + 64) / 128 = 128. Alpha must not be 0, which the caller handles apart; a
// channel larger than its alpha is clamped to 255.
std::uint8_t pdf_unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  const std::uint32_t value = (channel * 255 + alpha / 2) / alpha;
  return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

// Cairo's ARGB32 holds each pixel as one native-endian 32-bit word with premultiplied colour.
void pdf_surface_to_rgba(cairo_surface_t* surface, std::uint32_t width, std::uint32_t height, std::uint8_t* dst) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows are found by the surface's stride, which may exceed width × 4, while dst is filled
  // without gaps and must have room for width × height × 4 bytes.
  const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = data + stride * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t word;
      // Copying the word out avoids reading bytes through a pointer of another type. As a number
      // it reads 0xAARRGGBB on either byte order: 0x80400000 has alpha 128 and red 64, and is
      // written as the bytes 128, 0, 0, 128.
      std::memcpy(&word, row + std::size_t{x} * 4, 4);
      const std::uint32_t a = word >> 24;
      const std::uint32_t r = (word >> 16) & 0xFF, g = (word >> 8) & 0xFF, b = word & 0xFF;
      // An opaque pixel's colours are already plain values, so the division is skipped.
      if (a == 255) {
        dst[0] = static_cast<std::uint8_t>(r);
        dst[1] = static_cast<std::uint8_t>(g);
        dst[2] = static_cast<std::uint8_t>(b);
      } else if (a == 0) {
        dst[0] = dst[1] = dst[2] = 0;
      } else {
        dst[0] = pdf_unpremultiply(r, a);
        dst[1] = pdf_unpremultiply(g, a);
        dst[2] = pdf_unpremultiply(b, a);
      }
      dst[3] = static_cast<std::uint8_t>(a);
      dst += 4;
    }
  }
}

}  // namespace

// Owns one reference to the poppler document. A PdfDocument holds this through handle_, which is
// null once the object has been moved from; such an object may be destroyed or assigned to, but
// the reading methods use handle_ without a check.
struct PdfDocument::Handle {
  PopplerDocument* document = nullptr;
};

Result<PdfDocument, std::string> PdfDocument::open_fd(int fd) {
  // poppler closes the descriptor it is given, on failure too. The copy is above the standard
  // descriptors: poppler reads descriptor 0 as standard input, a stream from its current offset.
  const int engine_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (engine_fd < 0) return err("打开 PDF 失败：" + os_error_text(errno));
  auto handle = std::make_unique<Handle>();
  GError* error = nullptr;
  {
    std::lock_guard lock(pdf_engine_mutex());
    // The engine takes over engine_fd here whatever the outcome, so no path below closes it. The
    // caller's own fd stays open and remains the caller's to close.
    handle->document = poppler_document_new_from_fd(engine_fd, nullptr, &error);
  }
  if (!handle->document) {
    // The error may be absent or have no message, hence the fallback text. The message is copied
    // before the error that owns it is freed.
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err("打开 PDF 失败：" + message);
  }
  if (error) g_error_free(error);
  pdf_opened_count.fetch_add(1, std::memory_order_relaxed);
  // Ownership of the handle passes from the unique_ptr to the PdfDocument, whose destructor
  // deletes it.
  return PdfDocument(handle.release());
}

PdfDocument::PdfDocument(PdfDocument&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

PdfDocument& PdfDocument::operator=(PdfDocument&& other) noexcept {
  if (this != &other) {
    // The old document moves into a temporary, whose destructor releases it under the engine lock
    // at the end of this block. The self-assignment test keeps an object from giving up its own
    // document.
    PdfDocument dropped(std::move(*this));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PdfDocument::~PdfDocument() {
  if (!handle_) return;
  {
    // Dropping the reference can free the document, which is a call into the engine like any
    // other. Deleting the handle itself needs no lock.
    std::lock_guard lock(pdf_engine_mutex());
    g_object_unref(handle_->document);
  }
  delete handle_;
}

std::uint32_t PdfDocument::page_count() const {
  std::lock_guard lock(pdf_engine_mutex());
  return pdf_page_total(handle_->document);
}

Result<PageSize, std::string> PdfDocument::page_size(std::uint32_t index) const {
  std::lock_guard lock(pdf_engine_mutex());
  // page is declared after the lock and so is destroyed before it, on the error path as well,
  // which keeps the unref under the mutex.
  TOVA_TRY(PdfPageRef page, pdf_fetch_page(handle_->document, index));
  double width = 0, height = 0;
  poppler_page_get_size(page.get(), &width, &height);
  return PageSize{static_cast<float>(width), static_cast<float>(height)};
}

std::optional<std::string> PdfDocument::title() const {
  // Declared outside the locked block so that the text outlives it and can be trimmed without
  // holding up other users of the engine.
  PdfGlibText raw;
  {
    std::lock_guard lock(pdf_engine_mutex());
    raw.reset(poppler_document_get_title(handle_->document));
  }
  if (!raw) return std::nullopt;
  const std::string_view trimmed = trim_white_space(raw.get());
  // A title of nothing but white space counts as no title.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool PdfDocument::has_outline() const {
  std::lock_guard lock(pdf_engine_mutex());
  // poppler gives no iterator for a document without an outline, so its mere existence is the
  // answer.
  PopplerIndexIter* iter = poppler_index_iter_new(handle_->document);
  if (!iter) return false;
  poppler_index_iter_free(iter);
  return true;
}

std::vector<OutlineItem> PdfDocument::outline() const {
  std::vector<OutlineItem> items;
  std::lock_guard lock(pdf_engine_mutex());
  PopplerIndexIter* iter = poppler_index_iter_new(handle_->document);
  if (!iter) return items;
  PdfOutlineWalk walk{handle_->document};
  pdf_walk_outline(walk, iter, 0, items);
  poppler_index_iter_free(iter);
  // Done while the lock is still held, because freeing the destinations in the tree calls into
  // poppler.
  if (walk.all_dests) g_tree_destroy(walk.all_dests);
  return items;
}

Result<RgbaPixels, std::string> PdfDocument::render_rgba(std::uint32_t index, std::uint32_t width,
                                                         std::uint32_t height) const {
  RgbaPixels pixels;
  // Sizes out of range allocate nothing here; render_rgba_into applies the same limits and returns
  // the error for them.
  if (width > 0 && height > 0 && width <= kMaxRenderSide && height <= kMaxRenderSide) {
    try {
      pixels.rgba.resize(std::size_t{width} * height * 4);
    } catch (const std::bad_alloc&) {
      return err(pdf_render_failure(index, "内存不足"));
    }
  }
  // The buffer already has its full size, so the callback only hands out its address and cannot
  // fail.
  TOVA_CHECK(render_rgba_into(index, width, height, [&]() -> Result<std::uint8_t*, std::string> { return pixels.rgba.data(); }));
  pixels.width = width;
  pixels.height = height;
  return pixels;
}

Result<Unit, std::string> PdfDocument::render_rgba_into(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                                        const RgbaDestination& destination) const {
  if (width == 0 || height == 0 || width > kMaxRenderSide || height > kMaxRenderSide) {
    return err(pdf_render_failure(
        index, fmt::format("位图尺寸 {}×{} 超出范围（每边 1 到 {} 像素）", width, height, kMaxRenderSide)));
  }
  // Must be declared before surface: locals are destroyed in reverse order, and the surface draws
  // into this memory, so the mapping has to go last.
  const PdfSurfaceMemory memory(width, height);
  PdfCairoSurface surface(
      memory.data ? cairo_image_surface_create_for_data(memory.data, CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                        static_cast<int>(height), memory.stride)
                  : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  // cairo reports failure through an error surface rather than a null pointer, so the status is
  // what has to be tested.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return err(pdf_render_failure(index, cairo_status_to_string(cairo_surface_status(surface.get()))));
  }
  PdfCairoContext context(cairo_create(surface.get()));
  // A new surface is fully transparent. Without the white ground, parts of the page with no
  // drawing would come out with alpha 0.
  cairo_set_source_rgb(context.get(), 1, 1, 1);
  cairo_paint(context.get());
  cairo_status_t drawn = CAIRO_STATUS_SUCCESS;
  {
    std::lock_guard lock(pdf_engine_mutex());
    auto page = pdf_fetch_page(handle_->document, index);
    if (!page) {
      // context lives outside this block and would otherwise be destroyed only after the lock is
      // released; the same holds for the other early return.
      context.reset();
      return err(std::move(page).error());
    }
    double page_width = 0, page_height = 0;
    poppler_page_get_size(page->get(), &page_width, &page_height);
    // Written as !(x > 0) so that NaN is caught along with zero and negative sizes. The divisions
    // below rely on it.
    if (!(page_width > 0) || !(page_height > 0) || !std::isfinite(page_width) || !std::isfinite(page_height)) {
      context.reset();
      return err(pdf_render_failure(index, fmt::format("页面尺寸无效（{}×{}）", page_width, page_height)));
    }
    // Each axis has its own factor: a 612×792 point page drawn at 1224×1584 is scaled by 2 both
    // ways, while a bitmap of other proportions stretches the page to fill it.
    cairo_scale(context.get(), width / page_width, height / page_height);
    poppler_page_render(page->get(), context.get());
    // The status has to be read before the reset, which destroys the context holding it.
    drawn = cairo_status(context.get());
    context.reset();
  }
  if (drawn != CAIRO_STATUS_SUCCESS) return err(pdf_render_failure(index, cairo_status_to_string(drawn)));
  // cairo requires a flush before the pixels are read directly, so that pending drawing reaches
  // memory.
  cairo_surface_flush(surface.get());
  // The destination is asked for only once the page has been drawn, so a failed render never calls
  // it. It also runs outside the engine lock.
  TOVA_TRY(std::uint8_t* const out, destination());
  pdf_surface_to_rgba(surface.get(), width, height, out);
  return Unit{};
}

// Converts points, 72 to the inch, into whole pixels: 612 points at 150 dpi give 1275. The result
// is always from 1 to 2147483647.
std::uint32_t pixel_side(float points, float dpi) {
  const float scale = dpi / 72.0f;
  const float scaled = std::round(points * scale);
  // The negated test also sends NaN to 1, and the upper clamp below keeps the cast within range.
  if (!(scaled >= 1.0f)) return 1;
  if (scaled >= 2147483647.0f) return 2147483647u;
  return static_cast<std::uint32_t>(scaled);
}

// A fit_side of 0 means no limit, and a page already within the limit is not enlarged. Otherwise
// the longer side becomes fit_side: 612×792 points at 150 dpi give 1275×1650, and a fit_side of
// 1000 turns that into 773×1000.
PixelSize page_pixel_size(PageSize points, float dpi, std::uint32_t fit_side) {
  PixelSize size{pixel_side(points.width, dpi), pixel_side(points.height, dpi)};
  if (fit_side == 0 || (size.width <= fit_side && size.height <= fit_side)) return size;
  const bool wide = size.width >= size.height;
  const double along = wide ? points.width : points.height;
  const double across = wide ? points.height : points.width;
  // Worked out from the size in points, not from the rounded pixels, so rounding happens once: 612
  // × 1000 / 792 = 772.7, hence 773.
  const double scaled = along > 0 ? std::round(across * fit_side / along) : 1.0;
  const std::uint32_t other =
      !(scaled >= 1.0) ? 1u : scaled >= fit_side ? fit_side : static_cast<std::uint32_t>(scaled);
  return wide ? PixelSize{fit_side, other} : PixelSize{other, fit_side};
}

Result<PixelSize, std::string> PdfDocument::pixel_size_at(std::uint32_t index, float dpi, std::uint32_t fit_side,
                                                          std::uint64_t max_pixels) const {
  // page_size takes and releases the engine lock itself, so this method must not hold it.
  TOVA_TRY(const PageSize points, page_size(index));
  const PixelSize size = page_pixel_size(points, dpi, fit_side);
  // The product is taken in 64 bits, as two 32-bit sides could overflow a 32-bit result.
  if (size.width > kMaxRenderSide || size.height > kMaxRenderSide ||
      static_cast<std::uint64_t>(size.width) * size.height > max_pixels)
    return err(fmt::format("渲染第 {} 页失败：页面图像 {}×{} 像素超出上限", index, size.width, size.height));
  return size;
}

Result<std::string, std::string> PdfDocument::page_text(std::uint32_t index) const {
  PdfGlibText text;
  {
    std::lock_guard lock(pdf_engine_mutex());
    TOVA_TRY(PdfPageRef page, pdf_fetch_page(handle_->document, index));
    text.reset(poppler_page_get_text(page.get()));
  }
  // A null text from poppler becomes an empty string, so a page without text is a success and not
  // an error.
  return std::string(text ? text.get() : "");
}

// Relaxed order is enough for a plain tally: the count is exact, but reading it says nothing about
// other memory.
std::uint64_t pdf_documents_opened() { return pdf_opened_count.load(std::memory_order_relaxed); }

}  // namespace tova::pdf
