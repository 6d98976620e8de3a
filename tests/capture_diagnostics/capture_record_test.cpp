// The capture event record: its line form, the reading rules, vocabulary fallbacks and value rules.
#include <gtest/gtest.h>

#include <random>

#include "capture_diagnostics/commands.h"
#include "capture_diagnostics/record.h"

namespace tova::diag {
namespace {

// Checks how a capture event becomes one line of JSON and how such a line is read, probed for its
// version and validated. Tests build on this small valid record: they set more fields or edit its
// written line with replace, then write or read it and compare the result. Reading and validating
// are separate steps: the reader decides on JSON form, types and number ranges, while validation
// checks ids and times, recomputes the timestamp text, and trims or clears details out of range.
CaptureLogRecord minimal_record() {
  CaptureLogRecord r;
  // The text and the millisecond count name the same instant. The writer puts both into the line,
  // so a change to one needs the other and the expected line below.
  r.timestamp = "2026-01-15T08:05:09.042Z";
  r.timestamp_ms = 1'768'464'309'042;
  r.monotonic_ms = 15;
  r.event_sequence = 3;
  r.run_id = "run-1768464309000-812";
  r.app_version = "0.1.0";
  r.process_id = 812;
  r.source = CaptureLogSource::Frontend;
  r.capture_id = "cap-1768464309000-812-1";
  r.session_known = true;
  r.details.stage = CaptureStage::PreviewUpdated;
  return r;
}

// Replaces the first occurrence only. A text that is not found fails the test, so a case can't
// pass unnoticed on an unedited line after the written form changes.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

TEST(CaptureRecord, MinimalRecordHasTheTwelveAlwaysKeysAndReadsBack) {
  const auto r = minimal_record();
  const std::string line = write_capture_log_record(r);
  // The whole line is compared, which fixes key order and spacing. Unset optional fields, an empty
  // format list and a false retention_truncated must leave no key behind.
  EXPECT_EQ(line,
            "{\"schemaVersion\":1,\"timestamp\":\"2026-01-15T08:05:09.042Z\",\"timestampMs\":1768464309042,"
            "\"monotonicMs\":15,\"eventSequence\":3,\"runId\":\"run-1768464309000-812\",\"appVersion\":\"0.1.0\","
            "\"processId\":812,\"source\":\"frontend\",\"captureId\":\"cap-1768464309000-812-1\","
            "\"sessionKnown\":true,\"stage\":\"preview_updated\"}");
  EXPECT_EQ(read_capture_log_record(line), r);
}

TEST(CaptureRecord, EveryFieldRoundTripsInTableOrder) {
  auto r = minimal_record();
  r.dropped_events = 4;
  r.retention_truncated = true;
  auto& e = r.details;
  e.stage = CaptureStage::FinalOutcome;
  e.outcome = CaptureOutcome::Unknown;
  e.elapsed_ms = 1;
  e.shortcut_to_frontend_ms = 2;
  e.timeout_ms = 3;
  // The integer limits show that numbers keep each digit. 18446744073709551615 can't be held
  // exactly by a double, so a detour through floating point would fail the read back.
  e.byte_length = UINT64_MAX;
  e.asset_file_pk = INT64_MAX;
  e.clipboard_sequence = UINT32_MAX;
  e.clipboard_formats = {CaptureClipboardFormat::Png, CaptureClipboardFormat::CfDibV5};
  e.error_kind = CaptureErrorKind::UnknownSession;
  e.os_error_code = INT32_MIN;
  e.native_result = INT64_MIN;
  e.session_generation = 9;
  e.main_view = CaptureMainView::Pdf;
  e.left_pane_mode = CaptureLeftPaneMode::Transfer;
  e.history_search_active = true;
  e.viewing_history_active = false;
  e.window_visible = true;
  e.window_minimized = false;
  e.window_focused = true;
  e.screenshot_shortcut_enabled = false;
  e.queue_depth = 100'000;
  e.record_id = "1768464309042-7";
  e.ocr_engine = CaptureOcrEngine::LlamaCpp;
  e.copy_mode = CaptureCopyMode::OcrPlaintext;
  // The values are given by position: id, mode, frame count, width, height, partial reason,
  // recoverable. Reordering the struct's fields would change their meaning here.
  e.scroll_capture = CaptureScrollMetadata{"scroll-1-2", CaptureScrollMode::Automatic, 12, 800, 6000,
                                           CaptureScrollPartialReason::NoOverlap, true};
  const std::string line = write_capture_log_record(r);
  const char* keys[] = {"droppedEvents", "retentionTruncated", "stage", "outcome", "elapsedMs",
                        "shortcutToFrontendMs", "timeoutMs", "byteLength", "assetFilePk", "clipboardSequence",
                        "clipboardFormats", "errorKind", "osErrorCode", "nativeResult", "sessionGeneration",
                        "mainView", "leftPaneMode", "historySearchActive", "viewingHistoryActive", "windowVisible",
                        "windowMinimized", "windowFocused", "screenshotShortcutEnabled", "queueDepth", "recordId",
                        "ocrEngine", "copyMode", "scrollCapture"};
  // Each search starts where the previous key was found, so a key that is present but too early
  // counts as missing. That is how the loop checks order as well as presence, and why it stops at
  // the first failure.
  std::size_t pos = 0;
  for (const char* k : keys) {
    auto at = line.find(std::string("\"") + k + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k;
    pos = at;
  }
  // An outcome that is set to Unknown is written as "unknown"; only an unset one is left out.
  EXPECT_NE(line.find("\"outcome\":\"unknown\""), std::string::npos);
  EXPECT_NE(line.find("\"clipboardFormats\":[\"png\",\"cf_dib_v5\"]"), std::string::npos);
  EXPECT_NE(line.find("\"osErrorCode\":-2147483648,\"nativeResult\":-9223372036854775808"), std::string::npos);
  EXPECT_NE(line.find("\"scrollCapture\":{\"captureId\":\"scroll-1-2\",\"mode\":\"automatic\",\"frameCount\":12,"
                      "\"imageWidth\":800,\"imageHeight\":6000,\"partialReason\":\"no_overlap\","
                      "\"errorRecoverable\":true}}"),
            std::string::npos);
  EXPECT_EQ(read_capture_log_record(line), r);
}

TEST(CaptureRecord, TextsAreEscapedExactly) {
  auto r = minimal_record();
  // The length is given in bytes and must be adjusted with the text: é takes two, which makes 16.
  // Quote, backslash and the control characters are escaped, five of them in the short form and
  // the other two as four hex digits; the slash, é and 0x7f go out unchanged.
  r.app_version = std::string("a\"b\\c\x01\x1f\b\t\n\f\r/é\x7f", 16);
  const std::string line = write_capture_log_record(r);
  EXPECT_NE(line.find("\"appVersion\":\"a\\\"b\\\\c\\u0001\\u001f\\b\\t\\n\\f\\r/é\x7f\""), std::string::npos) << line;
  EXPECT_EQ(read_capture_log_record(line)->app_version, r.app_version);
}

TEST(CaptureRecord, ReadingRules) {
  const std::string base = write_capture_log_record(minimal_record());
  const std::string tail = ",\"stage\":\"preview_updated\"}";
  // The new member goes in front of the stage, so the line stays well formed and only the added
  // member decides the result. Adding a key the line already has makes a duplicate, which is a
  // refusal of its own.
  auto add = [&](const std::string& member) { return replace(base, tail, "," + member + tail); };
  // Null stands for an absent optional value but is refused for lists and for plain fields such as
  // sessionKnown. Unknown keys are skipped and unknown words accepted, while a wrong type is
  // refused. Integers must be written as integers: 1e2 is refused although it equals 100. Ranges
  // follow the field: a processId of 4294967296 is one past 32 bits, and osErrorCode takes
  // -2147483648 but not 2147483648. A scroll object needs both mode and frameCount.
  struct Case {
    std::string line;
    bool read;
  } cases[] = {
      {" \t\r\n" + base + "\n ", true},
      {add("\"elapsedMs\":null"), true},
      {add("\"extra\":{\"nested\":[1,2,{\"x\":null}]}"), true},
      {add("\"osErrorCode\":-2147483648"), true},
      {add("\"scrollCapture\":null"), true},
      {add("\"outcome\":null"), true},
      {add("\"scrollCapture\":{\"mode\":\"manual\",\"frameCount\":1,\"other\":true,\"imageWidth\":null}"), true},
      {replace(base, "\"stage\":\"preview_updated\"", "\"stage\":\"no_such_stage\""), true},
      // refused
      {replace(base, "\"stage\":\"preview_updated\"", "\"stage\":3"), false},
      {replace(base, "\"stage\":\"preview_updated\"", "\"stage\":null"), false},
      {replace(base, ",\"stage\":\"preview_updated\"", ""), false},
      {add("\"elapsedMs\":-1"), false},
      {add("\"elapsedMs\":1.5"), false},
      {add("\"elapsedMs\":1e2"), false},
      {add("\"elapsedMs\":\"1\""), false},
      {replace(base, "\"processId\":812", "\"processId\":4294967296"), false},
      {replace(base, "\"schemaVersion\":1", "\"schemaVersion\":256"), false},
      {add("\"runId\":\"run-1-2\""), false},
      {add("\"clipboardFormats\":null"), false},
      {add("\"clipboardFormats\":[1]"), false},
      {add("\"retentionTruncated\":null"), false},
      {add("\"windowVisible\":1"), false},
      {add("\"osErrorCode\":2147483648"), false},
      {add("\"timestampMs\":9223372036854775808"), false},
      {add("\"scrollCapture\":{\"mode\":\"manual\"}"), false},
      {add("\"scrollCapture\":{\"mode\":\"manual\",\"frameCount\":1,\"mode\":\"manual\"}"), false},
      {add("\"scrollCapture\":[]"), false},
      {add("\"scrollCapture\":[null,\"manual\",1]"), false},  // the callers' positional form
      {replace(base, "\"sessionKnown\":true", "\"sessionKnown\":null"), false},
      {base + "{}", false},
      {base + ",", false},
      {"[" + base + "]", false},
      {std::string("{\"schemaVersion\":1,\"timestamp\":\"\xff\"}"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_capture_log_record(c.line).has_value(), c.read) << c.line;

  // The fallback loses the original word: "no_such_stage" is read as Unknown and written back as
  // "unknown", so such a line does not round trip unchanged.
  auto unknown = read_capture_log_record(replace(base, "\"stage\":\"preview_updated\"", "\"stage\":\"no_such_stage\""));
  EXPECT_EQ(unknown->details.stage, CaptureStage::Unknown);
  EXPECT_NE(write_capture_log_record(*unknown).find("\"stage\":\"unknown\""), std::string::npos);
  // An unknown entry in the list keeps its place as Unknown and is not dropped, so the number of
  // formats is preserved.
  auto formats = read_capture_log_record(add("\"clipboardFormats\":[\"png\",\"bmp\"],\"scrollCapture\":"
                                             "{\"mode\":\"sideways\",\"frameCount\":2,\"partialReason\":\"zzz\"}"));
  ASSERT_TRUE(formats);
  EXPECT_EQ(formats->details.clipboard_formats,
            (std::vector<CaptureClipboardFormat>{CaptureClipboardFormat::Png, CaptureClipboardFormat::Unknown}));
  EXPECT_EQ(formats->details.scroll_capture->mode, CaptureScrollMode::Unknown);
  EXPECT_EQ(formats->details.scroll_capture->partial_reason, CaptureScrollPartialReason::Unknown);
  EXPECT_FALSE(read_capture_log_record(base)->retention_truncated);
  EXPECT_TRUE(read_capture_log_record(base)->details.clipboard_formats.empty());
}

TEST(CaptureRecord, MalformedInputNeverCrashesTheReaders) {
  auto r = minimal_record();
  r.details.scroll_capture = CaptureScrollMetadata{"scroll-1-2", CaptureScrollMode::Manual, 1, {}, {}, {}, {}};
  r.details.clipboard_formats = {CaptureClipboardFormat::Png};
  const std::string line = write_capture_log_record(r);
  // The closing brace is the last byte, so each shorter piece is an unfinished object and must be
  // refused by both readers. The first round covers the empty string.
  for (std::size_t n = 0; n < line.size(); ++n) {
    EXPECT_FALSE(read_capture_log_record(line.substr(0, n)).has_value()) << n;
    EXPECT_FALSE(probe_capture_schema_version(line.substr(0, n)).has_value()) << n;
  }
  // The fixed seed makes the same edits on each run, so a crash can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s = line;
    // Up to three bytes change, as the same position can be drawn twice. The results are ignored
    // because an edited line may still be valid, for instance when one digit replaces another; the
    // loop only asks that both readers return.
    for (int k = 0; k < 3; ++k) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    (void)read_capture_log_record(s);
    (void)probe_capture_schema_version(s);
  }
  // Deep nesting must end in a plain refusal and not in a crash. The second text is balanced, so
  // the probe has to deal with the depth itself and can't stop at a missing bracket.
  EXPECT_FALSE(read_capture_log_record(std::string(200, '[')).has_value());
  EXPECT_FALSE(probe_capture_schema_version("{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}").has_value());
}

// The probe looks at the version alone: a numeric stage does not disturb it, although the record
// reader refuses that line. It still needs the whole text to be valid JSON with exactly one
// integer schemaVersion, so trailing text, a broken later member, a duplicate or 1.0 all fail.
TEST(CaptureRecord, SchemaProbe) {
  EXPECT_EQ(probe_capture_schema_version("{\"x\":[1,{\"a\":true}],\"schemaVersion\":2}"), 2u);
  EXPECT_EQ(probe_capture_schema_version("{\"schemaVersion\":1,\"stage\":7}"), 1u);
  for (const char* bad : {"{\"schemaVersion\":\"1\"}", "{}", "{\"schemaVersion\":1,\"schemaVersion\":1}",
                          "{\"schemaVersion\":-1}", "{\"schemaVersion\":1.0}", "{\"schemaVersion\":1} x",
                          "{\"schemaVersion\":1,\"x\":[}", "nope"})
    EXPECT_FALSE(probe_capture_schema_version(bad).has_value()) << bad;
}

// One call separates three outcomes: no usable version, a version without a readable record, and
// both. Version 2 gives its number but no record, even though the rest of that line is well
// formed.
TEST(CaptureRecord, OneParseGivesTheProbeAndTheRecord) {
  const std::string base = write_capture_log_record(minimal_record());
  struct Case {
    std::string line;
    std::optional<std::uint64_t> version;  // nothing: the probe fails
    bool record;
  } cases[] = {
      {base, 1, true},
      {replace(base, "\"schemaVersion\":1", "\"schemaVersion\":2"), 2, false},
      {"{\"schemaVersion\":1,\"stage\":7}", 1, false},
      {replace(base, "\"processId\":812", "\"processId\":-1"), 1, false},
      {"{\"schemaVersion\":1,\"schemaVersion\":1}", std::nullopt, false},
      {base + ",", std::nullopt, false},
      {"[1]", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto reading = read_capture_log_line(c.line);
    // Both sides must agree on having a version before either is dereferenced, hence ASSERT here
    // and the early continue for lines without one.
    ASSERT_EQ(reading.has_value(), c.version.has_value()) << c.line;
    EXPECT_EQ(probe_capture_schema_version(c.line), c.version) << c.line;
    if (!reading) continue;
    EXPECT_EQ(reading->schema_version, *c.version) << c.line;
    EXPECT_EQ(reading->record.has_value(), c.record) << c.line;
    // For version 1 the single parse must match the separate reader, also when both give nothing,
    // as two empty optionals compare equal.
    if (*c.version == 1) EXPECT_EQ(reading->record, read_capture_log_record(c.line)) << c.line;
  }
}

TEST(CaptureRecord, TheJsonValueOfARecordIsItsLine) {
  auto full = minimal_record();
  // Zero, false and a text with a quote are chosen because they are easily confused with "unset"
  // or escaped differently; the scroll data mixes set and unset members for the same reason.
  full.dropped_events = 0;
  full.retention_truncated = true;
  full.details.outcome = CaptureOutcome::Failed;
  full.details.asset_file_pk = -3;
  full.details.clipboard_formats = {CaptureClipboardFormat::CfDib};
  full.details.error_kind = CaptureErrorKind::CopyFailed;
  full.details.window_visible = false;
  full.details.record_id = "a\"b";
  full.details.scroll_capture = CaptureScrollMetadata{std::nullopt, CaptureScrollMode::Manual, 0, 1, {}, {}, false};
  for (const auto& r : {minimal_record(), full}) {
    // The compact text shows the same keys in the same order. Comparing with the parsed line also
    // catches a number stored as text or as another kind of number.
    const json::Value value = capture_log_record_json(r);
    EXPECT_EQ(json::to_compact(value), write_capture_log_record(r));
    // The values keep the kinds a parse of the line gives (a number, not a text, and so on).
    EXPECT_EQ(value, json::parse(write_capture_log_record(r)).value());
  }
}

TEST(CaptureRecord, ValueRules) {
  // The result is empty for a refused record and otherwise holds a corrected copy; the argument is
  // taken by value, so r keeps its values for the next case.
  auto valid = [](CaptureLogRecord r) { return validate_capture_log_record(std::move(r)); };
  auto r = minimal_record();
  EXPECT_TRUE(valid(r));
  // Each case changes a fresh copy, so a refusal comes from that one change and not from an
  // earlier one.
  auto with = [&](auto change) {
    auto copy = r;
    change(copy);
    return copy;
  };
  EXPECT_FALSE(valid(with([](auto& x) { x.schema_version = 2; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.run_id = "run-1"; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.run_id = "run-1-x"; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.run_id = "run-123456789012345678901-1"; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.capture_id = "cap-1-2"; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.capture_id = "scroll-1-2"; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.app_version = "1.2"; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.app_version = "1.2.3 beta"; })));
  EXPECT_TRUE(valid(with([](auto& x) { x.app_version = "1.2.3-beta.1+build"; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.app_version = std::string(49, '1'); })));
  EXPECT_FALSE(valid(with([](auto& x) { x.timestamp_ms = -1; })));
  EXPECT_FALSE(valid(with([](auto& x) { x.timestamp_ms = kMaxCaptureTimestampMs + 1; })));
  // The timestamp text is computed from the milliseconds and replaces what the record held: zero
  // gives the start of 1970 although the copy still carries the 2026 text, and "anything" below is
  // overwritten too.
  auto zero = valid(with([](auto& x) { x.timestamp_ms = 0; }));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->timestamp, "1970-01-01T00:00:00.000Z");
  auto last = valid(with([](auto& x) {
    x.timestamp_ms = kMaxCaptureTimestampMs;
    x.timestamp = "anything";
  }));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->timestamp, "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(format_capture_timestamp(1'768'464'309'042), "2026-01-15T08:05:09.042Z");
  // A leap day in a year divisible by 400, which a calendar calculation that skips all century
  // years would get wrong.
  EXPECT_EQ(format_capture_timestamp(951'782'400'000), "2000-02-29T00:00:00.000Z");
  // The two fixed words are accepted in place of a numbered capture id, but they force
  // session_known to false even though the record came in with true.
  auto lifecycle = valid(with([](auto& x) { x.capture_id = "lifecycle"; }));
  EXPECT_FALSE(lifecycle->session_known);
  EXPECT_FALSE(valid(with([](auto& x) { x.capture_id = "unknown-session"; }))->session_known);

  // Details out of range do not cost the whole record. Counts are cut to their limit, 250000 to
  // 100000 and 2000000 to 1000000, the list of eleven formats is cut to eight, and an asset key of
  // zero or a malformed scroll id is cleared. A width of 5 is in range and stays.
  auto normalised = valid(with([](auto& x) {
    x.details.queue_depth = 250'000;
    x.details.asset_file_pk = 0;
    x.details.clipboard_formats.assign(11, CaptureClipboardFormat::Png);
    x.details.scroll_capture = CaptureScrollMetadata{"scroll-1", CaptureScrollMode::Manual, 2'000'000, 5, 2'000'000, {}, {}};
  }));
  EXPECT_EQ(normalised->details.queue_depth, 100'000u);
  EXPECT_FALSE(normalised->details.asset_file_pk);
  EXPECT_EQ(normalised->details.clipboard_formats.size(), 8u);
  EXPECT_FALSE(normalised->details.scroll_capture->capture_id);
  EXPECT_EQ(normalised->details.scroll_capture->frame_count, 1'000'000u);
  EXPECT_EQ(normalised->details.scroll_capture->image_width, 5u);
  EXPECT_EQ(normalised->details.scroll_capture->image_height, 1'000'000u);
}

TEST(CaptureRecord, RecordAndScrollIdSanitizers) {
  // A kept id has 13 digits, a dash and then one to ten digits. Twelve digits and a letter, 14
  // digits, or an eleven-digit tail each lose the id.
  struct Case {
    const char* id;
    bool kept;
  } record_ids[] = {
      {"1768464309042-1", true},          {"1768464309042-1234567890", true}, {"1768464309042-", false},
      {"176846430904a-1", false},         {"17684643090421-1", false},        {"1768464309042-12345678901", false},
      {"1768464309042-1a", false},
  };
  for (const auto& c : record_ids)
    EXPECT_EQ(sanitize_capture_record_id(std::string(c.id)).has_value(), c.kept) << c.id;
  // The form is the lower-case prefix and exactly two numbers, with 96 bytes as the limit: 7 for
  // "scroll-", 44, a dash and 44 make 96 and are kept, and one more digit is too many.
  struct Scroll {
    std::string id;
    bool kept;
  } scroll_ids[] = {
      {"scroll-1768464309042-3", true}, {"scroll-1", false},   {"scroll-1-2-3", false}, {"scroll--2", false},
      {"scroll-1-", false},             {"scroll-1a-2", false}, {"Scroll-1-2", false},
      {"scroll-" + std::string(44, '1') + "-" + std::string(44, '2'), true},
      {"scroll-" + std::string(44, '1') + "-" + std::string(45, '2'), false},  // 97 bytes
  };
  for (const auto& c : scroll_ids) {
    // Only the id is set. The sanitizer returns the metadata in either case and clears just the id
    // when its form is wrong.
    CaptureScrollMetadata m;
    m.capture_id = c.id;
    EXPECT_EQ(sanitize_scroll_capture_metadata(m).capture_id.has_value(), c.kept) << c.id;
  }
}

// Two checks of different strictness: a token is one to 96 characters without underscores or
// spaces, while the capture id form asks for "cap-" and exactly three numbers. The last refused id
// has a number of 21 digits, more than a 64-bit integer can need.
TEST(CaptureRecord, IdSyntax) {
  EXPECT_TRUE(is_valid_capture_token("cap-1-2-3"));
  EXPECT_TRUE(is_valid_capture_token(std::string(96, 'a')));
  EXPECT_FALSE(is_valid_capture_token(std::string(97, 'a')));
  EXPECT_FALSE(is_valid_capture_token(""));
  EXPECT_FALSE(is_valid_capture_token("cap_1"));
  EXPECT_FALSE(is_valid_capture_token("cap 1"));
  EXPECT_TRUE(is_capture_id_form("cap-1-2-3"));
  for (const char* bad : {"cap-1-2", "cap-1-2-3-4", "cap-1-a-3", "cap--2-3", "CAP-1-2-3", "cap-1-2-123456789012345678901"})
    EXPECT_FALSE(is_capture_id_form(bad)) << bad;
}

}  // namespace
}  // namespace tova::diag
