// The shared client's request conventions (time limits, interim answers, the Expect header, the
// body cap, reason phrases) against a scripted server on the loopback interface.
#include <gtest/gtest.h>

#include "support/loopback.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/http_client.h"

using namespace tova;

namespace {

// Accepts one connection, reads the whole request (head and Content-Length body), then lets the
// script answer on the socket.
class LimitsTestServer {
 public:
  using Script = std::function<void(int fd)>;
  // The socket is listening and its port is known before the thread starts, so a client may
  // connect as soon as the constructor returns. The thread serves one connection and ends; a
  // second request to the same server would find nobody accepting.
  explicit LimitsTestServer(Script script) : script_(std::move(script)) {
    std::uint16_t port = 0;
    fd_ = tova::testing::listen_on_loopback(port);
    port_ = port;
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      read_request(c);
      script_(c);
      close(c);
    });
  }
  ~LimitsTestServer() {
    // Shutting the listening socket down wakes a thread still blocked in accept, which then
    // returns without running the script. Without it the join below could wait for ever when no
    // client ever connected. If a script is running, the join waits for it to finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path = "/probe") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request head as received (without the body) and the body's length.
  const std::string& head() const { return head_; }
  std::size_t body_size() const { return body_size_; }

 private:
  void read_request(int c) {
    std::string data;
    char buf[65536];
    std::size_t head_end;
    // The blank line that ends the head may be split over two reads, so the search runs over all
    // data gathered so far. If the peer closes first, head_ stays empty and body_size_ stays 0,
    // and the script still runs.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // The 4 keeps the closing blank line in head_, so even the last header ends in a line break
    // and can be matched as a whole line.
    head_ = data.substr(0, head_end + 4);
    std::size_t length = 0;
    if (auto at = head_.find("Content-Length: "); at != std::string::npos)
      length = std::strtoul(head_.c_str() + at + 16, nullptr, 10);
    // The last read of the head may already have brought part of the body. For a 7 byte body that
    // came along with its head, have starts at 7 and the loop below does not run.
    std::size_t have = data.size() - head_.size();
    while (have < length) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      // Body bytes are counted but not kept. The total is stored before the script answers, so it
      // is complete by the time a client holds the answer.
      have += static_cast<std::size_t>(n);
    }
    body_size_ = have;
  }

  int fd_ = -1;
  int port_ = 0;
  Script script_;
  std::string head_;
  std::size_t body_size_ = 0;
  std::thread thread_;
};

void limits_test_send(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // One send may take only part of a large text, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the whole test process.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client gave up
    sent += static_cast<std::size_t>(n);
  }
}

// Holds the connection open until the client closes it (or 20 s pass, so a broken client cannot
// hang the test run).
void limits_test_wait_for_close(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  // Ends when poll times out with 0 or when read returns 0 because the client closed. Bytes that
  // still arrive are thrown away, and each one restarts the 20 s wait.
  while (poll(&p, 1, 20000) > 0 && read(fd, buf, sizeof buf) > 0) {
  }
}

std::shared_ptr<HttpClient> limits_test_client() {
  auto client = HttpClient::build();
  EXPECT_TRUE(client.ok());
  return *client;
}

// Content-Length is computed from the body, so the two cannot disagree. Connection: close tells
// the client not to reuse a connection that the server drops after one answer.
std::string limits_test_answer(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(HttpClientLimits, TimeLimitEndsAnAnswerThatNeverComesOrNeverFinishes) {
  auto client = limits_test_client();
  {
    // No answer at all: the failure is one of sending the request.
    LimitsTestServer server([](int fd) { limits_test_wait_for_close(fd); });
    // The 300 ms limit is far below the 20 s the server holds on, so it is the client's limit that
    // ends the exchange.
    auto r = client->fetch({HttpMethod::Get, server.url(), std::nullopt, std::chrono::milliseconds(300)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "error sending request for url (" + server.url() + "): operation timed out");
  }
  {
    // Only an interim answer arrives: still no answer, so still a failure of sending.
    LimitsTestServer server([](int fd) {
      limits_test_send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      limits_test_wait_for_close(fd);
    });
    auto r = client->fetch({HttpMethod::Get, server.url(), std::nullopt, std::chrono::milliseconds(300)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "error sending request for url (" + server.url() + "): operation timed out");
  }
  {
    // The head arrives but the body stalls: the failure is one of reading the body.
    LimitsTestServer server([](int fd) {
      // Announces 100 bytes and sends the 7 of "partial", so the client has its status but keeps
      // waiting for 93 more.
      limits_test_send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
      limits_test_wait_for_close(fd);
    });
    auto r = client->fetch({HttpMethod::Get, server.url(), std::nullopt, std::chrono::milliseconds(300)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "error reading response body: operation timed out");
  }
}

TEST(HttpClientLimits, InterimAnswersAreSkippedForTheFinalStatus) {
  auto client = limits_test_client();
  // Two interim heads and the final answer go out in one text, so the client must find where each
  // head ends by itself and must take status and body from the third.
  LimitsTestServer server([](int fd) {
    limits_test_send(fd,
                     "HTTP/1.1 100 Continue\r\n\r\n"
                     "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
                         limits_test_answer("{\"ok\":true}", "201 Created"));
  });
  auto r = client->fetch({HttpMethod::Post, server.url("/api/generate"), std::string("{\"a\":1}"),
                          std::chrono::milliseconds(5000)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  // rfind with position 0 matches only at the very start, which makes this a prefix test on the
  // request line.
  EXPECT_EQ(server.head().rfind("POST /api/generate HTTP/1.1\r\n", 0), 0u) << server.head();
  EXPECT_NE(server.head().find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(server.body_size(), 7u);
}

TEST(HttpClientLimits, LargePostIsSentWithoutAskingForContinue) {
  auto client = limits_test_client();
  LimitsTestServer server([](int fd) { limits_test_send(fd, limits_test_answer("done")); });
  // The body is 3 MiB plus two quotes, 3145730 bytes. For a large POST libcurl adds an Expect:
  // 100-continue header on its own unless told not to, and this server never sends an interim
  // answer.
  const std::string body = "\"" + std::string(3 * 1024 * 1024, 'x') + "\"";
  auto r = client->fetch({HttpMethod::Post, server.url(), body, std::chrono::milliseconds(10000)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server.body_size(), body.size());
  EXPECT_EQ(server.head().find("Expect:"), std::string::npos) << server.head();
}

TEST(HttpClientLimits, BodyReadWholeIsCappedAtSixteenMebibytes) {
  auto client = limits_test_client();
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // The sizes sit on both sides of the limit: exactly the limit is accepted and one byte more is
  // refused, so an off-by-one in the comparison fails here.
  for (const Case& c : {Case{15u << 20, true}, Case{kHttpBodyReadLimit, true},
                        Case{kHttpBodyReadLimit + 1, false}, Case{17u << 20, false}}) {
    SCOPED_TRACE(c.size);
    LimitsTestServer server([&](int fd) { limits_test_send(fd, limits_test_answer(std::string(c.size, 'b'))); });
    auto r = client->fetch({HttpMethod::Get, server.url(), std::nullopt, std::chrono::milliseconds(20000)});
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(),
                "error reading response body: the answer is larger than the 16 MiB limit for a body read whole");
    }
  }
}

TEST(HttpClientLimits, FailuresBeforeAnyAnswerNameTheUrl) {
  auto client = limits_test_client();
  // A port where nothing listens: take one from the kernel and close it again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one. getsockname
  // then tells which it chose, and after the close a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/ps";
  auto refused = client->fetch({HttpMethod::Get, url, std::nullopt, std::chrono::milliseconds(2000)});
  ASSERT_FALSE(refused.ok());
  // Only the beginning of the text is fixed; the reason that follows is printed if the check
  // fails. The malformed address below must give the same beginning, with the text quoted as it
  // was passed in.
  EXPECT_EQ(refused.error().rfind("error sending request for url (" + url + "): ", 0), 0u) << refused.error();
  auto invalid = client->fetch({HttpMethod::Get, "not a url", std::nullopt, std::nullopt});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().rfind("error sending request for url (not a url): ", 0), 0u) << invalid.error();
}

TEST(HttpClientLimits, ReasonPhrasesAndStatusDescriptions) {
  struct Case {
    long status;
    const char* phrase;
  };
  // 299 and 599 lie inside the usual ranges but have no phrase, while 0 and -1 are no status codes
  // at all; all four must give the same placeholder.
  for (const Case& c : {Case{100, "Continue"}, Case{103, "Early Hints"}, Case{200, "OK"},
                        Case{404, "Not Found"}, Case{418, "I'm a teapot"}, Case{429, "Too Many Requests"},
                        Case{503, "Service Unavailable"}, Case{511, "Network Authentication Required"},
                        Case{0, "<unknown status code>"}, Case{299, "<unknown status code>"},
                        Case{599, "<unknown status code>"}, Case{-1, "<unknown status code>"}}) {
    EXPECT_EQ(http_reason_phrase(c.status), c.phrase) << c.status;
  }
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  // The class of the status picks the wording: 404 is told as a client error and 500 as a server
  // error.
  EXPECT_EQ(describe_http_status_failure(404, "http://h/api/ps"),
            "HTTP status client error (404 Not Found) for url (http://h/api/ps)");
  EXPECT_EQ(describe_http_status_failure(500, "http://h/v1/models"),
            "HTTP status server error (500 Internal Server Error) for url (http://h/v1/models)");
  EXPECT_EQ(describe_http_decode_failure("expected value at line 1 column 1"),
            "error decoding response body: expected value at line 1 column 1");
}
