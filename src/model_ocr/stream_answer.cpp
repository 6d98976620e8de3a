/*
 * Rebuilds lines from an answer that arrives in pieces of any size and sorts each line into
 * nothing, text, done or failed. The reader joins the pieces in a buffer, has the backend's parser
 * judge each line, gathers the text while forwarding it to the channel, and stops at the first
 * line that ends the answer. The parsers keep no state between lines; all progress lives in the
 * reader's locals. The cancel wait stands apart: it ties a wake-up callback to a cancellation
 * handle for as long as the object lives.
 */
#include "model_ocr/stream_answer.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "commands/command_registry.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "local_ocr/cancellation.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

namespace {

// One line of an Ollama answer; a listed key of another type, or given twice, makes the line
// unreadable, while keys the reader does not use pass.
struct OllamaGenerateChunk {
  std::optional<std::string> response;
  std::optional<bool> done;
  std::optional<std::string> done_reason;
  // Kept as a raw value because the report may be a string or a structure; the message helper
  // below handles both.
  std::optional<json::Value> error;
};

const json::Record<OllamaGenerateChunk>& describe(json::Tag<OllamaGenerateChunk>) {
  using C = OllamaGenerateChunk;
  static const auto& r = json::describe_record<C>("GenerateChunk", [](auto& r) {
    r.field("response", &C::response);
    r.field("done", &C::done);
    r.field("done_reason", &C::done_reason);
    r.field("error", &C::error);
    r.positional(false);
  });
  return r;
}

// A server's error report: its text when it is a string, else its compact JSON.
std::string stream_answer_error_message(const json::Value& error) {
  return error.is_string() ? error.as_string() : json::to_compact(error);
}

// The value a JSON Pointer names, or null when there is none: a member by name in an object, an
// element by its decimal index (no leading zero) in an array.
const json::Value* stream_answer_pointer_lookup(const json::Value& root, std::string_view pointer) {
  const json::Value* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    const std::string_view raw = pointer.substr(0, end);
    // The next slash stays at the front, where the following round checks for it.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Escapes are resolved in one pass from left to right, so "~01" becomes "~1" and not "/".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (at->is_object()) {
      at = at->get(token);
      if (at == nullptr) return nullptr;
    } else if (at->is_array()) {
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      auto [stop, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // from_chars stops at the first character that is no digit, so "1x" is caught by the stop
      // test, while "-1" and an overflowing number are caught by the error code.
      if (ec != std::errc() || stop != token.data() + token.size() || index >= at->as_array().size()) return nullptr;
      at = &at->as_array()[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

const std::string* stream_answer_pointer_string(const json::Value& root, std::string_view pointer) {
  const json::Value* v = stream_answer_pointer_lookup(root, pointer);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

StreamLine stream_answer_failed(std::string partial, std::string message) {
  return StreamLine{StreamLine::Kind::Failed, std::move(partial), std::move(message)};
}

StreamLine stream_answer_ollama_line(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return {};
  auto chunk = json::decode_text<OllamaGenerateChunk>(trimmed);
  // A line that cannot be decoded is skipped and does not end the answer.
  if (!chunk) return {};
  OllamaGenerateChunk& c = chunk.value();
  const bool done = c.done.value_or(false);
  // The error is tested before everything else, so a line that also carries text or a done flag
  // still fails; its text goes along as the partial.
  if (c.error) return stream_answer_failed(c.response.value_or(""), stream_answer_error_message(*c.error));
  if (done && c.done_reason == kFinishReasonLength) {
    return stream_answer_failed(c.response.value_or(""), std::string(kOutputLimitReached));
  }
  // Text wins over done: {"response":"x","done":true} gives Text, so that "x" is not lost, and the
  // reader then goes on until the body ends.
  if (c.response && !c.response->empty()) return StreamLine{StreamLine::Kind::Text, std::move(*c.response), {}};
  if (done) return StreamLine{StreamLine::Kind::Done, {}, {}};
  return {};
}

StreamLine stream_answer_llama_line(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  // Blank separators and other event fields lack the data prefix and mean nothing here.
  if (trimmed.size() < kStreamDataPrefix.size() || !trimmed.starts_with(kStreamDataPrefix)) return {};
  const std::string_view rest = trim_white_space(trimmed.substr(kStreamDataPrefix.size()));
  // The end mark is compared as text before the rest is parsed as JSON.
  if (rest == kStreamDone) return StreamLine{StreamLine::Kind::Done, {}, {}};
  auto value = json::parse(rest);
  if (!value) return {};
  const json::Value& v = value.value();
  if (const json::Value* error = v.get("error"); error != nullptr && !error->is_null()) {
    return stream_answer_failed({}, stream_answer_error_message(*error));
  }
  const std::string* content = stream_answer_pointer_string(v, kChunkContentPointer);
  const std::string* finish = stream_answer_pointer_string(v, kChunkFinishReasonPointer);
  // Only the length reason is acted on; after another finish reason the answer runs on to the end
  // mark or the end of the body.
  if (finish != nullptr && *finish == kFinishReasonLength) {
    return stream_answer_failed(content != nullptr ? *content : std::string(), std::string(kOutputLimitReached));
  }
  if (content != nullptr && !content->empty()) return StreamLine{StreamLine::Kind::Text, *content, {}};
  return {};
}

void stream_answer_send_event(const ChannelSender& channel, std::string text) {
  channel.send(json::encode(OcrStreamEvent{std::string(kChunkEventKind), std::move(text)}));
}

}  // namespace

const json::Record<OcrStreamEvent>& describe(json::Tag<OcrStreamEvent>) {
  static const auto& r = json::describe_record<OcrStreamEvent>("OcrStreamEvent", [](auto& r) {
    r.field("kind", &OcrStreamEvent::kind);
    r.field("text", &OcrStreamEvent::text);
  });
  return r;
}

StreamLine parse_stream_line(RemoteBackend backend, std::string_view line) {
  return backend == RemoteBackend::Ollama ? stream_answer_ollama_line(line) : stream_answer_llama_line(line);
}

Result<std::string> read_stream_answer(StreamBody& body, RemoteBackend backend, const OcrCancellation& handle,
                                       const ChannelSender& channel, std::size_t output_limit) {
  std::string buffer;  // the part of the body after the last line break
  std::string text;
  std::optional<std::string> failure;
  // True when the line ends the answer (`failure` set for an error).
  auto handle_line = [&](std::string_view raw) {
    // The UTF-8 repair works on whole lines, so a character split between two pieces is joined
    // again before it is judged.
    StreamLine line = parse_stream_line(backend, lossy_utf8(raw));
    switch (line.kind) {
      case StreamLine::Kind::Nothing: return false;
      case StreamLine::Kind::Text:
        // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
        // gathered, 2 remain, so a 3-byte piece fails.
        if (line.text.size() > output_limit - std::min(output_limit, text.size())) {
          failure = std::string(kOutputLimitReached);
          return true;
        }
        // Appended before the send, which moves the piece away.
        text += line.text;
        stream_answer_send_event(channel, std::move(line.text));
        return false;
      case StreamLine::Kind::Done: return true;
      case StreamLine::Kind::Failed:
        // The partial text reaches the front end as an event, but the call itself returns the
        // error.
        if (!line.text.empty()) stream_answer_send_event(channel, std::move(line.text));
        failure = std::move(line.message);
        return true;
    }
    return false;
  };

  for (;;) {
    StreamBodyPiece piece = body.next_piece();
    if (piece.kind == StreamBodyPiece::Kind::Cancelled) return err(std::string(kCancelled));
    if (piece.kind == StreamBodyPiece::Kind::Failed) return err(std::move(piece.data));
    if (piece.kind == StreamBodyPiece::Kind::End) break;
    if (handle.cancelled()) return err(std::string(kCancelled));
    // The bytes kept from earlier hold no line break, so the search starts at the new ones. With
    // "ab" kept and "c\nd" arriving, it starts at 2, yields the line "abc\n" and leaves "d".
    std::size_t scan = buffer.size();
    buffer += piece.data;
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', scan)) != std::string::npos; scan = start) {
      if (handle.cancelled()) return err(std::string(kCancelled));
      if (handle_line(std::string_view(buffer).substr(start, end + 1 - start))) {
        if (failure) return err(std::move(*failure));
        return text;
      }
      start = end + 1;
    }
    // Erased only after the loop, since the offsets and the line views refer to the unshifted
    // buffer.
    buffer.erase(0, start);
    // Finished lines are gone by now, so only the open one counts: with a limit of 10 and 6 bytes
    // of text, 4 open bytes pass and 5 are refused.
    if (buffer.size() + text.size() > output_limit) return err(std::string(kOutputLimitReached));
  }
  // The last line may lack its line break; a "done" there still waits for the final check.
  handle_line(buffer);
  if (failure) return err(std::move(*failure));
  if (handle.cancelled()) return err(std::string(kCancelled));
  // A body that ends without a done line still counts as a complete answer.
  return text;
}

CancelWait::CancelWait(std::shared_ptr<OcrCancellation> handle, std::function<void()> wake)
    : handle_(std::move(handle)) {
  // The callback may run inside this call, so whatever it uses must be ready before the object is
  // built.
  token_ = handle_->add_wake_callback(std::move(wake));
}

// The shared pointer keeps the handle alive until this removal.
CancelWait::~CancelWait() { handle_->remove_wake_callback(token_); }

std::unique_ptr<CancelWait> wait_for_cancel(std::shared_ptr<OcrCancellation> handle, std::function<void()> wake) {
  return std::make_unique<CancelWait>(std::move(handle), std::move(wake));
}

}  // namespace tova::model_ocr
