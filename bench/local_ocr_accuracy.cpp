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
// BM_LocalOcrVsTesseract/en and /zh (only with --tesseract): this program and Tesseract on the same
// images in one run, in alternating pairs (ours first in even pairs, Tesseract first in odd ones), so
// both meet the same load. One pass of ours is every image of the language through run_local_ocr;
// one pass of Tesseract is one `tesseract IMAGE stdout -l LANGS` process per image, as a user runs
// it, started directly (no shell), inheriting this process's cores. Counters (medians over the
// pairs): ours_ms, tesseract_ms, ratio (median of each pair's ours / Tesseract; target for English
// ≤ 1.0), pairs, and cer_pct / cer_nospace_pct of both (ours_, tesseract_) from the last pair.
//
// Options of its own, taken before the benchmark library's:
//   --resource-dir=DIR  where ocr/ppocrv6-small and the runtime library are looked up (default: the
//                       resources folder beside the built tovaline executable);
//   --fixtures=DIR      the images (default: bench/fixtures/ocr_text);
//   --text-out=DIR      writes each image's recognised text there as <name>.txt;
//   --engine-texts=NAME=DIR  scores the texts in DIR/<name>.txt as engine NAME (repeatable);
//   --tesseract=PATH    the Tesseract program of BM_LocalOcrVsTesseract (off without it);
//   --tesseract-zh-langs=L  its languages for zh_ images (default chi_sim+eng; eng for en_);
//   --tesseract-threads=N   sets OMP_THREAD_LIMIT=N for Tesseract (default: its own choice);
//   --pairs=N           pairs of BM_LocalOcrVsTesseract (default 5).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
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
  std::optional<fs::path> tesseract;
  std::string tesseract_zh_langs = "chi_sim+eng";
  std::optional<int> tesseract_threads;
  int pairs = 5;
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

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs Tesseract on one image and returns what it printed (its recognised text). The program and
// its arguments go to posix_spawn as they are: an image path is never read by a shell.
std::string tesseract_text(const fs::path& image, const std::string& langs) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {options().tesseract->string(), image.string(), "stdout", "-l", langs};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("OMP_THREAD_LIMIT=", 0) != 0) env_text.emplace_back(*e);
  if (options().tesseract_threads) env_text.push_back("OMP_THREAD_LIMIT=" + std::to_string(*options().tesseract_threads));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) die("cannot start " + args[0] + ": " + std::strerror(spawned));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("reading Tesseract's output failed");
    out.append(buf, std::size_t(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("tesseract failed on " + image.string());
  return out;
}

void run_versus_tesseract(benchmark::State& state, const std::string& prefix) {
  const auto images = images_of(prefix);
  const std::string langs = prefix == "zh_" ? options().tesseract_zh_langs : "eng";
  engine();
  for (const auto& png : images) (void)recognise(png);  // warm: the first run of each size is slower
  std::vector<double> ours_ms, tess_ms, ratios;
  Score ours_score, tess_score;
  auto ours_pass = [&] {
    ours_score = Score{};
    double ms = 0;
    for (const auto& png : images) {
      const auto start = std::chrono::steady_clock::now();
      const std::string got = recognise(png);
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ours_score.add(png, got);
    }
    return ms;
  };
  auto tesseract_pass = [&] {
    tess_score = Score{};
    double ms = 0;
    for (const auto& png : images) {
      const auto start = std::chrono::steady_clock::now();
      const std::string got = tesseract_text(png, langs);
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      tess_score.add(png, got);
    }
    return ms;
  };
  for (auto _ : state) {
    for (int pair = 0; pair < options().pairs; ++pair) {
      double ours = 0, tess = 0;
      if (pair % 2 == 0) {
        ours = ours_pass();
        tess = tesseract_pass();
      } else {
        tess = tesseract_pass();
        ours = ours_pass();
      }
      ours_ms.push_back(ours);
      tess_ms.push_back(tess);
      ratios.push_back(ours / tess);
    }
  }
  state.counters["ours_ms"] = median_of(ours_ms);
  state.counters["tesseract_ms"] = median_of(tess_ms);
  state.counters["ratio"] = median_of(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["pairs"] = double(ratios.size());
  state.counters["panels"] = double(images.size());
  const auto rate = [](const Score& s, bool spaces) {
    return spaces ? 100.0 * s.errors / s.chars : 100.0 * s.errors_ns / s.chars_ns;
  };
  state.counters["ours_cer_pct"] = rate(ours_score, true);
  state.counters["ours_cer_nospace_pct"] = rate(ours_score, false);
  state.counters["tesseract_cer_pct"] = rate(tess_score, true);
  state.counters["tesseract_cer_nospace_pct"] = rate(tess_score, false);
}

int positive(std::string_view text, const char* name) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1)
    die(std::string(name) + " needs a positive whole number, got " + std::string(text));
  return n;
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
    else if (auto v = option_value(arg, "--tesseract=")) options().tesseract = std::string(*v);
    else if (auto v = option_value(arg, "--tesseract-zh-langs=")) options().tesseract_zh_langs = std::string(*v);
    else if (auto v = option_value(arg, "--tesseract-threads=")) options().tesseract_threads = positive(*v, "--tesseract-threads");
    else if (auto v = option_value(arg, "--pairs=")) options().pairs = positive(*v, "--pairs");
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
  if (options().tesseract)
    for (const std::string language : {"en", "zh"})
      benchmark::RegisterBenchmark(("BM_LocalOcrVsTesseract/" + language).c_str(), run_versus_tesseract, language + "_")
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
