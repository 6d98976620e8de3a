#include "lan_sync/hub/ledger_requests.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/member_exchange.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/transfers.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/ledger/upkeep.h"
#include "lan_sync/ledger/whole_records.h"
#include "lan_sync/hub/reconcile_compare.h"
#include "lan_sync/session/storage_session.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// Enough of the store's waiting notes are taken before an answer that it reflects what the host
// just wrote; the rest follow with the host's own exchanges.
constexpr std::size_t kLedgerNotesPerAnswer = 10'000;

Err<std::string> ledger_error(std::string_view code) { return err(std::string(code)); }

std::uint8_t ledger_kind_code(SyncRecordKind kind) { return static_cast<std::uint8_t>(kind); }

// What a handler takes from the room before it works on the store: the member's standard answer
// and the scopes it works under.
struct RoomView {
  Response answer;
  SyncScope room_scope;
  std::string host_peer_id;
  // Keys of the queued events the member has not taken yet, with the stamps of each whole record
  // among them: a want already on its way in the host's own version is not queued again. (An offer
  // is asked for even when a change of it is on its way to the host: that change may hold an older
  // version, and the member moves its mark on only past what the host holds.)
  std::map<std::string, std::vector<SyncStamps>> waiting_for_member;
};

Result<RoomView> view_room(HubHandlerContext& context, const std::string& peer_id, bool with_queue = false) {
  if (!context.room) return ledger_error(kSyncStateUnavailable);
  auto room = lock_hub_room(*context.room);
  if (!room) return err(std::move(room).error());
  if (context.stop && context.stop->load()) return ledger_error(kSyncStopped);
  HubRoom& hub = **room;
  auto member = hub.members.find(peer_id);
  if (member == hub.members.end() || peer_id == hub.host_peer_id) return ledger_error(kSyncSessionExpired);
  member->second.last_seen = clock().monotonic();
  RoomView view{build_room_answer(hub, peer_id, member->second.cursor, {}), hub.scope, hub.host_peer_id, {}};
  if (with_queue) {
    const std::uint64_t member_cursor = member->second.cursor;
    for (const HubEvent& event : hub.events) {
      if (event.one_time) continue;
      if (event.sequence > member_cursor && event.recipients.contains(peer_id)) {
        std::vector<SyncStamps>& whole = view.waiting_for_member[event.change.key];
        if (event.change.created && event.change.stamps) whole.push_back(*event.change.stamps);
      }
    }
  }
  return view;
}

// Runs `work` on the host's store in one write transaction, under the host's storage session
// lock (the order the host loop takes them in).
template <typename T, typename Work>
Result<T> on_host_store(HubHandlerContext& context, Work&& work) {
  if (!context.storage) return ledger_error(kSyncStateUnavailable);
  HostStorageLock& lock = *context.storage;
  PoisonLock held(lock.mutex);
  if (lock.mutex.poisoned() || !lock.session || !lock.storage) return ledger_error(kSyncStateUnavailable);
  TOVA_TRY(StorageWriteGuard guard, lock_session_storage(*lock.storage, *lock.session));
  Storage& storage = *guard;
  auto done = run_write_transaction(storage, [&](db::Connection& conn) -> Result<T, StorageError> {
    return work(conn, storage);
  });
  if (!done) return err(lan_storage_error_text(done.error()));
  return std::move(done).value();
}

LedgerEntry entry_of(const LedgerRow& row) {
  return LedgerEntry{row.wire_key, row.kind, ledger_row_version(row), row.state != LedgerState::Live};
}

// Whether the host asks for an offered row: one it lacks, or holds in another version.
bool host_wants(const std::optional<LedgerRow>& row, const LedgerEntry& offer) {
  if (!row) return true;
  if (row->state == LedgerState::Wanted) return true;
  if (ledger_table_of(row->kind) != ledger_table_of(offer.kind)) return false;
  return ledger_row_version(*row) != offer.version;
}

// The stamps a whole record built from `row` carries (stamp_change leaves unstamped parts out).
SyncStamps stamped_parts(const LedgerRow& row) {
  SyncStamps stamps;
  for (SyncPart part : kSyncParts)
    if (row[part] && !is_unstamped(row[part]->stamp)) stamps[part] = row[part]->stamp;
  return stamps;
}

struct BuiltWants {
  std::vector<SyncChange> changes;
  std::vector<std::string> unavailable;
  std::vector<std::string> missing;  // wanted keys the host holds no copy of
  std::set<std::string> missing_deleted;  // those of them it holds deleted
  std::vector<std::pair<std::string, std::string>> deleted_offers;  // (key, version) deleted here
};

}  // namespace

namespace {

// Whether a member other than the host and `asker` may still hold a copy: one that has not answered
// it holds none (one that asked too may hold one in another version).
bool copy_may_be_held(const HubRoom& hub, const RelayWant& want, const std::string& asker) {
  for (const auto& [peer, member] : hub.members)
    if (peer != hub.host_peer_id && peer != asker && !want.lacking.contains(peer)) return true;
  return false;
}

// Whether a member present has neither sent its copy of a record the host deleted nor said it
// holds none.
bool deleted_copy_outstanding(const HubRoom& hub, const RelayWant& want) {
  for (const auto& [peer, member] : hub.members)
    if (peer != hub.host_peer_id && !want.lacking.contains(peer) && !want.sent.contains(peer)) return true;
  return false;
}

}  // namespace

void want_relayed(HubRoom& hub, const std::string& peer_id, const std::vector<std::string>& missing,
                  LedgerOfferAnswer& result, const std::set<std::string>& deleted_on_host) {
  for (auto& [key, want] : hub.relay_wants)
    std::erase_if(want.wanting, [&](const std::string& peer) { return !hub.members.contains(peer); });
  for (const std::string& key : missing) {
    auto found = hub.relay_wants.find(key);
    if (found == hub.relay_wants.end()) {
      if (hub.relay_wants.size() >= kMaxRelayWants) {
        // Room for it at the cost of a want nobody waits for any more.
        const auto idle = std::find_if(hub.relay_wants.begin(), hub.relay_wants.end(),
                                       [](const auto& entry) { return entry.second.wanting.empty(); });
        if (idle == hub.relay_wants.end()) {
          result.unavailable.push_back(key);
          continue;
        }
        hub.relay_wants.erase(idle);
      }
      found = hub.relay_wants.emplace(key, RelayWant{}).first;
    }
    RelayWant& relay = found->second;
    // Asked anew (the copies that came reached the members then present, not this one since):
    // every member may be asked again.
    if (relay.wanting.insert(peer_id).second) relay.sent.clear();
    if (deleted_on_host.contains(key)) relay.deleted_on_host = true;
    if (copy_may_be_held(hub, relay, peer_id)) {
      result.queued += 1;
      continue;
    }
    // No member here holds a copy. The want stays for members that join later: a copy one of them
    // sends reaches every member, this one too.
    result.unavailable.push_back(key);
  }
  for (const auto& [key, want] : hub.relay_wants) {
    if (result.relay.size() >= kMaxRelayAsks) break;
    if (relay_ask_for(hub, want, peer_id)) result.relay.push_back(key);
  }
}

Result<Response> hub_ledger_read(HubHandlerContext& context, const Request::LedgerRead& request) {
  if (request.marks.size() > kMaxLedgerReadMarks) return ledger_error(kSyncInvalidData);
  TOVA_TRY(RoomView view, view_room(context, request.peer_id));
  TOVA_TRY(LedgerPage page, on_host_store<LedgerPage>(context, [&](db::Connection& conn, Storage& storage) -> Result<LedgerPage, StorageError> {
    TOVA_CHECK(ensure_sync_ledger(conn));
    TOVA_TRY(const LedgerUpkeep upkeep, take_ledger_notes(conn, storage, kLedgerNotesPerAnswer));
    (void)upkeep;
    LedgerPage out;
    TOVA_TRY(const std::optional<LedgerIdentity> identity, read_ledger_identity(conn));
    if (identity) out.device = identity->device_id;
    TOVA_TRY(out.epoch, ledger_epoch(conn));
    TOVA_TRY(const std::int64_t seq, ledger_sequence(conn));
    out.seq = static_cast<std::uint64_t>(seq);
    std::uint64_t after = 0;
    for (const LedgerReadMark& mark : request.marks)
      if (mark.epoch == out.epoch) after = std::min(mark.after, out.seq);
    TOVA_TRY(const std::vector<LedgerRow> rows,
             ledger_rows_after(conn, static_cast<std::int64_t>(after), kMaxLedgerEntries));
    for (const LedgerRow& row : rows) out.entries.push_back(entry_of(row));
    out.next = rows.size() < kMaxLedgerEntries ? out.seq : static_cast<std::uint64_t>(rows.back().seq);
    return out;
  }));
  Response answer = std::move(view.answer);
  answer.ledger = std::move(page);
  return answer;
}

bool ask_deleted_offer(HubRoom& hub, const std::string& key, const std::string& version) {
  if (const auto came = hub.deleted_answers.find(key); came != hub.deleted_answers.end() && came->second == version)
    return false;
  if (!hub.deleted_asks.contains(key) && hub.deleted_asks.size() >= kMaxDeletedAsks) hub.deleted_asks.clear();
  hub.deleted_asks.insert_or_assign(key, version);
  return true;
}

Result<Response> hub_ledger_offer(HubHandlerContext& context, const Request::LedgerOffer& request) {
  if (request.offers.size() > kMaxLedgerEntries || request.wants.size() > kMaxLedgerEntries)
    return ledger_error(kSyncInvalidData);
  TOVA_TRY(RoomView view, view_room(context, request.peer_id, true));
  LedgerOfferAnswer result;
  TOVA_TRY(BuiltWants built, on_host_store<BuiltWants>(context, [&](db::Connection& conn, Storage& storage) -> Result<BuiltWants, StorageError> {
    TOVA_CHECK(ensure_sync_ledger(conn));
    BuiltWants out;
    result.wants.clear();
    for (const LedgerEntry& offer : request.offers) {
      if (offer.deleted || !kind_travels_under(view.room_scope, offer.kind, false)) continue;
      TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, offer.key));
      if (!host_wants(row, offer)) continue;
      if (row && row->state == LedgerState::Deleted)
        out.deleted_offers.emplace_back(offer.key, offer.version);
      else
        result.wants.push_back(offer.key);
    }
    std::uint64_t bytes = 0;
    std::set<std::string> seen;
    for (const std::string& key : request.wants) {
      if (!seen.insert(key).second) continue;
      TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, key));
      const bool live = row && row->state == LedgerState::Live;
      // A copy on its way answers the want when the host has none of its own, or when it is the
      // host's own version: an older one (another member's, relayed a moment ago) would come, be
      // set aside where the record is deleted, and end the member's want of what the host holds.
      if (const auto waiting = view.waiting_for_member.find(key); waiting != view.waiting_for_member.end()) {
        const std::vector<SyncStamps>& whole = waiting->second;
        if (!live || std::find(whole.begin(), whole.end(), stamped_parts(*row)) != whole.end()) {
          result.queued += 1;
          continue;
        }
      }
      if (bytes >= kMaxLedgerQueuedBytes) break;
      if (!live) {
        out.missing.push_back(key);
        if (row && row->state == LedgerState::Deleted) out.missing_deleted.insert(key);
        continue;
      }
      TOVA_TRY(std::vector<SyncChange> changes, build_whole_record(conn, storage, view.host_peer_id, *row, view.room_scope));
      if (changes.empty()) {
        out.unavailable.push_back(key);
        continue;
      }
      for (SyncChange& change : changes) {
        bytes += sync_change_json_size(change);
        out.changes.push_back(std::move(change));
      }
    }
    return out;
  }));
  result.unavailable = std::move(built.unavailable);

  auto room = lock_hub_room(*context.room);
  if (!room) return err(std::move(room).error());
  HubRoom& hub = **room;
  if (!hub.members.contains(request.peer_id)) return ledger_error(kSyncSessionExpired);
  want_relayed(hub, request.peer_id, built.missing, result, built.missing_deleted);
  for (auto& [key, version] : built.deleted_offers) {
    if (ask_deleted_offer(hub, key, version)) result.wants.push_back(std::move(key));
  }
  // Queued for this member alone; a queue without room for all of them takes none, and the member
  // asks again.
  if (!built.changes.empty()) {
    auto member = hub.members.find(request.peer_id);
    std::uint64_t total = 0;
    for (const SyncChange& change : built.changes) total += sync_change_json_size(change);
    std::size_t new_keys = 0;
    for (const SyncChange& change : built.changes) new_keys += hub.session_records.contains(change.key) ? 0 : 1;
    refresh_fan_out(hub);
    if (make_session_record_room(hub, new_keys) && make_event_queue_room(hub, total)) {
      member = hub.members.find(request.peer_id);
      if (member == hub.members.end()) return ledger_error(kSyncSessionExpired);
      for (SyncChange& change : built.changes) {
        record_session_record(hub, change.key, ledger_kind_code(change.record_kind));
        member->second.known_records.insert(change.key);
        hub.event_sequence += 1;
        const std::uint64_t size = sync_change_json_size(change);
        hub.queued_bytes += size;
        PeerSet recipients{request.peer_id};
        hub.events.push_back(HubEvent{std::move(change), hub.event_sequence, false, hub.host_peer_id,
                                      std::move(recipients), size});
        result.queued += 1;
      }
    }
  }
  Response answer = std::move(view.answer);
  answer.ledger_answer = std::move(result);
  return answer;
}

Result<Response> hub_ledger_records(HubRoom& room, const std::string& sender, std::vector<SyncChange> changes,
                                    const std::vector<std::string>& lacking, const BatchContentChecks* checks) {
  auto found = room.members.find(sender);
  if (found == room.members.end() || sender == room.host_peer_id) return ledger_error(kSyncSessionExpired);
  found->second.last_seen = clock().monotonic();
  if (changes.size() > kMaxFanOutChanges) return ledger_error(kSyncTooManyChanges);
  if (lacking.size() > kMaxLedgerEntries) return ledger_error(kSyncInvalidData);
  for (const std::string& key : lacking)
    if (auto want = room.relay_wants.find(key); want != room.relay_wants.end()) {
      want->second.lacking.insert(sender);
      // Every copy of a record the host deleted has come, or its holders said they have none.
      if (!want->second.sent.empty() && !deleted_copy_outstanding(room, want->second)) room.relay_wants.erase(want);
    }

  std::uint64_t total = 0;
  std::size_t new_keys = 0;
  std::set<std::string> batch_keys;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const SyncChange& c = changes[i];
    const SyncChangeCheck verdict = checks != nullptr && checks->size() > i ? (*checks)[i] : check_sync_change(c);
    if (verdict.shape_error) return err(*verdict.shape_error);
    // A whole record of the ledger: never a transfer, a transfer group or a file.
    if (!c.stamps || c.key.find(kTransferKeyMarker) != std::string::npos || c.group || c.file)
      return ledger_error(kSyncInvalidData);
    // The annotation of a record sent just before it comes as a change of its own.
    if (!c.created && !(c.annotation && (batch_keys.contains(c.key) || room.session_records.contains(c.key) ||
                                         may_be_forgotten_session_record(room, c.key))))
      return ledger_error(kSyncInvalidData);
    if (const auto stored = room.session_records.find(c.key);
        stored != room.session_records.end() && stored->second != ledger_kind_code(c.record_kind))
      return ledger_error(kSyncInvalidData);
    if (verdict.content_error) return err(*verdict.content_error);
    if (!room.session_records.contains(c.key) && batch_keys.insert(c.key).second) ++new_keys;
    batch_keys.insert(c.key);
    total += verdict.json_size;
  }
  if (!make_session_record_room(room, new_keys)) return ledger_error(kSyncSessionLimit);
  refresh_fan_out(room);
  if (!make_event_queue_room(room, total)) return ledger_error(kSyncQueueFull);

  for (SyncChange& c : changes) {
    record_session_record(room, c.key, ledger_kind_code(c.record_kind));
    PeerSet recipients;
    for (auto& [peer, member] : room.members) {
      member.known_records.insert(c.key);
      if (peer != sender) recipients.insert(peer);
    }
    for (auto& [peer, departed] : room.departed) {
      departed.member.known_records.insert(c.key);
      if (peer != sender) recipients.insert(peer);
    }
    room.event_sequence += 1;
    const std::uint64_t size = sync_change_json_size(c);
    room.queued_bytes += size;
    // Whoever waited for a copy gets this one; of a record the host deleted, the others holding
    // one are still asked for theirs.
    if (auto want = room.relay_wants.find(c.key); want != room.relay_wants.end()) {
      if (want->second.deleted_on_host) {
        want->second.sent.insert(sender);
        want->second.wanting.clear();
      }
      if (!want->second.deleted_on_host || !deleted_copy_outstanding(room, want->second)) room.relay_wants.erase(want);
    }
    if (const auto asked = room.deleted_asks.find(c.key); asked != room.deleted_asks.end()) {
      if (room.deleted_answers.size() >= kMaxDeletedAsks) room.deleted_answers.clear();
      room.deleted_answers.insert_or_assign(c.key, std::move(asked->second));
      room.deleted_asks.erase(asked);
    }
    room.events.push_back(HubEvent{std::move(c), room.event_sequence, false, sender, std::move(recipients), size});
  }
  found = room.members.find(sender);
  if (found == room.members.end()) return ledger_error(kSyncSessionExpired);
  return build_room_answer(room, sender, found->second.cursor, {});
}

}  // namespace tova::lan_sync
