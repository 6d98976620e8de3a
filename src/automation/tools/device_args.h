// The device tools' arguments, their receiving devices and the guard against repeated requests:
// the three argument records, the default target and the resolution of a target to connected
// devices, the admission of a request id into the per-connection registry, the path checks of
// send_files, the device list entries, and the read of the in-app assistant's settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/device/targets.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {
class Storage;
}
namespace tova::json {
template <typename T>
class Record;
}
namespace tova::lan_sync {
struct LanSyncStatus;
}

namespace tova::automation {

struct Config;
struct LibraryPathIndex;
struct TransferRequestRegistry;
class DeviceTransferServices;

// The texts of this part.
inline constexpr std::string_view kDeviceRequestIdTooLong = "requestId must be at most 48 ASCII letters, digits or hyphens";
inline constexpr std::string_view kDeviceOperationLimit =
    "Operation limit reached for this connection; reconnect devices before new operations";
inline constexpr std::string_view kDuplicateFilePaths = "Duplicate file paths";

// A connection accepts this many distinct requests.
inline constexpr std::size_t kTransferRequestCapacity = 4096;

// The argument records live in a namespace of their own: the library tools have a TextArgs
// ({requestId, text} of add_paste_text) in tova::automation, so this one is always named
// device_tools::TextArgs; FileArgs and TaskArgs are also reachable unqualified.
namespace device_tools {

// fill_text, send_text: {requestId, text, target}.
struct TextArgs {
  std::string request_id;
  std::string text;
  std::optional<Target> target;  // absent or null: the default target
};
// send_files: {requestId, paths, target}.
struct FileArgs {
  std::string request_id;
  std::vector<std::string> paths;
  std::optional<Target> target;
};
// get_transfer, cancel_transfer: {requestId}.
struct TaskArgs {
  std::string request_id;
};
const json::Record<TextArgs>& describe(json::Tag<TextArgs>);
const json::Record<FileArgs>& describe(json::Tag<FileArgs>);
const json::Record<TaskArgs>& describe(json::Tag<TaskArgs>);

}  // namespace device_tools

using device_tools::FileArgs;
using device_tools::TaskArgs;

// The records read from a tool's arguments object; "Invalid arguments: " + the reader's message.
Result<device_tools::TextArgs> read_text_args(const json::Value& arguments);
Result<FileArgs> read_file_args(const json::Value& arguments);
Result<TaskArgs> read_task_args(const json::Value& arguments);

// The devices a call sends to: this device's id in the session and 1 to 100 distinct connected
// device ids in the order of the request.
struct ResolvedTargets {
  std::string local_peer_id;
  std::vector<std::string> device_ids;
  bool operator==(const ResolvedTargets&) const = default;
};

// The target of a call that names none. The caller holds the automation state's lock (the saved
// targets are the state's).
Target default_transfer_target(const lan_sync::LanSyncStatus& status, const std::optional<DeviceTargets>& saved);

// resolve_transfer_targets with the local peer id kept beside the devices.
Result<ResolvedTargets> resolve_call_targets(const lan_sync::LanSyncStatus& status, const Target& target);

// What admission decided: go on with a new request, or answer the stored result again.
struct Admission {
  bool replay = false;
  json::Value stored_result;  // set when replay
};
// The request-id rules ("SYNC_INVALID_DATA", kDeviceRequestIdTooLong), the emptying of the
// registry for another connection key, the replay or "requestId was already used with different
// arguments", and kDeviceOperationLimit. Admission records nothing. The caller holds the
// automation state's lock.
Result<Admission> admit_transfer_request(TransferRequestRegistry& registry, const std::string& local_peer_id,
                                         const std::string& request_id, const std::string& fingerprint);

// The three checks of send_files' paths in order, the first failure ending the call: the AI file
// access policy with the call's index (resolve_ai_path_argument), the file check of LAN sync
// (`services.describe_local_file`), then kDuplicateFilePaths against the paths accepted before
// (compared component by component). The accepted canonical paths, in order.
Result<std::vector<std::filesystem::path>> check_send_file_paths(const std::vector<std::string>& paths,
                                                                 const LibraryPathIndex& index, Storage& storage,
                                                                 const Config& settings,
                                                                 DeviceTransferServices& services);

// {"id", "name"} for every peer of the status other than this device, in session order.
json::Value device_list_entries(const lan_sync::LanSyncStatus& status);

// The in-app assistant's `allowSettingsDiagnosis`, read from its settings in the configuration
// folder in force; the read's error when they cannot be read.
Result<bool> read_assistant_allow_settings_diagnosis();

}  // namespace tova::automation
