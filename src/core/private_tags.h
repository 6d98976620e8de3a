// The one test for, and removal of, the private tag in a list of tag ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tova {

inline constexpr std::string_view kPrivateTagId = "system:private";

// Byte-for-byte comparison: no trimming, no case folding.
bool find_private_tag(const std::vector<std::string>& tag_ids);
// Drops every entry equal to the private tag id, keeping the others in order.
void remove_private_tag(std::vector<std::string>& tag_ids);

}  // namespace tova
