/*
 * Turns a page's HTTP-shaped call into an invocation for the router, and the command's result back
 * into a response. A call passes through the name, the body and then the caller's address; a
 * failure in the first two is answered at once with a 400 and never reaches the router. Otherwise
 * `done` travels inside the invocation's reply callback and is called with the converted result.
 */
#include "platform/ipc_requests.h"

#include <fmt/format.h>

#include "app_config/web_assets.h"
#include "platform/call_router.h"
#include "platform/window_host.h"

namespace tova {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts are needed because std::tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The first match wins when a name is repeated. The pointer leads into `headers`, so it must not
// outlive them.
const std::string* find_header(const gui::HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

gui::HttpReply json_reply(int status, const json::Value& value) {
  gui::HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  std::string text = json::to_compact(value);
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

Result<std::string> ipc_command_name(std::string_view path) {
  if (!path.starts_with(kIpcPathPrefix)) return err(fmt::format("{:?} is no call address", path));
  std::string_view encoded = path.substr(kIpcPathPrefix.size());
  std::string name;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      name += encoded[i];
      continue;
    }
    // Both digits must lie inside the name, and the second is read only if the first is valid.
    // "%41" gives 4 * 16 + 1 = 65, 'A'; a trailing "%4" is refused.
    int hi = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(encoded[i + 2]) : -1;
    if (lo < 0) return err(fmt::format("{:?} is no call address: broken percent escape", path));
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (name.empty()) return err(fmt::format("{:?} names no command", path));
  return name;
}

Result<CallBody> ipc_call_body(const gui::HeaderList& headers, std::vector<std::uint8_t> body) {
  const std::string* type = find_header(headers, "Content-Type");
  std::string_view media = type ? std::string_view(*type) : std::string_view();
  // Without a ';' find returns npos and the whole text stays; "application/json; charset=utf-8" is
  // cut to "application/json". A missing header leaves this empty, so the body is passed on as
  // bytes.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  if (!iequals(media, "application/json")) return CallBody(std::move(body));
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) return err(fmt::format("invalid JSON body: {}", value.error().to_string()));
  return CallBody(std::move(value).value());
}

gui::HttpReply ipc_reply(const CommandResult& result) {
  if (!result) return json_reply(400, result.error().to_json());
  const Reply& reply = result.value();
  if (!reply.is_bytes()) return json_reply(200, reply);
  gui::HttpReply r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body = reply.bytes_value();
  return r;
}

gui::HttpReply asset_reply(AssetResponse response) {
  gui::HttpReply r;
  r.status = response.status;
  r.headers = std::move(response.headers);
  r.body = std::move(response.body);
  return r;
}

std::string calling_page_url(const gui::IpcRequest& request) {
  const std::string* origin = find_header(request.headers, "Origin");
  // An Origin of "null" differs from kOrigin too and is returned as that text, so such a frame
  // does not count as the page around it.
  if (origin && *origin != kOrigin) return *origin;
  return request.page_uri;
}

void answer_ipc_request(CallRouter& router, gui::IpcRequest request, std::function<void(gui::HttpReply)> done) {
  auto name = ipc_command_name(request.path);
  if (!name) return done(ipc_reply(err(CommandError(std::move(name).error()))));
  auto body = ipc_call_body(request.headers, std::move(request.body));
  if (!body) return done(ipc_reply(err(CommandError(std::move(body).error()))));
  Invocation inv;
  inv.name = std::move(name).value();
  inv.body = std::move(body).value();
  inv.caller.webview_label = request.webview_label;
  // Must come before the headers are moved into the invocation, since it looks up Origin in them.
  std::string page = calling_page_url(request);
  inv.headers = std::move(request.headers);
  inv.reply = [done = std::move(done)](CommandResult result) { done(ipc_reply(result)); };
  router.route(std::move(inv), std::move(page));
}

}  // namespace tova
