// The fake LLM provider as a process, for the bridge and node tests:
//   fake_llm --script FILE.json [--port-file PATH] [--log PATH]
// It serves the script's replies on 127.0.0.1 (the form is described in fake_llm.h), writes its
// port to the port file once it listens, appends each request to the log as one JSON line, and
// exits on SIGTERM or SIGINT, or when its standard input (a pipe or socket) closes.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "support/fake_llm/fake_llm.h"

namespace {

int fake_llm_usage() {
  std::fprintf(stderr, "usage: fake_llm --script FILE.json [--port-file PATH] [--log PATH]\n");
  return 2;
}

bool fake_llm_write_port(const std::string& path, std::uint16_t port, std::string& error) {
  // Written aside and renamed, so a reader never sees a partial number.
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) {
      error = "cannot write " + temp;
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temp + " to " + path;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, port_file, log_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return fake_llm_usage();
    if (arg == "--script") script_path = argv[++i];
    else if (arg == "--port-file") port_file = argv[++i];
    else if (arg == "--log") log_path = argv[++i];
    else return fake_llm_usage();
  }
  if (script_path.empty()) return fake_llm_usage();

  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake_llm: cannot read %s\n", script_path.c_str());
    return 1;
  }
  std::stringstream script;
  script << in.rdbuf();

  // The signals are taken from a descriptor; the server's thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("fake_llm: signalfd");
    return 1;
  }

  std::FILE* log = nullptr;
  if (!log_path.empty()) {
    log = std::fopen(log_path.c_str(), "a");
    if (!log) {
      std::fprintf(stderr, "fake_llm: cannot open %s\n", log_path.c_str());
      return 1;
    }
  }

  auto owned = std::make_unique<tova::testing::FakeLlm>();
  auto& fake = *owned;
  std::string error;
  if (!tova::testing::load_fake_llm_script(fake, script.str(), error)) {
    std::fprintf(stderr, "fake_llm: %s\n", error.c_str());
    return 1;
  }
  if (log) {
    fake.on_request([log](const tova::testing::FakeLlmRequest& request) {
      std::string line = tova::testing::fake_llm_request_json(request) + "\n";
      std::fwrite(line.data(), 1, line.size(), log);
      std::fflush(log);
    });
  }
  if (!port_file.empty() && !fake_llm_write_port(port_file, fake.port(), error)) {
    std::fprintf(stderr, "fake_llm: %s\n", error.c_str());
    return 1;
  }

  // Standard input is watched only when it is a pipe or a socket: a background start from a
  // shell gets /dev/null, which would end the fake at once.
  struct stat in_stat {};
  bool watch_stdin = fstat(0, &in_stat) == 0 && (S_ISFIFO(in_stat.st_mode) || S_ISSOCK(in_stat.st_mode));
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {0, POLLIN, 0}};
    int ready = poll(fds, watch_stdin ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) == sizeof info && info.ssi_signo == SIGPIPE) continue;
      break;
    }
    if (watch_stdin && fds[1].revents) {
      char buffer[4096];
      ssize_t got = read(0, buffer, sizeof buffer);
      if (got <= 0 && !(got < 0 && errno == EINTR)) break;
    }
  }
  // The server's thread logs until the fake is gone; only then is the log closed.
  owned.reset();
  if (log) std::fclose(log);
  return 0;
}
