// The failure codes that pairing passes between devices and shows to users: what counts as a code,
// which code a text carries, and how a transport failure inside a flow's step is named after the
// step while keeping the transport's own text behind it.
#pragma once

#include <string>
#include <string_view>

namespace tova::lan_sync {

// 5 to 80 characters, starting with "SYNC_", only A-Z and '_'.
bool is_sync_failure_code(std::string_view text);

// The text itself when it is a failure code, else "SYNC_PAIR_FAILED": what a "failed" answer
// carries, on sending and on receiving.
std::string pairing_failure_code(std::string_view text);

// The part before the first colon, trimmed of white space, when it is a failure code; else
// "SYNC_UNKNOWN_ERROR".
std::string sync_error_code(std::string_view text);

// `code` + ": " + `error` when the error's code is a transport failure (timeout, I/O, network,
// connect, truncated frame, unreachable peer, closed connection); else `error` unchanged.
std::string prefix_transport_failure(std::string_view error, std::string_view code);

}  // namespace tova::lan_sync
