// The bridge from the settings record to the retention policy, for the application's start-up:
//   install_retention_settings_reader();
// Header-only so that the record store itself never links the settings module; include it only
// where the settings module is linked (the shell and tests).
#pragma once

#include "settings/settings.h"
#include "storage/retention.h"

namespace tova {

// The retention rows of the settings table, copied between the record and the policy's keys.
inline RetentionSettingsKeys retention_keys_from_settings(const AppSettings& s) {
  RetentionSettingsKeys k;
#define TOVA_SETTING(key, type, fresh, missing, group, rule)
#define TOVA_RETENTION_SETTING(key, rule) k.key = s.key;
#include "settings/setting_table.inc"
#undef TOVA_RETENTION_SETTING
#undef TOVA_SETTING
  return k;
}

inline void put_retention_keys(AppSettings& s, const RetentionSettingsKeys& k) {
#define TOVA_SETTING(key, type, fresh, missing, group, rule)
#define TOVA_RETENTION_SETTING(key, rule) s.key = k.key;
#include "settings/setting_table.inc"
#undef TOVA_RETENTION_SETTING
#undef TOVA_SETTING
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
