// The fake provider's replies: what each wire family sends for a sequence of pieces, streamed as
// server-sent events or merged into one body, and the error bodies of each family.
#include <map>
#include <stdexcept>

#include "core/json.h"
#include "support/fake_llm/fake_llm.h"

namespace tova::testing {

namespace {

using json::Array;
using json::Object;
using json::Value;

// A constant rather than the clock, so the same pieces give the same bytes on every run and a test
// can compare whole bodies.
constexpr std::int64_t kFakeCreated = 1700000000;
// Goes out both in the signature_delta that closes a streamed thinking block and in the thinking
// block of a whole answer, so the two forms of one answer agree.
constexpr const char* kFakeSignature = "ZmFrZS1zaWduYXR1cmU=";

// An explicit total wins even when it differs from the sum, which lets a test send odd totals.
// Reasoning and cached counts are not added: 10 prompt, 5 completion and 3 reasoning tokens give
// 15.
std::int64_t fake_total(const FakeUsage& usage) {
  return usage.total_tokens.value_or(usage.prompt_tokens + usage.completion_tokens);
}

bool fake_has_tool_call(const std::vector<FakePiece>& pieces) {
  for (const auto& piece : pieces)
    if (piece.kind == FakePiece::Kind::ToolCall) return true;
  return false;
}

// A later usage piece replaces an earlier one as a whole; counts are not combined field by field.
// anthropic_stream needs this before its loop, because its first event already carries the input
// count.
std::optional<FakeUsage> fake_last_usage(const std::vector<FakePiece>& pieces) {
  std::optional<FakeUsage> usage;
  for (const auto& piece : pieces)
    if (piece.kind == FakePiece::Kind::Usage) usage = piece.usage;
  return usage;
}

// The pieces of a whole answer, merged.
struct FakeMerged {
  std::string text;
  // Unset means no reasoning piece was seen. A reasoning piece with empty text sets it to "", and
  // the whole builders then still send the member or block.
  std::optional<std::string> reasoning;
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
  };
  // Ordered by call index, so calls come out in index order whatever order their fragments arrived
  // in: fragments for 1, 0, 1 give call 0 and then call 1.
  std::map<std::size_t, Call> calls;
  std::optional<FakeUsage> usage;
};

// Folds the pieces into one answer for the three whole builders. Pauses have no place in a single
// body and are dropped, and so are Empty, Ping, Error and Raw pieces: an Error piece does not turn
// a whole answer into an error reply.
FakeMerged fake_merge(const std::vector<FakePiece>& pieces) {
  FakeMerged merged;
  for (const auto& piece : pieces) {
    switch (piece.kind) {
      case FakePiece::Kind::Text: merged.text += piece.text; break;
      case FakePiece::Kind::Reasoning: merged.reasoning = merged.reasoning.value_or("") + piece.text; break;
      case FakePiece::Kind::ToolCall: {
        auto& call = merged.calls[piece.index];
        // Follow-up fragments carry an empty id and name, so these tests keep them from wiping
        // what the first fragment set. The arguments are joined in arrival order.
        if (!piece.id.empty()) call.id = piece.id;
        if (!piece.name.empty()) call.name = piece.name;
        call.arguments += piece.text;
        break;
      }
      case FakePiece::Kind::Usage: merged.usage = piece.usage; break;
      default: break;
    }
  }
  return merged;
}

// For the formats that carry arguments as a JSON value instead of text: Gemini in both forms and
// Anthropic's whole body. Empty text stands for a call without arguments and becomes {}. Text that
// does not parse throws std::invalid_argument while the reply is being built, so broken arguments
// have to be tested through the OpenAI builders or anthropic_stream, which pass the text through.
Value fake_parse_arguments(const std::string& arguments) {
  if (arguments.empty()) return Object{};
  auto parsed = json::parse(arguments);
  if (!parsed) throw std::invalid_argument("fake_llm: tool-call arguments are not JSON: " + arguments);
  return std::move(*parsed);
}

FakeReply fake_json_reply(int status, const Value& body) { return FakeReply::json(status, json::to_compact(body)); }

// ---- OpenAI Chat Completions -------------------------------------------------------------------

Value openai_usage_json(const FakeUsage& usage) {
  Object out{{"prompt_tokens", usage.prompt_tokens},
             {"completion_tokens", usage.completion_tokens},
             {"total_tokens", fake_total(usage)}};
  // The test is on whether the count is set, not on its value: a cached count of 0 is sent as 0,
  // while an unset one leaves out the whole details object.
  if (usage.cached_tokens) out.append("prompt_tokens_details", Object{{"cached_tokens", *usage.cached_tokens}});
  if (usage.reasoning_tokens)
    out.append("completion_tokens_details", Object{{"reasoning_tokens", *usage.reasoning_tokens}});
  return out;
}

// The members that the delta chunks and the usage chunk share. The caller appends "choices"
// itself, since the usage chunk needs an empty array there.
Object openai_chunk_base(const FakeStreamOptions& options) {
  return Object{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", kFakeCreated},
                {"model", options.model}};
}

// The blank line is what ends a server-sent event; without it a client would keep waiting and join
// this data to the next event.
std::string openai_event(const Value& data) { return "data: " + json::to_compact(data) + "\n\n"; }

// With the default argument finish_reason goes out as JSON null, which tells the client that the
// answer goes on; the finishing chunk passes a string instead.
std::string openai_delta_event(const FakeStreamOptions& options, Object delta, Value finish_reason = nullptr) {
  Object chunk = openai_chunk_base(options);
  chunk.append("choices", Array{Object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}});
  return openai_event(chunk);
}

// ---- Anthropic Messages ------------------------------------------------------------------------

std::string anthropic_event(std::string_view name, const Value& data) {
  return "event: " + std::string(name) + "\ndata: " + json::to_compact(data) + "\n\n";
}

// The usage inside message_start, sent before any content. The output count here is just a
// starting 1; the real completion count follows in message_delta, so a client that stops at this
// event reports too few tokens.
Object anthropic_usage_start(const std::optional<FakeUsage>& usage) {
  Object out{{"input_tokens", usage ? usage->prompt_tokens : 0}};
  if (usage && usage->cached_tokens) {
    out.append("cache_creation_input_tokens", 0);
    out.append("cache_read_input_tokens", *usage->cached_tokens);
  }
  out.append("output_tokens", usage ? 1 : 0);
  return out;
}

// ---- Gemini ------------------------------------------------------------------------------------

Value gemini_usage_json(const FakeUsage& usage) {
  Object out{{"promptTokenCount", usage.prompt_tokens}, {"candidatesTokenCount", usage.completion_tokens}};
  if (usage.cached_tokens) out.append("cachedContentTokenCount", *usage.cached_tokens);
  if (usage.reasoning_tokens) out.append("thoughtsTokenCount", *usage.reasoning_tokens);
  out.append("totalTokenCount", fake_total(usage));
  return out;
}

// Gemini frames its events with CRLF line ends.
std::string gemini_event(const Value& data) { return "data: " + json::to_compact(data) + "\r\n\r\n"; }

// Serves both stream chunks and the whole body, which have the same shape in this family. An unset
// finish leaves finishReason out altogether, unlike the OpenAI chunks, which send null.
Value gemini_candidate_chunk(const FakeStreamOptions& options, Array parts, std::optional<std::string> finish,
                             const std::optional<FakeUsage>& usage) {
  Object candidate{{"content", Object{{"parts", std::move(parts)}, {"role", "model"}}}};
  if (finish) candidate.append("finishReason", *finish);
  candidate.append("index", 0);
  Object chunk{{"candidates", Array{std::move(candidate)}}};
  if (usage) chunk.append("usageMetadata", gemini_usage_json(*usage));
  chunk.append("modelVersion", options.model);
  chunk.append("responseId", "fake-response");
  return chunk;
}

FakeReply fake_stream_reply(std::vector<FakeChunk> chunks) {
  FakeReply reply = FakeReply::sse(std::move(chunks));
  return reply;
}

}  // namespace

// ---- Pieces ------------------------------------------------------------------------------------

FakePiece FakePiece::text_delta(std::string text) {
  FakePiece p;
  p.kind = Kind::Text;
  p.text = std::move(text);
  return p;
}
FakePiece FakePiece::reasoning(std::string text) {
  FakePiece p;
  p.kind = Kind::Reasoning;
  p.text = std::move(text);
  return p;
}
FakePiece FakePiece::tool_call(std::size_t index, std::string id, std::string name, std::string arguments) {
  FakePiece p;
  p.kind = Kind::ToolCall;
  p.index = index;
  p.id = std::move(id);
  p.name = std::move(name);
  p.text = std::move(arguments);
  return p;
}
// The empty id and name mark a continuation. The index alone ties it to its call, so it must
// repeat the index given to tool_call.
FakePiece FakePiece::arguments(std::size_t index, std::string arguments_fragment) {
  return tool_call(index, "", "", std::move(arguments_fragment));
}
FakePiece FakePiece::usage_chunk(FakeUsage usage) {
  FakePiece p;
  p.kind = Kind::Usage;
  p.usage = usage;
  return p;
}
// The text stays empty, and the Anthropic and Gemini builders rely on that: they handle Empty in
// the same branch as Text and send a delta with "" in it.
FakePiece FakePiece::empty() {
  FakePiece p;
  p.kind = Kind::Empty;
  return p;
}
FakePiece FakePiece::ping() {
  FakePiece p;
  p.kind = Kind::Ping;
  return p;
}
FakePiece FakePiece::error(std::string message) {
  FakePiece p;
  p.kind = Kind::Error;
  p.text = std::move(message);
  return p;
}
FakePiece FakePiece::raw(std::string bytes) {
  FakePiece p;
  p.kind = Kind::Raw;
  p.text = std::move(bytes);
  return p;
}
// Callable on a temporary, as in FakePiece::text_delta("a").after(20ms). It sets the pause and
// does not add to it, so a second call replaces the first.
FakePiece FakePiece::after(std::chrono::milliseconds pause) && {
  delay = pause;
  return std::move(*this);
}

// ---- Plain replies -----------------------------------------------------------------------------

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::error_status(int status, std::string message) {
  FakeReply reply = fake_json_reply(
      status, Object{{"error", Object{{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", nullptr}}}});
  // Replacement of the key is switched on only when the message asks for it. The message is copied
  // into the body above, not moved, because it is still searched here.
  reply.echo_key = message.find("{api_key}") != std::string::npos;
  return reply;
}

FakeReply FakeReply::anthropic_error_status(int status, std::string type, std::string message) {
  FakeReply reply =
      fake_json_reply(status, Object{{"type", "error"}, {"error", Object{{"type", type}, {"message", message}}}});
  reply.echo_key = message.find("{api_key}") != std::string::npos;
  return reply;
}

// The numeric status appears twice, as the HTTP status and as "code" in the body; grpc_status is
// the symbolic name that goes beside it.
FakeReply FakeReply::gemini_error_status(int status, std::string grpc_status, std::string message) {
  FakeReply reply =
      fake_json_reply(status, Object{{"error", Object{{"code", status}, {"message", message}, {"status", grpc_status}}}});
  reply.echo_key = message.find("{api_key}") != std::string::npos;
  return reply;
}

// The chunks must already be framed as events. Nothing is added here, so one event can be split
// over two chunks, or two events put into one, to test a client's parser.
FakeReply FakeReply::sse(std::vector<FakeChunk> chunks) {
  FakeReply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  reply.streamed = true;
  reply.chunks = std::move(chunks);
  return reply;
}

FakeReply FakeReply::stall_before_headers() {
  FakeReply reply;
  reply.stall = Stall::BeforeHeaders;
  return reply;
}

FakeReply FakeReply::stall_after_headers() {
  // Built on an empty event stream so that the headers which do go out announce text/event-stream,
  // and the client starts reading a stream that never brings anything.
  FakeReply reply = sse({});
  reply.stall = Stall::AfterHeaders;
  return reply;
}

// The count is of chunks, not of pieces. An OpenAI or Anthropic stream opens with a chunk of its
// own, so close_after(1) leaves that opening and no piece. A count of 0 drops the connection right
// after the headers, and one beyond the end keeps every chunk, [DONE] included, but still closes
// without the terminating chunk.
FakeReply FakeReply::close_after(std::size_t count) && {
  if (chunks.size() > count) chunks.resize(count);
  streamed = true;
  end = End::Close;
  return std::move(*this);
}

// Cuts in the same way as close_after, but the connection stays open and silent, so the client has
// to end the wait by its own time-out or cancel.
FakeReply FakeReply::stall_after(std::size_t count) && {
  if (chunks.size() > count) chunks.resize(count);
  streamed = true;
  end = End::Stall;
  return std::move(*this);
}

// ---- OpenAI Chat Completions -------------------------------------------------------------------

FakeReply FakeReply::openai_stream(std::vector<FakePiece> pieces, FakeStreamOptions options) {
  std::vector<FakeChunk> chunks;
  // Looked up over all the pieces in advance, because the finishing chunk may be built at a usage
  // piece, before the loop has seen everything.
  const bool tools = fake_has_tool_call(pieces);
  const std::string finish = !options.finish_reason.empty() ? options.finish_reason : tools ? "tool_calls" : "stop";
  bool finished = false;
  // Set by an Error piece. The stream then ends without the closing finish chunk and without
  // [DONE], though pieces listed after the error are still sent.
  bool failed = false;
  auto finish_chunk = [&] { return openai_delta_event(options, Object{}, finish); };

  // The opening chunk carries the role with empty content and no pause, so a pause on the first
  // piece falls between this chunk and that piece.
  chunks.push_back({openai_delta_event(options, Object{{"role", "assistant"}, {"content", ""}}), {}});
  for (const auto& piece : pieces) {
    FakeChunk chunk;
    chunk.delay = piece.delay;
    switch (piece.kind) {
      case FakePiece::Kind::Text: chunk.bytes = openai_delta_event(options, Object{{"content", piece.text}}); break;
      case FakePiece::Kind::Reasoning:
        chunk.bytes = openai_delta_event(options, Object{{options.reasoning_field, piece.text}});
        break;
      case FakePiece::Kind::ToolCall: {
        Object call{{"index", piece.index}};
        // "type" goes with the id, on the first fragment. Follow-ups hold just the index and more
        // arguments, so a client must join them by index.
        if (!piece.id.empty()) {
          call.append("id", piece.id);
          call.append("type", "function");
        }
        Object function;
        if (!piece.name.empty()) function.append("name", piece.name);
        function.append("arguments", piece.text);
        call.append("function", std::move(function));
        chunk.bytes = openai_delta_event(options, Object{{"tool_calls", Array{std::move(call)}}});
        break;
      }
      case FakePiece::Kind::Usage: {
        // With stream_options.include_usage the usage comes last, in a chunk with no choices.
        if (!finished) {
          // The finish chunk has to come before the usage, so it takes over the piece's pause and
          // the usage follows at once. "Hi" and then usage after 50 ms gives: role, "Hi", finish
          // (after 50 ms), usage, [DONE].
          chunks.push_back({finish_chunk(), piece.delay});
          chunk.delay = {};
          finished = true;
        }
        Object data = openai_chunk_base(options);
        data.append("choices", Array{});
        data.append("usage", openai_usage_json(piece.usage));
        chunk.bytes = openai_event(data);
        break;
      }
      case FakePiece::Kind::Empty: chunk.bytes = openai_delta_event(options, Object{}); break;
      // A line that starts with a colon is a comment in the event-stream format: it brings bytes,
      // but no event for the client to handle.
      case FakePiece::Kind::Ping: chunk.bytes = ": keep-alive\n\n"; break;
      case FakePiece::Kind::Error:
        chunk.bytes = openai_event(
            Object{{"error", Object{{"message", piece.text}, {"type", "server_error"}, {"param", nullptr}, {"code", nullptr}}}});
        failed = true;
        break;
      case FakePiece::Kind::Raw: chunk.bytes = piece.text; break;
    }
    chunks.push_back(std::move(chunk));
  }
  // Without terminate both the finish chunk and [DONE] are left out, except that a usage piece has
  // already sent the finish chunk by then.
  if (!failed && options.terminate) {
    if (!finished) chunks.push_back({finish_chunk(), {}});
    chunks.push_back({"data: [DONE]\n\n", {}});
  }
  return fake_stream_reply(std::move(chunks));
}

FakeReply FakeReply::openai_whole(std::string text, std::optional<FakeUsage> usage, FakeStreamOptions options) {
  std::vector<FakePiece> pieces{FakePiece::text_delta(std::move(text))};
  if (usage) pieces.push_back(FakePiece::usage_chunk(*usage));
  return openai_whole(std::move(pieces), std::move(options));
}

FakeReply FakeReply::openai_whole(std::vector<FakePiece> pieces, FakeStreamOptions options) {
  FakeMerged merged = fake_merge(pieces);
  Object message{{"role", "assistant"}};
  // Content is null when the answer consists of tool calls alone. With neither text nor calls it
  // is an empty string.
  message.append("content", merged.text.empty() && !merged.calls.empty() ? Value(nullptr) : Value(merged.text));
  if (merged.reasoning) message.append(options.reasoning_field, *merged.reasoning);
  if (!merged.calls.empty()) {
    Array calls;
    // The arguments stay a string in this format and are not parsed, so malformed arguments reach
    // the client unchanged.
    for (auto& [index, call] : merged.calls)
      calls.push_back(Object{{"id", call.id},
                             {"type", "function"},
                             {"function", Object{{"name", call.name}, {"arguments", call.arguments}}}});
    message.append("tool_calls", std::move(calls));
  }
  const std::string finish =
      !options.finish_reason.empty() ? options.finish_reason : merged.calls.empty() ? "stop" : "tool_calls";
  Object body{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"created", kFakeCreated},
              {"model", options.model},
              {"choices", Array{Object{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}}}};
  if (merged.usage) body.append("usage", openai_usage_json(*merged.usage));
  return fake_json_reply(200, body);
}

// ---- Anthropic Messages ------------------------------------------------------------------------

FakeReply FakeReply::anthropic_stream(std::vector<FakePiece> pieces, FakeStreamOptions options) {
  std::vector<FakeChunk> chunks;
  // The last usage serves the whole stream: its input side goes into message_start and its
  // completion count into message_delta. Without a usage piece both events go out without "usage".
  const std::optional<FakeUsage> usage = fake_last_usage(pieces);
  const std::string stop =
      !options.finish_reason.empty() ? options.finish_reason : fake_has_tool_call(pieces) ? "tool_use" : "end_turn";

  Object message{{"id", "msg_fake"},           {"type", "message"},         {"role", "assistant"},
                 {"model", options.model},     {"content", Array{}},        {"stop_reason", nullptr},
                 {"stop_sequence", nullptr}};
  if (usage) message.append("usage", anthropic_usage_start(usage));
  chunks.push_back({anthropic_event("message_start", Object{{"type", "message_start"}, {"message", std::move(message)}}), {}});

  // The open content block: its kind and, for a tool call, its call index.
  enum class Open { None, Text, Thinking, Tool };
  Open open = Open::None;
  // Has a meaning only while a tool block is open; it tells a further fragment of the same call
  // from the start of another one.
  std::size_t open_call = 0;
  // The index of the open block, or of the next one when none is open. It goes up when a block
  // closes, so the start, deltas and stop of one block share a number.
  std::size_t block = 0;
  bool ended = false;
  bool failed = false;
  std::chrono::milliseconds carry{0};  // a pause owed to the next chunk

  // Adds any owed pause to the chunk and clears it, so a pause is spent once however many events a
  // piece turns into.
  auto push = [&](std::string bytes, std::chrono::milliseconds delay) {
    chunks.push_back({std::move(bytes), delay + carry});
    carry = {};
  };
  // A piece's pause goes before its first chunk, which may be the end of the previous block.
  auto close_block = [&](std::chrono::milliseconds delay) {
    // With a thinking block open, a text piece after 30 ms gives signature_delta (after 30 ms),
    // stop, start and delta, the last three without a pause. With nothing open the 30 ms stays in
    // carry and falls on content_block_start.
    carry += delay;
    if (open == Open::None) return;
    // A thinking block gets its signature as a last delta, which must go out before the stop event
    // and under the same index.
    if (open == Open::Thinking)
      push(anthropic_event("content_block_delta",
                           Object{{"type", "content_block_delta"},
                                  {"index", block},
                                  {"delta", Object{{"type", "signature_delta"}, {"signature", kFakeSignature}}}}),
           {});
    push(anthropic_event("content_block_stop", Object{{"type", "content_block_stop"}, {"index", block}}), {});
    open = Open::None;
    ++block;
  };
  // Expects close_block to have run first: it neither closes an open block nor moves the index, so
  // skipping that would start two blocks under one number.
  auto open_block = [&](Open kind, Value content_block, std::chrono::milliseconds delay) {
    push(anthropic_event("content_block_start",
                         Object{{"type", "content_block_start"}, {"index", block}, {"content_block", std::move(content_block)}}),
         delay);
    open = kind;
  };
  auto delta = [&](Value delta_value, std::chrono::milliseconds delay) {
    push(anthropic_event("content_block_delta",
                         Object{{"type", "content_block_delta"}, {"index", block}, {"delta", std::move(delta_value)}}),
         delay);
  };
  // Closes the open block, then sends the stop reason and the final output count. The pause falls
  // on the first event that goes out, the block's end or, with no block open, message_delta.
  auto message_end = [&](std::chrono::milliseconds delay) {
    close_block(delay);
    Object data{{"type", "message_delta"}, {"delta", Object{{"stop_reason", stop}, {"stop_sequence", nullptr}}}};
    if (usage) data.append("usage", Object{{"output_tokens", usage->completion_tokens}});
    push(anthropic_event("message_delta", data), {});
    ended = true;
  };

  for (const auto& piece : pieces) {
    switch (piece.kind) {
      case FakePiece::Kind::Text:
      case FakePiece::Kind::Empty:
        // Text that follows text continues the open block. After thinking or a tool call, the old
        // block is closed and a new one started, as the blocks follow one another and never
        // overlap.
        if (open != Open::Text) {
          close_block(piece.delay);
          open_block(Open::Text, Object{{"type", "text"}, {"text", ""}}, {});
          delta(Object{{"type", "text_delta"}, {"text", piece.text}}, {});
        } else {
          delta(Object{{"type", "text_delta"}, {"text", piece.text}}, piece.delay);
        }
        break;
      case FakePiece::Kind::Reasoning:
        if (open != Open::Thinking) {
          close_block(piece.delay);
          open_block(Open::Thinking, Object{{"type", "thinking"}, {"thinking", ""}}, {});
          delta(Object{{"type", "thinking_delta"}, {"thinking", piece.text}}, {});
        } else {
          delta(Object{{"type", "thinking_delta"}, {"thinking", piece.text}}, piece.delay);
        }
        break;
      case FakePiece::Kind::ToolCall:
        // A change of index starts a new block with this piece's own id and name. The fragments of
        // one call must therefore stand together: a follow-up that comes after another call would
        // open a block with an empty id and name.
        if (open != Open::Tool || open_call != piece.index) {
          close_block(piece.delay);
          open_block(Open::Tool,
                     Object{{"type", "tool_use"}, {"id", piece.id}, {"name", piece.name}, {"input", Object{}}}, {});
          open_call = piece.index;
          delta(Object{{"type", "input_json_delta"}, {"partial_json", piece.text}}, {});
        } else {
          delta(Object{{"type", "input_json_delta"}, {"partial_json", piece.text}}, piece.delay);
        }
        break;
      case FakePiece::Kind::Usage:
        // A usage piece ends the message here, so it belongs after the content. A second one sends
        // nothing, as its counts were already taken into account by the lookup at the top.
        if (!ended) message_end(piece.delay);
        break;
      case FakePiece::Kind::Ping: push(anthropic_event("ping", Object{{"type", "ping"}}), piece.delay); break;
      case FakePiece::Kind::Error:
        // The open block is left without a stop event, as in a stream that breaks off in the
        // middle of its content.
        push(anthropic_event("error", Object{{"type", "error"}, {"error", Object{{"type", "overloaded_error"}, {"message", piece.text}}}}),
             piece.delay);
        failed = true;
        break;
      case FakePiece::Kind::Raw: push(piece.text, piece.delay); break;
    }
  }
  // With terminate off, message_stop is left out, and so is message_delta unless a usage piece has
  // sent it already.
  if (!failed && options.terminate) {
    if (!ended) message_end({});
    push(anthropic_event("message_stop", Object{{"type", "message_stop"}}), {});
  }
  return fake_stream_reply(std::move(chunks));
}

FakeReply FakeReply::anthropic_whole(std::string text, std::optional<FakeUsage> usage, FakeStreamOptions options) {
  std::vector<FakePiece> pieces{FakePiece::text_delta(std::move(text))};
  if (usage) pieces.push_back(FakePiece::usage_chunk(*usage));
  return anthropic_whole(std::move(pieces), std::move(options));
}

FakeReply FakeReply::anthropic_whole(std::vector<FakePiece> pieces, FakeStreamOptions options) {
  FakeMerged merged = fake_merge(pieces);
  Array content;
  if (merged.reasoning)
    content.push_back(Object{{"type", "thinking"}, {"thinking", *merged.reasoning}, {"signature", kFakeSignature}});
  // The order is fixed as thinking, text, tools, whatever the order of the pieces. The text block
  // is dropped only when there are calls and no text, so content is never an empty array.
  if (!merged.text.empty() || merged.calls.empty()) content.push_back(Object{{"type", "text"}, {"text", merged.text}});
  for (auto& [index, call] : merged.calls)
    content.push_back(Object{
        {"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", fake_parse_arguments(call.arguments)}});
  const std::string stop =
      !options.finish_reason.empty() ? options.finish_reason : merged.calls.empty() ? "end_turn" : "tool_use";
  Object body{{"id", "msg_fake"},         {"type", "message"},      {"role", "assistant"},
              {"model", options.model},   {"content", std::move(content)}, {"stop_reason", stop},
              {"stop_sequence", nullptr}};
  if (merged.usage) {
    Object usage{{"input_tokens", merged.usage->prompt_tokens}};
    if (merged.usage->cached_tokens) {
      usage.append("cache_creation_input_tokens", 0);
      usage.append("cache_read_input_tokens", *merged.usage->cached_tokens);
    }
    // A whole body carries the full completion count at once, unlike the starting count in
    // message_start.
    usage.append("output_tokens", merged.usage->completion_tokens);
    body.append("usage", std::move(usage));
  }
  return fake_json_reply(200, body);
}

// ---- Gemini ------------------------------------------------------------------------------------

FakeReply FakeReply::gemini_stream(std::vector<FakePiece> pieces, FakeStreamOptions options) {
  // Gemini sends a function call whole, in one part: join each call's fragments first.
  std::vector<FakePiece> joined;
  // From a call's index to its position in joined. A position is kept instead of a pointer,
  // because push_back may move the elements.
  std::map<std::size_t, std::size_t> call_at;
  for (const auto& piece : pieces) {
    if (piece.kind == FakePiece::Kind::ToolCall) {
      auto found = call_at.find(piece.index);
      if (found != call_at.end()) {
        // The call keeps the place, name and pause of its first fragment; the pauses of later
        // fragments are dropped. Fragment {"a", then a text, then fragment :1} gives one call with
        // {"a":1}, followed by the text.
        joined[found->second].text += piece.text;
        continue;
      }
      call_at[piece.index] = joined.size();
    }
    joined.push_back(piece);
  }

  std::vector<FakeChunk> chunks;
  // "STOP" is used for tool calls too, so a client has to recognise a call by its functionCall
  // part and not by the finish reason.
  const std::string finish = !options.finish_reason.empty() ? options.finish_reason : "STOP";
  bool ended = false;
  bool failed = false;
  for (const auto& piece : joined) {
    FakeChunk chunk;
    chunk.delay = piece.delay;
    switch (piece.kind) {
      case FakePiece::Kind::Text:
      case FakePiece::Kind::Empty:
        chunk.bytes = gemini_event(gemini_candidate_chunk(options, Array{Object{{"text", piece.text}}}, {}, {}));
        break;
      case FakePiece::Kind::Reasoning:
        chunk.bytes =
            gemini_event(gemini_candidate_chunk(options, Array{Object{{"text", piece.text}, {"thought", true}}}, {}, {}));
        break;
      case FakePiece::Kind::ToolCall:
        // The joined arguments must be complete JSON by now, or the builder throws. The call's id
        // is not sent in this format.
        chunk.bytes = gemini_event(gemini_candidate_chunk(
            options,
            Array{Object{{"functionCall", Object{{"name", piece.name}, {"args", fake_parse_arguments(piece.text)}}}}},
            {}, {}));
        break;
      case FakePiece::Kind::Usage:
        // Skips the push below as well, so a second usage piece adds neither a chunk nor its
        // pause.
        if (ended) continue;
        // Finish reason and usage share one chunk here, with an empty text part, where the OpenAI
        // stream needs two.
        chunk.bytes = gemini_event(gemini_candidate_chunk(options, Array{Object{{"text", ""}}}, finish, piece.usage));
        ended = true;
        break;
      case FakePiece::Kind::Ping: chunk.bytes = ": keep-alive\r\n\r\n"; break;
      case FakePiece::Kind::Error:
        chunk.bytes =
            gemini_event(Object{{"error", Object{{"code", 500}, {"message", piece.text}, {"status", "INTERNAL"}}}});
        failed = true;
        break;
      case FakePiece::Kind::Raw: chunk.bytes = piece.text; break;
    }
    chunks.push_back(std::move(chunk));
  }
  // Reached without a usage piece: the finish reason then goes out alone. There is no end marker
  // in this format, so the stream is over when the body ends.
  if (!failed && options.terminate && !ended)
    chunks.push_back({gemini_event(gemini_candidate_chunk(options, Array{Object{{"text", ""}}}, finish, {})), {}});
  return fake_stream_reply(std::move(chunks));
}

FakeReply FakeReply::gemini_whole(std::string text, std::optional<FakeUsage> usage, FakeStreamOptions options) {
  std::vector<FakePiece> pieces{FakePiece::text_delta(std::move(text))};
  if (usage) pieces.push_back(FakePiece::usage_chunk(*usage));
  return gemini_whole(std::move(pieces), std::move(options));
}

FakeReply FakeReply::gemini_whole(std::vector<FakePiece> pieces, FakeStreamOptions options) {
  FakeMerged merged = fake_merge(pieces);
  Array parts;
  // The "thought" flag is all that tells reasoning from answer text, as both are text parts. It
  // comes first, before the text and the calls.
  if (merged.reasoning) parts.push_back(Object{{"text", *merged.reasoning}, {"thought", true}});
  if (!merged.text.empty() || merged.calls.empty()) parts.push_back(Object{{"text", merged.text}});
  for (auto& [index, call] : merged.calls)
    parts.push_back(Object{{"functionCall", Object{{"name", call.name}, {"args", fake_parse_arguments(call.arguments)}}}});
  const std::string finish = !options.finish_reason.empty() ? options.finish_reason : "STOP";
  // The same shape as a stream chunk, with all parts in one candidate; an unset usage leaves
  // usageMetadata out.
  return fake_json_reply(200, gemini_candidate_chunk(options, std::move(parts), finish, merged.usage));
}

}  // namespace tova::testing
