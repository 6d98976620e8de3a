// The scroll input in memory, for tests: the test says whether posting is allowed without asking
// and whether asking grants it, which displays have which bounds, and whether posts fail; every
// post that went through is recorded, and a test's step can react to it (scroll a scripted page).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory_permission.h"
#include "platform/scroll_input.h"

namespace tova {

struct ScrollPost {
  DesktopPoint at;
  std::int32_t pixels = 0;

  bool operator==(const ScrollPost&) const = default;
};

class MemoryScrollInput final : public ScrollInput {
 public:
  bool preflight() override;
  // Grants when the test lets requests grant; a grant holds for later preflights.
  bool request() override;
  Status<> post_scroll(DesktopPoint at, std::int32_t pixels) override;
  std::optional<DesktopRect> display_bounds(const std::string& display_id) override;

  // Whether posting is allowed without asking (true at first).
  void set_granted(bool granted);
  // Whether a request grants (true at first).
  void set_request_grants(bool grants);
  // Posts fail with `error` until cleared; a failed post is not recorded. Without the permission
  // posts fail too, as on the desktop.
  void set_post_error(std::optional<std::string> error);
  // The display's bounds; none removes the display.
  void set_display_bounds(const std::string& display_id, std::optional<DesktopRect> bounds);
  // Runs after every recorded post, outside the twin's lock.
  void on_post(std::function<void(const ScrollPost&)> step);

  std::vector<ScrollPost> posts() const;
  int preflights() const;
  int requests() const;

 private:
  mutable std::mutex mutex_;
  ScriptedPermission permission_;
  std::optional<std::string> post_error_;
  std::map<std::string, DesktopRect> bounds_;
  std::function<void(const ScrollPost&)> post_step_;
  std::vector<ScrollPost> posts_;
};

}  // namespace tova
