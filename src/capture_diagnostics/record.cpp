#include "capture_diagnostics/record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "core/json_cursor.h"

namespace tova::diag {

// ---------------------------------------------------------------------------------------------
// Vocabularies

#define TOVA_DIAG_WORD(name, word) std::string_view(word),
#define TOVA_DIAG_DEFINE_VOCAB(Type, LIST)                                                       \
  namespace {                                                                                   \
  constexpr std::string_view k##Type##Words[] = {LIST(TOVA_DIAG_WORD)};                          \
  const std::unordered_map<std::string_view, Type>& Type##_map() {                               \
    static const auto* map = [] {                                                               \
      auto* m = new std::unordered_map<std::string_view, Type>();                               \
      for (std::size_t i = 0; i < std::size(k##Type##Words); ++i)                                \
        m->emplace(k##Type##Words[i], static_cast<Type>(i));                                    \
      return m;                                                                                 \
    }();                                                                                        \
    return *map;                                                                                \
  }                                                                                             \
  }                                                                                             \
  std::string_view to_word(Type value) { return k##Type##Words[static_cast<std::size_t>(value)]; } \
  std::optional<Type> Vocab<Type>::exact(std::string_view word) {                                \
    const auto& m = Type##_map();                                                               \
    auto it = m.find(word);                                                                     \
    if (it == m.end()) return std::nullopt;                                                     \
    return it->second;                                                                          \
  }                                                                                             \
  Type Vocab<Type>::from_word(std::string_view word) { return exact(word).value_or(Type::Unknown); }

TOVA_DIAG_DEFINE_VOCAB(CaptureLogSource, TOVA_CAPTURE_LOG_SOURCE)
TOVA_DIAG_DEFINE_VOCAB(CaptureOutcome, TOVA_CAPTURE_OUTCOME)
TOVA_DIAG_DEFINE_VOCAB(CaptureClipboardFormat, TOVA_CAPTURE_CLIPBOARD_FORMAT)
TOVA_DIAG_DEFINE_VOCAB(CaptureMainView, TOVA_CAPTURE_MAIN_VIEW)
TOVA_DIAG_DEFINE_VOCAB(CaptureLeftPaneMode, TOVA_CAPTURE_LEFT_PANE_MODE)
TOVA_DIAG_DEFINE_VOCAB(CaptureOcrEngine, TOVA_CAPTURE_OCR_ENGINE)
TOVA_DIAG_DEFINE_VOCAB(CaptureCopyMode, TOVA_CAPTURE_COPY_MODE)
TOVA_DIAG_DEFINE_VOCAB(CaptureScrollMode, TOVA_CAPTURE_SCROLL_MODE)
TOVA_DIAG_DEFINE_VOCAB(CaptureScrollPartialReason, TOVA_CAPTURE_SCROLL_PARTIAL_REASON)
TOVA_DIAG_DEFINE_VOCAB(CaptureStage, TOVA_CAPTURE_STAGE)
TOVA_DIAG_DEFINE_VOCAB(CaptureErrorKind, TOVA_CAPTURE_ERROR_KIND)

// ---------------------------------------------------------------------------------------------
// Small syntax tests

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool digit_group(std::string_view s, std::size_t max = 20) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), is_digit);
}

// Splits s at "-" into exactly n parts.
bool split_dash(std::string_view s, std::size_t n, std::array<std::string_view, 4>& parts) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    auto dash = s.find('-', start);
    if (count == n) return false;
    if (dash == std::string_view::npos) {
      parts[count++] = s.substr(start);
      return count == n;
    }
    parts[count++] = s.substr(start, dash - start);
    start = dash + 1;
  }
}

template <typename T>
void put_uint(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

bool is_valid_capture_token(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-';
  });
}

bool is_capture_id_form(std::string_view id) {
  std::array<std::string_view, 4> p;
  if (!split_dash(id, 4, p)) return false;
  return p[0] == "cap" && digit_group(p[1]) && digit_group(p[2]) && digit_group(p[3]);
}

bool is_run_id_form(std::string_view id) {
  std::array<std::string_view, 4> p;
  if (!split_dash(id, 3, p)) return false;
  return p[0] == "run" && digit_group(p[1]) && digit_group(p[2]);
}

namespace {

// V4: 1 to 48 bytes of letters, digits, ".", "+", "-"; the part before the first "+" or "-" is
// three dot-separated groups of 1 to 20 digits.
bool valid_app_version(std::string_view v) {
  if (v.empty() || v.size() > 48) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  std::string_view core = v.substr(0, v.find_first_of("+-"));
  int groups = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = core.find('.', start);
    std::string_view g = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!digit_group(g)) return false;
    ++groups;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return groups == 3;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void put_padded(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int k = n; k < width; ++k) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

std::string format_capture_timestamp(std::int64_t ms) {
  std::int64_t days = ms / 86'400'000;
  std::int64_t rem = ms % 86'400'000;
  if (rem < 0) {
    rem += 86'400'000;
    days -= 1;
  }
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  std::string out;
  out.reserve(24);
  put_padded(out, y, 4);
  out += '-';
  put_padded(out, mo, 2);
  out += '-';
  put_padded(out, d, 2);
  out += 'T';
  put_padded(out, rem / 3'600'000, 2);
  out += ':';
  put_padded(out, rem / 60'000 % 60, 2);
  out += ':';
  put_padded(out, rem / 1000 % 60, 2);
  out += '.';
  put_padded(out, rem % 1000, 3);
  out += 'Z';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

struct Writer {
  std::string& out;
  bool first = true;

  void key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out.append(k);
    out += "\":";
  }
  template <typename T>
  void uint(std::string_view k, T v) {
    key(k);
    put_uint(out, v);
  }
  void sint(std::string_view k, std::int64_t v) {
    key(k);
    put_uint(out, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out, v);
  }
  template <typename E>
  void word(std::string_view k, E v) {
    key(k);
    out += '"';
    out.append(to_word(v));
    out += '"';
  }
  template <typename T>
  void opt_uint(std::string_view k, const std::optional<T>& v) {
    if (v) uint(k, *v);
  }
  template <typename T>
  void opt_sint(std::string_view k, const std::optional<T>& v) {
    if (v) sint(k, *v);
  }
  void opt_bool(std::string_view k, const std::optional<bool>& v) {
    if (v) boolean(k, *v);
  }
  template <typename E>
  void opt_word(std::string_view k, const std::optional<E>& v) {
    if (v) word(k, *v);
  }
};

void write_scroll(std::string& out, const CaptureScrollMetadata& s) {
  out += '{';
  Writer w{out};
  if (s.capture_id) w.text("captureId", *s.capture_id);
  w.word("mode", s.mode);
  w.uint("frameCount", s.frame_count);
  w.opt_uint("imageWidth", s.image_width);
  w.opt_uint("imageHeight", s.image_height);
  w.opt_word("partialReason", s.partial_reason);
  w.opt_bool("errorRecoverable", s.error_recoverable);
  out += '}';
}

}  // namespace

void append_capture_log_record(std::string& out, const CaptureLogRecord& r) {
  const auto& e = r.details;
  out += '{';
  Writer w{out};
  w.uint("schemaVersion", static_cast<unsigned>(r.schema_version));
  w.text("timestamp", r.timestamp);
  w.sint("timestampMs", r.timestamp_ms);
  w.uint("monotonicMs", r.monotonic_ms);
  w.uint("eventSequence", r.event_sequence);
  w.text("runId", r.run_id);
  w.text("appVersion", r.app_version);
  w.uint("processId", r.process_id);
  w.word("source", r.source);
  w.text("captureId", r.capture_id);
  w.boolean("sessionKnown", r.session_known);
  w.opt_uint("droppedEvents", r.dropped_events);
  if (r.retention_truncated) w.boolean("retentionTruncated", true);
  w.word("stage", e.stage);
  w.opt_word("outcome", e.outcome);
  w.opt_uint("elapsedMs", e.elapsed_ms);
  w.opt_uint("shortcutToFrontendMs", e.shortcut_to_frontend_ms);
  w.opt_uint("timeoutMs", e.timeout_ms);
  w.opt_uint("byteLength", e.byte_length);
  w.opt_sint("assetFilePk", e.asset_file_pk);
  w.opt_uint("clipboardSequence", e.clipboard_sequence);
  if (!e.clipboard_formats.empty()) {
    w.key("clipboardFormats");
    out += '[';
    for (std::size_t i = 0; i < e.clipboard_formats.size(); ++i) {
      if (i) out += ',';
      out += '"';
      out.append(to_word(e.clipboard_formats[i]));
      out += '"';
    }
    out += ']';
  }
  w.opt_word("errorKind", e.error_kind);
  w.opt_sint("osErrorCode", e.os_error_code);
  w.opt_sint("nativeResult", e.native_result);
  w.opt_uint("sessionGeneration", e.session_generation);
  w.opt_word("mainView", e.main_view);
  w.opt_word("leftPaneMode", e.left_pane_mode);
  w.opt_bool("historySearchActive", e.history_search_active);
  w.opt_bool("viewingHistoryActive", e.viewing_history_active);
  w.opt_bool("windowVisible", e.window_visible);
  w.opt_bool("windowMinimized", e.window_minimized);
  w.opt_bool("windowFocused", e.window_focused);
  w.opt_bool("screenshotShortcutEnabled", e.screenshot_shortcut_enabled);
  w.opt_uint("queueDepth", e.queue_depth);
  if (e.record_id) w.text("recordId", *e.record_id);
  w.opt_word("ocrEngine", e.ocr_engine);
  w.opt_word("copyMode", e.copy_mode);
  if (e.scroll_capture) {
    w.key("scrollCapture");
    write_scroll(out, *e.scroll_capture);
  }
  out += '}';
}

std::string write_capture_log_record(const CaptureLogRecord& record) {
  std::string out;
  out.reserve(256);
  append_capture_log_record(out, record);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

enum Field : int {
  FSchemaVersion,
  FTimestamp,
  FTimestampMs,
  FMonotonicMs,
  FEventSequence,
  FRunId,
  FAppVersion,
  FProcessId,
  FSource,
  FCaptureId,
  FSessionKnown,
  FDroppedEvents,
  FRetentionTruncated,
  FStage,
  FOutcome,
  FElapsedMs,
  FShortcutToFrontendMs,
  FTimeoutMs,
  FByteLength,
  FAssetFilePk,
  FClipboardSequence,
  FClipboardFormats,
  FErrorKind,
  FOsErrorCode,
  FNativeResult,
  FSessionGeneration,
  FMainView,
  FLeftPaneMode,
  FHistorySearchActive,
  FViewingHistoryActive,
  FWindowVisible,
  FWindowMinimized,
  FWindowFocused,
  FScreenshotShortcutEnabled,
  FQueueDepth,
  FRecordId,
  FOcrEngine,
  FCopyMode,
  FScrollCapture,
  FieldCount
};

constexpr std::string_view kFieldKeys[FieldCount] = {
    "schemaVersion",        "timestamp",          "timestampMs",        "monotonicMs",
    "eventSequence",        "runId",              "appVersion",         "processId",
    "source",               "captureId",          "sessionKnown",       "droppedEvents",
    "retentionTruncated",   "stage",              "outcome",            "elapsedMs",
    "shortcutToFrontendMs", "timeoutMs",          "byteLength",         "assetFilePk",
    "clipboardSequence",    "clipboardFormats",   "errorKind",          "osErrorCode",
    "nativeResult",         "sessionGeneration",  "mainView",           "leftPaneMode",
    "historySearchActive",  "viewingHistoryActive", "windowVisible",    "windowMinimized",
    "windowFocused",        "screenshotShortcutEnabled", "queueDepth",  "recordId",
    "ocrEngine",            "copyMode",           "scrollCapture",
};

int field_of(std::string_view key) {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, int>();
    for (int i = 0; i < FieldCount; ++i) m->emplace(kFieldKeys[i], i);
    return m;
  }();
  auto it = map->find(key);
  return it == map->end() ? -1 : it->second;
}

// Readers of one value at the cursor. Each returns false when the line must be refused. The
// optional forms take null as absent.
bool is_null_next(JsonCursor& c) { return c.peek_kind() == JsonCursor::Kind::Null; }

bool read_u64_max(JsonCursor& c, std::uint64_t max, std::uint64_t& out) {
  if (c.peek_kind() != JsonCursor::Kind::Number) return false;
  JsonNumber n;
  if (!c.read_number(n)) return false;
  auto v = n.as_unsigned(max);
  if (!v) return false;
  out = *v;
  return true;
}

bool read_i64_range(JsonCursor& c, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (c.peek_kind() != JsonCursor::Kind::Number) return false;
  JsonNumber n;
  if (!c.read_number(n)) return false;
  auto v = n.as_signed(lo, hi);
  if (!v) return false;
  out = *v;
  return true;
}

template <typename T>
bool read_uint_field(JsonCursor& c, T& out) {
  std::uint64_t v;
  if (!read_u64_max(c, std::numeric_limits<T>::max(), v)) return false;
  out = static_cast<T>(v);
  return true;
}

template <typename T>
bool read_sint_field(JsonCursor& c, T& out) {
  std::int64_t v;
  if (!read_i64_range(c, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return false;
  out = static_cast<T>(v);
  return true;
}

template <typename T>
bool read_opt_uint(JsonCursor& c, std::optional<T>& out) {
  if (is_null_next(c)) {
    out.reset();
    return c.read_null();
  }
  T v;
  if (!read_uint_field(c, v)) return false;
  out = v;
  return true;
}

template <typename T>
bool read_opt_sint(JsonCursor& c, std::optional<T>& out) {
  if (is_null_next(c)) {
    out.reset();
    return c.read_null();
  }
  T v;
  if (!read_sint_field(c, v)) return false;
  out = v;
  return true;
}

bool read_bool_field(JsonCursor& c, bool& out) {
  if (c.peek_kind() != JsonCursor::Kind::Bool) return false;
  return c.read_bool(out);
}

bool read_opt_bool(JsonCursor& c, std::optional<bool>& out) {
  if (is_null_next(c)) {
    out.reset();
    return c.read_null();
  }
  bool v;
  if (!read_bool_field(c, v)) return false;
  out = v;
  return true;
}

bool read_text(JsonCursor& c, std::string& out) {
  if (c.peek_kind() != JsonCursor::Kind::String) return false;
  return c.read_string(out);
}

bool read_opt_text(JsonCursor& c, std::optional<std::string>& out) {
  if (is_null_next(c)) {
    out.reset();
    return c.read_null();
  }
  std::string v;
  if (!read_text(c, v)) return false;
  out = std::move(v);
  return true;
}

template <typename E>
bool read_word(JsonCursor& c, E& out, std::string& scratch) {
  if (!read_text(c, scratch)) return false;
  out = from_word<E>(scratch);
  return true;
}

template <typename E>
bool read_opt_word(JsonCursor& c, std::optional<E>& out, std::string& scratch) {
  if (is_null_next(c)) {
    out.reset();
    return c.read_null();
  }
  E v;
  if (!read_word(c, v, scratch)) return false;
  out = v;
  return true;
}

bool read_scroll(JsonCursor& c, std::optional<CaptureScrollMetadata>& out) {
  if (is_null_next(c)) {
    out.reset();
    return c.read_null();
  }
  if (c.peek_kind() != JsonCursor::Kind::Object || !c.begin_object()) return false;
  static constexpr std::string_view kKeys[] = {"captureId",     "mode",          "frameCount",      "imageWidth",
                                               "imageHeight",   "partialReason", "errorRecoverable"};
  CaptureScrollMetadata s;
  unsigned seen = 0;
  std::string key, scratch;
  for (;;) {
    int r = c.next_member(key);
    if (r < 0) return false;
    if (r == 0) break;
    int f = -1;
    for (int i = 0; i < 7; ++i)
      if (key == kKeys[i]) f = i;
    if (f < 0) {
      if (!c.skip_value()) return false;
      continue;
    }
    if (seen & (1u << f)) return false;
    seen |= 1u << f;
    bool ok = false;
    switch (f) {
      case 0:
        ok = read_opt_text(c, s.capture_id);
        break;
      case 1:
        ok = read_word(c, s.mode, scratch);
        break;
      case 2:
        ok = read_uint_field(c, s.frame_count);
        break;
      case 3:
        ok = read_opt_uint(c, s.image_width);
        break;
      case 4:
        ok = read_opt_uint(c, s.image_height);
        break;
      case 5:
        ok = read_opt_word(c, s.partial_reason, scratch);
        break;
      case 6:
        ok = read_opt_bool(c, s.error_recoverable);
        break;
    }
    if (!ok) return false;
  }
  if (!(seen & (1u << 1)) || !(seen & (1u << 2))) return false;
  out = std::move(s);
  return true;
}

bool read_formats(JsonCursor& c, std::vector<CaptureClipboardFormat>& out, std::string& scratch) {
  if (c.peek_kind() != JsonCursor::Kind::Array || !c.begin_array()) return false;
  out.clear();
  for (;;) {
    int r = c.next_element();
    if (r < 0) return false;
    if (r == 0) return true;
    CaptureClipboardFormat f;
    if (!read_word(c, f, scratch)) return false;
    out.push_back(f);
  }
}

bool read_record_field(JsonCursor& c, int f, CaptureLogRecord& r, std::string& scratch) {
  auto& e = r.details;
  switch (f) {
    case FSchemaVersion:
      return read_uint_field(c, r.schema_version);
    case FTimestamp:
      return read_text(c, r.timestamp);
    case FTimestampMs:
      return read_sint_field(c, r.timestamp_ms);
    case FMonotonicMs:
      return read_uint_field(c, r.monotonic_ms);
    case FEventSequence:
      return read_uint_field(c, r.event_sequence);
    case FRunId:
      return read_text(c, r.run_id);
    case FAppVersion:
      return read_text(c, r.app_version);
    case FProcessId:
      return read_uint_field(c, r.process_id);
    case FSource:
      return read_word(c, r.source, scratch);
    case FCaptureId:
      return read_text(c, r.capture_id);
    case FSessionKnown:
      return read_bool_field(c, r.session_known);
    case FDroppedEvents:
      return read_opt_uint(c, r.dropped_events);
    case FRetentionTruncated:
      return read_bool_field(c, r.retention_truncated);
    case FStage:
      return read_word(c, e.stage, scratch);
    case FOutcome:
      return read_opt_word(c, e.outcome, scratch);
    case FElapsedMs:
      return read_opt_uint(c, e.elapsed_ms);
    case FShortcutToFrontendMs:
      return read_opt_uint(c, e.shortcut_to_frontend_ms);
    case FTimeoutMs:
      return read_opt_uint(c, e.timeout_ms);
    case FByteLength:
      return read_opt_uint(c, e.byte_length);
    case FAssetFilePk:
      return read_opt_sint(c, e.asset_file_pk);
    case FClipboardSequence:
      return read_opt_uint(c, e.clipboard_sequence);
    case FClipboardFormats:
      return read_formats(c, e.clipboard_formats, scratch);
    case FErrorKind:
      return read_opt_word(c, e.error_kind, scratch);
    case FOsErrorCode:
      return read_opt_sint(c, e.os_error_code);
    case FNativeResult:
      return read_opt_sint(c, e.native_result);
    case FSessionGeneration:
      return read_opt_uint(c, e.session_generation);
    case FMainView:
      return read_opt_word(c, e.main_view, scratch);
    case FLeftPaneMode:
      return read_opt_word(c, e.left_pane_mode, scratch);
    case FHistorySearchActive:
      return read_opt_bool(c, e.history_search_active);
    case FViewingHistoryActive:
      return read_opt_bool(c, e.viewing_history_active);
    case FWindowVisible:
      return read_opt_bool(c, e.window_visible);
    case FWindowMinimized:
      return read_opt_bool(c, e.window_minimized);
    case FWindowFocused:
      return read_opt_bool(c, e.window_focused);
    case FScreenshotShortcutEnabled:
      return read_opt_bool(c, e.screenshot_shortcut_enabled);
    case FQueueDepth:
      return read_opt_uint(c, e.queue_depth);
    case FRecordId:
      return read_opt_text(c, e.record_id);
    case FOcrEngine:
      return read_opt_word(c, e.ocr_engine, scratch);
    case FCopyMode:
      return read_opt_word(c, e.copy_mode, scratch);
    case FScrollCapture:
      return read_scroll(c, e.scroll_capture);
    default:
      return false;
  }
}

constexpr std::uint64_t kRequiredFields = (1ull << FSchemaVersion) | (1ull << FTimestamp) | (1ull << FTimestampMs) |
                                          (1ull << FMonotonicMs) | (1ull << FEventSequence) | (1ull << FRunId) |
                                          (1ull << FAppVersion) | (1ull << FProcessId) | (1ull << FSource) |
                                          (1ull << FCaptureId) | (1ull << FSessionKnown) | (1ull << FStage);

}  // namespace

std::optional<CaptureLogRecord> read_capture_log_record(std::string_view text) {
  JsonCursor c(text);
  if (c.peek_kind() != JsonCursor::Kind::Object || !c.begin_object()) return std::nullopt;
  CaptureLogRecord r;
  std::uint64_t seen = 0;
  std::string key, scratch;
  for (;;) {
    int m = c.next_member(key);
    if (m < 0) return std::nullopt;
    if (m == 0) break;
    int f = field_of(key);
    if (f < 0) {
      if (!c.skip_value()) return std::nullopt;
      continue;
    }
    if (seen & (1ull << f)) return std::nullopt;
    seen |= 1ull << f;
    if (!read_record_field(c, f, r, scratch)) return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  if ((seen & kRequiredFields) != kRequiredFields) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> probe_capture_schema_version(std::string_view text) {
  JsonCursor c(text);
  if (c.peek_kind() != JsonCursor::Kind::Object || !c.begin_object()) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> version;
  std::string key;
  for (;;) {
    int m = c.next_member(key);
    if (m < 0) return std::nullopt;
    if (m == 0) break;
    if (key == "schemaVersion") {
      if (version) return std::nullopt;
      std::uint64_t v;
      if (!read_u64_max(c, UINT64_MAX, v)) return std::nullopt;
      version = v;
    } else if (!c.skip_value()) {
      return std::nullopt;
    }
  }
  if (!c.at_end()) return std::nullopt;
  return version;
}

// ---------------------------------------------------------------------------------------------
// Value rules

std::optional<std::string> sanitize_capture_record_id(std::optional<std::string> record_id) {
  if (!record_id) return std::nullopt;
  const std::string& s = *record_id;
  if (s.size() < 15 || s.size() > 24) return std::nullopt;
  for (std::size_t i = 0; i < 13; ++i)
    if (!is_digit(s[i])) return std::nullopt;
  if (s[13] != '-') return std::nullopt;
  for (std::size_t i = 14; i < s.size(); ++i)
    if (!is_digit(s[i])) return std::nullopt;
  return record_id;
}

CaptureScrollMetadata sanitize_scroll_capture_metadata(CaptureScrollMetadata m) {
  if (m.capture_id) {
    std::string_view id = *m.capture_id;
    bool ok = id.size() >= 7 && id.size() <= 96 && id.substr(0, 7) == "scroll-";
    if (ok) {
      std::string_view rest = id.substr(7);
      auto dash = rest.find('-');
      ok = dash != std::string_view::npos && digit_group(rest.substr(0, dash), SIZE_MAX) &&
           digit_group(rest.substr(dash + 1), SIZE_MAX);
    }
    if (!ok) m.capture_id.reset();
  }
  constexpr std::uint32_t kMax = 1'000'000;
  m.frame_count = std::min(m.frame_count, kMax);
  if (m.image_width) m.image_width = std::min(*m.image_width, kMax);
  if (m.image_height) m.image_height = std::min(*m.image_height, kMax);
  return m;
}

void normalize_capture_event_details(CaptureEventDetails& e) {
  if (e.clipboard_formats.size() > 8) e.clipboard_formats.resize(8);
  if (e.queue_depth && *e.queue_depth > 100'000) e.queue_depth = 100'000;
  if (e.asset_file_pk && *e.asset_file_pk <= 0) e.asset_file_pk.reset();
  e.record_id = sanitize_capture_record_id(std::move(e.record_id));
  if (e.scroll_capture) e.scroll_capture = sanitize_scroll_capture_metadata(std::move(*e.scroll_capture));
}

std::optional<CaptureLogRecord> validate_capture_log_record(CaptureLogRecord r) {
  if (r.schema_version != 1) return std::nullopt;
  if (!is_run_id_form(r.run_id)) return std::nullopt;
  const bool special = r.capture_id == kUnknownSessionKey || r.capture_id == kLifecycleKey;
  if (!special && !is_capture_id_form(r.capture_id)) return std::nullopt;
  if (!valid_app_version(r.app_version)) return std::nullopt;
  if (r.timestamp_ms < 0 || r.timestamp_ms > kMaxCaptureTimestampMs) return std::nullopt;
  if (special) r.session_known = false;
  r.timestamp = format_capture_timestamp(r.timestamp_ms);
  normalize_capture_event_details(r.details);
  return r;
}

}  // namespace tova::diag
