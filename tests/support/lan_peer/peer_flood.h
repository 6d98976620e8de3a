// A stranger on the LAN without the group key, for the rig's flood test: it keeps many connects
// open against a room's port and a few sockets that send one byte every two seconds, reopening
// each one the host closes, for a bounded time.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/json.h"
#include "core/result.h"
#include "peer_options.h"

namespace tova::lan_peer {

struct FloodPlan {
  std::uint64_t held = 0;   // connects kept open, each reopened when closed
  std::uint64_t slow = 0;   // sockets sending a byte every two seconds, reopened when closed
  std::chrono::seconds duration{0};
};

struct FloodOutcome {
  std::uint64_t connects = 0;     // connection attempts made
  std::uint64_t closed = 0;       // of them, ended by the host
  std::uint64_t greetings = 0;    // bytes the host wrote on them
  std::uint64_t slow_bytes = 0;   // bytes the slow sockets sent
  std::uint64_t most_open = 0;    // the most sockets open at once
};

const json::Record<FloodOutcome>& describe(json::Tag<FloodOutcome>);

// Runs the plan against `target` until its time is up; fails only when no socket can be made.
Result<FloodOutcome> run_flood(const PeerAddress& target, const FloodPlan& plan);

}  // namespace tova::lan_peer
