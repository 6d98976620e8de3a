/*
 * Walks a path left to right with one cursor, yielding views into the caller's string, which must
 * outlive both the walk and the collected vector.
 */
#include "core/path_components.h"

namespace tova {

PathComponentWalk::PathComponentWalk(std::string_view path) : path_(path) {}

std::optional<PathComponent> PathComponentWalk::next() {
  // Only the first call can yield a root or a leading "."; later "." segments are skipped below.
  if (!started_) {
    started_ = true;
    if (!path_.empty() && path_[0] == '/') {
      while (at_ < path_.size() && path_[at_] == '/') ++at_;
      return PathComponent{PathComponent::Kind::Root, path_.substr(0, 1)};
    }
    if (path_ == "." || path_.starts_with("./")) {
      // Leaves the cursor on the slash, if any; the empty segment found there is skipped.
      at_ = 1;
      return PathComponent{PathComponent::Kind::CurDir, path_.substr(0, 1)};
    }
  }
  while (at_ < path_.size()) {
    std::size_t end = path_.find('/', at_);
    if (end == std::string_view::npos) end = path_.size();
    const std::string_view segment = path_.substr(at_, end - at_);
    // Steps past the separator: "a//b" gives "a", a skipped empty segment, then "b".
    at_ = end < path_.size() ? end + 1 : end;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return PathComponent{PathComponent::Kind::Parent, segment};
    return PathComponent{PathComponent::Kind::Normal, segment};
  }
  return std::nullopt;
}

std::vector<PathComponent> split_path_components(std::string_view path) {
  std::vector<PathComponent> out;
  PathComponentWalk walk(path);
  while (auto component = walk.next()) out.push_back(*component);
  return out;
}

}  // namespace tova
