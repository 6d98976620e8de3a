// The scrolling capture's frame rate on an Xvfb server of its own (1920 × 1080 × 24): the frame
// loop captures the whole display through the X11 display capture while a page window filling the
// screen is scrolled 60 rows every 200 ms, for 10 s. The session is set up by hand as a confirmation
// leaves it (no windows of its own), and cancelled at the end (no PNG is written).
//
// Counters: fps = frames pushed into the stitcher per second (target ≥ 14); loop_cpu_ms_per_frame =
// the loop thread's CPU time per pushed frame; process_cpu_ms_per_frame = the whole process's CPU
// time per pushed frame (the X11 capture worker and the page client's drawing included);
// captured_rows = rows the stitcher accepted (a check that the loop followed the page).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "platform/display_capture.h"
#include "scroll_capture/frame_loop.h"
#include "scroll_capture/session.h"
#include "support/scroll_page_client.h"
#include "support/xvfb.h"

namespace {

using tova::bench::die;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRowsPerStep = 60;
constexpr auto kStepEvery = std::chrono::milliseconds(200);
constexpr auto kRunFor = std::chrono::seconds(10);
constexpr std::uint64_t kHudToken = 1;
constexpr const char* kCaptureId = "scroll-bench-1";

double cpu_seconds(clockid_t which) {
  timespec ts{};
  clock_gettime(which, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A session as an accepted confirmation of the whole display leaves it.
void install_whole_display_session(tova::scroll::ScrollCaptureManager& manager, const tova::DisplayInfo& display) {
  using namespace tova::scroll;
  ScrollCaptureSession session;
  session.view.capture_id = kCaptureId;
  session.view.phase = ScrollCapturePhase::Ready;
  session.display = display;
  session.hud = ScrollCaptureHudRecord{std::string(kCaptureId) + "-1", kHudToken, true, false};
  session.capture_target = display.id;
  session.current_region = ScrollCaptureRegion{0, 0, display.width, display.height};
  session.control->scroll_target = ScrollCaptureTarget{display.id, 0, 0, display.width, display.height};
  auto state = lock_scroll_capture_manager(manager);
  if (!state) die("manager lock");
  (*state)->session = std::move(session);
}

void BM_ScrollCaptureFps(benchmark::State& state) {
  tova::testing::XDisplay server = tova::testing::start_xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  if (server.server <= 0) die("Xvfb: " + server.error);
  std::string error;
  tova::testing::ScrollPageOptions options;
  options.display = server.name;
  options.width = kWidth;
  options.height = kHeight;
  options.body_rows = kHeight + kRowsPerStep * 60;
  auto client = tova::testing::ScrollPageClient::open(options, error);
  if (!client) die("page client: " + error);

  for (auto _ : state) {
    tova::scroll::ScrollCaptureApp app;
    app.display_capture = tova::make_system_display_capture();
    auto displays = app.display_capture->list_active_displays();
    if (!displays || displays->empty()) die("no display to capture");
    tova::scroll::ScrollCaptureManager manager;
    install_whole_display_session(manager, displays->front());
    client->scroll_to(0);

    const std::uint64_t pushed_before = tova::scroll::scroll_capture_frames_pushed();
    const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    double loop_cpu = 0;
    std::thread loop([&] {
      const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      tova::scroll::run_scroll_capture_frame_loop(app, manager, nullptr, kCaptureId, kHudToken);
      loop_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    });
    const auto start = std::chrono::steady_clock::now();
    int offset = 0;
    for (auto next = start + kStepEvery; next < start + kRunFor; next += kStepEvery) {
      std::this_thread::sleep_until(next);
      offset += kRowsPerStep;
      client->scroll_to(offset);
    }
    std::this_thread::sleep_until(start + kRunFor);
    const std::uint64_t pushed = tova::scroll::scroll_capture_frames_pushed() - pushed_before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint32_t captured = 0;
    {
      auto locked = lock_scroll_capture_manager(manager);
      if (!locked) die("manager lock");
      auto& session = *(*locked)->session;
      captured = session.view.captured_height.value_or(0);
      session.control->cancelled.store(true);
    }
    loop.join();
    const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
    const double frames = static_cast<double>(std::max<std::uint64_t>(pushed, 1));
    state.counters["fps"] = static_cast<double>(pushed) / elapsed;
    state.counters["loop_cpu_ms_per_frame"] = loop_cpu * 1000.0 / frames;
    state.counters["process_cpu_ms_per_frame"] = process_cpu * 1000.0 / frames;
    state.counters["captured_rows"] = captured;
    state.SetIterationTime(elapsed);
  }
  client.reset();
  kill(server.server, SIGTERM);
  waitpid(server.server, nullptr, 0);
}

BENCHMARK(BM_ScrollCaptureFps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
