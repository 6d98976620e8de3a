#include "ai_assistant/app_guide/categories.h"

namespace tova::ai_assistant {

bool is_guide_category(std::string_view name) {
  for (std::string_view c : GUIDE_CATEGORIES)
    if (c == name) return true;
  return false;
}

std::string invalid_category_text(std::string_view category) {
  std::string text = "Invalid category '" + std::string(category) + "'. Expected one of: ";
  for (std::size_t i = 0; i < GUIDE_CATEGORIES.size(); ++i) {
    if (i) text += ", ";
    text += GUIDE_CATEGORIES[i];
  }
  return text;
}

}  // namespace tova::ai_assistant
