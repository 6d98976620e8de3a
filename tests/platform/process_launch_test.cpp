// The server launcher: what a started server inherits (nothing of the caller's signal mask,
// ignored signals, descriptors or process group), its environment, folder and log, and the reaping
// of children whose handle was dropped; the helper launcher's pipes and environment; the
// exit-status wording.
#include "core/text_util.h"
#include "platform/process_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/fs_util.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

// Starts real programs through the two launchers and looks at them from outside, through their
// /proc entries, their output and their wait status. The helpers here parse those sources; the
// server tests add a scratch folder with an open log, while the piped tests talk to the child over
// its own streams. A /proc check of a child's state comes after launch_test_wait_for_program,
// since earlier values may still belong to the launcher's copy. Each started pid is collected by
// one party, either launch_test_wait or a ChildProcess, because a wait status can be fetched just
// once.
std::map<std::string, std::string> launch_test_status(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = std::string(trim_white_space(line.substr(colon + 1)));
  }
  return out;
}

// The entries are descriptor numbers as text, hence a set of strings. The iterator throws if the
// folder can't be opened, so the child must still be running.
std::set<std::string> launch_test_fds(pid_t pid) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) out.insert(e.path().filename());
  return out;
}

// The child's own state shows only once the program is running: until its exec it is the forked
// copy with the launcher's descriptors, and right after it the loader still has libraries open.
// A sleeping program has done both.
bool launch_test_wait_for_program(pid_t pid, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    // On an error the path comes back empty and matches no name, so a failed read counts as "not
    // yet". The link shows the resolved binary, so name must be that file's own name, not that of
    // a symlink to it.
    const bool ran = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == name;
    // The value looks like "S (sleeping)", so this tests its first letter. A missing State line
    // gives an empty string, which does not match.
    if (ran && launch_test_status(pid)["State"].rfind("S", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A file that can't be opened reads as an empty string.
std::string launch_test_read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the child to end and answers its wait status (the test's own pid only).
int launch_test_wait(pid_t pid) {
  // An interrupted wait is repeated. Any other failure leaves 0, which would read as a clean exit,
  // so wait for a pid once and for children of this process only.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class ServerLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Close-on-exec keeps this descriptor number itself out of the server, which should see the
    // log as its streams 1 and 2. O_APPEND makes each write go to the current end of the file.
    log_ = UniqueFd(::open((dir_.path() / "server.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(log_.get(), 0);
  }
  std::string log_text() const { return launch_test_read(dir_.path() / "server.log"); }

  // Declared before log_, so the log is closed before the folder object is destroyed.
  testing::ScratchDir dir_;
  UniqueFd log_;
};

TEST_F(ServerLaunchTest, ServerInheritsNoMaskIgnoredSignalDescriptorOrGroup) {
  // What a desktop run looks like: INT and TERM blocked for its signal thread, a signal ignored,
  // and a socket open without close-on-exec.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigset_t earlier_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &earlier_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction earlier_usr1 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &earlier_usr1), 0);
  // Opened without SOCK_CLOEXEC on purpose: it would survive an exec unless the launcher keeps it
  // out.
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);

  ServerLaunch launch;
  launch.program = "/bin/sleep";
  // Long enough to be inspected, yet the program ends by itself if the test stops early.
  launch.args = {"30"};
  launch.output_fd = log_.get();
  auto pid = launch_server(launch);

  ::close(leaked);
  ::sigaction(SIGUSR1, &earlier_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &earlier_mask, nullptr);
  // Checked after the signal mask and the handler are restored, so a failed launch does not leave
  // them changed for later tests.
  ASSERT_TRUE(pid) << os_error_text(pid.error());
  ASSERT_TRUE(launch_test_wait_for_program(*pid, "sleep"));

  auto status = launch_test_status(*pid);
  EXPECT_EQ(status["NSpgid"], std::to_string(*pid));  // a group of its own
  // The field is a hex mask with bit n-1 standing for signal n. Had INT (2) and TERM (15) been
  // passed on, it would end in 4002; an ignored USR1 (10) would make SigIgn end in 200.
  EXPECT_EQ(status["SigBlk"], "0000000000000000");
  EXPECT_EQ(status["SigIgn"], "0000000000000000");
  // Neither the socket nor the log's original descriptor may show up here.
  EXPECT_EQ(launch_test_fds(*pid), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/1"), dir_.path() / "server.log");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/2"), dir_.path() / "server.log");

  // From here on the pid belongs to this object, so the end is awaited with poll() and not with
  // launch_test_wait.
  ChildProcess child(*pid);
  auto running = child.poll();
  ASSERT_TRUE(running);
  // The outer result says the query worked; the empty optional inside it means the child is still
  // running.
  EXPECT_FALSE(running->has_value());
  ::kill(*pid, SIGKILL);
  std::optional<int> ended;
  // Up to 500 rounds of 10 ms, about five seconds, since poll() may be asked before the kill has
  // taken effect.
  for (int i = 0; i < 500 && !ended; ++i) {
    auto polled = child.poll();
    ASSERT_TRUE(polled);
    ended = *polled;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(describe_child_exit(*ended), "signal: 9 (SIGKILL)");
  // The status is kept: the pid is no longer waited for.
  auto again = child.poll();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ended);
}

TEST_F(ServerLaunchTest, EnvironmentIsReplacedNotDuplicatedAndFolderAndLogAreTheGivenOnes) {
  ::setenv("TOVA_LAUNCH_TEST_VAR", "inherited", 1);
  // Opening truncates the file, but log_ still refers to the same one. The temporary stream is
  // flushed and closed at the end of this statement, so the line is in place before a child
  // writes.
  std::ofstream(dir_.path() / "server.log") << "earlier line\n";
  const fs::path folder = dir_.path() / "work";
  fs::create_directories(folder);

  ServerLaunch launch;
  launch.program = "env";  // a bare name: found on PATH
  // One name already exists in this process and must be replaced; the other is new and must be
  // added.
  launch.environment = {{"TOVA_LAUNCH_TEST_VAR", "given"}, {"TOVA_LAUNCH_TEST_NEW", "added"}};
  launch.output_fd = log_.get();
  auto env_pid = launch_server(launch);
  ASSERT_TRUE(env_pid) << os_error_text(env_pid.error());
  // Waiting before the second launch also fixes the order in the log: all of env's output comes
  // before the folder printed by pwd.
  EXPECT_EQ(describe_child_exit(launch_test_wait(*env_pid)), "exit status: 0");

  // A fresh request drops the environment and the bare program name; the log has to be set again.
  launch = ServerLaunch{};
  launch.program = "/bin/pwd";
  launch.working_folder = folder;
  launch.output_fd = log_.get();
  auto pwd_pid = launch_server(launch);
  ASSERT_TRUE(pwd_pid);
  launch_test_wait(*pwd_pid);
  ::unsetenv("TOVA_LAUNCH_TEST_VAR");

  const std::string log = log_text();
  EXPECT_TRUE(log.starts_with("earlier line\n")) << log;  // appended, never truncated
  // The newlines on both sides make this match a whole line. Even the first line of env has one
  // before it, thanks to the earlier line.
  EXPECT_NE(log.find("\nTOVA_LAUNCH_TEST_VAR=given\n"), std::string::npos) << log;
  // A duplicated variable would pass the check above and show up here.
  EXPECT_EQ(log.find("TOVA_LAUNCH_TEST_VAR=inherited"), std::string::npos) << log;
  EXPECT_NE(log.find("\nTOVA_LAUNCH_TEST_NEW=added\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n" + folder.string() + "\n")) << log;
}

TEST_F(ServerLaunchTest, MissingProgramsAreNotFound) {
  ServerLaunch launch;
  launch.output_fd = log_.get();
  launch.program = (dir_.path() / "absent").string();
  auto by_path = launch_server(launch);
  ASSERT_FALSE(by_path);
  // The launch call itself reports the missing program; no child is handed out that would then end
  // with an error code.
  EXPECT_EQ(by_path.error(), ENOENT);
  launch.program = "tova-no-such-program-anywhere";
  auto by_name = launch_server(launch);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), ENOENT);
}

TEST_F(ServerLaunchTest, DroppedChildIsReapedOnceItEnds) {
  ServerLaunch launch;
  launch.program = "/bin/sleep";
  launch.args = {"30"};
  launch.output_fd = log_.get();
  auto pid = launch_server(launch);
  ASSERT_TRUE(pid);
  // The list of released children is shared by the whole process. Pruning first and comparing
  // against a baseline keeps children of earlier tests out of the counts.
  reap_released_children();
  const std::size_t before = released_child_count();
  { ChildProcess dropped(*pid); }
  // Dropping the handle neither kills the child nor waits for it; its pid just joins the list.
  EXPECT_EQ(released_child_count(), before + 1);
  reap_released_children();  // still running: stays listed
  EXPECT_EQ(released_child_count(), before + 1);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(*pid)));

  ::kill(*pid, SIGKILL);
  // Ended but not yet waited for: a zombie until the next pruning.
  for (int i = 0; i < 500; ++i) {
    // Z marks a process that has ended but whose status nobody has collected. Its /proc entry
    // stays until then.
    if (launch_test_status(*pid)["State"].starts_with("Z")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(launch_test_status(*pid)["State"].starts_with("Z"));
  reap_released_children();
  EXPECT_EQ(released_child_count(), before);
  // The vanished entry proves that the child was waited for and not merely taken off the list.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
}

// Everything the descriptor gives until its end.
std::string launch_test_drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    // The end comes only when all write ends of the pipe are closed. For a child that copies its
    // input, close that input first or this blocks for good.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream; any error other than an interruption also ends the loop, with
    // what was read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One write, without a loop: a short write counts as failure. The few bytes used here fit into an
// empty pipe at once.
bool launch_test_write(int fd, std::string_view bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

TEST(PipedLaunchTest, EnvironmentIsExactlyTheGivenOne) {
  ::setenv("TOVA_LAUNCH_TEST_VAR", "inherited", 1);
  PipedLaunch launch;
  launch.program = "/usr/bin/env";
  launch.environment = {{"TOKENIZERS_PARALLELISM", "false"}, {"TOVA_LAUNCH_TEST_NEW", "a b=c"}};
  auto child = launch_piped(launch);
  ::unsetenv("TOVA_LAUNCH_TEST_VAR");
  ASSERT_TRUE(child) << os_error_text(child.error());
  // Assigning an empty descriptor closes the write end of the child's input.
  child->input = UniqueFd();
  // Comparing the full output shows that nothing inherited slips in, that the given order is kept
  // and that a value may contain spaces and "=".
  EXPECT_EQ(launch_test_drain(child->output.get()), "TOKENIZERS_PARALLELISM=false\nTOVA_LAUNCH_TEST_NEW=a b=c\n");
  EXPECT_EQ(describe_child_exit(launch_test_wait(child->pid)), "exit status: 0");

  // An empty environment means none at all, not the caller's.
  launch.environment.clear();
  launch.args = {"-0"};
  auto bare = launch_piped(launch);
  ASSERT_TRUE(bare);
  bare->input = UniqueFd();
  EXPECT_EQ(launch_test_drain(bare->output.get()), "");
  launch_test_wait(bare->pid);
}

TEST(PipedLaunchTest, PipesAreTheChildsStreamsAndStayOutOfOtherChildren) {
  // Ignored here, at its default in the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction earlier_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &earlier_pipe), 0);
  PipedLaunch launch;
  launch.program = "/bin/cat";
  auto first = launch_piped(launch);
  // Started while this process holds the first child's pipe ends, the moment at which they could
  // leak into another child.
  auto second = launch_piped(launch);
  ::sigaction(SIGPIPE, &earlier_pipe, nullptr);
  ASSERT_TRUE(first) << os_error_text(first.error());
  ASSERT_TRUE(second) << os_error_text(second.error());
  ASSERT_TRUE(launch_test_wait_for_program(first->pid, "cat"));
  ASSERT_TRUE(launch_test_wait_for_program(second->pid, "cat"));

  for (const int fd : {first->input.get(), first->output.get()}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const std::string proc = "/proc/" + std::to_string(first->pid);
  auto status = launch_test_status(first->pid);
  EXPECT_EQ(status["NSpgid"], std::to_string(first->pid));
  // A passed-on ignored SIGPIPE (13) would set bit 12 and make this end in 1000.
  EXPECT_EQ(status["SigIgn"], "0000000000000000");
  EXPECT_EQ(launch_test_fds(first->pid), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), "/dev/null");
  EXPECT_EQ(launch_test_fds(second->pid), (std::set<std::string>{"0", "1", "2"}));

  // The first child sees the end of its input although the second one still runs.
  ASSERT_TRUE(launch_test_write(first->input.get(), "line one\nline two\n"));
  first->input = UniqueFd();
  // cat ends once the last write end of its input is gone. A copy left in the second child would
  // keep the pipe open and this read would never finish.
  EXPECT_EQ(launch_test_drain(first->output.get()), "line one\nline two\n");
  EXPECT_EQ(describe_child_exit(launch_test_wait(first->pid)), "exit status: 0");

  ASSERT_TRUE(launch_test_write(second->input.get(), "x"));
  second->input = UniqueFd();
  EXPECT_EQ(launch_test_drain(second->output.get()), "x");
  launch_test_wait(second->pid);
}

TEST(PipedLaunchTest, AGivenInputDescriptorIsTheChildsInputInsteadOfAPipe) {
  testing::ScratchDir dir;
  testing::write_file(dir.path() / "in.txt", "from the file\n");
  const UniqueFd file(::open((dir.path() / "in.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  PipedLaunch launch;
  launch.program = "/bin/cat";
  launch.input_fd = file.get();
  auto child = launch_piped(launch);
  ASSERT_TRUE(child) << os_error_text(child.error());
  // With input_fd given no input pipe is made, so there is nothing to write to or close.
  EXPECT_EQ(child->input.get(), -1);
  EXPECT_EQ(launch_test_drain(child->output.get()), "from the file\n");
  EXPECT_EQ(describe_child_exit(launch_test_wait(child->pid)), "exit status: 0");
  // The descriptor stays this program's, open and close-on-exec.
  EXPECT_EQ(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(PipedLaunchTest, MissingOrBareProgramIsNotFound) {
  testing::ScratchDir dir;
  PipedLaunch launch;
  // "cat" is a usual program but has no path: this launcher does not search PATH, whereas
  // launch_server does.
  for (const std::string program : {(dir.path() / "absent").string(), std::string("cat")}) {
    SCOPED_TRACE(program);
    launch.program = program;
    auto child = launch_piped(launch);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), ENOENT);
  }
}

TEST(ChildExitTextTest, UsesTheUsualWording) {
  // Raw wait statuses: the exit code sits in the second byte, so code 1 is 256, and a fatal signal
  // sits in the low seven bits. Bit 0x80 marks a core dump, which makes the last case 11 + 128 =
  // 139.
  const std::pair<int, std::string> cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(describe_child_exit(status), text) << status;
}

}  // namespace
}  // namespace tova
