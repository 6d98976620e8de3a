// The path-reference shortcut on the test display: the desktop's clipboard and selection copy, a
// window of this process in front that answers Control+C with files, a terminal-class window with
// a selected text, a key still held from the shortcut, and a second press while one runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "clipboard_collection/snapshot.h"
#include "platform/selection_copy.h"
#include "shortcut_actions/action_fixture.h"
#include "shortcut_actions/path_reference_action.h"
#include "support/x_copy_target.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::XCopyTarget;

class X11PathReferenceTest : public testing::ShortcutActionTest {
 protected:
  void SetUp() override {
    ShortcutActionTest::SetUp();
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    install_clipboard_host(make_system_clipboard_host());
    install_selection_copier(make_system_selection_copier());
  }
  ShortcutContext press() const { return ShortcutContext{static_cast<std::uint64_t>(::getpid()), kNow}; }
  Result<PathReferenceShortcutResult, std::string> run() {
    return run_path_reference_shortcut(*state_, press(), nullptr);
  }
  static XCopyTarget::Targets uri_list(const std::vector<fs::path>& files) {
    std::string list;
    for (const auto& f : files) list += "file://" + f.string() + "\r\n";
    return {{"text/uri-list", list}};
  }

  std::string display_;
};

TEST_F(X11PathReferenceTest, FilesCopiedFromTheWindowInFront) {
  const auto a = user_file("a.txt", "alpha");
  const auto b = user_file("b.txt", "beta");
  XCopyTarget window({.on_copy = uri_list({a, b})});
  ASSERT_EQ(window.error(), "");

  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->paths, (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(window.copy_presses(), 1);

  // Pressed again: the copy takes the same files onto the clipboard anew, which was recorded.
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->record_ids, first->record_ids);
  EXPECT_EQ(window.copy_presses(), 2);

  // With backups: a new file gets its copy; one over the limit refuses the whole press.
  AppSettings backups;
  backups.path_ref_also_backup = true;
  backups.path_ref_max_backup_mb = 1;
  pin(backups);
  const auto c = user_file("c.txt", "gamma");
  window.set_on_copy(uri_list({c}));
  auto backed = run();
  ASSERT_TRUE(backed) << backed.error();
  EXPECT_TRUE(backed->has_backup);
  ASSERT_EQ(backed->paths.size(), 1u);
  EXPECT_EQ(testing::read_file(backed->paths[0]), "gamma");
  EXPECT_NE(fs::path(backed->paths[0]).parent_path(), c.parent_path());

  const auto big = user_file("big.bin", std::string(1'048'577, 'b'));
  window.set_on_copy(uri_list({big}));
  EXPECT_EQ(run().error(), "__OVER_SIZE__");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references"), 3);
  EXPECT_EQ(files_under("path").size(), 1u);
}

TEST_F(X11PathReferenceTest, ATerminalGetsNoControlCAndItsSelectionGoesOnTheClipboard) {
  XCopyTarget terminal({.wm_class = "URxvt", .primary_text = "make -j8 && ./run"});
  ASSERT_EQ(terminal.error(), "");
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->kind, "empty");  // a text, not files
  EXPECT_EQ(terminal.key_presses(), 0);
  EXPECT_EQ(read_clipboard_text_on_main().value(), "make -j8 && ./run");
}

TEST_F(X11PathReferenceTest, HeldKeysAndASecondPressWhileTheFirstWaits) {
  XCopyTarget window({.on_copy = uri_list({user_file("a.txt", "alpha")})});
  ASSERT_EQ(window.error(), "");
  ASSERT_EQ(testing::send_keys(display_, {{"Shift_L", true}}), "");
  struct Release {
    std::string display;
    ~Release() { testing::send_keys(display, {{"Shift_L", false}}); }
  } release{display_};

  auto first = std::async(std::launch::async, [this] { return run(); });
  // The first press holds the content lock (after the selection lock) while it waits for Shift.
  for (int i = 0; i < 500; ++i) {
    if (!content_save_lock().try_lock()) break;
    content_save_lock().unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(run().error(), "__SELECTION_BUSY__");
  EXPECT_EQ(first.get().error(), "__SELECTION_KEYS_HELD__");
  EXPECT_EQ(window.copy_presses(), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM path_references"), 0);
}

}  // namespace
}  // namespace tova
