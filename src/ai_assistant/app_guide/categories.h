// The twelve app guide categories in their fixed order, shared by the guide search and the
// settings diagnosis.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tova::ai_assistant {

inline constexpr std::array<std::string_view, 12> GUIDE_CATEGORIES = {
    "general", "screenshot", "ocr",  "collection",     "lan_sync",     "privacy",
    "ai_access", "shortcuts", "data", "pdf", "tags_and_rules", "notifications"};

bool is_guide_category(std::string_view name);
// "Invalid category '<category>'. Expected one of: " + the twelve names joined by ", ".
std::string invalid_category_text(std::string_view category);

}  // namespace tova::ai_assistant
