// The one HTTP client the program shares (model servers, LLM providers, downloads): libcurl with a
// shared connection pool and fixed settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

// A body read whole is refused beyond this size: a server on the network must not make us hold an
// unbounded answer in memory.
inline constexpr std::size_t kHttpBodyReadLimit = std::size_t{16} * 1024 * 1024;

enum class HttpMethod { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent as is with `Content-Type: application/json`; only for POST.
  std::optional<std::string> json_body;
  // Covers the whole exchange (connect, send, wait, read the body); none for streamed answers.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct HttpResponse {
  long status = 0;  // the final status; interim 1xx answers are skipped
  std::string body;
};

// What went wrong in one exchange, as the transfer saw it; describe_http_failure turns it into text.
struct HttpFailure {
  int curl_code = 0;            // a CURLcode
  bool answer_started = false;  // the final status line and headers had arrived
  bool body_too_large = false;  // the body went past kHttpBodyReadLimit
  std::string url;
  std::string detail;  // libcurl's error buffer; may be empty
};

// The client's own description of a failed exchange, the text callers pass on: "error sending
// request for url (…): …" before the answer's head, "error reading response body: …" after it.
std::string describe_http_failure(const HttpFailure& failure);

// The client's description of a status that a caller treats as an error (400 to 599).
std::string describe_http_status_failure(long status, std::string_view url);

// The client's description of a body that was read but cannot be decoded (e.g. not JSON).
std::string describe_http_decode_failure(std::string_view reason);

// The standard reason phrase of a status ("Not Found"), "<unknown status code>" for any other number.
std::string_view http_reason_phrase(long status);

// The number, a space and its reason phrase: "404 Not Found".
std::string http_status_text(long status);

// Whether a final status counts as success (200 to 299).
inline bool http_status_is_success(long status) { return status >= 200 && status <= 299; }

// A header callback (CURLOPT_HEADERFUNCTION, this as CURLOPT_HEADERDATA) that notes when the head
// of the final answer, not an interim 1xx one, has arrived, so a failure can be told apart as one
// of sending or one of reading the body.
struct HttpHeadWatch {
  long last_status = 0;
  bool final_head = false;
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* user);
};

// Owns the header list of one prepared request (a curl_slist*); must outlive the transfer.
class HttpHeaderList {
 public:
  HttpHeaderList() = default;
  ~HttpHeaderList();
  HttpHeaderList(const HttpHeaderList&) = delete;
  HttpHeaderList& operator=(const HttpHeaderList&) = delete;
  bool append(const char* line);
  void* get() const { return list_; }

 private:
  void* list_ = nullptr;
};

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

  // configure() plus one request: method, URL, the JSON body with its Content-Type and an empty
  // `Expect:` (so a large body is sent at once instead of after a wait for "100 Continue"), and
  // the caller's time limit. `request` and `headers` must outlive the transfer. For callers that
  // read the answer themselves (streams); returns false when libcurl refuses a setting.
  bool prepare(void* easy, const HttpRequest& request, HttpHeaderList& headers) const;

  // Sends the request and reads the answer whole (at most kHttpBodyReadLimit bytes). Any status is
  // an answer; a failure of the exchange is describe_http_failure's text.
  Result<HttpResponse> fetch(const HttpRequest& request) const;
  // The same exchange, its failure as the transfer saw it (for callers that word a failure to send
  // apart from one to read the body).
  Result<HttpResponse, HttpFailure> exchange(const HttpRequest& request) const;

 private:
  HttpClient() = default;
  void* share_ = nullptr;  // CURLSH*
  std::mutex locks_[8];
  friend struct HttpClientAccess;
};

}  // namespace tova
