// A privacy batch job: the filter of the records it covers, its record and JSON snapshot, and the
// process-wide slot holding the last started job with its cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace tova {
class EventEmitter;
}

namespace tova::privacy {

inline constexpr std::string_view kBatchInvalidFilter = "privacy_batch_invalid_filter";
inline constexpr std::string_view kBatchInvalidTimeRange = "privacy_invalid_time_range";
inline constexpr std::string_view kBatchUnavailable = "privacy_batch_unavailable";
inline constexpr std::string_view kBatchChangedEvent = "privacy-management-batch-changed";

enum class BatchKind : std::uint8_t { Ocr = 0, Paste = 1 };
enum class BatchScope : std::uint8_t { History = 0, Archive = 1, All = 2 };
enum class BatchStage : std::uint8_t { Rules = 0, ModelWaiting = 1, Model = 2, Committing = 3 };
enum class BatchSkipReason : std::uint8_t {
  AlreadyPrivate = 0,
  Dismissed = 1,
  NoText = 2,
  Incomplete = 3,
  TooLarge = 4,
  Changed = 5,
  Missing = 6,
};

const json::Enum<BatchKind>& describe(json::Tag<BatchKind>);
const json::Enum<BatchScope>& describe(json::Tag<BatchScope>);
std::string_view batch_kind_name(BatchKind kind);
std::string_view batch_scope_name(BatchScope scope);
std::string_view batch_stage_name(BatchStage stage);

struct BatchFilter {
  std::vector<BatchKind> kinds;
  BatchScope scope = BatchScope::All;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  bool include_private = false;
  bool operator==(const BatchFilter&) const = default;
};
// snake_case keys, all optional; a repeated key is refused, unknown keys are ignored.
const json::Record<BatchFilter>& describe(json::Tag<BatchFilter>);

// The first failing check decides; the error is the code.
Status<> validate_batch_filter(const BatchFilter& filter, bool kinds_required);

struct BatchSkipCounts {
  std::uint64_t already_private = 0;
  std::uint64_t dismissed = 0;
  std::uint64_t no_text = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t too_large = 0;
  std::uint64_t changed = 0;
  std::uint64_t missing = 0;
  std::uint64_t& operator[](BatchSkipReason reason);
  bool operator==(const BatchSkipCounts&) const = default;
};

struct PrivacyBatchJob {
  std::string job_id;
  std::uint64_t revision = 0;
  std::string phase;
  std::optional<BatchStage> stage;
  BatchFilter filter;
  std::string engine = "rules";
  std::optional<std::string> model_provider;
  std::optional<std::vector<std::string>> model_categories;
  std::uint64_t total = 0;
  std::uint64_t processed = 0;
  std::uint64_t checked = 0;
  std::uint64_t matched = 0;
  std::uint64_t marked = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  std::optional<BatchKind> current_kind;
  std::optional<std::string> error;
  BatchSkipCounts skip_counts;
  bool operator==(const PrivacyBatchJob&) const = default;
};

inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseCancelling = "cancelling";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseCancelled = "cancelled";

bool is_final_batch_phase(std::string_view phase);
bool is_batch_job_active(const std::optional<PrivacyBatchJob>& job);

// The next value of the process's revision counter (1 first). Callers hold the slot.
std::uint64_t take_batch_revision();
// Takes its revision: call it with the slot held.
PrivacyBatchJob new_privacy_batch_job(const BatchFilter& filter);
// The 19-key snapshot, compact, in field order.
std::string privacy_batch_job_json(const PrivacyBatchJob& job);
json::Value privacy_batch_job_value(const PrivacyBatchJob& job);
void emit_privacy_batch_changed(EventEmitter* app, const PrivacyBatchJob& job);

using BatchCancelFlag = std::atomic<bool>;

struct PrivacyBatchSlotContents {
  std::optional<PrivacyBatchJob> job;
  std::shared_ptr<BatchCancelFlag> cancel;
};

// Runs `body` with the slot held; a poisoned slot gives "privacy_batch_unavailable" and runs
// nothing. A body that throws poisons the slot for the rest of the process.
Status<> with_privacy_batch_slot(const std::function<void(PrivacyBatchSlotContents&)>& body);

namespace batch_seam {
// Empties the slot and clears its poison mark (tests only).
void reset_slot();
}  // namespace batch_seam

}  // namespace tova::privacy
