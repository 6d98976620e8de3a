// The link secrets this device shares with the devices it paired with, one per device, kept in
// `lan-device-links.json` beside the identity file. A pairing stores the secret both sides
// derived; a host seals a member's new room with it after a revocation. The file is read
// strictly, and a store that cannot be read counts as empty: the devices concerned pair again.
// Secrets are never logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::json {
template <typename T>
struct Tag;
template <typename T>
class Record;
}  // namespace tova::json

namespace tova::lan_sync {

inline constexpr std::string_view kDeviceLinksFileName = "lan-device-links.json";
// As many as there can be trusted devices.
inline constexpr std::size_t kMaxDeviceLinks = 64;

using DeviceLinkSecret = std::array<std::uint8_t, 32>;

namespace links {

// The file: {"version":1,"links":{"<device id>":"<64 hex digits>",...}}, compact, ids in lower
// case and in byte order.
struct Document {
  std::uint32_t version = 1;
  std::map<std::string, std::string> links;
  bool operator==(const Document&) const = default;
};

const json::Record<Document>& describe(json::Tag<Document>);

}  // namespace links

// Strict reading of the file's bytes: exactly the two keys, each once, version 1, at most 64
// links, each id 32 hex digits given once (either case), each secret 64 hex digits. Any fault is
// "SYNC_TRUST_LOAD_FAILED".
Result<std::map<std::string, DeviceLinkSecret>> read_device_links(std::string_view bytes);

// The links of `config_dir` by lower-case device id; a missing, unreadable or invalid file is
// empty (and left as it is).
std::map<std::string, DeviceLinkSecret> load_device_links(const std::filesystem::path& config_dir);

// The link secret kept for `device_id` (either case), if any.
std::optional<DeviceLinkSecret> device_link_secret(const std::filesystem::path& config_dir, std::string_view device_id);

// Keeps `secret` for `device_id`, replacing an earlier one; called right after the device was
// trusted. Beyond 64 links, those of devices the identity file no longer trusts go first.
// Written atomically with mode 0600; "SYNC_INVALID_PEER", "SYNC_TRUST_SAVE_FAILED" or
// "SYNC_RANDOM_FAILED", the old file then kept.
Status<> remember_device_link(const std::filesystem::path& config_dir, std::string_view device_id,
                              const DeviceLinkSecret& secret);

// Drops the link of a forgotten device; nothing is written when there was none.
Status<> forget_device_link(const std::filesystem::path& config_dir, std::string_view device_id);

// Drops every link (identity reset, every device forgotten); nothing is written when no file exists.
Status<> forget_all_device_links(const std::filesystem::path& config_dir);

}  // namespace tova::lan_sync
