/*
 * Keeps the last started batch job in one process-wide slot and turns a job into the JSON snapshot
 * sent with change events. Work on the slot goes through with_privacy_batch_slot, which holds the
 * slot's lock while the caller's function reads or replaces the contents. The revision counter is
 * separate from that lock, so callers take a revision with the slot held to keep revisions in the
 * order in which snapshots are stored. The rest checks filters and gives enum values their wire
 * names.
 */
#include "privacy_management/batch/job.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/events.h"
#include "core/json.h"
#include "core/poison.h"
#include "privacy_management/state/state.h"
#include "privacy_management/time_ranges.h"

namespace tova::privacy {

namespace {

// Holds the next value to hand out: fetch_add returns the old one, so the first job gets 1.
std::atomic<std::uint64_t> batch_revision_counter{1};

// The mutex guards the contents and carries the poison mark, so both are replaced together when
// the slot is reset.
struct BatchSlot {
  PoisonMutex mutex;
  PrivacyBatchSlotContents contents;
};

// The current slot. A caller holds its own reference while it works in it, so a slot that the
// test seam replaces is freed once its last user lets go. The holder is made on first use (no
// global initialiser) and never destroyed: a worker may still publish while the process exits.
struct BatchSlotHolder {
  // Guards only the pointer below, not what the slot contains; it is held just long enough to copy
  // or swap the pointer.
  std::mutex mutex;
  std::shared_ptr<BatchSlot> slot = std::make_shared<BatchSlot>();
};

BatchSlotHolder& batch_slot_holder() {
  static BatchSlotHolder* const holder = new BatchSlotHolder();
  return *holder;
}

std::shared_ptr<BatchSlot> privacy_batch_slot() {
  auto& holder = batch_slot_holder();
  std::lock_guard lock(holder.mutex);
  return holder.slot;
}

// Wall time can jump backwards, so it serves only as a part of the job id and not to measure
// durations.
std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Goes through the JSON writer so that quotes, backslashes and control characters in the text come
// out escaped.
void append_json_string(std::string& out, std::string_view text) { out += json::to_compact(json::Value(std::string(text))); }

template <typename T>
void append_number(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, such as -9223372036854775808, so 24 are enough.
  // to_chars writes no terminator, hence the append by pointer range.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the key without escaping, so it may only be given plain literal names.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

// These names are spelled again in batch_kind_name, which the snapshot uses; the two must stay the
// same.
const json::Enum<BatchKind>& describe(json::Tag<BatchKind>) {
  static const auto& e = json::describe_enum<BatchKind>({{"ocr", BatchKind::Ocr}, {"paste", BatchKind::Paste}});
  return e;
}

const json::Enum<BatchScope>& describe(json::Tag<BatchScope>) {
  static const auto& e = json::describe_enum<BatchScope>(
      {{"history", BatchScope::History}, {"archive", BatchScope::Archive}, {"all", BatchScope::All}});
  return e;
}

std::string_view batch_kind_name(BatchKind kind) { return kind == BatchKind::Ocr ? "ocr" : "paste"; }

// All leaves the switch instead of returning inside it, so the function has a result for a value
// outside the enum too.
std::string_view batch_scope_name(BatchScope scope) {
  switch (scope) {
    case BatchScope::History:
      return "history";
    case BatchScope::Archive:
      return "archive";
    case BatchScope::All:
      break;
  }
  return "all";
}

std::string_view batch_stage_name(BatchStage stage) {
  switch (stage) {
    case BatchStage::Rules:
      return "rules";
    case BatchStage::ModelWaiting:
      return "model_waiting";
    case BatchStage::Model:
      return "model";
    case BatchStage::Committing:
      break;
  }
  return "committing";
}

const json::Record<BatchFilter>& describe(json::Tag<BatchFilter>) {
  static const auto& r = json::describe_record<BatchFilter>("BatchFilter", [](auto& r) {
    r.field("kinds", &BatchFilter::kinds);
    r.field("scope", &BatchFilter::scope);
    r.field("start_ms", &BatchFilter::start_ms);
    r.field("end_ms", &BatchFilter::end_ms);
    r.field("include_private", &BatchFilter::include_private);
    r.positional(false);
  });
  return r;
}

// Kinds are checked before times, so a filter wrong in both reports the filter code. A start
// without an end is also a filter error; the time range code is for a pair that is out of order or
// bounds, or for bounds that cannot be worked out.
Status<> validate_batch_filter(const BatchFilter& filter, bool kinds_required) {
  // With more than two kinds refused here, comparing the first two below finds every duplicate:
  // {Ocr, Ocr} fails and {Ocr, Paste} passes.
  if (filter.kinds.size() > 2) return err(std::string(kBatchInvalidFilter));
  if (filter.kinds.empty() && kinds_required) return err(std::string(kBatchInvalidFilter));
  if (filter.kinds.size() == 2 && filter.kinds[0] == filter.kinds[1]) return err(std::string(kBatchInvalidFilter));
  if (filter.start_ms.has_value() != filter.end_ms.has_value()) return err(std::string(kBatchInvalidFilter));
  auto bounds = privacy_date_bounds();
  if (!bounds) return err(std::string(kBatchInvalidTimeRange));
  auto range = validate_privacy_time_range(filter.start_ms, filter.end_ms, false, bounds->lower, bounds->upper);
  if (!range) return err(std::string(kBatchInvalidTimeRange));
  return Status<>(Unit{});
}

// Returns a reference so that a caller can increment the counter in place. Missing shares the
// final return with values outside the enum.
std::uint64_t& BatchSkipCounts::operator[](BatchSkipReason reason) {
  switch (reason) {
    case BatchSkipReason::AlreadyPrivate:
      return already_private;
    case BatchSkipReason::Dismissed:
      return dismissed;
    case BatchSkipReason::NoText:
      return no_text;
    case BatchSkipReason::Incomplete:
      return incomplete;
    case BatchSkipReason::TooLarge:
      return too_large;
    case BatchSkipReason::Changed:
      return changed;
    case BatchSkipReason::Missing:
      break;
  }
  return missing;
}

// A phase it does not know counts as not final, so a job in such a phase is still active.
bool is_final_batch_phase(std::string_view phase) {
  return phase == kPhaseFailed || phase == kPhaseCompleted || phase == kPhaseCancelled;
}

bool is_batch_job_active(const std::optional<PrivacyBatchJob>& job) { return job && !is_final_batch_phase(job->phase); }

// Relaxed order is enough for unique values; the slot's lock orders everything else about the job.
std::uint64_t take_batch_revision() { return batch_revision_counter.fetch_add(1, std::memory_order_relaxed); }

PrivacyBatchJob new_privacy_batch_job(const BatchFilter& filter) {
  PrivacyBatchJob job;
  // The id joins the time and a token number, as in privacy-batch-1700000000000-7, so two jobs
  // made in the same millisecond still differ.
  job.job_id = "privacy-batch-" + std::to_string(wall_clock_ms()) + "-" + std::to_string(next_privacy_token_number());
  job.revision = take_batch_revision();
  job.phase = std::string(kPhasePreparing);
  job.filter = filter;
  return job;
}

// Written by hand to fix the key order. An unset optional becomes null instead of being left out,
// so the set of keys is the same for every job.
std::string privacy_batch_job_json(const PrivacyBatchJob& job) {
  std::string out;
  out.reserve(512);
  out += '{';
  append_key(out, "job_id");
  append_json_string(out, job.job_id);
  out += ',';
  append_key(out, "revision");
  append_number(out, job.revision);
  out += ',';
  append_key(out, "phase");
  append_json_string(out, job.phase);
  out += ',';
  append_key(out, "stage");
  if (job.stage) append_json_string(out, batch_stage_name(*job.stage));
  else out += "null";
  out += ',';
  append_key(out, "filter");
  out += "{\"kinds\":[";
  for (std::size_t i = 0; i < job.filter.kinds.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, batch_kind_name(job.filter.kinds[i]));
  }
  out += "],\"scope\":";
  append_json_string(out, batch_scope_name(job.filter.scope));
  out += ",\"start_ms\":";
  if (job.filter.start_ms) append_number(out, *job.filter.start_ms);
  else out += "null";
  out += ",\"end_ms\":";
  if (job.filter.end_ms) append_number(out, *job.filter.end_ms);
  else out += "null";
  out += ",\"include_private\":";
  out += job.filter.include_private ? "true" : "false";
  out += "},";
  append_key(out, "engine");
  append_json_string(out, job.engine);
  out += ',';
  append_key(out, "model_provider");
  if (job.model_provider) append_json_string(out, *job.model_provider);
  else out += "null";
  out += ',';
  append_key(out, "model_categories");
  if (job.model_categories) {
    out += '[';
    for (std::size_t i = 0; i < job.model_categories->size(); ++i) {
      if (i) out += ',';
      append_json_string(out, (*job.model_categories)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  // The order of this array is the order of the keys in the output.
  const std::pair<std::string_view, std::uint64_t> counters[] = {
      {"total", job.total},     {"processed", job.processed}, {"checked", job.checked}, {"matched", job.matched},
      {"marked", job.marked},   {"skipped", job.skipped},     {"failed", job.failed},   {"pending", job.pending},
  };
  for (const auto& [key, value] : counters) {
    out += ',';
    append_key(out, key);
    append_number(out, value);
  }
  out += ',';
  append_key(out, "current_kind");
  if (job.current_kind) append_json_string(out, batch_kind_name(*job.current_kind));
  else out += "null";
  out += ',';
  append_key(out, "error");
  if (job.error) append_json_string(out, *job.error);
  else out += "null";
  out += ',';
  append_key(out, "skip_counts");
  const auto& s = job.skip_counts;
  const std::pair<std::string_view, std::uint64_t> skips[] = {
      {"already_private", s.already_private}, {"dismissed", s.dismissed}, {"no_text", s.no_text},
      {"incomplete", s.incomplete},           {"too_large", s.too_large}, {"changed", s.changed},
      {"missing", s.missing},
  };
  out += '{';
  bool first = true;
  for (const auto& [key, value] : skips) {
    if (!first) out += ',';
    first = false;
    append_key(out, key);
    append_number(out, value);
  }
  // Closes skip_counts and then the job itself.
  out += "}}";
  return out;
}

// Parses the text form so that both forms come from one writer; if parsing fails the value is
// null.
json::Value privacy_batch_job_value(const PrivacyBatchJob& job) {
  auto parsed = json::parse(privacy_batch_job_json(job));
  return parsed ? std::move(parsed).value() : json::Value(nullptr);
}

void emit_privacy_batch_changed(EventEmitter* app, const PrivacyBatchJob& job) {
  if (!app) return;
  try {
    app->emit(kBatchChangedEvent, privacy_batch_job_value(job));
  } catch (...) {
    // A failed emit never fails its sender.
  }
}

Status<> with_privacy_batch_slot(const std::function<void(PrivacyBatchSlotContents&)>& body) {
  // Declared before the lock so that it is destroyed after it: if reset_slot swaps the slot
  // meanwhile, the mutex still exists when it is unlocked.
  const std::shared_ptr<BatchSlot> slot = privacy_batch_slot();
  PoisonLock lock(slot->mutex);
  // The mark can only be read reliably once the lock is held, since a body that throws sets it
  // while holding the same lock.
  if (slot->mutex.poisoned()) return err(std::string(kBatchUnavailable));
  body(slot->contents);
  return Status<>(Unit{});
}

namespace batch_seam {
void reset_slot() {
  // A fresh slot: the old mutex may carry the poison mark, which nothing clears. The old one goes
  // with the last caller still working in it.
  auto fresh = std::make_shared<BatchSlot>();
  auto& holder = batch_slot_holder();
  std::lock_guard lock(holder.mutex);
  // After the swap the local pointer holds the old slot. It was declared before the lock, so the
  // old slot is let go only after the holder's mutex is free.
  holder.slot.swap(fresh);
}
}  // namespace batch_seam

}  // namespace tova::privacy
