#include "ai_assistant/agent/loop.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_assistant/agent/outcome.h"
#include "ai_assistant/agent/prompt.h"
#include "ai_assistant/agent/provider_call.h"
#include "ai_assistant/agent/provider_types.h"
#include "ai_assistant/agent/replay.h"
#include "ai_assistant/agent/step_store.h"
#include "ai_assistant/agent/tool_list.h"
#include "ai_assistant/codes.h"
#include "ai_assistant/turns/stream_events.h"
#include "automation/state/automation_state.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/text_util.h"
#include "storage/store.h"

namespace tova::ai_assistant {

namespace agent_loop_detail {

constexpr std::string_view kStatusStreaming = "streaming";
constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusCancelled = "cancelled";
constexpr std::string_view kStatusError = "error";
constexpr std::string_view kStepLimitCode = "AI_ASSISTANT_STEP_LIMIT";
constexpr std::string_view kEmptyReplyCode = "AI_ASSISTANT_EMPTY_REPLY";
constexpr std::string_view kStreamInterruptedCode = "AI_STREAM_INTERRUPTED";
constexpr std::string_view kTraceRunning = "running";
constexpr std::string_view kToolTaskFailedPrefix = "assistant tool task failed: ";
constexpr std::string_view kAccessStateUnavailable = "TRANSFER_STATE_UNAVAILABLE";

// What the tool calls of one step gathered, in the order they ran.
struct StepToolRun {
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> traces;
  std::vector<AssistantToolResult> results;
  std::optional<std::string> tool_error;
};

// The fixed parts of one turn the steps read.
struct LoopTurn {
  TurnContext& turn;
  const StorageState& storage;
  bool vision = false;
};

Result<std::string> stored_status(const LoopTurn& t, std::string_view status, std::string_view code) {
  auto appended = append_assistant_status_message(t.storage, t.turn.conversation_id, t.turn.provider.model, status,
                                                  std::string(code));
  if (!appended) return err(std::move(appended).error());
  return std::string(status);
}

// A failure of the blocking work itself becomes text like any tool error.
Result<ToolOutcome> run_one_tool(const LoopTurn& t, const ToolCallInput& input) {
  try {
    if (t.turn.run_tool) return t.turn.run_tool(input);
    return execute_assistant_tool_call(input);
  } catch (...) {
    return err(task_failure_text(kToolTaskFailedPrefix, std::current_exception()));
  }
}

void add_nav_target(std::vector<StoredNavTarget>& targets, const StoredNavTarget& target) {
  const bool listed = std::any_of(targets.begin(), targets.end(),
                                  [&](const StoredNavTarget& known) { return same_nav_target(known, target); });
  if (!listed) targets.push_back(target);
}

// The tool calls of one answer, one after another; a stop or a tool error ends the run early.
StepToolRun run_step_tools(const LoopTurn& t, const StreamEventContext& context,
                           const std::vector<StoredToolCall>& calls, const std::vector<agent::StepTool>& tools,
                           std::vector<ProviderMessage>& messages) {
  StepToolRun run;
  for (const StoredToolCall& call : calls) {
    if (t.turn.stop.reason()) break;
    emit_assistant_stream(tool_started_event(
        context, StoredToolTrace{call.call_id, call.fn_name, std::string(kTraceRunning), std::nullopt, std::nullopt}));

    ToolCallInput input;
    input.app = t.turn.app;
    input.function_name = call.fn_name;
    input.arguments = call.fn_arguments;
    input.conversation_id = t.turn.conversation_id;
    input.conversation_title = t.turn.conversation.conversation.title;
    input.offered = agent::tool_offered(call.fn_name, tools);
    input.guide_only = t.turn.guide_only;
    input.vision = t.vision;
    input.allow_settings_diagnosis = t.turn.allow_settings_diagnosis;
    input.stop = t.turn.stop;
    auto outcome = run_one_tool(t, input);
    if (!outcome) {
      // An error while the turn is stopped is the stop's doing; the next step start ends the turn.
      if (!t.turn.stop.reason()) run.tool_error = std::move(outcome).error();
      break;
    }

    ToolOutcome done = std::move(outcome).value();
    done.trace.call_id = call.call_id;
    if (done.operation_id &&
        std::find(run.operation_ids.begin(), run.operation_ids.end(), *done.operation_id) == run.operation_ids.end())
      run.operation_ids.push_back(*done.operation_id);
    for (const StoredNavTarget& target : done.nav_targets) add_nav_target(run.nav_targets, target);
    emit_assistant_stream(tool_finished_event(context, done.trace, run.nav_targets));
    run.traces.push_back(done.trace);
    messages.emplace_back(ProviderToolEntry{call.call_id, done.content, std::move(done.images)});
    run.results.push_back(AssistantToolResult{call.call_id, call.fn_name, std::move(done.content)});
  }
  return run;
}

}  // namespace agent_loop_detail

Result<std::string> run_agent_loop(TurnContext& turn) {
  using namespace agent_loop_detail;
  const std::shared_ptr<AutomationState> automation =
      turn.app.states ? turn.app.states->try_get<AutomationState>() : nullptr;
  const std::shared_ptr<StorageState> storage = turn.app.states ? turn.app.states->try_get<StorageState>() : nullptr;
  if (!storage) return err(std::string(kStateUnavailable));
  if (!automation) return err(std::string(kAccessStateUnavailable));
  const LoopTurn t{turn, *storage, agent::turn_has_vision(turn.provider.provider_id, turn.provider.model)};

  std::vector<ProviderMessage> messages;
  for (int step = 0;; ++step) {
    if (const auto reason = turn.stop.reason()) return stored_status(t, kStatusCancelled, stop_reason_code(*reason));
    if (step >= kMaxAgentSteps) return stored_status(t, kStatusError, kStepLimitCode);

    TOVA_TRY(const automation::DeviceTransferSettingsView view, agent::read_ai_access_snapshot(*automation));
    TOVA_TRY(const agent::StepAccess access,
             agent::build_step_access(view, turn.guide_only, turn.allow_settings_diagnosis, t.vision));
    // The history is turned into provider messages once; later steps only append.
    if (step == 0) messages = agent::replay_history(turn.conversation.messages, turn.retry, access.fingerprint);
    const std::string prompt = agent::build_system_prompt(turn.language, turn.guide_only,
                                                          turn.allow_settings_diagnosis, t.vision, access.snapshot);

    TOVA_TRY(const std::string message_id,
             append_assistant_status_message(*storage, turn.conversation_id, turn.provider.model, kStatusStreaming,
                                             std::nullopt));
    const StreamEventContext context{turn.conversation_id, turn.turn_id, message_id};

    auto called = run_provider_call(context, prompt, messages, access.tools, turn.provider, turn.stop);
    if (!called) {
      mark_step_message_failed(*storage, message_id, called.error());
      return err(std::move(called).error());
    }
    ProviderReply reply = std::move(called).value();

    const auto reason = turn.stop.reason();
    if (reason || reply.interrupted) {
      // Whatever arrived is kept; tool calls of a cut-short answer never run.
      const std::string_view code = reason ? stop_reason_code(*reason) : kStreamInterruptedCode;
      TOVA_CHECK(save_final_assistant_message(*storage, message_id, std::move(reply.text), std::move(reply.reasoning),
                                                 kStatusCancelled, std::string(code), std::move(reply.usage)));
      return std::string(kStatusCancelled);
    }

    if (reply.tool_calls.empty()) {
      const bool blank = trim_white_space(reply.text).empty();
      const std::string_view status = blank ? kStatusError : kStatusCompleted;
      std::optional<std::string> code;
      if (blank) code = std::string(kEmptyReplyCode);
      TOVA_CHECK(save_final_assistant_message(*storage, message_id, std::move(reply.text), std::move(reply.reasoning),
                                                 status, std::move(code), std::move(reply.usage)));
      return std::string(status);
    }

    messages.emplace_back(ProviderAssistantEntry{reply.reasoning, reply.text, reply.tool_calls});
    StepToolRun run = run_step_tools(t, context, reply.tool_calls, access.tools, messages);

    // Calls that never ran are not stored, so a retry finds no call without its result.
    MessageBody body;
    body.content = std::move(reply.text);
    body.reasoning_content = std::move(reply.reasoning);
    body.tool_calls.assign(reply.tool_calls.begin(),
                           reply.tool_calls.begin() + static_cast<std::ptrdiff_t>(run.traces.size()));
    body.operation_ids = run.operation_ids;
    body.nav_targets = run.nav_targets;
    body.tool_traces = std::move(run.traces);
    body.usage = std::move(reply.usage);
    TOVA_CHECK(persist_assistant_step(*storage, turn.conversation_id, message_id, body, run.results,
                                         access.fingerprint));
    emit_assistant_stream(step_persisted_event(context, std::move(run.nav_targets)));

    if (run.tool_error) {
      // The failed call is shown on a message of its own; the turn ends with its text either way.
      (void)append_assistant_status_message(*storage, turn.conversation_id, turn.provider.model, kStatusError,
                                            *run.tool_error);
      return err(std::move(*run.tool_error));
    }
  }
}

}  // namespace tova::ai_assistant
