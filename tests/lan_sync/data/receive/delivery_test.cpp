/*
 * Runs whole deliveries of received events against a scratch store with scripted appliers, and
 * checks what comes out: the returned count, the session state, the clipboard writes and the
 * events sent. A test scripts answers by change key, adjusts the settings or status fields, calls
 * deliver and then reads the logs. Store and session live as long as the test, so a second
 * delivery sees what the first left behind. Events marked one-time are transfers and follow other
 * rules than synchronised changes, which pass through the scope.
 */
#include "lan_sync/data/receive/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/events.h"
#include "core/json.h"
#include "lan_sync/data/receive/batch_fixture.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {
namespace {

using batch_fixture::change_of;
using batch_fixture::ImageScript;
using batch_fixture::ListScript;
using batch_fixture::outcome_of;

// A transfer key must end in an id of 36 characters to be recognised, so the transfer tests build
// their keys from this one.
const std::string kId36 = "0123abcd-ABCD-4567-89ef-0123456789ab";

// Every flag named here is on, so a test about the scope switches off just what it is about and
// other tests lose no change to it.
SyncScope open_scope() {
  SyncScope scope;
  scope.images = scope.ocr = scope.favorites = scope.annotations = true;
  scope.paste = scope.paste_text = scope.paste_images = scope.paste_favorites = true;
  scope.files = scope.file_favorites = true;
  scope.clipboard_collected = scope.paste_clipboard_collected = scope.file_clipboard_collected = true;
  return scope;
}

// The one-time flag is what makes a change a transfer; the key alone does not.
SyncEvent event_of(SyncChange change, bool one_time = false) {
  SyncEvent event;
  event.change = std::move(change);
  event.one_time = one_time;
  return event;
}

// The events a delivery sends, as (name, compact payload).
class EventLog {
 public:
  // The listener captures this object, so the log must not be copied or moved while registered,
  // and the destructor has to remove it before the entries go away. The target is checked for
  // every event, in all tests.
  EventLog() {
    id_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      EXPECT_EQ(target, "main");
      entries.emplace_back(std::string(name), json::to_compact(payload));
    });
  }
  ~EventLog() { events().remove_listener(id_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : entries) out.push_back(name);
    return out;
  }
  // Gives the first event of that name, or an empty string when none was sent. Tests that deliver
  // more than once clear the entries first, or they would read the earlier payload.
  std::string payload(std::string_view name) const {
    for (const auto& [n, payload] : entries)
      if (n == name) return payload;
    return "";
  }
  std::vector<std::pair<std::string, std::string>> entries;

 private:
  int id_ = 0;
};

// Holds everything one delivery needs. The members are built in order, and the appliers take their
// scratch folder from the store, so the store has to be declared before them.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    settings_.copy_image_paths = settings_.copy_paste_paths = settings_.copy_file_paths = true;
    settings_.copy_transfer_files = settings_.receive_sound = true;
    // A fixed time makes the receivedAt value in the payloads predictable. The clock is global, so
    // the destructor resets it for the tests that follow.
    set_clock(std::make_shared<TestClock>(1'700'000'000'123));
  }
  ~DeliveryTest() override { set_clock(nullptr); }

  // The callbacks read the fixture's fields when they are called, so a test can change a setting,
  // the status or the write answer between two deliveries without rebuilding anything.
  ReceivedDeliveryEnvironment environment() {
    ReceivedDeliveryEnvironment e;
    e.settings = [this]() -> Result<ReceivedCopySettings> {
      if (settings_unreadable_) return err(std::string("settings broken"));
      return settings_;
    };
    e.status = [this] { return ReceivedStatusView{status_state_, open_scope()}; };
    e.write_clipboard = [this](const std::string& text) -> Result<bool> {
      // The text is recorded before the answer is given, so a write that is scripted to fail still
      // counts as an attempt.
      clipboard_.push_back(text);
      return write_answer_;
    };
    e.retention = [] { return Result<RetentionSettings, std::string>(RetentionSettings{}); };
    return e;
  }

  // Passes the store's own path as the expected database. Tests about a changed database call the
  // delivery directly with another path.
  Result<std::uint64_t> deliver(std::vector<SyncEvent> events, const SyncScope& scope = open_scope()) {
    return deliver_received_events(environment(), appliers_.appliers(), store_.session, *store_.state(),
                                   store_.database_path(), std::move(events), scope);
  }

  // A path reference with a real file the clipboard copy can name; its outcome says so. A
  // received one ("lan-file-") keeps its file inside the data folder.
  std::string seeded_path(const std::string& id, const std::string& key, bool created = true) {
    const auto folder = id.starts_with("lan-file-") ? store_.data_dir() / "assets" / "files" / "lan-transfer" / id
                                                    : store_.scratch() / "files";
    const auto file = folder / (id + ".txt");
    std::filesystem::create_directories(file.parent_path());
    tova::testing::write_file(file, "x");
    store_.insert_path_reference(id, file.string());
    // The script is found by the change's key while the outcome carries the local id; the two are
    // unrelated strings. Content is marked as received, without which no clipboard copy would be
    // made.
    appliers_.path[key] = ListScript{std::nullopt, outcome_of(id, SyncRecordKind::PathFile, created, true)};
    return file.string();
  }

  batch_fixture::BatchStore store_;
  batch_fixture::ScriptedAppliers appliers_{store_.scratch()};
  EventLog log_;
  ReceivedCopySettings settings_;
  bool settings_unreadable_ = false;
  std::string status_state_ = "connected";
  Result<bool> write_answer_ = true;
  std::vector<std::string> clipboard_;
};

TEST_F(DeliveryTest, NoEventsOnlyCleansUp) {
  auto delivered = deliver({});
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 0u);
  EXPECT_TRUE(log_.entries.empty());

  // The database check also applies to an empty batch: there is nothing to apply, yet the mismatch
  // is reported.
  auto moved = deliver_received_events(environment(), appliers_.appliers(), store_.session, *store_.state(),
                                       "/elsewhere/other.sqlite3", {}, open_scope());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "数据格式错误：SYNC_STORAGE_CHANGED");
}

TEST_F(DeliveryTest, AnotherDatabaseAppliesNothing) {
  auto delivered = deliver_received_events(environment(), appliers_.appliers(), store_.session, *store_.state(),
                                           "/elsewhere/other.sqlite3",
                                           {event_of(change_of("p:1", SyncRecordKind::Ocr, true))}, open_scope());
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error(), "数据格式错误：SYNC_STORAGE_CHANGED");
  // No applier ran, so the mismatch is found before the first change touches the store.
  EXPECT_TRUE(appliers_.calls.empty());
  EXPECT_TRUE(log_.entries.empty());
}

TEST_F(DeliveryTest, ABatchReportsItsRecordsSortedAndItsEventsInOrder) {
  // Image records "p:b" then "p:a": created in that order; paste and path items alongside.
  appliers_.image["p:b"] = ImageScript{.archived = {"z-old", "a-old"}};
  // "a-old" is archived by both images but must be reported once, and the list comes out sorted:
  // z-old, a-old, a-old becomes a-old, z-old.
  appliers_.image["p:a"] = ImageScript{.archived = {"a-old"}};
  // Neither created nor with content: it shows up among the received pastes and not among the
  // created ones.
  ApplyOutcome paste = outcome_of("lan-paste-2", SyncRecordKind::PasteText, false, false);
  appliers_.paste["p:paste-2"] = ListScript{std::nullopt, paste};
  const std::string file = seeded_path("ref-1", "p:path-1");

  auto delivered = deliver({event_of(change_of("p:b", SyncRecordKind::Ocr, true)),
                            event_of(change_of("p:a", SyncRecordKind::Ocr, true)),
                            event_of(change_of("p:paste-2", SyncRecordKind::PasteText, false)),
                            event_of(change_of("p:path-1", SyncRecordKind::PathFile, true))});
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 4u);

  // Images and a path were created, yet one workspace event covers the batch. The history event
  // comes last, after the clipboard copy has been made.
  EXPECT_EQ(log_.names(), (std::vector<std::string>{"lan-sync-received", "workspace-content-added",
                                                    "lan-sync-clipboard", "lan-sync-history-changed"}));
  EXPECT_EQ(log_.payload("lan-sync-received"), R"({"receivedAt":1700000000123})");
  EXPECT_EQ(log_.payload("workspace-content-added"), R"({"workspace":"path","source":"background"})");
  EXPECT_EQ(log_.payload("lan-sync-clipboard"), R"({"kind":"files","success":true,"count":1,"name":""})");
  // An image's local id is derived from its key by hashing, so the order of the ids cannot be told
  // from the order of the keys.
  const std::string b = "lan-" + sha256_hex_of("p:b");
  const std::string a = "lan-" + sha256_hex_of("p:a");
  // receivedIds is sorted, hence the smaller id first, whereas createdImageIds keeps the order of
  // arrival, b before a.
  const std::string first = std::min(a, b), second = std::max(a, b);
  EXPECT_EQ(log_.payload("lan-sync-history-changed"),
            R"({"receivedIds":[")" + first + R"(",")" + second + R"("],"createdImageIds":[")" + b + R"(",")" + a +
                R"("],"receivedPasteIds":["lan-paste-2"],"createdPasteIds":[],"receivedPathIds":["ref-1"],)"
                R"("createdPathIds":["ref-1"],"archivedIds":["a-old","z-old"],"auxiliaryChanged":true})");
  EXPECT_EQ(clipboard_, std::vector<std::string>{file});
}

TEST_F(DeliveryTest, OnlyImagesLeaveTheAuxiliaryFlagOffUnlessRetentionTouchedOtherLists) {
  appliers_.image["p:1"] = ImageScript{};
  ASSERT_TRUE(deliver({event_of(change_of("p:1", SyncRecordKind::Ocr, true))}));
  EXPECT_NE(log_.payload("lan-sync-history-changed").find(R"("auxiliaryChanged":false)"), std::string::npos);

  // Without this, payload would return the history event of the first delivery.
  log_.entries.clear();
  ApplyOutcome archived = outcome_of("lan-paste-3", SyncRecordKind::PasteText, false, false);
  archived.archived_pastes = 1;
  appliers_.paste["p:paste-3"] = ListScript{std::nullopt, archived};
  ASSERT_TRUE(deliver({event_of(change_of("p:paste-3", SyncRecordKind::PasteText, false))}));
  EXPECT_NE(log_.payload("lan-sync-history-changed").find(R"("auxiliaryChanged":true)"), std::string::npos);
}

TEST_F(DeliveryTest, TheReceiveSoundFollowsItsSettingAndNeedsContent) {
  struct Case {
    bool sound;
    bool unreadable;
    bool content;
    bool expected;
  };
  // Content is the image_changed flag of the script. In the last row a record is created without
  // it, and that alone makes no sound. Unreadable settings count as sound off and do not fail the
  // delivery.
  const std::vector<Case> cases = {
      {true, false, true, true},
      {false, false, true, false},
      {true, true, true, false},
      {true, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    log_.entries.clear();
    settings_.receive_sound = c.sound;
    settings_unreadable_ = c.unreadable;
    // A new key per case keeps each image a newly created record. The counter moves on here, so a
    // failure message showing 1 belongs to "p:sound-0".
    const std::string key = "p:sound-" + std::to_string(n++);
    appliers_.image[key] = ImageScript{.image_changed = c.content};
    ASSERT_TRUE(deliver({event_of(change_of(key, SyncRecordKind::Ocr, true))}));
    const auto names = log_.names();
    EXPECT_EQ(std::ranges::count(names, "lan-sync-received"), c.expected ? 1 : 0) << n;
    // The history event does not depend on the sound: it is expected once in all four cases.
    EXPECT_EQ(std::ranges::count(names, "lan-sync-history-changed"), 1) << n;
  }
}

// Covers two ways to be refused: validation rejects p:2, and p:paste-1 returns as another kind
// after the paste applier has put that key into the session's paste records.
TEST_F(DeliveryTest, ARefusedChangeIsSkippedAloneAndNamedInTheWarnings) {
  appliers_.refuse["p:2"] = "数据格式错误：同步图片格式无法识别";
  appliers_.paste["p:paste-1"] = ListScript{std::nullopt, outcome_of("lan-paste-1", SyncRecordKind::PasteText, true, true)};
  // The same key now arriving as an image record is refused too, and the batch goes on.
  auto delivered = deliver({event_of(change_of("p:paste-1", SyncRecordKind::PasteText, true)),
                            event_of(change_of("p:2", SyncRecordKind::Ocr, true)),
                            event_of(change_of("p:paste-1", SyncRecordKind::Ocr, true)),
                            event_of(change_of("p:3", SyncRecordKind::Ocr, true))});
  ASSERT_TRUE(delivered) << delivered.error();
  // Four events went in and two were applied; refused ones are not counted.
  EXPECT_EQ(*delivered, 2u);
  EXPECT_EQ(store_.session.file_warnings,
            (std::vector<std::string>{"p:2: 数据格式错误：同步图片格式无法识别", "p:paste-1: 同步记录类型不能改变"}));
  // Neither refused change reached an applier, so the change of kind is noticed before anything is
  // written.
  EXPECT_EQ(appliers_.calls, (std::vector<std::string>{"paste:p:paste-1", "image:lan-" + sha256_hex_of("p:3")}));
}

TEST_F(DeliveryTest, AStoreFailureStopsTheBatchButWhatWasAppliedIsAnnounced) {
  // An error from the applier itself, unlike a validation failure, ends the batch.
  appliers_.image["p:2"] = ImageScript{.error = "SQLite 错误：disk I/O error"};
  appliers_.image["p:1"] = ImageScript{.image_changed = true};
  auto delivered = deliver({event_of(change_of("p:1", SyncRecordKind::Ocr, true)),
                            event_of(change_of("p:2", SyncRecordKind::Ocr, true)),
                            event_of(change_of("p:3", SyncRecordKind::Ocr, true))});
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error(), "SQLite 错误：disk I/O error");
  // p:1 and p:2 were tried; p:3 was never reached.
  EXPECT_EQ(appliers_.calls.size(), 2u);
  // No receive sound after an error; the record created before it is still announced.
  EXPECT_EQ(log_.names(), (std::vector<std::string>{"workspace-content-added", "lan-sync-history-changed"}));
}

TEST_F(DeliveryTest, TransferChangesAreCheckedAppliedOnceAndNotOfferedBack) {
  const std::string key = "peer:transfer-" + kId36;
  const std::string file = seeded_path("lan-file-t", key);
  SyncChange change = change_of(key, SyncRecordKind::PathFile, true);
  // The stored file is lan-file-t.txt and change_of names it f.txt, so this third name shows that
  // the event takes its name from the change.
  change.file->name = "shown.txt";
  // The scope would drop it were it synchronised.
  SyncScope nothing;
  ASSERT_TRUE(deliver({event_of(change, true)}, nothing));
  // The repeat succeeds but does nothing: the key is remembered in the session, so the applier and
  // the clipboard each see the transfer once.
  ASSERT_TRUE(deliver({event_of(change, true)}, nothing));
  EXPECT_EQ(appliers_.calls, std::vector<std::string>{"path:" + key});
  EXPECT_TRUE(store_.session.applied_transfer_keys.contains(key));
  // Marking the local id as skipped is what keeps a received transfer from being sent out again as
  // a synchronised record.
  EXPECT_TRUE(store_.session.paths.skipped.contains("lan-file-t"));
  EXPECT_EQ(clipboard_, std::vector<std::string>{file});
  EXPECT_EQ(log_.payload("lan-transfer-clipboard"), R"({"kind":"files","success":true,"count":1,"name":"shown.txt"})");

  // The first is not a creation, the second has no transfer key. The first reuses a key that was
  // already applied and is still refused, so the check comes before the lookup of repeats. Both
  // fail the delivery itself instead of adding a warning.
  for (SyncChange bad : {change_of(key, SyncRecordKind::PathFile, false), change_of("peer:t-1", SyncRecordKind::PathFile, true)}) {
    auto refused = deliver({event_of(bad, true)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "SYNC_INVALID_DATA");
  }
}

TEST_F(DeliveryTest, SynchronisedChangesFollowTheScope) {
  SyncScope scope = open_scope();
  scope.paste_clipboard_collected = false;
  scope.images = false;
  SyncChange collected = change_of("p:paste-1", SyncRecordKind::PasteText, true);
  collected.collected = true;
  SyncChange selected = change_of("p:paste-2", SyncRecordKind::PasteText, true);
  selected.collected = true;
  // Both pastes are collected, which this scope rejects. The organization with a selection rule is
  // the one difference that lets p:paste-2 through.
  selected.organization = SyncOrganization{};
  selected.organization->selected = false;
  selected.organization->selection_rule = "r";
  ASSERT_TRUE(deliver({event_of(collected), event_of(selected), event_of(change_of("p:1", SyncRecordKind::Ocr, true))},
                      scope));
  EXPECT_EQ(appliers_.calls, std::vector<std::string>{"paste:p:paste-2"});
}

TEST_F(DeliveryTest, TheSyncClipboardCopyNeedsARunningSessionAndTheKindsSetting) {
  const std::string one = seeded_path("ref-1", "p:path-1", false);
  seeded_path("ref-2", "p:path-2", false);
  // A second change naming the same file gives one line.
  appliers_.path["p:path-3"] = appliers_.path["p:path-1"];
  // The batch is delivered again for each case below. Synchronised changes are not remembered the
  // way transfer keys are, so the same keys lead to a new copy each time.
  const std::vector<SyncEvent> batch = {event_of(change_of("p:path-1", SyncRecordKind::PathFile, true)),
                                        event_of(change_of("p:path-2", SyncRecordKind::PathFile, true)),
                                        event_of(change_of("p:path-3", SyncRecordKind::PathFile, true))};
  ASSERT_TRUE(deliver(batch));
  ASSERT_EQ(clipboard_.size(), 1u);
  EXPECT_EQ(clipboard_[0], one + "\n" + (store_.scratch() / "files" / "ref-2.txt").string());
  EXPECT_EQ(log_.payload("lan-sync-clipboard"), R"({"kind":"files","success":true,"count":2,"name":""})");

  struct Case {
    std::string state;
    bool setting;
    Result<bool> answer;
    std::size_t writes;
    std::string event;
  };
  // An empty event text means that no clipboard event was sent. The last two rows both attempt the
  // write: an answer of false stays silent, while an error is reported with success false. The
  // delivery succeeds either way.
  const std::vector<Case> cases = {
      {"hosting", true, true, 1, R"({"kind":"files","success":true,"count":2,"name":""})"},
      {"disconnected", true, true, 0, ""},
      {"connected", false, true, 0, ""},
      {"connected", true, false, 1, ""},  // the write asks for no report
      {"connected", true, err(std::string("no display")), 1, R"({"kind":"files","success":false,"count":2,"name":""})"},
  };
  for (const Case& c : cases) {
    clipboard_.clear();
    log_.entries.clear();
    status_state_ = c.state;
    settings_.copy_file_paths = c.setting;
    write_answer_ = c.answer;
    ASSERT_TRUE(deliver(batch));
    EXPECT_EQ(clipboard_.size(), c.writes) << c.state << c.setting;
    EXPECT_EQ(log_.payload("lan-sync-clipboard"), c.event) << c.state << c.setting;
  }
}

TEST_F(DeliveryTest, MultiFileTransfersAreCopiedOnceTheBatchIsComplete) {
  const std::string key0 = "2-0-X:transfer-files-" + kId36;
  const std::string key1 = "2-1-X:transfer-files-" + kId36;
  const std::vector<std::string> files = {seeded_path("lan-file-0", key0), seeded_path("lan-file-1", key1)};
  // The second file comes first, in a delivery of its own. Its slot waits in the session, which is
  // what lets the next delivery complete the batch.
  ASSERT_TRUE(deliver({event_of(change_of(key1, SyncRecordKind::PathFile, true), true)}));
  EXPECT_TRUE(clipboard_.empty());
  EXPECT_EQ(store_.session.pending_clipboard_batches.size(), 1u);
  ASSERT_TRUE(deliver({event_of(change_of(key0, SyncRecordKind::PathFile, true), true)}));
  // The paths follow the index in the key, not the order of the two deliveries.
  EXPECT_EQ(clipboard_, std::vector<std::string>{files[0] + "\n" + files[1]});
  EXPECT_EQ(log_.payload("lan-transfer-clipboard"), R"({"kind":"files","success":true,"count":2,"name":"f.txt"})");
  EXPECT_TRUE(store_.session.pending_clipboard_batches.empty());
}

TEST_F(DeliveryTest, TransferCopiesSwitchedOffEmptyThePendingBatches) {
  // Stands for a batch left half full while the setting was still on. It belongs to another key,
  // so its removal shows that the whole queue is emptied and not just the current transfer's
  // entry.
  store_.session.pending_clipboard_batches.push_back(ClipboardBatch{"old-2", {}});
  settings_.copy_transfer_files = false;
  const std::string key = "peer:transfer-" + kId36;
  seeded_path("lan-file-t", key);
  // The transfer itself still succeeds; the setting affects the copy and its event.
  ASSERT_TRUE(deliver({event_of(change_of(key, SyncRecordKind::PathFile, true), true)}));
  EXPECT_TRUE(clipboard_.empty());
  EXPECT_TRUE(store_.session.pending_clipboard_batches.empty());
  EXPECT_EQ(log_.payload("lan-transfer-clipboard"), "");
}

}  // namespace
}  // namespace tova::lan_sync
