// Batch runs over a scratch store: the rules route and the model route over a fake model, with
// cancellation, a settings save, a concurrent edit and a storage generation change while the
// model waits, and the events a run sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/clock.h"

#include "privacy_management/batch/batch_fixture.h"
#include "privacy_management/batch/candidates.h"
#include "privacy_management/batch/commits.h"
#include "privacy_management/batch/worker.h"

namespace tova::privacy {
namespace {

using batch_testing::BatchStoreTest;
using batch_testing::EventLog;
using batch_testing::PrivacySeed;
using batch_testing::Seed;

// State of a record marked by hand whose redaction is still to be worked out: automatic is false,
// redaction is null and redaction_pending is true. The time 42 is there to be found again after a
// run, which shows the mark was kept and not replaced.
std::string manual_state() {
  return R"({"privacyManagement":{"redaction":null,"redaction_pending":true,"redaction_checked":null,)"
         R"("marked_at_ms":42,"automatic":false,"reason":"manual","categories":[],"source":"clipboard",)"
         R"("token":null,"content_hash":null,"config_hash":null,"awaiting_text_hash":null,"ocr_incomplete":false}})";
}

// The model finds a person wherever the text holds "Alice".
Result<privacy_model::ModelCheckResult> finds_alice(std::string_view text) {
  privacy_model::ModelCheckResult result;
  const auto at = text.find("Alice");
  if (at != std::string_view::npos) {
    // A text without the name leaves both lists empty, which a run counts as checked but not
    // matched. The span ends one past the last byte: "Alice was here" gives 0 to 5.
    result.categories = {"private_person"};
    result.spans = {{at, at + 5, "private_person"}};
  }
  return result;
}

// The run's throttles read the process's clock: held still here, so how a run's changes are
// grouped into events does not depend on how fast a loaded machine walks the records.
class BatchWorkerTest : public BatchStoreTest {
 protected:
  // The held clock goes in before the base fixture is set up and comes out after it is torn down,
  // so the base's own work runs under the same clock as the test.
  void SetUp() override {
    set_clock(clock_);
    BatchStoreTest::SetUp();
  }
  void TearDown() override {
    BatchStoreTest::TearDown();
    set_clock(nullptr);
  }

  // Kept as a member so that a test can move time itself, as the throttle test does from a
  // listener. In the other tests it stays where it is.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

TEST_F(BatchWorkerTest, RulesRunMarksClearsRefreshesAndSkips) {
  add_paste("hit", "mail me: someone@example.com");
  add_paste("clean", "nothing to see");
  add_paste("blank", "   ");
  add_paste("manual", "write to other@example.com", {.tagged = true, .unknown_json = manual_state()});
  add_ocr("o-hit", "call someone@example.org");
  EventEmitter app;
  EventLog log(app);
  // The true inside filter_of lets records that are already private be candidates. Without it the
  // tagged "manual" record would be left out, and the total would be 4.
  auto job = run_job(filter_of({BatchKind::Paste, BatchKind::Ocr}, true), true, &app);
  EXPECT_EQ(job.phase, "completed");
  EXPECT_EQ(job.engine, "rules");
  EXPECT_FALSE(job.model_provider);
  EXPECT_FALSE(job.error);
  // All five records are processed, and the blank one is skipped for having no text, which leaves
  // four checked. "hit", "manual" and "o-hit" match, but only "hit" and "o-hit" are marked by the
  // run.
  EXPECT_EQ(job.total, 5u);
  EXPECT_EQ(job.processed, 5u);
  EXPECT_EQ(job.checked, 4u);
  EXPECT_EQ(job.matched, 3u);
  EXPECT_EQ(job.marked, 2u);  // the manual mark is not the batch's to decide
  EXPECT_EQ(job.skipped, 1u);
  EXPECT_EQ(job.skip_counts.no_text, 1u);
  EXPECT_EQ(job.pending, 0u);
  EXPECT_FALSE(job.current_kind);
  EXPECT_FALSE(job.stage);

  auto hit = state_of(RecordKind::Paste, "hit");
  EXPECT_EQ(hit.reason, "rules");
  EXPECT_TRUE(hit.automatic);
  EXPECT_EQ(hit.categories, std::vector<std::string>{"private_email"});
  ASSERT_TRUE(hit.redaction);
  EXPECT_EQ(hit.redaction->spans.size(), 1u);
  // The verdict is stored with the hash of the text it was reached on, so a later change of the
  // text can be told from the stored state.
  EXPECT_EQ(hit.content_hash, privacy_text_hash("mail me: someone@example.com"));
  EXPECT_TRUE(is_private(RecordKind::Paste, "hit"));
  EXPECT_TRUE(is_private(RecordKind::Ocr, "o-hit"));
  // A record with no finding still gets a stored verdict, "clear". That differs from the empty
  // reason of a record no run has looked at.
  auto clean = state_of(RecordKind::Paste, "clean");
  EXPECT_EQ(clean.reason, "clear");
  EXPECT_FALSE(clean.automatic);
  EXPECT_FALSE(is_private(RecordKind::Paste, "clean"));
  // The mark keeps its reason and its time, but the run fills in the missing redaction. That write
  // is why "manual" is among the changed ids below although it is not counted in marked.
  auto manual = state_of(RecordKind::Paste, "manual");
  EXPECT_EQ(manual.reason, "manual");
  EXPECT_EQ(manual.marked_at_ms, 42);
  EXPECT_FALSE(manual.redaction_pending);
  EXPECT_TRUE(manual.redaction);

  // The OCR records go first whatever the filter's order; each kind's ids once, sorted; a cleared
  // record is no change the UI hears about.
  EXPECT_EQ(log.payloads(kPrivacyManagementChangedEvent),
            (std::vector<std::string>{R"({"kind":"ocr","ids":["o-hit"]})", R"({"kind":"paste","ids":["hit","manual"]})"}));
  auto published = log.payloads(kBatchChangedEvent);
  // At least two, so that the first and the last job event checked below are separate ones. How
  // many lie between them is left open.
  ASSERT_GE(published.size(), 2u);
  EXPECT_NE(published.front().find(R"("phase":"running")"), std::string::npos);
  EXPECT_NE(published.back().find(R"("phase":"completed")"), std::string::npos);
  // The job reports the kinds in the filter's order, paste first, even though the walk takes the
  // OCR records first.
  EXPECT_NE(published.back().find(R"("kinds":["paste","ocr"])"), std::string::npos);
}

// Changed records wait for the 250 ms throttle or for 100 ids, whichever comes first; every
// changed id goes out exactly once, in the walk's order here (the ids sort as they were added).
TEST_F(BatchWorkerTest, ChangedRecordsGoOutPerThrottleOrPerHundredIds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds per_job_event;  // how far time moves at each published job
    int records;
    // Ids expected in each changed event, in order. With time held, 130 records reach the limit of
    // 100 once and the other 30 go out when the run ends. With 300 ms per job event the 250 ms
    // throttle has always run out, so each id goes alone.
    std::vector<std::size_t> event_sizes;
  };
  const std::vector<Case> cases = {
      {"time held", std::chrono::milliseconds(0), 130, {100, 30}},
      {"300 ms per job event", std::chrono::milliseconds(300), 3, {1, 1, 1}},
  };
  // Each case's records are marked private by its run, so the next case's run leaves them out.
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < c.records; ++i) {
      char id[16];
      // The zero padding makes the text order equal the order of adding: case 0, record 7 is
      // "0-007". Unpadded, "0-10" would sort before "0-2" and the comparison of ids at the end
      // would not hold.
      std::snprintf(id, sizeof id, "%zu-%03d", k, i);
      ids.emplace_back(id);
      add_paste(id, "write to r" + std::to_string(i) + "@example.com");
    }
    EventEmitter app;
    EventLog log(app);
    // Time moves only from inside the run, whenever it publishes a job event; a step of 0 ms
    // leaves it held. The listener refers to this round's case by reference, so it is removed as
    // soon as the run is over.
    const int mover = app.add_listener([&](std::string_view name, const json::Value&, std::string_view) {
      if (name == kBatchChangedEvent) clock_->advance_monotonic(c.per_job_event);
    });
    auto job = run_job(filter_of({BatchKind::Paste}), true, &app);
    app.remove_listener(mover);
    EXPECT_EQ(job.phase, "completed");
    EXPECT_EQ(job.marked, std::uint64_t(c.records));
    std::vector<std::size_t> sizes;
    std::vector<std::string> told;
    for (const auto& payload : log.payloads(kPrivacyManagementChangedEvent)) {
      auto value = json::parse(payload);
      ASSERT_TRUE(value) << payload;
      const json::Value* kind = value->as_object().find("kind");
      const json::Value* list = value->as_object().find("ids");
      ASSERT_TRUE(kind && list) << payload;
      EXPECT_EQ(kind->as_string(), "paste");
      // The sizes check the grouping, and the joined ids check the content: an id lost, sent twice
      // or out of order shows up in the second comparison even when the sizes agree.
      sizes.push_back(list->as_array().size());
      for (const auto& id : list->as_array()) told.push_back(id.as_string());
    }
    EXPECT_EQ(sizes, c.event_sizes);
    EXPECT_EQ(told, ids);
  }
}

TEST_F(BatchWorkerTest, LeavesPrivateRecordsOutAndSkipsAnUnchangedDismissal) {
  add_paste("private", "someone@example.com", {.tagged = true});
  std::string dismissed_json;
  {
    // The fingerprint is taken from a record with nothing but the text set, by the same function
    // the batch code offers, so the dismissal stored below belongs to exactly this text.
    BatchRecord probe;
    probe.text = "dismissed@example.com";
    dismissed_json = R"({"privacyManagement":{"redaction":null,"redaction_pending":false,"redaction_checked":null,)"
                     R"("marked_at_ms":null,"automatic":false,"reason":"dismissed","categories":[],"source":"clipboard",)"
                     R"("token":null,"content_hash":")" +
                     batch_record_fingerprint(probe) +
                     R"(","config_hash":null,"awaiting_text_hash":null,"ocr_incomplete":false}})";
  }
  add_paste("dismissed", "dismissed@example.com", {.unknown_json = dismissed_json});
  // The same dismissal over another text: the stored fingerprint no longer fits, so the dismissal
  // does not hold and the record is checked like any other. It becomes the one checked record, and
  // its reason turns to "rules".
  add_paste("edited-dismissed", "new@example.com", {.unknown_json = dismissed_json});
  auto job = run_job(filter_of({BatchKind::Paste}));
  EXPECT_EQ(job.phase, "completed");
  // A private record is no candidate of a filter without private records.
  EXPECT_EQ(job.total, 2u);
  EXPECT_EQ(job.processed, 2u);
  // The private record was dropped while the candidates were picked, so it is neither in the total
  // nor counted as a skip. Its empty reason below shows that nothing was written to it.
  EXPECT_EQ(job.skip_counts.already_private, 0u);
  EXPECT_EQ(state_of(RecordKind::Paste, "private").reason, "");
  EXPECT_EQ(job.skip_counts.dismissed, 1u);
  EXPECT_EQ(job.checked, 1u);
  EXPECT_EQ(state_of(RecordKind::Paste, "edited-dismissed").reason, "rules");
}

TEST_F(BatchWorkerTest, ModelRunMarksPendingThenCommitsTheMergedVerdict) {
  // With combine_rules on, both sources contribute to one verdict: for "both" the rules supply
  // private_email and the model private_person. The engine is then reported as "rules_and_model".
  set_privacy({.model_enabled = true, .combine_rules = true});
  add_paste("person", "Alice was here");
  add_paste("both", "Alice: alice@example.com");
  add_paste("nobody", "plain words");
  std::vector<std::string> pending_reasons;
  set_model(finds_alice, [&] {
    // While the model runs, the record waits in this job's batch_pending state.
    auto guard = lock_writer_connection(*storage_);
    // The query uses the writer connection from inside the model check, so it relies on the run
    // not holding that connection while the model works.
    auto n = (**guard).query_i64(
        "SELECT count(*) FROM paste_items WHERE json_extract(unknown_json,'$.privacyManagement.reason')="
        "'batch_pending'");
    // A failed query is recorded as -1, so it fails the comparison below and cannot pass for a
    // count of zero.
    pending_reasons.push_back(std::to_string(n ? *n : -1));
  });
  EventEmitter app;
  EventLog log(app);
  auto job = run_job(filter_of({BatchKind::Paste}), true, &app);
  EXPECT_EQ(job.phase, "completed");
  EXPECT_EQ(job.engine, "rules_and_model");
  EXPECT_EQ(job.model_provider, "morwenda_guard");
  ASSERT_TRUE(job.model_categories);
  EXPECT_EQ(job.checked, 3u);
  EXPECT_EQ(job.matched, 2u);
  EXPECT_EQ(job.marked, 2u);
  EXPECT_EQ(job.pending, 0u);
  // One entry for each of the three model checks, each seeing a single waiting record. Records are
  // therefore marked one at a time, and the one before has left batch_pending by the time the next
  // is marked.
  EXPECT_EQ(pending_reasons, (std::vector<std::string>{"1", "1", "1"}));
  auto person = state_of(RecordKind::Paste, "person");
  EXPECT_EQ(person.reason, "combined");
  EXPECT_EQ(person.categories, std::vector<std::string>{"private_person"});
  ASSERT_TRUE(person.matches);
  EXPECT_EQ(person.matches->model_categories, std::vector<std::string>{"private_person"});
  // The token belongs to the pending mark only; the committed verdict carries none.
  EXPECT_FALSE(person.token);
  auto both = state_of(RecordKind::Paste, "both");
  EXPECT_EQ(both.categories, (std::vector<std::string>{"private_email", "private_person"}));
  // A record the model cleared loses the tag the pending mark gave it.
  EXPECT_EQ(state_of(RecordKind::Paste, "nobody").reason, "clear");
  EXPECT_FALSE(is_private(RecordKind::Paste, "nobody"));
  bool saw_waiting = false, saw_model = false;
  for (const auto& p : log.payloads(kBatchChangedEvent)) {
    saw_waiting = saw_waiting || p.find(R"("stage":"model_waiting")") != std::string::npos;
    saw_model = saw_model || p.find(R"("stage":"model")") != std::string::npos;
  }
  EXPECT_TRUE(saw_waiting);
  EXPECT_TRUE(saw_model);
}

TEST_F(BatchWorkerTest, CancelWhileTheModelWaitsReleasesTheRecordForTheScan) {
  set_privacy({.model_enabled = true});
  add_paste("first", "Alice one");
  add_paste("second", "Alice two");
  // The flag goes up during the first record's check. The record is already marked by then, so the
  // run has to undo its own pending state before it ends.
  set_model(finds_alice, [&] { cancel_->store(true); });
  auto job = run_job(filter_of({BatchKind::Paste}));
  EXPECT_EQ(job.phase, "cancelled");
  EXPECT_FALSE(job.error);
  // The interrupted record counts as processed but not as failed, and nothing is left pending. A
  // cancel is an ending of its own, so the error stays empty as well.
  EXPECT_EQ(job.processed, 1u);
  EXPECT_EQ(job.failed, 0u);
  EXPECT_EQ(job.pending, 0u);
  auto first = state_of(RecordKind::Paste, "first");
  // The verdict is not committed, though finds_alice would match this text. The record stays
  // private with the hash of its text and no token, so it is no longer tied to this job.
  EXPECT_EQ(first.reason, "model_pending");
  EXPECT_FALSE(first.token);
  EXPECT_EQ(first.content_hash, privacy_text_hash("Alice one"));
  EXPECT_TRUE(is_private(RecordKind::Paste, "first"));
  // The second record was never reached.
  EXPECT_EQ(state_of(RecordKind::Paste, "second").reason, "");
}

TEST_F(BatchWorkerTest, ASettingsSaveWhileTheModelWaitsFailsTheRunAndLeavesNoBatchMark) {
  set_privacy({.model_enabled = true});
  add_paste("first", "Alice one");
  add_paste("second", "Alice two");
  int calls = 0;
  set_model(finds_alice, [&] {
    // The first check runs under the settings the run started with; the save falls in the second.
    // This separates a verdict already committed from one still being worked out.
    if (++calls == 2) set_privacy({.model_enabled = true, .combine_rules = true});
  });
  auto job = run_job(filter_of({BatchKind::Paste}));
  EXPECT_EQ(job.phase, "failed");
  EXPECT_EQ(job.error, "privacy_batch_settings_changed");
  // Two processed are one checked and one failed. The first record keeps its verdict "model",
  // since the failure does not take back what was committed before the save.
  EXPECT_EQ(job.processed, 2u);
  EXPECT_EQ(job.checked, 1u);
  EXPECT_EQ(job.failed, 1u);
  EXPECT_EQ(job.pending, 0u);
  EXPECT_EQ(state_of(RecordKind::Paste, "first").reason, "model");
  auto second = state_of(RecordKind::Paste, "second");
  EXPECT_EQ(second.reason, "model_pending");
  EXPECT_FALSE(second.token);
}

TEST_F(BatchWorkerTest, AnEditWhileTheModelWaitsWinsAndCountsAsChanged) {
  set_privacy({.model_enabled = true});
  add_paste("edited", "Alice before");
  // The edit goes straight to the table and changes only the text, leaving the stored batch mark
  // as it was. The run can notice it only by looking at the text again before it commits.
  set_model(finds_alice, [&] { exec("UPDATE paste_items SET text_content='Bob after' WHERE id='edited'"); });
  EventEmitter app;
  EventLog log(app);
  auto job = run_job(filter_of({BatchKind::Paste}), true, &app);
  EXPECT_EQ(job.phase, "completed");
  // A changed record is a skip and not a failure, so the run still completes. The verdict on
  // "Alice before" is dropped and checked stays at 0.
  EXPECT_EQ(job.skip_counts.changed, 1u);
  EXPECT_EQ(job.checked, 0u);
  EXPECT_EQ(job.processed, 1u);
  EXPECT_EQ(job.pending, 0u);
  // Not committed; the run's end hands the mark to the scan.
  auto state = state_of(RecordKind::Paste, "edited");
  EXPECT_EQ(state.reason, "model_pending");
  // The released mark carries the hash of the new text, so the release works from the text as it
  // is now and not from what the model was given.
  EXPECT_EQ(state.content_hash, privacy_text_hash("Bob after"));
  // Told twice: when it was marked, and when the run's end released it.
  EXPECT_EQ(log.payloads(kPrivacyManagementChangedEvent),
            (std::vector<std::string>{R"({"kind":"paste","ids":["edited"]})", R"({"kind":"paste","ids":["edited"]})"}));
}

TEST_F(BatchWorkerTest, AStorageGenerationChangeEndsTheRun) {
  set_privacy({.model_enabled = true});
  add_paste("first", "Alice one");
  // Raises the storage generation while the record is being checked. The run ends with an error of
  // its own for this, and the record under check is counted as failed.
  set_model(finds_alice, [&] { state_->generation().fetch_add(1); });
  auto job = run_job(filter_of({BatchKind::Paste}));
  EXPECT_EQ(job.phase, "failed");
  EXPECT_EQ(job.error, "privacy_batch_storage_changed");
  EXPECT_EQ(job.failed, 1u);
}

TEST_F(BatchWorkerTest, StartChecks) {
  add_paste("p", "someone@example.com");
  set_privacy({.model_enabled = true});
  // The false says the model is not ready. The run fails before it reaches a record, so processed
  // and failed both stay at 0.
  auto not_ready = run_job(filter_of({BatchKind::Paste}), false);
  EXPECT_EQ(not_ready.phase, "failed");
  EXPECT_EQ(not_ready.error, "privacy_batch_model_not_ready");
  EXPECT_EQ(not_ready.processed, 0u);
  EXPECT_EQ(not_ready.failed, 0u);

  // A lone "(" is an unclosed group and does not compile as a regular expression. With the model
  // off the rules are the only engine, so the run cannot go ahead.
  set_privacy({.custom = {PrivacyRegexRule{"mine", "Mine", "(", true}}});
  auto broken = run_job(filter_of({BatchKind::Paste}));
  EXPECT_EQ(broken.error, "privacy_batch_rules_unavailable");
  // The model alone does not need the rules.
  set_privacy({.model_enabled = true, .custom = {PrivacyRegexRule{"mine", "Mine", "(", true}}});
  auto model_only = run_job(filter_of({BatchKind::Paste}));
  EXPECT_EQ(model_only.phase, "completed");
  EXPECT_EQ(model_only.engine, "model");

  // The settings moved on after the start command's snapshot.
  set_privacy({});
  // This case calls the run directly, because a save has to fall between the snapshot and the
  // start. The job is put in the slot first, since the outcome is read back from there.
  PrivacyBatchJob job;
  (void)with_privacy_batch_slot([&](PrivacyBatchSlotContents& contents) {
    job = new_privacy_batch_job(filter_of({BatchKind::Paste}));
    contents.job = job;
    contents.cancel = std::make_shared<BatchCancelFlag>(false);
  });
  // The order matters: the snapshot is taken, then the settings are saved, then the run gets the
  // older snapshot and finds that it no longer matches.
  auto stale = current_privacy_settings();
  set_privacy({.combine_rules = true});
  run_privacy_batch(*state_, job, std::make_shared<BatchCancelFlag>(false), nullptr, true, stale);
  EXPECT_EQ(slot_job()->error, "privacy_batch_settings_changed");
}

TEST_F(BatchWorkerTest, ARecordLeftPendingByAnEarlierRunIsMarkedAgainWithANewToken) {
  set_privacy({.model_enabled = true});
  add_paste("left", "Alice",
            {.tagged = true,
             .unknown_json = R"({"privacyManagement":{"redaction":null,"redaction_pending":false,)"
                             R"("redaction_checked":null,"marked_at_ms":7,"automatic":true,"reason":"batch_pending",)"
                             R"("categories":[],"source":"clipboard","token":null,"content_hash":null,)"
                             R"("config_hash":null,"awaiting_text_hash":null,"ocr_incomplete":false}})"});
  std::optional<std::string> token_seen;
  // The token has to be read during the model check, because a committed verdict no longer has
  // one.
  set_model(finds_alice, [&] { token_seen = state_of(RecordKind::Paste, "left").token; });
  auto job = run_job(filter_of({BatchKind::Paste}, true));
  EXPECT_EQ(job.phase, "completed");
  ASSERT_TRUE(token_seen);
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // token begins with this job's id and a colon. The leftover state had no token at all.
  EXPECT_EQ(token_seen->rfind(job.job_id + ":", 0), 0u) << *token_seen;
  auto state = state_of(RecordKind::Paste, "left");
  EXPECT_EQ(state.reason, "model");
  // Unlike a manual mark, a leftover batch_pending mark is the batch's to decide, so the record
  // counts as marked although it was tagged before the run.
  EXPECT_EQ(job.marked, 1u);
}

TEST_F(BatchWorkerTest, WithoutAHandleNoEventsButTheSlotCopyFollows) {
  add_paste("p", "x@example.com");
  auto job = run_job(filter_of({BatchKind::Paste}), true, nullptr);
  EXPECT_EQ(job.phase, "completed");
  // With no emitter there are no events to look at, so the revision moving past 1 is the evidence
  // that the job was still updated along the way.
  EXPECT_GT(job.revision, 1u);
}

}  // namespace
}  // namespace tova::privacy

namespace tova::privacy {
namespace {

TEST_F(BatchWorkerTest, ARecordAddedAfterTheStartIsNeverVisited) {
  set_privacy({.model_enabled = true});
  add_paste("first", "Alice");
  bool added = false;
  set_model(finds_alice, [&] {
    // The hook runs at every model check, so without this guard a wrongly visited "later" would be
    // added a second time under the same id and blur the result.
    if (added) return;
    added = true;
    add_paste("later", "Alice later");
  });
  auto job = run_job(filter_of({BatchKind::Paste}));
  EXPECT_EQ(job.phase, "completed");
  EXPECT_EQ(job.processed, 1u);
  // The candidates are fixed at the start: the total does not grow when a matching record arrives
  // during the run, and the new record keeps its empty reason.
  EXPECT_EQ(job.total, 1u);
  EXPECT_EQ(state_of(RecordKind::Paste, "later").reason, "");
}

TEST_F(BatchWorkerTest, AFailedModelCheckEndsTheRunCountingTheRecordOnce) {
  set_privacy({.model_enabled = true});
  add_paste("a", "Alice");
  add_paste("b", "too big for the model");
  add_paste("c", "Alice again");
  set_model([](std::string_view text) -> Result<privacy_model::ModelCheckResult> {
    // Only "b" fails, with a good record on either side, so the test can tell work kept from
    // before the failure and work not begun after it.
    if (text.find("too big") != std::string_view::npos) return err(std::string("privacy_model_input_too_large"));
    return finds_alice(text);
  });
  auto job = run_job(filter_of({BatchKind::Paste}));
  EXPECT_EQ(job.phase, "failed");
  EXPECT_EQ(job.error, "privacy_model_input_too_large");
  // "a" is checked and "b" failed, which makes two processed. The failure ends the run, so "c"
  // keeps its empty reason, while "b" is released as model_pending.
  EXPECT_EQ(job.processed, 2u);
  EXPECT_EQ(job.checked, 1u);
  EXPECT_EQ(job.failed, 1u);
  EXPECT_EQ(job.pending, 0u);
  EXPECT_EQ(state_of(RecordKind::Paste, "b").reason, "model_pending");
  EXPECT_EQ(state_of(RecordKind::Paste, "c").reason, "");
}

}  // namespace
}  // namespace tova::privacy
