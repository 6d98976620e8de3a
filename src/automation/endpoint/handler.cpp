#include "automation/endpoint/handler.h"

#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "automation/endpoint/blocking.h"
#include "automation/endpoint/channel.h"
#include "automation/endpoint/stream.h"
#include "automation/protocol/mcp.h"

namespace tova::automation::endpoint {

Response bare_response(unsigned status) {
  Response response{static_cast<http::status>(status), 11};
  response.prepare_payload();
  return response;
}

std::optional<std::string> header_text(const http::fields& headers, std::string_view name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  const std::string_view value = found->value();
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(value);
}

bool is_json_content_type(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string_view whole = *text;
  return whole.substr(0, whole.find(';')) == "application/json";
}

namespace {

Response handler_json_response(unsigned status, const json::Value& value) {
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "application/json");
  response.body() = json::to_compact(value);
  response.prepare_payload();
  return response;
}

// The outcome of the call as the client sees it.
Response handler_outcome_response(const BlockingResult<McpCallOutcome>& finished) {
  if (!finished.ok()) return bare_response(500);
  const McpCallOutcome& outcome = finished.value();
  if (const auto* status = std::get_if<McpStatus>(&outcome)) return bare_response(status->code);
  if (std::holds_alternative<McpAccepted>(outcome)) return bare_response(202);
  Response response = handler_json_response(200, std::get<McpReply>(outcome).value);
  response.set(http::field::cache_control, "no-store");
  return response;
}

// The host, origin and bearer checks on the header part, in order; 0 when they pass.
unsigned handler_credentials_refusal(const http::fields& headers, const Config& admitted) {
  if (header_text(headers, "host") != "127.0.0.1:" + std::to_string(admitted.port)) return 403;
  if (headers.find("origin") != headers.end()) return 403;
  const auto authorization = header_text(headers, "authorization");
  if (!authorization || !same_token(*authorization, "Bearer " + admitted.token)) return 401;
  return 0;
}

// The protocol version check, after the credentials; 0 when it passes.
unsigned handler_version_refusal(const http::fields& headers) {
  const auto version = header_text(headers, "mcp-protocol-version");
  if (version && !is_supported_protocol_version(*version)) return 400;
  return 0;
}

// The re-checks against the settings as they are now, then the audited request.
McpCallOutcome handler_checked_call(McpCall& call) {
  const Result<Config> fresh = call.host->current_automation_config();
  if (!fresh.ok() || !fresh.value().ai_enabled) return McpStatus{503};
  if (!same_token(fresh.value().token, call.token)) return McpStatus{401};
  if (fresh.value().port != call.port) return McpStatus{401};
  Result<std::optional<json::Value>> handled = call.host->handle_request(std::move(call.request), fresh.value());
  if (!handled.ok()) return McpStatus{503};
  if (!handled.value()) return McpAccepted{};
  return McpReply{std::move(*handled.value())};
}

// Whether the request's bearer token is the one the endpoint publishes, read without the settings:
// a client told to come back before its settings are read keeps its connection's place.
bool handler_carries_published_token(const ToolListReceiver& snapshot_rx, const http::fields& headers) {
  const auto authorization = header_text(headers, "authorization");
  if (!authorization || !snapshot_rx.channel()) return false;
  bool carries = false;
  snapshot_rx.channel()->visit(
      [&](const EndpointSnapshot& current) { carries = same_token(*authorization, "Bearer " + current.token); });
  return carries;
}

// Built outside the coroutine: GCC 12 destroys temporaries of a braced initialiser inside a
// coroutine twice.
auto handler_call_task(const Config& admitted, json::Value request, Permit permit,
                       std::shared_ptr<const AutomationHost> host) {
  McpCall call{admitted.token, admitted.port, std::move(request), std::move(permit), std::move(host)};
  return [call = std::move(call)]() mutable { return run_mcp_call(std::move(call)); };
}

auto handler_settings_task(std::shared_ptr<const AutomationHost> host) {
  return [host = std::move(host)] { return host->current_automation_config(); };
}

}  // namespace

asio::awaitable<void> mcp_route_handler(McpServerState state, HttpExchange& exchange) {
  const bool is_get = exchange.method() == "GET";
  std::optional<Permit> permit = is_get ? state.stream_permits.try_acquire() : state.request_permits.try_acquire();
  if (!permit) {
    if (handler_carries_published_token(state.snapshot_rx, exchange.headers())) (void)exchange.admit();
    co_await exchange.respond(bare_response(429));
    co_return;
  }

  const std::shared_ptr<const AutomationHost> host = state.host;
  auto settings_task = handler_settings_task(host);
  BlockingResult<Result<Config>> settings = co_await run_on_blocking_pool(*host, std::move(settings_task));
  if (!settings.ok() || !settings.value().ok() || !settings.value().value().ai_enabled) {
    co_await exchange.respond(bare_response(503));
    co_return;
  }
  Config admitted = std::move(settings.value().value());

  if (const unsigned refusal = handler_credentials_refusal(exchange.headers(), admitted)) {
    co_await exchange.respond(bare_response(refusal));
    co_return;
  }
  // The token is right: the connection is an AI client's now, out of the strangers' reach.
  if (!exchange.admit()) {
    co_await exchange.respond(bare_response(503));
    co_return;
  }
  if (const unsigned refusal = handler_version_refusal(exchange.headers())) {
    co_await exchange.respond(bare_response(refusal));
    co_return;
  }

  if (is_get) {
    co_await open_tool_list_stream(std::move(state.snapshot_rx), std::move(admitted), exchange, std::move(*permit));
    co_return;
  }
  // Only a stream reads the tool list.
  state.snapshot_rx = ToolListReceiver();
  if (exchange.method() != "POST") {
    Response refusal = bare_response(405);
    refusal.set(http::field::allow, "GET, POST");
    co_await exchange.respond(std::move(refusal));
    co_return;
  }

  if (!is_json_content_type(header_text(exchange.headers(), "content-type"))) {
    co_await exchange.respond(bare_response(415));
    co_return;
  }

  BodyRead body = co_await exchange.read_body(kMcpBodyLimitBytes, kMcpBodyTimeout);
  if (!body.ok()) {
    co_await exchange.respond(bare_response(body.error() == BodyFailure::TimedOut ? 408 : 413));
    co_return;
  }

  // Numbers keep their text: the response's id must be the request's own, however large.
  json::ParseOptions message_options;
  message_options.keep_number_text = true;
  auto request = json::parse(body.value(), message_options);
  body = std::string();
  if (!request.ok()) {
    Response refusal = handler_json_response(400, mcp_error_response(json::Value(nullptr), -32700, "Parse error"));
    co_await exchange.respond(std::move(refusal));
    co_return;
  }

  auto call_task = handler_call_task(admitted, std::move(request).value(), std::move(*permit), host);
  const BlockingResult<McpCallOutcome> finished = co_await run_on_blocking_pool(*host, std::move(call_task));
  Response response = handler_outcome_response(finished);
  co_await exchange.respond(std::move(response));
}

McpCallOutcome run_mcp_call(McpCall call) {
  McpCallOutcome outcome = handler_checked_call(call);
  // Only now, with handle_request returned, may another call take this permit.
  call.permit.release();
  return outcome;
}

}  // namespace tova::automation::endpoint
