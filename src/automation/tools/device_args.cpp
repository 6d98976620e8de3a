#include "automation/tools/device_args.h"

#include <algorithm>
#include <set>

#include "automation/library/args.h"
#include "automation/tools/assistant_services.h"
#include "automation/tools/device_services.h"
#include "automation/tools/executor.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/ledger.h"
#include "core/json_record.h"
#include "lan_sync/files/transfer_commands.h"
#include "lan_sync/status/lan_status.h"
#include "storage/config_dir.h"

namespace tova::automation {

namespace {

// Well-formed for the LAN layer up to 64 bytes; the device tools take 48 at most.
constexpr std::size_t kDeviceRequestIdAllowedBytes = 48;

// The peers of the status other than this device, in session order (all of them when the status
// names no local peer).
template <typename Visit>
void for_each_other_peer(const lan_sync::LanSyncStatus& status, Visit visit) {
  for (const auto& peer : status.peers)
    if (!status.local_peer_id || peer.id != *status.local_peer_id) visit(peer);
}

}  // namespace

namespace device_tools {

const json::Record<TextArgs>& describe(json::Tag<TextArgs>) {
  static const auto& r = json::describe_record<TextArgs>("TextArgs", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("requestId", &TextArgs::request_id).required();
    r.field("text", &TextArgs::text).required();
    r.field("target", &TextArgs::target);
  });
  return r;
}

const json::Record<FileArgs>& describe(json::Tag<FileArgs>) {
  static const auto& r = json::describe_record<FileArgs>("FileArgs", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("requestId", &FileArgs::request_id).required();
    r.field("paths", &FileArgs::paths).required();
    r.field("target", &FileArgs::target);
  });
  return r;
}

const json::Record<TaskArgs>& describe(json::Tag<TaskArgs>) {
  static const auto& r = json::describe_record<TaskArgs>("TaskArgs", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("requestId", &TaskArgs::request_id).required();
  });
  return r;
}

}  // namespace device_tools

Result<device_tools::TextArgs> read_text_args(const json::Value& arguments) {
  return read_tool_arguments<device_tools::TextArgs>(arguments);
}
Result<FileArgs> read_file_args(const json::Value& arguments) { return read_tool_arguments<FileArgs>(arguments); }
Result<TaskArgs> read_task_args(const json::Value& arguments) { return read_tool_arguments<TaskArgs>(arguments); }

Target default_transfer_target(const lan_sync::LanSyncStatus& status, const std::optional<DeviceTargets>& saved) {
  std::size_t others = 0;
  for_each_other_peer(status, [&](const lan_sync::PeerInfo&) { ++others; });
  if (others < 2) return Target{};
  if (!saved || !status.local_peer_id || saved->local_peer_id != *status.local_peer_id) return Target{};
  const auto* chosen = std::get_if<Target::Selected>(&saved->target.mode);
  if (!chosen) return Target{};
  // Devices that left are dropped, never replaced: an empty list makes resolution refuse the call
  // instead of widening it to every device.
  Target::Selected present;
  for (const auto& id : chosen->device_ids) {
    if (id == *status.local_peer_id) continue;
    const bool connected = std::any_of(status.peers.begin(), status.peers.end(),
                                       [&](const lan_sync::PeerInfo& peer) { return peer.id == id; });
    if (connected) present.device_ids.push_back(id);
  }
  return Target{std::move(present)};
}

Result<ResolvedTargets> resolve_call_targets(const lan_sync::LanSyncStatus& status, const Target& target) {
  TOVA_TRY(auto device_ids, resolve_transfer_targets(status, target));
  // Resolution succeeds only with a local peer id.
  return ResolvedTargets{*status.local_peer_id, std::move(device_ids)};
}

Result<Admission> admit_transfer_request(TransferRequestRegistry& registry, const std::string& local_peer_id,
                                         const std::string& request_id, const std::string& fingerprint) {
  // The LAN layer's id rule first: a malformed id is "SYNC_INVALID_DATA" whatever its length.
  TOVA_CHECK(lan_sync::check_transfer_request_id(request_id));
  if (request_id.size() > kDeviceRequestIdAllowedBytes) return err(std::string(kDeviceRequestIdTooLong));

  if (!registry.connection_key || *registry.connection_key != local_peer_id) {
    registry.requests.clear();
    registry.batches.clear();
    registry.connection_key = local_peer_id;
  }
  if (const RequestEntry* entry = find_request_entry(registry.requests, request_id)) {
    if (entry->fingerprint != fingerprint) return err(std::string(kRequestIdReused));
    return Admission{true, entry->response};
  }
  if (registry.requests.size() >= kTransferRequestCapacity) return err(std::string(kDeviceOperationLimit));
  return Admission{};
}

Result<std::vector<std::filesystem::path>> check_send_file_paths(const std::vector<std::string>& paths,
                                                                 const LibraryPathIndex& index, Storage& storage,
                                                                 const Config& settings,
                                                                 DeviceTransferServices& services) {
  std::vector<std::filesystem::path> accepted;
  accepted.reserve(paths.size());
  // Ordered by path components: two entries are duplicates when their canonical forms are equal.
  std::set<std::filesystem::path> seen;
  for (const auto& requested : paths) {
    TOVA_TRY(auto canonical, resolve_ai_path_argument(requested, index, storage, settings));
    TOVA_CHECK(services.describe_local_file(canonical.string()));
    if (!seen.insert(canonical).second) return err(std::string(kDuplicateFilePaths));
    accepted.push_back(std::move(canonical));
  }
  return accepted;
}

json::Value device_list_entries(const lan_sync::LanSyncStatus& status) {
  json::Array devices;
  for_each_other_peer(status, [&](const lan_sync::PeerInfo& peer) {
    json::Object entry;
    entry.append("id", json::Value(peer.id));
    entry.append("name", json::Value(peer.name));
    devices.push_back(json::Value(std::move(entry)));
  });
  return json::Value(std::move(devices));
}

Result<bool> read_assistant_allow_settings_diagnosis() {
  return assistant_services().allow_settings_diagnosis(resolve_config_dir());
}

}  // namespace tova::automation
