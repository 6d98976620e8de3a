// Capture sessions and renderer leases: which capture ids the process knows, which sessions wait
// for a window, which renderer holds which capture, OCR activity on a capture, and completions.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture_diagnostics/errors.h"
#include "capture_diagnostics/record.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::diag {

class CaptureDiagnostics;

inline constexpr std::chrono::seconds kCaptureExpiry{300};
inline constexpr std::size_t kMaxOpenSessions = 512;
inline constexpr std::size_t kMaxRendererLeases = 512;
inline constexpr std::size_t kMaxKnownCaptureIds = 4096;

enum class CaptureMode : std::uint8_t { Region, ScrollManual, ScrollAuto };
std::string_view to_word(CaptureMode mode);
const json::Enum<CaptureMode>& describe(json::Tag<CaptureMode>);

struct FrozenTriggerOptions {
  bool hide_main = false;
  bool hide_hud = false;
  std::string language;
  bool operator==(const FrozenTriggerOptions&) const = default;
};
const json::Record<FrozenTriggerOptions>& describe(json::Tag<FrozenTriggerOptions>);

// The payload of "screenshot-shortcut-triggered" and the trigger of an open session. copy_mode and
// ocr_engine never hold the fallback word.
struct ScreenshotShortcutTrigger {
  std::string capture_id;
  std::int64_t shortcut_at_ms = 0;
  CaptureMode capture_mode = CaptureMode::Region;
  std::optional<CaptureCopyMode> copy_mode;
  std::optional<CaptureOcrEngine> ocr_engine;
  bool annotate = false;
  std::optional<FrozenTriggerOptions> frozen;
};
const json::Record<ScreenshotShortcutTrigger>& describe(json::Tag<ScreenshotShortcutTrigger>);
json::Value trigger_json(const ScreenshotShortcutTrigger& trigger);

struct OpenCaptureSession {
  ScreenshotShortcutTrigger trigger;
  MonoInstant deadline{};
};

struct RendererLease {
  std::string renderer_instance_id;
  MonoInstant deadline{};
  std::uint64_t sequence = 0;
  std::uint64_t running_requests = 0;
  bool launch_claimed = false;
};

struct CompletionRequester {
  enum class Kind : std::uint8_t { Backend, BackendExpiry, Renderer };
  Kind kind = Kind::Backend;
  std::string renderer;  // Renderer only
  bool operator==(const CompletionRequester&) const = default;
};

enum class CompletionState : std::uint8_t { NotRecorded, Recording, Recorded };

struct CaptureCompletion {
  CompletionRequester requester;
  CompletionState state = CompletionState::NotRecorded;
};

struct CaptureSessionRegistry {
  std::deque<std::string> known_capture_order;
  std::deque<OpenCaptureSession> open_sessions;
  std::optional<std::string> active_capture_id;
  std::optional<std::string> last_lease_renderer;
  std::unordered_map<std::string, RendererLease> renderer_leases;
  std::unordered_set<std::string> backend_captures;
  std::unordered_set<std::string> known_capture_ids;
  std::unordered_map<std::string, std::uint64_t> capture_sequences;
  std::unordered_map<std::string, CaptureCompletion> completions;

  bool has_open_session(std::string_view id) const;
  bool in_use(const std::string& id) const;
};

// Registry primitives; the caller holds the registry lock.
void register_capture_session(CaptureSessionRegistry& registry, const std::string& id, std::uint64_t sequence);
bool capture_leased_by_renderer(const CaptureSessionRegistry& registry, std::string_view renderer,
                                const std::string& id);
bool release_capture_lease(CaptureSessionRegistry& registry, const std::string& id);
void recompute_active_capture_id(CaptureSessionRegistry& registry);
void evict_known_capture_ids(CaptureSessionRegistry& registry);

struct BegunCapture {
  std::string capture_id;
  std::int64_t shortcut_at_ms = 0;
};

BegunCapture begin_capture_session(CaptureDiagnostics& diagnostics, CaptureMode mode,
                                   std::optional<CaptureCopyMode> copy_mode, std::optional<CaptureOcrEngine> ocr_engine,
                                   bool annotate, std::optional<FrozenTriggerOptions> frozen);
void release_capture_session(CaptureDiagnostics& diagnostics, const std::string& id);
Result<bool, CaptureDiagnosticsCommandError> complete_capture_session_for_renderer(CaptureDiagnostics& diagnostics,
                                                                                  std::string_view renderer,
                                                                                  std::string_view id);
Result<bool, CaptureDiagnosticsCommandError> renew_capture_session_lease(CaptureDiagnostics& diagnostics,
                                                                        std::string_view renderer,
                                                                        std::string_view id);
// The failure path of a screenshot launch; returns the message unchanged.
std::string touch_capture_session(CaptureDiagnostics* diagnostics, const std::string& id,
                                  const std::optional<std::string>& renderer, std::string message,
                                  std::optional<std::int32_t> os_error_code);

// Keeps a leased capture from expiring while an OCR request runs.
class CaptureActivityGuard {
 public:
  CaptureActivityGuard() = default;
  CaptureActivityGuard(std::shared_ptr<CaptureDiagnostics> diagnostics, std::string id)
      : diagnostics_(std::move(diagnostics)), id_(std::move(id)) {}
  CaptureActivityGuard(CaptureActivityGuard&&) noexcept = default;
  CaptureActivityGuard& operator=(CaptureActivityGuard&& o) noexcept {
    if (this != &o) {
      release();
      diagnostics_ = std::move(o.diagnostics_);
      id_ = std::move(o.id_);
    }
    return *this;
  }
  ~CaptureActivityGuard() { release(); }
  bool active() const { return diagnostics_ != nullptr; }

 private:
  void release();
  std::shared_ptr<CaptureDiagnostics> diagnostics_;
  std::string id_;
};
CaptureActivityGuard acquire_capture_activity(const std::shared_ptr<CaptureDiagnostics>& diagnostics,
                                              const std::optional<std::string>& id);

// The session key events of a caller are logged under.
std::string resolve_capture_session_key(CaptureDiagnostics* diagnostics, const std::optional<std::string>& id);

// Closes open sessions (and idle leases) whose deadline passed by recording their final outcome;
// returns how many records were handed on.
std::uint64_t expire_capture_sessions(CaptureDiagnostics& diagnostics, bool include_leases);

// Emits "screenshot-shortcut-triggered" to every web view.
Status<> emit_screenshot_shortcut_triggered(const ScreenshotShortcutTrigger& trigger);

// ---------------------------------------------------------------------------------------------
// Recording a capture event

enum class CaptureEventSource : std::uint8_t { Backend, Frontend };

// Builds the record and hands it to the writer. With recording on: true when the line was queued
// (for a final outcome already recorded: whether the writer runs). With recording off: true when a
// final outcome released its capture session.
bool record_capture_event(CaptureDiagnostics& diagnostics, CaptureEventSource source, CaptureEvent event,
                          const std::optional<std::string>& renderer_instance_id);
// A back-end event through the registered state; false when there is none.
bool record_backend_capture_event(CaptureDiagnostics* diagnostics, CaptureEvent event);

// Whether a record of these details survives a full queue.
bool is_protected_capture_event(const CaptureEventDetails& details);

}  // namespace tova::diag
