/*
 * Checks how errors met during a pass are gathered into a MirrorStatus and how that status is
 * written as JSON. A call to record_pass_issue raises either the conflict or the failure counter,
 * then lists the issue while the list holds fewer than fifty. The counters therefore stay exact
 * after the list is full, and a reader must not take the list's length for the total.
 */
#include "markdown_mirror/status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"

namespace tova::markdown_mirror {
namespace {

// Builds an entry with no day, which makes it a record and not a daily note. The digests are
// filler, and the paths end up in byte order whatever order they are given in.
Entry record_entry(RecordKind kind, std::string id, std::vector<std::string> paths) {
  Entry entry;
  entry.kind = kind;
  entry.id = std::move(id);
  for (auto& path : paths) entry.files[path] = std::string(64, 'a');
  return entry;
}

TEST(MirrorIssueRule, CountsAndListsOneIssue) {
  // The kind is left at its default; the listed issue for this day shows it as Ocr.
  Entry day;
  day.day = "2026-03-01";
  day.id = "2026-03-01";
  day.files["daily/2026-03-01.md"] = std::string(64, 'b');
  struct Case {
    const char* name;
    Entry entry;
    std::string error;
    MirrorIssue listed;
    std::uint64_t conflicts;
    std::uint64_t failures;
  };
  // Only the exact text "mirror_conflict" counts as a conflict. The listed path is the first one
  // ending in ".md", so "notes/x.md.png" does not qualify, and "notes/B.md" precedes "notes/a.md"
  // because B is 0x42 and a is 0x61.
  const std::vector<Case> cases = {
      {"image before note lists the note",
       record_entry(RecordKind::Ocr, "41", {"notes/a.png", "notes/a.md"}),
       "mirror_conflict",
       {false, RecordKind::Ocr, "41", "notes/a.md", "mirror_conflict"},
       1,
       0},
      {"no markdown file lists null",
       record_entry(RecordKind::Paste, "7", {"notes/x.png", "notes/x.md.png"}),
       "mirror_unsafe_path",
       {false, RecordKind::Paste, "7", std::nullopt, "mirror_unsafe_path"},
       0,
       1},
      {"no files at all", record_entry(RecordKind::PathRef, "9", {}), "Permission denied (os error 13)",
       {false, RecordKind::PathRef, "9", std::nullopt, "Permission denied (os error 13)"}, 0, 1},
      {"first markdown file in byte order",
       record_entry(RecordKind::Ocr, "3", {"notes/b.md", "notes/a.md", "notes/B.md"}),
       "mirror_conflict",
       {false, RecordKind::Ocr, "3", "notes/B.md", "mirror_conflict"},
       1,
       0},
      {"a conflict text with more is a failure", record_entry(RecordKind::Ocr, "5", {"n/5.md"}),
       "mirror_conflict: x", {false, RecordKind::Ocr, "5", "n/5.md", "mirror_conflict: x"}, 0, 1},
      {"a day", day, "mirror_conflict",
       {true, RecordKind::Ocr, "2026-03-01", "daily/2026-03-01.md", "mirror_conflict"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new status for each case, so the counters can be compared with plain 0 and 1.
    MirrorStatus progress;
    record_pass_issue(progress, c.entry, c.error);
    EXPECT_EQ(progress.conflicts, c.conflicts);
    EXPECT_EQ(progress.failures, c.failures);
    ASSERT_EQ(progress.issues.size(), 1u);
    EXPECT_EQ(progress.issues[0], c.listed);
  }
}

TEST(MirrorIssueRule, FromTheFiftyFirstCountedNotListed) {
  MirrorStatus progress;
  for (int i = 0; i < 50; ++i)
    record_pass_issue(progress, record_entry(RecordKind::Paste, std::to_string(i), {}), "disk full");
  ASSERT_EQ(progress.issues.size(), 50u);
  // The list is full now, so these two calls may change only the counters: one conflict, and 50 +
  // 1 = 51 failures.
  record_pass_issue(progress, record_entry(RecordKind::Ocr, "late", {"n/late.md"}), "mirror_conflict");
  record_pass_issue(progress, record_entry(RecordKind::Ocr, "later", {}), "disk full");
  EXPECT_EQ(progress.conflicts, 1u);
  EXPECT_EQ(progress.failures, 51u);
  ASSERT_EQ(progress.issues.size(), 50u);
  // The list keeps the first fifty in the order they came.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(progress.issues[static_cast<std::size_t>(i)].id, std::to_string(i));
}

TEST(MirrorStatusJson, KeysInOrderNullsWritten) {
  // An untouched status still writes all its keys. The revision is an empty string, while the sync
  // time and the error are null.
  EXPECT_EQ(json::encode_text(MirrorStatus{}),
            "{\"revision\":\"\",\"running\":false,\"scanned\":0,\"verified\":0,\"written\":0,\"retired\":0,"
            "\"conflicts\":0,\"failures\":0,\"issues\":[],\"lastSyncAt\":null,\"error\":null}");
  MirrorStatus status;
  status.revision = "r";
  status.running = true;
  status.scanned = 3;
  status.verified = 2;
  status.written = 1;
  status.retired = 4;
  status.conflicts = 1;
  status.failures = 1;
  // One record without a path and one day with a path. The quote inside the second message checks
  // that messages are escaped.
  status.issues = {{false, RecordKind::PathRef, "7", std::nullopt, "mirror_conflict"},
                   {true, RecordKind::Ocr, "2026-03-01", "daily/2026-03-01.md", "x\"y"}};
  status.last_sync_at = -5;
  status.error = "mirror_busy";
  EXPECT_EQ(json::encode_text(status),
            "{\"revision\":\"r\",\"running\":true,\"scanned\":3,\"verified\":2,\"written\":1,\"retired\":4,"
            "\"conflicts\":1,\"failures\":1,\"issues\":[{\"daily\":false,\"kind\":\"path_ref\",\"id\":\"7\","
            "\"path\":null,\"message\":\"mirror_conflict\"},{\"daily\":true,\"kind\":\"ocr\",\"id\":"
            "\"2026-03-01\",\"path\":\"daily/2026-03-01.md\",\"message\":\"x\\\"y\"}],\"lastSyncAt\":-5,"
            "\"error\":\"mirror_busy\"}");
}

}  // namespace
}  // namespace tova::markdown_mirror
