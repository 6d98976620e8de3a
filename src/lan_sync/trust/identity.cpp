#include "lan_sync/trust/identity.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/fs_util.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/lan_file.h"

namespace tova::lan_sync {

namespace {

constexpr std::size_t kDeviceNameMaxChars = 64;
// A file larger than 128 KiB is refused unread.
constexpr std::size_t kDeviceIdentityMaxBytes = 131'072;
constexpr std::string_view kDeviceIdentityTemporaryPrefix = ".lan-device-identity-";

// The scalar value starting at `text[i]` of well-formed UTF-8, and how many bytes it takes.
char32_t identity_next_scalar(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) scalar = scalar << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return scalar;
}

template <typename T>
Result<T> identity_read_strict(std::string_view bytes) {
  auto parsed = json::parse(bytes, json::ParseOptions{json::DuplicateKeys::Refuse, 128});
  if (!parsed) return err(parsed.error().to_string());
  return json::decode<T>(*parsed);
}

Err<std::string> identity_load_failed() { return err(std::string(kSyncTrustLoadFailed)); }

}  // namespace

Result<DeviceId> validate_peer_id(std::string_view text) {
  DeviceId id{};
  if (!decode_hex_exact(text, id)) return err(std::string(kSyncInvalidPeer));
  return id;
}

Status<> validate_device_name(std::string_view name) {
  const auto refused = [] { return err(std::string(kSyncInvalidDeviceName)); };
  if (!is_valid_utf8(name) || trim_white_space(name).empty()) return refused();
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size(); ++count) {
    const char32_t c = identity_next_scalar(name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return refused();
  }
  if (count > kDeviceNameMaxChars) return refused();
  return ok_status();
}

namespace trust {

const json::Record<Peer>& describe(json::Tag<Peer>) {
  static const auto& r = json::describe_record<Peer>("Peer", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("id", &Peer::id).required();
    r.field("name", &Peer::name).required();
  });
  return r;
}

const json::Record<Document>& describe(json::Tag<Document>) {
  static const auto& r = json::describe_record<Document>("Document", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("version", &Document::version).required();
    r.field("id", &Document::id).required();
    r.field("peers", &Document::peers).required();
  });
  return r;
}

}  // namespace trust

Result<trust::Document> read_device_identity_document(std::string_view bytes) {
  return identity_read_strict<trust::Document>(bytes);
}

Result<trust::Peer> read_trusted_peer(std::string_view bytes) { return identity_read_strict<trust::Peer>(bytes); }

Status<> validate_device_identity_document(const trust::Document& document) {
  if (document.version != 1 || document.peers.size() > kMaxTrustedPeers) return identity_load_failed();
  auto own = validate_peer_id(document.id);
  if (!own) return identity_load_failed();
  // Ids are compared as the bytes they encode: either case names the same device.
  std::vector<DeviceId> seen{*own};
  for (const auto& peer : document.peers) {
    auto id = validate_peer_id(peer.id);
    if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end() || !validate_device_name(peer.name))
      return identity_load_failed();
    seen.push_back(*id);
  }
  return ok_status();
}

Status<> write_device_identity_file(const std::filesystem::path& path, const trust::Document& document) {
  const std::string bytes = json::encode_text(document);
  auto written = replace_lan_file(path, kDeviceIdentityTemporaryPrefix, bytes);
  if (written) return ok_status();
  return err(std::string(written.error() == LanFileWriteFailure::Random ? kSyncRandomFailed : kSyncTrustSaveFailed));
}

Result<trust::Document> load_or_create_device_identity(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / kDeviceIdentityFileName;
  auto bytes = read_file_bounded(path, kDeviceIdentityMaxBytes, true);
  if (bytes) {
    auto document = read_device_identity_document(*bytes);
    if (!document) return identity_load_failed();
    TOVA_CHECK(validate_device_identity_document(*document));
    return document;
  }
  if (bytes.error().kind != FileReadError::Kind::Os || bytes.error().os_code != ENOENT) return identity_load_failed();

  TOVA_TRY(std::string id, new_random_hex_id());
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return err(std::string(kSyncTrustSaveFailed));
  trust::Document document{1, std::move(id), {}};
  TOVA_CHECK(write_device_identity_file(path, document));
  return document;
}

DeviceId local_device_id(DeviceTrustState& state) {
  PoisonLock lock(state.mutex);
  auto id = validate_peer_id(state.document.id);
  if (!id) throw std::logic_error("the trust state holds an invalid device id");
  return *id;
}

Status<> register_trusted_peer(DeviceTrustState& state, std::string_view peer_id, std::string_view name,
                               std::uint64_t generation) {
  TOVA_TRY(const DeviceId peer, validate_peer_id(peer_id));
  TOVA_CHECK(validate_device_name(name));
  if (peer == local_device_id(state)) return err(std::string(kSyncInvalidPeer));
  // Stored and compared in lower case, the form this program writes ids in.
  const std::string id = hex_encode_bytes(peer);

  PoisonLock lock(state.mutex);
  if (state.mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  const auto forgotten = state.forgotten_peer_generations.find(id);
  if (generation < state.trust_reset_generation ||
      (forgotten != state.forgotten_peer_generations.end() && forgotten->second > generation))
    return err(std::string(kSyncPairExpired));

  trust::Document next = state.document;
  std::erase_if(next.peers, [&](const trust::Peer& p) {
    auto existing = validate_peer_id(p.id);
    return existing && *existing == peer;
  });
  if (next.peers.size() >= kMaxTrustedPeers) next.peers.erase(next.peers.begin());
  next.peers.push_back(trust::Peer{id, std::string(name)});

  auto saved = write_device_identity_file(state.path, next);
  if (!saved) {
    state.last_trust_save_error = saved.error();
    return saved;
  }
  state.document = std::move(next);
  state.last_trust_save_error.reset();
  return ok_status();
}

}  // namespace tova::lan_sync
