#include "automation/config/path_equality.h"

#include <string_view>
#include <vector>

namespace tova::automation {

namespace {

// The components path equality compares: "/" first for an absolute path, then the non-empty
// components, a "." dropped unless it opens a relative path.
std::vector<std::string_view> path_equality_components(std::string_view path) {
  std::vector<std::string_view> parts;
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) parts.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    const bool opens_relative = !absolute && parts.empty();
    if (!part.empty() && (part != "." || opens_relative)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
  return path_equality_components(a) == path_equality_components(b);
}

}  // namespace tova::automation
