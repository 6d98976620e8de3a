// The limits every peer accepts for a sending rule: list sizes, the form of group keys and tag
// names already in canonical form. Applied by the code that loads, stores, receives or applies a
// rule; decoding never applies it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

inline constexpr std::size_t kMaxSelectionTagNames = 32;
inline constexpr std::size_t kMaxSelectionGroupKeys = 128;
inline constexpr std::size_t kMaxGroupKeyIdBytes = 256;

// The canonical form of a tag name, or nullopt when the tag store refuses the name. The tag
// store lives above this module, so start-up installs its normaliser here. Until one is
// installed no tag name can be confirmed canonical, and a rule naming tags is invalid.
using TagNameNormalizer = std::function<std::optional<std::string>(std::string_view)>;
void set_tag_name_normalizer(TagNameNormalizer normalizer);

// Whether the rule keeps within the limits; the first failed test decides, in this order: more
// than 32 tag names, more than 128 group keys, a group key not of the form "ocr" | "paste" |
// "path_ref", ":", 1 to 256 bytes of [A-Za-z0-9_-] (split at the first colon), a tag name the
// normaliser refuses or changes. Changes nothing.
bool is_valid_sync_scope(const SelectionRule& rule);
// The scope's selection.
bool is_valid_sync_scope(const SyncScope& scope);
// The patch's selection; a patch that leaves the rule alone has nothing to break.
bool is_valid_sync_scope(const ScopePatch& patch);

}  // namespace tova::lan_sync
