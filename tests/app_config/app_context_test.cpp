/*
 * Checks the assembled application context against the constants and section builders it is made
 * from, then how it moves and how its build fails. The read-only tests share one context that is
 * built on first use, while the others build their own. A non-zero second argument makes the build
 * fail at that step. Through build_app_context the failure arrives as an AppContextError, and
 * through run_build_app_context it ends the process, which takes a death test to observe.
 */
#include "app_config/app_context.h"

#include <gtest/gtest.h>

#include <array>

#include "app_config/labels.h"

namespace tova {
namespace {

// A descriptor of its own: build_app_context copies it and never looks inside.
const WebAssetTable& test_assets() {
  // These arrays are static because the table refers to them by address. The context keeps those
  // same addresses after copying the table, so arrays local to this call would leave it dangling.
  static const char kPath[] = "/index.html";
  static const std::uint8_t kData[] = {0x0b, 0x01, 0x80, 0x61, 0x03};
  // 11 is the length of "/index.html" without its terminating null, and path_view() relies on it.
  static const std::array<WebAssetEntry, 1> kEntries = {WebAssetEntry{kPath, 11, kData, sizeof kData}};
  static const std::array<WebAssetDisplacement, 1> kDisplacements = {WebAssetDisplacement{0, 0}};
  static const WebAssetTable table{kEntries, kDisplacements, 0x0123456789abcdefull};
  return table;
}

const AppContext& context() {
  // Built on the first call and then shared as const. If the build throws, the static stays
  // uninitialized and the next caller tries again, so one broken step shows up in several tests.
  static const AppContext c = build_app_context(test_assets());
  return c;
}

TEST(AppContext, ShellConfig) {
  const ShellConfig& c = context().config;
  EXPECT_EQ(c.display_name, "Tovaline");
  EXPECT_EQ(c.version_text, "6.33.0");
  EXPECT_EQ(c.app_identifier, "com.pelkaro.desktop");
  // An assertion rather than an expectation, because the next line indexes the first window.
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0], main_window_definition());
  // std::get throws if the policy holds another alternative, so this also checks that it is stored
  // as one string.
  EXPECT_EQ(std::get<std::string>(*c.security.content_security_policy),
            "img-src 'self' data: blob:; frame-src 'none'; object-src 'none'");
  EXPECT_EQ(c.security_extras, main_security_extras());
  EXPECT_EQ(c.app, main_application_switches());
  EXPECT_EQ(c.build, make_build_section().value());
  EXPECT_EQ(c.bundle, main_bundle_section());
  EXPECT_TRUE(c.plugin_settings.empty());
  EXPECT_FALSE(c.schema);
  EXPECT_FALSE(c.main_binary_name);
}

TEST(AppContext, PackageIdentity) {
  const PackageIdentity& p = context().package_identity;
  EXPECT_EQ(p.name, "Tovaline");
  EXPECT_EQ(p.version, (Version{6, 33, 0, "", ""}));
  EXPECT_TRUE(p.version.pre_release.empty());
  EXPECT_TRUE(p.version.build_metadata.empty());
  EXPECT_TRUE(p.authors.empty());
  EXPECT_EQ(p.description, "Local-first AI visual context workspace with annotation, organization, OCR, and PDF tools");
  EXPECT_EQ(p.description.size(), 89u);
  EXPECT_EQ(p.package_name, "tovaline");
  // Referenced in place, not copied.
  EXPECT_EQ(p.description.data(), kPackageDescription.data());
  EXPECT_EQ(p.package_name.data(), kPackageName.data());
}

TEST(AppContext, Icons) {
  const AppContext& c = context();
  EXPECT_FALSE(c.icon_bytes);
  EXPECT_FALSE(c.second_icon);
  ASSERT_TRUE(c.window_icon);
  EXPECT_EQ(c.window_icon->pixel_width, 512u);
  EXPECT_EQ(c.window_icon->pixel_height, 512u);
  // 512 * 512 pixels * 4 bytes = 1,048,576. The size is asserted first because the alpha checks
  // below index the first pixel's byte 3 and the very last byte.
  ASSERT_EQ(c.window_icon->pixels.size(), 1'048'576u);
  EXPECT_EQ(c.window_icon->pixels[3], 0);                                     // first pixel fully transparent
  EXPECT_EQ(c.window_icon->pixels[1'048'575], 0);                             // last pixel fully transparent
  EXPECT_EQ(c.window_icon->pixels.data(), application_icon().pixels.data());  // in place
}

TEST(AppContext, WebAssetsAreACopyOfTheDescriptor) {
  const WebAssetTable& w = context().web_assets;
  // Equal addresses show that the copy is shallow: the entry and displacement arrays still belong
  // to the caller and must outlive the context.
  EXPECT_EQ(w.entries.data(), test_assets().entries.data());
  EXPECT_EQ(w.entries.size(), 1u);
  EXPECT_EQ(w.displacements.data(), test_assets().displacements.data());
  EXPECT_EQ(w.hash_key, 0x0123456789abcdefull);
  EXPECT_EQ(w.entries[0].path_view(), "/index.html");
}

TEST(AppContext, AccessAuthority) {
  const AccessAuthority& a = context().access_authority;
  EXPECT_EQ(a.manifests().size(), 16u);
  EXPECT_EQ(a.allowed().size(), 135u);
  EXPECT_EQ(a.denied().size(), 1u);
  EXPECT_TRUE(a.command_scopes().empty());
  EXPECT_TRUE(a.command_scope_caches().empty());
  EXPECT_TRUE(a.global_scope_cache().empty());
  EXPECT_NE(a.global_scope_of("opener"), nullptr);
  // The default group of core:window leaves out close, so this grant depends on a permission
  // beyond that group.
  EXPECT_TRUE(a.grants_for_call("plugin:window|close", kMainWindowLabel, kMainWindowLabel, CallOrigin::local()));
  EXPECT_EQ(context().shell_mode, 0);
  EXPECT_FALSE(context().plugin_global_scripts);
}

TEST(AppContext, MovesWhole) {
  // A fresh, non-const context is needed here, since std::move on the const shared one would not
  // select a move constructor.
  AppContext a = build_app_context(test_assets());
  AppContext b = std::move(a);
  EXPECT_EQ(b.access_authority.allowed().size(), 135u);
  EXPECT_EQ(b.config.windows.size(), 1u);
}

TEST(AppContext, AFailureAtAnyStepThrows) {
  // Steps count from 1 up to and including kAppContextStepCount. Comparing e.step() shows that the
  // build stopped at the requested step and not at an earlier one.
  for (int step = 1; step <= kAppContextStepCount; ++step) {
    try {
      (void)build_app_context(test_assets(), step);
      ADD_FAILURE() << "step " << step << " did not fail";
    } catch (const AppContextError& e) {
      EXPECT_EQ(e.step(), step);
    }
  }
  // The steps that parse fail on their own input.
  const auto message = [](int step) {
    try {
      (void)build_app_context(test_assets(), step);
    } catch (const AppContextError& e) {
      return std::string(e.what());
    }
    // Reached only when nothing was thrown. The empty string then fails the comparisons below.
    return std::string();
  };
  // 99999 is above 65535, the highest port number, so the URL parser itself produces the reason at
  // the end of the message.
  EXPECT_EQ(message(4), "step 4: the development URL \"http://127.0.0.1:99999/\" does not parse: invalid port number");
  EXPECT_EQ(message(8), "step 8: unexpected end of input while parsing patch version number");
  EXPECT_NE(message(10).find("\"main window\" does not compile"), std::string::npos) << message(10);
}

TEST(AppContext, BuiltOnAThreadOfItsOwn) {
  AppContext c = run_build_app_context(test_assets());
  EXPECT_EQ(c.package_identity.version.to_string(), "6.33.0");
  EXPECT_EQ(c.access_authority.allowed().size(), 135u);
}

TEST(AppContextDeathTest, AFailureInsertedIntoAnyStepEndsTheProcessWith101) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a bare fork, which matters because the builder under test uses a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int step = 1; step <= kAppContextStepCount; ++step) {
    // Both the exit code and the text on standard error must match, so a child that dies for
    // another reason fails the test.
    EXPECT_EXIT((void)run_build_app_context(test_assets(), step), testing::ExitedWithCode(101),
                "the generated application context failed during its creation: step " + std::to_string(step))
        << "step " << step;
  }
}

}  // namespace
}  // namespace tova
