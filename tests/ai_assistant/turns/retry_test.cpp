// Which answer may be run again: the last assistant message after the last user message, named
// exactly, in a state that is no proper answer (and not one the user stopped).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_assistant/turns/send.h"

namespace tova::ai_assistant {
namespace {

// A message written as "id role status", then optional parts: "error=CODE", "calls=a,b",
// "for=CALL", "text=CONTENT" (no spaces in the parts).
StoredMessage retry_test_message(const std::string& shorthand) {
  StoredMessage m;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= shorthand.size()) {
    std::size_t end = shorthand.find(' ', start);
    if (end == std::string::npos) end = shorthand.size();
    parts.push_back(shorthand.substr(start, end - start));
    start = end + 1;
  }
  m.id = parts.at(0);
  m.role = parts.at(1);
  m.status = parts.at(2);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const std::string value = part.substr(part.find('=') + 1);
    if (part.rfind("error=", 0) == 0) m.error_message = value;
    if (part.rfind("for=", 0) == 0) m.tool_call_id = value;
    if (part.rfind("text=", 0) == 0) m.content = value == "_" ? std::string(" \n ") : value;
    if (part.rfind("calls=", 0) == 0) {
      std::size_t from = 0;
      while (from <= value.size()) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        m.tool_calls.push_back(StoredToolCall{value.substr(from, comma - from), "list_groups", json::Value()});
        from = comma + 1;
      }
    }
  }
  return m;
}

TEST(RetryTargetTest, OnlyTheLastAnswerThatIsNoProperAnswerIsRetried) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    const char* target;
    const char* expected;  // the user message id, or the refusal
  };
  const char* refused = "AI_ASSISTANT_RETRY_UNAVAILABLE";
  const std::vector<Case> cases = {
      // The status of the answer.
      {"stopped by exit", {"u1 user completed", "a1 assistant cancelled error=AI_STREAM_INTERRUPTED"}, "a1", "u1"},
      {"stopped by switching off", {"u1 user completed", "a1 assistant cancelled error=AI_ASSISTANT_STOP_DISABLED"},
       "a1", "u1"},
      {"stopped by an access change",
       {"u1 user completed", "a1 assistant cancelled error=AI_ASSISTANT_ACCESS_CHANGED"}, "a1", "u1"},
      {"stopped by the user", {"u1 user completed", "a1 assistant cancelled error=AI_ASSISTANT_USER_STOPPED"}, "a1",
       refused},
      {"cancelled without a code", {"u1 user completed", "a1 assistant cancelled"}, "a1", refused},
      {"cancelled with another code", {"u1 user completed", "a1 assistant cancelled error=AI_ASSISTANT_STEP_LIMIT"},
       "a1", refused},
      {"completed with text", {"u1 user completed", "a1 assistant completed text=Hello"}, "a1", refused},
      {"completed empty", {"u1 user completed", "a1 assistant completed"}, "a1", "u1"},
      {"completed blank", {"u1 user completed", "a1 assistant completed text=_"}, "a1", "u1"},
      {"error", {"u1 user completed", "a1 assistant error error=AI_ASSISTANT_EMPTY_REPLY"}, "a1", "u1"},
      {"error with tool calls", {"u1 user completed", "a1 assistant error calls=c1", "t1 tool completed for=c1"}, "a1",
       refused},
      {"streaming", {"u1 user completed", "a1 assistant streaming"}, "a1", refused},
      // Tool calls and their results.
      {"every call answered",
       {"u1 user completed", "a1 assistant completed calls=c1,c2 text=Looking", "t1 tool completed for=c1",
        "t2 tool completed for=c2"},
       "a1", "u1"},
      {"one result missing",
       {"u1 user completed", "a1 assistant completed calls=c1,c2", "t1 tool completed for=c1"}, "a1", refused},
      {"results of other calls",
       {"u1 user completed", "a1 assistant completed calls=c1", "t1 tool completed for=c9"}, "a1", refused},
      {"no results", {"u1 user completed", "a1 assistant completed calls=c1"}, "a1", refused},
      {"a later step followed",
       {"u1 user completed", "a1 assistant completed calls=c1", "t1 tool completed for=c1",
        "a2 assistant error error=AI_STREAM_INTERRUPTED"},
       "a1", refused},
      {"the later step", {"u1 user completed", "a1 assistant completed calls=c1", "t1 tool completed for=c1",
                          "a2 assistant error error=AI_STREAM_INTERRUPTED"},
       "a2", "u1"},
      // Which message is named.
      {"an older answer",
       {"u1 user completed", "a1 assistant error", "u2 user completed", "a2 assistant error"}, "a1", refused},
      {"the last answer of several turns",
       {"u1 user completed", "a1 assistant error", "u2 user completed", "a2 assistant error"}, "a2", "u2"},
      {"the user message", {"u1 user completed", "a1 assistant error"}, "u1", refused},
      {"an id of elsewhere", {"u1 user completed", "a1 assistant error"}, "a9", refused},
      {"last message a user message", {"u1 user completed", "a1 assistant error", "u2 user completed"}, "a1",
       refused},
      {"no user message", {"a1 assistant error"}, "a1", refused},
      {"only tool messages after the user", {"u1 user completed", "t1 tool completed for=c1"}, "t1", refused},
      {"empty conversation", {}, "a1", refused},
  };
  for (const Case& c : cases) {
    ConversationDetail conversation;
    for (const std::string& shorthand : c.messages) conversation.messages.push_back(retry_test_message(shorthand));
    auto r = check_retry_target(conversation, c.target);
    EXPECT_EQ(r ? r.value() : r.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tova::ai_assistant
