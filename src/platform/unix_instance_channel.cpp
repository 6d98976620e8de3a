/*
 * Lets one process ask a running instance, over a Unix stream socket, to reopen. The listening
 * side prepares a folder and a socket file restricted to one user, then hands both socket and file
 * identity to a listener whose thread serves connections one at a time and answers only when the
 * callback returns true. The asking side checks the owner of the folder, the socket and the
 * process behind it before it sends the request, then waits for the answer. A pipe wakes the
 * listener's thread so that it can be stopped and joined.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "platform/instance_channel.h"

namespace tova {

namespace {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

// A request's bytes must arrive within this time of the connection, so that a client that says
// nothing cannot hold the listener.
constexpr std::chrono::milliseconds kRequestReadLimit{1000};

// Owns one file descriptor and closes it when destroyed; -1 stands for none. Copying is disabled
// because two owners would close the same number twice, and the second close could hit a
// descriptor opened in between.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string described(const fs::path& path) { return fmt::format("\"{}\"", path.string()); }

// False when the path is empty or does not fit. The >= keeps one byte for the terminating zero,
// which the memset has already written: sun_path holds 108 bytes on Linux, so the longest path
// accepted has 107.
bool socket_address(const fs::path& endpoint, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = endpoint.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// The user id comes from the kernel, which notes it when the peer connects or starts listening,
// and not from anything the peer sends.
std::optional<uid_t> peer_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

// Waits until `fd` has one of `events` (true), the deadline passes or `wake` becomes readable
// (false).
bool wait_for(int fd, short events, SteadyTime deadline, int wake = -1) {
  for (;;) {
    // The cast drops the fraction of a millisecond and the poll below adds one back: with 4.7 ms
    // left it waits 5 ms, not 4. Less than a whole millisecond left counts as the deadline passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Tested before fd, so a stop wins over data that became ready in the same poll.
    if (wake >= 0 && fds[1].revents) return false;
    // An error or hang-up on fd also counts as ready; the caller's next call on the socket then
    // reports it.
    if (fds[0].revents) return true;
  }
}

// Reads one line: until a line feed, `size` bytes, the end of the stream or the deadline. The bytes
// read.
std::string read_up_to(int fd, std::size_t size, SteadyTime deadline, int wake = -1) {
  std::string data;
  char buffer[64];
  while (data.size() < size && data.find('\n') == std::string::npos) {
    if (!wait_for(fd, POLLIN, deadline, wake)) break;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
    // Both cases go back through wait_for, which checks the deadline again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The stream has ended or failed. What came so far is returned, and callers notice a cut-off
    // text by comparing it with the whole one they expect.
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

bool send_all(int fd, std::string_view bytes, SteadyTime deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone an ordinary error instead of a SIGPIPE, which by
    // default ends the process. The call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The endpoint's folder, made when missing: a folder (not a link) of `user`, open to nobody else.
Status<> private_folder(const fs::path& folder, uid_t user) {
  if (int e = create_private_folders(folder)) return err("cannot create " + described(folder) + ": " + os_error_text(e));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test
  // below.
  if (::lstat(folder.c_str(), &st) != 0) return err("cannot examine " + described(folder) + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(described(folder) + " is not a folder");
  if (st.st_uid != user) return err(described(folder) + " belongs to another user");
  // 077 covers the rights of group and others: mode 0755 leaves 055 and is tightened, while 0700
  // leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return err("cannot close " + described(folder) + " to other users: " + os_error_text(errno));
  return ok_status();
}

// Owns the bound socket, the wake pipe and the serving thread. The device and inode numbers
// identify the socket file, so that stop() can tell it from a later one at the same path. The
// callback runs on the serving thread and must not call stop(), which would wait for its own
// thread.
class UnixInstanceListener final : public InstanceListener {
 public:
  UnixInstanceListener(fs::path endpoint, uid_t user, int listening, int wake_read, int wake_write, dev_t device,
                       ino_t inode, std::function<bool()> on_reopen)
      : endpoint_(std::move(endpoint)),
        user_(user),
        listening_(listening),
        wake_read_(wake_read),
        wake_write_(wake_write),
        device_(device),
        inode_(inode),
        on_reopen_(std::move(on_reopen)) {
    // Started in the body, once the members that run() reads are initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~UnixInstanceListener() override { stop(); }

  // May be called repeatedly, and the destructor calls it too. The lock is held through the join,
  // so a second caller returns only after the first has finished.
  void stop() override {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
    const char byte = 1;
    // The byte is never read out, so the pipe stays readable and ends both the poll in run() and a
    // request read in progress. A callback already running is waited for.
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    // The file goes only while it is still the one bound here.
    struct stat st {};
    if (::lstat(endpoint_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
      ::unlink(endpoint_.c_str());
    listening_.reset();
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{listening_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // The connection must be non-blocking: the reads and writes rely on EAGAIN to get back to
      // their deadlines.
      Descriptor connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.get() < 0) {
        // Out of descriptors, say: the pending connection stays, so pause rather than spin.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Further clients wait in the socket's queue meanwhile. The connection closes at the end of
      // this pass, so a client that got no answer sees the end of the stream rather than waiting
      // out its limit.
      serve(connection.get());
    }
  }

  void serve(int connection) {
    // Only the user's own processes may ask; another user's is dropped before it is read.
    const std::optional<uid_t> peer = peer_user(connection);
    if (!peer || *peer != user_) return;
    const std::string request = read_up_to(connection, kReopenRequest.size(),
                                           std::chrono::steady_clock::now() + kRequestReadLimit, wake_read_.get());
    // A short, late or different request gets no reply.
    if (request != kReopenRequest) return;
    if (!on_reopen_ || !on_reopen_()) return;
    (void)send_all(connection, kReopenAnswer, std::chrono::steady_clock::now() + kRequestReadLimit);
  }

  const fs::path endpoint_;
  const uid_t user_;
  Descriptor listening_;
  Descriptor wake_read_;
  Descriptor wake_write_;
  const dev_t device_;
  const ino_t inode_;
  const std::function<bool()> on_reopen_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::thread thread_;
};

class UnixInstanceChannel final : public InstanceChannel {
 public:
  explicit UnixInstanceChannel(uid_t user) : user_(user) {}

  // No connection is tried here, so a socket of this user that is still being served is unlinked
  // like a stale one. The caller must know beforehand that no other instance listens at the
  // endpoint.
  Result<std::unique_ptr<InstanceListener>> listen(const fs::path& endpoint, std::function<bool()> on_reopen) override {
    const fs::path folder = endpoint.parent_path();
    if (folder.empty() || endpoint.filename().empty()) return err("no folder for the endpoint " + described(endpoint));
    sockaddr_un address{};
    if (!socket_address(endpoint, address)) return err("the socket path " + described(endpoint) + " is too long");
    if (auto made = private_folder(folder, user_); !made) return err(std::move(made).error());
    // What a process that ended left behind; anything else there is not ours to remove.
    struct stat st {};
    if (::lstat(endpoint.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != user_)
        return err(described(endpoint) + " is in the way: not a socket of this user");
      // ENOENT means the file vanished since the lstat, which is just as good.
      if (::unlink(endpoint.c_str()) != 0 && errno != ENOENT)
        return err("cannot remove the stale " + described(endpoint) + ": " + os_error_text(errno));
    } else if (errno != ENOENT) {
      return err("cannot examine " + described(endpoint) + ": " + os_error_text(errno));
    }
    Descriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listening.get() < 0) return err("cannot make a socket: " + os_error_text(errno));
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return err("cannot bind " + described(endpoint) + ": " + os_error_text(errno));
    // For failures after bind, which has created the socket file. errno is saved first because
    // unlink may change it.
    auto fail = [&](const std::string& what) {
      const int e = errno;
      ::unlink(endpoint.c_str());
      return err(what + ": " + os_error_text(e));
    };
    // The folder is closed to others already; the socket is as well.
    if (::chmod(endpoint.c_str(), 0600) != 0) return fail("cannot restrict " + described(endpoint));
    // Examined again because st may still describe the file removed above; the listener needs the
    // identity of the new one.
    if (::lstat(endpoint.c_str(), &st) != 0) return fail("cannot examine " + described(endpoint));
    // Until this call connections are refused, so no client gets in before the mode is set.
    if (::listen(listening.get(), 8) != 0) return fail("cannot listen at " + described(endpoint));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make the listener's wake pipe");
    return std::unique_ptr<InstanceListener>(std::make_unique<UnixInstanceListener>(
        endpoint, user_, listening.release(), wake[0], wake[1], st.st_dev, st.st_ino, std::move(on_reopen)));
  }

  // Refused means that the folder is not this user's, or that the socket or the process behind it
  // belongs to another user; other failures are NoAnswer. One deadline spans connecting, sending
  // and waiting, and the wait includes the time the other side's callback takes.
  ReopenOutcome request_reopen(const fs::path& endpoint, std::chrono::milliseconds limit) override {
    const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
    auto no_answer = [](std::string detail) { return ReopenOutcome{ReopenAnswer::NoAnswer, std::move(detail)}; };
    auto refused = [](std::string detail) { return ReopenOutcome{ReopenAnswer::Refused, std::move(detail)}; };
    const fs::path folder = endpoint.parent_path();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return no_answer("no folder " + described(folder));
    if (!S_ISDIR(st.st_mode) || st.st_uid != user_)
      return refused(described(folder) + " is not a folder of this user");
    if (::lstat(endpoint.c_str(), &st) != 0) return no_answer("nothing listens at " + described(endpoint));
    if (!S_ISSOCK(st.st_mode)) return no_answer(described(endpoint) + " is not a socket");
    if (st.st_uid != user_) return refused("the socket " + described(endpoint) + " belongs to another user");
    sockaddr_un address{};
    if (!socket_address(endpoint, address)) return no_answer("the socket path " + described(endpoint) + " is too long");

    Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.get() < 0) return no_answer("cannot make a socket: " + os_error_text(errno));
    for (;;) {
      if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
      const int e = errno;
      if (e == EINTR) continue;
      // A listener whose queue is full may take the connection a little later.
      if (e == EAGAIN) {
        if (std::chrono::steady_clock::now() >= deadline) return no_answer("the instance takes no connection");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (e == EINPROGRESS) {
        if (!wait_for(connection.get(), POLLOUT, deadline)) return no_answer("the instance takes no connection");
        // Being writable only says that the attempt is over; SO_ERROR says how it ended. If
        // getsockopt itself fails, failure stays 0 and errno supplies the text.
        int failure = 0;
        socklen_t size = sizeof failure;
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0)
          return no_answer("cannot connect to " + described(endpoint) + ": " + os_error_text(failure ? failure : errno));
        break;
      }
      // ECONNREFUSED: a socket file whose process has ended.
      return no_answer("cannot connect to " + described(endpoint) + ": " + os_error_text(e));
    }
    // The checks above concern files; this one concerns the process that listens, and comes before
    // any byte is sent.
    const std::optional<uid_t> peer = peer_user(connection.get());
    if (!peer) return no_answer("cannot read the credentials of the process at " + described(endpoint));
    if (*peer != user_) return refused("the process at " + described(endpoint) + " belongs to another user");
    if (!send_all(connection.get(), kReopenRequest, deadline))
      return no_answer("cannot send the request to " + described(endpoint));
    // A timeout, an early end of the stream and a different text all fail this comparison.
    if (read_up_to(connection.get(), kReopenAnswer.size(), deadline) != kReopenAnswer)
      return no_answer("no answer from the instance at " + described(endpoint));
    return ReopenOutcome{ReopenAnswer::Answered, {}};
  }

 private:
  const uid_t user_;
};

}  // namespace

std::unique_ptr<InstanceChannel> make_unix_instance_channel(uid_t user) {
  return std::make_unique<UnixInstanceChannel>(user);
}

// The effective user id is the one that owns files this process creates and the one that
// SO_PEERCRED reports, so the ownership checks compare like with like.
std::unique_ptr<InstanceChannel> make_unix_instance_channel() { return make_unix_instance_channel(::geteuid()); }

}  // namespace tova
