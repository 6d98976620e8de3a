// What the three wire families share: the errors a decoder raises, the stream decoder frame (start
// event, SSE reading, failure kept, end event) with its capture of text, reasoning, tool calls and
// usage, and the steps every request takes from the chat messages.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/client/provider_client.h"
#include "ai_assistant/client/wire.h"
#include "ai_assistant/client/wire/sse.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::ai_assistant::client::wire {

using Emit = std::function<void(const StreamEvent&)>;

ProviderError stream_error(std::string message);
ProviderError protocol_error(std::string message);
// A body or event that does not read as the family's answer.
ProviderError unreadable_answer(std::string_view what, const std::string& reason);

// The message an `error` member names: the member itself when it is a text, else its "message";
// no value when neither is a text that is not empty.
std::optional<std::string> named_error_message(const json::Value& error);
// The provider's text for an `error` member: the message it names, else its compact JSON.
std::string error_text_of(const json::Value& error);

// Tool-call arguments for the families that take an object: an object as it is, a text that holds
// an object parsed, anything else an empty object.
json::Value arguments_object(const json::Value& arguments);
// Tool-call arguments as JSON text: a text as it is (it already is one), else the compact JSON.
std::string arguments_text(const json::Value& arguments);

// The messages in the order they go out: within each run of messages between two assistant
// messages, the tool messages come first (in their order), then the user messages. Providers want
// the answers to an assistant's tool calls right after it, before anything else, while the
// attachments of one tool answer follow it as a user message.
std::vector<const ChatMessage*> wire_message_order(const ChatRequest& request);

// The text and reasoning of an answer, its tool calls joined from their fragments, and its usage;
// every piece also goes out as an event.
class StreamCapture {
 public:
  void text(std::string_view piece, const Emit& emit);
  void reasoning(std::string_view piece, const Emit& emit);
  void signature(std::string_view piece, const Emit& emit);
  // A fragment of the tool call at `index`: an id or a name that the call has not got yet is
  // kept; text arguments are joined, an object taken as the call's arguments.
  void tool_call(std::size_t index, std::string_view id, std::string_view name, const json::Value& arguments,
                 const Emit& emit);
  void set_usage(Usage usage) { usage_ = std::move(usage); }
  std::size_t tool_calls_seen() const { return calls_.size(); }

  // The end event with what `options` ask for.
  StreamEvent end_event(const ChatOptions& options) const;
  // The whole answer, for decoders of a body answered at once.
  ChatResponse response() const;

 private:
  struct Call {
    std::string id;
    std::string name;
    std::string arguments_text;
    std::optional<json::Value> arguments_value;
  };
  std::vector<ToolCallPart> joined_calls() const;

  std::string text_;
  std::string reasoning_;
  bool reasoning_seen_ = false;
  std::map<std::size_t, Call> calls_;
  std::optional<Usage> usage_;
};

// The frame of a family's stream decoder: Start first, the family's events as they complete,
// End once at the finish; after an error every later call answers with that error.
class EventStreamDecoder : public StreamDecoder {
 public:
  explicit EventStreamDecoder(const ChatOptions& options) : options_(options) {}
  Status<ProviderError> feed(std::string_view bytes, const std::function<void(const StreamEvent&)>& emit) final;
  Status<ProviderError> finish(const std::function<void(const StreamEvent&)>& emit) final;

 protected:
  // One server-sent event of the family.
  virtual Status<ProviderError> on_event(const SseEvent& event, const Emit& emit) = 0;
  // The family's last event has come: later bytes are not read.
  void mark_done() { done_ = true; }

  StreamCapture capture_;

 private:
  Status<ProviderError> fail(Status<ProviderError> status);
  void start(const Emit& emit);

  ChatOptions options_;
  SseReader reader_;
  bool started_ = false;
  bool done_ = false;
  bool ended_ = false;
  std::optional<ProviderError> failed_;
};

// Each record of a provider's answer reads leniently: keys it does not know pass, a key given twice
// keeps its later value, and only the object form counts.
template <typename R>
void provider_record_rules(R& r) {
  r.positional(false);
  r.repeated_keys(json::RepeatedKeys::LaterWins);
}

}  // namespace tova::ai_assistant::client::wire
