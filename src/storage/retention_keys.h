// The settings keys the retention policy is made from. Their fresh values live here, in the record
// store, which cannot see the settings module: the settings table takes these keys' types and
// fresh values from this struct. Kept apart from retention.h so that the widely included settings
// header stays light.
#pragma once

#include <cstdint>
#include <string>

namespace tova {

struct RetentionSettingsKeys {
  std::string history_retention_mode = "archive";
  bool enable_max_history_days = false;
  std::uint32_t history_archive_days = 30;
  bool enable_max_history_count = true;
  std::uint32_t max_history_count = 50;
  bool enable_text_paste_history_limit = false;
  std::uint32_t text_paste_history_limit = 200;
  bool enable_path_ref_history_limit = true;
  std::uint32_t path_ref_history_limit = 200;
};

}  // namespace tova
