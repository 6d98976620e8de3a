// Outgoing changes that the hub has not acknowledged yet. The collection commits its bookkeeping
// before the hub holds the batch, so the batches wait here, each with the exchange sequence it
// first went out under, until an accepted answer takes them off; a lost answer is answered again
// by the hub for the same sequence. The outbox lives in the storage session, so it survives the
// end of a session in the storage-session cache and a reused session sends it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/model/change.h"

namespace tova::lan_sync {

// A newly created path reference whose file goes out by automatic file delivery: its change, the
// local file to upload and the reference's file name.
struct FileChange {
  SyncChange change;
  std::filesystem::path path;
  std::string file_name;
  bool operator==(const FileChange&) const = default;
};

struct OutboxBatch {
  std::vector<SyncChange> changes;
  // The sequence it went out under; absent until first sent. A resend keeps it.
  std::optional<std::uint64_t> sequence;
  // Set on the single-change batches a refused batch was cut into: refused again, the change is
  // dropped instead of being cut further.
  bool alone = false;
  bool operator==(const OutboxBatch&) const = default;
};

struct SyncOutbox {
  // In sending order; the last one goes as `exchange`, every other as `exchange_partial`.
  std::deque<OutboxBatch> batches;
  // The file changes of the same collection: reserved at the hub before the batches go, uploaded
  // once the last batch was accepted.
  std::vector<FileChange> file_changes;
  bool files_reserved = false;
  // The last exchange sequence of this session handed to a batch (0: none yet).
  std::uint64_t last_sequence = 0;
  bool operator==(const SyncOutbox&) const = default;
};

// No batch and no file change is waiting: the next exchange collects again.
bool outbox_empty(const SyncOutbox& outbox);

// Puts one collection's batches (as split for sending; at least one, possibly empty) and file
// changes into an empty outbox. Batches already waiting are kept in front of the new ones.
void fill_outbox(SyncOutbox& outbox, std::vector<std::vector<SyncChange>> batches, std::vector<FileChange> file_changes);

// The front batch, or nothing when no batch waits.
const OutboxBatch* outbox_front(const SyncOutbox& outbox);

// The sequence the front batch goes under: its own when it was sent before, else the next one of
// the session (which it keeps from now on). 0 when no batch waits.
std::uint64_t outbox_front_sequence(SyncOutbox& outbox);

// Whether the front batch is the last one waiting (it goes as `exchange`, with the settings).
bool outbox_front_is_last(const SyncOutbox& outbox);

// An accepted answer for the front batch: it leaves the outbox. Returns how many changes it held.
std::size_t acknowledge_outbox_front(SyncOutbox& outbox);

// What refusing the front batch did.
struct OutboxRefusal {
  // The batch was cut into one batch per change, the first under the refused sequence.
  bool split = false;
  // Otherwise the batch (one change, or none) was dropped; this is its change.
  std::optional<SyncChange> dropped;
};
// The hub refused the front batch's content: a batch of several changes is cut into single-change
// batches (in order, the first keeping the refused request's sequence, since an error answer uses
// no sequence up); a single change, or an empty batch, is dropped like an acknowledged one and its
// sequence passes to the next batch (or back to the session when none waits).
OutboxRefusal refuse_outbox_front(SyncOutbox& outbox);

// Whether the file changes still wait for their automatic file reservation.
bool outbox_files_need_reserve(const SyncOutbox& outbox);
void mark_outbox_files_reserved(SyncOutbox& outbox);
// Once no batch waits: hands the file changes over for upload and empties them.
std::vector<FileChange> take_outbox_file_changes(SyncOutbox& outbox);

// A storage session reused by a new session: the new session's sequences start again at 1, so
// every waiting batch loses its sequence (and goes first, under a new one).
void renumber_outbox(SyncOutbox& outbox);

// How many changes wait in the outbox.
std::size_t outbox_change_count(const SyncOutbox& outbox);

}  // namespace tova::lan_sync
