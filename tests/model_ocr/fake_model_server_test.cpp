/*
 * Drives the fake model server over real loopback connections and checks its answers, its request
 * log and the ways a stream can end. Most tests use a small libcurl wrapper that keeps each piece
 * of body with its arrival time; malformed requests are written straight to a socket, where the
 * bytes can be chosen freely. Each test starts its own server and sets the answers before
 * fetching. Where timings from the log are checked, the test first waits for the answers to be
 * finished, since a client may hold the whole response before the server has noted its time.
 */
#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one transfer gave: libcurl's code, the status, and each piece of body as it arrived.
struct FakeServerFetch {
  CURLcode code = CURLE_OK;
  // Stays 0 when the connection ended before a response head arrived, which tells a silent hang
  // from a stalled stream.
  long status = 0;
  std::vector<std::string> pieces;
  // Filled together with `pieces`, so the same index gives a piece and its time.
  std::vector<Clock::time_point> arrivals;
  std::string body() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
};

// libcurl takes any return value other than the full byte count as a failure and aborts the
// transfer. The data has no terminating zero, hence the explicit length.
size_t fake_server_test_write(char* data, size_t size, size_t count, void* target) {
  auto* fetch = static_cast<FakeServerFetch*>(target);
  fetch->pieces.emplace_back(data, size * count);
  fetch->arrivals.push_back(Clock::now());
  return size * count;
}

struct FakeServerUpload {
  std::string data;
  // How much has been handed over; it never passes data.size(), so the subtraction in the read
  // callback cannot wrap.
  std::size_t offset = 0;
};

// Hands the upload over in pieces of at most 1000 bytes, so a chunked request has several chunks.
size_t fake_server_test_read(char* buffer, size_t size, size_t count, void* source) {
  auto* upload = static_cast<FakeServerUpload*>(source);
  // The smallest of the room in the buffer, the bytes left and 1000. An upload of 2500 bytes goes
  // out as 1000, 1000 and 500; the next call gives 0, which tells libcurl that the body is
  // complete.
  const std::size_t n = std::min({size * count, upload->data.size() - upload->offset, std::size_t{1000}});
  std::copy_n(upload->data.data() + upload->offset, n, buffer);
  upload->offset += n;
  return n;
}

// Owns one libcurl handle. Repeated fetches go through the same handle so that its open connection
// can be reused, which the connection counts in the tests rely on.
struct FakeServerEasy {
  CURL* easy = curl_easy_init();
  ~FakeServerEasy() { curl_easy_cleanup(easy); }

  // GET, or POST with `body` when it is given; `chunked` sends the body with chunked framing.
  FakeServerFetch fetch(const std::string& url, const std::string* body = nullptr,
                        std::vector<std::string> header_lines = {}, bool chunked = false) {
    FakeServerFetch result;
    FakeServerUpload upload;
    // Clears the options of the previous fetch, including its pointers to locals that no longer
    // exist, and turns a POST back into a GET. Open connections survive a reset.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Keeps a proxy set in the environment from catching the loopback requests.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, fake_server_test_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &result);
    // An upper bound for a server that never answers. The option is read as a long through
    // variable arguments, so the L suffix matters.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    if (body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      if (chunked) {
        upload.data = *body;
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, fake_server_test_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
        // With this header and no size given, libcurl frames whatever the read callback returns as
        // chunks.
        header_lines.push_back("Transfer-Encoding: chunked");
      } else {
        // libcurl keeps only the pointer here, so the caller's string has to live until the
        // transfer is done. The explicit size below avoids relying on a terminating zero.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      }
    }
    curl_slist* headers = nullptr;
    // Appending returns the head of the list, which is null until the first line is added; a null
    // list leaves libcurl's own headers as they are.
    for (const std::string& line : header_lines) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    result.code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    // The handle refers to the list during the transfer, so it is freed only afterwards.
    curl_slist_free_all(headers);
    return result;
  }
};

// A fatal assertion cannot be used in a function that returns a value, so this one only records
// the failure and the callers stop on null themselves.
std::unique_ptr<FakeModelServer> start_fake_server() {
  std::string error;
  auto server = FakeModelServer::start(error);
  EXPECT_NE(server, nullptr) << error;
  return server;
}

// Mixes GET, plain POST, chunked POST and an unanswered path on one handle. A body the server left
// partly unread would be taken for the start of the next request, so the later entries check the
// earlier reads as well.
TEST(FakeModelServer, KeepsOneConnectionForSeveralRequestsAndLogsEach) {
  auto server = start_fake_server();
  ASSERT_NE(server, nullptr);
  server->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
  server->set_answer("POST", "/api/generate", FakeAnswer::json(500, R"({"error":"boom"})"));
  FakeServerEasy client;

  const FakeServerFetch first = client.fetch(server->base_url() + "/api/ps");
  // Large enough that libcurl asks for 100-continue on the way.
  const std::string body = R"({"model":"m","prompt":")" + std::string(2'000'000, 'x') + "\"}";
  const FakeServerFetch second = client.fetch(server->base_url() + "/api/generate?autoload=false", &body,
                                              {"Content-Type: application/json", "X-Probe: one"});
  const std::string small = "abc";
  const FakeServerFetch chunked = client.fetch(server->base_url() + "/api/generate", &small, {}, true);
  const std::string large(2500, 'y');
  // At 2500 bytes this body needs three chunks, where the "abc" above fits in one.
  const FakeServerFetch chunked_large = client.fetch(server->base_url() + "/api/generate", &large, {}, true);
  const FakeServerFetch missing = client.fetch(server->base_url() + "/v1/models");

  EXPECT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body(), R"({"models":[]})");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body(), R"({"error":"boom"})");
  EXPECT_EQ(chunked.status, 500);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body(), "");
  // Neither the 500 answers nor the 404 may close the connection.
  EXPECT_EQ(server->connections_accepted(), 1u);

  ASSERT_TRUE(server->wait_for_answers(5, 5s));
  const std::vector<FakeRequest> log = server->requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/ps");
  EXPECT_EQ(log[0].query, "");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, "/api/generate");
  // The query is logged apart from the path and without its question mark; the answer was found by
  // the path alone.
  EXPECT_EQ(log[1].query, "autoload=false");
  EXPECT_EQ(log[1].body, body);
  EXPECT_EQ(log[1].header("content-type"), "application/json");
  // Names are looked up without regard to case, and an absent header is nullopt, not an empty
  // string.
  EXPECT_EQ(log[1].header("X-PROBE"), "one");
  EXPECT_EQ(log[1].header("X-Absent"), std::nullopt);
  EXPECT_EQ(log[1].header("Expect"), "100-continue");
  EXPECT_EQ(log[2].body, "abc");
  EXPECT_EQ(log[2].header("Transfer-Encoding"), "chunked");
  // The log holds the decoded body, with the chunks joined and their framing removed.
  EXPECT_EQ(log[3].body, large);
  EXPECT_EQ(log[4].path, "/v1/models");
  for (const FakeRequest& request : log) {
    // Connections are numbered from 1.
    EXPECT_EQ(request.connection, 1u);
    EXPECT_TRUE(request.server_time.has_value());
  }
}

TEST(FakeModelServer, QueuedAnswersComeFirstInOrderThenTheStandingOne) {
  auto server = start_fake_server();
  ASSERT_NE(server, nullptr);
  // The standing answer is set first on purpose: what is queued later still goes ahead of it.
  server->set_answer("GET", "/v1/models", FakeAnswer::json(200, "loaded"));
  server->queue_answer("GET", "/v1/models", FakeAnswer::json(200, "loading 1"));
  server->queue_answer("GET", "/v1/models", FakeAnswer::json(200, "loading 2"));
  FakeServerEasy client;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) bodies.push_back(client.fetch(server->base_url() + "/v1/models").body());
  // Four fetches use up the two queued answers and then get the standing one twice, which shows
  // that it is not consumed.
  EXPECT_EQ(bodies, (std::vector<std::string>{"loading 1", "loading 2", "loaded", "loaded"}));
  // Another method on the same path has no answer.
  const std::string body = "{}";
  EXPECT_EQ(client.fetch(server->base_url() + "/v1/models", &body).status, 404);
}

TEST(FakeModelServer, StreamsLinesPieceByPieceWithItsPausesAndTimesThem) {
  auto server = start_fake_server();
  ASSERT_NE(server, nullptr);
  const std::vector<std::string> lines = {R"({"response":"a"})", R"({"response":"b"})", R"({"done":true})"};
  // The pause follows each line, including the last one, so three lines take at least 450ms on the
  // server.
  server->set_answer("POST", "/api/generate", FakeAnswer::ndjson_lines(lines, 150ms));
  server->set_answer("POST", "/v1/chat/completions", FakeAnswer::sse_events({"{}", "[DONE]"}, 0ms));
  FakeServerEasy client;
  const std::string body = "{}";

  const FakeServerFetch ollama = client.fetch(server->base_url() + "/api/generate", &body);
  const FakeServerFetch llama = client.fetch(server->base_url() + "/v1/chat/completions", &body);

  EXPECT_EQ(ollama.code, CURLE_OK);
  // Each line must arrive as a write of its own; a server that gathered them would give fewer
  // pieces.
  ASSERT_EQ(ollama.pieces.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(ollama.pieces[i], lines[i] + "\n");
  // The bound is below the 150ms pause because a first piece that is delivered late shortens the
  // measured gap.
  EXPECT_GE(ollama.arrivals[1] - ollama.arrivals[0], 100ms);
  EXPECT_GE(ollama.arrivals[2] - ollama.arrivals[1], 100ms);
  EXPECT_EQ(llama.code, CURLE_OK);
  // Each event is framed as "data: ", its text and a blank line.
  EXPECT_EQ(llama.body(), "data: {}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(server->connections_accepted(), 1u);

  ASSERT_TRUE(server->wait_for_answers(2, 5s));
  const std::vector<FakeRequest> log = server->requests();
  ASSERT_EQ(log.size(), 2u);
  // Two pauses between the lines and one before the end.
  EXPECT_GE(*log[0].server_time, 450ms);
  EXPECT_EQ(log[0].header("Content-Length"), "2");
}

TEST(FakeModelServer, ClosingMidStreamFailsTheTransferAfterThePiecesSent) {
  auto server = start_fake_server();
  ASSERT_NE(server, nullptr);
  FakeAnswer answer = FakeAnswer::sse_events({R"({"n":1})", R"({"n":2})"}, 0ms);
  // The connection is dropped after the last event without the normal end of the body, so libcurl
  // can tell that the response is incomplete.
  answer.end = FakeStreamEnd::Close;
  server->set_answer("POST", "/v1/chat/completions", answer);
  FakeServerEasy client;
  const std::string body = "{}";

  const FakeServerFetch cut = client.fetch(server->base_url() + "/v1/chat/completions", &body);
  const FakeServerFetch again = client.fetch(server->base_url() + "/v1/chat/completions", &body);

  EXPECT_NE(cut.code, CURLE_OK);
  // The head and both events arrived before the cut, so status and body are there although the
  // transfer failed.
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body(), "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
  // The next request needs a connection of its own, and is cut as well.
  EXPECT_NE(again.code, CURLE_OK);
  EXPECT_EQ(server->connections_accepted(), 2u);
}

TEST(FakeModelServer, StopReleasesHangingAnswersBeforeAndAfterTheHead) {
  auto server = start_fake_server();
  ASSERT_NE(server, nullptr);
  FakeAnswer silent;
  // Hangs before anything is sent, so the client gets no status at all.
  silent.hang = true;
  server->set_answer("POST", "/api/generate", silent);
  FakeAnswer stalled = FakeAnswer::ndjson_lines({R"({"response":"a"})"}, 0ms);
  // Hangs after the head and the line have gone out, so the client keeps a 200 and that one line.
  stalled.end = FakeStreamEnd::Hang;
  server->set_answer("POST", "/v1/chat/completions", stalled);

  FakeServerFetch silent_fetch;
  FakeServerFetch stalled_fetch;
  // Copied before the threads start, because the server object is destroyed while they are still
  // fetching.
  const std::string url = server->base_url();
  // Each thread has a handle of its own, since a libcurl handle must not be used by two threads at
  // once. The results are read only after the joins.
  std::thread silent_client([&] {
    FakeServerEasy client;
    const std::string body = "{}";
    silent_fetch = client.fetch(url + "/api/generate", &body);
  });
  std::thread stalled_client([&] {
    FakeServerEasy client;
    const std::string body = "{}";
    stalled_fetch = client.fetch(url + "/v1/chat/completions", &body);
  });
  // Both requests must have reached the server before it is stopped; otherwise a client might fail
  // simply because it could not connect.
  ASSERT_TRUE(server->wait_for_requests(2, 5s));
  // Nothing is answered while they hang.
  EXPECT_FALSE(server->wait_for_answers(1, 200ms));
  // Stopping comes before the joins, as the clients are blocked on answers that will not come and
  // would otherwise sit there until their own 20s limit.
  server.reset();
  silent_client.join();
  stalled_client.join();

  EXPECT_NE(silent_fetch.code, CURLE_OK);
  EXPECT_EQ(silent_fetch.status, 0);
  EXPECT_NE(stalled_fetch.code, CURLE_OK);
  EXPECT_EQ(stalled_fetch.status, 200);
  EXPECT_EQ(stalled_fetch.body(), "{\"response\":\"a\"}\n");
}

// Sends raw bytes and reads until the server closes the connection.
std::string fake_server_raw_exchange(std::uint16_t port, const std::string& bytes) {
  // The exchange is one connection: send everything, close the sending side, then read to the end.
  // Closing that side tells the server that no further request follows, while its answer can still
  // come back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Empty when connecting or sending failed, which matches none of the expected answers.
  return answer;
}

TEST(FakeModelServer, RefusesMalformedRequestsWithoutLoggingThem) {
  auto server = start_fake_server();
  ASSERT_NE(server, nullptr);
  const std::string bad_request = "HTTP/1.1 400 Bad Request\r\n";
  const struct {
    const char* name;
    // The exact bytes to send, with line ends written out, since several cases differ from a valid
    // request by a single character. A repeated Content-Length is refused even when both values
    // agree.
    std::string bytes;
  } cases[] = {
      {"two spaces in the request line", "GET  /a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"unknown version", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n"},
      {"target not a path", "GET a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"space before the colon", "GET /a HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"folded header", "GET /a HTTP/1.1\r\nHost: x\r\n y\r\n\r\n"},
      {"bare line feed", "GET /a HTTP/1.1\nHost: x\r\n\r\n"},
      {"length not a number", "POST /a HTTP/1.1\r\nContent-Length: 1a\r\n\r\nab"},
      {"length given twice", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na"},
      {"length and chunked", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"other transfer coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // rfind with position 0 matches only at the very start, so this is a prefix test; the headers
    // after the status line are left open.
    EXPECT_EQ(fake_server_raw_exchange(server->port(), c.bytes).rfind(bad_request, 0), 0u) << c.name;
  }
  EXPECT_TRUE(server->requests().empty());

  // Two requests in one write are both answered, the second one closing the connection.
  server->set_answer("GET", "/a", FakeAnswer::json(200, "{}"));
  // The POST's chunk size "3;ext=1" carries an extension and its last chunk is followed by a
  // trailer; both must be read past without ending up in the body.
  const std::string both = fake_server_raw_exchange(
      server->port(),
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n");
  // Only GET /a has an answer, so the POST to the same path gets the 404. The comparison is exact
  // and therefore also fixes the order of the headers and the absence of any others.
  EXPECT_EQ(both,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The refused requests left nothing in the log, so these two are its only entries. An unanswered
  // request is logged as well, with its body.
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[1].body, "abc");
}

}  // namespace
}  // namespace tova::testing
