/*
 * Drives the hub's file requests by passing them straight to hub_accept_transfer on one in-memory
 * room, then checks the reply or error code and what is left in the room and the fake file table.
 * Transfers a user starts have keys like "<peer>:transfer-<id>", automatic files have
 * "<peer>:path-<id>", and the part before the colon decides who may control or upload them.
 * Downloads need route_file_to_b_and_c first, automatic files need reserve_path_record. Room state
 * carries over from one send to the next within a test, so the order of the sends is part of what
 * is tested.
 */
#include "lan_sync/hub/file_requests.h"

#include "hub_files_fixture.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync::hub_files_test {
namespace {

class HubFileRequestTest : public HubFilesTest {
 protected:
  void SetUp() override {
    HubFilesTest::SetUp();
    key_ = kA + ":transfer-r1";
  }

  // Wraps one request kind in a Request and calls the hub directly, so no network or session loop
  // takes part and each effect can be checked as soon as the call returns.
  template <typename Kind>
  Result<Response> send(Kind kind) {
    return hub_accept_transfer(room_, Request{std::move(kind)});
  }
  // A failed result is recorded as a test failure with its code, but the test carries on with an
  // empty FileReply. An ok result that carries no file_reply gives the same empty reply.
  FileReply reply_of(Result<Response> result) {
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    if (!result.ok() || !result->file_reply) return FileReply{};
    return *result->file_reply;
  }
  // Success maps to the text "ok", so a table of cases can hold successes and error codes in one
  // column.
  std::string error_of(Result<Response> result) { return result.ok() ? "ok" : result.error(); }

  // A routed transfer of A's file to B and C, ready for download.
  void route_file_to_b_and_c() {
    SyncChange change;
    change.key = key_;
    change.record_kind = SyncRecordKind::PathFile;
    change.created = true;
    change.timestamp = 1;
    change.file = file_;
    // The upload goes into the fake table before routing, because routing takes a hold on that
    // file under "delivery:<key>", which later tests look for.
    files_->add_upload(kA, file_);
    auto routed = hub_route_transfer(room_, kA, change, {kB, kC});
    // A failed ASSERT only leaves this helper. The calling test continues, so its own checks will
    // fail as well.
    ASSERT_TRUE(routed.ok()) << routed.error();
  }

  // An open reservation of A's file record "<A>:path-doc", as the reserve request leaves it.
  std::string reserve_path_record() {
    const std::string path_key = kA + ":path-doc";
    room_.session_records[path_key] = static_cast<std::uint8_t>(SyncRecordKind::PathFile);
    AutoFileReservation reservation;
    reservation.owner = kA;
    reservation.reserved_change.key = path_key;
    reservation.reserved_change.record_kind = SyncRecordKind::PathFile;
    // The reservation keeps the room's scope as it stands now. A later change of room_.scope is
    // then enough to make the file count as withdrawn.
    reservation.owner_rule = room_.scope;
    room_.auto_files[path_key] = reservation;
    return path_key;
  }

  std::string key_;
  // Larger than one read chunk of 524,288 bytes and smaller than two, so a full download takes two
  // reads: 524,288 and then 475,712 bytes.
  SyncFile file_ = test_file(1'000'000);
};

// A member's heartbeat or transfer request is refused as invalid data because this entry point
// takes file requests only. The third sender is not in the room, so even a proper file request
// gives an expired session.
TEST_F(HubFileRequestTest, OnlyFileRequestsOfMembersAreTaken) {
  EXPECT_EQ(error_of(send(Request::Heartbeat{kA})), kSyncInvalidData);
  EXPECT_EQ(error_of(send(Request::Transfer{kA, {kB}, SyncChange{}})), kSyncInvalidData);
  EXPECT_EQ(error_of(send(Request::FileState{"e4444444444444444444444444444444", key_})), kSyncSessionExpired);
}

TEST_F(HubFileRequestTest, RequestsRefreshTheMembersLastSeen) {
  // Copied before the request, which overwrites it. The test clock stands still unless advanced,
  // so without the ten seconds the strict comparison could not hold.
  const MonoInstant before = room_.members.at(kA).last_seen;
  clock_->advance(std::chrono::seconds(10));
  ASSERT_TRUE(send(Request::FileState{kA, key_}).ok());
  EXPECT_GT(room_.members.at(kA).last_seen, before);
}

// An id may have 1 to 64 characters and no underscore; a breach is invalid data. A key under
// another peer, or one of the ":path-" kind, is an invalid peer instead, even when its id is well
// formed.
TEST_F(HubFileRequestTest, ControlKeysAreTheSendersOwnWithValidIds) {
  struct Case {
    std::string key;
    std::string_view expected;
  };
  const Case cases[] = {
      {kA + ":transfer-" + std::string(64, 'x'), "ok"},
      {kA + ":transfer-" + std::string(65, 'x'), kSyncInvalidData},
      {kA + ":transfer-a_b", kSyncInvalidData},
      {kA + ":transfer-", kSyncInvalidData},
      {kB + ":transfer-r1", kSyncInvalidPeer},
      {kA + ":path-r1", kSyncInvalidPeer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(send(Request::FileControl{kA, c.key, true, false})), c.expected) << c.key;
  }
  // Of the six requests only the first was accepted. A refused key must leave no entry, since
  // entries count towards the session limit.
  EXPECT_EQ(room_.transfer_controls.size(), 1u);
}

TEST_F(HubFileRequestTest, CancelIsForGoodAndNeverPaused) {
  // Asks for pause and cancel at once: cancel wins and the pause flag is dropped. The later pause
  // of the same key is answered without an error but changes nothing.
  FileReply cancelled = reply_of(send(Request::FileControl{kA, key_, true, true}));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.paused);
  FileReply after = reply_of(send(Request::FileControl{kA, key_, true, false}));
  EXPECT_TRUE(after.cancelled);
  EXPECT_FALSE(after.paused);
  EXPECT_EQ(room_.transfer_controls.at(key_), (HubTransferControl{.paused = false, .cancelled = true}));

  FileReply paused = reply_of(send(Request::FileControl{kA, kA + ":transfer-r2", true, false}));
  EXPECT_TRUE(paused.paused);
  FileReply resumed = reply_of(send(Request::FileControl{kA, kA + ":transfer-r2", false, false}));
  EXPECT_FALSE(resumed.paused);
  EXPECT_FALSE(resumed.cancelled);
}

TEST_F(HubFileRequestTest, TenThousandControlledKeysFillTheSession) {
  // Fills the table directly: 10,000 keys, plus key_, minus one, leaves exactly 10,000. That is
  // the limit, so the next new key is refused while key_, already present, can still be changed.
  for (int i = 0; i < 10'000; ++i) room_.transfer_controls["x:transfer-" + std::to_string(i)] = HubTransferControl{};
  room_.transfer_controls[key_] = HubTransferControl{};
  room_.transfer_controls.erase("x:transfer-0");
  EXPECT_EQ(error_of(send(Request::FileControl{kA, kA + ":transfer-new", true, false})), kSyncSessionLimit);
  EXPECT_FALSE(room_.transfer_controls.contains(kA + ":transfer-new"));
  // A key already controlled is still served.
  EXPECT_TRUE(reply_of(send(Request::FileControl{kA, key_, true, false})).paused);
}

TEST_F(HubFileRequestTest, CancelDropsTheUploadAndReleasesTheHubCopy) {
  route_file_to_b_and_c();
  // Routing alone announces no upload here, so one is recorded to give the cancel something to
  // drop.
  record_announced_upload(room_, key_, file_);
  // The hub's own hold is filed under "delivery:<key>", apart from the upload filed under the
  // plain key. A cancel has to let go of both, and the two are checked separately.
  const std::string hold = FakeFileTable::entry("delivery:" + key_, file_.sha256);
  ASSERT_TRUE(files_->holds(hold));
  reply_of(send(Request::FileControl{kA, key_, false, true}));
  EXPECT_FALSE(room_.announced_uploads.contains(key_));
  EXPECT_EQ(files_->discarded, (std::vector<std::string>{FakeFileTable::entry(key_, file_.sha256)}));
  EXPECT_FALSE(files_->holds(hold));
  // The delivery stays, so the sender can still read the receipts.
  EXPECT_TRUE(room_.file_deliveries.contains(key_));
  EXPECT_TRUE(reply_of(send(Request::FileStatus{kA, key_})).cancelled);
  // After the cancel the sender still gets a normal status reply, whereas a target's read and a
  // new begin by the sender fail with the cancelled code.
  EXPECT_EQ(error_of(send(Request::FileRead{kB, key_, 0})), kSyncTransferCancelled);
  EXPECT_EQ(error_of(send(Request::FileBegin{kA, file_, key_})), kSyncTransferCancelled);
}

// A pause is reported in an ok reply, not as an error, and the hub answers before it touches the
// file table. That is why both call counters stay at zero and no upload is announced.
TEST_F(HubFileRequestTest, UploadsOnAPausedTransferStoreNothing) {
  reply_of(send(Request::FileControl{kA, key_, true, false}));
  FileReply begin = reply_of(send(Request::FileBegin{kA, file_, key_}));
  EXPECT_TRUE(begin.paused);
  FileReply write = reply_of(send(Request::FileWrite{kA, file_.sha256, 0, key_, {1, 2, 3}}));
  EXPECT_TRUE(write.paused);
  EXPECT_EQ(files_->prepare_calls, 0);
  EXPECT_EQ(files_->chunk_calls, 0);
  EXPECT_FALSE(room_.announced_uploads.contains(key_));
}

TEST_F(HubFileRequestTest, UploadWithTransferKeyIsAnnouncedAndFiledUnderTheKey) {
  const SyncFile small = test_file(4);
  // The offset in a reply is the next byte the hub expects. For this 4-byte file it goes 0 at the
  // begin, 2 after the first two bytes and 4 after the rest.
  EXPECT_EQ(reply_of(send(Request::FileBegin{kA, small, key_})).offset, 0u);
  ASSERT_TRUE(room_.announced_uploads.contains(key_));
  EXPECT_EQ(room_.announced_uploads.at(key_).upload_name, key_);
  EXPECT_EQ(reply_of(send(Request::FileWrite{kA, small.sha256, 0, key_, {1, 2}})).offset, 2u);
  EXPECT_EQ(reply_of(send(Request::FileWrite{kA, small.sha256, 2, key_, {3, 4}})).offset, 4u);
  EXPECT_TRUE(files_->holds(FakeFileTable::entry(key_, small.sha256)));
  // A resumed upload continues where the table says.
  EXPECT_EQ(reply_of(send(Request::FileBegin{kA, small, key_})).offset, 4u);
}

// The announcement may only be recorded once the table has prepared the upload. Otherwise a
// refused begin would leave an entry that counts towards the bound on announced uploads.
TEST_F(HubFileRequestTest, RefusedBeginAnnouncesNothing) {
  // The unbuilt table prepares no upload.
  room_.file_table = new_unbuilt_session_file_table();
  EXPECT_EQ(error_of(send(Request::FileBegin{kA, file_, key_})), kSyncFileNotReady);
  EXPECT_TRUE(room_.announced_uploads.empty());
}

TEST_F(HubFileRequestTest, AnnouncedUploadsAreBounded) {
  // Announces ids 0 to 9999, which fills the bound of 10,000. key_ has the id "r1" and so is a new
  // one, while "transfer-7" is already among them.
  for (int i = 0; i < 10'000; ++i) record_announced_upload(room_, kA + ":transfer-" + std::to_string(i), file_);
  EXPECT_EQ(error_of(send(Request::FileBegin{kA, file_, key_})), kSyncSessionLimit);
  // The bound is checked before the table is asked, so a refused upload prepares nothing on disk.
  EXPECT_EQ(files_->prepare_calls, 0);
  // An upload already announced may begin again.
  EXPECT_EQ(error_of(send(Request::FileBegin{kA, file_, kA + ":transfer-7"})), "ok");
}

// Without a key there is no transfer to announce, and the table entry is named after the sending
// peer instead. Begin and write must agree on this, or the write would not find its upload.
TEST_F(HubFileRequestTest, UploadWithoutTransferKeyIsFiledUnderThePeer) {
  const SyncFile small = test_file(2);
  reply_of(send(Request::FileBegin{kA, small, std::nullopt}));
  EXPECT_TRUE(room_.announced_uploads.empty());
  EXPECT_EQ(reply_of(send(Request::FileWrite{kA, small.sha256, 0, std::nullopt, {1, 2}})).offset, 2u);
  EXPECT_TRUE(files_->holds(FakeFileTable::entry(kA, small.sha256)));
}

// Begin and write both check the key's owner, and a bad id under the sender's own prefix is
// invalid data. All of this happens before anything is prepared or announced.
TEST_F(HubFileRequestTest, UploadsUnderAnotherPeersKeyAreRefused) {
  EXPECT_EQ(error_of(send(Request::FileBegin{kA, file_, kB + ":transfer-r1"})), kSyncInvalidPeer);
  EXPECT_EQ(error_of(send(Request::FileWrite{kA, file_.sha256, 0, kB + ":transfer-r1", {}})), kSyncInvalidPeer);
  EXPECT_EQ(error_of(send(Request::FileBegin{kA, file_, kA + ":transfer-bad_id"})), kSyncInvalidData);
  EXPECT_EQ(files_->prepare_calls, 0);
  EXPECT_TRUE(room_.announced_uploads.empty());
}

TEST_F(HubFileRequestTest, ReadsUpToTheFileSize) {
  route_file_to_b_and_c();
  FileReply first = reply_of(send(Request::FileRead{kB, key_, 0}));
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.data.size(), 524'288u);
  FileReply second = reply_of(send(Request::FileRead{kB, key_, 524'288}));
  EXPECT_EQ(second.data.size(), file_.size - 524'288);
  // Progress is the offset asked for, not the end of the chunk handed out: asking for byte 524,288
  // shows that the bytes before it have arrived, while the second chunk may still be lost.
  EXPECT_EQ(room_.file_deliveries.at(key_).targets.at(kB).bytes, 524'288u);
  // Reading an earlier chunk again keeps the furthest offset.
  reply_of(send(Request::FileRead{kB, key_, 0}));
  EXPECT_EQ(room_.file_deliveries.at(key_).targets.at(kB).bytes, 524'288u);

  // A read exactly at the end is valid and empty, and it moves the progress to the full 1,000,000
  // bytes. One byte further is an invalid offset and leaves the progress as it was.
  FileReply at_end = reply_of(send(Request::FileRead{kB, key_, file_.size}));
  EXPECT_TRUE(at_end.data.empty());
  EXPECT_EQ(error_of(send(Request::FileRead{kB, key_, file_.size + 1})), kSyncFileInvalidOffset);
  EXPECT_EQ(room_.file_deliveries.at(key_).targets.at(kB).bytes, file_.size);
}

TEST_F(HubFileRequestTest, OnlyTargetsReadAndReport) {
  route_file_to_b_and_c();
  // The host is a member of the room but not a target of this transfer, so membership alone does
  // not allow reading or reporting.
  EXPECT_EQ(error_of(send(Request::FileRead{kHost, key_, 0})), kSyncTransferInvalidTarget);
  EXPECT_EQ(error_of(send(Request::FileReceived{kHost, key_})), kSyncTransferInvalidTarget);
  EXPECT_EQ(error_of(send(Request::FileFailed{kHost, key_, "SYNC_TIMEOUT"})), kSyncTransferInvalidTarget);
  // The sender reads the state, but is no target.
  EXPECT_TRUE(send(Request::FileState{kA, key_}).ok());
  EXPECT_EQ(error_of(send(Request::FileRead{kA, key_, 0})), kSyncTransferInvalidTarget);
  // B is a target, yet the status with its receipts is for the sender only.
  EXPECT_EQ(error_of(send(Request::FileStatus{kB, key_})), kSyncInvalidPeer);
  const std::string unknown = kA + ":transfer-none";
  // An unknown key gives "not ready", even to the peer whose prefix it carries, so a target can
  // tell it from a refusal.
  EXPECT_EQ(error_of(send(Request::FileRead{kA, unknown, 0})), kSyncFileNotReady);
  EXPECT_EQ(error_of(send(Request::FileReceived{kB, unknown})), kSyncFileNotReady);
  EXPECT_EQ(error_of(send(Request::FileStatus{kA, unknown})), kSyncFileNotReady);
}

TEST_F(HubFileRequestTest, LastReceiptReleasesTheHubCopy) {
  route_file_to_b_and_c();
  record_announced_upload(room_, key_, file_);
  const std::string hold = FakeFileTable::entry("delivery:" + key_, file_.sha256);
  reply_of(send(Request::FileReceived{kB, key_}));
  // C has not reported yet and may still need the hub's copy, so B's receipt alone must not
  // release it.
  EXPECT_TRUE(files_->holds(hold));
  reply_of(send(Request::FileReceived{kC, key_}));
  EXPECT_FALSE(files_->holds(hold));
  EXPECT_FALSE(room_.announced_uploads.contains(key_));

  FileReply status = reply_of(send(Request::FileStatus{kA, key_}));
  ASSERT_EQ(status.receipts.size(), 2u);
  for (const FileReceipt& receipt : status.receipts) {
    EXPECT_TRUE(receipt.complete);
    // No chunk was read in this test. The receipt itself sets the bytes to the full size.
    EXPECT_EQ(receipt.bytes, file_.size);
    EXPECT_FALSE(receipt.error);
  }
}

// Complete is final for a target: a late failure report is answered without an error but leaves
// the receipt as it was.
TEST_F(HubFileRequestTest, FailureAfterSuccessChangesNothing) {
  route_file_to_b_and_c();
  reply_of(send(Request::FileReceived{kB, key_}));
  reply_of(send(Request::FileFailed{kB, key_, "SYNC_TIMEOUT"}));
  const TargetProgress& b = room_.file_deliveries.at(key_).targets.at(kB);
  EXPECT_TRUE(b.complete);
  EXPECT_FALSE(b.error);
}

TEST_F(HubFileRequestTest, ReportedFailuresBecomeSyncCodes) {
  route_file_to_b_and_c();
  reply_of(send(Request::FileFailed{kB, key_, "SYNC_FILE_HASH_MISMATCH"}));
  EXPECT_EQ(room_.file_deliveries.at(key_).targets.at(kB).error, "SYNC_FILE_HASH_MISMATCH");
  // Free text from a peer is replaced by a fixed code, so the path in it does not reach the
  // sender's receipts.
  reply_of(send(Request::FileFailed{kC, key_, "disk full at /home/user"}));
  EXPECT_EQ(room_.file_deliveries.at(key_).targets.at(kC).error, kSyncLocalDataError);
}

// A code is "SYNC_" followed only by capital letters and underscores, over the whole text. Nothing
// after the prefix is still accepted; a digit, as in "SYNC_E2E", or a trailing message is not.
TEST(SyncErrorCodeTest, KeepsOnlyWellFormedCodes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"SYNC_TIMEOUT", "SYNC_TIMEOUT"},
      {"SYNC_", "SYNC_"},
      {"SYNC", "SYNC_LOCAL_DATA_ERROR"},
      {"SYNC_IO_FAILED: broken pipe", "SYNC_LOCAL_DATA_ERROR"},
      {"SYNC_timeout", "SYNC_LOCAL_DATA_ERROR"},
      {"SYNC_E2E", "SYNC_LOCAL_DATA_ERROR"},
      {"XSYNC_TIMEOUT", "SYNC_LOCAL_DATA_ERROR"},
      {"数据格式错误：同步记录标识无效", "SYNC_LOCAL_DATA_ERROR"},
      {"", "SYNC_LOCAL_DATA_ERROR"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_sync_error_code(c.text), c.expected) << c.text;
}

TEST_F(HubFileRequestTest, ReceiptsOfTargetsThatLeft) {
  route_file_to_b_and_c();
  // A third target that finished before leaving keeps its receipt.
  room_.file_deliveries.at(key_).targets.emplace(kHost, TargetProgress{kHost, std::nullopt, file_.size, true});
  room_.members.erase(kHost);  // never happens to a real host; here it is only a finished target
  room_.members.erase(kC);
  FileReply status = reply_of(send(Request::FileStatus{kA, key_}));
  ASSERT_EQ(status.receipts.size(), 3u);
  // Keyed by peer so that the checks do not depend on the order of the receipts.
  std::map<std::string, FileReceipt> by_peer;
  for (const FileReceipt& r : status.receipts) by_peer[r.peer_id] = r;
  EXPECT_EQ(by_peer[kC].error, kSyncTransferTargetLeft);
  EXPECT_FALSE(by_peer[kB].error);
  EXPECT_FALSE(by_peer[kB].complete);
  EXPECT_TRUE(by_peer[kHost].complete);
  EXPECT_FALSE(by_peer[kHost].error);
  // C is gone, but B is still a member with an unfinished download, so the hold has to stay.
  EXPECT_TRUE(files_->holds(FakeFileTable::entry("delivery:" + key_, file_.sha256)));

  // Once no incomplete target is left, the refresh lets the hub copy go; the receipts stay.
  room_.members.erase(kB);
  // Erasing a member directly does not touch the deliveries. The refresh is what notices that no
  // target can still fetch the file.
  refresh_fan_out(room_);
  EXPECT_FALSE(files_->holds(FakeFileTable::entry("delivery:" + key_, file_.sha256)));
  FileReply after = reply_of(send(Request::FileStatus{kA, key_}));
  EXPECT_EQ(after.receipts.size(), 3u);
}

TEST_F(HubFileRequestTest, StateOfAWithdrawnAutomaticFileIsCancelled) {
  const std::string path_key = reserve_path_record();

  FileReply open = reply_of(send(Request::FileState{kA, path_key}));
  EXPECT_FALSE(open.cancelled);
  // While the reservation is open its owner may upload under the ":path-" key, which a control
  // request refuses.
  EXPECT_EQ(reply_of(send(Request::FileBegin{kA, file_, path_key})).offset, 0u);

  room_.auto_files[path_key].withdrawn = true;
  FileReply withdrawn = reply_of(send(Request::FileState{kA, path_key}));
  // A withdrawn reservation is reported as cancelled, so an uploader needs to handle only one kind
  // of ending.
  EXPECT_TRUE(withdrawn.cancelled);
  EXPECT_FALSE(withdrawn.paused);
  EXPECT_EQ(error_of(send(Request::FileBegin{kA, file_, path_key})), kSyncTransferCancelled);
  // Another member may not upload it at all.
  EXPECT_EQ(error_of(send(Request::FileBegin{kB, file_, path_key})), kSyncInvalidPeer);
}

TEST_F(HubFileRequestTest, AutomaticFileOutsideItsOwnersScopeIsWithdrawn) {
  const std::string path_key = reserve_path_record();
  // The withdrawal is worked out from the current scope and is not stored: switching files back on
  // makes the same reservation valid again.
  room_.scope.files = false;  // the room no longer synchronises files
  EXPECT_TRUE(auto_file_withdrawn(room_, path_key));
  room_.scope.files = true;
  EXPECT_FALSE(auto_file_withdrawn(room_, path_key));
  // A key without a reservation does not count as withdrawn.
  EXPECT_FALSE(auto_file_withdrawn(room_, kA + ":path-other"));
}

// Each fallible call on the unbuilt table returns the "not ready" error, and holds() simply
// answers false, so callers need no special case for it.
TEST_F(HubFilesTest, UnbuiltFileTableHasNothingReady) {
  auto table = new_unbuilt_session_file_table();
  const SyncFile file = test_file();
  EXPECT_EQ(table->prepared_file_path(file).error(), kSyncFileNotReady);
  EXPECT_EQ(table->hold_prepared_file("delivery:x", file).error(), kSyncFileNotReady);
  EXPECT_EQ(table->prepare_file_upload("x", file).error(), kSyncFileNotReady);
  EXPECT_EQ(table->read_sync_file_chunk(file, 0).error(), kSyncFileNotReady);
  EXPECT_FALSE(table->holds("x:" + file.sha256));
}

}  // namespace
}  // namespace tova::lan_sync::hub_files_test
