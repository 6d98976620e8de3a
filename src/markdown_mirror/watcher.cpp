// The background loop: one check at once, then one after every pause, for the life of the process.
#include <chrono>
#include <memory>
#include <utility>

#include "core/runtime.h"
#include "markdown_mirror/runtime.h"

namespace tova::markdown_mirror {

namespace mirror_watcher {

// Each turn schedules the next one only when it ends, so two checks never overlap.
struct WatcherLoop : std::enable_shared_from_this<WatcherLoop> {
  WatcherLoop(::tova::Runtime& async_, StorageState state_, std::shared_ptr<Runtime> mirror_, WatcherPause pause_)
      : async(async_), state(std::move(state_)), mirror(std::move(mirror_)), pause(std::move(pause_)) {}

  void turn() {
    if (mirror->shutdown().load()) return;  // the last handles go with this turn
    const auto started = std::chrono::steady_clock::now();
    try {
      refresh_mirror_settings(*mirror);
      // Busy, disabled, I/O errors and failed passes alike: the status carries what the user sees,
      // and the next check comes one pause later.
      (void)drive_mirror_pass(state, *mirror, std::nullopt);
    } catch (...) {
      // An abnormal end is dropped like any other outcome; the schedule goes on.
    }
    const auto took = std::chrono::steady_clock::now() - started;
    auto self = shared_from_this();
    async.spawn_after(pause(took), [self] { self->async.spawn_blocking([self] { self->turn(); }); });
  }

  ::tova::Runtime& async;
  StorageState state;
  std::shared_ptr<Runtime> mirror;
  WatcherPause pause;
};

}  // namespace mirror_watcher

void start_mirror_watcher(::tova::Runtime& async_runtime, StorageState state, std::shared_ptr<Runtime> mirror,
                          WatcherPause pause) {
  auto loop = std::make_shared<mirror_watcher::WatcherLoop>(async_runtime, std::move(state), std::move(mirror),
                                                            std::move(pause));
  async_runtime.spawn_blocking([loop] { loop->turn(); });
}

}  // namespace tova::markdown_mirror
