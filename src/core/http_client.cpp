/*
 * Runs HTTP exchanges through libcurl over one share handle, so separate easy handles draw on the
 * same pooled connections and DNS results. fetch calls exchange, exchange sets up an easy handle
 * with prepare, and prepare starts from the shared settings in configure. During the transfer
 * libcurl feeds two callbacks: one gathers the body up to the limit, the other notes whether the
 * final head has arrived. What they noted goes into an HttpFailure, which the describe functions
 * turn into text. The share handle and its mutexes belong to HttpClient, so a client must outlive
 * the easy handles it configured.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace tova {

// libcurl takes plain function pointers, so the lock callbacks are static and get the client back
// through the user pointer. The struct is a friend of HttpClient because locks_ is private.
struct HttpClientAccess {
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The modulo keeps the index inside the eight mutexes, and unlock must compute the same index.
    // DNS data and connections have different numbers below eight, so work on one does not hold up
    // the other.
    static_cast<HttpClient*>(user)->locks_[static_cast<int>(data) % 8].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<int>(data) % 8].unlock();
  }
};

// Any failure after the client exists returns through its destructor, which also frees a share
// handle that was only partly set up.
Result<std::shared_ptr<HttpClient>> HttpClient::build() {
  // A function-local static runs the global initialisation once, even with concurrent first calls.
  // Its result is kept, so after a failure each later call reports the same error.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return err(std::string(curl_easy_strerror(global)));
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<HttpClient> client(new HttpClient());
  CURLSH* share = curl_share_init();
  if (!share) return err("curl_share_init failed");
  // Stored before the options are set, so the destructor frees the handle if one of them is
  // refused.
  client->share_ = share;
  // The lock callbacks get the client as a raw pointer. That holds because the client owns the
  // share handle and cleans it up before it is gone itself.
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpClientAccess::lock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpClientAccess::unlock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_USERDATA, client.get()) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
    return err("curl_share_setopt failed");
  return client;
}

HttpClient::~HttpClient() {
  // libcurl calls the lock callbacks during this cleanup. It runs in the destructor body, while
  // locks_ still exists, since members are destroyed only afterwards. libcurl refuses to free a
  // share that an easy handle still uses, so those handles must be cleaned up first.
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

bool HttpClient::configure(void* easy) const {
  CURL* c = static_cast<CURL*>(easy);
  bool ok = true;
  // Remembers a refusal: once ok is false it stays false, though the remaining options are still
  // applied.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  // An empty proxy disables every proxy, the environment's included; "*" makes sure no host is
  // routed through one either way.
  set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L));
  set(curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, static_cast<const char*>(nullptr)));
  set(curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(share_)));
  return ok;
}

namespace {

// One row of the table below; http_reason_phrase searches it by status.
struct HttpReasonEntry {
  long status;
  std::string_view phrase;
};

// The registered status codes, in ascending order for the search.
constexpr HttpReasonEntry kHttpReasonTable[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Collects a body read whole, refusing it past the limit (returning short makes libcurl stop).
struct HttpBodySink {
  // Its size stays at or below kHttpBodyReadLimit, which the subtraction in write relies on.
  std::string body;
  bool too_large = false;
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<HttpBodySink*>(user);
    const std::size_t n = size * count;
    // Comparing with the room left avoids an overflowing sum, and the unsigned subtraction cannot
    // wrap because the body never exceeds the limit. With 16777000 bytes held, 216 more still fit
    // and 217 are refused.
    if (n > kHttpBodyReadLimit - sink->body.size()) {
      // libcurl reports the short return only as a write error, so this flag is what tells
      // describe_http_failure the real cause.
      sink->too_large = true;
      return 0;
    }
    sink->body.append(data, n);
    return n;
  }
};

}  // namespace

// libcurl hands over one complete header line per call, the status line and the closing blank line
// included. Returning n accepts the line; any other count would abort the transfer.
std::size_t HttpHeadWatch::header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* watch = static_cast<HttpHeadWatch*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    const std::size_t space = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
    // 404. A status line without a space counts as 0 and so cannot mark a final head.
    watch->last_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && watch->last_status >= 200) {
    // A blank line closes a head. After "100 Continue" last_status is 100, so the flag waits for
    // the blank line of the answer that follows.
    watch->final_head = true;
  }
  return n;
}

std::string_view http_reason_phrase(long status) {
  const auto* end = std::end(kHttpReasonTable);
  // Finds the first entry not below status. For 306 that is 307, so the equality test is needed to
  // report the number as unknown; 600 runs to the end.
  const auto* it = std::lower_bound(std::begin(kHttpReasonTable), end, status,
                                    [](const HttpReasonEntry& e, long s) { return e.status < s; });
  if (it == end || it->status != status) return "<unknown status code>";
  return it->phrase;
}

std::string http_status_text(long status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

std::string describe_http_failure(const HttpFailure& failure) {
  std::string cause;
  // Tested first because the transfer then ended with libcurl's general write error, whose text
  // would hide the limit. A time-out likewise gets its own wording ahead of libcurl's detail.
  if (failure.body_too_large) {
    cause = "the answer is larger than the 16 MiB limit for a body read whole";
  } else if (failure.curl_code == CURLE_OPERATION_TIMEDOUT) {
    cause = "operation timed out";
  } else if (!failure.detail.empty()) {
    cause = failure.detail;
  } else {
    cause = curl_easy_strerror(static_cast<CURLcode>(failure.curl_code));
  }
  if (failure.answer_started || failure.body_too_large) return "error reading response body: " + cause;
  return "error sending request for url (" + failure.url + "): " + cause;
}

std::string describe_http_status_failure(long status, std::string_view url) {
  // Everything below 500 is called a client error, so callers should pass only statuses from 400
  // up.
  const char* kind = status >= 500 ? "server error" : "client error";
  return std::string("HTTP status ") + kind + " (" + http_status_text(status) + ") for url (" +
         std::string(url) + ")";
}

std::string describe_http_decode_failure(std::string_view reason) {
  return "error decoding response body: " + std::string(reason);
}

HttpHeaderList::~HttpHeaderList() {
  if (list_) curl_slist_free_all(static_cast<curl_slist*>(list_));
}

bool HttpHeaderList::append(const char* line) {
  // libcurl copies the line and returns null on failure, leaving the old list intact. list_ is
  // therefore replaced only on success, and the destructor still frees what was there.
  curl_slist* next = curl_slist_append(static_cast<curl_slist*>(list_), line);
  if (!next) return false;
  list_ = next;
  return true;
}

bool HttpClient::prepare(void* easy, const HttpRequest& request, HttpHeaderList& headers) const {
  CURL* c = static_cast<CURL*>(easy);
  bool ok = configure(easy);
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
  if (request.method == HttpMethod::Post) {
    // Points into the request: libcurl does not copy CURLOPT_POSTFIELDS, so the request has to
    // stay alive and unchanged until the transfer ends. The explicit size lets a body hold NUL
    // bytes.
    const std::string* body = request.json_body ? &*request.json_body : nullptr;
    set(curl_easy_setopt(c, CURLOPT_POST, 1L));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0)));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : ""));
    // Headers are gathered before CURLOPT_HTTPHEADER is set further down, because the first append
    // turns the list head from null into a real pointer.
    if (body) ok = ok && headers.append("Content-Type: application/json");
    // Without this libcurl asks for "100 Continue" before a large body and waits up to a second
    // for servers that never send it.
    ok = ok && headers.append("Expect:");
  } else {
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  }
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers.get())));
  // Replaces the unlimited time-out from configure. libcurl reads 0 as no limit, so a limit of 0
  // ms is raised to 1 ms, while 1500 ms passes unchanged.
  if (request.time_limit) {
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request.time_limit->count()))));
  }
  return ok;
}

Result<HttpResponse> HttpClient::fetch(const HttpRequest& request) const {
  auto answer = exchange(request);
  // Only a failed transfer is an error here. A 404 or 500 comes back as a response, and the caller
  // must check its status.
  if (!answer) return err(describe_http_failure(answer.error()));
  return std::move(answer).value();
}

Result<HttpResponse, HttpFailure> HttpClient::exchange(const HttpRequest& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  HttpFailure failure;
  failure.url = request.url;
  if (!easy) {
    failure.curl_code = CURLE_FAILED_INIT;
    return err(std::move(failure));
  }
  HttpHeaderList headers;
  HttpBodySink sink;
  HttpHeadWatch watch;
  // Starts out empty, so a failure for which libcurl writes no text leaves detail empty and
  // describe_http_failure falls back to the text of the code.
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool ok = prepare(easy.get(), request, headers);
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &HttpBodySink::write));
  set(curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink));
  set(curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &HttpHeadWatch::header));
  set(curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &watch));
  set(curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error_buffer));
  if (!ok) {
    failure.curl_code = CURLE_FAILED_INIT;
    failure.detail = "the request could not be set up";
    return err(std::move(failure));
  }
  // Blocks the calling thread until the exchange ends, with both callbacks running inside this
  // call.
  const CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK) {
    failure.curl_code = code;
    // Separates a failure before the final head, worded as one of sending, from one while the body
    // was being read.
    failure.answer_started = watch.final_head;
    failure.body_too_large = sink.too_large;
    failure.detail = error_buffer;
    return err(std::move(failure));
  }
  HttpResponse response;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace tova
