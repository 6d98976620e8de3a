/*
 * Checks how the outbox numbers, resends, splits and drops batches. fill_outbox queues batches and
 * file changes, outbox_front_sequence numbers the front batch, and either acknowledge_outbox_front
 * or refuse_outbox_front then settles it. An acknowledged batch uses its sequence up, while a
 * refused one gives it back, so the hub sees no gap. The count lives in the outbox and runs on
 * across later fills until renumber_outbox starts it again. SequenceHubTwin plays the receiving
 * side and shows that both ends keep the same count.
 */
#include "lan_sync/session/outbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tova::lan_sync {
namespace {

SyncChange text_change(const std::string& key) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::PasteText;
  change.created = true;
  change.text = "text of " + key;
  return change;
}

// Builds one batch from its keys; the tests pass several of these lists to fill_outbox to queue
// several batches.
std::vector<SyncChange> changes(std::initializer_list<const char*> keys) {
  std::vector<SyncChange> out;
  for (const char* key : keys) out.push_back(text_change(key));
  return out;
}

std::vector<std::string> keys_of(const OutboxBatch& batch) {
  std::vector<std::string> out;
  for (const SyncChange& change : batch.changes) out.push_back(change.key);
  return out;
}

TEST(SyncOutboxTest, ResendKeepsTheSequenceAndAnAcknowledgementMovesOn) {
  SyncOutbox outbox;
  EXPECT_TRUE(outbox_empty(outbox));
  fill_outbox(outbox, {changes({"a", "b"}), changes({"c"})}, {});
  ASSERT_FALSE(outbox_empty(outbox));
  EXPECT_FALSE(outbox_front_is_last(outbox));
  EXPECT_EQ(outbox_front_sequence(outbox), 1u);
  // The answer was lost: the same batch goes again under the same sequence.
  EXPECT_EQ(outbox_front_sequence(outbox), 1u);
  EXPECT_EQ(keys_of(*outbox_front(outbox)), (std::vector<std::string>{"a", "b"}));
  // The return value is the number of changes in the batch that was settled: 2 for "a" and "b",
  // then 1 for "c", and 0 once nothing waits.
  EXPECT_EQ(acknowledge_outbox_front(outbox), 2u);
  EXPECT_TRUE(outbox_front_is_last(outbox));
  EXPECT_EQ(outbox_front_sequence(outbox), 2u);
  EXPECT_EQ(acknowledge_outbox_front(outbox), 1u);
  EXPECT_TRUE(outbox_empty(outbox));
  EXPECT_EQ(outbox_front(outbox), nullptr);
  EXPECT_EQ(acknowledge_outbox_front(outbox), 0u);
  EXPECT_EQ(outbox_front_sequence(outbox), 0u) << "nothing waits: no sequence is used up";
  // The next collection continues the session's count.
  fill_outbox(outbox, {{}}, {});
  // The batch just queued holds no changes but still counts as a batch, so it takes sequence 3
  // after 1 and 2 were used up.
  EXPECT_EQ(outbox_change_count(outbox), 0u);
  EXPECT_EQ(outbox_front_sequence(outbox), 3u);
}

// A hub refuses a batch as a whole, so the outbox has to find the offending change by sending each
// one by itself. The first refusal cuts the batch up and loses nothing; a refusal of a single
// change then drops just that change.
TEST(SyncOutboxTest, ARefusedBatchIsCutIntoSingleChangesUnderTheRefusedSequence) {
  SyncOutbox outbox;
  fill_outbox(outbox, {changes({"a", "b", "c"}), changes({"d"})}, {});
  ASSERT_EQ(outbox_front_sequence(outbox), 1u);
  const OutboxRefusal cut = refuse_outbox_front(outbox);
  EXPECT_TRUE(cut.split);
  EXPECT_FALSE(cut.dropped);
  // Three pieces from the cut batch plus the untouched batch of "d" make four, with the pieces in
  // front and in their old order.
  ASSERT_EQ(outbox.batches.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(outbox.batches[i].alone);
    EXPECT_EQ(outbox.batches[i].changes.size(), 1u);
  }
  EXPECT_EQ(keys_of(outbox.batches[0]), std::vector<std::string>{"a"});
  EXPECT_EQ(keys_of(outbox.batches[2]), std::vector<std::string>{"c"});
  EXPECT_EQ(keys_of(outbox.batches[3]), std::vector<std::string>{"d"});
  // "d" was not part of the refused batch, so it isn't marked as a piece of a cut.
  EXPECT_FALSE(outbox.batches[3].alone);
  EXPECT_EQ(outbox_front_sequence(outbox), 1u);
  EXPECT_EQ(outbox_change_count(outbox), 4u);

  // "a" passes and uses 1 up; "b" is refused alone: dropped, and "c" takes its sequence.
  acknowledge_outbox_front(outbox);
  // Asking here gives "b" sequence 2 before the refusal; the check after the drop then shows that
  // 2 was given back and not skipped.
  EXPECT_EQ(outbox_front_sequence(outbox), 2u);
  const OutboxRefusal drop = refuse_outbox_front(outbox);
  EXPECT_FALSE(drop.split);
  ASSERT_TRUE(drop.dropped);
  EXPECT_EQ(drop.dropped->key, "b");
  EXPECT_EQ(keys_of(*outbox_front(outbox)), std::vector<std::string>{"c"});
  EXPECT_EQ(outbox_front_sequence(outbox), 2u);
}

// Neither row can be cut further, so the refusal removes the batch at once. The empty batch has no
// change to report as dropped, yet it must leave the queue too, or it would block everything
// behind it.
TEST(SyncOutboxTest, ASingleOrEmptyRefusedBatchIsDroppedAndItsSequenceComesBack) {
  struct Row {
    const char* name;
    std::vector<SyncChange> batch;
    bool has_dropped;
  };
  const std::vector<Row> rows = {{"one change", changes({"x"}), true}, {"empty", {}, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncOutbox outbox;
    // An accepted batch goes first so that the refused one gets sequence 2. The final check can
    // then tell the outcomes apart: 2 means the sequence came back, 1 would mean the count was
    // reset, and 3 that the sequence was lost.
    fill_outbox(outbox, {changes({"first"})}, {});
    ASSERT_EQ(outbox_front_sequence(outbox), 1u);
    acknowledge_outbox_front(outbox);
    fill_outbox(outbox, {row.batch}, {});
    ASSERT_EQ(outbox_front_sequence(outbox), 2u);
    const OutboxRefusal refusal = refuse_outbox_front(outbox);
    EXPECT_FALSE(refusal.split);
    EXPECT_EQ(refusal.dropped.has_value(), row.has_dropped);
    EXPECT_TRUE(outbox_empty(outbox));
    // The hub took nothing under 2, so the next batch must go under 2 again.
    fill_outbox(outbox, {changes({"next"})}, {});
    EXPECT_EQ(outbox_front_sequence(outbox), 2u);
  }
}

// A hub twin that holds a member to the exchange sequence rules (a repeat of the last accepted
// sequence, else exactly the next one) and refuses named keys in a batch of several and alone.
struct SequenceHubTwin {
  // Zero means nothing was accepted yet, which makes 1 the first valid sequence.
  std::uint64_t accepted = 0;
  std::set<std::string> refused;
  // Keys in the order of delivery, duplicates included, so a change delivered twice would show up
  // here.
  std::vector<std::string> delivered;
  enum class Answer { Accepted, Repeat, Refused, BadSequence };

  Answer exchange(std::uint64_t sequence, const std::vector<SyncChange>& batch) {
    // The test for zero keeps sequence 0 from matching the initial accepted value; it falls
    // through and is answered with BadSequence, since 0 is not 0 + 1.
    if (sequence != 0 && sequence == accepted) return Answer::Repeat;
    if (sequence != accepted + 1) return Answer::BadSequence;
    // All keys are checked before anything is delivered. A refused batch therefore leaves both
    // delivered and accepted as they were, and the same sequence can be used again.
    for (const SyncChange& change : batch) {
      if (refused.count(change.key)) return Answer::Refused;
    }
    for (const SyncChange& change : batch) delivered.push_back(change.key);
    accepted = sequence;
    return Answer::Accepted;
  }
};

// The run takes nine rounds. The first batch is refused under 1 and cut; "a" is accepted under 1
// and repeated; "r1" is refused under 2; "b" is accepted under 2 and repeated; "r2" is refused
// under 3; "c" and "d" are accepted under 3 and repeated.
TEST(SyncOutboxTest, LostAnswersAndRefusalsNeverBreakTheSequenceOrRepeatAChange) {
  SequenceHubTwin hub;
  hub.refused = {"r1", "r2", "r3"};
  SyncOutbox outbox;
  fill_outbox(outbox, {changes({"a", "r1", "b"}), changes({"r2"}), changes({"c", "d"})}, {});
  std::vector<std::string> dropped;
  // Every second accepted answer is lost on its way back and the batch goes again.
  bool lose_next = true;
  int rounds = 0;
  // The bound of 50 rounds ends the loop if the outbox never drains; the check for an empty outbox
  // after it then fails.
  while (!outbox_empty(outbox) && rounds++ < 50) {
    const std::uint64_t sequence = outbox_front_sequence(outbox);
    const auto answer = hub.exchange(sequence, outbox_front(outbox)->changes);
    ASSERT_NE(answer, SequenceHubTwin::Answer::BadSequence) << "sequence " << sequence;
    if (answer == SequenceHubTwin::Answer::Refused) {
      const OutboxRefusal refusal = refuse_outbox_front(outbox);
      // The refusal that cuts a batch drops nothing, so a key is noted here just when a change was
      // refused alone.
      if (refusal.dropped) dropped.push_back(refusal.dropped->key);
      continue;
    }
    if (answer == SequenceHubTwin::Answer::Accepted && lose_next) {
      lose_next = false;
      continue;
    }
    // A Repeat answer arrives here as well: the hub already holds the batch, so it is acknowledged
    // like an accepted one. Setting the flag again makes the next accepted answer get lost too.
    lose_next = true;
    acknowledge_outbox_front(outbox);
  }
  EXPECT_TRUE(outbox_empty(outbox));
  EXPECT_EQ(hub.delivered, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(dropped, (std::vector<std::string>{"r1", "r2"}));
  // A new collection that is refused at once still leaves the count where the hub expects it.
  hub.refused.insert("e");
  fill_outbox(outbox, {changes({"e"})}, {});
  ASSERT_EQ(hub.exchange(outbox_front_sequence(outbox), outbox_front(outbox)->changes),
            SequenceHubTwin::Answer::Refused);
  refuse_outbox_front(outbox);
  fill_outbox(outbox, {changes({"f"})}, {});
  // The hub stands at 3. "e" was refused under 4 and dropped, so "f" must go under 4 as well; 5
  // would be answered with BadSequence.
  EXPECT_EQ(hub.exchange(outbox_front_sequence(outbox), outbox_front(outbox)->changes),
            SequenceHubTwin::Answer::Accepted);
}

// File changes wait beside the batches. They need one reservation, and they are handed over after
// the last batch is acknowledged, not before.
TEST(SyncOutboxTest, FileChangesAreReservedOnceAndHandedOverAfterTheLastBatch) {
  SyncOutbox outbox;
  EXPECT_FALSE(outbox_files_need_reserve(outbox));
  FileChange file{text_change("p"), "/tmp/p.txt", "p.txt"};
  file.change.record_kind = SyncRecordKind::PathFile;
  fill_outbox(outbox, {changes({"a"})}, {file});
  EXPECT_TRUE(outbox_files_need_reserve(outbox));
  mark_outbox_files_reserved(outbox);
  EXPECT_FALSE(outbox_files_need_reserve(outbox));
  // Not while a batch still waits.
  EXPECT_TRUE(take_outbox_file_changes(outbox).empty());
  acknowledge_outbox_front(outbox);
  // No batch is left, but the waiting file change alone keeps the outbox from being empty.
  EXPECT_FALSE(outbox_empty(outbox));
  const auto files = take_outbox_file_changes(outbox);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], file);
  EXPECT_TRUE(outbox_empty(outbox));
  // The reservation need ends with the files: once they are taken, nothing is left to reserve.
  EXPECT_FALSE(outbox_files_need_reserve(outbox));
}

// A new session counts from 1, so whatever still waits must lose its old number and its file
// reservation.
TEST(SyncOutboxTest, ARenumberedOutboxGoesFirstUnderTheNewSessionsSequences) {
  SyncOutbox outbox;
  fill_outbox(outbox, {changes({"a"}), changes({"b"})}, {FileChange{text_change("p"), "/x", "x"}});
  for (int i = 0; i < 5; ++i) {
    // Called for its effect, not its result: it gives the front batch a number, so the five rounds
    // use up sequences 1 to 5. Each round settles one batch and adds one, which leaves two
    // waiting.
    outbox_front_sequence(outbox);
    acknowledge_outbox_front(outbox);
    fill_outbox(outbox, {changes({"n"})}, {});
  }
  mark_outbox_files_reserved(outbox);
  // This call also numbers the front batch, so renumber_outbox has an assigned sequence to clear.
  ASSERT_GT(outbox_front_sequence(outbox), 1u);
  renumber_outbox(outbox);
  EXPECT_EQ(outbox.last_sequence, 0u);
  for (const OutboxBatch& batch : outbox.batches) EXPECT_FALSE(batch.sequence);
  EXPECT_TRUE(outbox_files_need_reserve(outbox));
  EXPECT_EQ(outbox_front_sequence(outbox), 1u);
}

}  // namespace
}  // namespace tova::lan_sync
