// The stored history of a conversation turned into the provider message list of a turn's first
// step. Results gained under other AI-access grants, and everything said before the access changed
// in the middle of a turn, never reach the model again; the model still learns which writes were
// made, so that it does not make them twice. Image results lose their pixels, and tool calls
// without a stored result are left out so that the request stays well formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "ai_assistant/agent/provider_types.h"
#include "ai_assistant/conversations/messages.h"

namespace tova::ai_assistant::agent {

// Where the replay cuts the history: messages at or before the cut are stale (only user messages
// and write summaries remain of them), and nothing before `start` is replayed at all.
struct ReplayCut {
  std::optional<std::size_t> cut;
  std::size_t start = 0;
};

// In a retry, the scope cut after the newest tool result stored under another fingerprint (or
// without one); always, the stop cut at the newest assistant message stopped because the access
// changed. The later of the two wins; the start is the newest user message before it.
ReplayCut replay_cut(const std::vector<StoredMessage>& messages, bool retry, std::string_view access_scope);

// The provider messages of the stored history, oldest first.
std::vector<ProviderMessage> replay_history(const std::vector<StoredMessage>& messages, bool retry,
                                            std::string_view access_scope);

}  // namespace tova::ai_assistant::agent
