// A record store in a scratch folder with path references (and their backup copies) inserted by
// plain SQL, for the tests of what LAN sync reads of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync::path_ref_seed {

// One row for insert(). There is no size field, because insert() stores a byte size of 1 whatever
// the file on disk holds.
struct PathRefRow {
  std::string id;
  std::string original_path;
  std::string filename;
  std::optional<std::string> backup_path;
  // The key returned by insert_asset_file(); left empty, the column becomes NULL.
  std::optional<std::int64_t> backup_asset_file_pk;
  std::string unknown_json = "{}";
  std::int64_t created_at_ms = 1000;
};

class PathRefStore {
 public:
  PathRefStore() {
    auto opened = open_storage(dir_.path() / "data");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    state_ = std::make_shared<StorageState>(std::move(opened).value());
  }

  std::shared_ptr<StorageState> state() const { return state_; }
  const std::filesystem::path& scratch() const { return dir_.path(); }
  // canonical() resolves symbolic links and throws if the folder does not exist, so the result can
  // differ in spelling from scratch() / "data".
  std::filesystem::path data_dir() const { return std::filesystem::canonical(dir_.path() / "data"); }

  // A file of `bytes` bytes under the scratch folder (parents created).
  std::filesystem::path write_file(const std::filesystem::path& relative, std::size_t bytes) const {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return path;
  }

  // Takes the read guard and the writer connection for one statement and lets go of both on
  // return. The ASSERT macros need a void function and leave only this one, so the caller carries
  // on after a failure.
  void execute(const std::string& sql, const std::vector<db::SqlValue>& params = {}) const {
    auto guard = read_storage_state(*state_);
    ASSERT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  void insert(const PathRefRow& row) const {
    execute(
        "INSERT INTO path_references (id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
        "created_at_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
        {row.id, row.original_path, optional_value(row.backup_asset_file_pk), optional_value(row.backup_path),
         row.filename, row.created_at_ms, row.unknown_json});
  }

  // An asset file row holding a managed (relative) or an external (absolute) path; its key.
  std::int64_t insert_asset_file(std::optional<std::string> managed_path, std::optional<std::string> external_path) {
    // The first key is 1, and the same number serves as asset and file key. LoaderStore counts
    // separately from 1001, which keeps the two ranges apart.
    const std::int64_t key = ++next_asset_;
    execute("INSERT INTO assets (asset_pk, kind, created_at_ms) VALUES (?1, 'file', 1)", {key});
    execute("INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path, external_path) VALUES (?1, ?1, ?2, ?3)",
            {key, optional_value(managed_path), optional_value(external_path)});
    return key;
  }

 private:
  template <typename T>
  static db::SqlValue optional_value(const std::optional<T>& v) {
    // An empty optional is bound as SQL NULL, not as an empty string or zero.
    if (!v) return nullptr;
    return *v;
  }

  // Declared before state_, so the folder exists when the store opens and is removed only after
  // this object has dropped its hold on the store.
  tova::testing::ScratchDir dir_;
  std::shared_ptr<StorageState> state_;
  std::int64_t next_asset_ = 0;
};

}  // namespace tova::lan_sync::path_ref_seed
