/*
 * Joins overlapping frames of a scrolling view into one tall image. A pushed frame is compared
 * with the last accepted one (the reference), measured for its vertical offset, staged as a
 * candidate, and committed once it is confirmed or has moved far enough. A commit trims the end of
 * the result at a seam and appends a strip, so the height grows by exactly the offset. Frames
 * placed by a known distance bypass the measuring and may also extend the top. Composition runs
 * last and only reads the pieces, whose rows must add up to the captured height.
 */
#include "scroll_capture/stitcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tova::scroll {

namespace {

constexpr std::uint32_t kStitchU32Max = std::numeric_limits<std::uint32_t>::max();

// Stops at 0 instead of wrapping, which the row arithmetic below relies on when margins exceed a
// frame's height.
std::uint32_t stitch_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

std::uint32_t stitch_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > kStitchU32Max ? kStitchU32Max : static_cast<std::uint32_t>(sum);
}

// Stays at 255: wrapping to 0 would turn a long confirmed counter into an unconfirmed one.
std::uint8_t stitch_bump(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

float stitch_unit(float v) { return std::clamp(v, 0.0F, 1.0F); }

// A broken invariant of the stitcher is a defect of this program, never of its input.
[[noreturn]] void stitch_fault(const char* what) {
  std::fprintf(stderr, "scroll stitcher invariant broken: %s\n", what);
  std::abort();
}

// Full-width rows [y, y + rows) of a frame as a piece of its own.
RgbaFrame stitch_crop_rows(const RgbaFrame& frame, std::uint32_t y, std::uint32_t rows) {
  RgbaFrame piece;
  piece.width = frame.width;
  piece.height = rows;
  const std::size_t bytes = frame.row_bytes() * rows;
  piece.pixels.resize(bytes);
  // With zero rows nothing is copied and no row pointer is requested, so y may then equal the
  // frame's height.
  if (bytes > 0) std::memcpy(piece.pixels.data(), frame.row(y), bytes);
  return piece;
}

std::uint32_t stitch_abs(std::int32_t v) {
  // Widened before negation, because the lowest 32-bit value has no positive counterpart in 32
  // bits.
  return v < 0 ? static_cast<std::uint32_t>(-(std::int64_t{v})) : static_cast<std::uint32_t>(v);
}

}  // namespace

// Counts, per side, how many estimates in a row agreed on a margin. With a previous margin of 40
// and a counter of 2, a next margin of 43 gives 3, 46 restarts at 1, and 0 clears the counter. The
// gap is taken from the previous estimate, not from the first, so a slow drift keeps counting.
std::array<std::uint8_t, 4> update_stability(const ContentMargins& previous, const std::array<std::uint8_t, 4>& counters,
                                             const ContentMargins& next) {
  std::array<std::uint8_t, 4> out{};
  for (MarginSide side : kMarginSides) {
    const auto i = static_cast<std::size_t>(side);
    const std::uint32_t p = previous[side], n = next[side];
    const std::uint32_t gap = n > p ? n - p : p - n;
    if (n == 0)
      out[i] = 0;
    else if (p != 0 && counters[i] != 0 && gap <= 4)
      out[i] = stitch_bump(counters[i]);
    else
      out[i] = 1;
  }
  return out;
}

// Widens the rectangle to a full-width band reaching the nearer edge of the frame. For height
// 1000, an area at y 20 with height 50 gives Top with 70 rows; one at y 900 with height 60 gives
// Bottom with 100 rows, including the 40 rows below it. A tie goes to Top.
std::optional<MaskedBand> masked_band(const std::optional<MaskedArea>& area, std::uint32_t height) {
  if (!area || area->width == 0 || area->height == 0 || area->y >= height) return std::nullopt;
  const std::uint32_t bottom_edge = area->y + std::min(area->height, height - area->y);
  const std::uint32_t from_bottom = height - area->y;
  if (bottom_edge <= from_bottom) return MaskedBand{MarginSide::Top, bottom_edge};
  return MaskedBand{MarginSide::Bottom, from_bottom};
}

// Accepts the pixels behind the masked rectangle only from a frame showing the same view as the
// rows the composition will use: the first frame for a top band, the reference for a bottom one.
// The earlier fill is dropped first, so a refusal leaves none.
bool ScrollStitcher::set_masked_fill(const RgbaFrame& uncovered) {
  masked_fill_.reset();
  if (!masked_ || !first_ || !reference_) return false;
  const auto band = masked_band(masked_, uncovered.height);
  const RgbaFrame& seen = band && band->side == MarginSide::Top ? *first_ : *reference_;
  if (!band || uncovered.width != seen.width || uncovered.height != seen.height) return false;
  const MaskedArea& a = *masked_;
  if (a.x >= seen.width) return false;
  const std::uint32_t width = std::min(a.width, seen.width - a.x);
  const std::uint32_t rows = std::min(a.height, seen.height - a.y);
  const std::uint32_t y0 = band->side == MarginSide::Top ? 0 : seen.height - band->rows;
  // The band's rows beside the rectangle must be those of the frame they come from: the same view.
  for (std::uint32_t y = y0; y < y0 + band->rows; ++y) {
    const std::uint8_t* got = uncovered.row(y);
    const std::uint8_t* want = seen.row(y);
    if (y >= a.y && y < a.y + rows) {
      // Only the pixels left and right of the rectangle are compared; those inside it are expected
      // to differ.
      const std::size_t left = std::size_t{a.x} * 4, right = std::size_t{a.x + width} * 4;
      if (std::memcmp(got, want, left) != 0 || std::memcmp(got + right, want + right, seen.row_bytes() - right) != 0)
        return false;
    } else if (std::memcmp(got, want, seen.row_bytes()) != 0) {
      return false;
    }
  }
  RgbaFrame fill;
  fill.width = width;
  fill.height = rows;
  fill.pixels.resize(std::size_t{width} * rows * 4);
  for (std::uint32_t r = 0; r < rows; ++r)
    std::memcpy(fill.pixels.data() + std::size_t{r} * width * 4, uncovered.row(a.y + r) + std::size_t{a.x} * 4,
                std::size_t{width} * 4);
  masked_fill_ = std::move(fill);
  return true;
}

ContentMargins ScrollStitcher::with_masked_band(ContentMargins margins, std::uint32_t height) const {
  // The band can only raise a margin; a larger one already there is kept.
  if (const auto band = masked_band(masked_, height)) margins[band->side] = std::max(margins[band->side], band->rows);
  return margins;
}

ScrollStitcher::ScrollStitcher(StitchConfig config) : config_(clamp_stitch_config(config)) {}

ScrollStitcher create_scroll_stitcher(StitchConfig config) { return ScrollStitcher(config); }

std::uint64_t ScrollStitcher::history_gray_bytes() const {
  std::uint64_t total = 0;
  for (const HistoryEntry& e : history_) total += e.gray->pixels.size();
  return total;
}

// Reads the margins and captured height as they are at the time of the call, so a commit must
// update its state before it builds its answer.
PushOutcome ScrollStitcher::outcome(PushKind kind, std::int32_t distance, std::uint32_t added, float score, float lead,
                                    float check_difference) const {
  PushOutcome out;
  out.margins = margins_;
  out.distance = distance;
  out.added = added;
  out.captured_height = captured_height_;
  out.score = stitch_unit(score);
  out.lead = stitch_unit(lead);
  out.check_difference = check_difference;
  out.kind = kind;
  return out;
}

PushOutcome ScrollStitcher::push_frame(RgbaFrame frame) {
  // One shared, constant copy serves as first frame, candidate and reference without the pixels
  // being duplicated.
  return push_shared(std::make_shared<const RgbaFrame>(std::move(frame)), nullptr);
}

// `gray` is the frame's gray image when the caller has it already (the one re-push of an
// unconfirmed frame), else converted here.
PushOutcome ScrollStitcher::push_shared(const SharedFrame& frame, SharedGray gray) {
  move_frame_.reset();
  if (frame->width == 0 || frame->height == 0) return outcome(PushKind::NoMatch, 0, 0, 0, 0, kNothingMeasured);
  if (!first_) {
    // A first frame above the limit is not kept, so the next frame pushed is again treated as the
    // first.
    if (frame->height > config_.max_output_height) return outcome(PushKind::LimitReached, 0, 0, 0, 0, 0);
    first_ = reference_ = frame;
    reference_gray_ = gray ? gray : std::make_shared<const GrayImage>(to_gray(*frame));
    captured_height_ = frame->height;
    frame_count_ = 1;
    return outcome(PushKind::FirstFrame, 0, frame->height, 1, 1, 0);
  }
  if (!reference_) stitch_fault("first frame initialized");
  if (!reference_gray_) stitch_fault("accepted gray initialized");
  if (frame->width != reference_->width || frame->height != reference_->height)
    return outcome(PushKind::SizeChanged, 0, 0, 0, 0, kNothingMeasured);

  // A still screen costs one memory comparison.
  if (staged_ && same_frame(*frame, *staged_->frame)) {
    // The candidate is moved out and the optional reset by hand, since moving from an optional
    // leaves it engaged with an emptied value.
    StagedCandidate candidate = std::move(*staged_);
    staged_.reset();
    candidate.repeats = stitch_bump(candidate.repeats);
    // Comparing the raw margins with themselves always finds a gap of 0, so the counter of each
    // nonzero margin rises by one.
    candidate.stability = update_stability(candidate.raw_margins, candidate.stability, candidate.raw_margins);
    // With 3 confirmations, a candidate staged with 1 repeat commits on the second identical frame
    // after it. The tail of such a commit is not refreshable.
    if (candidate.repeats >= config_.confirmations) return commit_candidate(std::move(candidate), false);
    PushOutcome out = outcome(PushKind::CandidateStaged, candidate.offset, 0, candidate.score, candidate.lead,
                              candidate.check_difference);
    staged_ = std::move(candidate);
    return out;
  }
  if (same_frame(*frame, *reference_)) {
    // The view is back at the reference, so the unconfirmed candidate is abandoned.
    staged_.reset();
    seeking_ = false;  // the kept view itself
    // A tail committed early may be replaced only until its view has been seen often enough; then
    // it is frozen.
    if (tail_.refreshable) {
      tail_.repeats = stitch_bump(tail_.repeats);
      if (tail_.repeats >= config_.confirmations) tail_.refreshable = false;
    }
    return outcome(PushKind::Unchanged, 0, 0, 1, 1, 0);
  }

  if (!gray) gray = std::make_shared<const GrayImage>(to_gray(*frame));
  const GrayImage& ref = *reference_gray_;
  ContentMargins fresh = estimate_content_margins(ref, *gray, config_);
  // Gives the margins to search with: a locked side keeps its committed value, another blends that
  // value with the estimate.
  const auto stored_from = [&](const ContentMargins& estimate) {
    ContentMargins stored;
    for (MarginSide side : kMarginSides)
      stored[side] =
          locks_[static_cast<std::size_t>(side)] ? margins_[side] : blend_margin(margins_[side], estimate[side]);
    // The blanked bar is the same in every frame: matched, it would pull toward offset 0.
    return with_masked_band(stored, frame->height);
  };

  // First pass, then a smaller band with stricter bounds.
  ContentMargins margins_used;
  std::uint32_t band_used = config_.band_height;
  std::optional<OffsetMatch> m;
  bool confident = false;
  // Writes its result into the four variables captured from outside, and a later call overwrites
  // an earlier one. When both passes fail, m holds the second pass's match while margins_used and
  // band_used still describe the first; that weak match is still used below for the tail test and
  // for reporting.
  const auto measure = [&](const ContentMargins& stored) {
    margins_used = normalise_margins(stored, frame->width, frame->height, config_.band_height);
    band_used = config_.band_height;
    m = search_vertical_offset(ref, *gray, margins_used, expected_offset_, config_);
    confident = m && m->correlation >= config_.min_correlation &&
                m->mean_difference <= config_.max_mean_difference &&
                m->check_difference <= config_.max_check_difference && m->lead >= config_.min_lead;
    if (confident) return;
    StitchConfig second = config_;
    second.band_height = second_pass_band(config_.band_height);
    const ContentMargins m2 = normalise_margins(stored, frame->width, frame->height, second.band_height);
    m = search_vertical_offset(ref, *gray, m2, expected_offset_, second);
    // The smaller band compares fewer rows, so it has to convince more: a minimum correlation of
    // 0.90 becomes 0.93, a mean difference limit of 8 becomes 6, and a minimum lead of 0.04
    // becomes 0.06. The caps keep the raised bounds reachable.
    if (m && m->correlation >= std::min(config_.min_correlation + 0.03F, 0.98F) &&
        m->mean_difference <= 0.75F * config_.max_mean_difference &&
        m->check_difference <= 0.75F * config_.max_check_difference &&
        m->lead >= std::min(1.5F * config_.min_lead, 0.08F)) {
      confident = true;
      margins_used = m2;
      band_used = second.band_height;
    }
  };
  // Still bands taller than the ordinary estimate reaches (a generous region drawn around the
  // window that scrolls): the moving part alone is measured first; the ordinary estimate when that
  // finds no confident match, as for a page whose lower part alone changed.
  bool measured = false;
  // Still columns beside a narrow moving part (a maximised browser showing a narrow page): the
  // match is measured over the moving part alone first, so that its confidence is that part's.
  const ContentMargins sides = estimate_still_sides(ref, *gray, config_);
  if (sides.left > fresh.left || sides.right > fresh.right) {
    ContentMargins stored = stored_from(sides);
    // Unlocked sides are raised to at least the new estimate, whatever the blend gave, so that the
    // still columns stay out of the measurement.
    for (MarginSide side : {MarginSide::Left, MarginSide::Right})
      if (!locks_[static_cast<std::size_t>(side)]) stored[side] = std::max(stored[side], sides[side]);
    measure(stored);
    if (confident) {
      fresh = sides;
      measured = true;
    }
  }
  const ContentMargins tall = measured ? fresh : estimate_tall_still_bands(ref, *gray, config_);
  if (!measured && (tall.top > fresh.top || tall.bottom > fresh.bottom)) {
    ContentMargins stored = stored_from(tall);
    for (MarginSide side : {MarginSide::Top, MarginSide::Bottom})
      if (!locks_[static_cast<std::size_t>(side)]) stored[side] = std::max(stored[side], tall[side]);
    measure(stored);
    if (confident) {
      fresh = tall;
      measured = true;
    }
  }
  // Replaces whatever a failed attempt with the wider margins left behind.
  if (!measured) measure(stored_from(fresh));

  enum class Route { SamePosition, Unconfirmed, Routing };
  Route route = Route::Routing;
  // A frame at the tail's position whose last rows alone changed (content still loading).
  if (tail_.refreshable && m && m->offset == 0 && m->lead >= config_.min_lead &&
      m->mean_difference <= config_.max_mean_difference && m->check_difference <= config_.max_check_difference &&
      ref.same_size(*gray) && std::uint64_t{tail_.y} + tail_.height <= frame->height) {
    // The tail may differ up to the ordinary matching limit, while the rows above it have to be
    // nearly static, or the match confident, for the frame to count as the same position. A
    // moderate change in the tail with neither of these leaves the frame unconfirmed.
    const MeanGrayDifference d1 = mean_gray_difference(ref, *gray, tail_.y, tail_.y + tail_.height);
    const MeanGrayDifference d2 = mean_gray_difference(ref, *gray, 0, tail_.y);
    if (d1.ok && d2.ok && d1.mean <= config_.max_mean_difference)
      route = d2.mean <= config_.static_mean_delta || confident ? Route::SamePosition : Route::Unconfirmed;
  }
  if (route == Route::Routing) {
    if (!confident)
      route = Route::Unconfirmed;
    else if (m->offset == 0)
      route = Route::SamePosition;
    else if (m->offset < 0)
      return outcome(frame_count_ < 2 ? PushKind::MovedBack : PushKind::MovedBackAgain, m->offset, 0, m->score, m->lead,
                     m->check_difference);
  }

  if (route == Route::SamePosition) {
    // Seeking: the frame shows what was kept (the rows above a refreshed tail, else all of them).
    if (seeking_) {
      // While seeking, a confident match is not enough, since similar content elsewhere could also
      // match; the shared rows have to agree. Rows of a refreshable tail are left out because they
      // may have changed legitimately.
      if (!overlap_rows_agree(ref, *gray, margins_used, 0, tail_.refreshable ? tail_.y : frame->height))
        return outcome(PushKind::NoMatch, 0, 0, m->score, m->lead, m->check_difference);
      seeking_ = false;
    }
    staged_.reset();
    // A frozen tail leaves the reference untouched. Otherwise the tail is replaced from this
    // frame, and NoMatch is reported if that cannot be done.
    const bool refreshed_or_frozen = !tail_.refreshable || refresh_tail(frame, gray);
    return outcome(refreshed_or_frozen ? PushKind::Unchanged : PushKind::NoMatch, 0, 0, m->score, m->lead,
                   m->check_difference);
  }
  if (route == Route::Unconfirmed) {
    // The frame may continue from the staged candidate rather than from the reference.
    if (staged_) {
      // A fast scroll can take the view past the reference while it still overlaps the candidate.
      // A forward match against the candidate then serves as its confirmation: it is committed
      // with a refreshable tail, and the frame is pushed again against the new reference.
      const auto continued =
          match_frames(*staged_->gray, *gray, with_masked_band(staged_->margins, frame->height), config_);
      if (continued && continued->offset > 0) {
        StagedCandidate candidate = std::move(*staged_);
        staged_.reset();
        PushOutcome committed = commit_candidate(std::move(candidate), true);
        if (committed.kind == PushKind::LimitReached) return committed;
        // The candidate is gone by now, so the second push cannot enter this branch again. It also
        // runs when the commit was refused for a reason other than the height limit.
        return push_shared(frame, gray);
      }
    }
    if (!m) return outcome(PushKind::NoMatch, 0, 0, 0, 0, kNothingMeasured);
    return outcome(PushKind::NoMatch, m->offset, 0, m->score, m->lead, m->check_difference);
  }

  // Forward: stage it.
  if (seeking_) {
    if (!overlap_rows_agree(ref, *gray, margins_used, m->offset))
      return outcome(PushKind::NoMatch, m->offset, 0, m->score, m->lead, m->check_difference);
    seeking_ = false;
  }
  // The bar's band stays a band: no strip holds its rows.
  ContentMargins verified = with_masked_band(verify_still_bands(ref, *gray, margins_used, m->offset), frame->height);
  // Locked sides override the check, so one frame cannot alter a margin already confirmed.
  for (MarginSide side : kMarginSides)
    if (locks_[static_cast<std::size_t>(side)]) verified[side] = margins_[side];
  // Built from this frame's own estimate, without blending or locks, because the stability
  // counters must judge what the frames show rather than what was stored earlier.
  const ContentMargins raw = with_masked_band(
      verify_still_bands(ref, *gray, normalise_margins(fresh, frame->width, frame->height, band_used), m->offset),
      frame->height);
  StagedCandidate candidate;
  candidate.frame = frame;
  candidate.gray = gray;
  candidate.margins = verified;
  candidate.raw_margins = raw;
  candidate.offset = m->offset;
  candidate.score = m->score;
  candidate.lead = m->lead;
  candidate.check_difference = m->check_difference;
  // Counts on from the last commit; staging replaces this with a count from the previous candidate
  // when there is one.
  candidate.stability = update_stability(raw_margins_, stability_, raw);
  candidate.repeats = 1;
  return stage_candidate(std::move(candidate));
}

// Decides between waiting and committing. With one confirmation, the offset alone decides. With
// more, the same offset must repeat, or the view must have moved so far that waiting could lose
// the overlap. A new candidate always takes the place of the staged one, even when its offset is
// smaller, which the advanced flag then reports as false.
PushOutcome ScrollStitcher::stage_candidate(StagedCandidate candidate) {
  const auto staged_outcome = [this](const StagedCandidate& c, bool advanced) {
    PushOutcome out = outcome(PushKind::CandidateStaged, c.offset, 0, c.score, c.lead, c.check_difference);
    out.advanced = advanced;
    return out;
  };
  if (config_.confirmations == 1) {
    if (stitch_abs(candidate.offset) >= config_.commit_offset) return commit_candidate(std::move(candidate), false);
    bool advanced = true;
    if (staged_) {
      candidate.stability = update_stability(staged_->raw_margins, staged_->stability, candidate.raw_margins);
      advanced = candidate.offset > staged_->offset;
    }
    staged_ = std::move(candidate);
    return staged_outcome(*staged_, advanced);
  }

  std::optional<StagedCandidate> previous = std::move(staged_);
  staged_.reset();
  if (previous) {
    candidate.stability = update_stability(previous->raw_margins, previous->stability, candidate.raw_margins);
    // A different offset restarts the repeats at 1, while the margin counters carry on, because
    // margins can be stable during scrolling.
    if (previous->offset == candidate.offset) {
      candidate.repeats = stitch_bump(previous->repeats);
      if (candidate.repeats >= config_.confirmations) return commit_candidate(std::move(candidate), false);
    }
  }
  // Past this offset the next frame could no longer overlap the candidate by a full band.
  std::uint32_t reach = 1;
  // For a height of 1000, margins of 80 and 60 and a second-pass band of 60, the reach is 1000 -
  // 80 - 60 - 60 - 8 = 792.
  if (reference_) {
    reach = stitch_sub(reference_->height, candidate.margins.top);
    reach = stitch_sub(reach, candidate.margins.bottom);
    reach = stitch_sub(reach, second_pass_band(config_.band_height));
    reach = stitch_sub(reach, 8);
  }
  // The commit offset is a lower bound: a frame with little content would otherwise commit at
  // almost any movement.
  const std::uint32_t limit = std::max(config_.commit_offset, reach);
  // Committed without full confirmation, so the tail stays refreshable in case its content was
  // still loading.
  if (stitch_abs(candidate.offset) >= limit) return commit_candidate(std::move(candidate), true);
  const bool advanced = !previous || previous->offset < candidate.offset;
  staged_ = std::move(candidate);
  return staged_outcome(*staged_, advanced);
}

// Commits the waiting candidate without further confirmation. It is removed from staging even when
// the commit is then refused, so a second call returns nothing.
std::optional<PushOutcome> ScrollStitcher::commit_staged(bool refreshable) {
  if (!staged_) return std::nullopt;
  StagedCandidate candidate = std::move(*staged_);
  staged_.reset();
  return commit_candidate(std::move(candidate), refreshable);
}

// Makes every check before it changes the result. Take a height of 1000, margins of 80 and 60, an
// offset of 300 and a seam at row 700: content ends at 940, 240 rows are trimmed, and rows 400 to
// 939 of the new frame are appended. That is 540 - 240 = 300 rows of growth.
PushOutcome ScrollStitcher::commit_candidate(StagedCandidate candidate, bool refreshable) {
  staged_.reset();
  // After a move up, part of the view below the reference is already in the result, so the frame
  // is placed by distance and only the rows still absent are added.
  if (revisit_rows_ > 0) return append_shared_after_move(candidate.frame, candidate.offset);
  const std::int32_t offset = candidate.offset;
  const auto refused = [&](PushKind kind) {
    return outcome(kind, offset, 0, candidate.score, candidate.lead, candidate.check_difference);
  };
  const RgbaFrame& frame = *candidate.frame;
  if (!reference_) return refused(PushKind::NoMatch);
  if (frame.width != reference_->width || frame.height != reference_->height) return refused(PushKind::SizeChanged);
  if (offset <= 0) return refused(PushKind::NoMatch);  // a staged candidate always moved forward
  const auto d = static_cast<std::uint32_t>(offset);
  if (std::uint64_t{captured_height_} + d > config_.max_output_height) return refused(PushKind::LimitReached);

  // The footer closes the result once; a footer that grew (confirmed by the counters) cuts more.
  const std::uint32_t h = frame.height;
  const std::uint32_t b = std::min(h, candidate.margins.bottom);
  // The first frame's cut is fixed by the first commit, while the closing footer may still grow.
  // They are separate values because rows of the first frame, once joined to a strip, must not
  // shift when the footer changes.
  const std::uint32_t cut = first_cut_.value_or(b);
  const std::uint32_t fixed = footer_.value_or(b);
  std::uint32_t f = candidate.raw_margins.bottom > fixed &&
                            candidate.stability[static_cast<std::size_t>(MarginSide::Bottom)] >= config_.confirmations
                        ? candidate.raw_margins.bottom
                        : fixed;
  f = std::min(f, h);
  // A footer confirmed to have grown from 60 to 90 gives grow 30. Those rows are trimmed as
  // content and come back as part of the closing footer, so the total still rises by the offset.
  const std::uint32_t grow = stitch_sub(f, fixed);
  const std::uint32_t g = h - f;  // the candidate's content bottom edge
  const std::uint32_t top = candidate.margins.top;
  // Beyond this distance the two frames share no content row between the margins, and there is
  // nothing to join on.
  if (d > stitch_sub(g, top)) return refused(PushKind::NoMatch);

  const std::uint32_t seam =
      reference_gray_ ? choose_seam_row(*reference_gray_, *candidate.gray,
                                        ContentMargins{top, f, candidate.margins.left, candidate.margins.right}, offset,
                                        config_.seam_search_rows)
                      : g;
  // When the candidate's bottom margin is larger than the closing footer, the cut moves up by the
  // difference, so that reference rows inside that margin are trimmed away. With 90 against 60 and
  // content ending at 940, the cut is at row 910 or higher.
  const std::uint32_t k = stitch_sub(candidate.margins.bottom, f);
  if (k > stitch_sub(g, stitch_add(stitch_add(top, d), 1))) return refused(PushKind::NoMatch);
  const std::uint32_t cut_row = std::min(stitch_sub(g, k), seam);
  // Row cut_row of the reference and row cut_row - d of the new frame show the same content, so
  // the strip starts exactly where the trimmed result ends.
  const std::uint32_t start = stitch_sub(cut_row, d);
  const std::uint32_t rows = stitch_sub(g, start);
  const std::uint64_t remove = std::uint64_t{stitch_sub(g, cut_row)} + grow;
  if (remove > kStitchU32Max || rows < d) return refused(PushKind::NoMatch);
  // This last check changes nothing when it fails. The local cut is passed because first_cut_ is
  // still unset during the first commit.
  if (!trim_result_tail(static_cast<std::uint32_t>(remove), cut)) return refused(PushKind::NoMatch);

  strips_.push_back(stitch_crop_rows(frame, start, rows));
  // Must run before the assignments below, since it stores the old reference with its margins and
  // frame number.
  remember_reference(offset);
  reference_ = candidate.frame;
  reference_gray_ = candidate.gray;
  captured_height_ = stitch_add(captured_height_, d);
  frame_count_ = stitch_add(frame_count_, 1);
  expected_offset_ = offset;
  margins_ = candidate.margins;
  raw_margins_ = candidate.raw_margins;
  stability_ = candidate.stability;
  // Needs the new margins, raw margins and counters, so it follows all three.
  update_margin_locks();
  first_cut_ = cut;
  footer_ = f;
  tail_ = StitchTail{refreshable, strips_.size() - 1, start, rows, 1};
  return outcome(PushKind::Appended, offset, d, candidate.score, candidate.lead, candidate.check_difference);
}

// Removes n rows from the end of the result, footer excluded. With strips of 200 and 50 rows and n
// = 120, the 50 go entirely and 70 come off the other, leaving 130. The available rows are counted
// first, so a refusal leaves every strip as it was.
bool ScrollStitcher::trim_result_tail(std::uint32_t n, std::uint32_t cut) {
  std::uint64_t available = stitch_sub(stitch_sub(first_->height, cut), trimmed_rows_);
  for (const RgbaFrame& strip : strips_) available += strip.height;
  if (available < n) return false;
  std::uint32_t rest = n;
  while (rest > 0 && !strips_.empty()) {
    RgbaFrame& last = strips_.back();
    if (last.height > rest) {
      last.height -= rest;
      last.pixels.resize(last.row_bytes() * last.height);
      return true;
    }
    rest -= last.height;
    strips_.pop_back();
  }
  // What the strips could not supply is only counted: the first frame stays whole because the
  // composition and the masked fill still read it.
  trimmed_rows_ = stitch_add(trimmed_rows_, rest);
  return true;
}

// Overwrites the last strip in place with the same number of rows, so the captured height and the
// position do not change. The tail record must still describe that strip; a different index or
// height means the result has been altered since.
bool ScrollStitcher::refresh_tail(const SharedFrame& frame, const SharedGray& gray) {
  if (!tail_.refreshable || strips_.empty() || tail_.strip_index != strips_.size() - 1) return false;
  RgbaFrame& strip = strips_.back();
  if (strip.width != frame->width || strip.height != tail_.height ||
      std::uint64_t{tail_.y} + tail_.height > frame->height)
    return false;
  strip = stitch_crop_rows(*frame, tail_.y, tail_.height);
  // The reference follows the refreshed strip, so later seams are chosen against the pixels now in
  // the result.
  reference_ = frame;
  reference_gray_ = gray;
  tail_.repeats = 1;
  return true;
}

PushOutcome ScrollStitcher::append_after_move(RgbaFrame frame, std::int32_t offset) {
  return append_shared_after_move(std::make_shared<const RgbaFrame>(std::move(frame)), offset);
}

PushOutcome ScrollStitcher::append_shared_after_move(const SharedFrame& frame, std::int32_t a) {
  // Rows can only be placed against an accepted frame of the same size: anything else would leave
  // pieces the composition cannot join.
  if (!first_ || !reference_) return outcome(PushKind::NoMatch, a, 0, 0, 0, kNothingMeasured);
  if (frame->width != reference_->width || frame->height != reference_->height)
    return outcome(PushKind::SizeChanged, a, 0, 0, 0, kNothingMeasured);
  // revisit_rows_ says how far the reference's view lies above the lowest one reached. With 300
  // such rows, a move of 500 brings 200 new rows below, and a move of 200 brings none and leaves
  // 100.
  const std::uint32_t up = revisit_rows_;
  std::uint32_t above = 0, below = 0;
  if (a >= 0) {
    above = stitch_sub(up, static_cast<std::uint32_t>(a));
    below = stitch_sub(static_cast<std::uint32_t>(a), up);
  } else {
    above = stitch_add(up, stitch_abs(a));
  }
  // Rows above the current top: with a height of 1000, a captured height of 1200 and a view 400
  // rows up, 1000 + 400 - 1200 = 200 new rows go on top.
  const std::uint32_t beyond_top = stitch_sub(stitch_add(frame->height, above), captured_height_);
  // A move farther than the frame's height would leave a gap of rows that no piece holds.
  if (below > frame->height || beyond_top > frame->height)
    return outcome(PushKind::NoMatch, a, 0, 0, 0, kNothingMeasured);
  const std::uint64_t growth = std::uint64_t{below} + beyond_top;
  if (std::uint64_t{captured_height_} + growth > config_.max_output_height)
    return outcome(PushKind::LimitReached, a, 0, 1, 1, 0);

  // The footer becomes ordinary content: the rows below it come from the new frame.
  if (footer_ && *footer_ != 0) {
    const std::uint32_t rows = std::min(*footer_, reference_->height);
    strips_.push_back(stitch_crop_rows(*reference_, reference_->height - rows, rows));
  }
  footer_ = 0;
  // Left unset, the cut would be taken from a later commit's bottom margin and remove rows from
  // the middle of the result.
  if (!first_cut_) first_cut_ = 0;
  if (beyond_top > 0) top_strips_.push_back(stitch_crop_rows(*frame, 0, std::min(frame->height, beyond_top)));
  if (below > 0) {
    const std::uint32_t rows = std::min(frame->height, below);
    strips_.push_back(stitch_crop_rows(*frame, frame->height - rows, rows));
  }
  remember_reference(a);
  reference_gray_ = std::make_shared<const GrayImage>(to_gray(*frame));
  reference_ = frame;
  captured_height_ = static_cast<std::uint32_t>(captured_height_ + growth);
  frame_count_ = stitch_add(frame_count_, 1);
  revisit_rows_ = above;
  // The region's travel placed the frame: the capture knows where it is again.
  seeking_ = false;
  move_frame_.reset();
  staged_.reset();
  tail_.refreshable = false;
  // Margins, locks and counters start anew after a placed move, so the next frames have to confirm
  // them again. The outcome returned below therefore reports zero margins.
  margins_ = raw_margins_ = ContentMargins{};
  locks_ = {};
  stability_ = {};
  expected_offset_ = 0;
  return outcome(PushKind::Appended, a, static_cast<std::uint32_t>(growth), 1, 1, 0);
}

void ScrollStitcher::remember_reference(std::int32_t offset) {
  // An image larger than the whole budget is not stored, yet the position below still advances, so
  // the remaining entries keep their correct distances.
  if (reference_gray_ && reference_gray_->pixels.size() <= kMaxHistoryGrayBytes) {
    history_.push_back(HistoryEntry{reference_gray_, position_, margins_, frame_count_});
    std::uint64_t bytes = history_gray_bytes();
    // The oldest entries go first, until both the count and the byte budget hold.
    while (!history_.empty() && (history_.size() > kMaxHistoryEntries || bytes > kMaxHistoryGrayBytes)) {
      bytes -= history_.front().gray->pixels.size();
      history_.pop_front();
    }
  }
  position_ += offset;
}

void ScrollStitcher::update_margin_locks() {
  for (MarginSide side : kMarginSides) {
    const auto i = static_cast<std::size_t>(side);
    // A lock needs a margin that is nonzero both as committed and as estimated. Nothing here
    // releases one; only a placed move clears them.
    if (margins_[side] != 0 && raw_margins_[side] != 0 && stability_[i] >= config_.confirmations) locks_[i] = true;
  }
}

// Finds where a frame lies relative to the reference without changing any state: first by
// identical pixels, then by matching the reference, and last through older frames.
FrameComparison ScrollStitcher::compare_frame(const RgbaFrame& frame) const {
  FrameComparison none;
  if (!reference_gray_ || !reference_ || reference_gray_->width != frame.width ||
      reference_gray_->height != frame.height)
    return none;
  if (same_frame(frame, *reference_)) return {0, frame_count_, 100, ComparisonState::FoundAtReference};
  const GrayImage gray = to_gray(frame);
  const auto percent = [](std::uint32_t height, const ContentMargins& m, std::int64_t offset) {
    // Share of content rows in common: height 1000 with margins 80 and 60 leaves 860, so an offset
    // of 215 in either direction gives 645 * 100 / 860 = 75 percent. The minimum of 1 prevents a
    // division by zero.
    const std::uint64_t hc = std::max<std::uint32_t>(1, stitch_sub(stitch_sub(height, m.top), m.bottom));
    const std::uint64_t distance = static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
    const std::uint64_t share = hc > distance ? (hc - distance) * 100 / hc : 0;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, share));
  };
  // Seeking, a place counts only where the shared rows show the same pixels.
  const auto shows = [&](const GrayImage& kept, const FrameMatch& fm) {
    return !seeking_ || overlap_rows_agree(kept, gray, fm.margins, fm.offset);
  };
  if (const auto fm = match_frames(*reference_gray_, gray, with_masked_band(margins_, frame.height), config_);
      fm && shows(*reference_gray_, *fm))
    return {fm->offset, frame_count_, percent(reference_->height, fm->margins, fm->offset),
            ComparisonState::FoundAtReference};

  // Older content: every entry that recognises the frame must place it within 3 rows.
  std::optional<FrameComparison> found;
  // Runs from newest to oldest and keeps the newest match. The loop goes on after a hit because
  // repeated content can match in several places, and such an ambiguous frame is reported as not
  // found.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    const auto fm = match_frames(*it->gray, gray, it->margins, config_);
    if (!fm || !shows(*it->gray, *fm)) continue;
    // Converts the entry's own offset to one from the reference: an entry at 900 that matches at
    // 50, with the reference at 1200, gives -250.
    const std::int64_t offset = it->position + fm->offset - position_;
    if (!found) {
      found = FrameComparison{offset, it->frame_number, percent(it->gray->height, fm->margins, fm->offset),
                              ComparisonState::FoundInHistory};
    } else if (std::llabs(offset - found->offset) > 3) {
      return none;
    }
  }
  return found.value_or(none);
}

// Stacks the top strips, the remaining body of the first frame, the strips and the footer from the
// reference. In the worked commit above this is 1000 - 60 - 240 = 700 rows, then 540, then 60:
// 1300 in total, which is the captured height.
Result<RgbaFrame, std::string> compose_stitched_image(const ScrollStitcher& s) {
  if (!s.first() || !s.reference()) return err(std::string("no first or reference frame"));
  const RgbaFrame& first = *s.first();
  const RgbaFrame& reference = *s.reference();
  const std::uint32_t w = first.width, h = first.height;
  const std::uint32_t cut = s.first_cut() ? std::min(h, *s.first_cut()) : 0;
  // Before any commit or move there is neither cut nor footer, so the first frame alone makes up
  // the image.
  const std::uint32_t close = s.footer() ? std::min(h, *s.footer()) : cut;
  const std::uint32_t body = stitch_sub(h - cut, s.trimmed_rows());
  std::uint64_t total = std::uint64_t{body} + close;
  for (const RgbaFrame& p : s.top_strips()) total += p.height;
  for (const RgbaFrame& p : s.strips()) total += p.height;
  if (total > kStitchU32Max) return err(std::string("composed height overflows"));
  if (total != s.captured_height()) return err(std::string("pieces do not add up to the captured height"));
  if (total > s.config().max_output_height) return err(std::string("composed height passes the limit"));
  const std::uint64_t bytes = std::uint64_t{w} * 4 * total;
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) return err(std::string("composed image too large"));

  RgbaFrame image;
  image.width = w;
  image.height = static_cast<std::uint32_t>(total);
  image.pixels.assign(static_cast<std::size_t>(bytes), 0);
  std::uint32_t at = 0;
  // Refuses a piece that would read or write outside its bounds and leaves the image untouched in
  // that case. A piece narrower than the image leaves zero pixels at its right.
  const auto place = [&](const RgbaFrame& piece, std::uint32_t y0, std::uint32_t rows) {
    if (std::uint64_t{at} + rows > image.height || std::uint64_t{y0} + rows > piece.height) return false;
    const std::size_t row_bytes = std::size_t{std::min(w, piece.width)} * 4;
    for (std::uint32_t r = 0; r < rows; ++r)
      std::memcpy(image.pixels.data() + (std::size_t{at} + r) * image.row_bytes(), piece.row(y0 + r), row_bytes);
    at += rows;
    return true;
  };
  bool fits = true;
  // Each later move up adds its strip above the earlier ones, so the last one stored is placed
  // first.
  for (auto it = s.top_strips().rbegin(); fits && it != s.top_strips().rend(); ++it) fits = place(*it, 0, it->height);
  if (fits && body > 0) fits = place(first, 0, body);
  for (const RgbaFrame& p : s.strips()) fits = fits && place(p, 0, p.height);
  if (fits && close > 0) {
    const std::uint32_t y0 = std::min(reference.height, h - close);
    fits = place(reference, y0, std::min(reference.height - y0, close));
  }
  if (!fits) return err(std::string("a piece does not fit the image"));

  // The bar's band at the result's top (the first frame's, or the topmost frame's after a move up)
  // or bottom (the latest footer): its rectangle is filled from the frame taken without the bar
  // when that frame showed the same view as the rows the band comes from; otherwise no frame saw
  // what lay behind it and the band is left out.
  const auto band = masked_band(s.masked_area(), h);
  // The fill was compared with the first frame only. Once a strip lies on top, or trimming has
  // reached into the band, the top rows come from elsewhere and the fill would not belong to them.
  const bool top_from_first = s.top_strips().empty() && body >= (band ? band->rows : 0);
  const bool bottom_from_reference = close >= (band ? band->rows : 0);
  if (band && s.masked_fill() &&
      (band->side == MarginSide::Top ? top_from_first : bottom_from_reference) && band->rows <= image.height) {
    const RgbaFrame& fill = *s.masked_fill();
    const MaskedArea& a = *s.masked_area();
    // A bottom rectangle keeps its distance from the lower edge: with a frame height of 1000, y
    // 900 and an image height of 1300, it starts at 1200.
    const std::uint32_t y0 = band->side == MarginSide::Top ? a.y : image.height - (h - a.y);
    if (std::uint64_t{a.x} + fill.width <= image.width && std::uint64_t{y0} + fill.height <= image.height) {
      for (std::uint32_t r = 0; r < fill.height; ++r)
        std::memcpy(image.pixels.data() + (std::size_t{y0} + r) * image.row_bytes() + std::size_t{a.x} * 4,
                    fill.row(r), fill.row_bytes());
      return image;
    }
  }
  // Leaving out the band makes the image shorter than the captured height. An image no taller than
  // the band is returned with its rows, since cutting them would leave nothing.
  if (band && band->rows < image.height) {
    const std::size_t cut = std::size_t{band->rows} * image.row_bytes();
    if (band->side == MarginSide::Top)
      image.pixels.erase(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(cut));
    else
      image.pixels.resize(image.pixels.size() - cut);
    image.height -= band->rows;
  }
  return image;
}

}  // namespace tova::scroll
