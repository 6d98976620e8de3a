// The scratch store, settings and event capture of the collection saving tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova::testing {

// Gives each saving test a seeded store, pinned settings and a log of the events emitted while it
// runs. SetUp pins default settings, clears the privacy step and adds a listener that appends to
// events_ under mutex_; events_seen copies the list under the same mutex. TearDown removes the
// listener, the privacy step and the pinned settings, so none of them reaches the next test. Tests
// look at the result through text_of for rows and files_under for files.
class SavingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pin(AppSettings{});
    install_retention_settings_reader();
    set_record_privacy_step(nullptr);
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload);
    });
  }
  void TearDown() override {
    // The listener captures this, so it must be gone before the fixture is destroyed.
    events().remove_listener(listener_);
    set_record_privacy_step(nullptr);
    PinnedSettingsWriteLock lock;
    lock.clear();
  }
  static void pin(AppSettings settings) {
    PinnedSettingsWriteLock lock;
    lock.pin(std::move(settings));
  }
  static void pin_pixel_mode() {
    AppSettings s;
    s.image_dedup_mode = "pixels";
    pin(s);
  }
  std::vector<std::pair<std::string, json::Value>> events_seen() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string text_of(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_read_connection(store_.storage());
    EXPECT_TRUE(conn);
    auto text = (*conn)->query_text(sql, params);
    EXPECT_TRUE(text) << (text ? "" : text.error().debug());
    // A failed query has already failed the test here; the empty string only lets it run on.
    return text ? *text : std::string();
  }
  // Every regular file below data/assets/<category>, temporary ones included.
  std::vector<std::filesystem::path> files_under(const std::string& category) {
    std::vector<std::filesystem::path> out;
    const auto root = store_.data_dir() / "assets" / category;
    std::error_code ec;
    // A category with no folder yet counts as having no files.
    if (!std::filesystem::exists(root, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out.push_back(it->path());
    return out;
  }

  SeedStore store_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
  int listener_ = 0;
};

}  // namespace tova::testing
