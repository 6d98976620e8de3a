#include "lan_sync/session/transfer_table.h"

#include <algorithm>
#include <string>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

bool is_request_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Status<> check_transfer_request_id(std::string_view request_id) {
  const bool well_formed = !request_id.empty() && request_id.size() <= 64 &&
                           std::all_of(request_id.begin(), request_id.end(), is_request_id_character);
  if (!well_formed) return err(std::string(kSyncInvalidData));
  return ok_status();
}

}  // namespace tova::lan_sync
