// The host's in-memory state of a hosted room: its members, the queue of changes addressed to
// them and every side table the hub keeps while it serves requests. Everything here lives behind
// the room's one mutex (`SharedHubRoom`); the operations below expect the caller to hold it. The
// room is never written to disk: it vanishes with the hosting session.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/organization.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "core/poison.h"

namespace tova {
class StorageState;
struct LanSyncState;
}  // namespace tova

namespace tova::lan_sync {

struct SessionFileTable;
struct SyncStorageSession;
struct LanSession;
struct LanSyncStatusHandle;
struct TransferTable;
struct LiveTextState;
class ReplayCache;

// The 16 bytes a device id (32 hex digits) stands for.
using DeviceIdentity = std::array<std::uint8_t, 16>;

// A keyed hash for the tables that grow with member requests: every table gets its own key, so
// a member cannot pick keys that all land in one bucket.
struct SeededTextHash {
  using is_transparent = void;
  SeededTextHash();
  std::size_t operator()(std::string_view text) const;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, SeededTextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, SeededTextHash, std::equal_to<>>;
// Peer id sets (recipients, targets): small, iterated in a stable order.
using PeerSet = std::set<std::string, std::less<>>;

// Member expiry: 3 × interval + 15 seconds without a request.
std::chrono::seconds member_expiry_threshold(std::uint32_t interval_seconds);

// One change addressed to members, oldest first in the queue.
struct HubEvent {
  SyncChange change;           // as fanned out (already trimmed to the sender's rule)
  std::uint64_t sequence = 0;  // the room's event sequence after it was raised for this event
  bool one_time = false;       // a routed transfer: reaches its recipients without the scope trim
  std::string source;          // sender peer id
  PeerSet recipients;          // members that are to receive it
  std::uint64_t size = 0;      // bytes of the change's JSON encoding when it was queued
};

// What a member's last accepted exchange was answered, so a repeat gets the same answer.
struct LastAnswer {
  SyncScope scope;
  std::vector<PeerInfo> peers;
  std::uint64_t cursor = 0;
  std::uint32_t interval_seconds = 0;
  bool operator==(const LastAnswer&) const = default;
};

// One member of the room, the host included.
struct RoomMember {
  std::string name;
  SyncScope effective_scope;             // the scope last handed to the member
  SelectionRule selection_rule;          // the member's own sending rule
  std::optional<LastAnswer> last_answer;
  MonoInstant last_seen{};               // on tova::clock()'s monotonic line
  TextSet known_records;                 // session record keys the member already holds
  std::uint64_t cursor = 0;              // events received up to this sequence
  std::uint64_t exchange_sequence = 0;   // last accepted exchange
  std::uint64_t join_number = 0;         // the room's join count after the join that inserted it
  std::uint64_t epoch = 0;               // the room's join count when it last exchanged
};

// A member that fell silent or left, kept for a while so that, when it comes back under the same
// peer id, it goes on from its own cursor: the events it had not taken stay queued for it, and
// the records made meanwhile are still addressed to it.
struct DepartedMember {
  RoomMember member;
  MonoInstant departed_at{};
};
// At most this many departed members are kept, each at most kDepartedMemberRetention; a full event
// queue drops the oldest first (a live member's change is never refused for a departed one).
inline constexpr std::size_t kMaxDepartedMembers = 32;
inline constexpr std::chrono::minutes kDepartedMemberRetention{15};

// Pause and cancel marks of one transfer key. Cancelled is never cleared; paused is false while
// cancelled is true.
struct HubTransferControl {
  bool paused = false;
  bool cancelled = false;
  bool operator==(const HubTransferControl&) const = default;
};

// One routed transfer, by change key.
struct RoutedTransfer {
  PeerSet targets;
  std::string fingerprint;  // SHA-256 of the change's JSON encoding, lower-case hex
};

// How far one target of a file delivery got.
struct TargetProgress {
  std::string peer_id;
  std::optional<std::string> error;  // a sync error code
  std::uint64_t bytes = 0;           // furthest offset requested; the size once complete
  bool complete = false;
};

// One file the hub hands out, for a routed transfer or an automatic file. Its hub reference is
// the hold "delivery:" + key on the prepared file in the session file table.
struct FileDelivery {
  std::string sender;
  SyncFile file;
  std::map<std::string, TargetProgress, std::less<>> targets;  // by peer id
  bool selection_mark = false;  // the change carried an organisation with a `selected` value
  bool transfer_key = false;    // the key contains ":transfer-"
  bool collected = false;       // the change's collected flag
};

// An upload the hub was told about before its file arrived.
struct AnnouncedUpload {
  std::string upload_name;  // the transfer key
  SyncFile file;
};

// A change whose file will follow: reserved by its owner, settled when the file is ready or
// the owner reports a failure.
struct AutoFileReservation {
  SyncChange reserved_change;  // as reserved, without its file
  std::optional<SyncOrganization> organization;  // to deliver with the file
  std::optional<bool> favorite;                  // to deliver with the file
  std::string owner;
  SyncScope owner_rule;  // the owner's sending rule at reservation
  PeerSet targets;
  bool withdrawn = false;
  std::optional<std::string> fingerprint;  // of the change accepted as ready; absent while open
};

// The newest accepted live text of one source.
struct LiveTextSource {
  std::uint64_t revision = 0;  // the source's own revision of that update
  std::shared_ptr<const LiveText> text;
};

// A record members asked the host for that it holds no copy of (it deleted it, or only heard of
// it): the other members, and those that join later, are asked for theirs, and the first that
// comes is relayed to every member. Of a record the host deleted, members may hold copies in
// different versions (each asks for another's): every member present is asked until each has sent
// its copy or said it holds none, and each copy reaches every member, so that a later edit one of
// them holds is not lost to the first copy that came.
struct RelayWant {
  PeerSet wanting;  // members that asked for it and wait for a copy
  PeerSet lacking;  // members that answered they hold no copy to send
  PeerSet sent;     // members whose copy came (of a record the host deleted)
  bool deleted_on_host = false;
};
// At most this many are open at once; a want beyond them takes the place of one nobody waits for
// any more, or is answered as if no member held a copy.
inline constexpr std::size_t kMaxRelayWants = 2000;
// At most this many keys a member is asked for in one answer.
inline constexpr std::size_t kMaxRelayAsks = 200;
// The versions of records deleted on the host it asked for, and of those that came, kept to ask
// for each until it came; a room that holds more starts over.
inline constexpr std::size_t kMaxDeletedAsks = 20'000;

// The room.
struct HubRoom {
  std::string host_peer_id;  // 32 lower-case hex digits; the coordinator of every answer
  SyncScope scope;           // the room scope
  std::deque<HubEvent> events;
  TextMap<AutoFileReservation> auto_files;                  // by change key
  std::map<std::string, RoomMember, std::less<>> members;   // by peer id, the host always present
  std::map<std::string, DepartedMember, std::less<>> departed;  // by peer id; never a present member
  std::map<DeviceIdentity, std::string> device_bindings;    // device → member peer id
  // device id → peer id of the remembered room's members: filled at start, replaced whole when the
  // remembered group changes while hosting.
  std::map<std::string, std::string, std::less<>> remembered_members;
  TextMap<std::uint8_t> session_records;  // key ("<origin peer id>:<rest>") → record kind code
  TextSet withdrawn_keys;                 // change keys not fanned out
  TextMap<HubTransferControl> transfer_controls;   // by transfer key, at most 10,000
  TextMap<RoutedTransfer> routed_transfers;     // by change key, at most 10,000
  TextMap<FileDelivery> file_deliveries;        // by transfer key or change key
  TextMap<AnnouncedUpload> announced_uploads;   // by transfer key
  std::shared_ptr<SessionFileTable> file_table;  // shared with the host's storage session
  TextMap<LiveTextSource> live_sources;          // by source peer id
  // target peer id → (source peer id → newest text of that source)
  TextMap<TextMap<std::shared_ptr<const LiveText>>> live_inboxes;
  // The join count when session records were last forgotten to make room (none: none ever was): a
  // change about a key the room no longer knows goes to every member that was in the room then.
  std::optional<std::uint64_t> forgot_through;
  // The host's ledger waits for records it heard of (answers ask the members to reconcile).
  bool host_waits_for_records = false;
  TextMap<RelayWant> relay_wants;  // by wire key
  // The version of each record deleted on the host that it asked a member for, by wire key, and
  // the versions whose whole record has come: a version is asked for until it came.
  TextMap<std::string> deleted_asks;
  TextMap<std::string> deleted_answers;
  std::uint64_t queued_bytes = 0;     // sum of the queued events' sizes
  std::uint64_t event_sequence = 0;   // sequence of the newest queued event
  std::uint64_t join_count = 0;       // successful join, join_approved and resume_join
  std::uint64_t live_text_version = 0;
  std::uint32_t interval_seconds = 5;  // 3, 5 or 10
};

// The room behind its mutex, shared by the session's threads.
struct SharedHubRoom {
  PoisonMutex mutex;
  HubRoom room;
};
// The room locked; "SYNC_STATE_UNAVAILABLE" when its mutex is poisoned (the lock is then released).
Result<PoisonGuard<HubRoom>> lock_hub_room(SharedHubRoom& shared);

// The host's storage session with the database path it was opened for, behind one mutex (taken
// before the room mutex when both are held).
struct HostStorageLock {
  PoisonMutex mutex;
  std::shared_ptr<SyncStorageSession> session;
  std::filesystem::path database_path;
  std::shared_ptr<StorageState> storage;
};

// The objects of one hosting session, shared by reference between its threads (listener,
// connection threads, host loop, live-text thread). `start_sync_host` makes them.
struct HostSession {
  std::shared_ptr<SharedHubRoom> room;
  std::shared_ptr<std::atomic<bool>> stop;  // set once: the session winds down
  std::shared_ptr<HostStorageLock> storage_lock;
  std::shared_ptr<LanSyncStatusHandle> status;
  std::shared_ptr<LanSession> lan_session;
  std::uint64_t session_number = 0;  // the LanSession's number
  // The runtime: pending-changes flag, session slot and the previous storage session's slot.
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<SessionFileTable> file_table;  // the same one the room holds
  std::shared_ptr<TransferTable> transfers;  // this device's outgoing transfers
  std::shared_ptr<LiveTextState> live_text;  // the live-text layer's; none until it exists
  std::shared_ptr<ReplayCache> replay_cache;  // one per room
  std::array<std::uint8_t, 32> group_key{};   // secret: never logged
  std::string host_peer_id;
  std::string device_name;
  std::string room_id;
};

// A room with empty tables, the default scope, event sequence and join count 0, and the host
// inserted as its first member.
HubRoom new_hub_room(const std::string& host_peer_id, const std::string& device_name, std::uint32_t interval_seconds);

// `scope`'s kind switches with `rule` as its selection.
SyncScope scope_with_selection(const SyncScope& scope, const SelectionRule& rule);

// Inserts (or replaces whole) the member record of `peer_id`: seen now, cursor at the event
// sequence, the default rule, the room's switches, join number and epoch at the join count.
void insert_room_member(HubRoom& room, const std::string& peer_id, const std::string& name);

// Binds the device to a member (never the host): "SYNC_INVALID_PEER" when the peer is the host,
// not a member, or bound to another device. A device bound to another peer before takes its old
// member out of the room. Runs the fan-out refresh.
Status<> bind_member_device(HubRoom& room, const DeviceIdentity& device, const std::string& peer_id);

// Removes every member but the host last seen at least the expiry threshold ago (whole seconds),
// keeping each as departed, then runs the fan-out refresh.
void expire_idle_members(HubRoom& room);

// Keeps a member that left the room as departed (never the host); the oldest departed member
// goes when the table is full.
void keep_departed_member(HubRoom& room, const std::string& peer_id, RoomMember member);

// Drops the departed members kept longer than the retention.
void drop_stale_departed_members(HubRoom& room);

// The record of a member that comes back under its peer id: its present record, else its departed
// one (taken out of the departed table); none when the room holds neither.
std::optional<RoomMember> take_returning_member(HubRoom& room, const std::string& peer_id);

// The session records of a resumed room, checked before any is taken: each key well formed, given
// once and of the kind already stored for it ("SYNC_RECOVERY_INVALID"). How many there are never
// refuses a resume: what does not fit counts as forgotten (take_known_session_records).
Status<> check_known_session_records(const HubRoom& room,
                                     const std::vector<std::pair<std::string, std::uint8_t>>& pairs);

// Takes checked pairs as session records that `holder` knows, as far as there is room (forgetting
// settled ones first); the rest count as forgotten.
void take_known_session_records(HubRoom& room, RoomMember& holder,
                                const std::vector<std::pair<std::string, std::uint8_t>>& pairs);

// Inserts or overwrites a session record; the previous kind code when the key was present.
std::optional<std::uint8_t> record_session_record(HubRoom& room, const std::string& key, std::uint8_t kind);

// Room for `new_keys` more session records. A room that reached kMaxSessionRecords forgets the
// records nothing waits for any more (no queued event, no reservation, delivery, upload or routed
// transfer names them): they leave the session records and every member's known records, and
// `forgot_through` takes the join count. False when there is still no room.
bool make_session_record_room(HubRoom& room, std::size_t new_keys);

// Whether a change about `key` may reach the room although the room holds no session record of it:
// the room forgot records to make room, so it may be one of those.
bool may_be_forgotten_session_record(const HubRoom& room, std::string_view key);

// The members (present and departed) a change about a forgotten record goes to: every one that
// was in the room when records were forgotten.
PeerSet forgotten_record_recipients(const HubRoom& room);

// The host member's effective scope becomes the room scope.
void sync_host_member_scope(HubRoom& room);

// (peer id, name) of every member, the host included, by peer id in byte order.
std::vector<PeerInfo> sorted_member_list(const HubRoom& room);

// The scope an answer to `peer_id` carries: the room scope for the host, its switches with the
// member's own rule for a member, with the default rule for anyone else.
SyncScope member_answer_scope(const HubRoom& room, std::string_view peer_id);

// The standard answer: the peer, the host as coordinator, the cursor, the interval, the answer
// scope, the member list and the events; nothing else.
// Whether `peer_id` is asked for its copy of a relay want: it has not answered that it holds none,
// and it did not ask for it, or another member asked too. A member asks for a record the host
// deleted while it holds a copy in another version, so when every member holding one asks, each
// still sends its own for the others.
bool relay_ask_for(const HubRoom& room, const RelayWant& want, std::string_view peer_id);
// Whether the room waits for a copy `peer_id` may hold (its answers then ask it to reconcile).
bool relay_asks_of(const HubRoom& room, std::string_view peer_id);

Response build_room_answer(const HubRoom& room, const std::string& peer_id, std::uint64_t cursor,
                           std::vector<SyncEvent> events);

}  // namespace tova::lan_sync
