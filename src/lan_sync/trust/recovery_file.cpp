#include "lan_sync/trust/recovery_file.h"

#include <algorithm>
#include <set>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/local_address.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/lan_file.h"

namespace tova::lan_sync {

namespace {

constexpr std::string_view kGroupRecoveryTemporaryPrefix = ".lan-recovery-";

Err<std::string> recovery_file_invalid() { return err(std::string(kSyncRecoveryInvalid)); }

// The members object: each value must be an object (the member record alone would also take
// its array form, which this file never holds).
Status<> recovery_read_members(const json::Value& v, std::map<std::string, Member>& out) {
  if (!v.is_object()) return err(json::invalid_type(v, "a map"));
  std::map<std::string, Member> members;
  for (const auto& [key, member] : v.as_object()) {
    if (!member.is_object()) return err(json::invalid_type(member, "struct Member"));
    TOVA_TRY(Member read, json::decode<Member>(member));
    members.insert_or_assign(key, std::move(read));
  }
  out = std::move(members);
  return ok_status();
}

}  // namespace

namespace recovery {

const json::Record<Term>& describe(json::Tag<Term>) {
  static const auto& r = json::describe_record<Term>("Term", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("round", &Term::round).required();
    r.field("leader", &Term::leader).required();
  });
  return r;
}

const json::Record<Room>& describe(json::Tag<Room>) {
  static const auto& r = json::describe_record<Room>("Room", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("secret", &Room::secret).required();
    r.field("localPeer", &Room::local_peer).required();
    r.field("term", &Room::term).required();
    r.field("scope", &Room::scope).required();
    r.field("interval", &Room::interval).required();
    r.field("members", &Room::members).required().read_with(recovery_read_members);
  });
  return r;
}

const json::Record<Document>& describe(json::Tag<Document>) {
  static const auto& r = json::describe_record<Document>("Document", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("version", &Document::version).required();
    r.field("deviceId", &Document::device_id).required();
    r.field("enabled", &Document::enabled).required();
    r.field("startup", &Document::startup).required();
    r.field("left", &Document::left).required();
    r.field("blocked", &Document::blocked).required();
    r.field("room", &Document::room).required();
  });
  return r;
}

Document default_recovery_document(std::string device_id) {
  Document document;
  document.device_id = std::move(device_id);
  return document;
}

}  // namespace recovery

Status<> validate_recovery_member(const Member& member) {
  TOVA_CHECK(validate_peer_id(member.device_id));
  TOVA_CHECK(validate_peer_id(member.peer_id));
  TOVA_CHECK(validate_device_name(member.name));
  if (member.addresses.size() > kMaxMemberAddresses) return recovery_file_invalid();
  for (const auto& address : member.addresses) TOVA_CHECK(ensure_local_network_address(address));
  return ok_status();
}

Status<> validate_recovery_room(const recovery::Room& room, std::string_view local_device_id) {
  TOVA_CHECK(parse_group_key_hex(room.secret));
  TOVA_CHECK(validate_peer_id(room.local_peer));
  if ((room.interval != 3 && room.interval != 5 && room.interval != 10) || room.members.size() > kMaxRoomMembers)
    return recovery_file_invalid();
  if (room.term.round != 0) TOVA_CHECK(validate_peer_id(room.term.leader));
  // Peer ids of either case name the same peer: they are compared as the bytes they encode.
  std::set<DeviceId> peer_ids;
  for (const auto& [key, member] : room.members) {
    TOVA_CHECK(validate_recovery_member(member));
    if (key != member.device_id || !peer_ids.insert(*validate_peer_id(member.peer_id)).second)
      return recovery_file_invalid();
  }
  const auto local = room.members.find(std::string(local_device_id));
  if (local == room.members.end() || *validate_peer_id(local->second.peer_id) != *validate_peer_id(room.local_peer))
    return recovery_file_invalid();
  return ok_status();
}

Result<recovery::Document> read_group_recovery_document(std::string_view bytes, std::string_view local_device_id) {
  const auto load_failed = [] { return err(std::string(kSyncRecoveryLoadFailed)); };
  if (bytes.size() > kGroupRecoveryMaxBytes) return load_failed();
  auto parsed = json::parse(bytes, json::ParseOptions{json::DuplicateKeys::Refuse, 128});
  if (!parsed) return load_failed();
  auto document = json::decode<recovery::Document>(*parsed);
  if (!document) return load_failed();
  if (document->version != 1 || document->device_id != local_device_id || document->blocked.size() > kMaxBlockedDevices)
    return load_failed();
  for (const auto& id : document->blocked) TOVA_CHECK(validate_peer_id(id));
  if (document->room) TOVA_CHECK(validate_recovery_room(*document->room, local_device_id));
  return document;
}

void serialize_recovery_room(std::string& out, const std::optional<recovery::Room>& room) {
  if (out.empty() || out.back() != '{') out.push_back(',');
  out += "\"room\":";
  json::encode_into(out, room);
}

Status<> write_group_recovery_file(const std::filesystem::path& path, const recovery::Document& document) {
  const std::string bytes = json::encode_text(document);
  auto written = replace_lan_file(path, kGroupRecoveryTemporaryPrefix, bytes);
  if (written) return ok_status();
  return err(std::string(written.error() == LanFileWriteFailure::Random ? kSyncRandomFailed : kSyncRecoverySaveFailed));
}

}  // namespace tova::lan_sync
