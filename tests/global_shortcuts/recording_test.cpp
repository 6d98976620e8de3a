// Shortcut recording through the dispatcher against the in-memory backend: tokens and their text,
// the 60-second lease on a test clock, the temporary PrintScreen, failed releases, and how a
// recording holds off the refresh and the event handler.
#include "global_shortcuts/recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "global_shortcuts/registry.h"
#include "global_shortcuts/status.h"
#include "platform/memory_global_shortcuts.h"
#include "settings/settings.h"
#include "support/dispatch.h"
#include "global_shortcuts/pinned_fixture.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

using testing::sc;

// The base SetUp pins default settings but registers no configured shortcut, so a test that needs
// them calls apply_settings_ok first. The readers below look straight at the registry's atomics,
// so a test can compare what a command returned with the state it left.
class ShortcutRecordingTest : public testing::PinnedShortcutTest<> {
 protected:
  // Registers the pinned settings' shortcuts and forgets the calls that took.
  void apply_settings_ok(const AppSettings& settings) {
    auto applied = apply_settings(settings);
    // A failed ASSERT returns from this helper only; the calling test goes on with whatever was
    // registered.
    ASSERT_TRUE(applied.ok()) << applied.error();
  }
  CommandResult begin(bool print_screen) {
    return call("begin_shortcut_recording", std::string(R"({"capturePrintScreen":)") + (print_screen ? "true" : "false") + "}");
  }
  // The token is encoded as a JSON string and the key is put in front of it, so 1 becomes
  // {"token":"1"} and odd characters arrive escaped.
  CommandResult renew(const std::string& token) { return call("renew_shortcut_recording", json::to_compact(json::encode(token)).insert(0, R"({"token":)") + "}"); }
  CommandResult end(const std::string& token) { return call("end_shortcut_recording", json::to_compact(json::encode(token)).insert(0, R"({"token":)") + "}"); }

  // 0 stands for no recording.
  std::uint64_t token() const { return registry_->recording_token.load(); }
  std::uint64_t expiry() const { return registry_->recording_expires_at_ms.load(); }
  // A negative clock reading would wrap to a huge number here, so the test with a clock before the
  // epoch compares with literals instead.
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock_->now_ms()); }
  // Every command leaves the write section: the sequence even, the lock free.
  void expect_section_left() {
    // An odd sequence marks a change under way, during which events are dropped.
    EXPECT_EQ(registry_->change_seq.load() % 2, 0u);
    // A successful try_lock takes the lock, so it has to be given back before apply_settings or a
    // command needs it.
    ASSERT_TRUE(registry_->operation_lock.try_lock());
    registry_->operation_lock.unlock();
  }
};

TEST(RecordingTokenText, AcceptsAnOptionalPlusAndDigitsUpToTheLargest64BitValue) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // 18446744073709551615 is 2^64 - 1. One more must be refused rather than wrap to 0, and the
  // twenty nines check an overflow well past the edge. Leading zeros are plain digits, so 007
  // gives 7.
  const std::vector<Case> cases = {
      {"1", 1},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"+18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals keeps "0", which parses to the value 0, apart from a text that is
    // refused.
    EXPECT_EQ(parse_recording_token(c.text), c.value);
  }
}

TEST_F(ShortcutRecordingTest, TokensAreConsecutiveDigitStringsAndOnlyOneRecordingRuns) {
  auto first = begin(false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json::Value("1"));
  EXPECT_EQ(token(), 1u);
  // The equality can be exact because the expiry and now() come from the same test clock.
  EXPECT_EQ(expiry(), now() + 60'000);

  // The refused begin uses up no number: the next one that succeeds gets 2, not 3.
  EXPECT_EQ(begin(false).error().text(), "Another shortcut recorder is already active");
  EXPECT_EQ(token(), 1u);
  expect_section_left();

  auto ended = end("1");
  ASSERT_TRUE(ended) << ended.error();
  // end answers null, where renew answers a boolean.
  EXPECT_EQ(*ended, json::Value(nullptr));
  EXPECT_EQ(token(), 0u);
  EXPECT_EQ(expiry(), 0u);

  // Ending a recording sets the current token to 0 but does not restart the numbering, so an old
  // token cannot name a later recording.
  EXPECT_EQ(*begin(true), json::Value("2"));
  ASSERT_TRUE(end("+2"));  // a leading plus names the same token
  EXPECT_EQ(token(), 0u);
  EXPECT_EQ(*begin(false), json::Value("3"));
  expect_section_left();
}

TEST_F(ShortcutRecordingTest, MalformedTokensAndArgumentsAreRefused) {
  ASSERT_TRUE(begin(false));
  // A live recording with token 1 is in place, so the refusals come from the text itself and not
  // from there being nothing to renew or end.
  for (const std::string bad : {"", "abc", "-1", " 1", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(renew(bad).error().text(), "Invalid shortcut recording token");
    EXPECT_EQ(end(bad).error().text(), "Invalid shortcut recording token");
  }
  // 0 is never a recording: renew says no, end refuses it.
  EXPECT_EQ(*renew("0"), json::Value(false));
  EXPECT_EQ(end("0").error().text(), "Invalid shortcut recording token");
  // A well-formed token of no recording changes nothing.
  EXPECT_EQ(*renew("7"), json::Value(false));
  // Ending a recording that is not the current one succeeds and does nothing, so a late or
  // repeated end cannot stop somebody else's recording.
  EXPECT_EQ(*end("7"), json::Value(nullptr));
  EXPECT_EQ(token(), 1u);

  // Both arguments are required and typed.
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"begin_shortcut_recording", "{}"},
           {"begin_shortcut_recording", R"({"capturePrintScreen":"yes"})"},
           {"renew_shortcut_recording", R"({"token":1})"},
           {"end_shortcut_recording", "{}"}}) {
    // The bodies cover a missing key, a string in place of a boolean and a number in place of the
    // token string. Only the words "invalid args" are checked, wherever they stand in the message.
    SCOPED_TRACE(name + " " + body);
    auto refused = call(name, body);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("invalid args"), std::string::npos) << refused.error().text();
  }
  EXPECT_EQ(token(), 1u);
  expect_section_left();
}

TEST_F(ShortcutRecordingTest, TheLeaseRunsSixtySecondsFromTheLastRenewal) {
  ASSERT_TRUE(begin(true));
  clock_->advance(59s);
  EXPECT_EQ(*renew("1"), json::Value(true));
  // A renewal counts from the current time and does not add to the old expiry: begun at 0 s and
  // renewed at 59 s, the lease ends at 119 s, not at 120 s.
  EXPECT_EQ(expiry(), now() + 60'000);
  // 118 s after the start, 59 s after the renewal: still live.
  clock_->advance(59s);
  EXPECT_EQ(*renew("1"), json::Value(true));
  // Exactly at the expiry the recording still lives; one millisecond later it has expired.
  clock_->advance(60s);
  EXPECT_EQ(*renew("1"), json::Value(true));
  // The renewal at 178 s moved the expiry to 238 s, so it takes the full 60'001 ms to pass it by
  // one millisecond.
  clock_->advance(60'001ms);
  backend_->clear_calls();
  // Renewing too late is no error. The answer is false, and the same call ends the recording: it
  // releases PrintScreen and clears the token and the expiry.
  EXPECT_EQ(*renew("1"), json::Value(false));
  EXPECT_EQ(token(), 0u);
  EXPECT_EQ(expiry(), 0u);
  EXPECT_EQ(backend_->calls(), Calls{"unregister PrintScreen"});
  EXPECT_FALSE(temporary_shortcut(*registry_));
  expect_section_left();
}

TEST_F(ShortcutRecordingTest, AnExpiredRecordingGivesWayToTheNextBegin) {
  ASSERT_TRUE(begin(true));
  EXPECT_EQ(begin(false).error().text(), "Another shortcut recorder is already active");
  clock_->advance(60'001ms);
  // Still counted as active until something ends it.
  EXPECT_EQ(token(), 1u);
  backend_->clear_calls();
  // This begin first releases what the expired recording held and then starts its own. It did not
  // ask for PrintScreen, so the release is the only backend call.
  EXPECT_EQ(*begin(false), json::Value("2"));
  EXPECT_EQ(backend_->calls(), Calls{"unregister PrintScreen"});
  EXPECT_FALSE(backend_->is_registered(sc("PrintScreen")));
  // The first owner learns from false that its recording is gone; the new recording keeps running.
  EXPECT_EQ(*renew("1"), json::Value(false));
  EXPECT_EQ(token(), 2u);
}

TEST_F(ShortcutRecordingTest, AClockBeforeTheEpochNeverExpires) {
  clock_->set_now_ms(-5'000);
  ASSERT_TRUE(begin(false));
  // A time before the epoch counts as 0, so the lease ends at 0 + 60'000 and not at -5'000 +
  // 60'000 = 55'000.
  EXPECT_EQ(expiry(), 60'000u);
  clock_->set_now_ms(-1);
  // Cast straight to unsigned, -1 would be the largest 64-bit value and the lease would look long
  // expired.
  EXPECT_EQ(*renew("1"), json::Value(true));
  EXPECT_EQ(token(), 1u);
}

TEST_F(ShortcutRecordingTest, PrintScreenIsRegisteredForTheRecordingAndReleasedAtItsEnd) {
  // The helper clears the recorded calls, so the list checked below holds only what the recording
  // itself asked of the backend.
  apply_settings_ok(AppSettings{});
  ASSERT_TRUE(begin(true));
  EXPECT_EQ(backend_->calls(), Calls{"register PrintScreen"});
  EXPECT_TRUE(backend_->is_registered(sc("PrintScreen")));
  // The slot carries the token of its recording, which is how a release can tell its own shortcut
  // from another recording's.
  EXPECT_EQ(temporary_shortcut(*registry_), (TemporaryShortcut{1, sc("PrintScreen")}));
  // The temporary registration is no binding.
  EXPECT_FALSE(find_registered_binding(*registry_, sc("PrintScreen")));

  backend_->clear_calls();
  ASSERT_TRUE(end("1"));
  EXPECT_EQ(backend_->calls(), Calls{"unregister PrintScreen"});
  EXPECT_FALSE(backend_->is_registered(sc("PrintScreen")));
  EXPECT_FALSE(temporary_shortcut(*registry_));
  // The configured shortcuts stayed registered throughout.
  EXPECT_TRUE(backend_->is_registered(sc("Super+Alt+C")));

  // Without the request nothing is registered.
  backend_->clear_calls();
  ASSERT_TRUE(begin(false));
  ASSERT_TRUE(end("2"));
  // One empty list covers both commands: begin registered nothing, so end had nothing to release.
  EXPECT_EQ(backend_->calls(), Calls{});
}

TEST_F(ShortcutRecordingTest, AConfiguredPrintScreenIsUsedAsItIsAndOutlivesTheRecording) {
  AppSettings settings;
  // "Print" parses to the same shortcut as "PrintScreen", as the check after the registration
  // shows.
  settings.toggle_window_shortcut = "Print";
  apply_settings_ok(settings);
  ASSERT_TRUE(backend_->is_registered(sc("PrintScreen")));
  ASSERT_TRUE(begin(true));
  ASSERT_TRUE(end("1"));
  // begin finds the key already held and registers nothing, so end releases nothing. A release
  // here would take the configured shortcut away with the recording.
  EXPECT_EQ(backend_->calls(), Calls{});
  EXPECT_TRUE(backend_->is_registered(sc("PrintScreen")));
}

TEST_F(ShortcutRecordingTest, ARefusedPrintScreenWithdrawsTheNewRecording) {
  backend_->refuse(sc("PrintScreen"), "keyboard has no such key");
  EXPECT_EQ(begin(true).error().text(),
            "PRINT_SCREEN_CAPTURE_UNAVAILABLE: failed to temporarily register PrintScreen: keyboard has no such key");
  // By now the recording has been taken back, token and expiry both; otherwise the next begin
  // would find an active recorder.
  EXPECT_EQ(token(), 0u);
  EXPECT_EQ(expiry(), 0u);
  EXPECT_FALSE(temporary_shortcut(*registry_));
  expect_section_left();
  auto status = call("get_screenshot_shortcut_registration_status");
  ASSERT_TRUE(status) << status.error();
  // The pointer is checked before the next line reads through it.
  ASSERT_NE(status->get("recording"), nullptr);
  EXPECT_EQ(*status->get("recording"), json::Value(false));
  // Nothing is left behind that blocks the next recording.
  ASSERT_TRUE(begin(false));
}

TEST_F(ShortcutRecordingTest, AFailedReleaseKeepsTheRecordingAndItsPrintScreen) {
  ASSERT_TRUE(begin(true));
  // The scripted failure lasts until clear_scripts, so the three commands below run into the same
  // one.
  backend_->fail_unregister(sc("PrintScreen"), "server busy");
  const std::string failure = "Failed to release temporary shortcut PrintScreen: server busy";

  EXPECT_EQ(end("1").error().text(), failure);
  // The token stays valid after the failure, so the caller can try the same end again.
  EXPECT_EQ(token(), 1u);
  expect_section_left();

  clock_->advance(61s);
  // 61 s is past the 60 s lease, so renew tries to end the recording. The release fails, and the
  // caller gets that error instead of false.
  EXPECT_EQ(renew("1").error().text(), failure);
  EXPECT_EQ(token(), 1u);
  // A new recording cannot replace an expired one whose PrintScreen is still held, so begin fails
  // as well and token 1 stays current.
  EXPECT_EQ(begin(false).error().text(), failure);
  EXPECT_EQ(token(), 1u);
  EXPECT_EQ(temporary_shortcut(*registry_), (TemporaryShortcut{1, sc("PrintScreen")}));
  EXPECT_TRUE(backend_->is_registered(sc("PrintScreen")));
  expect_section_left();

  backend_->clear_scripts();
  ASSERT_TRUE(end("1"));  // the expiry does not matter to end
  EXPECT_EQ(token(), 0u);
  EXPECT_FALSE(backend_->is_registered(sc("PrintScreen")));
}

TEST_F(ShortcutRecordingTest, ALiveRecordingHoldsOffTheRefreshUntilItExpires) {
  apply_settings_ok(AppSettings{});
  ASSERT_TRUE(begin(true));
  backend_->clear_calls();
  // This gives the refresh something to repair; without it, an empty call list would not show that
  // the refresh held back.
  ASSERT_TRUE(backend_->unregister_shortcut(sc("Super+0")).ok());  // a registration lost meanwhile
  backend_->clear_calls();

  auto held = refresh_shortcut_registration(*registry_, *backend_);
  ASSERT_TRUE(held.ok()) << held.error();
  // false means the refresh was put off, which is not an error.
  EXPECT_FALSE(*held);
  EXPECT_EQ(backend_->calls(), Calls{});

  clock_->advance(60'001ms);
  auto applied = refresh_shortcut_registration(*registry_, *backend_);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_TRUE(*applied);
  // The expired recording's key is released before the settings are applied, and then only the
  // lost Super+0 is registered again.
  EXPECT_EQ(backend_->calls(), (Calls{"unregister PrintScreen", "register super+Digit0"}));
  EXPECT_EQ(token(), 0u);
}

TEST_F(ShortcutRecordingTest, ACommandWaitsForEventsInDispatchAndHoldsOffNewOnes) {
  registry_->dispatches_in_flight.store(1);  // an event is being routed
  // begin blocks until the count of running dispatches falls to 0. Called on this thread, it would
  // keep the line that sets the count to 0 from running.
  std::thread caller([this] { EXPECT_EQ(*begin(false), json::Value("1")); });
  while (registry_->change_seq.load() % 2 == 0) std::this_thread::yield();
  // The command is inside its section and waits: an event arriving now is dropped, and the
  // recording is not started yet.
  EXPECT_FALSE(ShortcutDispatch(*registry_).admitted());
  // The token is set only after the wait, so an event still being routed does not see a recording
  // begin halfway through.
  EXPECT_EQ(token(), 0u);
  registry_->dispatches_in_flight.store(0);
  // The join comes before the token is read, because the command may still be finishing when the
  // count drops.
  caller.join();
  EXPECT_EQ(token(), 1u);
  // The temporary object ends with this statement and gives its place in the count back.
  EXPECT_TRUE(ShortcutDispatch(*registry_).admitted());
  expect_section_left();
}

}  // namespace
}  // namespace tova
