// Saving the AI-access settings behind the checks that guard their files.
#pragma once

#include <filesystem>

#include "automation/config/model.h"
#include "core/result.h"

namespace tova::automation {

// Checks, in this order, the record filter ("TRANSFER_AI_RECORD_FILTER_INVALID"), the three query
// limits ("TRANSFER_AI_QUERY_LIMIT_INVALID"), then the whole configuration (any failure as
// "TRANSFER_SETTINGS_SAVE_FAILED"), and only then writes the three files to `dir`
// (write_automation_config; its error returned). Nothing is written when a check fails. The caller
// holds settings_write_lock() and then the automation lock.
Status<> save_automation_settings(const Config& config, const std::filesystem::path& dir);

}  // namespace tova::automation
