// A record store in a scratch folder for the tests of received-file storage: its canonical data
// root and database path, plain-SQL asset rows, a receive registry whose LAN temporary folder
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
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/model/change.h"
#include "storage/store.h"
#include "support/scratch.h"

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

class ReceiveStore {
 public:
  ReceiveStore() {
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    auto opened = open_storage(dir_.path() / "data");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    state_ = std::make_shared<StorageState>(std::move(opened).value());
    auto guard = read_storage_state(*state_);
    database_ = fs::canonical(*(*guard)->database_path());
  }

  std::shared_ptr<StorageState> state() const { return state_; }
  const fs::path& scratch() const { return dir_.path(); }
  const fs::path& database() const { return database_; }
  fs::path root() const { return database_.parent_path(); }

  void execute(const std::string& sql, const std::vector<db::SqlValue>& params = {}) const {
    auto guard = read_storage_state(*state_);
    ASSERT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  // An asset row whose file occurrence names `managed_path`.
  void reference(const std::string& managed_path) const {
    execute("INSERT INTO assets (kind, created_at_ms) VALUES ('file', 1)");
    execute("INSERT INTO asset_files (asset_pk, managed_path) VALUES (last_insert_rowid(), ?1)", {managed_path});
  }

 private:
  testing::ScratchDir dir_;
  std::shared_ptr<StorageState> state_;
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
