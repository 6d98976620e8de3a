// The loopback proxy of the download tests never reaches past this machine: a tunnel to any other
// host and any request other than CONNECT are refused, and both are logged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/https_server.h"

namespace tova::testing {
namespace {

// Sends one request head to 127.0.0.1:port and gives the status line of the answer.
std::string loopback_proxy_status_line(std::uint16_t port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buffer[512];
    ssize_t n = 0;
    while (answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(LoopbackConnectProxyTest, RefusesTunnelsPastLoopbackAndPlainRequests) {
  std::string error;
  auto proxy = LoopbackConnectProxy::start(error);
  ASSERT_NE(proxy, nullptr) << error;
  EXPECT_EQ(proxy->url(), "http://127.0.0.1:" + std::to_string(proxy->port()));
  EXPECT_EQ(loopback_proxy_status_line(proxy->port(), "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n"),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(loopback_proxy_status_line(proxy->port(), "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n"),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(loopback_proxy_status_line(proxy->port(), "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed");
  const auto log = proxy->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "CONNECT");
  EXPECT_EQ(log[0].target, "example.org:443");
  EXPECT_EQ(log[1].target, "10.0.0.1:443");
  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].target, "http://127.0.0.1:1/");
}

}  // namespace
}  // namespace tova::testing
