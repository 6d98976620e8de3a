/*
 * Moves peers in and out of a hub room, tracks the session record keys it has seen and builds the
 * answers its peers receive. A silent peer goes from the member table to a bounded departed table,
 * from which it can be taken back. Apart from lock_hub_room, functions given a room take no lock,
 * so threads sharing one go through that guard first. When the key table fills up, settled keys
 * are forgotten, and forgot_through records up to which join number members may still hold one.
 */
#include "lan_sync/hub/room.h"

#include <algorithm>

#include <atomic>
#include <chrono>

#include "app_config/siphash.h"
#include "core/os_random.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync {

namespace {

struct RoomHashBase {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// One secret key pair per process; each table mixes in a number of its own, so no two tables
// share a hash function and no member can predict one.
const RoomHashBase& room_hash_base() {
  // A function-local static is initialised once even when several threads arrive together, so
  // every table derives from the same base.
  static const RoomHashBase base = [] {
    std::array<std::uint8_t, 16> bytes{};
    RoomHashBase out;
    if (fill_os_random(bytes)) {
      for (std::size_t i = 0; i < 8; ++i) {
        // Big-endian packing: bytes 0 to 7 fill k0 and bytes 8 to 15 fill k1, so leading bytes 01
        // 02 make k0 start with 0x0102.
        out.k0 = (out.k0 << 8) | bytes[i];
        out.k1 = (out.k1 << 8) | bytes[8 + i];
      }
    } else {
      // Without the entropy source the tables still work; only their keys become guessable.
      const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      out.k0 = now ^ 0x9e3779b97f4a7c15ULL;
      out.k1 = reinterpret_cast<std::uintptr_t>(&out) ^ (now << 17);
    }
    return out;
  }();
  return base;
}

std::atomic<std::uint64_t> g_room_hash_tables{0};

bool is_room_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Upper-case digits are refused, so one id cannot enter the tables under two spellings.
bool is_room_peer_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!is_room_hex_digit(c)) return false;
  }
  return validate_peer_id(text).ok();
}

// Accepts a peer id, a colon and a non-empty rest. With a 32-digit id the colon is at index 32, so
// a 33-byte key has nothing after it and fails.
bool is_valid_known_record_key(std::string_view key) {
  constexpr std::size_t kMaxKnownKeyBytes = 1024;
  if (key.size() > kMaxKnownKeyBytes || has_sync_control_character(key)) return false;
  // Searched in the whole key, not only behind the first colon.
  if (key.find(":transfer-") != std::string_view::npos) return false;
  const auto colon = key.find(':');
  if (colon == std::string_view::npos || colon + 1 >= key.size()) return false;
  return is_room_peer_id(key.substr(0, colon));
}

}  // namespace

SeededTextHash::SeededTextHash() {
  const auto& base = room_hash_base();
  // fetch_add returns the old value, so the first table gets n = 1. Relaxed order is enough
  // because only the uniqueness of n matters. The multiplier is odd, hence different n give
  // different k0 even after the product wraps.
  const std::uint64_t n = g_room_hash_tables.fetch_add(1, std::memory_order_relaxed) + 1;
  k0 = base.k0 ^ (n * 0x9e3779b97f4a7c15ULL);
  k1 = base.k1 + n;
}

std::size_t SeededTextHash::operator()(std::string_view text) const {
  return static_cast<std::size_t>(siphash::siphash13_128(k0, k1, text).h1);
}

// An interval of 5 seconds gives 3 × 5 + 15 = 30 seconds. Widening to 64 bits before multiplying
// keeps a large interval from wrapping.
std::chrono::seconds member_expiry_threshold(std::uint32_t interval_seconds) {
  return std::chrono::seconds(3 * static_cast<std::int64_t>(interval_seconds) + 15);
}

// The poison flag is read only with the mutex held. The refusal unlocks by hand; on success the
// mutex stays locked and passes to the returned guard.
Result<PoisonGuard<HubRoom>> lock_hub_room(SharedHubRoom& shared) {
  shared.mutex.lock();
  if (shared.mutex.poisoned()) {
    shared.mutex.unlock();
    return err(kSyncStateUnavailable);
  }
  return PoisonGuard<HubRoom>(shared.mutex, shared.room);
}

SyncScope scope_with_selection(const SyncScope& scope, const SelectionRule& rule) {
  SyncScope out = scope;
  out.selection = rule;
  return out;
}

HubRoom new_hub_room(const std::string& host_peer_id, const std::string& device_name, std::uint32_t interval_seconds) {
  HubRoom room;
  room.host_peer_id = host_peer_id;
  room.interval_seconds = interval_seconds;
  room.file_table = new_unbuilt_session_file_table();
  insert_room_member(room, host_peer_id, device_name);
  return room;
}

// Replaces any entry the peer already had, known records included. The join number is the room's
// current count, which is not advanced here, so a caller wanting a fresh number raises it first.
void insert_room_member(HubRoom& room, const std::string& peer_id, const std::string& name) {
  RoomMember member;
  member.name = name;
  member.effective_scope = scope_with_selection(room.scope, default_selection_rule());
  member.selection_rule = default_selection_rule();
  member.last_seen = clock().monotonic();
  // The newcomer starts at the current end of the event log, so earlier events are not pending for
  // it.
  member.cursor = room.event_sequence;
  member.join_number = room.join_count;
  member.epoch = room.join_count;
  // Keeps an id from standing in both the member and the departed table.
  room.departed.erase(peer_id);
  room.members.insert_or_assign(peer_id, std::move(member));
}

// Keeps devices and peers one to one. The peer must already be a member and not the host, and
// repeating an existing binding changes nothing in the table.
Status<> bind_member_device(HubRoom& room, const DeviceIdentity& device, const std::string& peer_id) {
  if (peer_id == room.host_peer_id || !room.members.contains(peer_id)) return err(kSyncInvalidPeer);
  // The table is keyed by device, so finding another device that holds this peer takes a scan.
  for (const auto& [bound_device, bound_peer] : room.device_bindings) {
    if (bound_peer == peer_id && bound_device != device) return err(kSyncInvalidPeer);
  }
  auto [it, inserted] = room.device_bindings.try_emplace(device, peer_id);
  if (!inserted && it->second != peer_id) {
    // One member per device: the device's earlier peer id leaves the room.
    const std::string earlier = std::exchange(it->second, peer_id);
    // If a device bound to A now binds to B, A is erased from both tables instead of being kept as
    // departed, so it cannot be taken back. The host's own entry is spared.
    if (earlier != room.host_peer_id) {
      room.members.erase(earlier);
      room.departed.erase(earlier);
    }
  }
  refresh_fan_out(room);
  return ok_status();
}

void expire_idle_members(HubRoom& room) {
  const MonoInstant now = clock().monotonic();
  const auto threshold = member_expiry_threshold(room.interval_seconds);
  // The header has no increment: extract receives it++, which steps past the entry before it is
  // unlinked.
  for (auto it = room.members.begin(); it != room.members.end();) {
    const auto& [peer_id, member] = *it;
    // The host does not expire, nor does a member whose last_seen lies ahead of now. Elapsed time
    // is cut to whole seconds: at a threshold of 30, 29.9 seconds counts as 29 and the member
    // stays.
    const bool idle = peer_id != room.host_peer_id && member.last_seen <= now &&
                      std::chrono::duration_cast<std::chrono::seconds>(now - member.last_seen) >= threshold;
    if (!idle) {
      ++it;
      continue;
    }
    // A member that falls silent has often crashed or lost its link: it may come back.
    auto node = room.members.extract(it++);
    // The extracted node still owns the key, so the reference stays valid during the call. The
    // device binding is left in place.
    keep_departed_member(room, node.key(), std::move(node.mapped()));
  }
  refresh_fan_out(room);
}

void keep_departed_member(HubRoom& room, const std::string& peer_id, RoomMember member) {
  if (peer_id == room.host_peer_id) return;
  room.departed.insert_or_assign(peer_id, DepartedMember{std::move(member), clock().monotonic()});
  // Evicts the longest-departed entries first; on equal times the strict comparison keeps the
  // first one found.
  while (room.departed.size() > kMaxDepartedMembers) {
    auto oldest = room.departed.begin();
    for (auto it = room.departed.begin(); it != room.departed.end(); ++it) {
      if (it->second.departed_at < oldest->second.departed_at) oldest = it;
    }
    room.departed.erase(oldest);
  }
}

void drop_stale_departed_members(HubRoom& room) {
  const MonoInstant now = clock().monotonic();
  std::erase_if(room.departed, [&](const auto& entry) {
    const MonoInstant since = entry.second.departed_at;
    return since <= now && now - since >= kDepartedMemberRetention;
  });
}

// A present member is copied and stays in the table, while a departed one is moved out, so the
// caller must insert it again or its state is lost. Age is not checked here:
// drop_stale_departed_members has to run first for the retention limit to hold.
std::optional<RoomMember> take_returning_member(HubRoom& room, const std::string& peer_id) {
  if (auto present = room.members.find(peer_id); present != room.members.end()) return present->second;
  auto departed = room.departed.find(peer_id);
  if (departed == room.departed.end()) return std::nullopt;
  RoomMember member = std::move(departed->second.member);
  room.departed.erase(departed);
  return member;
}

// Changes nothing, so one bad pair refuses the whole batch before any of it is taken. A key
// unknown to the room passes; a known one must carry the same kind.
Status<> check_known_session_records(const HubRoom& room,
                                     const std::vector<std::pair<std::string, std::uint8_t>>& pairs) {
  // Holds views into the strings of pairs, which outlive the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(pairs.size());
  for (const auto& [key, kind] : pairs) {
    if (!is_valid_known_record_key(key) || !seen.insert(key).second) return err(kSyncRecoveryInvalid);
    const auto stored = room.session_records.find(key);
    if (stored != room.session_records.end() && stored->second != kind) return err(kSyncRecoveryInvalid);
  }
  return ok_status();
}

// Run check_known_session_records first: recording overwrites a stored kind without comparing it.
void take_known_session_records(HubRoom& room, RoomMember& holder,
                                const std::vector<std::pair<std::string, std::uint8_t>>& pairs) {
  for (const auto& [key, kind] : pairs) {
    // A key already stored needs no space. Making room may also forget keys taken earlier in this
    // batch if nothing else refers to them.
    if (!room.session_records.contains(key) && !make_session_record_room(room, 1)) {
      // A key that does not fit is one the room forgot: changes about it still reach this member.
      room.forgot_through = std::max(room.forgot_through.value_or(0), room.join_count);
      continue;
    }
    holder.known_records.insert(key);
    record_session_record(room, key, kind);
  }
}

// Forgets nothing while the new keys fit. Otherwise it drops every settled key at once, not just
// enough of them, and may still return false afterwards if too many are in use.
bool make_session_record_room(HubRoom& room, std::size_t new_keys) {
  if (room.session_records.size() + new_keys <= kMaxSessionRecords) return true;
  // Keys that pending events, file work or transfers still refer to must survive.
  TextSet needed;
  for (const HubEvent& event : room.events) needed.insert(event.change.key);
  for (const auto& [key, reservation] : room.auto_files) needed.insert(key);
  for (const auto& [key, delivery] : room.file_deliveries) needed.insert(key);
  for (const auto& [key, upload] : room.announced_uploads) needed.insert(key);
  for (const auto& [key, transfer] : room.routed_transfers) needed.insert(key);
  std::vector<std::string> settled;
  for (const auto& [key, kind] : room.session_records)
    if (!needed.contains(key)) settled.push_back(key);
  if (settled.empty()) return false;
  // Members and departed members lose the key too, so none of them lists a record the room no
  // longer stores.
  for (const std::string& key : settled) {
    room.session_records.erase(key);
    for (auto& [peer, member] : room.members) member.known_records.erase(key);
    for (auto& [peer, departed] : room.departed) departed.member.known_records.erase(key);
  }
  // Everyone numbered up to the present join count may hold a forgotten key. The maximum keeps the
  // mark from moving back.
  room.forgot_through = std::max(room.forgot_through.value_or(0), room.join_count);
  return room.session_records.size() + new_keys <= kMaxSessionRecords;
}

// Until something was forgotten, a missing key is simply new; afterwards the two cases cannot be
// told apart.
bool may_be_forgotten_session_record(const HubRoom& room, std::string_view key) {
  return room.forgot_through.has_value() && !room.session_records.contains(key);
}

// With a mark of 4, join numbers 2 and 4 are included and 5 is not. Without a mark the limit is 0,
// so number 0 still matches; may_be_forgotten_session_record tells whether a mark exists.
PeerSet forgotten_record_recipients(const HubRoom& room) {
  PeerSet recipients;
  const std::uint64_t through = room.forgot_through.value_or(0);
  for (const auto& [peer, member] : room.members)
    if (member.join_number <= through) recipients.insert(peer);
  for (const auto& [peer, departed] : room.departed)
    if (departed.member.join_number <= through) recipients.insert(peer);
  return recipients;
}

// Returns the kind stored before, or nothing for a new key. The size limit is not checked, so
// make_session_record_room comes first for new keys.
std::optional<std::uint8_t> record_session_record(HubRoom& room, const std::string& key, std::uint8_t kind) {
  auto [it, inserted] = room.session_records.try_emplace(key, kind);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, kind);
}

// Insertion gives the host the default selection; this replaces it with the room's full scope and
// must be repeated after that scope changes.
void sync_host_member_scope(HubRoom& room) {
  const auto host = room.members.find(room.host_peer_id);
  if (host != room.members.end()) host->second.effective_scope = room.scope;
}

std::vector<PeerInfo> sorted_member_list(const HubRoom& room) {
  std::vector<PeerInfo> out;
  out.reserve(room.members.size());
  // The member table is ordered by peer id in byte order already.
  for (const auto& [peer_id, member] : room.members) out.push_back(PeerInfo{peer_id, member.name});
  return out;
}

// Built from the room's current scope, not the member's stored effective_scope. An unknown peer
// gets the default selection.
SyncScope member_answer_scope(const HubRoom& room, std::string_view peer_id) {
  if (peer_id == room.host_peer_id) return room.scope;
  const auto member = room.members.find(peer_id);
  if (member != room.members.end()) return scope_with_selection(room.scope, member->second.selection_rule);
  return scope_with_selection(room.scope, default_selection_rule());
}

// With A and B wanting and C lacking, C is not asked and an unlisted D is. A is asked only while B
// is in the room, since A's copy would otherwise serve nobody else.
bool relay_ask_for(const HubRoom& room, const RelayWant& want, std::string_view peer_id) {
  if (want.lacking.contains(peer_id) || want.sent.contains(peer_id)) return false;
  if (!want.wanting.contains(peer_id)) return true;
  for (const std::string& other : want.wanting)
    if (other != peer_id && room.members.contains(other)) return true;
  return false;
}

bool relay_asks_of(const HubRoom& room, std::string_view peer_id) {
  for (const auto& [key, want] : room.relay_wants)
    if (relay_ask_for(room, want, peer_id)) return true;
  return false;
}

Response build_room_answer(const HubRoom& room, const std::string& peer_id, std::uint64_t cursor,
                           std::vector<SyncEvent> events) {
  Response answer;
  answer.peer_id = peer_id;
  answer.coordinator_peer_id = room.host_peer_id;
  answer.cursor = cursor;
  answer.interval_seconds = room.interval_seconds;
  answer.scope = member_answer_scope(room, peer_id);
  answer.peers = sorted_member_list(room);
  answer.events = std::move(events);
  // A host waiting for records sets this for every recipient; relay wants set it only for a peer
  // that can be asked, never the host.
  answer.reconcile =
      room.host_waits_for_records || (peer_id != room.host_peer_id && relay_asks_of(room, peer_id));
  return answer;
}

}  // namespace tova::lan_sync
