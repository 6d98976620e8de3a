/*
 * Opens storage sessions, either by taking back the cached one when room, peer and database still
 * match or by having the parts install tracking anew. Opening empties the cache first, and
 * keep_storage_session fills it again. Access to the store is tied to the session's database by
 * comparing paths under the storage guard. The remaining functions build the LanSession state, let
 * its workers sleep without missing a stop, and join them.
 */
#include "lan_sync/session/storage_session.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/session/transfer_table.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/storage_session_parts.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// Compares the paths as text, without looking at the disk: "data/./a.db" equals "data/a.db", but a
// symbolic link and its target count as different.
bool same_database_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

void add_known_records(std::vector<std::pair<std::string, SyncRecordKind>>& out, const SessionKindTables& tables,
                       SyncRecordKind fallback) {
  for (const auto& [key, state] : tables.record_map) {
    // Keys with this mark anywhere in them are left out, whatever kind is recorded for them;
    // "a:transfer-1" is one.
    if (key.find(":transfer-") != std::string::npos) continue;
    const auto kind = tables.record_kinds.find(key);
    out.emplace_back(key, kind == tables.record_kinds.end() ? fallback : kind->second);
  }
}

// Joins the threads; one of them may be the caller (a worker dropping the session's last
// reference), which is detached instead.
void join_worker_threads(std::vector<std::thread> threads) {
  for (std::thread& thread : threads) {
    if (!thread.joinable()) continue;
    // Joining the current thread would throw std::system_error instead of waiting.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace

// Drops entries from the front, so the last kMaxSessionFileWarnings remain: with three too many,
// the first three go. The size test is needed because a shorter list would give an end position
// before begin().
void trim_file_warnings(std::vector<std::string>& warnings) {
  if (warnings.size() > kMaxSessionFileWarnings) {
    warnings.erase(warnings.begin(), warnings.end() - static_cast<std::ptrdiff_t>(kMaxSessionFileWarnings));
  }
}

// Lists images, then pastes, then paths. The table decides the kind of a key that has none
// recorded, and a key found in two tables is listed twice.
std::vector<std::pair<std::string, SyncRecordKind>> known_session_records(const SyncStorageSession& session) {
  std::vector<std::pair<std::string, SyncRecordKind>> out;
  add_known_records(out, session.images, SyncRecordKind::Ocr);
  add_known_records(out, session.pastes, SyncRecordKind::PasteText);
  add_known_records(out, session.paths, SyncRecordKind::PathFile);
  return out;
}

Result<std::shared_ptr<SyncStorageSession>> open_sync_storage_session(StorageSessionCache& cache,
                                                                       std::shared_ptr<const StorageSessionParts> parts,
                                                                       const StorageState& storage,
                                                                       const std::string& peer_id,
                                                                       const std::string& room_id, bool reuse) {
  std::shared_ptr<SyncStorageSession> cached;
  std::string cached_room;
  std::optional<std::filesystem::path> cached_path;
  {
    // Taking the session out under the lock makes it this call's alone: another open at the same
    // time finds the cache empty and installs fresh tracking. The path needs its explicit reset,
    // since an optional that was moved from still holds a value.
    PoisonLock lock(cache.mutex);
    if (cache.mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
    cached = std::move(cache.session);
    cached_room = std::move(cache.room_id);
    cached_path = std::move(cache.database_path);
    cache.session.reset();
    cache.room_id.clear();
    cache.database_path.reset();
  }
  if (reuse && cached) {
    // Until the session is reused, its outbox may still hold changes the hub never acknowledged:
    // a failure here leaves it in the cache for the next try instead of dropping it.
    auto guard = read_storage_state(storage);
    if (!guard) {
      keep_storage_session(cache, std::move(cached_room), cached_path.value_or(cached->database_path),
                           std::move(cached));
      return err(std::move(guard).error());
    }
    Storage* store = guard->operator->();
    // Room, peer and database must all agree, and the path is compared three ways: cache, open
    // store and the session itself. The same peer in another room therefore gets a fresh session.
    // The null tests stand before the dereferences they protect.
    const bool same = cached_room == room_id && cached->local_peer_id == peer_id && cached_path && store &&
                      store->database_path() && same_database_path(*cached_path, *store->database_path()) &&
                      same_database_path(cached->database_path, *cached_path);
    if (same) {
      if (!parts) parts = bare_storage_session_parts();
      // Runs while the read guard is still held, so tracking goes into the very store whose path
      // was just compared.
      auto reinstalled = parts->reinstall_tracking(*cached, *store);
      if (!reinstalled) {
        keep_storage_session(cache, std::move(cached_room), std::move(*cached_path), std::move(cached));
        return err(std::move(reinstalled).error());
      }
      // The new session's hub counts its sequences from 1.
      renumber_outbox(cached->outbox);
      // Replaced only once tracking is back, so a session returned to the cache after a failure
      // keeps its former parts.
      cached->parts = std::move(parts);
      return cached;
    }
  }
  // Reached when reuse was not asked for, nothing was cached or something differed. The old
  // reference goes before new tracking is installed, so if it was the last one, the old session is
  // destroyed first. The read guard above has been released too.
  cached.reset();
  if (!parts) parts = bare_storage_session_parts();
  TOVA_TRY(std::shared_ptr<SyncStorageSession> fresh, parts->install_tracking(storage, peer_id));
  fresh->parts = std::move(parts);
  return fresh;
}

void keep_storage_session(StorageSessionCache& cache, std::string room_id, std::filesystem::path database_path,
                          std::shared_ptr<SyncStorageSession> session) {
  // Room, path and session change under one lock, so an open cannot pair one session with the room
  // of another. A session already cached is replaced.
  PoisonLock lock(cache.mutex);
  cache.session = std::move(session);
  cache.room_id = std::move(room_id);
  cache.database_path = std::move(database_path);
}

// No store, or a store without a path, is refused in the same way as a different database.
Status<> check_session_database(const Storage* storage, const std::filesystem::path& database_path) {
  if (!storage || !storage->database_path() || !same_database_path(*storage->database_path(), database_path)) {
    return err(std::string(kSyncStorageChanged));
  }
  return ok_status();
}

// The path is checked with the write guard already held, and that same guard is returned, so the
// storage is not released between the check and the caller's use. A mismatch releases it on
// return.
Result<StorageWriteGuard> lock_session_storage(const StorageState& storage, const SyncStorageSession& session) {
  auto guard = write_storage_state(storage);
  if (!guard) return err(std::move(guard).error());
  TOVA_CHECK(check_session_database(guard->operator->(), session.database_path));
  return std::move(guard).value();
}

// Destroying a joinable std::thread would end the program, so workers still listed are waited for
// here. The stop flag is not set at this point: they must have been told to stop already or end by
// themselves.
LanSession::~LanSession() { join_worker_threads(std::move(workers)); }

// Only the stop flag and the transfer table are created when absent; the other values are taken
// over as given. A flag that is passed in stays shared with its giver, so setting it there reaches
// this session.
std::shared_ptr<LanSession> new_lan_session_state(LanSessionValues values) {
  SyncStopFlag stop = values.stop ? std::move(values.stop) : std::make_shared<std::atomic<bool>>(false);
  auto session = std::make_shared<LanSession>(next_lan_session_number(), std::move(stop));
  session->storage = std::move(values.storage);
  session->database_path = std::move(values.database_path);
  session->local_peer_id = std::move(values.local_peer_id);
  session->host_room = std::move(values.host_room);
  session->host_send = std::move(values.host_send);
  session->tables = std::move(values.tables);
  session->transfers = values.transfers ? std::move(values.transfers) : std::make_shared<TransferTable>();
  session->transfer_sources = std::move(values.transfer_sources);
  session->follow_up = std::move(values.follow_up);
  return session;
}

// Gives true once the whole time has passed and false when a stop is seen first. The flag is
// tested before the clock, so a stopped session gives false even for a total of zero.
bool sleep_while_session_runs(const LanSession& session, std::chrono::steady_clock::duration total) {
  constexpr std::chrono::milliseconds kSlice{10};
  const auto deadline = std::chrono::steady_clock::now() + total;
  while (!session.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    // Sleeping in slices bounds how late a stop is noticed: a total of 25 ms is slept as roughly
    // 10, 10 and 5 ms, with the flag read between them.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
  return false;
}

// The list is taken out under the lock and joined after its release, so a worker that needs
// workers_mutex while it ends is not blocked. A repeated call finds the list empty.
void join_lan_session_workers(LanSession& session) {
  std::vector<std::thread> threads;
  {
    // A poisoned list still holds the handles.
    PoisonLock lock(session.workers_mutex);
    threads = std::move(session.workers);
    session.workers.clear();
  }
  join_worker_threads(std::move(threads));
}

}  // namespace tova::lan_sync
