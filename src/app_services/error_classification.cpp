/*
 * Reduces free-form error text to a small diagnostic record and gives the diagnostic enumerations
 * their JSON words. classify_error_kind lower-cases a bounded prefix of the text, lets the ordered
 * keyword table choose the kind, and then reads an HTTP status and an OS error number after fixed
 * markers; a status can still turn an unknown kind into an HTTP one. The word tables are the
 * single source for to_word and the parse functions, which both go through the describe overloads.
 * Those descriptions are built once, on first use.
 */
#include "app_services/error_classification.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/text_util.h"
#include "core/json_record.h"
#include "app_services/ui_text_support.h"

namespace tova {

namespace {

// Indexed by the enumerators' values, which follow these lists.
constexpr std::array<std::string_view, kAppDiagnosticSourceCount> kSourceWords = {
    "backend", "frontend", "panic"};

// A word's position is its enumerator's value: "database_open" at index 1 belongs to DatabaseOpen.
// A list longer than the count does not compile, but a shorter one does and leaves empty words at
// the end, so enumerator, count and word must change together.
constexpr std::array<std::string_view, kAppDiagnosticOperationCount> kOperationWords = {
    "startup",         "database_open",   "settings_load",      "settings_save",
    "storage_maintenance", "storage_move", "storage_backup",    "storage_restore",
    "history_load",    "history_write",   "ocr_initialize",     "ocr_recognize",
    "ocr_models",      "pdf_open",        "pdf_save",           "pdf_render",
    "pdf_merge",       "pdf_split",       "pdf_convert",        "pdf_export",
    "annotation_load", "annotation_save", "annotation_export",  "clipboard_read",
    "clipboard_write", "file_read",       "file_write",         "shortcut_registration",
    "frontend_error",  "frontend_render", "unhandled_rejection", "native_panic"};

// No keyword maps to "type_error", "reference_error", "syntax_error" or "panic", so
// classify_error_kind does not yield them; they serve records that arrive with their kind already
// set.
constexpr std::array<std::string_view, kAppDiagnosticErrorKindCount> kErrorKindWords = {
    "unknown",       "cancelled",         "timeout",         "network",
    "http",          "permission_denied", "not_found",       "disk_full",
    "database",      "invalid_data",      "model_unavailable", "resource_unavailable",
    "out_of_memory", "type_error",        "reference_error", "syntax_error",
    "panic"};

constexpr std::array<std::string_view, kAppDiagnosticOcrEngineCount> kOcrEngineWords = {
    "local", "ollama", "llama_cpp"};

constexpr std::array<std::string_view, kAppDiagnosticSourceModuleCount> kSourceModuleWords = {
    "app", "commands", "storage", "settings", "ocr", "pdf", "annotation", "diagnostics", "unknown"};

// One row of the keyword table. The text is searched as a plain substring of what prepared_text
// returns, without word boundaries, so its ASCII letters must be lower case: a row with "Timeout"
// could never match.
struct Keyword {
  std::string_view text;
  AppDiagnosticErrorKind kind;
};

// Tested in this order; the first keyword found decides. The order settles overlaps: "model not
// found" is a model failure rather than a missing file, "network error, http status 502" is a
// network failure, "database" comes before "not found", "invalid" before "not available".
constexpr Keyword kKeywords[] = {
    {"cancelled", AppDiagnosticErrorKind::Cancelled},
    {"canceled", AppDiagnosticErrorKind::Cancelled},
    {"aborterror", AppDiagnosticErrorKind::Cancelled},
    {"已取消", AppDiagnosticErrorKind::Cancelled},
    {"用户取消", AppDiagnosticErrorKind::Cancelled},
    {"operation was aborted", AppDiagnosticErrorKind::Cancelled},
    {"operation aborted", AppDiagnosticErrorKind::Cancelled},
    {"request was aborted", AppDiagnosticErrorKind::Cancelled},
    {"request aborted", AppDiagnosticErrorKind::Cancelled},
    {"aborted by user", AppDiagnosticErrorKind::Cancelled},
    {"timeout", AppDiagnosticErrorKind::Timeout},
    {"timed out", AppDiagnosticErrorKind::Timeout},
    {"超时", AppDiagnosticErrorKind::Timeout},
    {"no space left", AppDiagnosticErrorKind::DiskFull},
    {"disk full", AppDiagnosticErrorKind::DiskFull},
    {"磁盘空间不足", AppDiagnosticErrorKind::DiskFull},
    {"permission denied", AppDiagnosticErrorKind::PermissionDenied},
    {"access denied", AppDiagnosticErrorKind::PermissionDenied},
    {"拒绝访问", AppDiagnosticErrorKind::PermissionDenied},
    {"权限不足", AppDiagnosticErrorKind::PermissionDenied},
    {"out of memory", AppDiagnosticErrorKind::OutOfMemory},
    {"allocation failed", AppDiagnosticErrorKind::OutOfMemory},
    {"内存不足", AppDiagnosticErrorKind::OutOfMemory},
    {"model not found", AppDiagnosticErrorKind::ModelUnavailable},
    {"model is not", AppDiagnosticErrorKind::ModelUnavailable},
    {"model unavailable", AppDiagnosticErrorKind::ModelUnavailable},
    {"model not loaded", AppDiagnosticErrorKind::ModelUnavailable},
    {"模型未", AppDiagnosticErrorKind::ModelUnavailable},
    {"模型不可用", AppDiagnosticErrorKind::ModelUnavailable},
    {"connection refused", AppDiagnosticErrorKind::Network},
    {"connection reset", AppDiagnosticErrorKind::Network},
    {"connection aborted", AppDiagnosticErrorKind::Network},
    {"network", AppDiagnosticErrorKind::Network},
    {"failed to fetch", AppDiagnosticErrorKind::Network},
    {"dns", AppDiagnosticErrorKind::Network},
    {"连接失败", AppDiagnosticErrorKind::Network},
    {"连接被拒绝", AppDiagnosticErrorKind::Network},
    {"http status", AppDiagnosticErrorKind::Http},
    {"status code", AppDiagnosticErrorKind::Http},
    {"status:", AppDiagnosticErrorKind::Http},
    {"sqlite", AppDiagnosticErrorKind::Database},
    {"database", AppDiagnosticErrorKind::Database},
    {"数据库", AppDiagnosticErrorKind::Database},
    {"no such file", AppDiagnosticErrorKind::NotFound},
    {"not found", AppDiagnosticErrorKind::NotFound},
    {"找不到", AppDiagnosticErrorKind::NotFound},
    {"不存在", AppDiagnosticErrorKind::NotFound},
    {"invalid", AppDiagnosticErrorKind::InvalidData},
    {"corrupt", AppDiagnosticErrorKind::InvalidData},
    {"malformed", AppDiagnosticErrorKind::InvalidData},
    {"decode", AppDiagnosticErrorKind::InvalidData},
    {"parse", AppDiagnosticErrorKind::InvalidData},
    {"无效", AppDiagnosticErrorKind::InvalidData},
    {"损坏", AppDiagnosticErrorKind::InvalidData},
    {"not initialized", AppDiagnosticErrorKind::ResourceUnavailable},
    {"not available", AppDiagnosticErrorKind::ResourceUnavailable},
    {"unavailable", AppDiagnosticErrorKind::ResourceUnavailable},
    {"未初始化", AppDiagnosticErrorKind::ResourceUnavailable},
    {"不可用", AppDiagnosticErrorKind::ResourceUnavailable},
};

constexpr std::size_t kMaxExaminedChars = 4096;
// Counted in bytes. The longest 32-bit number, "-2147483648", has 11 characters and fits.
constexpr std::size_t kMaxCodeRun = 12;

// The first 4,096 scalar values of the text in lower case. Every keyword and marker is either
// ASCII or caseless CJK, so the only mappings that can change a match are those whose result
// contains ASCII: A-Z, U+0130 (to "i" and a combining dot) and U+212A KELVIN SIGN (to "k"). Other
// characters are kept as they are: their lower-case forms are neither ASCII nor CJK either, so
// they match nothing whichever form they take.
std::string prepared_text(std::string_view text) {
  std::string out;
  // UTF-8 needs at most 4 bytes for a scalar value, so a long text reserves no more than 16,384
  // bytes. U+0130 grows from two bytes to three, so this is an estimate and not a bound.
  out.reserve(std::min(text.size(), kMaxExaminedChars * 4));
  std::size_t pos = 0;
  for (std::size_t count = 0; count < kMaxExaminedChars && pos < text.size(); ++count) {
    const char32_t c = ui_text_detail::next_scalar(text, pos);
    if (c >= U'A' && c <= U'Z') {
      out.push_back(static_cast<char>(c - U'A' + U'a'));
    } else if (c == U'\u0130') {
      out.append("i\xCC\x87");
    } else if (c == U'\u212A') {
      out.push_back('k');
    } else {
      ui_text_detail::append_utf8(out, c);
    }
  }
  return out;
}

// Reads the whole run or nothing: "-13" gives -13, while an empty run, a lone "-" and "1-2" give
// nullopt. extract_error_code_after relies on that to move on to its next marker.
std::optional<std::int32_t> parse_i32(std::string_view run) {
  std::size_t i = 0;
  bool negative = false;
  if (i < run.size() && run[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == run.size()) return std::nullopt;
  // 64 bits wide because the magnitude of INT32_MIN, 2147483648, does not fit a signed 32-bit
  // value before the sign is applied.
  std::int64_t value = 0;
  for (; i < run.size(); ++i) {
    const char c = run[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // A run is at most 12 characters, so this cannot overflow 64 bits before the check.
    if (value > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

namespace {

// The JSON vocabulary of an enumeration whose values follow the order of its word list.
template <typename E, std::size_t N>
const json::Enum<E>& vocabulary(const std::array<std::string_view, N>& words) {
  std::vector<std::pair<std::string_view, E>> variants;
  variants.reserve(N);
  // Pairs each word with the enumerator of the same number, which is right only while the
  // enumerators run from 0 without gaps.
  for (std::size_t i = 0; i < N; ++i) variants.emplace_back(words[i], static_cast<E>(i));
  return json::describe_enum<E>(std::move(variants));
}

}  // namespace

const json::Enum<AppDiagnosticSource>& describe(json::Tag<AppDiagnosticSource>) {
  // The function-local static runs vocabulary once, on the first call, and C++ makes that
  // initialisation thread-safe; later calls return the same object. The overloads for the other
  // enumerations work the same way, and the tag argument serves only to select one.
  static const auto& e = vocabulary<AppDiagnosticSource>(kSourceWords);
  return e;
}
const json::Enum<AppDiagnosticOperation>& describe(json::Tag<AppDiagnosticOperation>) {
  static const auto& e = vocabulary<AppDiagnosticOperation>(kOperationWords);
  return e;
}
const json::Enum<AppDiagnosticErrorKind>& describe(json::Tag<AppDiagnosticErrorKind>) {
  static const auto& e = vocabulary<AppDiagnosticErrorKind>(kErrorKindWords);
  return e;
}
const json::Enum<AppDiagnosticOcrEngine>& describe(json::Tag<AppDiagnosticOcrEngine>) {
  static const auto& e = vocabulary<AppDiagnosticOcrEngine>(kOcrEngineWords);
  return e;
}
const json::Enum<AppDiagnosticSourceModule>& describe(json::Tag<AppDiagnosticSourceModule>) {
  static const auto& e = vocabulary<AppDiagnosticSourceModule>(kSourceModuleWords);
  return e;
}

std::string_view to_word(AppDiagnosticSource value) { return describe(json::Tag<AppDiagnosticSource>{}).name(value); }
std::string_view to_word(AppDiagnosticOperation value) {
  return describe(json::Tag<AppDiagnosticOperation>{}).name(value);
}
std::string_view to_word(AppDiagnosticErrorKind value) {
  return describe(json::Tag<AppDiagnosticErrorKind>{}).name(value);
}
std::string_view to_word(AppDiagnosticOcrEngine value) {
  return describe(json::Tag<AppDiagnosticOcrEngine>{}).name(value);
}
std::string_view to_word(AppDiagnosticSourceModule value) {
  return describe(json::Tag<AppDiagnosticSourceModule>{}).name(value);
}

// The reverse of to_word over the same description, so a word from to_word parses back to its
// value.
std::optional<AppDiagnosticSource> parse_app_diagnostic_source(std::string_view word) {
  return describe(json::Tag<AppDiagnosticSource>{}).find(word);
}
std::optional<AppDiagnosticOperation> parse_app_diagnostic_operation(std::string_view word) {
  return describe(json::Tag<AppDiagnosticOperation>{}).find(word);
}
std::optional<AppDiagnosticErrorKind> parse_app_diagnostic_error_kind(std::string_view word) {
  return describe(json::Tag<AppDiagnosticErrorKind>{}).find(word);
}
std::optional<AppDiagnosticOcrEngine> parse_app_diagnostic_ocr_engine(std::string_view word) {
  return describe(json::Tag<AppDiagnosticOcrEngine>{}).find(word);
}
std::optional<AppDiagnosticSourceModule> parse_app_diagnostic_source_module(std::string_view word) {
  return describe(json::Tag<AppDiagnosticSourceModule>{}).find(word);
}

const json::Record<AppDiagnosticInput>& describe(json::Tag<AppDiagnosticInput>) {
  using In = AppDiagnosticInput;
  static const auto& r = json::describe_record<In>("AppDiagnosticInput", [](auto& r) {
    // Both fields have defaults in the struct, so without required() an input lacking them could
    // pass as a Startup event of unknown kind.
    r.field("operation", &In::operation).required();
    r.field("errorKind", &In::error_kind).required();
    r.field("durationMs", &In::duration_ms);
    r.field("httpStatus", &In::http_status);
    r.field("osCode", &In::os_code);
    r.field("ocrEngine", &In::ocr_engine);
    r.field("clientDroppedEvents", &In::client_dropped_events);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

std::optional<std::int32_t> extract_error_code_after(std::string_view text,
                                                     std::initializer_list<std::string_view> markers) {
  // The order of the markers is the priority, not their position in the text. The search is
  // case-sensitive, so lower-case markers need a text lowered beforehand, as classify_error_kind
  // passes it.
  for (std::string_view marker : markers) {
    // Only the first occurrence counts; if no number follows it, the next marker is tried rather
    // than a later occurrence of the same one.
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + marker.size();
    std::size_t end = start;
    while (end < text.size() && end - start < kMaxCodeRun &&
           ((text[end] >= '0' && text[end] <= '9') || text[end] == '-'))
      ++end;
    if (auto value = parse_i32(text.substr(start, end - start))) return value;
  }
  return std::nullopt;
}

// For "Permission denied (os error 13)" the keyword "permission denied" gives PermissionDenied and
// the marker "os error " gives os_code 13, with http_status left empty. The kind and the numbers
// are looked up separately in the same lowered text.
AppDiagnosticInput classify_error_kind(AppDiagnosticOperation operation, std::string_view error_text) {
  const std::string t = prepared_text(error_text);

  AppDiagnosticErrorKind kind = AppDiagnosticErrorKind::Unknown;
  // A bare "aborted" is a cancellation only when it is the whole text. Among the cancellation
  // keywords it would also claim "connection aborted", which the table assigns to Network.
  if (trim_white_space(t) == "aborted") {
    kind = AppDiagnosticErrorKind::Cancelled;
  } else {
    for (const Keyword& keyword : kKeywords) {
      if (t.find(keyword.text) != std::string::npos) {
        kind = keyword.kind;
        break;
      }
    }
  }

  AppDiagnosticInput input;
  input.operation = operation;
  // "http status: 503" is read by the second marker and "http 502" by the last. The range test
  // follows the choice of the number, so a value such as 700 leaves http_status empty; it also
  // makes the cast to 16 bits lossless.
  if (auto status = extract_error_code_after(
          t, {"http status ", "http status: ", "status: ", "status ", "http "});
      status && *status >= 100 && *status <= 599) {
    input.http_status = static_cast<std::uint16_t>(*status);
  }
  input.os_code = extract_error_code_after(t, {"os error ", "os error: "});
  // Covers texts such as "http 502 bad gateway", which hold a status but no keyword. A kind the
  // table already found stays: "timeout, http 504" remains a Timeout and still carries status 504.
  if (kind == AppDiagnosticErrorKind::Unknown && input.http_status)
    kind = AppDiagnosticErrorKind::Http;
  input.error_kind = kind;
  return input;
}

}  // namespace tova
