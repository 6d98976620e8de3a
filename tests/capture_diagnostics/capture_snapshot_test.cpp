// Snapshots of the capture event log and the commands that read them: overview, session list,
// timeline, export, status, path, folder and clear.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "support/non_regular_targets.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/commands.h"
#include "support/diag_fixture.h"
#include "commands/managed_state.h"

namespace tova::diag {
namespace {

using testing::DiagTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Snapshots are built with kCurrent as the current run, so records of kEarlier stand for a run
// that is over. The same capture id in both runs makes two separate sessions.
const std::string kCurrent = "run-2000-1";
const std::string kEarlier = "run-1000-1";

// Serialises through the production record writer, so the snapshot parser is fed the same form
// that the log files hold. The trailing newline is part of the result, because a last line without
// one is counted as malformed. known goes to session_known, which the unknown-session lines set to
// false.
std::string line(const std::string& run, const std::string& capture_id, std::uint64_t sequence, std::int64_t ts,
                 CaptureStage stage = CaptureStage::PreviewUpdated, std::optional<CaptureOutcome> outcome = std::nullopt,
                 std::optional<CaptureErrorKind> kind = std::nullopt, bool known = true) {
  CaptureLogRecord r;
  r.timestamp_ms = ts;
  r.timestamp = format_capture_timestamp(ts);
  r.event_sequence = sequence;
  r.run_id = run;
  r.app_version = "0.1.0";
  r.capture_id = capture_id;
  r.session_known = known;
  r.details.stage = stage;
  r.details.outcome = outcome;
  r.details.error_kind = kind;
  return write_capture_log_record(r) + "\n";
}

// Stands in for the writer's answer to a read request, one string per log file. The count and the
// byte total are taken from contents before it is moved into the reply, since a moved-from vector
// can no longer be relied on for either.
CaptureLogReadReply reply_of(std::vector<std::string> contents) {
  CaptureLogReadReply r;
  r.file_count = contents.size();
  for (const auto& c : contents) r.total_bytes += c.size();
  r.contents = std::move(contents);
  return r;
}

// Builds without a writer or any files. The last argument, 7, ends up in the snapshot id and in
// the session keys, which is why the tests below look for "-7" and "session-7-". EXPECT is used
// because ASSERT cannot return from a function with a result; a failed build gives null.
std::shared_ptr<CaptureDiagnosticsSnapshot> build(const std::vector<std::string>& contents,
                                                  const std::unordered_set<std::string>& active = {}) {
  auto r = build_capture_snapshot(reply_of(contents), kCurrent, active, false, 7);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : nullptr;
}

// Returns the first session with this capture id, whatever its run, so it suits ids that occur in
// one run. The pointer leads into s.sessions and is valid as long as the snapshot is alive and its
// list is unchanged.
const CaptureSessionSummary* session(const CaptureDiagnosticsSnapshot& s, const std::string& capture_id) {
  for (const auto& x : s.sessions)
    if (x.capture_id == capture_id) return &x;
  return nullptr;
}

class CaptureSnapshotBuild : public DiagTest {};

TEST_F(CaptureSnapshotBuild, EmptyLogs) {
  auto s = build({});
  EXPECT_TRUE(s->events.empty());
  EXPECT_TRUE(s->sessions.empty());
  // With no events the two times are absent instead of zero, so a reader cannot take them for an
  // event at time 0.
  EXPECT_FALSE(s->oldest_event_at_ms);
  EXPECT_FALSE(s->newest_event_at_ms);
  EXPECT_EQ(s->malformed_line_count + s->attention_count + s->dropped_events, 0u);
  // The id joins the wall-clock time in milliseconds and the number given to the builder, so two
  // snapshots made in the same millisecond still differ if their numbers do.
  EXPECT_EQ(s->snapshot_id, "snapshot-" + std::to_string(clock_->now_ms()) + "-7");
  // A snapshot lives for 300,000 ms, which is five minutes.
  EXPECT_EQ(s->expires_at_ms, s->generated_at_ms + 300'000);
  // A file without content and blank lines ended by a plain newline are skipped silently; neither
  // counts as malformed.
  EXPECT_EQ(build({"", "\n\n"})->malformed_line_count, 0u);
}

// Pins the line length limit of 16,384 bytes and sorts bad lines into two counts: a numeric schema
// version that is not supported, and everything else that cannot be read.
TEST_F(CaptureSnapshotBuild, LineSplittingAndCounting) {
  const std::string good = line(kCurrent, "lifecycle", 1, 10);
  std::string exact = good.substr(0, good.size() - 2);  // without "}\n"
  // The key and its opening quote take 8 bytes and the closing quote and brace take 2, hence the
  // 10. The right side is evaluated before the append, so exact.size() is still the old length and
  // the sum comes to 16,384.
  exact += ",\"pad\":\"" + std::string(16'384 - exact.size() - 10, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 16'384u);
  std::string too_long = exact;
  // Inserts one more x before the closing quote and brace, which keeps the JSON valid. At 16,385
  // bytes the length is the sole reason to reject the line.
  too_long.insert(too_long.size() - 2, "x");
  // good already ends in a newline, so the two "\r\n" that follow it are lines holding just a
  // carriage return. exact is also followed by "\r\n" and must still be accepted, so a trailing
  // carriage return does not count towards the limit. The second file ends in a complete record
  // that lacks its newline.
  auto s = build({good + "\r\n" + "\r\n" + exact + "\r\n" + too_long + "\n",
                  "{\"schemaVersion\":2}\n{\"schemaVersion\":\"1\"}\n{\"x\":1}\nnot json\n" + good.substr(0, good.size() - 1)});
  // The two events are good and exact; both carry the id "lifecycle", which explains the lifecycle
  // count below. The repeat of good at the end of the second file is not a third event, because a
  // line without its newline may still be in the course of being written.
  EXPECT_EQ(s->events.size(), 2u);
  EXPECT_EQ(s->unsupported_schema_count, 1u);
  // Two lines of "\r" alone, the long line, "1" as text, no version, not JSON, and the unfinished
  // last line.
  EXPECT_EQ(s->malformed_line_count, 7u);
  EXPECT_EQ(s->lifecycle_event_count, 2u);
}

// Feeds 14 records in two files through one build and checks how they are grouped, ordered, timed
// and given a status. The event times and sequences disagree on purpose in one session, to show
// where its time range ends.
TEST_F(CaptureSnapshotBuild, SessionsAndTheirSummaries) {
  const std::string cap = "cap-1-1-5";
  auto s = build(
      {line(kCurrent, "unknown-session", 1, 100, CaptureStage::ListenerReady, {}, {}, false) +
           line(kCurrent, "unknown-session", 2, 101, CaptureStage::ListenerReady, {}, {}, false) +
           line(kCurrent, "lifecycle", 3, 102) + line(kEarlier, "lifecycle", 3, 50) +
           // A session whose terminal is followed by further events.
           line(kCurrent, cap, 10, 200, CaptureStage::CaptureFlowStarted) +
           line(kCurrent, cap, 11, 205, CaptureStage::FinalOutcome, CaptureOutcome::Success) +
           line(kCurrent, cap, 12, 150, CaptureStage::CopyFailed, CaptureOutcome::Failed, CaptureErrorKind::CopyFailed) +
           line(kCurrent, cap, 13, 300, CaptureStage::PreviewOverwrittenByHistory),
       // Conflicting terminals; an unfinished session open in the registry; one of an earlier run.
       line(kCurrent, "cap-1-1-6", 20, 400, CaptureStage::FinalOutcome, CaptureOutcome::Success) +
           line(kCurrent, "cap-1-1-6", 21, 401, CaptureStage::FinalOutcome, CaptureOutcome::Failed) +
           line(kCurrent, "cap-1-1-7", 30, 500) + line(kCurrent, "cap-1-1-8", 31, 501) +
           line(kEarlier, "cap-1-1-7", 30, 60) +
           line(kCurrent, "cap-1-1-99999999999999999999", 40, 600)},
      {"cap-1-1-7"});
  ASSERT_TRUE(s);
  // Events under "unknown-session" cannot be tied to one another, so the two of them become two
  // sessions and are not merged by their shared id.
  EXPECT_EQ(s->unattributed_event_count, 2u);
  EXPECT_EQ(s->lifecycle_event_count, 2u);
  EXPECT_EQ(s->oldest_event_at_ms, 50);
  EXPECT_EQ(s->newest_event_at_ms, 600);
  // 2 unattributed, 2 lifecycle, caps 5, 6, 7 (two runs), 8 and the long one.
  ASSERT_EQ(s->sessions.size(), 10u);
  // The keys number the sessions from 1 in their final order, after the prefix of this snapshot. A
  // key therefore has a meaning only together with the snapshot it came from.
  for (std::size_t n = 0; n < s->sessions.size(); ++n)
    EXPECT_EQ(s->sessions[n].session_key, "session-7-" + std::to_string(n + 1));
  EXPECT_EQ(s->sessions.front().capture_id, "cap-1-1-99999999999999999999");  // newest first
  // The last part of the id has 20 nines, which is more than 64 bits can hold. The session is kept
  // and listed, but its capture sequence is left absent instead of wrapping round.
  EXPECT_FALSE(s->sessions.front().capture_sequence);

  const auto* five = session(*s, cap);
  ASSERT_TRUE(five);
  // The count takes in the two events after the terminal, although the time range, the last stage
  // and the error fields leave them out.
  EXPECT_EQ(five->event_count, 4u);
  EXPECT_EQ(five->first_event_at_ms, 200);  // the later event at 150 is after the terminal
  EXPECT_EQ(five->last_event_at_ms, 205);
  // From 200 to the terminal at 205 gives 5 ms. Had the event at 300 counted, it would be 100.
  EXPECT_EQ(five->duration_ms, 5u);
  EXPECT_EQ(five->status, CaptureSessionStatus::Success);
  // The CopyFailed event comes after the successful terminal, so it neither turns the session into
  // a failed one nor supplies an error kind.
  EXPECT_FALSE(five->has_error);
  EXPECT_FALSE(five->first_error_kind);
  // An overwritten preview is the exception: it is noted even when it comes after the terminal. By
  // itself it does not make the session need attention, as the last check on this session shows.
  EXPECT_TRUE(five->has_preview_overwrite);
  EXPECT_EQ(five->capture_sequence, 5u);
  EXPECT_EQ(five->last_stage, CaptureStage::FinalOutcome);
  EXPECT_FALSE(five->needs_attention());

  const auto* six = session(*s, "cap-1-1-6");
  // Success at 400 and Failed at 401 contradict each other. The session is reported as failed,
  // both terminals are counted, and the conflict has a flag of its own.
  EXPECT_EQ(six->status, CaptureSessionStatus::Failed);
  EXPECT_EQ(six->terminal_count, 2u);
  EXPECT_TRUE(six->has_conflicting_terminals);
  EXPECT_TRUE(six->has_error);

  // The comparisons below add 0 or 1 to these counters, which together with the two finished
  // sessions, 5 and 6, account for the ten in the list.
  int in_progress = 0, incomplete = 0, unknown = 0, lifecycle = 0;
  for (const auto& x : s->sessions) {
    in_progress += x.status == CaptureSessionStatus::InProgress;
    incomplete += x.status == CaptureSessionStatus::Incomplete;
    unknown += x.status == CaptureSessionStatus::Unknown;
    if (x.status == CaptureSessionStatus::Lifecycle) {
      ++lifecycle;
      EXPECT_TRUE(x.session_known);
      EXPECT_FALSE(x.needs_attention());
    }
  }
  // The active set holds bare capture ids without a run. It must apply to the current run alone,
  // otherwise the session of the earlier run with the same id would look as if it were still going
  // on.
  EXPECT_EQ(in_progress, 1);  // cap-1-1-7 of the current run
  EXPECT_EQ(incomplete, 3);   // cap-1-1-7 of the earlier run, cap-1-1-8, the long one
  EXPECT_EQ(unknown, 2);
  EXPECT_EQ(lifecycle, 2);
  EXPECT_EQ(s->incomplete_count, 3u);
  // The sum is 1 for the conflicting session, 2 unknown and 3 incomplete. The successful,
  // lifecycle and in-progress sessions add nothing.
  EXPECT_EQ(s->attention_count, 6u);  // 6, 2 unknown, 3 incomplete
  // session_events maps a session key to positions in events. The lists together must be as long
  // as the event list, here 14, so an event left out or listed twice would show up as a wrong
  // total.
  std::size_t positions = 0;
  for (const auto& [key, list] : s->session_events) positions += list.size();
  EXPECT_EQ(positions, s->events.size());
}

TEST_F(CaptureSnapshotBuild, StoreBoundsAndExpiry) {
  auto d = CaptureDiagnostics::create(true, 14);
  // Fills in just the fields the store looks at. created_at comes from the monotonic clock, so a
  // change of the wall clock cannot lengthen or shorten the life of a snapshot. log_generation
  // keeps its default, which matches a log that has not been cleared.
  auto make = [&](const char* id, std::uint64_t weight) {
    auto s = std::make_shared<CaptureDiagnosticsSnapshot>();
    s->snapshot_id = id;
    s->weight = weight;
    s->created_at = clock_->monotonic();
    return s;
  };
  ASSERT_TRUE(store_capture_snapshot(*d, make("a", 1)).ok());
  // The shift by 20 turns MiB into bytes, so b weighs 41,943,040. Together with a it is still
  // within the weight limit.
  ASSERT_TRUE(store_capture_snapshot(*d, make("b", 40u << 20)).ok());
  // The weight would allow a third entry, as a, b and c come to 40 MiB and 2 bytes. It is the
  // number of entries, two, that forces a out.
  ASSERT_TRUE(store_capture_snapshot(*d, make("c", 1)).ok());  // a third pushes out the oldest
  EXPECT_FALSE(find_capture_snapshot(*d, "a").ok());
  ASSERT_TRUE(store_capture_snapshot(*d, make("d", 30u << 20)).ok());  // 40 + 30 MiB is too much
  EXPECT_FALSE(find_capture_snapshot(*d, "b").ok());
  EXPECT_TRUE(find_capture_snapshot(*d, "c").ok());
  // A snapshot one byte above 64 MiB could not fit even into an empty store, so it is refused with
  // an error of its own and pushes nothing out.
  EXPECT_EQ(store_capture_snapshot(*d, make("e", (64u << 20) + 1)).error(), CaptureDiagnosticsCommandError::malformed_data());
  auto wrong_generation = make("f", 1);
  // The store compares the snapshot's log generation with that of the log. A mismatch means that a
  // clear came between the read and the store, and keeping the snapshot would bring deleted events
  // back.
  wrong_generation->log_generation = 1;
  EXPECT_EQ(store_capture_snapshot(*d, wrong_generation).error(), CaptureDiagnosticsCommandError::snapshot_expired());

  // The limit is inclusive: at exactly 300 s the snapshot is still found, and one nanosecond later
  // it has expired.
  clock_->advance_monotonic(300s);
  EXPECT_TRUE(find_capture_snapshot(*d, "d").ok());
  clock_->advance_monotonic(1ns);
  EXPECT_EQ(find_capture_snapshot(*d, "d").error(), CaptureDiagnosticsCommandError::snapshot_expired());
  // An empty id counts as well formed and simply matches nothing. Ids over 96 bytes and ids with
  // non-ASCII characters are invalid requests, while the 96-byte id below passes that check and
  // fails only in the lookup.
  EXPECT_EQ(find_capture_snapshot(*d, "").error(), CaptureDiagnosticsCommandError::snapshot_expired());
  EXPECT_EQ(find_capture_snapshot(*d, std::string(97, 's')).error(), CaptureDiagnosticsCommandError::invalid_request());
  EXPECT_EQ(find_capture_snapshot(*d, "snapshot-é").error(), CaptureDiagnosticsCommandError::invalid_request());
  EXPECT_EQ(find_capture_snapshot(*d, std::string(96, 's')).error(), CaptureDiagnosticsCommandError::snapshot_expired());
}

// ---------------------------------------------------------------------------------------------

class CaptureCommandsTest : public DiagTest {
 protected:
  // The base fixture comes first, because the log folder and the test clock have to be in place
  // before the writer thread starts to use them.
  void SetUp() override {
    DiagTest::SetUp();
    d_ = CaptureDiagnostics::create(true, 14);
    start_capture_log_writer(*d_, logs());
  }
  // The hooks are global to the process and one test installs a hook that captures a local by
  // reference, so they are reset before anything else. The writer then stops while its folder and
  // clock still exist. Tests that stopped it themselves get here too, so a second stop has to be
  // harmless.
  void TearDown() override {
    set_capture_service_hooks({});
    stop_capture_log_writer(*d_);
    DiagTest::TearDown();
  }
  // Asks for an overview that is expected to succeed. The error text is built only when the result
  // is an error, because a successful result has none to read.
  json::Value overview() {
    auto r = get_capture_diagnostics_overview(d_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : capture_diagnostics_error_json(r.error()));
    return r.ok() ? r.value() : json::Value();
  }
  // For keys that must be present, since the result of get is used without a check. Optional keys
  // are tested through get itself.
  static std::string text(const json::Value& v, const char* key) { return v.get(key)->as_string(); }
  static std::uint64_t num(const json::Value& v, const char* key) { return v.get(key)->as_uint(); }
  // Returns void so that ASSERT can be used in it. An empty id is recorded as a lifecycle event.
  // The record goes through the writer's queue, and an overview asked for afterwards queues its
  // read behind it, so no waiting is needed in between.
  void log_event(const std::string& id, CaptureStage stage = CaptureStage::PreviewUpdated) {
    CaptureEvent e;
    e.capture_id = id;
    e.details.stage = stage;
    ASSERT_TRUE(record_backend_capture_event(d_.get(), e));
  }
  // Gives "ok" for a success, so one comparison with the expected JSON checks both that the
  // command failed and how.
  std::string error_of(const CaptureCommandResult& r) {
    return r.ok() ? std::string("ok") : capture_diagnostics_error_json(r.error());
  }

  std::shared_ptr<CaptureDiagnostics> d_;
};

TEST_F(CaptureCommandsTest, OverviewReusesItsSnapshotUntilTheLogChanges) {
  auto first = overview();
  EXPECT_EQ(num(first, "fileCount"), 0u);
  EXPECT_EQ(num(first, "eventCount"), 0u);
  EXPECT_FALSE(first.get("oldestEventAtMs"));
  EXPECT_FALSE(first.get("newestEventAtMs"));
  EXPECT_EQ(num(first, "maxFileBytes"), 5'242'880u);
  EXPECT_EQ(num(first, "retentionDays"), 14u);
  EXPECT_EQ(text(first, "logDirectory"), logs().string());
  EXPECT_EQ(text(first, "currentRunId"), d_->current_run_id());
  // Nothing was logged between the two calls, so the second is answered from the stored snapshot
  // and the log files are not read again.
  EXPECT_EQ(text(overview(), "snapshotId"), text(first, "snapshotId"));
  log_event("");
  auto second = overview();
  EXPECT_NE(text(second, "snapshotId"), text(first, "snapshotId"));
  EXPECT_EQ(num(second, "eventCount"), 1u);
  EXPECT_EQ(num(second, "lifecycleEventCount"), 1u);
  // The reuse ends with the life of the snapshot: the same id comes back at exactly 300 s and a
  // new one a millisecond later, although the log did not change.
  clock_->advance(300s);
  EXPECT_EQ(text(overview(), "snapshotId"), text(second, "snapshotId"));
  clock_->advance(1ms);
  EXPECT_NE(text(overview(), "snapshotId"), text(second, "snapshotId"));
}

TEST_F(CaptureCommandsTest, OverviewCountsEventsLostAfterTheRead) {
  fs::create_directories(logs());
  const std::string run = d_->current_run_id();
  // Puts the field in front of the stage field of a finished line, and so relies on the writer
  // placing another field before it. insert returns the string itself, which is then copied out as
  // the result.
  auto with_dropped = [](std::string l, int n) {
    return l.insert(l.find(",\"stage\""), ",\"droppedEvents\":" + std::to_string(n));
  };
  testing::write_file(logs() / "screenshot-capture.jsonl",
                      with_dropped(line(kEarlier, "lifecycle", 1, 10), 4) + with_dropped(line(run, "lifecycle", 1, 20), 3));
  auto o = overview();
  EXPECT_EQ(num(o, "droppedEvents"), 7u);
  EXPECT_EQ(num(o, "currentRunDroppedEvents"), 3u);
  // Setting the counter directly does not move the log revision on. The current run's figure
  // becomes the larger of 3 from the file and 5 from the queue, not their sum, as both count the
  // same losses. The total is then 4 of the earlier run plus 5.
  d_->log_queue()->dropped_events = 5;
  o = overview();
  EXPECT_EQ(num(o, "currentRunDroppedEvents"), 5u);
  EXPECT_EQ(num(o, "droppedEvents"), 9u);
}

TEST_F(CaptureCommandsTest, SessionListAndTimelinePaging) {
  // Beginning a session opens it in the registry but logs no event, so the timeline further down
  // has exactly the three events of the loop.
  const std::string a = begin_capture_session(*d_, CaptureMode::Region, {}, {}, false, {}).capture_id;
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1ms);
    log_event(a);
  }
  fs::create_directories(logs());
  testing::write_file(logs() / "screenshot-capture.jsonl", line(kEarlier, "cap-1-1-1", 1, 10) + line(kEarlier, "lifecycle", 2, 11));
  auto o = overview();
  const std::string id = text(o, "snapshotId");
  // This count leaves out the lifecycle entry, which is why it is 2 while the unfiltered list
  // below has a total of 3.
  EXPECT_EQ(num(o, "captureSessionCount"), 2u);

  ListCaptureDiagnosticSessionsRequest list{id, 0, 100, CaptureSessionFilter::All, CaptureRunScope::All, {}};
  auto all = list_capture_diagnostic_sessions(d_, list);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(num(*all, "total"), 3u);
  const auto& items = all->get("items")->as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(text(items[0], "captureId"), a);
  EXPECT_EQ(text(items[0], "status"), "in_progress");
  // Fields without a value are left out of the JSON, so the test is for a missing key and not for
  // false or null.
  EXPECT_FALSE(items[0].get("retentionTruncated"));
  EXPECT_FALSE(items[0].get("finalOutcome"));

  list.run_scope = CaptureRunScope::Current;
  EXPECT_EQ(num(*list_capture_diagnostic_sessions(d_, list), "total"), 1u);
  list.run_scope = CaptureRunScope::All;
  // Unfinished takes in both the open session and the incomplete one of the earlier run.
  // Attention, next, leaves out the open one, because a capture that is still going on is no
  // problem.
  list.filter = CaptureSessionFilter::Unfinished;
  EXPECT_EQ(num(*list_capture_diagnostic_sessions(d_, list), "total"), 2u);
  list.filter = CaptureSessionFilter::Attention;
  EXPECT_EQ(num(*list_capture_diagnostic_sessions(d_, list), "total"), 1u);  // the earlier run's incomplete one
  list.filter = CaptureSessionFilter::All;
  // An offset past the end is no error. The page is empty and the total still tells the caller how
  // many sessions there are.
  list.offset = 5;
  auto beyond = list_capture_diagnostic_sessions(d_, list);
  EXPECT_EQ(num(*beyond, "total"), 3u);
  EXPECT_TRUE(beyond->get("items")->as_array().empty());
  list.offset = 0;
  // These ids are well formed. Those that match no session give an empty list, not an error.
  for (const char* ok : {"lifecycle", "unknown-session", "cap-9-9-9"}) {
    list.capture_id = ok;
    EXPECT_TRUE(list_capture_diagnostic_sessions(d_, list).ok()) << ok;
  }
  // Rejected for too few parts, too many parts, a letter, an empty part, upper case, and a part of
  // 21 digits.
  for (const char* bad : {"cap-1-2", "cap-1-2-3-4", "cap-1-a-3", "cap--2-3", "CAP-1-2-3", "cap-1-2-123456789012345678901"}) {
    list.capture_id = bad;
    EXPECT_EQ(error_of(list_capture_diagnostic_sessions(d_, list)), "{\"code\":\"invalid_request\",\"retryable\":false}") << bad;
  }
  list.capture_id.reset();
  // The page size may run from 1 to 100. The loop leaves 101 in the request, so the limit has to
  // be set again before the request is used for another check.
  for (std::uint64_t limit : {0u, 101u}) {
    list.limit = limit;
    EXPECT_EQ(error_of(list_capture_diagnostic_sessions(d_, list)), "{\"code\":\"invalid_request\",\"retryable\":false}");
  }

  const std::string key = text(items[0], "sessionKey");
  // Offset 1 and limit 1 over a list that starts with the newest event: the sequences are 3, 2, 1,
  // so the page holds 2.
  GetCaptureDiagnosticTimelineRequest timeline{id, key, 1, 1};
  auto page = get_capture_diagnostic_timeline(d_, timeline);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(num(*page, "total"), 3u);
  ASSERT_EQ(page->get("items")->as_array().size(), 1u);
  EXPECT_EQ(page->get("items")->as_array()[0].get("eventSequence")->as_uint(), 2u);  // second newest
  timeline.limit = 201;
  EXPECT_EQ(error_of(get_capture_diagnostic_timeline(d_, timeline)), "{\"code\":\"invalid_request\",\"retryable\":false}");
  timeline.limit = 200;
  // An unknown session key in a live snapshot is the caller's mistake and not worth a retry. An
  // unknown snapshot is retryable, since a new overview gives a fresh id. With both wrong, as in
  // the request after this, the snapshot is reported.
  timeline.session_key = "session-999-1";
  EXPECT_EQ(error_of(get_capture_diagnostic_timeline(d_, timeline)), "{\"code\":\"invalid_request\",\"retryable\":false}");
  timeline.snapshot_id = "snapshot-0-0";
  EXPECT_EQ(error_of(get_capture_diagnostic_timeline(d_, timeline)), "{\"code\":\"snapshot_expired\",\"retryable\":true}");

  // A clear moves the log generation on: the old snapshot id stops working at once.
  ASSERT_TRUE(release_capture_lease(d_->registry, a));
  // The lease had to be released first, because a clear is refused as busy while a capture is
  // open.
  ASSERT_TRUE(clear_capture_diagnostics(d_).ok());
  list.limit = 10;
  EXPECT_EQ(error_of(list_capture_diagnostic_sessions(d_, list)), "{\"code\":\"snapshot_expired\",\"retryable\":true}");
}

TEST_F(CaptureCommandsTest, ExportWritesTheSnapshotAtomicallyOutsideTheLogFolder) {
  auto empty = overview();
  const fs::path out = scratch() / "out";
  fs::create_directories(out);
  ExportCaptureDiagnosticsRequest req{text(empty, "snapshotId"), (out / "empty.jsonl").string(), {}};
  auto r = export_capture_diagnostics(d_, req);
  ASSERT_TRUE(r.ok()) << error_of(r);
  // An export without events still succeeds and leaves an empty file behind.
  EXPECT_EQ(json::to_compact(*r), "{\"eventCount\":0,\"byteLength\":0}");
  EXPECT_EQ(file_size(out / "empty.jsonl"), 0u);

  log_event("");
  log_event("");
  const std::string id = text(overview(), "snapshotId");
  // The extension is compared without regard to case, and a regular file that already exists is
  // replaced, not appended to.
  testing::write_file(out / "report.JSONL", "old\n");
  req = {id, (out / "report.JSONL").string(), {}};
  r = export_capture_diagnostics(d_, req);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->get("eventCount")->as_uint(), 2u);
  EXPECT_EQ(r->get("byteLength")->as_uint(), file_size(out / "report.JSONL"));
  const auto lines = lines_of(out / "report.JSONL");
  ASSERT_EQ(lines.size(), 2u);
  // The export runs from the oldest event to the newest, the opposite of the timeline.
  EXPECT_EQ(read_capture_log_record(lines[0])->event_sequence, 1u);
  struct stat st{};
  // The mask drops the file type bits. The log can hold details about the user's work, so the
  // export is readable and writable by its owner alone.
  ASSERT_EQ(stat((out / "report.JSONL").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string invalid = "{\"code\":\"invalid_request\",\"retryable\":false}";
  // Gives the log folder a second name, so that a check comparing path text alone would let an
  // export into it.
  fs::create_directory_symlink(logs(), scratch() / "logs-link");
  // Refused as relative, empty, with the wrong extension, with another one after .jsonl, as a bare
  // extension, without extension, with a parent step in it, as too long, and as lying in the log
  // folder, directly and through the link.
  for (const std::string& bad :
       {std::string("relative.jsonl"), std::string(""), (out / "a.json").string(), (out / "a.jsonl.txt").string(),
        (out / ".jsonl").string(), (out / "noext").string(), (out / ".." / "out" / "a.jsonl").string(),
        "/" + std::string(32'768, 'a') + ".jsonl", (logs() / "x.jsonl").string(),
        (scratch() / "logs-link" / "x.jsonl").string()})
    EXPECT_EQ(error_of(export_capture_diagnostics(d_, {id, bad, {}})), invalid) << bad.substr(0, 80);
  // The path is acceptable but its parent does not exist, so this is a failed export and not an
  // invalid request. Code 2 is ENOENT.
  EXPECT_EQ(error_of(export_capture_diagnostics(d_, {id, (out / "missing" / "a.jsonl").string(), {}})),
            "{\"code\":\"export_failed\",\"retryable\":false,\"osErrorCode\":2}");
  fs::create_directories(out / "folder.jsonl");
  EXPECT_EQ(export_capture_diagnostics(d_, {id, (out / "folder.jsonl").string(), {}}).error().code,
            CaptureDiagnosticsErrorCode::ExportFailed);
  // None of the failed exports may leave a temporary or half-written file behind. folder.jsonl is
  // the directory made just above.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"empty.jsonl", "report.JSONL", "folder.jsonl"}));
  EXPECT_EQ(error_of(export_capture_diagnostics(d_, {id, (out / "a.jsonl").string(), std::string("session-0-1")})), invalid);

  // A target that is no regular file is refused before anything is written and stays as it was.
  const fs::path kinds = scratch() / "kinds";
  fs::create_directories(kinds);
  const auto kind_targets = testing::make_non_regular_targets(kinds, ".jsonl");
  // Lists the folder before and after the refused exports; equal sets show that no temporary file
  // was created beside the targets and left there.
  auto names_in_kinds = [&] {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(kinds)) n.insert(e.path().filename().string());
    return n;
  };
  const auto kind_names = names_in_kinds();
  for (const auto& target : kind_targets) {
    if (target.path.parent_path() != kinds) continue;  // a device has no .jsonl name
    EXPECT_EQ(error_of(export_capture_diagnostics(d_, {id, target.path.string(), {}})),
              "{\"code\":\"export_failed\",\"retryable\":false,\"refusal\":\"" + target.code + "\"}")
        << target.kind;
    // The answer alone would not prove that the target was left alone, so its state is compared as
    // well.
    testing::expect_non_regular_target_unchanged(target);
  }
  EXPECT_EQ(names_in_kinds(), kind_names);

  // A capture in progress makes the export busy before the snapshot id is looked at.
  begin_capture_session(*d_, CaptureMode::Region, {}, {}, false, {});
  EXPECT_EQ(error_of(export_capture_diagnostics(d_, {"no-such", (out / "a.jsonl").string(), {}})),
            "{\"code\":\"busy\",\"retryable\":true}");
}

TEST_F(CaptureCommandsTest, SessionExportMatchesTheTimelineReversed) {
  const std::string a = begin_capture_session(*d_, CaptureMode::Region, {}, {}, false, {}).capture_id;
  for (int i = 0; i < 4; ++i) log_event(a);
  log_event("");
  // Empties the registry directly, since an open capture would make the export busy. The recorded
  // events stay in the log.
  d_->registry.open_sessions.clear();
  auto o = overview();
  // The capture id narrows the list to one session, so its key is at index 0. The lifecycle event
  // logged above belongs to another session and must not reach the export.
  auto list = list_capture_diagnostic_sessions(
      d_, {text(o, "snapshotId"), 0, 10, CaptureSessionFilter::All, CaptureRunScope::All, a});
  const std::string key = text(list->get("items")->as_array()[0], "sessionKey");
  auto timeline = get_capture_diagnostic_timeline(d_, {text(o, "snapshotId"), key, 0, 200});
  const fs::path out = scratch() / "session.jsonl";
  ASSERT_TRUE(export_capture_diagnostics(d_, {text(o, "snapshotId"), out.string(), key}).ok());
  auto lines = lines_of(out);
  const auto& items = timeline->get("items")->as_array();
  ASSERT_EQ(lines.size(), items.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], json::to_compact(items[items.size() - 1 - i]));
}

TEST_F(CaptureCommandsTest, StatusPathFolderAndClear) {
  // A missing state is a valid answer with neutral values and not an error, so a caller can show
  // the status before diagnostics exist.
  auto none = get_capture_diagnostics_status(nullptr);
  EXPECT_EQ(json::to_compact(none),
            "{\"available\":false,\"recordingEnabled\":false,\"revision\":0,\"currentRunId\":\"\","
            "\"captureInProgress\":false,\"queueDepth\":0,\"writerFailureCount\":0,\"writerState\":\"unavailable\"}");
  // Turning recording off does not touch the writer, which stays available and ready.
  d_->set_recording_enabled(false);
  auto status = get_capture_diagnostics_status(d_);
  EXPECT_TRUE(status.get("available")->as_bool());
  EXPECT_FALSE(status.get("recordingEnabled")->as_bool());
  EXPECT_EQ(text(status, "writerState"), "ready");
  {
    // The status must not wait for the registry: if the mutex is taken, it reports a capture in
    // progress. The call runs on another thread because a thread may not try to lock a mutex it
    // already holds. The join comes before the unlock, so a call that waited would hang here.
    std::lock_guard held(d_->registry_mutex);
    std::thread([&] { EXPECT_TRUE(get_capture_diagnostics_status(d_).get("captureInProgress")->as_bool()); }).join();
  }
  // One recorded failure is enough to change the state, although the writer is still running.
  d_->log_queue()->writer_failure_count = 1;
  EXPECT_EQ(text(get_capture_diagnostics_status(d_), "writerState"), "degraded");

  EXPECT_EQ(get_capture_log_path(nullptr).error(), "capture diagnostic writer is unavailable");
  EXPECT_EQ(get_capture_log_path(d_)->as_string(), (logs() / d_->active_file_name()).string());

  std::vector<std::string> opened;
  CaptureServiceHooks hooks;
  hooks.open_path_with_system_opener = [&](const std::string& p) -> Status<> {
    opened.push_back(p);
    return Unit{};
  };
  set_capture_service_hooks(hooks);
  // With the folder gone, the command has to create it again before it gives the path to the
  // opener.
  fs::remove_all(logs());
  ASSERT_TRUE(open_capture_diagnostics_folder(d_).ok());
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_EQ(opened, std::vector<std::string>{logs().string()});
  // No program to open folders with, and an opener that failed otherwise.
  for (const auto& [answer, error] :
       {std::pair<std::string, std::string>{std::string(kSystemOpenerMissing),
                                            "{\"code\":\"io_failed\",\"retryable\":true,\"refusal\":\"system_opener_missing\"}"},
        {"Permission denied (os error 13)", "{\"code\":\"io_failed\",\"retryable\":true}"}}) {
    CaptureServiceHooks failing;
    // The init-capture gives the hook its own copy of the text, independent of the loop variable.
    failing.open_path_with_system_opener = [text = answer](const std::string&) -> Status<> { return err(text); };
    set_capture_service_hooks(failing);
    EXPECT_EQ(error_of(open_capture_diagnostics_folder(d_)), error) << answer;
  }
  set_capture_service_hooks(hooks);

  const std::string cap = begin_capture_session(*d_, CaptureMode::Region, {}, {}, false, {}).capture_id;
  EXPECT_EQ(error_of(open_capture_diagnostics_folder(d_)), "{\"code\":\"busy\",\"retryable\":true}");
  EXPECT_EQ(error_of(clear_capture_diagnostics(d_)), "{\"code\":\"busy\",\"retryable\":true}");
  release_capture_session(*d_, cap);
  auto cleared = clear_capture_diagnostics(d_);
  ASSERT_TRUE(cleared.ok()) << error_of(cleared);
  // The folder was made again above and nothing has been logged since, so there is nothing to
  // remove. A clear of an empty log is still a success.
  EXPECT_EQ(num(*cleared, "removedFileCount"), 0u);
  EXPECT_EQ(num(*cleared, "revision"), d_->log_queue()->revision.load());
  EXPECT_EQ(error_of(clear_capture_diagnostics(nullptr)), "{\"code\":\"unavailable\",\"retryable\":true}");

  // After the stop the path can still be asked for, as it needs no writer. Clear and overview do
  // need one and report unavailable.
  stop_capture_log_writer(*d_);
  EXPECT_EQ(text(get_capture_diagnostics_status(d_), "writerState"), "shutting_down");
  EXPECT_EQ(get_capture_log_path(d_)->as_string(), (logs() / d_->active_file_name()).string());
  EXPECT_EQ(error_of(clear_capture_diagnostics(d_)), "{\"code\":\"unavailable\",\"retryable\":true}");
  EXPECT_EQ(error_of(get_capture_diagnostics_overview(d_)), "{\"code\":\"unavailable\",\"retryable\":true}");
}

TEST_F(CaptureCommandsTest, RequestsAfterTheQueueClosedAreShuttingDown) {
  {
    std::lock_guard lock(d_->log_queue()->mutex);
    // Closes the queue but leaves the writer phase alone. This is the short state in which a stop
    // has begun, and it gives an error that is not worth a retry, unlike the one after the writer
    // has gone.
    d_->log_queue()->accepting = false;
  }
  EXPECT_EQ(error_of(get_capture_diagnostics_overview(d_)), "{\"code\":\"shutting_down\",\"retryable\":false}");
  EXPECT_EQ(error_of(clear_capture_diagnostics(d_)), "{\"code\":\"shutting_down\",\"retryable\":false}");
}

// A command the shell stopped waiting for at exit (its runtime is abandoned) may call a service
// hook while exit() runs the static destructors; the hooks must still be there.
struct LateCommand {
  // Guards go. The thread writes opened and succeeded without the lock; they are read after join,
  // which orders those writes before the reads.
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::string opened;
  bool succeeded = false;
  std::thread thread;
};
LateCommand* g_late_command = nullptr;  // never freed: used inside exit()

// Runs inside exit(): it wakes the waiting thread, lets the command run to its end and then judges
// it. A second exit() from a handler is undefined, so a failure leaves through _Exit, and its code
// 3 does not match the 0 the test expects.
void run_the_late_command() {
  LateCommand& late = *g_late_command;
  {
    std::lock_guard lock(late.mutex);
    late.go = true;
  }
  late.cv.notify_all();
  late.thread.join();
  if (!late.succeeded || late.opened.empty()) {
    std::fputs("the command left running did not reach the opener hook during exit\n", stderr);
    std::_Exit(3);
  }
}

[[noreturn]] void open_the_folder_from_a_command_left_running_at_exit(std::shared_ptr<CaptureDiagnostics> d) {
  alarm(30);  // a child that hangs dies instead of holding the test
  // Registered before the hooks are first set, so it runs after their destructor.
  std::atexit(run_the_late_command);
  // Allocated after the handler is registered, which is in order because the handler first runs in
  // exit() below.
  g_late_command = new LateCommand;
  const std::string folder = d->log_folder()->string();
  CaptureServiceHooks hooks;
  // The captured text makes the hook live on the heap, where a freed one is noticed.
  hooks.open_path_with_system_opener = [folder](const std::string& path) -> Status<> {
    if (path != folder) return err(std::string("another folder"));
    g_late_command->opened = path;
    return Unit{};
  };
  set_capture_service_hooks(std::move(hooks));
  // The thread holds its own share of the diagnostics and waits for go. It is left unjoined on
  // purpose; the exit handler joins it.
  g_late_command->thread = std::thread([d] {
    LateCommand& late = *g_late_command;
    {
      std::unique_lock lock(late.mutex);
      // The predicate covers a wake-up without cause and a go that was set before the wait began.
      late.cv.wait(lock, [&] { return late.go; });
    }
    late.succeeded = open_capture_diagnostics_folder(d).ok();
  });
  // Handlers and static destructors run in reverse order of registration, so the hooks' destructor
  // comes first and the late command after it. The code 0 holds only if that handler returns.
  std::exit(0);
}

TEST_F(CaptureCommandsTest, ACommandLeftRunningAtExitStillFindsTheHooks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose statics are not made yet
  EXPECT_EXIT(open_the_folder_from_a_command_left_running_at_exit(d_), ::testing::ExitedWithCode(0), "");
}

TEST(CaptureErrors, JsonForm) {
  EXPECT_EQ(capture_diagnostics_error_json(CaptureDiagnosticsCommandError::busy()), "{\"code\":\"busy\",\"retryable\":true}");
  EXPECT_EQ(capture_diagnostics_error_json(CaptureDiagnosticsCommandError::clear_partial(13)),
            "{\"code\":\"clear_partial\",\"retryable\":true,\"osErrorCode\":13}");
  // An error code of 0 is still written out. Whether one was given decides, not its value; busy
  // above has none and leaves the key out.
  EXPECT_EQ(capture_diagnostics_error_json(CaptureDiagnosticsCommandError::io_failed(0)),
            "{\"code\":\"io_failed\",\"retryable\":true,\"osErrorCode\":0}");
  // The second argument sets retryable, and a negative code keeps its sign.
  EXPECT_EQ(capture_diagnostics_error_json(CaptureDiagnosticsCommandError::export_failed(-5, false)),
            "{\"code\":\"export_failed\",\"retryable\":false,\"osErrorCode\":-5}");
}

}  // namespace
}  // namespace tova::diag
