#include "automation/device/targets.h"

#include <algorithm>
#include <string_view>

#include "core/json_record.h"
#include "lan_sync/status/lan_status.h"

namespace tova::automation {

namespace {

constexpr std::string_view kNoConnection = "No active device connection; connect devices in Tovaline first";
constexpr std::string_view kNoLocalSession = "No local session";
constexpr std::string_view kSelectConnected =
    "Select at least one currently connected device ID; never fall back to all devices";
constexpr std::string_view kDuplicateIds = "Duplicate device IDs";
constexpr std::size_t kMaxTargets = 100;

}  // namespace

const json::Union<Target>& describe(json::Tag<Target>) {
  static const auto& u = json::describe_union<Target>("Target", "mode", &Target::mode, [](auto& u) {
    u.alternative(json::Tag<Target::All>{}, "all", "All",
                  [](auto& r) { r.unknown_keys(json::UnknownKeys::Refuse); });
    u.alternative(json::Tag<Target::Selected>{}, "selected", "Selected", [](auto& r) {
      r.unknown_keys(json::UnknownKeys::Refuse);
      r.field("deviceIds", &Target::Selected::device_ids).required();
    });
  });
  return u;
}

}  // namespace tova::automation

namespace tova::json {

Status<> Codec<automation::Target>::read(const Value& v, automation::Target& out) {
  if (v.is_array() && v.as_array().empty()) return err(missing_field("mode"));
  return describe(Tag<automation::Target>{}).read(v, out);
}
Value Codec<automation::Target>::write(const automation::Target& target) {
  return describe(Tag<automation::Target>{}).write(target);
}
void Codec<automation::Target>::append(std::string& out, const automation::Target& target) {
  describe(Tag<automation::Target>{}).append(out, target);
}

}  // namespace tova::json

namespace tova::automation {

Result<std::vector<std::string>> resolve_transfer_targets(const lan_sync::LanSyncStatus& status, const Target& target) {
  if (status.state != lan_sync::kLanStateConnected && status.state != lan_sync::kLanStateHosting)
    return err(std::string(kNoConnection));
  if (!status.local_peer_id) return err(std::string(kNoLocalSession));
  std::vector<std::string> connected;
  connected.reserve(status.peers.size());
  for (const auto& peer : status.peers)
    if (peer.id != *status.local_peer_id) connected.push_back(peer.id);

  const auto* selected = std::get_if<Target::Selected>(&target.mode);
  std::vector<std::string> requested = selected ? selected->device_ids : connected;
  if (connected.empty() || requested.empty() || requested.size() > kMaxTargets) return err(std::string(kSelectConnected));
  // An id that is not connected fails the whole list: nothing is dropped or replaced.
  for (const auto& id : requested)
    if (std::find(connected.begin(), connected.end(), id) == connected.end()) return err(std::string(kSelectConnected));
  std::vector<std::string_view> sorted(requested.begin(), requested.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return err(std::string(kDuplicateIds));
  return requested;
}

const json::Record<DeviceTransferInput>& describe(json::Tag<DeviceTransferInput>) {
  using I = DeviceTransferInput;
  static const auto& r = json::describe_record<I>("DeviceTransferInput", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("version", &I::version).required();
    r.field("localPeerId", &I::local_peer_id).required();
    r.field("targets", &I::targets).required();
    r.field("target", &I::target).required();
    r.field("text", &I::text).required();
    r.field("submitted", &I::submitted).required();
    r.field("submittedAt", &I::submitted_at).required();
    r.field("liveVersion", &I::live_version).required();
    r.field("error", &I::error).required();
  });
  return r;
}

json::Value serialize_device_transfer_input(const DeviceTransferInput& input) { return json::encode(input); }

}  // namespace tova::automation
