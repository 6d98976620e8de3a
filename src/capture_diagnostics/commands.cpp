// The capture diagnostics commands: renderer leases, event logging, status and maintenance, the
// overview, session lists and timelines, and export.
#include "capture_diagnostics/commands.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "app_diagnostics/files.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "commands/shell_utils.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "settings/settings.h"

// POSIX leaves this declaration to the program. posix_spawnp below is handed the array, so the
// opener starts with the same environment variables as this process.
extern char** environ;

namespace tova::diag {

using Steady = std::chrono::steady_clock;
using E = CaptureDiagnosticsCommandError;

// ---------------------------------------------------------------------------------------------
// Hooks of other subsystems

namespace {
std::mutex g_hooks_mutex;
// Never freed: a command the shell stopped waiting for at exit may still call a hook while exit()
// runs the static destructors.
CaptureServiceHooks& hooks_storage() {
  static auto* hooks = new CaptureServiceHooks();
  return *hooks;
}
}  // namespace

void set_capture_service_hooks(CaptureServiceHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  hooks_storage() = std::move(hooks);
}

const CaptureServiceHooks& capture_service_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return hooks_storage();
}

Status<> open_path_with_xdg_open(const std::string& path, const char* opener) {
  struct stat st{};
  // Any failure of stat gives this answer, a dangling link or a parent folder that may not be
  // searched included, not only a name that is absent.
  if (stat(path.c_str(), &st) != 0) return err("路径不存在: " + path);
  pid_t pid = 0;
  std::string program = opener;
  char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  // posix_spawnp looks the program up in PATH and returns its error number instead of setting
  // errno, which is why rc is tested and printed. ENOENT gets the fixed text kSystemOpenerMissing,
  // so that a caller can tell a missing opener from other failures.
  int rc = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ);
  if (rc == ENOENT) return err(std::string(kSystemOpenerMissing));
  if (rc != 0) return err(fmt::format("{} (os error {})", std::strerror(rc), rc));
  // The opener's exit status is not observed; reap it so it does not linger.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return Unit{};
}

namespace {

// An installed hook replaces xdg-open altogether. Its error text is passed on unchanged, and
// open_capture_diagnostics_folder compares that text with kSystemOpenerMissing, so a hook that
// wants the "opener missing" answer has to return exactly that text.
Status<> open_with_system_opener(const std::string& path) {
  const auto& h = capture_service_hooks();
  if (h.open_path_with_system_opener) return h.open_path_with_system_opener(path);
  return open_path_with_xdg_open(path);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Arguments

const json::Enum<CaptureSessionFilter>& describe(json::Tag<CaptureSessionFilter>) {
  // Built on the first call and reused afterwards. C++ runs the initialisation of a function-local
  // static once even when several threads arrive together, which matters because commands run on
  // pool threads too. The other describe functions here follow the same pattern.
  static const auto& e = json::describe_enum<CaptureSessionFilter>({{"all", CaptureSessionFilter::All},
                                                                    {"attention", CaptureSessionFilter::Attention},
                                                                    {"unfinished", CaptureSessionFilter::Unfinished}});
  return e;
}

const json::Enum<CaptureRunScope>& describe(json::Tag<CaptureRunScope>) {
  static const auto& e =
      json::describe_enum<CaptureRunScope>({{"current", CaptureRunScope::Current}, {"all", CaptureRunScope::All}});
  return e;
}

const json::Record<ListCaptureDiagnosticSessionsRequest>& describe(json::Tag<ListCaptureDiagnosticSessionsRequest>) {
  using R = ListCaptureDiagnosticSessionsRequest;
  static const auto& r = json::describe_record<R>("ListCaptureDiagnosticSessionsRequest", [](auto& r) {
    r.field("snapshotId", &R::snapshot_id).required();
    r.field("offset", &R::offset).required();
    r.field("limit", &R::limit).required();
    r.field("filter", &R::filter).required();
    r.field("runScope", &R::run_scope).required();
    // The one field that may be absent; without it the list is not narrowed to a single capture.
    // Its form and the range of `limit` are checked in list_capture_diagnostic_sessions, not while
    // decoding.
    r.field("captureId", &R::capture_id);
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
  });
  return r;
}

const json::Record<GetCaptureDiagnosticTimelineRequest>& describe(json::Tag<GetCaptureDiagnosticTimelineRequest>) {
  using R = GetCaptureDiagnosticTimelineRequest;
  static const auto& r = json::describe_record<R>("GetCaptureDiagnosticTimelineRequest", [](auto& r) {
    r.field("snapshotId", &R::snapshot_id).required();
    r.field("sessionKey", &R::session_key).required();
    r.field("offset", &R::offset).required();
    r.field("limit", &R::limit).required();
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
  });
  return r;
}

const json::Record<ExportCaptureDiagnosticsRequest>& describe(json::Tag<ExportCaptureDiagnosticsRequest>) {
  using R = ExportCaptureDiagnosticsRequest;
  static const auto& r = json::describe_record<R>("ExportCaptureDiagnosticsRequest", [](auto& r) {
    r.field("snapshotId", &R::snapshot_id).required();
    r.field("destinationPath", &R::destination_path).required();
    // Without a session key the export takes every event of the snapshot; with one, only the
    // events of that session.
    r.field("sessionKey", &R::session_key);
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
  });
  return r;
}

// ---------------------------------------------------------------------------------------------
// Replies

const json::Record<CaptureLogClearReply>& describe(json::Tag<CaptureLogClearReply>) {
  using R = CaptureLogClearReply;
  static const auto& r = json::describe_record<R>("CaptureLogClearReply", [](auto& r) {
    r.field("removedFileCount", &R::removed_file_count).required();
    r.field("removedBytes", &R::removed_bytes).required();
    r.field("revision", &R::revision).required();
  });
  return r;
}

namespace {

struct RendererRegistered {
  std::uint64_t released_capture_count = 0;
};

const json::Record<RendererRegistered>& describe(json::Tag<RendererRegistered>) {
  static const auto& r = json::describe_record<RendererRegistered>("RendererRegistered", [](auto& r) {
    r.field("releasedCaptureCount", &RendererRegistered::released_capture_count).required();
  });
  return r;
}

// The count is 0 whenever `renderer_registered` is false, because nothing is renewed for a
// renderer other than the one that registered last. The flag lets the window tell that case from
// having had no captures left to renew.
struct LeasesRenewed {
  std::uint64_t renewed_capture_count = 0;
  bool renderer_registered = false;
};

const json::Record<LeasesRenewed>& describe(json::Tag<LeasesRenewed>) {
  static const auto& r = json::describe_record<LeasesRenewed>("LeasesRenewed", [](auto& r) {
    r.field("renewedCaptureCount", &LeasesRenewed::renewed_capture_count).required();
    r.field("rendererRegistered", &LeasesRenewed::renderer_registered).required();
  });
  return r;
}

// `written` is false for a missing state, for a final outcome without a valid renderer and for an
// event that record_capture_event did not accept. Logging reports these cases through the flag and
// not as a command error.
struct EventLogged {
  bool written = false;
};

const json::Record<EventLogged>& describe(json::Tag<EventLogged>) {
  static const auto& r = json::describe_record<EventLogged>("EventLogged", [](auto& r) {
    r.field("written", &EventLogged::written).required();
  });
  return r;
}

// The defaults are themselves an answer: get_capture_diagnostics_status encodes an untouched
// object when the state is missing, so they have to describe a log that is not available.
struct CaptureDiagnosticsStatus {
  bool available = false;
  bool recording_enabled = false;
  std::uint64_t revision = 0;
  std::string current_run_id;
  bool capture_in_progress = false;
  std::uint64_t queue_depth = 0;
  std::uint64_t writer_failure_count = 0;
  std::string writer_state = "unavailable";
};

const json::Record<CaptureDiagnosticsStatus>& describe(json::Tag<CaptureDiagnosticsStatus>) {
  using S = CaptureDiagnosticsStatus;
  static const auto& r = json::describe_record<S>("CaptureDiagnosticsStatus", [](auto& r) {
    r.field("available", &S::available).required();
    r.field("recordingEnabled", &S::recording_enabled).required();
    r.field("revision", &S::revision).required();
    r.field("currentRunId", &S::current_run_id).required();
    r.field("captureInProgress", &S::capture_in_progress).required();
    r.field("queueDepth", &S::queue_depth).required();
    r.field("writerFailureCount", &S::writer_failure_count).required();
    r.field("writerState", &S::writer_state).required();
  });
  return r;
}

// Mixes two sources. Most figures come from the snapshot and stay as they were when it was built,
// while the run id, log directory, retention days and part of the dropped-event counts are read
// from the running state at each call.
struct CaptureDiagnosticsOverview {
  std::string snapshot_id;
  std::int64_t generated_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  std::uint64_t revision = 0;
  std::string current_run_id;
  bool capture_in_progress = false;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t event_count = 0;
  std::uint64_t capture_session_count = 0;
  std::uint64_t attention_count = 0;
  std::uint64_t incomplete_count = 0;
  std::uint64_t lifecycle_event_count = 0;
  std::uint64_t unattributed_event_count = 0;
  std::uint64_t malformed_line_count = 0;
  std::uint64_t unsupported_schema_count = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t current_run_dropped_events = 0;
  std::optional<std::int64_t> oldest_event_at_ms;
  std::optional<std::int64_t> newest_event_at_ms;
  std::string log_directory;
  std::uint64_t retention_days = 0;
  std::uint64_t max_file_bytes = 0;
};

const json::Record<CaptureDiagnosticsOverview>& describe(json::Tag<CaptureDiagnosticsOverview>) {
  using O = CaptureDiagnosticsOverview;
  static const auto& r = json::describe_record<O>("CaptureDiagnosticsOverview", [](auto& r) {
    r.field("snapshotId", &O::snapshot_id).required();
    r.field("generatedAtMs", &O::generated_at_ms).required();
    r.field("expiresAtMs", &O::expires_at_ms).required();
    r.field("revision", &O::revision).required();
    r.field("currentRunId", &O::current_run_id).required();
    r.field("captureInProgress", &O::capture_in_progress).required();
    r.field("fileCount", &O::file_count).required();
    r.field("totalBytes", &O::total_bytes).required();
    r.field("eventCount", &O::event_count).required();
    r.field("captureSessionCount", &O::capture_session_count).required();
    r.field("attentionCount", &O::attention_count).required();
    r.field("incompleteCount", &O::incomplete_count).required();
    r.field("lifecycleEventCount", &O::lifecycle_event_count).required();
    r.field("unattributedEventCount", &O::unattributed_event_count).required();
    r.field("malformedLineCount", &O::malformed_line_count).required();
    r.field("unsupportedSchemaCount", &O::unsupported_schema_count).required();
    r.field("droppedEvents", &O::dropped_events).required();
    r.field("currentRunDroppedEvents", &O::current_run_dropped_events).required();
    r.field("oldestEventAtMs", &O::oldest_event_at_ms).omit_empty();
    r.field("newestEventAtMs", &O::newest_event_at_ms).omit_empty();
    r.field("logDirectory", &O::log_directory).required();
    r.field("retentionDays", &O::retention_days).required();
    r.field("maxFileBytes", &O::max_file_bytes).required();
  });
  return r;
}

// `total` counts the matching sessions of the whole snapshot, before offset and limit are applied,
// so a caller can work out the number of pages from any one page. `offset` and `limit` repeat the
// request.
struct CaptureSessionPage {
  std::string snapshot_id;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<CaptureSessionSummary> items;
};

const json::Record<CaptureSessionPage>& describe(json::Tag<CaptureSessionPage>) {
  using P = CaptureSessionPage;
  static const auto& r = json::describe_record<P>("CaptureSessionPage", [](auto& r) {
    r.field("snapshotId", &P::snapshot_id).required();
    r.field("total", &P::total).required();
    r.field("offset", &P::offset).required();
    r.field("limit", &P::limit).required();
    r.field("items", &P::items).required();
  });
  return r;
}

struct CaptureTimelinePage {
  std::string snapshot_id;
  std::string session_key;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<CaptureLogRecord> items;  // newest first
};

const json::Record<CaptureTimelinePage>& describe(json::Tag<CaptureTimelinePage>) {
  using P = CaptureTimelinePage;
  static const auto& r = json::describe_record<P>("CaptureTimelinePage", [](auto& r) {
    r.field("snapshotId", &P::snapshot_id).required();
    r.field("sessionKey", &P::session_key).required();
    r.field("total", &P::total).required();
    r.field("offset", &P::offset).required();
    r.field("limit", &P::limit).required();
    r.field("items", &P::items).required();
  });
  return r;
}

// The byte length includes the newline after each record: two records of 100 and 50 bytes give an
// event count of 2 and a byte length of 152.
struct CaptureExportResult {
  std::uint64_t event_count = 0;
  std::uint64_t byte_length = 0;
};

const json::Record<CaptureExportResult>& describe(json::Tag<CaptureExportResult>) {
  using E = CaptureExportResult;
  static const auto& r = json::describe_record<E>("CaptureExportResult", [](auto& r) {
    r.field("eventCount", &E::event_count).required();
    r.field("byteLength", &E::byte_length).required();
  });
  return r;
}

}  // namespace

json::Value capture_log_record_json(const CaptureLogRecord& record) { return json::encode(record); }

// ---------------------------------------------------------------------------------------------
// Renderer leases

namespace {

// Picks the open sessions whose capture id the renderer did not list and that have no completion
// yet. With A, B and C open, ids {A} and B completed, only C's trigger is returned. The caller
// holds registry_mutex; the triggers are copied so that they can be emitted after the locks are
// released.
std::vector<ScreenshotShortcutTrigger> collect_undelivered_triggers(const CaptureSessionRegistry& r,
                                                                    const std::vector<std::string>& ids) {
  std::vector<ScreenshotShortcutTrigger> out;
  for (const auto& s : r.open_sessions) {
    const auto& id = s.trigger.capture_id;
    if (std::find(ids.begin(), ids.end(), id) != ids.end() || r.completions.count(id)) continue;
    out.push_back(s.trigger);
  }
  return out;
}

// Both callers run this after leaving the block that holds the session and registry locks, so
// emitting to the window does not keep other capture work waiting. Each attempt is recorded with
// its own outcome, and a failed one does not stop the triggers after it.
void redeliver_shortcut_triggers(CaptureDiagnostics& d, std::vector<ScreenshotShortcutTrigger> triggers) {
  for (auto& trigger : triggers) {
    CaptureEvent event;
    event.capture_id = trigger.capture_id;
    event.details.stage = CaptureStage::ShortcutEventEmitted;
    if (emit_screenshot_shortcut_triggered(trigger).ok()) {
      event.details.outcome = CaptureOutcome::Success;
    } else {
      event.details.outcome = CaptureOutcome::Error;
      event.details.error_kind = CaptureErrorKind::EventEmitFailed;
    }
    record_backend_capture_event(&d, std::move(event));
  }
}

// One bad id refuses the whole call, and both callers check before they take a lock, so no
// deadline has been moved by then. An empty id list passes: a renderer that knows of no captures
// may still register or renew.
Status<CaptureDiagnosticsCommandError> check_renderer_arguments(const std::string& renderer,
                                                                const std::vector<std::string>& ids) {
  if (!is_valid_capture_token(renderer) || ids.size() > kMaxRendererLeases) return err(E::invalid_request());
  for (const auto& id : ids)
    if (!is_valid_capture_token(id)) return err(E::invalid_request());
  return Unit{};
}

// Called once the registry has accepted the end of a capture, so a refused completion leaves the
// other subsystems untouched. A hook that is not installed is skipped, while forget_capture_id
// runs in either case.
void end_capture_in_other_services(StateRegistry& states, const std::string& capture_id) {
  const auto& h = capture_service_hooks();
  if (h.forget_capture_source) h.forget_capture_source(states, capture_id);
  forget_capture_id(capture_id);
  if (h.close_frozen_capture_for) h.close_frozen_capture_for(states, capture_id);
}

}  // namespace

Result<json::Value> complete_capture_session(StateRegistry& states, const CaptureState& d, const std::string& capture_id,
                                             const std::string& renderer) {
  if (!d) return err("capture coordinator is unavailable");
  auto r = complete_capture_session_for_renderer(*d, renderer, capture_id);
  // A failed result and a false one are kept apart: the first means the request was rejected, the
  // second that this renderer does not own the capture. Neither reaches
  // end_capture_in_other_services, so another window's capture is not torn down by a late
  // completion.
  if (!r.ok()) return err("capture session completion was rejected");
  if (!*r) return err("capture session is no longer owned by this window");
  end_capture_in_other_services(states, capture_id);
  return json::Value();
}

// Makes `renderer` the one whose renewals count from now on, prolongs the captures it names, lets
// overdue ones expire and sends again the open triggers it did not name. A freshly loaded window
// with an empty id list thereby hears of the shortcuts that are still waiting.
CaptureCommandResult register_capture_diagnostics_renderer(StateRegistry& states, const CaptureState& d,
                                                           const std::string& renderer,
                                                           const std::vector<std::string>& ids) {
  if (!d) return err(E::unavailable());
  TOVA_CHECK(check_renderer_arguments(renderer, ids));
  std::uint64_t released;
  std::vector<ScreenshotShortcutTrigger> undelivered;
  {
    // Spans both registry sections below, so no other holder of the session lock comes between
    // prolonging, expiring and collecting. The registry lock is released in between, because
    // expire_capture_sessions is called with only the session lock held.
    std::lock_guard session(d->session_mutex);
    {
      std::lock_guard registry(d->registry_mutex);
      auto& r = d->registry;
      const MonoInstant now = clock().monotonic();
      r.last_lease_renderer = renderer;
      for (const auto& id : ids) {
        if (r.completions.count(id)) continue;
        // An open session is looked for first and is prolonged whichever renderer names it; a
        // lease is prolonged only for the renderer that holds it. An id that is neither, or that
        // is already completed, is passed over without an error, since a window may name captures
        // that ended meanwhile.
        auto open = std::find_if(r.open_sessions.begin(), r.open_sessions.end(),
                                 [&](const OpenCaptureSession& s) { return s.trigger.capture_id == id; });
        if (open != r.open_sessions.end()) {
          open->deadline = now + kCaptureExpiry;
        } else if (auto lease = r.renderer_leases.find(id);
                   lease != r.renderer_leases.end() && lease->second.renderer_instance_id == renderer) {
          lease->second.deadline = now + kCaptureExpiry;
        }
      }
      recompute_active_capture_id(r);
      evict_known_capture_ids(r);
    }
    // Has to follow the loop above: a capture the renderer has just named carries a new deadline
    // by now and is not dropped for one that passed shortly before this call. The undelivered
    // triggers are collected last, from what is then still open.
    released = expire_capture_sessions(*d, false);
    std::lock_guard registry(d->registry_mutex);
    undelivered = collect_undelivered_triggers(d->registry, ids);
  }
  // Comes before the triggers are sent again, so a frozen capture left by a replaced renderer is
  // dealt with before the new window is told of waiting captures. Neither the session nor the
  // registry lock is held here during the hook.
  if (const auto& h = capture_service_hooks(); h.abandon_replaced_renderer_frozen_capture)
    h.abandon_replaced_renderer_frozen_capture(states, renderer);
  redeliver_shortcut_triggers(*d, std::move(undelivered));
  return json::encode(RendererRegistered{released});
}

CaptureCommandResult renew_capture_diagnostics_leases(StateRegistry& states, const CaptureState& d,
                                                      const std::string& renderer,
                                                      const std::vector<std::string>& ids) {
  (void)states;
  if (!d) return err(E::unavailable());
  TOVA_CHECK(check_renderer_arguments(renderer, ids));
  std::uint64_t renewed = 0;
  bool registered;
  std::vector<ScreenshotShortcutTrigger> undelivered;
  {
    std::lock_guard session(d->session_mutex);
    {
      std::lock_guard registry(d->registry_mutex);
      auto& r = d->registry;
      const MonoInstant now = clock().monotonic();
      // Only the renderer that registered last may renew. Before any registration the optional is
      // empty and the answer is false as well. A window that has been replaced therefore cannot
      // keep captures alive, and its call does not trigger an expiry either.
      registered = r.last_lease_renderer && *r.last_lease_renderer == renderer;
      if (registered) {
        std::unordered_set<std::string> done;
        for (const auto& id : ids) {
          // Counts a repeated id once: ids "a", "a", "b" with both captures open give a count of
          // 2, not 3. Registration needs no such set, because it does not count what it prolongs.
          if (!done.insert(id).second) continue;
          if (r.completions.count(id)) continue;
          auto open = std::find_if(r.open_sessions.begin(), r.open_sessions.end(),
                                   [&](const OpenCaptureSession& s) { return s.trigger.capture_id == id; });
          if (open != r.open_sessions.end()) {
            open->deadline = now + kCaptureExpiry;
            ++renewed;
          } else if (auto lease = r.renderer_leases.find(id);
                     lease != r.renderer_leases.end() && lease->second.renderer_instance_id == renderer) {
            lease->second.deadline = now + kCaptureExpiry;
            ++renewed;
          }
        }
      }
    }
    // Follows the renewals for the same reason as in registration: what was prolonged above is
    // judged by its new deadline.
    if (registered) expire_capture_sessions(*d, true);
    std::lock_guard registry(d->registry_mutex);
    // Runs on each renewal and not only at registration, so a trigger the window missed is sent
    // again with the next renewal, until the window names the capture or the capture is completed
    // or no longer open.
    undelivered = collect_undelivered_triggers(d->registry, ids);
  }
  redeliver_shortcut_triggers(*d, std::move(undelivered));
  return json::encode(LeasesRenewed{renewed, registered});
}

json::Value log_capture_event(StateRegistry& states, const CaptureState& d, CaptureEvent event,
                              const std::optional<std::string>& renderer) {
  auto written = [](bool w) { return json::encode(EventLogged{w}); };
  const bool final_outcome = event.details.stage == CaptureStage::FinalOutcome;
  // Copied now because the event is moved into record_capture_event below, while the id is still
  // needed after that to end the capture in the other services. `final_outcome` is taken
  // beforehand for the same reason.
  const std::string kept_id = final_outcome ? event.capture_id : std::string();
  if (!d) return written(false);
  // A final outcome ends a capture and so needs a well-formed renderer id; events of other stages
  // may arrive without one.
  if (final_outcome && (!renderer || !is_valid_capture_token(*renderer))) return written(false);
  if (!record_capture_event(*d, CaptureEventSource::Frontend, std::move(event), renderer)) return written(false);
  // Reached only when the event was accepted. A final outcome that is turned down leaves the
  // source evidence and the frozen capture in place.
  if (final_outcome) end_capture_in_other_services(states, kept_id);
  return written(true);
}

// ---------------------------------------------------------------------------------------------
// Status, path, folder, clear

json::Value get_capture_diagnostics_status(const CaptureState& d) {
  CaptureDiagnosticsStatus s;
  if (!d) return json::encode(s);
  {
    // capture_in_progress requires the session lock from its caller. It is released before the
    // rest is read: those values are separate atomic loads, so together they need not show one
    // single moment.
    std::lock_guard session(d->session_mutex);
    s.capture_in_progress = capture_in_progress(*d);
  }
  const CaptureLogQueue* q = d->log_queue();
  s.available = capture_log_available(*d);
  s.recording_enabled = d->recording_enabled();
  // Without a queue, that is before the writer has been started, the revision and both counters
  // are reported as 0.
  s.revision = q ? q->revision.load() : 0;
  s.current_run_id = d->current_run_id();
  s.queue_depth = q ? q->queue_depth.load() : 0;
  s.writer_failure_count = q ? q->writer_failure_count.load() : 0;
  s.writer_state = std::string(capture_writer_state(*d));
  return json::encode(s);
}

Result<json::Value> get_capture_log_path(const CaptureState& d) {
  if (!d) return err("capture diagnostic writer is unavailable");
  auto folder = d->log_folder();
  if (!folder) return err("capture diagnostic writer is unavailable");
  // Only joins two names. The folder is known once the writer has been started; nothing here looks
  // whether the active file already exists.
  return json::Value(path_to_lossy_utf8(*folder / d->active_file_name()));
}

namespace {

// Once this is true the folder and the queue may be dereferenced, because they are set once and
// not withdrawn. The phase can still change right after the test, so callers that submit a request
// also handle Refused.
bool writer_usable(const CaptureDiagnostics& d) {
  return d.writer_phase() == CaptureWriterPhase::Running && d.log_folder() && d.log_queue();
}

}  // namespace

CaptureCommandResult open_capture_diagnostics_folder(const CaptureState& d) {
  if (!d) return err(E::unavailable());
  fs::path folder;
  {
    // The lock covers only the checks and the copy of the folder path. Creating the folder and
    // starting the opener happen after it is released, so a slow disk does not hold up captures.
    std::lock_guard session(d->session_mutex);
    if (capture_in_progress(*d)) return err(E::busy());
    if (!writer_usable(*d)) return err(E::unavailable());
    folder = *d->log_folder();
  }
  // The folder may not exist, for example after someone deleted it. The default opener refuses a
  // missing path, so it is created first.
  auto created = create_folder_all(folder);
  if (!created.ok()) return err(E::io_failed(created.error().os_code));
  if (auto opened = open_with_system_opener(path_to_lossy_utf8(folder)); !opened.ok()) {
    if (opened.error() == kSystemOpenerMissing) return err(E::opener_missing());
    return err(E::io_failed(std::nullopt));
  }
  return json::Value();
}

CaptureCommandResult clear_capture_diagnostics(const CaptureState& d) {
  if (!d) return err(E::unavailable());
  // Held until the reply is in and the snapshots are dropped. get_capture_diagnostics_overview
  // takes the same lock, so it cannot read files and store a snapshot in the middle of a clearing.
  // Where session_mutex is needed as well, it is taken after this one.
  std::lock_guard maintenance(d->maintenance_mutex);
  std::optional<OneShot<CaptureClearResult>::Receiver> receiver;
  {
    // Kept from the check until the request stands in the queue, so no holder of this lock can
    // change the capture state between the two. The wait for the writer's answer comes after its
    // release.
    std::lock_guard session(d->session_mutex);
    if (capture_in_progress(*d)) return err(E::busy());
    if (!writer_usable(*d)) return err(E::unavailable());
    auto [sender, rx] = OneShot<CaptureClearResult>::make();
    CaptureLogMessage m;
    m.kind = CaptureLogMessage::Kind::ClearLogs;
    m.clear_reply = std::move(sender);
    // Waits at most 2 seconds for a place in the queue. Refused means the queue no longer accepts
    // anything, which is reported as shutting down; TimedOut means it stayed full, which is
    // reported as busy and may be tried again.
    switch (submit_capture_log_request(*d->log_queue(), std::move(m), Steady::now() + std::chrono::seconds(2))) {
      case SubmitOutcome::Refused:
        return err(E::shutting_down());
      case SubmitOutcome::TimedOut:
        return err(E::busy());
      case SubmitOutcome::Queued:
        break;
    }
    receiver.emplace(std::move(rx));
  }
  std::optional<CaptureClearResult> reply;
  // A second deadline, counted from here, so the call can take about 7 seconds in all. TimedOut
  // says only that no answer came in time: the request is already queued and is not withdrawn
  // here. Closed means the sending side went away without answering.
  switch (receiver->wait_until(Steady::now() + std::chrono::seconds(5), reply)) {
    case OneShot<CaptureClearResult>::Wait::TimedOut:
      return err(E::busy());
    case OneShot<CaptureClearResult>::Wait::Closed:
      return err(E::unavailable());
    case OneShot<CaptureClearResult>::Wait::Received:
      break;
  }
  {
    // Done before the reply is examined: a clearing that failed may already have removed some
    // files, and the stored snapshots would then describe logs that are gone. The total weight
    // belongs to the list and has to return to 0 together with it.
    std::lock_guard store(d->snapshot_store.mutex);
    d->snapshot_store.snapshots.clear();
    d->snapshot_store.total_weight = 0;
  }
  if (!reply->ok()) return err(reply->error());
  return json::encode(reply->value());
}

// ---------------------------------------------------------------------------------------------
// Overview, sessions, timeline

CaptureCommandResult get_capture_diagnostics_overview(const CaptureState& d) {
  if (!d) return err(E::unavailable());
  std::shared_ptr<const CaptureDiagnosticsSnapshot> snapshot;
  {
    // Lets one overview at a time do the reading. A second caller waits here and then finds the
    // snapshot the first one stored, unless the revision or generation has moved meanwhile, and so
    // spares the writer a second pass over the files.
    std::lock_guard maintenance(d->maintenance_mutex);
    if (!writer_usable(*d)) return err(E::unavailable());
    CaptureLogQueue& queue = *d->log_queue();
    std::unordered_set<std::string> active;
    bool in_progress;
    {
      std::lock_guard registry(d->registry_mutex);
      const auto& r = d->registry;
      // Gathers the ids of captures that are still running, before the files are read, for
      // build_capture_snapshot. The set holds an id once even when it is, say, both open and
      // leased. The ids are copied so that the registry lock is not held during the read.
      for (const auto& s : r.open_sessions) active.insert(s.trigger.capture_id);
      for (const auto& [id, lease] : r.renderer_leases) active.insert(id);
      for (const auto& id : r.backend_captures) active.insert(id);
      in_progress = !r.open_sessions.empty() || !r.renderer_leases.empty() || !r.backend_captures.empty();
    }
    const std::uint64_t revision = queue.revision.load();
    const std::uint64_t generation = queue.log_generation.load();
    {
      std::lock_guard store(d->snapshot_store.mutex);
      prune_expired_capture_snapshots(d->snapshot_store);
      // Expired snapshots are pruned first so that none is handed out again. The search runs from
      // the back of the list and needs both numbers to match: a snapshot of revision 7 no longer
      // serves once the queue stands at 8. A reused snapshot keeps its id, its times and its
      // capture-in-progress flag.
      for (auto it = d->snapshot_store.snapshots.rbegin(); it != d->snapshot_store.snapshots.rend(); ++it) {
        if ((*it)->revision == revision && (*it)->log_generation == generation) {
          snapshot = *it;
          break;
        }
      }
    }
    if (!snapshot) {
      auto [sender, receiver] = OneShot<CaptureReadResult>::make();
      CaptureLogMessage m;
      m.kind = CaptureLogMessage::Kind::ReadLogFiles;
      m.read_reply = std::move(sender);
      // The same two waits as in clear_capture_diagnostics: up to 2 seconds for a place in the
      // queue, then up to 5 for the answer. The files are read by the writer thread, so the read
      // takes its turn with the writes instead of running beside them.
      switch (submit_capture_log_request(queue, std::move(m), Steady::now() + std::chrono::seconds(2))) {
        case SubmitOutcome::Refused:
          return err(E::shutting_down());
        case SubmitOutcome::TimedOut:
          return err(E::busy());
        case SubmitOutcome::Queued:
          break;
      }
      std::optional<CaptureReadResult> reply;
      switch (receiver.wait_until(Steady::now() + std::chrono::seconds(5), reply)) {
        case OneShot<CaptureReadResult>::Wait::TimedOut:
          return err(E::busy());
        case OneShot<CaptureReadResult>::Wait::Closed:
          return err(E::unavailable());
        case OneShot<CaptureReadResult>::Wait::Received:
          break;
      }
      if (!reply->ok()) return err(reply->error());
      // fetch_add returns the value before the addition, so the first snapshot of a run gets
      // sequence 1.
      const std::uint64_t sequence = d->snapshot_counter.fetch_add(1) + 1;
      auto built = build_capture_snapshot(reply->value(), d->current_run_id(), active, in_progress, sequence);
      if (!built.ok()) return err(built.error());
      // If the generation moved between the writer's read and this point, the snapshot describes
      // an earlier state of the logs. It is dropped instead of stored, and the next call reads
      // afresh.
      if (built.value()->log_generation != queue.log_generation.load()) return err(E::snapshot_expired());
      snapshot = built.value();
      TOVA_CHECK(store_capture_snapshot(*d, snapshot));
    }
  }
  // Tested again because the maintenance lock has been released and the writer may have begun to
  // stop since the first test.
  if (!writer_usable(*d)) return err(E::unavailable());
  const fs::path folder = *d->log_folder();
  const CaptureLogQueue& queue = *d->log_queue();
  const std::uint64_t live = queue.dropped_events.load();
  // The live counter and the snapshot's figure for the current run both describe the same run, so
  // the larger one counts and they are not added. With 7 live and a snapshot of 12 dropped events,
  // 5 of them from this run, `others` is 7, `current` is 7 and `total` is 14.
  const std::uint64_t current = std::max(live, snapshot->current_run_dropped_events);
  // The comparison keeps the unsigned subtraction from wrapping when the run's share is not below
  // the total; the sum below stops at UINT64_MAX in the same spirit.
  const std::uint64_t others = snapshot->dropped_events > snapshot->current_run_dropped_events
                                   ? snapshot->dropped_events - snapshot->current_run_dropped_events
                                   : 0;
  const std::uint64_t total = others > UINT64_MAX - current ? UINT64_MAX : others + current;
  CaptureDiagnosticsOverview o;
  // The snapshot's session list also holds lifecycle entries, which are no captures and are left
  // out of this count. They still appear in list_capture_diagnostic_sessions.
  for (const auto& s : snapshot->sessions)
    if (!s.is_lifecycle) ++o.capture_session_count;
  o.snapshot_id = snapshot->snapshot_id;
  o.generated_at_ms = snapshot->generated_at_ms;
  o.expires_at_ms = snapshot->expires_at_ms;
  o.revision = snapshot->revision;
  o.current_run_id = d->current_run_id();
  o.capture_in_progress = snapshot->capture_in_progress;
  o.file_count = snapshot->file_count;
  o.total_bytes = snapshot->total_bytes;
  o.event_count = snapshot->events.size();
  o.attention_count = snapshot->attention_count;
  o.incomplete_count = snapshot->incomplete_count;
  o.lifecycle_event_count = snapshot->lifecycle_event_count;
  o.unattributed_event_count = snapshot->unattributed_event_count;
  o.malformed_line_count = snapshot->malformed_line_count;
  o.unsupported_schema_count = snapshot->unsupported_schema_count;
  o.dropped_events = total;
  o.current_run_dropped_events = current;
  o.oldest_event_at_ms = snapshot->oldest_event_at_ms;
  o.newest_event_at_ms = snapshot->newest_event_at_ms;
  o.log_directory = path_to_lossy_utf8(folder);
  o.retention_days = d->retention_days();
  o.max_file_bytes = kCaptureActiveFileLimit;
  return json::encode(o);
}

namespace {

// All three conditions have to hold. The one function serves both the counting and the collecting
// pass of the list command, so the total and the items cannot disagree.
bool session_matches(const CaptureSessionSummary& s, const ListCaptureDiagnosticSessionsRequest& r) {
  if (r.capture_id && s.capture_id != *r.capture_id) return false;
  if (r.run_scope == CaptureRunScope::Current && !s.current_run) return false;
  switch (r.filter) {
    case CaptureSessionFilter::All:
      return true;
    case CaptureSessionFilter::Unfinished:
      return s.status == CaptureSessionStatus::InProgress || s.status == CaptureSessionStatus::Incomplete;
    case CaptureSessionFilter::Attention:
      return s.needs_attention();
  }
  // Reached only for a value outside the three enumerators; such a filter matches nothing.
  return false;
}

}  // namespace

CaptureCommandResult list_capture_diagnostic_sessions(const CaptureState& d, const ListCaptureDiagnosticSessionsRequest& r) {
  if (!d) return err(E::unavailable());
  // A limit of 0 or above 100 is refused and not adjusted, so the limit in the reply is the one
  // that was asked for. The offset has no bound: one past the end gives an empty page with the
  // correct total.
  if (r.limit == 0 || r.limit > 100) return err(E::invalid_request());
  // The two reserved keys are accepted beside ordinary capture ids, so the sessions filed under
  // them can be asked for too. Other texts are refused before the snapshot is looked up.
  if (r.capture_id && *r.capture_id != kUnknownSessionKey && *r.capture_id != kLifecycleKey &&
      !is_capture_id_form(*r.capture_id))
    return err(E::invalid_request());
  TOVA_TRY(auto snapshot, find_capture_snapshot(*d, r.snapshot_id));
  CaptureSessionPage page{snapshot->snapshot_id, 0, r.offset, r.limit, {}};
  for (const auto& s : snapshot->sessions)
    if (session_matches(s, r)) ++page.total;
  std::uint64_t skipped = 0;
  // Skips by matches and not by list position. With 5 matching sessions, offset 2 and limit 2, the
  // third and fourth are returned and the total from the first pass stays 5.
  for (const auto& s : snapshot->sessions) {
    if (page.items.size() >= r.limit) break;
    if (!session_matches(s, r)) continue;
    if (skipped < r.offset) {
      ++skipped;
      continue;
    }
    page.items.push_back(s);
  }
  return json::encode(page);
}

CaptureCommandResult get_capture_diagnostic_timeline(const CaptureState& d, const GetCaptureDiagnosticTimelineRequest& r) {
  if (!d) return err(E::unavailable());
  if (r.limit == 0 || r.limit > 200) return err(E::invalid_request());
  TOVA_TRY(auto snapshot, find_capture_snapshot(*d, r.snapshot_id));
  auto it = snapshot->session_events.find(r.session_key);
  // An unknown session key is an invalid request and not an empty page, which tells it apart from
  // an offset beyond the end.
  if (it == snapshot->session_events.end()) return err(E::invalid_request());
  const auto& positions = it->second;
  CaptureTimelinePage page{snapshot->snapshot_id, r.session_key, positions.size(), r.offset, r.limit, {}};
  std::uint64_t skipped = 0;
  // The positions index into snapshot->events and are walked backwards to put the newest first.
  // With positions 3, 8, 9, 12, offset 1 and limit 2, 12 is skipped and the events at 9 and 8 are
  // returned.
  for (auto p = positions.rbegin(); p != positions.rend() && page.items.size() < r.limit; ++p) {
    if (skipped < r.offset) {
      ++skipped;
      continue;
    }
    page.items.push_back(snapshot->events[*p]);
  }
  return json::encode(page);
}

// ---------------------------------------------------------------------------------------------
// Export

namespace {

// Keeps the temporary names of exports in one process apart, even when two of them run at once for
// the same destination; the process id in the name does this between processes.
std::atomic<std::uint64_t> g_export_sequence{0};

}  // namespace

CaptureCommandResult export_capture_diagnostics(const CaptureState& d, const ExportCaptureDiagnosticsRequest& r) {
  if (!d) return err(E::unavailable());
  std::shared_ptr<const CaptureDiagnosticsSnapshot> snapshot;
  std::vector<std::size_t> selected;
  ExportDestination dest;
  FileHandle dir;
  {
    // Held for the checks and the selection, not for the writing. The shared pointer keeps the
    // constant snapshot alive after that, even when it expires or a clearing empties the store
    // during the export.
    std::lock_guard session(d->session_mutex);
    if (capture_in_progress(*d)) return err(E::busy());
    TOVA_TRY(snapshot, find_capture_snapshot(*d, r.snapshot_id));
    if (!writer_usable(*d)) return err(E::unavailable());
    // The length is tested before the text is parsed; a path above 32768 bytes gets the same
    // answer as one that jsonl_export_destination does not accept.
    auto checked = r.destination_path.size() > 32'768
                       ? std::nullopt
                       : jsonl_export_destination(r.destination_path);
    if (!checked) return err(E::invalid_request());
    dest = std::move(*checked);
    const fs::path log_folder = *d->log_folder();
    // realpath below can only resolve a folder that exists, so the log folder is created if need
    // be. The second argument of export_failed is true where the log folder is at fault, and false
    // for the destination and the written file.
    auto created = create_folder_all(log_folder);
    if (!created.ok()) return err(E::export_failed(created.error().os_code, true));
    // The destination folder is opened once; the temporary file and the rename use this handle.
    dir = FileHandle(open(dest.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return err(E::export_failed(errno, false));
    auto canonical_parent = canonical_folder_of(dir.get(), dest.parent);
    if (!canonical_parent) return err(E::export_failed(errno ? std::optional<int>(errno) : std::nullopt, false));
    // With a null buffer realpath allocates its result, which belongs to this function until free;
    // the fs::path takes its copy first.
    char* real_log = realpath(log_folder.c_str(), nullptr);
    if (!real_log) return err(E::export_failed(errno, true));
    const fs::path canonical_log(real_log);
    free(real_log);
    // Both sides are resolved paths, so a symbolic link or ".." in the chosen destination does not
    // hide that it lies in the log folder. An export there would land among the files the writer
    // reads and clears.
    if (is_same_or_inside(*canonical_parent, canonical_log)) return err(E::invalid_request());
    if (r.session_key) {
      auto it = snapshot->session_events.find(*r.session_key);
      if (it == snapshot->session_events.end()) return err(E::invalid_request());
      selected = it->second;
    } else {
      selected.resize(snapshot->events.size());
      // Selects the positions 0, 1, 2 and so on up to the last event. Both branches keep the
      // stored order, so an export runs opposite to the timeline command, which walks the same
      // positions from the back.
      for (std::size_t k = 0; k < selected.size(); ++k) selected[k] = k;
    }
  }
  // Only nothing or a regular file is replaced: a folder, link, device, FIFO or socket the person
  // picked stays as it is, and the refusal says which it is.
  auto non_regular = [&] { return non_regular_target_error_at(dir.get(), dest.name.c_str()); };
  if (const int e = non_regular()) return err(E::export_target_refused(non_regular_target_code(e)));
  int refused = 0;  // what stood at the target when it was looked at again
  const std::uint64_t sequence = g_export_sequence.fetch_add(1) + 1;
  // For "log.jsonl", process 4711 and sequence 2 the name is ".log.jsonl.tmp-4711-2". It stands in
  // the destination folder itself, so that the rename stays within one directory and the target
  // changes from old to complete in one step.
  const std::string temp = fmt::format(".{}.tmp-{}-{}", dest.name, static_cast<long>(getpid()), sequence);
  // O_EXCL makes an existing name an error, so a file left over under the same name is neither
  // overwritten nor appended to. Nothing has been created when this fails, hence no clean-up on
  // that path.
  FileHandle file(openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!file) return err(E::export_failed(errno, false));
  std::uint64_t lines = 0, bytes = 0;
  auto write_out = [&]() -> IoStatus {
    std::string text;
    for (std::size_t p : selected) {
      text.clear();
      append_capture_log_record(text, snapshot->events[p]);
      TOVA_CHECK(write_all(file.get(), text));
      TOVA_CHECK(write_all(file.get(), "\n"));
      ++lines;
      const std::uint64_t add = text.size() + 1;
      bytes = bytes > UINT64_MAX - add ? UINT64_MAX : bytes + add;
    }
    // The contents are forced to disk before the rename. In the other order a crash could leave
    // the destination name pointing at a file whose data was never stored.
    TOVA_CHECK(full_sync(file.get()));
    // release() gives up the descriptor first, so the later reset() or the destructor does not
    // close a number that may already belong to another file. The result of close counts, because
    // some file systems report a write error only then.
    if (::close(file.release()) != 0) return err(IoError::from_errno(errno, "cannot close the export"));
    // Looked at once more because writing may have taken a while and renameat would silently
    // replace a link or FIFO that has appeared since. `refused` keeps the code for the failure
    // path, which answers with a refusal instead of a general export error.
    if ((refused = non_regular()) != 0) return err(IoError::from_errno(refused, "the destination is no regular file"));
    if (renameat(dir.get(), temp.c_str(), dir.get(), dest.name.c_str()) != 0)
      return err(IoError::from_errno(errno, "cannot move the export into place"));
    return Unit{};
  };
  auto written = write_out();
  // Covers failures from the first write up to the rename. Until the rename succeeds only the
  // temporary file exists, so removing it leaves the previous destination file as it was.
  if (!written.ok()) {
    file.reset();
    unlinkat(dir.get(), temp.c_str(), 0);
    if (refused != 0) return err(E::export_target_refused(non_regular_target_code(refused)));
    return err(E::export_failed(written.error().os_code, false));
  }
  (void)full_sync(dir.get());
  return json::encode(CaptureExportResult{lines, bytes});
}

// ---------------------------------------------------------------------------------------------
// The capture log's switches: saved in the settings first, applied to the running log after.

Status<> set_capture_diagnostics_enabled(const std::shared_ptr<CaptureDiagnostics>& capture, bool enabled) {
  try {
    // Covers loading, changing and saving as one step. Without it, another settings change made
    // between the load and the save would be overwritten with the old values.
    std::lock_guard lock(settings_write_lock());
    if (!capture) return err("capture diagnostics are unavailable");
    TOVA_TRY(AppSettings settings, current_settings());
    settings.capture_diagnostics_enabled = enabled;
    // A failed save returns here, before the running log is touched, so the switch in memory does
    // not run ahead of what the next start will load.
    TOVA_CHECK(persist_settings(settings));
    capture->set_recording_enabled(enabled);
    return Unit{};
  } catch (...) {
    return err("diagnostics toggle task failed: " + exception_text(std::current_exception()));
  }
}

Status<> set_capture_diagnostics_retention_days(const std::shared_ptr<CaptureDiagnostics>& capture,
                                                const std::shared_ptr<AppDiagnostics>& app, std::uint64_t days) {
  try {
    // The range is checked before the lock is taken and before anything is loaded, so a number
    // that is out of range costs no wait and changes nothing.
    TOVA_CHECK(check_setting_number("capture_diagnostics_retention_days", days));
    std::lock_guard lock(settings_write_lock());
    if (!capture) return err("capture diagnostics are unavailable");
    TOVA_TRY(AppSettings settings, current_settings());
    settings.capture_diagnostics_retention_days = days;
    TOVA_CHECK(persist_settings(settings));
    capture->set_retention_days(days);
    // The one setting governs both logs, so the application log is given the new value too. That
    // state may be missing, and the change then still succeeds for the capture log.
    if (app) app->set_retention_days(days);
    return Unit{};
  } catch (...) {
    return err("diagnostics retention update task failed: " + exception_text(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------------------------
// Binding

namespace {

CommandResult to_null(Status<> s) {
  if (!s.ok()) return err(std::move(s).error());
  return json::Value();
}

// Turns the typed error into a structured one, so that the window receives an error object and not
// a bare text as from to_null. The value itself is passed through unchanged.
CommandResult capture_result(CaptureCommandResult r) {
  if (!r.ok()) return err(CommandError::structured(capture_diagnostics_error_value(r.error())));
  return std::move(r).value();
}

// Runs the body of an asynchronous command; a body that throws is a panic and answers
// "unavailable".
template <typename F>
CommandResult guarded(F&& body) {
  auto r = guard_panic(std::forward<F>(body));
  if (!r) return err(CommandError::structured(capture_diagnostics_error_value(E::unavailable())));
  return capture_result(std::move(*r));
}

}  // namespace

// The asynchronous commands wait for the writer thread or the disk: their work runs on the
// blocking pool.
void register_capture_diagnostics_commands(CommandRegistry& registry) {
  registry.bind("complete_capture_session", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto capture_id, ctx.arg<std::string>("captureId"));
    TOVA_TRY(auto renderer, ctx.arg<std::string>("rendererInstanceId"));
    // The bodies test the state pointer themselves, so a missing state becomes the command's own
    // answer, and these lambdas pass it on without a look.
    return complete_capture_session(ctx.states(), ctx.states().try_get<CaptureDiagnostics>(), capture_id, renderer);
  });
  registry.bind("register_capture_diagnostics_renderer", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto renderer, ctx.arg<std::string>("rendererInstanceId"));
    TOVA_TRY(auto ids, ctx.arg<std::vector<std::string>>("captureIds"));
    return capture_result(
        register_capture_diagnostics_renderer(ctx.states(), ctx.states().try_get<CaptureDiagnostics>(), renderer, ids));
  });
  registry.bind("renew_capture_diagnostics_leases", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto renderer, ctx.arg<std::string>("rendererInstanceId"));
    TOVA_TRY(auto ids, ctx.arg<std::vector<std::string>>("captureIds"));
    return capture_result(
        renew_capture_diagnostics_leases(ctx.states(), ctx.states().try_get<CaptureDiagnostics>(), renderer, ids));
  });
  registry.bind("log_capture_event", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto event, ctx.arg<CaptureEvent>("event"));
    TOVA_TRY(auto renderer, ctx.opt_arg<std::string>("rendererInstanceId"));
    return log_capture_event(ctx.states(), ctx.states().try_get<CaptureDiagnostics>(), std::move(event), renderer);
  });
  registry.bind("get_capture_diagnostics_status", [](CallContext& ctx) -> CommandResult {
    return get_capture_diagnostics_status(ctx.states().try_get<CaptureDiagnostics>());
  });
  registry.bind("get_capture_log_path", [](CallContext& ctx) -> CommandResult {
    return get_capture_log_path(ctx.states().try_get<CaptureDiagnostics>());
  });
  registry.bind("open_capture_diagnostics_folder", [](CallContext& ctx) -> CommandResult {
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    // The outer lambda holds its own shared pointer, which keeps the state alive while the work
    // waits for a pool thread. The inner one may capture by reference because guarded runs it to
    // its end before returning.
    return ctx.run_blocking([d] { return guarded([&] { return open_capture_diagnostics_folder(d); }); });
  });
  registry.bind("clear_capture_diagnostics", [](CallContext& ctx) -> CommandResult {
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return ctx.run_blocking([d] { return guarded([&] { return clear_capture_diagnostics(d); }); });
  });
  registry.bind("get_capture_diagnostics_overview", [](CallContext& ctx) -> CommandResult {
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return ctx.run_blocking([d] { return guarded([&] { return get_capture_diagnostics_overview(d); }); });
  });
  registry.bind("list_capture_diagnostic_sessions", [](CallContext& ctx) -> CommandResult {
    // Decoded before the work is handed to the pool, so a malformed request is refused without
    // taking up a pool thread, and the lambda carries a copy of the request instead of touching
    // `ctx`.
    TOVA_TRY(auto request, ctx.arg<ListCaptureDiagnosticSessionsRequest>("request"));
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return ctx.run_blocking([d, request] { return guarded([&] { return list_capture_diagnostic_sessions(d, request); }); });
  });
  registry.bind("get_capture_diagnostic_timeline", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto request, ctx.arg<GetCaptureDiagnosticTimelineRequest>("request"));
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return ctx.run_blocking([d, request] { return guarded([&] { return get_capture_diagnostic_timeline(d, request); }); });
  });
  registry.bind("set_capture_diagnostics_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(bool enabled, ctx.arg<bool>("enabled"));
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    // Not wrapped in guarded: the function catches exceptions itself, and its errors are plain
    // texts that to_null passes on. The retention command below does the same.
    return ctx.run_blocking([d, enabled] { return to_null(set_capture_diagnostics_enabled(d, enabled)); });
  });
  registry.bind("set_capture_diagnostics_retention_days", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::uint64_t days, ctx.arg<std::uint64_t>("days"));
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    auto app = ctx.states().try_get<AppDiagnostics>();
    return ctx.run_blocking([d, app, days] { return to_null(set_capture_diagnostics_retention_days(d, app, days)); });
  });
  registry.bind("export_capture_diagnostics", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto request, ctx.arg<ExportCaptureDiagnosticsRequest>("request"));
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return ctx.run_blocking([d, request] { return guarded([&] { return export_capture_diagnostics(d, request); }); });
  });
}

}  // namespace tova::diag
