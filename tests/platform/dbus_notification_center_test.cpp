// The session bus notification center against python3-dbusmock's notification_daemon template on a
// private bus of each test's own (tests/support/notification_bus.h), and without any bus: what
// reaches the server, how its silence and refusals read, and that no bus is ever started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/dbus/dbus_notification_center.h"
#include "core/fs_util.h"
#include "platform/notification_center.h"
#include "support/loopback.h"
#include "support/notification_bus.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

using namespace tova;
namespace fs = std::filesystem;
using tova::testing::PrivateNotificationBus;
using tova::testing::ScopedEnvVar;
using tova::testing::ScratchDir;

namespace {

// The current PATH with `folder` first.
std::string path_with(const fs::path& folder) {
  const char* path = std::getenv("PATH");
  return folder.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// Each test's bus lives in a scratch folder; the environment names it (or no bus at all) and puts
// a stand-in dbus-launch first on PATH, which leaves a mark if anything tries to start a bus.
class DbusNotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(runtime());
    const fs::path launch = bin() / "dbus-launch";
    tova::testing::write_file(launch, "#!/bin/sh\ntouch '" + launch_mark().string() + "'\nexit 1\n");
    fs::permissions(launch, fs::perms::owner_all);
    path_.emplace("PATH", path_with(bin()));
    // GLib starts a bus of its own only where there is a display: one is named, so that a fall
    // back to autolaunch would show.
    display_.emplace("DISPLAY", ":97");
  }

  // Starts the bus; the center finds it by DBUS_SESSION_BUS_ADDRESS.
  PrivateNotificationBus& start_bus() {
    bus_ = std::make_unique<PrivateNotificationBus>(dir_.path() / "bus");
    EXPECT_TRUE(bus_->started()) << bus_->error();
    point_at(bus_->address(), runtime());
    return *bus_;
  }
  void point_at(std::optional<std::string> address, const fs::path& runtime_dir) {
    address_.reset();
    runtime_.reset();
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", std::move(address));
    runtime_.emplace("XDG_RUNTIME_DIR", runtime_dir.string());
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path runtime() const { return dir_.path() / "runtime"; }
  fs::path launch_mark() const { return dir_.path() / "dbus-launch-ran"; }

  ScratchDir dir_;
  std::optional<ScopedEnvVar> path_;
  std::optional<ScopedEnvVar> display_;
  std::optional<ScopedEnvVar> address_;
  std::optional<ScopedEnvVar> runtime_;
  std::shared_ptr<NotificationCenter> center_ = make_dbus_notification_center();
  std::unique_ptr<PrivateNotificationBus> bus_;  // ended before the folder goes
};

const std::vector<std::string> kTemplateCapabilities = {"body", "body-markup", "icon-static", "image/svg+xml",
                                                        "private-synchronous", "append", "private-icon-only",
                                                        "truncation"};

TEST_F(DbusNotificationCenterTest, AnsweringServerGrantsWithAlertsOnWhereverTheBusIsFound) {
  struct Case {
    const char* name;
    bool by_address;  // DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus
  };
  for (const Case& c : {Case{"by-address", true}, Case{"runtime-socket", false}}) {
    SCOPED_TRACE(c.name);
    bus_.reset();
    // The bus's own folder doubles as the runtime folder, so that its socket is <runtime>/bus.
    bus_ = std::make_unique<PrivateNotificationBus>(dir_.path() / c.name);
    ASSERT_TRUE(bus_->started()) << bus_->error();
    ASSERT_TRUE(bus_->start_mock_server()) << bus_->error();
    if (c.by_address) {
      point_at(bus_->address(), runtime());
    } else {
      point_at(std::nullopt, dir_.path() / c.name);
    }
    EXPECT_TRUE(center_->check_available());
    auto settings = center_->read_settings();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(*settings, (NotificationSettings{NotificationPermissionState::Granted, true}));
    auto capabilities = center_->capabilities();
    ASSERT_TRUE(capabilities) << capabilities.error();
    EXPECT_EQ(*capabilities, kTemplateCapabilities);
    EXPECT_EQ(bus_->logged_calls(), (std::vector<std::string>{"GetServerInformation", "GetCapabilities"}));
  }
  EXPECT_FALSE(fs::exists(launch_mark()));
}

TEST_F(DbusNotificationCenterTest, PostReachesTheServerEscapedOnlyWhereItReadsMarkup) {
  const std::string body = "Fish & <b>chips</b> > 3 &amp; 'q' \"x\"";
  struct Case {
    const char* name;
    std::optional<std::string> capabilities;  // none: the template's, with body-markup
    std::string sent_body;
  };
  const std::vector<Case> cases = {
      {"markup", std::nullopt, "Fish &amp; &lt;b&gt;chips&lt;/b&gt; &gt; 3 &amp;amp; 'q' \"x\""},
      {"plain", std::string("body actions"), body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.reset();
    bus_ = std::make_unique<PrivateNotificationBus>(dir_.path() / c.name);
    ASSERT_TRUE(bus_->started()) << bus_->error();
    ASSERT_TRUE(bus_->start_mock_server(c.capabilities)) << bus_->error();
    point_at(bus_->address(), runtime());
    auto posted = center_->post("Saved <1>", body);
    ASSERT_TRUE(posted) << posted.error();
    // The title is never markup; the actions empty, the desktop entry as the one hint, the
    // server's own expiry.
    EXPECT_EQ(bus_->logged_calls(),
              (std::vector<std::string>{"GetCapabilities",
                                        "Notify \"Tovaline\" 0 \"\" \"Saved <1>\" \"" + c.sent_body +
                                            "\" [] {\"desktop-entry\": \"com.pelkaro.desktop\"} -1"}));
  }
}

TEST_F(DbusNotificationCenterTest, RefusedPostGivesTheServersMessageAndUnsendableTextIsRefusedFirst) {
  PrivateNotificationBus& bus = start_bus();
  ASSERT_TRUE(bus.start_mock_server()) << bus.error();
  ASSERT_TRUE(bus.make_notify_fail("org.freedesktop.Notifications.Error.Full", "too many notifications"))
      << bus.error();
  auto refused = center_->post("t", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many notifications");

  const std::size_t logged = bus.logged_calls().size();
  for (const std::string& text : {std::string("nul\0inside", 10), std::string("\xff\xfe not UTF-8")}) {
    auto as_title = center_->post(text, "b");
    ASSERT_FALSE(as_title);
    EXPECT_EQ(as_title.error(), kNotificationTextRefused);
    auto as_body = center_->post("t", text);
    ASSERT_FALSE(as_body);
    EXPECT_EQ(as_body.error(), kNotificationTextRefused);
  }
  EXPECT_EQ(bus.logged_calls().size(), logged);  // nothing more reached the server
}

TEST_F(DbusNotificationCenterTest, ServerThatNeverAnswersIsGivenUpAfterTenSeconds) {
  PrivateNotificationBus& bus = start_bus();
  ASSERT_TRUE(bus.start_silent_owner()) << bus.error();
  EXPECT_TRUE(center_->check_available());  // the bus itself answers for the name
  const auto start = std::chrono::steady_clock::now();
  auto settings = center_->read_settings();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), kNotificationNoResponseText);
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

// Connecting, authenticating and the bus's Hello have no time-out of their own: a socket that takes
// the connection and never speaks must not hold the caller past the call limit.
TEST_F(DbusNotificationCenterTest, BusThatNeverSpeaksIsGivenUpAfterTenSeconds) {
  const fs::path socket_path = dir_.path() / "mute";
  // Never accepted: the kernel queues the connection, so the client's connect succeeds and it then
  // waits for the bus's side of the handshake.
  UniqueFd listener(tova::testing::listen_on_unix_socket(socket_path));
  ASSERT_GE(listener.get(), 0) << std::strerror(errno);
  point_at("unix:path=" + socket_path.string(), runtime());
  const auto start = std::chrono::steady_clock::now();
  auto available = center_->check_available();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(available);
  EXPECT_EQ(available.error(), kNotificationBundleText);
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(launch_mark()));
}

TEST_F(DbusNotificationCenterTest, WithoutABusEveryCallGivesTheBundleTextAndNoBusIsStarted) {
  ScratchDir runtime_with_file;
  tova::testing::write_file(runtime_with_file.path() / "bus", "not a socket");
  struct Case {
    const char* name;
    std::optional<std::string> address;
    fs::path runtime_dir;
  };
  const std::vector<Case> cases = {
      {"nothing set, no socket", std::nullopt, runtime()},
      {"runtime bus is a plain file", std::nullopt, runtime_with_file.path()},
      {"autolaunch asked for", std::string("autolaunch:"), runtime()},
      {"autolaunch as a fallback", "unix:path=" + (dir_.path() / "none").string() + ";autolaunch:", runtime()},
      {"address of nothing", "unix:path=" + (dir_.path() / "none").string(), runtime()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    point_at(c.address, c.runtime_dir);
    auto available = center_->check_available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error(), kNotificationBundleText);
    auto settings = center_->read_settings();
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), kNotificationBundleText);
    auto capabilities = center_->capabilities();
    ASSERT_FALSE(capabilities);
    EXPECT_EQ(capabilities.error(), kNotificationBundleText);
    auto posted = center_->post("t", "b");
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), kNotificationBundleText);
    // GLib was never left to find a bus of its own: the environment is as the test set it.
    if (!c.address) EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  }
  EXPECT_FALSE(fs::exists(launch_mark()));
}

TEST_F(DbusNotificationCenterTest, BusWithoutTheNameHasNoCenterButAnActivatableNameCounts) {
  {
    PrivateNotificationBus& bus = start_bus();
    ASSERT_TRUE(bus.started());
    auto available = center_->check_available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error(), kNotificationBundleText);
    auto posted = center_->post("t", "b");
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), kNotificationBundleText);
  }
  // Listed as activatable, the service is there; its program failing to start is an answer that
  // never came.
  const fs::path folder = dir_.path() / "activatable";
  PrivateNotificationBus::write_unstartable_service(folder);
  bus_ = std::make_unique<PrivateNotificationBus>(folder);
  ASSERT_TRUE(bus_->started()) << bus_->error();
  point_at(bus_->address(), runtime());
  EXPECT_TRUE(center_->check_available());
  auto settings = center_->read_settings();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), kNotificationCancelledText);
}

TEST(NotificationBodyTest, OnlyAMarkupReadingServiceGetsEntities) {
  const std::vector<std::string> markup = {"body", "body-markup"};
  const std::vector<std::string> plain = {"body", "body-hyperlinks"};
  struct Case {
    std::string body;
    std::string as_markup;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b", "a&amp;b"},
      {"<i>x</i>", "&lt;i&gt;x&lt;/i&gt;"},
      {"&lt; already", "&amp;lt; already"},
      {"quotes \" ' stay", "quotes \" ' stay"},
      {"多字节 & ünïcode", "多字节 &amp; ünïcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(notification_body_as_sent(markup, c.body), c.as_markup);
    EXPECT_EQ(notification_body_as_sent(plain, c.body), c.body);
    EXPECT_EQ(notification_body_as_sent({}, c.body), c.body);
  }
}

}  // namespace
