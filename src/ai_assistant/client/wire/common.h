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

// What a family does with the data of one stream event before reading it.
enum class EventData {
  Skip,  // nothing to read (a blank event)
  End,   // the family's end marker: later bytes are not read
  Read,  // one event record of the family
};
// Blank data (spaces, tabs and line breaks only) is skipped, anything else read.
EventData skip_blank_data(std::string_view data);

// The stream decoder of a family as one small dialect on the shared frame: `Dialect` names its
// event record `Event`, sorts each event's data with `static EventData sort(std::string_view&)`
// (which may trim it), and reads each event with
// `Status<ProviderError> read(const SseEvent&, const Event&, StreamCapture&, const Emit&, bool& done)`,
// keeping in itself whatever the family carries from one event to the next; `done` set ends the
// stream as the end marker does.
template <typename Dialect>
class DialectStreamDecoder final : public EventStreamDecoder {
 public:
  using EventStreamDecoder::EventStreamDecoder;

 protected:
  Status<ProviderError> on_event(const SseEvent& event, const Emit& emit) override {
    std::string_view data = event.data;
    switch (Dialect::sort(data)) {
      case EventData::Skip:
        return no_error();
      case EventData::End:
        mark_done();
        return no_error();
      case EventData::Read:
        break;
    }
    auto parsed = json::decode_text<typename Dialect::Event>(data);
    if (!parsed) return err(unreadable_answer("stream event", parsed.error()));
    bool done = false;
    TOVA_CHECK(dialect_.read(event, *parsed, capture_, emit, done));
    if (done) mark_done();
    return no_error();
  }

 private:
  Dialect dialect_;
};

// A whole answer of record `Answer`, read into a capture by `read(const Answer&, StreamCapture&)`.
template <typename Answer, typename Read>
Result<ChatResponse, ProviderError> decode_whole_answer(std::string_view body, Read&& read) {
  auto answer = json::decode_text<Answer>(body);
  if (!answer) return err(unreadable_answer("answer", answer.error()));
  StreamCapture capture;
  TOVA_CHECK(read(*answer, capture));
  return capture.response();
}

// An answer or event that carries an `error` member fails with the provider's text for it.
Status<ProviderError> error_member_status(const json::Value& error);

// A JSON request to `url`; the target's key, when it has one, goes in the header `key_header`
// after `key_prefix`.
WireRequest json_wire_request(std::string url, const ProviderTarget& target, std::string_view key_header,
                              std::string_view key_prefix, std::string body);

// Each record of a provider's answer reads leniently: keys it does not know pass, a key given twice
// keeps its later value, and only the object form counts.
template <typename R>
void provider_record_rules(R& r) {
  r.positional(false);
  r.repeated_keys(json::RepeatedKeys::LaterWins);
}

}  // namespace tova::ai_assistant::client::wire
