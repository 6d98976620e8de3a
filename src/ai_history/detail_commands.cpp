// get_ai_operation_detail and get_ai_history_record: reads on the blocking pool under the storage
// read lock. revealPrivate counts only for the main window; any other caller gets the concealed
// answers without an error.

#include <cstdint>
#include <optional>
#include <string>

#include "ai_history/changed_record.h"
#include "ai_history/commands.h"
#include "ai_history/detail.h"
#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace {

// Everything taken from ctx is read before the task is queued; the closure owns its storage
// handle, id and flag and never touches ctx. A bad argument therefore returns before any storage
// work.
CommandResult operation_detail_command(CallContext& ctx) {
  TOVA_TRY(auto id, ctx.arg<std::string>("id"));
  TOVA_TRY(auto requested, ctx.opt_arg<bool>("revealPrivate"));
  // An absent flag counts as false. The webview label is judged here, so the task carries only the
  // settled answer.
  const bool reveal = reveal_private_allowed(ctx.webview_label(), requested.value_or(false));
  TOVA_TRY(auto storage, ctx.state<StorageState>("state"));
  return run_blocking_or_fail(
      ctx,
      [storage, id = std::move(id), reveal]() -> CommandResult {
        // The guard has to stay alive until the detail is read, because the Storage passed on is
        // reached through it.
        auto guard = read_storage_state(*storage);
        if (!guard) return err(CommandError(guard.error()));
        auto detail = read_ai_operation_detail(**guard, id, reveal);
        if (!detail) return err(CommandError(storage_error_display(detail.error())));
        return Reply(std::move(detail).value());
      },
      "AI 操作详情的读取任务异常结束");
}

// Same shape as the detail command, with the arguments gathered into one request that is moved
// into the task.
CommandResult history_record_command(CallContext& ctx) {
  HistoryRecordRequest request;
  TOVA_TRY(request.change_id, ctx.arg<std::string>("changeId"));
  TOVA_TRY(auto offset, ctx.opt_arg<std::uint64_t>("offset"));
  TOVA_TRY(request.expected_version, ctx.opt_arg<std::string>("expectedVersion"));
  TOVA_TRY(auto requested, ctx.opt_arg<bool>("revealPrivate"));
  // Without an offset the read starts at 0. expectedVersion has no default: its absence is passed
  // on as it is, for load_ai_history_record to interpret.
  request.offset = offset.value_or(0);
  request.reveal_private = reveal_private_allowed(ctx.webview_label(), requested.value_or(false));
  TOVA_TRY(auto storage, ctx.state<StorageState>("state"));
  return run_blocking_or_fail(
      ctx,
      [storage, request = std::move(request)]() -> CommandResult {
        auto guard = read_storage_state(*storage);
        if (!guard) return err(CommandError(guard.error()));
        auto page = load_ai_history_record(**guard, request);
        if (!page) return err(CommandError(storage_error_display(page.error())));
        return Reply(std::move(page).value());
      },
      "AI 操作记录的读取任务异常结束");
}

}  // namespace

// The names bound here are what callers invoke, so renaming one breaks them.
void register_detail_commands(CommandRegistry& registry) {
  registry.bind("get_ai_operation_detail", operation_detail_command);
  registry.bind("get_ai_history_record", history_record_command);
}

}  // namespace tova::ai_history
