// AI-access settings for the text tools' tests: access on, the transfer grant, realtime text as
// asked, and the token and port a valid settings file needs.
#pragma once

#include <string>

#include "automation/config/model.h"

namespace tova::automation {

inline Config text_call_settings(bool realtime) {
  Config config;
  config.ai_enabled = true;
  config.token = std::string(64, 'c');
  config.port = 23463;
  config.permissions.transfer = true;
  config.realtime_text_enabled = realtime;
  return config;
}

}  // namespace tova::automation
