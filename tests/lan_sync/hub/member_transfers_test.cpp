// The sending side of a record transfer: preparing a request into its one change (a file copied
// once and reused, a stored record with its group), the transfer table's phases, the status
// query and the cancellation probe's pacing.
#include "lan_sync/hub/member_transfers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/commands.h"
#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/data/transfer_sources.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/session/storage_session.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace member_transfers_test {

namespace fs = std::filesystem;
using path_ref_seed::PathRefStore;

// The session's own peer id in these tests. It also starts the key of a prepared change: request
// id job-1 gives this id followed by ":transfer-job-1".
constexpr std::string_view kPeer = "0123456789abcdef0123456789abcdef";
// The digest the fake spool fills in. Finding it in a change shows that the file's description
// went through prepare_transfer_file.
const std::string kSha(64, 'a');

// One default target is enough here because the preparation tests do not look at targets. The
// marking test passes two of its own, in an order it then checks.
TransferRequest file_request(std::string id, std::string path, std::vector<std::string> targets = {"t1"}) {
  return TransferRequest{std::move(id), DeviceTransferItem{std::move(path)}, std::move(targets)};
}
// The group travels inside the TransferRecord, which is where the fake load_group_snapshot reads
// it back from. Without a group the record is sent on its own.
TransferRequest record_request(std::string id, TransferRecordKind kind, std::string record_id,
                               std::optional<TransferGroup> group = std::nullopt) {
  return TransferRequest{std::move(id), DeviceTransferItem{TransferRecord{kind, std::move(record_id), std::move(group)}},
                         {"t1", "t2"}};
}

// Runs prepare_transfer_change against real storage, with fake sources in place of the file and
// record work. sources_ starts with every member unset, so a test has to assign it before it
// prepares anything that should succeed. table_ lives for the whole test, and the tests of
// repeated requests rely on that.
class MemberTransfersTest : public ::testing::Test {
 protected:
  // The clock is set through a free function and so is not bound to this object; TearDown has to
  // give it up again. Its start value, 1'700'000'000'000, is the timestamp a plain file transfer
  // is expected to carry.
  void SetUp() override {
    session_.local_peer_id = std::string(kPeer);
    clock_ = std::make_shared<TestClock>(1'700'000'000'000);
    set_clock(clock_);
  }
  void TearDown() override {
    set_clock(nullptr);
  }

  // Sources that record what was asked of them; the spool "copies" by filling in the digest.
  TransferChangeSources counting_sources() {
    // build_paste_change and build_ocr_change stay unset. A test that sends such a record adds its
    // own builder, and one that must be refused earlier can leave it out.
    TransferChangeSources sources;
    sources.load_group_snapshot = [](const Storage&, const TransferRecord& record) -> Result<std::optional<TransferGroup>> {
      return record.group;
    };
    // This source and the next capture the fixture, so copies of the returned struct still write
    // to the same two vectors. Each call adds one "path|name" entry, which lets a test check both
    // the arguments and the number of calls.
    sources.check_transfer_image = [this](const fs::path& path, std::string_view name) -> Status<> {
      image_checks.push_back(path.string() + "|" + std::string(name));
      return ok_status();
    };
    // Only the digest is added. Name and size are passed through as received, so a test that
    // checks them checks the description the preparation made, not this fake.
    sources.prepare_transfer_file = [this](SyncStorageSession&, const fs::path& path, const SyncFile& description,
                                           std::string_view upload_name) -> Result<SyncFile> {
      spooled.push_back(path.string() + "|" + std::string(upload_name));
      SyncFile file = description;
      file.sha256 = kSha;
      return file;
    };
    return sources;
  }

  // The returned string is what the tests later look for in entry.file_path and in the recorded
  // calls. The length given here comes back as the change's file size, 10 for report.pdf.
  std::string local_file(const std::string& name, std::size_t bytes) {
    return store_.write_file("files/" + name, bytes).string();
  }

  // The storage guard is held for the whole preparation and let go on return. by_worker ends up in
  // the entry's prepared_by_worker. The guard is checked with EXPECT_TRUE because ASSERT_TRUE
  // returns without a value and would not compile in a function that has a result.
  Result<SyncChange> prepare(const TransferRequest& request, bool by_worker = true) {
    auto guard = read_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    return prepare_transfer_change(sources_, session_, **guard, request, table_, by_worker);
  }

  // An open transaction shows as autocommit being off. A lock that cannot be taken also gives
  // false, so true means that the writer connection could be had and that nothing was left open on
  // it.
  bool writer_outside_transaction() {
    auto guard = read_storage_state(*store_.state());
    auto conn = lock_writer_connection(**guard);
    return conn && (*conn)->is_autocommit();
  }

  PathRefStore store_;
  SyncStorageSession session_;
  // What the preparation is given; every member unset unless a test sets it.
  TransferChangeSources sources_;
  // Carries state from one prepare call to the next: the entry under a request id keeps the path
  // and the finished change, which a repeated request gets back.
  TransferTable table_;
  std::shared_ptr<TestClock> clock_;
  std::vector<std::string> image_checks;
  std::vector<std::string> spooled;
};

// A request id is bound to the first file it was used for. Repeating it with the same path gives
// back the stored change, while another path under the same id is refused and leaves the entry as
// it was.
TEST_F(MemberTransfersTest, AFileTransferIsPreparedOnceAndRepeatsReturnTheSameChange) {
  sources_ = counting_sources();
  const std::string path = local_file("report.pdf", 10);

  auto first = prepare(file_request("job-1", path));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->key, std::string(kPeer) + ":transfer-job-1");
  EXPECT_EQ(first->record_kind, SyncRecordKind::PathFile);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->timestamp, 1'700'000'000'000);
  ASSERT_TRUE(first->file);
  EXPECT_EQ(first->file->name, "report.pdf");
  EXPECT_EQ(first->file->size, 10u);
  EXPECT_EQ(first->file->sha256, kSha);
  // A plain file transfer has no stored record behind it, so the fields that describe one stay
  // unset, favorite included. A path reference differs here: its favorite is set, to false.
  EXPECT_FALSE(first->favorite || first->organization || first->content || first->text || first->image ||
               first->annotation || first->group);
  EXPECT_EQ(spooled, (std::vector<std::string>{path + "|local"}));

  // Time moves so that a rebuilt change would show: it would carry 1'700'000'005'000 and fail the
  // comparison with the first one.
  clock_->advance(std::chrono::seconds(5));
  auto again = prepare(file_request("job-1", path));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(spooled.size(), 1u) << "the file is copied into the spool once";

  // Preparing alone leaves the phase at "preparing". It is mark_transfer_receiving that moves it
  // on to "receiving".
  const TransferEntry& entry = table_.entries.at("job-1");
  EXPECT_EQ(entry.phase, "preparing");
  EXPECT_TRUE(entry.prepared_by_worker);
  EXPECT_EQ(entry.file_path, path);
  EXPECT_EQ(entry.prepared_change, *first);

  auto other = prepare(file_request("job-1", local_file("other.pdf", 3)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "SYNC_TRANSFER_CHANGED");
  EXPECT_EQ(table_.entries.at("job-1").file_path, path);
}

// Checks both sides of each limit. A request id of 64 characters passes and one of 65 fails; an
// empty id, a dot and a space are refused too, while a hyphen is accepted. A record id may have 1
// to 256 characters.
TEST_F(MemberTransfersTest, RefusesBadRequestsAndRecordIds) {
  auto sources = counting_sources();
  // The accepted record row, ok-1, goes all the way to a builder, so one has to be there. The
  // refused rows must fail on their ids, which this builder would accept.
  sources.build_paste_change = [](db::Connection&, const Storage&, const std::string&, const std::string& key)
      -> Result<std::optional<SyncChange>, StorageError> {
    SyncChange change;
    change.key = key;
    change.record_kind = SyncRecordKind::PasteText;
    return std::optional<SyncChange>(change);
  };
  sources_ = sources;
  const std::string path = local_file("a.txt", 1);
  struct Case {
    TransferRequest request;
    std::optional<std::string> error;
  };
  // The rows share one transfer table, so each accepted row has an id of its own. A shared id
  // could be answered from an earlier entry and hide what the row is meant to check.
  const std::vector<Case> cases = {
      {file_request(std::string(64, 'x'), path), std::nullopt},
      {file_request(std::string(65, 'x'), path), "SYNC_INVALID_DATA"},
      {file_request("a.b", path), "SYNC_INVALID_DATA"},
      {file_request("", path), "SYNC_INVALID_DATA"},
      {record_request("ok-1", TransferRecordKind::Paste, std::string(256, 'r')), std::nullopt},
      {record_request("ok-2", TransferRecordKind::Paste, std::string(257, 'r')), "SYNC_INVALID_DATA"},
      {record_request("ok-3", TransferRecordKind::Paste, ""), "SYNC_INVALID_DATA"},
      {record_request("bad id", TransferRecordKind::Paste, "r"), "SYNC_INVALID_DATA"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the request id in
  // the message names the row. error() is read only when the result failed.
  for (const Case& c : cases) {
    auto result = prepare(c.request);
    if (c.error) {
      EXPECT_FALSE(result) << c.request.request_id;
      if (!result) EXPECT_EQ(result.error(), *c.error) << c.request.request_id;
    } else {
      EXPECT_TRUE(result) << c.request.request_id << ": " << (result ? "" : result.error());
    }
  }
}

// The closed flag has to be looked at before any source is used. Nothing may be spooled, and the
// Ocr request would otherwise arrive at a builder that counting_sources leaves unset.
TEST_F(MemberTransfersTest, AClosedSessionPreparesNothing) {
  sources_ = counting_sources();
  session_.closed = true;
  for (const auto& request : {file_request("f", local_file("a.txt", 1)),
                              record_request("r", TransferRecordKind::Ocr, "img-1")}) {
    auto result = prepare(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "SYNC_NOT_RUNNING");
  }
  EXPECT_TRUE(spooled.empty());
}

// The builder can fail in two ways: an empty optional means there is no such record, and a
// StorageError is a real failure. On both paths the transaction opened for the builder must be
// ended, or the next user of the writer connection would find it still open.
TEST_F(MemberTransfersTest, AMissingOrFailingStoredRecordLeavesNoTransactionOpen) {
  auto sources = counting_sources();
  std::vector<bool> in_transaction;
  sources.build_paste_change = [&](db::Connection& conn, const Storage&, const std::string& id, const std::string&)
      -> Result<std::optional<SyncChange>, StorageError> {
    // Noted before the branch on the id, so the missing and the broken record both leave an entry.
    // The two true values expected below show that the builder runs inside a transaction.
    in_transaction.push_back(!conn.is_autocommit());
    if (id == "broken") return err(StorageError::invalid_data("同步粘贴文字超过大小限制"));
    return std::optional<SyncChange>();
  };
  sources_ = sources;

  auto missing = prepare(record_request("p1", TransferRecordKind::Paste, "gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "SYNC_TRANSFER_RECORD_MISSING");
  EXPECT_TRUE(writer_outside_transaction());

  auto broken = prepare(record_request("p2", TransferRecordKind::Paste, "broken"));
  ASSERT_FALSE(broken);
  // A storage failure reaches the caller as its display text, a prefix followed by the message
  // given above, and not as one of the SYNC_ codes.
  EXPECT_EQ(broken.error(), "数据格式错误：同步粘贴文字超过大小限制");
  EXPECT_TRUE(writer_outside_transaction());
  EXPECT_EQ(in_transaction, (std::vector<bool>{true, true}));
  EXPECT_TRUE(table_.entries.empty()) << "a record without a file leaves the table alone";
}

// The builder here sets no group and marks the change as collected. The prepared change has the
// group and has lost the mark, so both are the work of the preparation, whatever the builder
// returned.
TEST_F(MemberTransfersTest, AStoredRecordCarriesItsGroupSnapshotAndLosesItsCollectedMark) {
  auto sources = counting_sources();
  const TransferGroup group{"g-1", "src", "Trip", 1, 3, std::nullopt};
  // The record id "changed" plays a group that no longer matches its snapshot. The error has to
  // reach the caller unaltered and stop the transfer.
  sources.load_group_snapshot = [&](const Storage&, const TransferRecord& record) -> Result<std::optional<TransferGroup>> {
    if (record.id == "changed") return err("SYNC_TRANSFER_CHANGED");
    return record.group;
  };
  sources.build_ocr_change = [](db::Connection&, const Storage&, const std::string&, const std::string& key)
      -> Result<std::optional<SyncChange>, StorageError> {
    SyncChange change;
    change.key = key;
    change.collected = true;
    return std::optional<SyncChange>(change);
  };
  sources_ = sources;

  auto sent = prepare(record_request("o1", TransferRecordKind::Ocr, "img", group));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->key, std::string(kPeer) + ":transfer-o1");
  EXPECT_EQ(sent->group, group);
  EXPECT_FALSE(sent->collected);

  auto changed = prepare(record_request("o2", TransferRecordKind::Ocr, "changed", group));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "SYNC_TRANSFER_CHANGED");
}

// The change is described from the stored reference: the name is holiday.png although the file on
// disk is IMG_1.png, and the timestamp is the row's 4242 rather than the clock's time. The bytes
// still come from the original path, as the spool entry shows.
TEST_F(MemberTransfersTest, APathReferenceSendsItsFileUnderItsOwnNameAndChecksImagesOnlyAlone) {
  sources_ = counting_sources();
  const std::string original = local_file("IMG_1.png", 7);
  store_.insert({.id = "ref-1", .original_path = original, .filename = "holiday.png", .created_at_ms = 4242});
  const TransferGroup group{"g", "src", "Album", 0, 2, 99};

  auto alone = prepare(record_request("p1", TransferRecordKind::Path, "ref-1"), false);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->record_kind, SyncRecordKind::PathFile);
  EXPECT_TRUE(alone->created);
  EXPECT_EQ(alone->timestamp, 4242);
  EXPECT_EQ(alone->favorite, false);
  ASSERT_TRUE(alone->file);
  EXPECT_EQ(alone->file->name, "holiday.png");
  EXPECT_EQ(alone->file->size, 7u);
  EXPECT_EQ(image_checks, (std::vector<std::string>{original + "|holiday.png"}));
  EXPECT_EQ(spooled, (std::vector<std::string>{original + "|local"}));
  EXPECT_EQ(table_.entries.at("p1").phase, "preparing");
  EXPECT_FALSE(table_.entries.at("p1").prepared_by_worker);

  // A new request id, so this is a fresh preparation and not a repeat of p1. The count of image
  // checks stays at the one made for p1.
  auto grouped = prepare(record_request("p2", TransferRecordKind::Path, "ref-1", group));
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->group, group);
  EXPECT_EQ(image_checks.size(), 1u) << "a group member is not checked as an image";

  auto missing = prepare(record_request("p3", TransferRecordKind::Path, "ref-404"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "SYNC_TRANSFER_RECORD_MISSING");
}

// The application's session steps give every session the data exchange's and the file
// transfer's own sources, none unset.
TEST_F(MemberTransfersTest, TheApplicationsStepsGiveEverySource) {
  // std::function::target gives null unless the stored callable has exactly the type asked for.
  // Each pointer is therefore asserted first and then compared with the function expected, which
  // also catches a lambda wrapped around it.
  const std::shared_ptr<const TransferChangeSources> sources = lan_session_steps(nullptr)->transfer_sources();
  ASSERT_TRUE(sources);
  EXPECT_TRUE(sources->load_group_snapshot);
  EXPECT_TRUE(sources->check_transfer_image);
  using Builder = decltype(&build_ocr_transfer_change);
  using Spool = decltype(&prepare_session_transfer_file);
  ASSERT_TRUE(sources->prepare_transfer_file.target<Spool>());
  EXPECT_EQ(*sources->prepare_transfer_file.target<Spool>(), &prepare_session_transfer_file);
  ASSERT_TRUE(sources->build_ocr_change.target<Builder>());
  EXPECT_EQ(*sources->build_ocr_change.target<Builder>(), &build_ocr_transfer_change);
  ASSERT_TRUE(sources->build_paste_change.target<Builder>());
  EXPECT_EQ(*sources->build_paste_change.target<Builder>(), &build_paste_transfer_change);
}

using MemberTransfersDeathTest = MemberTransfersTest;

// sources_ is left as constructed, with nothing set, so the message names the first source each
// path asks for: the image check for a file, the group snapshot for a record, ahead of its
// builder. EXPECT_DEATH runs the statement in a child process, so the abort does not end the test
// run.
TEST_F(MemberTransfersDeathTest, ASourceTheSessionWasNotGivenAborts) {
  EXPECT_DEATH((void)prepare(file_request("f1", local_file("a.txt", 1))),
               "the transfer change source check_transfer_image was not given");
  EXPECT_DEATH((void)prepare(record_request("r1", TransferRecordKind::Paste, "x")),
               "the transfer change source load_group_snapshot was not given");
}

// Three cases: a change without a file leaves the table alone, one with a file fills the entry
// from it, and a cancelled entry keeps its phase and gets no receipts.
TEST_F(MemberTransfersTest, MarkingReceivingFollowsTheFileAndNeverRevivesACancelledTransfer) {
  SyncChange with_file;
  with_file.file = SyncFile{"big.iso", 1234, kSha};
  const SyncChange without_file;
  const TransferRequest request = file_request("m1", "/x", {"peer-b", "peer-a"});

  mark_transfer_receiving(table_, request, without_file);
  EXPECT_TRUE(table_.entries.empty());

  // An outdated receipt is put in first. Afterwards there must be exactly one receipt at zero for
  // each target, in the request's order, so the old list is replaced and not added to.
  table_.entries["m1"].receipts = {FileReceipt{"old", 9, true, "SYNC_X"}};
  mark_transfer_receiving(table_, request, with_file);
  const TransferEntry& entry = table_.entries.at("m1");
  EXPECT_EQ(entry.phase, "receiving");
  EXPECT_EQ(entry.file_name, "big.iso");
  EXPECT_EQ(entry.file_size, 1234u);
  EXPECT_EQ(entry.receipts, (std::vector<FileReceipt>{{"peer-b", 0, false, std::nullopt}, {"peer-a", 0, false, std::nullopt}}));

  table_.entries["m2"].phase = "cancelled";
  mark_transfer_receiving(table_, file_request("m2", "/x"), with_file);
  EXPECT_EQ(table_.entries.at("m2").phase, "cancelled");
  EXPECT_TRUE(table_.entries.at("m2").receipts.empty());
}

// Goes through the ways an answer can turn out: the request failed, the host refused, the answer
// has no file reply, and a good reply. The first two codes are passed on as they came; the third
// gets a code made on the member's side.
TEST(MemberTransferStatus, AMemberAsksTheHostAndChecksTheAnswer) {
  std::vector<Request> sent;
  struct Case {
    Result<Response> answer;
    std::string expected;  // error, or "" for the reply
  };
  Response with_reply;
  with_reply.file_reply = FileReply{77, {FileReceipt{"b", 77, true, std::nullopt}}, true, false, {}};
  Response with_error;
  with_error.error = "SYNC_INVALID_PEER";
  std::vector<Case> cases;
  cases.push_back({err("SYNC_TIMEOUT"), "SYNC_TIMEOUT"});
  cases.push_back({with_error, "SYNC_INVALID_PEER"});
  cases.push_back({Response{}, "SYNC_INVALID_RESPONSE"});
  cases.push_back({with_reply, ""});
  for (const Case& c : cases) {
    MemberTransferSide side{[&](const Request& request) -> Result<Response> {
      sent.push_back(request);
      return c.answer;
    }};
    auto status = fetch_transfer_status(side, "me", "me:transfer-1");
    if (c.expected.empty()) {
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, *with_reply.file_reply);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.expected);
    }
  }
  // Four cases and four requests: a failed status query is not repeated by the function itself.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (Request{Request::FileStatus{"me", "me:transfer-1"}}));
}

// The host has no one to ask and reads its own room. A key the room does not know gives
// SYNC_FILE_NOT_READY, and a poisoned lock gives a code instead of an answer taken from state that
// may be half changed.
TEST(MemberTransferStatus, TheHostReadsTheHubAndPassesItsCodesOn) {
  SharedHubRoom room;
  room.room = new_hub_room(std::string(kPeer), "Host", 5);
  auto unknown = fetch_transfer_status(HostTransferSide{&room}, std::string(kPeer), std::string(kPeer) + ":transfer-x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "SYNC_FILE_NOT_READY");

  room.mutex.mark_poisoned();
  auto poisoned = fetch_transfer_status(HostTransferSide{&room}, std::string(kPeer), std::string(kPeer) + ":transfer-x");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "SYNC_STATE_UNAVAILABLE");
}

// The first call asks because no probe time is kept yet; the one 100 ms later falls within the 250
// ms and does not. The clock then goes back 10 s and forward 11 s, which puts it 1.1 s past the
// first probe, so the host is asked again. The lambda reads cancelled by reference, so the test
// can change the answer in between.
TEST(MemberTransferProbe, AsksTheHostAtMostEvery250Milliseconds) {
  auto test_clock = std::make_shared<TestClock>();
  set_clock(test_clock);
  int asked = 0;
  bool cancelled = false;
  TransferCancelProbe probe{std::make_shared<std::atomic<bool>>(false), "me", "me:transfer-9",
                            [&](const Request& request) -> Result<FileReply> {
                              ++asked;
                              EXPECT_EQ(request, (Request{Request::FileState{"me", "me:transfer-9"}}));
                              FileReply reply;
                              reply.paused = true;
                              reply.cancelled = cancelled;
                              return reply;
                            },
                            std::nullopt};

  EXPECT_TRUE(probe_transfer_cancelled(probe)) << "a paused transfer goes on";
  test_clock->advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(probe_transfer_cancelled(probe));
  EXPECT_EQ(asked, 1);
  test_clock->set_monotonic(test_clock->monotonic() - std::chrono::seconds(10));
  EXPECT_TRUE(probe_transfer_cancelled(probe));
  EXPECT_EQ(asked, 1) << "a clock that went back counts as too soon";
  test_clock->advance(std::chrono::seconds(11));
  cancelled = true;
  auto stopped_by_user = probe_transfer_cancelled(probe);
  ASSERT_FALSE(stopped_by_user);
  EXPECT_EQ(stopped_by_user.error(), "SYNC_TRANSFER_CANCELLED");
  EXPECT_EQ(asked, 2);
  // A cancelled answer records no probe time: the next call asks again.
  EXPECT_FALSE(probe_transfer_cancelled(probe));
  EXPECT_EQ(asked, 3);

  // The stop flag is looked at before the host is asked: the count stays at 3 and the code is
  // SYNC_STOPPED, although the host would still answer that the transfer is cancelled.
  probe.stop->store(true);
  auto stopping = probe_transfer_cancelled(probe);
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error(), "SYNC_STOPPED");
  EXPECT_EQ(asked, 3);
  set_clock(nullptr);
}

// The stop flag is a null pointer here, which the probe takes as no stop asked for. A failed
// request leaves last_probe unset, so the failure does not start a 250 ms pause.
TEST(MemberTransferProbe, PassesTheRequestFailureOn) {
  auto test_clock = std::make_shared<TestClock>();
  set_clock(test_clock);
  TransferCancelProbe probe{nullptr, "me", "k", [](const Request&) -> Result<FileReply> { return err("SYNC_IO_FAILED"); },
                            std::nullopt};
  auto failed = probe_transfer_cancelled(probe);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SYNC_IO_FAILED");
  EXPECT_FALSE(probe.last_probe);
  set_clock(nullptr);
}

}  // namespace member_transfers_test
}  // namespace tova::lan_sync
