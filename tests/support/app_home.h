// A test with its own scratch home for running the tovaline executable: the environment that points
// every per-user folder into it, `invoke`, and the lines of the application error log. Header-only
// because the executable's path is known to each test program, not to the support library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "storage/store.h"
#include "support/scratch.h"

namespace tova::testing {

class AppHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(data()); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_.path() / "home").string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_STATE_HOME", (dir_.path() / "state").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"LANG", "en_US.UTF-8"},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""}};
  }
  // Opens the store in the data folder and runs `sql` on it, before any run of the executable.
  void seed(const std::string& sql) {
    auto storage = open_storage(data());
    ASSERT_TRUE(storage) << storage.error().display();
    ASSERT_TRUE((*storage)->writer().conn.execute_batch(sql));
  }
  // The data folder the executable uses.
  std::filesystem::path data() const { return dir_.path() / "home" / ".pelkaro"; }
  ProcessResult invoke(const std::string& name, const std::string& args) const {
    return run_process(TOVALINE_EXE, {"invoke", name, args}, env());
  }
  // The lines of every application error log file.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    const std::filesystem::path logs = dir_.path() / "state" / "com.pelkaro.desktop" / "logs";
    if (!std::filesystem::exists(logs)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }

  ScratchDir dir_;
};

}  // namespace tova::testing
