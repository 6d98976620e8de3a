// The built-in app guide: one immutable, bilingual entry per feature area, compiled into the
// program. The texts are what AI clients quote to users and what the guide search matches, so
// they change only together with the product.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "ai_assistant/app_guide/categories.h"

namespace tova::ai_assistant {

// One text in both answer languages.
struct GuideText {
  std::string_view zh;
  std::string_view en;
};

struct GuideEntry {
  // Lower-case ASCII: the category, a dot and a topic.
  std::string_view id;
  // One of GUIDE_CATEGORIES.
  std::string_view category;
  GuideText title;
  // Where the feature lives, levels joined by " → ".
  GuideText menu_path;
  // Chinese and English mixed, matched after lower-casing.
  std::span<const std::string_view> keywords;
  GuideText summary;
  GuideText prerequisites;
  // The surface a jump opens: "settings", "workspace", "tag_manager", "lan_sync", "ai_access" or "pdf".
  std::string_view navigation_kind;
  // The jump button's caption.
  GuideText navigation_label;
  std::optional<std::string_view> navigation_tab;
  std::optional<std::string_view> navigation_subtab;
};

inline constexpr std::size_t kGuideEntryCount = 19;

// The entries in their fixed order, which the overview answer of the guide search follows.
std::span<const GuideEntry, kGuideEntryCount> guide_entries();

}  // namespace tova::ai_assistant
