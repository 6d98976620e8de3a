// The channel between a second launch and the running instance over real Unix sockets in a scratch
// folder: the answered request, every way of going unanswered, what the listener drops, and the
// refusal of other users (played through the channel's user id, and for real when run as root).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/instance_channel.h"
#include "support/scratch.h"

using namespace tova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A socket bound at `path` and closed again: the file a killed instance leaves.
void leave_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un a = address_of(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::close(fd);
}

// Connects without the channel, sends `bytes` and reads what comes back until the end of the
// stream or `wait`; "<no connection>" when it cannot connect.
std::string ask_raw(const fs::path& path, const std::string& bytes, std::chrono::milliseconds wait = 3000ms) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un a = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

class InstanceChannelTest : public ::testing::Test {
 protected:
  // The folder is short: a socket path has room for about a hundred bytes.
  fs::path folder() const { return scratch.path() / "run"; }
  fs::path endpoint() const { return folder() / "runtime.sock"; }
  std::unique_ptr<InstanceListener> listen(InstanceChannel& channel, std::function<bool()> on_reopen = nullptr) {
    if (!on_reopen) on_reopen = [this] { return ++reopened, true; };
    auto listening = channel.listen(endpoint(), std::move(on_reopen));
    EXPECT_TRUE(listening.ok()) << (listening.ok() ? "" : listening.error());
    return listening.ok() ? std::move(listening).value() : nullptr;
  }

  tova::testing::ScratchDir scratch;
  std::unique_ptr<InstanceChannel> ours = make_unix_instance_channel();
  std::atomic<int> reopened{0};
};

TEST_F(InstanceChannelTest, ARequestOfTheSameUserIsAnsweredOnceTheReopenHasRun) {
  // A folder left open to others is closed when the listener takes it.
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  auto listener = listen(*ours);
  ASSERT_TRUE(listener);
  struct stat st {};
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(endpoint().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int round = 1; round <= 2; ++round) {
    const ReopenOutcome outcome = ours->request_reopen(endpoint(), 2000ms);
    EXPECT_EQ(outcome.answer, ReopenAnswer::Answered) << outcome.detail;
    EXPECT_EQ(reopened.load(), round);
  }

  // Stopped: the socket file goes with it, and a request finds nothing.
  listener->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint())));
  EXPECT_EQ(ours->request_reopen(endpoint(), 500ms).answer, ReopenAnswer::NoAnswer);
  EXPECT_EQ(reopened.load(), 2);
}

// Whatever stands at the endpoint, a request that gets no answer ends as NoAnswer, at once when
// nothing can take it and at the limit when something takes it and stays silent.
TEST_F(InstanceChannelTest, UnansweredRequestsEndWithoutAnAnswerWithinTheLimit) {
  std::vector<std::unique_ptr<InstanceListener>> listeners;
  std::vector<int> fds;
  struct Case {
    const char* name;
    std::function<void()> place;
    bool waits_the_limit;
  };
  const std::vector<Case> cases = {
      {"no socket file", [] {}, false},
      {"a stale socket file", [this] { leave_stale_socket(endpoint()); }, false},
      {"a listener that declines", [&, this] { listeners.push_back(listen(*ours, [] { return false; })); }, false},
      {"a socket that never accepts",
       [&, this] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const sockaddr_un a = address_of(endpoint());
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
         ASSERT_EQ(::listen(fd, 4), 0);
         fds.push_back(fd);
       },
       true},
  };
  constexpr auto kLimit = 600ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0700);
    c.place();
    const auto start = std::chrono::steady_clock::now();
    const ReopenOutcome outcome = ours->request_reopen(endpoint(), kLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.answer, ReopenAnswer::NoAnswer);
    EXPECT_FALSE(outcome.detail.empty());
    if (c.waits_the_limit) {
      EXPECT_GE(took, kLimit);
      EXPECT_LT(took, kLimit + 1000ms);
    } else {
      EXPECT_LT(took, kLimit);
    }
    for (int fd : fds) ::close(fd);
    fds.clear();
    listeners.clear();
  }
  EXPECT_EQ(reopened.load(), 0);
}

TEST_F(InstanceChannelTest, ListeningReplacesAStaleSocketAndNothingElse) {
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0700);
  leave_stale_socket(endpoint());
  {
    auto listener = listen(*ours);
    ASSERT_TRUE(listener);
    EXPECT_EQ(ours->request_reopen(endpoint(), 2000ms).answer, ReopenAnswer::Answered);
  }
  EXPECT_EQ(reopened.load(), 1);

  // A file that is no socket is someone's data: left alone, and the listening fails.
  tova::testing::write_file(endpoint(), "notes");
  auto refused = ours->listen(endpoint(), [] { return true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("not a socket"), std::string::npos) << refused.error();
  EXPECT_EQ(tova::testing::read_file(endpoint()), "notes");
}

// Only the fixed request is acted on, and a connection that says nothing holds the listener for a
// bounded time only: a real request behind it is still answered within the asker's limit.
TEST_F(InstanceChannelTest, TheListenerActsOnTheFixedRequestOnly) {
  auto listener = listen(*ours);
  ASSERT_TRUE(listener);
  EXPECT_EQ(ask_raw(endpoint(), "show\n"), "");
  EXPECT_EQ(ask_raw(endpoint(), "reopen now\n"), "");
  EXPECT_EQ(reopened.load(), 0);
  EXPECT_EQ(ask_raw(endpoint(), std::string(kReopenRequest)), std::string(kReopenAnswer));
  EXPECT_EQ(reopened.load(), 1);

  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un a = address_of(endpoint());
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const ReopenOutcome behind = ours->request_reopen(endpoint(), 2000ms);
  EXPECT_EQ(behind.answer, ReopenAnswer::Answered) << behind.detail;
  EXPECT_EQ(reopened.load(), 2);
  ::close(silent);
}

TEST_F(InstanceChannelTest, OtherUsersAreRefused) {
  auto listener = listen(*ours);
  ASSERT_TRUE(listener);

  // Played through the channel's user: to another user our folder and socket are foreign, so it
  // neither asks nor listens there.
  auto theirs = make_unix_instance_channel(::geteuid() + 1);
  const ReopenOutcome asked = theirs->request_reopen(endpoint(), 1000ms);
  EXPECT_EQ(asked.answer, ReopenAnswer::Refused);
  EXPECT_NE(asked.detail.find("not a folder of this user"), std::string::npos) << asked.detail;
  auto listened = theirs->listen(folder() / "theirs.sock", [] { return true; });
  ASSERT_FALSE(listened.ok());
  EXPECT_NE(listened.error().find("belongs to another user"), std::string::npos) << listened.error();
  EXPECT_EQ(reopened.load(), 0);

  if (::geteuid() != 0) GTEST_SKIP() << "the checks against a real second user need root";

  // A process of another user reaches the socket (the test opens the folder and the socket to it):
  // it is dropped unread, and nothing runs.
  ::chmod(scratch.path().c_str(), 0711);
  ::chmod(folder().c_str(), 0711);
  ::chmod(endpoint().c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const std::string got = ask_raw(endpoint(), std::string(kReopenRequest), 3000ms);
    ::_exit(got == "<no connection>" ? 2 : got.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not connect, 1: answered, 3: could not change user";
  EXPECT_EQ(reopened.load(), 0);

  // A socket file of another user in our folder is not asked.
  ::chmod(folder().c_str(), 0700);
  ASSERT_EQ(::chown(endpoint().c_str(), kNobody, kNobody), 0);
  const ReopenOutcome foreign_file = ours->request_reopen(endpoint(), 1000ms);
  EXPECT_EQ(foreign_file.answer, ReopenAnswer::Refused);
  EXPECT_NE(foreign_file.detail.find("belongs to another user"), std::string::npos) << foreign_file.detail;

  // Folder and socket that look like the user's, but the process behind them is another user's:
  // refused once its credentials are read, before the request is sent.
  ASSERT_EQ(::chown(folder().c_str(), kNobody, kNobody), 0);
  auto nobody = make_unix_instance_channel(kNobody);
  const ReopenOutcome foreign_process = nobody->request_reopen(endpoint(), 1000ms);
  EXPECT_EQ(foreign_process.answer, ReopenAnswer::Refused);
  EXPECT_NE(foreign_process.detail.find("the process at"), std::string::npos) << foreign_process.detail;
  EXPECT_EQ(reopened.load(), 0);
  ASSERT_EQ(::chown(folder().c_str(), 0, 0), 0);
}

}  // namespace
