// The transcript import on a scratch history database written by the test in the outside app's
// layout: new rows become paste items attributed to the app, the watermark, the batch, the failure
// codes with their pause and record, the fingerprint lists the worker reads, and the switch.
#include "clipboard_collection/transcript_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clipboard_collection/collector.h"
#include "clipboard_collection/worker.h"
#include "core/clock.h"
#include "screenshot_recording/hud_state.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "source_apps_fixture.h"
#include "storage/config_dir.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The defaults on the name and time columns let add() insert nothing but the texts. The edited
// text may be NULL, while the raw text may not. With AUTOINCREMENT an id is not given out twice,
// even after its row is deleted, unless sqlite_sequence is cleared too.
constexpr const char* kFullSchema =
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL DEFAULT '',"
    " timestamp INTEGER NOT NULL DEFAULT 0, transcription_text TEXT NOT NULL, post_processed_text TEXT)";
// Leaves out the edited-text column, so the import has to select without it. add() notices this
// from the table itself.
constexpr const char* kRawOnlySchema =
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, transcription_text TEXT NOT NULL)";

// Drives the import directly on the test's thread. run() passes the same import_ state each time,
// so phase, watermark, fingerprint lists and pauses carry over from one call to the next. Time
// stands still unless a test advances clock_, which makes the 300 ms interval, the 2 s pause and
// the 5 s fingerprint window exact. A test normally calls ready(), then run() to set the
// watermark, and only then add(), because rows present at that first run are not imported.
class TranscriptImportTest : public SourceAppsTest {
 protected:
  void SetUp() override {
    SourceAppsTest::SetUp();
    {
      PinnedSettingsWriteLock lock;
      lock.pin(AppSettings{});
    }
    install_retention_settings_reader();
    set_record_privacy_step(nullptr);
    set_config_dir_override(dir_.path() / "config");
    fs::create_directories(dir_.path() / "config");
    clock_ = std::make_shared<TestClock>();
    // Set before the collector is built and before a first run, so that the times the import keeps
    // come from the test clock.
    set_clock(clock_);
    collector_ = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
    states_.manage(collector_);
    install_transcript_import_hooks();
    register_transcript_import_commands(commands_);
    // Only the path is fixed here. Neither the folder nor the file is made until a test calls
    // create_history(), so a test can begin with the history absent.
    history_ = data_home_ / "com.pais.handy" / "history.db";
    // Keeps count, kind and record ids of each saved event under events_mutex_. The callback
    // captures this, so TearDown has to remove it while the fixture still exists.
    saved_listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      if (name != "clipboard-collection-saved") return;
      std::lock_guard lock(events_mutex_);
      saved_counts_.push_back(payload.as_object().find("count")->as_uint());
      saved_kinds_.push_back(payload.as_object().find("kind")->as_string());
      for (const auto& id : payload.as_object().find("recordIds")->as_array()) saved_ids_.push_back(id.as_string());
    });
  }
  void TearDown() override {
    events().remove_listener(saved_listener_);
    set_transcript_import_hook({});
    // The step a test installs may capture that test's locals by reference, so it must not stay
    // installed for the next test.
    set_record_privacy_step(nullptr);
    set_clock(nullptr);
    set_config_dir_override(std::nullopt);
    {
      PinnedSettingsWriteLock lock;
      lock.clear();
    }
    SourceAppsTest::TearDown();
  }

  // Makes the app count as installed through a desktop entry under data_home_. Tests uninstall it
  // again by removing applications/com.pais.handy.desktop.
  void install_app() { user_entry("com.pais.handy", "Handy"); }
  // The outside app's history with the given table.
  void create_history(const char* schema = kFullSchema) {
    fs::create_directories(history_.parent_path());
    auto conn = db::Connection::open(history_.string(), db::Connection::OpenMode::ReadWriteCreate);
    // A failed ASSERT leaves only this helper. The test is marked as failed but goes on with its
    // next line.
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE(conn->execute_batch(schema));
  }
  void add(const std::string& raw, const std::optional<std::string>& post = std::nullopt) {
    auto conn = db::Connection::open(history_.string(), db::Connection::OpenMode::ReadWrite);
    ASSERT_TRUE(conn) << conn.error().display();
    // Asks the table which columns it has, so one helper serves both schemas. Without the edited
    // column, a given post text is dropped; with it, a missing post is stored as NULL and the
    // import falls back to the raw text.
    auto has_post = conn->query_i64(
        "SELECT EXISTS(SELECT 1 FROM pragma_table_info('transcription_history') WHERE name='post_processed_text')");
    ASSERT_TRUE(has_post);
    if (*has_post)
      ASSERT_TRUE(conn->execute("INSERT INTO transcription_history(transcription_text,post_processed_text) VALUES(?1,?2)",
                                {db::SqlValue(raw), post ? db::SqlValue(*post) : db::SqlValue(nullptr)}));
    else
      ASSERT_TRUE(conn->execute("INSERT INTO transcription_history(transcription_text) VALUES(?1)", {db::SqlValue(raw)}));
  }
  // The revision is part of the key under which a failure is recorded, so a test that wants no
  // match with earlier records passes a new one.
  void activate(std::int64_t revision = 1) {
    exec("UPDATE source_app_integrations SET enabled=1, revision=?1", {db::SqlValue(revision)});
  }
  // Everything ready: the app installed, its history present, the integration on.
  void ready(const char* schema = kFullSchema) {
    install_app();
    create_history(schema);
    activate();
  }

  // The defaults describe the undisturbed case. Another generation, or text_switch off, makes the
  // import drop its state and take a new baseline later, as SwitchesAndKeyChangesStartAfresh
  // shows.
  void run(TranscriptImportMode mode = TranscriptImportMode::Polling, std::uint64_t generation = 1,
           bool text_switch = true) {
    run_transcript_import(states_, *collector_, *storage_, import_, text_switch, generation, mode);
  }
  // One polling run once the check interval has passed.
  void tick() {
    // Exactly the check interval: a poll after 299 ms reads nothing, one after 300 ms does. It is
    // too short for the 2 s pause after a failure, so tests of that advance the clock themselves.
    clock_->advance(300ms);
    run();
  }

  // The stored paste texts in the order they were made.
  std::vector<std::string> pastes() {
    std::vector<std::string> out;
    auto conn = lock_read_connection(*storage_);
    EXPECT_TRUE(conn);
    // item_pk gives the order of insertion, which lets the tests check that transcripts are stored
    // in the order of their ids.
    auto stmt = (*conn)->prepare("SELECT text_content FROM paste_items ORDER BY item_pk");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  }
  // A record is found only when both store folder and revision match, so an empty result means
  // either no failure or one that belongs to another key.
  std::optional<std::string> recorded_failure(std::int64_t revision = 1) {
    return last_transcript_import_failure((dir_.path() / "store").string(), revision);
  }
  std::size_t count_events(const std::vector<std::string>& names, std::string_view name) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // Hands over the counts and empties them together with the kinds, so the next call reports only
  // later saves. saved_ids_ is left alone and grows through the whole test.
  std::vector<std::uint64_t> take_saved_counts() {
    std::lock_guard lock(events_mutex_);
    saved_kinds_.clear();
    return std::exchange(saved_counts_, {});
  }

  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<ClipboardCollector> collector_;
  // Assigning a fresh TranscriptImportState makes the import forget its phase, watermark and any
  // running pause.
  TranscriptImportState import_;
  fs::path history_;
  int saved_listener_ = 0;
  std::vector<std::uint64_t> saved_counts_;
  std::vector<std::string> saved_kinds_;
  std::vector<std::string> saved_ids_;  // every saved event's records, in order
};

TEST_F(TranscriptImportTest, OnlyTranscriptsMadeAfterTheStartAreImportedInIdOrder) {
  ready();
  for (int i = 0; i < 100; ++i) add("old transcript " + std::to_string(i));
  // The first run stores nothing and only puts the watermark at the newest id, here 100. The rows
  // added below get ids 101 to 104.
  run();
  EXPECT_EQ(import_.phase, TranscriptPhase::Baselined);
  EXPECT_EQ(import_.last_id, 100);
  EXPECT_TRUE(pastes().empty());

  add("raw words", std::string("edited words"));
  add("  spoken only \n");  // no edited text: the raw text, untrimmed
  add(" \t\n ");            // empty after trimming: passed over
  add("fourth");
  // Drops the events so far, so that the counts below belong to this one tick.
  take_events();
  tick();
  EXPECT_EQ(pastes(), (std::vector<std::string>{"edited words", "  spoken only \n", "fourth"}));
  // The blank row 103 is passed over but still moves the watermark: four rows are dealt with,
  // three are stored. Otherwise it would be read again at each check.
  EXPECT_EQ(import_.last_id, 104);
  EXPECT_EQ(import_.imported.size(), 3u);
  EXPECT_EQ(take_saved_counts(), (std::vector<std::uint64_t>{1, 1, 1}));
  // Each saved event names the item it saved.
  {
    std::vector<std::string> ids;
    auto conn = lock_read_connection(*storage_);
    ASSERT_TRUE(conn);
    auto stmt = (*conn)->prepare("SELECT id FROM paste_items ORDER BY item_pk");
    ASSERT_TRUE(stmt);
    while (*stmt->step()) ids.push_back(stmt->column_text(0));
    std::lock_guard lock(events_mutex_);
    EXPECT_EQ(saved_ids_, ids);
  }
  EXPECT_EQ(collector_->status().saved_count, 3u);
  EXPECT_EQ(collector_->status().state, "watching");
  const auto names = take_events();
  EXPECT_EQ(count_events(names, "workspace-content-added"), 3u);
  EXPECT_EQ(count_events(names, "source-applications-changed"), 3u);

  // Every record is tied to the app with the history evidence.
  const auto app_id = make_application_info("com.pais.handy", "", "").id;
  EXPECT_EQ(query("SELECT count(*) FROM source_app_records WHERE app_id=?1 AND evidence='application_history' "
                  "AND kind='paste'",
                  {db::SqlValue(app_id)}),
            3);
  EXPECT_EQ(query_text("SELECT last_evidence FROM source_apps WHERE id=?1", {db::SqlValue(app_id)}),
            "application_history");

  // Nothing new: nothing read twice, nothing stored twice.
  tick();
  tick();
  EXPECT_EQ(pastes().size(), 3u);
  // The counts were emptied after the first tick, so an empty list here shows that the two idle
  // ticks announced nothing.
  EXPECT_TRUE(take_saved_counts().empty());
  EXPECT_FALSE(recorded_failure());
}

TEST_F(TranscriptImportTest, PollingWaitsForTheIntervalAndTheForcedRunDoesNot) {
  ready();
  run();
  add("first");
  // The baseline run started the interval, so 1 ms is still missing here. The forced run at the
  // same instant ignores the interval and reads the row.
  clock_->advance(299ms);
  run();
  EXPECT_TRUE(pastes().empty());
  run(TranscriptImportMode::Forced);
  EXPECT_EQ(pastes(), std::vector<std::string>{"first"});
  // The forced read starts a new interval.
  add("second");
  clock_->advance(299ms);
  run();
  EXPECT_EQ(pastes().size(), 1u);
  // Completes 300 ms counted from the forced read, not from the last poll: the poll at 299 ms that
  // read nothing did not start the interval again.
  clock_->advance(1ms);
  run();
  EXPECT_EQ(pastes(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(TranscriptImportTest, AtMostEightRowsPerRead) {
  ready();
  run();
  for (int i = 1; i <= 12; ++i) add("batch " + std::to_string(i));
  tick();
  EXPECT_EQ(pastes().size(), 8u);
  // The watermark stops at the last row of the batch, so the next tick goes on with ids 9 to 12
  // and none of the twelve rows is lost or repeated.
  EXPECT_EQ(import_.last_id, 8);
  tick();
  ASSERT_EQ(pastes().size(), 12u);
  EXPECT_EQ(pastes().back(), "batch 12");
}

TEST_F(TranscriptImportTest, RawTextWithoutTheEditedColumnAndOversizedTextsPassedOver) {
  ready(kRawOnlySchema);
  run();
  add("just raw");
  // One byte over the limit. The CASE in the statement then yields NULL instead of the text, and
  // the row is passed over without a failure.
  add(std::string(static_cast<std::size_t>(kTranscriptMaxTextBytes) + 1, 'x'));
  add(std::string(16, 'y'));
  tick();
  EXPECT_EQ(pastes(), (std::vector<std::string>{"just raw", std::string(16, 'y')}));
  // The oversized row 2 counts as dealt with, and the short row after it is still imported.
  EXPECT_EQ(import_.last_id, 3);
  // The cast to BLOB makes length() count bytes; on text it would count characters, and a text
  // with multi-byte characters could pass while over the limit.
  EXPECT_EQ(transcript_select_statement(false),
            "SELECT id,CASE WHEN length(CAST(transcription_text AS BLOB)) <= :max_text\n"
            "         THEN transcription_text END FROM transcription_history");
}

TEST_F(TranscriptImportTest, FailureCodesArePausedRecordedAndProbed) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string code;
  };
  const Case cases[] = {
      {"no history file", [] {}, "not_found"},
      {"not a database",
       [&] {
         fs::create_directories(history_.parent_path());
         // The stream is a temporary, so the file is flushed and closed at the end of this
         // statement, before the import opens it. The content has no SQLite header, so it cannot
         // be read as a database.
         std::ofstream(history_) << std::string(4096, 'z');
       },
       "read_failed"},
      {"raw column missing",
       [&] { create_history("CREATE TABLE transcription_history (id INTEGER PRIMARY KEY, post_processed_text TEXT)"); },
       "schema_changed"},
      {"table missing", [&] { create_history("CREATE TABLE other (id INTEGER PRIMARY KEY)"); }, "schema_changed"},
  };
  install_app();
  // Each case gets its own revision, 11 to 14, so a record left by the case before cannot satisfy
  // the check.
  std::int64_t revision = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(history_.parent_path());
    c.prepare();
    activate(++revision);
    // A new state drops the pause of the previous case; with it still running, this case would not
    // be tried at all.
    import_ = TranscriptImportState{};
    take_events();
    run();
    EXPECT_EQ(recorded_failure(revision), c.code);
    EXPECT_EQ(import_.last_code, c.code);
    EXPECT_EQ(count_events(take_events(), "source-applications-changed"), 1u);
    // The probe looks at the history without the import's state and must arrive at the same code.
    auto probe = probe_transcript_history();
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(), c.code);
    // The same failure again after the pause changes nothing and is not announced again.
    clock_->advance(2s);
    run();
    EXPECT_EQ(recorded_failure(revision), c.code);
    EXPECT_TRUE(take_events().empty());
  }
  // A record for another revision or folder is not shown.
  EXPECT_FALSE(recorded_failure(revision - 1));
  EXPECT_FALSE(last_transcript_import_failure("/elsewhere", revision));

  // Repaired: the next check after the pause baselines and the record is cleared.
  fs::remove_all(history_.parent_path());
  create_history();
  add("already there");
  // Counted from the last failed attempt: at 1999 ms the repaired file is still left alone and the
  // phase stays at Located. One millisecond later the row already there becomes the baseline and
  // is not imported.
  clock_->advance(1999ms);
  run();
  EXPECT_EQ(import_.phase, TranscriptPhase::Located);
  clock_->advance(1ms);
  run();
  EXPECT_EQ(import_.phase, TranscriptPhase::Baselined);
  EXPECT_FALSE(recorded_failure(revision));
  EXPECT_EQ(count_events(take_events(), "source-applications-changed"), 1u);
  EXPECT_TRUE(probe_transcript_history());
  EXPECT_TRUE(pastes().empty());
}

TEST_F(TranscriptImportTest, AppNotInstalledIsNotFoundAndLookedUpEveryTwoSeconds) {
  create_history();
  activate();
  run();
  EXPECT_EQ(recorded_failure(), "not_found");
  EXPECT_FALSE(import_.active());
  install_app();
  // The entry exists by now, but the result of the last lookup holds for 2 s, so the code stays
  // not_found until then.
  clock_->advance(1999ms);
  run();
  EXPECT_EQ(recorded_failure(), "not_found");
  clock_->advance(1ms);
  run();
  EXPECT_EQ(import_.phase, TranscriptPhase::Baselined);
  EXPECT_FALSE(recorded_failure());
  // Uninstalled while running: inactive again at the next lookup.
  fs::remove(data_home_ / "applications" / "com.pais.handy.desktop");
  // The lookup is due in the same run that would read this row. It finds the app gone first, so
  // the row is not imported.
  add("made while uninstalled");
  clock_->advance(2s);
  run();
  EXPECT_FALSE(import_.active());
  EXPECT_EQ(recorded_failure(), "not_found");
  EXPECT_TRUE(pastes().empty());
}

TEST_F(TranscriptImportTest, ReplacedOrDeletedHistoryStartsAgainAtItsNewestRow) {
  ready();
  run();
  add("before deletion");
  tick();
  ASSERT_EQ(pastes().size(), 1u);
  ASSERT_FALSE(import_.imported.empty());

  // The old file stays linked elsewhere, so the restored one cannot reuse its inode.
  fs::create_hard_link(history_, history_.parent_path() / "kept.db");
  fs::remove(history_);
  // The missing file is a failure and starts the 2 s pause, which is why the restored file is
  // checked after 2 s and not with another tick().
  tick();
  EXPECT_EQ(recorded_failure(), "not_found");
  // Restored with rows of its own (a new file): baselined at its newest row, nothing imported.
  create_history();
  add("restored one");
  add("restored two");
  clock_->advance(2s);
  run();
  EXPECT_FALSE(recorded_failure());
  // The new file numbers its rows from 1 again. A watermark kept from the old file would stand at
  // 1 and let "restored two" through as new.
  EXPECT_EQ(import_.last_id, 2);
  EXPECT_TRUE(import_.imported.empty());
  add("after restore");
  tick();
  EXPECT_EQ(pastes(), (std::vector<std::string>{"before deletion", "after restore"}));

  // Cleared in place (same file, newest id below the watermark): baselined again.
  {
    auto conn = db::Connection::open(history_.string(), db::Connection::OpenMode::ReadWrite);
    ASSERT_TRUE(conn);
    // Clearing sqlite_sequence as well makes the ids start again at 1. The newest id falls to 0,
    // below the watermark 3; without a new baseline "after clearing" with id 1 would go unnoticed.
    ASSERT_TRUE(conn->execute_batch("DELETE FROM transcription_history; DELETE FROM sqlite_sequence;"));
  }
  tick();
  EXPECT_EQ(import_.last_id, 0);
  add("after clearing");
  tick();
  EXPECT_EQ(pastes().back(), "after clearing");
}

TEST_F(TranscriptImportTest, FingerprintsAgainstTheClipboard) {
  ready();
  // Inactive: the worker gets no fingerprint and no recent transcript.
  EXPECT_FALSE(text_fingerprint(import_, "anything"));
  EXPECT_FALSE(is_recent_transcript_text(import_, "anything"));
  run();
  ASSERT_TRUE(import_.active());
  // The fingerprint is taken from the trimmed text, and the wide space U+3000 is trimmed too.
  // Copies that differ only in surrounding whitespace therefore match.
  EXPECT_EQ(text_fingerprint(import_, " \u3000abc\n"),
            std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

  // A text the worker just collected from the clipboard is not imported again, but passed.
  remember_collected_text_fingerprint(import_.collected, text_fingerprint(import_, "dictated words"), clock_->monotonic());
  add("  dictated words  ");
  tick();
  EXPECT_TRUE(pastes().empty());
  EXPECT_EQ(import_.last_id, 1);

  // Older than 5 s: imported.
  clock_->advance(5s);
  // With the tick the remembered fingerprint is 5.3 s old, so the same words now count as a new
  // dictation.
  add("dictated words");
  tick();
  EXPECT_EQ(pastes(), std::vector<std::string>{"dictated words"});

  // The forced run before a clipboard save stores the transcript; the worker then skips the
  // clipboard text for 5 s (an entry exactly 5 s old still counts).
  add("on the pasteboard too");
  clock_->advance(10ms);
  run(TranscriptImportMode::Forced);
  EXPECT_TRUE(is_recent_transcript_text(import_, "on the pasteboard too\n"));
  EXPECT_FALSE(is_recent_transcript_text(import_, "something else"));
  clock_->advance(5s);
  EXPECT_TRUE(is_recent_transcript_text(import_, "on the pasteboard too"));
  clock_->advance(1ns);
  EXPECT_FALSE(is_recent_transcript_text(import_, "on the pasteboard too"));
}

TEST_F(TranscriptImportTest, TheWorkersSessionKeepsItsOwnState) {
  ready();
  auto session = make_transcript_import_session();
  EXPECT_FALSE(session->text_fingerprint("x"));
  // Arguments after the storage are text switch, generation and forced. This unforced run takes
  // the baseline; before it the session is inactive and gives no fingerprint.
  session->run(states_, *collector_, *storage_, true, 1, false);
  ASSERT_TRUE(session->text_fingerprint("x"));
  session->remember_collected_text_fingerprint(session->text_fingerprint("from the clipboard"), clock_->monotonic());
  add("from the clipboard");
  add("spoken");
  // Forced: read at once although the interval has not passed.
  session->run(states_, *collector_, *storage_, true, 1, true);
  EXPECT_EQ(pastes(), std::vector<std::string>{"spoken"});
  EXPECT_TRUE(session->is_recent_transcript_text(" spoken "));
  // Going inactive drops the recent transcripts and stops the fingerprints, though "spoken" was
  // stored only a moment ago.
  session->make_inactive();
  EXPECT_FALSE(session->is_recent_transcript_text("spoken"));
  EXPECT_FALSE(session->text_fingerprint("x"));
}

TEST_F(TranscriptImportTest, ARecordingSessionHearsATranscriptWithItsRecord) {
  auto hud = std::make_shared<RecordingHudState>();
  states_.manage(hud);
  RecordingHudSnapshot snapshot;
  snapshot.epoch = 1;
  snapshot.revision = 1;
  snapshot.phase = "recording";
  snapshot.session_id = "rec-1";
  // The import passes a transcript on to a recording session, so the session is set up as running
  // with the clipboard among its sources.
  snapshot.sources.clipboard = true;
  ASSERT_TRUE(hud->update(std::move(snapshot)));
  std::mutex mutex;
  std::vector<json::Value> heard;
  const int listener = events().add_listener([&](std::string_view name, const json::Value& payload, std::string_view) {
    std::lock_guard lock(mutex);
    if (name == "content-recording-input") heard.push_back(payload);
  });
  ready();
  run();
  add("spoken into the session");
  tick();
  // The listener refers to the locals mutex and heard, so it has to go before they do.
  events().remove_listener(listener);

  std::lock_guard lock(mutex);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].get("action")->as_string(), "begin");
  // "begin" is sent before anything is stored and so names no record. "complete" follows with the
  // text, the kind and the id of the stored paste.
  EXPECT_TRUE(heard[0].get("recordKind")->is_null());
  EXPECT_EQ(json::to_compact(*heard[0].get("recordIds")), "[]");
  EXPECT_EQ(heard[1].get("action")->as_string(), "complete");
  EXPECT_EQ(heard[1].get("text")->as_string(), "spoken into the session");
  EXPECT_EQ(heard[1].get("recordKind")->as_string(), "paste");
  EXPECT_EQ(json::to_compact(*heard[1].get("recordIds")),
            R"([")" + query_text("SELECT id FROM paste_items WHERE text_content = 'spoken into the session'") + R"("])");
}

TEST_F(TranscriptImportTest, ExcludedAppMakesNoRecordButMovesOn) {
  ready();
  run();
  const auto app_id = make_application_info("com.pais.handy", "", "").id;
  // Excluded after the baseline and before the row is added. The id comes from
  // make_application_info, so it is the one the import looks up for the app.
  exec("INSERT INTO source_apps(id,name,path,platform,excluded) VALUES(?1,'Handy','/p','linux',1)",
       {db::SqlValue(app_id)});
  add("private dictation");
  take_events();
  tick();
  EXPECT_TRUE(pastes().empty());
  EXPECT_EQ(import_.last_id, 1);
  // The applications list is announced as changed even though no record was made.
  EXPECT_EQ(count_events(take_events(), "source-applications-changed"), 1u);
  EXPECT_TRUE(take_saved_counts().empty());
}

TEST_F(TranscriptImportTest, AFailedSaveStopsTheBatchAndIsReadAgainAfterThePause) {
  ready();
  run();
  bool failing = true;
  // The step runs inside the save, when the paste row can already be read on the same connection.
  // Its error undoes that row, so "second" does not show up among the pastes.
  set_record_privacy_step([&](const db::Connection& conn, RecordKind, std::string_view id,
                              const std::optional<std::string>&) -> StorageResult<Unit> {
    auto text = conn.query_text("SELECT text_content FROM paste_items WHERE id=?1", {db::SqlValue(std::string(id))});
    if (failing && text && *text == "second") return err(StorageError::invalid_data("refused"));
    return Unit{};
  });
  add("first");
  add("second");
  add("third");
  tick();
  EXPECT_EQ(pastes(), std::vector<std::string>{"first"});
  // The watermark stays in front of the failed row, and "third" is not tried either. Passing over
  // the failure would lose "second" or break the id order.
  EXPECT_EQ(import_.last_id, 1);
  EXPECT_EQ(recorded_failure(), "save_failed");
  // Within the pause nothing is read, even forced.
  failing = false;
  clock_->advance(1999ms);
  run(TranscriptImportMode::Forced);
  EXPECT_EQ(pastes().size(), 1u);
  clock_->advance(1ms);
  run();
  EXPECT_EQ(pastes(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(recorded_failure());

  // A collector that is shutting down stores nothing and fails the row the same way.
  add("late");
  // The late row has id 4. The watermark stays at 3, so the row is not taken as dealt with.
  collector_->shutdown = true;
  tick();
  EXPECT_EQ(pastes().size(), 3u);
  EXPECT_EQ(recorded_failure(), "save_failed");
  EXPECT_EQ(import_.last_id, 3);
}

TEST_F(TranscriptImportTest, SwitchesAndKeyChangesStartAfresh) {
  ready();
  run();
  add("one");
  tick();
  ASSERT_EQ(pastes().size(), 1u);

  // The first three cases switch the import off for one run. The last only changes the generation,
  // which takes a new baseline in that same run.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::uint64_t generation;
    bool text_switch;
  };
  const Case cases[] = {
      {"text collection off", [] {}, 1, false},
      {"integration off", [&] { exec("UPDATE source_app_integrations SET enabled=0"); }, 1, true},
      {"capture off", [&] { exec("UPDATE source_app_settings SET enabled=0"); }, 1, true},
      {"new worker generation", [] {}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the change: never imported, whatever the change.
    add(std::string("meanwhile ") + c.name);
    c.change();
    clock_->advance(300ms);
    run(TranscriptImportMode::Polling, c.generation, c.text_switch);
    if (c.generation == 1) {
      EXPECT_FALSE(import_.active());
      EXPECT_TRUE(import_.imported.empty());
      EXPECT_FALSE(text_fingerprint(import_, "one"));
    }
    exec("UPDATE source_app_settings SET enabled=1");
    exec("UPDATE source_app_integrations SET enabled=1");
    clock_->advance(300ms);
    run(TranscriptImportMode::Polling, c.generation);
    EXPECT_EQ(import_.phase, TranscriptPhase::Baselined);
    tick();
    EXPECT_EQ(pastes().size(), 1u);
    // Back to the first generation for the next case.
    run(TranscriptImportMode::Polling, 1, false);
    run(TranscriptImportMode::Polling, 1);
  }
  // After all of that the import still works.
  add("two");
  tick();
  EXPECT_EQ(pastes(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(TranscriptImportTest, SwitchCommand) {
  // Gives "enabled/revision", such as "0/5". The substr(2) calls below rely on the first part
  // being a single digit.
  const auto integration = [&] {
    return query_text("SELECT enabled||'/'||revision FROM source_app_integrations WHERE id='handy'");
  };
  const auto app_id = make_application_info("com.pais.handy", "", "").id;
  // Capture starts switched off, so that a refused command can be seen to leave it off and a
  // successful one to turn it on.
  exec("UPDATE source_app_settings SET enabled=0");
  const std::string before = integration();

  // Refused with the probe's code; nothing changes and nothing is announced.
  EXPECT_EQ(failure("set_handy_collection_enabled", R"({"enabled":true})"), "not_found");
  install_app();
  EXPECT_EQ(failure("set_handy_collection_enabled", R"({"enabled":true})"), "not_found");
  create_history(kRawOnlySchema);
  {
    auto conn = db::Connection::open(history_.string(), db::Connection::OpenMode::ReadWrite);
    ASSERT_TRUE(conn);
    // Takes away the raw column while the table stays, so the probe gets past not_found and
    // reports schema_changed.
    ASSERT_TRUE(conn->execute_batch("ALTER TABLE transcription_history RENAME COLUMN transcription_text TO words"));
  }
  EXPECT_FALSE(failure("set_handy_collection_enabled", R"({"enabled":"yes"})").empty());
  EXPECT_EQ(failure("set_handy_collection_enabled", R"({"enabled":true})"), "schema_changed");
  EXPECT_EQ(integration(), before);
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM source_apps"), 0);
  EXPECT_TRUE(take_events().empty());

  // On: the app is recorded without a last-seen time, capture is switched on, the worker woken.
  fs::remove(history_);
  create_history();
  // Stands in for the running worker, so that the command has someone to wake. wait_for_wake(0ms)
  // below does not wait and succeeds only if the wake-up was already sent.
  collector_->attach_worker();
  EXPECT_TRUE(ok("set_handy_collection_enabled", R"({"enabled":true})").is_null());
  // The comparison yields 1 when the revision has risen, so "1/1" means switched on under a new
  // revision.
  EXPECT_EQ(query_text("SELECT enabled||'/'||(revision>?1) FROM source_app_integrations",
                       {db::SqlValue(std::stoll(before.substr(2)))}),
            "1/1");
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 1);
  EXPECT_EQ(query_text("SELECT name||'/'||(last_seen_at IS NULL) FROM source_apps WHERE id=?1", {db::SqlValue(app_id)}),
            "Handy/1");
  EXPECT_TRUE(collector_->wait_for_wake(0ms));
  EXPECT_EQ(take_events(), std::vector<std::string>{"source-applications-changed"});
  const auto on = integration();

  // Off needs no probe: it works with the app gone; the revision rises again.
  fs::remove(data_home_ / "applications" / "com.pais.handy.desktop");
  EXPECT_TRUE(ok("set_handy_collection_enabled", R"({"enabled":false})").is_null());
  EXPECT_EQ(integration(), "0/" + std::to_string(std::stoll(on.substr(2)) + 1));
  // Switching the integration off leaves the general capture switch on.
  EXPECT_EQ(query("SELECT enabled FROM source_app_settings"), 1);
  collector_->detach_worker();
}

TEST_F(TranscriptImportTest, TheListShowsTheProbeAndTheLastFailure) {
  install_app();
  create_history();
  activate();
  // Joins availability and error into one string: "1/-" means available without an error,
  // "0/not_found" means the probe failed.
  const auto handy = [&] {
    const auto list = ok("list_source_applications", "{}");
    const auto& h = list.as_object().find("handy")->as_object();
    return std::to_string(h.find("available")->as_bool()) + "/" +
           (h.find("error")->is_null() ? std::string("-") : h.find("error")->as_string());
  };
  EXPECT_EQ(handy(), "1/-");
  // A failing read while the probe still succeeds: shown while it matches the revision.
  run();
  auto conn = db::Connection::open(history_.string(), db::Connection::OpenMode::ReadWrite);
  ASSERT_TRUE(conn);
  // The open exclusive transaction keeps the import's connection from reading, so the tick fails
  // although file and table are in order.
  ASSERT_TRUE(conn->execute_batch("BEGIN EXCLUSIVE; INSERT INTO transcription_history(transcription_text) VALUES('x')"));
  tick();
  EXPECT_EQ(recorded_failure(), "read_failed");
  ASSERT_TRUE(conn->execute_batch("COMMIT"));
  // After the commit the probe succeeds again, but no import run has cleared the record yet. The
  // list therefore shows the app as available together with the last failure.
  EXPECT_EQ(handy(), "1/read_failed");
  exec("UPDATE source_app_integrations SET revision=2");
  EXPECT_EQ(handy(), "1/-");
  fs::remove(history_);
  EXPECT_EQ(handy(), "0/not_found");
}

}  // namespace
}  // namespace tova::testing
