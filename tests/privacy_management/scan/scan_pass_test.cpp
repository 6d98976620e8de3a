/*
 * Runs the background scan against a real scratch database and a fake model, mostly one pass at a
 * time and at the end as a loop on a runtime. A pass takes at most one record from the work set,
 * asks the model where needed, and writes a new state if what it started from still holds. To test
 * that last condition, a hook inside the fake check changes the text, token, settings, retry
 * generation or storage before the answer comes back. The tests then read the stored state, the
 * tag, the activity snapshot and the texts the model was given. A further pass that changes
 * nothing shows that a record has left the work set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/events.h"
#include "core/runtime.h"
#include "privacy_management/activity/activity.h"
#include "privacy_management/scan/scan.h"
#include "privacy_management/scan/scan_fixture.h"

namespace tova::privacy::scan_testing {
namespace {

// The address starts at 9, after "write to ", and its 15 bytes end at 24; found_email() depends on
// these offsets, so change both together.
constexpr const char* kEmailText = "write to ana@example.org today";

privacy_model::ModelCheckResult found_email() {
  privacy_model::ModelCheckResult r;
  r.categories = {"private_email"};
  r.spans = {privacy_model::PrivacySpan{9, 24, "private_email"}};
  return r;
}

class ScanPassTest : public ScanStoreTest {
 protected:
  // One pass, run on the calling thread. The result has two layers: an error if the pass failed,
  // otherwise an optional that is empty when no record was changed.
  Result<std::optional<ScanChangedRecord>> pass() { return privacy_scan_pass(*state_); }
  // A pass that must change exactly this record.
  void expect_changed(RecordKind kind, const std::string& id) {
    auto r = pass();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, (ScanChangedRecord{kind, id}));
  }
  void expect_nothing() {
    auto r = pass();
    ASSERT_TRUE(r) << r.error();
    // The message reads the optional's content, which is fine because gtest evaluates it only when
    // the expectation fails, and then the optional holds a record.
    EXPECT_FALSE(*r) << record_kind_name((*r)->kind) << " " << (*r)->id;
  }
  // A record waiting for the model whose stored hash matches its text. The default mark time of 10
  // is used again below to tell whether a verdict renewed it.
  StateSeed pending(const std::string& text, const std::string& token, std::int64_t marked = 10) {
    StateSeed s;
    s.token = token;
    s.marked_at_ms = marked;
    s.content_hash = privacy_text_hash(text);
    return s;
  }
};

TEST_F(ScanPassTest, WithNothingToDoAPassChangesNothingAndReleasesAnIdleWorker) {
  // A mark the rules have already decided is not work for the scan, even though its text holds an
  // address and the model is on.
  StateSeed rules;
  rules.reason = "rules";
  add_paste("p1", kEmailText, rules);
  // An idle pass commits nothing: another connection sees no new data version.
  const auto data_version = [this] {
    // SQLite's data_version changes for a connection when a different connection commits. It must
    // therefore be read on this one connection both times, and not on the writer.
    auto conn = lock_checking_connection(*storage_);
    EXPECT_TRUE(conn);
    return conn ? (**conn).query_i64("PRAGMA data_version").value() : -1;
  };
  const std::int64_t before = data_version();
  expect_nothing();
  expect_nothing();
  EXPECT_EQ(data_version(), before);
  // Both idle passes ask for the worker's release, one call each.
  EXPECT_EQ(model_->releases.load(), 2);
  EXPECT_TRUE(model_texts().empty());
}

TEST_F(ScanPassTest, UnreadableBlankOcrIsRepairedButAPathReferenceNeverIs) {
  StateSeed unreadable;
  unreadable.reason = "unreadable";
  add_path_ref("ref1", unreadable);
  // The text is whitespace only, which the scan can settle without the model. The path reference
  // was added first with the same reason, so the pass has to step over it.
  add_ocr("o1", " \t\r\n ", unreadable);
  expect_changed(RecordKind::Ocr, "o1");
  EXPECT_NE(state_of(RecordKind::Ocr, "o1").reason, "unreadable");
  EXPECT_EQ(state_of(RecordKind::PathRef, "ref1").reason, "unreadable");
}

TEST_F(ScanPassTest, TheEarliestMarkedRecordComesFirstAndOneWithoutAMarkBeforeAll) {
  set_model(privacy_model::ModelCheckResult{});
  // The records are added in another order than they should be checked, so insertion order cannot
  // produce the expected result.
  add_paste("late", "text late", pending("text late", "t-late", 300));
  add_paste("early", "text early", pending("text early", "t-early", 100));
  StateSeed unmarked = pending("text unmarked", "t-none");
  unmarked.marked_at_ms.reset();
  add_paste("unmarked", "text unmarked", unmarked);
  expect_changed(RecordKind::Paste, "unmarked");
  expect_changed(RecordKind::Paste, "early");
  expect_changed(RecordKind::Paste, "late");
  // A pass handles one record, and a "clear" verdict takes it out of the work set, so three passes
  // reach the model in the order none, 100, 300.
  EXPECT_EQ(model_texts(), (std::vector<std::string>{"text unmarked", "text early", "text late"}));
}

TEST_F(ScanPassTest, AFailedStateUnderTheCurrentHashWaitsForARetry) {
  StateSeed failed = pending(kEmailText, "t1");
  failed.reason = "model_error";
  // The stored hash says that this failure happened under the present configuration, so another
  // attempt would be pointless and the pass skips the record.
  failed.config_hash = current_hash();
  add_paste("p1", kEmailText, failed);
  expect_nothing();
  // The generation is part of the configuration hash, so raising it makes the stored hash outdated
  // and puts the failed record back into the work set.
  raise_model_check_generation();
  set_model(found_email());
  expect_changed(RecordKind::Paste, "p1");
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model");
}

TEST_F(ScanPassTest, TheModelsVerdictOnAnAutomaticMark) {
  // One row per outcome: the settings and the model's answer going in, then the reason written and
  // whether the private tag and the token survive. Only an actual answer from the model uses up
  // the token; an undecided or failed check keeps it.
  struct Case {
    const char* name;
    PrivacySeed privacy;
    Result<privacy_model::ModelCheckResult> answer;
    bool stale_content_hash;
    const char* reason;
    bool keeps_tag;
    bool keeps_token;
  };
  PrivacySeed off_model;
  off_model.model_enabled = false;
  PrivacySeed mode_off;
  mode_off.clipboard_mode = "off";
  PrivacySeed combine;
  combine.combine_rules = true;
  const std::vector<Case> cases = {
      {"model disabled (A5)", off_model, found_email(), false, "review_required", true, true},
      {"model disabled, text hash stale (A2)", off_model, found_email(), true, "review_required", true, true},
      {"mode off (A5)", mode_off, found_email(), false, "review_required", true, true},
      {"model fails (A6)", {}, err(std::string("privacy_model_not_ready")), false, "model_error", true, true},
      {"model cancelled (A6)", {}, err(std::string("privacy_model_cancelled")), false, "model_error", true, true},
      {"model finds nothing (A7)", {}, privacy_model::ModelCheckResult{}, false, "clear", false, false},
      {"model finds, separate (A8)", {}, found_email(), false, "model", true, false},
      {"model finds, combined (A8)", combine, found_email(), false, "combined", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings must be in place before the pass and before current_hash() is compared, since
    // the written state carries the hash of this case's configuration.
    set_privacy(c.privacy);
    set_model(c.answer);
    const std::string id = "p" + std::to_string(++n);
    StateSeed seed = pending(kEmailText, "tok-" + id);
    // The state claims to belong to another text, as if the item had been edited since it was
    // marked.
    if (c.stale_content_hash) seed.content_hash = privacy_text_hash("an older text");
    add_paste(id, kEmailText, seed);
    expect_changed(RecordKind::Paste, id);
    const Metadata s = state_of(RecordKind::Paste, id);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(is_tagged("paste_items", "item_pk", id), c.keeps_tag);
    EXPECT_EQ(s.token.has_value(), c.keeps_token);
    EXPECT_EQ(s.config_hash, current_hash());
    // c.reason is a C string, so it is turned into a std::string to compare the characters and not
    // the pointers. A clear verdict removes the automatic mark and its time but keeps the source.
    if (std::string(c.reason) == "clear") {
      EXPECT_FALSE(s.automatic);
      EXPECT_FALSE(s.marked_at_ms);
      EXPECT_EQ(s.source, "clipboard");
      ASSERT_TRUE(s.content_hash);
      EXPECT_NE(*s.content_hash, privacy_text_hash(kEmailText));  // the fingerprint, not the text hash
    } else if (s.automatic && (s.reason == "model" || s.reason == "combined")) {
      EXPECT_EQ(s.categories, (std::vector<std::string>{"private_email"}));
      ASSERT_TRUE(s.redaction);
      const auto& spans = s.redaction->spans;
      // Asks only that the model's span is among those stored, because the combined case may hold
      // spans from the rules as well.
      EXPECT_NE(std::find(spans.begin(), spans.end(), Span{9, 24, "private_email"}), spans.end());
      ASSERT_TRUE(s.marked_at_ms);
      // The verdict sets a new mark time in place of the seeded 10.
      EXPECT_NE(*s.marked_at_ms, 10);
    } else {
      // Without a verdict the mark stays, and the stored hash is that of the present text, also in
      // the case that was seeded with an older text's hash.
      EXPECT_EQ(s.content_hash, privacy_text_hash(kEmailText));
      EXPECT_TRUE(s.automatic);
    }
    // A written verdict leaves the work set under this configuration.
    expect_nothing();
    // The next case changes the settings, which would bring this record back.
    exec("DELETE FROM paste_items WHERE id=?1", {id});
  }
}

TEST_F(ScanPassTest, APendingRedactionIsCompletedWithTheModelsSpansOrWithoutThem) {
  // A text paste item has no image: its fingerprint is its text hash's alone.
  const std::string fingerprint = privacy_content_fingerprint(privacy_text_hash(kEmailText), std::nullopt);
  for (bool model_on : {true, false}) {
    SCOPED_TRACE(model_on ? "model on" : "model off");
    PrivacySeed privacy;
    privacy.model_enabled = model_on;
    set_privacy(privacy);
    set_model(found_email());
    // A mark set by hand that waits for its spans. The checked fingerprint equals that of the
    // current content, so the pass may complete the redaction at once instead of asking for it
    // anew.
    StateSeed seed;
    seed.reason = "manual";
    seed.automatic = false;
    seed.source = "";
    seed.redaction_pending = true;
    seed.redaction_checked = fingerprint;
    seed.token = "redact-1";
    const std::string id = model_on ? "on" : "off";
    add_paste(id, kEmailText, seed);
    expect_changed(RecordKind::Paste, id);
    const Metadata s = state_of(RecordKind::Paste, id);
    EXPECT_FALSE(s.redaction_pending);
    EXPECT_FALSE(s.token);
    EXPECT_EQ(s.reason, "manual");
    // With the model off the request is still closed, just without spans. Left pending, the record
    // would be picked again on each pass.
    ASSERT_EQ(s.redaction.has_value(), model_on);
    if (model_on) {
      EXPECT_EQ(s.redaction->fingerprint, fingerprint);
      EXPECT_EQ(s.redaction->spans, (std::vector<Span>{Span{9, 24, "private_email"}}));
      EXPECT_FALSE(s.matches);  // a manual mark keeps its own matches
    }
    expect_nothing();
  }
  EXPECT_EQ(model_texts().size(), 1u);  // the model is asked only while it is on
}

TEST_F(ScanPassTest, ARedactionComputedForOtherContentIsAskedForAgainThenCompleted) {
  const std::string fingerprint = privacy_content_fingerprint(privacy_text_hash(kEmailText), std::nullopt);
  set_model(found_email());
  StateSeed seed;
  seed.reason = "manual";
  seed.automatic = false;
  seed.source = "";
  seed.redaction_pending = true;
  // The fingerprint belongs to different text, as when the item was edited after the redaction was
  // requested.
  seed.redaction_checked = privacy_content_fingerprint(privacy_text_hash("what the item said before"), std::nullopt);
  seed.token = "redact-old";
  add_paste("p1", kEmailText, seed);
  // The first pass finds the content moved on: the redaction is asked for anew, under a new token.
  expect_changed(RecordKind::Paste, "p1");
  Metadata s = state_of(RecordKind::Paste, "p1");
  EXPECT_TRUE(s.redaction_pending);
  EXPECT_EQ(s.redaction_checked, fingerprint);
  ASSERT_TRUE(s.token);
  EXPECT_NE(*s.token, "redact-old");
  EXPECT_FALSE(s.redaction);
  // The second completes it for the current content.
  expect_changed(RecordKind::Paste, "p1");
  s = state_of(RecordKind::Paste, "p1");
  EXPECT_FALSE(s.redaction_pending);
  ASSERT_TRUE(s.redaction);
  EXPECT_EQ(s.redaction->fingerprint, fingerprint);
  expect_nothing();
}

TEST_F(ScanPassTest, ARedactionWhoseTextChangedDuringTheCheckIsNotGivenTheOldSpans) {
  StateSeed seed;
  seed.reason = "manual";
  seed.automatic = false;
  seed.source = "";
  seed.redaction_pending = true;
  seed.redaction_checked = privacy_content_fingerprint(privacy_text_hash(kEmailText), std::nullopt);
  seed.token = "redact-1";
  add_paste("p1", kEmailText, seed);
  // The hook edits the item after the pass has read its text and before the answer returns. The
  // model's span of 9 to 24 would lie beyond the 5 bytes of "short".
  set_model(found_email(), [this] { exec("UPDATE paste_items SET text_content='short' WHERE id='p1'"); });
  expect_changed(RecordKind::Paste, "p1");
  const Metadata s = state_of(RecordKind::Paste, "p1");
  EXPECT_FALSE(s.redaction);  // spans found in the old text never reach the new one
  EXPECT_TRUE(s.redaction_pending);
  // The pass still counts as a change: it renews the request for the new content, and a later pass
  // can complete it.
  EXPECT_EQ(s.redaction_checked, privacy_content_fingerprint(privacy_text_hash("short"), std::nullopt));
}

TEST_F(ScanPassTest, ADatabaseThatStaysBusyFailsThePassAndWritesNothing) {
  add_paste("p1", kEmailText, pending(kEmailText, "t1"));
  set_model(found_email());
  {
    // The writer gives up after 50 ms, which keeps the test quick. The inner block ends before the
    // pass starts, so the writer connection is free again when the pass needs it.
    auto guard = lock_writer_connection(*storage_);
    ASSERT_TRUE(guard);
    ASSERT_TRUE((**guard).set_busy_timeout_ms(50));
  }
  // Another process holds the database's write lock.
  auto other = db::Connection::open((dir_.path() / "data" / kDatabaseFileName).string(), db::Connection::OpenMode::ReadWrite);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything, so a write from
  // the scan's connection has to wait and then fails.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  auto r = pass();
  EXPECT_FALSE(r);
  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model_pending");
  // The pass failed before it came to ask the model. Once the lock is gone, the same record is
  // checked normally, so the failure left no trace in its state.
  EXPECT_TRUE(model_texts().empty());
  expect_changed(RecordKind::Paste, "p1");
}

TEST_F(ScanPassTest, ATextEditedDuringTheCheckIsNotGivenTheOldTextsVerdict) {
  // The model on: the record goes to the full evaluation of its new text (A3).
  set_model(found_email(), [this] { exec("UPDATE paste_items SET text_content='nothing here' WHERE id='p1'"); });
  add_paste("p1", kEmailText, pending(kEmailText, "t1"));
  expect_changed(RecordKind::Paste, "p1");
  Metadata s = state_of(RecordKind::Paste, "p1");
  EXPECT_NE(s.reason, "model");
  // The address is gone from the new text, so neither the model's category nor its reason may be
  // stored for it.
  EXPECT_TRUE(s.categories.empty());
}

TEST_F(ScanPassTest, ASettingsChangeDuringTheCheckWritesNothingAndTheCheckShowsCancelled) {
  set_model(found_email(), [this] {
    PrivacySeed changed;
    // Combining the rules changes the configuration hash, so the answer belongs to a configuration
    // that is no longer in force and is thrown away.
    changed.combine_rules = true;
    set_privacy(changed);
  });
  add_paste("p1", kEmailText, pending(kEmailText, "t1"));
  expect_nothing();
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model_pending");
  auto last = privacy_activity_snapshot().last_finished;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, PrivacyActivityOutcome::Cancelled);
  EXPECT_TRUE(last->model_engine);
  // The next pass checks it again under the new settings.
  set_model(found_email());
  expect_changed(RecordKind::Paste, "p1");
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "combined");
}

TEST_F(ScanPassTest, ARetryDuringTheCheckWritesNothing) {
  // A retry changes the hash as a settings change does, so a check that began before it may not
  // write its answer.
  set_model(found_email(), [] { raise_model_check_generation(); });
  add_paste("p1", kEmailText, pending(kEmailText, "t1"));
  expect_nothing();
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model_pending");
}

TEST_F(ScanPassTest, ACheckTheExitCutsShortWritesNothing) {
  // The exit stops the scan, then the worker: the check fails as a killed worker's would.
  set_model(err(std::string("privacy_model_worker_exited")), [] { stop_background_privacy_scan(); });
  add_paste("p1", kEmailText, pending(kEmailText, "t1"));
  expect_nothing();
  // The stop stays set until it is reset; the second pass below needs it cleared to show the
  // ordinary handling of this error.
  scan_seam::reset_stop();
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model_pending");
  auto last = privacy_activity_snapshot().last_finished;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, PrivacyActivityOutcome::Cancelled);
  // Without the exit, the same failure is the record's own.
  set_model(err(std::string("privacy_model_worker_exited")));
  expect_changed(RecordKind::Paste, "p1");
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model_error");
}

TEST_F(ScanPassTest, AStorageOpenedAnewDuringTheCheckWritesNothing) {
  // This counter belongs to the storage state and is separate from the retry generation. Raising
  // it makes the pass believe that the storage it started with has been replaced.
  set_model(found_email(), [this] { state_->generation().fetch_add(1); });
  add_paste("p1", kEmailText, pending(kEmailText, "t1"));
  expect_nothing();
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model_pending");
  auto last = privacy_activity_snapshot().last_finished;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, PrivacyActivityOutcome::Cancelled);
}

TEST_F(ScanPassTest, TheActivityShowsTheCheckAndHowItEnded) {
  std::vector<PrivacyActivitySnapshot> seen;
  // The snapshot is taken from inside the check, after the first progress report and before the
  // second, which is when the entry should show as waiting for the model.
  set_model(found_email(), [&seen] { seen.push_back(privacy_activity_snapshot()); });
  add_paste("p1", kEmailText, pending(kEmailText, "t1"));
  expect_changed(RecordKind::Paste, "p1");
  ASSERT_EQ(seen.size(), 1u);
  bool waiting = false;
  // Looks for a matching entry and does not rely on its position or on being the only active one.
  for (const auto& entry : seen[0].active) {
    if (entry.source == PrivacyActivitySource::Automatic && entry.stage == PrivacyActivityStage::ModelWaiting) waiting = true;
  }
  EXPECT_TRUE(waiting);
  auto last = privacy_activity_snapshot().last_finished;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, PrivacyActivityOutcome::Completed);
  EXPECT_TRUE(last->model_engine);

  // A failing model still writes its verdict; the check is recorded as failed.
  set_model(err(std::string("privacy_model_not_ready")));
  add_paste("p2", kEmailText, pending(kEmailText, "t2", 20));
  expect_changed(RecordKind::Paste, "p2");
  EXPECT_EQ(privacy_activity_snapshot().last_finished->outcome, PrivacyActivityOutcome::Failed);

  // The record changes here as it does after a failure, but the activity tells the two apart: this
  // check ends as Cancelled, the one before as Failed.
  set_model(err(std::string("privacy_model_cancelled")));
  add_paste("p3", kEmailText, pending(kEmailText, "t3", 30));
  expect_changed(RecordKind::Paste, "p3");
  EXPECT_EQ(privacy_activity_snapshot().last_finished->outcome, PrivacyActivityOutcome::Cancelled);
}

TEST_F(ScanPassTest, ATokenThatMovedOnMeansTheRecordIsLeftAlone) {
  // The token ties a check to the request it was started for. The hook replaces it as a newer
  // request would, so the pass, still holding "t1", must leave the record to that request.
  set_model(found_email(), [this] {
    exec("UPDATE paste_items SET unknown_json=json_set(unknown_json,'$.privacyManagement.token','t-newer') WHERE id='p1'");
  });
  add_paste("p1", kEmailText, pending(kEmailText, "t1"));
  expect_nothing();
  EXPECT_EQ(state_of(RecordKind::Paste, "p1").reason, "model_pending");
}

TEST_F(ScanPassTest, ARecordWithoutTextIsSettledInsteadOfPickedForever) {
  StateSeed waiting;
  waiting.token = "t-ref";
  waiting.redaction_pending = true;
  // An earlier mark than the paste item's 50, so the path reference is picked first. If it stayed
  // in the work set, it would be picked again each time and the paste item would never be reached.
  waiting.marked_at_ms = 1;
  add_path_ref("ref1", waiting);
  add_paste("p1", kEmailText, pending(kEmailText, "t1", 50));
  set_model(found_email());
  expect_changed(RecordKind::PathRef, "ref1");
  const Metadata s = state_of(RecordKind::PathRef, "ref1");
  EXPECT_FALSE(s.redaction_pending);
  EXPECT_FALSE(s.token);
  EXPECT_EQ(s.reason, "review_required");
  EXPECT_EQ(s.config_hash, current_hash());
  // The records behind it get their turn.
  expect_changed(RecordKind::Paste, "p1");
  expect_nothing();
}

TEST_F(ScanPassTest, AnIncompleteOcrRecordWaitsForTheUser) {
  // The seeded state says the OCR is complete, but the record's status column says "incomplete".
  // The pass goes by the column, sets the flag in the state and does not ask the model, although
  // the text holds an address.
  add_ocr("o1", kEmailText, pending(kEmailText, "t1"), "incomplete");
  expect_changed(RecordKind::Ocr, "o1");
  const Metadata s = state_of(RecordKind::Ocr, "o1");
  EXPECT_EQ(s.reason, "review_required");
  EXPECT_TRUE(s.ocr_incomplete);
  EXPECT_TRUE(model_texts().empty());
}

class ScanLoopTest : public ScanStoreTest {};

TEST_F(ScanLoopTest, TheLoopAnnouncesEachChangedRecordAndGoesOn) {
  EventEmitter emitter;
  std::mutex mutex;
  std::vector<std::string> payloads;
  // The listener may be called from a runtime thread while the test polls, so the list is guarded
  // by the mutex. Other events are ignored.
  const int listener = emitter.add_listener([&](std::string_view name, const json::Value& payload, std::string_view) {
    if (name != "privacy-management-changed") return;
    std::lock_guard lock(mutex);
    payloads.push_back(json::to_compact(payload));
  });
  set_model(privacy_model::ModelCheckResult{});
  StateSeed a;
  a.token = "ta";
  a.marked_at_ms = 1;
  a.content_hash = privacy_text_hash("first");
  // Copies the first seed and then changes the token, time and hash; the later mark puts this
  // record second.
  StateSeed b = a;
  b.token = "tb";
  b.marked_at_ms = 2;
  b.content_hash = privacy_text_hash("second");
  add_paste("a", "first", a);
  add_paste("b", "second", b);
  {
    // The runtime lives in an inner block, so its jobs are finished before the listener is removed
    // and the list is read without the lock.
    Runtime runtime{2};
    run_background_privacy_scan(emitter, runtime, *state_, std::chrono::milliseconds(20));
    // Polls for at most about two seconds, 200 rounds of 10 ms, and stops early once both events
    // are in. The lock is dropped before the sleep so that the listener can add to the list.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (payloads.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runtime.shutdown();
  }
  emitter.remove_listener(listener);
  // The exact list shows the order by mark time and that neither record is announced twice.
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"kind":"paste","id":"a"})", R"({"kind":"paste","id":"b"})"}));
}

TEST_F(ScanLoopTest, AnEarlierProcesssBatchMarkIsReleasedBeforeTheFirstPassAndThenFinished) {
  EventEmitter emitter;
  std::mutex mutex;
  std::vector<std::string> payloads;
  const int listener = emitter.add_listener([&](std::string_view name, const json::Value& payload, std::string_view) {
    if (name != "privacy-management-changed") return;
    std::lock_guard lock(mutex);
    payloads.push_back(json::to_compact(payload));
  });
  set_model(found_email());
  StateSeed left;
  // A mark left by a batch that never finished. Its stored hash is the content fingerprint, unlike
  // a model_pending mark, which holds the plain text hash.
  left.reason = "batch_pending";
  left.token = "7";
  left.marked_at_ms = 5;
  left.content_hash = privacy_content_fingerprint(privacy_text_hash(kEmailText), std::nullopt);
  add_paste("b1", kEmailText, left);
  {
    Runtime runtime{2};
    run_background_privacy_scan(emitter, runtime, *state_, std::chrono::milliseconds(20));
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!payloads.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runtime.shutdown();
  }
  emitter.remove_listener(listener);
  // One event in total: releasing the old batch mark is not announced by itself, only the finished
  // check is, and by then the stored reason is "model".
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"kind":"paste","id":"b1"})"}));
  EXPECT_EQ(state_of(RecordKind::Paste, "b1").reason, "model");
}

}  // namespace
}  // namespace tova::privacy::scan_testing
