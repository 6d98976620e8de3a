/*
 * Keeps the stop flags, command sender and threads of one running session together and ends them
 * in a fixed order: flags first, then the stop steps, then the joins. Threads and steps are
 * collected under one mutex. A settings change travels to the session as a command instead of
 * touching its state from outside.
 */
#include "lan_sync/session/session_runner.h"

#include <utility>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

RunningLanSession::RunningLanSession(std::shared_ptr<LanSessionShared> shared, std::shared_ptr<std::atomic<bool>> stop,
                                     SessionCommandSender commands)
    : shared_(std::move(shared)), stop_(std::move(stop)), commands_(std::move(commands)) {
  // stop_requested and request_stop use the flag without a null check, so a missing one is
  // replaced by a new flag that is not set.
  if (!stop_) stop_ = std::make_shared<std::atomic<bool>>(false);
}

// A handle dropped without a stop must not leave joinable threads behind (std::thread would abort).
RunningLanSession::~RunningLanSession() { stop_and_join(); }

void RunningLanSession::add_thread(std::thread thread) {
  PoisonLock lock(mutex_);
  threads_.push_back(std::move(thread));
}

void RunningLanSession::add_stop_step(std::function<void()> step) {
  PoisonLock lock(mutex_);
  stop_steps_.push_back(std::move(step));
}

bool RunningLanSession::stop_requested() const { return stop_->load(); }

void RunningLanSession::request_stop() {
  stop_->store(true);
  if (shared_) shared_->stopping.store(true);
}

Status<> RunningLanSession::send_settings(SessionSettingsCommand command) {
  if (stop_requested()) return err(std::string(kSyncNotRunning));
  SessionCommand message;
  message.reply = std::move(command.reply);
  message.scope_change = std::move(command.patch);
  message.interval = command.interval_seconds;
  return commands_.send(std::move(message));
}

void RunningLanSession::stop_and_join() {
  request_stop();
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> steps;
  {
    // Swapping both lists out makes a repeated call, such as the destructor's after an explicit
    // stop, find them empty. It also leaves the mutex free while steps and joins run.
    PoisonLock lock(mutex_);
    threads.swap(threads_);
    steps.swap(stop_steps_);
  }
  for (auto& step : steps)
    if (step) step();
  const auto self = std::this_thread::get_id();
  for (std::thread& thread : threads) {
    if (!thread.joinable()) continue;
    // A session thread that ends its own session cannot wait for itself.
    if (thread.get_id() == self)
      thread.detach();
    else
      thread.join();
  }
}

}  // namespace tova::lan_sync
