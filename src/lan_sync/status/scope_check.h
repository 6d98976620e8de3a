// The limits every peer accepts for a sending rule: list sizes, the form of group keys and tag
// names already in canonical form. Applied by the code that loads, stores, receives or applies a
// rule; decoding never applies it.
#pragma once

#include <cstddef>

#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

inline constexpr std::size_t kMaxSelectionTagNames = 32;
inline constexpr std::size_t kMaxSelectionGroupKeys = 128;
inline constexpr std::size_t kMaxGroupKeyIdBytes = 256;

// Whether the rule keeps within the limits; it does not when it has more than 32 tag names, more
// than 128 group keys, a group key not of the form "ocr" | "paste" | "path_ref", ":", 1 to 256
// bytes of [A-Za-z0-9_-] (split at the first colon), or a tag name that the tag store's
// normalize_tag_name refuses or changes. The cheap tests come first; the first failure ends the
// check. Changes nothing.
bool is_valid_sync_scope(const SelectionRule& rule);
// The scope's selection.
bool is_valid_sync_scope(const SyncScope& scope);
// The patch's selection; a patch that leaves the rule alone has nothing to break.
bool is_valid_sync_scope(const ScopePatch& patch);

}  // namespace tova::lan_sync
