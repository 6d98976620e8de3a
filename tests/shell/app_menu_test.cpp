// The application menu: its model in both languages, and its own items as accelerators on "main".
#include "shell/app_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config/app_context.h"
#include "platform/memory_tray_host.h"
#include "platform/memory_window_host.h"

namespace tova {
namespace {

// One entry as "kind:id:label[:accelerator]" so that a whole menu compares in one line per entry.
std::string describe(const AppMenuEntry& e) {
  // An item without an accelerator still gets its last colon, as in "item:x:Label:", while a
  // system entry's text leaves any accelerator out, so these comparisons would not notice one
  // there.
  switch (e.kind) {
    case AppMenuEntryKind::Separator:
      return "---";
    case AppMenuEntryKind::System:
      return "system:" + e.id + ":" + e.label;
    case AppMenuEntryKind::Item:
      return "item:" + e.id + ":" + e.label + ":" + e.accelerator.value_or("");
  }
  return "?";
}

// Holds what the two languages' menus are compared by. The enabled flags are missing because
// shape() checks them while it copies.
struct SubmenuShape {
  std::optional<std::string> id;
  std::string title;
  std::vector<std::string> entries;
};

// Flattens the menu into comparable text. A disabled submenu or entry fails the running test here,
// but the copy goes on, so the comparison that follows still reports its own differences.
std::vector<SubmenuShape> shape(const AppMenu& menu) {
  std::vector<SubmenuShape> out;
  for (const auto& s : menu.submenus) {
    SubmenuShape shape{s.id, s.title, {}};
    EXPECT_TRUE(s.enabled) << s.title;
    for (const auto& e : s.entries) {
      EXPECT_TRUE(e.enabled) << e.id;
      shape.entries.push_back(describe(e));
    }
    out.push_back(std::move(shape));
  }
  return out;
}

void expect_shape(const AppMenu& menu, const std::vector<SubmenuShape>& expected) {
  auto got = shape(menu);
  // The size check must be fatal because the loop indexes both lists by the same i. It ends only
  // this helper: a caller such as the language loop carries on with its next round.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, expected[i].id);
    EXPECT_EQ(got[i].title, expected[i].title);
    EXPECT_EQ(got[i].entries, expected[i].entries);
  }
}

const AboutPanel kAbout{"Tovaline", "6.33.0", std::nullopt, {}};

TEST(AppMenuModel, EnglishMenuHasTheSixSubmenusInOrder) {
  // Only the Window and Help submenus carry an id; the other four must have none. Help is expected
  // to exist with no entries, and close_window appears twice, under File and under Window.
  expect_shape(app_menu_model(kAbout, "en_US"),
               {
                   {std::nullopt,
                    "Tovaline",
                    {"system:about:About Tovaline", "---", "system:services:Services", "---",
                     "system:hide:Hide Tovaline", "system:hide_others:Hide Others", "---",
                     "item:macos-app-quit:Quit Tovaline:CmdOrCtrl+Q"}},
                   {std::nullopt, "File", {"system:close_window:Close Window"}},
                   {std::nullopt,
                    "Edit",
                    {"system:undo:Undo", "system:redo:Redo", "---", "system:cut:Cut", "system:copy:Copy",
                     "system:paste:Paste", "system:select_all:Select All"}},
                   {std::nullopt, "View", {"system:fullscreen:Enter Full Screen"}},
                   {std::string(kWindowSubmenuId),
                    "Window",
                    {"item:macos-window-minimize:Minimize:CmdOrCtrl+M", "system:zoom:Zoom", "---",
                     "system:close_window:Close Window"}},
                   {std::string(kHelpSubmenuId), "Help", {}},
               });
}

TEST(AppMenuModel, ChineseMenuHasTheSameStructureWithItsOwnLabels) {
  const std::vector<SubmenuShape> chinese = {
      {std::nullopt,
       "Tovaline",  // the package name is not translated
       {"system:about:关于 Tovaline", "---", "system:services:服务", "---", "system:hide:隐藏 Tovaline",
        "system:hide_others:隐藏其他", "---", "item:macos-app-quit:退出 Tovaline:CmdOrCtrl+Q"}},
      {std::nullopt, "文件", {"system:close_window:关闭窗口"}},
      {std::nullopt,
       "编辑",
       {"system:undo:撤销", "system:redo:重做", "---", "system:cut:剪切", "system:copy:复制", "system:paste:粘贴",
        "system:select_all:全选"}},
      {std::nullopt, "显示", {"system:fullscreen:进入全屏幕"}},
      {std::string(kWindowSubmenuId),
       "窗口",
       {"item:macos-window-minimize:最小化:CmdOrCtrl+M", "system:zoom:缩放", "---", "system:close_window:关闭窗口"}},
      {std::string(kHelpSubmenuId), "帮助", {}},
  };
  // Unknown languages fall back to the default language's texts.
  for (std::string_view language : {"zh_CN", "zh", "de_DE", ""}) {
    SCOPED_TRACE(std::string(language));
    // All four inputs must give the Chinese texts, so "de_DE" and the empty string show that the
    // default language is Chinese and not English.
    expect_shape(app_menu_model(kAbout, language), chinese);
  }
}

TEST(AppMenuModel, CarriesTheAboutDataAndItsOwnAccelerators) {
  AboutPanel about{"Tovaline", "6.33.0", std::string("© Pelkaro"), {"Pelkaro"}};
  AppMenu menu = app_menu_model(about, "en_US");
  EXPECT_EQ(menu.about.name, "Tovaline");
  EXPECT_EQ(menu.about.version, "6.33.0");
  EXPECT_EQ(menu.about.copyright, "© Pelkaro");
  EXPECT_EQ(menu.about.authors, std::vector<std::string>{"Pelkaro"});
  // The list follows menu order: quit sits in the first submenu and minimize in the fifth, so they
  // land at indexes 0 and 1. System entries add nothing to it.
  auto accelerators = app_menu_accelerators(menu);
  ASSERT_EQ(accelerators.size(), 2u);
  EXPECT_EQ(accelerators[0].id, "macos-app-quit");
  EXPECT_EQ(accelerators[0].accelerator, "CmdOrCtrl+Q");
  EXPECT_EQ(accelerators[1].id, "macos-window-minimize");
  EXPECT_EQ(accelerators[1].accelerator, "CmdOrCtrl+M");
}

TEST(AppMenuModel, TheAboutDataComesFromTheApplicationContext) {
  AppContext context = build_app_context(WebAssetTable{});
  AboutPanel plain = app_menu_about(context);
  EXPECT_EQ(plain.name, "Tovaline");
  EXPECT_EQ(plain.version, "6.33.0");
  EXPECT_FALSE(plain.copyright);
  EXPECT_TRUE(plain.authors.empty());

  // The configuration is changed after the first read, so the second call has to read the context
  // again. The single publisher string comes back as a list of one author.
  context.config.bundle.copyright = "Copyright Pelkaro";
  context.config.bundle.publisher = "Pelkaro";
  AboutPanel full = app_menu_about(context);
  EXPECT_EQ(full.copyright, "Copyright Pelkaro");
  EXPECT_EQ(full.authors, std::vector<std::string>{"Pelkaro"});
}

// GoogleTest builds a new fixture for each test, so windows, installed accelerators and the quit
// count start afresh every time.
class AppMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(windows.open_window({.label = "main"}));
    // A second window lets the tests show that accelerators and minimizing touch "main" alone.
    ASSERT_TRUE(windows.open_window({.label = "frozen-capture-1-0"}));
    // The services keep pointers to fixture members. Both hosts are declared before the services
    // and are therefore destroyed after them; keep that order.
    services.tray = &tray;
    services.windows = &windows;
    services.about = kAbout;
    // Quitting is only counted, so a test can tell one request from two and the test process keeps
    // running.
    services.request_quit = [this] { ++quits; };
  }

  // Sets control alone and leaves the other modifiers unset. The key is given in lower case
  // because "CmdOrCtrl+Q" is expected to parse to "q".
  static AcceleratorKeys ctrl(std::string key) { return {.control = true, .key = std::move(key)}; }

  MemoryTrayHost tray;
  MemoryWindowHost windows;
  ShellMenuServices services;
  int quits = 0;
};

TEST_F(AppMenuTest, RebuildInstallsQuitAndMinimizeOnTheMainWindow) {
  auto menu = rebuild_app_menu(services, "en_US");
  ASSERT_TRUE(menu) << menu.error();
  auto installed = tray.accelerators("main");
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0].id, "macos-app-quit");
  EXPECT_EQ(installed[0].keys, ctrl("q"));
  EXPECT_EQ(installed[1].id, "macos-window-minimize");
  EXPECT_EQ(installed[1].keys, ctrl("m"));
  EXPECT_TRUE(tray.accelerators("frozen-capture-1-0").empty());

  // Ctrl+Q asks the quit guard and never ends anything itself.
  ASSERT_TRUE(tray.press("main", ctrl("q")));
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(windows.window("main")->minimized);

  // Ctrl+M minimises "main", whichever window has the focus.
  windows.gain_focus("frozen-capture-1-0");
  // The focus is on the other window at this point, yet the press is delivered to "main", where
  // the accelerators are installed.
  ASSERT_TRUE(tray.press("main", ctrl("m")));
  EXPECT_TRUE(windows.window("main")->minimized);
  EXPECT_FALSE(windows.window("frozen-capture-1-0")->minimized);
  EXPECT_EQ(quits, 1);

  // Other keys are not the menu's.
  EXPECT_FALSE(tray.press("main", ctrl("w")));
  // Modifiers must match exactly: Ctrl+Shift+Q is not taken as Ctrl+Q, even though the key is the
  // same.
  EXPECT_FALSE(tray.press("main", {.control = true, .shift = true, .key = "q"}));
}

TEST_F(AppMenuTest, ARebuildReplacesTheEarlierAccelerators) {
  ASSERT_TRUE(rebuild_app_menu(services, "en_US"));
  auto menu = rebuild_app_menu(services, "zh_CN");
  ASSERT_TRUE(menu);
  // Index 1 is the File submenu; its Chinese title shows that the returned menu belongs to the
  // second call.
  EXPECT_EQ(menu->submenus[1].title, "文件");
  // Two rebuilds with two accelerators each leave 2 installed, not 4.
  EXPECT_EQ(tray.accelerators("main").size(), 2u);
  ASSERT_TRUE(tray.press("main", ctrl("q")));
  EXPECT_EQ(quits, 1);  // one handler, not two
}

TEST_F(AppMenuTest, WithoutAMainWindowNothingIsInstalledAndMinimizeDoesNothing) {
  // Closing "main" must come before the rebuild. A missing window is no error: the full model is
  // still returned and just the installation is left out.
  ASSERT_TRUE(windows.close("main"));
  auto menu = rebuild_app_menu(services, "en_US");
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->submenus.size(), 6u);
  EXPECT_TRUE(tray.accelerators("main").empty());
  handle_app_menu_event(services, kAppMenuMinimizeId);  // no window: no effect, no failure
  // Minimizing must not fall through to another open window when "main" is gone.
  EXPECT_FALSE(windows.window("frozen-capture-1-0")->minimized);
}

TEST_F(AppMenuTest, UnknownIdsDoNothing) {
  // Ids are matched whole and by case: a trailing space or capitals make the quit id unknown.
  // "close_window" and "about" are ids of system entries in the model, and this handler ignores
  // them too.
  for (std::string_view id : {"", "quit", "show", "macos-app-quit ", "MACOS-APP-QUIT", "close_window", "about"}) {
    SCOPED_TRACE(std::string(id));
    handle_app_menu_event(services, id);
  }
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(windows.window("main")->minimized);
}

// --- accelerator texts ---------------------------------------------------------------------------

TEST(Accelerators, ParseIntoKeysAndGtkNames) {
  // Modifier names are read in either case and written in the fixed order Control, Shift, Alt, so
  // "control+alt+shift+1" becomes "<Control><Shift><Alt>1". Letters are lowered, function keys
  // keep their capital F, and a function key may stand without a modifier.
  const std::pair<std::string_view, std::string_view> valid[] = {
      {"CmdOrCtrl+Q", "<Control>q"},          {"CommandOrControl+m", "<Control>m"},
      {"Ctrl+Shift+K", "<Control><Shift>k"},  {"Alt+F4", "<Alt>F4"},
      {"control+alt+shift+1", "<Control><Shift><Alt>1"}, {"F12", "F12"},
  };
  for (const auto& [text, gtk] : valid) {
    auto keys = parse_accelerator(text);
    ASSERT_TRUE(keys) << text;
    EXPECT_EQ(gtk_accelerator_name(*keys), gtk) << text;
  }
  // Rejected are a missing key, a repeated or unknown modifier, a key of two letters, a modifier
  // after the key and a non-ASCII key. Function keys end at F12 and take no zero or leading zero,
  // which rules out F13, F0 and F01.
  for (std::string_view text : {"", "+", "CmdOrCtrl+", "CmdOrCtrl", "Ctrl+Ctrl+Q", "Hyper+Q", "Ctrl+QQ", "Ctrl+F13",
                                "Ctrl+F0", "Ctrl+F01", "Q+Ctrl", "Ctrl++", "Ctrl+é"}) {
    auto keys = parse_accelerator(text);
    ASSERT_FALSE(keys) << text;
    // The error repeats the input unchanged, so for an empty text it ends right after the colon
    // and space.
    EXPECT_EQ(keys.error(), "invalid accelerator: " + std::string(text));
  }
}

TEST(Accelerators, ABadSetLeavesTheEarlierOneInPlace) {
  MemoryTrayHost tray;
  int heard = 0;
  ASSERT_TRUE(tray.install_accelerators("main", {{"a", "Ctrl+A"}}, [&](const std::string&) { ++heard; }));
  // The first entry is valid and the second lacks its key. One bad entry must refuse the whole
  // set, so "Ctrl+B" is not installed either.
  EXPECT_FALSE(tray.install_accelerators("main", {{"b", "Ctrl+B"}, {"c", "Ctrl+"}}, nullptr));
  ASSERT_EQ(tray.accelerators("main").size(), 1u);
  EXPECT_TRUE(tray.press("main", {.control = true, .key = "a"}));
  // The earlier handler has to survive along with its keys: the count reaches 1 only if the
  // refused call's null handler did not replace it.
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace tova
