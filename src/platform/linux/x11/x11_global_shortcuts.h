// Global shortcuts through X11 key grabs on the root window (no Xlib types here, so code outside
// src/platform/linux/ may create one).
#pragma once

#include <memory>

#include "platform/global_shortcuts.h"

namespace tova {

// A backend on a connection of its own to $DISPLAY, served by a thread of its own; null when no
// display opens.
std::shared_ptr<GlobalShortcutBackend> make_x11_global_shortcuts();

}  // namespace tova
