// Thumbnail benchmarks on photo-like images (smooth gradients plus noise) made at start in a
// scratch data folder: a 4000 × 3000 JPEG, a 2560 × 1440 RGBA PNG and a 3000 × 2000 WebP.
//
// BM_ThumbnailMiss/<format>: the thumbnail body on a cache miss (the path check, the read, the
//   decode, orientation, resize, PNG encode, recheck and insertion), alternated with the bare
//   library sequence on the same file (read, the same decode call, the box resize, the PNG encode
//   with the same settings). Counters: body_ms and bare_ms (medians) and ratio = body / bare.
//   Target: ratio ≤ 1.15.
// BM_ThumbnailHit: the thumbnail body answered from the cache for a data-folder file. Counters:
//   median_ns (the p50), p99_ns, max_ns. Target: p50 ≤ 50 µs.
// BM_StoreOcrImage/<dedup>: store_ocr_image of a 3840 × 2160 screenshot-like PNG (flat panels,
//   lines of glyph-like marks), each call a new file, duplicate detection off and on (no stored
//   duplicate, so the lookup runs in full). Counters: median_ns, p99_ns, max_ns (no target).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image_assets/ocr_store.h"
#include "image_assets/thumbnails.h"
#include "image_codec/image_codec.h"
#include "bench_support.h"
#include "percentiles.h"
#include "storage/store.h"
#include "support/image_fixtures.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::must;
using tova::bench::make_scratch;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Smooth colour ramps with mild noise, like a photo: neither trivially compressible nor random.
Bytes photo_pixels(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  Bytes px(std::size_t{w} * h * channels);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      const int base[4] = {int(255 * fx), int(255 * fy), int(255 * (1 - fx) * (0.5 + 0.5 * fy)), int(200 + 55 * fx)};
      for (std::uint32_t c = 0; c < channels; ++c)
        px[(std::size_t{y} * w + x) * channels + c] =
            static_cast<std::uint8_t>(std::clamp(base[c] + (c < 3 ? noise(rng) : 0), 0, 255));
    }
  }
  return px;
}

void write_bytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) die("cannot write " + p.string());
}

// One sized read, as the body reads.
Bytes read_bytes(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + p.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) die("fstat failed");
  Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n <= 0) die("read failed");
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// A scratch data folder with an open store and the three source files.
struct Fixture {
  fs::path dir;
  std::unique_ptr<StorageState> state;
  fs::path jpeg, png, webp;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "tovaline-bench-thumb-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir = tmpl;
    auto storage = open_storage(dir / "data");
    if (!storage) die("open_storage: " + storage.error().display());
    state = std::make_unique<StorageState>(std::move(storage).value());
    jpeg = dir / "data" / "photo.jpg";
    png = dir / "data" / "screen.png";
    webp = dir / "data" / "photo.webp";
    write_bytes(jpeg, image::fixtures::make_jpeg(4000, 3000, 3, photo_pixels(4000, 3000, 3), 90));
    image::Image rgba;
    rgba.width = 2560;
    rgba.height = 1440;
    rgba.color = image::ColorType::Rgba8;
    rgba.data = photo_pixels(2560, 1440, 4);
    auto png_bytes = image::encode_png(rgba);
    if (!png_bytes) die("PNG encoding failed: " + png_bytes.error().text);
    write_bytes(png, *png_bytes);
    write_bytes(webp, image::fixtures::make_webp_lossy_rgb(3000, 2000, photo_pixels(3000, 2000, 3)));
  }
  ~Fixture() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The library sequence alone, with the body's settings.
Bytes bare_thumbnail(const fs::path& p) {
  const Bytes bytes = read_bytes(p);
  auto format = image::guess_format(bytes);
  if (!format) die("no format");
  image::Limits limits;
  limits.max_width = kThumbnailMaxSide;
  limits.max_height = kThumbnailMaxSide;
  limits.max_alloc = kThumbnailSourceLimit;
  const auto orientation = image::read_orientation(bytes, *format);
  auto decoded = image::decode(bytes, *format, limits);
  if (!decoded) die("decode: " + decoded.error().text);
  image::Image upright = image::apply_orientation(std::move(decoded).value(), orientation);
  const auto [w, h] = image::fit_within(upright.width, upright.height, kThumbnailSide, kThumbnailSide);
  image::Image small = image::resize_box(upright, w, h);
  image::PngOptions options;
  options.zlib_level = 1;
  auto png = image::encode_png(small, options);
  if (!png) die("encode: " + png.error().text);
  return std::move(png).value();
}

// A new modification time, so the next body call misses the cache.
void touch(const fs::path& p, long nanos) {
  timespec times[2];
  times[0].tv_sec = 1'700'000'000;
  times[0].tv_nsec = nanos % 1'000'000'000;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) die("utimensat failed");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_miss(benchmark::State& state, fs::path Fixture::*which) {
  Fixture& f = fixture();
  const fs::path p = f.*which;
  std::vector<double> body_ms, bare_ms;
  long nanos = 0;
  for (auto _ : state) {
    touch(p, ++nanos);
    const auto t0 = std::chrono::steady_clock::now();
    auto png = make_thumbnail(f.state.get(), p, std::nullopt);
    const auto t1 = std::chrono::steady_clock::now();
    if (!png) die("thumbnail: " + png.error());
    benchmark::DoNotOptimize(png->data());
    const Bytes bare = bare_thumbnail(p);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bare.data());
    body_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double body = median(body_ms), bare = median(bare_ms);
  state.counters["body_ms"] = body;
  state.counters["bare_ms"] = bare;
  state.counters["ratio"] = body / bare;
}

void run_hit(benchmark::State& state) {
  Fixture& f = fixture();
  if (!make_thumbnail(f.state.get(), f.png, std::nullopt)) die("first thumbnail failed");
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto png = make_thumbnail(f.state.get(), f.png, std::nullopt);
    const auto t1 = std::chrono::steady_clock::now();
    if (!png) die("thumbnail: " + png.error());
    benchmark::DoNotOptimize(png->data());
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  report_percentiles(state, ns);
}

// A desktop screenshot: window panels in flat colours and rows of small dark marks like text.
Bytes screenshot_png(std::uint32_t w, std::uint32_t h) {
  image::Image img;
  img.width = w;
  img.height = h;
  img.color = image::ColorType::Rgba8;
  img.data.resize(std::size_t{w} * h * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &img.data[(std::size_t{y} * w + x) * 4];
      const bool panel = (x / 640 + y / 360) % 3 == 0;
      std::uint8_t v = panel ? 245 : 228;
      if (y % 24 < 14 && x % 640 > 40 && x % 640 < 600 && (rng() % 4 == 0)) v = 40;  // glyph-like marks
      px[0] = v;
      px[1] = v;
      px[2] = static_cast<std::uint8_t>(panel ? 250 : v);
      px[3] = 255;
    }
  }
  auto png = image::encode_png(img);
  if (!png) die("screenshot encoding failed: " + png.error().text);
  return std::move(png).value();
}

void run_store(benchmark::State& state, bool dedup) {
  Fixture& f = fixture();
  static const Bytes png = screenshot_png(3840, 2160);
  std::vector<double> ns;
  for (auto _ : state) {
    Bytes copy = png;
    const auto t0 = std::chrono::steady_clock::now();
    auto saved = store_ocr_image(*f.state, std::move(copy), "screenshot.png", dedup);
    const auto t1 = std::chrono::steady_clock::now();
    if (!saved) die("store_ocr_image: " + saved.error());
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
  report_percentiles(state, ns);
}

void register_all() {
  const std::pair<const char*, fs::path Fixture::*> cases[] = {
      {"jpeg_4000x3000", &Fixture::jpeg}, {"png_rgba_2560x1440", &Fixture::png}, {"webp_3000x2000", &Fixture::webp}};
  for (const auto& [name, member] : cases)
    benchmark::RegisterBenchmark(fmt::format("BM_ThumbnailMiss/{}", name).c_str(),
                                 [member = member](benchmark::State& s) { run_miss(s, member); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(15);
  benchmark::RegisterBenchmark("BM_ThumbnailHit", run_hit)->Unit(benchmark::kMicrosecond)->Iterations(2000);
  for (const bool dedup : {false, true})
    benchmark::RegisterBenchmark(dedup ? "BM_StoreOcrImage/dedup_on" : "BM_StoreOcrImage/dedup_off",
                                 [dedup](benchmark::State& s) { run_store(s, dedup); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(12);
}

// Registered while the program starts, so BENCHMARK_MAIN's flag handling sees the cases.
const bool kRegistered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
