// The display-capture layer's own rules (error texts, region and size checks, the one-result frame
// slot) and the frozen grab of one display, on the in-memory twin.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "core/clock.h"
#include "platform/display_capture.h"
#include "platform/memory_display_capture.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using Behaviour = MemoryDisplayCapture::FrameBehaviour;

// The scale factor is fixed at 1.0, so a test that needs another one has to overwrite the field
// afterwards, as StartRefusals does. The last argument also picks the display's name.
DisplayInfo display(std::string id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                    bool primary = false) {
  return DisplayInfo{std::move(id), x, y, w, h, 1.0, primary ? "Primary Display" : "Display 2", primary};
}

// Each byte gets the same value, alpha included, which is enough to tell one frame from another by
// equality: solid(2, 1, 7) is eight bytes of 7.
CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  // Widening w first makes the whole product a size_t; multiplied as 32-bit values it could wrap
  // before the buffer is sized.
  return CapturedFrame{w, h, FramePixels(std::size_t{w} * h * 4, value)};
}

TEST(ScreenCaptureErrorTest, EveryKindHasItsText) {
  const struct {
    ScreenCaptureError error;
    const char* text;
  } cases[] = {
      {ScreenCaptureError::unsupported_capability("no shm"), "unsupported platform capability: no shm"},
      {ScreenCaptureError::permission_denied("Screen Recording"), "required permission is not granted: Screen Recording"},
      {ScreenCaptureError::display_unavailable("x11:HDMI-1"), "display is no longer available: x11:HDMI-1"},
      {ScreenCaptureError::invalid_region("too big"), "invalid capture region: too big"},
      {ScreenCaptureError::invalid_frame("short"), "invalid captured frame: short"},
      {ScreenCaptureError::operation_failed("enumerate active displays", "boom"), "enumerate active displays failed: boom"},
      {ScreenCaptureError::initialization_timeout(), "capture initialization timed out"},
      {ScreenCaptureError::stopped(), "capture has stopped"},
      {ScreenCaptureError::worker_terminated(), "capture worker terminated unexpectedly"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The display's origin is (100, -50), yet a region at (0, 0) fits: regions count from the
// display's own corner, not from the desktop's. An end equal to the size is still inside (1919 + 1
// = 1920), while 1000 + 81 = 1081 is past 1080. Ids match by exact case. 4294967295 + 1 wraps to 0
// in 32 bits and would look in bounds, so overflow needs a check of its own.
TEST(CaptureRegionTest, RegionsAgainstADisplay) {
  const DisplayInfo screen = display("x11:DP-1", 100, -50, 1920, 1080, true);
  const struct {
    CaptureRegionRequest request;
    // Set for a region that must pass, and then it is the RGBA byte count; without it the row
    // expects the error text.
    std::optional<std::uint64_t> bytes;
    const char* error;
  } cases[] = {
      {{"x11:DP-1", 0, 0, 1920, 1080}, 1920ull * 1080 * 4, ""},
      {{"x11:DP-1", 1919, 1079, 1, 1}, 4, ""},
      {{"x11:DP-2", 0, 0, 10, 10}, std::nullopt, "display is no longer available: x11:DP-2"},
      {{"x11:dp-1", 0, 0, 10, 10}, std::nullopt, "display is no longer available: x11:dp-1"},
      {{"x11:DP-1", 0, 0, 0, 10}, std::nullopt, "invalid capture region: width and height must both be greater than zero"},
      {{"x11:DP-1", 0, 0, 10, 0}, std::nullopt, "invalid capture region: width and height must both be greater than zero"},
      {{"x11:DP-1", 4294967295u, 0, 1, 1}, std::nullopt, "invalid capture region: x + width overflows u32"},
      {{"x11:DP-1", 0, 4294967295u, 1, 1}, std::nullopt, "invalid capture region: y + height overflows u32"},
      {{"x11:DP-1", 0, 0, 1921, 1080}, std::nullopt,
       "invalid capture region: region (0, 0, 1921x1080) exceeds display bounds 1920x1080"},
      {{"x11:DP-1", 5, 1000, 10, 81}, std::nullopt,
       "invalid capture region: region (5, 1000, 10x81) exceeds display bounds 1920x1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = validate_capture_region(c.request, screen);
    if (c.bytes) {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(*result, *c.bytes);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// The limit is inclusive: 16384 x 8192 x 4 is exactly 536870912 bytes and passes, and one more row
// adds 65536 bytes and fails. 2147483648 squared times 4 is 2 to the power 64, which wraps to 0 in
// 64 bits, so a plain comparison with the limit would accept it; overflow has to be caught in its
// own right.
TEST(CaptureRegionTest, FrameByteSizeLimit) {
  const struct {
    std::uint32_t width, height;
    std::optional<std::uint64_t> bytes;
    const char* error;
  } cases[] = {
      {16384, 8192, 536'870'912ull, ""},
      {1, 1, 4, ""},
      {16384, 8193, std::nullopt,
       "invalid captured frame: RGBA frame requires 536936448 bytes, exceeding the 536870912-byte safety limit"},
      {0, 5, std::nullopt, "invalid captured frame: frame width and height must both be greater than zero"},
      {5, 0, std::nullopt, "invalid captured frame: frame width and height must both be greater than zero"},
      {2147483648u, 2147483648u, std::nullopt, "invalid captured frame: RGBA frame byte count overflows addressable memory"},
      {4294967295u, 4294967295u, std::nullopt, "invalid captured frame: RGBA frame byte count overflows addressable memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto result = frame_byte_size(c.width, c.height);
    if (c.bytes) {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(*result, *c.bytes);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// A take whose deadline has already passed: only what is in the slot, never a sleep.
std::optional<CaptureResult> take_now(FrameSlot& slot, std::uint64_t& last) { return slot.wait(last, clock().monotonic()); }

// The reader keeps its own position in `last`, and wait moves it up to the sequence number of the
// result it hands out. That is how a second take with nothing newer comes back empty.
TEST(FrameSlotTest, KeepsOnlyTheNewestResultUntilTaken) {
  FrameSlot slot;
  std::uint64_t last = 0;
  EXPECT_EQ(take_now(slot, last), std::nullopt);

  slot.deliver(solid(1, 1, 1));
  // Nobody takes between the two deliveries, so this one replaces the first.
  slot.deliver(solid(1, 1, 2));
  auto taken = take_now(slot, last);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<CapturedFrame>(*taken), solid(1, 1, 2));
  // The sequence counts deliveries, not takes: one frame was handed out, but the position is 2
  // because the overwritten frame had a number too.
  EXPECT_EQ(last, 2u);
  // Taken once only.
  EXPECT_EQ(take_now(slot, last), std::nullopt);

  // A failed frame does not end the stream; the next good frame replaces it.
  slot.deliver(ScreenCaptureError::invalid_frame("torn"));
  taken = take_now(slot, last);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<ScreenCaptureError>(*taken).text(), "invalid captured frame: torn");
  // This time the failure is left untaken, so the good frame overwrites it and the reader never
  // learns of it.
  slot.deliver(ScreenCaptureError::invalid_frame("torn"));
  slot.deliver(solid(1, 1, 3));
  taken = take_now(slot, last);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<CapturedFrame>(*taken), solid(1, 1, 3));
}

// A failure takes the place of a frame still waiting in the slot, so the reader gets the reason
// first and the plain stopped error from then on.
TEST(FrameSlotTest, SourceFailureIsReturnedOnceThenStopped) {
  FrameSlot slot;
  std::uint64_t last = 0;
  slot.deliver(solid(1, 1, 1));
  slot.fail(ScreenCaptureError::operation_failed("stream", "display unplugged"));
  // Stopped is final: what still arrives is dropped.
  slot.deliver(solid(1, 1, 9));
  slot.fail(ScreenCaptureError::operation_failed("stream", "again"));
  EXPECT_TRUE(slot.stopped());
  // One for the frame and one for the first failure; the delivery and the failure that came after
  // it were dropped without being counted.
  EXPECT_EQ(slot.sequence(), 2u);

  auto taken = take_now(slot, last);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<ScreenCaptureError>(*taken).text(), "stream failed: display unplugged");
  // Two rounds, because stopped has to be a lasting answer and not another result that is used up
  // by one take.
  for (int i = 0; i < 2; ++i) {
    taken = take_now(slot, last);
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<ScreenCaptureError>(*taken), ScreenCaptureError::stopped());
  }
}

// Unlike fail, stop leaves no reason of its own to read: the first take already gives the stopped
// error, and the waiting frame is gone.
TEST(FrameSlotTest, OwnerStopLosesTheUntakenFrame) {
  FrameSlot slot;
  std::uint64_t last = 0;
  slot.deliver(solid(1, 1, 1));
  slot.stop();
  slot.deliver(solid(1, 1, 2));
  auto taken = take_now(slot, last);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<ScreenCaptureError>(*taken), ScreenCaptureError::stopped());
}

TEST(FrameSlotTest, SleepingOwnerIsWokenByADelivery) {
  FrameSlot slot;
  std::uint64_t last = 0;
  // With an hour to the deadline, only the delivery can end this wait in practice. Either order of
  // the threads passes: if the delivery comes first, its sequence 1 is already above `last` and
  // wait has a result at once. The thread writes `last` by reference, so this thread must leave it
  // alone until get returns.
  auto waiter = std::async(std::launch::async, [&] { return slot.wait(last, clock().monotonic() + std::chrono::hours(1)); });
  slot.deliver(solid(2, 1, 7));
  auto taken = waiter.get();
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<CapturedFrame>(*taken), solid(2, 1, 7));
}

class DisplayCaptureTwinTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves the test early, so the clock installed by the
  // three-second test is not left in place for the tests after it.
  void TearDown() override { set_clock(nullptr); }

  // The left display ends at x = 0, where the main one begins, so its global x coordinates are all
  // negative. Both displays must stay declared above capture_, whose initializer reads them.
  DisplayInfo left_ = display("mem:left", -1024, 0, 1024, 768);
  DisplayInfo main_ = display("mem:main", 0, 0, 64, 48, true);
  MemoryDisplayCapture capture_{{left_, main_}};
};

TEST_F(DisplayCaptureTwinTest, StreamDeliversTheRequestedRegion) {
  // The region touches both far edges, 1000 + 24 = 1024 and 700 + 68 = 768, so it is the last
  // position at which this size still fits.
  auto stream = capture_.start_display_stream({"mem:left", 1000, 700, 24, 68}, std::vector<std::uint32_t>{41, 42});
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // A zero timeout is enough because the twin has its frame ready once the stream is open.
  auto frame = (*stream)->wait_for_frame(0s);
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(frame->has_value());
  // The comparison with pattern_frame covers the whole region; the first pixel is then checked
  // against numbers worked out by hand, so a mistake in the pattern itself would show. As bytes,
  // -24 wraps to 232 and row 700 becomes 700 - 512 = 188.
  EXPECT_EQ(**frame, MemoryDisplayCapture::pattern_frame(left_, 1000, 700, 24, 68));
  // Global coordinates: the left display's column 1000 lies at x = -24.
  EXPECT_EQ(std::vector<std::uint8_t>((*frame)->pixels.begin(), (*frame)->pixels.begin() + 4),
            (std::vector<std::uint8_t>{static_cast<std::uint8_t>(-24), 188, static_cast<std::uint8_t>(-16 + 2), 255}));
  // Asserted before the list is indexed. Each successful start here adds one entry, so the second
  // stream's exclusions are looked up at index 1 below.
  ASSERT_EQ(capture_.excluded_windows_seen().size(), 1u);
  EXPECT_EQ(capture_.excluded_windows_seen()[0], (std::vector<std::uint32_t>{41, 42}));

  // Nothing newer: no frame. Stopping twice: the source is asked once, the second call succeeds.
  capture_.set_stop_error(ScreenCaptureError::operation_failed("stop", "late"));
  frame = (*stream)->wait_for_frame(0s);
  ASSERT_TRUE(frame.ok());
  EXPECT_FALSE(frame->has_value());
  EXPECT_TRUE((*stream)->stop().ok());  // this stream was opened before the stop error was scripted
  // After a stop the wait gives an error, whereas a running stream with nothing new gives success
  // without a frame. Callers can tell the two apart.
  frame = (*stream)->wait_for_frame(0s);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), ScreenCaptureError::stopped());

  // Opened after the stop error was scripted, so this stream carries it. The first stop reports it
  // and the second succeeds: a failed stop still counts as stopped.
  auto failing = capture_.start_display_stream({"mem:main", 0, 0, 1, 1}, std::nullopt);
  ASSERT_TRUE(failing.ok());
  auto first = (*failing)->stop();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "stop failed: late");
  EXPECT_TRUE((*failing)->stop().ok());
  // No exclusion list is recorded as absent, not as an empty list.
  EXPECT_EQ(capture_.excluded_windows_seen()[1], std::nullopt);
}

TEST_F(DisplayCaptureTwinTest, StartRefusals) {
  // A deadline of now plus the largest duration would overflow, so the wait refuses it at once.
  // The stream is a temporary that lasts until the end of this statement, long enough for the
  // call.
  auto huge = (*capture_.start_display_stream({"mem:main", 0, 0, 1, 1}, std::nullopt))->wait_for_frame(std::chrono::nanoseconds::max());
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), "invalid capture region: frame wait timeout is too large");

  DisplayInfo flat = main_;
  flat.scale_factor = 0;
  DisplayInfo nan = main_;
  // NaN compares false with everything, so a test for "zero or less" alone would let it through;
  // the zero scale and this one exercise the two halves of the rule.
  nan.scale_factor = std::nan("");
  // Each row breaks one thing only. The listing failure comes with valid displays and a valid
  // request, and the 129 displays are copies of a good one that matches the request, so nothing
  // but the count can refuse it.
  const struct {
    std::vector<DisplayInfo> displays;
    std::optional<ScreenCaptureError> listing;
    CaptureRegionRequest request;
    const char* error;
  } cases[] = {
      {{left_, main_}, std::nullopt, {"mem:gone", 0, 0, 1, 1}, "display is no longer available: mem:gone"},
      {{left_, main_}, std::nullopt, {"mem:main", 60, 0, 5, 1}, "invalid capture region: region (60, 0, 5x1) exceeds display bounds 64x48"},
      {{left_, main_}, ScreenCaptureError::operation_failed("enumerate active displays", "no server"), {"mem:main", 0, 0, 1, 1},
       "enumerate active displays failed: no server"},
      {{flat}, std::nullopt, {"mem:main", 0, 0, 1, 1}, "invalid capture region: display scale factor must be finite and positive"},
      {{nan}, std::nullopt, {"mem:main", 0, 0, 1, 1}, "invalid capture region: display scale factor must be finite and positive"},
      {std::vector<DisplayInfo>(129, main_), std::nullopt, {"mem:main", 0, 0, 1, 1},
       "enumerate active displays failed: reported 129 displays, exceeding safety limit 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The twin is shared by all rows, so both the displays and the listing error are set each
    // time; an empty listing error clears the one from an earlier row.
    capture_.set_displays(c.displays);
    capture_.set_listing_error(c.listing);
    auto stream = capture_.start_display_stream(c.request, std::nullopt);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().text(), c.error);
  }
}

TEST_F(DisplayCaptureTwinTest, FrozenDisplayOutcomes) {
  // The grab asks for the size of the display it was handed, 64x48, but is checked against the
  // list as it stands when it starts. A display that has since shrunk to 32 wide is therefore
  // refused as a region out of bounds.
  DisplayInfo shrunk = main_;
  shrunk.width = 32;
  const struct {
    const char* name;
    Behaviour behaviour;
    std::optional<std::vector<DisplayInfo>> displays_now;  // the list when the grab starts
    // A failing stop spoils the grab even though a good frame had already arrived.
    std::optional<ScreenCaptureError> stop_error;
    const char* error;  // empty: success
  } cases[] = {
      {"whole display", Behaviour::Pattern, std::nullopt, std::nullopt, ""},
      {"frame of another size", Behaviour::WrongSize, std::nullopt, std::nullopt, "FROZEN_CAPTURE_DISPLAY_CHANGED"},
      {"frame failed", Behaviour::InvalidFrame, std::nullopt, std::nullopt, "invalid captured frame: scripted frame failure"},
      {"source ended", Behaviour::SourceFails, std::nullopt, std::nullopt, "stream failed: scripted source failure"},
      {"display became smaller", Behaviour::Pattern, std::vector<DisplayInfo>{left_, shrunk}, std::nullopt,
       "invalid capture region: region (0, 0, 64x48) exceeds display bounds 32x48"},
      {"display unplugged", Behaviour::Pattern, std::vector<DisplayInfo>{left_}, std::nullopt,
       "display is no longer available: mem:main"},
      {"stop failed after a frame", Behaviour::Pattern, std::nullopt, ScreenCaptureError::operation_failed("stop", "stuck"),
       "stop failed: stuck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh twin for each row, so that no scripted behaviour carries over to the next.
    MemoryDisplayCapture capture({left_, main_});
    capture.set_frame_behaviour(main_.id, c.behaviour);
    if (c.displays_now) capture.set_displays(*c.displays_now);
    capture.set_stop_error(c.stop_error);
    auto frozen = capture_frozen_display(capture, main_, std::vector<std::uint32_t>{7}, "c9", 1);
    // Looks at the first character: an empty text marks the rows that must succeed.
    if (*c.error) {
      ASSERT_FALSE(frozen.ok());
      EXPECT_EQ(frozen.error(), c.error);
      continue;
    }
    ASSERT_TRUE(frozen.ok()) << frozen.error();
    EXPECT_EQ(frozen->display, main_);
    // The label is built from the last two arguments, "c9" and 1.
    EXPECT_EQ(frozen->label, "frozen-capture-c9-1");
    ASSERT_TRUE(frozen->frame);
    EXPECT_EQ(*frozen->frame, MemoryDisplayCapture::pattern_frame(main_, 0, 0, 64, 48));
    EXPECT_EQ(capture.excluded_windows_seen().back(), std::vector<std::uint32_t>{7});
  }
}

TEST_F(DisplayCaptureTwinTest, ListChangedDuringAGrabShowsInTheNextListing) {
  // The left display is missing from the new list, yet the first grab of it succeeds because the
  // change lands only after that grab has checked the list. The second grab is checked against the
  // new list and is refused.
  capture_.change_displays_on_next_grab({main_});
  auto frozen = capture_frozen_display(capture_, left_, std::nullopt, "c1", 0);
  ASSERT_TRUE(frozen.ok()) << frozen.error();  // the grab itself saw the old list
  auto listed = capture_.list_active_displays();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<DisplayInfo>{main_});
  EXPECT_EQ(capture_frozen_display(capture_, left_, std::nullopt, "c1", 0).error(),
            "display is no longer available: mem:left");
}

TEST_F(DisplayCaptureTwinTest, NoFrameWithinThreeSecondsOfTheProgramClock) {
  auto time = std::make_shared<TestClock>();
  // Installed before the grab starts, so that its deadline is computed on this clock. The test
  // keeps a share of the clock in order to move it.
  set_clock(time);
  capture_.set_frame_behaviour(main_.id, Behaviour::None);
  const MonoInstant start = time->monotonic();
  // The grab blocks until the clock moves, and only this thread moves it, so it has to run on
  // another one. Each pass of the loop gives it a millisecond of real time and then adds 250 ms of
  // program time, so three seconds take at least twelve passes.
  auto grab = std::async(std::launch::async, [&] { return capture_frozen_display(capture_, main_, std::nullopt, "c2", 0); });
  // Only the program's clock ends the wait; move it until the grab gives up.
  while (grab.wait_for(1ms) != std::future_status::ready) time->advance(250ms);
  auto frozen = grab.get();
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error(), "capture initialization timed out");
  // Only a lower bound: the loop may advance the clock further before the grab's thread gets to
  // run and notice its deadline.
  EXPECT_GE(time->monotonic() - start, 3s);
}

}  // namespace
}  // namespace tova
