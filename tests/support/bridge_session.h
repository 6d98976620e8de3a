// A `tovaline bridge` process (headless, or with --gui) driven one line at a time: each request is
// written, then its output is read up to and including its reply, so the next request starts only
// after the earlier one was handled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tova::testing {

// The arguments of a call: a JSON object of `fields`.
inline json::Value object(json::Object fields = {}) { return json::Value(std::move(fields)); }

class BridgeSession {
 public:
  // `env` is set over the test's own environment; a key "UNSET:NAME" with an empty value unsets NAME.
  // `launcher`, when given, is a program and its arguments that start the executable (the LAN rig's
  // `exec` into a network namespace): it runs with the executable's path and `args` after its own.
  BridgeSession(const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {"bridge"},
                const std::vector<std::string>& launcher = {});
  ~BridgeSession();
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  // Sends {"id", "cmd", "args"} and returns every line up to and including the reply with `id`.
  std::vector<std::string> call(int id, const std::string& cmd, const json::Value& args);
  // Sends the request object (its "id" an integer) and returns the lines up to its reply.
  std::vector<std::string> send(const json::Value& request);
  // Writes one request without waiting, so a later request (a cancel) can reach one still running.
  void write(const json::Value& request);
  // The reply with `id`, reading (and keeping) other replies on the way; events are skipped. Null
  // when the output ends first.
  json::Value reply(int id);
  // Ends the input and waits for the process: its exit status, or -1.
  int finish();
  // The lines written after the last reply that was read, until the process ends.
  std::vector<std::string> remaining_lines();
  // The next line of output, waiting at most `timeout` for it (events that come after a reply);
  // nothing on time-out or at the end of the output.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Sends `signal` to the process (a crash stood in by SIGKILL); finish() then reaps it.
  void kill(int signal);
  // Waits at most `timeout` for the process to end with its input still open: its exit status (-1
  // when a signal ended it), or nothing when it still runs. Its output can still be read.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  // One line without its newline; false at the end of the output or when `deadline` passed first.
  bool read_line(std::string& line, const std::optional<std::chrono::steady_clock::time_point>& deadline);

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  int from_ = -1;           // read through `buffer_`, so that a wait can poll the descriptor
  std::string buffer_;      // read but not yet handed out
  std::map<int, json::Value> replies_;
};

}  // namespace tova::testing
