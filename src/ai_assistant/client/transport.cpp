/*
 * Runs one HTTP POST over libcurl's multi interface on the calling thread, and decides which
 * addresses a request may go to. perform_exchange loops over transfer, finished message,
 * interrupt, time limits and wait, while libcurl's callbacks fill an Exchange with the head and
 * the time of the last body bytes. The limits are computed here from that state instead of being
 * set in libcurl. Another thread reaches the loop only through CallInterrupt's state, whose mutex
 * guards the multi handle and the wake flag.
 */
#include "ai_assistant/client/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/text_util.h"

namespace tova::ai_assistant::client {

namespace transport_detail {

using Clock = std::chrono::steady_clock;

bool curl_ready(std::string& why) {
  // A function-local static runs the global setup once, even when several threads make their first
  // request together; later calls reuse its result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) why = curl_easy_strerror(global);
  return global == CURLE_OK;
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 1000 ms gives "1 second", 45000 ms "45 seconds" and 1500 ms "1500 ms".
  if (ms == 1000) return "1 second";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

TransportError failure(TransportError::Kind kind, std::string message) {
  return TransportError{kind, std::move(message)};
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// One exchange's state, reached from libcurl's callbacks.
struct Exchange {
  const TransportCallbacks* callbacks = nullptr;
  ResponseHead head;
  // Set at the end of the final head. From then on the idle limit replaces the headers limit, and
  // further header lines are ignored.
  bool head_done = false;
  // Tells a transfer that on_body ended on purpose from a real failure, as libcurl reports an
  // error for both.
  bool ended_by_caller = false;
  Clock::time_point last_body{};
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Returning anything but n would make libcurl abort the transfer.
  if (ex->head_done) return n;  // trailers
  const std::string_view line = without_line_end(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer's block is forgotten.
    ex->head = ResponseHead{};
    // "HTTP/1.1 429 Too Many Requests" gives status 429 and reason "Too Many Requests". A line
    // with only "HTTP/2 200" gives an empty reason.
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      std::size_t i = 0;
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
      // Fewer than three digits give status 0, which the blank-line test below does not accept as
      // a final head.
      ex->head.status = i == 3 ? code : 0;
      rest.remove_prefix(i);
      ex->head.reason = std::string(trim_white_space(rest));
    }
    return n;
  }
  if (line.empty()) {
    // A blank line ends each header block, but a 1xx block is only interim and the real head is
    // still to come.
    if (ex->head.status >= 200) {
      ex->head_done = true;
      // Starts the idle clock, so the first body byte gets the full idle limit after the head.
      ex->last_body = Clock::now();
      if (ex->callbacks->on_head) ex->callbacks->on_head(ex->head);
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    ex->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim_white_space(line.substr(colon + 1))));
  return n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->last_body = Clock::now();
  if (ex->callbacks->on_body && !ex->callbacks->on_body(std::string_view(data, n))) {
    ex->ended_by_caller = true;
    return 0;  // libcurl aborts the transfer
  }
  return n;
}

// Owns the handles; tears them down in the order libcurl needs, and takes the multi handle out of
// the interrupt before it is freed so that a late wake() never touches it.
class Handles {
 public:
  Handles() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Handles() {
    // Comes first: once the pointer is cleared under the mutex, a wake() on another thread finds
    // null instead of a handle being freed.
    if (interrupt_) {
      std::lock_guard lock(interrupt_->state().mutex);
      interrupt_->state().multi = nullptr;
    }
    // libcurl wants an easy handle taken out of its multi handle before either is cleaned up. The
    // header list is freed last, because the easy handle refers to it without a copy.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (list_) curl_slist_free_all(list_);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  bool valid() const { return easy_ && multi_; }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  curl_slist*& list() { return list_; }
  bool add() {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    return added_;
  }
  void attach(CallInterrupt* interrupt) {
    if (!interrupt) return;
    interrupt_ = interrupt;
    // From here a wake() can break curl_multi_poll. An earlier one has left woken set, and the
    // loop sees it before its first wait.
    std::lock_guard lock(interrupt->state().mutex);
    interrupt->state().multi = multi_;
  }

 private:
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* list_ = nullptr;
  bool added_ = false;
  CallInterrupt* interrupt_ = nullptr;
};

// A wake since the last look, after which the caller wants the call to end.
bool stop_wanted(CallInterrupt* interrupt) {
  if (!interrupt) return false;
  auto& state = interrupt->state();
  {
    std::lock_guard lock(state.mutex);
    if (!state.woken) return false;
    // Each look uses up the wake. If the caller then answers false, the call goes on and asks
    // again only after another wake.
    state.woken = false;
  }
  // Called after the mutex is released, so the caller's function may itself call wake() without a
  // deadlock.
  return state.stop_requested && state.stop_requested();
}

bool is_url_white_space_or_control(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// False for ill-formed UTF-8 or any white space or control character.
bool url_text_clean(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Bytes 0x80 to 0xC1 cannot start a character and give length 0.
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return false;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Each continuation byte adds six bits: E2 80 80 starts as 2, becomes 0x80 and then 0x2000, a
    // space character that is refused.
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (is_url_white_space_or_control(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace transport_detail

std::optional<UrlHost> url_host(std::string_view url) {
  // c_str() below would end at a NUL, so only the part before it would be checked.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlHost> out;
  const std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  // Parsed with libcurl's own URL parser and no flags, so a missing scheme is not guessed and the
  // URL gives no value.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
    out = UrlHost{ascii_lower(scheme), host};
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (equal_ignore_ascii_case(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // An IPv6 host keeps its brackets in a URL, so "[::1]" is unwrapped to "::1" before parsing.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const std::string inner = text.substr(1, text.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

bool endpoint_allowed(std::string_view url, bool sends_key) {
  if (!transport_detail::url_text_clean(url)) return false;
  const auto parts = url_host(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  if (sends_key && parts->scheme == "http" && !is_loopback_host(parts->host)) return false;
  return true;
}

Status<TransportError> perform_exchange(const HttpExchange& exchange, const TransportLimits& limits,
                                        const TransportCallbacks& callbacks, CallInterrupt* interrupt) {
  using namespace transport_detail;
  using Kind = TransportError::Kind;
  // Taken before any setup, so the headers and total limits include connecting and sending the
  // body.
  const Clock::time_point start = Clock::now();

  std::string why;
  if (!curl_ready(why)) return err(failure(Kind::Connection, "The HTTP library could not start: " + why));
  const auto target = url_host(exchange.url);
  if (!target || (target->scheme != "http" && target->scheme != "https"))
    return err(failure(Kind::Connection, "The provider address is not an http or https URL"));

  Handles handles;
  if (!handles.valid()) return err(failure(Kind::Connection, "The HTTP library could not start a request"));
  CURL* easy = handles.easy();

  Exchange ex;
  ex.callbacks = &callbacks;
  char error_buffer[CURL_ERROR_SIZE] = {};

  for (const auto& [name, value] : exchange.headers)
    handles.list() = curl_slist_append(handles.list(), (name + ": " + value).c_str());
  // Large bodies (images) would otherwise wait for a "100 Continue" first.
  handles.list() = curl_slist_append(handles.list(), "Expect:");

  bool ok = handles.list() != nullptr;
  // One refused option fails the whole request before it starts. Redirects are not followed, so a
  // 3xx reaches the caller as a status and the headers go to no second address. A proxy's CONNECT
  // answer is suppressed, as on_header_line would otherwise take its 200 for the provider's head.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, exchange.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, exchange.body.data()));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size())));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles.list()));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  // The environment's proxy settings apply (libcurl reads them), but a request to this computer
  // never leaves it through a proxy.
  if (is_loopback_host(target->host)) set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  if (!ok || !handles.add()) return err(failure(Kind::Connection, "The HTTP library refused the request settings"));
  handles.attach(interrupt);

  for (;;) {
    int running = 0;
    // Runs the callbacks and does not block. Results are read right after it, so an answer that is
    // already complete wins over an interrupt or time limit noticed in the same round.
    const CURLMcode mc = curl_multi_perform(handles.multi(), &running);
    if (mc != CURLM_OK) return err(failure(Kind::Connection, curl_multi_strerror(mc)));

    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles.multi(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode result = msg->data.result;
      // Success here means only that the exchange ended; an HTTP error status also counts, and the
      // caller judges it from the head.
      if (ex.ended_by_caller || result == CURLE_OK) return Unit{};
      // libcurl may leave the buffer empty, and then the general text for the code is used.
      std::string message = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
      return err(failure(Kind::Connection, std::move(message)));
    }

    if (stop_wanted(interrupt)) return err(failure(Kind::Interrupted, "interrupted"));

    const Clock::time_point now = Clock::now();
    Clock::time_point deadline;
    if (limits.total) {
      // Tested first, so the total limit is the one reported when two have run out.
      if (now >= start + *limits.total)
        return err(failure(Kind::TotalTimeout,
                           "The provider did not finish answering within " + limit_text(*limits.total)));
    }
    if (!ex.head_done) {
      deadline = start + limits.headers;
      if (now >= deadline)
        return err(failure(Kind::HeadersTimeout,
                           "The provider sent no response headers within " + limit_text(limits.headers)));
    } else {
      deadline = ex.last_body + limits.body_idle;
      if (now >= deadline)
        return err(failure(Kind::BodyTimeout,
                           "The provider sent nothing for " + limit_text(limits.body_idle) + " while answering"));
    }
    // Wait for whichever limit comes first: with 20 s in total and 45 s for headers, the wait ends
    // at 20 s.
    if (limits.total) deadline = std::min(deadline, start + *limits.total);

    // Rounded up, so a remainder of 0.4 ms waits 1 ms instead of spinning with a wait of 0. The
    // clamp keeps very long limits within the int that libcurl takes.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int wait_ms = static_cast<int>(std::clamp<long long>(wait, 1, INT_MAX));
    // Returns on socket activity, on wake() or after wait_ms, and the loop then looks at
    // everything again. A wakeup sent just before this call is not lost; it makes the poll return
    // at once.
    const CURLMcode pc = curl_multi_poll(handles.multi(), nullptr, 0, wait_ms, nullptr);
    if (pc != CURLM_OK) return err(failure(Kind::Connection, curl_multi_strerror(pc)));
  }
}

}  // namespace tova::ai_assistant::client
