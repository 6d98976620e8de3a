// A windowed run on a display without a session bus: the libraries under the window (GLib, GTK,
// WebKitGTK and its web and network processes, at-spi) start no bus of their own, so nothing the run
// started is left once it has ended. What the run started is found by a mark in its environment,
// which every process it starts inherits, daemons that leave their parent included.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

struct MarkedProcess {
  pid_t pid;
  std::string command;
};

// The live processes whose environment holds `entry` ("NAME=value").
std::vector<MarkedProcess> processes_with(const std::string& entry) {
  std::vector<MarkedProcess> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(dir.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    bool marked = false;
    for (std::size_t at = 0; at < text.size() && !marked;) {
      const std::size_t end = std::min(text.find('\0', at), text.size());
      marked = text.compare(at, end - at, entry) == 0;
      at = end + 1;
    }
    if (!marked) continue;
    std::ifstream cmdline(dir.path() / "cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    for (char& c : command)
      if (c == '\0') c = ' ';
    found.push_back({static_cast<pid_t>(std::stol(name)), command});
  }
  return found;
}

TEST(WindowSessionBusTest, AWindowedRunWithoutASessionBusLeavesNoProcessBehind) {
  const auto& display = testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << "Xvfb: " << display.error;
  testing::ScratchDir root;
  const std::string mark = "TOVA_WINDOW_RUN_MARK=" + std::to_string(::getpid()) + "-" + root.path().filename().string();
  auto env = testing::window_env(root.path(), display.name);
  env[mark.substr(0, mark.find('='))] = mark.substr(mark.find('=') + 1);
  // No session bus: neither an address nor a bus socket in a runtime folder.
  env["UNSET:DBUS_SESSION_BUS_ADDRESS"] = "";
  env["UNSET:XDG_RUNTIME_DIR"] = "";
  {
    testing::BridgeSession bridge(env, {"--data-dir", (root.path() / "store").string(), "bridge", "--gui"});
    // The page answers once its web process runs, which is where a bus would have been asked for.
    EXPECT_EQ(testing::bridge_answer(bridge.send(testing::page_request(1, "return document.readyState.length > 0;"))),
              "true");
    EXPECT_EQ(bridge.finish(), 0);
  }
  // The web processes end with the window host; a bus daemon would stay.
  std::vector<MarkedProcess> left = processes_with(mark);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = processes_with(mark);
  }
  std::string listing;
  for (const auto& p : left) listing += "\n  " + std::to_string(p.pid) + " " + p.command;
  EXPECT_TRUE(left.empty()) << "left running:" << listing;
  // What was left was started by this test: it goes with it (the accessibility bus ignores SIGTERM).
  for (const auto& p : left) ::kill(p.pid, SIGKILL);
}

}  // namespace
}  // namespace tova
