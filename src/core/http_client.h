// The one HTTP client the program shares (model servers, LLM providers, downloads): libcurl with a
// shared connection pool and fixed settings.
#pragma once

#include <memory>
#include <mutex>

#include "core/result.h"

namespace tova {

class HttpClient {
 public:
  // Fails only when libcurl cannot be initialised.
  static Result<std::shared_ptr<HttpClient>> build();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Applies the shared settings to an easy handle (a CURL*): no proxy of any kind (the proxy
  // environment variables are ignored too), no redirects, 5 s connect time-out, idle pooled
  // connections kept 90 s, TCP keep-alive after 60 s idle, no overall time-out, no user agent.
  // Returns false when libcurl refuses one of them.
  bool configure(void* easy) const;

 private:
  HttpClient() = default;
  void* share_ = nullptr;  // CURLSH*
  std::mutex locks_[8];
  friend struct HttpClientAccess;
};

}  // namespace tova
