/*
 * Maintains the short list of incoming files shown in the status, changing it under the list's own
 * lock. A push puts a transfer in front, progress updates touch only that front entry, and a
 * failure stays visible with its error until the entry is removed or pushed out. An unknown key is
 * silently ignored.
 */
#include "lan_sync/files/file_worker/incoming_list.h"

#include <algorithm>
#include <utility>

#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

namespace {

// The caller must hold the list's lock.
void erase_incoming_entries_of(std::vector<IncomingFileEntry>& list, std::string_view key) {
  std::erase_if(list, [&](const IncomingFileEntry& entry) { return entry.id == key; });
}

}  // namespace

void push_incoming_file_entry(LanSessionShared& shared, const std::string& key, const IncomingTransfer& transfer) {
  IncomingFileEntry entry;
  entry.id = key;
  const std::size_t colon = key.find(':');
  entry.status.peer_id = colon == std::string::npos ? std::string() : key.substr(0, colon);
  entry.status.peer_name = transfer.source_name;
  entry.status.sequence = transfer.event.sequence;
  if (const auto& file = transfer.event.change.file) {
    entry.status.name = file->name;
    entry.status.size = file->size;
  }
  entry.status.phase = kIncomingFileReceiving;

  PoisonLock lock(shared.file_mutex);
  auto& list = shared.incoming_files;
  // Erasing before inserting keeps one entry per key and spares older ones: a full list of eight
  // holding this key drops to seven, then returns to eight with nothing trimmed.
  erase_incoming_entries_of(list, key);
  list.insert(list.begin(), std::move(entry));
  if (list.size() > kMaxIncomingFileEntries) list.resize(kMaxIncomingFileEntries);
}

void update_incoming_file_entry(LanSessionShared& shared, std::string_view key, std::string_view phase,
                                std::uint64_t bytes) {
  PoisonLock lock(shared.file_mutex);
  auto& list = shared.incoming_files;
  if (list.empty() || list.front().id != key) return;
  list.front().status.phase = std::string(phase);
  list.front().status.bytes = bytes;
}

void remove_incoming_file_entries(LanSessionShared& shared, std::string_view key) {
  PoisonLock lock(shared.file_mutex);
  erase_incoming_entries_of(shared.incoming_files, key);
}

void fail_incoming_file_entry(LanSessionShared& shared, std::string_view key, std::string error) {
  PoisonLock lock(shared.file_mutex);
  for (IncomingFileEntry& entry : shared.incoming_files) {
    if (entry.id != key) continue;
    entry.status.phase = kIncomingFileFailed;
    // The error is moved out here, so the loop must end with this entry.
    entry.status.error = std::move(error);
    return;
  }
}

}  // namespace tova::lan_sync
