// A stand-in for the Ollama and llama.cpp servers in the model OCR tests: a loopback HTTP/1.1
// server on an ephemeral port that answers each method and path with a scenario the test sets
// (a plain answer, lines streamed with pauses, a hang, a connection closed mid-stream) and logs
// every request and connection. It measures its own time per request so a benchmark can take it
// off a measured round trip. Plain sockets and poll; one thread accepts, one thread per connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tova {
class HttpClient;
}

namespace tova::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// What follows the last chunk of a streamed answer.
enum class FakeStreamEnd {
  Finish,  // the terminating zero-size chunk; the connection stays open for the next request
  Close,   // the connection closes without the terminating chunk, as a crashed server would
  Hang,    // nothing more until the server stops, then the connection closes
};

struct FakeAnswer {
  int status = 200;
  FakeHeaders headers;   // sent as given; Content-Length and Transfer-Encoding are the server's
  std::string body;      // the whole body, sent with Content-Length when `chunks` is empty
  // When not empty the answer is chunked, one HTTP chunk per element, with `pause` before every
  // chunk after the first and before the end.
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
  FakeStreamEnd end = FakeStreamEnd::Finish;
  bool hang = false;  // no answer at all until the server stops, then the connection closes
  bool drop = false;  // no answer at all: the connection closes at once
  std::vector<int> interim;  // 1xx heads (no headers) sent before the answer, in order

  // A JSON answer (Content-Type application/json).
  static FakeAnswer json(int status, std::string body);
  // An Ollama stream: each line (one JSON object) followed by "\n" is one chunk
  // (Content-Type application/x-ndjson).
  static FakeAnswer ndjson_lines(std::vector<std::string> lines, std::chrono::milliseconds pause);
  // A llama.cpp stream: each payload as the event "data: " + payload + "\n\n", one chunk each
  // (Content-Type text/event-stream).
  static FakeAnswer sse_events(std::vector<std::string> payloads, std::chrono::milliseconds pause);
};

struct FakeRequest {
  std::string method;
  std::string path;   // the target up to "?"
  std::string query;  // the target after "?", empty without one
  FakeHeaders headers;  // as received, in order
  std::string body;     // decoded from Content-Length or chunked framing
  std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  // From the request's last byte read to the answer's last byte written; empty until the server
  // is done with the request (for a hang, until it stops).
  std::optional<std::chrono::nanoseconds> server_time;

  // The first value of a header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeModelServer {
 public:
  // Listens on 127.0.0.1 at a port of the system's choice; the error text when it cannot.
  static std::unique_ptr<FakeModelServer> start(std::string& error);
  // Stops: releases hanging answers and pauses, closes every connection, joins every thread.
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:" + port

  // The standing answer for a method and path (query ignored). Unset pairs get 404 with no body.
  void set_answer(std::string method, std::string path, FakeAnswer answer);
  // One answer for the next request to the pair, before the standing one; queued in order
  // (a model list that says "loading" twice and then "loaded").
  void queue_answer(std::string method, std::string path, FakeAnswer answer);

  // Snapshots of the log, thread-safe.
  std::vector<FakeRequest> requests() const;
  // The log in short, one line per request: method, path and, when there is one, the body
  // ("POST /api/generate {...}"), for tests that compare the order and bodies of whole exchanges.
  std::vector<std::string> request_lines() const;
  std::size_t connections_accepted() const;
  // Without copying the log (a benchmark's requests carry large bodies).
  std::size_t request_count() const;
  // The server's time for each request from index `first` on (empty where not yet answered).
  std::vector<std::optional<std::chrono::nanoseconds>> server_times_since(std::size_t first) const;
  // Wait until at least `count` requests have arrived, or have been answered in full; false on
  // time-out. An answer is written before its time is logged, so a client that has its answer
  // waits here before it reads `server_time`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit FakeModelServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A test against a fresh fake server, with an HTTP client of the program's kind.
class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The request_lines() logged since the previous call.
  std::vector<std::string> fresh_request_lines();

  std::unique_ptr<FakeModelServer> server_;
  std::shared_ptr<HttpClient> client_;

 private:
  std::size_t seen_ = 0;
};

}  // namespace tova::testing
