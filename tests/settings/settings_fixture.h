// A scratch home folder for the settings store: HOME points at a fresh folder, the locale
// variables are cleared (messages in the default language), and the process-wide settings state
// that a test may leave behind (pinned record, hooks, directory override) is reset.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::testing {

class SettingsHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
    set_config_dir_override(std::nullopt);
    clear_pinned_settings();
    set_settings_hooks({});
  }
  void TearDown() override {
    clear_pinned_settings();
    set_settings_hooks({});
    set_config_dir_override(std::nullopt);
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  std::filesystem::path config_dir() const { return home_.path() / ".pelkaro"; }
  std::filesystem::path settings_path() const { return config_dir() / "settings.json"; }
  std::filesystem::path dedup_path() const { return config_dir() / "image-dedup.json"; }
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(config_dir());
    write_file(settings_path(), text);
  }
  std::string read_settings() const { return read_file(settings_path()); }

  ScratchDir home_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(v).value() : json::Value();
}

// The record an empty object decodes to: the fresh record with its five missing-key values.
inline AppSettings empty_object_record() {
  AppSettings s = default_settings();
  s.onboarding_pending = false;
  s.clipboard_collection_enabled = false;
  s.notification_system_enabled = true;
  s.notification_sound_enabled = false;
  s.notify_ocr_done = true;
  return s;
}

}  // namespace tova::testing
