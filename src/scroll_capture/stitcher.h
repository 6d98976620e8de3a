// The scrolling-capture stitcher: measures every frame of the region against the last accepted one
// and keeps the pieces of one tall image — the first frame whole, the rows cut from later frames,
// the rows that lie above the first frame after a move upward, and how many rows of the last frame
// close the image as its footer. The image itself is composed once, at the end.
//
// A forward scroll is staged first and appended when repeated frames confirm it, when its offset
// grows so large that the next frame might no longer overlap it, or when the owner commits it.
// Fixed bands (header, footer, side bars) are tracked per side, so the result holds the header once
// at its top and the latest footer once at its bottom.
//
// Owned and used by one thread (the capture worker); no locks. Frames and gray images are shared by
// reference counting and never changed once shared, so pieces read for the composition stay valid.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "scroll_capture/overlap_search.h"

namespace tova::scroll {

using SharedFrame = std::shared_ptr<const RgbaFrame>;
using SharedGray = std::shared_ptr<const GrayImage>;

inline constexpr std::uint64_t kMaxHistoryGrayBytes = 24'000'000;
inline constexpr std::size_t kMaxHistoryEntries = 6;
inline constexpr float kNothingMeasured = 3.4028235e38F;  // checkDifference when no match was measured

enum class PushKind : std::uint8_t {
  FirstFrame = 0,
  Appended = 1,
  Unchanged = 2,
  CandidateStaged = 3,
  MovedBack = 4,
  MovedBackAgain = 5,
  NoMatch = 6,
  SizeChanged = 7,
  LimitReached = 8,
};

struct PushOutcome {
  ContentMargins margins;           // the stitcher's margins afterwards (all 0 after a move append)
  std::int32_t distance = 0;        // offset found or applied
  std::uint32_t added = 0;          // rows added to the result
  std::uint32_t captured_height = 0;
  float score = 0;                  // [0, 1]
  float lead = 0;                   // [0, 1]
  float check_difference = kNothingMeasured;
  PushKind kind = PushKind::NoMatch;
  bool advanced = false;            // candidate staged only: first candidate or a larger offset
};

enum class ComparisonState : std::uint8_t { NotFound, FoundAtReference, FoundInHistory };

struct FrameComparison {
  std::int64_t offset = 0;                // rows relative to the reference frame; < 0: content above it
  std::uint32_t reference_frame = 0;      // ordinal (from 1) of the accepted frame it was found against
  std::uint8_t overlap_percent = 0;       // 0…100
  ComparisonState state = ComparisonState::NotFound;

  bool ready() const { return state == ComparisonState::FoundAtReference; }
};

struct HistoryEntry {
  SharedGray gray;
  std::int64_t position = 0;  // the stitcher's position while it was the reference
  ContentMargins margins;
  std::uint32_t frame_number = 0;
};

struct StagedCandidate {
  SharedFrame frame;
  SharedGray gray;
  ContentMargins margins;      // verified and lock-adjusted: cut the strip with these
  ContentMargins raw_margins;  // the verified fresh estimate
  std::int32_t offset = 0;     // > 0
  float score = 0;
  float lead = 0;
  float check_difference = 0;
  std::array<std::uint8_t, 4> stability{};
  std::uint8_t repeats = 1;
};

// The last appended strip, which a later frame at the same position may still replace.
struct StitchTail {
  bool refreshable = false;
  std::size_t strip_index = 0;
  std::uint32_t y = 0;  // row of the reference frame where it was cut
  std::uint32_t height = 0;
  std::uint8_t repeats = 0;
};

struct MoveFrame {
  SharedFrame frame;
  std::int32_t offset = 0;
};

// A rectangle of every frame (frame coordinates) that shows no content: the capture's own control
// bar drawn over the region, blanked before the frames reach the stitcher.
struct MaskedArea {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ScrollStitcher {
 public:
  explicit ScrollStitcher(StitchConfig config);

  // Takes the frame over; measures it and decides by the first rule that applies.
  PushOutcome push_frame(RgbaFrame frame);
  // Commits the staged candidate; nothing when none is staged. The candidate is gone either way.
  std::optional<PushOutcome> commit_staged(bool refreshable);
  // Where the frame lies in what was stitched, without accepting it.
  FrameComparison compare_frame(const RgbaFrame& frame) const;
  // Appends a frame whose offset is known from the distance the region moved; no search.
  PushOutcome append_after_move(RgbaFrame frame, std::int32_t offset);

  // The region move step's base for its first move of a series; every push clears it.
  const std::optional<MoveFrame>& move_frame() const { return move_frame_; }
  void set_move_frame(std::optional<MoveFrame> move_frame) { move_frame_ = std::move(move_frame); }

  // After the alignment was lost, until a frame is found again where it overlaps what was kept:
  // while seeking, a frame is added, staged, refreshes the tail or is located only when the rows
  // it shares with the frame it is measured against show the same pixels (overlap_rows_agree),
  // so a frame from far away that a page of similar lines makes look near is never joined on.
  void begin_seeking() { seeking_ = true; }
  bool seeking() const { return seeking_; }

  // The blanked rectangle is kept out of the match as a still band. In the result its band's rows
  // are kept when the rectangle could be filled from a frame taken without the bar (below), else
  // left out. Another area forgets the fill.
  void set_masked_area(std::optional<MaskedArea> area) {
    if (area.has_value() != masked_.has_value() ||
        (area && (area->x != masked_->x || area->y != masked_->y || area->width != masked_->width ||
                  area->height != masked_->height)))
      masked_fill_.reset();
    masked_ = area;
  }
  const std::optional<MaskedArea>& masked_area() const { return masked_; }
  // A frame of the region taken while the bar was hidden. When its band rows outside the bar's
  // rectangle show what the frame the band comes from in the result shows there (the first frame
  // for a band at the top, the reference for one at the bottom), the rectangle's pixels are kept to
  // fill the blank. False (nothing kept) otherwise.
  bool set_masked_fill(const RgbaFrame& uncovered);
  const std::optional<RgbaFrame>& masked_fill() const { return masked_fill_; }
  const StitchConfig& config() const { return config_; }
  std::uint32_t frame_count() const { return frame_count_; }
  std::uint32_t captured_height() const { return captured_height_; }
  std::uint32_t revisit_rows() const { return revisit_rows_; }
  bool revisiting() const { return revisit_rows_ > 0; }
  bool has_first_frame() const { return first_ != nullptr; }

  // The pieces of the result, top to bottom: top strips from the last entry to the first, the first
  // frame's rows [0, height − first cut − trimmed rows), the strips in order, the reference
  // frame's last `footer` rows.
  const SharedFrame& first() const { return first_; }
  const std::optional<std::uint32_t>& first_cut() const { return first_cut_; }
  std::uint32_t trimmed_rows() const { return trimmed_rows_; }
  const std::vector<RgbaFrame>& top_strips() const { return top_strips_; }
  const std::vector<RgbaFrame>& strips() const { return strips_; }
  const SharedFrame& reference() const { return reference_; }
  const std::optional<std::uint32_t>& footer() const { return footer_; }

  // The rest of the state, read by the owner's diagnostics and the tests.
  const SharedGray& reference_gray() const { return reference_gray_; }
  const std::optional<StagedCandidate>& staged() const { return staged_; }
  const StitchTail& tail() const { return tail_; }
  const std::deque<HistoryEntry>& history() const { return history_; }
  std::uint64_t history_gray_bytes() const;
  std::int64_t position() const { return position_; }
  std::int32_t expected_offset() const { return expected_offset_; }
  const ContentMargins& margins() const { return margins_; }
  const ContentMargins& raw_margins() const { return raw_margins_; }
  const std::array<bool, 4>& locks() const { return locks_; }
  const std::array<std::uint8_t, 4>& stability() const { return stability_; }

 private:
  PushOutcome push_shared(const SharedFrame& frame, SharedGray gray);
  ContentMargins with_masked_band(ContentMargins margins, std::uint32_t height) const;
  PushOutcome stage_candidate(StagedCandidate candidate);
  PushOutcome commit_candidate(StagedCandidate candidate, bool refreshable);
  PushOutcome append_shared_after_move(const SharedFrame& frame, std::int32_t offset);
  bool trim_result_tail(std::uint32_t rows, std::uint32_t cut);
  bool refresh_tail(const SharedFrame& frame, const SharedGray& gray);
  void remember_reference(std::int32_t offset);
  void update_margin_locks();
  PushOutcome outcome(PushKind kind, std::int32_t distance, std::uint32_t added, float score, float lead,
                      float check_difference) const;

  StitchConfig config_;
  std::optional<MaskedArea> masked_;
  std::optional<RgbaFrame> masked_fill_;  // the rectangle's pixels, rows of masked_->width
  StitchTail tail_;
  std::deque<HistoryEntry> history_;
  std::vector<RgbaFrame> strips_;
  std::vector<RgbaFrame> top_strips_;
  std::optional<StagedCandidate> staged_;
  std::optional<std::uint32_t> first_cut_;
  std::optional<std::uint32_t> footer_;
  SharedFrame first_;
  SharedFrame reference_;
  SharedGray reference_gray_;
  std::int64_t position_ = 0;
  std::optional<MoveFrame> move_frame_;
  ContentMargins margins_;
  ContentMargins raw_margins_;
  std::array<bool, 4> locks_{};
  std::uint32_t revisit_rows_ = 0;
  std::uint32_t captured_height_ = 0;
  std::uint32_t frame_count_ = 0;
  std::int32_t expected_offset_ = 0;
  std::array<std::uint8_t, 4> stability_{};
  std::uint32_t trimmed_rows_ = 0;
  bool seeking_ = false;
};

// The stitcher the frame loop owns; the configuration is clamped first.
ScrollStitcher create_scroll_stitcher(StitchConfig config);
inline PushOutcome scroll_stitch_push_frame(ScrollStitcher& stitcher, RgbaFrame frame) {
  return stitcher.push_frame(std::move(frame));
}

// Per side: 0 for a vanished margin, one more for a margin within 4 rows of the previous one.
std::array<std::uint8_t, 4> update_stability(const ContentMargins& previous, const std::array<std::uint8_t, 4>& counters,
                                             const ContentMargins& next);

// The tall image, width of the first frame, rows top to bottom. Fails (with the reason) without a
// first or reference frame, when the pieces do not add up to the captured height, when that height
// passes the configured limit, or when a piece does not fit.
// The side and the rows of a frame `height` rows high that the masked area's band takes: the top
// rows down to its bottom edge or the bottom rows from its top edge, whichever is fewer.
struct MaskedBand {
  MarginSide side = MarginSide::Top;
  std::uint32_t rows = 0;
};
std::optional<MaskedBand> masked_band(const std::optional<MaskedArea>& area, std::uint32_t height);

Result<RgbaFrame, std::string> compose_stitched_image(const ScrollStitcher& stitcher);

}  // namespace tova::scroll
