// Shared between the settings source files only.
#pragma once

#include "settings/settings.h"

namespace tova::settings_detail {

// A copy of the hooks set at start-up.
SettingsHooks hooks();

}  // namespace tova::settings_detail
