// The privacy configuration hash: the stamp of the configuration every privacy check ran under.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/privacy_settings.h"

namespace tova::privacy {

// The retry generation: 1 at start, raised by "Retry model checks", never stored.
std::uint64_t model_check_generation();
// Raises it by one and returns the new value.
std::uint64_t raise_model_check_generation();

// Lower-case hex SHA-256 of the settings' written form, ":", the generation in decimal.
std::string privacy_config_hash(const PrivacyManagementSettings& settings);
std::string privacy_config_hash(const PrivacyManagementSettings& settings, std::uint64_t generation);

// A rule list as a JSON array of {"id","name","pattern","enabled"}.
void serialize_privacy_regex_rules(const std::vector<PrivacyRegexRule>& rules, std::string& out);

}  // namespace tova::privacy
