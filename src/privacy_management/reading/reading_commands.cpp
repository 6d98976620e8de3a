#include "privacy_management/reading/reading_commands.h"

#include <memory>
#include <utility>

#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/clock.h"
#include "privacy_management/reading/reading.h"
#include "privacy_management/reading/reading_frame.h"
#include "records/history/record_services.h"
#include "storage/store.h"

namespace tova::privacy {

namespace {

using ReadBody = std::function<ReadResult(const StorageState&)>;

// The body goes to the blocking pool; a body that throws, or one the pool drops unrun, answers
// "privacy_read_failed".
CommandResult run_privacy_read(CallContext& ctx, ReadBody body) {
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  return run_blocking_or_fail(
      ctx,
      [state = std::move(state), body = std::move(body)]() -> CommandResult {
        auto outcome = body(*state);
        if (!outcome) return err(CommandError(std::move(outcome).error()));
        return Reply(std::move(outcome).value());
      },
      std::string(kPrivacyReadFailed));
}

CommandResult record_states_command(CallContext& ctx) {
  TOVA_TRY(const RecordKind kind, ctx.arg<RecordKind>("kind"));
  TOVA_TRY(auto ids, ctx.arg<std::vector<std::string>>("recordIds"));
  return run_privacy_read(ctx, [kind, ids = std::move(ids)](const StorageState& state) {
    return load_record_states(state, kind, ids);
  });
}

CommandResult text_preview_command(CallContext& ctx) {
  TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
  TOVA_TRY(auto id, ctx.arg<std::string>("recordId"));
  return run_privacy_read(ctx, [kind = std::move(kind), id = std::move(id)](const StorageState& state) {
    return load_text_preview(state, kind, id);
  });
}

CommandResult record_content_command(CallContext& ctx) {
  TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
  TOVA_TRY(auto id, ctx.arg<std::string>("recordId"));
  // The unmasked text goes to the main window only; any other caller learns nothing, not even
  // whether the record is private.
  if (ctx.webview_label() != kPrivacyContentWindow)
    return err(CommandError(reading_detail::coded_text(kPrivacyRecordUnavailable)));
  return run_privacy_read(ctx, [kind = std::move(kind), id = std::move(id)](const StorageState& state) {
    return load_record_content(state, kind, id);
  });
}

CommandResult records_command(CallContext& ctx) {
  PrivateRecordsQuery query;
  TOVA_TRY(query.offset, ctx.arg<std::uint64_t>("offset"));
  TOVA_TRY(query.limit, ctx.arg<std::uint32_t>("limit"));
  TOVA_TRY(query.start_ms, ctx.opt_arg<std::int64_t>("startMs"));
  TOVA_TRY(query.end_ms, ctx.opt_arg<std::int64_t>("endMs"));
  TOVA_TRY(auto undated, ctx.opt_arg<bool>("undatedOnly"));
  query.undated_only = undated.value_or(false);
  return run_privacy_read(ctx, [query](const StorageState& state) { return load_private_records_page(state, query); });
}

CommandResult timeline_command(CallContext& ctx) {
  return run_privacy_read(ctx, [](const StorageState& state) { return load_privacy_timeline(state); });
}

CommandResult overview_command(CallContext& ctx) {
  return run_privacy_read(ctx, [](const StorageState& state) { return load_privacy_overview(state, clock().now_ms()); });
}

}  // namespace

void register_privacy_reading_commands(CommandRegistry& registry) {
  registry.bind("privacy_management_record_states", record_states_command);
  registry.bind("privacy_management_text_preview", text_preview_command);
  registry.bind("privacy_management_record_content", record_content_command);
  registry.bind("privacy_management_records", records_command);
  registry.bind("privacy_management_timeline", timeline_command);
  registry.bind("privacy_management_overview", overview_command);
}

}  // namespace tova::privacy
