// Preprocessing a page for recognition: the 300 dpi rendering turned gray, equalised, denoised or
// thresholded, cached once per page and options.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "pdf_workspace/page_render.h"
#include "pdf_workspace/preprocess.h"

namespace tova::pdf_workspace {

// Holds the processed slot's lock, then (inside render_page_to_cache) the rendering's: always in
// this order. The caller holds the storage state's shared lock. `stop` is asked while the page
// is drawn.
Result<PdfPageImage, std::string> preprocess_page_to_cache(Storage& storage, const std::string& project_id,
                                                           std::uint32_t page_index, const PreprocessOptions& options,
                                                           PdfDrawingStop stop = {});
Result<PdfPageImage, std::string> preprocess_pdf_page(const StorageState& state, const std::string& project_id,
                                                      std::uint32_t page_index, const PreprocessOptions& options,
                                                      PdfDrawingStop stop = {});

}  // namespace tova::pdf_workspace
