#include "app_config/window_definition.h"

#include <algorithm>
#include <string>

#include "core/text_util.h"
#include "core/json_record.h"

namespace tova {

namespace {

Status<> read_text(const json::Value& v, std::string& out) {
  auto r = json::read_string(v);
  if (!r) return err(std::move(r).error());
  out = std::move(*r);
  return ok_status();
}

// --- Codecs of the fields that are not plain records ------------------------------------------

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<Color> color_from_text(std::string_view s) {
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  std::vector<int> digits;
  for (char c : s) {
    auto d = hex_digit(c);
    if (!d) return std::nullopt;
    digits.push_back(*d);
  }
  std::uint8_t ch[4] = {0, 0, 0, 255};
  if (digits.size() == 3 || digits.size() == 4) {
    for (std::size_t i = 0; i < digits.size(); ++i) ch[i] = static_cast<std::uint8_t>(digits[i] * 17);
  } else if (digits.size() == 6 || digits.size() == 8) {
    for (std::size_t i = 0; i < digits.size() / 2; ++i)
      ch[i] = static_cast<std::uint8_t>(digits[2 * i] * 16 + digits[2 * i + 1]);
  } else {
    return std::nullopt;
  }
  return Color{ch[0], ch[1], ch[2], ch[3]};
}

}  // namespace
}  // namespace tova

// The codecs of the types that are not plain records, for this file's descriptions only (no other
// file instantiates them: they decode through describe()).
namespace tova::json {

using tova::Color;
using tova::DataStoreIdentifier;
using tova::PreventOverflow;
using tova::TitleBarStyle;
using tova::Url;
using tova::WindowPage;
using tova::WindowTheme;

template <>
struct Codec<WindowPage> {
  static Status<> read(const json::Value& v, WindowPage& out) {
    if (!v.is_string()) return err(std::string("data did not match any variant of untagged enum WebviewUrl"));
    out = WindowPage::from_text(v.as_string());
    return ok_status();
  }
  static json::Value write(const WindowPage& p) { return json::Value(p.text()); }
  static void append(std::string& out, const WindowPage& p) { json::append_quoted(out, p.text()); }
};

template <>
struct Codec<Url> {
  static Status<> read(const json::Value& v, Url& out) {
    if (!v.is_string()) return err(json::invalid_type(v, "a string representing an URL"));
    auto url = parse_url(v.as_string());
    if (!url) return err(json::invalid_value(v, url.error()));
    out = std::move(*url);
    return ok_status();
  }
  static json::Value write(const Url& u) { return json::Value(u.href()); }
  static void append(std::string& out, const Url& u) { json::append_quoted(out, u.href()); }
};

template <>
struct Codec<PreventOverflow> {
  static Status<> read(const json::Value& v, PreventOverflow& out) {
    if (v.is_bool()) {
      out = PreventOverflow(v.as_bool());
      return ok_status();
    }
    auto margin = json::decode<tova::OverflowMargin>(v);
    if (!margin) return err(std::string("data did not match any variant of untagged enum PreventOverflowConfig"));
    out = PreventOverflow(*margin);
    return ok_status();
  }
  static json::Value write(const PreventOverflow& o) {
    if (const bool* flag = std::get_if<bool>(&o)) return json::Value(*flag);
    return json::encode(std::get<tova::OverflowMargin>(o));
  }
  static void append(std::string& out, const PreventOverflow& o) { json::append_compact(out, write(o)); }
};

template <>
struct Codec<Color> {
  static Status<> read(const json::Value& v, Color& out) {
    const auto invalid = [&v] { return err(json::invalid_value(v, "a color: a hex text, an array or a map")); };
    if (v.is_string()) {
      auto c = color_from_text(v.as_string());
      if (!c) return invalid();
      out = *c;
      return ok_status();
    }
    Color c;
    std::uint8_t* channels[] = {&c.red, &c.green, &c.blue, &c.alpha};
    if (v.is_array()) {
      const auto& a = v.as_array();
      if (a.size() != 3 && a.size() != 4) return err(json::invalid_length(a.size(), "an array of 3 or 4 channels"));
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto n = json::read_u8(a[i]);
        if (!n) return err(std::move(n).error());
        *channels[i] = *n;
      }
      out = c;
      return ok_status();
    }
    if (v.is_object()) {
      const char* keys[] = {"red", "green", "blue", "alpha"};
      for (std::size_t i = 0; i < 4; ++i) {
        const json::Value* m = v.get(keys[i]);
        if (!m) {
          if (i < 3) return err(json::missing_field(keys[i]));
          continue;
        }
        auto n = json::read_u8(*m);
        if (!n) return err(std::move(n).error());
        *channels[i] = *n;
      }
      out = c;
      return ok_status();
    }
    return invalid();
  }
  static json::Value write(const Color& c) {
    return json::Value(json::Array{static_cast<unsigned>(c.red), static_cast<unsigned>(c.green),
                                   static_cast<unsigned>(c.blue), static_cast<unsigned>(c.alpha)});
  }
  static void append(std::string& out, const Color& c) { json::append_compact(out, write(c)); }
};

template <>
struct Codec<WindowTheme> {
  static Status<> read(const json::Value& v, WindowTheme& out) {
    if (v.is_null()) {
      out = WindowTheme::FollowSystem;
      return ok_status();
    }
    std::string text;
    TOVA_CHECK(read_text(v, text));
    out = ascii_lower(text) == "dark" ? WindowTheme::Dark : WindowTheme::Light;
    return ok_status();
  }
  static json::Value write(WindowTheme t) {
    switch (t) {
      case WindowTheme::Light:
        return json::Value("light");
      case WindowTheme::Dark:
        return json::Value("dark");
      case WindowTheme::FollowSystem:
        break;
    }
    return json::Value();
  }
  static void append(std::string& out, WindowTheme t) { json::append_compact(out, write(t)); }
};

template <>
struct Codec<TitleBarStyle> {
  static Status<> read(const json::Value& v, TitleBarStyle& out) {
    std::string text;
    TOVA_CHECK(read_text(v, text));
    const std::string word = ascii_lower(text);
    out = word == "transparent" ? TitleBarStyle::Transparent
          : word == "overlay"   ? TitleBarStyle::Overlay
                                : TitleBarStyle::Visible;
    return ok_status();
  }
  static json::Value write(TitleBarStyle s) {
    switch (s) {
      case TitleBarStyle::Transparent:
        return json::Value("Transparent");
      case TitleBarStyle::Overlay:
        return json::Value("Overlay");
      case TitleBarStyle::Visible:
        break;
    }
    return json::Value("Visible");
  }
  static void append(std::string& out, TitleBarStyle s) { json::append_compact(out, write(s)); }
};

template <>
struct Codec<DataStoreIdentifier> {
  static Status<> read(const json::Value& v, DataStoreIdentifier& out) {
    if (!v.is_array()) return err(json::invalid_type(v, "an array of length 16"));
    const auto& a = v.as_array();
    if (a.size() != 16) return err(json::invalid_length(a.size(), "an array of length 16"));
    std::array<std::uint8_t, 16> id{};
    for (std::size_t i = 0; i < 16; ++i) {
      auto n = json::read_u8(a[i]);
      if (!n) return err(std::move(n).error());
      id[i] = *n;
    }
    out.bytes = id;
    return ok_status();
  }
  static json::Value write(const DataStoreIdentifier& id) {
    json::Array a;
    for (auto b : id.bytes) a.emplace_back(static_cast<unsigned>(b));
    return json::Value(std::move(a));
  }
  static void append(std::string& out, const DataStoreIdentifier& id) { json::append_compact(out, write(id)); }
};

}  // namespace tova::json

namespace tova {

WindowPage WindowPage::from_text(std::string_view text) {
  if (auto url = parse_url(text)) {
    const bool web = url->scheme == "http" || url->scheme == "https";
    return WindowPage{web ? Kind::External : Kind::CustomProtocol, std::string(), std::move(*url)};
  }
  return WindowPage::app(std::string(text));
}

std::string WindowPage::text() const { return kind == Kind::App || !url ? path : url->href(); }

const json::Record<OverflowMargin>& describe(json::Tag<OverflowMargin>) {
  static const auto& r = json::describe_record<OverflowMargin>("PreventOverflowMargin", [](auto& r) {
    r.field("width", &OverflowMargin::width).required();
    r.field("height", &OverflowMargin::height).required();
    r.positional(false);
  });
  return r;
}

const json::Record<LogicalPosition>& describe(json::Tag<LogicalPosition>) {
  static const auto& r = json::describe_record<LogicalPosition>("LogicalPosition", [](auto& r) {
    r.field("x", &LogicalPosition::x).required();
    r.field("y", &LogicalPosition::y).required();
  });
  return r;
}

const json::Record<WindowEffects>& describe(json::Tag<WindowEffects>) {
  static const auto& r = json::describe_record<WindowEffects>("WindowEffectsConfig", [](auto& r) {
    r.field("effects", &WindowEffects::effects).required();
    r.field("state", &WindowEffects::state);
    r.field("radius", &WindowEffects::radius);
    r.field("color", &WindowEffects::color);
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
  });
  return r;
}

const json::Enum<BackgroundThrottling>& describe(json::Tag<BackgroundThrottling>) {
  static constexpr std::string_view kWords[] = {"disabled", "suspend", "throttle"};
  static const auto& e =
      json::describe_enum<BackgroundThrottling>(json::numbered_variants<BackgroundThrottling>(kWords));
  return e;
}

const json::Enum<ScrollBarStyle>& describe(json::Tag<ScrollBarStyle>) {
  static constexpr std::string_view kWords[] = {"default", "fluentOverlay"};
  static const auto& e = json::describe_enum<ScrollBarStyle>(json::numbered_variants<ScrollBarStyle>(kWords));
  return e;
}

const json::Record<WindowDefinition>& describe(json::Tag<WindowDefinition>) {
  using W = WindowDefinition;
  static const auto& r = json::describe_record<W>("WindowConfig", [](auto& r) {
    r.field("label", &W::label);
    r.field("create", &W::create);
    r.field("url", &W::url);
    r.field("userAgent", &W::user_agent).also_key("user-agent");
    r.field("dragDropEnabled", &W::drag_drop_enabled).also_key("drag-drop-enabled");
    r.field("center", &W::center);
    r.field("x", &W::x);
    r.field("y", &W::y);
    r.field("width", &W::width);
    r.field("height", &W::height);
    r.field("minWidth", &W::min_width).also_key("min-width");
    r.field("minHeight", &W::min_height).also_key("min-height");
    r.field("maxWidth", &W::max_width).also_key("max-width");
    r.field("maxHeight", &W::max_height).also_key("max-height");
    r.field("preventOverflow", &W::prevent_overflow).also_key("prevent-overflow");
    r.field("resizable", &W::resizable);
    r.field("maximizable", &W::maximizable);
    r.field("minimizable", &W::minimizable);
    r.field("closable", &W::closable);
    r.field("title", &W::title);
    r.field("fullscreen", &W::fullscreen);
    r.field("focus", &W::focus);
    r.field("focusable", &W::focusable);
    r.field("transparent", &W::transparent);
    r.field("maximized", &W::maximized);
    r.field("visible", &W::visible);
    r.field("decorations", &W::decorations);
    r.field("alwaysOnBottom", &W::always_on_bottom).also_key("always-on-bottom");
    r.field("alwaysOnTop", &W::always_on_top).also_key("always-on-top");
    r.field("visibleOnAllWorkspaces", &W::visible_on_all_workspaces).also_key("visible-on-all-workspaces");
    r.field("contentProtected", &W::content_protected).also_key("content-protected");
    r.field("skipTaskbar", &W::skip_taskbar).also_key("skip-taskbar");
    r.field("windowClassname", &W::window_classname);
    r.field("noRedirectionBitmap", &W::no_redirection_bitmap).also_key("no-redirection-bitmap");
    r.field("theme", &W::theme);
    r.field("titleBarStyle", &W::title_bar_style).also_key("title-bar-style");
    r.field("trafficLightPosition", &W::traffic_light_position).also_key("traffic-light-position");
    r.field("hiddenTitle", &W::hidden_title).also_key("hidden-title");
    r.field("acceptFirstMouse", &W::accept_first_mouse).also_key("accept-first-mouse");
    r.field("tabbingIdentifier", &W::tabbing_identifier).also_key("tabbing-identifier");
    r.field("additionalBrowserArgs", &W::additional_browser_args).also_key("additional-browser-args");
    r.field("shadow", &W::shadow);
    r.field("windowEffects", &W::window_effects).also_key("window-effects");
    r.field("incognito", &W::incognito);
    r.field("parent", &W::parent);
    r.field("proxyUrl", &W::proxy_url).also_key("proxy-url");
    r.field("zoomHotkeysEnabled", &W::zoom_hotkeys_enabled).also_key("zoom-hotkeys-enabled");
    r.field("browserExtensionsEnabled", &W::browser_extensions_enabled).also_key("browser-extensions-enabled");
    r.field("useHttpsScheme", &W::use_https_scheme).also_key("use-https-scheme");
    r.field("devtools", &W::devtools);
    r.field("backgroundColor", &W::background_color).also_key("background-color");
    r.field("backgroundThrottling", &W::background_throttling).also_key("background-throttling");
    r.field("javascriptDisabled", &W::javascript_disabled).also_key("javascript-disabled");
    r.field("allowLinkPreview", &W::allow_link_preview).also_key("allow-link-preview");
    r.field("disableInputAccessoryView", &W::disable_input_accessory_view)
        .also_key("disable-input-accessory-view")
        .also_key("disable_input_accessory_view");
    r.field("dataDirectory", &W::data_directory).also_key("data-directory");
    r.field("dataStoreIdentifier", &W::data_store_identifier).also_key("data-store-identifier");
    r.field("scrollBarStyle", &W::scroll_bar_style).also_key("scroll-bar-style");
    r.field("limitNavigationsToAppBoundDomains", &W::limit_navigations_to_app_bound_domains)
        .also_key("limit-navigations-to-app-bound-domains");
    r.field("activityName", &W::activity_name).also_key("activity-name");
    r.field("createdByActivityName", &W::created_by_activity_name).also_key("created-by-activity-name");
    r.field("requestedBySceneIdentifier", &W::requested_by_scene_identifier).also_key("requested-by-scene-identifier");
    r.field("generalAutofillEnabled", &W::general_autofill_enabled).also_key("general-autofill-enabled");
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
  });
  return r;
}

Result<WindowDefinition> decode_window_definition(const json::Value& value) {
  return json::decode<WindowDefinition>(value);
}

json::Value encode_window_definition(const WindowDefinition& definition) { return json::encode(definition); }

WindowDefinition main_window_definition() {
  WindowDefinition d;
  d.label = "main";
  d.url = WindowPage::app("index.html");
  d.title = "Tovaline";
  d.additional_browser_args = std::string(kMainWindowBrowserArgs);
  d.drag_drop_enabled = false;
  d.width = 1100.0;
  d.height = 750.0;
  d.min_width = 900.0;
  d.min_height = 550.0;
  d.transparent = true;
  d.visible = false;
  d.decorations = false;
  d.background_throttling = BackgroundThrottling::Disabled;
  d.general_autofill_enabled = false;
  return d;
}

}  // namespace tova
