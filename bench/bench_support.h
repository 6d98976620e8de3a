// What the benchmark programs share: stopping on a setup failure, unwrapping a result, and a
// scratch folder of their own.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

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

// A new folder under the temporary directory, named after `tag`.
inline std::filesystem::path make_scratch(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("tovaline-bench-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  return tmpl;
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

}  // namespace tova::bench
