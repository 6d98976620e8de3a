// This device's permanent id and the devices it trusts, kept in `lan-device-identity.json` in the
// configuration folder: the file's records and strict reading, its crash-safe writing, the rules
// for device ids and names that all LAN code applies, and the shared trust state with the
// generations that make a pairing overlapping a forget or a reset fail.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/poison.h"

namespace tova::json {
template <typename T>
struct Tag;
template <typename T>
class Record;
}  // namespace tova::json

namespace tova::lan_sync {

inline constexpr std::string_view kDeviceIdentityFileName = "lan-device-identity.json";
inline constexpr std::size_t kMaxTrustedPeers = 64;

using DeviceId = std::array<std::uint8_t, 16>;

// 32 hex digits of either case -> the 16 bytes; SYNC_INVALID_PEER otherwise. Used for device ids
// and peer ids alike.
Result<DeviceId> validate_peer_id(std::string_view text);
// Not blank, at most 64 characters (Unicode scalar values of the untrimmed text, which must be
// UTF-8), no control character (U+0000-U+001F, U+007F-U+009F); SYNC_INVALID_DEVICE_NAME otherwise.
Status<> validate_device_name(std::string_view name);

namespace trust {

struct Peer {
  std::string id;
  std::string name;
  bool operator==(const Peer&) const = default;
};

// The file: format version 1, this device's id, the trusted devices oldest first.
struct Document {
  std::uint32_t version = 1;
  std::string id;
  std::vector<Peer> peers;
  bool operator==(const Document&) const = default;
};

// Objects only, each key exactly once, no other key.
const json::Record<Peer>& describe(json::Tag<Peer>);
const json::Record<Document>& describe(json::Tag<Document>);

}  // namespace trust

// Strict JSON of the whole file: any fault is the reader's description.
Result<trust::Document> read_device_identity_document(std::string_view bytes);
// One element of "peers", read by the same strict rules.
Result<trust::Peer> read_trusted_peer(std::string_view bytes);
// Version 1, a valid id, at most 64 peers with valid, distinct ids other than the device's own
// and valid names; SYNC_TRUST_LOAD_FAILED otherwise.
Status<> validate_device_identity_document(const trust::Document& document);

// Compact JSON, written atomically (".lan-device-identity-<random>.tmp" beside the file);
// SYNC_TRUST_SAVE_FAILED or SYNC_RANDOM_FAILED, the old file then kept.
Status<> write_device_identity_file(const std::filesystem::path& path, const trust::Document& document);

// The identity of `config_dir`: the file read (at most 128 KiB) and checked, or, when there is
// none, a new id with no peers, written after the folder was created. SYNC_TRUST_LOAD_FAILED for
// a file that is unreadable, too large or invalid (it is left as it is); SYNC_RANDOM_FAILED or
// SYNC_TRUST_SAVE_FAILED when a new identity could not be made.
Result<trust::Document> load_or_create_device_identity(const std::filesystem::path& config_dir);

// The trust state of one LAN runtime. Every field is read and written under `mutex`.
struct DeviceTrustState {
  PoisonMutex mutex;
  std::filesystem::path path;  // of lan-device-identity.json
  trust::Document document;    // what was last read or written successfully
  std::optional<std::string> last_trust_save_error;
  // Raised by every forget of one device, of all devices and by the identity reset.
  std::uint64_t trust_generation = 0;
  // The raised generation of the last forget of all devices or identity reset.
  std::uint64_t trust_reset_generation = 0;
  // Lower-case peer id -> the raised generation at which it was forgotten.
  std::map<std::string, std::uint64_t> forgotten_peer_generations;
};

// This device's id. A poisoned lock is passed over; the id was checked when it was read or made.
// Must not be called while the caller holds the lock.
DeviceId local_device_id(DeviceTrustState& state);

// Trusts a device after a pairing that noted `generation` at its start: a device already trusted
// moves to the end with its new name, the oldest is dropped beyond 64, and the file is rewritten
// before the state changes. SYNC_INVALID_PEER, SYNC_INVALID_DEVICE_NAME, SYNC_STATE_UNAVAILABLE,
// SYNC_PAIR_EXPIRED (a forget or reset happened since `generation`), or the save's error.
Status<> register_trusted_peer(DeviceTrustState& state, std::string_view peer_id, std::string_view name,
                               std::uint64_t generation);

}  // namespace tova::lan_sync
