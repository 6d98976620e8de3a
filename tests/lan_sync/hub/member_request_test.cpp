/*
 * Sends requests to the hub's member handler and checks the answer, the room and the published
 * status together. handle_member_request returns either a response or an error code, and
 * answer_member_request turns both into a response that can be sent. The fixture's context holds
 * the room, the stop flag and the status through shared pointers; the storage is added by the
 * tests that need it. Most tests call the handler directly on one thread, and the last one reaches
 * it through a listener and a socket.
 */
#include "lan_sync/hub/member_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/listener.h"
#include "lan_sync/hub/live_text.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/ledger/upkeep.h"
#include "lan_sync/data/selection/selection_store.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/request.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/hub/request_client.h"
#include "lan_sync/transport/local_address.h"
#include "storage/store.h"
#include "support/loopback.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace hub_member_request_test {

const std::string kHost(32, 'a');
const std::string kPeerB(32, 'b');
const std::string kPeerC(32, 'c');

// Only the key varies between calls. Its part before the colon names the origin, which has to be
// the sending peer when the record goes through an exchange.
SyncChange paste_change(const std::string& key) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::PasteText;
  change.created = true;
  change.timestamp = 1'700'000'000'000;
  change.text = "hello";
  return change;
}

// The context's storage stays empty here, so the handler works on the room and the status alone
// unless a test adds a storage session.
class HubMemberRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    context_.room = std::make_shared<SharedHubRoom>();
    context_.room->room = new_hub_room(kHost, "desk", 5);
    context_.room->room.scope.paste = true;
    context_.room->room.scope.paste_text = true;
    // Has to follow the two scope switches above, because it brings the host's own member in line
    // with the room's scope as it is at that moment.
    sync_host_member_scope(context_.room->room);
    context_.stop = std::make_shared<std::atomic<bool>>(false);
    LanSyncStatus hosting;
    hosting.state = std::string(kLanStateHosting);
    hosting.peers = sorted_member_list(context_.room->room);
    context_.status = std::make_shared<LanSyncStatusHandle>(hosting);
  }
  void TearDown() override {
    set_clock(nullptr);
  }

  // Gives access to the room without taking its mutex, which is right only while no other thread
  // serves the context. The wire test therefore joins its listener before it looks.
  HubRoom& room() { return context_.room->room; }
  void add_member(const std::string& peer, const std::string& name) {
    // Counts the join before the insert, so each further member leaves the join count above the
    // epochs of the earlier ones. The partial exchange test depends on that.
    ++room().join_count;
    insert_room_member(room(), peer, name);
  }
  LanSyncStatus status() const { return lan_sync_status_snapshot(*context_.status); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  HubHandlerContext context_;
};

TEST_F(HubMemberRequest, HostsOwnPeerIdIsRefusedForMemberActs) {
  add_member(kPeerB, "laptop");
  // The host is itself in the member list, so a plain membership lookup would find it. These
  // requests have to be refused because of whose id they carry.
  const std::vector<Request> requests = {
      {Request::AutoFileReserve{kHost, {}}},
      {Request::AutoFileReady{kHost, paste_change(kHost + ":p1")}},
      {Request::AutoFileFailed{kHost, kHost + ":path-1", std::nullopt}},
      {Request::LiveTextUpdate{kHost, 1, {kPeerB}, "hi"}},
      {Request::LiveTextPoll{kHost, 0}},
      {Request::ExchangePartial{kHost, 1, 0, {}}},
      {Request::Exchange{kHost, 1, 0, {}, std::nullopt, std::nullopt}},
      {Request::Transfer{kHost, {kPeerB}, paste_change(kHost + ":transfer-t1")}},
      {Request::Leave{kHost}},
  };
  for (const auto& request : requests) {
    auto answer = handle_member_request(context_, request);
    ASSERT_FALSE(answer) << sync_request_kind(request);
    EXPECT_EQ(answer.error(), kSyncInvalidPeer) << sync_request_kind(request);
  }
  // Kept out of the list because a sending rule under the host's id is refused with a different
  // code.
  auto rule = handle_member_request(context_, {Request::SetSendingRule{kHost, SelectionRule{}}});
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error(), kSyncInvalidData);

  // The host and B are both still there, so the refused leave removed no one, and an event
  // sequence of 0 shows that the refused records were not queued.
  EXPECT_EQ(room().members.size(), 2u);
  EXPECT_EQ(room().event_sequence, 0u);
  EXPECT_EQ(room().members.at(kHost).exchange_sequence, 0u);
  // A heartbeat under the host's id is no member act: it is answered.
  auto heartbeat = handle_member_request(context_, {Request::Heartbeat{kHost}});
  ASSERT_TRUE(heartbeat) << heartbeat.error();
  EXPECT_EQ(heartbeat->peer_id, kHost);
}

TEST_F(HubMemberRequest, StoppingSessionAnswersStoppedAndChangesNothing) {
  // The stop flag is looked at before the join touches the room, so no member is left behind in a
  // session that is ending.
  context_.stop->store(true);
  auto answer = handle_member_request(context_, {Request::Join{"laptop"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kSyncStopped);
  EXPECT_EQ(room().members.size(), 1u);
  EXPECT_EQ(status().peers.size(), 1u);
}

TEST_F(HubMemberRequest, PoisonedLocksAnswerStateUnavailable) {
  // Puts the lock in the state it is left in when a handler throws while holding it. From then on
  // the room may be half changed, so requests are refused instead of being run on it.
  context_.room->mutex.mark_poisoned();
  for (const Request& request : {Request{Request::Join{"laptop"}}, Request{Request::Heartbeat{kPeerB}}}) {
    const Response answer = answer_member_request(context_, request);
    EXPECT_EQ(answer.error, std::string(kSyncStateUnavailable));
  }

  // A poisoned storage session refuses only the exchanges that carry a scope change.
  context_.room = std::make_shared<SharedHubRoom>();
  // The poisoned state stays with the old room, so the second half needs a fresh one.
  context_.room->room = new_hub_room(kHost, "desk", 5);
  add_member(kPeerB, "laptop");
  context_.storage = std::make_shared<HostStorageLock>();
  context_.storage->mutex.mark_poisoned();
  ScopePatch patch;
  patch.images = true;
  auto scoped = handle_member_request(context_, {Request::Exchange{kPeerB, 1, 0, {}, std::nullopt, patch}});
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error(), kSyncStateUnavailable);
  // The storage lock is checked before the exchange is applied: neither the scope nor the sequence
  // has moved.
  EXPECT_FALSE(room().scope.images);
  EXPECT_EQ(room().members.at(kPeerB).exchange_sequence, 0u);
  // Sequence 1 can be used again because the refused exchange did not consume it. Without a scope
  // change the storage is not needed, so its poisoned lock does not matter.
  auto plain = handle_member_request(context_, {Request::Exchange{kPeerB, 1, 0, {}, std::nullopt, std::nullopt}});
  EXPECT_TRUE(plain) << plain.error();
}

TEST_F(HubMemberRequest, ErrorAnswerCarriesOnlyTheCode) {
  const Response expired = answer_member_request(context_, {Request::Heartbeat{kPeerB}});
  // Built from a default response, so a field that leaked from the room into an error answer would
  // make the comparison fail.
  Response expected;
  expected.error = std::string(kSyncSessionExpired);
  expected.interval_seconds = 5;
  expected.scope = SyncScope{};
  EXPECT_EQ(expired, expected);

  // Texts that are no sync code travel as the local data error.
  EXPECT_EQ(hub_error_answer("数据格式错误：同步事件没有可应用的内容").error, std::string(kSyncLocalDataError));
  // A text counts as a code only if it matches one exactly: neither lower case nor a code followed
  // by details is passed on.
  EXPECT_EQ(hub_error_answer("sync_queue_full").error, std::string(kSyncLocalDataError));
  EXPECT_EQ(hub_error_answer("SYNC_IO_FAILED: Broken pipe").error, std::string(kSyncLocalDataError));
  EXPECT_EQ(hub_error_answer("SYNC_QUEUE_FULL").error, std::string(kSyncQueueFull));
  room().interval_seconds = 10;
  // The room now runs at 10, yet the error answer still says 5, so the value does not come from
  // the room.
  EXPECT_EQ(answer_member_request(context_, {Request::Heartbeat{kPeerC}}).interval_seconds, 5u);
}

TEST_F(HubMemberRequest, MembershipKindsRefreshTheStatusPeersAndInterval) {
  // Changes the room behind the status's back, so the 10 seen below must have been copied over by
  // the join.
  room().interval_seconds = 10;
  auto joined = handle_member_request(context_, {Request::Join{"laptop"}});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(status().peers, sorted_member_list(room()));
  EXPECT_EQ(status().peers.size(), 2u);
  EXPECT_EQ(status().interval_seconds, 10u);

  // A heartbeat, a refused join and a sending rule leave the status alone.
  update_and_emit_lan_sync_status(*context_.status, [](LanSyncStatus& s) { s.peers.clear(); });
  ASSERT_TRUE(handle_member_request(context_, {Request::Heartbeat{joined->peer_id}}));
  // Join is a kind that refreshes the status, but this one fails, and a failed request does not
  // refresh it.
  ASSERT_FALSE(handle_member_request(context_, {Request::Join{""}}));
  ASSERT_TRUE(handle_member_request(context_, {Request::SetSendingRule{joined->peer_id, SelectionRule{}}}));
  // The emptied list serves as a marker: a refresh by one of the three requests would have filled
  // it again from the room.
  EXPECT_TRUE(status().peers.empty());

  ASSERT_TRUE(handle_member_request(context_, {Request::Leave{joined->peer_id}}));
  EXPECT_EQ(status().peers, (std::vector<PeerInfo>{{kHost, "desk"}}));
}

TEST_F(HubMemberRequest, StatusRefreshKindsAreTheMembershipChangingOnes) {
  // The decision depends on the kind of request alone. The ids and contents here are fillers, and
  // no room has to know them.
  const std::vector<std::pair<Request, bool>> cases = {
      {{Request::Join{"a"}}, true},
      {{Request::ResumeJoin{"a", kPeerB, kPeerC, {}}}, true},
      {{Request::JoinApproved{"a", SyncScope{}, {}}}, true},
      {{Request::ExchangePartial{kPeerB, 1, 0, {}}}, true},
      {{Request::Exchange{kPeerB, 1, 0, {}, std::nullopt, std::nullopt}}, true},
      {{Request::Transfer{kPeerB, {}, SyncChange{}}}, true},
      {{Request::Leave{kPeerB}}, true},
      {{Request::Heartbeat{kPeerB}}, false},
      {{Request::SetSendingRule{kPeerB, SelectionRule{}}}, false},
      {{Request::LiveTextPoll{kPeerB, 0}}, false},
      {{Request::FileStatus{kPeerB, "k"}}, false},
  };
  for (const auto& [request, refreshes] : cases) {
    EXPECT_EQ(refreshes_member_status(request), refreshes) << sync_request_kind(request);
  }
}

TEST_F(HubMemberRequest, PartialExchangeKeepsTheMembersScopeAndEpoch) {
  add_member(kPeerB, "laptop");
  add_member(kPeerC, "phone");  // raises the join count past B's epoch
  RoomMember& before = room().members.at(kPeerB);
  // Sets a switch the room's scope does not have on, so that a recalculated scope would differ
  // from this one and be noticed.
  before.effective_scope.images = true;
  // Scope and epoch are copied because before refers to the live member, which the exchange
  // updates in place.
  const SyncScope scope_before = before.effective_scope;
  const std::uint64_t epoch_before = before.epoch;
  // If the two were equal, the epoch check further down would pass even if the partial exchange
  // had moved the epoch.
  ASSERT_NE(epoch_before, room().join_count);

  auto partial = handle_member_request(context_, {Request::ExchangePartial{kPeerB, 1, 0, {paste_change(kPeerB + ":p1")}}});
  ASSERT_TRUE(partial) << partial.error();
  const RoomMember& after = room().members.at(kPeerB);
  EXPECT_EQ(after.exchange_sequence, 1u);
  EXPECT_EQ(after.effective_scope, scope_before);
  EXPECT_EQ(after.epoch, epoch_before);
  // The changes themselves are taken in as usual; a partial exchange leaves out only the update of
  // scope and epoch.
  EXPECT_TRUE(room().session_records.contains(kPeerB + ":p1"));

  // A full exchange does move them.
  auto full = handle_member_request(context_, {Request::Exchange{kPeerB, 2, 0, {}, std::nullopt, std::nullopt}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(room().members.at(kPeerB).epoch, room().join_count);

  auto stranger = handle_member_request(context_, {Request::ExchangePartial{std::string(32, 'f'), 1, 0, {}}});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), kSyncSessionExpired);
}

TEST_F(HubMemberRequest, ScopeExchangeIsAnsweredEvenWhenTheHostsStorageCannotFollow) {
  add_member(kPeerB, "laptop");
  // No open record store: the storage follow-up fails.
  context_.storage = std::make_shared<HostStorageLock>();
  ScopePatch patch;
  patch.images = true;
  auto answer = handle_member_request(context_, {Request::Exchange{kPeerB, 1, 0, {}, std::nullopt, patch}});
  // The room has already accepted the change when the storage fails, so the member is told of
  // success rather than of a refusal that did not happen.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(room().scope.images);
  EXPECT_TRUE(answer->scope.images);
  // The host's own member follows the room at once; the status scope waits for the storage.
  EXPECT_EQ(room().members.at(kHost).effective_scope, room().scope);
  EXPECT_FALSE(status().scope.images);
  // The failure comes back as a value and is not thrown, so the lock stays usable. Were it
  // poisoned, each later exchange with a scope change would be refused.
  EXPECT_FALSE(context_.storage->mutex.poisoned());
}

TEST_F(HubMemberRequest, ScopeExchangeReachesTheHostsStorageSessionAndTheStatus) {
  testing::ScratchDir scratch;
  auto opened = open_storage(scratch.path() / "data");
  ASSERT_TRUE(opened) << opened.error().display();
  // Shared ownership, because the context keeps the storage as well and uses it during the
  // exchange.
  auto storage = std::make_shared<StorageState>(std::move(opened).value());
  StorageSessionCache cache;
  auto session = open_sync_storage_session(cache, nullptr, *storage, kHost, std::string(64, '0'), false);
  ASSERT_TRUE(session) << session.error();
  context_.storage = std::make_shared<HostStorageLock>();
  context_.storage->session = *session;
  context_.storage->storage = storage;
  {
    // The guard lives only in this block, so the storage state is released before the exchange has
    // to work with the same storage.
    auto guard = read_storage_state(*storage);
    ASSERT_TRUE(guard);
    context_.storage->database_path = *(*guard)->database_path();
  }
  add_member(kPeerB, "laptop");
  ScopePatch patch;
  patch.images = true;
  auto answer = handle_member_request(context_, {Request::Exchange{kPeerB, 1, 0, {}, std::nullopt, patch}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(room().scope.images);
  EXPECT_EQ(room().members.at(kHost).effective_scope, room().scope);
  // With a working storage session the status takes over the new scope; where the storage cannot
  // follow, the status keeps the old one.
  EXPECT_EQ(status().scope, room().scope);
}

// A member's want of a record the host holds, while an older whole copy of it (another member's,
// relayed a moment ago) waits for that member: the host queues its own copy too, since the older
// one, set aside where the record is deleted, would end the member's want. Its own copy waiting
// answers the want without a second.
TEST_F(HubMemberRequest, AWantIsAnsweredWithTheHostsOwnCopyWhenOnlyAnOlderOneWaits) {
  selection_store::SelectionStore host_store(false);
  // The order matters: the ledger and its identity are set up first, then the text goes in, and
  // then the notes are taken. That way the ledger knows p1 when C asks for it, under the same host
  // id that starts the key.
  auto made = host_store.in_write_transaction([&](db::Connection& conn, Storage&) -> Result<Unit, StorageError> {
    TOVA_CHECK(ensure_sync_ledger(conn));
    TOVA_CHECK(set_ledger_identity(conn, LedgerIdentity{std::string(32, 'h'), kHost, true}));
    return Unit{};
  });
  ASSERT_TRUE(made) << made.error().display();
  host_store.insert_paste_text("p1", "edited on the host");
  auto taken = host_store.in_write_transaction(
      [](db::Connection& conn, Storage& storage) { return take_ledger_notes(conn, storage, 100); });
  ASSERT_TRUE(taken) << taken.error().display();
  StorageSessionCache cache;
  auto session = open_sync_storage_session(cache, nullptr, *host_store.state(), kHost, std::string(64, '0'), false);
  ASSERT_TRUE(session) << session.error();
  context_.storage = std::make_shared<HostStorageLock>();
  context_.storage->session = *session;
  context_.storage->storage = host_store.state();
  {
    auto guard = read_storage_state(*host_store.state());
    ASSERT_TRUE(guard);
    context_.storage->database_path = *(*guard)->database_path();
  }
  add_member(kPeerB, "laptop");
  add_member(kPeerC, "desk");
  const std::string key = kHost + ":p1";

  SyncChange older = paste_change(key);
  // Stamps are optional on a change, so they have to be created before the content stamp can be
  // set. This stamp, in B's name, is what tells the relayed copy from the host's.
  older.stamps = SyncStamps{};
  (*older.stamps)[SyncPart::Content] = PartStamp{1'600'000'000'000, std::string(32, 'b')};
  room().event_sequence += 1;
  // Goes straight into the queue as a record from B addressed to C alone. The sequence is raised
  // first so that the event's number and the room's counter agree, as they would after a normal
  // exchange.
  room().events.push_back(HubEvent{older, room().event_sequence, false, kPeerB, PeerSet{kPeerC}, 100});
  // Counts at the time of the call, so the same lambda shows the queue after each offer.
  const auto copies_for_c = [&] {
    std::size_t n = 0;
    for (const HubEvent& event : room().events)
      if (event.change.key == key && event.recipients.contains(kPeerC)) ++n;
    return n;
  };

  // C offers no records of its own and wants just this key.
  auto answer = handle_member_request(context_, {Request::LedgerOffer{kPeerC, {}, {key}}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->ledger_answer);
  EXPECT_EQ(answer->ledger_answer->queued, 1u);
  ASSERT_EQ(copies_for_c(), 2u) << "the host's own copy is queued beside the older one";
  // The newest event has other stamps than the relayed copy, so it was made from the host's record
  // and is not the old one queued twice.
  EXPECT_NE(room().events.back().change.stamps, older.stamps);

  auto again = handle_member_request(context_, {Request::LedgerOffer{kPeerC, {}, {key}}});
  ASSERT_TRUE(again) << again.error();
  // The answer reports 1 again although the queue did not grow: a copy already on its way counts
  // as the answer to the want.
  EXPECT_EQ(again->ledger_answer->queued, 1u);
  EXPECT_EQ(copies_for_c(), 2u) << "the host's own copy on its way answers the want";
}

TEST_F(HubMemberRequest, LiveTextPollAnswersWithTheTextsWaitingForTheMember) {
  add_member(kPeerB, "laptop");
  // The host publishes through the function itself, since the handler refuses live text requests
  // that carry the host's id.
  auto published = hub_publish_live_text(room(), kHost, 1, {kPeerB}, "hello");
  ASSERT_TRUE(published) << published.error();
  const std::uint64_t version = published->live_texts.front().version;

  auto answer = handle_member_request(context_, {Request::LiveTextPoll{kPeerB, 0}});
  ASSERT_TRUE(answer) << answer.error();
  // The poll hands back the version of the newest text, which the next request sends as its
  // cursor.
  EXPECT_EQ(answer->live_cursor, std::optional<std::uint64_t>(version));
  ASSERT_EQ(answer->live_texts.size(), 1u);
  EXPECT_EQ(answer->live_texts.front().text, "hello");

  // From the cursor it was given, nothing is waiting any more.
  auto again = handle_member_request(context_, {Request::LiveTextPoll{kPeerB, version}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->live_texts.empty());
}

TEST_F(HubMemberRequest, HandlerThatThrowsIsAnsweredAndPoisonsTheRoom) {
  add_member(kPeerB, "laptop");
  // The poll reads the clock with the room held; a clock that throws there breaks it halfway.
  struct ThrowingClock final : Clock {
    std::int64_t now_ms() const override { throw std::runtime_error("broken"); }
    MonoInstant monotonic() const override { throw std::runtime_error("broken"); }
  };
  // Installed only once B is in the room, so the poll is the first to meet the broken clock.
  set_clock(std::make_shared<ThrowingClock>());
  const Response thrown = answer_member_request(context_, {Request::LiveTextPoll{kPeerB, 0}});
  // Puts the working clock back before the heartbeat, so that its refusal can come only from the
  // poisoned room and not from a second exception.
  set_clock(clock_);
  // The exception does not leave the handler: the member still gets an answer, with the general
  // local error in place of the exception's text.
  EXPECT_EQ(thrown.error, std::string(kSyncLocalDataError));
  const Response after = answer_member_request(context_, {Request::Heartbeat{kPeerB}});
  EXPECT_EQ(after.error, std::string(kSyncStateUnavailable));
}

// A member over the wire: the listener serves the protocol with this handler, one request per
// connection, under the room's group key.
TEST_F(HubMemberRequest, MemberJoinsAndBeatsOverTheWire) {
  // Filled in by the helper with the port it obtained, so no fixed port has to be free on the
  // machine.
  std::uint16_t port = 0;
  UniqueFd listener(testing::listen_on_loopback(port, 16));
  ASSERT_GE(listener.get(), 0);
  // The copy shares the room, the stop flag and the status with context_ through their pointers,
  // so the fixture's accessors show what the listener did. The group key is held by value and is
  // set in the copy only.
  auto shared = std::make_shared<HubHandlerContext>(context_);
  for (std::size_t i = 0; i < shared->group_key.size(); ++i) shared->group_key[i] = static_cast<std::uint8_t>(i * 7);
  // The listener descriptor is captured by reference and moved inside the thread, so the test must
  // not use it from here on. The context is captured by value, which keeps it alive for as long as
  // the thread runs.
  std::thread listening([&, shared] { run_sync_listener(std::move(listener), shared, shared->stop); });

  const auto host = SyncPeerAddress::v4({127, 0, 0, 1}, port);
  auto joined = send_sync_request(host, shared->group_key, {Request::Join{"laptop"}});
  ASSERT_TRUE(joined) << joined.error();
  // There are two levels of failure: the result tells whether the request and its answer got
  // across, and the error field inside tells whether the hub refused.
  EXPECT_FALSE(joined->error.has_value());
  EXPECT_EQ(joined->coordinator_peer_id, kHost);
  auto beat = send_sync_request(host, shared->group_key, {Request::Heartbeat{joined->peer_id}});
  ASSERT_TRUE(beat) << beat.error();
  EXPECT_FALSE(beat->error.has_value());
  auto stranger = send_sync_request(host, shared->group_key, {Request::Heartbeat{kPeerC}});
  // The refusal of an unknown member arrives as a proper answer, so the call succeeds and the code
  // is found in the response.
  ASSERT_TRUE(stranger) << stranger.error();
  EXPECT_EQ(stranger->error, std::string(kSyncSessionExpired));

  shared->stop->store(true);
  // The flag makes the listener return and the join waits for it. Only after that may the room be
  // read here without its lock.
  listening.join();
  EXPECT_TRUE(room().members.contains(joined->peer_id));
  EXPECT_EQ(status().peers.size(), 2u);
}

}  // namespace hub_member_request_test
}  // namespace tova::lan_sync
