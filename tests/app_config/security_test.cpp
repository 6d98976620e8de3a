#include "app_config/security.h"

#include <gtest/gtest.h>

namespace tova {
namespace {

TEST(SecurityPolicy, TheProgramsPolicy) {
  const SecurityPolicy p = main_security_policy();
  ASSERT_TRUE(p.content_security_policy);
  const auto* text = std::get_if<std::string>(&*p.content_security_policy);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "img-src 'self' data: blob:; frame-src 'none'; object-src 'none'");
  EXPECT_EQ(text->size(), 63u);
  EXPECT_EQ(content_security_policy_header(*p.content_security_policy), *text);
  // No default-src, script-src, style-src or connect-src: those kinds are not limited.
  for (const char* directive : {"default-src", "script-src", "style-src", "connect-src"})
    EXPECT_EQ(text->find(directive), std::string::npos) << directive;
  EXPECT_EQ(std::get<bool>(p.csp_modification_disabled), true);
  EXPECT_FALSE(p.lock_object_prototype);
  EXPECT_FALSE(p.response_headers);
}

TEST(SecurityPolicy, DirectivesJoinedIntoOneHeader) {
  ContentSecurityPolicy map = std::map<std::string, std::vector<std::string>>{
      {"img-src", {"'self'", "data:", "blob:"}}, {"frame-src", {"'none'"}}, {"upgrade-insecure-requests", {}}};
  EXPECT_EQ(content_security_policy_header(map),
            "frame-src 'none'; img-src 'self' data: blob:; upgrade-insecure-requests");
  EXPECT_EQ(content_security_policy_header(ContentSecurityPolicy(std::string("a b"))), "a b");
}

TEST(SecurityPolicy, WhetherADirectiveMayBeModified) {
  const CspModificationDisabled all = true;
  const CspModificationDisabled none = false;
  const CspModificationDisabled some = std::vector<std::string>{"script-src"};
  for (const char* d : {"script-src", "style-src", "img-src"}) {
    EXPECT_FALSE(csp_directive_modifiable(all, d)) << d;
    EXPECT_TRUE(csp_directive_modifiable(none, d)) << d;
  }
  EXPECT_FALSE(csp_directive_modifiable(some, "script-src"));
  EXPECT_TRUE(csp_directive_modifiable(some, "style-src"));
  EXPECT_TRUE(csp_directive_modifiable(some, "Script-src"));  // byte for byte
  const SecurityPolicy p = main_security_policy();
  EXPECT_FALSE(csp_directive_modifiable(p.csp_modification_disabled, "script-src"));
  EXPECT_FALSE(csp_directive_modifiable(p.csp_modification_disabled, "style-src"));
}

TEST(SecuritySection, ExtrasAndSwitches) {
  const SecuritySectionExtras extras = main_security_extras();
  EXPECT_FALSE(extras.development_content_security_policy);
  EXPECT_TRUE(extras.capabilities.empty());
  EXPECT_FALSE(extras.asset_protocol.scope);
  EXPECT_TRUE(extras.asset_protocol.scope_paths.empty());
  EXPECT_FALSE(extras.asset_protocol.enabled);
  EXPECT_FALSE(extras.isolation_pattern);
  const ApplicationSwitches s = main_application_switches();
  EXPECT_TRUE(s.global_script_interface);
  EXPECT_FALSE(s.macos_private_api);
  EXPECT_FALSE(s.gtk_application_id);
  EXPECT_FALSE(s.tray_icon);
  EXPECT_FALSE(s.main_binary_name);
}

TEST(BuildSection, TheDevelopmentUrlIsParsed) {
  auto build = make_build_section();
  ASSERT_TRUE(build.ok()) << build.error();
  EXPECT_EQ(kDevelopmentUrlText.size(), 23u);
  ASSERT_TRUE(build->development_url);
  EXPECT_EQ(build->development_url->scheme, "http");
  EXPECT_EQ(build->development_url->host, "127.0.0.1");
  EXPECT_EQ(build->development_url->port, 19421);
  EXPECT_EQ(build->development_url->path, "/");
  ASSERT_TRUE(build->front_end_source);
  const auto* dir = std::get_if<FrontEndDirectory>(&*build->front_end_source);
  ASSERT_NE(dir, nullptr) << "a directory, not a URL or a list of files";
  EXPECT_EQ(dir->path, "../dist-public-release");
  EXPECT_EQ(dir->path.size(), 22u);
  EXPECT_TRUE(build->additional_watch_folders.empty());
  EXPECT_FALSE(build->runner || build->before_dev_command || build->before_build_command ||
               build->before_bundle_command || build->features);
  EXPECT_FALSE(build->remove_unused_commands);
  EXPECT_TRUE(build->embed_front_end);

  auto bad = make_build_section("http://127.0.0.1:99999/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "the development URL \"http://127.0.0.1:99999/\" does not parse: invalid port number");
}

TEST(BundleSection, Values) {
  const BundleSection b = main_bundle_section();
  EXPECT_EQ(b.icon_files, std::vector<std::string>{"icons/icon.png"});
  EXPECT_EQ(b.rpm_release, "1");
  EXPECT_EQ(b.macos_minimum_system_version, "10.13");
  EXPECT_EQ(b.dmg_window_size, (NumberPair{660, 400}));
  EXPECT_EQ(b.dmg_app_position, (NumberPair{180, 170}));
  EXPECT_EQ(b.dmg_application_folder_position, (NumberPair{480, 170}));
  EXPECT_TRUE(b.macos_hardened_runtime);
  EXPECT_EQ(b.ios_minimum_system_version, "15.0");
  EXPECT_EQ(b.android_min_sdk_version, 24u);
  EXPECT_TRUE(b.windows_allow_downgrades);
  EXPECT_TRUE(b.deb_files.empty() && b.rpm_files.empty() && b.appimage_files.empty() && b.macos_files.empty());
  EXPECT_FALSE(b.active || b.publisher || b.copyright || b.category);
}

}  // namespace
}  // namespace tova
