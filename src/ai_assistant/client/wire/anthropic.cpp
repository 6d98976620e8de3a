// Anthropic Messages.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai_assistant/client/wire/common.h"
#include "ai_assistant/client/wire/families.h"
#include "core/json_record.h"

namespace tova::ai_assistant::client::wire {

namespace anthropic {

// The output budget when the options set none.
constexpr std::uint32_t kDefaultMaxTokens = 8192;

// ---- Request -----------------------------------------------------------------------------------

struct ImageSource {
  // `append_blocks` sets this to "base64", so `data` carries the encoded image itself and not a
  // reference to it.
  std::string type;
  std::string media_type;
  std::string data;
};

const json::Record<ImageSource>& describe(json::Tag<ImageSource>) {
  static const auto& r = json::describe_record<ImageSource>("ImageSource", [](auto& r) {
    r.field("type", &ImageSource::type);
    r.field("media_type", &ImageSource::media_type);
    r.field("data", &ImageSource::data);
  });
  return r;
}

// One content block of an outgoing message. The variant holds exactly one kind at a time, and the
// kind decides both the `type` value and the keys that are written beside it.
struct Block {
  struct Text {
    std::string text;
  };
  struct Image {
    ImageSource source;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    json::Value input;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
  };
  std::variant<Text, Image, ToolUse, ToolResult> block;
};

// The second string names the JSON member that tells the alternatives apart. Each alternative then
// gives its value for that member, such as "tool_use", and those values are part of the protocol.
const json::Union<Block>& describe(json::Tag<Block>) {
  static const auto& u = json::describe_union<Block>("ContentBlock", "type", &Block::block, [](auto& u) {
    u.alternative(json::Tag<Block::Text>{}, "text", "Text", [](auto& r) { r.field("text", &Block::Text::text); });
    u.alternative(json::Tag<Block::Image>{}, "image", "Image",
                  [](auto& r) { r.field("source", &Block::Image::source); });
    u.alternative(json::Tag<Block::ToolUse>{}, "tool_use", "ToolUse", [](auto& r) {
      r.field("id", &Block::ToolUse::id);
      r.field("name", &Block::ToolUse::name);
      r.field("input", &Block::ToolUse::input);
    });
    u.alternative(json::Tag<Block::ToolResult>{}, "tool_result", "ToolResult", [](auto& r) {
      r.field("tool_use_id", &Block::ToolResult::tool_use_id);
      r.field("content", &Block::ToolResult::content);
    });
  });
  return u;
}

// `role` is "user" or "assistant" when built by `messages_of`; tool results travel in user
// messages.
struct Message {
  std::string role;
  std::vector<Block> content;
};

const json::Record<Message>& describe(json::Tag<Message>) {
  static const auto& r = json::describe_record<Message>("Message", [](auto& r) {
    r.field("role", &Message::role);
    r.field("content", &Message::content);
  });
  return r;
}

// Present in a request only when a budget applies. The budget is part of `max_tokens`, not an
// addition to it, which is why the encoder raises that limit too.
struct Thinking {
  std::string type;
  std::uint32_t budget_tokens = 0;
};

const json::Record<Thinking>& describe(json::Tag<Thinking>) {
  static const auto& r = json::describe_record<Thinking>("Thinking", [](auto& r) {
    r.field("type", &Thinking::type);
    r.field("budget_tokens", &Thinking::budget_tokens);
  });
  return r;
}

// `input_schema` takes the tool's parameters as a JSON value, so the schema is nested in the
// request as JSON and not as quoted text.
struct Tool {
  std::string name;
  std::string description;
  json::Value input_schema;
};

const json::Record<Tool>& describe(json::Tag<Tool>) {
  static const auto& r = json::describe_record<Tool>("Tool", [](auto& r) {
    r.field("name", &Tool::name);
    r.field("description", &Tool::description);
    r.field("input_schema", &Tool::input_schema);
  });
  return r;
}

// The body of one request. Optional members that stay unset, and an empty tool list, are left out
// of the JSON, while `max_tokens` and `stream` are written every time, since the API requires the
// first and a plain false is valid for the second.
struct Request {
  std::string model;
  std::optional<std::string> system;
  std::vector<Message> messages;
  std::uint32_t max_tokens = kDefaultMaxTokens;
  std::optional<Thinking> thinking;
  std::vector<Tool> tools;
  std::optional<double> temperature;
  bool stream = false;
};

const json::Record<Request>& describe(json::Tag<Request>) {
  static const auto& r = json::describe_record<Request>("MessagesRequest", [](auto& r) {
    r.field("model", &Request::model);
    r.field("system", &Request::system).omit_empty();
    r.field("messages", &Request::messages);
    r.field("max_tokens", &Request::max_tokens);
    r.field("thinking", &Request::thinking).omit_empty();
    r.field("tools", &Request::tools).omit_empty();
    r.field("temperature", &Request::temperature).omit_empty();
    r.field("stream", &Request::stream);
  });
  return r;
}

// ---- Answer ------------------------------------------------------------------------------------

struct CacheCreationIn {
  std::optional<std::int64_t> ephemeral_5m_input_tokens;
  std::optional<std::int64_t> ephemeral_1h_input_tokens;
};

const json::Record<CacheCreationIn>& describe(json::Tag<CacheCreationIn>) {
  static const auto& r = json::describe_record<CacheCreationIn>("CacheCreation", [](auto& r) {
    provider_record_rules(r);
    r.field("ephemeral_5m_input_tokens", &CacheCreationIn::ephemeral_5m_input_tokens);
    r.field("ephemeral_1h_input_tokens", &CacheCreationIn::ephemeral_1h_input_tokens);
  });
  return r;
}

// The counts are optional because a report may carry just some of them. `merge_usage` relies on
// the difference between an absent count, which keeps the earlier value, and a zero, which
// replaces it.
struct UsageIn {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<CacheCreationIn> cache_creation;
  std::optional<std::int64_t> output_tokens;
};

const json::Record<UsageIn>& describe(json::Tag<UsageIn>) {
  static const auto& r = json::describe_record<UsageIn>("Usage", [](auto& r) {
    provider_record_rules(r);
    r.field("input_tokens", &UsageIn::input_tokens);
    r.field("cache_creation_input_tokens", &UsageIn::cache_creation_input_tokens);
    r.field("cache_read_input_tokens", &UsageIn::cache_read_input_tokens);
    r.field("cache_creation", &UsageIn::cache_creation);
    r.field("output_tokens", &UsageIn::output_tokens);
  });
  return r;
}

// A content block of a whole answer, or the start of one in a stream.
struct BlockIn {
  // Flat instead of a variant: the members of the different block kinds sit side by side and
  // `type` says which to read. A block of a kind the readers do not know matches no branch and is
  // passed over.
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> signature;
  std::optional<std::string> id;
  std::optional<std::string> name;
  json::Value input;
};

const json::Record<BlockIn>& describe(json::Tag<BlockIn>) {
  static const auto& r = json::describe_record<BlockIn>("ContentBlock", [](auto& r) {
    provider_record_rules(r);
    r.field("type", &BlockIn::type);
    r.field("text", &BlockIn::text);
    r.field("thinking", &BlockIn::thinking);
    r.field("signature", &BlockIn::signature);
    r.field("id", &BlockIn::id);
    r.field("name", &BlockIn::name);
    r.field("input", &BlockIn::input);
  });
  return r;
}

// `type` selects the member that counts. `partial_json` is a fragment of a tool call's arguments
// and need not be valid JSON on its own.
struct DeltaIn {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> signature;
  std::optional<std::string> partial_json;
};

const json::Record<DeltaIn>& describe(json::Tag<DeltaIn>) {
  static const auto& r = json::describe_record<DeltaIn>("Delta", [](auto& r) {
    provider_record_rules(r);
    r.field("type", &DeltaIn::type);
    r.field("text", &DeltaIn::text);
    r.field("thinking", &DeltaIn::thinking);
    r.field("signature", &DeltaIn::signature);
    r.field("partial_json", &DeltaIn::partial_json);
  });
  return r;
}

// A whole answer, and the message of a stream's message_start.
struct MessageIn {
  // Compared with "error" in a whole answer, where an error object can stand in place of a
  // message.
  std::string type;
  std::optional<std::vector<BlockIn>> content;
  std::optional<UsageIn> usage;
  json::Value error;
};

const json::Record<MessageIn>& describe(json::Tag<MessageIn>) {
  static const auto& r = json::describe_record<MessageIn>("Message", [](auto& r) {
    provider_record_rules(r);
    r.field("type", &MessageIn::type);
    r.field("content", &MessageIn::content);
    r.field("usage", &MessageIn::usage);
    r.field("error", &MessageIn::error);
  });
  return r;
}

// The members of the different stream events in one record. An event fills those that belong to
// its `type`, so `read` tests each for presence before using it.
struct EventIn {
  std::string type;
  // The content block that a start or delta event belongs to. It counts blocks of every kind, so
  // it is not the position of a tool call; `call_of_block` translates it.
  std::optional<std::uint32_t> index;
  std::optional<MessageIn> message;
  std::optional<BlockIn> content_block;
  std::optional<DeltaIn> delta;
  std::optional<UsageIn> usage;
  json::Value error;
};

const json::Record<EventIn>& describe(json::Tag<EventIn>) {
  static const auto& r = json::describe_record<EventIn>("StreamEvent", [](auto& r) {
    provider_record_rules(r);
    r.field("type", &EventIn::type);
    r.field("index", &EventIn::index);
    r.field("message", &EventIn::message);
    r.field("content_block", &EventIn::content_block);
    r.field("delta", &EventIn::delta);
    r.field("usage", &EventIn::usage);
    r.field("error", &EventIn::error);
  });
  return r;
}

// ---- Mapping -----------------------------------------------------------------------------------

std::optional<std::uint32_t> thinking_budget(std::optional<ReasoningLevel> level) {
  // An unset level and `None` both give no budget, and the request then has no `thinking` member.
  if (!level) return std::nullopt;
  switch (*level) {
    case ReasoningLevel::None:
      return std::nullopt;
    case ReasoningLevel::Low:
      return 1024;
    case ReasoningLevel::Medium:
      return 4096;
    case ReasoningLevel::High:
      return 16384;
    case ReasoningLevel::Max:
      return 32000;
  }
  // Reached only by a level outside the enumeration, which is treated as no thinking.
  return std::nullopt;
}

// Anthropic accepts a thinking block back only with the signature it was sent with, which the
// conversation does not keep: earlier reasoning stays out of the request.
void append_blocks(Message& out, const ChatMessage& message) {
  // Blocks keep the order of the parts. A part that matches no branch adds nothing, so a message
  // can end up without blocks here; `drop_empty_texts` deals with that.
  for (const ChatPart& part : message.parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      out.content.push_back(Block{Block::Text{text->text}});
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      out.content.push_back(Block{Block::Image{ImageSource{"base64", image->mime_type, image->base64}}});
    } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
      // Tool calls belong to assistant turns and tool results to user turns in this protocol. A
      // part found under the wrong role is left out without an error, here and in the branch
      // below.
      if (message.role == ChatRole::Assistant) {
        // `input` is sent as a JSON value, so the stored arguments go through `arguments_object`
        // before they are placed in the block.
        out.content.push_back(Block{Block::ToolUse{call->call_id, call->fn_name, arguments_object(call->arguments)}});
      }
    } else if (const auto* response = std::get_if<ToolResponsePart>(&part)) {
      if (message.role != ChatRole::Assistant) {
        out.content.push_back(Block{Block::ToolResult{response->call_id, response->text}});
      }
    }
  }
}

// Empty text blocks are refused: they are left out wherever the message has another block.
void drop_empty_texts(Message& message) {
  std::vector<Block> kept;
  for (Block& block : message.content) {
    const auto* text = std::get_if<Block::Text>(&block.block);
    // The text pointer looks into the block, so it is tested before the move. Blocks of other
    // kinds are kept whatever they hold.
    if (text == nullptr || !text->text.empty()) kept.push_back(std::move(block));
  }
  // A message left with no blocks gets a single empty text, so `content` is not an empty array and
  // the turn keeps its place between its neighbours.
  if (kept.empty()) kept.push_back(Block{Block::Text{std::string()}});
  message.content = std::move(kept);
}

// Builds the turns by merging neighbouring messages that map to the same role. For user, assistant
// with two calls, two tool answers and a further user message, the result has three turns: user,
// assistant, and one user turn with the blocks of the last three messages. Roles therefore
// alternate in the result.
std::vector<Message> messages_of(const ChatRequest& request) {
  std::vector<Message> out;
  for (const ChatMessage* message : wire_message_order(request)) {
    const std::string role = message->role == ChatRole::Assistant ? "assistant" : "user";
    // One turn per role: the answers to several tool calls and their attachments share one user
    // message, its tool results first (the order wire_message_order gives).
    if (out.empty() || out.back().role != role) out.push_back(Message{role, {}});
    // `out` has an element of the right role at this point, because the line above adds one when
    // the list is empty or the role changes.
    append_blocks(out.back(), *message);
  }
  // Done after the merging, so that an empty text is judged against the whole turn: one that stood
  // alone in its message is still dropped when a merged neighbour brought another block.
  for (Message& message : out) drop_empty_texts(message);
  return out;
}

// With thinking on, Anthropic wants the last assistant message that called tools to begin with
// its signed thinking block, which is not kept: such a request goes without thinking.
bool last_assistant_called_tools(const std::vector<Message>& messages) {
  // Searches from the end and lets the first assistant message found decide. A call in an older
  // assistant turn does not count: with call, result, then a plain assistant text, the answer is
  // false and thinking stays possible.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    for (const Block& block : it->content) {
      if (std::holds_alternative<Block::ToolUse>(block.block)) return true;
    }
    return false;
  }
  return false;
}

// Converts the provider's counts to the common form. Absent counts stay absent, and the sums are
// formed only when at least one of their parts was reported.
Usage usage_of(const UsageIn& in) {
  Usage u;
  // Anthropic counts cache writes and reads apart from input_tokens; the prompt is all three.
  if (in.input_tokens || in.cache_creation_input_tokens || in.cache_read_input_tokens) {
    // With 10 input tokens, 200 written to the cache and 3000 read from it, the prompt is 3210.
    // The cache counts are also kept separately below, as parts of this sum and not on top of it.
    u.prompt_tokens = in.input_tokens.value_or(0) + in.cache_creation_input_tokens.value_or(0) +
                      in.cache_read_input_tokens.value_or(0);
  }
  u.cache_creation_tokens = in.cache_creation_input_tokens;
  if (in.cache_creation) {
    u.ephemeral_5m_tokens = in.cache_creation->ephemeral_5m_input_tokens;
    u.ephemeral_1h_tokens = in.cache_creation->ephemeral_1h_input_tokens;
  }
  u.cached_tokens = in.cache_read_input_tokens;
  u.completion_tokens = in.output_tokens;
  // The record has no total of its own, so it is added up here. A prompt of 3210 and 50 output
  // tokens give 3260; a missing half counts as zero.
  if (u.prompt_tokens || u.completion_tokens) u.total_tokens = u.prompt_tokens.value_or(0) + u.completion_tokens.value_or(0);
  return u;
}

// A later report of a count replaces the earlier one (message_delta repeats them as they grow).
void merge_usage(UsageIn& into, const UsageIn& from) {
  // Replaces and does not add, because the reports are running totals. If message_start gives 25
  // input and 1 output, and message_delta gives 15 output, the result is 25 and 15, not 25 and 16.
  auto take = [](std::optional<std::int64_t>& to, const std::optional<std::int64_t>& value) {
    if (value) to = value;
  };
  take(into.input_tokens, from.input_tokens);
  take(into.cache_creation_input_tokens, from.cache_creation_input_tokens);
  take(into.cache_read_input_tokens, from.cache_read_input_tokens);
  take(into.output_tokens, from.output_tokens);
  if (from.cache_creation) {
    // The nested record has to exist before its members can be assigned. One that is already there
    // is kept, so a report with just one of the two counts does not erase the other.
    if (!into.cache_creation) into.cache_creation = CacheCreationIn{};
    take(into.cache_creation->ephemeral_5m_input_tokens, from.cache_creation->ephemeral_5m_input_tokens);
    take(into.cache_creation->ephemeral_1h_input_tokens, from.cache_creation->ephemeral_1h_input_tokens);
  }
}

// Typed events around content blocks: a block's start and its deltas carry the text, reasoning
// and tool calls, the usage grows over message_start and message_delta, message_stop ends.
struct Dialect {
  using Event = EventIn;
  static EventData sort(std::string_view& data) { return skip_blank_data(data); }

  // Handles one decoded event: errors first, then the type. Text, reasoning and tool calls go to
  // `capture` together with `emit`, usage goes to `capture` alone. Event types without a branch,
  // such as ping and content_block_stop, change nothing and count as success.
  Status<ProviderError> read(const SseEvent& event, const EventIn& in, StreamCapture& capture, const Emit& emit,
                             bool& done) {
    // The type inside the JSON wins; the name on the server-sent event is used when the JSON has
    // none.
    const std::string& type = in.type.empty() ? event.event : in.type;
    if (type == "error") return err(stream_error(error_text_of(in.error)));
    // An `error` member can also come in an event of another type. It is checked before the
    // branches below, so that such an event is not first taken as content.
    TOVA_CHECK(error_member_status(in.error));
    if (type == "message_start") {
      if (in.message && in.message->usage) add_usage(*in.message->usage, capture);
    } else if (type == "content_block_start") {
      // A missing index is read as block 0, here and for deltas, so a start and its deltas still
      // meet at the same block when neither has one.
      if (in.content_block) block_start(in.index.value_or(0), *in.content_block, capture, emit);
    } else if (type == "content_block_delta") {
      if (in.delta) block_delta(in.index.value_or(0), *in.delta, capture, emit);
    } else if (type == "message_delta") {
      if (in.usage) add_usage(*in.usage, capture);
    } else if (type == "message_stop") {
      // Tells the caller that the answer is finished. The flag is left alone for other events, so
      // the caller has to give it a starting value.
      done = true;
    }
    return no_error();
  }

 private:
  // Merges the raw counts first and converts the merged record afterwards. Converting each report
  // alone would lose the prompt: a message_delta with nothing but `output_tokens` has no input
  // counts to sum.
  void add_usage(const UsageIn& usage, StreamCapture& capture) {
    merge_usage(usage_, usage);
    capture.set_usage(usage_of(usage_));
  }

  // The tool call a content block holds: its place among the answer's calls.
  std::size_t call_of_block(std::uint32_t block) {
    // The size is taken before the insertion, so a new block gets the next free position, and a
    // known block keeps the one it has. With text in block 0 and tool calls in blocks 1 and 2, the
    // calls get positions 0 and 1.
    auto [it, added] = calls_.try_emplace(block, calls_.size());
    return it->second;
  }

  void block_start(std::uint32_t index, const BlockIn& block, StreamCapture& capture, const Emit& emit) {
    if (block.type == "tool_use") {
      // Registers the call with its id and name, which the later deltas do not repeat. Argument
      // fragments reach the same call through the block index.
      capture.tool_call(call_of_block(index), block.id.value_or(std::string()), block.name.value_or(std::string()),
                        block.input, emit);
    } else if (block.type == "text") {
      capture.text(block.text.value_or(std::string()), emit);
    } else if (block.type == "thinking") {
      // The start of a thinking block may already carry text or a signature. Absent ones are
      // passed on as empty strings, and further pieces follow as deltas.
      capture.reasoning(block.thinking.value_or(std::string()), emit);
      capture.signature(block.signature.value_or(std::string()), emit);
    }
  }

  // Passes one piece of a block on to `capture`. The delta's own type decides what it is; the kind
  // given at the block's start is not looked up, and unknown delta types are ignored.
  void block_delta(std::uint32_t index, const DeltaIn& delta, StreamCapture& capture, const Emit& emit) {
    if (delta.type == "text_delta") {
      capture.text(delta.text.value_or(std::string()), emit);
    } else if (delta.type == "thinking_delta") {
      capture.reasoning(delta.thinking.value_or(std::string()), emit);
    } else if (delta.type == "signature_delta") {
      capture.signature(delta.signature.value_or(std::string()), emit);
    } else if (delta.type == "input_json_delta") {
      // The fragment is wrapped as a JSON string and not parsed, since it may break off anywhere.
      // Id and name stay empty because the block's start delivered them.
      capture.tool_call(call_of_block(index), {}, {}, json::Value(delta.partial_json.value_or(std::string())), emit);
    }
  }

  // The raw counts merged so far. Together with `calls_` this is the state of a single answer, so
  // reusing the object for a second stream would mix its usage and call positions with those of
  // the first.
  UsageIn usage_;
  // Content block index to position among the tool calls. Entries are not removed, which keeps the
  // size usable as the next position.
  std::map<std::uint32_t, std::size_t> calls_;
};

}  // namespace anthropic

// Fills the body from the request and the options, then wraps it with the address and headers. The
// messages have to be built before the thinking decision, which looks at them.
WireRequest encode_anthropic_request(const ProviderTarget& target, const ChatRequest& request,
                                     const ChatOptions& options, bool stream) {
  anthropic::Request body;
  body.model = target.model.model;
  body.system = request.system;
  body.messages = anthropic::messages_of(request);
  body.max_tokens = options.max_tokens.value_or(anthropic::kDefaultMaxTokens);
  // Thinking needs both a budget from the reasoning level and a conversation whose last assistant
  // turn made no tool call. If either fails, the request is sent without thinking and `max_tokens`
  // stays as it was.
  if (auto budget = anthropic::thinking_budget(options.reasoning);
      budget && !anthropic::last_assistant_called_tools(body.messages)) {
    body.thinking = anthropic::Thinking{"enabled", *budget};
    // Anthropic counts thinking against `max_tokens` and wants the budget to be below it. Adding
    // the budget keeps the full allowance for the answer: the default of 8192 with level High
    // becomes 8192 + 16384 = 24576.
    body.max_tokens += *budget;
  }
  for (const ToolSpec& tool : request.tools) {
    body.tools.push_back(anthropic::Tool{tool.name, tool.description, tool.parameters});
  }
  body.temperature = options.temperature;
  body.stream = stream;

  // The path is appended without a separator, so the endpoint has to end in a slash. The key
  // travels in `x-api-key`, not in an Authorization header.
  WireRequest out =
      json_wire_request(target.endpoint + "messages", target, "x-api-key", "", json::encode_text(body));
  // The API requires this header. It fixes the protocol version that the record types above are
  // written for, so the two should change together.
  out.headers.emplace_back("anthropic-version", "2023-06-01");
  return out;
}

// Each decoder gets options and a dialect state of its own, as the usage and call positions must
// start empty for every answer.
std::unique_ptr<StreamDecoder> make_anthropic_decoder(const ChatOptions& options) {
  return std::make_unique<DialectStreamDecoder<anthropic::Dialect>>(options);
}

Result<ChatResponse, ProviderError> decode_anthropic_response(std::string_view body) {
  // The lambda walks the finished message and fills the same kind of capture as the stream does,
  // so both ways of answering share the mapping of usage and errors.
  return decode_whole_answer<anthropic::MessageIn>(
      body, [](const anthropic::MessageIn& message, StreamCapture& capture) -> Status<ProviderError> {
        // An error object is turned into an error before any content is read; the check below
        // covers an `error` member in a body of another type.
        if (message.type == "error") return err(stream_error(error_text_of(message.error)));
        TOVA_CHECK(error_member_status(message.error));
        // Counts tool calls only, so text and thinking blocks between them leave no gaps in the
        // positions. No map is needed as each block arrives complete.
        std::size_t calls = 0;
        if (message.content) {
          for (const anthropic::BlockIn& block : *message.content) {
            if (block.type == "text") {
              // There is no listener for a whole answer, so an empty `Emit` is passed and the
              // content is gathered in `capture` alone.
              capture.text(block.text.value_or(std::string()), Emit());
            } else if (block.type == "thinking") {
              capture.reasoning(block.thinking.value_or(std::string()), Emit());
            } else if (block.type == "tool_use") {
              capture.tool_call(calls++, block.id.value_or(std::string()), block.name.value_or(std::string()),
                                block.input, Emit());
            }
          }
        }
        // A whole answer reports its usage once, so it is converted directly, without the merging
        // a stream needs.
        if (message.usage) capture.set_usage(anthropic::usage_of(*message.usage));
        return no_error();
      });
}

}  // namespace tova::ai_assistant::client::wire
