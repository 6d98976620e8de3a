// Files dragged onto the main window from another program, as a person drags them from a file
// manager: a window manager (openbox) on the Xvfb, the window in Chinese, a GTK drag source of the
// test's own (tests/support/gtk_drag_source.py) offering a .txt and a .png as text/uri-list, the
// pointer pressed on it, moved over the window's 历史 → 文件 list and released through XTest. The
// window shows its drop highlight while the drag is over it, imports both files as the import
// dialog does and answers with the same notice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/desktop_program.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "platform/process_launch.h"
#include "support/bridge_session.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_pointer.h"
#include "support/x_windows.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BridgeSession;

const std::string kDropPrelude = testing::page_waits(20000) + R"JS(
const panel = (mode) => document.getElementById(`browse-panel-${mode}`);
const onScreen = (el) => {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { x: Math.round(window.screenX + r.left + r.width / 2), y: Math.round(window.screenY + r.top + r.height / 2) };
};
const filesKind = () => [...(panel('history')?.querySelectorAll('.history-kinds .ant-segmented-item') ?? [])]
  .find((i) => i.textContent === '文件') ?? null;
const filesPane = () => [...(panel('history')?.querySelectorAll('section.record-pane') ?? [])].find((p) => p.offsetParent !== null) ?? null;
const listed = (name) => [...(panel('history')?.querySelectorAll('[data-record-id]') ?? [])]
  .some((e) => e.offsetParent !== null && e.textContent.includes(name));
const highlight = () => document.querySelector('.file-drop-highlight');
)JS";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The first line of `log` that begins with `word`, waited for up to `limit`; "" when none came.
std::string line_of(const fs::path& log, const std::string& word, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(word, 0) == 0) return line;
    std::this_thread::sleep_for(25ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

std::string file_uri(const fs::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class FileDropFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    desk_ = home_->path() / "desk";
    fs::create_directories(desk_);
    wm_ = std::make_unique<testing::DesktopProgram>("openbox", std::vector<std::string>{}, desk_, display_, desk_ / "openbox.log");
    if (!wm_->error().empty()) {
      setup_error_ = wm_->error();
      return;
    }
    for (int i = 0; i < 400 && !testing::x_selection_owned(display_, "WM_S0"); ++i) std::this_thread::sleep_for(25ms);
    if (!testing::x_selection_owned(display_, "WM_S0")) {
      setup_error_ = "the window manager did not start";
      return;
    }
    auto env = testing::window_env(home_->path(), display_);
    env["LANG"] = "zh_CN.UTF-8";
    const fs::path data = home_->path() / "home" / ".pelkaro";
    fs::create_directories(data);
    testing::write_file(data / "settings.json", R"({"language":"zh_CN"})");
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame') && filesKind(), 30000) !== null;") != "true")
      setup_error_ = "the main window's page did not boot";
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    wm_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  static std::string page(const std::string& body) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kDropPrelude + body, "main")));
  }
  // The point a page script gives ({x, y} on the screen).
  static std::optional<std::pair<int, int>> point(const std::string& answer) {
    auto p = json::parse(answer);
    if (!p || !p->is_object() || !p->get("x") || !p->get("y") || !p->get("x")->is_uint() || !p->get("y")->is_uint())
      return std::nullopt;
    return std::pair{static_cast<int>(p->get("x")->as_uint()), static_cast<int>(p->get("y")->as_uint())};
  }
  // Moves the pointer from `from` to `to` in small steps, as a hand does.
  static std::string glide(std::pair<int, int> from, std::pair<int, int> to, int steps) {
    for (int i = 1; i <= steps; ++i) {
      const int x = from.first + (to.first - from.first) * i / steps;
      const int y = from.second + (to.second - from.second) * i / steps;
      if (auto e = testing::move_pointer(display_, x, y); !e.empty()) return e;
      std::this_thread::sleep_for(15ms);
    }
    return "";
  }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline fs::path desk_;
  static inline std::unique_ptr<testing::DesktopProgram> wm_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
};

TEST_F(FileDropFlowTest, FilesDraggedFromAnotherProgramAreImportedWithAHighlightWhileOver) {
  // The 文件 list, clicked as a person clicks it.
  auto kind = point(page("return onScreen(await until(filesKind));"));
  ASSERT_TRUE(kind) << "no 文件 among the history's kinds";
  ASSERT_EQ(testing::click_at(display_, kind->first, kind->second, 1), "");
  ASSERT_EQ(page("return await until(() => filesKind()?.classList.contains('ant-segmented-item-selected') && filesPane()) !== null;"),
            "true");
  ASSERT_EQ(page("return await until(() => filesPane().textContent.includes('共 0 条'), 5000) !== null;"), "true")
      << page("return filesPane().textContent;");

  const fs::path folder = home_->path() / "拖入 的文件";
  fs::create_directories(folder);
  const fs::path note = folder / "drop note.txt";
  const fs::path picture = folder / "drop-picture.png";
  testing::write_file(note, "Dragged in from another program\n");
  {
    image::fixtures::PngSpec spec;  // 8 x 8, RGB, one colour
    spec.width = spec.height = 8;
    spec.color_type = 2;
    spec.rows.assign(8 * 8 * 3, 0x60);
    const auto png = image::fixtures::make_png(spec);
    testing::write_file(picture, std::string(png.begin(), png.end()));
  }

  const fs::path log = desk_ / "drag-source.log";
  // The drag source is a GTK program of its own: on X11, without the accessibility bus.
  testing::DesktopProgram source("/usr/bin/python3",
                     {(fs::path(TOVALINE_SOURCE_DIR) / "tests/support/gtk_drag_source.py").string(), file_uri(note),
                      file_uri(picture)},
                     desk_, display_, log, {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}});
  ASSERT_EQ(source.error(), "");
  const std::string ready = line_of(log, "ready ", 20s);
  ASSERT_NE(ready, "") << "the drag source did not show: " << read_text(log);
  int sx = 0, sy = 0, sw = 0, sh = 0;
  ASSERT_EQ(std::sscanf(ready.c_str(), "ready %d %d %d %d", &sx, &sy, &sw, &sh), 4) << ready;
  const std::pair<int, int> start{sx + sw / 2, sy + sh / 2};

  // Over the middle of the Files list, away from the drag source's window.
  auto target = point(page("return onScreen(filesPane());"));
  ASSERT_TRUE(target);
  if (target->first >= sx - 20 && target->first <= sx + sw + 20 && target->second >= sy - 20 && target->second <= sy + sh + 20)
    target->second = sy + sh + 60;

  ASSERT_EQ(page("return highlight() === null;"), "true") << "a highlight before any drag";
  ASSERT_EQ(testing::move_pointer(display_, start.first, start.second), "");
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(testing::button_event(display_, 1, true), "");
  // Past GTK's drag threshold first, then slowly across to the window.
  ASSERT_EQ(glide(start, {start.first + 12, start.second + 12}, 4), "");
  ASSERT_NE(line_of(log, "begin", 5s), "") << "the drag did not start: " << read_text(log);
  ASSERT_EQ(glide({start.first + 12, start.second + 12}, *target, 40), "");
  // Still moving a little over the window, as a hand does before letting go.
  ASSERT_EQ(glide(*target, {target->first + 6, target->second + 4}, 6), "");
  const std::string shown = page(R"JS(
    const h = await until(() => { const e = highlight(); return e && e.getClientRects().length > 0 ? e : null; }, 5000);
    if (!h) return 'no highlight while the drag is over the window';
    const r = h.getBoundingClientRect();
    if (r.width < innerWidth * 0.9 || r.height < innerHeight * 0.9) return `the highlight covers ${r.width}x${r.height} only`;
    return h.textContent;
  )JS");
  EXPECT_EQ(shown, R"("松开即可导入文件")");
  (void)testing::shoot_screen(display_, home_->path(), "file-drop-over");
  ASSERT_EQ(testing::button_event(display_, 1, false), "");

  EXPECT_NE(line_of(log, "end", 10s), "") << read_text(log);
  EXPECT_EQ(line_of(log, "failed", 0ms), "") << "the window refused the drop: " << read_text(log);
  const std::string outcome = page(R"JS(
    const notice = await until(() => [...document.querySelectorAll('.ant-modal')].find((m) => m.textContent.includes('导入文件')
      && m.querySelector('[role=status], [role=alert]')), 15000);
    if (!notice) return 'no notice of the import';
    return notice.querySelector('[role=status], [role=alert]').textContent;
  )JS");
  EXPECT_EQ(outcome, R"("已导入 2 个文件")");
  EXPECT_EQ(page("return await until(() => listed('drop note.txt') && listed('drop-picture.png') "
                 "&& filesPane().textContent.includes('共 2 条'), 10000) !== null;"),
            "true")
      << page("return filesPane().textContent;");
  page(testing::kSettleForScreenshot);
  (void)testing::shoot_screen(display_, home_->path(), "file-drop-done");
  EXPECT_EQ(page("return await until(() => highlight() === null, 5000) !== null;"), "true") << "the highlight stayed";
}

}  // namespace
}  // namespace tova
