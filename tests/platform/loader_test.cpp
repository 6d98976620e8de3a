// Finding and loading the GUI module, and the in-memory twin's own rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/gui_loader.h"
#include "platform/memory_window_host.h"
#include "platform_fixture.h"

using namespace tova;

namespace {

TEST(GuiLoader, ModuleIsLookedForNextToTheExecutable) {
  const std::string path = default_gui_module_path();
  EXPECT_EQ(std::filesystem::path(path).filename(), "libtovaline_gui.so");
  // /proc/self/exe links to the running binary, so the expected folder does not depend on the
  // directory the tests are started from.
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

TEST(GuiLoader, MissingOrForeignModulesGiveClearErrors) {
  auto missing = load_gui_host({.module_path = "/nonexistent/libtovaline_gui.so"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the GUI module is missing: /nonexistent/libtovaline_gui.so does not exist");

  // The test binary exists, so it gets past the missing file check and fails in the loading
  // itself. Only the start of the message is compared, as the rest is the reason given for the
  // failed load.
  auto not_a_library = load_gui_host({.module_path = "/proc/self/exe"});
  ASSERT_FALSE(not_a_library.ok());
  EXPECT_EQ(not_a_library.error().rfind("cannot load the GUI module /proc/self/exe: ", 0), 0u) << not_a_library.error();

  // A real library that loads but lacks the entry point, which is the third way to fail. Where
  // this path does not exist, the case is passed over.
  const char* libz = "/lib/x86_64-linux-gnu/libz.so.1";
  if (std::filesystem::exists(libz)) {
    auto foreign = load_gui_host({.module_path = libz});
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), std::string("the GUI module ") + libz + " has no entry point tovaline_gui_create");
  }
}

// In a child process: GTK starts once per process, and a failed start must not be the one.
TEST(GuiLoaderDeathTest, NoDisplayIsAClearError) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, so the
  // child does not inherit a GTK already started by another test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto load_with = [](const char* display) {
    if (display)
      setenv("DISPLAY", display, 1);
    else
      unsetenv("DISPLAY");
    auto host = load_gui_host({.module_path = TOVALINE_GUI_MODULE});
    // EXPECT_EXIT matches its pattern against the child's stderr, so the error has to be printed
    // there. A load that succeeds exits with 0 and fails the expected code 3. The changed DISPLAY
    // ends with the child.
    std::fprintf(stderr, "%s\n", host ? "loaded" : host.error().c_str());
    std::exit(host ? 0 : 3);
  };
  EXPECT_EXIT(load_with(nullptr), ::testing::ExitedWithCode(3),
              "cannot start the windows: no X display: DISPLAY is not set");
  EXPECT_EXIT(load_with(":4242"), ::testing::ExitedWithCode(3),
              "cannot start the windows: cannot open the X display :4242");
}

TEST(MemoryWindowHost, LabelsAddressesAndTheDefinitionDecideWhatOpens) {
  MemoryWindowHost windows;
  WindowOpenRequest r;
  r.label = "frozen-capture-cap-1-2";
  r.init_script = "window.__TOVALINE_SCROLL_CAPTURE_SELECTOR_PREWARM__ = true;";
  ASSERT_TRUE(windows.open_window(r).ok());
  auto w = windows.window(r.label);
  // With neither an address nor a definition, the window opens the index page and is visible.
  EXPECT_EQ(w->url, "tovaline://localhost/index.html");
  EXPECT_TRUE(w->visible);
  // The two scripts put into each page come first, so the window's own script is at index 2.
  ASSERT_EQ(w->document_start_scripts.size(), 3u);
  EXPECT_EQ(w->document_start_scripts[2], *r.init_script);
  EXPECT_EQ(windows.open_window(r).error(), window_label_in_use_text(r.label));

  WindowOpenRequest bad;
  // Refused in turn for being empty, for a space, for a line break and for a letter outside ASCII.
  for (const char* label : {"", "main window", "main\n", "naïve"}) {
    bad.label = label;
    EXPECT_EQ(windows.open_window(bad).error(), invalid_window_label_text(label)) << label;
  }
  // The label is valid now, so the address is the only reason left to refuse. A refused request
  // must leave no window behind under its label.
  bad.label = "elsewhere";
  bad.url = "https://example.com/";
  EXPECT_EQ(windows.open_window(bad).error(), window_url_refused_text("https://example.com/"));
  EXPECT_FALSE(windows.has_window("elsewhere"));

  // "main" by its definition starts hidden.
  const WindowDefinition& main = tova::testing::app_context().config.windows.at(0);
  WindowOpenRequest m;
  m.label = main.label;
  m.definition = &main;
  ASSERT_TRUE(windows.open_window(m).ok());
  EXPECT_FALSE(*windows.is_visible("main"));
  // The refused requests and the second one for the same label added nothing to the list.
  EXPECT_EQ(windows.labels(), (std::vector<std::string>{"frozen-capture-cap-1-2", "main"}));
}

TEST(MemoryWindowHost, CloseRequestsAskTheHandler) {
  MemoryWindowHost windows;
  std::vector<std::string> asked;
  // The handler's result decides: true lets the window close, false keeps it. It calls hide()
  // while request_close() is still running, so the host has to allow calls from inside the
  // handler.
  windows.set_close_request_handler([&](const std::string& label) {
    asked.push_back(label);
    if (label != "main") return true;
    (void)windows.hide(label);  // "main" hides instead of closing
    return false;
  });
  for (const char* label : {"main", "scroll-capture-hud"}) {
    WindowOpenRequest r;
    r.label = label;
    ASSERT_TRUE(windows.open_window(r).ok());
  }
  ASSERT_TRUE(windows.request_close("main").ok());
  ASSERT_TRUE(windows.request_close("scroll-capture-hud").ok());
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "scroll-capture-hud"}));
  EXPECT_EQ(windows.labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(*windows.is_visible("main"));
  // Once closed, the label is unknown to both ways of closing, and the handler's list was already
  // checked above.
  EXPECT_EQ(windows.request_close("scroll-capture-hud").error(), window_not_found_text("scroll-capture-hud"));
  EXPECT_EQ(windows.close("scroll-capture-hud").error(), window_not_found_text("scroll-capture-hud"));
}

}  // namespace
