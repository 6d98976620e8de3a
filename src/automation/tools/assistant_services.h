// What the tools use of the in-app assistant, which sits above this module: its two guide tools
// and its settings' diagnosis switch. The assistant installs them at start-up; until then the
// guide tools answer that the assistant is not part of the build and the settings read fails.
#pragma once

#include <filesystem>
#include <functional>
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

// Installs the assistant's services; members left empty keep their not-built answer.
void set_assistant_services(AssistantServices services);
// The installed services (members may be empty).
AssistantServices assistant_services();

// "tool NAME is not available: the AI assistant subsystem (subsystem 31) is not part of this build"
std::string assistant_tool_unavailable_text(std::string_view tool);

}  // namespace tova::automation
