// The one splitter of "/"-separated paths into components. It only splits: what ".." means (a
// refusal, a step up, a name to compare) is each caller's own policy.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tova {

// One component as the platform path parser sees it: a leading "/" is the root, runs of "/" are
// one separator, a trailing "/" adds nothing, "." is dropped except as the very first segment of
// a relative path, ".." is a parent component, everything else a plain name.
struct PathComponent {
  enum class Kind { Root, CurDir, Parent, Normal };
  Kind kind;
  std::string_view text;  // the component as written: "/", ".", ".." or the name (points into the path)
  bool operator==(const PathComponent&) const = default;
};

// The components of `path` one at a time, without collecting them.
class PathComponentWalk {
 public:
  explicit PathComponentWalk(std::string_view path);
  std::optional<PathComponent> next();

 private:
  std::string_view path_;
  std::size_t at_ = 0;
  bool started_ = false;
};

std::vector<PathComponent> split_path_components(std::string_view path);

}  // namespace tova
