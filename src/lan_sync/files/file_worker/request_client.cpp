#include "lan_sync/files/file_worker/request_client.h"

#include <string>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/member_worker.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/request.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

namespace {

// The host's own requests go to its hub in this process, with the room locked for the handler.
Result<Response> ask_own_hub(SharedHubRoom& shared, const Request& request) {
  auto room = lock_hub_room(shared);
  if (!room) return err(std::string(kSyncStateUnavailable));
  return hub_accept_transfer(**room, request);
}

}  // namespace

Result<FileReply> send_file_request(LanSession& session, const Request& request) {
  if (session.stop_requested()) return err(std::string(kSyncStopped));
  if (session.host_room) {
    const std::shared_ptr<SharedHubRoom> room = session.host_room;
    return request_file_reply([&room](const Request& r) { return ask_own_hub(*room, r); }, request);
  }
  if (!session.host_send) return err(std::string(kSyncInvalidResponse));
  return request_file_reply(session.host_send, request);
}

}  // namespace tova::lan_sync
