// The text readers of the leaf message types: one LAN message value (at most 128 levels deep,
// nothing but white space after it, repeated keys kept for the descriptions to refuse), decoded
// as T; any failure is SYNC_INVALID_MESSAGE.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {

template <typename T>
Result<T> read_leaf_message_text(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::LaterWins, 128});
  if (!parsed) return err(std::string(kSyncInvalidMessage));
  auto value = json::decode<T>(*parsed);
  if (!value) return err(std::string(kSyncInvalidMessage));
  return value;
}

}  // namespace tova::lan_sync
