// The collector's status and today's counter file, the switch and its baseline, the retry that the
// worker answers, and the three status commands.
#include "clipboard_collection/collector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/runtime.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

// 2026-01-15 12:00 UTC, a local midday in any time zone the tests run in.
constexpr std::int64_t kNoon = 1'768'478'400'000;
constexpr std::int64_t kDay = 86'400'000;

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
    clock_ = std::make_shared<TestClock>(kNoon);
    set_clock(clock_);
    collector_ = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
    states_.manage(collector_);
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      if (name != "clipboard-collection-status" && name != "clipboard-collection-shortcut-toggled") return;
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(name) + " " + json::to_compact(payload));
    });
  }
  void TearDown() override {
    events().remove_listener(listener_);
    set_collector_hooks({});
    set_clock(nullptr);
    set_config_dir_override(std::nullopt);
  }
  fs::path counter() const { return config_.path() / "clipboard-collection-daily.json"; }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::string local_day(std::int64_t ms) const {
    const time_t s = static_cast<time_t>(ms / 1000);
    struct tm t {};
    localtime_r(&s, &t);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
  }
  void write_counter(const std::string& text) { std::ofstream(counter()) << text; }

  testing::ScratchDir config_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<ClipboardCollector> collector_;
  StateRegistry states_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::uint64_t listener_ = 0;
};

TEST_F(CollectorTest, TodaysCountLivesInTheCounterFile) {
  // A fresh installation: the first save creates the file with count 1.
  publish_clipboard_collection_status(states_, "watching", std::nullopt, 1);
  auto status = collector_->status();
  EXPECT_EQ(status.saved_count, 1u);
  EXPECT_TRUE(status.count_available);
  EXPECT_EQ(status.last_saved_at, kNoon);
  EXPECT_EQ(testing::read_file(counter()),
            "{\n  \"day\": \"" + local_day(kNoon) + "\",\n  \"count\": 1,\n  \"last_saved_at\": " +
                std::to_string(kNoon) + "\n}");
  EXPECT_EQ(take_events(), std::vector<std::string>{
                               "clipboard-collection-status {\"enabled\":false,\"state\":\"watching\",\"errorCode\":null,"
                               "\"savedCount\":1,\"countAvailable\":true,\"lastSavedAt\":" +
                               std::to_string(kNoon) + "}"});
  // The same state again, nothing saved: no event. A duplicate (increment 0) does not count.
  publish_clipboard_collection_status(states_, "watching", std::nullopt, 0);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(collector_->status().saved_count, 1u);

  // The next day the count shows 0 at once and the file is rewritten at the first save.
  clock_->set_now_ms(kNoon + kDay);
  publish_clipboard_collection_status(states_, "watching", std::nullopt, 0);
  EXPECT_EQ(collector_->status().saved_count, 0u);
  EXPECT_EQ(collector_->status().last_saved_at, std::nullopt);
  EXPECT_NE(testing::read_file(counter()).find(local_day(kNoon)), std::string::npos);
  publish_clipboard_collection_status(states_, "watching", std::nullopt, 2);
  EXPECT_EQ(collector_->status().saved_count, 2u);
  EXPECT_NE(testing::read_file(counter()).find("\"day\": \"" + local_day(kNoon + kDay) + "\""), std::string::npos);
}

TEST_F(CollectorTest, AnUnreadableCounterFileIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::string content;
    bool usable;
    std::uint64_t count_after_save;
  };
  const std::vector<Case> cases = {
      {"count missing", R"({"day":"2026-01-15"})", false, 0},
      {"not JSON", "{", false, 0},
      {"key twice", R"({"day":"x","count":1,"count":2})", false, 0},
      {"array form, yesterday", R"(["2000-01-01",5,null])", true, 1},
      {"today, last save missing", "{\"day\":\"" + local_day(kNoon) + "\",\"count\":4}", true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
    StateRegistry states;
    states.manage(fresh);
    write_counter(c.content);
    publish_clipboard_collection_status(states, "watching", std::nullopt, 1);
    EXPECT_EQ(fresh->status().count_available, c.usable);
    EXPECT_EQ(fresh->status().saved_count, c.count_after_save);
    if (!c.usable) EXPECT_EQ(testing::read_file(counter()), c.content);
  }
}

TEST_F(CollectorTest, TheSwitchSavesAppliesAndTakesTheBaseline) {
  std::int64_t sequence = 41;
  int tray_marks = 0;
  CollectorHooks hooks;
  hooks.current_clipboard_sequence = [&]() -> Result<std::int64_t> { return sequence; };
  hooks.set_tray_mark = [&](bool) { ++tray_marks; };
  set_collector_hooks(hooks);
  collector_->attach_worker();

  AppSettings settings = default_settings();
  settings.clipboard_collection_enabled = false;
  settings.clipboard_collection_text = false;
  settings.clipboard_collection_images = false;
  settings.clipboard_collection_files = false;
  {
    std::lock_guard lock(settings_write_lock());
    ASSERT_TRUE(persist_settings(settings));
  }
  // No content type: refused, nothing saved.
  auto refused = change_clipboard_collection_enabled(states_, CollectionSwitch::On);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Select at least one clipboard content type");
  EXPECT_TRUE(refused.error().no_types);
  EXPECT_FALSE(current_settings()->clipboard_collection_enabled);
  // Off needs no content type.
  ASSERT_TRUE(change_clipboard_collection_enabled(states_, CollectionSwitch::Off));

  settings.clipboard_collection_text = true;
  {
    std::lock_guard lock(settings_write_lock());
    ASSERT_TRUE(persist_settings(settings));
  }
  take_events();
  const auto generation = collector_->generation.load();
  auto toggled = change_clipboard_collection_enabled(states_, CollectionSwitch::Toggle);
  ASSERT_TRUE(toggled);
  EXPECT_TRUE(*toggled);
  EXPECT_TRUE(current_settings()->clipboard_collection_enabled);
  EXPECT_EQ(collector_->baseline(), 41);
  EXPECT_EQ(collector_->generation.load(), generation + 1);
  EXPECT_EQ(collector_->status().state, "watching");
  EXPECT_TRUE(collector_->wait_for_wake(std::chrono::milliseconds(0)));
  const auto seen = take_events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back(), "clipboard-collection-shortcut-toggled true");

  // The same settings applied again (a settings save that left them alone): no new baseline.
  sequence = 99;
  apply_clipboard_collection_enabled(states_, *current_settings());
  EXPECT_EQ(collector_->baseline(), 41);
  EXPECT_EQ(collector_->generation.load(), generation + 1);
  EXPECT_GE(tray_marks, 2);
}

TEST_F(CollectorTest, RetryWaitsForTheWorkersTick) {
  // Without a worker the wake fails at once.
  auto alone = retry_clipboard_collection(states_, std::chrono::milliseconds(50));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "clipboard collection unavailable");

  collector_->attach_worker();
  std::thread worker([this] {
    ASSERT_TRUE(collector_->wait_for_wake(std::chrono::seconds(10)));
    ClipboardCollectionStatus s;
    s.state = "off";
    for (const auto& w : collector_->take_waiters()) w->answer(s);
  });
  auto answered = retry_clipboard_collection(states_, std::chrono::seconds(10));
  worker.join();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->state, "off");

  // A worker that never answers: the call times out.
  auto late = retry_clipboard_collection(states_, std::chrono::milliseconds(20));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "clipboard collection check timed out");
  collector_->shutdown = true;
  EXPECT_EQ(retry_clipboard_collection(states_, std::chrono::milliseconds(20)).error(),
            "clipboard collection unavailable");
}

TEST(CollectorCommands, StatusAndArgumentsThroughTheDispatcher) {
  CommandRegistry registry;
  register_collection_status_commands(registry);
  StateRegistry states;
  Runtime runtime(2);
  Dispatcher dispatcher(registry, states, runtime);
  auto call = [&](const std::string& name, const char* body = "{}") {
    return testing::call_and_wait(dispatcher, name, json::parse(body).value());
  };
  EXPECT_EQ(call("get_clipboard_collection_status").error().text(), "clipboard collection unavailable");
  ClipboardCollectionStatus initial;
  initial.state = "blocked";
  initial.error_code = "no_types";
  states.manage(std::make_shared<ClipboardCollector>(initial));
  EXPECT_EQ(json::to_compact(*call("get_clipboard_collection_status")),
            R"({"enabled":false,"state":"blocked","errorCode":"no_types","savedCount":0,"countAvailable":false,"lastSavedAt":null})");
  EXPECT_FALSE(call("set_clipboard_collection_enabled", R"({"enabled":"yes"})"));
  EXPECT_EQ(call("retry_clipboard_collection").error().text(), "clipboard collection unavailable");
  runtime.shutdown();
}

}  // namespace
}  // namespace tova
