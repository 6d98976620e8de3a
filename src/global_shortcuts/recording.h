// The three commands of a shortcut recording: while one is active every registered shortcut is
// reported to the page instead of acting, and PrintScreen may be registered for its duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tova {

class CommandRegistry;

// A recording lasts this long after it began or was last renewed.
inline constexpr std::uint64_t kShortcutRecordingLeaseMs = 60'000;

// The page's token text: an optional "+" and one or more ASCII digits, at most 2^64-1; nothing
// else (no blanks, no minus sign).
std::optional<std::uint64_t> parse_recording_token(std::string_view text);

void register_shortcut_recording_commands(CommandRegistry& registry);

}  // namespace tova
