// What the UI reads of the mirror's passes: one status record, which is also the progress record a
// running pass fills, with the rule by which a failed item becomes a listed issue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "markdown_mirror/state.h"
#include "storage/record_kind.h"

namespace tova::markdown_mirror {

inline constexpr std::size_t kMaxListedIssues = 50;

// {"daily","kind","id","path","message"}.
struct MirrorIssue {
  bool daily = false;
  RecordKind kind = RecordKind::Ocr;
  std::string id;                   // the record id, or the day
  std::optional<std::string> path;  // the entry's first ".md" path
  std::string message;              // the error text, usually a mirror code
  bool operator==(const MirrorIssue&) const = default;
};
const json::Record<MirrorIssue>& describe(json::Tag<MirrorIssue>);

// {"revision","running","scanned","verified","written","retired","conflicts","failures","issues",
// "lastSyncAt","error"}. Default-built it is the empty status.
struct MirrorStatus {
  std::string revision;  // the configuration revision it belongs to
  bool running = false;
  std::uint64_t scanned = 0;
  std::uint64_t verified = 0;   // rendered rather than confirmed from the seen cache
  std::uint64_t written = 0;    // items whose files changed
  std::uint64_t retired = 0;    // files moved to the trash (or erased)
  std::uint64_t conflicts = 0;  // issues exactly "mirror_conflict"
  std::uint64_t failures = 0;   // all other issues
  std::vector<MirrorIssue> issues;  // at most 50, in order
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> error;  // the last pass that failed as a whole
  bool operator==(const MirrorStatus&) const = default;
};
const json::Record<MirrorStatus>& describe(json::Tag<MirrorStatus>);

// One more in `conflicts` (exactly "mirror_conflict") or `failures`; the issue listed while fewer
// than 50 are. The caller has already left out "mirror_cancelled" and set its unclean flag.
void record_pass_issue(MirrorStatus& progress, const Entry& entry, std::string_view error);

}  // namespace tova::markdown_mirror
