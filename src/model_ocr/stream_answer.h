// The streamed answer of a recognition: Ollama's JSON lines or llama.cpp's server-sent events,
// read line by line, each text piece sent to the front end as it comes, the whole text returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "model_ocr/hosts.h"

namespace tova {
class ChannelSender;
class OcrCancellation;
}  // namespace tova

namespace tova::model_ocr {

// What one line of an answer means.
struct StreamLine {
  enum class Kind { Nothing, Text, Done, Failed };
  Kind kind = Kind::Nothing;
  std::string text;     // Text: the piece (never empty); Failed: the partial text that came with it
  std::string message;  // Failed: the error text
  bool operator==(const StreamLine&) const = default;
};

// Pure: one line (its line break may still be on it) read for the backend.
StreamLine parse_stream_line(RemoteBackend backend, std::string_view line);

// The event each text piece is sent as on the command's channel.
struct OcrStreamEvent {
  std::string kind;  // always "chunk"
  std::string text;
};
const json::Record<OcrStreamEvent>& describe(json::Tag<OcrStreamEvent>);

// The unfinished line plus the text gathered so far may not grow past this: a server that never
// ends a line, or never ends its answer, must not exhaust memory.
inline constexpr std::size_t kStreamOutputLimit = std::size_t{32} * 1024 * 1024;

// One wait for the answer body.
struct StreamBodyPiece {
  enum class Kind { Bytes, End, Failed, Cancelled };
  Kind kind = Kind::End;
  std::string data;  // Bytes: the piece; Failed: the HTTP client's description
};

// The answer body as the reader pulls it: each call waits for the next piece, the end, a failure,
// or the request's cancellation, whichever comes first.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  virtual StreamBodyPiece next_piece() = 0;
};

// Reads the whole answer: the gathered text, or "cancelled", the client's description of a failed
// read, the server's own error text, or "OCR_OUTPUT_LIMIT_REACHED". Events go to `channel` in the
// order of the lines; a channel that cannot deliver is ignored.
Result<std::string> read_stream_answer(StreamBody& body, RemoteBackend backend, const OcrCancellation& handle,
                                       const ChannelSender& channel, std::size_t output_limit = kStreamOutputLimit);

// While alive, runs `wake` as soon as the handle is cancelled: at once (on this thread) when it
// already is, so a cancel during the set-up is not missed. A wait on the network that `wake` ends
// is thus raced against the cancellation. The destructor removes the callback; it no longer runs
// after that.
class CancelWait {
 public:
  CancelWait(std::shared_ptr<OcrCancellation> handle, std::function<void()> wake);
  ~CancelWait();
  CancelWait(const CancelWait&) = delete;
  CancelWait& operator=(const CancelWait&) = delete;

 private:
  std::shared_ptr<OcrCancellation> handle_;
  std::uint64_t token_ = 0;
};

[[nodiscard]] std::unique_ptr<CancelWait> wait_for_cancel(std::shared_ptr<OcrCancellation> handle,
                                                          std::function<void()> wake);

}  // namespace tova::model_ocr
