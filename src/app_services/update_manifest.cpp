#include "app_services/update_manifest.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/json_record.h"

namespace tova {

const json::Enum<UpdateLanguage>& describe(json::Tag<UpdateLanguage>) {
  static const auto& e = json::describe_enum<UpdateLanguage>(
      {{"zh", UpdateLanguage::Zh}, {"en", UpdateLanguage::En}}, json::EnumForm::StringOrMap);
  return e;
}

// The records under `platforms` and `releases` come from plain JSON values, in which a repeated key
// has already kept its later value; every array form must hold all the fields.
const json::Record<Release>& describe(json::Tag<Release>) {
  using T = Release;
  static const auto& r = json::describe_record<T>("Release", [](auto& r) {
    r.field("version", &T::version).required();
    r.field("url", &T::url).required();
    r.repeated_keys(json::RepeatedKeys::LaterWins).whole_array();
  });
  return r;
}

const json::Record<ReleaseNote>& describe(json::Tag<ReleaseNote>) {
  using T = ReleaseNote;
  static const auto& r = json::describe_record<T>("ReleaseNote", [](auto& r) {
    r.field("title", &T::title).required();
    r.field("text", &T::text).required();
    r.repeated_keys(json::RepeatedKeys::LaterWins).whole_array();
  });
  return r;
}

const json::Record<ReleaseNotes>& describe(json::Tag<ReleaseNotes>) {
  using T = ReleaseNotes;
  static const auto& r = json::describe_record<T>("ReleaseNotes", [](auto& r) {
    r.field("version", &T::version).required();
    r.field("date", &T::date).required();
    r.field("dateLabel", &T::date_label).required();
    r.field("summary", &T::summary).required();
    r.field("notes", &T::notes).required();
    r.repeated_keys(json::RepeatedKeys::LaterWins).whole_array();
  });
  return r;
}

const json::Record<Manifest>& describe(json::Tag<Manifest>) {
  using T = Manifest;
  static const auto& r = json::describe_record<T>("Manifest", [](auto& r) {
    r.field("schemaVersion", &T::schema_version).required();
    r.field("language", &T::language).required();
    r.field("platforms", &T::platforms).required();
    r.field("releases", &T::releases);
    r.whole_array();
  });
  return r;
}

const json::Record<UpdateCheckResult>& describe(json::Tag<UpdateCheckResult>) {
  using T = UpdateCheckResult;
  static const auto& r = json::describe_record<T>("UpdateCheckResult", [](auto& r) {
    r.field("language", &T::language).required();
    r.field("currentVersion", &T::current_version).required();
    r.field("latestVersion", &T::latest_version).required();
    r.field("updateAvailable", &T::update_available).required();
    r.field("releases", &T::releases).required();
    r.field("notesComplete", &T::notes_complete).required();
  });
  return r;
}

namespace update_manifest_detail {

Err<std::string> invalid() { return err(std::string(kInvalidUpdateManifest)); }

// One part of a version: digits only, no leading zero unless it is "0", at most 2^64 - 1.
bool parse_version_part(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

struct ReleaseVersionHash {
  std::size_t operator()(const ReleaseVersion& v) const {
    std::size_t h = std::hash<std::uint64_t>{}(v.major);
    h = h * 1000003u ^ std::hash<std::uint64_t>{}(v.minor);
    h = h * 1000003u ^ std::hash<std::uint64_t>{}(v.patch);
    return h;
  }
};

// The application's own version: its core and whether it is a pre-release.
struct CurrentVersion {
  ReleaseVersion core;
  bool pre_release = false;
};

Result<CurrentVersion> read_current_version(std::string_view text) {
  // The build part goes first, so a "-" inside it does not make a pre-release.
  const std::string_view before_build = text.substr(0, text.find('+'));
  const std::size_t dash = before_build.find('-');
  TOVA_TRY(ReleaseVersion core, parse_release_version(before_build.substr(0, dash)));
  return CurrentVersion{core, dash != std::string_view::npos};
}

// The manifest decoded from the parsed body by its description, its `releases` value moved out of
// the document rather than copied (most of a large manifest is its notes). That field takes any
// value, so holding it aside first changes no outcome of the decoding.
Result<Manifest> decode_manifest(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return invalid();
  json::Value& document = *parsed;
  json::Value* place = nullptr;
  if (document.is_object()) {
    place = document.as_object().find("releases");
  } else if (document.is_array()) {
    static const std::size_t index = *describe(json::Tag<Manifest>{}).index_of("releases");
    if (index < document.as_array().size()) place = &document.as_array()[index];
  }
  json::Value releases;
  if (place) std::swap(releases, *place);
  auto manifest = json::decode<Manifest>(document);
  if (!manifest) return invalid();
  if (!releases.is_null()) manifest->releases = std::move(releases);
  return manifest;
}

struct ShownNotes {
  std::vector<ReleaseNotes> entries;  // newest first
  std::optional<ReleaseVersion> newest;
};

// The notes to show, or nothing when the list is unusable: it does not decode, an entry's version
// does not parse, or two entries share a version.
std::optional<ShownNotes> notes_to_show(const json::Value& releases, const ReleaseVersion& latest,
                                        const CurrentVersion& current) {
  auto decoded = json::decode<std::vector<ReleaseNotes>>(releases);
  if (!decoded) return std::nullopt;
  std::vector<std::pair<ReleaseVersion, std::size_t>> kept;
  std::unordered_set<ReleaseVersion, ReleaseVersionHash> seen;
  seen.reserve(decoded->size());
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    auto version = parse_release_version((*decoded)[i].version);
    if (!version || !seen.insert(*version).second) return std::nullopt;
    const bool newer_than_current = *version > current.core || (*version == current.core && current.pre_release);
    if (*version <= latest && newer_than_current) kept.emplace_back(*version, i);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ShownNotes out;
  if (!kept.empty()) out.newest = kept.front().first;
  out.entries.reserve(kept.size());
  for (const auto& [version, index] : kept) out.entries.push_back(std::move((*decoded)[index]));
  return out;
}

}  // namespace update_manifest_detail

Result<ReleaseVersion> parse_release_version(std::string_view text) {
  using update_manifest_detail::invalid;
  std::uint64_t parts[3] = {};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.', start);
    const bool last = i == 2;
    // The last part runs to the end (a further "." makes it fail as a non-digit); the others end
    // at a dot.
    if (!last && dot == std::string_view::npos) return invalid();
    const std::string_view part = last ? text.substr(start) : text.substr(start, dot - start);
    if (!update_manifest_detail::parse_version_part(part, parts[i])) return invalid();
    start = dot + 1;
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

Result<UpdateCheckResult> evaluate_update_manifest(std::string_view body, std::string_view platform_key,
                                                   std::string_view current_version, UpdateLanguage language,
                                                   UpdateAddressCheck address_ok) {
  using namespace update_manifest_detail;
  auto manifest = decode_manifest(body);
  if (!manifest) return invalid();
  if (manifest->schema_version != 2 || manifest->language != language) return invalid();

  std::optional<Release> release;
  std::optional<ReleaseVersion> latest;
  if (auto entry = manifest->platforms.find(platform_key); entry != manifest->platforms.end()) {
    auto decoded = json::decode<Release>(entry->second);
    if (!decoded) return invalid();
    auto version = parse_release_version(decoded->version);
    if (!version || !address_ok(decoded->url)) return invalid();
    release = std::move(decoded).value();
    latest = *version;
  }
  // Read whether or not the platform has an entry: an unreadable own version is always a failure.
  TOVA_TRY(const CurrentVersion current, read_current_version(current_version));

  UpdateCheckResult result;
  result.language = language;
  result.current_version = std::string(current_version);
  if (!release) {
    result.notes_complete = true;
    return result;
  }
  result.latest_version = std::move(release->version);
  result.update_available = *latest > current.core || (*latest == current.core && current.pre_release);
  if (!result.update_available) {
    result.notes_complete = true;
    return result;
  }
  if (!manifest->releases) return result;  // no notes, not complete
  auto shown = notes_to_show(*manifest->releases, *latest, current);
  if (!shown) return result;
  result.notes_complete = shown->newest == latest;
  result.releases = std::move(shown->entries);
  return result;
}

}  // namespace tova
