/*
 * Exercises the polling that brings live texts to a device, mostly one poll at a time and at the
 * end on its real thread. A context ties together the live state, the storage, the LAN status and
 * the flag that asks for an exchange, while a separate poll state carries the cursors from one
 * poll to the next. A member polls a scripted host and a host reads its own room. Tests follow
 * each answer into the slot, the status, the clipboard, the history and the recorded events, and
 * check which failures end the session and which are only retried.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/commands.h"
#include "lan_sync/data/live/snapshot.h"
#include "lan_sync/data/live/sync_thread.h"
#include "lan_sync/hub/live_text.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/status/lan_status.h"
#include "live_events.h"
#include "live_store.h"

namespace tova::lan_sync::live_thread_tests {
namespace {

using live_testing::LiveStore;

const std::string kMe = "m0000000000000000000000000000000";
const std::string kHost = "h0000000000000000000000000000000";
const std::string kA = "a0000000000000000000000000000000";
const std::string kB = "b0000000000000000000000000000000";

// The source defaults to another device, because a member refuses an answer that brings back its
// own text.
LiveText text_of(std::uint64_t version, std::string text, std::string source = kA) {
  return LiveText{version, std::move(text), std::move(source), "Laptop"};
}

// A complete answer that a member accepts; tests for bad answers start from it and spoil one
// field.
Response poll_answer(std::uint64_t live_cursor, std::vector<LiveText> texts, std::uint64_t cursor = 0) {
  Response answer;
  answer.peer_id = kMe;
  answer.coordinator_peer_id = kHost;
  answer.cursor = cursor;
  answer.live_cursor = live_cursor;
  answer.live_texts = std::move(texts);
  answer.peers = {PeerInfo{kHost, "Host"}, PeerInfo{kMe, "Me"}};
  return answer;
}

// A member's view of the host: scripted answers, the requests it was sent.
class ScriptedHost {
 public:
  void answer(Result<Response> next) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(next));
  }
  std::function<Result<Response>(const Request&)> sender() {
    return [this](const Request& request) -> Result<Response> {
      // Held while on_request runs, so that callback must not call answer(): the mutex can't be
      // locked twice by one thread.
      std::lock_guard lock(mutex_);
      if (const auto* poll = std::get_if<Request::LiveTextPoll>(&request.message)) cursors.push_back(poll->cursor);
      if (on_request) on_request();
      // With the script used up, the host repeats the cursor it was just asked with and sends no
      // texts. That is a valid "nothing new", so a thread can go on polling for as long as a test
      // needs.
      if (answers_.empty()) return poll_answer(cursors.empty() ? 0 : cursors.back(), {});
      auto next = std::move(answers_.front());
      answers_.pop_front();
      return next;
    };
  }
  // Tests touch this and on_request without the lock, so only while no polling thread is running.
  std::vector<std::uint64_t> cursors;
  std::function<void()> on_request;

 private:
  std::mutex mutex_;
  std::deque<Result<Response>> answers_;
};

class LiveTextThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    LanSyncStatus status;
    status.state = std::string(kLanStateConnected);
    status.local_peer_id = kMe;
    status.interval_seconds = 5;
    status_ = std::make_shared<LanSyncStatusHandle>(status);
    use_settings(LiveTextSettings{});
  }
  void TearDown() override {
    // The environment's functions hold the fixture's `this`, so they have to be replaced before
    // the fixture is gone.
    set_live_text_environment({});
    set_clock(nullptr);
  }

  void use_settings(LiveTextSettings settings) {
    settings_ = settings;
    // The functions read settings_ and clipboard_answer_ when they are called, so a change to
    // either member also takes effect for an environment already installed.
    set_live_text_environment(LiveTextEnvironment{
        [this]() -> Result<LiveTextSettings> { return settings_; },
        [this](const std::string& text) -> Result<bool> {
          // Recorded before the answer is given, so a write that fails still appears as an
          // attempt.
          clipboard_.push_back(text);
          return clipboard_answer_;
        }});
  }

  LiveTextThreadContext member_context() {
    // Each context starts with a new live state, and so an empty slot and a clear stop flag. The
    // status, the store and the exchange flag are shared by all contexts of a test.
    live_ = new_live_text_state(nullptr, LiveTextEndpoint{nullptr, host_.sender()});
    return context_for(live_);
  }
  LiveTextThreadContext host_context(const std::shared_ptr<SharedHubRoom>& room) {
    live_ = new_live_text_state(nullptr, LiveTextEndpoint{room, {}});
    LiveTextThreadContext context = context_for(live_);
    // context_for fills in the member's id, which a hosting context has to replace with the host's
    // own.
    context.local_peer_id = kHost;
    return context;
  }
  LiveTextThreadContext context_for(const std::shared_ptr<LiveTextState>& live) {
    LiveTextThreadContext context;
    context.local_peer_id = kMe;
    context.database_path = store_.database_path();
    context.live = live;
    context.exchange_request = exchange_;
    context.storage = store_.state();
    context.status = status_;
    return context;
  }
  LanSyncStatus status() const { return lan_sync_status_snapshot(*status_); }
  // An ended session shows in three places at once: the stop flag, the disconnected state and the
  // error kept in the status.
  bool ended_with(const std::string& error) const {
    const LanSyncStatus s = status();
    return live_->stopped() && s.state == "disconnected" && s.error == error;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<LanSyncStatusHandle> status_;
  std::shared_ptr<std::atomic<bool>> exchange_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveTextState> live_;
  ScriptedHost host_;
  LiveStore store_;
  live_testing::EventLog events_;
  LiveTextSettings settings_;
  std::vector<std::string> clipboard_;
  Result<bool> clipboard_answer_ = true;
};

TEST_F(LiveTextThreadTest, AMemberPollShowsTheNewestTextAndKeepsTheStatusCurrent) {
  const LiveTextThreadContext context = member_context();
  LiveTextPollState state(clock_->monotonic());
  // Two texts arrive in one answer, with the live cursor at 5 and the separate change cursor at 9.
  host_.answer(poll_answer(5, {text_of(4, "from A"), text_of(5, "from B", kB)}, 9));
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);

  // The change cursor rose from its start to 9, which tells the exchange worker that there are
  // changes to fetch.
  EXPECT_TRUE(exchange_->load());
  EXPECT_EQ(state.live_cursor, 5u);
  EXPECT_EQ(state.highest_change_cursor, 9u);
  auto slot = read_live_text(*live_);
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ((*slot)->text, "from B");
  EXPECT_FALSE((*slot)->history_saved);
  // Only the newer of the two texts is announced, while received_changes below counts both.
  const auto changed = events_.named(kLiveTextChangedEvent);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].target, "main");
  EXPECT_NE(changed[0].payload.find("\"text\":\"from B\""), std::string::npos);
  const auto added = events_.named("workspace-content-added");
  ASSERT_EQ(added.size(), 1u);
  // The workspace is "transfer" because the text was not saved; a saved one is announced under
  // "paste".
  EXPECT_EQ(added[0].payload, R"({"workspace":"transfer","source":"background"})");
  EXPECT_EQ(store_.paste_count(), 0);  // saving is off

  const LanSyncStatus s = status();
  EXPECT_EQ(s.received_changes, 2u);
  EXPECT_EQ(s.last_sync_at, clock_->now_ms());
  EXPECT_EQ(s.peers, poll_answer(0, {}).peers);
  EXPECT_EQ(s.state, kLanStateConnected);

  // The next poll starts at the cursor; an unchanged change cursor asks for no exchange.
  exchange_->store(false);
  host_.answer(poll_answer(5, {}, 9));
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  EXPECT_EQ(host_.cursors, (std::vector<std::uint64_t>{0, 5}));
  EXPECT_FALSE(exchange_->load());
  EXPECT_EQ(events_.named(kLiveTextChangedEvent).size(), 1u);
}

TEST_F(LiveTextThreadTest, ABadAnswerEndsTheMembersSession) {
  struct Case {
    const char* name;
    Response answer;
    std::string error;
  };
  // This one and no_cursor are valid apart from a single field, which ties each error to its
  // cause.
  Response other_peer = poll_answer(6, {});
  other_peer.peer_id = kB;
  Response no_cursor = poll_answer(6, {});
  no_cursor.live_cursor.reset();
  Response hub_error = poll_answer(6, {});
  hub_error.error = std::string(kSyncSessionExpired);
  // Every case starts at cursor 5. An acceptable answer has a live cursor of at least 5, and its
  // texts lie above 5 and not above that cursor: with a live cursor of 6 only version 6 fits, so 5
  // and 7 are both refused.
  const std::vector<Case> cases = {
      {"another device's answer", other_peer, std::string(kSyncInvalidResponse)},
      {"no live cursor", no_cursor, std::string(kSyncInvalidResponse)},
      {"cursor goes back", poll_answer(4, {}), std::string(kSyncInvalidResponse)},
      {"text at the cursor", poll_answer(6, {text_of(5, "old")}), std::string(kSyncInvalidResponse)},
      {"text beyond the live cursor", poll_answer(6, {text_of(7, "new")}), std::string(kSyncInvalidResponse)},
      {"own text", poll_answer(6, {text_of(6, "mine", kMe)}), std::string(kSyncInvalidResponse)},
      {"invalid source", poll_answer(6, {text_of(6, "x", "a:b")}), std::string(kSyncInvalidData)},
      {"hub refusal", hub_error, std::string(kSyncSessionExpired)},
  };
  for (const Case& c : cases) {
    // The live state is new for each case, so the stop flag and the empty slot checked below
    // belong to this case alone.
    const LiveTextThreadContext context = member_context();
    LiveTextPollState state(clock_->monotonic());
    state.live_cursor = 5;
    host_.answer(c.answer);
    EXPECT_EQ(poll_live_text_once(context, state), LivePollOutcome::SessionEnded) << c.name;
    EXPECT_TRUE(ended_with(c.error)) << c.name;
    // A refused answer is dropped whole: neither the cursor nor the slot moves.
    EXPECT_EQ(state.live_cursor, 5u) << c.name;
    auto slot = read_live_text(*live_);
    EXPECT_TRUE(slot && !*slot) << c.name;
  }
}

TEST_F(LiveTextThreadTest, ARoomBeingReKeyedLeavesTheSessionToTheExchangeWorker) {
  // The old room answers every request with the handover; the exchange worker follows it.
  const LiveTextThreadContext context = member_context();
  LiveTextPollState state(clock_->monotonic());
  state.live_cursor = 5;
  // Has no live cursor, which would end the session in an ordinary answer, so the rekey has to be
  // noticed before the cursors are checked.
  Response handover;
  handover.peer_id = kMe;
  handover.rekey = SyncRekey{};
  host_.answer(handover);
  EXPECT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  EXPECT_FALSE(live_->stopped());
  EXPECT_EQ(status().state, kLanStateConnected);
  EXPECT_EQ(state.live_cursor, 5u);
  // The poll doesn't raise the exchange flag either; it changes nothing and reports itself as
  // done.
  EXPECT_FALSE(exchange_->load());
}

TEST_F(LiveTextThreadTest, TransportFailuresEndTheSessionOnlyAfterTheMemberExpiry) {
  const LiveTextThreadContext context = member_context();
  LiveTextPollState state(clock_->monotonic());
  // The error's leading code marks a transport failure, which is retried; the authentication error
  // in the next test ends the session at once.
  const std::string down = "SYNC_IO_FAILED: Connection refused";
  const auto poll_down = [&] {
    host_.answer(err(down));
    return poll_live_text_once(context, state);
  };
  EXPECT_EQ(poll_down(), LivePollOutcome::Retrying);
  clock_->advance(std::chrono::seconds(29));
  EXPECT_EQ(poll_down(), LivePollOutcome::Retrying);
  EXPECT_FALSE(live_->stopped());

  // A poll that gets through starts the window again.
  host_.answer(poll_answer(0, {}));
  EXPECT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  clock_->advance(std::chrono::seconds(29));
  EXPECT_EQ(poll_down(), LivePollOutcome::Retrying);
  EXPECT_EQ(status().state, kLanStateConnected);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(poll_down(), LivePollOutcome::SessionEnded);
  EXPECT_TRUE(ended_with(down));
}

TEST_F(LiveTextThreadTest, AnotherSendFailureEndsTheMembersSessionAtOnce) {
  const LiveTextThreadContext context = member_context();
  LiveTextPollState state(clock_->monotonic());
  host_.answer(err(std::string("SYNC_AUTH_FAILED")));
  EXPECT_EQ(poll_live_text_once(context, state), LivePollOutcome::SessionEnded);
  EXPECT_TRUE(ended_with("SYNC_AUTH_FAILED"));
}

TEST_F(LiveTextThreadTest, TheHostReadsItsRoomAndNeverEndsIt) {
  auto room = std::make_shared<SharedHubRoom>();
  room->room = new_hub_room(kHost, "Host", 5);
  insert_room_member(room->room, kA, "Laptop A");
  // Addressed to the host itself, so the text waits in the host's inbox until its first poll.
  ASSERT_TRUE(hub_publish_live_text(room->room, kA, 1, {kHost}, "for the host"));
  const LiveTextThreadContext context = host_context(room);
  LiveTextPollState state(clock_->monotonic());
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  auto slot = read_live_text(*live_);
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ((*slot)->text, "for the host");
  EXPECT_EQ((*slot)->source_name, "Laptop A");
  EXPECT_EQ(state.live_cursor, 1u);

  room->mutex.mark_poisoned();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(poll_live_text_once(context, state), LivePollOutcome::Retrying);
  // Five minutes is far past the 30 seconds after which a member gives up. A host has no
  // connection to lose, so it keeps retrying.
  clock_->advance(std::chrono::minutes(5));
  EXPECT_EQ(poll_live_text_once(context, state), LivePollOutcome::Retrying);
  EXPECT_FALSE(live_->stopped());
  EXPECT_EQ(status().state, kLanStateConnected);
}

TEST_F(LiveTextThreadTest, AHostAloneLeavesTheLastSyncTimeUnsetUntilAMemberJoins) {
  auto room = std::make_shared<SharedHubRoom>();
  room->room = new_hub_room(kHost, "Host", 5);
  const LiveTextThreadContext context = host_context(room);
  LiveTextPollState state(clock_->monotonic());
  // Two intervals of polls, about four a second, with nobody else in the room.
  for (int poll = 0; poll < 40; ++poll) {
    ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
    clock_->advance(std::chrono::milliseconds(250));
  }
  EXPECT_FALSE(status().last_sync_at.has_value());

  insert_room_member(room->room, kA, "Laptop A");
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  // The member's presence is enough to set the time; no text was sent.
  EXPECT_EQ(status().last_sync_at, clock_->now_ms());
}

// The host's member list is written by whoever changes the room, under the room's lock; a poll's
// list is older than a join that lands while the poll handles its texts.
TEST_F(LiveTextThreadTest, AJoinDuringTheHostsPollStaysInItsStatus) {
  auto room = std::make_shared<SharedHubRoom>();
  room->room = new_hub_room(kHost, "Host", 5);
  insert_room_member(room->room, kA, "Laptop A");
  ASSERT_TRUE(hub_publish_live_text(room->room, kA, 1, {kHost}, "for the host"));
  // Shares the room and the status with the poll, so the join below writes to the same member list
  // that the poll reports.
  HubHandlerContext hub;
  hub.room = room;
  hub.status = status_;
  bool joined = false;
  set_live_text_environment(LiveTextEnvironment{
      [&]() -> Result<LiveTextSettings> {
        // Read while the poll handles the text, after it has left the room.
        if (!joined) {
          joined = true;
          const Response answer = answer_member_request(hub, Request{Request::Join{"Laptop B"}});
          EXPECT_FALSE(answer.error.has_value());
        }
        return LiveTextSettings{};
      },
      [](const std::string&) -> Result<bool> { return false; }});
  const LiveTextThreadContext context = host_context(room);
  LiveTextPollState state(clock_->monotonic());
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  ASSERT_TRUE(joined);
  // Names are compared because the join request carries just a name, so the test doesn't know the
  // id given to Laptop B.
  const auto names = [](const std::vector<PeerInfo>& peers) {
    std::vector<std::string> out;
    for (const PeerInfo& peer : peers) out.push_back(peer.name);
    return out;
  };
  // The host, Laptop A and Laptop B. The status must show all three, although the poll took its
  // own list before B joined; writing that older list at the end would lose B.
  ASSERT_EQ(room->room.members.size(), 3u);
  EXPECT_EQ(names(status().peers), names(sorted_member_list(room->room)));

  // A member the room let go of by itself leaves the host's status with the next poll.
  clock_->advance(std::chrono::minutes(5));
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  EXPECT_EQ(names(status().peers), std::vector<std::string>{"Host"});
}

TEST_F(LiveTextThreadTest, TheClipboardCopyFollowsItsSetting) {
  // `write` is what the clipboard function answers, `written` tells whether it is called at all,
  // and `report` is the payload of the event expected afterwards.
  struct Case {
    const char* name;
    bool copy;
    std::string text;
    Result<bool> write;
    bool written;
    std::string report;  // "" for none
  };
  // A zero-width space is not white space for this check, so it is copied. A write answering false
  // is attempted but sends no report, while an error sends one with success false.
  const std::vector<Case> cases = {
      {"off", false, "hello", true, false, ""},
      {"on", true, "hello", true, true, R"({"kind":"text","success":true,"count":1,"name":""})"},
      {"white space only", true, " \n\t", true, false, ""},
      {"zero-width only still copies", true, "\xE2\x80\x8B", true, true,
       R"({"kind":"text","success":true,"count":1,"name":""})"},
      {"nothing to report", true, "hello", false, true, ""},
      {"failed write", true, "hello", err(std::string("clipboard busy")), true,
       R"({"kind":"text","success":false,"count":1,"name":""})"},
  };
  std::uint64_t version = 0;
  for (const Case& c : cases) {
    LiveTextSettings settings;
    settings.copy_received_text = c.copy;
    use_settings(settings);
    clipboard_.clear();
    clipboard_answer_ = c.write;
    events_.clear();
    const LiveTextThreadContext context = member_context();
    LiveTextPollState state(clock_->monotonic());
    // The versions run on across the cases: the first starts at cursor 0 and receives version 1,
    // the second starts at 1 and receives 2. Each text is therefore just above its cursor.
    state.live_cursor = version;
    ++version;
    host_.answer(poll_answer(version, {text_of(version, c.text)}));
    ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled) << c.name;
    EXPECT_EQ(clipboard_.size(), c.written ? 1u : 0u) << c.name;
    // The clipboard gets the text as it was sent, not trimmed; the zero-width case would otherwise
    // arrive empty.
    if (c.written && !clipboard_.empty()) EXPECT_EQ(clipboard_[0], c.text) << c.name;
    const auto reports = events_.named("lan-transfer-clipboard");
    EXPECT_EQ(reports.size(), c.report.empty() ? 0u : 1u) << c.name;
    if (!c.report.empty() && !reports.empty()) EXPECT_EQ(reports[0].payload, c.report) << c.name;
    // The slot takes every text; only real content counts as new workspace content.
    EXPECT_EQ(events_.named(kLiveTextChangedEvent).size(), 1u) << c.name;
    EXPECT_EQ(events_.named("workspace-content-added").size(), is_white_space_only(c.text) ? 0u : 1u) << c.name;
  }
}

TEST_F(LiveTextThreadTest, SavedTextsAreAnnouncedAsHistory) {
  LiveTextSettings settings;
  settings.save_received_text = true;
  use_settings(settings);
  const LiveTextThreadContext context = member_context();
  LiveTextPollState state(clock_->monotonic());
  host_.answer(poll_answer(1, {text_of(1, "keep me")}));
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  EXPECT_EQ(store_.paste_count(), 1);
  auto slot = read_live_text(*live_);
  ASSERT_TRUE(slot && *slot);
  EXPECT_TRUE((*slot)->history_saved);
  // The same event as for an unsaved text, but it points to the "paste" workspace, where the new
  // item is found.
  EXPECT_EQ(events_.named("workspace-content-added").at(0).payload, R"({"workspace":"paste","source":"background"})");
  ASSERT_EQ(events_.named("lan-sync-history-changed").size(), 1u);

  // The same text again reuses its item: no new content, so neither event.
  events_.clear();
  // The trailing space doesn't make it a different text, so the existing item is matched and the
  // count stays at 1. Its version is new, so the slot still changes and is announced.
  host_.answer(poll_answer(2, {text_of(2, "keep me ")}));
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  EXPECT_EQ(store_.paste_count(), 1);
  EXPECT_TRUE(events_.named("workspace-content-added").empty());
  EXPECT_TRUE(events_.named("lan-sync-history-changed").empty());
  EXPECT_EQ(events_.named(kLiveTextChangedEvent).size(), 1u);
}

TEST_F(LiveTextThreadTest, AFailingSaveLeavesTheSessionRunning) {
  LiveTextSettings settings;
  settings.save_received_text = true;
  use_settings(settings);
  LiveTextThreadContext context = member_context();
  // The store now holds another database than the session's.
  context.database_path = store_.database_path().parent_path() / "elsewhere.sqlite3";
  LiveTextPollState state(clock_->monotonic());
  host_.answer(poll_answer(3, {text_of(3, "still shown")}));
  ASSERT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  EXPECT_FALSE(live_->stopped());
  EXPECT_EQ(status().state, kLanStateConnected);
  // The cursor moves on although the save failed, so the next poll doesn't ask for this text
  // again.
  EXPECT_EQ(state.live_cursor, 3u);
  EXPECT_EQ(store_.paste_count(), 0);
  auto slot = read_live_text(*live_);
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ((*slot)->text, "still shown");
  EXPECT_FALSE((*slot)->history_saved);
  EXPECT_EQ(events_.named("workspace-content-added").at(0).payload, R"({"workspace":"transfer","source":"background"})");

  // A poisoned slot is reported too, and polling goes on.
  live_->slot_mutex.mark_poisoned();
  host_.answer(poll_answer(4, {text_of(4, "next")}));
  // The text can't be shown, yet the poll counts as done and the session stays up.
  EXPECT_EQ(poll_live_text_once(context, state), LivePollOutcome::Polled);
  EXPECT_FALSE(live_->stopped());
}

TEST_F(LiveTextThreadTest, AStopDuringThePollEndsTheThreadQuietly) {
  const LiveTextThreadContext context = member_context();
  // The flag goes up while the request is under way, so the answer is already there when the poll
  // notices the stop. The text is discarded, and the status keeps its state because a stop is not
  // a failure.
  host_.on_request = [this] { live_->stop->store(true); };
  host_.answer(poll_answer(1, {text_of(1, "late")}));
  LiveTextPollState state(clock_->monotonic());
  EXPECT_EQ(poll_live_text_once(context, state), LivePollOutcome::Stopped);
  EXPECT_EQ(status().state, kLanStateConnected);
  auto slot = read_live_text(*live_);
  EXPECT_TRUE(slot && !*slot);

  // The thread itself returns once it sees the flag.
  std::thread thread(run_live_text_sync, context);
  thread.join();
}

TEST_F(LiveTextThreadTest, TheThreadPollsUntilTheSessionStops) {
  const LiveTextThreadContext context = member_context();
  std::atomic<int> polls{0};
  host_.on_request = [&] {
    // The stop comes from inside the third request, so a count of exactly 3 shows that no further
    // poll was started after it.
    if (++polls == 3) live_->stop->store(true);
  };
  std::thread thread(run_live_text_sync, context);
  // The callback refers to the local counter, so the thread must be finished before this test
  // returns.
  thread.join();
  EXPECT_EQ(polls.load(), 3);
  EXPECT_EQ(status().state, kLanStateConnected);
}

// Hosting and joining start the thread through the LAN state's session steps: the application's
// run this body, and start nothing for a session without live-text state.
TEST_F(LiveTextThreadTest, TheApplicationsSessionStepsStartThisThread) {
  LiveTextThreadContext context = member_context();
  std::atomic<int> polls{0};
  host_.on_request = [&] {
    if (++polls == 2) live_->stop->store(true);
  };
  // Two polls show that the returned thread really runs the polling loop and not just a single
  // poll.
  std::thread thread = lan_session_steps(nullptr)->start_live_text(context);
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_EQ(polls.load(), 2);

  // Without live state the step returns an empty thread, which the caller must not join.
  context.live = nullptr;
  EXPECT_FALSE(lan_session_steps(nullptr)->start_live_text(context).joinable());
}

}  // namespace
}  // namespace tova::lan_sync::live_thread_tests
