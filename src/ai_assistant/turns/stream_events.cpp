#include "ai_assistant/turns/stream_events.h"

#include <utility>

#include "app_config/labels.h"
#include "core/events.h"
#include "core/json_record.h"

namespace tova::ai_assistant {

const json::Enum<AssistantStreamKind>& describe(json::Tag<AssistantStreamKind>) {
  static const auto& e = json::describe_enum<AssistantStreamKind>({
      {"turn_started", AssistantStreamKind::TurnStarted},
      {"text_delta", AssistantStreamKind::TextDelta},
      {"reasoning_delta", AssistantStreamKind::ReasoningDelta},
      {"tool_started", AssistantStreamKind::ToolStarted},
      {"tool_finished", AssistantStreamKind::ToolFinished},
      {"step_persisted", AssistantStreamKind::StepPersisted},
      {"turn_completed", AssistantStreamKind::TurnCompleted},
  });
  return e;
}

const json::Record<AssistantStreamEvent>& describe(json::Tag<AssistantStreamEvent>) {
  static const auto& r = json::describe_record<AssistantStreamEvent>("AssistantStreamEvent", [](auto& r) {
    r.field("conversationId", &AssistantStreamEvent::conversation_id);
    r.field("turnId", &AssistantStreamEvent::turn_id);
    r.field("messageId", &AssistantStreamEvent::message_id).omit_empty();
    r.field("kind", &AssistantStreamEvent::kind);
    r.field("delta", &AssistantStreamEvent::delta).omit_empty();
    r.field("toolTrace", &AssistantStreamEvent::tool_trace).omit_empty();
    r.field("navTargets", &AssistantStreamEvent::nav_targets).omit_empty();
    r.field("status", &AssistantStreamEvent::status).omit_empty();
    r.field("error", &AssistantStreamEvent::error).omit_empty();
  });
  return r;
}

json::Value assistant_stream_payload(const AssistantStreamEvent& event) { return json::encode(event); }

void emit_assistant_stream(AssistantStreamEvent event) {
  events().emit_to(kMainWindowLabel, kAssistantStreamEventName, assistant_stream_payload(event));
}

void emit_provider_delta(const StreamEventContext& context, std::string_view piece_kind, std::string delta) {
  AssistantStreamEvent event;
  event.conversation_id = context.conversation_id;
  event.turn_id = context.turn_id;
  event.message_id = context.message_id;
  event.kind = piece_kind == "reasoning" ? AssistantStreamKind::ReasoningDelta : AssistantStreamKind::TextDelta;
  event.delta = std::move(delta);
  emit_assistant_stream(std::move(event));
}

namespace stream_events_detail {

AssistantStreamEvent step_event(const StreamEventContext& context, AssistantStreamKind kind) {
  AssistantStreamEvent event;
  event.conversation_id = context.conversation_id;
  event.turn_id = context.turn_id;
  event.message_id = context.message_id;
  event.kind = kind;
  return event;
}

}  // namespace stream_events_detail

AssistantStreamEvent turn_started_event(std::string conversation_id, std::string turn_id) {
  AssistantStreamEvent event;
  event.conversation_id = std::move(conversation_id);
  event.turn_id = std::move(turn_id);
  event.kind = AssistantStreamKind::TurnStarted;
  event.status = "streaming";
  return event;
}

AssistantStreamEvent tool_started_event(const StreamEventContext& context, StoredToolTrace tool_trace) {
  AssistantStreamEvent event = stream_events_detail::step_event(context, AssistantStreamKind::ToolStarted);
  event.tool_trace = std::move(tool_trace);
  return event;
}

AssistantStreamEvent tool_finished_event(const StreamEventContext& context, StoredToolTrace tool_trace,
                                         std::vector<StoredNavTarget> nav_targets) {
  AssistantStreamEvent event = stream_events_detail::step_event(context, AssistantStreamKind::ToolFinished);
  event.tool_trace = std::move(tool_trace);
  event.nav_targets = std::move(nav_targets);
  return event;
}

AssistantStreamEvent step_persisted_event(const StreamEventContext& context, std::vector<StoredNavTarget> nav_targets) {
  AssistantStreamEvent event = stream_events_detail::step_event(context, AssistantStreamKind::StepPersisted);
  event.nav_targets = std::move(nav_targets);
  return event;
}

AssistantStreamEvent turn_completed_event(std::string conversation_id, std::string turn_id, std::string status,
                                          std::optional<std::string> error) {
  AssistantStreamEvent event;
  event.conversation_id = std::move(conversation_id);
  event.turn_id = std::move(turn_id);
  event.kind = AssistantStreamKind::TurnCompleted;
  event.status = std::move(status);
  event.error = std::move(error);
  return event;
}

}  // namespace tova::ai_assistant
