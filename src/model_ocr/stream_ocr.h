// A recognition through a model server: the images (inline and staged) sent with the prompt in
// one streamed generate request, each text piece passed to the front end as it arrives, the whole
// text returned. Blocking: runs on the runtime's blocking pool, and every wait on the server ends
// at once when the request is cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "model_ocr/stream_answer.h"

namespace tova {
class ChannelSender;
class HttpClient;
struct OcrCancellationRegistry;
struct OcrImageRegistry;
namespace diag {
class CaptureDiagnostics;
}
}  // namespace tova

namespace tova::model_ocr {

// The arguments of `stream_ocr`, as the front end names them.
struct StreamOcrArgs {
  std::string request_id;
  std::optional<std::string> capture_id;
  std::string engine;
  std::string host;
  std::string model;
  std::string prompt;
  std::vector<std::string> images;  // inline, base64 (or data URLs for llama.cpp)
  std::vector<std::string> image_ids;  // staged images, taken in this order after the inline ones
  std::uint32_t num_ctx = 0;  // 0: the server's own context length
  std::optional<std::string> ocr_profile;
};

// The shared states a recognition uses.
struct StreamOcrServices {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<OcrCancellationRegistry> cancellations;
  std::shared_ptr<OcrImageRegistry> images;
  std::shared_ptr<diag::CaptureDiagnostics> capture;
};

// The whole recognised text, or the first failure's text. The capture session counts as active
// and the request id stays registered for cancellation for the whole call.
Result<std::string> stream_ocr(const StreamOcrServices& services, StreamOcrArgs args,
                               const ChannelSender& channel, std::size_t output_limit = kStreamOutputLimit);

}  // namespace tova::model_ocr
