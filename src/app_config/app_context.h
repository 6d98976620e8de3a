// The application context: everything the web-view shell must know about the
// application before it opens a window, built in one call from constants of the program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/access_table.h"
#include "app_config/icon.h"
#include "app_config/security.h"
#include "app_config/version.h"
#include "app_config/web_assets.h"
#include "app_config/window_definition.h"
#include "core/json.h"

namespace tova {

inline constexpr std::string_view kProductName = "Tovaline";
inline constexpr std::string_view kVersionText = "6.33.0";
inline constexpr std::string_view kAppIdentifier = "com.pelkaro.desktop";
// Constants of the program that PackageIdentity refers to in place (one definition, in
// app_context.cpp, so every reference points at the same bytes).
extern const std::string_view kPackageDescription;  // 89 characters
extern const std::string_view kPackageName;         // "tovaline"

// The static configuration, by section.
struct ShellConfig {
  std::optional<std::string> schema;        // absent
  std::optional<std::string> display_name;  // "Tovaline"
  std::optional<std::string> version_text;  // "6.33.0"
  std::string app_identifier;               // "com.pelkaro.desktop"
  std::vector<WindowDefinition> windows;    // "main" alone
  SecurityPolicy security;
  SecuritySectionExtras security_extras;
  ApplicationSwitches app;
  BuildSection build;
  BundleSection bundle;
  std::map<std::string, json::Value> plugin_settings;  // empty
  std::optional<std::string> main_binary_name;         // absent
};

struct PackageIdentity {
  std::string name;               // "Tovaline", an owned copy
  Version version;                // 6.33.0, parsed from kVersionText
  std::string authors;            // empty
  std::string_view description;   // kPackageDescription, in place
  std::string_view package_name;  // kPackageName, in place
};

// Members in the order they are built. Move-only (the access authority's caches carry locks).
struct AppContext {
  ShellConfig config;
  PackageIdentity package_identity;
  std::optional<std::vector<std::uint8_t>> icon_bytes;  // absent
  std::optional<Image> window_icon;                     // application_icon(), pixels in place
  std::optional<Image> second_icon;                     // absent
  AccessAuthority access_authority;
  WebAssetTable web_assets;  // a copy of the caller's descriptor (references only)
  // Members of the web-view shell that the program leaves at their defaults: a one-byte mode and an
  // absent optional list.
  std::uint8_t shell_mode = 0;
  std::optional<std::vector<std::string>> plugin_global_scripts;
};

// A failure while the context is built (a version, URL or pattern that does not parse, or a failure
// inserted for a test). The message says which step failed and why.
class AppContextError : public std::runtime_error {
 public:
  AppContextError(int step, const std::string& what)
      : std::runtime_error("step " + std::to_string(step) + ": " + what), step_(step) {}
  int step() const { return step_; }

 private:
  int step_;
};

// The steps of construction, in order.
enum class AppContextStep : int {
  IdentityTexts = 1,
  MainWindow = 2,
  SecurityPolicy = 3,
  BuildSection = 4,
  BundleSection = 5,
  ShellConfig = 6,
  WebAssets = 7,
  PackageIdentity = 8,
  Manifests = 9,
  AccessTable = 10,
  Authority = 11,
};
inline constexpr int kAppContextStepCount = 11;

// Builds the context step by step, in the order above; throws AppContextError on any failure (and
// std::bad_alloc when memory runs out), leaving nothing behind.
// `fail_at_step` is for tests only: that step fails, with the input that would make it fail where
// the step parses one (step 4 a development URL with a port out of range, step 8 the version text
// "6.33", step 10 a window pattern with a blank), else with an inserted error.
AppContext build_app_context(const WebAssetTable& web_assets, std::optional<int> fail_at_step = std::nullopt);

// Start-up's call: runs build_app_context on a thread of its own named "app-context"
// with a stack of 8,388,608 bytes and waits for it. If the thread cannot be started, prints
// "unable to create thread with 8MiB stack" and aborts. If building failed, writes one line to
// standard error ("the generated application context failed during its creation: ...") and ends
// the process with exit status 101; if memory ran out, reports it and aborts.
AppContext run_build_app_context(const WebAssetTable& web_assets, std::optional<int> fail_at_step = std::nullopt);

inline constexpr std::size_t kAppContextStackSize = 8'388'608;
inline constexpr int kAppContextFailureExitStatus = 101;

}  // namespace tova
