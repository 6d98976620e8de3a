// The desktop run (`bridge --gui` under Xvfb) and its notifications: without a reachable bus the
// start-up check writes its one line and the run goes on; on a private bus with the mock server
// the check is quiet and the page's send reaches the server.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/notification_bus.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace {

using tova::testing::ProcessResult;
using tova::testing::run_process;
using tova::testing::ScratchDir;
namespace json = tova::json;

constexpr const char* kInitFailed =
    "notification initialization failed: No desktop notification service is running on the session bus\n";

// Waits in the page for the application frame, so that the start-up check has long finished.
constexpr const char* kFrameReady =
    R"({"id":1,"eval":"for (let i = 0; i < 200 && !document.querySelector('.app-frame'); i++) await new Promise(r => setTimeout(r, 25)); return !!document.querySelector('.app-frame');","window":"main"})"
    "\n";
constexpr const char* kSend = R"({"id":2,"cmd":"send_system_notification","args":{"title":"Saved","body":"a & b"}})"
                              "\n";

class NotificationDesktopTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_.path() / "home").string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_STATE_HOME", (dir_.path() / "state").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()}};
  }
  // The reply line of `id`.
  static std::string reply(const std::string& out, int id) {
    const std::string key = "{\"id\":" + std::to_string(id) + ",";
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      auto line = out.substr(start, end - start);
      if (line.rfind(key, 0) == 0) return json::to_compact(*json::parse(line));
      start = end + 1;
    }
    return "";
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  ScratchDir dir_;
};

TEST_F(NotificationDesktopTest, WithoutAReachableSessionBusTheStartWritesOneLineAndGoesOn) {
  const auto& display = tova::testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << display.error;
  std::filesystem::create_directories(dir_.path() / "runtime");
  auto e = env();
  // A bus address that leads nowhere: unset, GTK's own accessibility bridge would start a bus.
  e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_.path() / "no-bus").string();
  ProcessResult r = run_process(TOVALINE_EXE, {"bridge", "--gui"}, e, std::string(kFrameReady) + kSend);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(reply(r.out, 1), R"({"id":1,"ok":true})") << r.out;
  EXPECT_EQ(reply(r.out, 2), R"({"id":2,"error":"No desktop notification service is running on the session bus"})")
      << r.out;
  EXPECT_EQ(count(r.err, kInitFailed), 1u) << r.err;
}

TEST_F(NotificationDesktopTest, OnASessionBusWithTheServiceTheCheckIsQuietAndThePagesSendArrives) {
  const auto& display = tova::testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << display.error;
  std::filesystem::create_directories(dir_.path() / "runtime");
  tova::testing::PrivateNotificationBus bus(dir_.path() / "bus");
  ASSERT_TRUE(bus.started()) << bus.error();
  ASSERT_TRUE(bus.start_mock_server()) << bus.error();
  auto e = env();
  e["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  ProcessResult r = run_process(TOVALINE_EXE, {"bridge", "--gui"}, e, std::string(kFrameReady) + kSend);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(reply(r.out, 2), R"({"id":2,"ok":true})") << r.out;
  EXPECT_EQ(r.err.find("notification initialization failed"), std::string::npos) << r.err;
  const auto calls = bus.logged_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(),
            "Notify \"Tovaline\" 0 \"\" \"Saved\" \"a &amp; b\" [] {\"desktop-entry\": \"com.pelkaro.desktop\"} -1");
}

}  // namespace
