// One HTTP exchange of the provider client: a fresh libcurl easy handle driven by its own multi
// handle, so that the waits can be bounded by our own timers and broken from another thread.
// Proxies come from the environment as libcurl reads it, never for this computer's own addresses;
// redirects are not followed; TLS is verified.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_assistant/client/provider_client.h"
#include "core/result.h"

namespace tova::ai_assistant::client {

// What a CallInterrupt shares with the transport that runs under it.
struct CallInterrupt::State {
  std::function<bool()> stop_requested;
  std::mutex mutex;
  bool woken = false;        // a wake not yet seen by a wait
  void* multi = nullptr;     // the running exchange's CURLM, woken by wake()
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpExchange {
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as a POST
};

struct TransportLimits {
  std::chrono::milliseconds headers{45'000};    // from the start until the response headers are in
  std::chrono::milliseconds body_idle{90'000};  // from the headers, and between body bytes
  std::optional<std::chrono::milliseconds> total;
};

struct TransportError {
  enum class Kind { Connection, HeadersTimeout, BodyTimeout, TotalTimeout, Interrupted };
  Kind kind = Kind::Connection;
  std::string message;
};

struct ResponseHead {
  int status = 0;
  std::string reason;  // the status line's reason phrase; empty over HTTP/2
  HttpHeaders headers;
};

struct TransportCallbacks {
  // The final response head (interim 1xx answers are skipped).
  std::function<void(const ResponseHead&)> on_head;
  // Body bytes as they arrive; false ends the exchange at once, which then counts as complete.
  std::function<bool(std::string_view)> on_body;
};

// Runs one exchange. Ok once the body is complete or a callback ended it; the error otherwise.
Status<TransportError> perform_exchange(const HttpExchange& exchange, const TransportLimits& limits,
                                        const TransportCallbacks& callbacks, CallInterrupt* interrupt);

// The scheme (lower case) and host of an absolute URL as libcurl reads it (an IPv6 host keeps its
// brackets, a numeric IPv4 host is in dotted form); no value for a URL libcurl cannot parse.
struct UrlHost {
  std::string scheme;
  std::string host;
};
std::optional<UrlHost> url_host(std::string_view url);

// "localhost" in any case, 127.0.0.0/8, or [::1].
bool is_loopback_host(std::string_view host);

// The rule for every URL a client sends to: http or https, no white space or control character,
// and, when a key goes with the request, https or http to this computer.
bool endpoint_allowed(std::string_view url, bool sends_key);

}  // namespace tova::ai_assistant::client
