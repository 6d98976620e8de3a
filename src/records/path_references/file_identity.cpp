#include "records/path_references/file_identity.h"

#include <string_view>
#include <vector>

#include "storage/assets_fs.h"

namespace tova {

namespace {

// The components that count: whether the path is rooted, then every non-empty component, "."
// kept only as the very first component of a relative path.
struct Components {
  bool rooted = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

Components components_of(std::string_view text) {
  Components c;
  c.rooted = !text.empty() && text.front() == '/';
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    const bool first = c.parts.empty() && !c.rooted && at == 0;
    if (!part.empty() && (part != "." || first)) c.parts.push_back(part);
    at = end + 1;
  }
  return c;
}

bool equal_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components_of(a.native()) == components_of(b.native());
}

}  // namespace

bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (!assets_fs::stat_path(a) || !assets_fs::stat_path(b)) return false;
  if (equal_components(a, b)) return true;
  auto ca = assets_fs::canonical(a);
  auto cb = assets_fs::canonical(b);
  return ca && cb && equal_components(*ca, *cb);
}

}  // namespace tova
