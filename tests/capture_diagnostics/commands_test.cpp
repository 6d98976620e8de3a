// Both diagnostics logs driven through the command dispatcher, the way the web UI and the headless
// bridge call them: JSON arguments, the real argument decoding, asynchronous commands on the
// runtime, a scratch HOME and XDG_STATE_HOME, and a test clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "core/clock.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "core/json.h"
#include "core/runtime.h"
#include "settings/settings.h"
#include "commands/shell_utils.h"
#include "storage/config_dir.h"
#include "support/scratch.h"
#include "support/dispatch.h"
#include "support/non_regular_targets.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test starts both logs over scratch folders, sends commands as JSON text and reads the
// outcome back through query commands, the files on disk or the log objects. call() parses the
// text and waits for the dispatcher's result, while ok() and fails() wrap it for the expected
// outcome. Environment variables, clock, settings and published log belong to the whole process,
// so SetUp replaces them before the logs start and TearDown puts them back after the writers stop.
// Time moves only when a test advances the clock, so windows, leases and sequence numbers can be
// checked exactly.
class DiagnosticsBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown walks this saved list, so a variable that SetUp changes has to be named here or the
    // change leaks into later tests in the process.
    for (const char* name : {"HOME", "XDG_STATE_HOME", "LANG", "LC_ALL", "LC_MESSAGES"}) {
      const char* v = std::getenv(name);
      // The value is copied at once because a later setenv may invalidate the pointer from getenv.
      // nullopt marks a variable that was not set, which TearDown must unset rather than set to an
      // empty string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (scratch_.path() / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (scratch_.path() / "state").c_str(), 1);
    ::unsetenv("LANG");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    fs::create_directories(scratch_.path() / "home");
    // With no override the settings folder follows HOME, which is what settings_path() relies on.
    set_config_dir_override(std::nullopt);
    clear_pinned_settings();
    clock_ = std::make_shared<TestClock>();
    // The fixture keeps its own pointer to the clock so that tests can move time with advance().
    set_clock(clock_);

    app_ = AppDiagnostics::create(true, 14);
    // log_folder() has to be called after XDG_STATE_HOME is replaced. Earlier it would name the
    // real log folder of whoever runs the tests.
    start_app_diagnostics(app_, log_folder());
    states_.manage<AppDiagnostics>(app_);
    capture_ = diag::CaptureDiagnostics::create(true, 14);
    states_.manage<diag::CaptureDiagnostics>(capture_);
    diag::start_capture_log_writer(*capture_, log_folder());
    register_app_diagnostics_commands(commands_);
    diag::register_capture_diagnostics_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    // The runtime goes first, so that no asynchronous command is still at work when the writers
    // stop and the clock is taken away.
    runtime_->shutdown();
    diag::stop_capture_log_writer(*capture_);
    EXPECT_TRUE(shutdown_app_diagnostics_writer(*app_));
    // Takes this test's log out of the process-wide slot before the fixture is destroyed.
    publish_app_diagnostic_sink(nullptr);
    set_clock(nullptr);
    clear_pinned_settings();
    // Restored only after both writers have stopped, so their last work still sees the scratch
    // environment.
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // Blocks until the command has finished, asynchronous ones included. args must be valid JSON,
  // since malformed text is a mistake in the test and not a case it can check.
  CommandResult call(const std::string& name, const std::string& args = "{}") {
    // Repeated keys have to survive this parse, because the test for them expects the argument
    // decoder to report the duplicate.
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    return testing::call_and_wait(*dispatcher_, name, std::move(parsed).value());
  }
  // For commands that must succeed. A failure is recorded with the command, its arguments and the
  // error, and the test goes on with a null value.
  json::Value ok(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : json::Value();
  }
  // For commands that must fail. It returns the error as text, with structured errors as compact
  // JSON. An unexpected success gives an empty string, so a comparison with the expected text
  // fails as well.
  std::string fails(const std::string& name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args;
    return r.ok() ? std::string() : r.error().text();
  }
  static std::string compact(const json::Value& v) { return json::to_compact(v); }
  // A member of a result, or null (so that a failed call fails the test instead of crashing it).
  static json::Value at(const json::Value& v, const char* key) {
    // The member is returned by value, so at() can be applied directly to the temporary that ok()
    // returns.
    const json::Value* m = v.get(key);
    return m ? *m : json::Value();
  }
  // Must name the same folder that log_folder() finds under the replaced XDG_STATE_HOME. Tests
  // build forbidden export targets from it and check the reported log path against it.
  fs::path logs() const { return scratch_.path() / "state" / "com.pelkaro.desktop" / "logs"; }
  fs::path settings_path() const { return scratch_.path() / "home" / ".pelkaro" / "settings.json"; }

  testing::ScratchDir scratch_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<AppDiagnostics> app_;
  std::shared_ptr<diag::CaptureDiagnostics> capture_;
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  // Declared after the registries and the runtime it was built on, so it is destroyed before them.
  std::unique_ptr<Dispatcher> dispatcher_;

 private:
  // A list of name and former value, where nullopt means the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---------------------------------------------------------------------------------------------
// Application error log

TEST_F(DiagnosticsBridgeTest, AppEventRoundTripAndArgumentRules) {
  // A status of 42 fits the argument's type, so the event is accepted. The value is then left out
  // of the stored event, as the checks on the oldest event show.
  EXPECT_EQ(compact(ok("record_app_diagnostic",
                       R"({"event":{"operation":"pdf_open","errorKind":"not_found","httpStatus":42,"durationMs":null}})")),
            "true");
  // The same event as an array, with values matched to fields by position: the fourth reads back
  // as httpStatus and the sixth as ocrEngine.
  EXPECT_EQ(compact(ok("record_app_diagnostic", R"({"event":["pdf_save","timeout",5,503,-2,"ollama",null]})")), "true");
  const std::string prefix = "invalid args `event` for command `record_app_diagnostic`: ";
  // reason is only the start of the text after the prefix, as the message may go on, for instance
  // with what was expected.
  struct Bad {
    const char* args;
    const char* reason;
  } bad[] = {
      {R"({"event":{"operation":"pdf_open","errorKind":"not_found","extra":1}})", "unknown field `extra`"},
      {R"({"event":{"operation":"pdf_open","errorKind":"not_found","httpStatus":70000}})", "invalid value: integer `70000`"},
      {R"({"event":{"operation":"pdf_open","errorKind":"not_found","durationMs":1.5}})", "invalid type: floating point `1.5`"},
      {R"({"event":{"operation":"pdf_open","errorKind":"not_found","durationMs":-1}})", "invalid value: integer `-1`"},
      {R"({"event":{"operation":"pdf_opened","errorKind":"not_found"}})", "unknown variant `pdf_opened`"},
      {R"({"event":{"errorKind":"not_found"}})", "missing field `operation`"},
      {R"({"event":["pdf_open"]})", "invalid length 1"},
  };
  for (const auto& b : bad) {
    const std::string e = fails("record_app_diagnostic", b.args);
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test that prints the whole message when it fails.
    EXPECT_EQ(e.rfind(prefix + b.reason, 0), 0u) << e;
  }
  auto page = ok("get_app_diagnostics_events");
  // Two events, so none of the seven refused calls left a record. This is an ASSERT because the
  // lines below index both elements.
  ASSERT_EQ(page.get("events")->as_array().size(), 2u);
  const auto& newest = page.get("events")->as_array()[0];
  EXPECT_EQ(newest.get("operation")->as_string(), "pdf_save");
  EXPECT_EQ(newest.get("httpStatus")->as_uint(), 503u);
  EXPECT_EQ(newest.get("ocrEngine")->as_string(), "ollama");
  const auto& oldest = page.get("events")->as_array()[1];
  // Both values are absent rather than null: the 42 was dropped from an accepted event, and
  // durationMs was passed as null.
  EXPECT_FALSE(oldest.get("httpStatus"));
  EXPECT_FALSE(oldest.get("durationMs"));
  EXPECT_EQ(oldest.get("source")->as_string(), "frontend");
  EXPECT_EQ(page.get("totalEvents")->as_uint(), 2u);
  EXPECT_EQ(page.get("malformedLines")->as_uint(), 0u);
  // Compared as one string, so a new, renamed or reordered status field fails here. The size limit
  // is 2 * 1024 * 1024 bytes.
  EXPECT_EQ(compact(*page.get("status")),
            "{\"enabled\":true,\"writerReady\":true,\"queuedEvents\":0,\"droppedEvents\":0,\"suppressedEvents\":0,"
            "\"ioFailures\":0,\"retentionDays\":14,\"maxBytes\":2097152}");
  // Both names are valid, so this is no argument error. The command answers false to say that the
  // event was not recorded.
  EXPECT_EQ(compact(ok("record_app_diagnostic", R"({"event":{"operation":"startup","errorKind":"cancelled"}})")), "false");
}

// A repeated event is suppressed for 30 seconds after the one that was recorded. The suppressed
// attempt at 29 s does not restart the window: at 30 s, one second later, the event is recorded
// again.
TEST_F(DiagnosticsBridgeTest, SuppressionWindowAndCounters) {
  const std::string event = R"({"event":{"operation":"ocr_recognize","errorKind":"timeout","clientDroppedEvents":2}})";
  EXPECT_EQ(compact(ok("record_app_diagnostic", event)), "true");
  clock_->advance(29s);
  EXPECT_EQ(compact(ok("record_app_diagnostic", event)), "false");
  clock_->advance(1s);
  EXPECT_EQ(compact(ok("record_app_diagnostic", event)), "true");
  auto status = ok("get_app_diagnostics_status");
  EXPECT_EQ(status.get("suppressedEvents")->as_uint(), 1u);
  // Each of the three calls reports 2 events dropped by the client, and the suppressed call counts
  // too: 2 + 2 + 2 = 6.
  EXPECT_EQ(status.get("droppedEvents")->as_uint(), 6u);
  // Sets the counter past its limit directly, which would take too many events to reach. The
  // status has to report the limit and not the raw value.
  app_->counters().dropped = kMaxDiagnosticCounter + 10;
  EXPECT_EQ(at(ok("get_app_diagnostics_status"), "droppedEvents").as_uint(), kMaxDiagnosticCounter);
}

TEST_F(DiagnosticsBridgeTest, EventPagesAreNewestFirstWithinTheLimit) {
  for (int i = 0; i < 250; ++i) {
    // One second longer than the suppression window, so the same event is recorded every time. All
    // 250 steps add up to 7,750 s, far less than the 14 days of retention.
    clock_->advance(31s);
    // Producers never wait, so keep the 128-message queue from filling up.
    while (app_->counters().queued.load() > 64) std::this_thread::sleep_for(1ms);
    // Stops at the first event not recorded, since the sequence numbers and totals below hold only
    // if all 250 went in.
    ASSERT_EQ(compact(ok("record_app_diagnostic", R"({"event":{"operation":"file_read","errorKind":"not_found"}})")), "true");
  }
  auto ten = ok("get_app_diagnostics_events", R"({"limit":10})");
  const auto& events = ten.get("events")->as_array();
  ASSERT_EQ(events.size(), 10u);
  // Sequence numbers start at 1, so the newest of 250 events has 250 and the tenth newest 241.
  EXPECT_EQ(events[0].get("sequence")->as_uint(), 250u);
  EXPECT_EQ(events[9].get("sequence")->as_uint(), 241u);
  EXPECT_EQ(ten.get("totalEvents")->as_uint(), 250u);
  // A limit that is missing or null means 100. Other values are brought into the range 1 to 200,
  // so 0 gives one event and 1000 gives 200.
  struct Case {
    const char* args;
    std::size_t count;
  } cases[] = {{"{}", 100}, {R"({"limit":null})", 100}, {R"({"limit":0})", 1}, {R"({"limit":1000})", 200}};
  for (const auto& c : cases) EXPECT_EQ(at(ok("get_app_diagnostics_events", c.args), "events").as_array().size(), c.count) << c.args;
  // A negative limit is not raised to 1: it already fails when the argument is decoded.
  EXPECT_NE(fails("get_app_diagnostics_events", R"({"limit":-1})").find("invalid args `limit`"), std::string::npos);
}

// Every refused destination is tried before the first valid export, so the count of 1 that follows
// also shows that the refusals left the log as it was.
TEST_F(DiagnosticsBridgeTest, ExportRefusesTheLogFolderAndReplacesAFileWhole) {
  ok("record_app_diagnostic", R"({"event":{"operation":"pdf_export","errorKind":"disk_full"}})");
  const fs::path out = scratch_.path() / "out";
  fs::create_directories(out);
  fs::create_directories(logs());
  // A second way into the log folder whose text does not look like it. It is caught only if links
  // are resolved before the folders are compared.
  fs::create_directory_symlink(logs(), scratch_.path() / "logs-link");
  testing::write_file(out / "target.jsonl", "x\n");
  fs::create_symlink(out / "target.jsonl", out / "link.jsonl");
  // In order: a relative path, a bare extension with no name, a wrong extension, a parent step, a
  // missing folder, the log folder itself, the log folder through a link, and the root. All give
  // the same error code.
  for (const std::string& bad :
       {std::string("diag.jsonl"), std::string("/tmp/.jsonl"), std::string("/tmp/diag.json"), std::string("/tmp/a/../diag.jsonl"),
        (out / "missing" / "d.jsonl").string(), (logs() / "d.jsonl").string(), (scratch_.path() / "logs-link" / "d.jsonl").string(),
        std::string("/")})
    EXPECT_EQ(fails("export_app_diagnostics", compact(json::Value(json::Object{{"destinationPath", json::Value(bad)}}))),
              "app_diagnostics_destination_invalid")
        << bad;
  // A target that is no regular file is refused with what it is, and stays as it was.
  const fs::path kinds = scratch_.path() / "kinds";
  fs::create_directories(kinds);
  // The helper supplies each target together with the error code expected for its kind.
  for (const auto& target : testing::make_non_regular_targets(kinds, ".jsonl")) {
    if (target.path.parent_path() != kinds) continue;  // a device has no .jsonl name
    EXPECT_EQ(fails("export_app_diagnostics",
                    compact(json::Value(json::Object{{"destinationPath", json::Value(target.path.string())}}))),
              target.code)
        << target.kind;
    testing::expect_non_regular_target_unchanged(target);
  }
  // The link is refused although it points to a regular file with a valid name, and the next check
  // shows that nothing was written through it.
  EXPECT_EQ(fails("export_app_diagnostics",
                  compact(json::Value(json::Object{{"destinationPath", json::Value((out / "link.jsonl").string())}}))),
            "export_target_link");
  EXPECT_EQ(testing::read_file(out / "target.jsonl"), "x\n");
  // The extension in capitals is accepted, so its check ignores case.
  const fs::path dest = out / "diag.JSONL";
  // The old content is far longer than the single event line. If the export wrote over the start
  // of the file without replacing it, the remaining letters would break the newline checks below.
  testing::write_file(dest, std::string(5000, 'o'));
  // The result is the number of exported events. The path goes into the JSON as it is, so it must
  // hold no character that JSON escapes.
  EXPECT_EQ(compact(ok("export_app_diagnostics", "{\"destinationPath\":\"" + dest.string() + "\"}")), "1");
  const std::string content = testing::read_file(dest);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  // The first newline is also the last character, so the file holds exactly one line and nothing
  // after it.
  EXPECT_EQ(content.find('\n'), content.size() - 1);
  // The exported line without its newline must be readable by the log's own parser.
  EXPECT_TRUE(parse_app_diagnostic_event_line(content.substr(0, content.size() - 1)));
  ok("clear_app_diagnostics");
  // Exporting an empty log is no error: it returns 0 and replaces the previous export with an
  // empty file.
  EXPECT_EQ(compact(ok("export_app_diagnostics", "{\"destinationPath\":\"" + dest.string() + "\"}")), "0");
  EXPECT_EQ(testing::read_file(dest), "");
  // Nothing with this prefix may remain beside the destination after the two successful exports
  // and the refused one.
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().filename().string().find(".tovaline-app-log-"), std::string::npos);
}

// The clock stands still for the whole test, so the second record falls inside the suppression
// window and can succeed only because the clear forgot the first.
TEST_F(DiagnosticsBridgeTest, ClearEmptiesTheLogAndForgetsRepeats) {
  const std::string event = R"({"event":{"operation":"history_write","errorKind":"database"}})";
  EXPECT_EQ(compact(ok("record_app_diagnostic", event)), "true");
  EXPECT_EQ(at(ok("get_app_diagnostics_events"), "totalEvents").as_uint(), 1u);
  EXPECT_EQ(compact(ok("clear_app_diagnostics")), "null");
  EXPECT_EQ(at(ok("get_app_diagnostics_events"), "totalEvents").as_uint(), 0u);
  EXPECT_EQ(compact(ok("record_app_diagnostic", event)), "true");  // not suppressed after the clear
  EXPECT_EQ(at(ok("get_app_diagnostics_events"), "totalEvents").as_uint(), 1u);
}

TEST_F(DiagnosticsBridgeTest, AppSwitchSavesFirstThenApplies) {
  const std::string event = R"({"event":{"operation":"pdf_render","errorKind":"unknown"}})";
  EXPECT_EQ(compact(ok("record_app_diagnostic", event)), "true");
  EXPECT_EQ(compact(ok("set_app_diagnostics_enabled", R"({"enabled":false})")), "null");
  // The switch takes effect at once, without a restart of the log.
  EXPECT_FALSE(at(ok("get_app_diagnostics_status"), "enabled").as_bool());
  EXPECT_EQ(compact(ok("record_app_diagnostic", event)), "false");
  // The key is searched with the space after its colon, so this check depends on the settings file
  // being written indented and not compact.
  EXPECT_NE(testing::read_file(settings_path()).find("\"app_diagnostics_enabled\": false"), std::string::npos);
  EXPECT_EQ(compact(ok("set_app_diagnostics_enabled", R"({"enabled":true})")), "null");
  // The clock has not moved since the first record, so only a forgotten repeat explains the true.
  EXPECT_EQ(compact(ok("record_app_diagnostic", event)), "true");  // the table was emptied
  // The argument must be a JSON boolean: 1 is refused and not read as true.
  EXPECT_NE(fails("set_app_diagnostics_enabled", R"({"enabled":1})").find("invalid args `enabled`"), std::string::npos);

  // A save that fails changes nothing and is offered to the log as "settings_save".
  fs::remove_all(settings_path().parent_path());
  // A plain file where the settings folder belongs makes the save fail for any user. Removed write
  // permission would not stop a test run as root.
  testing::write_file(settings_path().parent_path(), "not a folder");
  EXPECT_FALSE(call("set_app_diagnostics_enabled", R"({"enabled":false})").ok());
  // Still enabled, because the new value is applied only after it has been saved.
  EXPECT_TRUE(at(ok("get_app_diagnostics_status"), "enabled").as_bool());
  bool found = false;
  // Kept in a named variable because the loop below refers into it. A temporary from at() would be
  // gone before the first pass.
  const json::Value events = at(ok("get_app_diagnostics_events"), "events");
  for (const auto& e : events.as_array())
    found |= e.get("operation")->as_string() == "settings_save" && e.get("source")->as_string() == "backend";
  EXPECT_TRUE(found);
}

// One retention period serves both logs. It is set through the capture command and must show up in
// the status of the application log too.
TEST_F(DiagnosticsBridgeTest, RetentionAndCaptureSwitch) {
  // The nearest values outside the range on each side; 1 and 365 are accepted further down.
  for (const char* days : {"0", "366"})
    EXPECT_EQ(fails("set_capture_diagnostics_retention_days", std::string("{\"days\":") + days + "}"),
              "诊断日志保留天数必须在 1 到 365 天之间");
  // The scratch home starts without a settings file, so its absence shows that the range is
  // checked before anything is saved.
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_NE(fails("set_capture_diagnostics_retention_days", R"({"days":1.5})").find("invalid args `days`"), std::string::npos);
  EXPECT_EQ(compact(ok("set_capture_diagnostics_retention_days", R"({"days":30})")), "null");
  EXPECT_EQ(at(ok("get_app_diagnostics_status"), "retentionDays").as_uint(), 30u);
  EXPECT_EQ(capture_->retention_days(), 30u);
  EXPECT_EQ(at(ok("get_capture_diagnostics_overview"), "retentionDays").as_uint(), 30u);
  // The order matters: 365 comes last and is the value expected in the settings at the end.
  for (const char* days : {"1", "365"}) ok("set_capture_diagnostics_retention_days", std::string("{\"days\":") + days + "}");
  EXPECT_EQ(compact(ok("set_capture_diagnostics_enabled", R"({"enabled":false})")), "null");
  EXPECT_FALSE(at(ok("get_capture_diagnostics_status"), "recordingEnabled").as_bool());
  // Reads both values back together: saving the switch must keep the retention days that an
  // earlier command saved.
  auto current = current_settings();
  ASSERT_TRUE(current.ok());
  EXPECT_FALSE(current->capture_diagnostics_enabled);
  EXPECT_EQ(current->capture_diagnostics_retention_days, 365u);
}

// ---------------------------------------------------------------------------------------------
// Capture event log

TEST_F(DiagnosticsBridgeTest, CaptureEventArgumentRules) {
  const std::string prefix = "invalid args `event` for command `log_capture_event`: ";
  // Unknown keys are skipped here, whereas the application log refuses them. Keys are matched by
  // exact case, so "Stage" counts as unknown and does not clash with "stage".
  EXPECT_EQ(compact(ok("log_capture_event", R"({"event":{"captureId":"","stage":"preview_updated","Stage":1,"x":{"y":[]}}})")),
            "{\"written\":true}");
  // Unknown names do not fail the call: the stage and the format "bmp" are both stored as
  // "unknown". The error code is the smallest 32-bit signed integer and must be accepted.
  EXPECT_EQ(compact(ok("log_capture_event",
                       R"({"event":{"captureId":"","stage":"no_such_stage","clipboardFormats":["png","bmp"],"osErrorCode":-2147483648,"outcome":null}})")),
            "{\"written\":true}");
  EXPECT_EQ(compact(ok("log_capture_event", R"({"event":["","listener_ready","success"]})")), "{\"written\":true}");
  // Keys match by case, so "CaptureId" leaves captureId missing. 4294967296 is 2^32, one more than
  // 32 unsigned bits hold. A list of formats may be left out but not be null, unlike the outcome
  // above.
  struct Bad {
    const char* event;
    const char* reason;
  } bad[] = {
      {R"({"CaptureId":"","stage":"preview_updated"})", "missing field `captureId`"},
      {R"({"captureId":""})", "missing field `stage`"},
      {R"({"captureId":"","stage":"preview_updated","elapsedMs":-1})", "invalid value: integer `-1`"},
      {R"({"captureId":"","stage":"preview_updated","elapsedMs":1.5})", "invalid type: floating point `1.5`"},
      {R"({"captureId":"","stage":"preview_updated","clipboardSequence":4294967296})", "invalid value: integer `4294967296`"},
      {R"({"captureId":"","stage":"preview_updated","clipboardFormats":null})", "invalid type: null"},
      {R"({"captureId":"","stage":"preview_updated","scrollCapture":{"mode":"manual"}})", "missing field `frameCount`"},
      {R"({"captureId":"","stage":"preview_updated","windowVisible":"yes"})", "invalid type: string"},
  };
  for (const auto& b : bad) {
    const std::string e = fails("log_capture_event", std::string("{\"event\":") + b.event + "}");
    EXPECT_EQ(e.rfind(prefix + b.reason, 0), 0u) << e;
  }
  auto overview = ok("get_capture_diagnostics_overview");
  // Only the three accepted calls are counted; the refused ones wrote nothing.
  EXPECT_EQ(overview.get("eventCount")->as_uint(), 3u);
  // Sessions and timelines are read from the snapshot that the overview returned, so its id goes
  // into both requests.
  auto sessions = ok("list_capture_diagnostic_sessions",
                     "{\"request\":{\"snapshotId\":\"" + overview.get("snapshotId")->as_string() +
                         "\",\"offset\":0,\"limit\":10,\"filter\":\"all\",\"runScope\":\"current\"}}");
  // All three events had an empty captureId and share one session, whose key opens the timeline.
  const auto& lifecycle = sessions.get("items")->as_array().at(0);
  auto timeline = ok("get_capture_diagnostic_timeline",
                     "{\"request\":{\"snapshotId\":\"" + overview.get("snapshotId")->as_string() + "\",\"sessionKey\":\"" +
                         lifecycle.get("sessionKey")->as_string() + "\",\"offset\":0,\"limit\":200}}");
  const auto& items = timeline.get("items")->as_array();
  ASSERT_EQ(items.size(), 3u);
  // The timeline runs in the order of recording, so index 1 is the event with the unknown stage.
  EXPECT_EQ(items[1].get("stage")->as_string(), "unknown");
  // The unknown format is replaced and not removed, so the list keeps its length and order.
  EXPECT_EQ(compact(*items[1].get("clipboardFormats")), "[\"png\",\"unknown\"]");
  EXPECT_FALSE(items[1].get("outcome"));
}

TEST_F(DiagnosticsBridgeTest, CaptureRequestsAreDecodedStrictly) {
  const std::string id = at(ok("get_capture_diagnostics_overview"), "snapshotId").as_string();
  const std::string prefix = "invalid args `request` for command `list_capture_diagnostic_sessions`: ";
  // No snapshot is called "x", but decoding fails before it is looked up, so the errors are about
  // the arguments alone. Unlike a logged event, a request refuses unknown keys.
  struct Bad {
    std::string request;
    const char* reason;
  } bad[] = {
      {R"({"snapshotId":"x","offset":0,"limit":1,"filter":"all","runScope":"all","extra":1})", "unknown field `extra`"},
      {R"({"snapshotId":"x","offset":0,"limit":1,"filter":"all"})", "missing field `runScope`"},
      {R"({"snapshotId":"x","offset":-1,"limit":1,"filter":"all","runScope":"all"})", "invalid value: integer `-1`"},
      {R"({"snapshotId":"x","offset":0,"limit":1,"filter":"ALL","runScope":"all"})", "unknown variant `ALL`"},
  };
  for (const auto& b : bad) {
    const std::string e = fails("list_capture_diagnostic_sessions", "{\"request\":" + b.request + "}");
    EXPECT_EQ(e.rfind(prefix + b.reason, 0), 0u) << e;
  }
  // Command errors reach the UI as the structured error object.
  EXPECT_EQ(fails("list_capture_diagnostic_sessions",
                  "{\"request\":{\"snapshotId\":\"" + id + "\",\"offset\":0,\"limit\":0,\"filter\":\"all\",\"runScope\":\"all\"}}"),
            "{\"code\":\"invalid_request\",\"retryable\":false}");
  // An id that was never issued is answered like one that has expired. It is marked retryable,
  // while a request that is itself invalid is not.
  EXPECT_EQ(fails("get_capture_diagnostic_timeline",
                  "{\"request\":{\"snapshotId\":\"none\",\"sessionKey\":\"s\",\"offset\":0,\"limit\":1}}"),
            "{\"code\":\"snapshot_expired\",\"retryable\":true}");
  EXPECT_NE(fails("export_capture_diagnostics", R"({"request":{"snapshotId":"x"}})").find("missing field `destinationPath`"),
            std::string::npos);
}

TEST_F(DiagnosticsBridgeTest, CaptureArgumentsWithARepeatedKeyAreRefusedBeforeAnyWork) {
  // A real snapshot id, so that apart from the repeated key nothing is wrong with the snapshot
  // named in these requests.
  const std::string id = at(ok("get_capture_diagnostics_overview"), "snapshotId").as_string();
  const fs::path out = scratch_.path() / "repeat.jsonl";
  const std::string request = "{\"snapshotId\":\"" + id + "\",";
  // Both copies of each key carry the same value, so the repetition itself is refused and not a
  // conflict between values. A repeat inside scrollCapture is reported under the outer argument,
  // event.
  struct Case {
    const char* command;
    std::string args;
    const char* error;
  } cases[] = {
      {"log_capture_event", R"({"event":{"captureId":"c","stage":"x","stage":"x"}})",
       "invalid args `event` for command `log_capture_event`: duplicate field `stage`"},
      {"log_capture_event", R"({"event":{"captureId":"","captureId":"","stage":"preview_updated"}})",
       "invalid args `event` for command `log_capture_event`: duplicate field `captureId`"},
      {"log_capture_event",
       R"({"event":{"captureId":"","stage":"preview_updated",)"
       R"("scrollCapture":{"mode":"manual","frameCount":1,"frameCount":1}}})",
       "invalid args `event` for command `log_capture_event`: duplicate field `frameCount`"},
      {"list_capture_diagnostic_sessions",
       "{\"request\":" + request + "\"offset\":0,\"limit\":1,\"limit\":1,\"filter\":\"all\",\"runScope\":\"all\"}}",
       "invalid args `request` for command `list_capture_diagnostic_sessions`: duplicate field `limit`"},
      {"get_capture_diagnostic_timeline",
       "{\"request\":" + request + "\"sessionKey\":\"k\",\"sessionKey\":\"k\",\"offset\":0,\"limit\":1}}",
       "invalid args `request` for command `get_capture_diagnostic_timeline`: duplicate field `sessionKey`"},
      {"export_capture_diagnostics",
       "{\"request\":" + request + "\"destinationPath\":\"" + out.string() + "\",\"destinationPath\":\"" +
           out.string() + "\"}}",
       "invalid args `request` for command `export_capture_diagnostics`: duplicate field `destinationPath`"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.command, c.args), c.error) << c.args;
  // The export named a writable path and a live snapshot, so a missing file shows that it was
  // refused before any work.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(at(ok("get_capture_diagnostics_overview"), "eventCount").as_uint(), 0u);
  // A key the event does not define may repeat, as any unknown key is skipped.
  EXPECT_EQ(compact(ok("log_capture_event", R"({"event":{"captureId":"","stage":"preview_updated","x":1,"x":2}})")),
            "{\"written\":true}");
}

TEST_F(DiagnosticsBridgeTest, CaptureArgumentsInPositionalForm) {
  // Fields at the end of the array may be left out as long as the first two, captureId and stage,
  // are there.
  EXPECT_EQ(compact(ok("log_capture_event", R"({"event":["","preview_updated"]})")), "{\"written\":true}");
  EXPECT_EQ(compact(ok("log_capture_event",
                       R"({"event":{"captureId":"","stage":"preview_updated","scrollCapture":[null,"manual",1]}})")),
            "{\"written\":true}");
  // One element more than the event has fields: every value valid for its field, the last extra.
  std::string too_long = R"(["","preview_updated")";
  // Two elements are already there and k runs from 2 to 27, which makes 28 where the event has 27
  // fields. Index 9 gets an empty list because null is not valid there.
  for (int k = 2; k < 28; ++k) too_long += k == 9 ? ",[]" : ",null";
  too_long += "]";
  // Logged events and their scroll data may be arrays, with different errors for too few and too
  // many elements. The two requests refuse an array whatever its length.
  struct Case {
    const char* command;
    std::string args;
    const char* error;
  } cases[] = {
      {"log_capture_event", R"({"event":[""]})",
       "invalid args `event` for command `log_capture_event`: invalid length 1, expected struct CaptureLogEventInput "
       "with 27 elements"},
      {"log_capture_event", "{\"event\":" + too_long + "}",
       "invalid args `event` for command `log_capture_event`: invalid length 28, expected fewer elements in array"},
      {"log_capture_event", R"({"event":{"captureId":"","stage":"preview_updated","scrollCapture":[null,"manual"]}})",
       "invalid args `event` for command `log_capture_event`: invalid length 2, expected struct CaptureScrollMetadata "
       "with 7 elements"},
      {"list_capture_diagnostic_sessions", R"({"request":["s",0,1,"all","all"]})",
       "invalid args `request` for command `list_capture_diagnostic_sessions`: invalid type: sequence, expected struct "
       "ListCaptureDiagnosticSessionsRequest"},
      {"export_capture_diagnostics", R"({"request":["s","/tmp/x.jsonl"]})",
       "invalid args `request` for command `export_capture_diagnostics`: invalid type: sequence, expected struct "
       "ExportCaptureDiagnosticsRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.command, c.args), c.error) << c.args;
  auto overview = ok("get_capture_diagnostics_overview");
  // The two accepted events from the start of the test; the refused calls added none.
  EXPECT_EQ(at(overview, "eventCount").as_uint(), 2u);
  // Left open after the snapshot id, so that both requests below can add their own fields.
  const std::string request = "{\"request\":{\"snapshotId\":\"" + at(overview, "snapshotId").as_string() + "\",";
  auto sessions = ok("list_capture_diagnostic_sessions",
                     request + "\"offset\":0,\"limit\":10,\"filter\":\"all\",\"runScope\":\"all\"}}");
  ASSERT_EQ(at(sessions, "items").as_array().size(), 1u);
  const std::string key = at(at(sessions, "items").as_array()[0], "sessionKey").as_string();
  auto timeline = ok("get_capture_diagnostic_timeline",
                     request + "\"sessionKey\":\"" + key + "\",\"offset\":0,\"limit\":10}}");
  const json::Value items = at(timeline, "items");
  ASSERT_EQ(items.as_array().size(), 2u);
  // The null in first position is left out of the stored object, and so are the fields the short
  // array did not reach.
  EXPECT_EQ(compact(at(items.as_array()[0], "scrollCapture")), "{\"mode\":\"manual\",\"frameCount\":1}");
}

// A capture's lease runs from its last renewal: the capture is still in progress after 299 s and
// has failed after 301 s.
TEST_F(DiagnosticsBridgeTest, LeaseExpiryThroughTheRendererCommands) {
  auto begun = diag::begin_capture_session(*capture_, diag::CaptureMode::Region, std::nullopt, std::nullopt, false, std::nullopt);
  const std::string cap = begun.capture_id;
  EXPECT_EQ(compact(ok("register_capture_diagnostics_renderer", R"({"rendererInstanceId":"r1","captureIds":[]})")),
            "{\"releasedCaptureCount\":0}");
  // Ties the capture to renderer r1, which the registration above did not do, as its list of
  // captures was empty.
  ASSERT_EQ(diag::renew_capture_session_lease(*capture_, "r1", cap).value(), true);
  clock_->advance(200s);
  // Renewed at 200 s, so the lease now counts from here. Counted from the start, it would have run
  // out before the check at 499 s.
  EXPECT_EQ(compact(ok("renew_capture_diagnostics_leases", "{\"rendererInstanceId\":\"r1\",\"captureIds\":[\"" + cap + "\"]}")),
            "{\"renewedCaptureCount\":1,\"rendererRegistered\":true}");
  clock_->advance(299s);
  // The empty list renews no capture, so this call leaves the lease of the open one running out.
  ok("renew_capture_diagnostics_leases", R"({"rendererInstanceId":"r1","captureIds":[]})");
  EXPECT_EQ(at(ok("get_capture_diagnostics_status"), "captureInProgress").as_bool(), true);
  clock_->advance(2s);
  // Now 301 s after the last renewal. The renderer's own call does not save a capture that it does
  // not list.
  ok("renew_capture_diagnostics_leases", R"({"rendererInstanceId":"r1","captureIds":[]})");
  EXPECT_EQ(at(ok("get_capture_diagnostics_status"), "captureInProgress").as_bool(), false);
  auto overview = ok("get_capture_diagnostics_overview");
  // An expired capture must come up under the "attention" filter, here narrowed to this one
  // capture id.
  auto sessions = ok("list_capture_diagnostic_sessions",
                     "{\"request\":{\"snapshotId\":\"" + overview.get("snapshotId")->as_string() +
                         "\",\"offset\":0,\"limit\":10,\"filter\":\"attention\",\"runScope\":\"all\",\"captureId\":\"" + cap + "\"}}");
  ASSERT_EQ(sessions.get("total")->as_uint(), 1u);
  const auto& s = sessions.get("items")->as_array()[0];
  EXPECT_EQ(s.get("status")->as_string(), "failed");
  EXPECT_EQ(s.get("finalErrorKind")->as_string(), "renderer_lease_expired");
  // The session has already ended as failed, and "r_1" is not the id that held the lease. This
  // error is plain text and not the structured object.
  EXPECT_EQ(fails("complete_capture_session", "{\"captureId\":\"" + cap + "\",\"rendererInstanceId\":\"r_1\"}"),
            "capture session completion was rejected");
  // A renderer id with a space is refused as an invalid request.
  EXPECT_EQ(fails("register_capture_diagnostics_renderer", R"({"rendererInstanceId":"r 1","captureIds":[]})"),
            "{\"code\":\"invalid_request\",\"retryable\":false}");
}

TEST_F(DiagnosticsBridgeTest, SnapshotPagingClearAndExport) {
  // Each pass runs one capture to its end: begin, one event, a lease for r1, then the final
  // outcome sent in the name of r1. That gives 25 sessions of two events each.
  for (int i = 0; i < 25; ++i) {
    auto begun = diag::begin_capture_session(*capture_, diag::CaptureMode::Region, std::nullopt, std::nullopt, false, std::nullopt);
    ok("log_capture_event", "{\"event\":{\"captureId\":\"" + begun.capture_id + "\",\"stage\":\"preview_updated\"}}");
    ASSERT_EQ(diag::renew_capture_session_lease(*capture_, "r1", begun.capture_id).value(), true);
    EXPECT_EQ(compact(ok("log_capture_event", "{\"event\":{\"captureId\":\"" + begun.capture_id +
                                                   "\",\"stage\":\"final_outcome\",\"outcome\":\"success\"},"
                                                   "\"rendererInstanceId\":\"r1\"}")),
              "{\"written\":true}");
    clock_->advance(1s);
  }
  auto overview = ok("get_capture_diagnostics_overview");
  const std::string id = overview.get("snapshotId")->as_string();
  EXPECT_EQ(overview.get("captureSessionCount")->as_uint(), 25u);
  std::set<std::string> seen;
  // Offsets 0, 10 and 20 give pages of 10, 10 and 5. total is the number of all matching sessions
  // and stays 25 on every page.
  for (std::uint64_t offset = 0; offset < 30; offset += 10) {
    auto page = ok("list_capture_diagnostic_sessions", "{\"request\":{\"snapshotId\":\"" + id + "\",\"offset\":" +
                                                           std::to_string(offset) +
                                                           ",\"limit\":10,\"filter\":\"all\",\"runScope\":\"all\"}}");
    EXPECT_EQ(page.get("total")->as_uint(), 25u);
    for (const auto& item : page.get("items")->as_array()) {
      EXPECT_EQ(item.get("status")->as_string(), "success");
      EXPECT_EQ(item.get("eventCount")->as_uint(), 2u);
      seen.insert(item.get("captureId")->as_string());
    }
  }
  // 25 different ids over three pages, so no session was skipped and none stood in for another.
  EXPECT_EQ(seen.size(), 25u);

  const fs::path out = scratch_.path() / "capture.jsonl";
  // The log folder is refused as a destination here too, though with another error than the
  // application log gives.
  EXPECT_EQ(fails("export_capture_diagnostics", "{\"request\":{\"snapshotId\":\"" + id + "\",\"destinationPath\":\"" +
                                                    (logs() / "x.jsonl").string() + "\"}}"),
            "{\"code\":\"invalid_request\",\"retryable\":false}");
  auto exported = ok("export_capture_diagnostics",
                     "{\"request\":{\"snapshotId\":\"" + id + "\",\"destinationPath\":\"" + out.string() + "\"}}");
  // 25 sessions with two events each.
  EXPECT_EQ(exported.get("eventCount")->as_uint(), 50u);
  EXPECT_EQ(exported.get("byteLength")->as_uint(), fs::file_size(out));

  auto cleared = ok("clear_capture_diagnostics");
  EXPECT_EQ(cleared.get("removedFileCount")->as_uint(), 1u);
  // Equal to the earlier overview only because nothing has been logged since that snapshot; an
  // event recorded in between would break this check.
  EXPECT_EQ(cleared.get("removedBytes")->as_uint(), overview.get("totalBytes")->as_uint());
  // Clearing ends the snapshots taken before it, so the same request that worked above now fails.
  EXPECT_EQ(fails("export_capture_diagnostics",
                  "{\"request\":{\"snapshotId\":\"" + id + "\",\"destinationPath\":\"" + out.string() + "\"}}"),
            "{\"code\":\"snapshot_expired\",\"retryable\":true}");
  EXPECT_EQ(at(ok("get_capture_diagnostics_overview"), "eventCount").as_uint(), 0u);
  // The active file's name is asked of the log because it is not fixed.
  EXPECT_EQ(ok("get_capture_log_path").as_string(), (logs() / capture_->active_file_name()).string());
}

TEST_F(DiagnosticsBridgeTest, CaptureLogIsRebuiltAtItsLimit) {
  // Records of about 700 bytes: 9,000 of them are more than the active file's 5 MiB.
  const std::string event =
      "{\"event\":{\"captureId\":\"\",\"stage\":\"scroll_capturing\",\"outcome\":\"started\",\"elapsedMs\":"
      "18446744073709551615,\"clipboardFormats\":[\"cf_dib_v5\",\"cf_dib_v5\",\"cf_dib_v5\",\"cf_dib_v5\","
      "\"cf_dib_v5\",\"cf_dib_v5\",\"cf_dib_v5\",\"cf_dib_v5\"],\"recordId\":\"1768464309042-1234567890\","
      "\"scrollCapture\":{\"captureId\":\"scroll-" + std::string(44, '1') + "-" + std::string(44, '2') +
      "\",\"mode\":\"automatic\",\"frameCount\":1000000,\"imageWidth\":1000000,\"imageHeight\":1000000,"
      "\"partialReason\":\"capture_limit_reached\",\"errorRecoverable\":true}}}";
  int written = 0;
  for (int i = 0; i < 9'000; ++i) {
    while (capture_->log_queue()->queue_depth.load() > 256) std::this_thread::sleep_for(1ms);
    // Uses call() so that the ASSERT ends the loop at the first failure, where ok() would go on
    // and report thousands.
    auto r = call("log_capture_event", event);
    ASSERT_TRUE(r.ok()) << r.error();
    written += at(*r, "written").as_bool() ? 1 : 0;
  }
  // Every event is accepted, including those that arrive while the file is being rebuilt.
  EXPECT_EQ(written, 9'000);
  auto overview = ok("get_capture_diagnostics_overview");
  const auto size = fs::file_size(logs() / capture_->active_file_name());
  // The limit is 5 * 1024 * 1024 bytes, and the file must be within it once the overview has been
  // read.
  EXPECT_LE(size, 5'242'880u);
  // The rebuild may not throw away too much: at about 700 bytes a record, this bound stands for
  // some 5,500 events.
  EXPECT_GT(at(overview, "totalBytes").as_uint(), 3'900'000u);
  EXPECT_LT(at(overview, "eventCount").as_uint(), 9'000u);  // the oldest went in a rebuild
  // No line may be cut or joined by the rebuild.
  EXPECT_EQ(at(overview, "malformedLineCount").as_uint(), 0u);
  EXPECT_EQ(at(ok("get_capture_diagnostics_status"), "writerState").as_string(), "ready");
}

// ---------------------------------------------------------------------------------------------
// Both logs

// A log folder replaced by a symbolic link is not the log folder: neither log clears it, and the
// files where the link points survive, however much their names look like log files.
TEST_F(DiagnosticsBridgeTest, NeitherLogClearsALogFolderThatIsASymbolicLink) {
  // Both writers are past their start-up passes.
  ok("get_app_diagnostics_events");
  // The overview is fetched before the folder is replaced, so that start-up work cannot touch the
  // files planted below or add to the failure count.
  ok("get_capture_diagnostics_overview");
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Names in the style of both logs, with and without time stamps, and a rebuild's temporary file,
  // so that a clear which followed the link would find something to delete.
  const std::vector<std::string> names = {
      "screenshot-capture.jsonl",
      "screenshot-capture-2026-01-01_00-00-00.000-1-1.jsonl",
      "screenshot-capture.1.jsonl",
      ".screenshot-capture.rebuild-1-1.tmp",
      "application-errors.jsonl",
      "application-errors.previous.jsonl",
      "application-errors-2026-01-01_00-00-00.000-1-1.jsonl",
  };
  for (const auto& name : names) testing::write_file(elsewhere / name, "kept\n");
  // The real folder has to go first, as a link cannot be created over an existing name.
  fs::remove_all(logs());
  fs::create_directory_symlink(elsewhere, logs());

  EXPECT_EQ(fails("clear_capture_diagnostics"), "{\"code\":\"clear_partial\",\"retryable\":true}");
  EXPECT_EQ(fails("clear_app_diagnostics"), "app_diagnostics_io_failed");
  for (const auto& name : names) EXPECT_EQ(testing::read_file(elsewhere / name), "kept\n") << name;
  // The link itself must survive as well: a clear may not remove it and put a real folder in its
  // place.
  EXPECT_TRUE(fs::is_symlink(logs()));
  // The refusal counts as a failed clear.
  auto status = ok("get_capture_diagnostics_status");
  // Exactly one: the refused clear of the capture log is counted once, and the one of the
  // application log is not counted here.
  EXPECT_EQ(at(status, "writerFailureCount").as_uint(), 1u);
  EXPECT_EQ(at(status, "writerState").as_string(), "degraded");
}

}  // namespace
}  // namespace tova
