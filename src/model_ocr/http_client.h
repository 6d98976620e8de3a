// The HTTP client the model OCR requests go through, the process's shared one.
#pragma once

#include <memory>

namespace tova {

class HttpClient;

struct OcrHttpClient {
  std::shared_ptr<HttpClient> client;
};

}  // namespace tova
