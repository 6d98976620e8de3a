// Registration throughput of a 100 MiB file against sha256sum on the same file in the same run.
// A file inside the data directory is read once (hash and identity checks in one pass); a file
// outside it is copied in as a snapshot, which reads the source twice and the copy twice.
//
//   build-*/bench_asset_registration [MiB]
// Prints the figures and "target met" when the in-place registration reaches 0.8 of sha256sum.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_sha256sum(const fs::path& path) {
  const std::string cmd = "sha256sum '" + path.string() + "'";
  auto start = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
  }
  if (::pclose(p) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::size_t bytes = mib << 20;
  std::string tmpl = (fs::temp_directory_path() / "tovaline-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root(tmpl);
  const fs::path data = root / "data";
  const fs::path inside = data / "assets/bench/big.bin";
  const fs::path outside = root / "outside/big.bin";
  tova::bench::write_random_file(inside, bytes);
  tova::bench::write_random_file(outside, bytes);

  auto opened = tova::open_storage(data);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    return 1;
  }
  tova::Storage& storage = **opened;

  constexpr int kRounds = 5;
  double best_sum = 1e9, best_inside = 1e9, best_outside = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    tova::bench::warm(inside);
    const double s = time_sha256sum(inside);
    if (s < 0) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
    best_sum = std::min(best_sum, s);

    tova::bench::warm(inside);
    auto start = Clock::now();
    auto key = tova::register_asset_file(storage, inside, "bench");
    const double r = seconds_since(start);
    if (!key) {
      std::fprintf(stderr, "registration failed: %s\n", key.error().display().c_str());
      return 1;
    }
    best_inside = std::min(best_inside, r);
  }
  for (int i = 0; i < 3; ++i) {
    // Remove the previous snapshot so that every round copies and publishes again.
    std::error_code ec;
    fs::remove_all(data / "assets/external", ec);
    tova::bench::warm(outside);
    auto start = Clock::now();
    auto key = tova::register_asset_file(storage, outside, "bench");
    const double r = seconds_since(start);
    if (!key) {
      std::fprintf(stderr, "snapshot registration failed: %s\n", key.error().display().c_str());
      return 1;
    }
    best_outside = std::min(best_outside, r);
  }

  const double mb = static_cast<double>(bytes) / (1 << 20);
  const double ratio = best_sum / best_inside;
  std::printf("file size                          %zu MiB\n", mib);
  std::printf("sha256sum                          %8.1f MiB/s\n", mb / best_sum);
  std::printf("register_asset_file, inside data   %8.1f MiB/s  (%.2f x sha256sum)\n", mb / best_inside, ratio);
  std::printf("register_asset_file, outside data  %8.1f MiB/s  (%.2f x sha256sum)\n", mb / best_outside,
              best_sum / best_outside);
  std::printf("%s\n", ratio >= 0.8 ? "target met (inside >= 0.8 x sha256sum)" : "TARGET MISSED (inside < 0.8 x sha256sum)");

  opened.value().reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return ratio >= 0.8 ? 0 : 2;
}
