// Preparing and committing the relocation of a path reference onto a 100 MiB file, against
// sha256sum of the same file in the same run. Preparation reads and hashes the file once; the
// relocation reads and hashes it once more before the writer is taken.
//
//   build-*/bench_path_reference_relocation [MiB]
// Prints the figures and "target met" when preparation plus relocation take at most 1.5 times
// sha256sum.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "path_references/relocation.h"
#include "storage/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tova::bench::must;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns wall time in seconds, including the start of the shell and of the tool, or -1 when the
// pipe can't be opened or the command exits non-zero. The caller must test for a negative value
// before taking a minimum, or -1 would win as the best time.
double time_sha256sum(const fs::path& path) {
  const std::string cmd = "sha256sum '" + path.string() + "'";
  auto start = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256];
  // Draining the output to end of file lets the child finish writing before pclose waits for it;
  // the digest itself is dropped.
  while (std::fgets(line, sizeof line, p)) {
  }
  if (::pclose(p) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  // A shift by 20 turns MiB into bytes: 100 becomes 104,857,600.
  const std::size_t bytes = mib << 20;
  const fs::path root = tova::bench::make_scratch("relocation");
  const fs::path data = root / "data";
  const fs::path file = root / "home/Moved/big.bin";
  tova::bench::write_random_file(file, bytes);

  auto state = tova::StorageState(must(tova::open_storage(data), "open"));
  auto guard = must(tova::read_storage_state(state), "guard");
  // This reference reaches through the guard, so the guard has to stay alive for as long as
  // storage is used, here until main returns.
  tova::Storage& storage = *guard;
  must(storage.writer().conn.execute(
           "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
           "VALUES ('ref', ?1, 'big.bin', 1, 1, '{}')",
           {(root / "home/Old/big.bin").string()}),
       "seed");

  constexpr int kRounds = 5;
  // Start values in seconds, far above a real round, so the first round replaces them.
  double best_sum = 1e9, best_prepare = 1e9, best_relocate = 1e9, best_both = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    // The record lost its file again.
    must(storage.writer().conn.execute("UPDATE path_references SET original_path = ?1 WHERE id = 'ref'",
                                       {(root / ("home/Old/big-" + std::to_string(i) + ".bin")).string()}),
         "reset");
    tova::bench::warm(file);
    const double s = time_sha256sum(file);
    if (s < 0) tova::bench::die("sha256sum failed");
    best_sum = std::min(best_sum, s);

    // Warmed again so that both sides of the comparison start from the same cache state.
    tova::bench::warm(file);
    const auto start = Clock::now();
    const auto plan = must(tova::prepare_relocation(storage, state.generation().load(), "ref", file.string()), "prepare");
    const double prepared = seconds_since(start);
    const auto relocate_start = Clock::now();
    // Takes the token of this round's plan, so preparation has to come first.
    must(tova::execute_relocation(storage, state.generation().load(), plan.token), "relocate");
    const double relocated = seconds_since(relocate_start);
    best_prepare = std::min(best_prepare, prepared);
    best_relocate = std::min(best_relocate, relocated);
    // The minimum of the sums within one round, not the sum of the two minimums. Rounds of 0.30 +
    // 0.34 and 0.32 + 0.31 give 0.63 here, while the separate bests add up to 0.61.
    best_both = std::min(best_both, prepared + relocated);
  }

  const double mb = static_cast<double>(bytes) / (1 << 20);
  const double ratio = best_both / best_sum;
  std::printf("file size                     %zu MiB\n", mib);
  std::printf("sha256sum                     %8.1f ms  (%.1f MiB/s)\n", best_sum * 1e3, mb / best_sum);
  std::printf("prepare                       %8.1f ms\n", best_prepare * 1e3);
  std::printf("relocate                      %8.1f ms\n", best_relocate * 1e3);
  std::printf("prepare + relocate            %8.1f ms  (%.2f x sha256sum)\n", best_both * 1e3, ratio);
  std::printf("%s\n", ratio <= 1.5 ? "target met (<= 1.5 x sha256sum)" : "TARGET MISSED (> 1.5 x sha256sum)");

  std::error_code ec;
  // With the error code overload a failed cleanup doesn't throw, so the exit status still reflects
  // the measurement.
  fs::remove_all(root, ec);
  // Exits with 0 when the target is met and 2 when it is missed; the 1.5 limit is repeated in the
  // message above and must change with it.
  return ratio <= 1.5 ? 0 : 2;
}
