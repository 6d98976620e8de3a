// A record store in a scratch folder behind a StorageState, as a running session sees it, for the
// live-text tests that save texts into the history.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync::live_testing {

class LiveStore {
 public:
  LiveStore() {
    auto opened = open_storage(dir_.path() / "data");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    // Read before the next line moves the opened store into the state.
    database_path_ = *(*opened)->database_path();
    state_ = std::make_shared<StorageState>(std::move(opened).value());
  }

  const std::shared_ptr<StorageState>& state() const { return state_; }
  const std::filesystem::path& database_path() const { return database_path_; }

  // Holds the writer connection's lock until it returns, so a caller must not already hold that
  // lock.
  void execute(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto read = read_storage_state(*state_);
    ASSERT_TRUE(read);
    auto conn = lock_writer_connection(**read);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  // The ASSERT macros need a function returning void, so this one uses EXPECT and returns a value.
  // A failed query records a failure and gives -1, which no row count can equal.
  std::int64_t integer(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto read = read_storage_state(*state_);
    EXPECT_TRUE(read);
    auto conn = lock_writer_connection(**read);
    EXPECT_TRUE(conn);
    auto value = (*conn)->query_i64(sql, params);
    EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().display());
    return value ? *value : -1;
  }
  // The absolute path of a paste item's content file; empty when it has none.
  std::string data_file_of(const std::string& paste_id) {
    auto read = read_storage_state(*state_);
    EXPECT_TRUE(read);
    auto conn = lock_writer_connection(**read);
    EXPECT_TRUE(conn);
    // The stored path is relative to the folder of the database, so it is joined to that folder
    // below. A query without a result gives an empty string.
    auto managed = (*conn)->query_text(
        "SELECT f.managed_path FROM paste_items p JOIN asset_files f USING(asset_file_pk) WHERE p.id = ?1", {paste_id});
    if (!managed) return {};
    return (database_path_.parent_path() / *managed).string();
  }
  std::int64_t paste_count() { return integer("SELECT COUNT(*) FROM paste_items"); }
  // Counts the rows with this id, so 0 tells that the item was not stored.
  std::int64_t paste_count(const std::string& id) {
    return integer("SELECT COUNT(*) FROM paste_items WHERE id = ?1", {id});
  }

 private:
  // Declared first so that it is destroyed last, after this object has let go of the store whose
  // files lie in the folder.
  tova::testing::ScratchDir dir_;
  std::filesystem::path database_path_;
  std::shared_ptr<StorageState> state_;
};

}  // namespace tova::lan_sync::live_testing
