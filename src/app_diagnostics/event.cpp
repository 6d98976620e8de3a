// The stored form of one application diagnostic event, written and read back.
#include <charconv>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json_cursor.h"

namespace tova {

std::string_view app_version_text() {
#ifdef TOVALINE_VERSION
  return TOVALINE_VERSION;
#else
  return "0.0.0";
#endif
}

namespace {

template <typename T>
void put_number(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_key(std::string& out, std::string_view key) {
  out += ",\"";
  out.append(key);
  out += "\":";
}

void put_word(std::string& out, std::string_view word) {
  out += '"';
  out.append(word);
  out += '"';
}

}  // namespace

std::string serialize_app_diagnostic_event(const AppDiagnosticEvent& e) {
  std::string out;
  out.reserve(320);
  out += "{\"schemaVersion\":";
  put_number(out, static_cast<unsigned>(e.schema_version));
  put_key(out, "appVersion");
  diag::append_json_string(out, e.app_version);
  put_key(out, "runId");
  put_number(out, e.run_id);
  put_key(out, "sequence");
  put_number(out, e.sequence);
  put_key(out, "timestampMs");
  put_number(out, e.timestamp_ms);
  put_key(out, "source");
  put_word(out, to_word(e.source));
  put_key(out, "operation");
  put_word(out, to_word(e.operation));
  put_key(out, "errorKind");
  put_word(out, to_word(e.error_kind));
  if (e.duration_ms) {
    put_key(out, "durationMs");
    put_number(out, *e.duration_ms);
  }
  if (e.http_status) {
    put_key(out, "httpStatus");
    put_number(out, *e.http_status);
  }
  if (e.os_code) {
    put_key(out, "osCode");
    put_number(out, *e.os_code);
  }
  if (e.ocr_engine) {
    put_key(out, "ocrEngine");
    put_word(out, to_word(*e.ocr_engine));
  }
  if (e.source_module) {
    put_key(out, "sourceModule");
    put_word(out, to_word(*e.source_module));
  }
  if (e.source_line) {
    put_key(out, "sourceLine");
    put_number(out, *e.source_line);
  }
  if (e.source_column) {
    put_key(out, "sourceColumn");
    put_number(out, *e.source_column);
  }
  put_key(out, "droppedEvents");
  put_number(out, e.dropped_events);
  put_key(out, "suppressedEvents");
  put_number(out, e.suppressed_events);
  put_key(out, "ioFailures");
  put_number(out, e.io_failures);
  out += '}';
  return out;
}

namespace {

constexpr std::string_view kKeys[18] = {
    "schemaVersion", "appVersion",   "runId",      "sequence",     "timestampMs",   "source",
    "operation",     "errorKind",    "durationMs", "httpStatus",   "osCode",        "ocrEngine",
    "sourceModule",  "sourceLine",   "sourceColumn", "droppedEvents", "suppressedEvents", "ioFailures",
};
// The keys written always: 1-8 and 16-18.
constexpr std::uint32_t kRequired = ((1u << 8) - 1) | (7u << 15);

int key_index(std::string_view key) {
  for (int i = 0; i < 18; ++i)
    if (kKeys[i] == key) return i;
  return -1;
}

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

// Reads the value of field `index`. `present` turns false for a null optional value.
bool read_field(diag::JsonCursor& c, int index, AppDiagnosticEvent& e, bool& present) {
  using Kind = diag::JsonCursor::Kind;
  present = true;
  const bool optional = !(kRequired & (1u << index));
  if (c.peek_kind() == Kind::Null) {
    if (!optional) return false;
    present = false;
    return c.read_null();
  }
  auto number = [&](std::uint64_t max, std::uint64_t& out) {
    if (c.peek_kind() != Kind::Number) return false;
    diag::JsonNumber n;
    if (!c.read_number(n)) return false;
    auto v = n.as_unsigned(max);
    if (!v) return false;
    out = *v;
    return true;
  };
  std::string text;
  auto word = [&]() { return c.peek_kind() == Kind::String && c.read_string(text); };
  std::uint64_t u = 0;
  switch (index) {
    case 0:
      if (!number(255, u)) return false;
      e.schema_version = static_cast<std::uint8_t>(u);
      return true;
    case 1:
      if (!word()) return false;
      e.app_version = std::move(text);
      return true;
    case 2:
      return number(UINT64_MAX, e.run_id);
    case 3:
      return number(UINT64_MAX, e.sequence);
    case 4:
      return number(UINT64_MAX, e.timestamp_ms);
    case 5: {
      if (!word()) return false;
      auto v = parse_app_diagnostic_source(text);
      if (!v) return false;
      e.source = *v;
      return true;
    }
    case 6: {
      if (!word()) return false;
      auto v = parse_app_diagnostic_operation(text);
      if (!v) return false;
      e.operation = *v;
      return true;
    }
    case 7: {
      if (!word()) return false;
      auto v = parse_app_diagnostic_error_kind(text);
      if (!v) return false;
      e.error_kind = *v;
      return true;
    }
    case 8:
      if (!number(UINT64_MAX, u)) return false;
      e.duration_ms = u;
      return true;
    case 9:
      if (!number(UINT16_MAX, u)) return false;
      e.http_status = static_cast<std::uint16_t>(u);
      return true;
    case 10: {
      if (c.peek_kind() != Kind::Number) return false;
      diag::JsonNumber n;
      if (!c.read_number(n)) return false;
      auto v = n.as_signed(INT32_MIN, INT32_MAX);
      if (!v) return false;
      e.os_code = static_cast<std::int32_t>(*v);
      return true;
    }
    case 11: {
      if (!word()) return false;
      auto v = parse_app_diagnostic_ocr_engine(text);
      if (!v) return false;
      e.ocr_engine = *v;
      return true;
    }
    case 12: {
      if (!word()) return false;
      auto v = parse_app_diagnostic_source_module(text);
      if (!v) return false;
      e.source_module = *v;
      return true;
    }
    case 13:
      if (!number(UINT32_MAX, u)) return false;
      e.source_line = static_cast<std::uint32_t>(u);
      return true;
    case 14:
      if (!number(UINT32_MAX, u)) return false;
      e.source_column = static_cast<std::uint32_t>(u);
      return true;
    case 15:
      return number(UINT64_MAX, e.dropped_events);
    case 16:
      return number(UINT64_MAX, e.suppressed_events);
    case 17:
      return number(UINT64_MAX, e.io_failures);
    default:
      return false;
  }
}

}  // namespace

std::optional<AppDiagnosticEvent> parse_app_diagnostic_event_line(std::string_view line) {
  diag::JsonCursor c(line);
  AppDiagnosticEvent e;
  std::uint32_t seen = 0;
  const auto kind = c.peek_kind();
  if (kind == diag::JsonCursor::Kind::Object) {
    if (!c.begin_object()) return std::nullopt;
    std::string key;
    for (;;) {
      int m = c.next_member(key);
      if (m < 0) return std::nullopt;
      if (m == 0) break;
      int index = key_index(key);
      if (index < 0 || (seen & (1u << index))) return std::nullopt;
      bool present;
      if (!read_field(c, index, e, present)) return std::nullopt;
      seen |= 1u << index;  // a null optional key still counts as given
    }
  } else if (kind == diag::JsonCursor::Kind::Array) {
    if (!c.begin_array()) return std::nullopt;
    int index = 0;
    for (;;) {
      int m = c.next_element();
      if (m < 0) return std::nullopt;
      if (m == 0) break;
      if (index >= 18) return std::nullopt;
      bool present;
      if (!read_field(c, index, e, present)) return std::nullopt;
      seen |= 1u << index;
      ++index;
    }
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  if ((seen & kRequired) != kRequired) return std::nullopt;
  if (e.schema_version != 1) return std::nullopt;
  if (e.timestamp_ms > kMaxDiagnosticTimestampMs) return std::nullopt;
  if (e.run_id > kMaxDiagnosticCounter || e.sequence > kMaxDiagnosticCounter ||
      e.dropped_events > kMaxDiagnosticCounter || e.suppressed_events > kMaxDiagnosticCounter ||
      e.io_failures > kMaxDiagnosticCounter)
    return std::nullopt;
  if (!valid_version(e.app_version)) return std::nullopt;
  if (e.duration_ms && *e.duration_ms > kMaxDiagnosticDurationMs) return std::nullopt;
  if (e.http_status && (*e.http_status < 100 || *e.http_status > 599)) return std::nullopt;
  return e;
}

}  // namespace tova
