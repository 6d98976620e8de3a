/*
 * Produces PNG images of pages in the project's cache and answers with their path and size.
 * render_pdf_page and render_pdf_thumbnail hold the storage guard and describe their image in a
 * PageRenderRequest; render_page_to_cache enters the slot and returns a registered image, or else
 * resolves the source, draws, publishes, checks and registers. The slot lock is held over that
 * whole sequence, and registering comes last so that later calls find only files that passed the
 * check.
 */
#include "pdf_workspace/page_render.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/json_record.h"
#include "image_codec/image_codec.h"
#include "pdf/pdf_document.h"
#include "pdf_workspace/cache_files.h"
#include "pdf_workspace/cache_registry.h"
#include "pdf_workspace/queries.h"
#include "pdf_workspace/source_file.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

namespace fs = std::filesystem;

const json::Record<PdfPageImage>& describe(json::Tag<PdfPageImage>) {
  static const auto& r = json::describe_record<PdfPageImage>("PdfPageImage", [](auto& r) {
    r.field("path", &PdfPageImage::path).required();
    r.field("width", &PdfPageImage::width).required();
    r.field("height", &PdfPageImage::height).required();
  });
  return r;
}

Result<Unit, std::string> check_pdf_dpi(double dpi) {
  // The range is tested on the float that the renderer receives. 1e-50 is above 0 as a double but
  // becomes 0 as a float and is refused, while 1200.00001 rounds to 1200 and is accepted.
  if (!std::isfinite(dpi) || dpi <= 0 || static_cast<float>(dpi) > kPdfMaxDpi || static_cast<float>(dpi) <= 0)
    return err(fmt::format("dpi must be a finite number above 0 and at most {}", kPdfMaxDpi));
  return Unit{};
}

std::uint32_t pdf_pixel_side(float points, float dpi) { return pdf::pixel_side(points, dpi); }

Result<PdfRenderedSize, std::string> render_page_png(const PdfPageDrawing& drawing, const PdfDrawingStop& stop, int fd) {
  // The page owns the mapping that page.rgba points into, so it has to stay alive until the PNG is
  // written. A drawing failure leaves this function unchanged; only a write failure gets the
  // prefix.
  TOVA_TRY(const PdfDrawnPage page, draw_page_apart(drawing, stop));
  if (auto written = write_cache_png_raw(fd, page.rgba, page.width, page.height); !written)
    return err("写入 PNG 失败：" + written.error());
  return PdfRenderedSize{page.width, page.height};
}

Result<EnteredPdfCacheSlot, std::string> enter_pdf_cache_slot(Storage& storage, const std::string& project_id,
                                                              const fs::path& folder_and_name, std::string_view role,
                                                              std::uint32_t page_index, std::string_view variant_key) {
  TOVA_TRY(const fs::path cache_dir, pdf_project_cache_dir(storage, project_id));
  TOVA_TRY(fs::path slot, prepare_pdf_cache_slot(cache_dir / folder_and_name));
  // The guard moves into the returned value, so the caller keeps the slot locked for as long as it
  // keeps that value.
  TOVA_TRY(auto slot_lock, lock_pdf_cache_slot(slot));
  // The slot is locked before the project is read: a second caller waits, then finds the image.
  auto project = read_pdf_project(storage, project_id);
  if (!project) return err(project.error().display());
  // Indexes start at 0: with a page_count of 5, 4 is the last one accepted, and a count of 0
  // refuses every index.
  if (page_index >= project->page_count)
    return err(fmt::format("PDF 页码超出范围：page_index={}, page_count={}", page_index, project->page_count));
  TOVA_TRY(const auto registered, find_registered_pdf_cache_file(storage, project_id, role, page_index, variant_key, slot));
  std::optional<PdfPageImage> hit;
  if (registered) {
    // A registered file whose header cannot be read is no failure: hit stays empty and the caller
    // draws the page again.
    if (const auto size = read_png_dimensions(registered->path))
      hit = PdfPageImage{registered->path.string(), size->width, size->height};
  }
  return EnteredPdfCacheSlot{std::move(slot), std::move(slot_lock), std::move(*project), std::move(hit)};
}

Result<Unit, std::string> check_published_pdf_cache_file(Storage& storage, const PublishedCacheFile& published,
                                                         std::string_view prefix) {
  const auto checked = read_png_dimensions(published.path);
  // Width and height must both agree with what was published; the pixel data is not compared.
  if (checked && checked->width == published.width && checked->height == published.height) return Unit{};
  std::string text = std::string(prefix) + published.path.string();
  // A failed discard is added to the size failure instead of replacing it, so the first cause
  // stays visible.
  if (auto discarded = discard_pdf_cache_file(storage, published); !discarded)
    text = fmt::format("{}；{}", text, discarded.error());
  return err(std::move(text));
}

Result<PdfPageImage, std::string> render_page_to_cache(Storage& storage, const PageRenderRequest& request) {
  // The resolution goes into both the file name and the variant key, so images of one page at
  // different resolutions do not share a slot.
  const std::uint32_t dpi_bits = pdf_dpi_bits(request.dpi);
  const std::string variant_key = dpi_variant_key(dpi_bits);
  TOVA_TRY(auto entered,
           enter_pdf_cache_slot(storage, request.project_id,
                                fs::path(request.folder) / rendered_slot_file_name(request.file_prefix, request.page_index, dpi_bits),
                                request.role, request.page_index, variant_key));
  if (entered.registered) return std::move(*entered.registered);

  // source owns the descriptor, and drawing carries just its number; source must therefore live
  // until the drawing is over.
  TOVA_TRY(auto source, resolve_pdf_source_file(storage, entered.project));
  // The drawing process opens the verified file itself: nothing of the page is drawn here.
  const PdfPageDrawing drawing{request.project_id, source.fd.get(), request.page_index, request.dpi,
                               request.fit_side,   kPdfMaxPagePixels, {}};
  TOVA_TRY(const PublishedCacheFile published,
           render_page_into_cache(entered.slot, [&](int fd) -> Result<PdfCacheImageSize> {
             TOVA_TRY(const auto size, render_page_png(drawing, request.stop, fd));
             return PdfCacheImageSize{size.width, size.height};
           }));
  // Checked before registering: after a mismatch the function returns here and the registry gets
  // no entry for the file.
  TOVA_CHECK(check_published_pdf_cache_file(storage, published, "发布后的 PDF 页面缓存尺寸校验失败："));
  json::Object info;
  // Padded to eight hex digits, so a value of 0x1a is recorded as "0000001a".
  info.append("dpi_bits", json::Value(fmt::format("{:08x}", dpi_bits)));
  info.append("width", json::Value(published.width));
  info.append("height", json::Value(published.height));
  // The role, index and variant key are the ones the lookup used; any difference would make the
  // next call miss this image and draw again.
  TOVA_CHECK(register_pdf_cache_file(storage, request.project_id, request.role, request.page_index, variant_key,
                                     published, info));
  return PdfPageImage{published.path.string(), published.width, published.height};
}

Result<PdfPageImage, std::string> render_pdf_page(const StorageState& state, const std::string& project_id,
                                                  std::uint32_t page_index, float dpi, PdfDrawingStop stop) {
  TOVA_TRY(auto guard, read_storage_state(state));
  return render_page_to_cache(*guard, {project_id, kPdfRoleRenderedPage, kPdfPagesFolder, kPdfPagePrefix, page_index, dpi,
                                       0, std::move(stop)});
}

Result<PdfPageImage, std::string> render_pdf_thumbnail(const StorageState& state, const std::string& project_id,
                                                       std::uint32_t page_index, PdfDrawingStop stop) {
  TOVA_TRY(auto guard, read_storage_state(state));
  // The side limit matters only for large pages. At 50 dpi a side of 842 points is about 585
  // pixels and stays so, while 2000 points would be about 1389 and is held to 1024.
  return render_page_to_cache(*guard, {project_id, kPdfRoleThumbnail, kPdfThumbsFolder, kPdfThumbPrefix, page_index,
                                       kPdfThumbnailDpi, kPdfThumbnailMaxSide, std::move(stop)});
}

}  // namespace tova::pdf_workspace
