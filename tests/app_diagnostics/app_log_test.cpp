// The application error log: event lines, the writer's housekeeping, size limit and reads, the
// sink's admission rules and repeat suppression, and the panic boundary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/files.h"
#include "support/diag_fixture.h"
#include "support/held_clock.h"
#include "commands/shell_utils.h"
#include "core/json_record.h"

namespace tova {
namespace {

using testing::DiagTest;
namespace fs = std::filesystem;
using testing::HeldClock;
using Op = AppDiagnosticOperation;
using Kind = AppDiagnosticErrorKind;

// Leaves the optional fields unset, so tests can add them one at a time. The counters hold 1, 2
// and 3, all different, so two of them swapped in the line or in the reader would show.
AppDiagnosticEvent minimal_event() {
  AppDiagnosticEvent e;
  e.app_version = "1.2.3";
  e.run_id = 1'768'464'309'042;
  e.sequence = 7;
  e.timestamp_ms = 1'768'464'309'043;
  e.source = AppDiagnosticSource::Frontend;
  e.operation = Op::PdfOpen;
  e.error_kind = Kind::NotFound;
  e.dropped_events = 1;
  e.suppressed_events = 2;
  e.io_failures = 3;
  return e;
}

TEST(AppEventLine, MinimalEventHasTheElevenKeysInOrderAndReadsBack) {
  const auto e = minimal_event();
  const std::string line = serialize_app_diagnostic_event(e);
  EXPECT_EQ(line,
            "{\"schemaVersion\":1,\"appVersion\":\"1.2.3\",\"runId\":1768464309042,\"sequence\":7,"
            "\"timestampMs\":1768464309043,\"source\":\"frontend\",\"operation\":\"pdf_open\",\"errorKind\":"
            "\"not_found\",\"droppedEvents\":1,\"suppressedEvents\":2,\"ioFailures\":3}");
  // The reader returns an optional, and an empty one is unequal to any event, so a refused line
  // fails here just as a wrongly read field does.
  EXPECT_EQ(parse_app_diagnostic_event_line(line), e);
}

TEST(AppEventLine, FullEventRoundTripsInKeyOrder) {
  auto e = minimal_event();
  e.source = AppDiagnosticSource::Panic;
  e.operation = Op::NativePanic;
  e.error_kind = Kind::Panic;
  // Seven days in milliseconds (7 × 86,400,000), the largest duration the reader takes:
  // ReadingRules below refuses 604,800,001.
  e.duration_ms = 604'800'000;
  e.http_status = 503;
  e.os_code = -2;
  e.ocr_engine = AppDiagnosticOcrEngine::LlamaCpp;
  e.source_module = AppDiagnosticSourceModule::Pdf;
  // The largest 32-bit value, next to a column of 0. Zero is a set value and must be written;
  // treating it as absent would lose the key and break the round trip.
  e.source_line = 4'294'967'295u;
  e.source_column = 0;
  const std::string line = serialize_app_diagnostic_event(e);
  EXPECT_NE(line.find("\"errorKind\":\"panic\",\"durationMs\":604800000,\"httpStatus\":503,\"osCode\":-2,"
                      "\"ocrEngine\":\"llama_cpp\",\"sourceModule\":\"pdf\",\"sourceLine\":4294967295,"
                      "\"sourceColumn\":0,\"droppedEvents\":1"),
            std::string::npos)
      << line;
  EXPECT_EQ(parse_app_diagnostic_event_line(line), e);
}

TEST(AppEventLine, TextIsEscapedAsAJsonString) {
  auto e = minimal_event();
  e.app_version = "1\"\\\x1f\n\u00e9/";
  const std::string line = serialize_app_diagnostic_event(e);
  EXPECT_NE(line.find(",\"appVersion\":\"1\\\"\\\\\\u001f\\n\u00e9/\",\"runId\":"), std::string::npos) << line;
  // The description reads the text back unchanged; the version check alone refuses the line.
  auto decoded = json::decode_text<AppDiagnosticEvent>(line);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, e);
  EXPECT_FALSE(parse_app_diagnostic_event_line(line));
}

TEST(AppEventLine, ReadingRules) {
  const std::string base = serialize_app_diagnostic_event(minimal_event());
  // Edits a copy of the valid line, so each case differs from an accepted one in a single place.
  // The text to replace must occur in the line: if it doesn't, the expectation fails and replace
  // then throws out_of_range.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The array form has 18 places, the eleven required values plus seven optional ones between
  // errorKind and droppedEvents. Since required counters come last, an unset optional needs an
  // explicit null to hold its place.
  const std::string positional =
      "[1,\"1.2.3\",1768464309042,7,1768464309043,\"frontend\",\"pdf_open\",\"not_found\",null,null,null,null,"
      "null,null,null,1,2,3]";
  // Many refused rows sit just past a limit: 9007199254740992 is 2^53, one above the largest
  // counter, and 2147483648 is one above the 32-bit signed range. 1e3 is refused although its
  // value is whole, because of how it is written. The array rows have 17 values, 19 values, and a
  // null where the schema version belongs.
  struct Case {
    std::string line;
    bool accepted;
  } cases[] = {
      {base, true},
      {positional, true},
      {"  " + base + " \r", true},
      {with(",\"droppedEvents\"", ",\"durationMs\":null,\"ocrEngine\":null,\"droppedEvents\""), true},
      {with(",\"droppedEvents\"", ",\"httpStatus\":599,\"droppedEvents\""), true},
      // refused
      {with("\"1.2.3\"", "\"1.2\""), false},
      {with("\"1.2.3\"", "\"1.2.12345678901\""), false},
      {with("\"pdf_open\"", "\"pdf_opened\""), false},
      {with("\"frontend\"", "\"Frontend\""), false},
      {with(",\"droppedEvents\"", ",\"extra\":1,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"sequence\":8,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"durationMs\":1.5,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"durationMs\":604800001,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"durationMs\":1e3,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"httpStatus\":700,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"httpStatus\":70000,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"httpStatus\":99,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"osCode\":2147483648,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"sourceLine\":-1,\"droppedEvents\""), false},
      {with("\"schemaVersion\":1", "\"schemaVersion\":2"), false},
      {with("\"sequence\":7", "\"sequence\":9007199254740992"), false},
      {with("\"timestampMs\":1768464309043", "\"timestampMs\":8640000000000001"), false},
      {with("\"sequence\":7", "\"sequence\":null"), false},
      {with(",\"ioFailures\":3", ""), false},
      {base + "x", false},
      {"[1,\"1.2.3\",1,7,1,\"frontend\",\"pdf_open\",\"not_found\",null,null,null,null,null,null,null,1,2]", false},
      {positional.substr(0, positional.size() - 1) + ",4]", false},
      {"[null" + positional.substr(2), false},
      // A null optional key still counts as given: naming it again is a repeat.
      {with(",\"droppedEvents\"", ",\"durationMs\":null,\"durationMs\":5,\"droppedEvents\""), false},
      {with(",\"droppedEvents\"", ",\"ocrEngine\":\"ollama\",\"ocrEngine\":\"ollama\",\"droppedEvents\""), false},
      {"", false},
      {"{", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_diagnostic_event_line(c.line).has_value(), c.accepted) << c.line;
  EXPECT_EQ(parse_app_diagnostic_event_line(positional), minimal_event());
}

TEST(AppPanic, ModuleByBaseNameOfTheSourceFile) {
  // Both kinds of slash end a folder name. When the base name decides nothing, the folder right
  // after src does, wherever src stands in the path; that is why tests/storage/open_test.cpp stays
  // Unknown while src/storage/relocation.cpp is Storage.
  struct Case {
    const char* file;
    AppDiagnosticSourceModule module;
  } cases[] = {
      {"src/commands_pdf.rs", AppDiagnosticSourceModule::Pdf},
      {"C:\\x\\lib.cpp", AppDiagnosticSourceModule::App},
      {"/a/main.cpp", AppDiagnosticSourceModule::App},
      {"storage_maintenance.cpp", AppDiagnosticSourceModule::Storage},
      {"llama_cpp.cpp", AppDiagnosticSourceModule::Ocr},
      {"src/capture_diagnostics.cpp", AppDiagnosticSourceModule::Diagnostics},
      {"src/app_diagnostics_commands.cpp", AppDiagnosticSourceModule::Unknown},
      // Our own sources by their module folder.
      {"/w/src/shell/application.cpp", AppDiagnosticSourceModule::App},
      {"src/storage/relocation.cpp", AppDiagnosticSourceModule::Storage},
      {"src/capture_diagnostics/writer.cpp", AppDiagnosticSourceModule::Diagnostics},
      {"src/core/json.cpp", AppDiagnosticSourceModule::Unknown},
      {"tests/storage/open_test.cpp", AppDiagnosticSourceModule::Unknown},
      {"", AppDiagnosticSourceModule::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(source_module_for_file(c.file), c.module) << c.file;
}

// ---------------------------------------------------------------------------------------------

class AppLogTest : public DiagTest {
 protected:
  // Returns without waiting for the writer's housekeeping, and initialization succeeds even when
  // that housekeeping fails later. Tests that depend on its result have to wait for writer_ready
  // or a counter first.
  std::shared_ptr<AppDiagnostics> start(std::uint64_t retention = 14, bool enabled = true) {
    auto s = AppDiagnostics::create(enabled, retention);
    EXPECT_TRUE(initialize_app_diagnostics_writer(*s, logs()).ok());
    return s;
  }
  fs::path active(const AppDiagnostics& s) const { return logs() / s.active_file_name(); }
  static AppDiagnosticInput input(Op op, Kind kind = Kind::Unknown) {
    AppDiagnosticInput in;
    in.operation = op;
    in.error_kind = kind;
    return in;
  }
  static bool submit(AppDiagnostics& s, const AppDiagnosticInput& in,
                     AppDiagnosticSource source = AppDiagnosticSource::Backend) {
    return submit_app_diagnostic_event(s, in, source, std::nullopt);
  }
  // A failed assertion in here leaves just this function, so the calling test goes on and may then
  // fail on a missing line instead.
  static void drain(AppDiagnostics& s) {
    ASSERT_TRUE(eventually([&] { return s.counters().queued.load() == 0; }));
    // A read goes behind every queued event, so it also waits for the last write.
    (void)fetch_app_diagnostic_events(s);
  }
  // The day is a 0 followed by n, so n has to be 1 to 9 to give a well-formed name. The date in
  // the name is fixed; the tests below set a file's age through its modification time.
  std::string old_name(int n) const {
    return "application-errors-2025-01-0" + std::to_string(n) + "_08-05-09.042-812-" + std::to_string(n) + ".jsonl";
  }
};

TEST_F(AppLogTest, FirstStartCreatesTheFolderAndWritesOnFirstEvent) {
  auto s = start();
  ASSERT_TRUE(eventually([&] { return s->counters().writer_ready.load(); }));
  EXPECT_TRUE(fs::is_directory(logs()));
  // Housekeeping makes the folder but no file. The active file appears with the first event, so a
  // run without errors leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(logs()));
  struct stat st{};
  ASSERT_EQ(stat(logs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(submit(*s, input(Op::FileRead, Kind::NotFound)));
  drain(*s);
  auto lines = lines_of(active(*s));
  ASSERT_EQ(lines.size(), 1u);
  auto e = parse_app_diagnostic_event_line(lines[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sequence, 1u);
  EXPECT_EQ(e->run_id, s->run_id());
  // Exact equality works because the test clock stands still unless a test advances it.
  EXPECT_EQ(e->timestamp_ms, static_cast<std::uint64_t>(clock_->now_ms()));
  EXPECT_EQ(e->source, AppDiagnosticSource::Backend);
  ASSERT_EQ(stat(active(*s).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(shutdown_app_diagnostics_writer(*s));
  EXPECT_FALSE(shutdown_app_diagnostics_writer(*s));  // the writer has stopped
  EXPECT_FALSE(s->counters().writer_ready.load());
}

TEST_F(AppLogTest, RetentionAndBudgetAtStart) {
  struct Case {
    std::uint64_t retention;
    bool kept;
  } cases[] = {{14, false}, {30, true}, {0, false}};
  for (const auto& c : cases) {
    fs::remove_all(logs());
    fs::create_directories(logs());
    const fs::path old = logs() / old_name(1);
    const fs::path day_and_half = logs() / old_name(2);
    const fs::path future = logs() / "application-errors.jsonl";
    for (const auto& p : {old, day_and_half, future}) testing::write_file(p, "x\n");
    // 15 days is past a retention of 14 and within one of 30. The second file's 36 hours are
    // within both but past the single day that a retention of 0 stands for, so that round removes
    // it too.
    set_mtime_ms(old, clock_->now_ms() - 15LL * 86'400'000);
    set_mtime_ms(day_and_half, clock_->now_ms() - 36LL * 3'600'000);
    // A time in the future must not count as old. If the age were computed by unsigned
    // subtraction, it would wrap to a huge number and the file would be deleted.
    set_mtime_ms(future, clock_->now_ms() + 86'400'000);
    auto s = start(c.retention);
    ASSERT_TRUE(eventually([&] { return s->counters().writer_ready.load(); }));
    EXPECT_EQ(fs::exists(old), c.kept) << c.retention;
    EXPECT_EQ(fs::exists(day_and_half), c.retention != 0) << c.retention;  // 0 counts as one day
    EXPECT_TRUE(fs::exists(future));
    EXPECT_EQ(s->counters().retention_days.load(), c.retention == 0 ? 1u : c.retention);
  }
  // 30 MiB of earlier runs: the oldest go until 22 MiB remain.
  fs::remove_all(logs());
  fs::create_directories(logs());
  for (int i = 1; i <= 6; ++i) {
    const fs::path p = logs() / old_name(i);
    testing::write_file(p, "");
    // Sets the length to 5 MiB without writing the data. Six files make 30 MiB; without the oldest
    // 25 remain, still over 22, and without the second 20 remain, so files 3 to 6 stay.
    ASSERT_EQ(truncate(p.c_str(), 5 << 20), 0);
    // Must come after truncate, which itself updates the modification time. All six files are
    // about a day old, well within 14 days, so the size budget alone decides; the one-second steps
    // make file 1 the oldest.
    set_mtime_ms(p, clock_->now_ms() - 86'400'000 + i * 1000);
  }
  auto s = start(14);
  ASSERT_TRUE(eventually([&] { return s->counters().writer_ready.load(); }));
  EXPECT_FALSE(fs::exists(logs() / old_name(1)));
  EXPECT_FALSE(fs::exists(logs() / old_name(2)));
  for (int i = 3; i <= 6; ++i) EXPECT_TRUE(fs::exists(logs() / old_name(i))) << i;
}

TEST_F(AppLogTest, SymbolicLinkInTheFolderFailsHousekeepingAndReadsButIsCleared) {
  fs::create_directories(logs());
  testing::write_file(scratch() / "elsewhere.jsonl", "x\n");
  fs::create_symlink(scratch() / "elsewhere.jsonl", logs() / "application-errors.jsonl");
  auto s = start();
  // Initialization reported success, so the failure shows up in the counter alone. Waiting for it
  // also ensures that the read below accounts for the second failure by itself.
  ASSERT_TRUE(eventually([&] { return s->counters().io_failures.load() == 1; }));
  EXPECT_FALSE(s->counters().writer_ready.load());
  auto read = fetch_app_diagnostic_events(*s);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "app_diagnostics_io_failed");
  EXPECT_EQ(s->counters().io_failures.load(), 2u);
  // Clearing has to work even though the writer never became ready, as it is the way out of this
  // state.
  EXPECT_TRUE(clear_app_diagnostic_files(*s).ok());
  // symlink_status looks at the link itself. A plain exists would follow it, and a leftover link
  // whose target had been deleted would pass for removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(logs() / "application-errors.jsonl")));
  EXPECT_TRUE(fs::exists(scratch() / "elsewhere.jsonl"));
}

TEST_F(AppLogTest, ActiveFileThatAlreadyExistsIsNotAppendedTo) {
  auto s = start();
  fs::create_directories(logs());
  // The file name comes from the state, so the state is created first. The foreign file must be in
  // place before the first event, which is when the writer creates its own.
  testing::write_file(active(*s), "foreign\n");
  EXPECT_TRUE(submit(*s, input(Op::FileWrite)));
  // The event is accepted into the queue and lost later, when the file turns out to exist: one
  // drop, one I/O failure, and a writer that is no longer ready.
  ASSERT_TRUE(eventually([&] { return s->counters().dropped.load() == 1; }));
  EXPECT_EQ(s->counters().io_failures.load(), 1u);
  EXPECT_FALSE(s->counters().writer_ready.load());
  EXPECT_EQ(testing::read_file(active(*s)), "foreign\n");
}

TEST_F(AppLogTest, CompactionKeepsTheNewestWholeLinesAndTornWritesGetANewline) {
  auto s = start();
  ASSERT_TRUE(submit(*s, input(Op::FileRead)));
  drain(*s);
  // Fill the active file to 2,097,000 bytes of numbered 100-byte lines and a shorter last line.
  std::string filler;
  const std::uint64_t have = file_size(active(*s));
  std::uint64_t n = 0;
  // Stops once fewer than 200 bytes are left. The round before had at least 200 and used 100, so
  // between 100 and 199 bytes remain, and the pad line with its line feed fills them exactly.
  while (have + filler.size() + 200 <= 2'097'000) {
    std::string line = "filler-" + std::to_string(n++);
    line.resize(99, '.');
    filler += line + "\n";
  }
  std::string pad = "pad";
  pad.resize(2'097'000 - have - filler.size() - 1, '.');
  filler += pad + "\n";
  {
    std::ofstream out(active(*s), std::ios::app | std::ios::binary);
    out << filler;
  }
  ASSERT_EQ(file_size(active(*s)), 2'097'000u);
  // The file is 152 bytes short of the 2,097,152-byte limit, and an event line is longer than
  // that, so this write forces the compaction.
  ASSERT_TRUE(submit(*s, input(Op::FileWrite)));
  drain(*s);
  const std::uint64_t size = file_size(active(*s));
  const auto lines = lines_of(active(*s));
  ASSERT_GE(lines.size(), 3u);
  auto last = parse_app_diagnostic_event_line(lines.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->operation, Op::FileWrite);
  const std::uint64_t new_line = lines.back().size() + 1;
  // Kept lines and the new line together stay within 1.5 MiB, with as many whole lines as fit.
  EXPECT_LE(size, 1'572'864u);
  // With 100 or more bytes to spare, one more filler line would have fitted. This bound is what
  // catches a compaction that throws away too much.
  EXPECT_GT(size, 1'572'864u - 100);
  EXPECT_GT(new_line, 100u);
  EXPECT_EQ(lines[lines.size() - 2], pad);
  // n was incremented after its last use, so the newest filler line carries n - 1. Searching
  // backwards from position 0 can match just the start of the line.
  EXPECT_EQ(lines[lines.size() - 3].rfind("filler-" + std::to_string(n - 1), 0), 0u);
  // Leaves out the last two lines, the pad and the new event. A length of 99 for the others shows
  // that the cut fell on a line boundary and that the first real event is gone.
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 99u) << i;

  // A torn last line gets its line feed before the next event.
  {
    std::ofstream out(active(*s), std::ios::app | std::ios::binary);
    out << "{\"torn\":";
  }
  ASSERT_TRUE(submit(*s, input(Op::PdfSave)));
  drain(*s);
  const auto after = lines_of(active(*s));
  EXPECT_EQ(after[after.size() - 2], "{\"torn\":");
  EXPECT_EQ(parse_app_diagnostic_event_line(after.back())->operation, Op::PdfSave);
  // Neither compacting nor ending a torn line counts as an I/O failure.
  EXPECT_EQ(s->counters().io_failures.load(), 0u);
}

TEST_F(AppLogTest, ReaderSkipsOversizedFilesCountsMalformedLinesAndSorts) {
  fs::create_directories(logs());
  // Takes timestamp, run and sequence in the order in which the reader sorts by them.
  auto at = [](std::uint64_t ts, std::uint64_t run, std::uint64_t seq) {
    auto e = minimal_event();
    e.timestamp_ms = ts;
    e.run_id = run;
    e.sequence = seq;
    return serialize_app_diagnostic_event(e) + "\n";
  };
  // The empty line and the one with nothing but white space are skipped without being counted. The
  // events are out of order on purpose, both within this file and against the other one.
  testing::write_file(logs() / "application-errors.jsonl", at(5, 2, 1) + "\n  \t\r\n" + at(5, 1, 9) + "not json\n" + at(1, 9, 9));
  // The last line has no line feed, yet it is still read and counted as malformed.
  testing::write_file(logs() / "application-errors.previous.jsonl", at(5, 1, 3) + "{\"schemaVersion\":1}");
  const fs::path big = logs() / "application-errors-2025-01-01_00-00-00.000-1-1.jsonl";
  testing::write_file(big, "");
  // 3 MiB is over the size limit of a log file, so the whole file adds one to the malformed count,
  // whatever it holds.
  ASSERT_EQ(truncate(big.c_str(), 3 << 20), 0);
  auto read = read_app_diagnostic_events(logs());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->malformed_lines, 3u);  // the big file, "not json" and the incomplete object
  ASSERT_EQ(read->events.size(), 4u);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> order;
  for (const auto& e : read->events) order.emplace_back(e.timestamp_ms, e.run_id, e.sequence);
  // Sorted across files, by time, then run, then sequence: 5/1/3 from the previous file lands
  // between 1/9/9 and 5/1/9 of the other.
  EXPECT_EQ(order, (decltype(order){{1, 9, 9}, {5, 1, 3}, {5, 1, 9}, {5, 2, 1}}));
}

TEST_F(AppLogTest, ClearRemovesTheFilesAndTheNextEventRecreatesTheActiveFile) {
  auto s = start();
  ASSERT_TRUE(submit(*s, input(Op::FileRead)));
  drain(*s);
  testing::write_file(logs() / "application-errors.previous.jsonl", "x\n");
  testing::write_file(logs() / "screenshot-capture.jsonl", "keep\n");
  ASSERT_TRUE(clear_app_diagnostic_files(*s).ok());
  EXPECT_FALSE(fs::exists(active(*s)));
  EXPECT_FALSE(fs::exists(logs() / "application-errors.previous.jsonl"));
  // Another log shares the folder, so clearing must go by file name and not empty the directory.
  EXPECT_TRUE(fs::exists(logs() / "screenshot-capture.jsonl"));
  // The next event has the same key as the first. Clearing the files does not reset the repeat
  // suppression, so without this step past 30 seconds the submit could be refused.
  clock_->advance(std::chrono::seconds(31));
  ASSERT_TRUE(submit(*s, input(Op::FileRead)));
  drain(*s);
  EXPECT_EQ(lines_of(active(*s)).size(), 1u);
}

TEST_F(AppLogTest, ShutdownWritesQueuedEventsFirstAndDisabledLogDiscardsQueuedOnes) {
  auto s = start();
  // Each round uses a different operation; with the same one, all but the first would be
  // suppressed as repeats. The shutdown is then the sole thing that waits for the 20 lines, as
  // there is no drain.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(submit(*s, input(static_cast<Op>(i))));
  EXPECT_TRUE(shutdown_app_diagnostics_writer(*s));
  EXPECT_EQ(lines_of(active(*s)).size(), 20u);
  EXPECT_FALSE(submit(*s, input(Op::PdfSave)));  // the door is closed

  auto t = start();
  ASSERT_TRUE(submit(*t, input(Op::FileRead)));
  t->set_enabled(false);
  ASSERT_TRUE(eventually([&] { return t->counters().queued.load() == 0; }));
  EXPECT_FALSE(submit(*t, input(Op::FileWrite)));
  EXPECT_TRUE(shutdown_app_diagnostics_writer(*t));
  EXPECT_FALSE(fs::exists(active(*t)));
}

TEST_F(AppLogTest, SinkSuppressesRepeatsForThirtySeconds) {
  auto s = start();
  auto in = input(Op::HistoryLoad, Kind::Database);
  in.duration_ms = 5;
  EXPECT_TRUE(submit(*s, in));
  clock_->advance(std::chrono::seconds(10));
  in.duration_ms = 6;  // not part of the key
  EXPECT_FALSE(submit(*s, in));
  EXPECT_EQ(s->counters().suppressed.load(), 1u);
  auto other = in;
  other.http_status = 404;
  EXPECT_TRUE(submit(*s, other));
  auto other2 = other;
  other2.http_status = 500;
  EXPECT_TRUE(submit(*s, other2));
  auto out_of_range = in;
  out_of_range.http_status = 700;  // left out of the key and the event
  // With 700 left out, the key equals that of the first event, whose 30 seconds are still running,
  // so this is the second suppression.
  EXPECT_FALSE(submit(*s, out_of_range));
  clock_->advance(std::chrono::seconds(20));  // 30 s after the first
  // The 30 seconds run from the entry that was let in. Had the refused attempt at 10 s restarted
  // them, only 20 s would have passed here and this submit would fail.
  EXPECT_TRUE(submit(*s, in));
  EXPECT_TRUE(submit(*s, in, AppDiagnosticSource::Frontend));  // the source is part of the key
  drain(*s);
  auto read = fetch_app_diagnostic_events(*s);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->events.size(), 5u);
  EXPECT_EQ(read->events[1].http_status, 404);
  // By time and sequence the events are the first one, 404, 500, the repeat at 30 s and the
  // frontend one. Index 3 is the repeat, written after both suppressions.
  EXPECT_EQ(read->events[3].suppressed_events, 2u);

  // Switching the log off forgets the table.
  s->set_enabled(false);
  s->set_enabled(true);
  // The clock has not moved since the same event was let in, so it passes only because the table
  // is empty again.
  EXPECT_TRUE(submit(*s, in));
}

TEST_F(AppLogTest, SinkAdmissionRules) {
  auto s = start();
  auto cancelled = input(Op::OcrRecognize, Kind::Cancelled);
  cancelled.client_dropped_events = 5;
  EXPECT_FALSE(submit(*s, cancelled, AppDiagnosticSource::Frontend));
  // A cancelled operation is no error: it is refused before the drops reported by the client are
  // added, so its 5 do not show up.
  EXPECT_EQ(s->counters().dropped.load(), 0u);

  auto front = input(Op::FrontendError, Kind::TypeError);
  front.client_dropped_events = 5;
  front.duration_ms = 10ULL * 86'400'000;
  EXPECT_TRUE(submit(*s, front, AppDiagnosticSource::Frontend));
  EXPECT_FALSE(submit(*s, front, AppDiagnosticSource::Frontend));  // suppressed, still counts its drops
  EXPECT_EQ(s->counters().dropped.load(), 10u);
  EXPECT_EQ(s->counters().suppressed.load(), 1u);
  drain(*s);
  auto read = fetch_app_diagnostic_events(*s);
  ASSERT_EQ(read->events.size(), 1u);
  // The 10 days given are cut to the seven-day maximum; the event is kept, and its line stays
  // readable.
  EXPECT_EQ(read->events[0].duration_ms, 604'800'000u);
  // The writer stamps the counter as it stands when it writes: the first entry's own drops at least,
  // the suppressed entry's too when the writer had not reached it yet.
  EXPECT_GE(read->events[0].dropped_events, 5u);
  EXPECT_LE(read->events[0].dropped_events, 10u);

  // Enabled but without a writer, the event is lost and counts as a drop. With the log switched
  // off, as below, nothing was meant to be recorded and the counter stays at 0.
  auto no_writer = AppDiagnostics::create(true, 14);
  EXPECT_FALSE(submit(*no_writer, input(Op::Startup)));
  EXPECT_EQ(no_writer->counters().dropped.load(), 1u);
  auto off = AppDiagnostics::create(false, 14);
  EXPECT_FALSE(submit(*off, input(Op::Startup)));
  EXPECT_EQ(off->counters().dropped.load(), 0u);
}

TEST_F(AppLogTest, PublishedSinkRecordsBackendFailuresAndBoundaryPanics) {
  auto s = start();
  start_app_diagnostics(s, std::nullopt);  // already started: only publishes the sink
  record_app_diagnostic_event(input(Op::DatabaseOpen, Kind::Database));
  // The guard_panic call must stay on the very next line. Anything put between the two, even a
  // comment, shifts the call and breaks the source_line check below.
  const int line = __LINE__ + 1;
  auto r = guard_panic([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(guard_panic([] {}));
  drain(*s);
  auto read = fetch_app_diagnostic_events(*s);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->events.size(), 2u);
  EXPECT_EQ(read->events[0].operation, Op::DatabaseOpen);
  const auto& panic = read->events[1];
  EXPECT_EQ(panic.source, AppDiagnosticSource::Panic);
  EXPECT_EQ(panic.operation, Op::NativePanic);
  EXPECT_EQ(panic.error_kind, Kind::Panic);
  // This test's path matches neither a known base name nor a folder under src.
  EXPECT_EQ(panic.source_module, AppDiagnosticSourceModule::Unknown);
  EXPECT_EQ(panic.source_line, static_cast<std::uint32_t>(line));
  EXPECT_TRUE(panic.source_column.has_value());
  // The sink is process-wide, as recording takes no state argument, so it is withdrawn here before
  // it can reach other tests.
  publish_app_diagnostic_sink(nullptr);
  record_app_diagnostic_event(input(Op::Startup));  // no state: nothing happens
}

TEST_F(AppLogTest, SecondStartWithAnotherFolderFails) {
  auto s = start();
  // Starting again with the same folder is harmless and reports success; only a different folder
  // is an error.
  EXPECT_TRUE(initialize_app_diagnostics_writer(*s, logs()).ok());
  EXPECT_EQ(initialize_app_diagnostics_writer(*s, scratch() / "other").error(),
            "application diagnostics already initialized");
  auto none = AppDiagnostics::create(true, 14);
  // With no writer ever started there is nothing to wait for, so this succeeds, unlike the second
  // shutdown of a writer that has already stopped.
  EXPECT_TRUE(shutdown_app_diagnostics_writer(*none));
  EXPECT_EQ(fetch_app_diagnostic_events(*none).error(), "app_diagnostics_unavailable");
}

}  // namespace
}  // namespace tova

namespace tova {
namespace {

// std::terminate records the panic and flushes the writer before the process aborts.
TEST_F(AppLogTest, TerminateRecordsThePanicBeforeAborting) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's scratch folder
  // Made in the parent, before the child is forked, so both know the path and the parent can read
  // what the child wrote.
  const testing::ScratchDir dir;
  const fs::path folder = dir.path() / "logs";
  EXPECT_DEATH(
      {
        auto s = AppDiagnostics::create(true, 14);
        start_app_diagnostics(s, folder);
        std::terminate();
      },
      "terminate called");
  std::vector<AppDiagnosticEvent> events;
  // The state, and with it the active file's name, existed in the child alone, so the parent looks
  // through every file in the folder.
  for (const auto& e : fs::directory_iterator(folder))
    for (const auto& line : lines_of(e.path()))
      if (auto ev = parse_app_diagnostic_event_line(line)) events.push_back(*ev);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, AppDiagnosticSource::Panic);
  EXPECT_EQ(events[0].operation, AppDiagnosticOperation::NativePanic);
  EXPECT_EQ(events[0].source_module, AppDiagnosticSourceModule::Unknown);
  // std::terminate gives no source position. Line and column are recorded as 0 rather than left
  // out, unlike the boundary panic above, which has a real line.
  EXPECT_EQ(events[0].source_line, 0u);
  EXPECT_EQ(events[0].source_column, 0u);
}

// ---------------------------------------------------------------------------------------------
// A writer that outlives its shutdown

// What the exit handler of the child needs; allocated once and never freed, like anything that
// must outlive exit().
struct HeldWriter {
  std::shared_ptr<HeldClock> clock;
  // Shared with the state, so the handler can still read io_failures after the state has been
  // released.
  std::shared_ptr<AppDiagnosticsCounters> counters;
  fs::path active;
  fs::path scratch;
};
HeldWriter* g_held_writer = nullptr;

// Runs inside exit(), after the destructors of every static made after it was registered: lets
// the writer go on and waits until the queued event is in the file, which the writer writes only
// after its housekeeping.
void let_the_held_writer_finish() {
  HeldWriter& h = *g_held_writer;
  h.clock->release();
  bool written = false;
  // Bounded at 10,000 sleeps of 2 ms, about 20 seconds. The file is opened afresh each round
  // because it may not exist yet, and a half-written line does not parse, so it is simply tried
  // again.
  for (int i = 0; i < 10'000 && !written; ++i) {
    std::ifstream in(h.active);
    std::string line;
    written = std::getline(in, line) && parse_app_diagnostic_event_line(line).has_value();
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool right = written && h.counters->io_failures.load() == 0;
  std::error_code ignored;
  // exit() does not unwind the stack or run the fixture's cleanup, so the handler removes the
  // child's scratch folder itself.
  fs::remove_all(h.scratch, ignored);
  if (!right) {
    std::fputs("the writer did not finish its housekeeping and write the event during exit\n", stderr);
    // Calling exit again from an exit handler is undefined; _Exit ends the process at once, with a
    // code that fails the parent's check for 0.
    std::_Exit(3);
  }
}

// The child: the writer is held in its housekeeping with an event queued, the shutdown gives up,
// the state goes, and the process exits.
[[noreturn]] void shut_down_a_held_writer_then_exit(const fs::path& logs, const fs::path& scratch) {
  alarm(30);  // a child that hangs dies instead of holding the test
  // Registered before the writer first runs, so it runs after the writer's statics are destroyed.
  std::atexit(let_the_held_writer_finish);
  g_held_writer = new HeldWriter{std::make_shared<HeldClock>(), nullptr, {}, scratch};
  HeldWriter& h = *g_held_writer;
  // Must precede the writer's start, so that its housekeeping meets the held clock. Codes 4 to 7
  // below tell which step failed.
  set_clock(h.clock);
  auto s = AppDiagnostics::create(true, 14);
  if (!initialize_app_diagnostics_writer(*s, logs).ok()) std::_Exit(4);
  // Without this wait the writer might not have reached the clock yet, and the event and the
  // shutdown would not meet the held state being tested.
  if (!h.clock->wait_until_held(std::chrono::steady_clock::now() + std::chrono::seconds(20))) std::_Exit(5);
  AppDiagnosticInput in;
  in.operation = Op::FileRead;
  in.error_kind = Kind::NotFound;
  if (!submit_app_diagnostic_event(*s, in, AppDiagnosticSource::Backend, std::nullopt)) std::_Exit(6);
  // Success is the failure here: a held writer cannot finish, so the shutdown has to give up and
  // return false.
  if (shutdown_app_diagnostics_writer(*s)) std::_Exit(7);
  std::fputs("application diagnostic writer shutdown timed out\n", stderr);
  // Both values come from the state and must be copied before the reset below, since the exit
  // handler runs after it.
  h.counters = s->shared_counters();
  h.active = logs / s->active_file_name();
  s.reset();  // as the application's states go before exit
  std::exit(0);
}

// A shutdown that times out leaves the writer running while the state goes and exit() destroys
// the statics; neither may wait for it for ever, and what it still uses must outlive them (under
// AddressSanitizer a freed one is reported and the child fails).
TEST_F(AppLogTest, AWriterHeldPastItsShutdownUsesNothingThatExitDestroys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose statics are not made yet
  EXPECT_EXIT(shut_down_a_held_writer_then_exit(logs(), scratch()), ::testing::ExitedWithCode(0),
              "application diagnostic writer shutdown timed out");
}

}  // namespace
}  // namespace tova
