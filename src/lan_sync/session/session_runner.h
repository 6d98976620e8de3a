// The handle a running session (member or host) leaves in the session slot: the stop flag, the
// sending end of the session's command channel, the shared session state and the session's
// threads, which a stop joins.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "lan_sync/session/session_command.h"
#include "lan_sync/session/session_handle.h"
#include "core/poison.h"

namespace tova::lan_sync {

class RunningLanSession final : public LanSessionHandle {
 public:
  RunningLanSession(std::shared_ptr<LanSessionShared> shared, std::shared_ptr<std::atomic<bool>> stop,
                    SessionCommandSender commands);
  ~RunningLanSession() override;

  // A thread of the session; stop_and_join waits for it (threads in the order they were added).
  void add_thread(std::thread thread);
  // Run by stop_and_join after the stop flags are set and before the threads are joined (e.g. to
  // wake a blocked socket).
  void add_stop_step(std::function<void()> step);

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  const SessionCommandSender& commands() const { return commands_; }

  std::shared_ptr<LanSessionShared> shared() const override { return shared_; }
  bool stop_requested() const override;
  void request_stop() override;
  // A settings command for the loop: its patch as the scope change, its interval.
  Status<> send_settings(SessionSettingsCommand command) override;
  // Sets the flags, runs the stop steps, joins every thread once (a thread does not join itself:
  // it is detached instead).
  void stop_and_join() override;

 private:
  std::shared_ptr<LanSessionShared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  SessionCommandSender commands_;
  PoisonMutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> stop_steps_;
};

}  // namespace tova::lan_sync
