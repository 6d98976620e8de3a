// What the capture-worker tests share: a screen twin showing a window of a tall synthetic page
// (its streams deliver the current view continuously, or scripted failures), a clock that runs ten
// times faster than real time (so the loop's waits of seconds pass in tenths), a record store, the
// scroll input twin, and a session set up as a confirmation leaves it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "image_codec/image_codec.h"
#include "platform/display_capture.h"
#include "platform/memory_scroll_input.h"
#include "platform/window_host.h"
#include "scroll_capture/frame_loop.h"
#include "scroll_capture/session.h"
#include "scroll_capture/stitch_test_page.h"
#include "session_fixture.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::scroll::testing {

// Monotonic time ten times faster than real time, from the hour mark.
class FastClock final : public Clock {
 public:
  static constexpr int kFactor = 10;
  std::int64_t now_ms() const override {
    return 1'768'464'309'042 + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
  }
  MonoInstant monotonic() const override { return std::chrono::hours(1) + elapsed(); }

 private:
  std::chrono::nanoseconds elapsed() const { return (std::chrono::steady_clock::now() - start_) * kFactor; }
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A display showing a page window from its top-left corner: screen row Y shows page row
// scroll + Y. Streams deliver the region's view every millisecond (real time).
class PageScreen final : public DisplayCapture {
 public:
  explicit PageScreen(DisplayInfo display, stitch_testing::StitchPage page)
      : display_(std::move(display)), page_(std::move(page)) {}

  void scroll_to(std::uint32_t offset) { scroll_.store(std::min(offset, max_scroll())); }
  void scroll_by(std::int64_t rows) {
    const std::int64_t next = std::clamp<std::int64_t>(std::int64_t{scroll_.load()} + rows, 0, max_scroll());
    scroll_.store(static_cast<std::uint32_t>(next));
  }
  std::uint32_t scroll() const { return scroll_.load(); }
  std::uint32_t max_scroll() const { return page_.content_rows - display_.height; }
  // Every frame differs from the last (a video under the region).
  void set_video(bool on) { video_.store(on); }
  // The page shows other content altogether (nothing of it matches what was captured).
  void set_foreign(bool on) { foreign_.store(on); }
  // The next streams fail with `error` after `frames` frames.
  void fail_after(std::uint64_t frames, ScreenCaptureError error) {
    std::lock_guard lock(mutex_);
    fail_after_ = frames;
    fail_error_ = std::move(error);
  }
  void set_open_error(std::optional<ScreenCaptureError> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
  }
  // Runs inside every stream start (before it opens).
  void on_open(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_open_ = std::move(hook);
  }
  std::vector<CaptureRegionRequest> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // A window drawn over the screen while `cover` answers its rectangle (display pixels): frames
  // show it in dark gray where it meets their region.
  void set_cover(std::function<std::optional<PixelRect>()> cover) {
    std::lock_guard lock(mutex_);
    cover_ = std::move(cover);
  }
  int running_streams() const { return running_.load(); }
  const stitch_testing::StitchPage& page() const { return page_; }

  Result<std::vector<DisplayInfo>, ScreenCaptureError> list_active_displays() override {
    return std::vector<DisplayInfo>{display_};
  }
  std::optional<ScreenPoint> pointer_position() override { return std::nullopt; }

  // The view of `region` now (page rows scroll + y …).
  RgbaFrame view(const CaptureRegionRequest& r, std::uint64_t serial) const {
    RgbaFrame f;
    f.width = r.width;
    f.height = r.height;
    f.pixels.resize(std::size_t{r.width} * r.height * 4);
    const std::uint32_t top = scroll_.load() + r.y;
    const bool foreign = foreign_.load();
    for (std::uint32_t row = 0; row < r.height; ++row) {
      const std::uint32_t page_row = foreign ? (page_.content_rows - 1 - ((top + row) % page_.content_rows)) : top + row;
      std::uint8_t* out = f.pixels.data() + std::size_t{r.width} * 4 * row;
      // A page narrower than the display repeats across it.
      for (std::uint32_t x = 0; x < r.width;) {
        const std::uint32_t px = (r.x + x) % page_.width;
        const std::uint32_t run = std::min(r.width - x, page_.width - px);
        std::memcpy(out + std::size_t{x} * 4, page_.content.data() + page_.row_bytes() * page_row + std::size_t{px} * 4,
                    std::size_t{run} * 4);
        x += run;
      }
    }
    std::function<std::optional<PixelRect>()> cover;
    {
      std::lock_guard lock(mutex_);
      cover = cover_;
    }
    if (const auto rect = cover ? cover() : std::nullopt)
      for (std::int64_t y = std::max<std::int64_t>(rect->y, r.y); y < std::min<std::int64_t>(rect->y + rect->height, r.y + r.height); ++y)
        for (std::int64_t x = std::max<std::int64_t>(rect->x, r.x); x < std::min<std::int64_t>(rect->x + rect->width, r.x + r.width); ++x) {
          std::uint8_t* px = f.pixels.data() + (static_cast<std::size_t>(y - r.y) * r.width + static_cast<std::size_t>(x - r.x)) * 4;
          px[0] = px[1] = px[2] = 40;
          px[3] = 255;
        }
    if (video_.load())
      for (std::size_t i = 0; i < f.pixels.size(); i += 4) f.pixels[i] ^= static_cast<std::uint8_t>(serial * 37);
    return f;
  }

 protected:
  Result<std::unique_ptr<DisplayCaptureStream>, ScreenCaptureError> open_stream(
      const CaptureRegionRequest& request, const DisplayInfo&, const std::optional<std::vector<std::uint32_t>>&) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_open_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (open_error_) return err(*open_error_);
    opened_.push_back(request);
    return std::unique_ptr<DisplayCaptureStream>(new Stream(*this, request, fail_after_, fail_error_));
  }

 private:
  class Stream final : public DisplayCaptureStream {
   public:
    Stream(PageScreen& screen, CaptureRegionRequest region, std::optional<std::uint64_t> fail_after,
           std::optional<ScreenCaptureError> error)
        : screen_(screen) {
      screen_.running_.fetch_add(1);
      producer_ = std::thread([this, region, fail_after, error] {
        for (std::uint64_t serial = 0; !done_.load(); ++serial) {
          if (fail_after && serial >= *fail_after) {
            slot()->fail(*error);
            return;
          }
          slot()->deliver(CaptureResult(to_captured(screen_.view(region, serial))));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    ~Stream() override { (void)stop(); }

   protected:
    Status<ScreenCaptureError> stop_source() override {
      done_.store(true);
      if (producer_.joinable()) producer_.join();
      screen_.running_.fetch_sub(1);
      return Unit{};
    }

   private:
    static CapturedFrame to_captured(RgbaFrame f) { return CapturedFrame{f.width, f.height, std::move(f.pixels)}; }
    PageScreen& screen_;
    std::atomic<bool> done_{false};
    std::thread producer_;
  };

  DisplayInfo display_;
  stitch_testing::StitchPage page_;
  std::atomic<std::uint32_t> scroll_{0};
  std::atomic<bool> video_{false};
  std::atomic<bool> foreign_{false};
  std::atomic<int> running_{0};
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> fail_after_;
  std::optional<ScreenCaptureError> fail_error_;
  std::optional<ScreenCaptureError> open_error_;
  std::function<void()> on_open_;
  std::function<std::optional<PixelRect>()> cover_;
  std::vector<CaptureRegionRequest> opened_;
};

inline constexpr std::uint64_t kLoopHudToken = 7;

class FrameLoopFixture : public ScrollSessionFixture {
 protected:
  static DisplayInfo page_display(std::uint32_t width = 1000, std::uint32_t height = 800) {
    return DisplayInfo{"x11:DP-1", 0, 0, width, height, 1.0, "Primary Display", true};
  }
  void SetUp() override {
    ScrollSessionFixture::SetUp();
    set_clock(std::make_shared<FastClock>());
    set_config_dir_override(scratch_.path() / "data");
    auto storage = open_storage(scratch_.path() / "data");
    ASSERT_TRUE(storage) << storage.error().display();
    storage_ = std::make_shared<StorageState>(std::move(storage).value());
    input_ = std::make_shared<MemoryScrollInput>();
    input_->set_display_bounds("x11:DP-1", DesktopRect{0, 0, 1000, 800});
    app_.scroll_input = input_;
    use_screen(page_display(), 3000);
  }
  void TearDown() override {
    if (loop_.joinable()) {
      if (auto state = lock_scroll_capture_manager(manager_); state && (*state)->session)
        (*state)->session->control->cancelled.store(true);
      loop_.join();
    }
    storage_.reset();
    set_config_dir_override(std::nullopt);
    ScrollSessionFixture::TearDown();
  }
  void use_screen(DisplayInfo display, std::uint32_t rows, std::uint32_t page_width = 0) {
    display_ = display;
    screen_ = std::make_shared<PageScreen>(
        display, stitch_testing::make_stitch_page(page_width ? page_width : display.width, rows, 0, 0, 1));
    app_.display_capture = screen_;
  }
  void use_page(DisplayInfo display, stitch_testing::StitchPage page) {
    display_ = display;
    screen_ = std::make_shared<PageScreen>(display, std::move(page));
    app_.display_capture = screen_;
  }
  // A session as an accepted confirmation leaves it: ready, HUD up, target and region set.
  ScrollCaptureControl& install_ready(ScrollCaptureRegion region, bool automatic = false) {
    ScrollCaptureSession& session = install(ScrollCapturePhase::Ready);
    session.display = display_;
    session.hud = ScrollCaptureHudRecord{std::string(kId) + "-7", kLoopHudToken, true, false};
    session.capture_target = display_.id;
    session.current_region = region;
    ScrollCaptureControl& control = *session.control;
    control.scroll_target = ScrollCaptureTarget{display_.id, region.x, region.y, region.width, region.height};
    control.automatic_capture.store(automatic);
    control.auto_scroll_active.store(automatic);
    return control;
  }
  std::shared_ptr<ScrollCaptureControl> control() {
    auto state = lock_scroll_capture_manager(manager_);
    return (*state)->session->control;
  }
  void start_loop(std::uint64_t token = kLoopHudToken) {
    loop_ = std::thread([this, token] {
      run_scroll_capture_frame_loop(app_, manager_, storage_, std::string(kId), token);
    });
  }
  void join_loop() {
    if (loop_.joinable()) loop_.join();
  }
  // Polls the session (real time, at most 20 s) until `done` holds.
  bool wait_for(const std::function<bool(const ScrollCaptureSession&)>& done) {
    // Generous for a loaded machine: a wait that is met returns at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      {
        auto state = lock_scroll_capture_manager(manager_);
        if (state && (*state)->session && done(*(*state)->session)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool wait_frames(std::uint32_t at_least) {
    return wait_for([&](const ScrollCaptureSession& s) { return s.view.frame_count >= at_least; });
  }
  bool wait_phase(ScrollCapturePhase phase) {
    return wait_for([&](const ScrollCaptureSession& s) { return s.view.phase == phase; });
  }
  // Scrolls by hand in `step`-row moves until the page has moved `total` rows, each move accepted
  // before the next.
  void scroll_by_hand(std::uint32_t step, std::uint32_t total) {
    for (std::uint32_t done = 0; done < total; done += step) {
      const std::uint32_t frames = session_now().view.frame_count;
      screen_->scroll_by(step);
      ASSERT_TRUE(wait_frames(frames + 1)) << "no append after " << done + step << " rows";
    }
  }
  void finish() {
    auto c = control();
    std::lock_guard lock(c->pause_mutex);
    c->auto_scroll_active.store(false);
    c->finish_requested.store(true);
  }
  // Finishes and waits until the result is saved and the loop has ended.
  bool finish_and_save() {
    finish();
    const bool completed = wait_phase(ScrollCapturePhase::Completed);
    join_loop();
    return completed;
  }
  // The saved result's pixels.
  image::Image saved_image() { return result_image(*session_now().view.result); }
  // The stored result's pixels.
  image::Image result_image(const ScrollCaptureResult& result) {
    const std::string bytes = tova::testing::read_file(result.path);
    auto decoded = image::decode_any(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? std::move(decoded).value() : image::Image{};
  }
  // Page rows [first, first + count) of columns [x, x + width).
  std::vector<std::uint8_t> page_rows(std::uint32_t first, std::uint32_t count, std::uint32_t x,
                                      std::uint32_t width) const {
    std::vector<std::uint8_t> out;
    const auto& page = screen_->page();
    for (std::uint32_t r = first; r < first + count; ++r)
      for (std::uint32_t c = x; c < x + width; ++c) {
        const auto* px = page.content.data() + page.row_bytes() * r + std::size_t{c % page.width} * 4;
        out.insert(out.end(), px, px + 4);
      }
    return out;
  }
  std::filesystem::path staging() const { return scratch_.path() / "data" / "scroll-captures" / "staging"; }

  tova::testing::ScratchDir scratch_;
  std::shared_ptr<StorageState> storage_;
  std::shared_ptr<MemoryScrollInput> input_;
  std::shared_ptr<PageScreen> screen_;
  DisplayInfo display_;
  std::thread loop_;
};

}  // namespace tova::scroll::testing
