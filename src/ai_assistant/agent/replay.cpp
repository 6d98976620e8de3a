#include "ai_assistant/agent/replay.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/text_util.h"
#include "core/json.h"

namespace tova::ai_assistant::agent {

namespace replay_detail {

constexpr std::string_view kAccessChangedError = "AI_ASSISTANT_ACCESS_CHANGED";
constexpr std::string_view kImageNote =
    "Image pixels are not retained in saved history. Request the image again under current permissions if needed.";

bool stored_under_scope(const std::optional<json::Value>& usage, std::string_view access_scope) {
  if (!usage || !usage->is_object()) return false;
  const json::Value* scope = usage->get("accessScope");
  return scope && scope->is_string() && scope->as_string() == access_scope;
}

std::optional<std::size_t> scope_cut(const std::vector<StoredMessage>& messages, std::string_view access_scope) {
  const std::size_t count = messages.size();
  std::optional<std::size_t> stale;
  for (std::size_t i = count; i-- > 0;) {
    if (messages[i].role == "tool" && !stored_under_scope(messages[i].usage, access_scope)) {
      stale = i;
      break;
    }
  }
  if (!stale) return std::nullopt;
  std::optional<std::size_t> later_tool;
  for (std::size_t j = *stale + 1; j < count; ++j) {
    if (messages[j].role == "tool") {
      later_tool = j;
      break;
    }
  }
  if (!later_tool) return count - 1;
  // The step that produced the later result was asked for by the newest assistant message in
  // between: it and everything after it ran under the current grants.
  for (std::size_t a = *later_tool; a-- > *stale + 1;)
    if (messages[a].role == "assistant") return a - 1;
  return count - 1;
}

std::optional<std::size_t> stop_cut(const std::vector<StoredMessage>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == "assistant" && messages[i].error_message == kAccessChangedError) return i;
  return std::nullopt;
}

// What a stale step still tells the model: the writes it made, so that they are not made again.
std::optional<ProviderMessage> write_summary(const StoredMessage& message) {
  if (message.operation_ids.empty()) return std::nullopt;
  std::string names;
  for (const StoredToolTrace& trace : message.tool_traces) {
    if (!trace.operation_id) continue;
    if (!names.empty()) names += ", ";
    names += trace.tool_name;
  }
  std::string text = names.empty() ? std::string("Previous write operations were already applied. Do not repeat them.")
                                   : "Previous write operations were already applied (" + names + "). Do not repeat them.";
  return ProviderMessage(ProviderAssistantEntry{std::nullopt, std::move(text), {}});
}

bool has_stored_result(const std::vector<StoredMessage>& messages, std::size_t assistant, const std::string& call_id) {
  for (std::size_t k = assistant + 1; k < messages.size() && messages[k].role == "tool"; ++k)
    if (messages[k].tool_call_id == call_id) return true;
  return false;
}

std::optional<ProviderMessage> replayed_assistant(const std::vector<StoredMessage>& messages, std::size_t index) {
  const StoredMessage& message = messages[index];
  std::vector<StoredToolCall> calls;
  // The newest message's calls can have no results yet: an answer cut off while it ran.
  if (index + 1 < messages.size())
    for (const StoredToolCall& call : message.tool_calls)
      if (has_stored_result(messages, index, call.call_id)) calls.push_back(call);
  if (calls.empty() && trim_white_space(message.content).empty()) return std::nullopt;
  return ProviderMessage(ProviderAssistantEntry{message.reasoning_content, message.content, std::move(calls)});
}

// A saved image result without its pixels: the model is told to ask for the image again.
std::string replayed_tool_text(const StoredMessage& message) {
  if (message.tool_name != "get_record_image_path") return message.content;
  auto parsed = json::parse(message.content);
  if (!parsed || !json::member_is_true(*parsed, "imageAttached")) return message.content;
  json::Object& object = parsed->as_object();
  object.set("imageAttached", false);
  object.set("note", std::string(kImageNote));
  return json::to_compact(*parsed);
}

}  // namespace replay_detail

ReplayCut replay_cut(const std::vector<StoredMessage>& messages, bool retry, std::string_view access_scope) {
  ReplayCut result;
  const std::optional<std::size_t> scope = retry ? replay_detail::scope_cut(messages, access_scope) : std::nullopt;
  const std::optional<std::size_t> stop = replay_detail::stop_cut(messages);
  if (scope && stop)
    result.cut = std::max(*scope, *stop);
  else
    result.cut = scope ? scope : stop;
  if (result.cut)
    for (std::size_t i = *result.cut; i-- > 0;)
      if (messages[i].role == "user") {
        result.start = i;
        break;
      }
  return result;
}

std::vector<ProviderMessage> replay_history(const std::vector<StoredMessage>& messages, bool retry,
                                            std::string_view access_scope) {
  const ReplayCut cut = replay_cut(messages, retry, access_scope);
  std::vector<ProviderMessage> out;
  for (std::size_t i = cut.start; i < messages.size(); ++i) {
    const StoredMessage& message = messages[i];
    if (message.role == "user") {
      out.push_back(ProviderUserEntry{message.content, {}});
      continue;
    }
    if (cut.cut && i <= *cut.cut) {
      if (auto summary = replay_detail::write_summary(message)) out.push_back(std::move(*summary));
      continue;
    }
    if (message.role == "assistant") {
      if (auto entry = replay_detail::replayed_assistant(messages, i)) out.push_back(std::move(*entry));
    } else if (message.role == "tool" && message.tool_call_id) {
      out.push_back(ProviderToolEntry{*message.tool_call_id, replay_detail::replayed_tool_text(message), {}});
    }
  }
  return out;
}

}  // namespace tova::ai_assistant::agent
