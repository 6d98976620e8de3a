// Frozen capture benchmarks on an Xvfb server of its own (1920 × 1080 × 24, started with -noreset so
// the painted root outlives the painting connection) whose root carries a known pattern.
//
// BM_FrozenGrab: one frozen grab of the whole display as the capture worker does it (list the
//   displays, grab the display's frame through the X11 capture, convert it to RGBA, list again),
//   alternated with a bare XShmGetImage of the same rectangle into a segment made once. Counters:
//   grab_ms and bare_ms (medians) and ratio = grab / bare. Target: ratio ≤ 3. Also, untimed by the
//   target, list_ms (one listing) and convert_ms (the RGBA conversion of the bare read, a new
//   frame each time): the parts of the grab the bare read does not have.
// BM_ConfirmWholeDisplay: the confirm of the whole display (the display check against a fresh
//   listing, the crop and the PNG) on a frozen frame grabbed once. Counters: median_ns, p99_ns,
//   max_ns. Target: p50 < 150 ms.
//
// Every grab is compared with the pattern once before timing, so a wrong picture stops the run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/managed_state.h"
#include "frozen_capture/region.h"
#include "percentiles.h"
#include "platform/display_capture.h"
#include "platform/linux/x11/x11_display_capture.h"
#include "support/xvfb.h"

// Xlib's macros (Status, None, Bool) clash with the program's names: its headers come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using tova::bench::die;
using tova::bench::must;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

tova::testing::XDisplay g_server;

void stop_xvfb(tova::testing::XDisplay& server) {
  if (server.server <= 0) return;
  kill(server.server, SIGTERM);
  waitpid(server.server, nullptr, 0);
  server.server = -1;
}

// The pattern's colour at a pixel: every channel varies, so a shifted or swapped grab shows.
std::uint32_t pattern_rgb(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r = (x * 7 + y) & 0xff, g = (y * 3 + (x >> 4)) & 0xff, b = (x ^ y) & 0xff;
  return (r << 16) | (g << 8) | b;
}

// Paints the pattern on the root through a connection of its own, then leaves.
void paint_root(const std::string& name) {
  Display* dpy = XOpenDisplay(name.c_str());
  if (!dpy) die("cannot open " + name);
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  if (DefaultDepth(dpy, screen) != 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff)
    die("the server's root is not 24-bit TrueColor");
  // malloc'd: XDestroyImage frees it.
  auto* data = static_cast<char*>(std::malloc(std::size_t{kWidth} * kHeight * 4));
  if (!data) die("out of memory");
  XImage* image = XCreateImage(dpy, visual, 24, ZPixmap, 0, data, kWidth, kHeight, 32, 0);
  if (!image) die("XCreateImage failed");
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) XPutPixel(image, x, y, pattern_rgb(x, y));
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, image, 0, 0, 0, 0, kWidth, kHeight);
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XDestroyImage(image);
  XCloseDisplay(dpy);
}

// Stops the run unless the frame is the whole pattern.
void check_frame(const tova::CapturedFrame& frame) {
  if (frame.width != kWidth || frame.height != kHeight) die("grab has the wrong size");
  for (std::uint32_t y = 0; y < frame.height; ++y)
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const std::uint8_t* p = frame.pixels.data() + (std::size_t{y} * frame.width + x) * 4;
      const std::uint32_t want = pattern_rgb(x, y);
      if (p[0] != (want >> 16 & 0xff) || p[1] != (want >> 8 & 0xff) || p[2] != (want & 0xff) || p[3] != 255)
        die("grab differs from the painted pattern at " + std::to_string(x) + "," + std::to_string(y));
    }
}

// A bare MIT-SHM read of the root's rectangle into one segment, set up once.
class BareShmGrab {
 public:
  explicit BareShmGrab(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    if (!dpy_) die("cannot open " + name);
    if (!XShmQueryExtension(dpy_)) die("the server has no MIT-SHM");
    const int screen = DefaultScreen(dpy_);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, nullptr, &info_,
                             kWidth, kHeight);
    if (!image_) die("XShmCreateImage failed");
    info_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) die("shmget failed");
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    // Removed now; the segment lives until both sides detach.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) die("shmat failed");
    info_.readOnly = False;
    if (!XShmAttach(dpy_, &info_)) die("XShmAttach failed");
    XSync(dpy_, False);
  }
  ~BareShmGrab() {
    XShmDetach(dpy_, &info_);
    XSync(dpy_, False);
    image_->data = nullptr;
    XDestroyImage(image_);
    shmdt(info_.shmaddr);
    XCloseDisplay(dpy_);
  }
  BareShmGrab(const BareShmGrab&) = delete;
  BareShmGrab& operator=(const BareShmGrab&) = delete;

  void grab() {
    if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), image_, 0, 0, AllPlanes)) die("XShmGetImage failed");
    benchmark::DoNotOptimize(image_->data[0]);
  }

  // The last grab converted as the capture converts it: where the grab's time goes, not a target.
  tova::CapturedFrame convert() const {
    const tova::TrueColorLayout layout{image_->bits_per_pixel, image_->byte_order == LSBFirst,
                                       image_->red_mask, image_->green_mask, image_->blue_mask};
    auto frame = tova::true_color_to_rgba(reinterpret_cast<const std::uint8_t*>(image_->data),
                                          static_cast<std::size_t>(image_->bytes_per_line), kWidth, kHeight, layout);
    if (!frame) die("convert: " + frame.error().text());
    return std::move(frame).value();
  }

 private:
  Display* dpy_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One frozen grab as the capture worker makes it: the listing, the display's frame, the listing again.
tova::FrozenDisplay frozen_grab(tova::DisplayCapture& capture) {
  auto displays = capture.list_active_displays();
  if (!displays) die("listing the displays: " + displays.error().text());
  if (displays->empty()) die("no display");
  auto frozen = must(tova::capture_frozen_display(capture, displays->front(), std::nullopt, "bench", 0), "frozen grab");
  auto again = capture.list_active_displays();
  if (!again) die("listing the displays again: " + again.error().text());
  benchmark::DoNotOptimize(again->data());
  return frozen;
}

void run_frozen_grab(benchmark::State& state) {
  auto capture = tova::make_x11_display_capture(g_server.name);
  BareShmGrab bare(g_server.name);
  check_frame(*frozen_grab(*capture).frame);
  bare.grab();
  check_frame(bare.convert());
  std::vector<double> grab_ms, bare_ms, list_ms, convert_ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tova::FrozenDisplay frozen = frozen_grab(*capture);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(frozen.frame->pixels.data());
    bare.grab();
    const auto t2 = std::chrono::steady_clock::now();
    grab_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // The parts of the grab that the bare read does not have, outside the timed grab.
    const auto t3 = std::chrono::steady_clock::now();
    auto listed = capture->list_active_displays();
    const auto t4 = std::chrono::steady_clock::now();
    if (!listed) die("listing the displays: " + listed.error().text());
    tova::CapturedFrame converted = bare.convert();
    const auto t5 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(converted.pixels.data());
    list_ms.push_back(std::chrono::duration<double, std::milli>(t4 - t3).count());
    convert_ms.push_back(std::chrono::duration<double, std::milli>(t5 - t4).count());
  }
  state.counters["list_ms"] = median(list_ms);
  state.counters["convert_ms"] = median(convert_ms);
  const double grab = median(grab_ms), plain = median(bare_ms);
  state.counters["grab_ms"] = grab;
  state.counters["bare_ms"] = plain;
  state.counters["ratio"] = grab / plain;
}

void run_confirm(benchmark::State& state) {
  auto capture = tova::make_x11_display_capture(g_server.name);
  const tova::FrozenDisplay frozen = frozen_grab(*capture);
  check_frame(*frozen.frame);
  // No capture sources are registered: the source lookup that follows the crop has nothing to tally.
  tova::StateRegistry states;
  const tova::FrozenRegion whole{0, 0, frozen.display.width, frozen.display.height};
  std::vector<double> ns;
  std::size_t png_bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto png = must(tova::extract_confirmed_region(states, *capture, "bench", frozen, whole), "confirm");
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(png.data());
    png_bytes = png.size();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  report_percentiles(state, ns);
  state.counters["png_bytes"] = static_cast<double>(png_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  g_server = tova::testing::start_xvfb("1920x1080x24");
  if (g_server.server <= 0) die(g_server.error);
  paint_root(g_server.name);
  benchmark::RegisterBenchmark("BM_FrozenGrab", run_frozen_grab)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(40);
  benchmark::RegisterBenchmark("BM_ConfirmWholeDisplay", run_confirm)->Unit(benchmark::kMillisecond)->Iterations(30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    stop_xvfb(g_server);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_xvfb(g_server);
  return 0;
}
