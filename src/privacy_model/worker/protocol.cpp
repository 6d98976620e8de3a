/*
 * Runs the worker's side of a line-by-line JSON exchange, from raw bytes on a descriptor to a
 * written reply. serve_worker_requests takes a line from RequestLineReader, has
 * parse_worker_request decode it, passes the text to the examiner and sends the encoded answer
 * through write_all before it reads again. A failed examination still gets a reply, while a
 * failure in framing, parsing or writing ends the loop. The describe functions hold the accepted
 * members of each record, which decoding and encoding both depend on.
 */
#include "privacy_model/worker/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/json_record.h"

namespace tova::privacy_model {

const json::Record<WorkerRequest>& describe(json::Tag<WorkerRequest>) {
  static const auto& r = json::describe_record<WorkerRequest>("WorkerRequest", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    // With the array form allowed, the order of the field calls below is part of the protocol:
    // [7,"hi"] gives id 7 and text "hi", so swapping them would break such requests.
    r.positional(true);
    r.field("id", &WorkerRequest::id).required();
    r.field("text", &WorkerRequest::text).required();
  });
  return r;
}

// Walks the raw text and tracks only whether it is inside a string. {"id":-0,"text":"a"} gives
// true, while {"id":1,"text":"a-b"} gives false because that minus belongs to the text.
bool has_sign_outside_strings(std::string_view line) {
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      // The byte after a backslash is skipped unseen, so an escaped quote does not end the string.
      // Otherwise a minus later in the same text would count as a sign.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-') {
      return true;
    }
  }
  return false;
}

Result<WorkerRequest> parse_worker_request(std::string_view line) {
  // Repeats are noted by the parser and refused by the record, which names the member.
  auto parsed = json::parse(line);
  if (!parsed) return err(parsed.error().to_string());
  TOVA_TRY(auto request, json::decode<WorkerRequest>(*parsed));
  // Comes after parsing because the quote tracking only means something on well-formed JSON.
  // Decoding alone would accept "-0" as id 0.
  if (has_sign_outside_strings(line)) return err("invalid value: `id` has a sign, expected u64");
  return request;
}

const json::Record<PrivacySpan>& describe(json::Tag<PrivacySpan>) {
  static const auto& r = json::describe_record<PrivacySpan>("Span", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
    r.field("start", &PrivacySpan::start).required();
    r.field("end", &PrivacySpan::end).required();
    r.field("category", &PrivacySpan::category).required();
  });
  return r;
}

const json::Union<WorkerMessage>& describe(json::Tag<WorkerMessage>) {
  using M = WorkerMessage;
  static const auto& u = json::describe_union<M>("WorkerMessage", "type", &M::message, [](auto& u) {
    // Messages travel as objects only.
    u.positional(false);
    u.alternative(json::Tag<M::Ready>{}, "ready", "Ready", [](auto& r) {
      r.unknown_keys(json::UnknownKeys::Refuse);
      r.field("protocol", &M::Ready::protocol).required();
    });
    u.alternative(json::Tag<M::Result>{}, "result", "Result", [](auto& r) {
      r.unknown_keys(json::UnknownKeys::Refuse);
      r.field("id", &M::Result::id).required();
      r.field("categories", &M::Result::categories).required();
      r.field("spans", &M::Result::spans);
    });
    u.alternative(json::Tag<M::Error>{}, "error", "Error", [](auto& r) {
      r.unknown_keys(json::UnknownKeys::Refuse);
      // Absent reads as null; written as null for a load failure.
      r.field("id", &M::Error::id);
      r.field("error", &M::Error::error).required();
    });
  });
  return u;
}

WorkerMessage ready_message() { return WorkerMessage{WorkerMessage::Ready{kWorkerProtocolVersion}}; }

WorkerMessage result_message(std::uint64_t id, PrivacyExamination found) {
  return WorkerMessage{WorkerMessage::Result{id, std::move(found.categories), std::move(found.spans)}};
}

WorkerMessage error_message(std::optional<std::uint64_t> id, std::string_view code) {
  return WorkerMessage{WorkerMessage::Error{id, std::string(code)}};
}

std::string worker_message_line(const WorkerMessage& message) {
  std::string line = json::encode_text(message);
  // JSON writes a line feed inside a string as an escape, so the one added here is what marks the
  // end of the message for the reader.
  line.push_back('\n');
  return line;
}

RequestLineReader::RequestLineReader(int fd, std::size_t max_line_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes) {}

// buffer_ may hold several lines from one read, and consumed_ marks where the first unreturned
// byte stands. Later calls hand out the buffered lines first and read again only when no complete
// line is left.
std::variant<std::string, RequestLineReader::End> RequestLineReader::next() {
  // Bytes of the current line already searched for its line feed.
  std::size_t searched = 0;
  for (;;) {
    const std::size_t pending = buffer_.size() - consumed_;
    if (searched < pending) {
      const void* found = std::memchr(buffer_.data() + consumed_ + searched, '\n', pending - searched);
      if (found) {
        const std::size_t length = static_cast<const char*>(found) - (buffer_.data() + consumed_);
        // The limit counts the line feed: with a limit of 10, nine bytes and a line feed pass, ten
        // bytes and a line feed do not.
        if (length + 1 > max_line_bytes_) return End::TooLong;
        std::string line = buffer_.substr(consumed_, length);
        consumed_ += length + 1;
        return line;
      }
      // Counted from consumed_, not from the start of the buffer, so the position stays right when
      // the erase below moves the bytes, and a long line is not searched again from its beginning.
      searched = pending;
    }
    // Even a line feed as the very next byte would make the line too long.
    if (pending >= max_line_bytes_) return End::TooLong;
    // Tested after the search, when no complete line remains. Further calls give the same answer
    // without another read.
    if (at_end_) return pending == 0 ? End::Input : End::Unterminated;

    // Returned lines are dropped only when more input is needed. As pending is below the limit
    // here, the buffer stays under the limit plus one chunk, by default 787,456 + 65,536 bytes.
    if (consumed_ > 0) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + old_size, kChunk);
    } while (n < 0 && errno == EINTR);
    // Cuts the buffer back to what was really received. On end of input or failure it returns to
    // its old size, so filler bytes are never taken for input.
    buffer_.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) return End::ReadFailed;
    if (n == 0) at_end_ = true;
  }
}

// Each pass drops what the descriptor accepted: if 4 of 10 bytes go out, the next write starts at
// the fifth. On false, part of the bytes may already have been sent.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

WorkerMessage examine_request(const TextExaminer& examine, const WorkerRequest& request) {
  try {
    auto found = examine(request.text);
    if (!found) return error_message(request.id, found.error());
    return result_message(request.id, std::move(found).value());
  } catch (...) {
    // Whatever went wrong while examining, the worker answers and stays ready.
    return error_message(request.id, kInferenceFailed);
  }
}

}  // namespace

ServeEnd serve_worker_requests(int in_fd, int out_fd, const TextExaminer& examine) {
  RequestLineReader reader(in_fd);
  for (;;) {
    auto next = reader.next();
    if (const auto* end = std::get_if<RequestLineReader::End>(&next)) {
      switch (*end) {
        case RequestLineReader::End::Input: return ServeEnd::InputEnded;
        case RequestLineReader::End::Unterminated: return ServeEnd::UnterminatedLine;
        case RequestLineReader::End::TooLong: return ServeEnd::LineTooLong;
        case RequestLineReader::End::ReadFailed: return ServeEnd::ReadFailed;
      }
      return ServeEnd::ReadFailed;
    }
    auto request = parse_worker_request(std::get<std::string>(next));
    // Without a decoded request there is no id to put in a reply, so the loop ends here.
    if (!request) return ServeEnd::MalformedRequest;
    std::string reply;
    // examine_request catches what the examiner throws; this outer try also covers encoding the
    // message. The fallback carries only the id and a fixed code.
    try {
      reply = worker_message_line(examine_request(examine, *request));
    } catch (...) {
      reply = worker_message_line(error_message(request->id, kInferenceFailed));
    }
    if (!write_all(out_fd, reply)) return ServeEnd::WriteFailed;
  }
}

}  // namespace tova::privacy_model
