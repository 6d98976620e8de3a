// A stand-in for the LLM providers in the assistant's tests: a loopback HTTP/1.1 server on an
// ephemeral port that answers each request with the next scripted reply (first in, first out; a
// default once the queue is empty) and records every request. Replies are whole JSON bodies, error
// statuses, or server-sent-event streams in the three wire formats (OpenAI Chat Completions,
// Anthropic Messages, Gemini), with pauses, stalls and dropped connections where a test needs them.
// It never talks to anything but 127.0.0.1. One thread runs all connections (Boost.Asio).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tova::testing {

using FakeLlmHeaders = std::vector<std::pair<std::string, std::string>>;

// Token counts a stream's usage chunk or a whole body carries; unset counts are left out.
struct FakeUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::optional<std::int64_t> total_tokens;      // unset: prompt + completion
  std::optional<std::int64_t> reasoning_tokens;  // OpenAI completion_tokens_details, Gemini thoughtsTokenCount
  std::optional<std::int64_t> cached_tokens;     // OpenAI prompt_tokens_details, Anthropic cache_read_input_tokens
};

// One step of a streamed (or, merged, of a whole) answer, in provider-neutral terms; the
// family builders turn each piece into what that provider sends.
struct FakePiece {
  enum class Kind {
    Text,       // a content delta
    Reasoning,  // a reasoning / thinking delta
    ToolCall,   // a tool-call fragment: id and name on the first one, arguments as partial JSON text
    Usage,      // the final usage chunk
    Empty,      // a chunk with an empty delta (the family's ordinary shape, nothing in it)
    Ping,       // a keep-alive: an SSE comment, or Anthropic's ping event
    Error,      // an error event in the middle of the stream
    Raw,        // `text` sent as it is, as one chunk (already framed as SSE, or not)
  };
  Kind kind = Kind::Text;
  std::string text;  // Text, Reasoning, Error (the message), Raw; ToolCall: the arguments fragment
  std::size_t index = 0;  // ToolCall: the call's position among the answer's calls
  std::string id;         // ToolCall: empty on follow-up fragments
  std::string name;       // ToolCall: empty on follow-up fragments
  FakeUsage usage;        // Usage
  std::chrono::milliseconds delay{0};  // a pause before this piece is sent

  static FakePiece text_delta(std::string text);
  static FakePiece reasoning(std::string text);
  static FakePiece tool_call(std::size_t index, std::string id, std::string name, std::string arguments);
  static FakePiece arguments(std::size_t index, std::string arguments_fragment);  // a follow-up fragment
  static FakePiece usage_chunk(FakeUsage usage);
  static FakePiece empty();
  static FakePiece ping();
  static FakePiece error(std::string message);
  static FakePiece raw(std::string bytes);
  // This piece after a pause.
  FakePiece after(std::chrono::milliseconds pause) &&;
};

// Options of the family builders.
struct FakeStreamOptions {
  std::string model = "fake-model";
  // OpenAI-style reasoning member: "reasoning_content" (DeepSeek, Kimi, Qwen) or "reasoning" (OpenRouter).
  std::string reasoning_field = "reasoning_content";
  // The stop reason; empty: the family's usual one ("stop"/"tool_calls", "end_turn"/"tool_use", "STOP").
  std::string finish_reason;
  // The stream's ordinary end ("data: [DONE]", message_stop); false leaves it out.
  bool terminate = true;
};

struct FakeChunk {
  std::string bytes;                   // written as one HTTP chunk (never a zero-size one)
  std::chrono::milliseconds delay{0};  // a pause before it
};

struct FakeReply {
  // Where the reply stops short.
  enum class Stall {
    None,
    BeforeHeaders,  // the request is read and recorded, then nothing is ever sent
    AfterHeaders,   // the status line and headers are sent, then nothing more
  };
  // What follows the last chunk of a streamed reply.
  enum class End {
    Finish,  // the terminating zero-size chunk; the connection stays open for the next request
    Close,   // the connection closes without the terminating chunk (dropped mid-stream)
    Stall,   // nothing more until the fake stops
  };

  int status = 200;
  // Sent as given, after the status line; Content-Length and Transfer-Encoding are the fake's.
  FakeLlmHeaders headers;
  std::string body;  // the whole body (Content-Length) when `streamed` is false
  bool streamed = false;  // chunked transfer: `chunks`, each one write, in order, with their pauses
  std::vector<FakeChunk> chunks;
  End end = End::Finish;
  std::chrono::milliseconds end_delay{0};  // a pause before the end
  Stall stall = Stall::None;
  // "{api_key}" in the body and in chunks is replaced with the request's key (Bearer token,
  // x-api-key, x-goog-api-key or the "key" query parameter), as some providers echo it in errors.
  bool echo_key = false;

  // A JSON body with a status (Content-Type application/json).
  static FakeReply json(int status, std::string body);
  // An error status whose body is {"error":{"message":...}} (OpenAI and most compatible
  // providers); "{api_key}" in the message becomes the request's key.
  static FakeReply error_status(int status, std::string message);
  // The same in the other two families' shapes.
  static FakeReply anthropic_error_status(int status, std::string type, std::string message);
  static FakeReply gemini_error_status(int status, std::string grpc_status, std::string message);
  // A raw event stream (Content-Type text/event-stream), one chunk per element.
  static FakeReply sse(std::vector<FakeChunk> chunks);
  static FakeReply stall_before_headers();
  static FakeReply stall_after_headers();

  // What each provider family sends, streamed and whole. A whole answer merges the pieces:
  // texts and reasoning joined, tool-call fragments joined per index, the last usage.
  static FakeReply openai_stream(std::vector<FakePiece> pieces, FakeStreamOptions options = {});
  static FakeReply openai_whole(std::string text, std::optional<FakeUsage> usage = std::nullopt,
                                FakeStreamOptions options = {});
  static FakeReply openai_whole(std::vector<FakePiece> pieces, FakeStreamOptions options = {});
  static FakeReply anthropic_stream(std::vector<FakePiece> pieces, FakeStreamOptions options = {});
  static FakeReply anthropic_whole(std::string text, std::optional<FakeUsage> usage = std::nullopt,
                                   FakeStreamOptions options = {});
  static FakeReply anthropic_whole(std::vector<FakePiece> pieces, FakeStreamOptions options = {});
  static FakeReply gemini_stream(std::vector<FakePiece> pieces, FakeStreamOptions options = {});
  static FakeReply gemini_whole(std::string text, std::optional<FakeUsage> usage = std::nullopt,
                                FakeStreamOptions options = {});
  static FakeReply gemini_whole(std::vector<FakePiece> pieces, FakeStreamOptions options = {});

  // A streamed reply cut short: only the first `count` chunks, then the connection closes
  // (close_after) or stalls (stall_after).
  FakeReply close_after(std::size_t count) &&;
  FakeReply stall_after(std::size_t count) &&;
};

struct FakeLlmRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // up to "?"
  std::string query;   // after "?", empty without one
  FakeLlmHeaders headers;  // as received, in order
  std::string body;
  std::chrono::steady_clock::time_point received;  // when its last byte was read
  std::chrono::system_clock::time_point received_wall;

  // The first value of a header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
  // The key the request carries (Authorization: Bearer, x-api-key, x-goog-api-key, ?key=).
  std::optional<std::string> api_key() const;
};

class FakeLlm {
 public:
  // Listens on 127.0.0.1 at a port of the system's choice and serves in its own thread;
  // throws std::runtime_error when it cannot listen.
  FakeLlm();
  // Stops: ends stalls and pauses, closes every connection, joins the thread.
  ~FakeLlm();
  FakeLlm(const FakeLlm&) = delete;
  FakeLlm& operator=(const FakeLlm&) = delete;

  std::uint16_t port() const;
  std::string origin() const;    // "http://127.0.0.1:PORT"
  std::string base_url() const;  // origin() + "/v1/"

  // The next reply, after those already queued.
  void push(FakeReply reply);
  // The reply once the queue is empty (at first: 500 with an error body saying so).
  void set_default(FakeReply reply);
  std::size_t queued() const;

  // Snapshots of the log, thread-safe.
  std::vector<FakeLlmRequest> requests() const;
  std::size_t request_count() const;
  // Until at least `count` requests have been read in full; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Until at least `count` replies have been written in full (or cut short as scripted).
  bool wait_for_replies(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t connections_accepted() const;
  // Called on the fake's thread for each request once it is read in full, before its reply
  // (the executable's log); set before the first request.
  void on_request(std::function<void(const FakeLlmRequest&)> observer);

  // The fake's own time producing replies, from each request's last byte to the reply's last
  // byte, less the scripted pauses and stalls: what a benchmark takes off a measured round trip.
  std::chrono::nanoseconds own_time() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The script form of the `fake_llm` executable: a JSON array, one object per reply, of:
//   "status" (default 200), "headers" (object of strings), "body" (a string, or any JSON value
//   sent compact), "chunks" (strings, or {"data": string, "delay_ms": n}: a chunked stream),
//   "end" ("finish" | "close" | "stall"), "end_delay_ms", "stall" ("before_headers" |
//   "after_headers"), "echo_key" (bool), "default" (bool: the reply once the queue is empty);
// or, instead of body and chunks, a family builder:
//   "stream" / "whole": {"family": "openai" | "anthropic" | "gemini", "model", "reasoning_field",
//   "finish_reason", "terminate", "pieces": [piece...]} where a piece is one of {"text": s},
//   {"reasoning": s}, {"tool_call": {"index", "id", "name", "arguments"}}, {"usage": {"prompt",
//   "completion", "total", "reasoning", "cached"}}, {"empty": true}, {"ping": true},
//   {"error": s}, {"raw": s}, each with an optional "delay_ms";
//   "close_after" / "stall_after": n (cut the stream after n chunks).
// Each reply is pushed in order (or set as the default); the error text on a malformed script.
bool load_fake_llm_script(FakeLlm& fake, std::string_view script_json, std::string& error);
// One request as one JSON line of the executable's log: {"method","target","headers":[[n,v]...],
// "body","received_ms"} (received_ms: wall-clock milliseconds since the epoch).
std::string fake_llm_request_json(const FakeLlmRequest& request);

}  // namespace tova::testing
