// The hosting session's listener: it polls a non-blocking TCP socket, refuses connections from
// outside the local network and beyond the admission shares (admission.h) without a byte on the
// wire, and serves every admitted connection on a thread of its own ("tovaline-lan-peer", one
// request each). It keeps a duplicate of each connection's socket so that a stop, or a newer
// stranger taking an older one's place, can shut the connection down.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/fs_util.h"
#include "core/result.h"
#include "lan_sync/hub/admission.h"
#include "lan_sync/transport/connection.h"

namespace tova::lan_sync {

struct HubHandlerContext;

// Refused connections waiting for their close, at most; beyond it the oldest is closed at once.
inline constexpr std::size_t kMaxHubLingeringRefusals = 256;
// The listener's pause when nothing waits to be accepted.
inline constexpr std::chrono::milliseconds kHubListenerIdlePause{25};
// How long a refused connection stays shut down before it is closed (the loop does not wait for it).
inline constexpr std::chrono::milliseconds kHubRefusedLinger{5};
inline constexpr std::string_view kHubPeerThreadName = "tovaline-lan-peer";

// Whether a member may connect from this socket address: IPv4 10/8, 172.16/12, 192.168/16,
// 127/8, 169.254/16; IPv6 fc00::/7, fe80::/10, ::1. Anything else, or no address, is refused.
bool hub_accepts_peer_address(const sockaddr* address, socklen_t length);

// Asked by a connection once its peer showed the group key: true when it may go on (see
// HubAdmission::authenticate).
using HubAdmissionGate = std::function<bool()>;
// What the listener does with an admitted connection, on the connection's own thread; it owns the
// socket and asks the gate before it reads a request body.
using HubConnectionServer = std::function<void(UniqueFd socket, HubAdmissionGate authenticated)>;

// The system calls the listener makes, replaceable by tests: accept (as accept4 with
// SOCK_CLOEXEC: a descriptor or -1 with errno) and thread creation (throws std::system_error when
// no thread can be made, like std::thread).
struct HubListenerSeams {
  std::function<int(int listener, sockaddr* address, socklen_t* length)> accept;
  std::function<std::thread(std::function<void()>)> spawn;
};
// accept4 and std::thread.
HubListenerSeams default_hub_listener_seams();

// The accept loop on `listener` (not closed here) until the stop flag is set: reaps finished
// connection threads on every pass, refuses what may not connect, serves the rest through
// `serve`; a stranger evicted by a newer one is shut down and its thread joined at once. A connection the system cannot take in (no descriptor, memory or buffer for it, an
// aborted or failed connection, no thread) is refused alone and the loop goes on. On leaving it
// shuts every live connection down, joins their threads and closes the duplicates. Returns the
// fatal error that ended the loop, or success when the stop flag ended it.
Status<> run_hub_accept_loop(int listener, const SyncStopFlag& stop, const HubConnectionServer& serve,
                             const HubListenerSeams& seams);

// The body of the listener thread: the accept loop serving each connection with the protocol's
// server side and `answer_member_request`, then closes the listening socket. A fatal error while
// the stop flag is clear fails the session with the state "error" and the error text; one after
// the stop was asked for is dropped.
void run_sync_listener(UniqueFd listener, std::shared_ptr<HubHandlerContext> context, SyncStopFlag stop);
void run_sync_listener(UniqueFd listener, std::shared_ptr<HubHandlerContext> context, SyncStopFlag stop,
                       const HubListenerSeams& seams);

}  // namespace tova::lan_sync
