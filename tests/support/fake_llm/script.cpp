// The fake provider's script form (the executable's input) and its request log lines.
#include <map>
#include <stdexcept>

#include "core/json.h"
#include "core/json_record.h"
#include "support/fake_llm/fake_llm.h"

namespace tova::testing {

namespace fake_llm_script {

// None of these fields is marked required in the describe function below, so the defaults here are
// what a key left out of the script stands for.
struct ToolCall {
  std::uint64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// The three optional counts keep "not given" apart from zero. to_piece hands them on still
// optional, so an explicit 0 and an absent key remain different.
struct Usage {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> reasoning;
  std::optional<std::int64_t> cached;
};

// A one-of record: to_piece accepts it when exactly one member besides delay_ms is given. For the
// optional members presence counts, so an empty string is a given text; for empty and ping only
// true counts, so writing false equals leaving the key out.
struct Piece {
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  std::optional<ToolCall> tool_call;
  std::optional<Usage> usage;
  bool empty = false;
  bool ping = false;
  std::optional<std::string> error;
  std::optional<std::string> raw;
  std::uint64_t delay_ms = 0;
};

// Shared by the `stream` and `whole` forms of a reply. An unset optional leaves the matching
// default of FakeStreamOptions in place, which is why none of them carries a default of its own.
struct Family {
  std::string family;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_field;
  std::optional<std::string> finish_reason;
  std::optional<bool> terminate;
  std::optional<std::string> text;  // "whole" only: the answer's text without pieces
  std::vector<Piece> pieces;
};

struct Chunk {
  std::string data;
  std::uint64_t delay_ms = 0;
};

// The content comes from one source: a family (stream or whole), chunks or body. The remaining
// fields adjust whatever that source produced, and are optional where "not given" must leave the
// built reply untouched. With no source at all, a default FakeReply is the starting point.
struct Reply {
  std::optional<std::int32_t> status;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<json::Value> body;
  std::optional<std::vector<json::Value>> chunks;  // strings or Chunk records
  std::optional<std::string> end;
  std::uint64_t end_delay_ms = 0;
  std::optional<std::string> stall;
  std::optional<bool> echo_key;
  bool is_default = false;
  std::optional<Family> stream;
  std::optional<Family> whole;
  std::optional<std::uint64_t> close_after;
  std::optional<std::uint64_t> stall_after;
};

// This describe and those below share one pattern: the record is built on the first call and kept
// in a function-local static, so later calls return the same object. Unknown keys are refused, so
// a misspelt key makes the script fail instead of being dropped silently. A new struct member
// needs a field line here, or scripts cannot set it.
const json::Record<ToolCall>& describe(json::Tag<ToolCall>) {
  static const auto& r = json::describe_record<ToolCall>("ToolCall", [](auto& r) {
    r.field("index", &ToolCall::index);
    r.field("id", &ToolCall::id);
    r.field("name", &ToolCall::name);
    r.field("arguments", &ToolCall::arguments);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

const json::Record<Usage>& describe(json::Tag<Usage>) {
  static const auto& r = json::describe_record<Usage>("Usage", [](auto& r) {
    r.field("prompt", &Usage::prompt);
    r.field("completion", &Usage::completion);
    r.field("total", &Usage::total);
    r.field("reasoning", &Usage::reasoning);
    r.field("cached", &Usage::cached);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

const json::Record<Piece>& describe(json::Tag<Piece>) {
  static const auto& r = json::describe_record<Piece>("Piece", [](auto& r) {
    r.field("text", &Piece::text);
    r.field("reasoning", &Piece::reasoning);
    r.field("tool_call", &Piece::tool_call);
    r.field("usage", &Piece::usage);
    r.field("empty", &Piece::empty);
    r.field("ping", &Piece::ping);
    r.field("error", &Piece::error);
    r.field("raw", &Piece::raw);
    r.field("delay_ms", &Piece::delay_ms);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

const json::Record<Family>& describe(json::Tag<Family>) {
  static const auto& r = json::describe_record<Family>("Family", [](auto& r) {
    r.field("family", &Family::family).required();
    r.field("model", &Family::model);
    r.field("reasoning_field", &Family::reasoning_field);
    r.field("finish_reason", &Family::finish_reason);
    r.field("terminate", &Family::terminate);
    r.field("text", &Family::text);
    r.field("pieces", &Family::pieces);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

const json::Record<Chunk>& describe(json::Tag<Chunk>) {
  static const auto& r = json::describe_record<Chunk>("Chunk", [](auto& r) {
    r.field("data", &Chunk::data).required();
    r.field("delay_ms", &Chunk::delay_ms);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

const json::Record<Reply>& describe(json::Tag<Reply>) {
  static const auto& r = json::describe_record<Reply>("Reply", [](auto& r) {
    r.field("status", &Reply::status);
    r.field("headers", &Reply::headers);
    r.field("body", &Reply::body);
    r.field("chunks", &Reply::chunks);
    r.field("end", &Reply::end);
    r.field("end_delay_ms", &Reply::end_delay_ms);
    r.field("stall", &Reply::stall);
    r.field("echo_key", &Reply::echo_key);
    // The script key is `default`, a reserved word in C++, hence the different member name.
    r.field("default", &Reply::is_default);
    r.field("stream", &Reply::stream);
    r.field("whole", &Reply::whole);
    r.field("close_after", &Reply::close_after);
    r.field("stall_after", &Reply::stall_after);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

// Turns one scripted piece into a FakePiece, or returns an error that load_fake_llm_script reports
// with the index of the reply around it.
Result<FakePiece> to_piece(const Piece& p) {
  // Each given member adds 1. A piece with text and ping: true sums to 2 and is refused, and one
  // holding just delay_ms sums to 0 and is refused too.
  int given = int(p.text.has_value()) + int(p.reasoning.has_value()) + int(p.tool_call.has_value()) +
              int(p.usage.has_value()) + int(p.empty) + int(p.ping) + int(p.error.has_value()) + int(p.raw.has_value());
  if (given != 1) return err("a piece needs exactly one of text, reasoning, tool_call, usage, empty, ping, error, raw");
  FakePiece piece;
  // No else is needed in this chain, since the count above guarantees that one condition holds.
  if (p.text) piece = FakePiece::text_delta(*p.text);
  if (p.reasoning) piece = FakePiece::reasoning(*p.reasoning);
  if (p.tool_call) piece = FakePiece::tool_call(p.tool_call->index, p.tool_call->id, p.tool_call->name, p.tool_call->arguments);
  if (p.usage)
    piece = FakePiece::usage_chunk(FakeUsage{p.usage->prompt, p.usage->completion, p.usage->total, p.usage->reasoning, p.usage->cached});
  if (p.empty) piece = FakePiece::empty();
  if (p.ping) piece = FakePiece::ping();
  if (p.error) piece = FakePiece::error(*p.error);
  if (p.raw) piece = FakePiece::raw(*p.raw);
  // Set last because every branch above replaces the whole piece and would discard a delay stored
  // earlier.
  piece.delay = std::chrono::milliseconds(p.delay_ms);
  return piece;
}

// Builds the pieces first and picks the family afterwards, so a bad piece is reported before an
// unknown family name.
Result<FakeReply> from_family(const Family& f, bool streamed) {
  std::vector<FakePiece> pieces;
  // The shorthand text becomes the first piece, ahead of any listed ones; with text "a" and one
  // piece "b" the order is a, b.
  if (f.text) pieces.push_back(FakePiece::text_delta(*f.text));
  for (const auto& p : f.pieces) {
    auto piece = to_piece(p);
    if (!piece) return err(piece.error());
    pieces.push_back(std::move(*piece));
  }
  FakeStreamOptions options;
  if (f.model) options.model = *f.model;
  if (f.reasoning_field) options.reasoning_field = *f.reasoning_field;
  if (f.finish_reason) options.finish_reason = *f.finish_reason;
  if (f.terminate) options.terminate = *f.terminate;
  // The builders signal pieces or options they cannot express with std::invalid_argument. It
  // becomes an ordinary error result here, so the loader can name the failing reply; other
  // exceptions pass through.
  try {
    if (f.family == "openai")
      return streamed ? FakeReply::openai_stream(std::move(pieces), options) : FakeReply::openai_whole(std::move(pieces), options);
    if (f.family == "anthropic")
      return streamed ? FakeReply::anthropic_stream(std::move(pieces), options)
                      : FakeReply::anthropic_whole(std::move(pieces), options);
    if (f.family == "gemini")
      return streamed ? FakeReply::gemini_stream(std::move(pieces), options) : FakeReply::gemini_whole(std::move(pieces), options);
  } catch (const std::invalid_argument& e) {
    return err(e.what());
  }
  return err("unknown family `" + f.family + "`, expected `openai`, `anthropic` or `gemini`");
}

// Works in three steps: refuse contradictory sources, build the reply from the one that is given,
// then lay the explicit overrides on top. The overrides must come last, because each source
// assigns the whole reply.
Result<FakeReply> to_reply(const Reply& r) {
  if (r.stream && r.whole) return err("a reply takes `stream` or `whole`, not both");
  if ((r.stream || r.whole) && (r.body || r.chunks)) return err("a family reply takes no `body` nor `chunks`");
  if (r.body && r.chunks) return err("a reply takes `body` or `chunks`, not both");
  FakeReply reply;
  if (r.stream || r.whole) {
    auto built = from_family(r.stream ? *r.stream : *r.whole, r.stream.has_value());
    if (!built) return err(built.error());
    reply = std::move(*built);
  } else if (r.chunks) {
    std::vector<FakeChunk> chunks;
    for (const auto& value : *r.chunks) {
      // A bare string is a chunk without delay. Anything else has to decode as a Chunk record, so
      // a number in the list is an error.
      if (value.is_string()) {
        chunks.push_back({value.as_string(), {}});
        continue;
      }
      auto chunk = json::decode<Chunk>(value);
      if (!chunk) return err("chunk: " + chunk.error());
      chunks.push_back({chunk->data, std::chrono::milliseconds(chunk->delay_ms)});
    }
    reply = FakeReply::sse(std::move(chunks));
  } else if (r.body) {
    // A string body is sent as its plain text, without JSON quotes, which lets a script send
    // malformed JSON on purpose; any other value is serialised compactly. The 200 holds unless
    // `status` is given.
    reply = FakeReply::json(200, r.body->is_string() ? r.body->as_string() : json::to_compact(*r.body));
  }
  if (r.status) reply.status = *r.status;
  if (r.headers) {
    // Given headers replace the built ones instead of merging, so an empty object removes them
    // all. They come from a std::map and are therefore added in name order, not in script order,
    // and a name cannot appear twice.
    reply.headers.clear();
    for (const auto& [name, value] : *r.headers) reply.headers.emplace_back(name, value);
  }
  if (r.end) {
    if (*r.end == "finish") reply.end = FakeReply::End::Finish;
    else if (*r.end == "close") reply.end = FakeReply::End::Close;
    else if (*r.end == "stall") reply.end = FakeReply::End::Stall;
    else return err("unknown end `" + *r.end + "`, expected `finish`, `close` or `stall`");
    // Ending by close or stall marks the reply as streamed even when it was built from `body`.
    if (reply.end != FakeReply::End::Finish) reply.streamed = true;
  }
  // Assigned without a check, so a script that omits the key sets the delay to zero.
  reply.end_delay = std::chrono::milliseconds(r.end_delay_ms);
  if (r.stall) {
    if (*r.stall == "before_headers") reply.stall = FakeReply::Stall::BeforeHeaders;
    else if (*r.stall == "after_headers") reply.stall = FakeReply::Stall::AfterHeaders;
    else return err("unknown stall `" + *r.stall + "`, expected `before_headers` or `after_headers`");
  }
  if (r.echo_key) reply.echo_key = *r.echo_key;
  if (r.close_after && r.stall_after) return err("a reply takes `close_after` or `stall_after`, not both");
  if (r.close_after) reply = std::move(reply).close_after(*r.close_after);
  if (r.stall_after) reply = std::move(reply).stall_after(*r.stall_after);
  return reply;
}

}  // namespace fake_llm_script

// Decodes and builds everything before it touches the fake. On failure it returns false with the
// reason in error; on success error is left as it was.
bool load_fake_llm_script(FakeLlm& fake, std::string_view script_json, std::string& error) {
  auto replies = json::decode_text<std::vector<fake_llm_script::Reply>>(script_json);
  if (!replies) {
    error = "script: " + replies.error();
    return false;
  }
  std::vector<std::pair<FakeReply, bool>> built;
  for (std::size_t i = 0; i < replies->size(); ++i) {
    auto reply = fake_llm_script::to_reply((*replies)[i]);
    if (!reply) {
      // The index counts from zero, so a fault in the second reply is reported as "reply 1".
      error = "script: reply " + std::to_string(i) + ": " + reply.error();
      return false;
    }
    built.emplace_back(std::move(*reply), (*replies)[i].is_default);
  }
  // All or nothing: a malformed script queues no reply.
  for (auto& [reply, is_default] : built) {
    // Default replies do not enter the queue; the others are pushed in script order.
    if (is_default)
      fake.set_default(std::move(reply));
    else
      fake.push(std::move(reply));
  }
  return true;
}

// Gives one request as a single compact JSON object. Headers are written as an array of [name,
// value] pairs, since an object could not hold a repeated name or show the order of arrival.
std::string fake_llm_request_json(const FakeLlmRequest& request) {
  json::Array headers;
  for (const auto& [name, value] : request.headers) headers.push_back(json::Array{name, value});
  // The cast cuts off the fraction: 1,500,999 microseconds since the epoch give 1500.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.received_wall.time_since_epoch()).count();
  return json::to_compact(json::Object{{"method", request.method},
                                       {"target", request.target},
                                       {"headers", std::move(headers)},
                                       {"body", request.body},
                                       {"received_ms", static_cast<std::int64_t>(ms)}});
}

}  // namespace tova::testing
