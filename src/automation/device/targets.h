// The recipients of the device-transfer editor and the editor input an AI client last wrote: the
// tagged `Target` ({"mode":"all"} or {"mode":"selected","deviceIds":[...]}), the targets the UI
// chose for one local LAN peer, and the input with its wire form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"

namespace tova::lan_sync {
struct LanSyncStatus;
}

namespace tova::automation {

struct Target {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Selected {
    std::vector<std::string> device_ids;  // "deviceIds", in the given order
    bool operator==(const Selected&) const = default;
  };
  std::variant<All, Selected> mode = All{};
  bool operator==(const Target&) const = default;
};
// Tag "mode"; object or positional form; any other mode, or "selected" without "deviceIds", is
// refused with the reader's text.
const json::Union<Target>& describe(json::Tag<Target>);

// The devices a target names in the running session: "No active device connection; connect
// devices in Tovaline first", "No local session", "Select at least one currently connected device
// ID; never fall back to all devices", "Duplicate device IDs".
Result<std::vector<std::string>> resolve_transfer_targets(const lan_sync::LanSyncStatus& status, const Target& target);

// Chosen in the UI for one local LAN peer, or last used by an AI client.
struct DeviceTargets {
  std::string local_peer_id;
  Target target;
  std::uint64_t revision = 0;  // the UI's counter; an AI write keeps it
  bool operator==(const DeviceTargets&) const = default;
};

// The editor input an AI client last wrote and the UI has not acknowledged.
struct DeviceTransferInput {
  std::uint64_t version = 0;  // `automation_version` when written; the acknowledgement key
  std::string local_peer_id;
  std::vector<std::string> targets;
  Target target;
  std::string text;
  bool submitted = false;
  std::optional<std::int64_t> submitted_at;
  std::optional<std::uint64_t> live_version;
  std::optional<std::string> error;
  bool operator==(const DeviceTransferInput&) const = default;
};
const json::Record<DeviceTransferInput>& describe(json::Tag<DeviceTransferInput>);
// Its JSON object: "version", "localPeerId", "targets", "target", "text", "submitted",
// "submittedAt", "liveVersion", "error" (null when absent), in this order.
json::Value serialize_device_transfer_input(const DeviceTransferInput& input);

}  // namespace tova::automation

namespace tova::json {
// Target's reading: its union description, except that an empty array names the missing tag
// ("missing field `mode`") like an object without it, rather than a length fault.
template <>
struct Codec<automation::Target> {
  static Status<> read(const Value& v, automation::Target& out);
  static Value write(const automation::Target& target);
  static void append(std::string& out, const automation::Target& target);
};
}  // namespace tova::json
