// The remembered LAN group in `lan-group-recovery.json`: its records, their exact JSON form, the
// strict reading and the checks a read document passes before it is used, and the atomic writer.
// Nothing here keeps state or takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

inline constexpr std::string_view kRecoveryFileName = "lan-group-recovery.json";
// A larger file is refused unread.
inline constexpr std::size_t kGroupRecoveryMaxBytes = 524'288;
inline constexpr std::size_t kMaxBlockedDevices = 256;
inline constexpr std::size_t kMaxRoomMembers = 256;
inline constexpr std::size_t kMaxMemberAddresses = 8;

namespace recovery {

// The group's leadership term: round 0 means no leader is known (and then leader is empty).
struct Term {
  std::uint64_t round = 0;
  std::string leader;
  bool operator==(const Term&) const = default;
};

struct Room {
  std::string secret;      // the group key as 64 lower-case hex digits
  std::string local_peer;  // this device's peer id in the group
  Term term;
  SyncScope scope;
  std::uint32_t interval = 0;             // seconds: 3, 5 or 10
  std::map<std::string, Member> members;  // by device id; always holds this device
  bool operator==(const Room&) const = default;
};

struct Document {
  std::uint32_t version = 1;
  std::string device_id;
  bool enabled = true;               // automatic repair, once the room was active since launch
  bool startup = true;               // automatic connection, before that
  bool left = false;                 // the user stopped sync or forgot the group
  std::vector<std::string> blocked;  // device ids recovery ignores
  std::optional<Room> room;
  bool operator==(const Document&) const = default;
};

// Objects only, every key present exactly once, no other key; room is null or an object.
const json::Record<Term>& describe(json::Tag<Term>);
const json::Record<Room>& describe(json::Tag<Room>);
const json::Record<Document>& describe(json::Tag<Document>);

// {version 1, that id, both switches on, not left, nothing blocked, no room}.
Document default_recovery_document(std::string device_id);

}  // namespace recovery

// Parses (strictly, SYNC_RECOVERY_LOAD_FAILED on any fault) and checks a document for this
// device: version 1, its own device id byte for byte, at most 256 valid blocked ids, a valid room.
Result<recovery::Document> read_group_recovery_document(std::string_view bytes, std::string_view local_device_id);

// The key, the local peer, the interval, the leader of a known term, every member (stored under
// its own device id, peer ids distinct) and this device among them with the room's local peer.
Status<> validate_recovery_room(const recovery::Room& room, std::string_view local_device_id);
// Valid ids and name, at most 8 addresses, each of the local network.
Status<> validate_recovery_member(const Member& member);

// Appends the entry "room":null or "room":{...} to an object being written.
void serialize_recovery_room(std::string& out, const std::optional<recovery::Room>& room);

// Compact JSON, written atomically (".lan-recovery-<random>.tmp" beside the file; the folder is
// not created); SYNC_RECOVERY_SAVE_FAILED or SYNC_RANDOM_FAILED, the old file then kept.
Status<> write_group_recovery_file(const std::filesystem::path& path, const recovery::Document& document);

}  // namespace tova::lan_sync
