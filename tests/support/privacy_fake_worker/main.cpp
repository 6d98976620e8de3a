// A privacy worker for the worker client's tests that speaks the protocol and breaks it on cue.
// Started with a cleared environment, it takes its cues from the folder of the model path it is
// given (its second argument):
//   fake-worker-script  one step per line: the first for the handshake, the next ones for the
//                       requests in turn, the last one repeated for any later request. No file:
//                       "ready"; no step for the requests: "echo".
//   fake-worker-log     appended: "start <pid>", "arg <value>" per argument, "env <entry>" per
//                       environment entry, then "request <line>" per request line read.
// A step is an optional "sleep=<ms>" and then one of:
//   ready [protocol]      {"type":"ready","protocol":1} (or the number given)
//   echo                  an empty result with the request's id
//   send <line>           the line as written, "{id}" and "{id+1}" replaced by the request's id
//                         and the one after it
//   pad <bytes> <line>    the same line, padded with spaces to <bytes> including its line feed
//   send-exit <line>      the line, then the end of the process
//   exit                  ends the process at once, writing nothing
//   silent                writes nothing and waits to be killed
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_log_path;

void fake_log(const std::string& entry) {
  std::ofstream out(g_log_path, std::ios::app | std::ios::binary);
  out << entry << '\n';
}

bool fake_write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string fake_replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string fake_substitute(std::string text, std::uint64_t id) {
  text = fake_replace_all(std::move(text), "{id+1}", std::to_string(id + 1));
  return fake_replace_all(std::move(text), "{id}", std::to_string(id));
}

// Performs one step; false when the process is to end.
bool fake_step(std::string step, std::uint64_t id) {
  if (step.rfind("sleep=", 0) == 0) {
    const std::size_t space = step.find(' ');
    const long ms = std::strtol(step.c_str() + 6, nullptr, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    step = space == std::string::npos ? "" : step.substr(space + 1);
  }
  const std::size_t space = step.find(' ');
  const std::string verb = step.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
  if (verb == "ready") {
    return fake_write("{\"type\":\"ready\",\"protocol\":" + (rest.empty() ? std::string("1") : rest) + "}\n");
  }
  if (verb == "echo") {
    return fake_write("{\"type\":\"result\",\"id\":" + std::to_string(id) + ",\"categories\":[],\"spans\":[]}\n");
  }
  if (verb == "send") return fake_write(fake_substitute(rest, id) + "\n");
  if (verb == "send-exit") {
    fake_write(fake_substitute(rest, id) + "\n");
    return false;
  }
  if (verb == "pad") {
    const std::size_t gap = rest.find(' ');
    const std::size_t bytes = std::stoul(rest.substr(0, gap));
    std::string line = fake_substitute(rest.substr(gap + 1), id);
    if (line.size() + 1 < bytes) line.append(bytes - 1 - line.size(), ' ');
    return fake_write(line + "\n");
  }
  if (verb == "silent") {
    for (;;) ::pause();
  }
  return false;  // "exit", or a step this program does not know
}

}  // namespace

int main(int argc, char** argv) {
  // A client that went away is no reason to die by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return 2;
  const fs::path folder = fs::path(argv[2]).parent_path();
  g_log_path = folder / "fake-worker-log";
  fake_log("start " + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) fake_log(std::string("arg ") + argv[i]);
  for (char** entry = environ; entry && *entry; ++entry) fake_log(std::string("env ") + *entry);

  std::vector<std::string> steps;
  {
    std::ifstream script(folder / "fake-worker-script", std::ios::binary);
    for (std::string line; std::getline(script, line);) steps.push_back(line);
  }
  if (steps.empty()) steps.push_back("ready");
  if (steps.size() == 1) steps.push_back("echo");
  if (!fake_step(steps[0], 0)) return 0;

  std::string buffer;
  std::size_t served = 0;
  char chunk[65536];
  for (;;) {
    const std::size_t newline = buffer.find('\n');
    if (newline == std::string::npos) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    fake_log("request " + line);
    auto parsed = tova::json::parse(line);
    if (!parsed || !parsed->is_object()) return 0;
    const tova::json::Value* id_value = parsed->get("id");
    if (!id_value) return 0;
    auto id = tova::json::read_u64(*id_value);
    if (!id) return 0;
    ++served;
    const std::string& step = steps[std::min(served, steps.size() - 1)];
    if (!fake_step(step, *id)) return 0;
  }
}
