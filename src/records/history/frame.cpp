/*
 * Carries a history command from its handler to the reply: the state is looked up, a blocking task
 * is started, the guard is taken and the body runs. Bodies report failure through their Result,
 * and an exception that escapes one is turned into the same kind of error, so both are recorded at
 * a single point.
 */
#include "records/history/frame.h"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app_diagnostics/command_failure.h"
#include "records/history/record_services.h"

namespace tova {

Result<json::Value, std::string> with_storage_read_guard(const StorageState& state, const HistoryStorageBody& body) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // The guard is a local, so it is held until the body has returned and released on each way out,
  // exceptions included.
  return body(**guard);
}

Result<json::Value, std::string> run_history_task(AppDiagnosticOperation operation,
                                                  std::chrono::steady_clock::time_point start,
                                                  const std::function<Result<json::Value, std::string>()>& task) {
  // A placeholder failure, replaced by the task's answer or by one of the handlers below.
  Result<json::Value, std::string> outcome = err(std::string());
  try {
    outcome = task();
  } catch (const std::exception& e) {
    outcome = err(fmt::format("存储后台任务异常结束：{}", e.what()));
  } catch (...) {
    outcome = err(std::string("存储后台任务异常结束：unknown exception"));
  }
  // Placed after the try block so that returned errors and converted exceptions both pass through
  // it once.
  if (!outcome) record_command_failure(operation, outcome.error(), start);
  return outcome;
}

CommandResult run_history_command_with_state(CallContext& ctx, AppDiagnosticOperation operation,
                                             HistoryStateBody body) {
  // Taken before the task is handed over, so the recorded duration includes any wait for the task
  // to start.
  const auto start = std::chrono::steady_clock::now();
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  // The task holds its own copy of the state handle and owns the body, so it does not depend on
  // the handler's locals.
  return ctx.run_blocking([operation, start, state, body = std::move(body)]() -> CommandResult {
    auto outcome = run_history_task(operation, start, [&] { return body(*state); });
    if (!outcome) return err(CommandError(std::move(outcome).error()));
    return Reply(std::move(outcome).value());
  });
}

// Taking the guard happens inside the wrapped body, so a failure to get it is recorded like any
// other failure of the command.
CommandResult run_history_command(CallContext& ctx, AppDiagnosticOperation operation, HistoryStorageBody body) {
  return run_history_command_with_state(
      ctx, operation, [body = std::move(body)](const StorageState& state) { return with_storage_read_guard(state, body); });
}

void bind_favorite_command(CommandRegistry& registry, std::string_view name, FavoriteSetter set) {
  registry.bind(std::string(name), [set = std::move(set)](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    TOVA_TRY(const bool favorite, ctx.arg<bool>("favorite"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    // Without an aiReview argument the list is empty, which means that no AI change is approved.
    std::vector<std::string> approved = review ? std::move(review->change_ids) : std::vector<std::string>{};
    // The setter is copied because the handler can be called again, while the id and the approved
    // list belong to this call and are moved.
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [set, record_id = std::move(record_id), favorite,
         approved = std::move(approved)](Storage& storage) -> Result<json::Value, std::string> {
          auto item = set(storage, record_id, favorite, approved);
          if (!item) return err(item.error().display());
          return std::move(*item);
        });
  });
}

}  // namespace tova
