/*
 * Searches and filters tag lists in place by exact id.
 */
#include "core/private_tags.h"

#include <algorithm>

namespace tova {

bool find_private_tag(const std::vector<std::string>& tag_ids) {
  return std::find(tag_ids.begin(), tag_ids.end(), kPrivateTagId) != tag_ids.end();
}

void remove_private_tag(std::vector<std::string>& tag_ids) {
  // std::remove only shifts the kept ids forward; erase cuts the leftover tail.
  tag_ids.erase(std::remove(tag_ids.begin(), tag_ids.end(), kPrivateTagId), tag_ids.end());
}

}  // namespace tova
