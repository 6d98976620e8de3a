// The event stream of a GET on /mcp: tools/list_changed notifications for as long as the
// credentials the stream was opened with are the published ones.
#include "automation/endpoint/stream.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/system_error.hpp>

#include "automation/endpoint/channel_wait.h"

namespace tova::automation::endpoint {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kEventStreamType = "text/event-stream";
constexpr std::string_view kStreamKeepAlive = ":\n\n";

// The bytes of one event: "event: message", the data line, the empty line ending it.
const std::string& list_changed_event() {
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& event = *new std::string("event: message\ndata: " + std::string(kListChangedNotification) + "\n\n");
  return event;
}

bool stream_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view stream_trim(std::string_view text) {
  while (!text.empty() && stream_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && stream_is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool stream_ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The header text rule applied to one value: tabs and visible ASCII only.
bool stream_is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
  });
}

bool any_accept_lists_event_stream(const http::fields& headers) {
  const auto [first, last] = headers.equal_range(http::field::accept);
  for (auto it = first; it != last; ++it) {
    const std::string_view value = it->value();
    if (stream_is_header_text(value) && accepts_event_stream(value)) return true;
  }
  return false;
}

enum class ToolListStreamEnd {
  Ended,       // channel closed or other credentials: the body ends normally
  ClientGone,  // a write failed: nothing more can be sent
};

// The body after the header part: the first event at once, then one per observed version.
asio::awaitable<ToolListStreamEnd> tool_list_event_stream(ToolListReceiver& snapshot_rx, const Config& admitted,
                                                         HttpExchange& exchange, StreamTimings timings) {
  asio::steady_timer keep_alive(exchange.executor());
  bool first = true;
  for (;;) {
    if (!first) {
      for (;;) {
        keep_alive.expires_after(timings.keep_alive);
        auto woke = co_await (wait_for_change(snapshot_rx) ||
                              keep_alive.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 0) {
          if (!std::get<0>(woke)) co_return ToolListStreamEnd::Ended;  // closed
          break;
        }
        // Both waits cancelled (the client left): nothing is to be sent any more.
        if (const auto [ec] = std::get<1>(woke); ec) throw boost::system::system_error(ec);
        if (!co_await exchange.send_chunk(kStreamKeepAlive)) co_return ToolListStreamEnd::ClientGone;
      }
    }
    first = false;
    if (snapshot_rx.closed()) co_return ToolListStreamEnd::Ended;
    if (!snapshot_rx.credentials_match(admitted.token, admitted.port, /*mark_seen=*/true)) {
      co_return ToolListStreamEnd::Ended;
    }
    if (!co_await exchange.send_chunk(list_changed_event())) co_return ToolListStreamEnd::ClientGone;
  }
}

}  // namespace

bool accepts_event_stream(std::string_view accept_value) {
  for (;;) {
    const std::size_t comma = accept_value.find(',');
    std::string_view piece = accept_value.substr(0, comma);
    piece = piece.substr(0, piece.find(';'));
    if (stream_ascii_iequal(stream_trim(piece), kEventStreamType)) return true;
    if (comma == std::string_view::npos) return false;
    accept_value.remove_prefix(comma + 1);
  }
}

asio::awaitable<void> open_tool_list_stream(ToolListReceiver snapshot_rx, Config admitted, HttpExchange& exchange,
                                            Permit permit, StreamTimings timings) {
  // Every refusal below returns with the permit and the receiver, which go back as this frame ends.
  if (!any_accept_lists_event_stream(exchange.headers())) {
    co_await exchange.respond(bare_response(406));
    co_return;
  }
  if (snapshot_rx.closed()) {
    co_await exchange.respond(bare_response(503));
    co_return;
  }
  // A token reset or a port change after the handler read the settings.
  if (!snapshot_rx.credentials_match(admitted.token, admitted.port)) {
    co_await exchange.respond(bare_response(401));
    co_return;
  }

  http::response<http::empty_body> header{http::status::ok, 11};
  header.set(http::field::content_type, kEventStreamType);
  header.set(http::field::cache_control, "no-store");
  header.set("X-Accel-Buffering", "no");
  if (!co_await exchange.start_stream(std::move(header))) co_return;

  // The client leaving ends the stream from any state: its pending read races the body.
  auto ended = co_await (tool_list_event_stream(snapshot_rx, admitted, exchange, timings) || exchange.client_gone());
  if (ended.index() == 0 && std::get<0>(ended) == ToolListStreamEnd::Ended) co_await exchange.finish_stream();
}

}  // namespace tova::automation::endpoint
