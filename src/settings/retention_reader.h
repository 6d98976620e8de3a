// The bridge from the settings record to the retention policy, for the application's start-up:
//   install_retention_settings_reader();
// Header-only so that the record store itself never links the settings module; include it only
// where the settings module is linked (the shell and tests).
#pragma once

#include "settings/settings.h"
#include "storage/retention.h"

namespace tova {

inline RetentionSettingsKeys retention_keys_from_settings(const AppSettings& s) {
  RetentionSettingsKeys k;
  k.history_retention_mode = s.history_retention_mode;
  k.enable_max_history_days = s.enable_max_history_days;
  k.history_archive_days = s.history_archive_days;
  k.enable_max_history_count = s.enable_max_history_count;
  k.max_history_count = s.max_history_count;
  k.enable_text_paste_history_limit = s.enable_text_paste_history_limit;
  k.text_paste_history_limit = s.text_paste_history_limit;
  k.enable_path_ref_history_limit = s.enable_path_ref_history_limit;
  k.path_ref_history_limit = s.path_ref_history_limit;
  return k;
}

// Makes load_retention_settings and the launch maintenance read current_settings.
inline void install_retention_settings_reader() {
  set_retention_settings_reader([]() -> Result<RetentionSettingsKeys, std::string> {
    auto settings = current_settings();
    if (!settings) return err(std::move(settings).error());
    return retention_keys_from_settings(*settings);
  });
}

}  // namespace tova
