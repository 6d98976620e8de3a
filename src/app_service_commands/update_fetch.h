// The update check: the manifest of the requested language fetched from the update service over
// HTTPS, its size limited, and handed to evaluate_update_manifest. The service's origin is a fixed
// value of the build (TOVALINE_UPDATE_BASE_URL, empty by default); without one the check answers
// "update_check_unavailable" and nothing touches the network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app_services/update_manifest.h"
#include "core/result.h"

namespace tova::app_service_commands {

// The failure of every fetch that did not give a usable answer (no service, transport, TLS, time
// limits, a status other than 200).
inline constexpr std::string_view kUpdateCheckUnavailable = "update_check_unavailable";

// A body of exactly this size is still read.
inline constexpr std::size_t kMaxManifestBytes = 1'048'576;

// The manifest entry this build looks up.
#if defined(__x86_64__)
inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdatePlatformKey = "linux-aarch64";
#else
#error "no update platform key for this processor"
#endif

// "/updates/zh.json" or "/updates/en.json".
std::string_view update_manifest_path(UpdateLanguage language);

// The release-address rule of the manifest by the URL parser: an absolute URL with the scheme
// "https", a host, an empty user name and no password.
bool accept_update_address(std::string_view address);

// Where the manifests are fetched from.
struct UpdateService {
  std::string origin;                  // "https://host[:port]"; empty: no update service
  std::optional<std::string> ca_file;  // trusted instead of the system's store when given
};

// The service of this build: TOVALINE_UPDATE_BASE_URL and the system's trust store.
UpdateService built_in_update_service();

namespace update_fetch_detail {
// Tests only: while one lives, the command asks this service instead of the build's (the loopback
// server and its CA). The program never makes one; no environment variable or file leads here.
class UpdateServiceOverride {
 public:
  explicit UpdateServiceOverride(UpdateService service);
  ~UpdateServiceOverride();
  UpdateServiceOverride(const UpdateServiceOverride&) = delete;
  UpdateServiceOverride& operator=(const UpdateServiceOverride&) = delete;
};
}  // namespace update_fetch_detail

// The service check_app_update asks: the build's, unless a test's override lives.
UpdateService command_update_service();

// GET <origin><path of language> with Accept "application/json" and Cache-Control "no-cache", User-
// Agent "Tovaline", HTTPS only, no proxy, no redirect, 5 s to connect and 10 s in all. The body,
// or kUpdateCheckUnavailable (any transport failure, a status other than 200) or
// kInvalidUpdateManifest (a declared length over kMaxManifestBytes, refused before the body is
// read; a body growing past it).
Result<std::string> fetch_update_manifest(const UpdateService& service, UpdateLanguage language);

// The whole check for the application's version text: the fetch, then the evaluation for
// kUpdatePlatformKey.
Result<UpdateCheckResult> check_app_update_work(const UpdateService& service, UpdateLanguage language,
                                                std::string_view version_text);

}  // namespace tova::app_service_commands
