// Finding a text in a project of 500 pages of about 3,100 characters each (50 lines "Page P line L:
// the quick brown fox jumps over the lazy dog"), on a store on disk.
//
// BM_PdfFindAll/<query>, BM_PdfFindWithContext/<query>: the command bodies (`pdf_find_all`,
//   `pdf_find_with_context` with the default five lines) for "fox", which every line holds, and
//   "zebra", which no page holds. Each run times 20 rounds of the body and of the bare read (one
//   SELECT of the page texts of the project in a read transaction under the storage guard, and a
//   count of their bytes), alternately, and reports both medians and their ratio.
// Targets: pdf_find_all ≤ 1.3 × the bare read, pdf_find_with_context ≤ 2 ×, each under 50 ms
// (counter target_met: 1 when both hold).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pdf_workspace/find.h"
#include "storage/store.h"
#include "support/pdf_fixture.h"

namespace {

using namespace tova;
using namespace tova::pdf_workspace;
using Clock = std::chrono::steady_clock;

constexpr int kPdfFindPages = 500;
constexpr int kPdfFindLinesPerPage = 50;
constexpr int kPdfFindRounds = 20;
constexpr const char* kPdfFindProject = "pdf_1700000000000-0";

struct PdfFindBench {
  std::unique_ptr<StorageState> state;
  std::int64_t project_pk = 0;
};

PdfFindBench& pdf_find_bench() {
  static PdfFindBench bench = [] {
    PdfFindBench b;
    b.state = std::make_unique<StorageState>(bench::must(open_storage(bench::make_scratch("pdf-find")), "open"));
    auto guard = bench::must(read_storage_state(*b.state), "read guard");
    b.project_pk = bench::must(
        run_write_transaction(*guard, [](db::Connection& conn) -> db::StorageResult<std::int64_t> {
          TOVA_CHECK(conn.execute(
              "INSERT INTO pdf_projects (id, source_path, page_count, created_at_ms) VALUES (?1, '/docs/a.pdf', ?2, 1)",
              {db::SqlValue(std::string(kPdfFindProject)), db::SqlValue(std::int64_t{kPdfFindPages})}));
          const std::int64_t pk = conn.last_insert_rowid();
          TOVA_TRY(auto insert, conn.prepare(
              "INSERT INTO pdf_pages (project_pk, page_index, status, current_text, char_count, updated_at_ms) "
              "VALUES (?1, ?2, 'done', ?3, ?4, 1)"));
          for (int p = 0; p < kPdfFindPages; ++p) {
            std::string text;
            for (int l = 1; l <= kPdfFindLinesPerPage; ++l)
              text += testing::pdf_fixture::numbered_line(p + 1, l) + "\n";
            insert.reset();
            TOVA_CHECK(insert.bind(1, pk));
            TOVA_CHECK(insert.bind(2, std::int64_t{p}));
            TOVA_CHECK(insert.bind(3, text));
            TOVA_CHECK(insert.bind(4, static_cast<std::int64_t>(text.size())));
            TOVA_CHECK(insert.run());
          }
          return pk;
        }),
        "seed pages");
    return b;
  }();
  return bench;
}

// The floor a search stands on: the texts read, their bytes counted.
std::uint64_t pdf_find_bare_read(const PdfFindBench& b) {
  auto guard = bench::must(read_storage_state(*b.state), "read guard");
  return bench::must(run_read_transaction(*guard,
                                          [&](db::Connection& conn) -> db::StorageResult<std::uint64_t> {
                                            TOVA_TRY(auto stmt, conn.prepare(
                                                "SELECT current_text FROM pdf_pages WHERE project_pk = ?1"));
                                            TOVA_CHECK(stmt.bind(1, b.project_pk));
                                            std::uint64_t bytes = 0;
                                            for (;;) {
                                              TOVA_TRY(const bool has_row, stmt.step());
                                              if (!has_row) break;
                                              TOVA_TRY(const auto text, stmt.get_opt_text(0));
                                              if (text) bytes += text->size();
                                            }
                                            return bytes;
                                          }),
                     "bare read");
}

double pdf_find_median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double pdf_find_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char* pdf_find_query(const benchmark::State& state) { return state.range(0) == 0 ? "fox" : "zebra"; }

// Times `body` and the bare read in alternate rounds and reports the medians, their ratio and
// whether the ratio and the 50 ms bound hold.
template <typename Body>
void pdf_find_against_bare_read(benchmark::State& state, double ratio_target, Body&& body) {
  const PdfFindBench& b = pdf_find_bench();
  std::vector<double> body_ms, bare_ms;
  // Untimed rounds first: the read connection's page cache and the allocator warm up.
  for (int round = 0; round < 3; ++round) {
    benchmark::DoNotOptimize(pdf_find_bare_read(b));
    body(b);
  }
  for (auto _ : state) {
    body_ms.clear();
    bare_ms.clear();
    for (int round = 0; round < kPdfFindRounds; ++round) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(pdf_find_bare_read(b));
      bare_ms.push_back(pdf_find_ms_since(start));
      start = Clock::now();
      body(b);
      body_ms.push_back(pdf_find_ms_since(start));
    }
  }
  const double body_median = pdf_find_median_ms(body_ms);
  const double bare_median = pdf_find_median_ms(bare_ms);
  state.counters["body_median_ms"] = body_median;
  state.counters["bare_median_ms"] = bare_median;
  state.counters["ratio"] = body_median / bare_median;
  state.counters["target_met"] = body_median <= ratio_target * bare_median && body_median < 50.0 ? 1 : 0;
  state.SetLabel(pdf_find_query(state));
}

void BM_PdfFindAll(benchmark::State& state) {
  const char* query = pdf_find_query(state);
  pdf_find_against_bare_read(state, 1.3, [&](const PdfFindBench& b) {
    auto hits = bench::must(pdf_find_all(*b.state, kPdfFindProject, query), "find all");
    if (hits.size() != (state.range(0) == 0 ? std::size_t{kPdfFindPages} : 0)) bench::die("find all: wrong hits");
    benchmark::DoNotOptimize(hits);
  });
}
BENCHMARK(BM_PdfFindAll)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PdfFindWithContext(benchmark::State& state) {
  const char* query = pdf_find_query(state);
  pdf_find_against_bare_read(state, 2.0, [&](const PdfFindBench& b) {
    auto pages = bench::must(pdf_find_with_context(*b.state, kPdfFindProject, query, std::nullopt), "find with context");
    if (pages.size() != (state.range(0) == 0 ? std::size_t{kPdfFindPages} : 0)) bench::die("context: wrong pages");
    benchmark::DoNotOptimize(pages);
  });
}
BENCHMARK(BM_PdfFindWithContext)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
