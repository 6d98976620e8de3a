// The twelve app guide categories in their fixed order, shared by the guide search and the
// settings diagnosis.
#pragma once

#include <array>
#include <string_view>

namespace tova::ai_assistant {

inline constexpr std::array<std::string_view, 12> GUIDE_CATEGORIES = {
    "general", "screenshot", "ocr",  "collection",     "lan_sync",     "privacy",
    "ai_access", "shortcuts", "data", "pdf", "tags_and_rules", "notifications"};

}  // namespace tova::ai_assistant
