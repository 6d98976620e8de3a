// A `tovaline bridge` process started as one WHO of the LAN rig (tests/support/lan_netns.sh) and
// driven line by line: requests may overlap (a long send while its progress is polled), so the
// replies are kept by id until they are asked for. Also the re-start of a benchmark program
// inside a new rig when it was started outside one.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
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
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        auto line = json::parse(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!line || !line->is_object()) continue;
        const auto* rid = line->get("id");
        // Events carry no id.
        if (rid && rid->is_uint()) replies_[static_cast<int>(rid->as_uint())] = std::move(*line);
      }
      if (auto found = replies_.find(id); found != replies_.end()) {
        json::Value reply = std::move(found->second);
        replies_.erase(found);
        return reply;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) die("the bridge ended while request " + std::to_string(id) + " was open");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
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
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::map<int, json::Value> replies_;
};

// Outside a rig: runs this program again inside a new one (`rig_arguments`, e.g. {"--shared"}),
// with the same arguments, and returns its exit status; inside one: -1, and the caller goes on.
inline int run_inside_lan_rig(int argc, char** argv, const std::vector<std::string>& rig_arguments) {
  if (std::getenv("LAN_RIG_ROOT") != nullptr) return -1;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program");
  self[n] = '\0';
  const std::string rig = std::string(TOVALINE_SOURCE_DIR) + "/tests/support/lan_netns.sh";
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
