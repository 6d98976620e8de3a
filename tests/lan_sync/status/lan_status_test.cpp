#include "lan_sync/status/lan_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/status/sending_rules.h"

namespace tova::lan_sync {
namespace {

std::string scope_entry(const SyncScope& scope) {
  std::string out;
  serialize_sync_scope(out, scope);
  return out;
}

constexpr const char* kInitialScopeJson =
    "\"scope\":{\"selection\":{\"includeExisting\":false,\"markedOnly\":false,\"favorites\":false,\"pins\":false,"
    "\"groups\":false,\"allGroups\":true,\"groupKeys\":[],\"wholeGroups\":false,\"tagsEnabled\":false,"
    "\"notes\":false,\"allTags\":true,\"tagNames\":[]},\"images\":true,\"ocr\":true,\"favorites\":true,"
    "\"annotations\":true,\"paste\":false,\"pasteText\":true,\"pasteImages\":true,\"pasteFavorites\":true,"
    "\"files\":false,\"fileFavorites\":true,\"groups\":false,\"pins\":false,\"tags\":false,\"notes\":false,"
    "\"clipboardCollected\":false,\"pasteGroups\":false,\"pastePins\":false,\"pasteTags\":false,"
    "\"pasteNotes\":false,\"pasteClipboardCollected\":false,\"fileGroups\":false,\"filePins\":false,"
    "\"fileTags\":false,\"fileNotes\":false,\"fileClipboardCollected\":false}";

TEST(LanStatusJson, AFreshStartWithAReadableRuleWritesEveryKeyInOrder) {
  const LanSyncStatus status = initial_lan_sync_status("Desk", default_selection_rule());
  EXPECT_EQ(serialize_lan_sync_status(status),
            std::string("{\"state\":\"stopped\",\"deviceName\":\"Desk\",\"localPeerId\":null,"
                        "\"coordinatorPeerId\":null,\"invitation\":null,\"intervalSeconds\":5,") +
                kInitialScopeJson +
                ",\"peers\":[],\"lastSyncAt\":null,\"error\":null,\"sentChanges\":0,\"receivedChanges\":0,"
                "\"fileWarnings\":[],\"selectionReport\":null}");
}

TEST(LanStatusJson, AFailedLoadStartsWithTheFallbackRuleAndTheError) {
  const LanSyncStatus status = initial_lan_sync_status("Desk", err(std::string(kSyncSendingLoadFailed)));
  EXPECT_EQ(status.scope, initial_lan_sync_scope(fallback_selection_rule()));
  EXPECT_EQ(status.error, std::optional<std::string>(std::string(kSyncSendingLoadFailed)));
  const std::string json = serialize_lan_sync_status(status);
  EXPECT_NE(json.find("\"error\":\"SYNC_SENDING_LOAD_FAILED\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"markedOnly\":true"), std::string::npos) << json;
}

TEST(LanStatusJson, AStatusWithEveryFieldSetWritesTheSeventeenKeysInOrder) {
  LanSyncStatus status;
  status.state = std::string(kLanStateHosting);
  status.device_name = "Büro \"1\"";
  status.local_peer_id = "0123456789abcdef0123456789abcdef";
  status.coordinator_peer_id = "fedcba9876543210fedcba9876543210";
  status.invitation = "inv";
  status.interval_seconds = 10;
  status.scope.files = true;
  status.scope.selection.tag_names = {"t"};
  status.peers = {{"p1", "A"}, {"p2", "B"}};
  status.last_sync_at = -5;
  status.error = "SYNC_TIMEOUT";
  status.sent_changes = std::numeric_limits<std::uint64_t>::max();
  status.received_changes = 2;
  status.file_warnings = {"w1", "w2"};
  status.incoming_files = {{3, "pa", std::nullopt, "a.txt", 10, 4, "receiving", std::nullopt},
                           {4, "pb", "B", "b.bin", 8, 8, "saving", "SYNC_FILE_INVALID"}};
  status.file_session = 7;
  status.active_file_transfers = false;
  status.selection_report = SelectionReport{1, 2, 3};
  EXPECT_EQ(serialize_lan_sync_status(status),
            "{\"state\":\"hosting\",\"deviceName\":\"Büro \\\"1\\\"\","
            "\"localPeerId\":\"0123456789abcdef0123456789abcdef\","
            "\"coordinatorPeerId\":\"fedcba9876543210fedcba9876543210\",\"invitation\":\"inv\","
            "\"intervalSeconds\":10," +
                scope_entry(status.scope) +
                ",\"peers\":[{\"id\":\"p1\",\"name\":\"A\"},{\"id\":\"p2\",\"name\":\"B\"}],"
                "\"lastSyncAt\":-5,\"error\":\"SYNC_TIMEOUT\",\"sentChanges\":18446744073709551615,"
                "\"receivedChanges\":2,\"fileWarnings\":[\"w1\",\"w2\"],"
                "\"incomingFiles\":[{\"sequence\":3,\"peerId\":\"pa\",\"peerName\":null,\"name\":\"a.txt\","
                "\"size\":10,\"bytes\":4,\"phase\":\"receiving\",\"error\":null},"
                "{\"sequence\":4,\"peerId\":\"pb\",\"peerName\":\"B\",\"name\":\"b.bin\",\"size\":8,\"bytes\":8,"
                "\"phase\":\"saving\",\"error\":\"SYNC_FILE_INVALID\"}],"
                "\"fileSession\":7,\"activeFileTransfers\":false,"
                "\"selectionReport\":{\"eligible\":1,\"skippedExisting\":2,\"skippedCategory\":3}}");
}

// Which keys are left out and which are written as null or a value, field by field.
struct AbsenceRow {
  const char* what;
  std::function<void(LanSyncStatus&)> change;
  std::vector<std::string> present;  // pieces the text must hold
  std::vector<std::string> absent;   // keys it must not hold
};

TEST(LanStatusJson, OnlyTheThreeFileActivityKeysAreLeftOutWhenEmpty) {
  const std::vector<AbsenceRow> rows = {
      {"nothing set",
       [](LanSyncStatus&) {},
       {"\"localPeerId\":null", "\"coordinatorPeerId\":null", "\"invitation\":null", "\"lastSyncAt\":null",
        "\"error\":null", "\"selectionReport\":null", "\"peers\":[]", "\"fileWarnings\":[]"},
       {"\"incomingFiles\"", "\"fileSession\"", "\"activeFileTransfers\""}},
      {"a running session without incoming files",
       [](LanSyncStatus& s) { s.file_session = 0; },
       {"\"fileSession\":0,\"selectionReport\""},
       {"\"incomingFiles\"", "\"activeFileTransfers\""}},
      {"file activity inspected, none in progress",
       [](LanSyncStatus& s) { s.active_file_transfers = false; },
       {"\"fileWarnings\":[],\"activeFileTransfers\":false,"},
       {"\"incomingFiles\"", "\"fileSession\""}},
      {"file activity in progress",
       [](LanSyncStatus& s) { s.active_file_transfers = true; },
       {"\"activeFileTransfers\":true,"},
       {}},
      {"an incoming file alone",
       [](LanSyncStatus& s) { s.incoming_files = {{0, "p", std::nullopt, "n", 0, 0, "paused", std::nullopt}}; },
       {"\"fileWarnings\":[],\"incomingFiles\":[{\"sequence\":0,"},
       {"\"fileSession\"", "\"activeFileTransfers\""}},
      {"zero counts and a zero time are values, not absence",
       [](LanSyncStatus& s) {
         s.last_sync_at = 0;
         s.selection_report = SelectionReport{};
       },
       {"\"lastSyncAt\":0,", "\"selectionReport\":{\"eligible\":0,\"skippedExisting\":0,\"skippedCategory\":0}}"},
       {}},
      {"the earliest time keeps its sign",
       [](LanSyncStatus& s) { s.last_sync_at = std::numeric_limits<std::int64_t>::min(); },
       {"\"lastSyncAt\":-9223372036854775808,"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LanSyncStatus status = initial_lan_sync_status("D", default_selection_rule());
    row.change(status);
    const std::string json = serialize_lan_sync_status(status);
    for (const auto& piece : row.present) EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
    for (const auto& key : row.absent) EXPECT_EQ(json.find(key), std::string::npos) << key << "\n" << json;
  }
}

TEST(LanStatusJson, TheScopeIsWrittenAsTheScopeWriterWritesIt) {
  LanSyncStatus status;
  status.scope.paste_clipboard_collected = true;
  status.scope.selection.group_keys = {"ocr:1"};
  status.scope.selection.marked_only = true;
  const std::string json = serialize_lan_sync_status(status);
  EXPECT_NE(json.find(",\"intervalSeconds\":5," + scope_entry(status.scope) + ",\"peers\":"), std::string::npos)
      << json;
}

TEST(LanStatusSnapshot, SnapshotIsACompleteCopy) {
  LanSyncStatusHandle handle(initial_lan_sync_status("D", default_selection_rule()));
  handle.status.peers = {{"p", "P"}};
  handle.status.file_warnings = {"w"};
  const LanSyncStatus copy = lan_sync_status_snapshot(handle);
  EXPECT_EQ(copy, handle.status);
  handle.status.peers[0].name = "changed";
  handle.status.file_warnings.clear();
  handle.status.scope.selection.tag_names.push_back("t");
  EXPECT_EQ(copy.peers[0].name, "P");
  EXPECT_EQ(copy.file_warnings, std::vector<std::string>{"w"});
  EXPECT_TRUE(copy.scope.selection.tag_names.empty());
}

TEST(LanStatusSnapshot, APoisonedLockIsTakenOverWithTheRecordAsItStands) {
  LanSyncStatusHandle handle(initial_lan_sync_status("D", default_selection_rule()));
  handle.status.sent_changes = 9;
  handle.mutex.mark_poisoned();
  const LanSyncStatus copy = lan_sync_status_snapshot(handle);
  EXPECT_EQ(copy.sent_changes, 9u);
  EXPECT_TRUE(handle.mutex.poisoned());
}

struct RetryRow {
  const char* what;
  std::optional<std::string> error;
  bool loader_succeeds;
  bool poisoned;
  bool replaced;
};

TEST(LanStatusRetry, OnlyTheExactLoadFailureIsRetried) {
  SelectionRule loaded = default_selection_rule();
  loaded.favorites = true;
  const std::string code(kSyncSendingLoadFailed);
  const std::vector<RetryRow> rows = {
      {"the load failure, now readable", code, true, false, true},
      {"the load failure, still unreadable", code, false, false, false},
      {"the load failure under a poisoned lock", code, true, true, true},
      {"the load failure followed by more text", code + " (again)", true, false, false},
      {"the code as a prefix of another", code.substr(0, code.size() - 1), true, false, false},
      {"another code", std::string("SYNC_TIMEOUT"), true, false, false},
      {"no error", std::nullopt, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LanSyncStatus start = initial_lan_sync_status("D", fallback_selection_rule());
    start.scope.files = true;
    start.error = row.error;
    LanSyncStatusHandle handle(start);
    if (row.poisoned) handle.mutex.mark_poisoned();
    int calls = 0;
    const bool replaced = retry_sending_rules_load(handle, [&]() -> Result<SelectionRule> {
      ++calls;
      if (!row.loader_succeeds) return err(code);
      return loaded;
    });
    EXPECT_EQ(replaced, row.replaced);
    const LanSyncStatus after = lan_sync_status_snapshot(handle);
    LanSyncStatus expected = start;
    if (row.replaced) {
      expected.scope.selection = loaded;  // the 25 switches stay
      expected.error.reset();
    }
    EXPECT_EQ(after, expected);
    EXPECT_EQ(calls, row.error == code ? 1 : 0);
  }
}

}  // namespace
}  // namespace tova::lan_sync
