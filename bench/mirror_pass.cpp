// The Markdown mirror's sync passes, in process, on a scratch store and scratch output folders on
// a real disk (never tmpfs: the pass's cost is its fsyncs and renames, which tmpfs makes free).
//
//   build/bench_mirror_pass [--benchmark_filter=...]
//   TOVALINE_BENCH_MIRROR_DIR=/some/disk/folder build/bench_mirror_pass
//
// The targets are held in the median of five runs, on a machine loaded by a build on other cores:
//
//   build/bench_mirror_pass --benchmark_filter='records:20000' --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
//
// which reports each counter's mean, median, spread and coefficient of variation over the five.
//
// The folders go under TOVALINE_BENCH_MIRROR_DIR when set, else under "bench-scratch" beside the
// tovaline executable; the program refuses to run when that folder is on tmpfs.
//
// Passes go through drive_mirror_pass, as the sync command and the watcher run them.
//
// BM_FullPass/<records>: 1,000, 10,000 or 20,000 text pastes of about 500 bytes mirrored into an
// empty output folder by one forced pass (with the guards, so a full verification). Afterwards (untimed) every file the pass left in the output folder is read back and
// the same bytes are written to a fresh folder on the same file system twice: once the durable way
// (temporary file, fsync, rename, folder fsync, per file) and once unsynced (temporary file and
// rename only). Counters: the pass in ms (pass_cpu_ms: the processor time of every thread of the
// process meanwhile), the two references in ms, and the ratios
// pass/synced (target <= 3) and pass/unsynced; and x_synced_all, the pass against writing
// durably everything it leaves (its output and its state folder, whose entries it must keep as
// durable as the files they describe).
//
// BM_IncrementalPass/<records>: after a full pass over 1,000, 10,000 or 20,000 records, one record is
// changed (untimed) and one background pass (no guards: the skip test fails on the store's change
// counters, no full verification) brings the mirror up to date: the changed record is rendered
// and written, the others are confirmed by the seen cache.
// Target <= 50 ms for 1,000 records; <= 30 us per unchanged record at 20,000. Counter
// us_per_unchanged = (pass time) / (records - 1), cpu_us_per_unchanged the same of the process's
// processor time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "core/poison.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/status.h"
#include "markdown_mirror/stop_flags.h"
#include "storage/db.h"
#include "storage/record_rows.h"
#include "storage/store.h"

using namespace tova;
namespace fs = std::filesystem;
namespace mm = tova::markdown_mirror;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTextBytes = 500;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time of the whole process (every thread, user and system), in seconds: a pass
// runs its flushes on helper threads, which the benchmark's own CPU column leaves out.
double process_cpu_seconds() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// The root of every folder this program makes; checked once not to be on tmpfs.
const fs::path& bench_root() {
  static const fs::path root = [] {
    fs::path base;
    if (const char* chosen = std::getenv("TOVALINE_BENCH_MIRROR_DIR"); chosen && *chosen)
      base = chosen;
    else
      base = fs::path(TOVALINE_EXE).parent_path() / "bench-scratch";
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) bench::die("cannot make " + base.string() + ": " + ec.message());
    struct statfs info{};
    if (::statfs(base.c_str(), &info) != 0) bench::die("statfs " + base.string() + ": " + std::strerror(errno));
    if (static_cast<std::uint64_t>(info.f_type) == static_cast<std::uint64_t>(TMPFS_MAGIC))
      bench::die(base.string() +
                 " is on tmpfs, where fsync and rename cost nothing; set TOVALINE_BENCH_MIRROR_DIR to a folder on a "
                 "real disk");
    return fs::canonical(base);
  }();
  return root;
}

// A new folder under the root, removed when the program exits.
fs::path make_folder(const std::string& tag) {
  std::string templ = (bench_root() / ("mirror-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) bench::die("mkdtemp failed: " + std::string(std::strerror(errno)));
  bench::scratch_folders().push_back(templ);
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& folder : bench::scratch_folders()) fs::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return fs::canonical(templ);
}

// About 500 bytes of words, different for every (index, round).
std::string paste_text(std::int64_t index, std::int64_t round) {
  static const char* const words[] = {"alpha", "bravo",  "charlie", "delta", "echo",   "foxtrot", "golf",
                                      "hotel", "india",  "juliet",  "kilo",  "lima",   "mike",    "november",
                                      "oscar", "papa",   "quebec",  "romeo", "sierra", "tango",   "uniform"};
  std::string text = "Paste " + std::to_string(index) + " round " + std::to_string(round) + ":";
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(index) * 0x100000001B3ULL) ^
                    static_cast<std::uint64_t>(round);
  int on_line = 0;
  while (text.size() < kTextBytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += (++on_line % 12 == 0) ? '\n' : ' ';
    text += words[x % (sizeof(words) / sizeof(words[0]))];
  }
  text.resize(kTextBytes);
  return text;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A store of `count` text pastes written through upsert_paste_item, their times spread over the
// last 30 days, all sharing one managed text file.
struct MirrorStore {
  fs::path data;
  std::unique_ptr<StorageState> state;
  Storage* storage = nullptr;
  std::int64_t count = 0;
  std::int64_t file_pk = 0;
  std::int64_t round = 0;
};

PasteItemWrite paste_write(const MirrorStore& store, std::int64_t index, const std::string& text,
                           std::int64_t modified_ms) {
  PasteItemWrite w;
  w.id = "paste-" + std::to_string(100000 + index);
  w.filename = w.id + ".txt";
  w.text_content = text;
  w.asset_file_pk = store.file_pk;
  w.byte_size = text.size();
  w.line_count = 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  w.modified_at_ms = modified_ms;
  return w;
}

void seed_store(MirrorStore& store, const std::string& tag, std::int64_t count) {
  store.data = make_folder(tag + "-data");
  store.count = count;
  StorageOpenOptions options;
  options.synchronous_full = false;  // seeding speed only; the pass writes no rows
  auto storage = bench::must(open_storage(store.data, options), "open");
  Storage& st = *storage;
  store.file_pk = bench::must(
      run_write_transaction(st,
                            [](db::Connection& conn) -> Result<std::int64_t, StorageError> {
                              TOVA_CHECK(conn.execute("INSERT INTO assets(kind, created_at_ms) VALUES ('text', 1)"));
                              TOVA_CHECK(conn.execute(
                                  "INSERT INTO asset_files(asset_pk, managed_path) VALUES (?1, "
                                  "'assets/paste/bench.txt')",
                                  {db::SqlValue(conn.last_insert_rowid())}));
                              return conn.last_insert_rowid();
                            }),
      "asset");
  const std::int64_t now = wall_ms();
  bench::must(run_write_transaction(st,
                                    [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                      const json::Value none(json::Object{});
                                      for (std::int64_t i = 0; i < count; ++i) {
                                        // Spread over 30 days, newest last.
                                        const std::int64_t at = now - (count - i) * (30LL * 86'400'000 / count);
                                        TOVA_CHECK(upsert_paste_item(conn, paste_write(store, i, paste_text(i, 0), at),
                                                                     none));
                                      }
                                      return Unit{};
                                    }),
              "seed pastes");
  bench::must(st.writer().conn.execute_batch("ANALYZE;"), "analyze");
  store.storage = storage.get();
  store.state = std::make_unique<StorageState>(std::move(storage));
}

// Rewrites the text of the record in the middle, as an edit would.
void change_one_record(MirrorStore& store) {
  const std::int64_t index = store.count / 2;
  const std::int64_t round = ++store.round;
  bench::must(run_write_transaction(*store.storage,
                                    [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                      return upsert_paste_item(conn,
                                                               paste_write(store, index, paste_text(index, round),
                                                                           wall_ms() - 60'000),
                                                               json::Value(json::Object{}));
                                    }),
              "change");
}

// An enabled mirror of the whole history into `folder`, under a fresh identity.
mm::MirrorConfig mirror_config(const fs::path& folder, int identity) {
  mm::MirrorConfig config;
  config.enabled = true;
  config.directory = folder.string();
  config.kinds = {RecordKind::Paste};
  config.include_history = true;
  char id[33];
  std::snprintf(id, sizeof id, "%032x", identity);
  config.mirror_id = id;
  return config;
}

struct Mirror {
  std::shared_ptr<MarkdownMirrorRuntime> flags = std::make_shared<MarkdownMirrorRuntime>();
  mm::Runtime runtime{flags};
  mm::MirrorConfig config;
};

// Puts `config` in force the way a save leaves it: the file in the data folder, carrying this
// folder's source.
void install_config(const MirrorStore& store, Mirror& mirror, mm::MirrorConfig config) {
  config.source = mm::mirror_source_id(store.data);
  bench::must(mm::write_mirror_config_file(store.data / mm::kMirrorConfigFileName, config), "config file");
  mirror.config = std::move(config);
  PoisonLock lock(mirror.runtime.settings_mutex);
  mirror.runtime.settings.language = "en";
  mirror.runtime.settings.settings_digest.clear();
}

// One pass through the driver: forced (with the current guards, so a full verification) or a
// background one. A pass that failed or left issues measured nothing (callers check `written`,
// which a skipped pass leaves at 0).
mm::MirrorStatus drive_pass(MirrorStore& store, Mirror& mirror, bool forced) {
  std::optional<mm::PassExpectation> expectation;
  if (forced) expectation = mm::PassExpectation{mm::mirror_config_fingerprint(mirror.config),
                                                store.state->generation().load()};
  bench::must(mm::drive_mirror_pass(*store.state, mirror.runtime, expectation), "drive");
  mm::MirrorStatus status;
  {
    PoisonLock lock(mirror.runtime.status_mutex);
    status = mirror.runtime.status;
  }
  if (status.error) bench::die("pass: " + *status.error);
  if (status.conflicts + status.failures > 0) {
    std::string issues;
    for (const auto& issue : status.issues) issues += " " + issue.id + ": " + issue.message + ";";
    bench::die("the pass left issues:" + issues);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// The references: the same bytes written without the mirror.

struct OutputFile {
  std::string relative;
  std::string bytes;
};

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) bench::die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file under `root`, read back.
std::vector<OutputFile> read_output(const fs::path& root) {
  std::vector<OutputFile> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    files.push_back({fs::relative(it->path(), root).string(), read_whole_file(it->path())});
  }
  return files;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bench::die("write: " + std::string(std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
}

void sync_fd(int fd, const char* what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) bench::die(std::string("fsync ") + what + ": " + std::strerror(errno));
  }
}

// Writes `files` under a fresh folder: per file a temporary file in its folder, then (synced) fsync
// of the file, the rename, and fsync of the folder. Folders are made as needed. Seconds taken.
double write_reference(const std::vector<OutputFile>& files, bool synced) {
  const fs::path root = make_folder(synced ? "synced" : "unsynced");
  const auto start = Clock::now();
  std::map<fs::path, int> folders;  // opened once, as a writer keeping its folder handles would
  for (const OutputFile& file : files) {
    const fs::path target = root / file.relative;
    const fs::path folder = target.parent_path();
    auto found = folders.find(folder);
    if (found == folders.end()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) bench::die("mkdir: " + ec.message());
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) bench::die("open folder: " + std::string(std::strerror(errno)));
      found = folders.emplace(folder, dir).first;
    }
    const fs::path temp = folder / (".tmp-" + target.filename().string());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) bench::die("create: " + std::string(std::strerror(errno)));
    write_all(fd, file.bytes);
    if (synced) sync_fd(fd, "file");
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) bench::die("rename: " + std::string(std::strerror(errno)));
    if (synced) sync_fd(found->second, "folder");
  }
  const double taken = seconds_since(start);
  for (const auto& [path, fd] : folders) ::close(fd);
  // Kept until the program ends, as every folder of a run is (see BM_FullPass).
  return taken;
}

// ---------------------------------------------------------------------------------------------

// One seeded store per record count, shared by the iterations of that count.
MirrorStore& full_store(std::int64_t records) {
  static std::map<std::int64_t, std::unique_ptr<MirrorStore>> stores;
  auto& store = stores[records];
  if (!store) {
    store = std::make_unique<MirrorStore>();
    seed_store(*store, "full-" + std::to_string(records), records);
  }
  return *store;
}

void BM_FullPass(benchmark::State& state) {
  MirrorStore& store = full_store(state.range(0));
  static int identity = 0;
  double pass_s = 0, pass_cpu_s = 0, synced_s = 0, unsynced_s = 0, synced_all_s = 0;
  std::size_t files = 0, bytes = 0, written = 0, state_files = 0;
  for (auto _ : state) {
    const fs::path folder = make_folder("full-out");
    Mirror mirror;
    install_config(store, mirror, mirror_config(folder, ++identity));
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    const mm::MirrorStatus progress = drive_pass(store, mirror, true);
    const double taken = seconds_since(start);
    pass_cpu_s += process_cpu_seconds() - cpu_before;
    state.SetIterationTime(taken);
    pass_s += taken;
    written = progress.written;
    if (written != static_cast<std::uint64_t>(store.count)) bench::die("the full pass did not write every record");

    const std::vector<OutputFile> output = read_output(*mm::mirror_output_folder(mirror.config));
    files = output.size();
    bytes = 0;
    for (const OutputFile& f : output) bytes += f.bytes.size();
    synced_s += write_reference(output, true);
    unsynced_s += write_reference(output, false);
    // Everything the pass leaves: its output and its state folder (the entries and the seen cache).
    std::vector<OutputFile> everything;
    for (const OutputFile& f : output) everything.push_back({"out/" + f.relative, f.bytes});
    for (OutputFile& f : read_output(mm::mirror_state_folder(store.data, mirror.config)))
      everything.push_back({"state/" + f.relative, std::move(f.bytes)});
    state_files = everything.size() - output.size();
    synced_all_s += write_reference(everything, true);

    // The folders stay until the program ends: on ext4 without a journal, creating a file steps
    // one by one over the inodes freed in the last seconds (minutes, while their inode table is not
    // written back), so removing the 120,000 files of a run would weigh on the next run's pass.
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(store.count);
  state.counters["written"] = static_cast<double>(written);
  state.counters["files"] = static_cast<double>(files);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["pass_ms"] = pass_s / n * 1e3;
  state.counters["pass_cpu_ms"] = pass_cpu_s / n * 1e3;
  state.counters["synced_ms"] = synced_s / n * 1e3;
  state.counters["unsynced_ms"] = unsynced_s / n * 1e3;
  state.counters["x_synced"] = pass_s / synced_s;
  state.counters["x_unsynced"] = pass_s / unsynced_s;
  state.counters["state_files"] = static_cast<double>(state_files);
  state.counters["synced_all_ms"] = synced_all_s / n * 1e3;
  state.counters["x_synced_all"] = pass_s / synced_all_s;
}

BENCHMARK(BM_FullPass)->ArgName("records")->Arg(1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPass)
    ->ArgName("records")
    ->Arg(10000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One store and one mirrored folder per record count, made and mirrored in full once.
struct IncrementalRig {
  MirrorStore store;
  Mirror mirror;
};

IncrementalRig& incremental_rig(std::int64_t records) {
  static std::map<std::int64_t, std::unique_ptr<IncrementalRig>> rigs;
  auto& rig = rigs[records];
  if (!rig) {
    rig = std::make_unique<IncrementalRig>();
    seed_store(rig->store, "incremental-" + std::to_string(records), records);
    install_config(rig->store, rig->mirror,
                   mirror_config(make_folder("incremental-out"), 1000 + static_cast<int>(records / 1000)));
    const mm::MirrorStatus first = drive_pass(rig->store, rig->mirror, true);
    if (first.written != static_cast<std::uint64_t>(records)) bench::die("the full pass did not write every record");
  }
  return *rig;
}

void BM_IncrementalPass(benchmark::State& state) {
  const std::int64_t records = state.range(0);
  IncrementalRig& rig = incremental_rig(records);
  double taken_s = 0, cpu_s = 0;
  std::uint64_t written = 0, verified = 0;
  for (auto _ : state) {
    change_one_record(rig.store);
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    const mm::MirrorStatus progress = drive_pass(rig.store, rig.mirror, false);
    const double taken = seconds_since(start);
    cpu_s += process_cpu_seconds() - cpu_before;
    state.SetIterationTime(taken);
    taken_s += taken;
    written = progress.written;
    verified = progress.verified;
    if (written != 1) bench::die("the incremental pass wrote " + std::to_string(written) + " records, not 1");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = taken_s / n * 1e3;
  state.counters["us_per_unchanged"] = taken_s / n * 1e6 / static_cast<double>(records - 1);
  state.counters["cpu_us_per_unchanged"] = cpu_s / n * 1e6 / static_cast<double>(records - 1);
  state.counters["written"] = static_cast<double>(written);
  state.counters["verified"] = static_cast<double>(verified);
}

BENCHMARK(BM_IncrementalPass)
    ->ArgName("records")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
