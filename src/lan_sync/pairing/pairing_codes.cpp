/*
 * Recognises failure codes by their form alone, not against a list of known ones, and builds the
 * other functions on that test. Only the transport failures are listed by name.
 */
#include "lan_sync/pairing/pairing_codes.h"

#include <algorithm>
#include <array>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

// The failures of the connection itself, as opposed to a refusal by the peer or a local check.
constexpr std::array<std::string_view, 7> kCodesTransportFailures = {
    "SYNC_TIMEOUT",        "SYNC_IO_FAILED",        "SYNC_NETWORK_ERROR",     "SYNC_CONNECT_FAILED",
    "SYNC_TRUNCATED_FRAME", "SYNC_PEER_UNREACHABLE", "SYNC_CONNECTION_CLOSED",
};

// Unlike the C library's isspace, this does not depend on the locale and is defined for negative
// char values.
bool codes_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view codes_trim(std::string_view text) {
  while (!text.empty() && codes_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && codes_is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_sync_failure_code(std::string_view text) {
  return text.size() >= 5 && text.size() <= 80 && text.starts_with("SYNC_") &&
         std::ranges::all_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

std::string pairing_failure_code(std::string_view text) {
  return std::string(is_sync_failure_code(text) ? text : kSyncPairFailed);
}

std::string sync_error_code(std::string_view text) {
  // Without a colon, find gives npos and the whole text is taken as the head.
  const std::string_view head = codes_trim(text.substr(0, text.find(':')));
  return std::string(is_sync_failure_code(head) ? head : kSyncUnknownError);
}

// With code "SYNC_STEP", the error "SYNC_TIMEOUT: read" becomes "SYNC_STEP: SYNC_TIMEOUT: read",
// from which sync_error_code then reads "SYNC_STEP". A refusal keeps its own code in front.
std::string prefix_transport_failure(std::string_view error, std::string_view code) {
  const std::string found = sync_error_code(error);
  if (std::ranges::find(kCodesTransportFailures, found) == kCodesTransportFailures.end()) return std::string(error);
  std::string out;
  out.reserve(code.size() + 2 + error.size());
  out.append(code).append(": ").append(error);
  return out;
}

}  // namespace tova::lan_sync
