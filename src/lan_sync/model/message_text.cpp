#include "lan_sync/model/message_text.h"

namespace tova::lan_sync {

Result<json::Value> parse_lan_message_json(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::LaterWins, 128});
  if (!parsed) return err(std::string(kSyncInvalidMessage));
  return std::move(*parsed);
}

}  // namespace tova::lan_sync
