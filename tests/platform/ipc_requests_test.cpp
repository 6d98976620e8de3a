// A page's requests in HTTP shape: call addresses, bodies, replies, the calling origin, window
// addresses and the scripts put into pages.
#include <gtest/gtest.h>

#include "app_config/web_assets.h"
#include "platform/call_router.h"
#include "platform/ipc_requests.h"
#include "platform/page_scripts.h"
#include "platform/window_host.h"

using namespace tova;

namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The name is matched exactly, case included, and the first match wins. A missing header gives
// "(none)", so an expectation fails with a readable value instead of an empty one.
std::string header(const gui::HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "(none)";
}

TEST(IpcRequests, CommandNameIsThePercentDecodedPathAfterIpc) {
  // Escapes are decoded with hex digits in either case (%3A and %3a both give ':'), and the same
  // characters are taken unescaped too.
  const std::pair<const char*, const char*> ok[] = {
      {"/ipc/load_settings", "load_settings"},
      {"/ipc/plugin%3Aevent%7Clisten", "plugin:event|listen"},
      {"/ipc/plugin%3aevent%7clisten", "plugin:event|listen"},
      {"/ipc/plugin:window|hide", "plugin:window|hide"},
  };
  for (const auto& [path, name] : ok) EXPECT_EQ(*ipc_command_name(path), name) << path;
  // In turn: no name at all, an escape cut short, an escape that is not hex, another path, the
  // prefix in the wrong case, and a path without its leading slash.
  for (const char* bad : {"/ipc/", "/ipc/a%2", "/ipc/a%zz", "/index.html", "/IPC/load_settings", "ipc/x"})
    EXPECT_FALSE(ipc_command_name(bad).ok()) << bad;
}

TEST(IpcRequests, BodyIsJsonByContentTypeElseBytes) {
  // The header name is in lower case and the type carries a charset parameter; neither may keep
  // the body from being read as JSON.
  auto json_body = ipc_call_body({{"content-type", "application/json; charset=utf-8"}}, {'{', '"', 'a', '"', ':', '1', '}'});
  ASSERT_TRUE(json_body.ok());
  EXPECT_EQ(json::to_compact(std::get<json::Value>(*json_body)), R"({"a":1})");

  // The content type alone decides: a body that starts with '{' stays bytes here, and the 0 and
  // 255 come through unchanged. With no content type the body is bytes as well.
  auto bytes = ipc_call_body({{"Content-Type", "application/octet-stream"}}, {'{', 0, 255});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::get<Bytes>(*bytes), (Bytes{'{', 0, 255}));
  EXPECT_TRUE(std::holds_alternative<Bytes>(*ipc_call_body({}, {'x'})));

  auto broken = ipc_call_body({{"Content-Type", "application/json"}}, {'{'});
  ASSERT_FALSE(broken.ok());
  // rfind(prefix, 0) == 0 means "starts with". What follows the prefix is the parser's own wording
  // and is left open.
  EXPECT_EQ(broken.error().rfind("invalid JSON body: ", 0), 0u) << broken.error();
}

TEST(IpcRequests, RepliesCarryValueBytesOrErrorStatus) {
  auto value = ipc_reply(Reply(*json::parse(R"({"a":[1,"b"]})")));
  EXPECT_EQ(value.status, 200);
  EXPECT_EQ(header(value, "Content-Type"), "application/json");
  EXPECT_EQ(text_of(value.body), R"({"a":[1,"b"]})");

  auto bytes = ipc_reply(Reply::bytes({0, 1, 2}));
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(header(bytes, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(bytes.body, (std::vector<std::uint8_t>{0, 1, 2}));

  // A plain text error becomes a JSON string, quotes included, so the body is valid JSON like its
  // content type says. A structured error is sent as the JSON value itself.
  auto text_error = ipc_reply(err(CommandError("plugin:window|close not allowed on window hud")));
  EXPECT_EQ(text_error.status, 400);
  EXPECT_EQ(header(text_error, "Content-Type"), "application/json");
  EXPECT_EQ(text_of(text_error.body), R"("plugin:window|close not allowed on window hud")");
  auto structured = ipc_reply(err(CommandError::structured(*json::parse(R"({"code":"X"})"))));
  EXPECT_EQ(text_of(structured.body), R"({"code":"X"})");
}

TEST(IpcRequests, CallingOriginIsThePageUnlessTheRequestNamesAnother) {
  gui::IpcRequest r;
  r.page_uri = "tovaline://localhost/index.html";
  EXPECT_EQ(calling_page_url(r), "tovaline://localhost/index.html");
  // An Origin equal to the app's own adds nothing, so the full page address is kept. A different
  // one replaces it, whatever the page address says.
  r.headers = {{"Origin", "tovaline://localhost"}};
  EXPECT_EQ(calling_page_url(r), "tovaline://localhost/index.html");
  r.headers = {{"origin", "null"}};  // a sandboxed frame
  EXPECT_EQ(calling_page_url(r), "null");

  for (const char* own : {"tovaline://localhost", "tovaline://localhost/", "tovaline://localhost/a?b#c"})
    EXPECT_TRUE(is_app_origin_url(own)) << own;
  for (const char* other : {"null", "", "tovaline://localhost.evil/", "tovaline://localhost:8/", "tovaline://other/",
                            "https://localhost/", "tovaline://localhost@evil/"})
    EXPECT_FALSE(is_app_origin_url(other)) << other;
}

// The status is passed on as it is: the 500 does not become the 400 that a failed call gets.
TEST(IpcRequests, AssetRepliesKeepStatusHeadersAndBody) {
  AssetResponse a;
  a.status = 500;
  a.headers = {{"Content-Type", "text/plain"}};
  a.body = {'n', 'o'};
  auto r = asset_reply(a);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_EQ(text_of(r.body), "no");
}

TEST(WindowAddresses, OnlyPagesOfTheOwnFilesOpen) {
  EXPECT_EQ(*app_page_address("index.html"), "tovaline://localhost/index.html");
  EXPECT_EQ(*app_page_address("/index.html"), "tovaline://localhost/index.html");
  EXPECT_EQ(*app_page_address("sub/page.html?x=1"), "tovaline://localhost/sub/page.html?x=1");
  // One leading slash is dropped, but two would name another host. Even the app's own full address
  // is refused, since the function takes a path and adds scheme and host itself.
  for (const char* refused : {"https://example.com/", "javascript:alert(1)", "data:text/html,x", "//example.com/x",
                              "tovaline://localhost/index.html", "file:///etc/passwd"}) {
    auto r = app_page_address(refused);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error(), window_url_refused_text(refused));
  }
}

TEST(PageScripts, InternalsEventsAndChannelsAreJsonInScript) {
  EXPECT_EQ(internals_script("scroll-capture-hud"),
            R"(window.__TOVALINE_INTERNALS__ = {"label":"scroll-capture-hud","origin":"tovaline://localhost"};)");
  // In this raw string the backslashes reach the JSON parser, so the text holds a real quote and a
  // real line break. Both must be escaped again in the script, or they would end the string early.
  auto payload = *json::parse(R"({"text":"</script>\"'\n"})");
  // The 3 is the first argument of the call, while the 9 travels inside the object as its id. The
  // typeof guard makes the script do nothing in a page that lacks the internals object.
  EXPECT_EQ(event_delivery_script(3, "state-changed", 9, payload),
            "(function(i){if(i&&typeof i.event==='function')i.event(3,"
            R"({"event":"state-changed","id":9,"payload":{"text":"</script>\"'\n"}});})(window.__TOVALINE_INTERNALS__);)");
  EXPECT_EQ(channel_delivery_script(7, *json::parse("[1]")),
            "(function(i){if(i&&typeof i.channel==='function')i.channel(7,[1]);})(window.__TOVALINE_INTERNALS__);");

  auto scripts = document_start_scripts("main", std::string("window.__X__ = true;"));
  // The order matters to the checks below: internals first, then the drag region script, and the
  // window's own script last. Without an own script the first two remain.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], internals_script("main"));
  EXPECT_EQ(scripts[1], drag_region_script());
  EXPECT_NE(scripts[1].find("data-drag-region"), std::string::npos);
  EXPECT_EQ(scripts[2], "window.__X__ = true;");
  EXPECT_EQ(document_start_scripts("main", std::nullopt).size(), 2u);
}

}  // namespace
