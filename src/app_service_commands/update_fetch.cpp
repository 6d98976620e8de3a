/*
 * Downloads the update manifest of one language over https with libcurl and hands its text to the
 * evaluator. check_app_update_work starts the fetch, and during the transfer curl feeds a
 * ManifestTransfer through its header and write callbacks, which can stop it early. The flags left
 * there are read before curl's own result, since they tell which of the two error codes applies.
 * The service to ask comes from an override slot guarded by a mutex, or else from the origin built
 * in.
 */
#include "app_service_commands/update_fetch.h"

#include <curl/curl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "app_config/app_context.h"
#include "app_config/url.h"
#include "core/text_util.h"
#include "core/http_client.h"

// The update service's origin, from the build's cache setting (cmake/update_service.cmake, which
// checks its form); empty unless the build names one.
#ifndef TOVALINE_UPDATE_BASE_URL
#error "TOVALINE_UPDATE_BASE_URL is defined for this file by cmake/update_service.cmake"
#endif

namespace tova::app_service_commands {

namespace update_fetch_detail {

// Bounds the whole transfer, connecting included, to 10 seconds. It is a long because
// curl_easy_setopt is variadic and reads this option as one.
constexpr long kTotalTimeLimitMs = 10'000;

// Returns a view into the caller's buffer. Line ends are cut only at the back, where curl leaves
// them: " 42\r\n" becomes "42".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One fetch: the head of the final answer decides before any body byte is taken (status first,
// then the declared length), and the body is capped as it arrives.
struct ManifestTransfer {
  long status = 0;
  bool head_done = false;
  std::optional<std::uint64_t> declared;  // Content-Length, when it frames the body
  bool transfer_coded = false;            // a Transfer-Encoding frames it instead
  bool refused_status = false;
  bool too_large = false;
  std::string body;

  // Takes one header line at a time, and only collects; the decision waits for head_end, because
  // the headers may come in any order.
  void head_line(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer (an interim 1xx one came first): its own headers count.
      const std::size_t space = line.find(' ');
      // Cleared because the digits below add to it: after an interim 100, a following 200 would
      // otherwise read as 100200. A code with a non-digit in its three characters ends up as 0.
      status = 0;
      if (space != std::string_view::npos) {
        for (const char c : line.substr(space + 1, 3)) {
          if (c < '0' || c > '9') {
            status = 0;
            break;
          }
          status = status * 10 + (c - '0');
        }
      }
      declared.reset();
      transfer_coded = false;
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equal_ignore_ascii_case(name, "Transfer-Encoding")) {
      transfer_coded = true;
    } else if (equal_ignore_ascii_case(name, "Content-Length") && !value.empty()) {
      // A number too large to hold is over the limit all the same.
      std::uint64_t n = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return;  // no usable length: the body's cap still holds
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test keeps n * 10 + digit from wrapping. With n at 1844674407370955161 a digit of 5
        // gives exactly the maximum, while a 6 saturates; once there, further digits leave it at
        // the maximum.
        n = n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                         : n * 10 + digit;
      }
      declared = n;
    }
  }

  // False stops the transfer.
  bool head_end() {
    if (status < 200) return true;  // an interim answer; the final one follows
    // Set before the status is judged, so header lines that curl delivers later are passed over as
    // trailers.
    head_done = true;
    if (status != 200) {
      refused_status = true;
      return false;
    }
    // A Transfer-Encoding overrides Content-Length in HTTP, so the declared length is then ignored
    // and only the cap in write applies.
    if (!transfer_coded && declared) {
      if (*declared > kMaxManifestBytes) {
        too_large = true;
        return false;
      }
      // Reserved only after the limit check, so a server cannot make this allocate more than a
      // manifest may hold.
      body.reserve(static_cast<std::size_t>(*declared));
    }
    return true;
  }

  // Static because curl takes a plain function pointer; the object comes back through user.
  // Returning anything but n makes curl abort the transfer, which is how a false from head_end
  // takes effect.
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<ManifestTransfer*>(user);
    const std::size_t n = size * count;
    if (t->head_done) return n;  // trailers after the body
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") return t->head_end() ? n : 0;
    t->head_line(line);
    return n;
  }

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<ManifestTransfer*>(user);
    const std::size_t n = size * count;
    // The body never exceeds the limit, so the subtraction cannot wrap. With 10 bytes of room left
    // a chunk of 10 is taken, and one of 11 stops the transfer with nothing of it appended.
    if (n > kMaxManifestBytes - t->body.size()) {
      t->too_large = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }
};

Err<std::string> unavailable() { return err(std::string(kUpdateCheckUnavailable)); }

std::mutex& override_lock() {
  // Never destroyed, so it stays usable while the process exits; the slot below is kept the same
  // way.
  static std::mutex* lock = new std::mutex();
  return *lock;
}
std::optional<UpdateService>& override_slot() {
  static auto* slot = new std::optional<UpdateService>();
  return *slot;
}

UpdateServiceOverride::UpdateServiceOverride(UpdateService service) {
  std::lock_guard<std::mutex> hold(override_lock());
  override_slot() = std::move(service);
}

// Empties the slot instead of restoring an earlier value, so overrides do not nest: after an inner
// one ends, the built-in service is back in force.
UpdateServiceOverride::~UpdateServiceOverride() {
  std::lock_guard<std::mutex> hold(override_lock());
  override_slot().reset();
}

}  // namespace update_fetch_detail

// Returns a copy made under the lock, so a check already running keeps its service when the
// override ends.
UpdateService command_update_service() {
  {
    std::lock_guard<std::mutex> hold(update_fetch_detail::override_lock());
    if (const auto& service = update_fetch_detail::override_slot()) return *service;
  }
  return built_in_update_service();
}

std::string_view update_manifest_path(UpdateLanguage language) {
  switch (language) {
    case UpdateLanguage::Zh:
      return "/updates/zh.json";
    case UpdateLanguage::En:
      return "/updates/en.json";
  }
  // Reached only by a value outside the enumerators, which would otherwise run off the end of the
  // function.
  return "/updates/en.json";
}

// Requires https, a non-empty host and no user name or password; an address that does not parse is
// refused before its parts are looked at.
bool accept_update_address(std::string_view address) {
  auto url = parse_url(address);
  return url && url->scheme == "https" && url->host && !url->host->empty() && url->username.empty() &&
         url->password.empty();
}

UpdateService built_in_update_service() { return UpdateService{TOVALINE_UPDATE_BASE_URL, std::nullopt}; }

Result<std::string> fetch_update_manifest(const UpdateService& service, UpdateLanguage language) {
  using namespace update_fetch_detail;
  if (service.origin.empty()) return unavailable();
  // A client of this call's own: nothing is pooled or kept between checks.
  auto client = HttpClient::build();
  if (!client) return unavailable();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return unavailable();
  CURL* c = easy.get();
  // Joined as they are: the path brings its own leading slash.
  const std::string url = service.origin + std::string(update_manifest_path(language));
  const std::string user_agent(kProductName);
  // curl keeps a pointer to the header list and to the transfer without copying them, so both must
  // live until curl_easy_perform returns.
  HttpHeaderList headers;
  ManifestTransfer transfer;
  bool ok = (*client)->configure(c);
  // One failed option keeps ok false, whatever the later ones return.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeLimitMs));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  if (service.ca_file) set(curl_easy_setopt(c, CURLOPT_CAINFO, service.ca_file->c_str()));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str()));
  ok = ok && headers.append("Accept: application/json") && headers.append("Cache-Control: no-cache");
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers.get())));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ManifestTransfer::header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ManifestTransfer::write));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer));
  // Nothing is sent unless each option took hold; otherwise the request could run without its
  // https limit or certificate checks.
  if (!ok) return unavailable();

  const CURLcode code = curl_easy_perform(c);
  // The status decides before the length: a refused answer of any size is unavailable.
  if (transfer.refused_status) return unavailable();
  // Must come before the check of code: a callback that stops the transfer makes curl return a
  // write error, and an oversized manifest would then be reported as unavailable.
  if (transfer.too_large) return err(std::string(kInvalidUpdateManifest));
  if (code != CURLE_OK) return unavailable();
  long status = 0;
  // Catches what head_end lets through, such as a status line it read as 0 and took for an interim
  // answer.
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) return unavailable();
  // The move is spelled out because a member of a local is not moved implicitly on return.
  return std::move(transfer.body);
}

Result<UpdateCheckResult> check_app_update_work(const UpdateService& service, UpdateLanguage language,
                                                std::string_view version_text) {
  // A fetch error is returned unchanged, so the evaluator sees only the body of a completed 200
  // answer.
  TOVA_TRY(const std::string body, fetch_update_manifest(service, language));
  return evaluate_update_manifest(body, kUpdatePlatformKey, version_text, language, &accept_update_address);
}

}  // namespace tova::app_service_commands
