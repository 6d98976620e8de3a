// A scratch HOME and XDG_STATE_HOME, a test clock installed for the process, and small helpers to
// build, wait for and inspect the diagnostics logs.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "support/scratch.h"

namespace tova::testing {

namespace fs = std::filesystem;

// Each test runs with HOME and XDG_STATE_HOME inside its own scratch directory. Both variables and
// the clock belong to the whole process, so tests using this fixture must not run side by side in
// one process. A derived fixture that overrides SetUp or TearDown has to call these too.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
      const char* v = std::getenv(name);
      // Saved before being overwritten; nullopt keeps an unset variable apart from an empty one,
      // so TearDown can unset it again.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (scratch_.path() / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (scratch_.path() / "state").c_str(), 1);
    // Only the home directory is made here; the state directory is left to the code under test.
    fs::create_directories(scratch_.path() / "home");
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
  }
  void TearDown() override {
    set_clock(nullptr);
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  fs::path logs() const { return scratch_.path() / "state" / "com.pelkaro.desktop" / "logs"; }
  fs::path scratch() const { return scratch_.path(); }

  // Waits (real time) until the condition holds; false after 5 seconds.
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the final sleep, for a condition that came true during it.
    return condition();
  }

  // Sets a file's modification time to `ms` wall-clock milliseconds.
  static void set_mtime_ms(const fs::path& p, std::int64_t ms) {
    // Seconds and nanoseconds are split for `ms` of zero or more: 1234 becomes 1 s and 234,000,000
    // ns. The access time is set to the same moment, and a symbolic link is changed itself, not
    // its target.
    timespec times[2];
    times[0].tv_sec = ms / 1000;
    times[0].tv_nsec = (ms % 1000) * 1'000'000;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // A file that cannot be opened gives no lines, just like an empty one; a last line without a
  // newline still counts.
  static std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  static std::uint64_t file_size(const fs::path& p) { return static_cast<std::uint64_t>(fs::file_size(p)); }

  ScratchDir scratch_;
  std::shared_ptr<TestClock> clock_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tova::testing
