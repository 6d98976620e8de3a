// The searchable PDF export of a generated document: 240 letter pages of 48 Helvetica lines each,
// opened as a project on a scratch store, every page rendered into the page cache at 100 dpi
// (850 × 1100 pixels) before anything is measured, then write_searchable_pdf_export over the
// first 80 and over all 240 pages, each page with 40 recognised lines, under the storage state's
// shared lock as the export command holds it.
//
// BM_PdfSearchableExport, one iteration (the two exports in turn). Memory is the process's peak
// resident size during one export (VmHWM, reset through /proc/self/clear_refs before it) less the
// resident size just before it; the page's compressed image is the /Length of its image stream
// in the written file (the bytes any export must hold or write per page). Counters:
//   image_kb_per_page   the mean compressed page image;
//   peak_kb_per_page    the 240-page export's peak growth ÷ 240;
//   marginal_kb_per_page  (peak growth of 240 pages − of 80 pages) ÷ 160, what one more page costs;
//   ratio, marginal_ratio  the two above ÷ image_kb_per_page. Target: marginal_ratio < 1.5 (the
//                       export holds each page compressed, plus one page being made);
//   ms_per_page         the 240-page export's wall time ÷ 240.
// Every export's page count is checked against its selection.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pdf_workspace/export_pdf.h"
#include "pdf_workspace/open_project.h"
#include "pdf_workspace/page_render.h"
#include "storage/store.h"
#include "support/pdf_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tova;
using tova::bench::die;
using tova::bench::must;

constexpr std::uint32_t kExportBenchPages = 240;
constexpr std::uint32_t kExportBenchFewPages = 80;
constexpr std::uint32_t kExportBenchSourceLines = 48;
constexpr std::uint32_t kExportBenchTextLines = 40;
constexpr float kExportBenchDpi = 100.0f;

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
double export_bench_status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  die("no " + key + " in /proc/self/status");
}

// Starts a new peak: the high-water mark falls back to the present resident size.
void export_bench_reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) die("cannot reset the peak resident size through /proc/self/clear_refs");
}

struct ExportBenchProject {
  std::unique_ptr<tova::bench::BenchStore> store = std::make_unique<tova::bench::BenchStore>();
  std::string id;
  fs::path source;
};

ExportBenchProject& export_bench_project() {
  static ExportBenchProject project = [] {
    ExportBenchProject p;
    const fs::path folder = tova::bench::make_scratch("pdf-searchable-export");
    p.source = folder / "numbered.pdf";
    testing::pdf_fixture::write_pdf(
        p.source, testing::pdf_fixture::numbered_text_document(kExportBenchPages, kExportBenchSourceLines));
    p.store->dir = folder / "store";
    auto storage = must(open_storage(p.store->dir), "open the store");
    p.store->storage = storage.get();
    p.store->state = std::make_unique<StorageState>(std::move(storage));
    const auto opened =
        must(pdf_workspace::open_pdf_project(*p.store->state, p.source.string()), "open the document as a project");
    if (opened.page_count != kExportBenchPages) die("the project has " + std::to_string(opened.page_count) + " pages");
    p.id = opened.project_id;
    auto guard = must(read_storage_state(*p.store->state), "the storage state's read lock");
    for (std::uint32_t i = 0; i < kExportBenchPages; ++i)
      must(pdf_workspace::render_page_to_cache(*guard, {p.id, "rendered_page", "pages", "page", i, kExportBenchDpi}),
           "render a page into the cache");
    return p;
  }();
  return project;
}

struct ExportBenchRun {
  double peak_growth_kb = 0;
  double image_kb = 0;  // all the page images' streams
  double ms = 0;
};

ExportBenchRun export_bench_run(std::uint32_t pages) {
  ExportBenchProject& project = export_bench_project();
  pdf_workspace::ExportJob job;
  for (std::uint32_t i = 0; i < pages; ++i) {
    std::string text;
    for (std::uint32_t line = 1; line <= kExportBenchTextLines; ++line)
      text += testing::pdf_fixture::numbered_line(i + 1, line) + "\n";
    job.page_texts[i] = std::move(text);
    job.selection.push_back(i);
  }
  job.options.format = "pdf_searchable";
  job.options.page_number = "none";
  job.options.image_dpi = kExportBenchDpi;
  job.flag = pdf_workspace::make_export_cancel_flag();
  job.project_id = project.id;
  job.source_path = project.source;

  auto guard = must(read_storage_state(*project.store->state), "the storage state's read lock");
  job.storage = &*guard;
  export_bench_reset_peak();
  const double before_kb = export_bench_status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto bytes = pdf_workspace::write_searchable_pdf_export(job);
  const auto end = std::chrono::steady_clock::now();
  const double peak_kb = export_bench_status_kb("VmHWM");
  if (!bytes) die("the export failed: " + bytes.error());

  ExportBenchRun run;
  run.peak_growth_kb = peak_kb - before_kb;
  run.ms = std::chrono::duration<double, std::milli>(end - start).count();
  const std::regex image_stream(R"(/Subtype /Image [^>]*/Length (\d+))");
  std::uint32_t images = 0;
  for (auto it = std::sregex_iterator(bytes->begin(), bytes->end(), image_stream); it != std::sregex_iterator(); ++it) {
    run.image_kb += std::stod((*it)[1].str()) / 1024.0;
    ++images;
  }
  if (images != pages) die("the export holds " + std::to_string(images) + " page images for " + std::to_string(pages));
  return run;
}

void BM_PdfSearchableExport(benchmark::State& state) {
  for (auto _ : state) {
    const ExportBenchRun few = export_bench_run(kExportBenchFewPages);
    const ExportBenchRun all = export_bench_run(kExportBenchPages);
    state.SetIterationTime(all.ms / 1000.0);
    const double image_kb = all.image_kb / kExportBenchPages;
    const double peak_kb = all.peak_growth_kb / kExportBenchPages;
    const double marginal_kb =
        (all.peak_growth_kb - few.peak_growth_kb) / static_cast<double>(kExportBenchPages - kExportBenchFewPages);
    state.counters["image_kb_per_page"] = image_kb;
    state.counters["peak_kb_per_page"] = peak_kb;
    state.counters["marginal_kb_per_page"] = marginal_kb;
    state.counters["ratio"] = peak_kb / image_kb;
    state.counters["marginal_ratio"] = marginal_kb / image_kb;
    state.counters["ms_per_page"] = all.ms / kExportBenchPages;
  }
}

}  // namespace

int main(int argc, char** argv) {
  export_bench_project();
  benchmark::RegisterBenchmark("BM_PdfSearchableExport", BM_PdfSearchableExport)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
