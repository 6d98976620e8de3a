// The commands of the cleanup-suggestion review: the list, a suggested record's text pages and its
// image (the main window only), and keeping the record.
#include <memory>
#include <string>
#include <utility>

#include "ai_history/cleanup_review.h"
#include "ai_history/commands.h"
#include "automation/audit/audit.h"
#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "records/history/record_services.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace cleanup_review_commands_detail {

constexpr std::string_view kCleanupAccessDenied = "AI_CLEANUP_ACCESS_DENIED";

// The body on the blocking pool, under the read side of the storage lock for its whole run.
template <typename Body>
CommandResult run_under_storage_guard(CallContext& ctx, Body body) {
  // Taken before the work is scheduled and moved into it, because the job on the pool does not use
  // the call context.
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  return ctx.run_blocking([state = std::move(state), body = std::move(body)]() -> CommandResult {
    // The guard lives until the body has returned, so a body must not keep the Storage reference
    // beyond its own run.
    auto guard = read_storage_state(*state);
    if (!guard) return err(CommandError(std::move(guard).error()));
    return body(**guard);
  });
}

// Shared by the text and the image command, so both pin a suggestion by the same four arguments.
// The first argument that cannot be read ends the call with its error.
Result<CleanupReviewTarget> review_target(CallContext& ctx) {
  CleanupReviewTarget target;
  TOVA_TRY(target.kind, ctx.arg<RecordKind>("kind"));
  TOVA_TRY(target.record_id, ctx.arg<std::string>("recordId"));
  TOVA_TRY(target.suggested_at_ms, ctx.arg<std::int64_t>("suggestedAtMs"));
  TOVA_TRY(target.expected_version, ctx.arg<std::string>("expectedVersion"));
  return target;
}

// Makes no window check, unlike the two review commands: the list itself blanks the reason, label
// and time of concealed records.
CommandResult list_suggestions_command(CallContext& ctx) {
  TOVA_TRY(const std::uint32_t offset, ctx.arg<std::uint32_t>("offset"));
  return run_under_storage_guard(ctx, [offset](Storage& storage) -> CommandResult {
    auto page = list_cleanup_suggestions(storage, offset);
    if (!page) return err(CommandError(page.error().display()));
    return Reply(json::encode(*page));
  });
}

CommandResult cleanup_record_command(CallContext& ctx) {
  TOVA_TRY(auto target, review_target(ctx));
  TOVA_TRY(const std::uint64_t offset, ctx.arg<std::uint64_t>("offset"));
  // Checked before any work is scheduled, so a refused window causes no storage read. Bad
  // arguments are reported first, whichever window calls.
  if (!cleanup_reader_allowed(ctx.webview_label())) return err(CommandError(std::string(kCleanupAccessDenied)));
  return run_under_storage_guard(ctx, [target = std::move(target), offset](Storage& storage) -> CommandResult {
    auto answer = load_cleanup_review(storage, target, offset);
    if (!answer) return err(CommandError(answer.error().display()));
    return Reply(std::move(answer).value());
  });
}

CommandResult cleanup_image_command(CallContext& ctx) {
  TOVA_TRY(auto target, review_target(ctx));
  if (!cleanup_reader_allowed(ctx.webview_label())) return err(CommandError(std::string(kCleanupAccessDenied)));
  return run_under_storage_guard(ctx, [target = std::move(target)](Storage& storage) -> CommandResult {
    auto bytes = read_cleanup_image(storage, target);
    if (!bytes) return err(CommandError(bytes.error().display()));
    // The image goes back as raw bytes, not as JSON like the other replies here.
    return Reply::bytes(std::move(bytes).value());
  });
}

// Does not use run_under_storage_guard, which would hold the storage guard to the end of the job:
// here it has to be released before the change is announced.
CommandResult keep_record_command(CallContext& ctx) {
  KeepCleanupRequest request;
  TOVA_TRY(request.kind, ctx.arg<RecordKind>("kind"));
  TOVA_TRY(request.record_id, ctx.arg<std::string>("recordId"));
  TOVA_TRY(request.expected_version, ctx.arg<std::string>("expectedVersion"));
  // Optional: without it the keep applies to whatever suggestion is waiting for the record.
  TOVA_TRY(request.suggested_at_ms, ctx.opt_arg<std::int64_t>("suggestedAtMs"));
  TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
  // Without a review the approved list stays empty, so a pending AI change of the suggestion stops
  // the keep with AI_REVIEW_REQUIRED.
  if (review) request.approved = std::move(review->change_ids);
  // Looked up with try_get, so a missing flag does not fail the command, whereas missing storage
  // state does.
  std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  return ctx.run_blocking([state = std::move(state), request = std::move(request), lan]() -> CommandResult {
    // Declared outside the inner block so that it outlives the guard, which ends with that block.
    KeepCleanupOutcome outcome;
    {
      auto guard = read_storage_state(*state);
      if (!guard) return err(CommandError(std::move(guard).error()));
      auto kept = keep_cleanup_suggestion(**guard, request);
      if (!kept) return err(CommandError(kept.error().display()));
      outcome = *kept;
    }
    // Committed: the LAN session offers the change, and the main window reads the list again.
    mark_lan_local_change(lan);
    (void)automation::emit_to_main_window(kAiWorkspaceChangedEvent);
    // The result of the event is dropped above: the keep is already committed, so a failed emit
    // must not turn it into a failed command.
    return Reply(json::encode(outcome));
  });
}

}  // namespace cleanup_review_commands_detail

void register_cleanup_review_commands(CommandRegistry& registry) {
  using namespace cleanup_review_commands_detail;
  // The names are what callers send, so they must stay in step with the dispatcher's entries; the
  // functions run only when called.
  registry.bind("list_ai_cleanup_suggestions", list_suggestions_command);
  registry.bind("get_ai_cleanup_record", cleanup_record_command);
  registry.bind("get_ai_cleanup_image", cleanup_image_command);
  registry.bind("keep_ai_cleanup_record", keep_record_command);
}

}  // namespace tova::ai_history
