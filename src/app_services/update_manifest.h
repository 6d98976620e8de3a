// The update manifest the update service publishes per UI language, and its evaluation into the
// answer of the update check: whether this platform has a newer version and which release notes
// to show. Pure: no files, no state, no network; the caller fetches the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {

// The one failure of a manifest that cannot be used, whatever was wrong with it.
inline constexpr std::string_view kInvalidUpdateManifest = "invalid_update_manifest";

// "zh" or "en" in JSON (or an object with the name as its single key and null as its value).
enum class UpdateLanguage : std::uint8_t { Zh, En };
const json::Enum<UpdateLanguage>& describe(json::Tag<UpdateLanguage>);

// MAJOR.MINOR.PATCH, compared field by field.
struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// Exactly three dot-separated parts of ASCII digits, no leading zero in a part longer than one
// digit, each at most 2^64 - 1. Anything else (1.4, 1.4.0-rc.1, 1.4.0+7, 01.2.3) fails with
// kInvalidUpdateManifest.
Result<ReleaseVersion> parse_release_version(std::string_view text);

// The records of the manifest. Each is a JSON object (unknown keys ignored) or an array of all its
// values in field order.

// The entry of one platform.
struct Release {
  std::string version;  // strict version syntax
  std::string url;      // an https address with a host and no user info; checked, never shown
};
const json::Record<Release>& describe(json::Tag<Release>);

struct ReleaseNote {
  std::string title;
  std::string text;
};
const json::Record<ReleaseNote>& describe(json::Tag<ReleaseNote>);

// The notes of one released version; the texts are passed through unchanged.
struct ReleaseNotes {
  std::string version;
  std::string date;
  std::string date_label;  // "dateLabel"
  std::string summary;
  std::vector<ReleaseNote> notes;
};
const json::Record<ReleaseNotes>& describe(json::Tag<ReleaseNotes>);

// The whole document. A known key repeated in this object is refused; inside `platforms` and
// `releases` (plain JSON values first) a repeated key keeps its later value.
struct Manifest {
  std::uint32_t schema_version = 0;  // only 2 is accepted
  UpdateLanguage language = UpdateLanguage::Zh;
  std::map<std::string, json::Value, std::less<>> platforms;  // only the entry in use is decoded
  std::optional<json::Value> releases;  // decoded as a list of ReleaseNotes only when needed
};
const json::Record<Manifest>& describe(json::Tag<Manifest>);

// What the check answers; written with its keys in this order, latestVersion null when absent.
struct UpdateCheckResult {
  UpdateLanguage language = UpdateLanguage::Zh;
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::vector<ReleaseNotes> releases;  // newest first
  bool notes_complete = false;
};
const json::Record<UpdateCheckResult>& describe(json::Tag<UpdateCheckResult>);

// Whether a release address is acceptable: an absolute URL whose scheme is exactly "https", with a
// host, an empty user name and no password. The URL parser lives above this module, so the caller
// hands it in.
using UpdateAddressCheck = bool (*)(std::string_view address);

// Evaluates a manifest body for this platform, the application's version text (a semantic-version
// text; its build part is dropped, a "-" then marks a pre-release) and the requested language.
// Fails with kInvalidUpdateManifest when the body is not one Manifest (white space around it is
// fine), has another schema version or language, an unusable entry for the platform, or when the
// application's version has no valid core. Release notes that do not decode, or that repeat or
// misspell a version, leave the result without notes (notes_complete false) instead of failing.
Result<UpdateCheckResult> evaluate_update_manifest(std::string_view body, std::string_view platform_key,
                                                   std::string_view current_version, UpdateLanguage language,
                                                   UpdateAddressCheck address_ok);

}  // namespace tova
