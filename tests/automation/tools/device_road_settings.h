// Writing the AI-access settings in the device road's tests: saved, then dropped from the state's
// cache, so the next tool call loads what was just written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/lock.h"

namespace tova::automation {

inline void save_device_road_settings(AutomationState& automation, const Config& config,
                                      const std::filesystem::path& dir) {
  ASSERT_TRUE(write_automation_config(config, dir).ok());
  auto locked = lock_automation_state(automation);
  ASSERT_TRUE(locked.ok());
  locked->fields().settings.reset();
}

}  // namespace tova::automation
