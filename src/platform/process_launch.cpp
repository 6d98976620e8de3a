#include "platform/process_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace tova {

namespace {

std::vector<char*> launch_pointer_list(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// This program's environment with each of `overrides` set once: an inherited entry of the same
// name is left out rather than shadowed, since programs disagree on which duplicate wins.
std::vector<std::string> launch_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || name == key;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

Result<pid_t, int> launch_spawn(const std::string& program, const std::vector<std::string>& argv, char* const* envp,
                                const posix_spawn_file_actions_t* actions, bool server) {
  const auto args = launch_pointer_list(argv);
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return err(rc);
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  if (server) {
    // Every bit set: glibc's sigfillset leaves out its two internal signals, and a spawned child
    // would then start with those ignored.
    std::memset(&defaults, 0xff, sizeof defaults);
  } else {
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
  }
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (server) {
    // A group of its own: a terminal's Ctrl-C or a signal to this program's group leaves it be.
    ::posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const bool bare = program.find('/') == std::string::npos;
  const int rc = bare ? ::posix_spawnp(&pid, program.c_str(), actions, &attr, args.data(), envp)
                      : ::posix_spawn(&pid, program.c_str(), actions, &attr, args.data(), envp);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(rc);
  return pid;
}

std::mutex g_released_children_mutex;
std::vector<pid_t> g_released_children;  // guarded by g_released_children_mutex

// 0 while running, the pid once reaped, -1 with errno on failure.
pid_t launch_wait_nohang(pid_t pid, int& status) {
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

Result<pid_t, int> spawn_program(const std::string& path, const std::vector<std::string>& argv,
                                 const posix_spawn_file_actions_t* actions) {
  return launch_spawn(path, argv, environ, actions, /*server=*/false);
}

Result<pid_t, int> launch_server(const ServerLaunch& launch) {
  std::vector<std::string> argv;
  argv.reserve(launch.args.size() + 1);
  argv.push_back(launch.program);
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  const auto env_text = launch_environment(launch.environment);
  const auto envp = launch_pointer_list(env_text);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return err(rc);
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, launch.output_fd, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, launch.output_fd, STDERR_FILENO);
  if (rc == 0 && launch.working_folder) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, launch.working_folder->c_str());
  }
  // Whatever this program has open without close-on-exec (a listening socket, a log) stays here.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  Result<pid_t, int> started = err(rc);
  if (rc == 0) started = launch_spawn(launch.program, argv, envp.data(), &actions, /*server=*/true);
  ::posix_spawn_file_actions_destroy(&actions);
  return started;
}

namespace {

// A pipe whose two ends are close-on-exec and above the standard descriptors, so that the dup2 of
// the file actions always makes a new, inheritable copy.
Result<std::pair<UniqueFd, UniqueFd>, int> launch_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(errno);
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return err(errno);
    end = UniqueFd(moved);
  }
  return std::pair<UniqueFd, UniqueFd>(std::move(ends[0]), std::move(ends[1]));
}

}  // namespace

Result<PipedChild, int> launch_piped(const PipedLaunch& launch) {
  std::vector<std::string> argv;
  argv.reserve(launch.args.size() + 1);
  argv.push_back(launch.program);
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_text;
  env_text.reserve(launch.environment.size());
  for (const auto& [key, value] : launch.environment) env_text.push_back(key + "=" + value);
  const auto envp = launch_pointer_list(env_text);

  std::pair<UniqueFd, UniqueFd> to_child;
  if (launch.input_fd < 0) {
    auto made = launch_pipe();
    if (!made) return err(made.error());
    to_child = std::move(made).value();
  }
  auto from_child = launch_pipe();
  if (!from_child) return err(from_child.error());
  auto& [child_reads, parent_writes] = to_child;
  auto& [parent_reads, child_writes] = *from_child;

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return err(rc);
  const int child_input = launch.input_fd >= 0 ? launch.input_fd : child_reads.get();
  int rc = ::posix_spawn_file_actions_adddup2(&actions, child_input, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, child_writes.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  Result<pid_t, int> started = err(rc);
  // A helper is always a known file: a bare name is not looked up anywhere.
  if (rc == 0 && launch.program.find('/') == std::string::npos) {
    started = err(ENOENT);
  } else if (rc == 0) {
    started = launch_spawn(launch.program, argv, envp.data(), &actions, /*server=*/true);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (!started) return err(started.error());
  // The child's ends are its own now; keeping them here would hide the end of either stream.
  return PipedChild{*started, std::move(parent_writes), std::move(parent_reads)};
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_) return;
  std::lock_guard lock(g_released_children_mutex);
  g_released_children.push_back(pid_);
}

Result<std::optional<int>, int> ChildProcess::poll() {
  if (status_) return status_;
  int status = 0;
  const pid_t r = launch_wait_nohang(pid_, status);
  if (r < 0) return err(errno);
  if (r == pid_) status_ = status;
  return status_;
}

void reap_released_children() {
  std::lock_guard lock(g_released_children_mutex);
  std::erase_if(g_released_children, [](pid_t pid) {
    int status = 0;
    // Ended (reaped now) or no longer ours to wait for: either way off the list.
    return launch_wait_nohang(pid, status) != 0;
  });
}

std::size_t released_child_count() {
  std::lock_guard lock(g_released_children_mutex);
  return g_released_children.size();
}

std::string describe_child_exit(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(wait_status);
}

}  // namespace tova
