/*
 * Records scroll posts in memory and answers permission and display queries from scripted state
 * under one mutex. A post passes the scripted error, then the permission, then the zero check;
 * only after those is it stored and handed to the test's step. request() can change the permission
 * that later posts see.
 */
#include "platform/memory_scroll_input.h"

#include <utility>

namespace tova {

bool MemoryScrollInput::preflight() {
  std::lock_guard lock(mutex_);
  return permission_.preflight();
}

bool MemoryScrollInput::request() {
  std::lock_guard lock(mutex_);
  return permission_.request();
}

Status<> MemoryScrollInput::post_scroll(DesktopPoint at, std::int32_t pixels) {
  std::function<void(const ScrollPost&)> step;
  ScrollPost post{at, pixels};
  {
    std::lock_guard lock(mutex_);
    // The scripted error wins over a missing permission, and both win over the zero check, so a
    // post of 0 pixels can still fail.
    if (post_error_) return err(*post_error_);
    if (!permission_.granted) return err("posting input events is not permitted");
    // Nothing to scroll: succeeds without a record and without running the step.
    if (pixels == 0) return Unit{};
    posts_.push_back(post);
    step = post_step_;
  }
  // Outside the lock: the step may read this twin.
  if (step) step(post);
  return Unit{};
}

std::optional<DesktopRect> MemoryScrollInput::display_bounds(const std::string& display_id) {
  std::lock_guard lock(mutex_);
  const auto found = bounds_.find(display_id);
  if (found == bounds_.end()) return std::nullopt;
  return found->second;
}

void MemoryScrollInput::set_granted(bool granted) {
  std::lock_guard lock(mutex_);
  // Overwrites a grant made by an earlier request too, so false withdraws it.
  permission_.granted = granted;
}

void MemoryScrollInput::set_request_grants(bool grants) {
  std::lock_guard lock(mutex_);
  permission_.request_grants = grants;
}

void MemoryScrollInput::set_post_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  post_error_ = std::move(error);
}

void MemoryScrollInput::set_display_bounds(const std::string& display_id, std::optional<DesktopRect> bounds) {
  std::lock_guard lock(mutex_);
  // Without bounds the entry goes away, and display_bounds() then answers none for that id.
  if (bounds)
    bounds_[display_id] = *bounds;
  else
    bounds_.erase(display_id);
}

void MemoryScrollInput::on_post(std::function<void(const ScrollPost&)> step) {
  std::lock_guard lock(mutex_);
  post_step_ = std::move(step);
}

std::vector<ScrollPost> MemoryScrollInput::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

int MemoryScrollInput::preflights() const {
  std::lock_guard lock(mutex_);
  return permission_.preflights;
}

int MemoryScrollInput::requests() const {
  std::lock_guard lock(mutex_);
  return permission_.requests;
}

}  // namespace tova
