// The recording heads-up window ("screenshot-recording"): the UI-thread steps that bring it in line
// with an accepted snapshot and show it once its page has rendered the current one, its creation,
// and the broadcast of the snapshot. The window is found by its label every time; nothing here
// keeps a handle of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app_config/window_definition.h"
#include "core/result.h"
#include "platform/window_host.h"
#include "screenshot_recording/hud_rules.h"
#include "screenshot_recording/hud_state.h"

namespace tova {

inline constexpr std::string_view kRecordingHudLabel = "screenshot-recording";
inline constexpr std::string_view kRecordingHudMainLabel = "main";
inline constexpr std::string_view kRecordingHudInitScript = "window.__TOVALINE_SCREENSHOT_RECORDING_HUD__ = true;";
inline constexpr std::string_view kRecordingHudTitle = "Tovaline";
inline constexpr std::string_view kRecordingHudStateEvent = "screenshot-recording-state";

// The HUD window's attributes with an inner size of `size` points: undecorated, transparent, on
// top of the others and on every workspace, created hidden and unfocused.
WindowDefinition recording_hud_window_definition(RecordingHudSize size);

// Opens the hidden HUD window sized for `snapshot`, records its window number for the display
// capture layer, and places it 8 points from the right and 48 below the top of the work area of
// the main window's monitor (else the primary one; with neither the platform places it).
Status<> open_recording_hud_window(WindowHost& host, const RecordingHudSnapshot& snapshot);

// UI thread. Stores `snapshot` when it supersedes the stored one (a stale one changes nothing and
// succeeds), then hides the window or creates and fits it, and broadcasts the snapshot. A failure
// leaves the snapshot stored and what was done before it done.
Status<> apply_recording_hud_snapshot(WindowHost& host, RecordingHudState& state, RecordingHudSnapshot snapshot);

// UI thread. Shows the window `label` when (epoch, revision) names the stored snapshot and that
// snapshot wants the display shown; otherwise nothing happens. Never hides.
Status<> acknowledge_recording_hud_render(WindowHost& host, const RecordingHudState& state, std::string_view label,
                                          std::uint64_t epoch, std::uint64_t revision);

// Sends the snapshot's JSON object to every web view as "screenshot-recording-state".
void emit_recording_hud_state(const RecordingHudSnapshot& snapshot);

// Told when a window is gone: once the HUD window is destroyed its number no longer names a window,
// so the display capture layer must stop leaving it out.
void forget_recording_hud_window(const std::string& label);

}  // namespace tova
