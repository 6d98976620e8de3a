/*
 * Serves the four batch commands around one shared slot that holds the current job and its cancel
 * flag. Preview counts records and leaves the slot alone; start checks the settings, claims the
 * slot, announces the job and hands it to a worker; status and cancel look the job up in the slot
 * again. Each slot callback copies out what is needed, so events and replies are built after it
 * has returned. Failures reach the caller as short code strings.
 */
#include "privacy_management/batch/batch_commands.h"

#include <future>
#include <thread>

#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/events.h"
#include "core/runtime.h"
#include "privacy_management/batch/commits.h"
#include "privacy_management/batch/worker.h"
#include "privacy_management/model_seam.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova::privacy {

namespace {

inline constexpr std::string_view kBatchBusy = "privacy_batch_busy";
inline constexpr std::string_view kBatchJobNotFound = "privacy_batch_job_not_found";

json::Value kind_counts_json(const std::vector<BatchKindCount>& counts) {
  json::Array list;
  for (const auto& c : counts) {
    json::Object entry;
    entry.set("kind", json::Value(std::string(batch_kind_name(c.kind))));
    entry.set("scope", json::Value(std::string(batch_scope_name(c.scope))));
    entry.set("count", json::Value(c.count));
    list.push_back(json::Value(std::move(entry)));
  }
  return json::Value(std::move(list));
}

CommandResult job_reply(const PrivacyBatchJob& job) { return Reply(privacy_batch_job_value(job)); }

CommandResult batch_preview(CallContext& ctx) {
  TOVA_TRY(auto filter, ctx.arg<BatchFilter>("filter"));
  if (auto valid = validate_batch_filter(filter, false); !valid) return err(CommandError(valid.error()));
  TOVA_TRY(auto storage, ctx.state<StorageState>("state"));
  return run_blocking_or_fail(
      ctx,
      [storage, filter]() -> CommandResult {
        auto preview = load_batch_preview(*storage, filter);
        if (!preview) return err(CommandError(preview.error()));
        return Reply(std::move(preview).value());
      },
      std::string(kBatchReadFailed));
}

// Starts the worker without waiting for it.
void spawn_privacy_batch_worker(Runtime* runtime, StorageState storage, PrivacyBatchJob job,
                                std::shared_ptr<BatchCancelFlag> cancel, EventEmitter* app, bool model_ready,
                                CurrentPrivacySettings snapshot) {
  // The task outlives the command that started it, so it owns its job and settings snapshot and
  // shares the storage and the cancel flag. `app` is a bare pointer, so the emitter has to live as
  // long as the worker. The captures are moved out when the task runs, so it can run just once.
  auto task = [storage = std::move(storage), job = std::move(job), cancel = std::move(cancel), app, model_ready,
               snapshot = std::move(snapshot)]() mutable {
    run_privacy_batch(storage, std::move(job), std::move(cancel), app, model_ready, snapshot);
  };
  if (runtime) {
    runtime->spawn_blocking(std::move(task));
  } else {
    // Nobody joins this thread; it must not refer to anything on the caller's stack.
    std::thread(std::move(task)).detach();
  }
}

CommandResult batch_start(CallContext& ctx) {
  TOVA_TRY(auto filter, ctx.arg<BatchFilter>("filter"));
  if (auto valid = validate_batch_filter(filter, true); !valid) return err(CommandError(valid.error()));
  TOVA_TRY(auto storage, ctx.state<StorageState>("state"));
  auto first = current_privacy_settings();
  Runtime* runtime = ctx.runtime();
  // The readiness may block; the rest of the start is short and runs after it on the same thread.
  return run_blocking_or_fail(
      ctx,
      [storage, filter, first, runtime]() -> CommandResult {
        const bool ready = privacy_model_ready(first.settings.model_provider);
        // The settings may have changed while the readiness call blocked. The generation is
        // compared as well, so equal values alone are not enough to go on.
        auto second = current_privacy_settings();
        if (!(second.settings == first.settings) || second.generation != first.generation)
          return err(CommandError(std::string(kBatchSettingsChanged)));
        // Readiness counts only with the model enabled; a job that uses just the rules starts with
        // `ready` false.
        if (first.settings.model_enabled && !ready) return err(CommandError(std::string(kBatchModelNotReady)));
        std::optional<PrivacyBatchJob> started;
        std::shared_ptr<BatchCancelFlag> cancel;
        bool busy = false;
        auto slot = with_privacy_batch_slot([&](PrivacyBatchSlotContents& contents) {
          // Test and claim belong in one callback: split over two, another start could take the
          // slot in between. A job that is no longer active is overwritten here.
          if (is_batch_job_active(contents.job)) {
            busy = true;
            return;
          }
          started = new_privacy_batch_job(filter);
          // A new flag for each job, shared by the slot and the worker, so a cancel aimed at an
          // earlier job cannot stop this one.
          cancel = std::make_shared<BatchCancelFlag>(false);
          contents.job = *started;
          contents.cancel = cancel;
        });
        if (!slot) return err(CommandError(slot.error()));
        if (busy) return err(CommandError(std::string(kBatchBusy)));
        EventEmitter* app = &events();
        // Sent before the worker exists, so the announcement of the new job comes ahead of the
        // worker's own events.
        emit_privacy_batch_changed(app, *started);
        spawn_privacy_batch_worker(runtime, *storage, *started, cancel, app, ready, first);
        return job_reply(*started);
      },
      std::string(kBatchUnavailable));
}

// An empty slot is answered with null and is not an error.
CommandResult batch_status(CallContext&) {
  std::optional<PrivacyBatchJob> job;
  auto slot = with_privacy_batch_slot([&](PrivacyBatchSlotContents& contents) { job = contents.job; });
  if (!slot) return err(CommandError(slot.error()));
  if (!job) return Reply(json::Value(nullptr));
  return job_reply(*job);
}

CommandResult batch_cancel(CallContext& ctx) {
  TOVA_TRY(auto job_id, ctx.arg<std::string>("jobId"));
  std::optional<PrivacyBatchJob> job;
  auto slot = with_privacy_batch_slot([&](PrivacyBatchSlotContents& contents) {
    // An id that does not match leaves `job` empty and ends as kBatchJobNotFound, so a late cancel
    // cannot hit a newer job.
    if (!contents.job || contents.job->job_id != job_id) return;
    // Pairs with the acquire loads in the batch writers, which look at the flag inside their
    // transactions.
    if (contents.cancel) contents.cancel->store(true, std::memory_order_release);
    // A finished job keeps its phase and revision; the caller still gets it back as the reply.
    if (!is_final_batch_phase(contents.job->phase)) {
      contents.job->phase = std::string(kPhaseCancelling);
      contents.job->revision = take_batch_revision();
    }
    job = contents.job;
  });
  if (!slot) return err(CommandError(slot.error()));
  if (!job) return err(CommandError(std::string(kBatchJobNotFound)));
  emit_privacy_batch_changed(&events(), *job);
  return job_reply(*job);
}

}  // namespace

Result<json::Value> load_batch_preview(const StorageState& storage, const BatchFilter& filter) {
  const auto current = current_privacy_settings();
  const auto& settings = current.settings;
  // Asked before the storage guard is taken, because the call may block and would hold the guard
  // meanwhile.
  const bool ready = privacy_model_ready(settings.model_provider);
  BatchCounts counts;
  {
    auto guard = read_storage_state(storage);
    if (!guard) return err(std::string(kBatchReadFailed));
    auto counted = count_batch_candidates(**guard, filter, settings.model_enabled, ready);
    if (!counted) return err(std::string(kBatchReadFailed));
    counts = std::move(counted).value();
  }
  json::Object out;
  out.set("total", json::Value(counts.total));
  out.set("counts", kind_counts_json(counts.counts));
  out.set("available_counts", kind_counts_json(counts.available_counts));
  out.set("model_enabled", json::Value(settings.model_enabled));
  // Reported as in effect, not as stored: with the model off this is false even if combine_rules
  // is set.
  out.set("combine_rules", json::Value(settings.model_enabled && settings.combine_rules));
  out.set("model_ready", json::Value(ready));
  if (settings.model_enabled) {
    out.set("model_provider", json::Value(settings.model_provider));
    json::Array categories;
    for (const auto& c : settings.model_categories.morwenda_guard) categories.push_back(json::Value(c));
    out.set("model_categories", json::Value(std::move(categories)));
  } else {
    // Both keys are present with the model off too, as null.
    out.set("model_provider", json::Value(nullptr));
    out.set("model_categories", json::Value(nullptr));
  }
  out.set("has_private", json::Value(counts.has_private));
  return json::Value(std::move(out));
}

void register_privacy_batch_commands(CommandRegistry& registry) {
  registry.bind("privacy_management_batch_preview", batch_preview);
  registry.bind("privacy_management_batch_start", batch_start);
  registry.bind("privacy_management_batch_status", batch_status);
  registry.bind("privacy_management_batch_cancel", batch_cancel);
}

}  // namespace tova::privacy
