// The in-memory twin of the notification center: settings, capabilities and outcomes set by the
// test, posts kept as the service would have received them, and every call in order. Reads of the
// settings can be held at a gate to make two commands overlap.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_center.h"

namespace tova {

class MemoryNotificationCenter : public NotificationCenter {
 public:
  enum class Call { Check, Settings, Capabilities, Post };
  struct Post {
    std::string title;
    std::string body;  // as sent: escaped when the capabilities list "body-markup"
    bool operator==(const Post&) const = default;
  };

  Status<> check_available() override;
  Result<NotificationSettings> read_settings() override;
  Result<std::vector<std::string>> capabilities() override;
  Status<> post(const std::string& title, const std::string& body) override;

  // While set, every call fails with `text` (the service cannot be had); none makes it reachable.
  void set_unavailable(std::optional<std::string> text);
  // What each settings read answers (granted with alerts on until set).
  void set_settings(Result<NotificationSettings> answer);
  // Answers for the next reads, one each, before the one set_settings gave comes back.
  void queue_settings(Result<NotificationSettings> answer);
  void set_capabilities(std::vector<std::string> capabilities);
  // While set, a post fails with `text` and nothing is posted.
  void set_post_failure(std::optional<std::string> text);

  // From now on each settings read waits until release_settings_reads(); settings_reads_waiting()
  // tells how many wait now.
  void hold_settings_reads();
  void release_settings_reads();
  int settings_reads_waiting() const;
  // The most settings reads that were ever in progress at once.
  int most_settings_reads_at_once() const;

  std::vector<Post> posts() const;
  std::vector<Call> calls() const;

 private:
  // The failure of an unreachable service; the call is recorded either way.
  std::optional<std::string> enter(Call call);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::string> unavailable_;
  Result<NotificationSettings> settings_ = NotificationSettings{NotificationPermissionState::Granted, true};
  std::deque<Result<NotificationSettings>> queued_settings_;
  std::vector<std::string> capabilities_{"body"};
  std::optional<std::string> post_failure_;
  bool hold_reads_ = false;
  int waiting_reads_ = 0;
  int reads_in_progress_ = 0;
  int most_reads_at_once_ = 0;
  std::vector<Post> posts_;
  std::vector<Call> calls_;
};

}  // namespace tova
