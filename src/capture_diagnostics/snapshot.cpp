// Building, storing and finding capture diagnostics snapshots.
#include "capture_diagnostics/snapshot.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "capture_diagnostics/capture_diagnostics.h"
#include "core/json_record.h"

namespace tova::diag {

namespace {

// Indexed by the numeric value of CaptureSessionStatus, so the words must stay in the order of the
// enumerators: NoImage has the value 5 and must find "no_image" at index 5. A status inserted in
// the middle of the enum needs its word at the same place here.
constexpr std::string_view kStatusWords[] = {"success",    "degraded",  "failed",     "cancelled",
                                             "timeout",    "no_image",  "superseded", "in_progress",
                                             "incomplete", "lifecycle", "unknown"};

}  // namespace

std::string_view to_word(CaptureSessionStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

const json::Enum<CaptureSessionStatus>& describe(json::Tag<CaptureSessionStatus>) {
  using S = CaptureSessionStatus;
  // Built at the first call and kept from then on. It takes the same table as to_word, so the two
  // cannot come to use different words for a status.
  static const auto& e = json::describe_enum<S>(json::numbered_variants<S>(kStatusWords));
  return e;
}

// The std::optional members and retention_truncated are declared omit_empty, the others required.
// A new member of the struct stays out of the record until it gets a line here.
const json::Record<CaptureSessionSummary>& describe(json::Tag<CaptureSessionSummary>) {
  using S = CaptureSessionSummary;
  static const auto& r = json::describe_record<S>("CaptureSessionSummary", [](auto& r) {
    r.field("sessionKey", &S::session_key).required();
    r.field("isLifecycle", &S::is_lifecycle).required();
    r.field("captureId", &S::capture_id).required();
    r.field("captureSequence", &S::capture_sequence).omit_empty();
    r.field("currentRun", &S::current_run).required();
    r.field("appVersion", &S::app_version).required();
    r.field("firstEventAtMs", &S::first_event_at_ms).required();
    r.field("lastEventAtMs", &S::last_event_at_ms).required();
    r.field("durationMs", &S::duration_ms).omit_empty();
    r.field("eventCount", &S::event_count).required();
    r.field("status", &S::status).required();
    r.field("lastStage", &S::last_stage).required();
    r.field("finalOutcome", &S::final_outcome).omit_empty();
    r.field("firstErrorKind", &S::first_error_kind).omit_empty();
    r.field("finalErrorKind", &S::final_error_kind).omit_empty();
    r.field("terminalCount", &S::terminal_count).required();
    r.field("hasConflictingTerminals", &S::has_conflicting_terminals).required();
    r.field("sessionKnown", &S::session_known).required();
    r.field("hasPreviewOverwrite", &S::has_preview_overwrite).required();
    r.field("hasError", &S::has_error).required();
    r.field("retentionTruncated", &S::retention_truncated).omit_empty();
  });
  return r;
}

// Three statuses are quiet: a success, a capture still running and lifecycle events. The rest call
// for attention, Cancelled, Superseded and Incomplete included, and a new enumerator would too
// unless it is added here.
bool status_calls_for_attention(CaptureSessionStatus s) {
  return s != CaptureSessionStatus::Success && s != CaptureSessionStatus::InProgress &&
         s != CaptureSessionStatus::Lifecycle;
}

// The flags can raise attention even when the status is quiet: a session that ended in Success but
// had an error on the way has has_error set and is counted. Lifecycle sessions are exempt from the
// session_known test. The status must already be filled in.
bool CaptureSessionSummary::needs_attention() const {
  return has_error || has_conflicting_terminals || (!is_lifecycle && !session_known) ||
         status_calls_for_attention(status);
}

namespace {

// Adds without wrapping: UINT64_MAX - 1 plus 3 gives UINT64_MAX. A weight that wrapped to a small
// number would slip under the limit checks below.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Timeout and Cancelled do not set has_error through this test; such a session gets its attention
// from its status instead.
bool is_error_outcome(const std::optional<CaptureOutcome>& o) {
  return o && (*o == CaptureOutcome::Failed || *o == CaptureOutcome::Error || *o == CaptureOutcome::Dropped);
}

bool is_preview_overwrite(CaptureStage s) {
  return s == CaptureStage::PreviewOverwrittenByHistory || s == CaptureStage::PreviewOverwrittenByOcrQueue ||
         s == CaptureStage::PreviewOverwrittenByNewCapture || s == CaptureStage::PreviewOverwrittenByManualImage;
}

// Reads the digits after the last dash, so an id ending in "-128" builds up 1, 12, 128. The loop
// does no digit check of its own and relies on is_capture_id_form having passed the id.
std::optional<std::uint64_t> capture_sequence_from_id(const std::string& id) {
  if (!is_capture_id_form(id)) return std::nullopt;
  std::string_view last = std::string_view(id).substr(id.rfind('-') + 1);
  std::uint64_t v = 0;
  for (char c : last) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because v * 10 + d fits exactly when v is at most
    // (UINT64_MAX - d) / 10. A number that is too large gives no sequence rather than a wrapped
    // one.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The order of the tests decides: lifecycle first, then unknown sessions, then the final outcome,
// and the set of active captures last. The summary must have is_lifecycle, capture_id,
// session_known and final_outcome filled in before the call.
CaptureSessionStatus status_of(const CaptureSessionSummary& s, const std::string& run_id,
                               const std::string& current_run_id, const std::unordered_set<std::string>& active) {
  using S = CaptureSessionStatus;
  if (s.is_lifecycle) return S::Lifecycle;
  if (s.capture_id == kUnknownSessionKey || !s.session_known) return S::Unknown;
  if (s.final_outcome) {
    switch (*s.final_outcome) {
      case CaptureOutcome::Success:
      case CaptureOutcome::Completed:
      case CaptureOutcome::Preserved:
        return S::Success;
      case CaptureOutcome::Degraded:
        return S::Degraded;
      case CaptureOutcome::Failed:
      case CaptureOutcome::Error:
      case CaptureOutcome::Dropped:
        return S::Failed;
      case CaptureOutcome::Cancelled:
        return S::Cancelled;
      case CaptureOutcome::Timeout:
        return S::Timeout;
      case CaptureOutcome::NoImage:
        return S::NoImage;
      case CaptureOutcome::Superseded:
        return S::Superseded;
      default:
        return S::Unknown;
    }
  }
  // A capture without a final outcome is in progress only if it belongs to the current run and is
  // listed as active. The same id under an earlier run is Incomplete, since that run can no longer
  // finish it.
  return (run_id == current_run_id && active.count(s.capture_id)) ? S::InProgress : S::Incomplete;
}

// Working state for one session while the snapshot is built. The two pointers refer to strings
// inside the snapshot's events, and positions are indexes into that vector, so the events must not
// be moved, added or removed while groups exist.
struct Group {
  const std::string* run_id;
  const std::string* capture_id;
  std::uint64_t discriminator;
  std::vector<std::size_t> positions;
  std::uint64_t min_sequence = UINT64_MAX;
  CaptureSessionSummary summary;
};

}  // namespace

// Works in fixed steps: split and decode the lines, sort the events, group them, summarise each
// group, then order and number the sessions. The snapshot is refused as malformed data once its
// weight passes kMaxSnapshotWeight. The result is not stored here; that takes a call of
// store_capture_snapshot.
Result<std::shared_ptr<CaptureDiagnosticsSnapshot>, CaptureDiagnosticsCommandError> build_capture_snapshot(
    const CaptureLogReadReply& reply, const std::string& current_run_id,
    const std::unordered_set<std::string>& active_capture_ids, bool capture_in_progress, std::uint64_t sequence) {
  auto snap = std::make_shared<CaptureDiagnosticsSnapshot>();
  auto& s = *snap;
  s.generated_at_ms = clock().now_ms();
  // This is wall clock time, 300 seconds ahead. The expiry sweep does not read it; it goes by the
  // monotonic created_at, so a change of the system clock does not shorten or lengthen a
  // snapshot's stay in the store.
  s.expires_at_ms = s.generated_at_ms + 300'000;
  // The sequence keeps two snapshots built in the same millisecond apart, provided the caller
  // passes a different one for each build.
  s.snapshot_id = fmt::format("snapshot-{}-{}", s.generated_at_ms, sequence);
  s.revision = reply.revision;
  s.log_generation = reply.log_generation;
  s.file_count = reply.file_count;
  s.total_bytes = reply.total_bytes;
  s.capture_in_progress = capture_in_progress;

  // Returns false only when the weight limit is passed, which ends the build. A line that cannot
  // be used is counted and answered with true, so one bad line does not cost the rest of the log.
  auto read_line = [&](std::string_view line) -> bool {
    std::size_t ws = 0;
    while (ws < line.size() && (line[ws] == ' ' || line[ws] == '\t' || line[ws] == '\n' || line[ws] == '\r')) ++ws;
    line.remove_prefix(ws);
    auto reading = read_capture_log_line(line);
    if (!reading) {
      s.malformed_line_count = sat_add(s.malformed_line_count, 1);
      return true;
    }
    // Tested before the record is looked at, so a line of another schema version counts as
    // unsupported and not as malformed.
    if (reading->schema_version != 1) {
      s.unsupported_schema_count = sat_add(s.unsupported_schema_count, 1);
      return true;
    }
    std::optional<CaptureLogRecord> record;
    if (reading->record) record = validate_capture_log_record(std::move(*reading->record));
    if (!record) {
      s.malformed_line_count = sat_add(s.malformed_line_count, 1);
      return true;
    }
    // The weight is an estimate: 392 for each event plus the sizes of its variable parts. A
    // timestamp of 24 bytes, a run id of 20, a version of 5 and a capture id of 31, with nothing
    // optional, give 392 + 80 = 472.
    std::uint64_t w = 392;
    w = sat_add(w, record->timestamp.size());
    w = sat_add(w, record->run_id.size());
    w = sat_add(w, record->app_version.size());
    w = sat_add(w, record->capture_id.size());
    if (record->details.record_id) w = sat_add(w, record->details.record_id->size());
    if (record->details.scroll_capture && record->details.scroll_capture->capture_id)
      w = sat_add(w, record->details.scroll_capture->capture_id->size());
    w = sat_add(w, record->details.clipboard_formats.size());
    s.weight = sat_add(s.weight, w);
    // Checked before the event is stored, so the vector stops growing at the limit instead of
    // after the whole log was decoded.
    if (s.weight > kMaxSnapshotWeight) return false;
    s.events.push_back(std::move(*record));
    return true;
  };

  for (const auto& buffer : reply.contents) {
    std::string_view rest = buffer;
    for (;;) {
      auto nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        // Text after the last newline is not decoded, even if it would parse, because a record
        // counts as complete only with its newline. It adds one malformed line.
        if (!rest.empty()) s.malformed_line_count = sat_add(s.malformed_line_count, 1);
        break;
      }
      std::string_view piece = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      // An empty line is skipped without being counted. A line holding just '\r' passes this test,
      // becomes empty below and is counted as malformed.
      if (piece.empty()) continue;
      if (piece.back() == '\r') piece.remove_suffix(1);
      if (piece.empty() || piece.size() > kMaxCaptureLineBytes) {
        s.malformed_line_count = sat_add(s.malformed_line_count, 1);
        continue;
      }
      if (!read_line(piece)) return err(CaptureDiagnosticsCommandError::malformed_data());
    }
  }

  // The buffers come file by file, so their events need one common order. Sequences are compared
  // only within the same run, which is why the run id comes before them. Full ties keep the order
  // in which they were read.
  std::stable_sort(s.events.begin(), s.events.end(), [](const CaptureLogRecord& a, const CaptureLogRecord& b) {
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
    if (a.run_id != b.run_id) return a.run_id < b.run_id;
    return a.event_sequence < b.event_sequence;
  });

  // The field is taken as a running total of its run, so the highest value of a run counts and the
  // runs are then added up: 2, 5, 5 in one run and 3 in another give 5 + 3 = 8.
  std::map<std::string, std::uint64_t> dropped_by_run;
  for (const auto& e : s.events) {
    if (e.capture_id == kLifecycleKey) s.lifecycle_event_count = sat_add(s.lifecycle_event_count, 1);
    if (e.capture_id == kUnknownSessionKey) s.unattributed_event_count = sat_add(s.unattributed_event_count, 1);
    if (!s.oldest_event_at_ms || e.timestamp_ms < *s.oldest_event_at_ms) s.oldest_event_at_ms = e.timestamp_ms;
    if (!s.newest_event_at_ms || e.timestamp_ms > *s.newest_event_at_ms) s.newest_event_at_ms = e.timestamp_ms;
    if (e.dropped_events) {
      auto& m = dropped_by_run[e.run_id];
      m = std::max(m, *e.dropped_events);
    }
  }
  for (const auto& [run, max] : dropped_by_run) {
    s.dropped_events = sat_add(s.dropped_events, max);
    if (run == current_run_id) s.current_run_dropped_events = max;
  }

  // Grouping into sessions.
  std::map<std::tuple<std::string_view, std::string_view, std::uint64_t>, std::size_t> index;
  std::vector<Group> groups;
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    const auto& e = s.events[i];
    // Events without a known capture must not be merged into one session, so their own sequence
    // becomes part of the key: unknown events 7 and 9 of a run form two sessions. Other events use
    // 0 and meet under run id and capture id.
    const std::uint64_t disc = e.capture_id == kUnknownSessionKey ? e.event_sequence : 0;
    auto key = std::make_tuple(std::string_view(e.run_id), std::string_view(e.capture_id), disc);
    auto it = index.find(key);
    std::size_t g;
    if (it == index.end()) {
      g = groups.size();
      groups.push_back(Group{&e.run_id, &e.capture_id, disc, {}, UINT64_MAX, {}});
      index.emplace(key, g);
    } else {
      g = it->second;
    }
    groups[g].positions.push_back(i);
    groups[g].min_sequence = std::min(groups[g].min_sequence, e.event_sequence);
  }

  for (auto& g : groups) {
    // Here the sequence comes before the time, the reverse of the sort over all events, so a wall
    // clock set back during a capture does not disorder its steps.
    std::stable_sort(g.positions.begin(), g.positions.end(), [&](std::size_t a, std::size_t b) {
      const auto& x = s.events[a];
      const auto& y = s.events[b];
      if (x.event_sequence != y.event_sequence) return x.event_sequence < y.event_sequence;
      return x.timestamp_ms < y.timestamp_ms;
    });
    auto& sum = g.summary;
    const auto& ev = [&](std::size_t k) -> const CaptureLogRecord& { return s.events[g.positions[k]]; };
    const std::size_t m = g.positions.size();
    std::optional<std::size_t> last_terminal;
    std::optional<std::size_t> first_terminal;
    for (std::size_t k = 0; k < m; ++k) {
      if (ev(k).details.stage == CaptureStage::FinalOutcome) {
        last_terminal = k;
        if (!first_terminal) first_terminal = k;
        sum.terminal_count += 1;
      }
    }
    const bool terminal = last_terminal.has_value();
    // The last final event closes the session: times, last stage and errors are taken up to it,
    // and later stragglers do not change them. Without one the last event is used. A group is
    // created together with its first position, so m - 1 is valid.
    const std::size_t l = terminal ? *last_terminal : m - 1;
    const CaptureLogRecord& L = ev(l);
    sum.is_lifecycle = *g.capture_id == kLifecycleKey;
    sum.capture_id = *g.capture_id;
    sum.capture_sequence = capture_sequence_from_id(*g.capture_id);
    sum.current_run = *g.run_id == current_run_id;
    sum.app_version = ev(0).app_version;
    sum.first_event_at_ms = ev(0).timestamp_ms;
    // The earliest time has to be searched for, since the positions are in sequence order and the
    // first of them need not have the lowest timestamp.
    for (std::size_t k = 0; k <= l; ++k) sum.first_event_at_ms = std::min(sum.first_event_at_ms, ev(k).timestamp_ms);
    if (terminal) {
      sum.last_event_at_ms = L.timestamp_ms;
    } else {
      sum.last_event_at_ms = ev(0).timestamp_ms;
      for (std::size_t k = 0; k < m; ++k) sum.last_event_at_ms = std::max(sum.last_event_at_ms, ev(k).timestamp_ms);
    }
    // The duration reported by the final event wins over the difference of the timestamps. For
    // events at 100, 250 (final) and 400 without a reported duration, the session ends at 250 and
    // lasts 150.
    if (terminal && L.details.elapsed_ms) {
      sum.duration_ms = *L.details.elapsed_ms;
    } else if (sum.last_event_at_ms >= sum.first_event_at_ms) {
      // Subtracting as unsigned gives the right distance for negative times too, from -5 to 10 is
      // 15, and cannot overflow as a signed subtraction could.
      sum.duration_ms = static_cast<std::uint64_t>(sum.last_event_at_ms) - static_cast<std::uint64_t>(sum.first_event_at_ms);
    }
    sum.event_count = m;
    sum.last_stage = L.details.stage;
    if (terminal) {
      sum.final_outcome = L.details.outcome;
      sum.final_error_kind = L.details.error_kind;
    }
    for (std::size_t k = 0; k <= l; ++k) {
      const auto& d = ev(k).details;
      if (!sum.first_error_kind && d.error_kind) sum.first_error_kind = d.error_kind;
      if (d.error_kind || is_error_outcome(d.outcome)) sum.has_error = true;
    }
    // Final events are compared with the first one over the whole group, also past the one that
    // closed it. Two equal final events give a terminal_count of 2 but no conflict.
    if (first_terminal) {
      const auto& first = ev(*first_terminal).details;
      for (std::size_t k = 0; k < m; ++k) {
        const auto& d = ev(k).details;
        if (d.stage != CaptureStage::FinalOutcome) continue;
        if (d.outcome != first.outcome || d.error_kind != first.error_kind) sum.has_conflicting_terminals = true;
      }
    }
    // One event that does not know its session is enough to make the whole session unknown. These
    // flags look at all events of the group, including those after the final one.
    sum.session_known = true;
    for (std::size_t k = 0; k < m; ++k) {
      const auto& e = ev(k);
      if (!sum.is_lifecycle && !e.session_known) sum.session_known = false;
      if (is_preview_overwrite(e.details.stage)) sum.has_preview_overwrite = true;
      if (e.retention_truncated) sum.retention_truncated = true;
    }
    // Must come last, because status_of reads the fields filled in above.
    sum.status = status_of(sum, *g.run_id, current_run_id, active_capture_ids);
  }

  // Sorts indexes instead of the groups. Newest sessions come first, and the remaining comparisons
  // settle ties down to the discriminator, so the same log yields the same order again.
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Group& x = groups[a];
    const Group& y = groups[b];
    if (x.summary.first_event_at_ms != y.summary.first_event_at_ms)
      return x.summary.first_event_at_ms > y.summary.first_event_at_ms;
    if (x.min_sequence != y.min_sequence) return x.min_sequence > y.min_sequence;
    if (*x.run_id != *y.run_id) return *x.run_id < *y.run_id;
    if (*x.capture_id != *y.capture_id) return *x.capture_id < *y.capture_id;
    return x.discriminator < y.discriminator;
  });

  s.sessions.reserve(groups.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    Group& g = groups[order[n]];
    // Numbered after sorting: with sequence 4 the newest session is "session-4-1". The number is a
    // place in this snapshot, so a key says nothing about another snapshot.
    g.summary.session_key = fmt::format("session-{}-{}", sequence, n + 1);
    // The key counts twice, as it is held in the summary and in session_events, and each event
    // adds 8 for its position. An 11-byte key, a 31-byte capture id, a 5-byte version and 6 events
    // give 152 + 22 + 31 + 5 + 48 = 258.
    std::uint64_t w = 152;
    w = sat_add(w, 2 * g.summary.session_key.size());
    w = sat_add(w, g.summary.capture_id.size());
    w = sat_add(w, g.summary.app_version.size());
    w = sat_add(w, g.summary.event_count > UINT64_MAX / 8 ? UINT64_MAX : 8 * g.summary.event_count);
    s.weight = sat_add(s.weight, w);
    if (s.weight > kMaxSnapshotWeight) return err(CaptureDiagnosticsCommandError::malformed_data());
    if (g.summary.needs_attention()) s.attention_count = sat_add(s.attention_count, 1);
    if (g.summary.status == CaptureSessionStatus::Incomplete) s.incomplete_count = sat_add(s.incomplete_count, 1);
    // The key must be copied into the map before the summary is moved away on the next line.
    s.session_events.emplace(g.summary.session_key, std::move(g.positions));
    s.sessions.push_back(std::move(g.summary));
  }
  s.created_at = clock().monotonic();
  return snap;
}

void prune_expired_capture_snapshots(CaptureSnapshotStore& store) {
  const MonoInstant now = clock().monotonic();
  std::erase_if(store.snapshots, [&](const std::shared_ptr<const CaptureDiagnosticsSnapshot>& snap) {
    // Guards against a creation time that is not in the past. The age is then 0, and at exactly
    // 300 seconds a snapshot still stays.
    const auto age = now > snap->created_at ? now - snap->created_at : MonoInstant(0);
    return age > std::chrono::seconds(300);
  });
  // Summed up afresh after the removal, so the total cannot drift away from the snapshots that are
  // really held.
  store.total_weight = 0;
  for (const auto& snap : store.snapshots) store.total_weight = sat_add(store.total_weight, snap->weight);
}

Status<CaptureDiagnosticsCommandError> store_capture_snapshot(CaptureDiagnostics& d,
                                                             std::shared_ptr<const CaptureDiagnosticsSnapshot> snap) {
  // Such a snapshot would not fit even into an empty store. Refusing it here also lets the
  // eviction loop below end once the store is empty.
  if (snap->weight > kMaxSnapshotWeight) return err(CaptureDiagnosticsCommandError::malformed_data());
  auto& store = d.snapshot_store;
  std::lock_guard lock(store.mutex);
  prune_expired_capture_snapshots(store);
  const CaptureLogQueue* q = d.log_queue();
  const std::uint64_t generation = q ? q->log_generation.load() : 0;
  // The log may have been cleared between reading it and storing the snapshot. The generation then
  // differs, and a picture of deleted events is refused. Without a queue the generation counts as
  // 0.
  if (snap->log_generation != generation) return err(CaptureDiagnosticsCommandError::snapshot_expired());
  // The oldest goes first. With 40 MiB stored, a new 30 MiB would make 70, so the old one is
  // evicted; with 20 and 20 stored, a new 10 evicts one because of the count alone.
  while (store.snapshots.size() >= 2 ||
         (store.snapshots.size() == 1 && sat_add(store.total_weight, snap->weight) > kMaxSnapshotWeight)) {
    const std::uint64_t w = store.snapshots.front()->weight;
    store.total_weight = store.total_weight > w ? store.total_weight - w : 0;
    store.snapshots.pop_front();
  }
  store.total_weight = sat_add(store.total_weight, snap->weight);
  store.snapshots.push_back(std::move(snap));
  return Unit{};
}

Result<std::shared_ptr<const CaptureDiagnosticsSnapshot>, CaptureDiagnosticsCommandError> find_capture_snapshot(
    CaptureDiagnostics& d, std::string_view snapshot_id) {
  // An id that is too long or not ASCII is answered as an invalid request before the lock is
  // taken, while a well-formed id that is not found counts as expired.
  if (snapshot_id.size() > 96 ||
      std::any_of(snapshot_id.begin(), snapshot_id.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return err(CaptureDiagnosticsCommandError::invalid_request());
  auto& store = d.snapshot_store;
  std::lock_guard lock(store.mutex);
  prune_expired_capture_snapshots(store);
  const CaptureLogQueue* q = d.log_queue();
  const std::uint64_t generation = q ? q->log_generation.load() : 0;
  // The generation is compared again at lookup, so clearing the log makes older snapshots
  // unreachable at once although they are still in the store. The returned shared pointer keeps
  // the snapshot alive if it is evicted later.
  for (const auto& snap : store.snapshots)
    if (snap->snapshot_id == snapshot_id && snap->log_generation == generation) return snap;
  return err(CaptureDiagnosticsCommandError::snapshot_expired());
}

}  // namespace tova::diag
