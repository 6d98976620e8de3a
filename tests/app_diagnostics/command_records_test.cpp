// The records the application error log's commands read and reply with: the `event` argument of
// record_app_diagnostic, and the status and events page replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "core/json_record.h"
#include "core/runtime.h"

namespace tova {
namespace {

using Op = AppDiagnosticOperation;
using Kind = AppDiagnosticErrorKind;

// The decoded input, or the decoder's text.
std::string decode_input(std::string_view text, AppDiagnosticInput* out = nullptr) {
  // Text that is not JSON gets the prefix "parse: ", so it can't be mistaken for a decoder error.
  // out is written on success alone.
  auto parsed = json::parse(text);
  if (!parsed) return "parse: " + parsed.error().to_string();
  auto r = json::decode<AppDiagnosticInput>(*parsed);
  if (!r) return r.error();
  if (out) *out = *r;
  return "ok";
}

TEST(AppDiagnosticInputRecord, AcceptsTheKeyedAndPositionalForms) {
  AppDiagnosticInput full;
  full.operation = Op::PdfSave;
  full.error_kind = Kind::Timeout;
  full.duration_ms = 5;
  full.http_status = 503;
  full.os_code = -2;
  full.ocr_engine = AppDiagnosticOcrEngine::Ollama;
  full.client_dropped_events = 4'294'967'295u;
  AppDiagnosticInput minimal;
  minimal.operation = Op::PdfOpen;
  minimal.error_kind = Kind::NotFound;
  // An explicit null equals a key left out, and keys may come in any order. In the array form the
  // optional values come last, so the array may stop after the two required ones.
  struct Case {
    const char* text;
    AppDiagnosticInput expected;
  } cases[] = {
      {R"({"operation":"pdf_open","errorKind":"not_found"})", minimal},
      {R"({"errorKind":"not_found","durationMs":null,"ocrEngine":null,"operation":"pdf_open"})", minimal},
      {R"(["pdf_open","not_found"])", minimal},
      {R"(["pdf_open","not_found",null,null,null,null,null])", minimal},
      {R"(["pdf_save","timeout",5,503,-2,"ollama",4294967295])", full},
      {R"({"clientDroppedEvents":4294967295,"ocrEngine":"ollama","osCode":-2,"httpStatus":503,"durationMs":5,)"
       R"("errorKind":"timeout","operation":"pdf_save"})",
       full},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a field the decoder left alone can't keep a value from the case
    // before.
    AppDiagnosticInput got;
    ASSERT_EQ(decode_input(c.text, &got), "ok") << c.text;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(AppDiagnosticInputRecord, FailureTexts) {
  // The numbers test the field types, not the log's own limits: 65536 is one past an unsigned
  // 16-bit value and 2147483648 one past a signed 32-bit one. 1e3 is read as floating point and so
  // refused for a whole-number field. An array with one value reports the length it has, one with
  // eight that it is too long.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // A repeated key is refused, whether it is required or optional, null or not.
      {R"({"operation":"pdf_open","operation":"pdf_open","errorKind":"not_found"})", "duplicate field `operation`"},
      {R"({"operation":"pdf_open","errorKind":"not_found","httpStatus":null,"httpStatus":404})",
       "duplicate field `httpStatus`"},
      {R"({"operation":"pdf_open","errorKind":"not_found","extra":1})",
       "unknown field `extra`, expected one of `operation`, `errorKind`, `durationMs`, `httpStatus`, `osCode`, "
       "`ocrEngine`, `clientDroppedEvents`"},
      {R"({"errorKind":"not_found"})", "missing field `operation`"},
      {R"({"operation":"pdf_open"})", "missing field `errorKind`"},
      {R"({"operation":1,"errorKind":"not_found"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"operation":"pdf_open","errorKind":null})", "invalid type: null, expected variant identifier"},
      {R"({"operation":"pdf_open","errorKind":"not_found","ocrEngine":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"operation":"pdf_open","errorKind":"not_found","ocrEngine":"Local"})",
       "unknown variant `Local`, expected one of `local`, `ollama`, `llama_cpp`"},
      {R"({"operation":"pdf_open","errorKind":"not_found","httpStatus":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"operation":"pdf_open","errorKind":"not_found","osCode":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"operation":"pdf_open","errorKind":"not_found","clientDroppedEvents":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"operation":"pdf_open","errorKind":"not_found","durationMs":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"([])", "invalid length 0, expected struct AppDiagnosticInput with 7 elements"},
      {R"(["pdf_open"])", "invalid length 1, expected struct AppDiagnosticInput with 7 elements"},
      {R"(["pdf_open","not_found",null,null,null,null,null,null])",
       "invalid length 8, expected fewer elements in array"},
      {R"("pdf_open")", "invalid type: string \"pdf_open\", expected struct AppDiagnosticInput"},
      {R"(null)", "invalid type: null, expected struct AppDiagnosticInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_input(c.text), c.error) << c.text;
}

// The command's whole failure text, through the dispatcher. The argument fails before the log's
// state is looked up, so no state is managed here.
TEST(AppDiagnosticInputRecord, DispatcherNamesTheArgumentAndTheCommand) {
  CommandRegistry registry;
  register_app_diagnostics_commands(registry);
  StateRegistry states;
  Runtime runtime(1);
  Dispatcher dispatcher(registry, states, runtime);
  // reply is a local captured by reference, so the answer has to arrive while dispatch_ipc_command
  // runs; otherwise the result is "no reply". Successful replies start with "ok:", which keeps
  // them apart from error texts.
  auto call = [&](std::string_view args) {
    std::optional<CommandResult> reply;
    Invocation inv;
    inv.name = "record_app_diagnostic";
    inv.body = *json::parse(args);
    inv.caller.webview_label = "main";
    inv.reply = [&](CommandResult r) { reply = std::move(r); };
    // Expected to be true even for bad arguments, since that failure travels through the reply and
    // not through the return value.
    EXPECT_TRUE(dispatcher.dispatch_ipc_command(std::move(inv)));
    if (!reply) return std::string("no reply");
    return reply->ok() ? "ok:" + json::to_compact(reply->value()) : reply->error().text();
  };
  const std::string prefix = "invalid args `event` for command `record_app_diagnostic`: ";
  // The decoder's text follows the prefix unchanged. Elements are checked in order, so [1] fails
  // on the type of its first value before the missing second one is noticed.
  struct Case {
    const char* args;
    std::string reply;
  } cases[] = {
      {R"({"event":{"operation":"pdf_open","operation":"pdf_open","errorKind":"not_found"}})",
       prefix + "duplicate field `operation`"},
      {R"({"event":["pdf_open","not_found",null,null,null,null,null,1]})",
       prefix + "invalid length 8, expected fewer elements in array"},
      {R"({"event":[1]})", prefix + "invalid type: integer `1`, expected variant identifier"},
      {R"({"event":null})", prefix + "invalid type: null, expected struct AppDiagnosticInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.reply) << c.args;
  runtime.shutdown();
}

// ---------------------------------------------------------------------------------------------
// Replies

AppDiagnosticEvent sample_event(std::uint64_t sequence) {
  // Sets the required fields and leaves the optional ones empty; the sequence is what tells two
  // samples apart.
  AppDiagnosticEvent e;
  e.app_version = "1.2.3";
  e.run_id = 9;
  e.sequence = sequence;
  e.timestamp_ms = 1'768'464'309'043;
  e.source = AppDiagnosticSource::Frontend;
  e.operation = Op::OcrRecognize;
  e.error_kind = Kind::Http;
  return e;
}

TEST(AppDiagnosticReplies, EventsPageHoldsEachEventAsItsStoredLine) {
  AppDiagnosticEventsPage page;
  // Sequence 2 goes in before 1, and the expected text keeps that order: encoding does not sort.
  page.events.push_back(sample_event(2));
  page.events.push_back(sample_event(1));
  page.events[0].http_status = 502;
  page.events[0].ocr_engine = AppDiagnosticOcrEngine::LlamaCpp;
  page.events[1].source_module = AppDiagnosticSourceModule::Diagnostics;
  page.events[1].source_line = 0;
  // Independent of the two events held here: the total is written as given, not counted from the
  // page.
  page.total_events = 250;
  page.malformed_lines = 3;
  page.status.enabled = true;
  page.status.queued_events = 4;
  // The counter's maximum, 2^53 - 1, must come out with every digit, as 9007199254740991. Fields
  // not set here, such as maxBytes with its 2097152, show their defaults.
  page.status.dropped_events = kMaxDiagnosticCounter;
  page.status.retention_days = 14;
  // Built from the stored-line serializer, so the page has to give each event the same keys in the
  // same order as the log file.
  const std::string expected = "{\"events\":[" + serialize_app_diagnostic_event(page.events[0]) + "," +
                               serialize_app_diagnostic_event(page.events[1]) +
                               "],\"totalEvents\":250,\"malformedLines\":3,\"status\":{\"enabled\":true,"
                               "\"writerReady\":false,\"queuedEvents\":4,\"droppedEvents\":9007199254740991,"
                               "\"suppressedEvents\":0,\"ioFailures\":0,\"retentionDays\":14,\"maxBytes\":2097152}}";
  // Encoding through a JSON value and writing the text directly must agree byte for byte.
  EXPECT_EQ(json::to_compact(json::encode(page)), expected);
  EXPECT_EQ(json::encode_text(page), expected);
  // Absent optional values are left out of an event, never written as null.
  EXPECT_EQ(expected.find("null"), std::string::npos);
  // Between the keys that are set, the unset osCode leaves neither a gap nor a stray comma.
  EXPECT_NE(expected.find("\"httpStatus\":502,\"ocrEngine\":\"llama_cpp\",\"droppedEvents\""), std::string::npos);
  EXPECT_NE(expected.find("\"sourceModule\":\"diagnostics\",\"sourceLine\":0,\"droppedEvents\""), std::string::npos);
}

}  // namespace
}  // namespace tova
