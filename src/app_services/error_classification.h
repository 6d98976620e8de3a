// Vocabularies of the application error log, the input record an event is made from, and the
// classification of a failure's error text into that record. An event never carries the text
// itself: only an error kind, an HTTP status and an operating-system error number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace tova {

// Declaration order is the order of the JSON words; do not reorder.
enum class AppDiagnosticSource : std::uint8_t { Backend, Frontend, Panic };
inline constexpr std::size_t kAppDiagnosticSourceCount = 3;

enum class AppDiagnosticOperation : std::uint8_t {
  Startup,
  DatabaseOpen,
  SettingsLoad,
  SettingsSave,
  StorageMaintenance,
  StorageMove,
  StorageBackup,
  StorageRestore,
  HistoryLoad,
  HistoryWrite,
  OcrInitialize,
  OcrRecognize,
  OcrModels,
  PdfOpen,
  PdfSave,
  PdfRender,
  PdfMerge,
  PdfSplit,
  PdfConvert,
  PdfExport,
  AnnotationLoad,
  AnnotationSave,
  AnnotationExport,
  ClipboardRead,
  ClipboardWrite,
  FileRead,
  FileWrite,
  ShortcutRegistration,
  FrontendError,
  FrontendRender,
  UnhandledRejection,
  NativePanic,
};
inline constexpr std::size_t kAppDiagnosticOperationCount = 32;

enum class AppDiagnosticErrorKind : std::uint8_t {
  Unknown,
  Cancelled,
  Timeout,
  Network,
  Http,
  PermissionDenied,
  NotFound,
  DiskFull,
  Database,
  InvalidData,
  ModelUnavailable,
  ResourceUnavailable,
  OutOfMemory,
  TypeError,
  ReferenceError,
  SyntaxError,
  Panic,
};
inline constexpr std::size_t kAppDiagnosticErrorKindCount = 17;

enum class AppDiagnosticOcrEngine : std::uint8_t { Local, Ollama, LlamaCpp };
inline constexpr std::size_t kAppDiagnosticOcrEngineCount = 3;

enum class AppDiagnosticSourceModule : std::uint8_t {
  App,
  Commands,
  Storage,
  Settings,
  Ocr,
  Pdf,
  Annotation,
  Diagnostics,
  Unknown,
};
inline constexpr std::size_t kAppDiagnosticSourceModuleCount = 9;

// The JSON vocabularies: a string naming the value, no fallback word.
const json::Enum<AppDiagnosticSource>& describe(json::Tag<AppDiagnosticSource>);
const json::Enum<AppDiagnosticOperation>& describe(json::Tag<AppDiagnosticOperation>);
const json::Enum<AppDiagnosticErrorKind>& describe(json::Tag<AppDiagnosticErrorKind>);
const json::Enum<AppDiagnosticOcrEngine>& describe(json::Tag<AppDiagnosticOcrEngine>);
const json::Enum<AppDiagnosticSourceModule>& describe(json::Tag<AppDiagnosticSourceModule>);

// The JSON word of each value ("backend", "database_open", "permission_denied", "llama_cpp", ...).
std::string_view to_word(AppDiagnosticSource value);
std::string_view to_word(AppDiagnosticOperation value);
std::string_view to_word(AppDiagnosticErrorKind value);
std::string_view to_word(AppDiagnosticOcrEngine value);
std::string_view to_word(AppDiagnosticSourceModule value);

// Exact, case-sensitive match of the JSON word; there is no fallback word, so anything else is
// std::nullopt.
std::optional<AppDiagnosticSource> parse_app_diagnostic_source(std::string_view word);
std::optional<AppDiagnosticOperation> parse_app_diagnostic_operation(std::string_view word);
std::optional<AppDiagnosticErrorKind> parse_app_diagnostic_error_kind(std::string_view word);
std::optional<AppDiagnosticOcrEngine> parse_app_diagnostic_ocr_engine(std::string_view word);
std::optional<AppDiagnosticSourceModule> parse_app_diagnostic_source_module(std::string_view word);

// What an application error log event is made from: sent by the front end, or built from a backend
// failure by classify_error_kind. Fields in their declared order (JSON keys operation, errorKind,
// durationMs, httpStatus, osCode, ocrEngine, clientDroppedEvents).
struct AppDiagnosticInput {
  AppDiagnosticOperation operation = AppDiagnosticOperation::Startup;
  AppDiagnosticErrorKind error_kind = AppDiagnosticErrorKind::Unknown;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint16_t> http_status;  // any value here; the log keeps only 100..599
  std::optional<std::int32_t> os_code;
  std::optional<AppDiagnosticOcrEngine> ocr_engine;
  std::optional<std::uint32_t> client_dropped_events;

  bool operator==(const AppDiagnosticInput&) const = default;
};
// An object of the seven keys (any other key and a repeated key fail; operation and errorKind are
// required; null means absent), or an array of 2 to 7 values in key order.
const json::Record<AppDiagnosticInput>& describe(json::Tag<AppDiagnosticInput>);

// For each marker in order: its first occurrence in text, then the run of ASCII digits and '-'
// right after it (at most 12 characters) read as a signed 32-bit decimal number. The first marker
// that yields a number wins; otherwise std::nullopt. Never fails.
std::optional<std::int32_t> extract_error_code_after(std::string_view text,
                                                     std::initializer_list<std::string_view> markers);

// Reduces a failure's error text (UTF-8, English or Chinese, any source) to an error kind plus an
// HTTP status (kept only when 100..599) and an OS error code when the text names them. The other
// optional fields stay empty; callers fill duration_ms themselves. Never fails; keeps no state.
AppDiagnosticInput classify_error_kind(AppDiagnosticOperation operation, std::string_view error_text);

}  // namespace tova
