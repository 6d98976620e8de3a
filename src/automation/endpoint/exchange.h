// One HTTP request on one connection, its header part read, as the handler sees it. The
// connection (endpoint/connection.cpp) implements it over a socket; tests use an in-memory one.
// Asio and Beast headers: include this only from the endpoint's own sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/result.h"

namespace tova::automation::endpoint {

namespace asio = boost::asio;
namespace http = boost::beast::http;

enum class BodyFailure {
  TooLarge,  // more than the limit arrived (counted after chunked decoding)
  TimedOut,  // the body had not ended when the deadline passed
  Failed,    // the connection failed or the framing was invalid
};
using BodyRead = Result<std::string, BodyFailure>;

using Response = http::response<http::string_body>;

class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  // The method exactly as sent (any token reaches the handler), the request target, the fields.
  virtual std::string_view method() const = 0;
  virtual std::string_view target() const = 0;
  virtual const http::fields& headers() const = 0;

  // Reads the whole body under one deadline starting now; answers "100 Continue" first when the
  // request announced it. At most `limit` bytes are accepted.
  virtual asio::awaitable<BodyRead> read_body(std::size_t limit, std::chrono::steady_clock::duration deadline) = 0;

  // Sends one complete response. When the request announced a body that was not read, the
  // connection closes after it.
  virtual asio::awaitable<void> respond(Response response) = 0;

  // An event stream: the header part of a chunked response, then one chunk per piece; false once
  // the client is gone. finish_stream ends the body normally.
  virtual asio::awaitable<bool> start_stream(http::response<http::empty_body> header) = 0;
  virtual asio::awaitable<bool> send_chunk(std::string_view data) = 0;
  virtual asio::awaitable<void> finish_stream() = 0;

  // Completes when the client closes the connection or it fails (a pending read), so a stream
  // whose client went away ends at once.
  virtual asio::awaitable<void> client_gone() = 0;

  virtual asio::any_io_executor executor() = 0;

  // The request showed the bearer token: its connection counts as an AI client's from now on and is
  // kept between requests. False when every client's place is taken (the handler answers 503 and the
  // connection closes after it). A request that never calls this leaves its connection a stranger
  // (endpoint/admission.h).
  virtual bool admit() = 0;
};

// A bare response: the status, no header of the handler's own, an empty body.
Response bare_response(unsigned status);

}  // namespace tova::automation::endpoint
