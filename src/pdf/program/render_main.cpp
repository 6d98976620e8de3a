// The page-drawing server (pdf/render_worker.h). Its allocations go to the C library's own
// allocator through the functions below, which end a drawing as soon as one is refused: under the
// data-segment cap a refusal means the page needs more than its budget, and the engine would
// otherwise carry on and give a page without the image that did not fit.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pdf/render_worker.h"


// A sanitizer brings allocator functions of its own (see render_worker.h).
#ifndef TOVA_PDF_RENDER_SANITIZED
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// The drawing's answer says so; the server itself (no answer of its own) just ends.
[[noreturn]] void render_main_over_budget() {
  if (tova_pdf_render_answer_fd >= 0) {
    const std::string_view said = tova::pdf::kRenderAnswerOverBudget;
    [[maybe_unused]] const ssize_t wrote = ::write(tova_pdf_render_answer_fd, said.data(), said.size());
  }
  ::_exit(3);
}

void* render_main_checked(void* pointer) {
  if (!pointer) render_main_over_budget();
  return pointer;
}

bool render_main_power_of_two(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return render_main_checked(__libc_malloc(size)); }

void free(void* pointer) { __libc_free(pointer); }

void* calloc(std::size_t count, std::size_t size) {
  // A product that overflows is the caller's mistake, answered as the library answers it.
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return render_main_checked(__libc_calloc(count, size));
}

void* realloc(void* pointer, std::size_t size) {
  void* moved = __libc_realloc(pointer, size);
  // realloc(p, 0) frees and may answer null.
  if (!moved && size != 0) render_main_over_budget();
  return moved;
}

void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, count * size);
}

void* memalign(std::size_t alignment, std::size_t size) { return render_main_checked(__libc_memalign(alignment, size)); }

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (!render_main_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  *out = memalign(alignment, size);
  return 0;
}

void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
#endif

int main(int argc, char** argv) { return tova::pdf::run_render_worker(argc, argv); }
