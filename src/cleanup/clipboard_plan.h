// The clipboard-collection cleanup preview: the request, the plan it stores under a random token,
// the process-wide plan registry and the preview body.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cleanup/clipboard_candidates.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "core/poison.h"
#include "storage/store.h"

namespace tova {

// A plan lapses this long after its creation, on the monotonic clock.
inline constexpr std::chrono::seconds kClipboardCleanupPlanLifetime{600};
// The registry never holds more plans than this.
inline constexpr std::size_t kClipboardCleanupPlanCapacity = 16;
// The most records one plan may include.
inline constexpr std::size_t kClipboardCleanupRecordLimit = 10000;

// The argument `request` of the preview: an unknown or repeated key, a null flag or a timestamp
// that is not a 64-bit integer is refused by the decoding.
struct ClipboardCleanupRequest {
  std::vector<RecordKind> kinds;
  std::optional<std::int64_t> from_timestamp;
  std::optional<std::int64_t> before_timestamp;
  bool include_favorites = false;
  bool include_pinned = false;
  bool include_archived = false;
};
const json::Record<ClipboardCleanupRequest>& describe(json::Tag<ClipboardCleanupRequest>);

struct ClipboardCleanupPlan {
  std::optional<std::int64_t> from_timestamp;
  std::optional<std::int64_t> before_timestamp;
  std::vector<RecordKind> kinds;
  bool include_favorites = false;
  bool include_pinned = false;
  bool include_archived = false;
  std::filesystem::path database_path;  // canonical, at preview time
  std::vector<CleanupCandidate> records;  // the included candidates, in preview order
  MonoInstant created{};
  std::map<std::int64_t, std::string> files;  // file to delete → its asset_files snapshot text
  DeleteImmediatelyFlags flags;
};

// The registry `clipboard_cleanup_plans`: token text → plan, behind one mutex.
struct ClipboardCleanupPlans {
  PoisonMutex mutex;
  std::unordered_map<std::string, ClipboardCleanupPlan> plans;
};
ClipboardCleanupPlans& clipboard_cleanup_plans();

// Whether a plan created at `created` has lapsed at `now` (a creation instant ahead of the clock
// keeps the plan).
bool clipboard_cleanup_plan_expired(MonoInstant created, MonoInstant now);

// 48 lower-case hex digits from 24 bytes of the system's entropy source.
Result<std::string, StorageError> new_clipboard_cleanup_token();

// The preview's blocking body: reads the settings, takes the storage read guard, selects and
// protects the candidates, plans the files, stores the plan and answers
// {token, expiresAt, counts, protectedCount, included, recordIds, files}.
Result<json::Value, std::string> build_clipboard_cleanup_preview(const StorageState& state,
                                                                 const ClipboardCleanupRequest& request);

}  // namespace tova
