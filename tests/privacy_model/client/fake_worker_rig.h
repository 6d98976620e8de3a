// The misbehaving worker's cues and traces as the tests see them: the script it follows, the log
// of what it was started with and what it read, and whether a process it ran as is gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tova::testing::fake_worker {

namespace fs = std::filesystem;

inline const fs::path kProgram = PRIVACY_FAKE_WORKER_EXE;

// One start of the worker: its process id, its arguments after the program, its environment and
// the request lines it read (without their line feeds).
struct Run {
  pid_t pid = -1;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> requests;
};

// The steps the worker takes in `folder` (the model file's folder): the handshake, then one per
// request.
inline void write_script(const fs::path& folder, const std::vector<std::string>& steps) {
  std::ofstream out(folder / "fake-worker-script", std::ios::binary | std::ios::trunc);
  for (const std::string& step : steps) out << step << '\n';
}

inline std::vector<Run> read_runs(const fs::path& folder) {
  std::vector<Run> runs;
  std::ifstream in(folder / "fake-worker-log", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (kind == "start") {
      runs.push_back(Run{static_cast<pid_t>(std::stol(rest)), {}, {}, {}});
    } else if (!runs.empty() && kind == "arg") {
      runs.back().args.push_back(rest);
    } else if (!runs.empty() && kind == "env") {
      runs.back().env.push_back(rest);
    } else if (!runs.empty() && kind == "request") {
      runs.back().requests.push_back(rest);
    }
  }
  return runs;
}

// Polls the condition for up to ten seconds.
inline bool wait_for(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Until the worker logged `count` requests in all.
inline bool wait_for_requests(const fs::path& folder, std::size_t count) {
  return wait_for([&] {
    std::size_t seen = 0;
    for (const Run& run : read_runs(folder)) seen += run.requests.size();
    return seen >= count;
  });
}

// Neither running nor a zombie: the process was killed (or ended) and reaped.
inline bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Running and not a zombie.
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace tova::testing::fake_worker
