// Session steps for tests: each step a test sets runs in place of the application's, the others
// are the application's own (lan_session_steps), except the live-text thread, which starts only
// when a test sets one: a test that hosts or joins for real runs no thread it does not look at;
// and the storage session parts and the follow-up, which are the bare ones unless a test gives
// its own: a session runs without the data exchange's tracking and delivery and without the file
// workers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lan_sync/commands.h"
#include "lan_sync/session/follow_up_steps.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/session/storage_session_parts.h"

namespace tova::lan_sync {

class SessionStepsTwin final : public SessionSteps {
 public:
  std::function<Result<LanSyncStatus>(const StartSyncHostRequest&)> on_host;
  std::function<Result<LanSyncStatus>(const LanJoinRequest&)> on_join;
  std::function<void()> on_clear_pending_dropped_files;
  std::function<void(const std::string&)> on_discard_session_drops;
  std::function<std::thread(LiveTextThreadContext)> on_start_live_text;
  // The sources of the sessions' device transfers; the application's when unset.
  std::shared_ptr<const TransferChangeSources> sources;
  // The storage sessions' parts and the sessions' follow-up; the bare ones when unset.
  std::shared_ptr<const StorageSessionParts> parts;
  std::shared_ptr<const FollowUpSteps> follow_up;

  Result<LanSyncStatus> host(const StartSyncHostRequest& request) const override {
    return on_host ? on_host(request) : application_->host(request);
  }
  Result<LanSyncStatus> join(const LanJoinRequest& request) const override {
    return on_join ? on_join(request) : application_->join(request);
  }
  void clear_pending_dropped_files() const override {
    if (on_clear_pending_dropped_files) return on_clear_pending_dropped_files();
    application_->clear_pending_dropped_files();
  }
  void discard_session_drops(const std::string& local_peer_id) const override {
    if (on_discard_session_drops) return on_discard_session_drops(local_peer_id);
    application_->discard_session_drops(local_peer_id);
  }
  std::thread start_live_text(LiveTextThreadContext context) const override {
    if (on_start_live_text) return on_start_live_text(std::move(context));
    return {};
  }
  std::shared_ptr<const TransferChangeSources> transfer_sources() const override {
    return sources ? sources : application_->transfer_sources();
  }
  std::shared_ptr<const StorageSessionParts> storage_session_parts() const override {
    return parts ? parts : bare_storage_session_parts();
  }
  std::shared_ptr<const FollowUpSteps> follow_up_steps() const override {
    return follow_up ? follow_up : application_->follow_up_steps();
  }

 private:
  // The application's steps with the bare follow-up.
  const std::shared_ptr<const SessionSteps> application_ = lan_session_steps(nullptr);
};

// The live-text threads a session started through `steps`: each start's context, and whether its
// thread ran until the session's live text stopped.
struct LiveTextStarts {
  std::vector<LiveTextThreadContext> contexts;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};
inline std::shared_ptr<LiveTextStarts> record_live_text_starts(SessionStepsTwin& steps) {
  auto starts = std::make_shared<LiveTextStarts>();
  steps.on_start_live_text = [starts](LiveTextThreadContext context) {
    starts->contexts.push_back(context);
    return std::thread([live = context.live, ended = starts->ended] {
      while (!live->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended->store(true);
    });
  };
  return starts;
}

// The steps of a test's LAN state that needs none of its own: the application's, without the
// live-text thread.
inline std::shared_ptr<const SessionSteps> test_session_steps() { return std::make_shared<const SessionStepsTwin>(); }

}  // namespace tova::lan_sync
