/*
 * Drives hub_route_transfer on the fixture's room and reads the outcome from the room's own
 * fields. A routed change is entered under its key in routed_transfers and queued as a one-time
 * event for its targets. A file must already be uploaded in files_, and routing it also records a
 * delivery with a state for each target. Received and failed reports go through
 * hub_accept_transfer, and a later route of the same key queues again just for targets whose
 * delivery failed, so the order of route, report and resend matters.
 */
#include "lan_sync/hub/transfers.h"

#include "hub_files_fixture.h"
#include "lan_sync/hub/fan_out.h"

namespace tova::lan_sync::hub_files_test {
namespace {

// The key is the sender, ":transfer-" and the id. The timestamp is fixed, so two calls with the
// same arguments give equal changes with the same fingerprint, which the resend tests need.
SyncChange text_transfer(const std::string& sender, const std::string& id = "t1", std::string text = "hello") {
  SyncChange change;
  change.key = sender + ":transfer-" + id;
  change.record_kind = SyncRecordKind::PasteText;
  change.created = true;
  change.timestamp = 1'700'000'000'000;
  change.text = std::move(text);
  return change;
}

// The text is cleared so that the file is the whole payload. The test must add the upload to
// files_ itself before routing.
SyncChange file_transfer(const std::string& sender, const std::string& id = "f1") {
  SyncChange change = text_transfer(sender, id);
  change.record_kind = SyncRecordKind::PathFile;
  change.text.reset();
  change.file = test_file();
  return change;
}

// Both hub calls work on the same room_, so the steps within one test build on each other.
class HubRouteTransferTest : public HubFilesTest {
 protected:
  Result<Response> route(const std::string& sender, const SyncChange& change, std::vector<std::string> targets) {
    return hub_route_transfer(room_, sender, change, targets);
  }
  // The file request of a target, answered by the hub.
  Result<Response> file_request(Request::FileReceived received) {
    return hub_accept_transfer(room_, Request{std::move(received)});
  }
  // Leaves an error on this target's delivery, which a resend then looks for. Call it after the
  // file has been routed. A failed ASSERT here ends just this helper, not the test that called it.
  void report_failed(const std::string& target, const std::string& key) {
    ASSERT_TRUE(hub_accept_transfer(room_, Request{Request::FileFailed{target, key, "SYNC_TIMEOUT"}}).ok());
  }
};

TEST_F(HubRouteTransferTest, RefusesBadTargetsOriginAndMembership) {
  struct Case {
    const char* name;
    std::string sender;
    SyncChange change;
    std::vector<std::string> targets;
    std::string_view expected;
  };
  SyncChange not_created = text_transfer(kA);
  not_created.created = false;
  // Made for kB but sent by kA in the table, so the key's prefix does not fit the sender.
  SyncChange foreign_prefix = text_transfer(kB);
  SyncChange plain_key = text_transfer(kA);
  // The prefix fits the sender here, but "paste-" stands where "transfer-" is needed.
  plain_key.key = kA + ":paste-1";
  // Each row breaks one rule and keeps the others. The unknown sender, for one, has a key with its
  // own prefix, so membership is what fails.
  const Case cases[] = {
      {"empty targets", kA, text_transfer(kA), {}, kSyncTransferInvalidTarget},
      {"repeated target", kA, text_transfer(kA), {kB, kB}, kSyncTransferInvalidTarget},
      {"sender among targets", kA, text_transfer(kA), {kB, kA}, kSyncTransferInvalidTarget},
      {"sender not a member", "e4444444444444444444444444444444", text_transfer("e4444444444444444444444444444444"),
       {kB}, kSyncSessionExpired},
      {"not created", kA, not_created, {kB}, kSyncInvalidRecordOrigin},
      {"another peer's transfer key", kA, foreign_prefix, {kC}, kSyncInvalidRecordOrigin},
      {"not a transfer key", kA, plain_key, {kB}, kSyncInvalidRecordOrigin},
      {"an id with a bad character", kA, text_transfer(kA, "a_b"), {kB}, kSyncInvalidData},
      {"an empty id", kA, text_transfer(kA, ""), {kB}, kSyncInvalidData},
      {"an id of 65 characters", kA, text_transfer(kA, std::string(65, 'x')), {kB}, kSyncInvalidData},
  };
  for (const Case& c : cases) {
    auto result = route(c.sender, c.change, c.targets);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  // The rows share one room, so a single check after the loop shows that no refusal left an event
  // or a routed entry behind.
  EXPECT_TRUE(room_.events.empty());
  EXPECT_TRUE(room_.routed_transfers.empty());
}

TEST_F(HubRouteTransferTest, RoutesAnIdOfSixtyFourCharacters) {
  // The longest id allowed; the table above refuses 65 characters.
  const SyncChange change = text_transfer(kA, std::string(64, 'x'));
  ASSERT_TRUE(route(kA, change, {kB}).ok());
  EXPECT_TRUE(room_.routed_transfers.contains(change.key));
}

TEST_F(HubRouteTransferTest, QueuesOneTimeEventForTheTargetsOnly) {
  const SyncChange change = text_transfer(kA);
  // The targets are given in another order than the set expected below, as recipients are kept
  // without regard to order.
  auto result = route(kA, change, {kC, kB});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->peer_id, kA);
  EXPECT_EQ(result->coordinator_peer_id, kHost);
  EXPECT_TRUE(result->events.empty());

  ASSERT_EQ(room_.events.size(), 1u);
  const HubEvent& event = room_.events.front();
  EXPECT_TRUE(event.one_time);
  EXPECT_EQ(event.change, change);
  EXPECT_EQ(event.source, kA);
  EXPECT_EQ(event.recipients, (PeerSet{kB, kC}));
  EXPECT_EQ(event.sequence, 1u);
  EXPECT_EQ(room_.event_sequence, 1u);
  EXPECT_EQ(event.size, sync_change_json_size(change));
  // The queue is accounted in bytes of the change's JSON, so with one event queued the total
  // equals that event's size.
  EXPECT_EQ(room_.queued_bytes, event.size);
  ASSERT_TRUE(room_.routed_transfers.contains(change.key));
  // This stored hash is what tells a resend of the same content from a key reused for something
  // else.
  EXPECT_EQ(room_.routed_transfers.at(change.key).fingerprint, change_fingerprint(change).sha256);
  // A transfer without a file leaves nothing to download.
  EXPECT_TRUE(room_.file_deliveries.empty());
}

TEST_F(HubRouteTransferTest, CancelledKeyIsNeverRoutedAgain) {
  const SyncChange change = text_transfer(kA);
  // The control is set before the key was ever routed, so the cancelled flag alone is enough to
  // refuse it.
  room_.transfer_controls[change.key] = HubTransferControl{.paused = false, .cancelled = true};
  auto result = route(kA, change, {kB});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSyncTransferCancelled);
  EXPECT_TRUE(room_.events.empty());
}

TEST_F(HubRouteTransferTest, ResendWithoutFailuresQueuesNothing) {
  const SyncChange change = text_transfer(kA);
  ASSERT_TRUE(route(kA, change, {kB, kC}).ok());
  // Swapping the targets still counts as the same transfer. It succeeds without a new event, so a
  // sender that repeats its request does not make the targets receive it twice.
  ASSERT_TRUE(route(kA, change, {kC, kB}).ok());
  EXPECT_EQ(room_.events.size(), 1u);
  EXPECT_EQ(room_.event_sequence, 1u);
}

TEST_F(HubRouteTransferTest, SameKeyWithOtherTargetsOrContentIsChanged) {
  const SyncChange change = text_transfer(kA);
  ASSERT_TRUE(route(kA, change, {kB}).ok());
  // The content is the same, but the targets are fixed by the first route, so adding one is
  // refused and not treated as a resend.
  auto more_targets = route(kA, change, {kB, kC});
  ASSERT_FALSE(more_targets.ok());
  EXPECT_EQ(more_targets.error(), kSyncTransferChanged);
  // Same key and timestamp; only the text differs, and with it the fingerprint.
  auto other_text = route(kA, text_transfer(kA, "t1", "changed"), {kB});
  ASSERT_FALSE(other_text.ok());
  EXPECT_EQ(other_text.error(), kSyncTransferChanged);
  EXPECT_EQ(room_.events.size(), 1u);
}

TEST_F(HubRouteTransferTest, FileMustBeUploadedUnderTheKeyOrTheSender) {
  const SyncChange change = file_transfer(kA);
  auto not_prepared = route(kA, change, {kB});
  ASSERT_FALSE(not_prepared.ok());
  EXPECT_EQ(not_prepared.error(), kSyncFileNotReady);

  // Prepared, but uploaded by someone else.
  files_->add_upload(kC, change.file.value());
  auto other_uploader = route(kA, change, {kB});
  ASSERT_FALSE(other_uploader.ok());
  EXPECT_EQ(other_uploader.error(), kSyncFileNotReady);
  // The refused attempts must leave no entry, or the successful route below would be taken for a
  // resend.
  EXPECT_TRUE(room_.routed_transfers.empty());

  files_->add_upload(kA, change.file.value());
  auto routed = route(kA, change, {kB, kC});
  ASSERT_TRUE(routed.ok()) << routed.error();
  ASSERT_TRUE(room_.file_deliveries.contains(change.key));
  const FileDelivery& delivery = room_.file_deliveries.at(change.key);
  EXPECT_EQ(delivery.sender, kA);
  EXPECT_TRUE(delivery.transfer_key);
  EXPECT_EQ(delivery.targets.size(), 2u);
  // The delivery holds the file under an entry of its own, "delivery:" and the key, apart from the
  // sender's upload.
  EXPECT_TRUE(files_->holds(FakeFileTable::entry("delivery:" + change.key, change.file->sha256)));
}

TEST_F(HubRouteTransferTest, UploadUnderTheTransferKeyCounts) {
  const SyncChange change = file_transfer(kA);
  // The upload is filed under the transfer key here and not under the peer id, and either is
  // accepted.
  files_->add_upload(change.key, change.file.value());
  EXPECT_TRUE(route(kA, change, {kB}).ok());
}

TEST_F(HubRouteTransferTest, HostSendsFilesPreparedAsLocal) {
  const SyncChange change = file_transfer(kHost);
  files_->add_upload(kHost, change.file.value());
  // For the host an upload under its peer id does not count, unlike for other senders; its files
  // have to be filed under "local".
  auto under_peer_id = route(kHost, change, {kB});
  ASSERT_FALSE(under_peer_id.ok());
  EXPECT_EQ(under_peer_id.error(), kSyncFileNotReady);
  files_->add_upload("local", change.file.value());
  EXPECT_TRUE(route(kHost, change, {kB}).ok());
}

TEST_F(HubRouteTransferTest, ResendServesOnlyTheFailedTargets) {
  const SyncChange change = file_transfer(kA);
  files_->add_upload(kA, change.file.value());
  ASSERT_TRUE(route(kA, change, {kB, kC, kHost}).ok());
  report_failed(kB, change.key);
  report_failed(kC, change.key);
  ASSERT_TRUE(file_request(Request::FileReceived{kHost, change.key}).ok());

  // The full target list is repeated although one target already has the file, because the list is
  // compared with that of the first route. The hub itself picks out the failed ones.
  auto resent = route(kA, change, {kHost, kB, kC});
  ASSERT_TRUE(resent.ok()) << resent.error();
  ASSERT_EQ(room_.events.size(), 2u);
  const HubEvent& again = room_.events.back();
  EXPECT_TRUE(again.one_time);
  EXPECT_EQ(again.recipients, (PeerSet{kB, kC}));
  EXPECT_EQ(again.sequence, 2u);
  // Both events carry the same change and so have the same size, and the first still counts
  // towards the queue.
  EXPECT_EQ(room_.queued_bytes, 2 * again.size);
  // Queuing again clears the error. Without that, each further resend would queue the file once
  // more for the same peers.
  for (const std::string& peer : {kB, kC}) {
    EXPECT_FALSE(room_.file_deliveries.at(change.key).targets.at(peer).error.has_value()) << peer;
  }
  // Served again, they have no error left: a further resend queues nothing.
  ASSERT_TRUE(route(kA, change, {kHost, kB, kC}).ok());
  EXPECT_EQ(room_.events.size(), 2u);
}

TEST_F(HubRouteTransferTest, TargetsThatLeftAreRefused) {
  // One absent target refuses the whole transfer, so kB, which is still there, gets nothing
  // either.
  room_.members.erase(kC);
  auto result = route(kA, text_transfer(kA), {kB, kC});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSyncTransferTargetLeft);
  EXPECT_TRUE(room_.routed_transfers.empty());
}

TEST_F(HubRouteTransferTest, FailedTargetThatLeftStopsTheResend) {
  const SyncChange change = file_transfer(kA);
  files_->add_upload(kA, change.file.value());
  ASSERT_TRUE(route(kA, change, {kB, kC}).ok());
  report_failed(kB, change.key);
  // The failure is reported while kB is still a member. The resend would serve kB alone, and as it
  // has left, nothing is queued.
  room_.members.erase(kB);
  auto result = route(kA, change, {kB, kC});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSyncTransferTargetLeft);
  EXPECT_EQ(room_.events.size(), 1u);
}

TEST_F(HubRouteTransferTest, QueueTakesExactlyNinetySixMebibytes) {
  const SyncChange change = text_transfer(kA);
  const std::uint64_t size = change_fingerprint(change).size;
  // One byte too many: a change of 200 bytes would start at the limit less 199 and end one byte
  // above it. The second attempt starts one byte lower and ends exactly on the limit, which is
  // allowed.
  room_.queued_bytes = kMaxQueuedEventBytes - size + 1;
  auto full = route(kA, change, {kB});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), kSyncQueueFull);
  EXPECT_TRUE(room_.routed_transfers.empty());
  // A refused transfer uses up no sequence number.
  EXPECT_EQ(room_.event_sequence, 0u);

  room_.queued_bytes = kMaxQueuedEventBytes - size;
  ASSERT_TRUE(route(kA, change, {kB}).ok());
  EXPECT_EQ(room_.queued_bytes, kMaxQueuedEventBytes);
}

TEST_F(HubRouteTransferTest, TenThousandRoutedTransfersFillTheSession) {
  for (int i = 0; i < 10'000; ++i) {
    // Entries are put in directly, under another sender's prefix, so the limit is shown to count
    // the whole room and not each sender.
    room_.routed_transfers["x:transfer-" + std::to_string(i)] = RoutedTransfer{};
  }
  auto result = route(kA, text_transfer(kA), {kB});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSyncSessionLimit);
}

TEST(TransferIdTest, LettersDigitsAndDashUpToSixtyFour) {
  EXPECT_TRUE(is_valid_transfer_id("a"));
  EXPECT_TRUE(is_valid_transfer_id(std::string(64, 'Z')));
  EXPECT_TRUE(is_valid_transfer_id("req-2024-09"));
  // The colon is refused because it parts the sender from the rest of a transfer key, and "é"
  // because letters outside ASCII do not count.
  for (const std::string bad : {std::string(), std::string(65, 'a'), std::string("a_b"), std::string("a:b"),
                                std::string("é")}) {
    EXPECT_FALSE(is_valid_transfer_id(bad)) << bad;
  }
}

TEST_F(HubFilesTest, DroppingAnAnnouncedUploadDiscardsIt) {
  const SyncFile file = test_file();
  const std::string key = kHost + ":transfer-9";
  record_announced_upload(room_, key, file);
  // A second announcement under the same key replaces the first, so the drop below discards just
  // the file whose hash is all twos.
  record_announced_upload(room_, key, test_file(20, '2'));
  drop_announced_upload(room_, key);
  EXPECT_FALSE(room_.announced_uploads.contains(key));
  EXPECT_EQ(files_->discarded, (std::vector<std::string>{FakeFileTable::entry(key, std::string(64, '2'))}));
  // Dropping a key that is no longer announced does nothing, so the count of discarded files stays
  // at one.
  drop_announced_upload(room_, key);
  EXPECT_EQ(files_->discarded.size(), 1u);
}

}  // namespace
}  // namespace tova::lan_sync::hub_files_test
