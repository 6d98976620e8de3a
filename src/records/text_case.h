// Full Unicode lower case for matching names and paths case-insensitively.
#pragma once

#include <string>
#include <string_view>

namespace tova {

// Lower case in ICU's root locale (no language rules; the final sigma kept); text ICU cannot map
// is lowered in its ASCII letters only.
std::string unicode_lower_case(std::string_view text);

}  // namespace tova
