#include "lan_sync/status/recovery_state.h"

#include <cerrno>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

// Read and checked without the state's lock: the document, or the load's error code.
Result<recovery::Document> recovery_read_file(const std::filesystem::path& path, std::string_view local_device_id) {
  auto bytes = read_file_bounded(path, kGroupRecoveryMaxBytes, true);
  if (bytes) return read_group_recovery_document(*bytes, local_device_id);
  if (bytes.error().kind == FileReadError::Kind::Os && bytes.error().os_code == ENOENT)
    return recovery::default_recovery_document(std::string(local_device_id));
  return err(std::string(kSyncRecoveryLoadFailed));
}

}  // namespace

std::shared_ptr<RecoveryState> new_discovery_runtime() { return std::make_shared<RecoveryState>(); }

Status<> load_group_recovery_state(RecoveryState& state, const std::filesystem::path& config_dir,
                                   std::string_view local_device_id) {
  TOVA_CHECK(validate_peer_id(local_device_id));
  const std::filesystem::path path = config_dir / kRecoveryFileName;
  auto read = recovery_read_file(path, local_device_id);

  PoisonLock lock(state.mutex);
  ++state.generation;
  state.room_active = false;
  state.repair_error.reset();
  if (!read) {
    state.path.reset();
    state.storage_error = read.error();
    return err(std::move(read).error());
  }
  state.path = path;
  state.document = std::move(read).value();
  state.storage_error.reset();
  state.worker_state = "idle";
  state.connected_at.reset();
  state.peer_table.clear();
  return ok_status();
}

Status<> save_group_recovery_state(RecoveryState& state, const recovery::Document& next) {
  if (!state.path) return err(std::string(kSyncRecoveryLoadFailed));
  auto written = write_group_recovery_file(*state.path, next);
  if (!written) {
    state.storage_error = written.error();
    return written;
  }
  state.document = next;
  state.storage_error.reset();
  return ok_status();
}

Status<> reset_group_recovery_file(RecoveryState& state, const std::filesystem::path& config_dir,
                                   std::string_view new_device_id) {
  TOVA_CHECK(validate_peer_id(new_device_id));
  recovery::Document fresh = recovery::default_recovery_document(std::string(new_device_id));
  {
    PoisonLock lock(state.mutex);
    fresh.enabled = state.document.enabled;
    fresh.startup = state.document.startup;
  }
  TOVA_CHECK(write_group_recovery_file(config_dir / kRecoveryFileName, fresh));
  return load_group_recovery_state(state, config_dir, new_device_id);
}

Status<> remember_recovery_room(RecoveryState& state, const LanSyncStatus& status, bool force) {
  const bool hosting = status.state == kLanStateHosting;
  const bool connected = status.state == kLanStateConnected;
  if (!hosting && !connected) return ok_status();
  if (!status.invitation) return err(std::string(kSyncNotRunning));
  TOVA_TRY(LanInvitation invitation, parse_lan_invitation(*status.invitation));
  std::string secret = hex_encode_bytes(invitation.key);
  secure_wipe(invitation.key);
  if (!status.local_peer_id) return err(std::string(kSyncInvalidPeer));
  const std::string& local_peer = *status.local_peer_id;

  PoisonLock lock(state.mutex);
  if (!state.path) return err(std::string(kSyncRecoveryLoadFailed));
  if (!force && state.document.left) return ok_status();

  recovery::Document next = state.document;
  const bool new_room = !next.room || next.room->secret != secret;
  if (new_room) {
    ++state.generation;
    state.peer_table.clear();
    state.connected_at.reset();
    recovery::Room room;
    room.secret = secret;
    room.local_peer = local_peer;
    room.term = hosting ? recovery::Term{1, next.device_id} : recovery::Term{0, ""};
    room.scope = status.scope;
    room.interval = status.interval_seconds;
    next.room = std::move(room);
    next.blocked.clear();
    next.left = false;
  }
  if (force) {
    next.left = false;
    ++state.generation;
  }

  recovery::Room& room = *next.room;
  const recovery::Room before = room;
  room.local_peer = local_peer;
  room.scope = status.scope;
  room.interval = status.interval_seconds;
  auto [entry, added] = room.members.try_emplace(next.device_id);
  if (added) entry->second.device_id = next.device_id;
  entry->second.peer_id = local_peer;
  entry->second.name = status.device_name;

  if (force || new_room || room != before) {
    // A room the reader would refuse is never written: the next load would lose the whole file.
    TOVA_CHECK(validate_recovery_room(room, next.device_id));
    TOVA_CHECK(save_group_recovery_state(state, next));
    if (force) state.room_active = true;
  }
  if (connected || status.peers.size() > 1) state.room_active = true;
  if (force || new_room) state.repair_error.reset();
  return ok_status();
}

std::optional<recovery::Room> remembered_room_without_blocked(const RecoveryState& state) {
  if (!state.document.room) return std::nullopt;
  recovery::Room room = *state.document.room;
  // Ids of either case name the same device.
  std::erase_if(room.members, [&](const auto& member) {
    for (const auto& id : state.document.blocked)
      if (equal_ignore_ascii_case(member.first, id)) return true;
    return false;
  });
  return room;
}

void abandon_group_recovery_progress(RecoveryState& state) {
  state.repair_error.reset();
  ++state.generation;
  state.worker_state = "idle";
  state.connected_at.reset();
  state.peer_table.clear();
}

namespace {

bool recovery_storage_failed(const RecoveryState& state) {
  return state.storage_error &&
         (state.storage_error->find("SAVE") != std::string::npos ||
          state.storage_error->find("LOAD") != std::string::npos);
}

}  // namespace

std::optional<recovery::Room> usable_remembered_room_locked(const RecoveryState& state) {
  if (!state.path || recovery_storage_failed(state)) return std::nullopt;
  return remembered_room_without_blocked(state);
}

std::optional<recovery::Room> auto_recovery_room(RecoveryState& state) {
  PoisonLock lock(state.mutex);
  if (state.document.left) return std::nullopt;
  const bool switch_on = state.room_active ? state.document.enabled : state.document.startup;
  if (!switch_on) return std::nullopt;
  return usable_remembered_room_locked(state);
}

std::optional<RememberedRoomCopy> remembered_room_for_rejoin(RecoveryState& state) {
  PoisonLock lock(state.mutex);
  auto room = usable_remembered_room_locked(state);
  if (!room) return std::nullopt;
  return RememberedRoomCopy{std::move(*room), state.generation};
}

}  // namespace tova::lan_sync
