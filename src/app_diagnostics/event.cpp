// The stored form of one application diagnostic event, written and read back.
#include "app_diagnostics/app_diagnostics.h"
#include "core/json_record.h"

namespace tova {

// The fallback has the three numeric parts that valid_version demands, so an event carrying it can
// be read back.
std::string_view app_version_text() {
#ifdef TOVALINE_VERSION
  return TOVALINE_VERSION;
#else
  return "0.0.0";
#endif
}

const json::Record<AppDiagnosticEvent>& describe(json::Tag<AppDiagnosticEvent>) {
  using E = AppDiagnosticEvent;
  static const auto& r = json::describe_record<E>("AppDiagnosticEvent", [](auto& r) {
    r.field("schemaVersion", &E::schema_version).required();
    r.field("appVersion", &E::app_version).required();
    r.field("runId", &E::run_id).required();
    r.field("sequence", &E::sequence).required();
    r.field("timestampMs", &E::timestamp_ms).required();
    r.field("source", &E::source).required();
    r.field("operation", &E::operation).required();
    r.field("errorKind", &E::error_kind).required();
    // The omit_empty fields are left out of the written line when they hold no value, while a
    // required key must be present for a line to decode.
    r.field("durationMs", &E::duration_ms).omit_empty();
    r.field("httpStatus", &E::http_status).omit_empty();
    r.field("osCode", &E::os_code).omit_empty();
    r.field("ocrEngine", &E::ocr_engine).omit_empty();
    r.field("sourceModule", &E::source_module).omit_empty();
    r.field("sourceLine", &E::source_line).omit_empty();
    r.field("sourceColumn", &E::source_column).omit_empty();
    r.field("droppedEvents", &E::dropped_events).required();
    r.field("suppressedEvents", &E::suppressed_events).required();
    r.field("ioFailures", &E::io_failures).required();
    // A key not listed here makes the whole line fail to decode, so lines written with a new field
    // are unreadable to a reader that has the old list.
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

std::string serialize_app_diagnostic_event(const AppDiagnosticEvent& e) {
  std::string out;
  out.reserve(320);
  json::encode_into(out, e);
  return out;
}

namespace {

// Walks from dot to dot and accepts exactly three parts of 1 to 10 digits: "1.20.3" passes, "1.2",
// "1..3" and "1.2.3-rc" do not.
bool valid_version(std::string_view v) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = v.find('.', start);
    std::string_view p = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 10) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

}  // namespace

// Decoding settles the shape and the tests below settle the ranges; failing either gives nullopt
// with no reason attached.
std::optional<AppDiagnosticEvent> parse_app_diagnostic_event_line(std::string_view line) {
  auto decoded = json::decode_text<AppDiagnosticEvent>(line);
  if (!decoded) return std::nullopt;
  const AppDiagnosticEvent& e = *decoded;
  if (e.schema_version != 1) return std::nullopt;
  if (e.timestamp_ms > kMaxDiagnosticTimestampMs) return std::nullopt;
  if (e.run_id > kMaxDiagnosticCounter || e.sequence > kMaxDiagnosticCounter ||
      e.dropped_events > kMaxDiagnosticCounter || e.suppressed_events > kMaxDiagnosticCounter ||
      e.io_failures > kMaxDiagnosticCounter)
    return std::nullopt;
  if (!valid_version(e.app_version)) return std::nullopt;
  // Optional values are tested only when present, so a line without them still passes.
  if (e.duration_ms && *e.duration_ms > kMaxDiagnosticDurationMs) return std::nullopt;
  if (e.http_status && (*e.http_status < 100 || *e.http_status > 599)) return std::nullopt;
  // e refers into decoded, so the value may be moved out only after the last check has read it.
  return std::move(decoded).value();
}

}  // namespace tova
