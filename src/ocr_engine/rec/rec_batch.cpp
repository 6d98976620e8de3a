/*
 * Recognises text crops in batches of similar shape. Crops are sorted by width-to-height ratio and
 * cut into consecutive batches by a cost search; each batch is resized, normalised and padded into
 * one tensor, handed to the caller's runner, and its lines are stored at the crops' input
 * positions. The destination width comes from one shared rule, which the batch and its slots both
 * apply to the same ratio so that their sizes agree. Parallelism is used at one level at a time:
 * several batches at once, or the slots inside a batch. An error ends the call without any lines.
 */
#include "ocr_engine/rec/rec_batch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace tova::ocr {
namespace {

// The shortest decimal text that reads back as the same double, never in exponent form.
std::string format_ratio(double value) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

// Truncated toward zero to an unsigned size, saturating; negatives and NaN give 0.
std::size_t truncate_to_size(double v) {
  // Written as a negated comparison so that NaN lands here too.
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

std::uint32_t saturate_u32(std::size_t v) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

OcrEngineError from_resize_error(DetInputError e) {
  return e.kind == DetInputErrorKind::InvalidImage ? OcrEngineError::invalid_image(std::move(e.message))
                                                   : OcrEngineError::invalid_input(std::move(e.message));
}

// The IEEE total order as an integer key: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Negative doubles compare backwards as integers, because a larger magnitude gives a larger
  // pattern; flipping the 63 bits below the sign reverses that. −0 becomes key −1, right below +0
  // with key 0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Maps a byte to the range of about −1 to 1: 0 gives exactly −1 and 255 gives about 1.
std::array<float, 256> build_byte_to_float() {
  std::array<float, 256> t{};
  const float scale = 0.007843137718737125f;  // the single-precision value nearest 2/255
  for (std::size_t i = 0; i < t.size(); ++i) {
    const float product = static_cast<float>(i) * scale;
    t[i] = product - 1.0f;
  }
  return t;
}

bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

const std::array<float, 256>& rec_byte_to_float() {
  // The local static is built once even when several workers filling slots reach it together.
  static const std::array<float, 256> table = build_byte_to_float();
  return table;
}

// The padded width is height times ratio cut to whole columns, but no less than min_width: with
// {3, 48, 320} a ratio of 10 gives 480 and a ratio of 5 gives 320. A NaN ratio passes the sign
// test and truncates to 0, which leaves min_width.
OcrResult<std::array<std::size_t, 3>> rec_dest_width(const std::array<std::size_t, 3>& rec_img_shape,
                                                     double max_wh_ratio) {
  const auto [channels, height, min_width] = rec_img_shape;
  if (channels != 3)
    return err(OcrEngineError::invalid_config("rec_image_shape[0] must be 3, got " + std::to_string(channels)));
  if (height == 0) return err(OcrEngineError::invalid_config("rec_image_shape[1] must be greater than zero"));
  if (max_wh_ratio <= 0.0)
    return err(OcrEngineError::invalid_input("max_wh_ratio must be greater than zero, got " +
                                             format_ratio(max_wh_ratio)));
  const std::size_t width = std::max(min_width, truncate_to_size(static_cast<double>(height) * max_wh_ratio));
  if (width == 0)
    return err(OcrEngineError::invalid_input("computed destination width is zero (img_height=" +
                                             std::to_string(height) + ", max_wh_ratio=" +
                                             format_ratio(max_wh_ratio) + ")"));
  return std::array<std::size_t, 3>{3, height, width};
}

// The widest crop sets the ratio, plus 1.0 as a margin one height wide. With {3, 48, 320}, keys 2
// and 9 give 10, so a batch of 480 columns; a lone key of 2 gives 3, and the base ratio of about
// 6.67 wins.
double rec_batch_ratio(const std::array<std::size_t, 3>& rec_img_shape, std::span<const std::size_t> group,
                       std::span<const double> keys) {
  const double base_ratio = static_cast<double>(rec_img_shape[2]) / static_cast<double>(rec_img_shape[1]);
  double widest = 0.0;
  bool any = false;
  for (std::size_t index : group)
    if (index < keys.size() && !std::isnan(keys[index])) {
      widest = any ? std::max(widest, keys[index]) : keys[index];
      any = true;
    }
  return any ? std::max(base_ratio, widest + 1.0) : base_ratio;
}

// Finds the cheapest split from the last position back, where a batch costs its crop count times
// its padded width plus a fixed charge per run. With padded widths 320 and 1000 and charge R, one
// batch costs 2000 + R and two cost 1320 + 2R, so the crops are split only when R is under 680.
std::vector<RecBatchSpan> plan_rec_batches(std::span<const double> sorted_ratios,
                                           const std::array<std::size_t, 3>& rec_img_shape, std::size_t batch_num) {
  const std::size_t n = sorted_ratios.size();
  std::vector<RecBatchSpan> plan;
  if (n == 0 || batch_num == 0) return plan;
  const double height = static_cast<double>(rec_img_shape[1]);
  const std::size_t min_width = rec_img_shape[2];
  // The padded width of a batch whose widest crop is sorted position i (the rule of rec_dest_width).
  std::vector<double> width(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = sorted_ratios[i];
    // The cap keeps the cost finite for an infinite ratio. An infinite cost would never beat
    // best[i], take[i] would stay 0 and the final loop would not advance.
    const double columns = std::isnan(r) || !(r > 0.0) ? 0.0 : std::floor(std::min(height * r, 1e15));
    // As the batch's width: the widest crop and a margin of one height (rec_batch_ratio).
    width[i] = std::max(static_cast<double>(min_width), columns + height);
  }
  // Over suffixes: best[i] is the least cost of positions i … n−1, take[i] the size of its first batch.
  constexpr double kRunCost = static_cast<double>(kRecRunCostColumns);
  std::vector<double> best(n + 1, 0.0);
  std::vector<std::size_t> take(n + 1, 0);
  for (std::size_t i = n; i-- > 0;) {
    best[i] = std::numeric_limits<double>::infinity();
    const std::size_t most = std::min(batch_num, n - i);
    for (std::size_t k = most; k >= 1; --k) {
      double widest = static_cast<double>(min_width);
      // The last position isn't always the widest: NaN ratios sort to the ends yet count as 0
      // columns, so each member is looked at.
      for (std::size_t j = i; j < i + k; ++j) widest = std::max(widest, width[j]);
      const double cost = static_cast<double>(k) * widest + kRunCost + best[i + k];
      if (cost < best[i]) {  // strictly: of equal plans the larger first batch stays
        best[i] = cost;
        take[i] = k;
      }
    }
  }
  for (std::size_t i = 0; i < n; i += take[i]) plan.push_back({i, take[i]});
  return plan;
}

// Writes one crop into its slot as three planes, left-aligned. The slot must have exactly the size
// rec_dest_width gives for the same ratio. The buffers resized and scratch can be reused from slot
// to slot but not shared between threads.
OcrStatus fill_rec_slot(const ColorImage& crop, const std::array<std::size_t, 3>& rec_img_shape,
                        std::span<float> slot, double max_wh_ratio, std::vector<std::uint8_t>& resized,
                        ResizeScratch& scratch) {
  auto dest = rec_dest_width(rec_img_shape, max_wh_ratio);
  if (!dest.ok()) return err(std::move(dest).error());
  const std::size_t height = (*dest)[1];
  const std::size_t width = (*dest)[2];
  std::size_t sample = 0;
  if (!checked_mul(3, height, sample) || !checked_mul(sample, width, sample))
    return err(OcrEngineError::invalid_input("rec sample size overflow"));
  if (slot.size() != sample)
    return err(OcrEngineError::invalid_input("rec destination slice size mismatch: expected " +
                                             std::to_string(sample) + ", got " + std::to_string(slot.size())));
  // The batch tensor is reused and resizing it doesn't clear old values, so without this the
  // padding would hold pixels of an earlier batch.
  std::fill(slot.begin(), slot.end(), 0.0f);

  const double aspect = static_cast<double>(crop.width) / static_cast<double>(crop.height);
  // Aspect is kept unless the slot is too narrow: a 101 by 32 crop at height 48 needs 151.5,
  // rounded up to 152 columns; anything beyond width is squeezed to width.
  const std::size_t resized_width =
      std::min(width, truncate_to_size(std::ceil(static_cast<double>(height) * aspect)));

  std::vector<std::uint8_t> swapped;
  std::span<const std::uint8_t> source(crop.data);
  if (crop.order == ChannelOrder::Rgb) {
    swapped.assign(crop.data.begin(), crop.data.end());
    for (std::size_t i = 0; i + 2 < swapped.size(); i += 3) std::swap(swapped[i], swapped[i + 2]);
    source = swapped;
  }
  auto done = resize_bgr_bilinear(source, crop.width, crop.height, saturate_u32(resized_width),
                                  saturate_u32(height), resized, scratch, nullptr);
  if (!done.ok()) return err(from_resize_error(std::move(done).error()));

  const auto& table = rec_byte_to_float();
  // Interleaved pixels become planes: channel c of pixel (x, y) lands at c * plane + y * width +
  // x.
  const std::size_t plane = height * width;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = resized.data() + y * resized_width * 3;
    float* out = slot.data() + y * width;
    for (std::size_t x = 0; x < resized_width; ++x) {
      out[x] = table[row[x * 3 + 0]];
      out[plane + x] = table[row[x * 3 + 1]];
      out[2 * plane + x] = table[row[x * 3 + 2]];
    }
  }
  return Unit{};
}

namespace {

// One batch: its crops filled into `tensor_buffer` (slots on `pool` when it has two or more workers
// to spare, else on this thread), handed to `run`, and the decoded lines put at their crops' places.
OcrStatus run_one_batch(const std::vector<ColorImage>& crops, const std::array<std::size_t, 3>& rec_img_shape,
                        std::span<const std::size_t> group, std::span<const double> keys,
                        std::vector<float>& tensor_buffer, OcrWorkPool* pool, const RecBatchRunner& run,
                        std::vector<std::optional<CtcDecodedLine>>& lines) {
  const std::size_t count = crops.size();
  const std::size_t k = group.size();
  const double max_wh_ratio = rec_batch_ratio(rec_img_shape, group, keys);
  auto dest = rec_dest_width(rec_img_shape, max_wh_ratio);
  if (!dest.ok()) return err(std::move(dest).error());
  const auto [channels, height, width] = *dest;

  std::size_t sample = 0;
  if (!checked_mul(channels, height, sample) || !checked_mul(sample, width, sample))
    return err(OcrEngineError::invalid_input("rec batch sample size overflow"));
  std::size_t total = 0;
  if (!checked_mul(k, sample, total)) return err(OcrEngineError::invalid_input("rec batch size overflow"));
  tensor_buffer.resize(total);

  // One entry per slot lets the workers record errors without a lock; the scan below then reports
  // the lowest failing slot, whatever the thread timing.
  std::vector<std::optional<OcrEngineError>> failures(k);
  auto fill_slot = [&](std::size_t j, std::vector<std::uint8_t>& resized, ResizeScratch& scratch) {
    const std::size_t index = group[j];
    if (index >= count) {
      failures[j] = OcrEngineError::invalid_input("batch index " + std::to_string(index) +
                                                  " out of bounds for image count " + std::to_string(count));
      return;
    }
    std::span<float> slot(tensor_buffer.data() + j * sample, sample);
    auto filled = fill_rec_slot(crops[index], rec_img_shape, slot, max_wh_ratio, resized, scratch);
    if (!filled.ok()) failures[j] = std::move(filled).error();
  };
  const std::size_t workers = pool != nullptr ? std::min(pool->thread_count(), k) : 1;
  if (k >= 2 && workers >= 2) {
    // Each worker keeps its own resize buffers and takes every workers-th slot.
    pool->run_all(workers, [&](std::size_t w) {
      std::vector<std::uint8_t> resized;
      ResizeScratch scratch;
      // With 3 workers and 8 slots, worker 0 fills 0, 3 and 6, worker 1 fills 1, 4 and 7, and
      // worker 2 fills 2 and 5.
      for (std::size_t j = w; j < k; j += workers) fill_slot(j, resized, scratch);
    });
  } else {
    std::vector<std::uint8_t> resized;
    ResizeScratch scratch;
    for (std::size_t j = 0; j < k; ++j) fill_slot(j, resized, scratch);
  }
  for (auto& failure : failures)
    if (failure) return err(std::move(*failure));

  const std::size_t int64_max = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  if (k > int64_max || height > int64_max || width > int64_max)
    return err(OcrEngineError::invalid_input("invalid rec batch tensor shape: a dimension of [" + std::to_string(k) +
                                             ", 3, " + std::to_string(height) + ", " + std::to_string(width) +
                                             "] does not fit a signed 64-bit integer"));
  const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(k), 3, static_cast<std::int64_t>(height),
                                          static_cast<std::int64_t>(width)};

  auto decoded = run(std::span<const float>(tensor_buffer.data(), total), shape);
  if (!decoded.ok()) return err(std::move(decoded).error());
  if (decoded->size() != k)
    return err(OcrEngineError::decode_failed("recognizer returned " + std::to_string(decoded->size()) +
                                             " lines for a batch of " + std::to_string(k) + " images"));
  // The group holds input positions, so this undoes the sorting; an index outside lines has
  // already been refused by fill_slot.
  for (std::size_t j = 0; j < k; ++j) lines[group[j]] = std::move((*decoded)[j]);
  return Unit{};
}

}  // namespace

OcrResult<std::vector<std::optional<CtcDecodedLine>>> recognize_in_batches(
    const std::vector<ColorImage>& crops, const std::array<std::size_t, 3>& rec_img_shape, std::size_t batch_num,
    std::vector<float>& tensor_buffer, OcrWorkPool* pool, const RecBatchRunner& run, std::size_t runs_at_once) {
  const std::size_t count = crops.size();
  std::vector<std::optional<CtcDecodedLine>> lines(count);
  if (count == 0) return lines;
  // Tested after the empty case, so no crops succeed even with a batch size of 0. With crops
  // present, the empty plan would otherwise leave each line unset and still report success.
  if (batch_num == 0) return err(OcrEngineError::invalid_config("rec.rec_batch_num must be greater than zero"));

  std::vector<double> keys(count);
  for (std::size_t i = 0; i < count; ++i)
    keys[i] = static_cast<double>(crops[i].width) / static_cast<double>(crops[i].height);
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Crops of zero height give infinite or NaN ratios. The integer key still orders them
  // consistently, which a sort requires and a plain comparison of doubles fails to do with NaN.
  // Stability keeps equal ratios in input order.
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
    return total_order_key(keys[a]) < total_order_key(keys[b]);
  });

  std::vector<double> sorted_keys(count);
  for (std::size_t i = 0; i < count; ++i) sorted_keys[i] = keys[order[i]];
  const std::vector<RecBatchSpan> plan = plan_rec_batches(sorted_keys, rec_img_shape, batch_num);
  auto group_of = [&](const RecBatchSpan& span) {
    return std::span<const std::size_t>(order.data() + span.first, span.count);
  };

  // Above 1 only with a pool of several threads, several batches and runs_at_once over 1; run must
  // then accept calls from several threads at once.
  const std::size_t at_once = pool != nullptr ? std::min({runs_at_once, pool->thread_count(), plan.size()}) : 1;
  if (at_once <= 1) {
    for (const RecBatchSpan& span : plan) {
      auto done = run_one_batch(crops, rec_img_shape, group_of(span), keys, tensor_buffer, pool, run, lines);
      if (!done.ok()) return err(std::move(done).error());
    }
    return lines;
  }

  // Several batches at once, each on a worker of its own with its own tensor; the widest batches
  // (last in the plan) go first so that no worker is left with a long one at the end. Each batch
  // writes only its own crops' lines.
  std::atomic<std::size_t> next{0};
  std::vector<std::optional<std::pair<std::size_t, OcrEngineError>>> failures(at_once);
  // Worker 0 uses the caller's buffer, so just the others need one.
  std::vector<std::vector<float>> buffers(at_once - 1);
  pool->run_all(at_once, [&](std::size_t w) {
    std::vector<float>& buffer = w == 0 ? tensor_buffer : buffers[w - 1];
    for (std::size_t i; (i = next.fetch_add(1)) < plan.size();) {
      const std::size_t position = plan.size() - 1 - i;
      // The null pool makes the batch fill its slots on this worker, as the others are busy with
      // batches of their own.
      auto done = run_one_batch(crops, rec_img_shape, group_of(plan[position]), keys, buffer, nullptr, run, lines);
      if (!done.ok()) {
        failures[w] = {position, std::move(done).error()};
        // Later claims then get an index at or past the plan's end; batches already running still
        // finish.
        next = plan.size();
        return;
      }
    }
  });
  // The first failure stops the workers; of several that came at once, the earliest batch's.
  std::optional<std::pair<std::size_t, OcrEngineError>> first;
  for (auto& failure : failures)
    if (failure && (!first || failure->first < first->first)) first = std::move(failure);
  if (first) return err(std::move(first->second));
  return lines;
}

}  // namespace tova::ocr
