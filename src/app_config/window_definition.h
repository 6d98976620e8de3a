// The definition of a window that the web-view shell creates at start-up, with its JSON form, and
// the definition of the window "main".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_config/url.h"
#include "core/json.h"

namespace tova {

// The page of a definition, read from a text: a text that parses as a URL with the scheme "http"
// or "https" is an outside URL, one that parses with another scheme a URL of that scheme, and any
// other text a path inside the application's own front-end files ("index.html").
struct WindowPage {
  enum class Kind : std::uint8_t { App, External, CustomProtocol };
  Kind kind = Kind::App;
  std::string path = "index.html";  // Kind::App
  std::optional<Url> url;           // the other kinds

  static WindowPage from_text(std::string_view text);
  static WindowPage app(std::string path) { return WindowPage{Kind::App, std::move(path), std::nullopt}; }
  // The text the page reads back from: the path, or the URL's serialization.
  std::string text() const;
  bool operator==(const WindowPage&) const = default;
};

// `preventOverflow`: a flag, or a margin.
struct OverflowMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OverflowMargin&) const = default;
};
using PreventOverflow = std::variant<bool, OverflowMargin>;

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// 8 bits per channel. JSON: "#rrggbb", "#rrggbbaa", "#rgb", "#rgba" (the "#" optional), [r, g, b],
// [r, g, b, a] or {"red", "green", "blue", "alpha"} (alpha 255 when left out); written as
// [r, g, b, a].
struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Color&) const = default;
};

// A 16-byte identifier; JSON: an array of 16 numbers 0 to 255.
struct DataStoreIdentifier {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const DataStoreIdentifier&) const = default;
};

// The effects record: the layout belongs to the shell ("main" has none).
struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  bool operator==(const WindowEffects&) const = default;
};

// "dark" in any letter case gives Dark, any other text Light; absent or null follows the system.
// Written "light", "dark" or null.
enum class WindowTheme : std::uint8_t { Light = 0, Dark = 1, FollowSystem = 2 };
// "transparent" and "overlay" in any letter case; any other text is the ordinary title bar.
// Written "Visible", "Transparent", "Overlay".
enum class TitleBarStyle : std::uint8_t { Visible = 0, Transparent = 1, Overlay = 2 };
// Exactly "disabled", "suspend" or "throttle"; any other text fails ("unknown variant ...").
enum class BackgroundThrottling : std::uint8_t { Disabled = 0, Suspend = 1, Throttle = 2 };
// Exactly "default" or "fluentOverlay"; any other text fails.
enum class ScrollBarStyle : std::uint8_t { Default = 0, FluentOverlay = 1 };

// The default title of a definition that gives none (the program always gives its own).
inline constexpr std::string_view kDefaultWindowTitle = "Window";

// The 63 fields, in the order of their JSON keys; the member initialisers are the defaults of a
// definition that leaves a key out.
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  WindowPage url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = std::string(kDefaultWindowTitle);
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  bool no_redirection_bitmap = false;
  WindowTheme theme = WindowTheme::FollowSystem;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<Url> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<DataStoreIdentifier> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool limit_navigations_to_app_bound_domains = false;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  bool operator==(const WindowDefinition&) const = default;
};

inline constexpr std::size_t kWindowDefinitionFieldCount = 63;
inline constexpr std::string_view kMainWindowBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI --autoplay-policy=no-user-gesture-required";

// The definition of the window "main".
WindowDefinition main_window_definition();

// The JSON form: camelCase keys, their kebab-case forms (and "disable_input_accessory_view") read
// as well, null for an optional field meaning absent, unknown keys refused, a key given twice
// (also under two of its forms) refused. json::decode<WindowDefinition> / json::encode with
// core/json_record.h; the helpers below do the same without that header.
const json::Record<WindowDefinition>& describe(json::Tag<WindowDefinition>);
const json::Record<OverflowMargin>& describe(json::Tag<OverflowMargin>);
const json::Record<LogicalPosition>& describe(json::Tag<LogicalPosition>);
const json::Record<WindowEffects>& describe(json::Tag<WindowEffects>);
const json::Enum<BackgroundThrottling>& describe(json::Tag<BackgroundThrottling>);
const json::Enum<ScrollBarStyle>& describe(json::Tag<ScrollBarStyle>);

Result<WindowDefinition> decode_window_definition(const json::Value& value);
json::Value encode_window_definition(const WindowDefinition& definition);

}  // namespace tova
