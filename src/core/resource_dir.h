// The application's resource directory: the folder of data shipped beside the executable
// (`resources/` next to it), or the folder a process was told to use instead.
#pragma once

#include <filesystem>
#include <optional>

namespace tova {

// The directory in force; none when the executable's own path cannot be read.
std::optional<std::filesystem::path> application_resource_dir();

// Process-wide override (the executable's --resource-dir option and tests); nullopt restores the
// folder beside the executable.
void set_resource_dir_override(std::optional<std::filesystem::path> dir);

}  // namespace tova
