/*
 * Gives one page's preprocessed PNG through the cache. A registered result is returned at once;
 * otherwise the page is rendered, copied or run through the chosen operations, published into its
 * slot, checked and then registered. The state-level entry point holds its storage guard for that
 * whole run, rendering included.
 */
#include "pdf_workspace/preprocess_page.h"

#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "pdf_workspace/cache_files.h"
#include "pdf_workspace/cache_registry.h"
#include "pdf_workspace/queries.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

namespace fs = std::filesystem;

Result<PdfPageImage, std::string> preprocess_page_to_cache(Storage& storage, const std::string& project_id,
                                                           std::uint32_t page_index, const PreprocessOptions& options,
                                                           PdfDrawingStop stop) {
  const std::string variant_key = preprocess_variant_key(options);
  // File name and variant key both spell out all five options, so each combination has its own
  // slot: page 3 with only grayscale and denoise gives page-00003-g1-b0-a0-d1-c0.png. `entered`
  // stays alive until the return, past publishing and registration.
  TOVA_TRY(auto entered, enter_pdf_cache_slot(storage, project_id,
                                              fs::path(kPdfProcessedFolder) / preprocess_slot_file_name(page_index, options),
                                              kPdfRolePreprocessed, page_index, variant_key));
  if (entered.registered) return std::move(*entered.registered);

  // Reached only when nothing is registered. The stop is moved into the rendering, so the later
  // steps cannot be stopped through it.
  TOVA_TRY(const PdfPageImage rendering,
           render_page_to_cache(storage, {project_id, kPdfRoleRenderedPage, kPdfPagesFolder, kPdfPagePrefix, page_index,
                                          kPdfDefaultDpi, 0, std::move(stop)}));
  // An empty error as a starting value; both branches overwrite it before it is tested.
  Result<PublishedCacheFile> published = err(std::string());
  if (preprocess_copies_page(options)) {
    published = publish_pdf_cache_copy(entered.slot, rendering.path, rendering.width, rendering.height);
  } else {
    auto bytes = read_file_bounded(rendering.path, std::numeric_limits<std::size_t>::max(), true);
    if (!bytes) return err(std::string(kPreprocessReadFailure) + os_error_text(bytes.error().os_code));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    TOVA_TRY(const image::Image gray, preprocess_page_image(std::span(data, bytes->size()), options));
    published = publish_pdf_cache_image(entered.slot, gray);
  }
  if (!published) return err(std::move(published).error());
  // Comes before registration, so a file that fails the check is never registered by this call.
  TOVA_CHECK(check_published_pdf_cache_file(storage, *published, "发布后的 PDF 预处理缓存尺寸校验失败："));
  const json::Value info = preprocess_cache_info_json(options, published->width, published->height);
  TOVA_CHECK(register_pdf_cache_file(storage, project_id, kPdfRolePreprocessed, page_index, variant_key, *published,
                                     info.as_object()));
  return PdfPageImage{published->path.string(), published->width, published->height};
}

Result<PdfPageImage, std::string> preprocess_pdf_page(const StorageState& state, const std::string& project_id,
                                                      std::uint32_t page_index, const PreprocessOptions& options,
                                                      PdfDrawingStop stop) {
  TOVA_TRY(auto guard, read_storage_state(state));
  return preprocess_page_to_cache(*guard, project_id, page_index, options, std::move(stop));
}

}  // namespace tova::pdf_workspace
