// PDF page images at 144 dpi: a 100-page text document (letter pages of 48 Helvetica lines each,
// 1224 × 1584 pixels a page) written by the fixture builder and opened as a project on a scratch
// store, every page through render_page_to_cache with the storage state's shared lock held around
// each call, as the page command does.
//
// BM_PdfRenderVsPdftoppm: the 100 pages with an empty cache (a fresh store and project each
//   iteration, made outside the timed part) beside one run of `pdftoppm -r 144 -png` over the same
//   file into a fresh folder. Counters: ours_ms, pdftoppm_ms and ratio = ours_ms / pdftoppm_ms of
//   the same iteration. Target: ratio ≤ 0.25.
// BM_PdfRenderVsBare: the same cold pass beside the layer's bare work for every page: page_size,
//   render_rgba at the cache's pixel size and the PNG encoding (fast deflate) in memory, the
//   document opened once. Counters: ours_ms, bare_ms, bare_render_ms and bare_png_ms (the two
//   parts of bare_ms), ratio = ours_ms / bare_ms of the same iteration. Target: ratio ≤ 1.25 (the
//   cache's hashing, sync and registration cost at most a quarter of the bare work).
// BM_PdfRenderCacheHit: the 100 pages again with the cache filled. Counters: hit_median_us (per
//   page, over every call of every iteration) and hit_total_ms (100 pages, median over the
//   iterations).
//
// Every counter of a comparison is the median over its iterations (the upper one of an even
// count). In each comparison the two sides run in turn, the first side alternating between
// iterations.
// Every page image's size is checked, pdftoppm's page count too, and a cache hit that opens a
// document stops the run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/fs_util.h"
#include "image_codec/image_codec.h"
#include "pdf/pdf_document.h"
#include "pdf_workspace/cache_files.h"
#include "pdf_workspace/open_project.h"
#include "pdf_workspace/page_render.h"
#include "storage/store.h"
#include "support/pdf_fixture.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace tova;
using tova::bench::die;
using tova::bench::must;

constexpr std::uint32_t kPdfBenchPages = 100;
constexpr std::uint32_t kPdfBenchLines = 48;
constexpr float kPdfBenchDpi = 144.0f;
constexpr std::uint32_t kPdfBenchWidth = 1224;   // 612 pt at 144 dpi
constexpr std::uint32_t kPdfBenchHeight = 1584;  // 792 pt at 144 dpi
// pdftoppm takes 40 s to 50 s for the 100 pages: two pairs against it and three against the bare
// work keep the whole run within about three minutes.
constexpr int kPdfBenchToolPairs = 2;
constexpr int kPdfBenchBarePairs = 3;
constexpr int kPdfBenchHitPasses = 5;

using PdfBenchClock = std::chrono::steady_clock;

double pdf_bench_ms(PdfBenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pdf_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The document, written once into a scratch folder and read once so every pass starts from the
// page cache.
const fs::path& pdf_bench_document() {
  static const fs::path path = [] {
    const fs::path p = tova::bench::make_scratch("pdf-render-source") / "numbered.pdf";
    testing::pdf_fixture::write_pdf(p, testing::pdf_fixture::numbered_text_document(kPdfBenchPages, kPdfBenchLines));
    tova::bench::warm(p);
    return p;
  }();
  return path;
}

// pdftoppm found on PATH, or nothing.
std::string pdftoppm_program() {
  const char* path_env = std::getenv("PATH");
  std::stringstream folders(path_env ? path_env : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / "pdftoppm";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A fresh store with the document opened as its one project.
struct PdfBenchProject {
  std::unique_ptr<tova::bench::BenchStore> store = std::make_unique<tova::bench::BenchStore>();
  std::string id;
};

PdfBenchProject open_pdf_bench_project() {
  PdfBenchProject project;
  project.store->dir = tova::bench::make_scratch("pdf-render-store");
  auto storage = must(open_storage(project.store->dir), "open the store");
  project.store->storage = storage.get();
  project.store->state = std::make_unique<StorageState>(std::move(storage));
  const auto opened = must(pdf_workspace::open_pdf_project(*project.store->state, pdf_bench_document().string()),
                           "open the document as a project");
  if (opened.page_count != kPdfBenchPages) die("the project has " + std::to_string(opened.page_count) + " pages");
  project.id = opened.project_id;
  return project;
}

// One page through the cache, as the page command calls it.
pdf_workspace::PdfPageImage render_pdf_bench_page(const PdfBenchProject& project, std::uint32_t page) {
  auto guard = must(read_storage_state(*project.store->state), "the storage state's read lock");
  auto image = must(pdf_workspace::render_page_to_cache(
                        *guard, {project.id, pdf_workspace::kPdfRoleRenderedPage, pdf_workspace::kPdfPagesFolder,
                                 pdf_workspace::kPdfPagePrefix, page, kPdfBenchDpi}),
                    "render a page into the cache");
  if (image.width != kPdfBenchWidth || image.height != kPdfBenchHeight)
    die("page " + std::to_string(page) + " is " + std::to_string(image.width) + "×" + std::to_string(image.height));
  return image;
}

// Every page with an empty cache, in milliseconds; the project is made (and dropped) untimed.
double pdf_bench_cold_pass() {
  const PdfBenchProject project = open_pdf_bench_project();
  const auto t0 = PdfBenchClock::now();
  for (std::uint32_t page = 0; page < kPdfBenchPages; ++page) benchmark::DoNotOptimize(render_pdf_bench_page(project, page));
  return pdf_bench_ms(PdfBenchClock::now() - t0);
}

double pdftoppm_pass(const std::string& program) {
  const fs::path out = tova::bench::make_scratch("pdf-render-pdftoppm");
  const auto t0 = PdfBenchClock::now();
  const auto run = testing::run_process(program, {"-r", "144", "-png", pdf_bench_document().string(), (out / "p").string()}, {});
  const double ms = pdf_bench_ms(PdfBenchClock::now() - t0);
  if (run.exit_code != 0) die("pdftoppm failed (" + std::to_string(run.exit_code) + "): " + run.err);
  std::uint32_t pages = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    const auto size = pdf_workspace::read_png_dimensions(entry.path());
    if (!size || size->width != kPdfBenchWidth || size->height != kPdfBenchHeight)
      die("pdftoppm wrote an unexpected page: " + entry.path().string());
    ++pages;
  }
  if (pages != kPdfBenchPages) die("pdftoppm wrote " + std::to_string(pages) + " pages");
  std::error_code ignored;
  fs::remove_all(out, ignored);
  return ms;
}

struct PdfBareTimes {
  double total_ms = 0, render_ms = 0, png_ms = 0;
};

// The layer's own work for every page: its size, its pixels and their PNG, in memory.
PdfBareTimes pdf_bench_bare_pass() {
  PdfBareTimes times;
  PdfBenchClock::duration render{}, png{};
  const auto t0 = PdfBenchClock::now();
  UniqueFd fd(::open(pdf_bench_document().c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) die("open the document");
  const auto document = must(pdf::PdfDocument::open_fd(fd.get()), "open the document");
  for (std::uint32_t page = 0; page < kPdfBenchPages; ++page) {
    const auto r0 = PdfBenchClock::now();
    const auto size = must(document.page_size(page), "page size");
    const std::uint32_t width = pdf_workspace::pdf_pixel_side(size.width, kPdfBenchDpi);
    const std::uint32_t height = pdf_workspace::pdf_pixel_side(size.height, kPdfBenchDpi);
    if (width != kPdfBenchWidth || height != kPdfBenchHeight) die("page " + std::to_string(page) + " has another size");
    auto pixels = must(document.render_rgba(page, width, height), "render a page");
    const auto r1 = PdfBenchClock::now();
    const image::Image image{pixels.width, pixels.height, image::ColorType::Rgba8, std::move(pixels.rgba)};
    auto encoded = image::encode_png(image, image::PngOptions{.zlib_level = 1});
    if (!encoded) die("encode a page");
    benchmark::DoNotOptimize(encoded->data());
    png += PdfBenchClock::now() - r1;
    render += r1 - r0;
  }
  times.total_ms = pdf_bench_ms(PdfBenchClock::now() - t0);
  times.render_ms = pdf_bench_ms(render);
  times.png_ms = pdf_bench_ms(png);
  return times;
}

void BM_PdfRenderVsPdftoppm(benchmark::State& state) {
  const std::string program = pdftoppm_program();
  if (program.empty()) {
    state.SkipWithError("pdftoppm is not installed");
    return;
  }
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    const bool ours_first = ours.size() % 2 == 0;
    if (!ours_first) theirs.push_back(pdftoppm_pass(program));
    ours.push_back(pdf_bench_cold_pass());
    if (ours_first) theirs.push_back(pdftoppm_pass(program));
    ratios.push_back(ours.back() / theirs.back());
    state.SetIterationTime(ours.back() / 1000.0);
  }
  state.counters["ours_ms"] = pdf_bench_median(ours);
  state.counters["pdftoppm_ms"] = pdf_bench_median(theirs);
  state.counters["ratio"] = pdf_bench_median(ratios);
}

void BM_PdfRenderVsBare(benchmark::State& state) {
  std::vector<double> ours, bare, bare_render, bare_png, ratios;
  for (auto _ : state) {
    const bool ours_first = ours.size() % 2 == 0;
    PdfBareTimes b;
    if (!ours_first) b = pdf_bench_bare_pass();
    ours.push_back(pdf_bench_cold_pass());
    if (ours_first) b = pdf_bench_bare_pass();
    bare.push_back(b.total_ms);
    bare_render.push_back(b.render_ms);
    bare_png.push_back(b.png_ms);
    ratios.push_back(ours.back() / b.total_ms);
    state.SetIterationTime(ours.back() / 1000.0);
  }
  state.counters["ours_ms"] = pdf_bench_median(ours);
  state.counters["bare_ms"] = pdf_bench_median(bare);
  state.counters["bare_render_ms"] = pdf_bench_median(bare_render);
  state.counters["bare_png_ms"] = pdf_bench_median(bare_png);
  state.counters["ratio"] = pdf_bench_median(ratios);
}

void BM_PdfRenderCacheHit(benchmark::State& state) {
  const PdfBenchProject project = open_pdf_bench_project();
  std::vector<pdf_workspace::PdfPageImage> filled;
  for (std::uint32_t page = 0; page < kPdfBenchPages; ++page) filled.push_back(render_pdf_bench_page(project, page));
  const std::uint64_t opened_before = pdf::pdf_documents_opened();
  std::vector<double> per_page_us, totals;
  for (auto _ : state) {
    const auto t0 = PdfBenchClock::now();
    for (std::uint32_t page = 0; page < kPdfBenchPages; ++page) {
      const auto p0 = PdfBenchClock::now();
      const auto image = render_pdf_bench_page(project, page);
      per_page_us.push_back(pdf_bench_ms(PdfBenchClock::now() - p0) * 1000.0);
      if (image.path != filled[page].path) die("the hit of page " + std::to_string(page) + " names another file");
    }
    totals.push_back(pdf_bench_ms(PdfBenchClock::now() - t0));
    state.SetIterationTime(totals.back() / 1000.0);
  }
  if (pdf::pdf_documents_opened() != opened_before) die("a cache hit opened the document");
  state.counters["hit_median_us"] = pdf_bench_median(per_page_us);
  state.counters["hit_total_ms"] = pdf_bench_median(totals);
}

}  // namespace

int main(int argc, char** argv) {
  pdf_bench_document();
  benchmark::RegisterBenchmark("BM_PdfRenderVsPdftoppm", BM_PdfRenderVsPdftoppm)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(kPdfBenchToolPairs);
  benchmark::RegisterBenchmark("BM_PdfRenderVsBare", BM_PdfRenderVsBare)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(kPdfBenchBarePairs);
  benchmark::RegisterBenchmark("BM_PdfRenderCacheHit", BM_PdfRenderCacheHit)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(kPdfBenchHitPasses);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
