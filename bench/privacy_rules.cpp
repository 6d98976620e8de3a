// A rules check over 10,000 text paste items (100 B to 64 KiB, one in ten holding an address,
// three custom rules), one record at a time as a rules batch does it: read the text, classify it,
// run the rules and commit the record's state (and its private tag) in one write transaction.
// Beside it, the detection alone over the same texts, and one 128 KiB text.
//
//   build-*/bench_privacy_rules [items]
// Prints p50 and p95 of each, and "target met" when a record's p50 is at most 1 ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "privacy_management/apply/apply.h"
#include "privacy_management/rules/detection.h"
#include "privacy_management/state/state.h"
#include "settings/privacy_settings.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tova;

namespace {

// A xorshift generator with a fixed starting state, so each run builds the same texts and timings
// can be compared between runs. The state must never be zero: the shifts and xors would map zero
// to itself and every draw would be 0.
struct Rng {
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // is at least 0 and stays below 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Plain prose of `size` bytes that no detector or custom rule takes for anything.
std::string prose(Rng& rng, std::size_t size) {
  static const char* words[] = {"the",   "quick", "brown", "fox",   "jumps", "over",  "lazy", "dog",
                                "lorem", "ipsum", "dolor", "sit",   "amet",  "river", "stone", "cloud",
                                "paper", "window", "garden", "yellow", "morning", "table"};
  std::string out;
  // The loop stops at the first length that reaches `size`, and its last pass adds at most a
  // seven-letter word and two more bytes, so the text outgrows `size` by 8 bytes at most and never
  // reallocates.
  out.reserve(size + 16);
  std::size_t column = 0;
  while (out.size() < size) {
    const char* w = words[rng.next() % (sizeof words / sizeof *words)];
    out += w;
    column += std::char_traits<char>::length(w) + 1;
    if (column > 72) {
      out += ".\n";
      column = 0;
    } else {
      out.push_back(' ');
    }
  }
  // Cuts the overshoot to give the exact byte count, so the last word may be broken off.
  out.resize(size);
  return out;
}

// Takes its own copy to sort, so the caller's timings keep their order. The rank is p times the
// count, rounded down and capped at the last element: 21 values at 0.50 give index 10, the middle
// one. `v` must not be empty, which the floor of 10 items in main ensures.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for an argument that is no number, so such a call runs with 10 items.
  const int items = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
  const fs::path dir = bench::make_scratch("privacy-rules");

  PrivacyManagementSettings privacy = default_privacy_management_settings();
  privacy.clipboard_mode = "detect";
  // None of the three patterns matches the generated prose or the inserted addresses, so these
  // rules add scanning work to each text but no findings.
  privacy.custom_regex_rules = {{"project", "Project code", "PRJ-[0-9]{4}", true},
                                {"confidential", "Confidential", "(?i)\\bconfidential\\b", true},
                                {"internal", "Internal host", "internal-[a-z]+\\.corp", true}};
  // Compiled once and shared by all the loops below, so no timing includes compilation.
  auto rules = compile_privacy_rules(privacy.custom_regex_rules, privacy.builtin_regex_overrides);
  if (!rules->issues.empty()) bench::die("the custom rules do not compile");

  // Sizes spread evenly on a log scale between 100 B and 64 KiB; every tenth text holds an address.
  Rng rng;
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(items));
  std::size_t total_bytes = 0;
  for (int i = 0; i < items; ++i) {
    // The size is 100 · 655.36^u for u in [0, 1): u = 0 gives 100 bytes and u = 0.5 gives 2,560,
    // so about half the texts are shorter than 2.5 KiB.
    const auto size = static_cast<std::size_t>(100.0 * std::pow(65536.0 / 100.0, rng.unit()));
    std::string text = prose(rng, size);
    if (i % 10 == 0) {
      const std::string address = " reach me at person" + std::to_string(i) + "@example.com ";
      // Replacing zero characters makes this an insertion. For i = 0 the address has 33 bytes, so
      // a 100-byte text takes it at an offset from 0 to 67. The text grows by that length, and the
      // spaces at both ends keep the address apart from the words around it.
      text.replace(rng.next() % (text.size() - std::min(text.size(), address.size()) + 1), 0, address);
    }
    total_bytes += text.size();
    texts.push_back(std::move(text));
  }

  StorageState state(bench::must(open_storage(dir), "open"));
  {
    auto guard = bench::must(read_storage_state(state), "read guard");
    Storage& storage = *guard;
    const std::string first = "seed\n";
    // The only file written for the items: each row refers to this one asset, while its own text
    // is in the text_content column.
    const fs::path path = bench::must(write_text_derived_file(dir, first), "seed file");
    auto described = bench::must(read_managed_asset(storage, path, "paste_text"), "seed asset");
    bench::must(run_write_transaction(storage,
                                      [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                        TOVA_TRY(auto registered, register_asset_occurrences(conn, described.asset));
                                        PasteItemWrite w;
                                        w.id = "seed";
                                        w.filename = path.filename().string();
                                        w.text_content = first;
                                        w.asset_file_pk = registered.asset_file_pks.at(0);
                                        w.byte_size = first.size();
                                        w.line_count = 1;
                                        w.modified_at_ms = 1000;
                                        // Has to come before the loop, whose INSERT … SELECT
                                        // copies asset_file_pk from this row; without a row called
                                        // 'seed' it would insert nothing and report no error.
                                        TOVA_CHECK(upsert_paste_item(conn, w, json::Value(json::Object{})));
                                        for (int i = 0; i < items; ++i) {
                                          TOVA_CHECK(conn.execute(
                                              "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,"
                                              "byte_size,line_count,modified_at_ms,unknown_json) SELECT ?1,'text',?2,"
                                              "asset_file_pk,'item.txt',?3,1,?4,'{}' FROM paste_items WHERE id='seed'",
                                              {db::SqlValue("item-" + std::to_string(i)), db::SqlValue(texts[i]),
                                               db::SqlValue(static_cast<std::int64_t>(texts[i].size())),
                                               db::SqlValue(static_cast<std::int64_t>(2000 + i))}));
                                        }
                                        return Unit{};
                                      }),
                "seed items");
  }

  // Per record, as a rules batch commits it.
  std::vector<double> per_record;
  per_record.reserve(texts.size());
  for (int i = 0; i < items; ++i) {
    const std::string id = "item-" + std::to_string(i);
    // The timing includes taking the storage guard and the whole transaction with its commit, but
    // not building the id. The guard is released at the end of the pass, after the time has been
    // taken.
    const auto start = Clock::now();
    auto guard = bench::must(read_storage_state(state), "read guard");
    bench::must(run_write_transaction(*guard,
                                      [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                        // `privacy::` names the namespace even though a local
                                        // variable has the same name, because lookup before `::`
                                        // ignores variables; the plain `privacy` argument is the
                                        // settings object.
                                        return privacy::apply_record_privacy_result(
                                            conn, RecordKind::Paste, id, std::string("clipboard"), privacy,
                                            *rules, false);
                                      }),
                "check");
    per_record.push_back(ms_since(start));
  }

  // What the checks left behind: every tenth item private.
  int private_items = 0;
  {
    auto guard = bench::must(read_storage_state(state), "read guard");
    for (int i = 0; i < items; i += 1) {
      const std::string id = "item-" + std::to_string(i);
      auto stored = bench::must(run_read_transaction(*guard,
                                                     [&](db::Connection& conn) {
                                                       return privacy::read_record_privacy_state(
                                                           conn, RecordKind::Paste, id);
                                                     }),
                                "state");
      // With 10,000 items, 1,000 hold an address. The count is printed for the reader and has no
      // effect on the exit status.
      if (stored.reason == "rules") ++private_items;
    }
  }

  std::vector<double> detection;
  detection.reserve(texts.size());
  std::size_t spans = 0;
  for (const std::string& text : texts) {
    const auto start = Clock::now();
    auto found = privacy::detect_text_privacy(*rules, text);
    detection.push_back(ms_since(start));
    // Adding up the spans also uses each result, so the detection can't be dropped as dead work.
    spans += found.spans.size();
  }

  // A fresh generator makes the large text independent of the number of items.
  Rng big_rng;
  std::string big = prose(big_rng, 131072 - 40) + " write to someone@example.com today.";
  // 131,032 bytes of prose and a 36-byte sentence make 131,068, so four spaces fill the text up to
  // exactly 128 KiB.
  big.resize(131072, ' ');
  std::vector<double> big_runs;
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    auto found = privacy::detect_text_privacy(*rules, big);
    big_runs.push_back(ms_since(start));
    // The same text is counted on each of the 21 runs, so its spans enter the printed total 21
    // times.
    spans += found.spans.size();
  }

  const double p50 = percentile(per_record, 0.50);
  std::printf("items                          %d (%.1f MiB of text), %d private after the check\n", items,
              static_cast<double>(total_bytes) / (1 << 20), private_items);
  std::printf("per record (read, classify, detect, commit)  p50 %7.3f ms  p95 %7.3f ms\n", p50,
              percentile(per_record, 0.95));
  std::printf("detection alone                              p50 %7.3f ms  p95 %7.3f ms\n",
              percentile(detection, 0.50), percentile(detection, 0.95));
  std::printf("one 128 KiB text, detection                  p50 %7.3f ms  (%zu spans seen in all)\n",
              percentile(big_runs, 0.50), spans);
  std::printf("%s\n", p50 <= 1.0 ? "target met (per-record p50 <= 1 ms)" : "TARGET MISSED (per-record p50 > 1 ms)");

  std::error_code ec;
  // The error_code overload doesn't throw on a filesystem error, so a failed cleanup leaves the
  // verdict unchanged.
  fs::remove_all(dir, ec);
  // The status follows the same p50 test as the printed verdict, so a script can tell a missed
  // target (2) from a met one (0).
  return p50 <= 1.0 ? 0 : 2;
}
