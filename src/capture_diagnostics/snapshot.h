// An immutable picture of the whole capture event log: the usable events sorted, grouped into
// capture sessions with their summaries, and the counters of the overview; kept in a small store
// for five minutes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture_diagnostics/errors.h"
#include "capture_diagnostics/record.h"
#include "core/clock.h"
#include "core/result.h"

namespace tova::diag {

inline constexpr std::uint64_t kMaxSnapshotWeight = 67'108'864;  // 64 MiB
inline constexpr std::size_t kMaxCaptureLineBytes = 16'384;

enum class CaptureSessionStatus : std::uint8_t {
  Success,
  Degraded,
  Failed,
  Cancelled,
  Timeout,
  NoImage,
  Superseded,
  InProgress,
  Incomplete,
  Lifecycle,
  Unknown,
};
std::string_view to_word(CaptureSessionStatus status);
const json::Enum<CaptureSessionStatus>& describe(json::Tag<CaptureSessionStatus>);
bool status_calls_for_attention(CaptureSessionStatus status);

struct CaptureSessionSummary {
  std::string session_key;
  bool is_lifecycle = false;
  std::string capture_id;
  std::optional<std::uint64_t> capture_sequence;
  bool current_run = false;
  std::string app_version;
  std::int64_t first_event_at_ms = 0;
  std::int64_t last_event_at_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t event_count = 0;
  CaptureSessionStatus status = CaptureSessionStatus::Unknown;
  CaptureStage last_stage = CaptureStage::Unknown;
  std::optional<CaptureOutcome> final_outcome;
  std::optional<CaptureErrorKind> first_error_kind;
  std::optional<CaptureErrorKind> final_error_kind;
  std::uint64_t terminal_count = 0;
  bool has_conflicting_terminals = false;
  bool session_known = false;
  bool has_preview_overwrite = false;
  bool has_error = false;
  bool retention_truncated = false;

  bool needs_attention() const;
};
// One item of a session list page.
const json::Record<CaptureSessionSummary>& describe(json::Tag<CaptureSessionSummary>);

struct CaptureDiagnosticsSnapshot {
  std::string snapshot_id;
  std::int64_t generated_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  MonoInstant created_at{};
  std::uint64_t revision = 0;
  std::uint64_t log_generation = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<CaptureLogRecord> events;
  std::vector<CaptureSessionSummary> sessions;
  std::unordered_map<std::string, std::vector<std::size_t>> session_events;
  std::optional<std::int64_t> oldest_event_at_ms;
  std::optional<std::int64_t> newest_event_at_ms;
  bool capture_in_progress = false;
  std::uint64_t attention_count = 0;
  std::uint64_t incomplete_count = 0;
  std::uint64_t lifecycle_event_count = 0;
  std::uint64_t unattributed_event_count = 0;
  std::uint64_t malformed_line_count = 0;
  std::uint64_t unsupported_schema_count = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t current_run_dropped_events = 0;
  std::uint64_t weight = 0;
};

// What the writer's read request answers: every capture log file's contents in listing order.
struct CaptureLogReadReply {
  std::vector<std::string> contents;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t revision = 0;
  std::uint64_t log_generation = 0;
};

Result<std::shared_ptr<CaptureDiagnosticsSnapshot>, CaptureDiagnosticsCommandError> build_capture_snapshot(
    const CaptureLogReadReply& reply, const std::string& current_run_id,
    const std::unordered_set<std::string>& active_capture_ids, bool capture_in_progress, std::uint64_t sequence);

struct CaptureSnapshotStore {
  std::mutex mutex;
  std::deque<std::shared_ptr<const CaptureDiagnosticsSnapshot>> snapshots;  // oldest first
  std::uint64_t total_weight = 0;
};

// The expiry sweep; the caller holds the store lock.
void prune_expired_capture_snapshots(CaptureSnapshotStore& store);

class CaptureDiagnostics;
// Inserts a snapshot, keeping at most two whose weights total at most 64 MiB.
Status<CaptureDiagnosticsCommandError> store_capture_snapshot(CaptureDiagnostics& diagnostics,
                                                             std::shared_ptr<const CaptureDiagnosticsSnapshot> snapshot);
// The stored snapshot of that id and the current log generation.
Result<std::shared_ptr<const CaptureDiagnosticsSnapshot>, CaptureDiagnosticsCommandError> find_capture_snapshot(
    CaptureDiagnostics& diagnostics, std::string_view snapshot_id);

}  // namespace tova::diag
