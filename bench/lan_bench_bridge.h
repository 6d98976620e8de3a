// A `tovaline bridge` process started as one WHO of the LAN rig (tests/support/lan_netns.sh) and
// driven line by line: requests may overlap (a long send while its progress is polled), so the
// replies are kept by id until they are asked for, and its output is read all the time. Also the re-start of a benchmark program
// inside a new rig when it was started outside one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/json.h"

namespace tova::bench {

class LanBenchBridge {
 public:
  explicit LanBenchBridge(const std::string& who) {
    const char* rig = std::getenv("LAN_RIG_SCRIPT");
    if (rig == nullptr) die("not inside a LAN rig");
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("LANG", "C.UTF-8", 1);
      // The rig's exec replaces itself with the bridge: the pid stays the bridge's.
      ::execl("/bin/bash", "bash", rig, "exec", who.c_str(), "--", TOVALINE_EXE, "bridge", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // The bridge's output is read all the time: a bridge whose events nobody reads blocks once
    // the pipe is full, and with it whatever thread was announcing something.
    reader_ = std::thread([this] { read_output(); });
  }
  ~LanBenchBridge() {
    if (to_ >= 0) ::close(to_);
    int status = 0;
    // Its input closed, the bridge ends on its own; one that hangs is not waited for forever.
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    ::close(from_);
  }
  LanBenchBridge(const LanBenchBridge&) = delete;
  LanBenchBridge& operator=(const LanBenchBridge&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one request and returns its id without waiting for the reply.
  int send(const std::string& cmd, const std::string& args = "{}") {
    const int id = next_id_++;
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("cannot write to the bridge");
    return id;
  }

  // The whole reply line of request `id` ({"id", "ok"} or {"id", "error"}); stops the benchmark
  // when none comes within `limit`.
  json::Value wait(int id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto reply = take(id, limit);
    if (!reply) die("no reply to request " + std::to_string(id));
    return std::move(*reply);
  }

  // The reply line of request `id` when it comes within `limit` (zero: only what already came).
  std::optional<json::Value> take(int id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return replies_.count(id) > 0 || ended_; });
    auto found = replies_.find(id);
    if (found == replies_.end()) {
      if (ended_) die("the bridge ended while request " + std::to_string(id) + " was open");
      return std::nullopt;
    }
    json::Value reply = std::move(found->second);
    replies_.erase(found);
    return reply;
  }

  // The "ok" value of the reply; stops the benchmark on an error.
  json::Value call(const std::string& cmd, const std::string& args = "{}",
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return ok_of(cmd, wait(send(cmd, args), limit));
  }

  static json::Value ok_of(const std::string& cmd, const json::Value& reply) {
    if (const auto* e = reply.get("error")) die(cmd + " failed: " + json::to_compact(*e));
    const auto* ok = reply.get("ok");
    return ok ? *ok : json::Value();
  }

 private:
  // Keeps the replies by id until the bridge's output ends; events (lines without an id) go.
  void read_output() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto line = json::parse(std::string_view(buffer).substr(start, nl - start));
        if (!line || !line->is_object()) continue;
        const auto* rid = line->get("id");
        if (!rid || !rid->is_uint()) continue;
        std::lock_guard lock(mutex_);
        replies_[static_cast<int>(rid->as_uint())] = std::move(*line);
        arrived_.notify_all();
      }
      buffer.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int, json::Value> replies_;  // guarded by mutex_
  bool ended_ = false;                  // guarded by mutex_
};

// Outside a rig: runs this program again inside a new one (`rig_arguments`, e.g. {"--shared"}),
// with the same arguments, and returns its exit status; inside one: -1, and the caller goes on.
inline int run_inside_lan_rig(int argc, char** argv, const std::vector<std::string>& rig_arguments) {
  if (std::getenv("LAN_RIG_ROOT") != nullptr) return -1;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program");
  self[n] = '\0';
  const std::string rig = (std::filesystem::path(TOVALINE_SOURCE_DIR) / "tests/support/lan_netns.sh").string();
  std::vector<std::string> words{"bash", rig};
  words.insert(words.end(), rig_arguments.begin(), rig_arguments.end());
  words.push_back("--");
  words.push_back(self);
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::execv("/bin/bash", args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) die("lost the LAN rig");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace tova::bench
