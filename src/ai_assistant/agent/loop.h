// The agent loop: one assistant turn carried from the prepared conversation to its end, in steps of
// one provider call each. Before a call it rebuilds the tools, the permission snapshot and the
// system prompt from the AI-access settings of that moment; after it, it stores the final answer or
// runs the requested tool calls one after another and stores the step. Every step leaves one
// assistant message, so a stopped or failed turn can be shown, continued or retried from the store.
#pragma once

#include <functional>
#include <string>

#include "ai_assistant/agent/tool_execution.h"
#include "ai_assistant/client/setup.h"
#include "ai_assistant/conversations/conversations.h"
#include "ai_assistant/turns/stop_signal.h"
#include "automation/app_handle.h"
#include "core/result.h"

namespace tova::ai_assistant {

// How a step runs one tool call; a turn uses execute_assistant_tool_call.
using ToolCallRunner = std::function<Result<ToolOutcome>(const ToolCallInput&)>;

// Everything a turn needs, owned by its runner for the life of the turn.
struct TurnContext {
  automation::AppHandle app;
  std::string conversation_id;
  std::string turn_id;
  ConversationDetail conversation;  // read back after the user message was stored
  ResolvedProvider provider;        // the turn's model, thinking and effort already resolved
  std::string language;             // "zh" unless the send named one
  TurnStopReceiver stop;
  bool guide_only = false;
  bool allow_settings_diagnosis = false;
  bool retry = false;
  ToolCallRunner run_tool;  // empty: execute_assistant_tool_call
};

// At most eight provider calls. The final status ("completed", "cancelled" or "error"), or the
// error text of a failed turn. Blocking: the whole turn runs on one blocking-pool thread.
Result<std::string> run_agent_loop(TurnContext& turn);

// The step limit of one turn.
inline constexpr int kMaxAgentSteps = 8;

}  // namespace tova::ai_assistant
