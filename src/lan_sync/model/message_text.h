// The text of one LAN message: one JSON value at most 128 levels deep with nothing but white
// space after it. Repeated keys are kept for the record descriptions to refuse, so a type that
// ignores further keys (a cancellation, say) also ignores repeats among them.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {

// Any failure is SYNC_INVALID_MESSAGE.
Result<json::Value> parse_lan_message_json(std::string_view text);

// parse_lan_message_json, then the description of T; any failure is SYNC_INVALID_MESSAGE.
template <typename T>
Result<T> read_lan_message_text(std::string_view text) {
  auto parsed = parse_lan_message_json(text);
  if (!parsed) return err(std::move(parsed).error());
  auto value = json::decode<T>(*parsed);
  if (!value) return err(std::string(kSyncInvalidMessage));
  return value;
}

}  // namespace tova::lan_sync
