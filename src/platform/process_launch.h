// Starting other programs: always an argument list, never a shell. Three forms: a tool the caller
// wires up itself (its own file actions, waited for by the caller), a long-running server that
// is cut loose from this program's signals, descriptors and process group, with its output
// appended to a log, and a helper cut loose the same way that talks to this program over two pipes. Started servers are owned through ChildProcess, which reaps only its own pid
// without blocking; a handle dropped before its process ended leaves the pid on a list that
// reap_released_children() clears, so an ended server does not stay a zombie.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs_util.h"
#include "core/result.h"

namespace tova {

// Starts `path` with `argv` (argv[0] included) and the given stream set-up; the child inherits the
// environment, its signal mask is empty and SIGPIPE is at its default, so that a tool writing into
// a closed pipe ends instead of spinning. The process id, or the errno of the failure.
Result<pid_t, int> spawn_program(const std::string& path, const std::vector<std::string>& argv,
                                 const posix_spawn_file_actions_t* actions);

struct ServerLaunch {
  // A path (containing "/") is started as it is; a bare name is looked up on PATH.
  std::string program;
  std::vector<std::string> args;  // after the program name
  // Set in the child's copy of this program's environment, replacing an inherited entry.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_folder;  // none: this program's
  int output_fd = -1;  // standard output and standard error; standard input is the null device
};

// Starts a server: its own process group, an empty signal mask, every signal at its default, and
// no descriptor but 0 to 2. The process id, or the errno of the failure (ENOENT: no such program).
Result<pid_t, int> launch_server(const ServerLaunch& launch);

struct PipedLaunch {
  std::string program;            // a path; never looked up on PATH
  std::vector<std::string> args;  // after the program name
  // The child's whole environment: nothing of this program's is passed on.
  std::vector<std::pair<std::string, std::string>> environment;
  // 0 or above: the child's standard input is (a copy of) this descriptor instead of a new pipe,
  // and `input` of the started child stays empty.
  int input_fd = -1;
};

// A started helper and this program's ends of its two pipes, both close-on-exec, so no other child
// started meanwhile holds them and the helper sees the end of its input once `input` is closed.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd input;   // written here, read by the child as its standard input
  UniqueFd output;  // the child's standard output, read here
};

// Starts a helper as launch_server does (its own process group, an empty signal mask, every
// signal at its default, no descriptor but 0 to 2), with standard input and output the two new
// pipes and standard error the null device. The errno of the failure (ENOENT: no such program).
Result<PipedChild, int> launch_piped(const PipedLaunch& launch);

// A started child of this process. Move-only.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // A child whose end was not seen goes to the released list (it is not signalled).
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Looks without blocking: none while the process runs, its wait status once it has ended (kept,
  // so later polls answer the same); the errno when the wait fails.
  Result<std::optional<int>, int> poll();

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Reaps, without blocking, the released children that have ended; the others stay listed.
void reap_released_children();
// How many released children are still listed (for tests).
std::size_t released_child_count();

// A child's end in the usual wording: "exit status: 1", "signal: 9 (SIGKILL)", with
// " (core dumped)" after a signal that wrote a core image.
std::string describe_child_exit(int wait_status);

}  // namespace tova
