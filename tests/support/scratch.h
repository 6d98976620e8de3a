// Test helpers: scratch folders and running the tovaline executable with a controlled environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tova::testing {

// A fresh folder under the system temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `folder` the process's working folder while the object lives (a relative path, and a
// program started meanwhile, then start there) and puts the earlier one back.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path earlier_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with the given arguments, environment overrides and standard input; waits for it.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env_overrides,
                          const std::string& stdin_text = "");

// The session bus address a started program gets: unchanged inside the throw-away keyring
// (keyring_session.sh); elsewhere, when the user's own bus is reachable, an address that connects
// nowhere, so that no test ever reads or writes the user's keyring. No value: leave it as it is.
std::optional<std::string> test_session_bus_address();
// Whether this test runs on the throw-away keyring's own bus (inside keyring_session.sh); the
// tests that store secrets skip elsewhere.
bool inside_keyring_session();

// The environment of a desktop run under `root`: every per-user folder inside it (made here), the
// X display named and an English locale.

std::map<std::string, std::string> desktop_env(const std::filesystem::path& root, const std::string& display);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace tova::testing
