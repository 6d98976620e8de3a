// The page-drawing process: one page of one document drawn by a program of its own
// (tovaline-pdf-render, built beside the application), so that whatever a page holds, its memory
// is capped, its time can be cut short by ending the process, and other documents' pages are
// never queued behind it (each drawing has its own engine).
//
// The process reads the document from its standard input (a descriptor of the verified file,
// read by position), takes the request from its arguments and writes one answer to its standard
// output: "P {width} {height}\n" followed by the RGBA rows (render_rgba's layout), or "E\n"
// followed by a failure text. Its data segment is capped at what it held at start plus the fixed
// budget, raised by the per-pixel budget once the page's pixel size is known; an allocation
// refused by that cap ends it at once with kRenderWorkerOverBudget, never with a page drawn
// without the part that did not fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tova::pdf {

inline constexpr std::string_view kRenderWorkerProgram = "tovaline-pdf-render";
// Exit status of a drawing that needed more memory than its budget.
inline constexpr int kRenderWorkerOverBudget = 3;
// Exit status of a call with arguments it cannot read.
inline constexpr int kRenderWorkerBadArguments = 2;

// What a drawing may hold besides the page image: a fixed part for the engine and the document,
// and a part in proportion to the pixels asked for (the page's surface, its RGBA copy, and room
// for transparency groups and masks of the page's size).
struct RenderBudget {
  std::uint64_t fixed_bytes = std::uint64_t{256} << 20;
  std::uint64_t bytes_per_pixel = 16;
};

struct RenderWorkerJob {
  std::uint32_t page_index = 0;
  float dpi = 0;
  std::uint32_t fit_side = 0;  // 0: none (see page_pixel_size)
  std::uint64_t max_pixels = 0;
  RenderBudget budget;
};

// The arguments after the program name; `parent` is the pid the process checks it still belongs to.
std::vector<std::string> render_worker_arguments(const RenderWorkerJob& job, int parent);

// The process's main: the exit status.
int run_render_worker(int argc, char** argv);

}  // namespace tova::pdf
