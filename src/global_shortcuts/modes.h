// The commands that change the shortcut settings other than one action's key combination: the two
// capture modes, the eight on/off switches and the screenshot output shortcuts of both engine
// profiles, and the access to an output profile by mode name.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "settings/settings.h"

namespace tova {

class CommandRegistry;

// The text held for the mode named `mode` ("none", "image", "image_path", "ocr_markdown",
// "ocr_plaintext"); any other name fails with "Unknown screenshot output mode: {}".
Result<const std::string*> output_shortcut_for_mode(const ScreenshotOutputShortcutProfile& profile,
                                                    std::string_view mode);
// Replaces the named mode's text; an unknown name fails as above and changes nothing.
Status<> set_output_shortcut_for_mode(ScreenshotOutputShortcutProfile& profile, std::string_view mode,
                                      std::string text);

// Binds update_screenshot_shortcut_capture_mode, update_scroll_capture_shortcut_mode,
// toggle_shortcut_enabled, update_screenshot_output_shortcut and swap_screenshot_output_shortcuts.
void register_shortcut_mode_commands(CommandRegistry& registry);

}  // namespace tova
