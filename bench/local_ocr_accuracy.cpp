// Accuracy of local recognition on images of known text, each <name>.png beside its text
// <name>.txt, through the service's engine and settings exactly as a recognition command runs it.
// Two sets: bench/fixtures/ocr_text (ten English panels of 14 px paragraph lines and ten Chinese
// ones) and bench/fixtures/ocr_screens (screenshots of terminals, pages and GTK dialogs taken under
// Xvfb by bench/make_ocr_screens.py). Names starting en_ are English, zh_ Chinese.
//
// BM_LocalOcrAccuracy/en and /zh, one pass over the images of that language. With --engine-texts
// the texts another engine recognised in the same images are scored the same way, as
// BM_LocalOcrAccuracy/<language>/<engine>. Counters:
//   chars            characters of the known text, spaces counted (white space runs count as one);
//   cer_pct          character error rate with spaces: edit distance over those characters;
//   cer_nospace_pct  the same with all white space removed from both sides;
//   spaces           word spaces of the known text;
//   spaces_lost_pct  of those, the share the recognised text drops or replaces (from the alignment
//                    of the with-spaces comparison);
//   ms               wall time of recognising the images (this program: measured here; another
//                    engine: the figure in its folder's elapsed_<language>_ms.txt, when there).
// A line break of the known text and one between recognised lines both count as a space, so a line
// the detector splits in two loses nothing.
//
// Options of its own, taken before the benchmark library's:
//   --resource-dir=DIR  where ocr/ppocrv6-small and the runtime library are looked up (default: the
//                       resources folder beside the built tovaline executable);
//   --fixtures=DIR      the images (default: bench/fixtures/ocr_text);
//   --text-out=DIR      writes each image's recognised text there as <name>.txt;
//   --engine-texts=NAME=DIR  scores the texts in DIR/<name>.txt as engine NAME (repeatable).

#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/recognition.h"
#include "local_ocr/service.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::must;
using tova::bench::option_value;
using tova::bench::take_own_options;
namespace fs = std::filesystem;

// This file's folder; the compiler names it relative to the build folder, where the executables are.
fs::path source_folder() {
  const fs::path file = __FILE__;
  return (file.is_relative() ? fs::path(TOVALINE_EXE).parent_path() / file : file).parent_path();
}

struct Options {
  fs::path resource_dir = fs::path(TOVALINE_EXE).parent_path() / "resources";
  fs::path fixtures = source_folder() / "fixtures" / "ocr_text";
  std::optional<fs::path> text_out;
  std::vector<std::pair<std::string, fs::path>> engines;  // other engines' recognised texts
};

Options& options() {
  static Options o;
  return o;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot open " + p.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) die("cannot read " + p.string());
  return bytes;
}

LocalOcrState& engine() {
  static LocalOcrState* state = [] {
    auto* s = new LocalOcrState;  // kept to the end: the runtime outlives every run
    const auto paths = must(resolve_local_ocr_resources(options().resource_dir), "resolving the local OCR resources");
    must(run_local_ocr_initialization(paths, *s->runtime, *s->status, *s->init_lock), "initialising local OCR");
    return s;
  }();
  return *state;
}

// Code points of valid UTF-8 (the known texts and the recogniser's output both are).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

bool white(char32_t c) { return c == U' ' || c == U'\n' || c == U'\t' || c == U'\r' || c == U'\u3000'; }

// White space runs become one space, none at either end.
std::u32string with_spaces(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s) {
    if (!white(c)) out.push_back(c);
    else if (!out.empty() && out.back() != U' ') out.push_back(U' ');
  }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

std::u32string without_spaces(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s)
    if (!white(c)) out.push_back(c);
  return out;
}

struct Alignment {
  std::size_t distance = 0;
  std::size_t spaces_lost = 0;  // spaces of the known text deleted or replaced
};

// Levenshtein distance with one optimal alignment traced back from the end.
Alignment align(const std::u32string& truth, const std::u32string& got) {
  const std::size_t n = truth.size(), m = got.size();
  std::vector<std::uint32_t> d((n + 1) * (m + 1));
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = std::uint32_t(i);
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = std::uint32_t(j);
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (truth[i - 1] == got[j - 1] ? 0u : 1u)});
  Alignment a{at(n, m), 0};
  std::size_t i = n, j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + (truth[i - 1] == got[j - 1] ? 0u : 1u)) {
      if (truth[i - 1] == U' ' && got[j - 1] != U' ') ++a.spaces_lost;
      --i, --j;
    } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
      if (truth[i - 1] == U' ') ++a.spaces_lost;
      --i;
    } else {
      --j;
    }
  }
  return a;
}

std::string recognise(const fs::path& image) {
  const std::string bytes = read_file(image);
  OcrCancellationRegistry registry;
  auto handle = register_ocr_request(registry, "accuracy");
  auto result = run_local_ocr(*engine().runtime, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), handle);
  forget_ocr_request(registry, "accuracy");
  if (!result) die("run_local_ocr on " + image.string() + ": " + result.error());
  return result->text;
}

std::vector<fs::path> images_of(const std::string& prefix) {
  std::vector<fs::path> images;
  for (const auto& entry : fs::directory_iterator(options().fixtures)) {
    const auto name = entry.path().filename().string();
    if (entry.path().extension() == ".png" && name.rfind(prefix, 0) == 0) images.push_back(entry.path());
  }
  std::sort(images.begin(), images.end());
  if (images.empty()) die("no " + prefix + "*.png images in " + options().fixtures.string());
  return images;
}

// The error counts of one language, summed over its images.
struct Score {
  double chars = 0, errors = 0, chars_ns = 0, errors_ns = 0, spaces = 0, lost = 0;

  void add(const fs::path& png, const std::string& got) {
    const std::u32string truth = code_points(read_file(fs::path(png).replace_extension(".txt")));
    const std::u32string seen = code_points(got);
    const auto t = with_spaces(truth), s = with_spaces(seen);
    const Alignment a = align(t, s);
    chars += double(t.size());
    errors += double(a.distance);
    spaces += double(std::count(t.begin(), t.end(), U' '));
    lost += double(a.spaces_lost);
    const auto tn = without_spaces(truth), sn = without_spaces(seen);
    chars_ns += double(tn.size());
    errors_ns += double(align(tn, sn).distance);
  }

  void report(benchmark::State& state, std::size_t images) const {
    state.counters["panels"] = double(images);
    state.counters["chars"] = chars;
    state.counters["cer_pct"] = 100.0 * errors / chars;
    state.counters["cer_nospace_pct"] = 100.0 * errors_ns / chars_ns;
    state.counters["spaces"] = spaces;
    state.counters["spaces_lost_pct"] = spaces > 0 ? 100.0 * lost / spaces : 0.0;
  }
};

void run_language(benchmark::State& state, const std::string& prefix) {
  const auto images = images_of(prefix);
  engine();  // loaded before the loop, so the pass itself is recognition only

  Score score;
  double ms = 0;
  for (auto _ : state) {
    score = Score{};
    ms = 0;
    for (const auto& png : images) {
      const auto start = std::chrono::steady_clock::now();
      const std::string got = recognise(png);
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (options().text_out) {
        std::ofstream out(*options().text_out / png.filename().replace_extension(".txt"), std::ios::binary);
        out << got << '\n';
        if (!out) die("cannot write into " + options().text_out->string());
      }
      score.add(png, got);
    }
  }
  score.report(state, images.size());
  state.counters["ms"] = ms;
}

// Another engine's texts of the same images, scored like ours.
void score_engine(benchmark::State& state, const std::string& prefix, const fs::path& texts) {
  const auto images = images_of(prefix);
  Score score;
  for (auto _ : state) {
    score = Score{};
    for (const auto& png : images) {
      const fs::path text = texts / png.filename().replace_extension(".txt");
      score.add(png, fs::exists(text) ? read_file(text) : std::string());
    }
  }
  score.report(state, images.size());
  const fs::path elapsed = texts / ("elapsed_" + prefix + "ms.txt");
  if (fs::exists(elapsed)) state.counters["ms"] = std::stod(read_file(elapsed));
}

// Takes this program's own options out of argv, leaving the rest to the benchmark library.
void take_options(int& argc, char** argv) {
  take_own_options(argc, argv, [](std::string_view arg) {
    if (auto v = option_value(arg, "--resource-dir=")) options().resource_dir = fs::absolute(*v);
    else if (auto v = option_value(arg, "--fixtures=")) options().fixtures = *v;
    else if (auto v = option_value(arg, "--text-out=")) options().text_out = *v;
    else if (auto v = option_value(arg, "--engine-texts=")) {
      const auto eq = v->find('=');
      if (eq == std::string_view::npos || eq == 0) die("--engine-texts takes NAME=DIR");
      options().engines.emplace_back(std::string(v->substr(0, eq)), fs::path(std::string(v->substr(eq + 1))));
    }
    else return false;
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  take_options(argc, argv);
  benchmark::RegisterBenchmark("BM_LocalOcrAccuracy/en", run_language, std::string("en_"))->Iterations(1);
  benchmark::RegisterBenchmark("BM_LocalOcrAccuracy/zh", run_language, std::string("zh_"))->Iterations(1);
  for (const auto& [name, dir] : options().engines)
    for (const std::string language : {"en", "zh"})
      benchmark::RegisterBenchmark(("BM_LocalOcrAccuracy/" + language + "/" + name).c_str(), score_engine,
                                   language + "_", dir)
          ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
