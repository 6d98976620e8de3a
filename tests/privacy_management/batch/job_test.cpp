// The batch job's filter, snapshot and slot, the start-up release of stale marks, and the read
// side: counts, the keyset walk, one record's read and its classification.
#include <gtest/gtest.h>

#include <set>

#include "privacy_management/batch/batch_commands.h"
#include "privacy_management/batch/candidates.h"
#include "privacy_management/batch/commits.h"
#include "privacy_management/batch/release.h"
#include "privacy_management/batch/batch_fixture.h"

namespace tova::privacy {
namespace {

using batch_testing::BatchStoreTest;
using batch_testing::Seed;

// Builds the unknown_json of a record that carries a mark. The content hash "old" matches no
// seeded text, which makes a recomputed hash visible, and the time 5 shows whether the original
// marking time survives. The token and reason are spliced in without escaping.
std::string pending_state(const std::string& token, std::optional<std::string> reason = std::nullopt) {
  return R"({"privacyManagement":{"redaction":null,"redaction_pending":false,"redaction_checked":null,)"
         R"("marked_at_ms":5,"automatic":true,"reason":")" +
         reason.value_or("batch_pending") + R"(","categories":[],"source":"clipboard","token":")" + token +
         R"(","content_hash":"old","config_hash":"cfg","awaiting_text_hash":null,"ocr_incomplete":false}})";
}

// Text that does not parse and a value of the wrong shape both come back as an error, so the tests
// below do not tell the two apart.
Result<BatchFilter> decode_filter(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return err(std::string("parse"));
  return json::decode<BatchFilter>(*value);
}

TEST(BatchFilterTest, DecodesSnakeCaseKeysWithDefaultsAndRefusesBadShapes) {
  // A null bound counts as absent, an unknown key is ignored, and the kinds keep the order in
  // which they were given.
  auto plain = decode_filter(R"({"kinds":["paste","ocr"],"start_ms":null,"other":1})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kinds, (std::vector<BatchKind>{BatchKind::Paste, BatchKind::Ocr}));
  EXPECT_EQ(plain->scope, BatchScope::All);
  EXPECT_FALSE(plain->start_ms);
  EXPECT_FALSE(plain->include_private);
  // The two ends of the 64-bit range must decode without loss. The refused list below contains
  // 9223372036854775808, one more than the largest value.
  auto big = decode_filter(R"({"start_ms":-9223372036854775808,"end_ms":9223372036854775807})");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big->end_ms, INT64_MAX);
  // Null is accepted for the time bounds but not for include_private, scope or kinds. A repeated
  // key, an unknown name and a fractional time are refused as well.
  for (const char* bad : {R"({"kinds":[],"kinds":[]})", R"({"scope":"recent"})", R"({"kinds":["path_ref"]})",
                          R"({"start_ms":1.5})", R"({"end_ms":9223372036854775808})", R"({"include_private":null})",
                          R"({"scope":null})", R"({"kinds":null})"})
    EXPECT_FALSE(decode_filter(bad)) << bad;
}

TEST(BatchFilterTest, ValidationOrder) {
  // Without a fixed zone the day boundaries would move with the machine, and bounds such as 0 or
  // 86400000 might no longer fall on midnight.
  tova::testing::ScopedEnvVar tz("TZ", "UTC");
  const std::int64_t day = 86'400'000;
  struct Case {
    std::string filter;
    bool kinds_required;
    std::string expected;
  };
  // Missing kinds matter only when they are required, while repeated kinds are refused either way.
  // With both bounds present the range itself is judged: 43200000 is noon and not the start of a
  // day, equal bounds are empty, and a start of one day with an end of 0 runs backwards. From 0 to
  // two days passes, so a range may span several days.
  const std::vector<Case> cases = {
      {R"({})", true, "privacy_batch_invalid_filter"},
      {R"({})", false, ""},
      {R"({"kinds":["ocr","ocr"]})", false, "privacy_batch_invalid_filter"},
      {R"({"kinds":["ocr","paste","ocr"]})", false, "privacy_batch_invalid_filter"},
      {R"({"kinds":["paste","ocr"]})", true, ""},
      {R"({"kinds":["ocr"],"start_ms":0})", true, "privacy_batch_invalid_filter"},
      {R"({"kinds":["ocr"],"end_ms":0})", true, "privacy_batch_invalid_filter"},
      {R"({"kinds":["ocr"],"start_ms":0,"end_ms":0})", true, "privacy_invalid_time_range"},
      {R"({"kinds":["ocr"],"start_ms":43200000,"end_ms":)" + std::to_string(day) + "}", true,
       "privacy_invalid_time_range"},
      {R"({"kinds":["ocr"],"start_ms":)" + std::to_string(day) + R"(,"end_ms":0})", true,
       "privacy_invalid_time_range"},
      {R"({"kinds":["ocr"],"start_ms":0,"end_ms":)" + std::to_string(2 * day) + "}", true, ""},
  };
  for (const auto& c : cases) {
    auto filter = decode_filter(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    auto valid = validate_batch_filter(*filter, c.kinds_required);
    // A valid filter is turned into an empty string, which lets one comparison cover both
    // outcomes.
    EXPECT_EQ(valid ? std::string() : valid.error(), c.expected) << c.filter;
  }
}

TEST(BatchJobTest, SnapshotHasNineteenKeysInOrder) {
  PrivacyBatchJob job;
  job.job_id = "privacy-batch-5-7";
  job.revision = 3;
  job.phase = "running";
  job.stage = BatchStage::ModelWaiting;
  job.filter.kinds = {BatchKind::Paste, BatchKind::Ocr};
  job.filter.start_ms = -86400000;
  job.filter.end_ms = 0;
  job.engine = "rules_and_model";
  job.model_provider = "morwenda_guard";
  job.model_categories = std::vector<std::string>{"secret", "url"};
  // The counters run down from 9 to 2 and the skip counts up from 1 to 7. No two neighbours are
  // equal, so a pair of swapped fields changes the text.
  job.total = 9;
  job.processed = 8;
  job.checked = 7;
  job.matched = 6;
  job.marked = 5;
  job.skipped = 4;
  job.failed = 3;
  job.pending = 2;
  job.current_kind = BatchKind::Ocr;
  // Contains a quote to show that the error text is escaped: x"y must appear in the JSON with a
  // backslash before the quote.
  job.error = "x\"y";
  job.skip_counts = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(privacy_batch_job_json(job),
            R"({"job_id":"privacy-batch-5-7","revision":3,"phase":"running","stage":"model_waiting",)"
            R"("filter":{"kinds":["paste","ocr"],"scope":"all","start_ms":-86400000,"end_ms":0,"include_private":false},)"
            R"("engine":"rules_and_model","model_provider":"morwenda_guard","model_categories":["secret","url"],)"
            R"("total":9,"processed":8,"checked":7,"matched":6,"marked":5,"skipped":4,"failed":3,"pending":2,)"
            R"("current_kind":"ocr","error":"x\"y","skip_counts":{"already_private":1,"dismissed":2,"no_text":3,)"
            R"("incomplete":4,"too_large":5,"changed":6,"missing":7}})");
  // Unset optional fields must be written as null and not left out, because readers get the same
  // keys for a new job as for a full one.
  PrivacyBatchJob fresh;
  fresh.job_id = "j";
  fresh.phase = "preparing";
  EXPECT_EQ(privacy_batch_job_json(fresh),
            R"({"job_id":"j","revision":0,"phase":"preparing","stage":null,"filter":{"kinds":[],"scope":"all",)"
            R"("start_ms":null,"end_ms":null,"include_private":false},"engine":"rules","model_provider":null,)"
            R"("model_categories":null,"total":0,"processed":0,"checked":0,"matched":0,"marked":0,"skipped":0,)"
            R"("failed":0,"pending":0,"current_kind":null,"error":null,"skip_counts":{"already_private":0,)"
            R"("dismissed":0,"no_text":0,"incomplete":0,"too_large":0,"changed":0,"missing":0}})");
  auto parsed = json::parse(privacy_batch_job_json(job));
  ASSERT_TRUE(parsed);
  // Counts the top level alone; the members of filter and skip_counts are not included.
  EXPECT_EQ(parsed->as_object().size(), 19u);
}

TEST(BatchJobTest, NewJobsTakeRisingRevisionsAndDistinctIds) {
  std::vector<PrivacyBatchJob> jobs;
  // Made in quick succession, so the millisecond parts may well be equal and the ids must differ
  // through the number after them.
  for (int i = 0; i < 3; ++i) jobs.push_back(new_privacy_batch_job(BatchFilter{}));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& job = jobs[i];
    EXPECT_EQ(job.phase, "preparing");
    EXPECT_EQ(job.engine, "rules");
    EXPECT_FALSE(job.stage);
    // Revisions must rise but need not follow one another directly, since other code in the
    // process may take some too.
    if (i) EXPECT_GT(job.revision, jobs[i - 1].revision);
    ids.insert(job.job_id);
    // "privacy-batch-" <ms> "-" <n>, decimal without leading zeros.
    ASSERT_EQ(job.job_id.rfind("privacy-batch-", 0), 0u) << job.job_id;
    // The prefix is 14 characters long. For "privacy-batch-5-7" this leaves "5-7", with the dash
    // at position 1 and the parts "5" and "7".
    const std::string rest = job.job_id.substr(14);
    const auto dash = rest.find('-');
    ASSERT_NE(dash, std::string::npos);
    for (const std::string part : {rest.substr(0, dash), rest.substr(dash + 1)}) {
      ASSERT_FALSE(part.empty());
      // Rules out leading zeros and also a part that is just 0, so the counter has to start above
      // zero.
      EXPECT_NE(part[0], '0') << job.job_id;
      EXPECT_EQ(part.find_first_not_of("0123456789"), std::string::npos) << job.job_id;
    }
  }
  EXPECT_EQ(ids.size(), 3u);
  // An empty slot counts as not active.
  EXPECT_FALSE(is_batch_job_active(std::nullopt));
  for (const char* phase : {"preparing", "running", "cancelling"}) {
    // Cancelling still counts as active, which is why a start during a cancellation is answered as
    // busy.
    jobs[0].phase = phase;
    EXPECT_TRUE(is_batch_job_active(jobs[0])) << phase;
  }
  for (const char* phase : {"completed", "failed", "cancelled"}) {
    jobs[0].phase = phase;
    EXPECT_FALSE(is_batch_job_active(jobs[0])) << phase;
  }
}

// An exception thrown inside the callback reaches the caller and also poisons the slot. Later
// calls return an error without running their callback, so no code sees contents that may be half
// changed.
TEST(BatchJobTest, APoisonedSlotAnswersUnavailableFromThenOn) {
  batch_seam::reset_slot();
  EXPECT_THROW((void)with_privacy_batch_slot([](PrivacyBatchSlotContents&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Two rounds show that the failed access does not clear the condition by itself.
  for (int i = 0; i < 2; ++i) {
    bool ran = false;
    auto slot = with_privacy_batch_slot([&](PrivacyBatchSlotContents&) { ran = true; });
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error(), "privacy_batch_unavailable");
    EXPECT_FALSE(ran);
  }
  // The slot is shared by the process, so it must be made usable again for the tests that follow.
  // The line after it proves that the reset is enough.
  batch_seam::reset_slot();
  EXPECT_TRUE(with_privacy_batch_slot([](PrivacyBatchSlotContents&) {}));
}

using BatchReleaseTest = BatchStoreTest;

// Two records of different kinds are held by batches and a third already waits for the model. The
// release changes the reason, drops the token and recomputes the hash from the stored text, but it
// keeps the private tag, the automatic flag and the marking time. A record held by a batch that
// can no longer finish thus stays private until it is checked.
TEST_F(BatchReleaseTest, StartUpReleasesEveryBatchPendingMarkAsModelPending) {
  add_paste("p1", "held text", {.tagged = true, .unknown_json = pending_state("privacy-batch-1-2:3")});
  add_ocr("o1", "ocr text", {.tagged = true, .unknown_json = pending_state("privacy-batch-9-9:1")});
  add_paste("p2", "other", {.tagged = true, .unknown_json = pending_state("t", "model_pending")});
  auto released = release_stale_batch_pending(*state_);
  ASSERT_TRUE(released) << released.error();
  // Just p1 and o1 count. The mark on p2 already has the reason model_pending.
  EXPECT_EQ(*released, 2u);
  for (auto [kind, id, text] : {std::tuple{RecordKind::Paste, "p1", "held text"},
                                std::tuple{RecordKind::Ocr, "o1", "ocr text"}}) {
    auto state = state_of(kind, id);
    EXPECT_EQ(state.reason, "model_pending") << id;
    EXPECT_FALSE(state.token) << id;
    // The seeded hash was "old", so equality here means that the release hashed the text the
    // record has now.
    EXPECT_EQ(state.content_hash, privacy_text_hash(text)) << id;
    EXPECT_TRUE(state.automatic);
    EXPECT_EQ(state.marked_at_ms, 5);
    EXPECT_TRUE(is_private(kind, id));
  }
  // A token on a mark with another reason is left in place.
  EXPECT_EQ(state_of(RecordKind::Paste, "p2").token, "t");
  // The first pass left no batch_pending mark, so a second one finds nothing and changes nothing.
  auto again = release_stale_batch_pending(*state_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// A token is the job id, a colon and a number. The id privacy-batch-1-2 is also the beginning of
// privacy-batch-1-23:8, so the match must include the colon, or one job would release the marks of
// another. A token without a colon does not match either.
TEST_F(BatchReleaseTest, TheEndOfARunReleasesOnlyItsOwnJobsTokens) {
  add_paste("mine", "a", {.tagged = true, .unknown_json = pending_state("privacy-batch-1-2:7")});
  add_paste("longer", "b", {.tagged = true, .unknown_json = pending_state("privacy-batch-1-23:8")});
  add_paste("bare", "c", {.tagged = true, .unknown_json = pending_state("privacy-batch-1-2")});
  auto released = release_job_batch_pending(*state_, "privacy-batch-1-2");
  ASSERT_TRUE(released) << released.error();
  ASSERT_EQ(released->size(), 1u);
  // The released records are returned by kind and id, not merely counted.
  EXPECT_EQ(released->front(), std::make_pair(BatchKind::Paste, std::string("mine")));
  EXPECT_EQ(state_of(RecordKind::Paste, "mine").reason, "model_pending");
  EXPECT_EQ(state_of(RecordKind::Paste, "longer").reason, "batch_pending");
  EXPECT_EQ(state_of(RecordKind::Paste, "bare").reason, "batch_pending");
}

using BatchCandidatesTest = BatchStoreTest;

TEST_F(BatchCandidatesTest, CountsGiveFourEntriesEachAndATotalOfTheFilter) {
  add_ocr("o-live", "x", {.time_ms = 1000});
  add_ocr("o-arch", "x", {.time_ms = 1000, .archived = true});
  const auto deleted = add_ocr("o-deleted", "x");
  // Sets a deletion time and leaves the row in the table. It must not appear in any of the counts
  // below.
  exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE record_pk=?1", {deleted});
  add_paste("p1", "x", {.time_ms = 1000});
  add_paste("p2", "x", {.time_ms = 2000, .archived = true});
  add_paste("p3", "x", {.time_ms = 1500, .archived = true, .tagged = true});
  auto guard = read_storage_state(*state_);
  ASSERT_TRUE(guard);
  BatchFilter filter;
  filter.kinds = {BatchKind::Paste};
  filter.scope = BatchScope::Archive;
  // The last two arguments are passed through as model_enabled and model_ready, which the checks
  // below read back.
  auto counts = count_batch_candidates(**guard, filter, true, false);
  ASSERT_TRUE(counts) << counts.error().display();
  auto text = [](const std::vector<BatchKindCount>& list) {
    std::string out;
    for (const auto& c : list)
      out += std::string(batch_kind_name(c.kind)) + "/" + std::string(batch_scope_name(c.scope)) + "=" +
             std::to_string(c.count) + " ";
    return out;
  };
  // The available counts leave the filter's private setting aside, so the archived pastes are p2
  // and the tagged p3.
  EXPECT_EQ(text(counts->available_counts), "ocr/history=1 ocr/archive=1 paste/history=1 paste/archive=2 ");
  // The tagged p3 drops out here. The entries for the kind and scopes that the filter did not
  // choose are still listed.
  EXPECT_EQ(text(counts->counts), "ocr/history=1 ocr/archive=1 paste/history=1 paste/archive=1 ");
  // The total follows the whole filter. Pastes in the archive without private ones leave p2 alone.
  EXPECT_EQ(counts->total, 1u);
  EXPECT_TRUE(counts->has_private);
  EXPECT_TRUE(counts->model_enabled);
  EXPECT_FALSE(counts->model_ready);
  filter.include_private = true;
  filter.kinds = {BatchKind::Paste, BatchKind::Ocr};
  filter.scope = BatchScope::All;
  filter.start_ms = 1000;
  // The end is exclusive: p2 at 2000 falls out, while p3 at 1500 is in now that private records
  // are included. The archived paste count is therefore 1 again, but for a different record, and
  // the total is 1 + 1 + 1 + 1 = 4.
  filter.end_ms = 2000;
  counts = count_batch_candidates(**guard, filter, false, false);
  ASSERT_TRUE(counts);
  EXPECT_EQ(text(counts->counts), "ocr/history=1 ocr/archive=1 paste/history=1 paste/archive=1 ");
  EXPECT_EQ(counts->total, 4u);
}

// The walk takes rows with a key above the last one seen, up to a mark fixed beforehand. Records
// added after the mark was taken have higher keys and stay outside the run.
TEST_F(BatchCandidatesTest, ChunksWalkByKeyUpToTheHighWaterMark) {
  std::vector<std::int64_t> pks;
  for (int i = 0; i < 70; ++i) pks.push_back(add_paste("p" + std::to_string(i), "x"));
  const auto deleted = add_ocr("o-deleted", "x");
  exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE record_pk=?1", {deleted});
  auto guard = read_storage_state(*state_);
  ASSERT_TRUE(guard);
  {
    // The read connection is locked in this block alone and is given back before the chunks are
    // fetched.
    auto conn = lock_read_connection(**guard);
    ASSERT_TRUE(conn);
    // The mark includes deleted rows, so it can lie above the last record that the walk returns.
    EXPECT_EQ(*batch_high_water_mark(**conn, BatchKind::Ocr), deleted);
    EXPECT_EQ(*batch_high_water_mark(**conn, BatchKind::Paste), pks.back());
  }
  auto filter = filter_of({BatchKind::Paste});
  // The lower key is exclusive and the upper one inclusive. Up to pks[68] there are 69 rows: the
  // first chunk is full with 64, the second holds the remaining 5, p64 to p68, and p69 lies beyond
  // the mark.
  auto first = fetch_batch_chunk(**guard, BatchKind::Paste, 0, pks[68], filter);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 64u);
  EXPECT_EQ(first->front().pk, pks[0]);
  EXPECT_EQ(first->front().id, "p0");
  auto second = fetch_batch_chunk(**guard, BatchKind::Paste, first->back().pk, pks[68], filter);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 5u);
  EXPECT_EQ(second->back().id, "p68");
  auto ocr = fetch_batch_chunk(**guard, BatchKind::Ocr, 0, deleted, filter_of({BatchKind::Ocr}));
  ASSERT_TRUE(ocr);
  // The sole OCR row is deleted, so a mark above zero can still give an empty chunk.
  EXPECT_TRUE(ocr->empty());
}

TEST_F(BatchCandidatesTest, RecordReadAppliesTheTextLimitAndWorksOutTheSource) {
  // The limit is 131072 bytes, inclusive. This paste has exactly that many and the next one has
  // one more.
  const auto at_limit = add_paste("paste-limit", std::string(131072, 'a'));
  const auto over = add_paste("over", std::string(131073, 'a'));
  const auto image = add_paste("img", "", {.image = true});
  const auto ocr_clip = add_ocr("clipboard-1", "t");
  const auto ocr_shot = add_ocr("shot-1", "t", {.ocr_status = "incomplete"});
  // The id alone would suggest a screenshot, but the clipboard_collection key in the stored JSON
  // decides for the clipboard, even with an empty object as its value.
  const auto ocr_marked = add_ocr("shot-2", "t", {.unknown_json = R"({"clipboard_collection":{}})"});
  const auto ocr_stored = add_ocr("clipboard-2", "t", {.unknown_json = pending_state("x")});
  const auto deleted = add_ocr("gone", "t");
  exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE record_pk=?1", {deleted});
  auto guard = read_storage_state(*state_);
  ASSERT_TRUE(guard);
  auto conn = lock_read_connection(**guard);
  ASSERT_TRUE(conn);
  // Separates a failed read, which fails the test here, from a record that is not there, which is
  // an empty optional and a normal answer.
  auto read = [&](BatchKind kind, std::int64_t pk, const std::string& id) {
    auto r = read_batch_record(**conn, kind, pk, id);
    EXPECT_TRUE(r) << id;
    return r ? *r : std::optional<BatchRecord>();
  };
  auto limit = read(BatchKind::Paste, at_limit, "paste-limit");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->text.size(), 131072u);
  EXPECT_FALSE(limit->too_large);
  EXPECT_EQ(limit->source, "clipboard");
  auto big = read(BatchKind::Paste, over, "over");
  ASSERT_TRUE(big);
  // Text over the limit is not handed out at all. The flag is what tells such a record from one
  // that is really empty.
  EXPECT_TRUE(big->text.empty());
  EXPECT_TRUE(big->too_large);
  auto img = read(BatchKind::Paste, image, "img");
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->image_asset);
  // The text paste was seeded with an asset file too, so the field depends on the kind of the item
  // and not on the file being there.
  EXPECT_FALSE(limit->image_asset);
  EXPECT_EQ(read(BatchKind::Ocr, ocr_clip, "clipboard-1")->source, "clipboard");
  auto shot = read(BatchKind::Ocr, ocr_shot, "shot-1");
  EXPECT_EQ(shot->source, "screenshot");
  EXPECT_TRUE(shot->incomplete);
  EXPECT_EQ(read(BatchKind::Ocr, ocr_marked, "shot-2")->source, "clipboard");
  auto stored = read(BatchKind::Ocr, ocr_stored, "clipboard-2");
  EXPECT_EQ(stored->state.reason, "batch_pending");
  EXPECT_EQ(stored->source, "clipboard");
  // A deleted record and a key whose id does not match both read as absent without an error. A
  // worker can then treat them as records that went away after the chunk was fetched.
  EXPECT_FALSE(read(BatchKind::Ocr, deleted, "gone"));
  EXPECT_FALSE(read(BatchKind::Ocr, ocr_clip, "wrong-id"));
}

// Classification returns the first reason that applies, or none when the record is to be checked.
// Several records below meet two conditions at once, and the expected value fixes which one wins.
TEST(BatchClassifyTest, FirstMatchWins) {
  auto base = [] {
    BatchRecord r;
    r.kind = BatchKind::Paste;
    r.text = "some text";
    r.time_ms = 1000;
    return r;
  };
  // It has no kinds, yet the plain record passes, so classification does not look at the filter's
  // kinds.
  BatchFilter all;
  BatchFilter history;
  history.scope = BatchScope::History;
  BatchFilter archive;
  archive.scope = BatchScope::Archive;
  BatchFilter window;
  window.start_ms = 1000;
  window.end_ms = 2000;
  BatchFilter with_private;
  with_private.include_private = true;
  auto dismissed = base();
  dismissed.state.reason = "dismissed";
  // Taken once the record's text is set, so the dismissal applies to exactly this content.
  dismissed.state.content_hash = batch_record_fingerprint(dismissed);
  auto dismissed_changed = dismissed;
  // The stored hash still belongs to the earlier text, so the dismissal no longer covers the
  // record and it is checked again.
  dismissed_changed.text = "edited";
  auto dismissed_private = dismissed;
  dismissed_private.is_private = true;
  auto archived = base();
  archived.archived = true;
  auto late = base();
  late.time_ms = 2000;
  // Private and too large at once. Which reason comes out depends on include_private, because the
  // private check comes first.
  auto large_private = base();
  large_private.is_private = true;
  large_private.too_large = true;
  large_private.text.clear();
  auto blank = base();
  // Besides ASCII white space it contains U+3000, the ideographic space, which must count as blank
  // too.
  blank.text = " \t\n\u3000";
  auto awaiting = base();
  // The record still waits for its text to be replaced, so what it has now is treated as no text.
  awaiting.state.awaiting_text_hash = privacy_text_hash(awaiting.text);
  auto incomplete = base();
  incomplete.incomplete = true;
  // Also empty, which would give NoText if the blank check came first.
  incomplete.text.clear();
  struct Case {
    const char* what;
    BatchRecord record;
    BatchFilter filter;
    std::optional<BatchSkipReason> expected;
  };
  // Scope and time are judged before the other reasons, as a record outside them has moved since
  // it was selected and counts as Changed. The window includes 1000 and excludes 2000. A dismissed
  // record that is private passes when private records are included, although its content is
  // unchanged.
  const std::vector<Case> cases = {
      {"plain", base(), all, std::nullopt},
      {"archived under history", archived, history, BatchSkipReason::Changed},
      {"live under archive", base(), archive, BatchSkipReason::Changed},
      {"at the window's end", late, window, BatchSkipReason::Changed},
      {"at the window's start", base(), window, std::nullopt},
      {"private excluded", large_private, all, BatchSkipReason::AlreadyPrivate},
      {"private and too large", large_private, with_private, BatchSkipReason::TooLarge},
      {"dismissed, unchanged", dismissed, all, BatchSkipReason::Dismissed},
      {"dismissed, edited since", dismissed_changed, all, std::nullopt},
      {"dismissed private, included", dismissed_private, with_private, std::nullopt},
      {"incomplete before blank", incomplete, all, BatchSkipReason::Incomplete},
      {"blank", blank, all, BatchSkipReason::NoText},
      {"awaiting this text", awaiting, all, BatchSkipReason::NoText},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_batch_record(c.record, c.filter), c.expected) << c.what;
}

// Compares two reads of one record. A new time or a move to the archive leaves the text and its
// state as they were, so a result still fits. A different token, image asset or private flag means
// that something else has touched the record in between.
TEST(BatchClassifyTest, SameRecordIgnoresTimeAndArchiveButNotTheState) {
  BatchRecord a;
  a.text = "t";
  auto b = a;
  b.time_ms = 99;
  b.archived = true;
  EXPECT_TRUE(same_batch_record(a, b));
  // The token alone is enough to make the records differ, even though text and reason are equal.
  b.state.token = "x";
  EXPECT_FALSE(same_batch_record(a, b));
  auto c = a;
  c.image_asset = 1;
  EXPECT_FALSE(same_batch_record(a, c));
  auto d = a;
  d.is_private = true;
  EXPECT_FALSE(same_batch_record(a, d));
}

}  // namespace
}  // namespace tova::privacy
