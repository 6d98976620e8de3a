// The exit's stops: their order, the stop flags raised, the stops of state objects that are not
// registered skipped, and the writers handled once.
#include "shell/exit_sequence.h"
#include "lan_sync/runtime_types.h"

#include <gtest/gtest.h>

#include "commands/managed_state.h"
#include "records/history/capture_sources.h"
#include "markdown_mirror/stop_flags.h"
#include "ai_assistant/turns/runtime_state.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/service.h"
#include "clipboard_collection/collector.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tova {
namespace {

TEST(ExitSequence, StopsInOrderAndSkipsWhatIsNotRegistered) {
  StateRegistry states;
  auto mirror = std::make_shared<MarkdownMirrorRuntime>();
  auto sources = std::make_shared<CaptureSources>();
  auto discovery = std::make_shared<lan_sync::DiscoveryState>();
  states.manage(mirror);
  states.manage(sources);
  states.manage(discovery);
  states.manage(std::make_shared<AiAssistantRuntimeState>());
  // LanSyncState, ScrollCaptureManager, OcrCancellationRegistry and LocalOcrState are absent.

  std::vector<std::string> hooks_run;
  auto note = [&](const char* name) { return [&hooks_run, name] { hooks_run.push_back(name); }; };
  ExitHooks hooks;
  hooks.close_pasteboard_bridge = note("pasteboard");
  hooks.wake_source_capture_worker = note("wake-sources");
  hooks.cancel_all_assistant_runs = note("assistant");
  hooks.stop_lan_runtime = note("lan-runtime");
  hooks.stop_lan_sync_session = note("lan-sync");
  hooks.finish_scroll_capture_sessions = note("scroll");
  hooks.cancel_active_frozen_capture = note("frozen");
  set_exit_hooks(hooks);

  std::vector<std::string> steps;
  std::shared_ptr<AppDiagnostics> no_writer;
  bool settled = false;
  run_exit_sequence(states, no_writer, [&] {
    // The other stops have run when the commands are left to finish.
    EXPECT_TRUE(mirror->stop.load());
    settled = true;
  }, [&](const std::string& name) { steps.push_back(name); });

  EXPECT_EQ(steps, (std::vector<std::string>{"markdown-mirror", "pasteboard-bridge", "privacy-model-download",
                                             "privacy-worker", "privacy-activity", "source-capture", "clipboard-collection",
                                             "automation-endpoint",
                                             "assistant-runs", "lan-runtime", "lan-sync", "scroll-capture",
                                             "frozen-capture", "ocr-runs", "local-ocr-engine", "commands",
                                             "capture-log", "clipboard", "clipboard-collection-end",
                                             "app-diagnostics"}));
  EXPECT_EQ(hooks_run,
            (std::vector<std::string>{"pasteboard", "wake-sources", "assistant", "lan-runtime", "frozen"}));
  EXPECT_TRUE(mirror->stop_watcher.load());
  EXPECT_TRUE(sources->stop.load());
  EXPECT_TRUE(discovery->stopped.load());
  EXPECT_TRUE(settled);
  set_exit_hooks({});
}

// The collection worker is a thread of its own: the exit waits for the tick under way to end, so
// the process does not leave main (and destroy what the tick reads) beneath it.
TEST(ExitSequence, WaitsForTheCollectionWorkerToEnd) {
  StateRegistry states;
  auto collector = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
  states.manage(collector);
  collector->attach_worker();
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    while (!collector->shutdown.load()) (void)collector->wait_for_wake(std::chrono::milliseconds(50));
    // The tick that was under way takes a while yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ended = true;
    collector->detach_worker();
  });
  std::shared_ptr<AppDiagnostics> no_writer;
  run_exit_sequence(states, no_writer, [] {}, [](const std::string&) {});
  EXPECT_TRUE(ended.load());
  worker.join();
}

TEST(ExitSequence, CancelsEveryOcrRequestBeforeShuttingTheEngineDown) {
  StateRegistry states;
  auto registry = std::make_shared<OcrCancellationRegistry>();
  auto local_ocr = std::make_shared<LocalOcrState>();
  states.manage(registry);
  states.manage(local_ocr);
  auto running = register_ocr_request(*registry, "running");
  auto finished_by_command = register_ocr_request(*registry, "done");

  std::shared_ptr<AppDiagnostics> no_writer;
  run_exit_sequence(states, no_writer, [] {}, [](const std::string&) {});

  EXPECT_TRUE(running->cancelled());
  EXPECT_TRUE(finished_by_command->cancelled());
  EXPECT_TRUE(registry->requests.empty());
  EXPECT_FALSE(local_ocr->runtime->slot.has_value());
  auto status = local_ocr_status(*local_ocr->status);
  EXPECT_EQ(status.phase, LocalOcrPhase::Error);
  EXPECT_EQ(status.message, "local OCR runtime has shut down");
}

}  // namespace
}  // namespace tova
