// The two roles of a peer in a sync exchange: serving requests with scripted answers while logging
// them, and sending one request read from standard input.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "peer_options.h"
#include "peer_records.h"

namespace tova::lan_peer {

struct ServeSetup {
  PeerAddress listen;
  std::array<std::uint8_t, 32> group_key{};
  ScriptedAnswers answers;
  std::string log_path;
  std::string ready_path;  // empty: no ready file
};
// Serves every connection on its own thread until the process is ended; returns only when the
// listener or the log cannot be opened.
std::string serve_requests(ServeSetup setup);

// The request in a `send`'s standard input: the host's reader decides, so a text the host would
// refuse is refused here too; the reader's own description is kept for the person at the shell.
Result<lan_sync::Request> read_request_text(const std::string& text);

Result<lan_sync::Response> send_request(const PeerAddress& to, const std::array<std::uint8_t, 32>& group_key,
                                        const lan_sync::Request& request);

}  // namespace tova::lan_peer
