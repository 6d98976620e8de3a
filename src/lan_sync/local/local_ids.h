// Local ids of records created from received changes: a fixed prefix per kind and the lower-case
// hexadecimal SHA-256 of the wire key, so one key always names the same local record on every
// apply, retry and later session. Also the one test for whether a key came by device transfer,
// which decides the received folders and flags.
#pragma once

#include <string>
#include <string_view>

namespace tova::lan_sync {

// 64 lower-case hexadecimal digits: the SHA-256 of the key's UTF-8 bytes. Names the folder of a
// received record's files too.
std::string wire_key_digest(std::string_view wire_key);

// A key of a device transfer contains ":transfer-"; every other key is a LAN sync key.
bool is_transfer_wire_key(std::string_view wire_key);

// The folder word of a received record's files: "lan-transfer" for a transfer key, else
// "lan-sync" (as in "assets/lan-sync", "assets/paste/lan-transfer").
std::string_view received_folder_name(std::string_view wire_key);

// "lan-" + digest: an image record made from a received image record change.
std::string lan_image_record_id(std::string_view wire_key);
// "lan-paste-" + digest: a received paste item.
std::string lan_paste_item_id(std::string_view wire_key);
// "lan-live-" + digest: a paste item saved from received live text.
std::string lan_live_item_id(std::string_view wire_key);
// "lan-file-" + digest: a received path reference, or an image record made from a transferred
// image file.
std::string lan_file_record_id(std::string_view wire_key);

}  // namespace tova::lan_sync
