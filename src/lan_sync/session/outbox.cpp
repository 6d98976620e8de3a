#include "lan_sync/session/outbox.h"

#include <utility>

namespace tova::lan_sync {

bool outbox_empty(const SyncOutbox& outbox) { return outbox.batches.empty() && outbox.file_changes.empty(); }

void fill_outbox(SyncOutbox& outbox, std::vector<std::vector<SyncChange>> batches, std::vector<FileChange> file_changes) {
  for (auto& changes : batches) outbox.batches.push_back(OutboxBatch{std::move(changes), std::nullopt, false});
  if (!file_changes.empty()) {
    // New files need their reservation; reserving the waiting ones again is harmless.
    for (auto& file : file_changes) outbox.file_changes.push_back(std::move(file));
    outbox.files_reserved = false;
  }
}

const OutboxBatch* outbox_front(const SyncOutbox& outbox) {
  return outbox.batches.empty() ? nullptr : &outbox.batches.front();
}

std::uint64_t outbox_front_sequence(SyncOutbox& outbox) {
  if (outbox.batches.empty()) return 0;  // never a valid exchange sequence
  OutboxBatch& front = outbox.batches.front();
  if (!front.sequence) front.sequence = ++outbox.last_sequence;
  return *front.sequence;
}

bool outbox_front_is_last(const SyncOutbox& outbox) { return outbox.batches.size() == 1; }

std::size_t acknowledge_outbox_front(SyncOutbox& outbox) {
  if (outbox.batches.empty()) return 0;
  const std::size_t count = outbox.batches.front().changes.size();
  outbox.batches.pop_front();
  return count;
}

OutboxRefusal refuse_outbox_front(SyncOutbox& outbox) {
  OutboxRefusal outcome;
  if (outbox.batches.empty()) return outcome;
  OutboxBatch front = std::move(outbox.batches.front());
  outbox.batches.pop_front();
  if (front.changes.size() > 1 && !front.alone) {
    // Cut it into single changes, kept in order at the front; the first goes under the sequence
    // the refused request had, since the hub used none up for it.
    for (std::size_t i = front.changes.size(); i-- > 0;) {
      OutboxBatch single{{std::move(front.changes[i])}, std::nullopt, true};
      if (i == 0) single.sequence = front.sequence;
      outbox.batches.push_front(std::move(single));
    }
    outcome.split = true;
    return outcome;
  }
  if (!front.changes.empty()) outcome.dropped = std::move(front.changes.front());
  if (front.sequence) {
    // The refused request used no sequence up: the next batch goes under it, or the session's
    // count steps back when nothing waits (a new batch would otherwise skip one).
    if (!outbox.batches.empty() && !outbox.batches.front().sequence) {
      outbox.batches.front().sequence = front.sequence;
    } else if (*front.sequence == outbox.last_sequence) {
      outbox.last_sequence = *front.sequence - 1;
    }
  }
  return outcome;
}

bool outbox_files_need_reserve(const SyncOutbox& outbox) {
  return !outbox.file_changes.empty() && !outbox.files_reserved;
}

void mark_outbox_files_reserved(SyncOutbox& outbox) { outbox.files_reserved = true; }

std::vector<FileChange> take_outbox_file_changes(SyncOutbox& outbox) {
  if (!outbox.batches.empty()) return {};
  std::vector<FileChange> files = std::move(outbox.file_changes);
  outbox.file_changes.clear();
  outbox.files_reserved = false;
  return files;
}

void renumber_outbox(SyncOutbox& outbox) {
  for (OutboxBatch& batch : outbox.batches) batch.sequence.reset();
  outbox.last_sequence = 0;
  // The new session's hub knows nothing of earlier reservations.
  outbox.files_reserved = false;
}

std::size_t outbox_change_count(const SyncOutbox& outbox) {
  std::size_t count = 0;
  for (const OutboxBatch& batch : outbox.batches) count += batch.changes.size();
  return count;
}

}  // namespace tova::lan_sync
