#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tova::testing {

namespace {

// -1, with `fd` closed and the errno of the call that failed kept.
int closed_failing(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// `fd` bound at `address` and listening, or closed_failing.
int listening_or_closed(int fd, const sockaddr* address, socklen_t size, int backlog) {
  if (::bind(fd, address, size) != 0 || ::listen(fd, backlog) != 0) return closed_failing(fd);
  return fd;
}

}  // namespace

int listen_on_loopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listening_or_closed(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address), backlog) < 0) return -1;
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return closed_failing(fd);
  port = ntohs(address.sin_port);
  return fd;
}

int listen_on_unix_socket(const std::filesystem::path& path, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  return listening_or_closed(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address), backlog);
}

}  // namespace tova::testing
