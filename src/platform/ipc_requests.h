// A web view's requests to the application's origin, in the shape of HTTP: the POST of a call taken
// apart into an invocation, a reply put into a response, and the assets answered for a GET.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "platform/gui_module.h"

namespace tova {

struct AssetResponse;
class CallRouter;

// The command name of a call's path: kIpcPathPrefix followed by the percent-encoded name. Errors
// for another path or a broken escape.
Result<std::string> ipc_command_name(std::string_view path);

// The call's body: its JSON value when the Content-Type is application/json (parameters allowed),
// else the bytes as they are.
Result<CallBody> ipc_call_body(const gui::HeaderList& headers, std::vector<std::uint8_t> body);

// 200 with the JSON value ("application/json") or the bytes ("application/octet-stream"); an error is
// 400 with the error value as JSON.
gui::HttpReply ipc_reply(const CommandResult& result);

gui::HttpReply asset_reply(AssetResponse response);

// The address the call counts as coming from: the web view's page, unless the request names another
// origin (a frame of another or of no origin): then that one.
std::string calling_page_url(const gui::IpcRequest& request);

// Takes a page's call apart, routes it and answers `done` once.
void answer_ipc_request(CallRouter& router, gui::IpcRequest request, std::function<void(gui::HttpReply)> done);

}  // namespace tova
