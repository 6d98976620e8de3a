// Finding a program the way a shell does, without the shell's one unsafe habit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tova {

// `program` in the first absolute entry of `path_list` (PATH's form) that holds it as an
// executable regular file. Empty and relative entries would name the working folder, whatever it
// is, and are passed over.
std::optional<std::string> find_program_on_path(std::string_view program, std::string_view path_list);
// The same over this process's PATH (none set: "/usr/bin:/bin").
std::optional<std::string> find_program_on_path(std::string_view program);

// The refusal when the system's opener (xdg-open) is not on PATH, so no folder, file or address
// can be shown: a code the window words, offering the path to copy instead. Nothing was started.
inline constexpr std::string_view kSystemOpenerMissing = "system_opener_missing";

}  // namespace tova
