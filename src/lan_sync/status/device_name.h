// The device name shown to other devices on the local network.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tova {

// "Tovaline · " followed by the operating system's name.
std::string default_device_name();

// After trimming: not empty, at most 64 Unicode scalar values, no C0 or C1 control character.
// Returns the trimmed name, or nothing when it is not valid.
std::optional<std::string> validated_device_name(std::string_view text);

// Where the name comes from; replaceable for tests.
struct DeviceNameSources {
  // The name file's content; nothing when it cannot be read as UTF-8.
  std::function<std::optional<std::string>()> read_name_file;
  // An environment variable's value; nothing when unset or not valid UTF-8.
  std::function<std::optional<std::string>(const char*)> env;
  // The computer's name from the system; nothing when unavailable.
  std::function<std::optional<std::string>()> computer_name;
};
DeviceNameSources system_device_name_sources();

// The name file "lan-device-name.txt" in the configuration directory, then COMPUTERNAME or
// HOSTNAME, then the computer's host name, then the default. Never fails.
std::string resolve_lan_device_name(const DeviceNameSources& sources = system_device_name_sources());

}  // namespace tova
