/*
 * Checks what becomes of a reserved path-reference record when its owner reports the file ready or
 * failed. The fixture reserves one record of A, and the tests then send reports for it and read
 * the outcome from the shared room_. A ready report needs a matching upload in files_, so
 * add_upload comes before the report wherever delivery is expected. A delivered record leaves an
 * event, a file delivery and a fingerprint on the reservation; a failure marks the reservation
 * withdrawn instead. While neither has happened the reservation is open, and a later report can
 * still deliver it.
 */
#include "lan_sync/hub/auto_files/ready.h"

#include "auto_files_fixture.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync::hub_files_test {
namespace {

// Starts with an open reservation of A under key_, whose file has not been uploaded; announced_ is
// the change it was made from, without a file.
class AutoFileReadyTest : public AutoFileTest {
 protected:
  void SetUp() override {
    AutoFileTest::SetUp();
    announced_ = path_announcement(kA);
    // Gives the reservation an organisation, so that the delivered event has one to be compared
    // with.
    announced_.organization = SyncOrganization{.pins = SyncPins{true, false, false}, .note = "kept"};
    // A fatal failure in SetUp keeps the test body from running, so the bodies can look key_ up
    // with at().
    ASSERT_TRUE(reserve(kA, {announced_}).ok());
    key_ = announced_.key;
  }
  Result<Response> ready(const std::string& peer, const SyncChange& change) {
    return hub_auto_file_ready(room_, peer, change);
  }
  // Fixed to key_; a test that needs another key calls hub_auto_file_failed directly.
  Result<Response> failed(const std::string& peer, std::optional<std::uint64_t> generation) {
    return hub_auto_file_failed(room_, peer, key_, generation);
  }
  // Returns a reference into the room, so a check made after a report sees what the report
  // changed.
  const AutoFileReservation& reservation() { return room_.auto_files.at(key_); }

  SyncChange announced_;
  std::string key_;
  SyncFile file_ = test_file();
};

// The reply to A carries no events: the change waits in room_.events for the host, B and C. A owns
// the record and is not among the recipients.
TEST_F(AutoFileReadyTest, ReadyFileBecomesOneEventForTheTargets) {
  files_->add_upload(kA, file_);
  auto result = ready(kA, with_file(announced_, file_));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->peer_id, kA);
  EXPECT_TRUE(result->events.empty());

  ASSERT_EQ(room_.events.size(), 1u);
  const HubEvent& event = room_.events.front();
  EXPECT_FALSE(event.one_time);
  EXPECT_EQ(event.source, kA);
  EXPECT_EQ(event.recipients, (PeerSet{kHost, kB, kC}));
  EXPECT_EQ(event.sequence, room_.event_sequence);
  EXPECT_EQ(event.change.file, file_);
  // The organisation delivered is the reservation's trimmed one, not the report's.
  EXPECT_EQ(event.change.organization, reservation().organization);
  // The size is measured on the change as delivered, with its file and trimmed organisation, and
  // the queue total grows from zero by exactly that amount.
  EXPECT_EQ(event.size, change_fingerprint(event.change).size);
  EXPECT_EQ(room_.queued_bytes, event.size);
  // The fingerprint covers the change as reported, not as delivered, since the two can differ in
  // their organisation.
  EXPECT_EQ(reservation().fingerprint, change_fingerprint(with_file(announced_, file_)).sha256);

  const FileDelivery& delivery = room_.file_deliveries.at(key_);
  EXPECT_EQ(delivery.sender, kA);
  EXPECT_FALSE(delivery.transfer_key);
  EXPECT_EQ(delivery.targets.size(), 3u);
  // The delivery has a hold of its own on the file, named after the record key.
  EXPECT_TRUE(files_->holds(FakeFileTable::entry("delivery:" + key_, file_.sha256)));
}

TEST_F(AutoFileReadyTest, RepeatedReportIsAnsweredWithoutASecondEvent) {
  files_->add_upload(kA, file_);
  ASSERT_TRUE(ready(kA, with_file(announced_, file_)).ok());
  ASSERT_TRUE(ready(kA, with_file(announced_, file_)).ok());
  EXPECT_EQ(room_.events.size(), 1u);
  // Another file for the delivered record is a change, not a repeat.
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, test_file(10, '7')))), kSyncTransferChanged);
  EXPECT_EQ(room_.events.size(), 1u);
}

// The stranger names a key that is reserved for A and still gets the expired session, not the
// invalid peer that B gets, so membership is decided before ownership. B's upload of the same file
// gives it no right to report for A.
TEST_F(AutoFileReadyTest, ReportOfAnotherPeerOrAnUnreservedKey) {
  files_->add_upload(kB, file_);
  EXPECT_EQ(error_of(ready(kB, with_file(announced_, file_))), kSyncInvalidPeer);
  EXPECT_EQ(error_of(ready(kA, with_file(path_announcement(kA, "never"), file_))), kSyncRecordOutsideSession);
  EXPECT_EQ(error_of(ready("e4444444444444444444444444444444", with_file(announced_, file_))), kSyncSessionExpired);
  EXPECT_EQ(error_of(failed(kB, std::nullopt)), kSyncInvalidPeer);
  EXPECT_EQ(error_of(hub_auto_file_failed(room_, kA, kA + ":path-never", std::nullopt)), kSyncRecordOutsideSession);
  EXPECT_TRUE(room_.events.empty());
  EXPECT_FALSE(reservation().withdrawn);
}

TEST_F(AutoFileReadyTest, StaleReportIsAnsweredWithoutEffect) {
  // The reservation was renewed with selection generation 5.
  SyncChange renewed = announced_;
  renewed.organization = selection_mark(5);
  room_.auto_files.at(key_).reserved_change = renewed;
  files_->add_upload(kA, file_);

  SyncChange old = with_file(announced_, file_);
  // The flipped rule makes the old report differ in more than its generation. At first 3 is older
  // than 5, so the report is ignored; once the reservation is set to 3 as well, 3 against 3 is not
  // older and the remaining difference is refused.
  SelectionRule other_rule = default_selection_rule();
  other_rule.favorites = !other_rule.favorites;
  old.organization = selection_mark(3, other_rule);
  EXPECT_EQ(error_of(ready(kA, old)), "ok");
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, file_))), "ok");  // no generation at all
  EXPECT_TRUE(room_.events.empty());
  // Without a fingerprint the reservation is still open for the current report.
  EXPECT_FALSE(reservation().fingerprint);

  // A report that differs but is not older is a change.
  room_.auto_files.at(key_).reserved_change.organization->selection_generation = 3;
  EXPECT_EQ(error_of(ready(kA, old)), kSyncTransferChanged);
}

TEST_F(AutoFileReadyTest, FileMustBeUploadedFirst) {
  // A created file record without its file already fails the shape check.
  EXPECT_EQ(error_of(ready(kA, announced_)), kSyncInvalidData);
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, file_))), kSyncFileNotReady);
  files_->add_upload(kB, file_);  // prepared, but uploaded by another peer
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, file_))), kSyncFileNotReady);
  EXPECT_TRUE(room_.events.empty());
  // An upload filed under the record's key counts as well as one filed under the owner's id.
  files_->add_upload(key_, file_);
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, file_))), "ok");
}

// For the host an upload under its own id is not enough; the file has to be filed under "local".
TEST_F(AutoFileReadyTest, HostReportIsCheckedAgainstItsLocalFiles) {
  SyncChange own = path_announcement(kHost);
  ASSERT_TRUE(reserve_auto_file_changes(room_, kHost, {own}).ok());
  files_->add_upload(kHost, file_);
  EXPECT_EQ(error_of(ready(kHost, with_file(own, file_))), kSyncFileNotReady);
  files_->add_upload("local", file_);
  EXPECT_EQ(error_of(ready(kHost, with_file(own, file_))), "ok");
}

TEST_F(AutoFileReadyTest, NoTargetLeftSettlesWithoutAnEvent) {
  files_->add_upload(kA, file_);
  // Recorded beforehand so that the test can see the announced upload being dropped when the
  // record settles.
  record_announced_upload(room_, key_, file_);
  // The target set does not end up empty: it keeps one peer that is no member, which must count as
  // nobody to deliver to.
  for (const std::string& peer : {kHost, kB, kC}) room_.auto_files.at(key_).targets.erase(peer);
  room_.auto_files.at(key_).targets.insert("e4444444444444444444444444444444");  // left the room
  ASSERT_TRUE(ready(kA, with_file(announced_, file_)).ok());
  EXPECT_TRUE(room_.events.empty());
  EXPECT_TRUE(reservation().fingerprint);
  EXPECT_FALSE(room_.announced_uploads.contains(key_));
  EXPECT_FALSE(room_.file_deliveries.contains(key_));
}

TEST_F(AutoFileReadyTest, FullQueueKeepsTheReservationOpen) {
  files_->add_upload(kA, file_);
  // With the total already at the limit, an event of any size no longer fits.
  room_.queued_bytes = kMaxQueuedEventBytes;
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, file_))), kSyncQueueFull);
  EXPECT_FALSE(reservation().fingerprint);
  EXPECT_FALSE(room_.file_deliveries.contains(key_));
  // A refused event uses up no sequence number and leaves no delivery behind, so the same report
  // succeeds once the queue has room.
  EXPECT_EQ(room_.event_sequence, 0u);
  room_.queued_bytes = 0;
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, file_))), "ok");
  EXPECT_EQ(room_.events.size(), 1u);
}

TEST_F(AutoFileReadyTest, RuleThatNoLongerSendsFilesKeepsItOpen) {
  files_->add_upload(kA, file_);
  // Switches files off in the rule stored with the reservation, leaving the room's scope as it is.
  // The report is answered normally, but nothing is queued or settled.
  room_.auto_files.at(key_).owner_rule.files = false;
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, file_))), "ok");
  EXPECT_TRUE(room_.events.empty());
  EXPECT_FALSE(reservation().fingerprint);
}

// A failure must name the generation the reservation has. Here that is none: 4 does not match and
// changes nothing, while an empty generation matches and withdraws the record.
TEST_F(AutoFileReadyTest, FailureWithItsGenerationWithdraws) {
  record_announced_upload(room_, key_, file_);
  EXPECT_EQ(error_of(failed(kA, 4)), "ok");  // the reservation has no generation
  EXPECT_FALSE(reservation().withdrawn);
  EXPECT_TRUE(room_.announced_uploads.contains(key_));

  EXPECT_EQ(error_of(failed(kA, std::nullopt)), "ok");
  EXPECT_TRUE(reservation().withdrawn);
  EXPECT_TRUE(room_.withdrawn_keys.contains(key_));
  EXPECT_FALSE(room_.announced_uploads.contains(key_));

  // A later ready report only lets the upload go.
  files_->add_upload(kA, file_);
  // The withdrawal dropped the announced upload, so it is recorded again to show that the ready
  // report lets it go too.
  record_announced_upload(room_, key_, file_);
  EXPECT_EQ(error_of(ready(kA, with_file(announced_, file_))), "ok");
  EXPECT_TRUE(room_.events.empty());
  EXPECT_FALSE(room_.announced_uploads.contains(key_));
  EXPECT_FALSE(reservation().fingerprint);
}

// Once the file is delivered the record is settled, and a late failure must not withdraw what the
// targets have already been promised.
TEST_F(AutoFileReadyTest, FailureAfterDeliveryChangesNothing) {
  files_->add_upload(kA, file_);
  ASSERT_TRUE(ready(kA, with_file(announced_, file_)).ok());
  EXPECT_EQ(error_of(failed(kA, std::nullopt)), "ok");
  EXPECT_FALSE(reservation().withdrawn);
  EXPECT_FALSE(room_.withdrawn_keys.contains(key_));
}

// Registers deliveries directly, because a ready report with a second file for a delivered record
// would be refused as changed.
TEST_F(AutoFileReadyTest, NewDeliveryOnAnotherFileLetsTheOldCopyGo) {
  const SyncFile second = test_file(20, '2');
  files_->add_upload(kA, file_);
  files_->add_upload(kA, second);
  SyncChange first_change = with_file(announced_, file_);
  register_auto_file_delivery(room_, kA, first_change, PeerSet{kB});
  register_auto_file_delivery(room_, kA, with_file(announced_, second), PeerSet{kB});
  EXPECT_FALSE(files_->holds(FakeFileTable::entry("delivery:" + key_, file_.sha256)));
  EXPECT_TRUE(files_->holds(FakeFileTable::entry("delivery:" + key_, second.sha256)));
  // Both files share the record key, so the hold on the first must go when the second takes its
  // place. When the file is the same, old and new hold have the same name, and letting the old one
  // go would lose the file the delivery still needs.
  EXPECT_EQ(room_.file_deliveries.at(key_).file, second);
  // The same file again keeps its one hold.
  register_auto_file_delivery(room_, kA, with_file(announced_, second), PeerSet{kB});
  EXPECT_TRUE(files_->holds(FakeFileTable::entry("delivery:" + key_, second.sha256)));
}

// The file has to be left out of the comparison: the announcement is reserved without one and the
// report brings it.
TEST(ReservedChangeTest, ComparesEverythingButTheFile) {
  SyncChange reserved = path_announcement(kA);
  EXPECT_TRUE(same_reserved_change(with_file(reserved), reserved));
  EXPECT_TRUE(same_reserved_change(reserved, reserved));
  SyncChange other = with_file(reserved);
  other.collected = true;
  EXPECT_FALSE(same_reserved_change(other, reserved));
}

}  // namespace
}  // namespace tova::lan_sync::hub_files_test
