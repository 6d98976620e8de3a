// What the tools use of the in-app assistant, which sits above this module: its two guide tools
// and its settings' diagnosis switch. The assistant installs them when its commands are
// registered, before the endpoint opens, so a tool never runs without them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "automation/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::automation {

struct AssistantServices {
  std::function<Result<json::Value>(const json::Value& arguments)> search_app_guide;
  std::function<Result<json::Value>(const AppHandle& app, const json::Value& arguments)> get_settings_diagnosis;
  // `allowSettingsDiagnosis` of the assistant settings in `config_dir`, or the read's error.
  std::function<Result<bool>(const std::filesystem::path& config_dir)> allow_settings_diagnosis;
};

// Installs the assistant's services, every member set (a missing one is a fault of the program
// and aborts); none takes them away again.
void set_assistant_services(std::optional<AssistantServices> services);
// The installed services; asked for before they are installed, aborts.
AssistantServices assistant_services();

}  // namespace tova::automation
