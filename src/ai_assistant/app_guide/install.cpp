/*
 * Fills one AssistantServices record with the guide search, the settings diagnosis and the switch
 * that permits the diagnosis, then moves it to the automation layer.
 */
#include "ai_assistant/app_guide/diagnosis.h"
#include "ai_assistant/app_guide/guide.h"
#include "ai_assistant/commands.h"
#include "ai_assistant/settings/model.h"
#include "automation/tools/assistant_services.h"

namespace tova::ai_assistant {

void install_assistant_services() {
  automation::AssistantServices services;
  services.search_app_guide = [](const json::Value& arguments) { return search_app_guide(arguments); };
  services.get_settings_diagnosis = [](const automation::AppHandle& app, const json::Value& arguments) {
    return get_settings_diagnosis(app, arguments);
  };
  // Goes through the settings loader at each call instead of capturing a value here; a failed load
  // comes back as an error, not as false.
  services.allow_settings_diagnosis = [](const std::filesystem::path& config_dir) -> Result<bool> {
    TOVA_TRY(const AiAssistantConfig settings, load_ai_assistant_settings(config_dir));
    return settings.allow_settings_diagnosis;
  };
  automation::set_assistant_services(std::move(services));
}

}  // namespace tova::ai_assistant
