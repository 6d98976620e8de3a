/*
 * Answers the file requests of a room's members, from the start of an upload to the receipts of
 * its delivery. hub_accept_transfer admits the caller as a present member and hands the message to
 * the handler for its type. The handlers share the room's transfer controls, announced uploads and
 * deliveries, and uploads and reads consult the controls before they touch the file table. Begin
 * and write must use the same upload name, while reads, receipts and failures need an existing
 * delivery that lists the caller as a target. Refusals come back as error codes, but a paused
 * transfer is a normal answer.
 */
#include "lan_sync/hub/file_requests.h"

#include <algorithm>
#include <variant>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/auto_files/ready.h"
#include "lan_sync/hub/auto_files/reserve.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/hub/transfers.h"
#include "lan_sync/model/request.h"

namespace tova::lan_sync {
namespace {

struct UnbuiltSessionFileTable final : SessionFileTable {
  Result<std::string> prepared_file_path(const SyncFile&) override { return hub_file_code(kSyncFileNotReady); }
  Status<> hold_prepared_file(std::string_view, const SyncFile&) override { return hub_file_code(kSyncFileNotReady); }
  Status<> release_prepared_file(std::string_view, const SyncFile&) override { return ok_status(); }
  Result<std::uint64_t> prepare_file_upload(std::string_view, const SyncFile&) override {
    return hub_file_code(kSyncFileNotReady);
  }
  Result<std::uint64_t> accept_file_chunk(std::string_view, std::string_view, std::uint64_t,
                                          std::span<const std::uint8_t>) override {
    return hub_file_code(kSyncFileNotReady);
  }
  Result<std::vector<std::uint8_t>> read_sync_file_chunk(const SyncFile&, std::uint64_t) override {
    return hub_file_code(kSyncFileNotReady);
  }
  void discard_file_upload(std::string_view, const SyncFile&) override {}
  bool holds(std::string_view) override { return false; }
};

// The room answer to a file request, carrying its file reply.
Response file_answer(const HubRoom& room, const std::string& requester, FileReply reply) {
  // The requester must be a present member, because the find result is used without a test.
  // hub_accept_transfer establishes this just before it dispatches.
  Response response = build_room_answer(room, requester, room.members.find(requester)->second.cursor, {});
  response.file_reply = std::move(reply);
  return response;
}

// The two shapes of a file reply: a transfer's state, or an offset with the bytes from there.
FileReply hub_file_state_reply(bool paused, bool cancelled) {
  FileReply reply;
  reply.paused = paused;
  reply.cancelled = cancelled;
  return reply;
}
FileReply hub_file_offset_reply(std::uint64_t offset, std::vector<std::uint8_t> data = {}) {
  FileReply reply;
  reply.offset = offset;
  reply.data = std::move(data);
  return reply;
}

// A pause is a successful answer with the paused flag set, so the peer can tell it from a refusal
// and no bytes are stored or sent.
Response paused_file_answer(const HubRoom& room, const std::string& requester) {
  return file_answer(room, requester, hub_file_state_reply(true, false));
}

// Null means nobody has set a control for the key, which callers treat as neither paused nor
// cancelled. The pointer leads into the room's table, so use it before that table changes.
const HubTransferControl* control_of(const HubRoom& room, std::string_view key) {
  const auto control = room.transfer_controls.find(key);
  return control == room.transfer_controls.end() ? nullptr : &control->second;
}

// (paused, cancelled) of a key as the sender or a target sees it.
Result<HubTransferControl> transfer_control_state(const HubRoom& room, const std::string& requester,
                                               std::string_view key) {
  // Once a delivery exists, its sender and its targets may ask. Before that only the key's owner
  // may, since no targets are known yet.
  if (const auto delivery = room.file_deliveries.find(key); delivery != room.file_deliveries.end()) {
    if (delivery->second.sender != requester && !delivery->second.targets.contains(requester)) {
      return hub_file_code(kSyncTransferInvalidTarget);
    }
  } else if (auto owner = check_transfer_key_owner(room, requester, key); !owner.ok()) {
    // A withdrawn auto file makes the owner check fail with the cancelled code. Here that is the
    // answer to the question asked, so it becomes a state; other errors are passed on.
    if (owner.error() == kSyncTransferCancelled) return HubTransferControl{.paused = false, .cancelled = true};
    return err(std::move(owner).error());
  }
  HubTransferControl state;
  if (const HubTransferControl* control = control_of(room, key)) {
    state.paused = control->paused;
    // An explicit cancel settles the matter, so the scope test below is skipped.
    if (control->cancelled) {
      state.cancelled = true;
      return state;
    }
  }
  // Keys without an auto file reservation give false here, so ordinary transfers stay uncancelled.
  state.cancelled = auto_file_withdrawn(room, key);
  return state;
}

// The "target left" error is worked out on each call and not stored. It replaces an earlier error
// of an absent target, but a target that completed before leaving keeps its clean receipt.
FileReceipt target_receipt(const HubRoom& room, const TargetProgress& progress) {
  FileReceipt receipt{progress.peer_id, progress.bytes, progress.complete, progress.error};
  if (!progress.complete && !room.members.contains(progress.peer_id)) {
    receipt.error = std::string(kSyncTransferTargetLeft);
  }
  return receipt;
}

// The delivery of `key` with `requester` among its targets.
Result<FileDelivery*> delivery_for_target(HubRoom& room, const std::string& requester, std::string_view key) {
  const auto delivery = room.file_deliveries.find(key);
  if (delivery == room.file_deliveries.end()) return hub_file_code(kSyncFileNotReady);
  if (!delivery->second.targets.contains(requester)) return hub_file_code(kSyncTransferInvalidTarget);
  return &delivery->second;
}

// Sets pause or cancel on a transfer key of the caller. The key must be the caller's peer id, then
// kTransferKeyMarker, then a valid transfer id; with any other prefix the answer is
// kSyncInvalidPeer.
Result<Response> file_control(HubRoom& room, const Request::FileControl& request) {
  const std::string prefix = request.peer_id + std::string(kTransferKeyMarker);
  if (!request.key.starts_with(prefix)) return hub_file_code(kSyncInvalidPeer);
  if (!is_valid_transfer_id(std::string_view(request.key).substr(prefix.size()))) return hub_file_code(kSyncInvalidData);
  auto control = room.transfer_controls.find(request.key);
  if (control == room.transfer_controls.end()) {
    // The limit applies to new keys only, so a transfer that already has a control can still be
    // paused or cancelled when the table is full.
    if (room.transfer_controls.size() >= kMaxTransferControls) return hub_file_code(kSyncSessionLimit);
    control = room.transfer_controls.emplace(request.key, HubTransferControl{}).first;
  }
  HubTransferControl& entry = control->second;
  // Cancelling is final: the flag is only ever switched on here, and a cancelled entry is never
  // paused. For example, a cancelled entry that receives paused=true, cancelled=false stays
  // cancelled=true, paused=false.
  entry.cancelled = entry.cancelled || request.cancelled;
  entry.paused = entry.cancelled ? false : request.paused;
  // Copied so that the answer does not depend on the table entry after the calls below, which
  // receive the room as mutable.
  const HubTransferControl state = entry;
  if (state.cancelled) {
    drop_announced_upload(room, request.key);
    // The hold is taken off with the delivery's own file description, so there is something to
    // release only when a delivery exists.
    if (const auto delivery = room.file_deliveries.find(request.key); delivery != room.file_deliveries.end()) {
      release_delivery_hold(room, request.key, delivery->second.file);
    }
  }
  return file_answer(room, request.peer_id, hub_file_state_reply(state.paused, state.cancelled));
}

// Open to the sender and the targets alike, and changes nothing in the controls or deliveries.
Result<Response> file_state(HubRoom& room, const Request::FileState& request) {
  auto state = transfer_control_state(room, request.peer_id, request.key);
  if (!state.ok()) return err(std::move(state).error());
  return file_answer(room, request.peer_id, hub_file_state_reply(state->paused, state->cancelled));
}

// The checks an upload under a transfer key passes first: the key's owner, then its control.
// Gives whether the transfer is paused (nothing is to be stored then).
Result<bool> upload_paused(const HubRoom& room, const std::string& requester, const std::string& key) {
  // Unlike in transfer_control_state, a withdrawn auto file stays an error here, so its upload is
  // refused with kSyncTransferCancelled.
  if (auto owner = check_transfer_key_owner(room, requester, key); !owner.ok()) return err(std::move(owner).error());
  if (const HubTransferControl* control = control_of(room, key)) {
    if (control->cancelled) return hub_file_code(kSyncTransferCancelled);
    if (control->paused) return true;
  }
  return false;
}

// Starts an upload and answers with the offset the file table gives. Ownership, control and the
// table limit are tested first, so a refused or paused begin never reaches the file table.
Result<Response> file_begin(HubRoom& room, const Request::FileBegin& request) {
  if (request.transfer_key) {
    auto paused = upload_paused(room, request.peer_id, *request.transfer_key);
    if (!paused.ok()) return err(std::move(paused).error());
    if (*paused) return paused_file_answer(room, request.peer_id);
    // Members name the keys, so the table is bounded like the transfer controls.
    if (!room.announced_uploads.contains(*request.transfer_key) &&
        room.announced_uploads.size() >= kMaxAnnouncedUploads) {
      return hub_file_code(kSyncSessionLimit);
    }
  }
  if (!room.file_table) return hub_file_code(kSyncFileNotReady);
  // Without a transfer key the upload is filed under the peer id, and neither controls nor
  // announcements apply to it. file_write derives the name the same way; the two must stay alike
  // or chunks would miss their upload.
  const std::string& upload_name = request.transfer_key ? *request.transfer_key : request.peer_id;
  auto offset = room.file_table->prepare_file_upload(upload_name, request.file);
  if (!offset.ok()) return err(std::move(offset).error());
  // Announced only once the table took the upload: a refused begin leaves the earlier one.
  if (request.transfer_key) record_announced_upload(room, *request.transfer_key, request.file);
  return file_answer(room, request.peer_id, hub_file_offset_reply(*offset));
}

// The owner and control are tested again for every chunk, so a pause or cancel made in the middle
// of an upload takes effect at the next chunk.
Result<Response> file_write(HubRoom& room, const Request::FileWrite& request) {
  if (request.transfer_key) {
    auto paused = upload_paused(room, request.peer_id, *request.transfer_key);
    if (!paused.ok()) return err(std::move(paused).error());
    if (*paused) return paused_file_answer(room, request.peer_id);
  }
  if (!room.file_table) return hub_file_code(kSyncFileNotReady);
  const std::string& upload_name = request.transfer_key ? *request.transfer_key : request.peer_id;
  auto offset = room.file_table->accept_file_chunk(upload_name, request.sha256, request.offset, request.data);
  if (!offset.ok()) return err(std::move(offset).error());
  return file_answer(room, request.peer_id, hub_file_offset_reply(*offset));
}

// Serves one chunk to a target. The state test also lets the sender through, so
// delivery_for_target must still follow it to admit targets only.
Result<Response> file_read(HubRoom& room, const Request::FileRead& request) {
  auto state = transfer_control_state(room, request.peer_id, request.key);
  if (!state.ok()) return err(std::move(state).error());
  if (state->cancelled) return hub_file_code(kSyncTransferCancelled);
  if (state->paused) return paused_file_answer(room, request.peer_id);
  auto delivery = delivery_for_target(room, request.peer_id, request.key);
  if (!delivery.ok()) return err(std::move(delivery).error());
  FileDelivery& entry = **delivery;
  // An offset equal to the size passes and is left to the table. With a size of 1000, offset 1000
  // goes on and 1001 is refused.
  if (request.offset > entry.file.size) return hub_file_code(kSyncFileInvalidOffset);
  if (!room.file_table) return hub_file_code(kSyncFileNotReady);
  auto chunk = room.file_table->read_sync_file_chunk(entry.file, request.offset);
  if (!chunk.ok()) return err(std::move(chunk).error());
  TargetProgress& progress = entry.targets.find(request.peer_id)->second;
  // Progress counts the offset asked for, not the chunk about to be sent, whose arrival is still
  // unknown. The maximum keeps a repeated read from lowering it: from 0 bytes, reads at 0, 4096
  // and 0 leave 4096. Completion is set only by file_received.
  progress.bytes = std::max(progress.bytes, request.offset);
  return file_answer(room, request.peer_id, hub_file_offset_reply(request.offset, std::move(chunk).value()));
}

// Marks the caller's copy as complete and clears an earlier failure, so a target that failed and
// then succeeded ends with a clean receipt.
Result<Response> file_received(HubRoom& room, const Request::FileReceived& request) {
  auto delivery = delivery_for_target(room, request.peer_id, request.key);
  if (!delivery.ok()) return err(std::move(delivery).error());
  FileDelivery& entry = **delivery;
  TargetProgress& progress = entry.targets.find(request.peer_id)->second;
  progress.complete = true;
  progress.bytes = entry.file.size;
  progress.error.reset();
  // The list cannot be empty, since the caller is in it. A target that has left still counts as
  // long as it is listed.
  const bool all_complete =
      std::ranges::all_of(entry.targets, [](const auto& target) { return target.second.complete; });
  if (all_complete) {
    // The entry is a reference into the room, which both calls below may change, so the file is
    // copied out first.
    const SyncFile file = entry.file;
    release_delivery_hold(room, request.key, file);
    drop_announced_upload(room, request.key);
  }
  return file_answer(room, request.peer_id, FileReply{});
}

// Records a target's failure for the sender to see in its receipts. A failure reported after
// completion is ignored, and the delivery and its hold stay, so the target may still read again
// and complete.
Result<Response> file_failed(HubRoom& room, const Request::FileFailed& request) {
  auto delivery = delivery_for_target(room, request.peer_id, request.key);
  if (!delivery.ok()) return err(std::move(delivery).error());
  TargetProgress& progress = (*delivery)->targets.find(request.peer_id)->second;
  if (!progress.complete) progress.error = as_sync_error_code(request.error);
  return file_answer(room, request.peer_id, FileReply{});
}

// Gives the sender one receipt per target. Targets are refused with kSyncInvalidPeer, as the
// receipts show the progress of the others.
Result<Response> transfer_file_status(HubRoom& room, const Request::FileStatus& request) {
  const auto delivery = room.file_deliveries.find(request.key);
  if (delivery == room.file_deliveries.end()) return hub_file_code(kSyncFileNotReady);
  if (delivery->second.sender != request.peer_id) return hub_file_code(kSyncInvalidPeer);
  FileReply reply;
  for (const auto& [peer, progress] : delivery->second.targets) reply.receipts.push_back(target_receipt(room, progress));
  if (const HubTransferControl* control = control_of(room, request.key)) {
    reply.paused = control->paused;
    reply.cancelled = control->cancelled;
  }
  return file_answer(room, request.peer_id, std::move(reply));
}

// The message types handled here. A new kind needs both an entry in this list and a dispatch
// overload: without the entry it is answered with kSyncInvalidData at run time.
template <typename T>
concept FileRequestKind =
    std::same_as<T, Request::FileControl> || std::same_as<T, Request::FileState> ||
    std::same_as<T, Request::FileBegin> || std::same_as<T, Request::FileWrite> || std::same_as<T, Request::FileRead> ||
    std::same_as<T, Request::FileReceived> || std::same_as<T, Request::FileFailed> ||
    std::same_as<T, Request::FileStatus>;

// One overload per message type, so the visitor in hub_accept_transfer can make the same call for
// each and the compiler picks the handler.
Result<Response> dispatch(HubRoom& room, const Request::FileControl& r) { return file_control(room, r); }
Result<Response> dispatch(HubRoom& room, const Request::FileState& r) { return file_state(room, r); }
Result<Response> dispatch(HubRoom& room, const Request::FileBegin& r) { return file_begin(room, r); }
Result<Response> dispatch(HubRoom& room, const Request::FileWrite& r) { return file_write(room, r); }
Result<Response> dispatch(HubRoom& room, const Request::FileRead& r) { return file_read(room, r); }
Result<Response> dispatch(HubRoom& room, const Request::FileReceived& r) { return file_received(room, r); }
Result<Response> dispatch(HubRoom& room, const Request::FileFailed& r) { return file_failed(room, r); }
Result<Response> dispatch(HubRoom& room, const Request::FileStatus& r) { return transfer_file_status(room, r); }

}  // namespace

std::shared_ptr<SessionFileTable> new_unbuilt_session_file_table() {
  return std::make_shared<UnbuiltSessionFileTable>();
}

// Lets a peer's error text through only when it has the form of a code: "SYNC_" followed by
// nothing but capitals and underscores. "SYNC_DISK_FULL" is kept, while "SYNC_ERR1" (a digit) or
// free text becomes kSyncLocalDataError.
std::string as_sync_error_code(std::string_view text) {
  const bool is_code = text.size() > 4 && text.starts_with("SYNC_") &&
                       std::ranges::all_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
  return is_code ? std::string(text) : std::string(kSyncLocalDataError);
}

Result<Response> hub_accept_transfer(HubRoom& room, const Request& request) {
  return std::visit(
      [&](const auto& message) -> Result<Response> {
        using T = std::decay_t<decltype(message)>;
        if constexpr (FileRequestKind<T>) {
          // Expiry runs before the lookup, so a caller that has been idle too long gets
          // kSyncSessionExpired instead of being revived by this request, and the iterator is
          // taken after members may have been removed.
          expire_idle_members(room);
          const auto member = room.members.find(message.peer_id);
          if (member == room.members.end()) return hub_file_code(kSyncSessionExpired);
          // Stamped before dispatch, so even a request that is then refused counts as a sign of
          // life.
          member->second.last_seen = clock().monotonic();
          return dispatch(room, message);
        } else {
          return hub_file_code(kSyncInvalidData);
        }
      },
      request.message);
}

// Accepts two forms of key, both starting with the requester's id: a transfer key with a valid id,
// or an auto file key with a matching session record. The prefix test comes first in each
// condition, so the substr after it never starts past the end of the key.
Status<> check_transfer_key_owner(const HubRoom& room, std::string_view requester, std::string_view key) {
  if (key.starts_with(requester) && key.substr(requester.size()).starts_with(kTransferKeyMarker)) {
    if (!is_valid_transfer_id(key.substr(requester.size() + kTransferKeyMarker.size()))) {
      return hub_file_code(kSyncInvalidData);
    }
    return ok_status();
  }
  if (key.starts_with(requester) && key.substr(requester.size()).starts_with(kAutoFileKeyMarker)) {
    // The form of an auto file key proves nothing by itself. It must be recorded in the session as
    // a PathFile, otherwise the check falls through to kSyncInvalidPeer.
    const auto record = room.session_records.find(key);
    if (record != room.session_records.end() &&
        record->second == static_cast<std::uint8_t>(SyncRecordKind::PathFile)) {
      if (auto_file_withdrawn(room, key)) return hub_file_code(kSyncTransferCancelled);
      return ok_status();
    }
  }
  return hub_file_code(kSyncInvalidPeer);
}

// True when a reserved auto file may no longer travel: either it was marked withdrawn, or its
// reserved change falls outside its owner's present answer scope. A key without a reservation
// gives false.
bool auto_file_withdrawn(const HubRoom& room, std::string_view key) {
  const auto reservation = room.auto_files.find(key);
  if (reservation == room.auto_files.end()) return false;
  if (reservation->second.withdrawn) return true;
  // Tested against the scope at the time of the call and not stored, so a change of scope takes
  // effect at the next request without the reservation being touched.
  return !change_matches_scope(member_answer_scope(room, reservation->second.owner),
                               reservation->second.reserved_change);
}

}  // namespace tova::lan_sync
