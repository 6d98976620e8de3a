// A record store in a scratch home: HOME points at a fresh folder, the data directory is the
// default ~/.pelkaro, the clock is a test clock, and the hooks the store reads are reset.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/config_dir.h"
#include "storage/maintenance.h"
#include "storage/store.h"
#include "storage/retention.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {

namespace fs = std::filesystem;

inline std::string sha256_hex(const std::string& bytes) { return tova::sha256_hex_of(bytes); }

class AssetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
    set_config_dir_override(std::nullopt);
    clock_ = std::make_shared<TestClock>(1'768'464'309'042);  // 2026-01-15
    set_clock(clock_);
    set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(RetentionSettingsKeys{}); });
    set_storage_diagnostics_recorder({});
    set_asset_hooks({});
    open();
  }
  void TearDown() override {
    state_.reset();
    set_clock(nullptr);
    set_retention_settings_reader({});
    set_storage_diagnostics_recorder({});
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  void open() {
    state_.reset();
    auto s = open_storage(data_dir());
    ASSERT_TRUE(s) << s.error().debug();
    state_ = std::make_unique<StorageState>(std::move(s).value());
  }

  fs::path data_dir() const { return home_.path() / ".pelkaro"; }
  fs::path outside() const { return home_.path() / "outside"; }

  // The current Storage (shared access for the length of one statement of the test).
  Storage& storage() {
    auto g = read_storage_state(*state_);
    return **g;  // the lock is released at once; tests run on one thread
  }

  // Writes a file below the data directory (relative path) or anywhere (absolute path).
  fs::path put(const fs::path& where, const std::string& content) {
    fs::path p = where.is_absolute() ? where : data_dir() / where;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return p;
  }

  std::int64_t query(const std::string& sql) {
    auto conn = lock_writer_connection(storage());
    auto v = conn.value()->query_i64(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().display();
    return v ? *v : -1;
  }
  std::string query_text(const std::string& sql) {
    auto conn = lock_writer_connection(storage());
    auto v = conn.value()->query_text(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().display();
    return v ? *v : std::string();
  }
  void exec(const std::string& sql) {
    auto conn = lock_writer_connection(storage());
    auto r = conn.value()->execute_batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  ScratchDir home_;
  std::shared_ptr<TestClock> clock_;
  std::unique_ptr<StorageState> state_;

 private:
  std::optional<std::string> saved_home_;
};

}  // namespace tova::testing
