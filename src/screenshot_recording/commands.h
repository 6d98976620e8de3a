// The four commands of the recording heads-up display: the main window sends its snapshots, the
// HUD page reads and acknowledges them and sends the user's actions back to the main window.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tova {

class CommandRegistry;

inline constexpr std::string_view kRecordingHudActionEvent = "screenshot-recording-action";
inline constexpr std::string_view kUnknownRecordingWindow = "Unknown recording window";
inline constexpr std::string_view kUnknownRecordingAction = "Unknown recording action";
inline constexpr std::string_view kOnlyRecordingWindowAcknowledges =
    "Only the recording window can acknowledge rendered content";
inline constexpr std::string_view kOnlyMainUpdatesRecording = "Only the main window can update recording state";
inline constexpr std::string_view kRecordingHudChannelClosed = "channel closed";

// The payload of "screenshot-recording-action": the command's two arguments unchanged.
struct RecordingHudAction {
  std::string action;
  std::string session_id;
  bool operator==(const RecordingHudAction&) const = default;
};
const json::Record<RecordingHudAction>& describe(json::Tag<RecordingHudAction>);

// Whether `action` is one the HUD may send (byte for byte, lower case).
bool is_recording_hud_action(std::string_view action);

// Binds get_screenshot_recording_hud, update_screenshot_recording_hud,
// show_screenshot_recording_hud and screenshot_recording_action. They find `RecordingHudState` and
// the windows (`ShellWindows`, "app") among the managed states.
void register_screenshot_recording_commands(CommandRegistry& registry);

}  // namespace tova
