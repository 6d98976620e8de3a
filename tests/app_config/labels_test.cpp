/*
 * Fixes the spelling of the window labels and the functions that build and classify them.
 * Frozen-capture labels are composed from a capture id and an index, while the scroll-capture ones
 * are constants. Two classifiers are told apart here: is_capture_window_label goes by prefix, and
 * scroll_capture_window_role wants an exact label. The labels the program makes are also passed
 * through is_valid_window_label, so the naming and the accepted character set must change
 * together.
 */
#include "app_config/labels.h"

#include <gtest/gtest.h>

namespace tova {
namespace {

TEST(WindowLabels, Constants) {
  EXPECT_EQ(kMainWindowLabel, "main");
  EXPECT_EQ(kScreenshotRecordingWindowLabel, "screenshot-recording");
  EXPECT_EQ(kFrozenCaptureLabelPrefix, "frozen-capture-");
  const std::string_view six[] = {"scroll-capture-selector",     "scroll-capture-hud",
                                  "scroll-capture-frame-top",    "scroll-capture-frame-right",
                                  "scroll-capture-frame-bottom", "scroll-capture-frame-left"};
  // Asserted before the loop, which indexes both arrays up to 6.
  ASSERT_EQ(std::size(kScrollCaptureLabels), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(kScrollCaptureLabels[i], six[i]);
  // Frames in the order they open: top, right, bottom, left.
  EXPECT_EQ(kScrollCaptureFrameLabels[0], "scroll-capture-frame-top");
  EXPECT_EQ(kScrollCaptureFrameLabels[3], "scroll-capture-frame-left");
  for (auto label : kScrollCaptureLabels) EXPECT_TRUE(is_valid_window_label(label)) << label;
}

TEST(WindowLabels, FrozenCaptureLabels) {
  // The label is the prefix, the id, a hyphen and the index. The id may contain hyphens itself, so
  // the index is what follows the last one.
  EXPECT_EQ(frozen_capture_window_label("cap-1700000000000-42-3", 0), "frozen-capture-cap-1700000000000-42-3-0");
  EXPECT_EQ(frozen_capture_window_label("abc", 7), "frozen-capture-abc-7");
  // The index is written in plain decimal without padding.
  EXPECT_EQ(frozen_capture_window_label("abc", 10), "frozen-capture-abc-10");
  EXPECT_EQ(frozen_capture_label_prefix("abc"), "frozen-capture-abc-");
  // The prefix covers the capture's own labels, not those of an id with a character appended.
  const std::string prefix = frozen_capture_label_prefix("cap-1");
  EXPECT_TRUE(frozen_capture_window_label("cap-1", 3).starts_with(prefix));
  EXPECT_FALSE(frozen_capture_window_label("cap-12", 3).starts_with(prefix));
  EXPECT_TRUE(is_valid_window_label(frozen_capture_window_label("cap-1700000000000-42-3", 7)));
}

TEST(WindowLabels, CaptureWindowLabels) {
  // A label counts as a capture window when it starts with one of the two prefixes, hyphen
  // included. The bare prefix is enough, the prefix without its hyphen is not, and case matters.
  struct Case {
    const char* label;
    bool capture;
  } cases[] = {
      {"frozen-capture-", true},
      {"frozen-capture-x-0", true},
      {"frozen-capture", false},
      {"scroll-capture-hud", true},
      {"scroll-capture-hud-1", true},
      {"scroll-capture-", true},
      {"scroll-capture", false},
      {"main", false},
      {"screenshot-recording", false},
      {"Frozen-capture-x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_capture_window_label(c.label), c.capture) << c.label;
}

TEST(WindowLabels, ScrollCaptureRoles) {
  using R = ScrollCaptureWindowRole;
  EXPECT_EQ(scroll_capture_window_role("scroll-capture-selector"), R::Selector);
  EXPECT_EQ(scroll_capture_window_role("scroll-capture-hud"), R::Hud);
  for (auto frame : kScrollCaptureFrameLabels) EXPECT_EQ(scroll_capture_window_role(frame), R::Frame) << frame;
  // These must match in full. "scroll-capture-hud-1" passes as a capture window label in the test
  // above and still has no role here.
  for (const char* none :
       {"scroll-capture-hud-scroll-1", "scroll-capture-hud-1", "scroll-capture-frame-middle", "scroll-capture-frame-",
        "scroll-capture-selector-scroll-", "Scroll-capture-hud", "main", "frozen-capture-x-0", ""})
    EXPECT_EQ(scroll_capture_window_role(none), std::nullopt) << none;
}

TEST(WindowLabels, ValidLabels) {
  for (const char* ok : {"main", "a", "A-b/c:d_e", "0", "frozen-capture-cap-1-2-3-0"})
    EXPECT_TRUE(is_valid_window_label(ok)) << ok;
  // Outside the accepted set are the empty label, spaces and tabs, the dot, "*", "#" and "?", and
  // letters beyond ASCII, here the two UTF-8 bytes C3 AF.
  for (const char* bad : {"", "main window", "a.b", "a*", "tab\t", "ma\xC3\xAFn", "a#b", "x?"})
    EXPECT_FALSE(is_valid_window_label(bad)) << bad;
}

}  // namespace
}  // namespace tova
