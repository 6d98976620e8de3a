#include "model_ocr/service_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text_util.h"
#include "model_ocr/hosts.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

namespace {

constexpr int kServiceProbeMillis = 300;

bool service_target_is_loopback_v4(const std::string& host) {
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

bool service_target_is_loopback_v6(const std::string& host) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, host.c_str(), &addr) == 1 && std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
}

// Whether a connection to the address is accepted within the probe's time.
bool service_target_connects(const sockaddr* addr, socklen_t len) {
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, kServiceProbeMillis);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  int error = 0;
  socklen_t error_len = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error == 0;
}

}  // namespace

Result<ServiceTarget> resolve_service_target(std::string_view engine, std::string_view host) {
  auto backend = parse_remote_backend(engine);
  if (!backend) return err(std::move(backend).error());
  auto url = normalize_backend_host(host, *backend);
  if (!url) return err(std::move(url).error());
  if (url->scheme != kSchemeHttp) return err(std::string(kServiceHttpOnly));
  std::string name = url->host.value_or("");
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const bool localhost = equal_ignore_ascii_case(name, kLoopbackName);
  if (!localhost && !service_target_is_loopback_v4(name) && !service_target_is_loopback_v6(name)) {
    return err(std::string(kServiceLoopbackOnly));
  }
  ServiceTarget target;
  target.host = localhost ? "127.0.0.1" : name;
  target.port = url->port_or_known_default().value_or(80);
  return target;
}

std::string service_key(std::string_view engine, const ServiceTarget& target) {
  return std::string(engine) + ":" + target.host + ":" + std::to_string(target.port);
}

std::string service_bind_address(const ServiceTarget& target) {
  const std::string port = std::to_string(target.port);
  if (target.host.find(':') != std::string::npos) return "[" + target.host + "]:" + port;
  return target.host + ":" + port;
}

Status<> probe_loopback_service(std::string_view host, std::uint16_t port) {
  const std::string text(host);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  bool connected = false;
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    connected = service_target_connects(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    connected = service_target_connects(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  } else {
    return err(std::string(kInvalidLoopbackHost));
  }
  if (connected) return err(std::string(kServicePortInUse));
  return ok_status();
}

Result<UniqueFd> open_service_log(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return err(os_error_text(errno));
  return fd;
}

}  // namespace tova::model_ocr
