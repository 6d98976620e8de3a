// The shared HTTP client against a one-shot server on the loopback interface.
#include <gtest/gtest.h>

#include "support/loopback.h"
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/http_client.h"

using namespace tova;

namespace {

// Accepts one connection, records the request head, answers with `response`.
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    std::uint16_t port = 0;
    fd_ = tova::testing::listen_on_loopback(port);
    port_ = port;
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Reads until the blank line that ends the head, which is enough for a GET without a body.
      // The request is stored before the answer is written, so it is complete once the client has
      // its response.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      (void)!write(c, response_.data(), response_.size());
      close(c);
    });
  }
  ~OneShotServer() {
    // Wakes a thread still waiting in accept, so that the join below returns even if no client
    // ever connected.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string response_;
  std::string request_;
  std::thread thread_;
};

// libcurl treats a return value other than the number of bytes offered as a write error and aborts
// the transfer, so the full count is reported although nothing is kept.
std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

TEST(HttpClient, GoesDirectlyDoesNotFollowRedirectsAndSendsNoUserAgent) {
  // A proxy in the environment must not be used: the request still reaches the server directly.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto client = HttpClient::build();
  ASSERT_TRUE(client.ok());
  OneShotServer server(
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  CURL* easy = curl_easy_init();
  // The shared settings go onto a plain easy handle; the test adds just the address and a body
  // sink.
  ASSERT_TRUE((*client)->configure(easy));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/probe";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignore_body);
  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  // Cleared before the checks, so later requests in this process do not see the proxy settings.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(status, 302);  // the redirect is handed back, not followed
  // A request sent through a proxy would name the full URL here, so the bare path also shows a
  // direct connection.
  EXPECT_EQ(server.request().rfind("GET /probe HTTP/1.1\r\n", 0), 0u) << server.request();
  EXPECT_EQ(server.request().find("User-Agent"), std::string::npos) << server.request();
}
