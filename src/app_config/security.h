// The security policy of the web views, the application switches, and the build and bundle sections
// of the shell configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_config/url.h"
#include "core/result.h"

namespace tova {

// A content security policy: one text, or directive names with their sources.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

// Whether the shell may add its own sources (nonces, hashes) to a directive: a flag for every
// directive, or the names of the directives it may not touch.
using CspModificationDisabled = std::variant<bool, std::vector<std::string>>;

struct SecurityPolicy {
  std::optional<ContentSecurityPolicy> content_security_policy;
  CspModificationDisabled csp_modification_disabled = false;
  bool lock_object_prototype = false;
  std::optional<std::map<std::string, std::string>> response_headers;
};

// The policy this program serves its pages with.
SecurityPolicy main_security_policy();

// The policy as the header value: a text as it stands; directives joined by "; ".
std::string content_security_policy_header(const ContentSecurityPolicy& policy);

// Whether the shell may add its own sources to `directive` (e.g. "script-src").
bool csp_directive_modifiable(const CspModificationDisabled& setting, std::string_view directive);

// Build, bundle and switches: below this line; the URL record: app_config/url.h.

// The further members of the security section, whose roles this program does not use and which no part
// of the system relies on: all absent, empty or off in this program.
struct AssetProtocolSettings {
  std::optional<std::string> scope;
  std::vector<std::string> scope_paths;
  bool enabled = false;
  bool operator==(const AssetProtocolSettings&) const = default;
};
struct SecuritySectionExtras {
  std::optional<ContentSecurityPolicy> development_content_security_policy;
  std::vector<std::string> capabilities;
  AssetProtocolSettings asset_protocol;
  std::optional<std::string> isolation_pattern;
  bool operator==(const SecuritySectionExtras&) const = default;
};

// The switches of the application section: three flags (the first on) and two values left unset.
struct ApplicationSwitches {
  bool global_script_interface = true;
  bool macos_private_api = false;
  bool gtk_application_id = false;
  std::optional<std::string> tray_icon;
  std::optional<std::string> main_binary_name;
  bool operator==(const ApplicationSwitches&) const = default;
};

// Where the front end comes from: a URL, a directory or a list of files.
struct FrontEndDirectory {
  std::string path;
  bool operator==(const FrontEndDirectory&) const = default;
};
struct FrontEndFiles {
  std::vector<std::string> paths;
  bool operator==(const FrontEndFiles&) const = default;
};
using FrontEndSource = std::variant<Url, FrontEndDirectory, FrontEndFiles>;

inline constexpr std::string_view kDevelopmentUrlText = "http://127.0.0.1:19421/";
inline constexpr std::string_view kFrontEndDirectoryText = "../dist-public-release";

struct BuildSection {
  std::optional<Url> development_url;            // parsed from kDevelopmentUrlText
  std::optional<FrontEndSource> front_end_source;  // FrontEndDirectory{kFrontEndDirectoryText}
  // Roles this program does not use: an empty list, five absent values and two flags.
  std::vector<std::string> additional_watch_folders;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  bool remove_unused_commands = false;
  bool embed_front_end = true;
  bool operator==(const BuildSection&) const = default;
};

// A pair of numbers of the packaging values (a size, a position).
struct NumberPair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool operator==(const NumberPair&) const = default;
};

// The packaging values: only `icon_files` means something to this program; the rest belong
// to the packaging tool.
struct BundleSection {
  std::vector<std::string> icon_files;
  std::string rpm_release;
  std::string macos_minimum_system_version;
  NumberPair dmg_window_size;
  NumberPair dmg_app_position;
  NumberPair dmg_application_folder_position;
  bool macos_hardened_runtime = false;
  std::string ios_minimum_system_version;
  std::uint32_t android_min_sdk_version = 0;
  bool windows_allow_downgrades = false;
  std::map<std::string, std::string> deb_files;
  std::map<std::string, std::string> rpm_files;
  std::map<std::string, std::string> appimage_files;
  std::map<std::string, std::string> macos_files;
  // Every other member: absent or off.
  bool active = false;
  std::optional<std::string> publisher;
  std::optional<std::string> copyright;
  std::optional<std::string> category;
  bool operator==(const BundleSection&) const = default;
};

SecuritySectionExtras main_security_extras();
ApplicationSwitches main_application_switches();
// The build section with its development URL parsed from `development_url` (the default: this
// program's text); a text that does not parse is an error.
Result<BuildSection> make_build_section(std::string_view development_url = kDevelopmentUrlText);
// iconFiles ["icons/icon.png"], "1", "10.13" with 660/400, 180/170, 480/170 and a flag on, "15.0",
// 24, a flag on, four empty maps.
BundleSection main_bundle_section();

}  // namespace tova
