#include "app_config/window_definition.h"

#include <gtest/gtest.h>

#include "core/json_record.h"

namespace tova {
namespace {

Result<WindowDefinition> decode(std::string_view text) { return json::decode_text<WindowDefinition>(text); }

std::string failure(std::string_view text) {
  auto r = decode(text);
  return r.ok() ? "<decoded>" : r.error();
}

TEST(WindowDefinition, HasSixtyThreeFields) {
  EXPECT_EQ(describe(json::Tag<WindowDefinition>{}).fields().size(), kWindowDefinitionFieldCount);
  EXPECT_EQ(json::encode(WindowDefinition{}).as_object().size(), 63u);
}

TEST(WindowDefinition, AnEmptyObjectGivesTheDefaults) {
  auto d = decode("{}");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, WindowDefinition{});
  EXPECT_EQ(d->label, "main");
  EXPECT_TRUE(d->create);
  EXPECT_EQ(d->url, WindowPage::app("index.html"));
  EXPECT_EQ(d->width, 800.0);
  EXPECT_EQ(d->height, 600.0);
  EXPECT_TRUE(d->visible);
  EXPECT_TRUE(d->decorations);
  EXPECT_FALSE(d->transparent);
  EXPECT_TRUE(d->drag_drop_enabled);
  EXPECT_TRUE(d->general_autofill_enabled);
  EXPECT_TRUE(d->resizable && d->maximizable && d->minimizable && d->closable && d->focus && d->focusable &&
              d->shadow && d->allow_link_preview);
  EXPECT_FALSE(d->center || d->fullscreen || d->maximized || d->always_on_bottom || d->always_on_top ||
               d->visible_on_all_workspaces || d->content_protected || d->skip_taskbar || d->no_redirection_bitmap ||
               d->hidden_title || d->accept_first_mouse || d->incognito || d->zoom_hotkeys_enabled ||
               d->browser_extensions_enabled || d->use_https_scheme || d->javascript_disabled ||
               d->disable_input_accessory_view || d->limit_navigations_to_app_bound_domains);
  EXPECT_EQ(d->title, kDefaultWindowTitle);
  EXPECT_EQ(d->theme, WindowTheme::FollowSystem);
  EXPECT_EQ(d->title_bar_style, TitleBarStyle::Visible);
  EXPECT_EQ(d->scroll_bar_style, ScrollBarStyle::Default);
  EXPECT_FALSE(d->background_throttling);
  EXPECT_FALSE(d->x || d->y || d->min_width || d->min_height || d->max_width || d->max_height);
  EXPECT_FALSE(d->user_agent || d->additional_browser_args || d->proxy_url || d->devtools || d->background_color ||
               d->data_store_identifier || d->prevent_overflow || d->window_effects);
}

TEST(WindowDefinition, KebabCaseKeysAreReadToo) {
  auto d = decode(R"({"user-agent":"UA","drag-drop-enabled":false,"min-width":900,"min-height":550,
                      "max-width":2000,"max-height":1500,"always-on-top":true,"skip-taskbar":true,
                      "title-bar-style":"overlay","additional-browser-args":"--x","background-throttling":"suspend",
                      "scroll-bar-style":"fluentOverlay","general-autofill-enabled":false,
                      "disable-input-accessory-view":true,"data-directory":"/tmp/d",
                      "limit-navigations-to-app-bound-domains":true,"requested-by-scene-identifier":"s"})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->user_agent, "UA");
  EXPECT_FALSE(d->drag_drop_enabled);
  EXPECT_EQ(d->min_width, 900.0);
  EXPECT_EQ(d->min_height, 550.0);
  EXPECT_EQ(d->max_width, 2000.0);
  EXPECT_EQ(d->max_height, 1500.0);
  EXPECT_TRUE(d->always_on_top);
  EXPECT_TRUE(d->skip_taskbar);
  EXPECT_EQ(d->title_bar_style, TitleBarStyle::Overlay);
  EXPECT_EQ(d->additional_browser_args, "--x");
  EXPECT_EQ(d->background_throttling, BackgroundThrottling::Suspend);
  EXPECT_EQ(d->scroll_bar_style, ScrollBarStyle::FluentOverlay);
  EXPECT_FALSE(d->general_autofill_enabled);
  EXPECT_TRUE(d->disable_input_accessory_view);
  EXPECT_EQ(d->data_directory, "/tmp/d");
  EXPECT_TRUE(d->limit_navigations_to_app_bound_domains);
  EXPECT_EQ(d->requested_by_scene_identifier, "s");
  // The snake-case form of this one field as well.
  EXPECT_TRUE(decode(R"({"disable_input_accessory_view":true})")->disable_input_accessory_view);
  // Keys without another form are read only as they are.
  EXPECT_EQ(failure(R"({"window-classname":"x"})").substr(0, 31), "unknown field `window-classname");
}

TEST(WindowDefinition, OneFieldUnderTwoKeysIsARepeatedKey) {
  EXPECT_EQ(failure(R"({"minWidth":1,"min-width":2})"), "duplicate field `minWidth`");
  EXPECT_EQ(failure(R"({"disable_input_accessory_view":true,"disableInputAccessoryView":false})"),
            "duplicate field `disableInputAccessoryView`");
  EXPECT_EQ(failure(R"({"width":1,"width":2})"), "duplicate field `width`");
}

TEST(WindowDefinition, NullMeansAbsentForOptionalFields) {
  auto d = decode(R"({"x":null,"userAgent":null,"theme":null,"backgroundThrottling":null,"proxyUrl":null,
                      "backgroundColor":null,"dataStoreIdentifier":null,"preventOverflow":null,"devtools":null,
                      "windowEffects":null,"trafficLightPosition":null,"minWidth":null})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, WindowDefinition{});
  // A field that is not optional does not take null.
  EXPECT_EQ(failure(R"({"width":null})"), "invalid type: null, expected f64");
  EXPECT_EQ(failure(R"({"visible":null})"), "invalid type: null, expected a boolean");
}

TEST(WindowDefinition, ThemeAndTitleBarStyleReadAnyText) {
  struct Case {
    const char* text;
    WindowTheme theme;
  } themes[] = {{R"({"theme":"dark"})", WindowTheme::Dark},   {R"({"theme":"DaRk"})", WindowTheme::Dark},
                {R"({"theme":"light"})", WindowTheme::Light}, {R"({"theme":"purple"})", WindowTheme::Light},
                {R"({"theme":""})", WindowTheme::Light},      {R"({"theme":null})", WindowTheme::FollowSystem}};
  for (const auto& c : themes) EXPECT_EQ(decode(c.text).value().theme, c.theme) << c.text;
  EXPECT_EQ(static_cast<int>(WindowTheme::Light), 0);
  EXPECT_EQ(static_cast<int>(WindowTheme::Dark), 1);
  EXPECT_EQ(static_cast<int>(WindowTheme::FollowSystem), 2);
  EXPECT_EQ(failure(R"({"theme":1})"), "invalid type: integer `1`, expected a string");

  struct Style {
    const char* text;
    TitleBarStyle style;
  } styles[] = {{R"({"titleBarStyle":"Transparent"})", TitleBarStyle::Transparent},
                {R"({"titleBarStyle":"OVERLAY"})", TitleBarStyle::Overlay},
                {R"({"titleBarStyle":"visible"})", TitleBarStyle::Visible},
                {R"({"titleBarStyle":"anything"})", TitleBarStyle::Visible}};
  for (const auto& c : styles) EXPECT_EQ(decode(c.text).value().title_bar_style, c.style) << c.text;
  EXPECT_EQ(static_cast<int>(TitleBarStyle::Visible), 0);
  EXPECT_EQ(static_cast<int>(TitleBarStyle::Transparent), 1);
  EXPECT_EQ(static_cast<int>(TitleBarStyle::Overlay), 2);
}

TEST(WindowDefinition, ThrottlingAndScrollBarStyleAreExact) {
  EXPECT_EQ(decode(R"({"backgroundThrottling":"disabled"})")->background_throttling, BackgroundThrottling::Disabled);
  EXPECT_EQ(decode(R"({"backgroundThrottling":"suspend"})")->background_throttling, BackgroundThrottling::Suspend);
  EXPECT_EQ(decode(R"({"backgroundThrottling":"throttle"})")->background_throttling, BackgroundThrottling::Throttle);
  EXPECT_EQ(static_cast<int>(BackgroundThrottling::Disabled), 0);
  EXPECT_EQ(static_cast<int>(BackgroundThrottling::Suspend), 1);
  EXPECT_EQ(static_cast<int>(BackgroundThrottling::Throttle), 2);
  EXPECT_EQ(failure(R"({"backgroundThrottling":"Disabled"})"),
            "unknown variant `Disabled`, expected one of `disabled`, `suspend`, `throttle`");
  EXPECT_EQ(failure(R"({"background-throttling":"off"})"),
            "unknown variant `off`, expected one of `disabled`, `suspend`, `throttle`");
  EXPECT_EQ(decode(R"({"scrollBarStyle":"default"})")->scroll_bar_style, ScrollBarStyle::Default);
  EXPECT_EQ(decode(R"({"scrollBarStyle":"fluentOverlay"})")->scroll_bar_style, ScrollBarStyle::FluentOverlay);
  EXPECT_EQ(failure(R"({"scrollBarStyle":"fluent-overlay"})"),
            "unknown variant `fluent-overlay`, expected `default` or `fluentOverlay`");
  EXPECT_EQ(failure(R"({"scrollBarStyle":"Default"})"),
            "unknown variant `Default`, expected `default` or `fluentOverlay`");
}

TEST(WindowDefinition, PagesAndUrls) {
  const auto page = [](const char* text) { return WindowPage::from_text(text); };
  EXPECT_EQ(page("index.html").kind, WindowPage::Kind::App);
  EXPECT_EQ(page("index.html").path, "index.html");
  EXPECT_EQ(page("/settings/index.html").kind, WindowPage::Kind::App);
  EXPECT_EQ(page("https://example.com").kind, WindowPage::Kind::External);
  EXPECT_EQ(page("https://example.com").text(), "https://example.com/");
  EXPECT_EQ(page("http://127.0.0.1:19421/").kind, WindowPage::Kind::External);
  EXPECT_EQ(page("tauri://localhost").kind, WindowPage::Kind::CustomProtocol);
  EXPECT_EQ(page("mailto:x@y.z").kind, WindowPage::Kind::CustomProtocol);
  EXPECT_EQ(decode(R"({"url":"https://example.com/a"})")->url.url->host, "example.com");
  EXPECT_EQ(failure(R"({"url":3})"), "data did not match any variant of untagged enum WebviewUrl");

  EXPECT_EQ(decode(R"({"proxyUrl":"http://proxy:3128"})")->proxy_url->port, 3128);
  EXPECT_EQ(failure(R"({"proxy-url":"not a url"})"),
            "invalid value: string \"not a url\", expected relative URL without a base");
}

TEST(WindowDefinition, StructuredFields) {
  auto d = decode(R"({"backgroundColor":"#ff000080","preventOverflow":{"width":10,"height":20},
                      "trafficLightPosition":{"x":1.5,"y":2},"windowEffects":{"effects":["blur"],"radius":4},
                      "dataStoreIdentifier":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->background_color, (Color{255, 0, 0, 128}));
  EXPECT_EQ(d->prevent_overflow, PreventOverflow(OverflowMargin{10, 20}));
  EXPECT_EQ(d->traffic_light_position, (LogicalPosition{1.5, 2}));
  EXPECT_EQ(d->window_effects->effects, std::vector<std::string>{"blur"});
  EXPECT_EQ(d->window_effects->radius, 4.0);
  EXPECT_EQ(d->data_store_identifier->bytes[15], 255);
  EXPECT_EQ(decode(R"({"backgroundColor":[1,2,3]})")->background_color, (Color{1, 2, 3, 255}));
  EXPECT_EQ(decode(R"({"backgroundColor":"abc"})")->background_color, (Color{0xaa, 0xbb, 0xcc, 255}));
  EXPECT_EQ(decode(R"({"backgroundColor":{"red":1,"green":2,"blue":3,"alpha":4}})")->background_color,
            (Color{1, 2, 3, 4}));
  EXPECT_EQ(decode(R"({"preventOverflow":true})")->prevent_overflow, PreventOverflow(true));
  EXPECT_EQ(failure(R"({"dataStoreIdentifier":[1,2]})"), "invalid length 2, expected an array of length 16");
  EXPECT_EQ(failure(R"({"backgroundColor":[1,2,300]})"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(failure(R"({"preventOverflow":"yes"})"),
            "data did not match any variant of untagged enum PreventOverflowConfig");
}

TEST(WindowDefinition, UnknownKeysAreRefused) {
  const std::string e = failure(R"({"label":"x","widht":3})");
  EXPECT_TRUE(e.starts_with("unknown field `widht`, expected one of `label`, `create`, `url`, `userAgent`,")) << e;
  EXPECT_TRUE(e.ends_with("`generalAutofillEnabled`")) << e;
}

TEST(WindowDefinition, TheMainWindow) {
  const WindowDefinition d = main_window_definition();
  EXPECT_EQ(d.label, "main");
  EXPECT_EQ(d.url, WindowPage::app("index.html"));
  EXPECT_EQ(d.title, "Tovaline");
  EXPECT_EQ(d.width, 1100.0);
  EXPECT_EQ(d.height, 750.0);
  EXPECT_EQ(d.min_width, 900.0);
  EXPECT_EQ(d.min_height, 550.0);
  EXPECT_FALSE(d.max_width || d.max_height || d.x || d.y);
  EXPECT_FALSE(d.center);
  EXPECT_FALSE(d.visible);
  EXPECT_FALSE(d.decorations);
  EXPECT_TRUE(d.transparent);
  EXPECT_TRUE(d.shadow);
  EXPECT_TRUE(d.create);
  EXPECT_FALSE(d.drag_drop_enabled);
  EXPECT_EQ(d.background_throttling, BackgroundThrottling::Disabled);
  EXPECT_FALSE(d.general_autofill_enabled);
  EXPECT_EQ(d.additional_browser_args,
            "--disable-features=msWebOOUI,msPdfOOUI --autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(d.theme, WindowTheme::FollowSystem);
  EXPECT_EQ(d.title_bar_style, TitleBarStyle::Visible);
  // Only the twelve fields the main window sets differ from the defaults: set back, they give the
  // default definition.
  WindowDefinition reset = d;
  const WindowDefinition defaults;
  reset.drag_drop_enabled = defaults.drag_drop_enabled;
  reset.width = defaults.width;
  reset.height = defaults.height;
  reset.min_width = defaults.min_width;
  reset.min_height = defaults.min_height;
  reset.title = defaults.title;
  reset.transparent = defaults.transparent;
  reset.visible = defaults.visible;
  reset.decorations = defaults.decorations;
  reset.additional_browser_args = defaults.additional_browser_args;
  reset.background_throttling = defaults.background_throttling;
  reset.general_autofill_enabled = defaults.general_autofill_enabled;
  EXPECT_EQ(reset, defaults);
}

TEST(WindowDefinition, EncodesUnderTheFirstKeysAndReadsBack) {
  const WindowDefinition d = main_window_definition();
  const json::Value v = encode_window_definition(d);
  const auto& o = v.as_object();
  EXPECT_EQ(o.size(), 63u);
  EXPECT_EQ(o.members().front().first, "label");
  EXPECT_EQ(o.members().back().first, "generalAutofillEnabled");
  EXPECT_TRUE(o.contains("userAgent"));
  EXPECT_FALSE(o.contains("user-agent"));
  EXPECT_EQ(*o.find("url"), json::Value("index.html"));
  EXPECT_EQ(*o.find("width"), json::Value(1100.0));
  EXPECT_TRUE(o.find("maxWidth")->is_null());
  EXPECT_TRUE(o.find("theme")->is_null());
  EXPECT_EQ(*o.find("titleBarStyle"), json::Value("Visible"));
  EXPECT_EQ(*o.find("backgroundThrottling"), json::Value("disabled"));
  EXPECT_EQ(*o.find("scrollBarStyle"), json::Value("default"));
  EXPECT_EQ(decode_window_definition(v).value(), d);
  EXPECT_EQ(decode(json::encode_text(d)).value(), d);

  WindowDefinition full = d;
  full.theme = WindowTheme::Dark;
  full.title_bar_style = TitleBarStyle::Overlay;
  full.background_color = Color{1, 2, 3, 4};
  full.proxy_url = parse_url("http://proxy:3128").value();
  full.prevent_overflow = OverflowMargin{3, 4};
  full.data_store_identifier = DataStoreIdentifier{};
  full.url = WindowPage::from_text("https://example.com/x");
  EXPECT_EQ(decode(json::encode_text(full)).value(), full);
}

}  // namespace
}  // namespace tova
