/*
 * Plays a notification service from state set through the setters, all of it under one mutex. The
 * four service calls first go through enter(), which records them and reports a scripted outage,
 * and only then look at their own state. A settings read can then block on a condition variable
 * until release_settings_reads() opens the gate. Posts are stored only when neither an outage nor
 * a post failure is set.
 */
#include "platform/memory_notification_center.h"

#include <algorithm>
#include <utility>

namespace tova {

// The caller holds mutex_. Empty means the service can be reached.
std::optional<std::string> MemoryNotificationCenter::enter(Call call) {
  calls_.push_back(call);
  return unavailable_;
}

Status<> MemoryNotificationCenter::check_available() {
  std::lock_guard lock(mutex_);
  if (auto failed = enter(Call::Check)) return err(*failed);
  return ok_status();
}

Result<NotificationSettings> MemoryNotificationCenter::read_settings() {
  std::unique_lock lock(mutex_);
  // Returns before the gate, so a read during an outage never waits and does not count as in
  // progress.
  if (auto failed = enter(Call::Settings)) return err(*failed);
  ++reads_in_progress_;
  most_reads_at_once_ = std::max(most_reads_at_once_, reads_in_progress_);
  ++waiting_reads_;
  // Waiting gives up the mutex, which lets further reads arrive: two held reads raise the
  // most-at-once count to 2. With the gate open the mutex is kept throughout, so reads run one by
  // one and the count stays at 1.
  released_.wait(lock, [this] { return !hold_reads_; });
  --waiting_reads_;
  // Chosen after the gate, so answers set while the read was held still apply to it.
  Result<NotificationSettings> answer = settings_;
  if (!queued_settings_.empty()) {
    answer = std::move(queued_settings_.front());
    queued_settings_.pop_front();
  }
  --reads_in_progress_;
  return answer;
}

Result<std::vector<std::string>> MemoryNotificationCenter::capabilities() {
  std::lock_guard lock(mutex_);
  if (auto failed = enter(Call::Capabilities)) return err(*failed);
  return capabilities_;
}

Status<> MemoryNotificationCenter::post(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (auto failed = enter(Call::Post)) return err(*failed);
  if (post_failure_) return err(*post_failure_);
  // The body is converted with the capabilities of this moment; changing them later leaves stored
  // posts as they are.
  posts_.push_back(Post{title, notification_body_as_sent(capabilities_, body)});
  return ok_status();
}

void MemoryNotificationCenter::set_unavailable(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(text);
}

void MemoryNotificationCenter::set_settings(Result<NotificationSettings> answer) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(answer);
}

void MemoryNotificationCenter::queue_settings(Result<NotificationSettings> answer) {
  std::lock_guard lock(mutex_);
  queued_settings_.push_back(std::move(answer));
}

void MemoryNotificationCenter::set_capabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_ = std::move(capabilities);
}

void MemoryNotificationCenter::set_post_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  post_failure_ = std::move(text);
}

void MemoryNotificationCenter::hold_settings_reads() {
  std::lock_guard lock(mutex_);
  hold_reads_ = true;
}

void MemoryNotificationCenter::release_settings_reads() {
  {
    std::lock_guard lock(mutex_);
    hold_reads_ = false;
  }
  // Wakes all waiters, since several reads may be held at once.
  released_.notify_all();
}

int MemoryNotificationCenter::settings_reads_waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_reads_;
}

int MemoryNotificationCenter::most_settings_reads_at_once() const {
  std::lock_guard lock(mutex_);
  return most_reads_at_once_;
}

std::vector<MemoryNotificationCenter::Post> MemoryNotificationCenter::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<MemoryNotificationCenter::Call> MemoryNotificationCenter::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace tova
