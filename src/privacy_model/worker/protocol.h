// The conversation between the application and its privacy worker process: one JSON value per
// line in each direction. The application sends requests {id, text}; the worker answers with
// "ready" once, then one "result" or "error" per request, in request order.
//
// This file holds both sides' agreement (limits, category names, error codes, the request and
// message records) and the worker's side of the framing: reading request lines from its standard
// input and writing its replies to its standard output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova::json {
template <typename T>
class Union;
}  // namespace tova::json

namespace tova::privacy_model {

// The first argument after the program path that turns the process into a worker.
inline constexpr std::string_view kWorkerFlag = "--tovaline-morwenda-worker";
inline constexpr std::uint8_t kWorkerProtocolVersion = 1;

// A request line including its line feed: room for a text of kMaxTextBytes in which every byte
// needs a six-byte escape, plus the rest of the request.
inline constexpr std::size_t kMaxRequestLineBytes = 6 * 131'072 + 1'024;
// The longest text the worker examines, in UTF-8 bytes after unescaping.
inline constexpr std::size_t kMaxTextBytes = 131'072;
// The longest line the application accepts from the worker, including its line feed.
inline constexpr std::size_t kMaxMessageLineBytes = 131'072;
// The most spans one result may carry.
inline constexpr std::size_t kMaxSpans = 1'024;

// The model's categories; a category's index is the one its labels use.
inline constexpr std::array<std::string_view, 10> kPrivacyCategories = {
    "private_email", "private_phone", "account",         "payment_card", "ip_address",
    "url",           "secret",        "private_address", "private_date", "private_person",
};

// The codes the worker writes in an "error" message.
inline constexpr std::string_view kLoadFailed = "privacy_model_load_failed";
inline constexpr std::string_view kInputTooLarge = "privacy_model_input_too_large";
inline constexpr std::string_view kNoText = "privacy_model_no_text";
inline constexpr std::string_view kInferenceFailed = "privacy_model_inference_failed";

// One request: the application's number for it, echoed in the reply, and the text to examine.
struct WorkerRequest {
  std::uint64_t id = 0;
  std::string text;
  bool operator==(const WorkerRequest&) const = default;
};
const json::Record<WorkerRequest>& describe(json::Tag<WorkerRequest>);

// Reads one request line (without its line feed). The line must be exactly one JSON value with
// only space, tab, carriage return or line feed around it: an object with exactly the members
// `id` (an unsigned 64-bit integer) and `text` (a string), in any order and each once, or the
// array [id, text]. Anything else is malformed; the error says why (for diagnosis only: a
// malformed line is never answered).
Result<WorkerRequest> parse_worker_request(std::string_view line);

// Whether a minus sign stands outside the strings of a JSON text. Every number of the protocol is
// unsigned, and the parsed value reads "-0" as plain 0, so both sides look at the text itself.
bool has_sign_outside_strings(std::string_view line);

// One detected stretch of a request's text: byte offsets into its UTF-8 encoding, `end`
// exclusive, and the category's name.
struct PrivacySpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string category;
  bool operator==(const PrivacySpan&) const = default;
};
const json::Record<PrivacySpan>& describe(json::Tag<PrivacySpan>);

// What the examination of one text found: the categories with at least one span (sorted by
// bytes, each once) and the spans in the order the text's tokens opened them.
struct PrivacyExamination {
  std::vector<std::string> categories;
  std::vector<PrivacySpan> spans;
  bool operator==(const PrivacyExamination&) const = default;
};

// A message from the worker, tagged by `type`, which is written first.
//   {"type":"ready","protocol":1}
//   {"type":"result","id":7,"categories":["url"],"spans":[{"start":0,"end":5,"category":"url"}]}
//   {"type":"error","id":7,"error":"privacy_model_no_text"}   (`id` null for a load failure)
// Read back, every member is required except a result's `spans` (empty when absent) and an
// error's `id` (null when absent); members not listed and repeated members are refused.
struct WorkerMessage {
  struct Ready {
    std::uint8_t protocol;
    bool operator==(const Ready&) const = default;
  };
  struct Result {
    std::uint64_t id;
    std::vector<std::string> categories;
    std::vector<PrivacySpan> spans;
    bool operator==(const Result&) const = default;
  };
  struct Error {
    std::optional<std::uint64_t> id;
    std::string error;
    bool operator==(const Error&) const = default;
  };
  std::variant<Ready, Result, Error> message;
  bool operator==(const WorkerMessage&) const = default;
};
const json::Union<WorkerMessage>& describe(json::Tag<WorkerMessage>);

WorkerMessage ready_message();
WorkerMessage result_message(std::uint64_t id, PrivacyExamination found);
WorkerMessage error_message(std::optional<std::uint64_t> id, std::string_view code);

// The compact JSON text of a message followed by its line feed.
std::string worker_message_line(const WorkerMessage& message);

// Reads request lines from a descriptor, each at most kMaxRequestLineBytes including its line
// feed. An interrupted read is retried.
class RequestLineReader {
 public:
  enum class End {
    Input,        // end of input (after a complete line, or with nothing read)
    Unterminated, // the input ended inside a line; that line is not examined
    TooLong,      // a line went past kMaxRequestLineBytes
    ReadFailed,
  };

  explicit RequestLineReader(int fd, std::size_t max_line_bytes = kMaxRequestLineBytes);

  // The next line without its line feed, or why there is none.
  std::variant<std::string, End> next();

 private:
  int fd_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool at_end_ = false;
};

// Writes all of `bytes` to the descriptor, retrying interrupted and partial writes.
bool write_all(int fd, std::string_view bytes);

// Examines one request's text: the findings, or the error code to reply with.
using TextExaminer = std::function<tova::Result<PrivacyExamination>(const std::string& text)>;

// Why serving ended; the worker exits normally in every case.
enum class ServeEnd { InputEnded, UnterminatedLine, LineTooLong, ReadFailed, MalformedRequest, WriteFailed };

// Serves requests until the input ends or fails, a line is malformed or too long, or a reply
// cannot be written: each line is read, its text examined and exactly one reply written before
// the next line is read. A fault thrown by the examiner is answered as "inference failed"; an
// error code the examiner gives is sent as it is.
ServeEnd serve_worker_requests(int in_fd, int out_fd, const TextExaminer& examine);

}  // namespace tova::privacy_model
