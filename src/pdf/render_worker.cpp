#include "pdf/render_worker.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "pdf/pdf_document.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVA_RENDER_WORKER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOVA_RENDER_WORKER_SANITIZED 1
#endif

namespace tova::pdf {

namespace {

template <typename T>
std::optional<T> render_worker_number(const char* text, int base = 10) {
  if (!text) return std::nullopt;
  T value{};
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, value, base);
  if (ec != std::errc() || at != end || at == text) return std::nullopt;
  return value;
}

// The data segment in use now (VmData), in bytes; none when it cannot be read.
std::optional<std::uint64_t> render_worker_data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) != 0) continue;
    std::uint64_t kib = 0;
    if (std::sscanf(line.c_str() + 7, "%lu", &kib) != 1) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

// Caps the data segment at `base` + `extra` (never above the hard limit). A sanitizer's shadow
// memory counts as data: those builds run without the cap.
void render_worker_cap_data(std::uint64_t base, std::uint64_t extra) {
#ifndef TOVA_RENDER_WORKER_SANITIZED
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return;
  std::uint64_t wanted = base + extra;
  if (wanted < base) wanted = RLIM_INFINITY;
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  ::setrlimit(RLIMIT_DATA, &limit);
#else
  (void)base;
  (void)extra;
#endif
}

bool render_worker_write_all(const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(STDOUT_FILENO, at, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    at += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

int render_worker_fail(const std::string& text) {
  const std::string answer = "E\n" + text;
  return render_worker_write_all(answer.data(), answer.size()) ? 0 : 1;
}

}  // namespace

std::vector<std::string> render_worker_arguments(const RenderWorkerJob& job, int parent) {
  return {std::to_string(job.page_index),
          fmt::format("{:08x}", std::bit_cast<std::uint32_t>(job.dpi)),
          std::to_string(job.fit_side),
          std::to_string(job.max_pixels),
          std::to_string(job.budget.fixed_bytes),
          std::to_string(job.budget.bytes_per_pixel),
          std::to_string(parent)};
}

int run_render_worker(int argc, char** argv) {
  if (argc != 8) return kRenderWorkerBadArguments;
  const auto page = render_worker_number<std::uint32_t>(argv[1]);
  const auto dpi_bits = render_worker_number<std::uint32_t>(argv[2], 16);
  const auto fit_side = render_worker_number<std::uint32_t>(argv[3]);
  const auto max_pixels = render_worker_number<std::uint64_t>(argv[4]);
  const auto fixed = render_worker_number<std::uint64_t>(argv[5]);
  const auto per_pixel = render_worker_number<std::uint64_t>(argv[6]);
  const auto parent = render_worker_number<int>(argv[7]);
  if (!page || !dpi_bits || !fit_side || !max_pixels || !fixed || !per_pixel || !parent)
    return kRenderWorkerBadArguments;
  // A drawing nobody waits for any more ends with the thread that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != *parent) return 1;

  const auto base = render_worker_data_bytes();
  if (!base) return render_worker_fail(fmt::format("渲染第 {} 页失败：无法读取绘制进程的内存用量", *page));
  render_worker_cap_data(*base, *fixed);

  auto document = PdfDocument::open_fd(STDIN_FILENO);
  if (!document) return render_worker_fail(document.error());
  const float dpi = std::bit_cast<float>(*dpi_bits);
  auto size = document->pixel_size_at(*page, dpi, *fit_side, *max_pixels);
  if (!size) return render_worker_fail(size.error());
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  render_worker_cap_data(*base, *fixed + pixels * *per_pixel);

  auto drawn = document->render_rgba(*page, size->width, size->height);
  if (!drawn) return render_worker_fail(drawn.error());
  const std::string header = fmt::format("P {} {}\n", drawn->width, drawn->height);
  if (!render_worker_write_all(header.data(), header.size())) return 1;
  if (!render_worker_write_all(drawn->rgba.data(), drawn->rgba.size())) return 1;
  return 0;
}

}  // namespace tova::pdf
