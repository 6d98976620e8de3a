#include "lan_sync/local/local_ids.h"

#include "core/crypto.h"

namespace tova::lan_sync {

namespace {
std::string prefixed_local_id(std::string_view prefix, std::string_view wire_key) {
  std::string id(prefix);
  id += wire_key_digest(wire_key);
  return id;
}
}  // namespace

std::string wire_key_digest(std::string_view wire_key) { return sha256_hex_of(wire_key); }

bool is_transfer_wire_key(std::string_view wire_key) { return wire_key.find(":transfer-") != std::string_view::npos; }

std::string_view received_folder_name(std::string_view wire_key) {
  return is_transfer_wire_key(wire_key) ? "lan-transfer" : "lan-sync";
}

std::string lan_image_record_id(std::string_view wire_key) { return prefixed_local_id("lan-", wire_key); }
std::string lan_paste_item_id(std::string_view wire_key) { return prefixed_local_id("lan-paste-", wire_key); }
std::string lan_live_item_id(std::string_view wire_key) { return prefixed_local_id("lan-live-", wire_key); }
std::string lan_file_record_id(std::string_view wire_key) { return prefixed_local_id("lan-file-", wire_key); }

}  // namespace tova::lan_sync
