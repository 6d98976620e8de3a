// A record store in a scratch folder for the tests of received-file storage: its canonical data
// root and database path, asset rows, a receive registry whose LAN temporary folder
// lives in the scratch folder, and files placed there as prepared files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/crypto.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/model/change.h"
#include "storage/store.h"

namespace tova::lan_sync::receive_fixture {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Regular files below `root` (links not followed), relative, sorted.
inline std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The path-reference store of the data tests, with the paths the receive steps take.
class ReceiveStore : public path_ref_seed::PathRefStore {
 public:
  ReceiveStore() {
    ::setenv("XDG_CACHE_HOME", (scratch() / "cache").c_str(), 1);
    auto guard = read_storage_state(*state());
    database_ = fs::canonical(*(*guard)->database_path());
  }

  const fs::path& database() const { return database_; }
  fs::path root() const { return database_.parent_path(); }

  // An asset row whose file occurrence names `managed_path`.
  void reference(const std::string& managed_path) { insert_asset_file(managed_path, std::nullopt); }

 private:
  fs::path database_;
};

// A registry with `bytes` placed as the prepared file of their digest; gives its description.
inline SyncFile prepare_file(ReceiveRegistry& registry, std::string_view name, std::string_view bytes,
                             std::optional<std::string> declared_sha256 = std::nullopt) {
  auto dir = lan_temp_dir(registry);
  EXPECT_TRUE(dir) << (dir ? "" : dir.error());
  SyncFile file{std::string(name), bytes.size(), declared_sha256.value_or(sha256_hex_of(bytes))};
  write_text(fs::path(*dir) / file.sha256, bytes);
  registry.files.state.prepared[file.sha256] = file;
  registry.files.state.reserved_bytes += file.size;
  return file;
}

inline SyncChange path_change(std::string key, std::optional<SyncFile> file) {
  SyncChange change;
  change.key = std::move(key);
  change.record_kind = SyncRecordKind::PathFile;
  change.created = true;
  change.file = std::move(file);
  return change;
}

}  // namespace tova::lan_sync::receive_fixture
