// What the benchmark programs share: stopping on a setup failure, unwrapping a result, and a
// scratch folder of their own.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/store.h"

namespace tova::bench {

// A benchmark whose setup failed measures nothing: say why and stop.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The value of a result, or stop with `what` and its error (a text or a storage error).
template <typename R>
auto must(R r, const char* what) {
  if (!r) {
    if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, std::string>)
      die(std::string(what) + ": " + r.error());
    else
      die(std::string(what) + ": " + r.error().display());
  }
  return std::move(r).value();
}

// The scratch folders made so far; never destroyed, so the exit handler below can still read it.
inline std::vector<std::filesystem::path>& scratch_folders() {
  static auto* folders = new std::vector<std::filesystem::path>();
  return *folders;
}

// A new folder under the temporary directory, named after `tag`; removed when the program exits
// (a store of 100,000 records per kind takes hundreds of megabytes, which every run left behind).
inline std::filesystem::path make_scratch(const std::string& tag) {
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& folder : scratch_folders()) std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  std::string tmpl = (std::filesystem::temp_directory_path() / ("tovaline-bench-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  scratch_folders().push_back(tmpl);
  return tmpl;
}

// A file of `bytes` pseudo-random bytes (xorshift, the same every run), written 1 MiB at a time.
inline void write_random_file(const std::filesystem::path& path, std::size_t bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - done, block.size() * 8)));
  }
}

// Reads the file once so every measurement starts from the page cache.
inline void warm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

// A store in a scratch folder, removed with the folder when the program ends.
struct BenchStore {
  std::filesystem::path dir;
  std::unique_ptr<StorageState> state;
  Storage* storage = nullptr;
  ~BenchStore() {
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Fills `store` once: a store in a new scratch folder named after `tag`, one managed text file
// ("assets/paste/bench.txt") whose file key `seed` receives, then `seed`'s rows; afterwards the AI
// change log is emptied (seeding is not an edit) and the statistics are taken.
inline void seed_bench_store(BenchStore& store, const std::string& tag,
                             const std::function<void(Storage&, std::int64_t file_pk)>& seed) {
  store.dir = make_scratch(tag);
  auto storage = must(open_storage(store.dir), "open");
  Storage& st = *storage;
  const std::int64_t file_pk = must(run_write_transaction(st, [](db::Connection& conn) -> Result<std::int64_t, StorageError> {
    TOVA_CHECK(conn.execute("INSERT INTO assets(kind, created_at_ms) VALUES ('text', 1)"));
    TOVA_CHECK(conn.execute("INSERT INTO asset_files(asset_pk, managed_path) VALUES (?1, 'assets/paste/bench.txt')",
                            {db::SqlValue(conn.last_insert_rowid())}));
    return conn.last_insert_rowid();
  }), "asset");
  seed(st, file_pk);
  must(st.writer().conn.execute_batch("DELETE FROM ai_field_heads; DELETE FROM ai_changes; ANALYZE;"), "clear");
  store.storage = storage.get();
  store.state = std::make_unique<StorageState>(std::move(storage));
}

// The value of the argument `arg` when it is the option `name` (written with its "="): what follows
// it; stops the program when that is empty.
inline std::optional<std::string> option_value(std::string_view arg, std::string_view name) {
  if (!arg.starts_with(name)) return std::nullopt;
  std::string value(arg.substr(name.size()));
  if (value.empty()) die(std::string(name) + " needs a value");
  return value;
}

// Takes the program's own options out of argv, leaving the rest to the benchmark library: `own`
// takes an argument it knows and answers true.
inline void take_own_options(int& argc, char** argv, const std::function<bool(std::string_view)>& own) {
  int kept = 1;
  for (int i = 1; i < argc; ++i)
    if (!own(argv[i])) argv[kept++] = argv[i];
  argc = kept;
}

}  // namespace tova::bench
