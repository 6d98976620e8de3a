// The capture event record: one line of the capture event log. Its 39 fields, the eleven word
// vocabularies (each ending in the fallback word "unknown"), the line writer and reader, and the
// value rules every stored record satisfies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tova::diag {

// Vocabulary lists: enumerator and JSON word, in declaration order. The last word is the fallback.
#define TOVA_CAPTURE_LOG_SOURCE(X) \
  X(Backend, "backend") \
  X(Frontend, "frontend") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_OUTCOME(X) \
  X(Requested, "requested") \
  X(Received, "received") \
  X(Started, "started") \
  X(Ready, "ready") \
  X(Success, "success") \
  X(Failed, "failed") \
  X(Error, "error") \
  X(Ignored, "ignored") \
  X(Changed, "changed") \
  X(Cancelled, "cancelled") \
  X(Timeout, "timeout") \
  X(NoImage, "no_image") \
  X(Superseded, "superseded") \
  X(Dropped, "dropped") \
  X(Degraded, "degraded") \
  X(Skipped, "skipped") \
  X(Completed, "completed") \
  X(Preserved, "preserved") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_CLIPBOARD_FORMAT(X) \
  X(CfBitmap, "cf_bitmap") \
  X(CfDib, "cf_dib") \
  X(CfDibV5, "cf_dib_v5") \
  X(Png, "png") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_MAIN_VIEW(X) \
  X(Instant, "instant") \
  X(Pdf, "pdf") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_LEFT_PANE_MODE(X) \
  X(Image, "image") \
  X(Paste, "paste") \
  X(Path, "path") \
  X(Transfer, "transfer") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_OCR_ENGINE(X) \
  X(Local, "local") \
  X(Ollama, "ollama") \
  X(LlamaCpp, "llama_cpp") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_COPY_MODE(X) \
  X(None, "none") \
  X(Image, "image") \
  X(ImagePath, "image_path") \
  X(OcrMarkdown, "ocr_markdown") \
  X(OcrPlaintext, "ocr_plaintext") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_SCROLL_MODE(X) \
  X(Manual, "manual") \
  X(Automatic, "automatic") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_SCROLL_PARTIAL_REASON(X) \
  X(CaptureLimitReached, "capture_limit_reached") \
  X(ContentChanged, "content_changed") \
  X(FrameSourceLost, "frame_source_lost") \
  X(LowMatchConfidence, "low_match_confidence") \
  X(NoOverlap, "no_overlap") \
  X(StitchFailed, "stitch_failed") \
  X(UserFinishedEarly, "user_finished_early") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_STAGE(X) \
  X(ShortcutPressed, "shortcut_pressed") \
  X(ShortcutEventEmitted, "shortcut_event_emitted") \
  X(PrintScreenHookPressed, "print_screen_hook_pressed") \
  X(PrintScreenHookReleased, "print_screen_hook_released") \
  X(PrintScreenHookBypassed, "print_screen_hook_bypassed") \
  X(PrintScreenHotkeyReceived, "print_screen_hotkey_received") \
  X(ShortcutRegistrationSucceeded, "shortcut_registration_succeeded") \
  X(ShortcutRegistrationFailed, "shortcut_registration_failed") \
  X(ListenerSetupSucceeded, "listener_setup_succeeded") \
  X(ListenerSetupFailed, "listener_setup_failed") \
  X(ListenerReceived, "listener_received") \
  X(StorageGate, "storage_gate") \
  X(CancelPreviousWaitRequested, "cancel_previous_wait_requested") \
  X(CancelPreviousWaitCompleted, "cancel_previous_wait_completed") \
  X(CancelPreviousWaitFailed, "cancel_previous_wait_failed") \
  X(CaptureFlowStarted, "capture_flow_started") \
  X(BaselineStarted, "baseline_started") \
  X(BaselineCaptured, "baseline_captured") \
  X(BaselineFailed, "baseline_failed") \
  X(WindowHideStarted, "window_hide_started") \
  X(WindowHidden, "window_hidden") \
  X(HideSkipped, "hide_skipped") \
  X(WindowStateObserved, "window_state_observed") \
  X(ToolInvokeStarted, "tool_invoke_started") \
  X(ToolInvoked, "tool_invoked") \
  X(ToolInvokeFailed, "tool_invoke_failed") \
  X(ScreenclipLaunchRequested, "screenclip_launch_requested") \
  X(ScreenclipLaunched, "screenclip_launched") \
  X(WaitRequested, "wait_requested") \
  X(WaitStarted, "wait_started") \
  X(ClipboardWaitStarted, "clipboard_wait_started") \
  X(ClipboardWaitCompleted, "clipboard_wait_completed") \
  X(ListenerThreadStarted, "listener_thread_started") \
  X(ListenerClassRegistered, "listener_class_registered") \
  X(ListenerWindowCreated, "listener_window_created") \
  X(ListenerRegistered, "listener_registered") \
  X(ListenerTimeoutTimerCreated, "listener_timeout_timer_created") \
  X(ListenerForegroundTimerCreated, "listener_foreground_timer_created") \
  X(ListenerCancelTimerCreated, "listener_cancel_timer_created") \
  X(ListenerMessageLoopFailed, "listener_message_loop_failed") \
  X(ListenerReady, "listener_ready") \
  X(ClipboardUpdate, "clipboard_update") \
  X(ClipboardImageDetected, "clipboard_image_detected") \
  X(ClipboardDebounceStarted, "clipboard_debounce_started") \
  X(SnippingToolSeen, "snipping_tool_seen") \
  X(SnippingToolGone, "snipping_tool_gone") \
  X(CancelRequested, "cancel_requested") \
  X(CancelObserved, "cancel_observed") \
  X(WaitChanged, "wait_changed") \
  X(WaitCancelled, "wait_cancelled") \
  X(WaitTimeout, "wait_timeout") \
  X(WaitFinished, "wait_finished") \
  X(ClipboardSequenceChecked, "clipboard_sequence_checked") \
  X(ClipboardReadStarted, "clipboard_read_started") \
  X(ClipboardReadFinished, "clipboard_read_finished") \
  X(ClipboardReadSucceeded, "clipboard_read_succeeded") \
  X(ClipboardReadFailed, "clipboard_read_failed") \
  X(WindowShowStarted, "window_show_started") \
  X(WindowShown, "window_shown") \
  X(ShowSkipped, "show_skipped") \
  X(PreviewUpdated, "preview_updated") \
  X(ImagePersistStarted, "image_persist_started") \
  X(ImagePersistFinished, "image_persist_finished") \
  X(AssetSaveStarted, "asset_save_started") \
  X(AssetSaveSucceeded, "asset_save_succeeded") \
  X(AssetSaveFailed, "asset_save_failed") \
  X(Superseded, "superseded") \
  X(SupersededAssetCleanup, "superseded_asset_cleanup") \
  X(CopyStarted, "copy_started") \
  X(CopyCompleted, "copy_completed") \
  X(CopyFailed, "copy_failed") \
  X(CopySkipped, "copy_skipped") \
  X(OcrQueued, "ocr_queued") \
  X(OcrStarted, "ocr_started") \
  X(OcrCompleted, "ocr_completed") \
  X(OcrFailed, "ocr_failed") \
  X(OcrPreserved, "ocr_preserved") \
  X(HistoryPersistStarted, "history_persist_started") \
  X(HistoryPersistFinished, "history_persist_finished") \
  X(HistoryCreateStarted, "history_create_started") \
  X(HistoryCreateCompleted, "history_create_completed") \
  X(HistoryCreateFailed, "history_create_failed") \
  X(CapturePreserved, "capture_preserved") \
  X(PreviewOverwrittenByHistory, "preview_overwritten_by_history") \
  X(PreviewOverwrittenByOcrQueue, "preview_overwritten_by_ocr_queue") \
  X(PreviewOverwrittenByNewCapture, "preview_overwritten_by_new_capture") \
  X(PreviewOverwrittenByManualImage, "preview_overwritten_by_manual_image") \
  X(PreviewClearedByUser, "preview_cleared_by_user") \
  X(WindowRestoreStarted, "window_restore_started") \
  X(WindowRestored, "window_restored") \
  X(CaptureCompleted, "capture_completed") \
  X(CaptureFailed, "capture_failed") \
  X(CaptureSuperseded, "capture_superseded") \
  X(ScrollStartRequested, "scroll_start_requested") \
  X(ScrollStartFailed, "scroll_start_failed") \
  X(ScrollSelecting, "scroll_selecting") \
  X(ScrollReady, "scroll_ready") \
  X(ScrollCapturing, "scroll_capturing") \
  X(ScrollPaused, "scroll_paused") \
  X(ScrollFinalizing, "scroll_finalizing") \
  X(ScrollSaving, "scroll_saving") \
  X(ScrollCompleted, "scroll_completed") \
  X(ScrollPartial, "scroll_partial") \
  X(ScrollCancelled, "scroll_cancelled") \
  X(ScrollError, "scroll_error") \
  X(FinalOutcome, "final_outcome") \
  X(Unknown, "unknown")

#define TOVA_CAPTURE_ERROR_KIND(X) \
  X(EventEmitFailed, "event_emit_failed") \
  X(ShortcutDeliveryExpired, "shortcut_delivery_expired") \
  X(RendererLeaseExpired, "renderer_lease_expired") \
  X(ShortcutRegistrationFailed, "shortcut_registration_failed") \
  X(ListenerSetupFailed, "listener_setup_failed") \
  X(StorageGateActive, "storage_gate_active") \
  X(CancelPreviousWaitFailed, "cancel_previous_wait_failed") \
  X(BaselineFailed, "baseline_failed") \
  X(WindowHideFailed, "window_hide_failed") \
  X(ToolInvokeFailed, "tool_invoke_failed") \
  X(ClipboardWaitFailed, "clipboard_wait_failed") \
  X(ClipboardSequenceFailed, "clipboard_sequence_failed") \
  X(ClipboardReadFailed, "clipboard_read_failed") \
  X(WindowShowFailed, "window_show_failed") \
  X(AssetSaveFailed, "asset_save_failed") \
  X(SupersededAssetCleanupFailed, "superseded_asset_cleanup_failed") \
  X(CopyFailed, "copy_failed") \
  X(OcrFailed, "ocr_failed") \
  X(HistoryCreateFailed, "history_create_failed") \
  X(PreviewOverwrittenByHistory, "preview_overwritten_by_history") \
  X(PreviewOverwrittenByOcrQueue, "preview_overwritten_by_ocr_queue") \
  X(PreviewUpdateFailed, "preview_update_failed") \
  X(ScreenclipLaunchFailed, "screenclip_launch_failed") \
  X(ListenerClassRegistrationFailed, "listener_class_registration_failed") \
  X(ListenerWindowCreationFailed, "listener_window_creation_failed") \
  X(ClipboardListenerRegistrationFailed, "clipboard_listener_registration_failed") \
  X(TimeoutTimerCreationFailed, "timeout_timer_creation_failed") \
  X(ForegroundTimerCreationFailed, "foreground_timer_creation_failed") \
  X(CancelTimerCreationFailed, "cancel_timer_creation_failed") \
  X(DebounceTimerCreationFailed, "debounce_timer_creation_failed") \
  X(ListenerMessageLoopFailed, "listener_message_loop_failed") \
  X(MonitorChannelClosed, "monitor_channel_closed") \
  X(ClipboardOpenFailed, "clipboard_open_failed") \
  X(ClipboardLockFailed, "clipboard_lock_failed") \
  X(ClipboardDataTooSmall, "clipboard_data_too_small") \
  X(ClipboardDataTooLarge, "clipboard_data_too_large") \
  X(ClipboardImageMissing, "clipboard_image_missing") \
  X(ClipboardImageUnavailable, "clipboard_image_unavailable") \
  X(ClipboardContentChanged, "clipboard_content_changed") \
  X(ClipboardDecodeFailed, "clipboard_decode_failed") \
  X(PngEncodeFailed, "png_encode_failed") \
  X(TaskJoinFailed, "task_join_failed") \
  X(ImageInputEmpty, "image_input_empty") \
  X(ImageInputTooLarge, "image_input_too_large") \
  X(ImageNormalizationFailed, "image_normalization_failed") \
  X(ImageFileWriteFailed, "image_file_write_failed") \
  X(AssetRegistrationFailed, "asset_registration_failed") \
  X(StorageUnavailable, "storage_unavailable") \
  X(ScrollCaptureBusy, "scroll_capture_busy") \
  X(ScrollPermissionRequired, "scroll_permission_required") \
  X(ScrollPlatformUnavailable, "scroll_platform_unavailable") \
  X(ScrollInvalidRegion, "scroll_invalid_region") \
  X(ScrollFrameCaptureFailed, "scroll_frame_capture_failed") \
  X(ScrollFrameSourceLost, "scroll_frame_source_lost") \
  X(ScrollStitchFailed, "scroll_stitch_failed") \
  X(ScrollWindowFailed, "scroll_window_failed") \
  X(ScrollSessionInterrupted, "scroll_session_interrupted") \
  X(UnknownSession, "unknown_session") \
  X(Unknown, "unknown")

// Reading a vocabulary: a word of the list gives its value, any other text the fallback "unknown".
#define TOVA_DIAG_ENUMERATOR(name, word) name,
#define TOVA_DIAG_DECLARE_VOCAB(Type, LIST)                      \
  enum class Type : std::uint8_t { LIST(TOVA_DIAG_ENUMERATOR) }; \
  std::string_view to_word(Type value);                          \
  const json::Enum<Type>& describe(json::Tag<Type>);

TOVA_DIAG_DECLARE_VOCAB(CaptureLogSource, TOVA_CAPTURE_LOG_SOURCE)
TOVA_DIAG_DECLARE_VOCAB(CaptureOutcome, TOVA_CAPTURE_OUTCOME)
TOVA_DIAG_DECLARE_VOCAB(CaptureClipboardFormat, TOVA_CAPTURE_CLIPBOARD_FORMAT)
TOVA_DIAG_DECLARE_VOCAB(CaptureMainView, TOVA_CAPTURE_MAIN_VIEW)
TOVA_DIAG_DECLARE_VOCAB(CaptureLeftPaneMode, TOVA_CAPTURE_LEFT_PANE_MODE)
TOVA_DIAG_DECLARE_VOCAB(CaptureOcrEngine, TOVA_CAPTURE_OCR_ENGINE)
TOVA_DIAG_DECLARE_VOCAB(CaptureCopyMode, TOVA_CAPTURE_COPY_MODE)
TOVA_DIAG_DECLARE_VOCAB(CaptureScrollMode, TOVA_CAPTURE_SCROLL_MODE)
TOVA_DIAG_DECLARE_VOCAB(CaptureScrollPartialReason, TOVA_CAPTURE_SCROLL_PARTIAL_REASON)
TOVA_DIAG_DECLARE_VOCAB(CaptureStage, TOVA_CAPTURE_STAGE)
TOVA_DIAG_DECLARE_VOCAB(CaptureErrorKind, TOVA_CAPTURE_ERROR_KIND)

struct CaptureScrollMetadata {
  std::optional<std::string> capture_id;
  CaptureScrollMode mode = CaptureScrollMode::Manual;
  std::uint32_t frame_count = 0;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::optional<CaptureScrollPartialReason> partial_reason;
  std::optional<bool> error_recoverable;
  bool operator==(const CaptureScrollMetadata&) const = default;
};
// Also read from an array of its values in field order, at least up to the frame count.
const json::Record<CaptureScrollMetadata>& describe(json::Tag<CaptureScrollMetadata>);

// Fields 14 to 39 of a record: what the producer of an event reports.
struct CaptureEventDetails {
  CaptureStage stage = CaptureStage::Unknown;
  std::optional<CaptureOutcome> outcome;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> shortcut_to_frontend_ms;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> byte_length;
  std::optional<std::int64_t> asset_file_pk;
  std::optional<std::uint32_t> clipboard_sequence;
  std::vector<CaptureClipboardFormat> clipboard_formats;
  std::optional<CaptureErrorKind> error_kind;
  std::optional<std::int32_t> os_error_code;
  std::optional<std::int64_t> native_result;
  std::optional<std::uint64_t> session_generation;
  std::optional<CaptureMainView> main_view;
  std::optional<CaptureLeftPaneMode> left_pane_mode;
  std::optional<bool> history_search_active;
  std::optional<bool> viewing_history_active;
  std::optional<bool> window_visible;
  std::optional<bool> window_minimized;
  std::optional<bool> window_focused;
  std::optional<bool> screenshot_shortcut_enabled;
  std::optional<std::uint32_t> queue_depth;
  std::optional<std::string> record_id;
  std::optional<CaptureOcrEngine> ocr_engine;
  std::optional<CaptureCopyMode> copy_mode;
  std::optional<CaptureScrollMetadata> scroll_capture;
  bool operator==(const CaptureEventDetails&) const = default;
};

// An event as a producer hands it in: the capture id it names (possibly empty) and its details.
struct CaptureEvent {
  std::string capture_id;
  CaptureEventDetails details;
};
// The `event` argument of log_capture_event: captureId, then the details' keys at the same level;
// unknown keys are skipped, a repeated key is refused, the positional form is accepted.
const json::Record<CaptureEvent>& describe(json::Tag<CaptureEvent>);

struct CaptureLogRecord {
  std::uint8_t schema_version = 1;
  std::string timestamp;
  std::int64_t timestamp_ms = 0;
  std::uint64_t monotonic_ms = 0;
  std::uint64_t event_sequence = 0;
  std::string run_id;
  std::string app_version;
  std::uint32_t process_id = 0;
  CaptureLogSource source = CaptureLogSource::Backend;
  std::string capture_id;
  bool session_known = false;
  std::optional<std::uint64_t> dropped_events;
  bool retention_truncated = false;
  CaptureEventDetails details;
  bool operator==(const CaptureLogRecord&) const = default;
};
// The stored line: an object only, unknown keys skipped, a repeated key refused, and the scroll
// metadata as an object or null.
const json::Record<CaptureLogRecord>& describe(json::Tag<CaptureLogRecord>);

inline constexpr std::string_view kUnknownSessionKey = "unknown-session";
inline constexpr std::string_view kLifecycleKey = "lifecycle";

// The record as one compact JSON object, without a line end.
std::string write_capture_log_record(const CaptureLogRecord& record);
void append_capture_log_record(std::string& out, const CaptureLogRecord& record);

// Parses one stored line; nothing when the text is not a record. Value rules are not applied.
std::optional<CaptureLogRecord> read_capture_log_record(std::string_view text);

// The schemaVersion of a line, reading nothing else but checking that the line is one well-formed
// JSON value; nothing when the probe fails.
std::optional<std::uint64_t> probe_capture_schema_version(std::string_view text);

// Both of the above on one parse of the line: nothing when the probe fails, else the version and,
// for version 1, the record when the line is one.
struct CaptureLineReading {
  std::uint64_t schema_version = 0;
  std::optional<CaptureLogRecord> record;
};
std::optional<CaptureLineReading> read_capture_log_line(std::string_view text);

// V1 to V5 hold → the normalised record (V3's second sentence, V6 to V10 applied); else nothing.
std::optional<CaptureLogRecord> validate_capture_log_record(CaptureLogRecord record);
// V6 to V10 on the producer's fields.
void normalize_capture_event_details(CaptureEventDetails& details);

std::optional<std::string> sanitize_capture_record_id(std::optional<std::string> record_id);
CaptureScrollMetadata sanitize_scroll_capture_metadata(CaptureScrollMetadata metadata);

// "YYYY-MM-DDThh:mm:ss.sssZ" of an instant; valid for 0 <= ms <= kMaxCaptureTimestampMs.
std::string format_capture_timestamp(std::int64_t ms);
// The last millisecond of the year 9999: the range of the calendar conversion used.
inline constexpr std::int64_t kMaxCaptureTimestampMs = 253'402'300'799'999;

// Id syntax shared by capture ids and renderer instance ids: 1 to 96 bytes of ASCII letters,
// digits and "-".
bool is_valid_capture_token(std::string_view id);
// "cap-" D "-" D "-" D with each D 1 to 20 ASCII digits.
bool is_capture_id_form(std::string_view id);
// V2: "run-" D "-" D.
bool is_run_id_form(std::string_view id);

}  // namespace tova::diag
