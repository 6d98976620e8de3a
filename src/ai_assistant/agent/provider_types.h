// What one step of an assistant turn hands to the provider and gets back: the turn's provider
// message list (user, assistant and tool entries, oldest first), images given to the model (never
// stored), the step's tool definitions and the reply of one provider call.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai_assistant/conversations/messages.h"
#include "core/json.h"

namespace tova::ai_assistant {

// An image for the model only; tool execution produces it and nothing stores it.
struct ImageAttachment {
  std::string mime_type;
  std::string base64;  // standard Base64, passed on as it is
  std::optional<std::string> name;

  bool operator==(const ImageAttachment&) const = default;
};

struct ProviderUserEntry {
  std::string text;
  std::vector<ImageAttachment> images;

  bool operator==(const ProviderUserEntry&) const = default;
};

struct ProviderAssistantEntry {
  std::optional<std::string> reasoning;  // an empty text is kept apart from none
  std::string text;
  std::vector<StoredToolCall> tool_calls;  // the message store's type
};

struct ProviderToolEntry {
  std::string call_id;
  std::string text;  // the tool's answer for the model
  std::vector<ImageAttachment> images;

  bool operator==(const ProviderToolEntry&) const = default;
};

// One entry of the turn's provider message list.
using ProviderMessage = std::variant<ProviderUserEntry, ProviderAssistantEntry, ProviderToolEntry>;

// The result of one successful provider call.
struct ProviderReply {
  std::string text;                       // all text pieces in arrival order
  std::vector<StoredToolCall> tool_calls;  // from the end of the stream; empty when interrupted
  std::optional<std::string> reasoning;
  std::optional<json::Value> usage;  // the usage JSON object
  bool interrupted = false;          // the turn's stop signal ended the call
};

}  // namespace tova::ai_assistant
