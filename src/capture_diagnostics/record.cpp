#include "capture_diagnostics/record.h"

#include <algorithm>
#include <array>

#include "core/json_record.h"

namespace tova::diag {

// ---------------------------------------------------------------------------------------------
// Vocabularies

#define TOVA_DIAG_WORD(name, word) std::string_view(word),
#define TOVA_DIAG_DEFINE_VOCAB(Type, LIST)                                                          \
  namespace {                                                                                       \
  constexpr std::string_view k##Type##Words[] = {LIST(TOVA_DIAG_WORD)};                             \
  }                                                                                                 \
  std::string_view to_word(Type value) { return k##Type##Words[static_cast<std::size_t>(value)]; }  \
  const json::Enum<Type>& describe(json::Tag<Type>) {                                               \
    static const auto& e = json::describe_enum<Type>(json::numbered_variants<Type>(k##Type##Words), \
                                                     json::EnumForm::Identifier, Type::Unknown);    \
    return e;                                                                                       \
  }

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
// Descriptions

const json::Record<CaptureScrollMetadata>& describe(json::Tag<CaptureScrollMetadata>) {
  using S = CaptureScrollMetadata;
  static const auto& r = json::describe_record<S>("CaptureScrollMetadata", [](auto& r) {
    r.field("captureId", &S::capture_id).omit_empty();
    r.field("mode", &S::mode).required();
    r.field("frameCount", &S::frame_count).required();
    r.field("imageWidth", &S::image_width).omit_empty();
    r.field("imageHeight", &S::image_height).omit_empty();
    r.field("partialReason", &S::partial_reason).omit_empty();
    r.field("errorRecoverable", &S::error_recoverable).omit_empty();
  });
  return r;
}

namespace {

// The producer's fields up to the scroll metadata, whose reading rule differs between a stored
// line and a command argument; both records hold them in `details` and write them at their level.
template <typename T>
void add_event_detail_fields(json::Record<T>& r) {
  using E = CaptureEventDetails;
  constexpr auto d = &T::details;
  r.field("stage", d, &E::stage).required();
  r.field("outcome", d, &E::outcome).omit_empty();
  r.field("elapsedMs", d, &E::elapsed_ms).omit_empty();
  r.field("shortcutToFrontendMs", d, &E::shortcut_to_frontend_ms).omit_empty();
  r.field("timeoutMs", d, &E::timeout_ms).omit_empty();
  r.field("byteLength", d, &E::byte_length).omit_empty();
  r.field("assetFilePk", d, &E::asset_file_pk).omit_empty();
  r.field("clipboardSequence", d, &E::clipboard_sequence).omit_empty();
  r.field("clipboardFormats", d, &E::clipboard_formats).omit_empty();
  r.field("errorKind", d, &E::error_kind).omit_empty();
  r.field("osErrorCode", d, &E::os_error_code).omit_empty();
  r.field("nativeResult", d, &E::native_result).omit_empty();
  r.field("sessionGeneration", d, &E::session_generation).omit_empty();
  r.field("mainView", d, &E::main_view).omit_empty();
  r.field("leftPaneMode", d, &E::left_pane_mode).omit_empty();
  r.field("historySearchActive", d, &E::history_search_active).omit_empty();
  r.field("viewingHistoryActive", d, &E::viewing_history_active).omit_empty();
  r.field("windowVisible", d, &E::window_visible).omit_empty();
  r.field("windowMinimized", d, &E::window_minimized).omit_empty();
  r.field("windowFocused", d, &E::window_focused).omit_empty();
  r.field("screenshotShortcutEnabled", d, &E::screenshot_shortcut_enabled).omit_empty();
  r.field("queueDepth", d, &E::queue_depth).omit_empty();
  r.field("recordId", d, &E::record_id).omit_empty();
  r.field("ocrEngine", d, &E::ocr_engine).omit_empty();
  r.field("copyMode", d, &E::copy_mode).omit_empty();
}

// Lines are only ever written with the metadata as an object, so a stored line holding it in
// any other form is not one of ours.
Status<> read_stored_scroll(const json::Value& v, std::optional<CaptureScrollMetadata>& out) {
  if (!v.is_null() && !v.is_object()) return err(json::invalid_type(v, "struct CaptureScrollMetadata"));
  return json::Codec<std::optional<CaptureScrollMetadata>>::read(v, out);
}

}  // namespace

const json::Record<CaptureEvent>& describe(json::Tag<CaptureEvent>) {
  static const auto& r = json::describe_record<CaptureEvent>("CaptureLogEventInput", [](auto& r) {
    r.field("captureId", &CaptureEvent::capture_id).required();
    add_event_detail_fields(r);
    r.field("scrollCapture", &CaptureEvent::details, &CaptureEventDetails::scroll_capture).omit_empty();
  });
  return r;
}

const json::Record<CaptureLogRecord>& describe(json::Tag<CaptureLogRecord>) {
  using R = CaptureLogRecord;
  static const auto& r = json::describe_record<R>("CaptureLogRecord", [](auto& r) {
    r.field("schemaVersion", &R::schema_version).required();
    r.field("timestamp", &R::timestamp).required();
    r.field("timestampMs", &R::timestamp_ms).required();
    r.field("monotonicMs", &R::monotonic_ms).required();
    r.field("eventSequence", &R::event_sequence).required();
    r.field("runId", &R::run_id).required();
    r.field("appVersion", &R::app_version).required();
    r.field("processId", &R::process_id).required();
    r.field("source", &R::source).required();
    r.field("captureId", &R::capture_id).required();
    r.field("sessionKnown", &R::session_known).required();
    r.field("droppedEvents", &R::dropped_events).omit_empty();
    r.field("retentionTruncated", &R::retention_truncated).omit_empty();
    add_event_detail_fields(r);
    r.field("scrollCapture", &R::details, &CaptureEventDetails::scroll_capture)
        .omit_empty()
        .read_with(read_stored_scroll);
    r.positional(false);
  });
  return r;
}

namespace {

// The one key the schema probe looks at; the rest of the line only has to be well-formed JSON.
struct CaptureSchemaProbe {
  std::uint64_t schema_version = 0;
};

const json::Record<CaptureSchemaProbe>& describe(json::Tag<CaptureSchemaProbe>) {
  static const auto& r = json::describe_record<CaptureSchemaProbe>("CaptureSchemaProbe", [](auto& r) {
    r.field("schemaVersion", &CaptureSchemaProbe::schema_version).required();
    r.positional(false);
  });
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing and reading

void append_capture_log_record(std::string& out, const CaptureLogRecord& record) { json::encode_into(out, record); }

std::string write_capture_log_record(const CaptureLogRecord& record) {
  std::string out;
  out.reserve(256);
  append_capture_log_record(out, record);
  return out;
}

std::optional<CaptureLogRecord> read_capture_log_record(std::string_view text) {
  auto r = json::decode_text<CaptureLogRecord>(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::optional<std::uint64_t> probe_capture_schema_version(std::string_view text) {
  auto r = json::decode_text<CaptureSchemaProbe>(text);
  if (!r) return std::nullopt;
  return r->schema_version;
}

std::optional<CaptureLineReading> read_capture_log_line(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  auto probe = json::decode<CaptureSchemaProbe>(*parsed);
  if (!probe) return std::nullopt;
  CaptureLineReading out{probe->schema_version, std::nullopt};
  if (out.schema_version == 1) {
    if (auto r = json::decode<CaptureLogRecord>(*parsed)) out.record = std::move(r).value();
  }
  return out;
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
