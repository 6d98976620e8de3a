/*
 * Runs the executable as a child process and talks to it in lines of JSON over two pipes, one for
 * its input and one for its output. Everything read passes through read_line, which keeps bytes
 * beyond the current line in a buffer, so the different ways of reading can follow one another
 * without losing data. Closing the input tells the child to end, and finish() does that before it
 * waits for the exit.
 */
#include <cstdio>
#include "support/bridge_session.h"

#include "support/scratch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tova::testing {

BridgeSession::BridgeSession(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                             const std::vector<std::string>& launcher) {
  int in[2];
  int out[2];
  // Close-on-exec: another program the test starts (a clipboard owner that stays in the background)
  // must not keep the bridge's input open, or the bridge never sees its end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 and 1 survive execv
    // while the original pipe ends close by themselves.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    // Set before the caller's variables, so an entry of the same name in `env` replaces it.
    if (auto bus = tova::testing::test_session_bus_address()) setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    for (const auto& [k, v] : env) {
      // "UNSET:NAME" (its value empty) takes NAME out of the program's environment.
      if (v.empty() && k.rfind("UNSET:", 0) == 0) {
        // The prefix is six characters long, so "UNSET:LANG" removes LANG. A plain name with an
        // empty value is set to the empty string instead.
        unsetenv(k.c_str() + 6);
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    // A launcher, if given, becomes the program that runs and receives the executable as an
    // argument. execv does not search PATH, so the first entry has to be a path.
    std::vector<char*> argv;
    for (const auto& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(TOVALINE_EXE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers copied from
    // the test process, which would otherwise be run or written twice.
    _exit(127);
  }
  close(in[0]);
  // If the parent kept this end open, reading would never report the end of the output after the
  // child exits.
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = out[0];
}

bool BridgeSession::read_line(std::string& line,
                              const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  for (;;) {
    // Complete lines in the buffer come first, even when the deadline has passed or the output is
    // already closed.
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      line.assign(buffer_, 0, newline);
      buffer_.erase(0, newline + 1);
      return true;
    }
    if (from_ < 0) return false;
    if (deadline) {
      // The time left is worked out again on each round, so a line arriving in pieces cannot
      // stretch the wait. Once none is left, poll still runs with 0 and picks up data that is
      // already there.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd fd{from_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    char chunk[65536];
    const ssize_t got = ::read(from_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A last line without its newline still counts; the end is kept for the callers after it.
      ::close(from_);
      from_ = -1;
      if (buffer_.empty()) return false;
      line = std::move(buffer_);
      buffer_.clear();
      return true;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

BridgeSession::~BridgeSession() { finish(); }

std::vector<std::string> BridgeSession::call(int id, const std::string& cmd, const json::Value& args) {
  json::Object request{{"id", json::Value(id)}, {"cmd", json::Value(cmd)}, {"args", args}};
  return send(json::Value(std::move(request)));
}

std::vector<std::string> BridgeSession::send(const json::Value& request) {
  std::vector<std::string> lines;
  if (!to_ || from_ < 0) return lines;
  const json::Value* id = request.get("id");
  // The comma is part of the match: for id 7 the start is {"id":7, and so a reply to 71 does not
  // pass for it. Lines before the reply are returned as well.
  const std::string reply_start = "{\"id\":" + (id ? json::to_compact(*id) : std::string("null")) + ",";
  const std::string line = json::to_compact(request) + "\n";
  std::fputs(line.c_str(), to_);
  std::fflush(to_);
  for (std::string current; read_line(current, std::nullopt);) {
    lines.push_back(current);
    if (current.rfind(reply_start, 0) == 0) break;
  }
  return lines;
}

// Sends without reading, so several requests can be under way before reply() or next_line()
// collects the answers.
void BridgeSession::write(const json::Value& request) {
  if (!to_) return;
  const std::string line = json::to_compact(request) + "\n";
  std::fputs(line.c_str(), to_);
  std::fflush(to_);
}

json::Value BridgeSession::reply(int id) {
  for (;;) {
    // Replies to other ids are stored as they are read, so they may arrive in any order: reply(2)
    // that meets the answer to 1 first keeps it for a later reply(1). Lines without an unsigned id
    // are dropped.
    if (auto it = replies_.find(id); it != replies_.end()) return it->second;
    std::string line;
    if (!read_line(line, std::nullopt)) return json::Value();
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const json::Value* rid = parsed->get("id");
    if (!rid || !rid->is_uint()) continue;
    replies_[static_cast<int>(rid->as_uint())] = *parsed;
  }
}

// Returns only once the output has ended, as there is no deadline.
std::vector<std::string> BridgeSession::remaining_lines() {
  std::vector<std::string> lines;
  for (std::string current; read_line(current, std::nullopt);) lines.push_back(current);
  return lines;
}

// An empty result means either that the time ran out or that the output ended.
std::optional<std::string> BridgeSession::next_line(std::chrono::milliseconds timeout) {
  std::string line;
  if (!read_line(line, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  return line;
}

void BridgeSession::kill(int signal) {
  // The check matters because kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> BridgeSession::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // Marks the child as collected, so finish() neither waits for it again nor gets its exit
      // code: it returns -1 from then on.
      pid_ = -1;
      if (WIFSIGNALED(status)) std::fprintf(stderr, "the bridge ended by signal %d\n", WTERMSIG(status));
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int BridgeSession::finish() {
  // Closing the input comes first, because a bridge still waiting for requests would not exit and
  // the blocking wait below would not return. Each step resets its member, so the destructor can
  // call this again after a test has.
  if (to_) {
    std::fclose(to_);
    to_ = nullptr;
  }
  int result = -1;
  if (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      if (WIFEXITED(status)) result = WEXITSTATUS(status);
      // A bridge that ended by a signal says which, for the failure that follows.
      else if (WIFSIGNALED(status)) std::fprintf(stderr, "the bridge ended by signal %d\n", WTERMSIG(status));
    }
    pid_ = -1;
  }
  if (from_ >= 0) {
    ::close(from_);
    from_ = -1;
  }
  return result;
}

}  // namespace tova::testing
