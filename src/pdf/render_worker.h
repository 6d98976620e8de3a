// The page-drawing server: a program of its own (tovaline-pdf-render, built beside the
// application) that loads the engine once and forks one process per page drawn, so that whatever
// a page holds, its memory is capped, its time can be cut short by ending that process, and other
// documents' pages are never queued behind it (each drawing has its own engine), while a drawing
// costs no program start.
//
// The server reads requests from its standard input, a sequenced-packet socket: "R {id} {page}
// {dpi bits} {fit side} {max pixels} {fixed budget} {bytes per pixel}" with three descriptors (the
// document, read by position; the answer's write end; an empty memory file for the pixels), and
// "K {id}", which ends that request's process. It ends its processes and itself when the socket
// closes.
//
// A drawing process writes one answer and ends: "P {width} {height}\n" once the memory file holds
// the RGBA rows (render_rgba's layout, exactly width × height × 4 bytes), "E\n" followed by a
// failure text, or "B\n" when an allocation was refused by its cap (kRenderAnswerOverBudget): its data segment is capped at what it held at start plus
// the fixed budget, raised by the per-pixel budget once the page's pixel size is known, and a
// refused allocation ends it at once rather than letting the engine leave out what did not fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A sanitizer brings allocator functions and shadow memory of its own: in those builds the
// drawing processes run without the data-segment cap and the allocator wrappers.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TOVA_PDF_RENDER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVA_PDF_RENDER_SANITIZED 1
#endif

namespace tova::pdf {

#ifdef TOVA_PDF_RENDER_SANITIZED
inline constexpr bool kRenderBudgetEnforced = false;
#else
inline constexpr bool kRenderBudgetEnforced = true;
#endif

inline constexpr std::string_view kRenderWorkerProgram = "tovaline-pdf-render";
inline constexpr std::string_view kRenderServeFlag = "--serve";
inline constexpr std::string_view kRenderAnswerOverBudget = "B\n";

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

// The request message for `job` under `id`, and the stop of that request.
std::string render_request_message(std::uint64_t id, const RenderWorkerJob& job);
std::string render_stop_message(std::uint64_t id);

// The program's main: the exit status.
int run_render_worker(int argc, char** argv);

}  // namespace tova::pdf

// Where a drawing process writes its answer (-1 outside one): the allocator wrappers of the
// program write kRenderAnswerOverBudget there before ending it.
extern "C" int tova_pdf_render_answer_fd;
