// The GTK/WebKit host of the platform tests: one Xvfb and one host per test program (a process
// holds one host), started by the first check that needs them and ended with the program, shared by
// every test file of the folder through `GuiHostTest`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "support/scratch.h"

namespace tova::testing {

// One report of files dropped on a web view, as the program heard it.
struct FilesDropped {
  std::string label;
  std::vector<std::string> uris;
  bool operator==(const FilesDropped&) const = default;
};
inline void PrintTo(const FilesDropped& f, std::ostream* os) {
  *os << f.label << ": " << ::testing::PrintToString(f.uris);
}

class Desktop {
 public:
  static Desktop& get();
  const std::string& skip_reason() const { return skip_; }
  const std::filesystem::path& scratch() const { return scratch_->path(); }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  Platform& platform() { return *platform_; }
  TestCommands& commands() { return *commands_; }

  // The drops of files the program heard of so far, in order.
  std::vector<FilesDropped> files_dropped() const;
  // Waits until at least `count` were heard or `limit` passed; all heard so far.
  std::vector<FilesDropped> wait_for_files_dropped(std::size_t count, std::chrono::milliseconds limit) const;

  void stop();

 private:
  Desktop();
  void end_engine_processes();
  bool start_xvfb();
  void start_host();
  bool fail(std::string why);

  std::string skip_;
  std::string failure_;
  std::unique_ptr<ScratchDir> scratch_ = std::make_unique<ScratchDir>();
  std::string display_;
  pid_t xvfb_pid_ = -1;
  std::unique_ptr<TestCommands> commands_;
  std::thread gtk_thread_;
  std::future<void> gtk_finished_;
  Platform* platform_ = nullptr;
  mutable std::mutex dropped_mutex_;
  mutable std::condition_variable dropped_changed_;
  std::vector<FilesDropped> dropped_;
};

class GuiHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Platform& platform() { return Desktop::get().platform(); }
  WindowHost& windows() { return platform().windows(); }

  // Opens a window once per program: "main" from its definition, the others by label.
  void ensure_window(const std::string& label, std::optional<std::string> init_script = std::nullopt,
                     std::string url = "index.html");

  // Runs an async function body in the window's test world and gives its JSON value.
  Result<json::Value> run_js(const std::string& label, const std::string& body,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The value as compact JSON, members in the page's order.
  std::string js_text(const std::string& label, const std::string& body);
  // Waits in the page until `condition` (an expression) holds; true when it did.
  bool wait_in_page(const std::string& label, const std::string& condition);
  // A call from the page through the scheme: {status, type, body}.
  std::string page_call(const std::string& label, const std::string& name, const std::string& init);
  // Runs `source` as a script of the page itself (not the test world).
  std::string in_page_world(const std::string& source);
};

}  // namespace tova::testing
