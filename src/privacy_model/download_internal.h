// The parts of the model download that its tests reach one by one: the settings read, the proxy
// and redirect rules, the sources of a file, one HTTPS request, and the whole task with the
// executable (whose folder holds the pins and the runtime library) and the time limits given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/http_client.h"
#include "core/result.h"
#include "privacy_model/download.h"
#include "privacy_model/release.h"

namespace tova::privacy_model {

inline constexpr std::string_view kDownloadFailed = "download_failed";
inline constexpr std::string_view kProxyRequired = "proxy_required";
inline constexpr std::string_view kProxyInvalid = "proxy_invalid";

// A redirect is followed while a request has visited at most this many URLs (the first one
// included), so seven redirects at most.
inline constexpr std::size_t kModelDownloadVisitLimit = 7;

namespace download_internal {

struct ModelDownloadLimits {
  std::chrono::milliseconds connect_timeout{20000};
  // No byte for this long once the request is sent, waiting for the head or for more of the body,
  // fails the request. Timed here rather than by libcurl's low-speed check, which averages over
  // several seconds and so would notice a body that stops only seconds late.
  std::chrono::milliseconds stall_timeout{30000};
  // From sending the request to the final head, redirects included.
  std::chrono::milliseconds head_limit{60000};
  // How often a wait on the network looks at the cancel flag.
  std::chrono::milliseconds wake_interval{100};
  // The least time between two progress publications during a body.
  std::chrono::nanoseconds progress_interval{200'000'000};
};

// settings.json at this path (the configuration folder's in read_model_download_preferences).
Result<PrivacyModelDownloadPreferences> read_model_download_preferences(const std::filesystem::path& settings_file);

// The proxy text when it is acceptable, trimmed: "http://" in any case, then "localhost" (any
// case), "127.0.0.1" or "[::1]", ":" and a port 1 to 65535 of at most five digits, nothing else.
// "proxy_required" when it is blank, "proxy_invalid" otherwise.
Result<std::string> check_model_download_proxy(std::string_view text);

// The client of one download: the program's HTTP settings and connection pool, then these.
struct ModelDownloadClient {
  std::shared_ptr<HttpClient> http;
  std::optional<std::string> proxy;    // the proxy every request goes through, when one is used
  std::optional<std::string> ca_file;  // trusted instead of the system's store when given
  ModelDownloadLimits limits;
};

// A proxy only when enabled and the mirror is off. Errors "proxy_required", "proxy_invalid",
// "download_failed".
Result<ModelDownloadClient> build_model_download_client(const PrivacyModelDownloadPreferences& preferences,
                                                        const std::optional<std::string>& ca_file,
                                                        const ModelDownloadLimits& limits);

// Whether a request that has visited `visited` URLs (the first one included) may follow a redirect
// to `target`: at most seven visited, and an https target with a host and no user or password.
bool allow_model_download_redirect(std::string_view target, std::size_t visited);

// Where a model file comes from, and the id the status reports for it.
struct ModelDownloadSource {
  std::string url;
  std::string_view id;  // "huggingface" or "hf_mirror"
  bool operator==(const ModelDownloadSource&) const = default;
};

// <base>/<publisher>/morwenda-guard/resolve/<revision>/int8/<file name>
std::string model_file_url(std::string_view base, std::string_view publisher, std::string_view revision,
                           std::string_view file_name);

// [mirror, hub] with the mirror preference, else [hub].
std::vector<ModelDownloadSource> model_download_sources(const PrivacyModelRelease& release,
                                                        const PrivacyModelDownloadPreferences& preferences,
                                                        std::string_view file_name);

// Whether a Content-Range value answers an open range from `offset` of a file of `size` bytes
// exactly: visible ASCII (tabs allowed) reading "bytes <offset>-<size - 1>/<size>".
bool content_range_matches(std::string_view value, std::uint64_t offset, std::uint64_t size);

// The head of the final answer of a request.
struct ModelResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  // Every value of a header, by case-insensitive name.
  std::vector<std::string> values(std::string_view name) const;
};

// What one request does with its answer. A code returned ends the request with that code.
class ModelResponseSink {
 public:
  virtual ~ModelResponseSink() = default;
  virtual std::optional<std::string> head(const ModelResponseHead& head) = 0;
  virtual std::optional<std::string> piece(std::string_view data) = 0;
};

// One GET of `url` (with "Range: <range>" when given), redirects followed by our own rule, the
// final head and then each body piece given to the sink as it arrives. Ends ok at the end of the
// body; "cancelled" when `cancel` is found set while waiting on the network; the sink's code; or
// "download_failed" for any failure of the request, a refused redirect, or no head in time.
Status<> run_model_request(const ModelDownloadClient& client, const std::string& url,
                           const std::optional<std::string>& range, ModelResponseSink& sink,
                           const std::atomic<bool>* cancel);

// What the task reads from its surroundings.
struct DownloadEnvironment {
  std::optional<std::filesystem::path> executable;  // its folder holds the pins and the runtime
  ModelDownloadLimits limits;
};

void run_model_download(EventEmitter* app, const DownloadEnvironment& environment);

}  // namespace download_internal

}  // namespace tova::privacy_model
