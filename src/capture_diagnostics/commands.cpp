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
#include "settings/settings.h"

extern char** environ;

namespace tova::diag {

using Steady = std::chrono::steady_clock;
using E = CaptureDiagnosticsCommandError;

// ---------------------------------------------------------------------------------------------
// Hooks of other subsystems

namespace {
std::mutex g_hooks_mutex;
CaptureServiceHooks& hooks_storage() {
  static CaptureServiceHooks hooks;
  return hooks;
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

Status<> open_path_with_xdg_open(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return err("路径不存在: " + path);
  pid_t pid = 0;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return err(fmt::format("{} (os error {})", std::strerror(rc), rc));
  // The opener's exit status is not observed; reap it so it does not linger.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return Unit{};
}

namespace {

Status<> open_with_system_opener(const std::string& path) {
  const auto& h = capture_service_hooks();
  if (h.open_path_with_system_opener) return h.open_path_with_system_opener(path);
  return open_path_with_xdg_open(path);
}

// ---------------------------------------------------------------------------------------------
// Decoding

Status<> check_vocab_string(const json::Value& v) {
  if (!v.is_string()) return err(json::invalid_type(v, "variant identifier"));
  return Unit{};
}

template <typename T>
Status<> read_opt_vocab(const json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Unit{};
  }
  TOVA_CHECK(check_vocab_string(v));
  out = from_word<T>(v.as_string());
  return Unit{};
}

template <typename T, typename F>
Status<> read_into(const json::Value& v, T& out, F reader) {
  auto r = reader(v);
  if (!r) return err(std::move(r).error());
  out = std::move(r).value();
  return Unit{};
}

template <typename T, typename F>
Status<> read_opt(const json::Value& v, std::optional<T>& out, F reader) {
  if (v.is_null()) {
    out.reset();
    return Unit{};
  }
  TOVA_TRY(out, reader(v));
  return Unit{};
}

Result<CaptureScrollMetadata> decode_scroll(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"captureId",   "mode",          "frameCount",      "imageWidth",
                                               "imageHeight", "partialReason", "errorRecoverable"};
  CaptureScrollMetadata s;
  bool have_mode = false, have_frames = false;
  auto field = [&](std::size_t index, const json::Value& value) -> Status<> {
    switch (index) {
      case 0:
        return read_opt(value, s.capture_id, json::read_string);
      case 1:
        TOVA_CHECK(check_vocab_string(value));
        s.mode = from_word<CaptureScrollMode>(value.as_string());
        have_mode = true;
        return Unit{};
      case 2: {
        TOVA_TRY(s.frame_count, json::read_u32(value));
        have_frames = true;
        return Unit{};
      }
      case 3:
        return read_opt(value, s.image_width, json::read_u32);
      case 4:
        return read_opt(value, s.image_height, json::read_u32);
      case 5:
        return read_opt_vocab(value, s.partial_reason);
      case 6:
        return read_opt(value, s.error_recoverable, json::read_bool);
      default:
        return Unit{};
    }
  };
  if (v.is_object()) {
    for (const auto& [key, value] : v.as_object()) {
      for (std::size_t k = 0; k < std::size(kKeys); ++k)
        if (kKeys[k] == key) TOVA_CHECK(field(k, value));
    }
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < 3 || a.size() > std::size(kKeys))
      return err(json::invalid_length(a.size(), "struct CaptureScrollMetadata with 7 elements"));
    for (std::size_t k = 0; k < a.size(); ++k) TOVA_CHECK(field(k, a[k]));
  } else {
    return err(json::invalid_type(v, "struct CaptureScrollMetadata"));
  }
  if (!have_mode) return err(json::missing_field("mode"));
  if (!have_frames) return err(json::missing_field("frameCount"));
  return s;
}

constexpr std::string_view kEventKeys[] = {
    "captureId",         "stage",           "outcome",          "elapsedMs",
    "shortcutToFrontendMs", "timeoutMs",    "byteLength",       "assetFilePk",
    "clipboardSequence", "clipboardFormats", "errorKind",       "osErrorCode",
    "nativeResult",      "sessionGeneration", "mainView",       "leftPaneMode",
    "historySearchActive", "viewingHistoryActive", "windowVisible", "windowMinimized",
    "windowFocused",     "screenshotShortcutEnabled", "queueDepth", "recordId",
    "ocrEngine",         "copyMode",        "scrollCapture",
};

Status<> decode_event_field(std::size_t index, const json::Value& v, CaptureEvent& out) {
  auto& e = out.details;
  switch (index) {
    case 0: {
      TOVA_TRY(out.capture_id, json::read_string(v));
      return Unit{};
    }
    case 1:
      TOVA_CHECK(check_vocab_string(v));
      e.stage = from_word<CaptureStage>(v.as_string());
      return Unit{};
    case 2:
      return read_opt_vocab(v, e.outcome);
    case 3:
      return read_opt(v, e.elapsed_ms, json::read_u64);
    case 4:
      return read_opt(v, e.shortcut_to_frontend_ms, json::read_u64);
    case 5:
      return read_opt(v, e.timeout_ms, json::read_u64);
    case 6:
      return read_opt(v, e.byte_length, json::read_u64);
    case 7:
      return read_opt(v, e.asset_file_pk, json::read_i64);
    case 8:
      return read_opt(v, e.clipboard_sequence, json::read_u32);
    case 9: {
      if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
      e.clipboard_formats.clear();
      for (const auto& w : v.as_array()) {
        TOVA_CHECK(check_vocab_string(w));
        e.clipboard_formats.push_back(from_word<CaptureClipboardFormat>(w.as_string()));
      }
      return Unit{};
    }
    case 10:
      return read_opt_vocab(v, e.error_kind);
    case 11:
      return read_opt(v, e.os_error_code, json::read_i32);
    case 12:
      return read_opt(v, e.native_result, json::read_i64);
    case 13:
      return read_opt(v, e.session_generation, json::read_u64);
    case 14:
      return read_opt_vocab(v, e.main_view);
    case 15:
      return read_opt_vocab(v, e.left_pane_mode);
    case 16:
      return read_opt(v, e.history_search_active, json::read_bool);
    case 17:
      return read_opt(v, e.viewing_history_active, json::read_bool);
    case 18:
      return read_opt(v, e.window_visible, json::read_bool);
    case 19:
      return read_opt(v, e.window_minimized, json::read_bool);
    case 20:
      return read_opt(v, e.window_focused, json::read_bool);
    case 21:
      return read_opt(v, e.screenshot_shortcut_enabled, json::read_bool);
    case 22:
      return read_opt(v, e.queue_depth, json::read_u32);
    case 23:
      return read_opt(v, e.record_id, json::read_string);
    case 24:
      return read_opt_vocab(v, e.ocr_engine);
    case 25:
      return read_opt_vocab(v, e.copy_mode);
    case 26:
      return read_opt(v, e.scroll_capture, decode_scroll);
    default:
      return Unit{};
  }
}

template <std::size_t N>
std::vector<std::string_view> key_list(const std::string_view (&keys)[N]) {
  return std::vector<std::string_view>(std::begin(keys), std::end(keys));
}

// A strictly decoded request object: every key known, none missing unless optional.
template <std::size_t N, typename F>
Status<> decode_strict(const json::Value& v, std::string_view type_name, const std::string_view (&keys)[N],
                       unsigned required_mask, F field) {
  if (!v.is_object()) return err(json::invalid_type(v, fmt::format("struct {}", type_name)));
  unsigned seen = 0;
  for (const auto& [key, value] : v.as_object()) {
    std::size_t index = N;
    for (std::size_t k = 0; k < N; ++k)
      if (keys[k] == key) index = k;
    if (index == N) return err(json::unknown_field(key, key_list(keys)));
    TOVA_CHECK(field(index, value));
    seen |= 1u << index;
  }
  for (std::size_t k = 0; k < N; ++k)
    if ((required_mask & (1u << k)) && !(seen & (1u << k))) return err(json::missing_field(keys[k]));
  return Unit{};
}

}  // namespace

Result<CaptureEvent> decode_capture_log_event_input(const json::Value& v) {
  CaptureEvent event;
  if (v.is_object()) {
    bool have_id = false, have_stage = false;
    for (const auto& [key, value] : v.as_object()) {
      for (std::size_t k = 0; k < std::size(kEventKeys); ++k) {
        if (kEventKeys[k] != key) continue;
        TOVA_CHECK(decode_event_field(k, value, event));
        have_id |= k == 0;
        have_stage |= k == 1;
      }
    }
    if (!have_id) return err(json::missing_field("captureId"));
    if (!have_stage) return err(json::missing_field("stage"));
    return event;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < 2 || a.size() > std::size(kEventKeys))
      return err(json::invalid_length(a.size(), "struct CaptureLogEventInput with 27 elements"));
    for (std::size_t k = 0; k < a.size(); ++k) TOVA_CHECK(decode_event_field(k, a[k], event));
    return event;
  }
  return err(json::invalid_type(v, "struct CaptureLogEventInput"));
}

Result<ListCaptureDiagnosticSessionsRequest> decode_list_sessions_request(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"snapshotId", "offset", "limit", "filter", "runScope", "captureId"};
  ListCaptureDiagnosticSessionsRequest r;
  auto field = [&](std::size_t index, const json::Value& value) -> Status<> {
    switch (index) {
      case 0:
        return read_into(value, r.snapshot_id, json::read_string);
      case 1:
        return read_into(value, r.offset, json::read_u64);
      case 2:
        return read_into(value, r.limit, json::read_u64);
      case 3: {
        TOVA_CHECK(check_vocab_string(value));
        const auto& w = value.as_string();
        if (w == "all")
          r.filter = CaptureSessionFilter::All;
        else if (w == "attention")
          r.filter = CaptureSessionFilter::Attention;
        else if (w == "unfinished")
          r.filter = CaptureSessionFilter::Unfinished;
        else
          return err(json::unknown_variant(w, {"all", "attention", "unfinished"}));
        return Unit{};
      }
      case 4: {
        TOVA_CHECK(check_vocab_string(value));
        const auto& w = value.as_string();
        if (w == "current")
          r.run_scope = CaptureRunScope::Current;
        else if (w == "all")
          r.run_scope = CaptureRunScope::All;
        else
          return err(json::unknown_variant(w, {"current", "all"}));
        return Unit{};
      }
      case 5:
        return read_opt(value, r.capture_id, json::read_string);
      default:
        return Unit{};
    }
  };
  TOVA_CHECK(decode_strict(v, "ListCaptureDiagnosticSessionsRequest", kKeys, 0b011111u, field));
  return r;
}

Result<GetCaptureDiagnosticTimelineRequest> decode_timeline_request(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"snapshotId", "sessionKey", "offset", "limit"};
  GetCaptureDiagnosticTimelineRequest r;
  auto field = [&](std::size_t index, const json::Value& value) -> Status<> {
    switch (index) {
      case 0:
        return read_into(value, r.snapshot_id, json::read_string);
      case 1:
        return read_into(value, r.session_key, json::read_string);
      case 2:
        return read_into(value, r.offset, json::read_u64);
      case 3:
        return read_into(value, r.limit, json::read_u64);
      default:
        return Unit{};
    }
  };
  TOVA_CHECK(decode_strict(v, "GetCaptureDiagnosticTimelineRequest", kKeys, 0b1111u, field));
  return r;
}

Result<ExportCaptureDiagnosticsRequest> decode_export_request(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"snapshotId", "destinationPath", "sessionKey"};
  ExportCaptureDiagnosticsRequest r;
  auto field = [&](std::size_t index, const json::Value& value) -> Status<> {
    switch (index) {
      case 0:
        return read_into(value, r.snapshot_id, json::read_string);
      case 1:
        return read_into(value, r.destination_path, json::read_string);
      case 2:
        return read_opt(value, r.session_key, json::read_string);
      default:
        return Unit{};
    }
  };
  TOVA_CHECK(decode_strict(v, "ExportCaptureDiagnosticsRequest", kKeys, 0b011u, field));
  return r;
}

// ---------------------------------------------------------------------------------------------
// JSON forms

json::Value capture_log_record_json(const CaptureLogRecord& record) {
  auto parsed = json::parse(write_capture_log_record(record));
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

json::Value capture_session_summary_json(const CaptureSessionSummary& s) {
  json::Object o;
  o.append("sessionKey", json::Value(s.session_key));
  o.append("isLifecycle", json::Value(s.is_lifecycle));
  o.append("captureId", json::Value(s.capture_id));
  if (s.capture_sequence) o.append("captureSequence", json::Value(*s.capture_sequence));
  o.append("currentRun", json::Value(s.current_run));
  o.append("appVersion", json::Value(s.app_version));
  o.append("firstEventAtMs", json::Value(static_cast<long long>(s.first_event_at_ms)));
  o.append("lastEventAtMs", json::Value(static_cast<long long>(s.last_event_at_ms)));
  if (s.duration_ms) o.append("durationMs", json::Value(*s.duration_ms));
  o.append("eventCount", json::Value(s.event_count));
  o.append("status", json::Value(to_word(s.status)));
  o.append("lastStage", json::Value(to_word(s.last_stage)));
  if (s.final_outcome) o.append("finalOutcome", json::Value(to_word(*s.final_outcome)));
  if (s.first_error_kind) o.append("firstErrorKind", json::Value(to_word(*s.first_error_kind)));
  if (s.final_error_kind) o.append("finalErrorKind", json::Value(to_word(*s.final_error_kind)));
  o.append("terminalCount", json::Value(s.terminal_count));
  o.append("hasConflictingTerminals", json::Value(s.has_conflicting_terminals));
  o.append("sessionKnown", json::Value(s.session_known));
  o.append("hasPreviewOverwrite", json::Value(s.has_preview_overwrite));
  o.append("hasError", json::Value(s.has_error));
  if (s.retention_truncated) o.append("retentionTruncated", json::Value(true));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------------------------------------
// Renderer leases

namespace {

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

Status<CaptureDiagnosticsCommandError> check_renderer_arguments(const std::string& renderer,
                                                                const std::vector<std::string>& ids) {
  if (!is_valid_capture_token(renderer) || ids.size() > kMaxRendererLeases) return err(E::invalid_request());
  for (const auto& id : ids)
    if (!is_valid_capture_token(id)) return err(E::invalid_request());
  return Unit{};
}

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
  if (!r.ok()) return err("capture session completion was rejected");
  if (!*r) return err("capture session is no longer owned by this window");
  end_capture_in_other_services(states, capture_id);
  return json::Value();
}

CaptureCommandResult register_capture_diagnostics_renderer(StateRegistry& states, const CaptureState& d,
                                                           const std::string& renderer,
                                                           const std::vector<std::string>& ids) {
  if (!d) return err(E::unavailable());
  TOVA_CHECK(check_renderer_arguments(renderer, ids));
  std::uint64_t released;
  std::vector<ScreenshotShortcutTrigger> undelivered;
  {
    std::lock_guard session(d->session_mutex);
    {
      std::lock_guard registry(d->registry_mutex);
      auto& r = d->registry;
      const MonoInstant now = clock().monotonic();
      r.last_lease_renderer = renderer;
      for (const auto& id : ids) {
        if (r.completions.count(id)) continue;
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
    released = expire_capture_sessions(*d, false);
    std::lock_guard registry(d->registry_mutex);
    undelivered = collect_undelivered_triggers(d->registry, ids);
  }
  if (const auto& h = capture_service_hooks(); h.abandon_replaced_renderer_frozen_capture)
    h.abandon_replaced_renderer_frozen_capture(states, renderer);
  redeliver_shortcut_triggers(*d, std::move(undelivered));
  return json::Value(json::Object{{"releasedCaptureCount", json::Value(released)}});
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
      registered = r.last_lease_renderer && *r.last_lease_renderer == renderer;
      if (registered) {
        std::unordered_set<std::string> done;
        for (const auto& id : ids) {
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
    if (registered) expire_capture_sessions(*d, true);
    std::lock_guard registry(d->registry_mutex);
    undelivered = collect_undelivered_triggers(d->registry, ids);
  }
  redeliver_shortcut_triggers(*d, std::move(undelivered));
  json::Object o;
  o.append("renewedCaptureCount", json::Value(renewed));
  o.append("rendererRegistered", json::Value(registered));
  return json::Value(std::move(o));
}

json::Value log_capture_event(StateRegistry& states, const CaptureState& d, CaptureEvent event,
                              const std::optional<std::string>& renderer) {
  auto written = [](bool w) { return json::Value(json::Object{{"written", json::Value(w)}}); };
  const bool final_outcome = event.details.stage == CaptureStage::FinalOutcome;
  const std::string kept_id = final_outcome ? event.capture_id : std::string();
  if (!d) return written(false);
  if (final_outcome && (!renderer || !is_valid_capture_token(*renderer))) return written(false);
  if (!record_capture_event(*d, CaptureEventSource::Frontend, std::move(event), renderer)) return written(false);
  if (final_outcome) end_capture_in_other_services(states, kept_id);
  return written(true);
}

// ---------------------------------------------------------------------------------------------
// Status, path, folder, clear

json::Value get_capture_diagnostics_status(const CaptureState& d) {
  json::Object o;
  if (!d) {
    o.append("available", json::Value(false));
    o.append("recordingEnabled", json::Value(false));
    o.append("revision", json::Value(0));
    o.append("currentRunId", json::Value(""));
    o.append("captureInProgress", json::Value(false));
    o.append("queueDepth", json::Value(0));
    o.append("writerFailureCount", json::Value(0));
    o.append("writerState", json::Value("unavailable"));
    return json::Value(std::move(o));
  }
  bool in_progress;
  {
    std::lock_guard session(d->session_mutex);
    in_progress = capture_in_progress(*d);
  }
  const CaptureLogQueue* q = d->log_queue();
  o.append("available", json::Value(capture_log_available(*d)));
  o.append("recordingEnabled", json::Value(d->recording_enabled()));
  o.append("revision", json::Value(q ? q->revision.load() : 0));
  o.append("currentRunId", json::Value(d->current_run_id()));
  o.append("captureInProgress", json::Value(in_progress));
  o.append("queueDepth", json::Value(q ? q->queue_depth.load() : 0));
  o.append("writerFailureCount", json::Value(q ? q->writer_failure_count.load() : 0));
  o.append("writerState", json::Value(capture_writer_state(*d)));
  return json::Value(std::move(o));
}

Result<json::Value> get_capture_log_path(const CaptureState& d) {
  if (!d) return err("capture diagnostic writer is unavailable");
  auto folder = d->log_folder();
  if (!folder) return err("capture diagnostic writer is unavailable");
  return json::Value(path_to_lossy_utf8(*folder / d->active_file_name()));
}

namespace {

bool writer_usable(const CaptureDiagnostics& d) {
  return d.writer_phase() == CaptureWriterPhase::Running && d.log_folder() && d.log_queue();
}

}  // namespace

CaptureCommandResult open_capture_diagnostics_folder(const CaptureState& d) {
  if (!d) return err(E::unavailable());
  fs::path folder;
  {
    std::lock_guard session(d->session_mutex);
    if (capture_in_progress(*d)) return err(E::busy());
    if (!writer_usable(*d)) return err(E::unavailable());
    folder = *d->log_folder();
  }
  auto created = create_folder_all(folder);
  if (!created.ok()) return err(E::io_failed(created.error().os_code));
  if (!open_with_system_opener(path_to_lossy_utf8(folder)).ok()) return err(E::io_failed(std::nullopt));
  return json::Value();
}

CaptureCommandResult clear_capture_diagnostics(const CaptureState& d) {
  if (!d) return err(E::unavailable());
  std::lock_guard maintenance(d->maintenance_mutex);
  std::optional<OneShot<CaptureClearResult>::Receiver> receiver;
  {
    std::lock_guard session(d->session_mutex);
    if (capture_in_progress(*d)) return err(E::busy());
    if (!writer_usable(*d)) return err(E::unavailable());
    auto [sender, rx] = OneShot<CaptureClearResult>::make();
    CaptureLogMessage m;
    m.kind = CaptureLogMessage::Kind::ClearLogs;
    m.clear_reply = std::move(sender);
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
  switch (receiver->wait_until(Steady::now() + std::chrono::seconds(5), reply)) {
    case OneShot<CaptureClearResult>::Wait::TimedOut:
      return err(E::busy());
    case OneShot<CaptureClearResult>::Wait::Closed:
      return err(E::unavailable());
    case OneShot<CaptureClearResult>::Wait::Received:
      break;
  }
  {
    std::lock_guard store(d->snapshot_store.mutex);
    d->snapshot_store.snapshots.clear();
    d->snapshot_store.total_weight = 0;
  }
  if (!reply->ok()) return err(reply->error());
  const auto& summary = reply->value();
  json::Object o;
  o.append("removedFileCount", json::Value(summary.removed_file_count));
  o.append("removedBytes", json::Value(summary.removed_bytes));
  o.append("revision", json::Value(summary.revision));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------------------------------------
// Overview, sessions, timeline

CaptureCommandResult get_capture_diagnostics_overview(const CaptureState& d) {
  if (!d) return err(E::unavailable());
  std::shared_ptr<const CaptureDiagnosticsSnapshot> snapshot;
  {
    std::lock_guard maintenance(d->maintenance_mutex);
    if (!writer_usable(*d)) return err(E::unavailable());
    CaptureLogQueue& queue = *d->log_queue();
    std::unordered_set<std::string> active;
    bool in_progress;
    {
      std::lock_guard registry(d->registry_mutex);
      const auto& r = d->registry;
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
      const std::uint64_t sequence = d->snapshot_counter.fetch_add(1) + 1;
      auto built = build_capture_snapshot(reply->value(), d->current_run_id(), active, in_progress, sequence);
      if (!built.ok()) return err(built.error());
      if (built.value()->log_generation != queue.log_generation.load()) return err(E::snapshot_expired());
      snapshot = built.value();
      TOVA_CHECK(store_capture_snapshot(*d, snapshot));
    }
  }
  if (!writer_usable(*d)) return err(E::unavailable());
  const fs::path folder = *d->log_folder();
  const CaptureLogQueue& queue = *d->log_queue();
  const std::uint64_t live = queue.dropped_events.load();
  const std::uint64_t current = std::max(live, snapshot->current_run_dropped_events);
  const std::uint64_t others = snapshot->dropped_events > snapshot->current_run_dropped_events
                                   ? snapshot->dropped_events - snapshot->current_run_dropped_events
                                   : 0;
  const std::uint64_t total = others > UINT64_MAX - current ? UINT64_MAX : others + current;
  std::uint64_t capture_sessions = 0;
  for (const auto& s : snapshot->sessions)
    if (!s.is_lifecycle) ++capture_sessions;
  json::Object o;
  o.append("snapshotId", json::Value(snapshot->snapshot_id));
  o.append("generatedAtMs", json::Value(static_cast<long long>(snapshot->generated_at_ms)));
  o.append("expiresAtMs", json::Value(static_cast<long long>(snapshot->expires_at_ms)));
  o.append("revision", json::Value(snapshot->revision));
  o.append("currentRunId", json::Value(d->current_run_id()));
  o.append("captureInProgress", json::Value(snapshot->capture_in_progress));
  o.append("fileCount", json::Value(snapshot->file_count));
  o.append("totalBytes", json::Value(snapshot->total_bytes));
  o.append("eventCount", json::Value(static_cast<std::uint64_t>(snapshot->events.size())));
  o.append("captureSessionCount", json::Value(capture_sessions));
  o.append("attentionCount", json::Value(snapshot->attention_count));
  o.append("incompleteCount", json::Value(snapshot->incomplete_count));
  o.append("lifecycleEventCount", json::Value(snapshot->lifecycle_event_count));
  o.append("unattributedEventCount", json::Value(snapshot->unattributed_event_count));
  o.append("malformedLineCount", json::Value(snapshot->malformed_line_count));
  o.append("unsupportedSchemaCount", json::Value(snapshot->unsupported_schema_count));
  o.append("droppedEvents", json::Value(total));
  o.append("currentRunDroppedEvents", json::Value(current));
  if (snapshot->oldest_event_at_ms)
    o.append("oldestEventAtMs", json::Value(static_cast<long long>(*snapshot->oldest_event_at_ms)));
  if (snapshot->newest_event_at_ms)
    o.append("newestEventAtMs", json::Value(static_cast<long long>(*snapshot->newest_event_at_ms)));
  o.append("logDirectory", json::Value(path_to_lossy_utf8(folder)));
  o.append("retentionDays", json::Value(d->retention_days()));
  o.append("maxFileBytes", json::Value(kCaptureActiveFileLimit));
  return json::Value(std::move(o));
}

namespace {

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
  return false;
}

}  // namespace

CaptureCommandResult list_capture_diagnostic_sessions(const CaptureState& d, const ListCaptureDiagnosticSessionsRequest& r) {
  if (!d) return err(E::unavailable());
  if (r.limit == 0 || r.limit > 100) return err(E::invalid_request());
  if (r.capture_id && *r.capture_id != kUnknownSessionKey && *r.capture_id != kLifecycleKey &&
      !is_capture_id_form(*r.capture_id))
    return err(E::invalid_request());
  TOVA_TRY(auto snapshot, find_capture_snapshot(*d, r.snapshot_id));
  std::uint64_t total = 0;
  for (const auto& s : snapshot->sessions)
    if (session_matches(s, r)) ++total;
  json::Array items;
  std::uint64_t skipped = 0;
  for (const auto& s : snapshot->sessions) {
    if (items.size() >= r.limit) break;
    if (!session_matches(s, r)) continue;
    if (skipped < r.offset) {
      ++skipped;
      continue;
    }
    items.push_back(capture_session_summary_json(s));
  }
  json::Object o;
  o.append("snapshotId", json::Value(snapshot->snapshot_id));
  o.append("total", json::Value(total));
  o.append("offset", json::Value(r.offset));
  o.append("limit", json::Value(r.limit));
  o.append("items", json::Value(std::move(items)));
  return json::Value(std::move(o));
}

CaptureCommandResult get_capture_diagnostic_timeline(const CaptureState& d, const GetCaptureDiagnosticTimelineRequest& r) {
  if (!d) return err(E::unavailable());
  if (r.limit == 0 || r.limit > 200) return err(E::invalid_request());
  TOVA_TRY(auto snapshot, find_capture_snapshot(*d, r.snapshot_id));
  auto it = snapshot->session_events.find(r.session_key);
  if (it == snapshot->session_events.end()) return err(E::invalid_request());
  const auto& positions = it->second;
  json::Array items;
  std::uint64_t skipped = 0;
  for (auto p = positions.rbegin(); p != positions.rend() && items.size() < r.limit; ++p) {
    if (skipped < r.offset) {
      ++skipped;
      continue;
    }
    items.push_back(capture_log_record_json(snapshot->events[*p]));
  }
  json::Object o;
  o.append("snapshotId", json::Value(snapshot->snapshot_id));
  o.append("sessionKey", json::Value(r.session_key));
  o.append("total", json::Value(static_cast<std::uint64_t>(positions.size())));
  o.append("offset", json::Value(r.offset));
  o.append("limit", json::Value(r.limit));
  o.append("items", json::Value(std::move(items)));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------------------------------------
// Export

namespace {

std::atomic<std::uint64_t> g_export_sequence{0};

}  // namespace

CaptureCommandResult export_capture_diagnostics(const CaptureState& d, const ExportCaptureDiagnosticsRequest& r) {
  if (!d) return err(E::unavailable());
  std::shared_ptr<const CaptureDiagnosticsSnapshot> snapshot;
  std::vector<std::size_t> selected;
  ExportDestination dest;
  FileHandle dir;
  {
    std::lock_guard session(d->session_mutex);
    if (capture_in_progress(*d)) return err(E::busy());
    TOVA_TRY(snapshot, find_capture_snapshot(*d, r.snapshot_id));
    if (!writer_usable(*d)) return err(E::unavailable());
    auto checked = r.destination_path.size() > 32'768
                       ? std::nullopt
                       : jsonl_export_destination(r.destination_path);
    if (!checked) return err(E::invalid_request());
    dest = std::move(*checked);
    const fs::path log_folder = *d->log_folder();
    auto created = create_folder_all(log_folder);
    if (!created.ok()) return err(E::export_failed(created.error().os_code, true));
    // The destination folder is opened once; the temporary file and the rename use this handle.
    dir = FileHandle(open(dest.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return err(E::export_failed(errno, false));
    auto canonical_parent = canonical_folder_of(dir.get(), dest.parent);
    if (!canonical_parent) return err(E::export_failed(errno ? std::optional<int>(errno) : std::nullopt, false));
    char* real_log = realpath(log_folder.c_str(), nullptr);
    if (!real_log) return err(E::export_failed(errno, true));
    const fs::path canonical_log(real_log);
    free(real_log);
    if (is_same_or_inside(*canonical_parent, canonical_log)) return err(E::invalid_request());
    if (r.session_key) {
      auto it = snapshot->session_events.find(*r.session_key);
      if (it == snapshot->session_events.end()) return err(E::invalid_request());
      selected = it->second;
    } else {
      selected.resize(snapshot->events.size());
      for (std::size_t k = 0; k < selected.size(); ++k) selected[k] = k;
    }
  }
  const std::uint64_t sequence = g_export_sequence.fetch_add(1) + 1;
  const std::string temp = fmt::format(".{}.tmp-{}-{}", dest.name, static_cast<long>(getpid()), sequence);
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
    TOVA_CHECK(full_sync(file.get()));
    if (::close(file.release()) != 0) return err(IoError::from_errno(errno, "cannot close the export"));
    if (renameat(dir.get(), temp.c_str(), dir.get(), dest.name.c_str()) != 0)
      return err(IoError::from_errno(errno, "cannot move the export into place"));
    return Unit{};
  };
  auto written = write_out();
  if (!written.ok()) {
    file.reset();
    unlinkat(dir.get(), temp.c_str(), 0);
    return err(E::export_failed(written.error().os_code, false));
  }
  (void)full_sync(dir.get());
  json::Object o;
  o.append("eventCount", json::Value(lines));
  o.append("byteLength", json::Value(bytes));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------------------------------------
// The capture log's switches: saved in the settings first, applied to the running log after.

Status<> set_capture_diagnostics_enabled(const std::shared_ptr<CaptureDiagnostics>& capture, bool enabled) {
  try {
    std::lock_guard lock(settings_write_lock());
    if (!capture) return err("capture diagnostics are unavailable");
    TOVA_TRY(AppSettings settings, current_settings());
    settings.capture_diagnostics_enabled = enabled;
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
    if (days == 0 || days > 365) return err(fmt::format("诊断日志保留天数必须在 {} 到 {} 天之间", 1, 365));
    std::lock_guard lock(settings_write_lock());
    if (!capture) return err("capture diagnostics are unavailable");
    TOVA_TRY(AppSettings settings, current_settings());
    settings.capture_diagnostics_retention_days = days;
    TOVA_CHECK(persist_settings(settings));
    capture->set_retention_days(days);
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

template <typename T>
Result<T> decode_member(CallContext& ctx, std::string_view key, Result<T> (*decoder)(const json::Value&)) {
  TOVA_TRY(const json::Value* raw, ctx.member(key, true));
  auto decoded = decoder(*raw);
  if (!decoded.ok()) return err(ctx.invalid_args(key, decoded.error()));
  return std::move(decoded).value();
}

}  // namespace

void register_capture_diagnostics_commands(CommandRegistry& registry) {
  registry.bind("complete_capture_session", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto capture_id, ctx.arg<std::string>("captureId"));
    TOVA_TRY(auto renderer, ctx.arg<std::string>("rendererInstanceId"));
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
    TOVA_TRY(auto event, decode_member(ctx, "event", decode_capture_log_event_input));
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
    return guarded([&] { return open_capture_diagnostics_folder(d); });
  });
  registry.bind("clear_capture_diagnostics", [](CallContext& ctx) -> CommandResult {
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return guarded([&] { return clear_capture_diagnostics(d); });
  });
  registry.bind("get_capture_diagnostics_overview", [](CallContext& ctx) -> CommandResult {
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return guarded([&] { return get_capture_diagnostics_overview(d); });
  });
  registry.bind("list_capture_diagnostic_sessions", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto request, decode_member(ctx, "request", decode_list_sessions_request));
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return guarded([&] { return list_capture_diagnostic_sessions(d, request); });
  });
  registry.bind("get_capture_diagnostic_timeline", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto request, decode_member(ctx, "request", decode_timeline_request));
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return guarded([&] { return get_capture_diagnostic_timeline(d, request); });
  });
  registry.bind("set_capture_diagnostics_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(bool enabled, ctx.arg<bool>("enabled"));
    return to_null(set_capture_diagnostics_enabled(ctx.states().try_get<CaptureDiagnostics>(), enabled));
  });
  registry.bind("set_capture_diagnostics_retention_days", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::uint64_t days, ctx.arg<std::uint64_t>("days"));
    return to_null(set_capture_diagnostics_retention_days(ctx.states().try_get<CaptureDiagnostics>(),
                                                          ctx.states().try_get<AppDiagnostics>(), days));
  });
  registry.bind("export_capture_diagnostics", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto request, decode_member(ctx, "request", decode_export_request));
    auto d = ctx.states().try_get<CaptureDiagnostics>();
    return guarded([&] { return export_capture_diagnostics(d, request); });
  });
}

}  // namespace tova::diag
