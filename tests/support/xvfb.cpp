#include "support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tova::testing {

XDisplay start_xvfb(const std::string& screen) {
  XDisplay display;
  int fds[2];
  if (pipe(fds) != 0) return {"", "pipe failed", -1};
  const pid_t pid = fork();
  if (pid < 0) return {"", "fork failed", -1};
  if (pid == 0) {
    // Xvfb ends with this program, even one that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    waitpid(pid, nullptr, 0);
    return {"", "Xvfb did not start (scripts/setup.sh installs it)", -1};
  }
  display.name = ":" + number;
  display.server = pid;
  setenv("DISPLAY", display.name.c_str(), 1);
  // GTK's accessibility bridge would start an accessibility bus per test display, which ignores
  // SIGTERM and outlives the test; nothing here tests accessibility.
  setenv("NO_AT_BRIDGE", "1", 1);
  return display;
}

const XDisplay& shared_x_display() {
  static const XDisplay display = [] {
    XDisplay started = start_xvfb();
    if (started.server > 0) {
      static pid_t server = started.server;
      std::atexit([] {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
      });
    }
    return started;
  }();
  return display;
}

}  // namespace tova::testing
