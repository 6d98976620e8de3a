#include "lan_sync/trust/link_store.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/lan_file.h"
#include "core/poison.h"

namespace tova::lan_sync {

namespace {

// 64 links take about 6.5 KB; a file reaching this is refused unread.
constexpr std::size_t kDeviceLinksMaxBytes = 16'384;
constexpr std::string_view kDeviceLinksTemporaryPrefix = ".lan-device-links-";

using LinkMap = std::map<std::string, DeviceLinkSecret>;

// Every change is a read-modify-write of one file: the pairing threads and the forget commands
// take their turns here.
PoisonMutex& link_store_mutex() {
  static PoisonMutex mutex;
  return mutex;
}

std::filesystem::path link_store_path(const std::filesystem::path& config_dir) {
  return config_dir / kDeviceLinksFileName;
}

Err<std::string> link_store_invalid() { return err(std::string(kSyncTrustLoadFailed)); }

// The device ids the identity file beside the store trusts; none when it cannot be read.
std::set<std::string> link_store_trusted_ids(const std::filesystem::path& config_dir) {
  std::set<std::string> ids;
  auto bytes = read_file_bounded(config_dir / kDeviceIdentityFileName, 131'072, true);
  if (!bytes) return ids;
  auto document = read_device_identity_document(*bytes);
  if (!document || !validate_device_identity_document(*document)) return ids;
  for (const auto& peer : document->peers) {
    if (auto id = validate_peer_id(peer.id)) ids.insert(hex_encode_bytes(*id));
  }
  return ids;
}

Status<> link_store_write(const std::filesystem::path& config_dir, const LinkMap& links) {
  links::Document document;
  for (const auto& [id, secret] : links) document.links.emplace(id, hex_encode_bytes(secret));
  std::string bytes = json::encode_text(document);
  auto written = replace_lan_file(link_store_path(config_dir), kDeviceLinksTemporaryPrefix, bytes);
  secure_wipe({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  for (auto& [id, hex] : document.links) secure_wipe({reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()});
  if (written) return ok_status();
  return err(std::string(written.error() == LanFileWriteFailure::Random ? kSyncRandomFailed : kSyncTrustSaveFailed));
}

LinkMap link_store_load(const std::filesystem::path& config_dir) {
  auto bytes = read_file_bounded(link_store_path(config_dir), kDeviceLinksMaxBytes - 1, true);
  if (!bytes) return {};
  auto links = read_device_links(*bytes);
  secure_wipe({reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size()});
  if (!links) return {};
  return std::move(links).value();
}

}  // namespace

namespace links {

const json::Record<Document>& describe(json::Tag<Document>) {
  static const auto& r = json::describe_record<Document>("DeviceLinks", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("version", &Document::version).required();
    r.field("links", &Document::links).required();
  });
  return r;
}

}  // namespace links

Result<std::map<std::string, DeviceLinkSecret>> read_device_links(std::string_view bytes) {
  auto parsed = json::parse(bytes, json::ParseOptions{json::DuplicateKeys::Refuse, 16});
  if (!parsed) return link_store_invalid();
  auto document = json::decode<links::Document>(*parsed);
  if (!document || document->version != 1 || document->links.size() > kMaxDeviceLinks) return link_store_invalid();
  LinkMap out;
  for (const auto& [id, hex] : document->links) {
    auto device = validate_peer_id(id);
    DeviceLinkSecret secret{};
    if (!device || !decode_hex_exact(hex, secret)) return link_store_invalid();
    // Either case names the same device: given twice that way, the file is refused too.
    if (!out.emplace(hex_encode_bytes(*device), secret).second) return link_store_invalid();
  }
  for (auto& [id, hex] : document->links) secure_wipe({reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()});
  return out;
}

std::map<std::string, DeviceLinkSecret> load_device_links(const std::filesystem::path& config_dir) {
  PoisonLock lock(link_store_mutex());
  return link_store_load(config_dir);
}

std::optional<DeviceLinkSecret> device_link_secret(const std::filesystem::path& config_dir, std::string_view device_id) {
  auto device = validate_peer_id(device_id);
  if (!device) return std::nullopt;
  LinkMap links = load_device_links(config_dir);
  const auto found = links.find(hex_encode_bytes(*device));
  if (found == links.end()) return std::nullopt;
  return found->second;
}

Status<> remember_device_link(const std::filesystem::path& config_dir, std::string_view device_id,
                              const DeviceLinkSecret& secret) {
  TOVA_TRY(const DeviceId device, validate_peer_id(device_id));
  const std::string id = hex_encode_bytes(device);
  PoisonLock lock(link_store_mutex());
  LinkMap links = link_store_load(config_dir);
  links.insert_or_assign(id, secret);
  if (links.size() > kMaxDeviceLinks) {
    // The trust store drops its oldest device beyond 64; the links of devices it no longer
    // trusts are the ones that can go.
    const std::set<std::string> trusted = link_store_trusted_ids(config_dir);
    for (auto it = links.begin(); it != links.end() && links.size() > kMaxDeviceLinks;) {
      if (it->first != id && !trusted.contains(it->first))
        it = links.erase(it);
      else
        ++it;
    }
    // An identity file that could not be read names none: then any other link goes.
    for (auto it = links.begin(); it != links.end() && links.size() > kMaxDeviceLinks;) {
      if (it->first != id)
        it = links.erase(it);
      else
        ++it;
    }
  }
  return link_store_write(config_dir, links);
}

Status<> forget_device_link(const std::filesystem::path& config_dir, std::string_view device_id) {
  TOVA_TRY(const DeviceId device, validate_peer_id(device_id));
  PoisonLock lock(link_store_mutex());
  LinkMap links = link_store_load(config_dir);
  if (links.erase(hex_encode_bytes(device)) == 0) return ok_status();
  return link_store_write(config_dir, links);
}

Status<> forget_all_device_links(const std::filesystem::path& config_dir) {
  PoisonLock lock(link_store_mutex());
  std::error_code ec;
  if (!std::filesystem::exists(link_store_path(config_dir), ec) && !ec) return ok_status();
  return link_store_write(config_dir, {});
}

}  // namespace tova::lan_sync
