// The message list one turn sends to the provider: the replayed history first, then what each
// step adds (the model's answers with their tool calls, and the tools' answers).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai_assistant/conversations/messages.h"

namespace tova::ai_assistant::agent {

// An image handed to the model with a tool's answer. Only ever held in memory: never stored.
struct ImageAttachment {
  std::string mime_type;
  std::string base64;  // standard Base64
  std::optional<std::string> name;
};

struct ProviderUserMessage {
  std::string text;
  std::vector<ImageAttachment> images;
};

struct ProviderAssistantMessage {
  std::optional<std::string> reasoning;
  std::string text;
  std::vector<StoredToolCall> tool_calls;
};

struct ProviderToolMessage {
  std::string call_id;
  std::string text;  // the tool's answer for the model
  std::vector<ImageAttachment> images;
};

using ProviderMessage = std::variant<ProviderUserMessage, ProviderAssistantMessage, ProviderToolMessage>;

}  // namespace tova::ai_assistant::agent
