// The frame every image history command runs in: its work as one blocking task, the storage read
// guard taken once for the body, the error text the UI receives, and one diagnostic event per
// failure.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app_services/error_classification.h"
#include "commands/command_registry.h"
#include "core/json.h"
#include "core/result.h"
#include "storage/store.h"

namespace tova {

// A body that takes the storage read guard itself, after checks that need no storage.
using HistoryStateBody = std::function<Result<json::Value, std::string>(const StorageState&)>;
// A body that runs under the guard the frame took; it passes the Storage down and never takes the
// guard again.
using HistoryStorageBody = std::function<Result<json::Value, std::string>(Storage&)>;

// Runs `body` under the shared side of the storage read guard ("存储状态读锁已损坏" when poisoned).
Result<json::Value, std::string> with_storage_read_guard(const StorageState& state, const HistoryStorageBody& body);

// The blocking task's own outcome: the body's answer, or, when the body left by an exception,
// "存储后台任务异常结束：{}" with its description. On failure records the one diagnostic event of
// `operation` with the time since `start`.
Result<json::Value, std::string> run_history_task(AppDiagnosticOperation operation,
                                                  std::chrono::steady_clock::time_point start,
                                                  const std::function<Result<json::Value, std::string>()>& task);

// The handler's side: looks up the managed StorageState (its absence is the dispatcher's text, no
// event), then runs the body as one blocking task.
CommandResult run_history_command(CallContext& ctx, AppDiagnosticOperation operation, HistoryStorageBody body);
CommandResult run_history_command_with_state(CallContext& ctx, AppDiagnosticOperation operation,
                                             HistoryStateBody body);

// A favourite command of one record kind: it decodes `recordId`, `favorite` and the optional
// `aiReview`, and runs `set` (record id, favourite, approved AI change ids) as one blocking write
// task whose answer is the record's item.
using FavoriteSetter = std::function<Result<json::Value, StorageError>(
    Storage&, const std::string& record_id, bool favorite, const std::vector<std::string>& approved)>;
void bind_favorite_command(CommandRegistry& registry, std::string_view name, FavoriteSetter set);

}  // namespace tova
