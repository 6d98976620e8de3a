#include "app_config/security.h"

namespace tova {

namespace {
constexpr std::string_view kPolicyText = "img-src 'self' data: blob:; frame-src 'none'; object-src 'none'";
}  // namespace

SecurityPolicy main_security_policy() {
  SecurityPolicy policy;
  policy.content_security_policy = ContentSecurityPolicy(std::string(kPolicyText));
  policy.csp_modification_disabled = true;
  policy.lock_object_prototype = false;
  policy.response_headers.reset();
  return policy;
}

std::string content_security_policy_header(const ContentSecurityPolicy& policy) {
  if (const auto* text = std::get_if<std::string>(&policy)) return *text;
  std::string out;
  for (const auto& [directive, sources] : std::get<1>(policy)) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& source : sources) {
      out.push_back(' ');
      out += source;
    }
  }
  return out;
}

bool csp_directive_modifiable(const CspModificationDisabled& setting, std::string_view directive) {
  if (const bool* disabled = std::get_if<bool>(&setting)) return !*disabled;
  for (const auto& name : std::get<std::vector<std::string>>(setting))
    if (name == directive) return false;
  return true;
}

SecuritySectionExtras main_security_extras() { return SecuritySectionExtras{}; }

ApplicationSwitches main_application_switches() { return ApplicationSwitches{}; }

Result<BuildSection> make_build_section(std::string_view development_url) {
  BuildSection build;
  auto url = parse_url(development_url);
  if (!url) return err("the development URL \"" + std::string(development_url) + "\" does not parse: " + url.error());
  build.development_url = std::move(*url);
  build.front_end_source = FrontEndSource(FrontEndDirectory{std::string(kFrontEndDirectoryText)});
  return build;
}

BundleSection main_bundle_section() {
  return BundleSection{
      .icon_files = {"icons/icon.png"},
      .rpm_release = std::string("1"),
      .macos_minimum_system_version = std::string("10.13"),
      .dmg_window_size = {660, 400},
      .dmg_app_position = {180, 170},
      .dmg_application_folder_position = {480, 170},
      .macos_hardened_runtime = true,
      .ios_minimum_system_version = std::string("15.0"),
      .android_min_sdk_version = 24,
      .windows_allow_downgrades = true,
      .deb_files = {},
      .rpm_files = {},
      .appimage_files = {},
      .macos_files = {},
      .active = false,
      .publisher = std::nullopt,
      .copyright = std::nullopt,
      .category = std::nullopt,
  };
}

}  // namespace tova
