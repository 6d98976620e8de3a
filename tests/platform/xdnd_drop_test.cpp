// Real drops on a web view of the GTK host under Xvfb, made over XDND by a drag source of the
// test's own as a file manager or a browser makes them: which drops the program hears of, and what
// the drop source reads as the last drop afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui_desktop.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/drop_paths.h"
#include "platform/gui_loader.h"
#include "support/xdnd_source.h"

using namespace tova;
using namespace std::chrono_literals;
using tova::testing::Desktop;
using tova::testing::FilesDropped;
using tova::testing::XdndSource;

namespace {

using Clock = std::chrono::steady_clock;

// What a file manager offers for files, and what a browser offers for a link (no files).
constexpr const char* kFiles = "text/uri-list";
constexpr const char* kLink = "_NETSCAPE_URL";

// The list as text/uri-list carries it: one URI a line, each line ended by CR LF.
std::string uri_list(const std::vector<std::string>& uris) {
  std::string out;
  for (const auto& uri : uris) out += uri + "\r\n";
  return out;
}

enum class Ending { Drop, Leave };

class XdndDropTest : public tova::testing::GuiHostTest {
 protected:
  // "main" shown (it is hidden at start, as the other checks expect to find it) with its page loaded.
  void SetUp() override {
    GuiHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ensure_window("main");
    ASSERT_TRUE(wait_in_page("main", "document.readyState === 'complete'"));
    ASSERT_TRUE(windows().show("main").ok());
    shown_ = true;
    auto area = windows().geometry("main");
    ASSERT_TRUE(area) << area.error();
    x_ = area->x + static_cast<int>(area->width / 2);
    y_ = area->y + static_cast<int>(area->height / 2);
    // Showing asks the X server to map the window; it is there once the server has done so.
    XdndSource probe(Desktop::get().display(), kFiles, "");
    ASSERT_EQ(probe.error(), "");
    const auto deadline = Clock::now() + 20s;
    while (!probe.finds_target(x_, y_)) {
      ASSERT_LT(Clock::now(), deadline) << "no XDND-aware window in the middle of the main window";
      std::this_thread::sleep_for(10ms);
    }
    heard_before_ = Desktop::get().files_dropped();
  }
  // The other checks find no last drop and a hidden main window.
  void TearDown() override {
    if (!shown_) return;
    EXPECT_EQ(drag(kLink, "https://example.com/", Ending::Drop), "");
    EXPECT_TRUE(windows().hide("main").ok());
  }

  // One whole drag of `data` as `type` over the middle of the main window (moved by `offset`),
  // ending in a drop or leaving. The target reads the data before it accepts. Empty, or what went
  // wrong.
  std::string drag(const char* type, const std::string& data, Ending ending, int offset = 0) {
    const auto deadline = Clock::now() + 20s;
    XdndSource source(Desktop::get().display(), type, data);
    if (!source.error().empty()) return source.error();
    if (auto e = source.enter(x_ + offset, y_ + offset, deadline); !e.empty()) return e;
    if (source.data_requests() == 0) return "accepted without reading the data";
    if (ending == Ending::Leave) return source.leave();
    if (auto e = source.drop(deadline); !e.empty()) return e;
    return source.drop_succeeded() ? "" : "the drop did not succeed";
  }

  // The drops of files heard since this check started.
  std::vector<FilesDropped> heard(std::size_t at_least = 0) {
    auto all = Desktop::get().wait_for_files_dropped(heard_before_.size() + at_least, 20s);
    return std::vector<FilesDropped>(all.begin() + static_cast<std::ptrdiff_t>(heard_before_.size()), all.end());
  }

  // The last drop as the path commands read it.
  std::optional<std::vector<std::string>> last_drop() {
    auto source = installed_drop_source();
    if (!source) {
      ADD_FAILURE() << "no drop source installed";
      return std::nullopt;
    }
    auto answer = std::make_shared<std::promise<LastDrop>>();
    auto future = answer->get_future();
    source->read_last_drop([answer](LastDrop drop) { answer->set_value(std::move(drop)); });
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the last drop was not read";
      return std::nullopt;
    }
    LastDrop drop = future.get();
    EXPECT_FALSE(drop.shut_down);
    return drop.uris;
  }

  int x_ = 0;
  int y_ = 0;

 private:
  bool shown_ = false;
  std::vector<FilesDropped> heard_before_;
};

// What the windows are told of drags of files (the "file-drag" event): "label payload" lines.
class FileDragEvents {
 public:
  FileDragEvents() {
    id_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      if (name != kFileDragEvent) return;
      std::lock_guard lock(mutex_);
      told_.push_back(std::string(target) + " " + json::to_compact(payload));
      changed_.notify_all();
    });
  }
  ~FileDragEvents() { events().remove_listener(id_); }
  // The lines once there are `count` of them (or after `limit`), and any that came a moment later.
  std::vector<std::string> wait(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return told_.size() >= count; });
    changed_.wait_for(lock, 300ms, [&] { return told_.size() > count; });
    return told_;
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> told_;
};

// The window is told when a drag of files comes over it and leaves it, then of the dropped files'
// paths once the program has heard of the drop; a drop naming a file of another machine is told
// as refused, and a drag of links or of a link is told nothing.
TEST_F(XdndDropTest, TheWindowIsToldOfDragsOfFilesAndOfTheirDrops) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> uris;
    Ending ending;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"two files dropped", kFiles, {"file:///tmp/x/a.txt", "file://localhost/tmp/x/b%20c.png"}, Ending::Drop,
       {R"(main {"phase":"over"})", R"(main {"phase":"left"})",
        R"(main {"phase":"dropped","paths":["/tmp/x/a.txt","/tmp/x/b c.png"]})"}},
      {"files that pass by", kFiles, {"file:///tmp/x/passing.txt"}, Ending::Leave,
       {R"(main {"phase":"over"})", R"(main {"phase":"left"})"}},
      {"a file of another machine among them", kFiles, {"file:///tmp/x/a.txt", "file://far/tmp/x/b.txt"}, Ending::Drop,
       {R"(main {"phase":"over"})", R"(main {"phase":"left"})", R"(main {"phase":"dropped","error":"path_drop_unavailable"})"}},
      {"links as a URI list", kFiles, {"https://example.com/a", "https://example.com/b"}, Ending::Drop, {}},
      {"a link", kLink, {"https://example.com/"}, Ending::Drop, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileDragEvents told;
    const std::string data = std::string(c.type) == kLink ? c.uris.front() : uri_list(c.uris);
    ASSERT_EQ(drag(c.type, data, c.ending), "");
    EXPECT_EQ(told.wait(c.told.size()), c.told);
  }
}

// A drop of two files, a drag of files that leaves without dropping, and a second drop: each drop is
// heard once with its window and list and becomes the last drop; the drag that left changes nothing.
TEST_F(XdndDropTest, DroppedFilesBecomeTheLastDropAndAreHeardOnce) {
  const std::vector<std::string> first = {"file:///tmp/x/a.txt", "file://localhost/tmp/x/b%20c.txt"};
  ASSERT_EQ(drag(kFiles, uri_list(first), Ending::Drop), "");
  std::vector<FilesDropped> expected = {{"main", first}};
  EXPECT_EQ(heard(1), expected);
  EXPECT_EQ(last_drop(), first);
  // The paths the commands take from it.
  auto paths = read_drag_pasteboard_paths(installed_drop_source().get());
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::string>{"/tmp/x/a.txt", "/tmp/x/b c.txt"}));

  // Its list reached the web view (the target read it before accepting), yet it was never dropped.
  ASSERT_EQ(drag(kFiles, uri_list({"file:///tmp/x/passing.txt"}), Ending::Leave), "");
  EXPECT_EQ(last_drop(), first);
  EXPECT_EQ(heard(), expected);

  const std::vector<std::string> second = {"file:///tmp/x/d.txt"};
  ASSERT_EQ(drag(kFiles, uri_list(second), Ending::Drop, 10), "");
  expected.push_back({"main", second});
  EXPECT_EQ(heard(2), expected);
  EXPECT_EQ(last_drop(), second);

  // The drops opened nothing in the window: the application page is still there.
  EXPECT_EQ(js_text("main", "return location.href;"), "\"tovaline://localhost/index.html\"");
}

// A dropped link is no drop of files: it is not heard, and the files dropped before no longer
// answer for the last drop. A new drag's context often takes the memory of the one before, so the
// drags come in rounds, each kind after each other kind: nothing a drag brought or did may count
// for the next (a link dropped after files that passed by, files passing by after a dropped link, a
// drop of files after either).
TEST_F(XdndDropTest, OnlyDropsOfFilesAreHeardAndKept) {
  std::vector<FilesDropped> expected;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::string> files = {"file:///tmp/x/round-" + std::to_string(round) + ".txt"};
    ASSERT_EQ(drag(kFiles, uri_list(files), Ending::Drop), "");
    expected.push_back({"main", files});
    EXPECT_EQ(heard(expected.size()), expected);
    EXPECT_EQ(last_drop(), files);

    ASSERT_EQ(drag(kFiles, uri_list({"file:///tmp/x/passing.txt"}), Ending::Leave), "");
    EXPECT_EQ(last_drop(), files);
    EXPECT_EQ(heard(), expected);

    ASSERT_EQ(drag(kLink, "https://example.com/page", Ending::Drop), "");
    EXPECT_EQ(last_drop(), std::nullopt);
    EXPECT_EQ(heard(), expected);

    ASSERT_EQ(drag(kFiles, uri_list({"file:///tmp/x/passing-too.txt"}), Ending::Leave), "");
    EXPECT_EQ(last_drop(), std::nullopt);
    EXPECT_EQ(heard(), expected);
  }
}

}  // namespace
