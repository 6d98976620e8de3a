// Drawing one page in the page-drawing process (pdf/render_worker.h) and waiting for it: the
// process reads the verified source through its descriptor, this side takes the pixels, and a
// stop asked for while it draws (or while it waits for its turn) ends the process at once. At
// most kPdfDrawingsAtOnce drawings run together, at most kPdfDrawingsPerProject of one project, so
// a slow document never holds every turn and another project's page is drawn meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "pdf/pdf_document.h"
#include "pdf/render_worker.h"

namespace tova::pdf_workspace {

inline constexpr std::size_t kPdfDrawingsAtOnce = 4;
inline constexpr std::size_t kPdfDrawingsPerProject = 2;
// How often a drawing looks whether it is to stop.
inline constexpr int kPdfDrawingStopCheckMs = 20;

// The failure of a drawing that was stopped.
inline constexpr const char* kPdfDrawingStopped = "页面渲染已取消";

// Whether the drawing is to stop; none: never.
using PdfDrawingStop = std::function<bool()>;

struct PdfPageDrawing {
  std::string project_id;  // whose turns the drawing takes
  int source_fd = -1;
  std::uint32_t page_index = 0;
  float dpi = 0;
  std::uint32_t fit_side = 0;
  std::uint64_t max_pixels = 0;
  pdf::RenderBudget budget;
};

// A drawn page: width × height RGBA pixels (render_rgba's layout) in the memory the drawing
// process filled, mapped here read-only until the value goes. Move-only.
class PdfDrawnPage {
 public:
  PdfDrawnPage() = default;
  PdfDrawnPage(std::uint32_t width, std::uint32_t height, void* mapped, std::size_t size);
  PdfDrawnPage(PdfDrawnPage&& o) noexcept;
  PdfDrawnPage& operator=(PdfDrawnPage&& o) noexcept;
  PdfDrawnPage(const PdfDrawnPage&) = delete;
  PdfDrawnPage& operator=(const PdfDrawnPage&) = delete;
  ~PdfDrawnPage();

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;

 private:
  void* mapped_ = nullptr;
  std::size_t size_ = 0;
};

// The page's pixels; the drawing process's failure text; kPdfDrawingStopped; pdf::kPageImageTooLarge
// when the page needed more than its budget; "渲染第 {index} 页失败：…" when the process cannot be
// started, answers what cannot be read or ends without an answer.
Result<PdfDrawnPage, std::string> draw_page_apart(const PdfPageDrawing& drawing, const PdfDrawingStop& stop);

// The drawing program: beside the running executable, or what set_pdf_drawing_program chose.
std::filesystem::path pdf_drawing_program();
// Chooses another program (none: back to the one beside the executable).
void set_pdf_drawing_program(std::optional<std::filesystem::path> program);

// Drawing processes started by this process, and how many are drawing now.
std::uint64_t pdf_drawings_started();
std::size_t pdf_drawings_running();

}  // namespace tova::pdf_workspace
