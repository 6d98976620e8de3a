/*
 * Carries one batch job from its first check to its final snapshot, on the thread that calls it.
 * start() fixes settings, rules, storage generation and key limits; walk() takes the records in
 * chunks and sends each through the rules or the model; end() sets the final phase and releases
 * leftover marks. The run works on its own copy of the job, which publish() copies into the shared
 * slot, while flush() announces changed record ids. Storage locks are taken anew for each short
 * step and are not held during detection or the model check.
 */
#include "privacy_management/batch/worker.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "privacy_management/activity/activity.h"
#include "privacy_management/batch/candidates.h"
#include "privacy_management/batch/commits.h"
#include "privacy_management/model_seam.h"
#include "privacy_management/redaction/view.h"
#include "privacy_management/rules/merge.h"
#include "storage/store.h"

namespace tova::privacy {

namespace {

// The throttles read the process's monotonic clock, so a test can hold time still or move it.
MonoInstant batch_now() { return clock().monotonic(); }

// At least 250 ms; a reading earlier than the mark has not passed it.
bool batch_throttle_passed(MonoInstant since, MonoInstant now) {
  // In whole nanoseconds, more than 249,999,999 means 250,000,000 or more.
  return now >= since && (now - since) > std::chrono::nanoseconds(249'999'999);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // An unsigned sum that wraps is smaller than its operands: UINT64_MAX + 1 gives 0, which is
  // below a, so the result is clamped.
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// Stays at 0 instead of wrapping round to the largest value.
void saturating_decrement(std::uint64_t& v) {
  if (v > 0) --v;
}

// The cast needs both enums to number their stages alike: Rules 0, ModelWaiting 1, Model 2,
// Committing 3.
PrivacyActivityStage activity_stage_of(BatchStage stage) { return static_cast<PrivacyActivityStage>(stage); }

// How an error ends a record's activity entry.
PrivacyActivityOutcome outcome_after_error(std::string_view error) {
  // These three mean that the run was stopped by something outside the record, so its entry does
  // not end as failed.
  if (error == kBatchSettingsChanged || error == kBatchStorageChanged || error == kModelCancelled)
    return PrivacyActivityOutcome::Cancelled;
  return PrivacyActivityOutcome::Failed;
}

// Ids waiting to be announced. The same id may be added more than once; flush() removes the
// repeats.
struct ChangedRecordSet {
  std::vector<std::string> ids[2];  // ocr, paste
  MonoInstant last_flush;
  std::size_t size() const { return ids[0].size() + ids[1].size(); }
};

// The run's error: a code, "privacy_model_cancelled" for a cancellation.
using StepResult = Status<>;

// Used by one thread. The cancel flag is what other threads may set during the run, and they see
// progress only through the slot.
class BatchRun {
 public:
  BatchRun(const StorageState& storage, PrivacyBatchJob job, std::shared_ptr<BatchCancelFlag> cancel,
           EventEmitter* app, bool model_ready, const CurrentPrivacySettings& snapshot)
      : storage_(storage),
        job_(std::move(job)),
        cancel_(std::move(cancel)),
        app_(app),
        model_ready_(model_ready),
        snapshot_(snapshot) {}

  void run() {
    auto result = start();
    // A failed start skips the walk, but end() still follows, so the job reaches a final phase
    // either way.
    if (result) result = walk();
    end(result ? std::nullopt : std::optional<std::string>(result.error()));
  }

 private:
  bool cancelled() const { return cancel_->load(std::memory_order_acquire); }

  StepResult cancellation() { return err(std::string(kModelCancelled)); }

  StepResult start() {
    // Both throttles start from now, so unforced events wait out the first interval.
    throttle_ = batch_now();
    changed_.last_flush = throttle_;
    {
      // The settings, rules and generation are copied under one guard so that they belong
      // together.
      auto cache = read_privacy_settings_cache();
      if (!cache) return err(std::string(kBatchSettingsChanged));
      context_.settings = cache->settings();
      context_.rules = cache->rules();
      context_.settings_generation = cache->generation();
    }
    // The settings must still be those the job was requested with. The generation is compared too,
    // so a change that was later undone also stops the run.
    if (!(context_.settings == snapshot_.settings) || context_.settings_generation != snapshot_.generation)
      return err(std::string(kBatchSettingsChanged));
    const auto& categories = context_.settings.model_categories.morwenda_guard;
    TOVA_CHECK(validate_privacy_model_categories(categories));
    // Rules are left out only when the model works alone; an enabled invalid rule then does not
    // matter.
    bool rules_needed = true;
    if (context_.settings.model_enabled) {
      if (!model_ready_) return err(std::string(kBatchModelNotReady));
      if (!context_.settings.combine_rules) rules_needed = false;
    }
    if (rules_needed && context_.rules && context_.rules->has_enabled_invalid_rule)
      return err(std::string(kBatchRulesUnavailable));
    {
      auto guard = read_storage_state(storage_);
      if (!guard) return err(std::string(kBatchReadFailed));
      // Read while the storage guard is held, so that the generation, the count and the key limits
      // describe the same storage.
      context_.storage_generation = storage_.generation().load(std::memory_order_acquire);
      auto counts =
          count_batch_candidates(**guard, job_.filter, context_.settings.model_enabled, model_ready_);
      if (!counts) return err(std::string(kBatchReadFailed));
      job_.total = counts->total;
      auto conn = lock_read_connection(**guard);
      if (!conn) return err(std::string(kBatchReadFailed));
      for (BatchKind kind : job_.filter.kinds) {
        auto mark = batch_high_water_mark(**conn, kind);
        if (!mark) return err(std::string(kBatchReadFailed));
        // Taken once here and given to every chunk fetch of this kind, so the end of the walk is
        // fixed before it begins.
        high_water_[kind] = *mark;
      }
    }
    model_used_ = context_.settings.model_enabled && model_ready_;
    // Gives "rules_and_model" for the model with combine_rules, "model" without it, and "rules"
    // when the model is off.
    job_.engine = model_used_ ? (context_.settings.combine_rules ? "rules_and_model" : "model") : "rules";
    job_.phase = std::string(kPhaseRunning);
    if (model_used_) {
      job_.model_provider = context_.settings.model_provider;
      job_.model_categories = categories;
    } else {
      job_.model_provider.reset();
      job_.model_categories.reset();
    }
    publish(true);
    return StepResult(Unit{});
  }

  StepResult walk() {
    // OCR records come first whatever the order in the filter; a kind that was not asked for has
    // no entry in high_water_ and is passed over.
    for (BatchKind kind : {BatchKind::Ocr, BatchKind::Paste}) {
      auto mark = high_water_.find(kind);
      if (mark == high_water_.end()) continue;
      // Moves to the key of each record before it is handled, so the next fetch starts behind it
      // even when the record was skipped.
      std::int64_t cursor = 0;
      for (;;) {
        if (cancelled()) return cancellation();
        TOVA_CHECK(check_batch_context(storage_, context_));
        std::vector<BatchCandidate> chunk;
        {
          // The guard ends with this block, because the steps below take the storage lock for
          // themselves.
          auto guard = read_storage_state(storage_);
          if (!guard) return err(std::string(kBatchReadFailed));
          auto fetched = fetch_batch_chunk(**guard, kind, cursor, mark->second, job_.filter);
          if (!fetched) return err(std::string(kBatchReadFailed));
          chunk = std::move(fetched).value();
        }
        if (chunk.empty()) break;
        for (const auto& candidate : chunk) {
          cursor = candidate.pk;
          TOVA_CHECK(record_step(kind, candidate));
        }
      }
    }
    return StepResult(Unit{});
  }

  // From the read on, every way out counts the record as processed.
  StepResult record_step(BatchKind kind, const BatchCandidate& candidate) {
    flush(false);
    if (cancelled()) return cancellation();
    TOVA_CHECK(check_batch_context(storage_, context_));
    job_.current_kind = kind;
    job_.stage.reset();
    // The total from the start can be outrun, so it is raised to cover this record: with total 10
    // and processed 10 it becomes 11.
    job_.total = std::max(job_.total, saturating_add(job_.processed, 1));
    publish(false);

    std::optional<BatchRecord> record;
    {
      auto guard = read_storage_state(storage_);
      if (!guard) return processed_error(std::string(kBatchReadFailed));
      auto conn = lock_read_connection(**guard);
      if (!conn) return processed_error(std::string(kBatchReadFailed));
      // Read afresh by key and id, since the record may have changed or gone after its chunk was
      // fetched.
      auto read = read_batch_record(**conn, kind, candidate.pk, candidate.id);
      if (!read) return processed_error(std::string(kBatchReadFailed));
      record = std::move(read).value();
    }
    if (!record) {
      skip(BatchSkipReason::Missing);
      return StepResult(Unit{});
    }
    if (auto reason = classify_batch_record(*record, job_.filter)) {
      skip(*reason);
      return StepResult(Unit{});
    }
    // The model route begins with a write, the pending mark, and so starts in Committing.
    const BatchStage first = model_used_ ? BatchStage::Committing : BatchStage::Rules;
    job_.stage = first;
    publish(false);
    activity_ = begin_privacy_activity(PrivacyActivitySource::Batch, activity_stage_of(first));
    // Set by model_route when it has already counted the record as processed, so that it is not
    // counted twice below.
    bool next_candidate = false;
    auto routed = model_used_ ? model_route(*record, next_candidate) : rules_route(*record);
    if (!routed) {
      // The route may have finished the entry with a more exact outcome; the entry is then no
      // longer open and keeps it.
      if (activity_.open()) finish_privacy_activity(activity_, outcome_after_error(routed.error()));
      release_privacy_activity(activity_);
      return processed_error(routed.error());
    }
    if (!next_candidate) {
      if (activity_.open()) finish_privacy_activity(activity_, PrivacyActivityOutcome::Completed);
      ++job_.processed;
      flush(false);
      publish(false);
    }
    release_privacy_activity(activity_);
    return StepResult(Unit{});
  }

  StepResult processed_error(std::string error) {
    ++job_.processed;
    return err(std::move(error));
  }

  // Raises the total and the counter for the reason together, so that the reasons add up to
  // skipped.
  void skip(BatchSkipReason reason) {
    ++job_.skipped;
    ++job_.skip_counts[reason];
    ++job_.processed;
  }

  void set_stage(BatchStage stage) {
    if (activity_.open()) set_privacy_activity_stage(activity_, activity_stage_of(stage));
    job_.stage = stage;
  }

  void finish_activity(PrivacyActivityOutcome outcome) {
    if (activity_.open()) finish_privacy_activity(activity_, outcome);
  }

  // Counts a committed verdict; `first` is the record before any batch_pending mark.
  void count_commit(const BatchRecord& first, const PrivacyDetection& detection, bool changed_record) {
    ++job_.checked;
    if (!detection.categories.empty()) {
      ++job_.matched;
      // A record already private for a settled reason is matched but not marked. One that was
      // private only through an automatic pending state counts as newly marked.
      if (!first.is_private || (first.state.automatic && is_pending_privacy_reason(first.state.reason)))
        ++job_.marked;
    }
    if (changed_record) add_changed(first);
  }

  void add_changed(const BatchRecord& record) {
    changed_.ids[record.kind == BatchKind::Ocr ? 0 : 1].push_back(record.id);
  }

  StepResult rules_route(const BatchRecord& record) {
    const PrivacyDetection detection = detect_text_privacy(*context_.rules, record.text);
    // The last look before anything is written; a cancel during detection leaves the record
    // untouched.
    if (cancelled()) {
      finish_activity(PrivacyActivityOutcome::Cancelled);
      return cancellation();
    }
    set_stage(BatchStage::Committing);
    publish(false);
    TOVA_TRY(auto committed, commit_batch_result(storage_, context_, job_, record, detection, false, *cancel_));
    if (!committed) {
      finish_activity(PrivacyActivityOutcome::Cancelled);
      // Counted by hand instead of through skip(), because record_step still adds the record to
      // processed.
      ++job_.skipped;
      ++job_.skip_counts.changed;
      return StepResult(Unit{});
    }
    count_commit(record, detection, *committed);
    return StepResult(Unit{});
  }

  // Gives a record up after its mark: released for the scan, and no longer counted once it is not
  // held any more.
  void give_up_pending(const BatchRecord& pending_read, bool marked) {
    if (!marked) return;
    auto wrote = release_batch_pending(storage_, context_, job_, pending_read);
    // Announced only if the release really wrote; a record that had changed meanwhile is left as
    // it is.
    if (wrote && *wrote) add_changed(pending_read);
    uncount_pending(pending_read, marked);
  }

  void uncount_pending(const BatchRecord& pending_read, bool marked) {
    // While the mark is still held, or cannot be checked, the record stays in pending; end()
    // subtracts it once its mark is released.
    if (marked && !batch_pending_held(storage_, context_.storage_generation, pending_read))
      saturating_decrement(job_.pending);
  }

  StepResult model_route(const BatchRecord& record, bool& next_candidate) {
    if (cancelled()) {
      finish_activity(PrivacyActivityOutcome::Cancelled);
      return cancellation();
    }
    set_stage(BatchStage::Committing);
    publish(false);
    // The mark is written in its own short transaction before the model is asked, so no
    // transaction stays open during the check.
    TOVA_TRY(auto mark, mark_batch_pending(storage_, context_, job_, record, *cancel_));
    if (!mark) {
      finish_activity(PrivacyActivityOutcome::Cancelled);
      ++job_.skipped;
      ++job_.skip_counts.changed;
      ++job_.processed;
      next_candidate = true;
      return StepResult(Unit{});
    }
    // The record as it stands after the mark. Later writes compare against this one, since the
    // mark itself changed the state.
    const BatchRecord pending_read = mark->pending_read;
    const bool marked = mark->marked_pending;
    if (marked) {
      ++job_.pending;
      add_changed(pending_read);
      // Forced, so that the pending state is announced before a model check that may take long.
      flush(true);
    }
    publish(true);

    auto model = check_text_with_privacy_model(context_.settings, pending_read.text, cancel_.get(), [this](int phase) {
      // Phase 0 means waiting for the model; any other value means that it is working.
      set_stage(phase == 0 ? BatchStage::ModelWaiting : BatchStage::Model);
      publish(true);
    });
    // If the callback never ran, the stage is still Committing and there is nothing new to show,
    // so the publish below may be throttled.
    const bool was_model_stage = job_.stage == BatchStage::ModelWaiting || job_.stage == BatchStage::Model;
    set_stage(BatchStage::Committing);
    publish(was_model_stage);

    // Tested before the model's result, so an error that the cancel itself caused does not count
    // the record as failed.
    if (cancelled()) {
      give_up_pending(pending_read, marked);
      finish_activity(PrivacyActivityOutcome::Cancelled);
      return cancellation();
    }
    if (auto context = check_batch_context(storage_, context_); !context) {
      finish_activity(outcome_after_error(context.error()));
      // Only the count is adjusted here. A mark that is still held is left to end(), whose release
      // does not check the settings.
      uncount_pending(pending_read, marked);
      return err(context.error());
    }
    // A model error is passed on as the merge's error, so one branch below handles both.
    Result<PrivacyDetection> merged = model ? merge_model_and_rules(context_.settings, *context_.rules,
                                                                    pending_read.text, *model)
                                            : Result<PrivacyDetection>(err(model.error()));
    if (!merged) {
      give_up_pending(pending_read, marked);
      ++job_.failed;
      finish_activity(outcome_after_error(merged.error()));
      return err(merged.error());
    }
    set_stage(BatchStage::Committing);
    publish(false);
    auto committed = commit_batch_result(storage_, context_, job_, pending_read, *merged, true, *cancel_);
    // Failed is not raised here; end() sees that the counters fall short of processed and adds the
    // record.
    if (!committed) {
      give_up_pending(pending_read, marked);
      finish_activity(outcome_after_error(committed.error()));
      return err(committed.error());
    }
    if (!*committed) {
      finish_activity(PrivacyActivityOutcome::Cancelled);
      uncount_pending(pending_read, marked);
      ++job_.skipped;
      ++job_.skip_counts.changed;
      return StepResult(Unit{});
    }
    // The commit replaced the mark, so the count drops without another look at storage.
    if (pending_read.state.reason == "batch_pending") saturating_decrement(job_.pending);
    // Judged by the record from before the mark, because the mark's own pending state would hide
    // what it was.
    count_commit(record, *merged, **committed);
    return StepResult(Unit{});
  }

  void end(std::optional<std::string> error) {
    job_.current_kind.reset();
    job_.stage.reset();
    if (!error) {
      job_.phase = std::string(kPhaseCompleted);
      // The walk is done, so the estimate gives way to the real number: total 12 with processed 10
      // ends as 10.
      job_.total = job_.processed;
    } else if (*error == kModelCancelled && cancelled()) {
      job_.phase = std::string(kPhaseCancelled);
      job_.error.reset();
    } else {
      job_.phase = std::string(kPhaseFailed);
      job_.error = *error;
      // Adds the record that stopped the run unless it was counted already. With processed 5,
      // skipped 2, checked 2 and failed 0, the sum 4 is short and failed becomes 1; had failed
      // been 1, it would stay.
      if (saturating_add(saturating_add(job_.skipped, job_.checked), job_.failed) < job_.processed) ++job_.failed;
    }
    // Nothing of this run may stay waiting for it: the scan finishes what it left.
    if (!job_.job_id.empty()) {
      if (auto released = release_job_batch_pending(storage_, job_.job_id)) {
        const std::uint64_t count = released->size();
        // Stops at 0, since the release may find more marks than the counter still holds.
        job_.pending = count >= job_.pending ? 0 : job_.pending - count;
        for (const auto& [kind, id] : *released) changed_.ids[kind == BatchKind::Ocr ? 0 : 1].push_back(id);
      }
    }
    // The ids go out before the final snapshot, so a listener that sees the job end has already
    // been told of the changes.
    flush(true);
    publish(true);
  }

  // Stores the job in the slot on every call; the throttle and force decide only whether an event
  // is sent as well.
  void publish(bool force) {
    const auto now = batch_now();
    const bool due = force || batch_throttle_passed(throttle_, now);
    bool stored = false;
    PrivacyBatchJob copy;
    auto slot = with_privacy_batch_slot([&](PrivacyBatchSlotContents& contents) {
      // If another job has taken the slot, this run neither overwrites it nor sends events for its
      // own.
      if (!contents.job || contents.job->job_id != job_.job_id) return;
      // Storing job_ replaces the slot's copy, so a requested cancel is carried into the phase
      // here; otherwise the job would read as running again.
      if (!is_final_batch_phase(job_.phase) && contents.cancel && contents.cancel->load(std::memory_order_acquire))
        job_.phase = std::string(kPhaseCancelling);
      job_.total = std::max(job_.total, job_.processed);
      job_.revision = take_batch_revision();
      contents.job = job_;
      copy = job_;
      stored = true;
    });
    if (!slot || !stored) return;
    if (due) {
      // Sent from a copy after the slot is released, so listeners do not run under its lock.
      emit_privacy_batch_changed(app_, copy);
      throttle_ = now;
    }
  }

  void flush(bool force) {
    const auto now = batch_now();
    // Unforced calls wait for the interval or for 100 ids, whichever comes first; repeats count
    // towards the 100.
    if (!force && !batch_throttle_passed(changed_.last_flush, now) && changed_.size() < 100) return;
    ChangedRecordSet taken;
    std::swap(taken.ids, changed_.ids);
    for (int k = 0; k < 2; ++k) {
      auto& ids = taken.ids[k];
      // unique removes only neighbours, hence the sort. A record that was marked and then
      // committed appears twice: b, a, b becomes a, b.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      if (ids.empty() || !app_) continue;
      json::Array list;
      for (auto& id : ids) list.push_back(json::Value(std::move(id)));
      json::Object payload;
      payload.set("kind", json::Value(std::string(k == 0 ? "ocr" : "paste")));
      payload.set("ids", json::Value(std::move(list)));
      try {
        app_->emit(kPrivacyManagementChangedEvent, json::Value(std::move(payload)));
      } catch (...) {
        // The UI reloads on the next event; a failed emit stops nothing.
      }
    }
    changed_.last_flush = now;
  }

  // A reference, so the storage must outlive the run.
  const StorageState& storage_;
  PrivacyBatchJob job_;
  std::shared_ptr<BatchCancelFlag> cancel_;
  EventEmitter* app_;
  bool model_ready_;
  CurrentPrivacySettings snapshot_;
  BatchContext context_;
  // The last key to visit for each kind; having an entry here is also what tells walk() that the
  // kind was requested.
  std::map<BatchKind, std::int64_t> high_water_;
  bool model_used_ = false;
  MonoInstant throttle_;
  ChangedRecordSet changed_;
  PrivacyActivityHandle activity_;
};

}  // namespace

// Returns only when the job has ended; errors are reported through the job's phase and error, not
// to the caller.
void run_privacy_batch(const StorageState& storage, PrivacyBatchJob job, std::shared_ptr<BatchCancelFlag> cancel,
                       EventEmitter* app, bool model_ready, const CurrentPrivacySettings& snapshot) {
  // The run reads the flag without a null check, so a missing one is replaced by a flag that stays
  // false.
  if (!cancel) cancel = std::make_shared<BatchCancelFlag>(false);
  BatchRun run(storage, std::move(job), std::move(cancel), app, model_ready, snapshot);
  run.run();
}

}  // namespace tova::privacy
