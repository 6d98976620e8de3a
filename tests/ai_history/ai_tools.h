// What the AI history tests need to make AI changes the real way, through the library tools:
// settings that grant an AI client everything, and retention that archives nothing, so that a
// tool changes only what a test asks of it.
#pragma once

#include <string>

#include "automation/config/model.h"
#include "core/result.h"
#include "storage/retention.h"

namespace tova::ai_history::ai_tools {

inline automation::Config all_granted_ai_settings() {
  automation::Config c;
  c.ai_enabled = true;
  auto& p = c.permissions;
  p.images = p.paste = p.references = p.transfer = p.groups = p.tags = p.favorites = p.read_notes = true;
  p.read_text = {true, true};
  p.image_paths = {true, true};
  p.actions = {true, true, true, true, true, true, true};
  return c;
}

// Installs retention that keeps every record; tests put the default back with
// set_retention_settings_reader(nullptr).
inline void keep_every_record() {
  set_retention_settings_reader([]() -> Result<RetentionSettingsKeys, std::string> {
    RetentionSettingsKeys keep_all;
    keep_all.enable_max_history_count = false;
    keep_all.enable_path_ref_history_limit = false;
    return keep_all;
  });
}

}  // namespace tova::ai_history::ai_tools
