/*
 * Runs single received changes through apply_received_change against a real store, with scripted
 * appliers in place of the ones that write records. The session in the store fixture lives for a
 * whole test, so an earlier change decides how a later one with the same key is treated. The tests
 * look at three things after each call: the answer, the list of applier calls and the session's
 * image tables. The last test checks on its own the rule that sorts error texts into refusals and
 * failures that stop the work.
 */
#include "lan_sync/data/receive/apply.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "lan_sync/data/receive/batch_fixture.h"

namespace tova::lan_sync {
namespace {

using batch_fixture::change_of;
using batch_fixture::FakeImageState;
using batch_fixture::ImageScript;
using batch_fixture::ListScript;
using batch_fixture::outcome_of;

class ReceivedApplyTest : public ::testing::Test {
 protected:
  // The answer has three levels: an error means the apply itself failed, an empty optional means
  // there is nothing to report, and an outcome may still carry a refusal. Without an explicit set,
  // the scripted appliers are used.
  Result<std::optional<ApplyOutcome>> apply(const SyncChange& change, const ReceivedChangeAppliers* appliers = nullptr) {
    auto guard = read_storage_state(*store_.state());
    return apply_received_change(store_.session, **guard, change, RetentionSettings{},
                                 appliers ? *appliers : appliers_.appliers());
  }
  // The text of a refused change (fails the test when the change was not refused).
  std::string refusal_of(const SyncChange& change, const ReceivedChangeAppliers* appliers = nullptr) {
    // Errors and unrefused changes come back as texts of their own, so a comparison with the
    // expected refusal fails with a message that tells which of the two happened.
    auto applied = apply(change, appliers);
    if (!applied) return "error: " + applied.error();
    if (!*applied || !(*applied)->refused) return "not refused";
    EXPECT_EQ((*applied)->refused->key, change.key);
    return (*applied)->refused->text;
  }

  batch_fixture::BatchStore store_;
  // Built from the scratch folder of store_, so it has to stay declared after it.
  batch_fixture::ScriptedAppliers appliers_{store_.scratch()};
};

// An accepted key reaches the paste applier unchanged, and a bad one is refused before any applier
// is called. A further colon inside the key is fine, but the text before the first colon and the
// text after it must not be empty.
TEST_F(ReceivedApplyTest, RecordKeysAreCheckedBeforeAnyApplier) {
  struct Case {
    std::string key;
    bool accepted;
  };
  // The prefix d: takes 2 bytes and the tail 1022, which gives exactly 1024; one more k makes 1025
  // and crosses the limit.
  const std::string long_tail(1024 - 2, 'k');
  const std::vector<Case> cases = {
      {"d:" + long_tail, true},         // exactly 1024 bytes
      {"d:" + long_tail + "k", false},  // 1025
      {"a:b", true},
      {"a:b:c", true},
      {":ab", false},
      {"ab:", false},
      {"ab", false},
      {"a:b\tc", false},
      {"a:b\xC2\x85", false},  // U+0085
      {"a:b\x7F", false},
  };
  for (const Case& c : cases) {
    // The call list is shared by all cases, so it is emptied to show only what this key caused.
    appliers_.calls.clear();
    const SyncChange change = change_of(c.key, SyncRecordKind::PasteText, true);
    if (c.accepted) {
      auto applied = apply(change);
      ASSERT_TRUE(applied) << c.key;
      EXPECT_FALSE(*applied && (*applied)->refused) << c.key;
      EXPECT_EQ(appliers_.calls, std::vector<std::string>{"paste:" + c.key});
    } else {
      EXPECT_EQ(refusal_of(change), "数据格式错误：同步记录标识无效") << c.key.size();
      EXPECT_TRUE(appliers_.calls.empty()) << c.key.size();
    }
  }
}

// A closed session is no fault of the change, so the caller gets an error and not an outcome
// marked as refused.
TEST_F(ReceivedApplyTest, AClosedSessionFailsInsteadOfRefusing) {
  store_.session.closed = true;
  auto applied = apply(change_of("a:1", SyncRecordKind::Ocr, true));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "同步会话已关闭");
  EXPECT_TRUE(appliers_.calls.empty());
}

TEST_F(ReceivedApplyTest, AChangeFailingTheWholeChangeCheckIsRefusedWithItsText) {
  // The script makes the check of the whole change fail for this key; the empty call list and map
  // show that the check comes before the applier and before any session entry.
  appliers_.refuse["a:1"] = "数据格式错误：同步内容与记录类型不匹配";
  EXPECT_EQ(refusal_of(change_of("a:1", SyncRecordKind::Ocr, true)), "数据格式错误：同步内容与记录类型不匹配");
  EXPECT_TRUE(appliers_.calls.empty());
  EXPECT_TRUE(store_.session.images.record_map.empty());
}

TEST_F(ReceivedApplyTest, AKeyKeepsItsKindForTheSession) {
  // Seen as a paste item first, then as an image record and as a path reference.
  ASSERT_TRUE(apply(change_of("a:paste-1", SyncRecordKind::PasteText, true)));
  EXPECT_EQ(refusal_of(change_of("a:paste-1", SyncRecordKind::Ocr, true)), "同步记录类型不能改变");
  EXPECT_EQ(refusal_of(change_of("a:paste-1", SyncRecordKind::PathFile, true)), "同步记录类型不能改变");
  // An image key may not turn into a paste item or a path reference either.
  ASSERT_TRUE(apply(change_of("a:7", SyncRecordKind::Ocr, true)));
  EXPECT_EQ(refusal_of(change_of("a:7", SyncRecordKind::PasteImage, true)), "同步记录类型不能改变");
  EXPECT_EQ(refusal_of(change_of("a:7", SyncRecordKind::PathFile, true)), "同步记录类型不能改变");
  // Text and image paste items share one table: that change is the paste applier's to judge.
  EXPECT_TRUE(apply(change_of("a:paste-1", SyncRecordKind::PasteImage, false)));
  // Seven changes were sent but only three calls appear, because the four refusals never reached
  // an applier. The image applier is handed the local id made from the key, the paste applier the
  // key itself.
  EXPECT_EQ(appliers_.calls,
            (std::vector<std::string>{"paste:a:paste-1", "image:lan-" + sha256_hex_of("a:7"), "paste:a:paste-1"}));
}

// An edit of an image record this session has never seen is dropped quietly: no error, no refusal
// and no entry that would make the key look known later.
TEST_F(ReceivedApplyTest, AnUnknownImageKeyWithoutCreationTouchesNothing) {
  SyncChange change = change_of("peer:3", SyncRecordKind::Ocr, false);
  auto applied = apply(change);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_TRUE(appliers_.calls.empty());
  EXPECT_TRUE(store_.session.images.record_map.empty());
}

TEST_F(ReceivedApplyTest, ANewImageRecordIsStoredUnderTheIdOfItsKey) {
  // The spaces, the slash and the non-ASCII character do not reach the local id, which is lan-
  // followed by the 64 hex digits of the key's SHA-256.
  const std::string key = "peer with spaces:42/\xE6\x96\x87";
  const std::string id = "lan-" + sha256_hex_of(key);
  // Marked as pending beforehand, so the last check can show that a successful apply clears the
  // mark.
  store_.session.pending_images.insert(id);
  appliers_.image[key] = ImageScript{.image_changed = true, .archived = {"old-1"}};

  auto applied = apply(change_of(key, SyncRecordKind::Ocr, true));
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_TRUE(*applied);
  const ApplyOutcome& outcome = **applied;
  EXPECT_EQ(outcome.local_id, id);
  EXPECT_EQ(outcome.record_kind, SyncRecordKind::Ocr);
  EXPECT_TRUE(outcome.created);
  EXPECT_TRUE(outcome.content_received);
  EXPECT_EQ(outcome.archived_ids, std::vector<std::string>{"old-1"});
  // A record seen for the first time has no earlier state, so the applier gets a null base.
  EXPECT_EQ(appliers_.bases, std::vector<std::shared_ptr<const void>>{nullptr});

  const SessionKindTables& images = store_.session.images;
  ASSERT_TRUE(images.record_map.contains(key));
  // The table keeps the state behind a pointer to void; the cast holds because the scripted
  // applier stores a FakeImageState. key_map leads the other way, from local id to key.
  EXPECT_EQ(static_cast<const FakeImageState*>(images.record_map.at(key).get())->id, id);
  EXPECT_EQ(images.key_map.at(id), key);
  EXPECT_FALSE(store_.session.pending_images.contains(id));
}

TEST_F(ReceivedApplyTest, AKnownImageRecordGetsItsStoredStateAsBase) {
  ASSERT_TRUE(apply(change_of("peer:1", SyncRecordKind::Ocr, true)));
  const auto first = store_.session.images.record_map.at("peer:1");
  SyncChange edit = change_of("peer:1", SyncRecordKind::Ocr, false);
  // With the image taken out, the change carries only the favorite flag, as an edit of a known
  // record may.
  edit.image.reset();
  edit.favorite = true;
  auto applied = apply(edit);
  ASSERT_TRUE(applied);
  ASSERT_TRUE(*applied);
  EXPECT_FALSE((*applied)->created);
  ASSERT_EQ(appliers_.bases.size(), 2u);
  // Compares pointers, so the applier must get the very object stored by the first apply and not
  // an equal copy.
  EXPECT_EQ(appliers_.bases[1], first);
  EXPECT_EQ(static_cast<const FakeImageState*>(store_.session.images.record_map.at("peer:1").get())->version, 2);
}

TEST_F(ReceivedApplyTest, AnUnchangedApplyReportsNothingButRefreshesTheState) {
  const std::string id = "lan-" + sha256_hex_of("peer:1");
  ASSERT_TRUE(apply(change_of("peer:1", SyncRecordKind::Ocr, true)));
  // The first apply would have cleared the mark, so it is set again to see what an apply without
  // changes does with it.
  store_.session.pending_images.insert(id);
  appliers_.image["peer:1"] = ImageScript{.changed = false};
  auto applied = apply(change_of("peer:1", SyncRecordKind::Ocr, false));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  // The state was replaced even though nothing is reported, so the next change starts from the
  // newer version.
  EXPECT_EQ(static_cast<const FakeImageState*>(store_.session.images.record_map.at("peer:1").get())->version, 2);
  EXPECT_FALSE(store_.session.pending_images.contains(id));
}

// A skip leaves a lasting entry in both tables, unlike an unknown key, which leaves none.
TEST_F(ReceivedApplyTest, ASkippedImageKeyIsIgnoredForTheRestOfTheSession) {
  appliers_.image["peer:9"] = ImageScript{.skipped = true};
  auto first = apply(change_of("peer:9", SyncRecordKind::Ocr, true));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  const std::string id = "lan-" + sha256_hex_of("peer:9");
  ASSERT_TRUE(store_.session.images.record_map.contains("peer:9"));
  // The key is present with a null state. Code that reads this table must tell that apart from a
  // missing key and must not follow the pointer.
  EXPECT_EQ(store_.session.images.record_map.at("peer:9"), nullptr);
  EXPECT_EQ(store_.session.images.key_map.at(id), "peer:9");

  // Even a later creation of the same key is dropped without asking the applier.
  appliers_.image.clear();
  auto again = apply(change_of("peer:9", SyncRecordKind::Ocr, true));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(appliers_.calls.size(), 1u);
}

// A refusal and a failure clean up alike: the file already written is deleted and neither table
// gains an entry, so the key stays unknown.
TEST_F(ReceivedApplyTest, AFailedImageApplyRemovesItsFilesAndLeavesTheTables) {
  struct Case {
    std::string error;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"数据格式错误：同步图片 SHA-256 不匹配", true},
      {"SQLite 错误：disk I/O error", false},
  };
  for (const Case& c : cases) {
    // The bool turns into 1 or 0, so the cases use peer:1 and peer:0 and do not meet each other's
    // session state.
    const std::string key = "peer:" + std::to_string(c.refused);
    appliers_.written.clear();
    appliers_.image[key] = ImageScript{.error = c.error, .files = {"assets/lan-sync/x/" + key + ".png"}};
    auto applied = apply(change_of(key, SyncRecordKind::Ocr, true));
    if (c.refused) {
      ASSERT_TRUE(applied && *applied && (*applied)->refused) << c.error;
      EXPECT_EQ((*applied)->refused->text, c.error);
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(), c.error);
    }
    ASSERT_EQ(appliers_.written.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(appliers_.written[0])) << c.error;
    EXPECT_FALSE(store_.session.images.record_map.contains(key));
    EXPECT_TRUE(store_.session.images.key_map.empty());
  }
}

TEST_F(ReceivedApplyTest, PasteAndPathAnswersPassThroughOrAreClassed) {
  // A script holds an error text and an outcome. The finished outcome must come back unchanged,
  // while an error text is sorted into a refusal or a failure, as the two path keys show.
  const ApplyOutcome pasted = outcome_of("lan-paste-x", SyncRecordKind::PasteText, true, true);
  appliers_.paste["a:paste-1"] = ListScript{std::nullopt, pasted};
  appliers_.path["a:path-1"] = ListScript{"SYNC_FILE_HASH_MISMATCH", std::nullopt};
  appliers_.path["a:path-2"] = ListScript{"SYNC_FILE_WRITE_FAILED", std::nullopt};

  auto paste = apply(change_of("a:paste-1", SyncRecordKind::PasteText, true));
  ASSERT_TRUE(paste && *paste);
  EXPECT_EQ(**paste, pasted);
  EXPECT_EQ(refusal_of(change_of("a:path-1", SyncRecordKind::PathFile, true)), "SYNC_FILE_HASH_MISMATCH");
  auto failed = apply(change_of("a:path-2", SyncRecordKind::PathFile, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SYNC_FILE_WRITE_FAILED");
}

TEST_F(ReceivedApplyTest, WithoutTheCheckEveryChangeIsRefused) {
  // A default-constructed set has no check function, and the change is then refused instead of
  // being applied unchecked.
  const ReceivedChangeAppliers none;
  EXPECT_EQ(refusal_of(change_of("a:1", SyncRecordKind::Ocr, true), &none), "SYNC_INVALID_DATA");
}

TEST(ReceivedChangeErrorClass, OwnFaultsAreRefusedStoreAndSessionFailuresStop) {
  struct Case {
    std::string text;
    bool refused;
  };
  // The prefix 数据格式错误： alone does not settle the class: followed by SYNC_INVALID_DATA the text is
  // refused, but followed by SYNC_STORAGE_CHANGED or SYNC_STOPPED it stops the work. A new error
  // text needs a row here, since the class depends on the text alone.
  const std::vector<Case> cases = {
      {"数据格式错误：同步图片格式无法识别", true},
      {"数据格式错误：SYNC_INVALID_DATA", true},
      {"同步记录类型不能改变", true},
      {"SYNC_INVALID_DATA", true},
      {"SYNC_FILE_HASH_MISMATCH", true},
      {"SYNC_FILE_NOT_READY", true},
      {"SYNC_TRANSFER_IMAGE_ANIMATED", true},
      {"SYNC_FILE_UNAVAILABLE", true},
      {"数据格式错误：SYNC_STORAGE_CHANGED", false},
      {"数据格式错误：SYNC_STOPPED", false},
      {"SYNC_STORAGE_CHANGED", false},
      {"SYNC_STATE_UNAVAILABLE", false},
      {"SYNC_FILE_WRITE_FAILED", false},
      {"同步会话已关闭", false},
      {"SQLite 错误：database is locked", false},
      {"数据库连接锁已损坏", false},
      {"存储状态读锁已损坏", false},
      {"数据完整性检查失败：asset mismatch", false},
      {"读写文件失败", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_refused_received_change(c.text), c.refused) << c.text;
}

}  // namespace
}  // namespace tova::lan_sync
