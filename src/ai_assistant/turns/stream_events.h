// The one event a running turn reports its progress through, "ai-assistant-stream", sent to the
// main window only: the start and end of the turn, streamed answer and reasoning pieces, each tool
// call as it starts and finishes, and each stored step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/conversations/messages.h"
#include "core/json.h"

namespace tova::ai_assistant {

inline constexpr std::string_view kAssistantStreamEventName = "ai-assistant-stream";

enum class AssistantStreamKind { TurnStarted, TextDelta, ReasoningDelta, ToolStarted, ToolFinished, StepPersisted, TurnCompleted };

// Written with its keys in field order; an absent value is left out, never written as null.
struct AssistantStreamEvent {
  std::string conversation_id;
  std::string turn_id;
  std::optional<std::string> message_id;  // kinds that belong to one stored assistant message
  AssistantStreamKind kind = AssistantStreamKind::TurnStarted;
  std::optional<std::string> delta;  // text_delta, reasoning_delta
  std::optional<StoredToolTrace> tool_trace;  // tool_started, tool_finished
  // tool_finished, step_persisted: the step's navigation targets so far; left out when none.
  std::vector<StoredNavTarget> nav_targets;
  std::optional<std::string> status;  // turn_started ("streaming"), turn_completed
  std::optional<std::string> error;   // turn_completed after a failed turn
};

const json::Enum<AssistantStreamKind>& describe(json::Tag<AssistantStreamKind>);
const json::Record<AssistantStreamEvent>& describe(json::Tag<AssistantStreamEvent>);

// The payload as it goes out.
json::Value assistant_stream_payload(const AssistantStreamEvent& event);
// Sends the event to the window labelled "main"; whether it arrives never changes the turn.
void emit_assistant_stream(AssistantStreamEvent event);

// The identifiers every event of one step carries.
struct StreamEventContext {
  std::string conversation_id;
  std::string turn_id;
  std::string message_id;
};

// One streamed piece: "reasoning_delta" when `piece_kind` is exactly "reasoning", else "text_delta".
void emit_provider_delta(const StreamEventContext& context, std::string_view piece_kind, std::string delta);

// The events of the other kinds, with the keys their kind carries.
AssistantStreamEvent turn_started_event(std::string conversation_id, std::string turn_id);
AssistantStreamEvent tool_started_event(const StreamEventContext& context, StoredToolTrace tool_trace);
AssistantStreamEvent tool_finished_event(const StreamEventContext& context, StoredToolTrace tool_trace,
                                         std::vector<StoredNavTarget> nav_targets);
AssistantStreamEvent step_persisted_event(const StreamEventContext& context, std::vector<StoredNavTarget> nav_targets);
// `status`: "completed", "cancelled" or "error"; `error` only when the loop ended with an error text.
AssistantStreamEvent turn_completed_event(std::string conversation_id, std::string turn_id, std::string status,
                                          std::optional<std::string> error);

}  // namespace tova::ai_assistant
