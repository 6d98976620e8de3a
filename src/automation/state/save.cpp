#include "automation/state/save.h"

#include "automation/codes.h"
#include "automation/config/files.h"

namespace tova::automation {

Status<> save_automation_settings(const Config& config, const std::filesystem::path& dir) {
  // The narrower codes first, so the UI can say which part is wrong; the whole check only says
  // that the value cannot be saved.
  TOVA_CHECK(validate_record_filter(config.record_filter));
  TOVA_CHECK(validate_record_query_limits(config.record_query_limits));
  if (!validate_automation_config(config).ok()) return err(std::string(kTransferSettingsSaveFailed));
  return write_automation_config(config, dir);
}

}  // namespace tova::automation
