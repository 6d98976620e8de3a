// Reports to a handler that is set later than they start to come: the ones before it are kept and
// handed to it, in the order they came, when it is set; from then on each goes straight to it. The
// windows' page loads and pages' calls start before the application has finished its start.
#pragma once

#include <functional>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace tova {

template <typename... Args>
class HeldForHandler {
 public:
  using Handler = std::function<void(Args...)>;

  // Replays what was kept on the calling thread, before set() returns; an empty handler keeps
  // what comes from then on. Reports and set() come from one thread (the GTK thread), so none
  // overtakes one kept before it.
  void set(Handler handler) {
    std::vector<std::tuple<Args...>> kept;
    {
      std::lock_guard lock(mutex_);
      handler_ = handler;
      if (handler_) kept.swap(kept_);
    }
    for (auto& args : kept) std::apply(handler, std::move(args));
  }

  void report(Args... args) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) {
        kept_.emplace_back(std::move(args)...);
        return;
      }
      handler = handler_;
    }
    handler(std::move(args)...);
  }

 private:
  std::mutex mutex_;
  Handler handler_;
  std::vector<std::tuple<Args...>> kept_;
};

}  // namespace tova
