// The network side of the model download: its settings, its proxy and redirect rules, and one GET
// request run on the calling thread by a libcurl multi handle, so that the wait for the network is
// cut every wake interval to look at the cancel flag.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "core/fs_util.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "privacy_model/download_internal.h"
#include "privacy_model/files.h"
#include "privacy_model/status.h"
#include "settings/settings.h"
#include "storage/config_dir.h"

namespace tova::privacy_model {

namespace fs = std::filesystem;
using download_internal::ModelDownloadClient;
using download_internal::ModelResponseHead;
using download_internal::ModelResponseSink;

namespace {

// Performs one HTTPS GET, following redirects by hand, and supplies the settings, proxy check,
// URLs and range check around it. run_model_request() loops over hops; download_run_hop() drives
// one easy handle through a multi handle, while the header and body callbacks fill the DownloadHop
// and hand the final answer to the caller's sink. A callback cannot return a code through libcurl,
// so it leaves one in the hop and stops the transfer with a short count; the hop's fields are
// therefore read before libcurl's own result. One head deadline spans all hops.
Err<std::string> download_client_error(std::string_view code) { return err(std::string(code)); }

bool download_digits(std::string_view text) {
  // all_of() is true for an empty range, so emptiness is tested on its own.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of decimal digits as a number; none when empty, not all digits, or past 64 bits.
std::optional<std::uint64_t> download_decimal(std::string_view text) {
  if (!download_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product would wrap without notice: 18446744073709551615 is
    // accepted and 18446744073709551616 is not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

using DownloadUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

DownloadUrl download_parse_url(const std::string& text) {
  DownloadUrl url(curl_url(), &curl_url_cleanup);
  // With flags 0 libcurl does not guess a scheme, so text without one fails to parse. The null
  // result still needs a deleter, because the pointer type holds it as a function pointer.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return DownloadUrl(nullptr, &curl_url_cleanup);
  return url;
}

// Whether the parsed URL names a user or a password (an empty one counts).
bool download_url_has_credentials(CURLU* url) {
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &value, 0);
    curl_free(value);
    // Only libcurl's explicit "no user" and "no password" count as absent. Any other failure reads
    // as credentials present, so callers refuse the URL when in doubt.
    if (rc != (part == CURLUPART_USER ? CURLUE_NO_USER : CURLUE_NO_PASSWORD)) return true;
  }
  return false;
}

// Copies the part out of libcurl's memory and frees that on both paths. A missing part and a
// failed query look the same to the caller.
std::optional<std::string> download_url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) {
    curl_free(value);
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

// The target of a Location value, resolved against the URL that answered with it.
std::optional<std::string> download_resolve_location(const std::string& base, const std::string& location) {
  // Setting a URL on a handle that already holds one resolves it as a relative reference: "z"
  // against the path "/x/y" gives "/x/z", while an absolute target replaces the base.
  DownloadUrl url = download_parse_url(base);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return download_url_part(url.get(), CURLUPART_URL);
}

std::string_view download_trim_header(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool download_is_redirect(long status) {
  // Other 3xx answers, such as 304, are not followed; they reach the sink as a final head like any
  // other status.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One hop of a request: one easy handle, its head and body, and how it ended.
struct DownloadHop {
  ModelResponseSink* sink = nullptr;
  ModelResponseHead head;
  // True from a status line to the blank line that closes its head.
  bool reading_head = false;
  bool final_head = false;  // the head of a final answer (not 1xx) has arrived
  std::optional<std::string> redirect;  // the Location of a redirect answer
  std::optional<std::string> failure;   // a code that ended the hop from a callback
  bool sent = false;                    // the request has gone out
  std::chrono::steady_clock::time_point last_data;  // since then, when the last byte came
};

// Called for each header line and body piece, so either one restarts the stall clock. Data coming
// in also proves that the request went out.
void download_note_data(DownloadHop& hop) {
  hop.sent = true;
  hop.last_data = std::chrono::steady_clock::now();
}

// A sink's answer; nothing may be thrown through libcurl's C frames.
template <typename Call>
std::optional<std::string> download_call_sink(Call call) noexcept {
  try {
    return call();
  } catch (...) {
    return std::string(kDownloadFailed);  // short enough not to allocate
  }
}

std::size_t download_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<DownloadHop*>(user);
  // libcurl passes one line per call, not null-terminated, so its length comes from these two
  // factors. Returning any other count than this ends the transfer.
  const std::size_t n = size * count;
  download_note_data(*hop);
  if (hop->final_head) return n;  // trailers of a chunked body
  const std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // Each status line starts an empty head, so headers of an interim answer do not mix with those
    // of the final one.
    hop->head = ModelResponseHead{};
    hop->reading_head = true;
    const std::size_t space = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 206 Partial Content" gives 206.
    // A code that is not a number becomes 0, which is no redirect and which the download's sink
    // refuses.
    const std::string_view code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
    hop->head.status = static_cast<long>(download_decimal(code).value_or(0));
    return n;
  }
  if (!hop->reading_head) return n;
  if (line == "\r\n" || line == "\n") {
    hop->reading_head = false;
    // final_head stays false here, so the next status line is read as a new head and the head
    // deadline keeps running.
    if (hop->head.status >= 100 && hop->head.status < 200) return n;  // an interim answer
    hop->final_head = true;
    if (download_is_redirect(hop->head.status)) {
      // Two Location headers or an empty one leave the target unclear, so the hop fails instead of
      // picking one.
      const std::vector<std::string> location = hop->head.values("Location");
      if (location.size() == 1 && !location.front().empty()) hop->redirect = location.front();
      else hop->failure = std::string(kDownloadFailed);
      return 0;  // the redirect's own body is of no use
    }
    // The sink sees the head before the first body byte, and a code from it ends the hop without
    // reading the body.
    hop->failure = download_call_sink([&] { return hop->sink->head(hop->head); });
    return hop->failure ? 0 : n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // The name is kept as it was sent, since values() ignores case when it compares.
  hop->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(download_trim_header(line.substr(colon + 1))));
  return n;
}

std::size_t download_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<DownloadHop*>(user);
  const std::size_t n = size * count;
  download_note_data(*hop);
  // Keeps the sink's order: piece() is not called before head() has accepted a final answer, nor
  // for a redirect's body.
  if (!hop->final_head || hop->redirect) {
    hop->failure = std::string(kDownloadFailed);
    return 0;
  }
  // An empty piece goes no further; the 0 returned equals its length, so libcurl does not take it
  // for an error.
  if (n == 0) return 0;
  hop->failure = download_call_sink([&] { return hop->sink->piece(std::string_view(data, n)); });
  return hop->failure ? 0 : n;
}

using DownloadEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using DownloadMulti = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// The easy handle of one hop: the program's shared settings first, then the download's own.
bool download_configure(CURL* easy, const ModelDownloadClient& client, const std::string& url,
                        HttpHeaderList& headers, DownloadHop& hop) {
  if (!client.http->configure(easy)) return false;
  bool ok = true;
  // Remembers whether any option failed. One refused option is enough to stop the hop before it
  // starts, so no request goes out with, say, the proxy or certificate settings half applied.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.limits.connect_timeout.count())));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  if (client.ca_file) {
    // The release's own authority alone, not the system's as well.
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, client.ca_file->c_str()));
    set(curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  }
  // The tunnel lets TLS run through the proxy to the model server itself. The proxy's answer to
  // CONNECT has to be suppressed, or its "200" line would reach the header callback and be taken
  // for the final head.
  if (client.proxy) {
    // The shared settings turned every proxy off, "*" exempting all hosts; this one serves all.
    set(curl_easy_setopt(easy, CURLOPT_PROXY, client.proxy->c_str()));
    set(curl_easy_setopt(easy, CURLOPT_NOPROXY, ""));
    set(curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)));
    set(curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  }
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers.get())));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &download_header_line));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &download_body_piece));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop));
  return ok;
}

// A failed hop is neither of these; its code travels as the error of the Result.
enum class DownloadHopEnd { Done, Redirect };

// Runs one hop to its end. Done: the body was read whole (ok) or the hop failed (the code).
Result<DownloadHopEnd> download_run_hop(const ModelDownloadClient& client, const std::string& url,
                                        const std::optional<std::string>& range, DownloadHop& hop,
                                        std::chrono::steady_clock::time_point head_deadline,
                                        const std::atomic<bool>* cancel) {
  // Declared before the easy handle and so destroyed after it: libcurl keeps a pointer to the
  // header list instead of copying it.
  HttpHeaderList headers;
  if (range && !headers.append(("Range: " + *range).c_str())) return download_client_error(kDownloadFailed);
  DownloadEasy easy(curl_easy_init(), &curl_easy_cleanup);
  DownloadMulti multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi || !download_configure(easy.get(), client, url, headers, hop))
    return download_client_error(kDownloadFailed);
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return download_client_error(kDownloadFailed);
  // Taken off the multi handle on every way out, before either is cleaned up.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy.get()};

  // A null flag means the request cannot be cancelled.
  const auto is_cancelled = [&] { return cancel && cancel->load(); };
  std::optional<CURLcode> result;
  while (!result) {
    int running = 0;
    // Does not block. The header and body callbacks run inside this call on the same thread, so
    // the hop needs no lock.
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return download_client_error(kDownloadFailed);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) result = message->data.result;
    // A transfer that has ended leaves the loop before the flag is looked at, so a cancel at that
    // moment is left to the caller, which checks the flag itself.
    if (result) break;
    if (is_cancelled()) return download_client_error(kCancelled);
    const auto now = std::chrono::steady_clock::now();
    // Applies until the final head is there. After that only silence ends the transfer, so a large
    // file may take as long as it needs while bytes keep coming.
    if (!hop.final_head && now >= head_deadline) return download_client_error(kDownloadFailed);
    if (!hop.sent) {
      // The request is out once libcurl has counted its bytes; the silence is timed from there.
      long request_size = 0;
      if (curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK && request_size > 0) {
        hop.sent = true;
        hop.last_data = now;
      }
    } else if (now - hop.last_data >= client.limits.stall_timeout) {
      // Counts time without data, not slow data: one header line or body piece within
      // stall_timeout keeps the hop alive.
      return download_client_error(kDownloadFailed);
    }
    // Never waits past the wake interval, nor, before the final head, much past the deadline. The
    // added millisecond makes up for the cast, which rounds down: with 0.4 ms left the wait is 1
    // ms, and the next round finds the deadline passed.
    auto wait = client.limits.wake_interval;
    if (!hop.final_head)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline - now) +
                                std::chrono::milliseconds(1));
    // Returns early when a socket becomes ready, so the wait does not slow the transfer down.
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), nullptr) !=
        CURLM_OK)
      return download_client_error(kDownloadFailed);
    // Looked at right after the wait, before the next perform could hand more data to the sink.
    if (is_cancelled()) return download_client_error(kCancelled);
  }
  // A callback that stops the transfer makes libcurl report a write error. Reading failure and
  // redirect first keeps the sink's own code, and keeps a redirect from looking like a failed
  // download.
  if (hop.failure) return download_client_error(*hop.failure);
  if (hop.redirect) return DownloadHopEnd::Redirect;
  if (*result != CURLE_OK || !hop.final_head) return download_client_error(kDownloadFailed);
  return DownloadHopEnd::Done;
}

}  // namespace

std::optional<std::string> model_download_cancelled() {
  if (MODEL_DOWNLOAD_CANCEL.load()) return std::string(kCancelled);
  return std::nullopt;
}

Result<PrivacyModelDownloadPreferences> read_model_download_preferences() {
  return download_internal::read_model_download_preferences(resolve_config_dir() / "settings.json");
}

const json::Record<PrivacyModelDownloadPreferences>& describe(json::Tag<PrivacyModelDownloadPreferences>) {
  // The other keys of settings.json are the settings' business; a null is a wrong type here.
  static const auto& r = json::describe_record<PrivacyModelDownloadPreferences>("PrivacyModelDownloadPreferences", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Skip);
    r.positional(false);
    r.field("privacy_model_proxy_url", &PrivacyModelDownloadPreferences::privacy_model_proxy_url);
    r.field("privacy_model_china_mirror", &PrivacyModelDownloadPreferences::privacy_model_china_mirror);
    r.field("privacy_model_proxy_enabled", &PrivacyModelDownloadPreferences::privacy_model_proxy_enabled);
  });
  return r;
}

namespace download_internal {

// Repeated headers come back as separate entries in order of arrival, so that callers can insist
// on exactly one, as the Location and Content-Range checks do.
std::vector<std::string> ModelResponseHead::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers)
    if (equal_ignore_ascii_case(key, name)) out.push_back(value);
  return out;
}

Result<PrivacyModelDownloadPreferences> read_model_download_preferences(const fs::path& settings_file) {
  PrivacyModelDownloadPreferences preferences;
  auto text = read_file_bounded(settings_file, kMaxSettingsFileBytes, false);
  if (!text) {
    // Only a file that does not exist gives the defaults. Another failure, such as denied access,
    // is reported, so a proxy choice that could not be read is not silently dropped.
    if (text.error().kind == FileReadError::Kind::Os && text.error().os_code == ENOENT) return preferences;
    return download_client_error(kStorageUnavailable);
  }
  if (!is_valid_utf8(*text)) return download_client_error(kStorageUnavailable);
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return download_client_error(kStorageUnavailable);
  auto decoded = json::decode<PrivacyModelDownloadPreferences>(*parsed);
  if (!decoded) return download_client_error(kStorageUnavailable);
  preferences = std::move(decoded).value();
  // A file written before the proxy had its own switch: the settings read a non-blank proxy URL
  // as switched on, and so does the download, or the window would show a proxy it does not use.
  if (parsed->get("privacy_model_proxy_enabled") == nullptr)
    preferences.privacy_model_proxy_enabled = !trim_white_space(preferences.privacy_model_proxy_url).empty();
  return preferences;
}

// Gives the trimmed proxy URL if it is plain http to this very machine with an explicit port.
// Blank text gets its own code, so that a missing proxy can be told from a malformed one.
Result<std::string> check_model_download_proxy(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return download_client_error(kProxyRequired);
  const std::size_t separator = trimmed.find("://");
  if (separator == std::string_view::npos || !equal_ignore_ascii_case(trimmed.substr(0, separator), "http"))
    return download_client_error(kProxyInvalid);
  const std::string_view rest = trimmed.substr(separator + 3);
  // After the scheme only host and port may follow; even a closing slash is refused, and "@" would
  // bring in credentials.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return download_client_error(kProxyInvalid);
  // The last colon is used so that those inside the bracketed IPv6 host stay with the host. If
  // that host comes without a port, the split falls inside the brackets and the host comparison
  // below refuses it.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return download_client_error(kProxyInvalid);
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port = rest.substr(colon + 1);
  if (!equal_ignore_ascii_case(host, "localhost") && host != "127.0.0.1" && host != "[::1]")
    return download_client_error(kProxyInvalid);
  // Five digits are enough for 65535, so "008080" is refused for its length, and "0" and "65536"
  // for their value.
  const auto port_value = port.size() <= 5 ? download_decimal(port) : std::nullopt;
  if (!port_value || *port_value < 1 || *port_value > 65535) return download_client_error(kProxyInvalid);
  const std::string proxy(trimmed);
  DownloadUrl url = download_parse_url(proxy);
  if (!url || download_url_has_credentials(url.get())) return download_client_error(kProxyInvalid);
  return proxy;
}

Result<ModelDownloadClient> build_model_download_client(const PrivacyModelDownloadPreferences& preferences,
                                                        const std::optional<std::string>& ca_file,
                                                        const ModelDownloadLimits& limits) {
  // Built first: it makes libcurl ready, which the proxy probe below needs.
  auto http = HttpClient::build();
  ModelDownloadClient client;
  client.ca_file = ca_file;
  client.limits = limits;
  // With the mirror chosen the proxy is neither used nor checked, so an invalid proxy URL does no
  // harm there.
  if (preferences.privacy_model_proxy_enabled && !preferences.privacy_model_china_mirror) {
    // Checked before the result of the build above, so a wrong proxy setting is reported as such
    // even when the HTTP client could not be built.
    TOVA_TRY(std::string proxy, check_model_download_proxy(preferences.privacy_model_proxy_url));
    if (!http) return download_client_error(kDownloadFailed);
    DownloadEasy probe(curl_easy_init(), &curl_easy_cleanup);
    if (!probe) return download_client_error(kDownloadFailed);
    // Tried on a throwaway handle, so that a proxy libcurl refuses is reported as invalid here and
    // not as a plain download failure in download_configure().
    if (curl_easy_setopt(probe.get(), CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
        curl_easy_setopt(probe.get(), CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) != CURLE_OK)
      return download_client_error(kProxyInvalid);
    client.proxy = std::move(proxy);
  }
  if (!http) return download_client_error(kDownloadFailed);
  client.http = std::move(http).value();
  return client;
}

bool allow_model_download_redirect(std::string_view target, std::size_t visited) {
  // visited counts the requests made so far, the first included. With a limit of 3, three
  // redirects are followed, making four requests, and the fourth redirect is refused.
  if (visited > kModelDownloadVisitLimit) return false;
  DownloadUrl url = download_parse_url(std::string(target));
  if (!url) return false;
  const auto scheme = download_url_part(url.get(), CURLUPART_SCHEME);
  const auto host = download_url_part(url.get(), CURLUPART_HOST);
  // Redirects must stay on https, name a host and carry no credentials. A part that cannot be read
  // counts as a refusal.
  return scheme && *scheme == "https" && host && !host->empty() && !download_url_has_credentials(url.get());
}

std::string model_file_url(std::string_view base, std::string_view publisher, std::string_view revision,
                           std::string_view file_name) {
  // The parts are joined as given, without escaping. A base that ends in a slash would put two in
  // a row.
  std::string url(base);
  url += "/";
  url += publisher;
  url += "/morwenda-guard/resolve/";
  url += revision;
  url += "/int8/";
  url += file_name;
  return url;
}

std::vector<ModelDownloadSource> model_download_sources(const PrivacyModelRelease& release,
                                                        const PrivacyModelDownloadPreferences& preferences,
                                                        std::string_view file_name) {
  // The order is the order of the attempts in download_model_file(): the mirror first if chosen,
  // with the hub as its fallback.
  std::vector<ModelDownloadSource> sources;
  if (preferences.privacy_model_china_mirror)
    sources.push_back({model_file_url(release.mirror, release.publisher, release.revision, file_name),
                       kSourceHfMirror});
  sources.push_back({model_file_url(release.hub, release.publisher, release.revision, file_name), kSourceHuggingface});
  return sources;
}

bool content_range_matches(std::string_view value, std::uint64_t offset, std::uint64_t size) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  constexpr std::string_view unit = "bytes ";
  // A size of 0 has no last byte, and size - 1 below would wrap to the largest number.
  if (size == 0 || value.substr(0, unit.size()) != unit) return false;
  const std::string_view range = value.substr(unit.size());
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  // The three numbers are cut out between these marks, so the dash has to come before the slash.
  // "bytes 400-999/1000" gives 400, 999 and 1000; a total of "*" is no number and is refused
  // below.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto start = download_decimal(range.substr(0, dash));
  const auto end = download_decimal(range.substr(dash + 1, slash - dash - 1));
  const auto total = download_decimal(range.substr(slash + 1));
  // The range must reach the last byte. For offset 400 of 1000, "bytes 400-499/1000" is refused
  // although it starts in the right place.
  return start && end && total && *start == offset && *end == size - 1 && *total == size;
}

Status<> run_model_request(const ModelDownloadClient& client, const std::string& url,
                           const std::optional<std::string>& range, ModelResponseSink& sink,
                           const std::atomic<bool>* cancel) {
  // Set once for the whole chain: if the first hop uses up two thirds of the limit, the next has a
  // third left to deliver its head.
  const auto head_deadline = std::chrono::steady_clock::now() + client.limits.head_limit;
  std::string current = url;
  std::size_t visited = 1;
  for (;;) {
    // A fresh hop each round, so the last answer's redirect and final_head do not carry over. The
    // range goes out again with every hop, as it is the last one that sends the body.
    DownloadHop hop;
    hop.sink = &sink;
    TOVA_TRY(DownloadHopEnd end, download_run_hop(client, current, range, hop, head_deadline, cancel));
    if (end == DownloadHopEnd::Done) return ok_status();
    // Resolved against the URL that sent the redirect, not the one the request began with, since a
    // relative target belongs to the server that named it.
    auto target = download_resolve_location(current, *hop.redirect);
    if (!target || !allow_model_download_redirect(*target, visited)) return download_client_error(kDownloadFailed);
    current = std::move(*target);
    ++visited;
  }
}

}  // namespace download_internal

}  // namespace tova::privacy_model
