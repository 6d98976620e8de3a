#include <cstdio>
#include "support/bridge_session.h"

#include "support/scratch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tova::testing {

namespace {

// Reads lines into `lines` until one begins with `stop` (kept) or the output ends.
void read_lines(std::FILE* from, std::vector<std::string>& lines, const std::string* stop) {
  std::string current;
  for (int c; (c = std::fgetc(from)) != EOF;) {
    if (c != '\n') {
      current.push_back(static_cast<char>(c));
      continue;
    }
    lines.push_back(current);
    if (stop && current.rfind(*stop, 0) == 0) return;
    current.clear();
  }
}

}  // namespace

BridgeSession::BridgeSession(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                             const std::vector<std::string>& launcher) {
  int in[2];
  int out[2];
  // Close-on-exec: another program the test starts (a clipboard owner that stays in the background)
  // must not keep the bridge's input open, or the bridge never sees its end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (auto bus = tova::testing::test_session_bus_address()) setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(TOVALINE_EXE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
}

BridgeSession::~BridgeSession() { finish(); }

std::vector<std::string> BridgeSession::call(int id, const std::string& cmd, const json::Value& args) {
  json::Object request{{"id", json::Value(id)}, {"cmd", json::Value(cmd)}, {"args", args}};
  return send(json::Value(std::move(request)));
}

std::vector<std::string> BridgeSession::send(const json::Value& request) {
  std::vector<std::string> lines;
  if (!to_ || !from_) return lines;
  const json::Value* id = request.get("id");
  const std::string reply_start = "{\"id\":" + (id ? json::to_compact(*id) : std::string("null")) + ",";
  const std::string line = json::to_compact(request) + "\n";
  std::fputs(line.c_str(), to_);
  std::fflush(to_);
  read_lines(from_, lines, &reply_start);
  return lines;
}

void BridgeSession::write(const json::Value& request) {
  if (!to_) return;
  const std::string line = json::to_compact(request) + "\n";
  std::fputs(line.c_str(), to_);
  std::fflush(to_);
}

json::Value BridgeSession::reply(int id) {
  for (;;) {
    if (auto it = replies_.find(id); it != replies_.end()) return it->second;
    if (!from_) return json::Value();
    std::string line;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF) return json::Value();
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const json::Value* rid = parsed->get("id");
    if (!rid || !rid->is_uint()) continue;
    replies_[static_cast<int>(rid->as_uint())] = *parsed;
  }
}

std::vector<std::string> BridgeSession::remaining_lines() {
  std::vector<std::string> lines;
  if (from_) read_lines(from_, lines, nullptr);
  return lines;
}

int BridgeSession::finish() {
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
  if (from_) {
    std::fclose(from_);
    from_ = nullptr;
  }
  return result;
}

}  // namespace tova::testing
