// The X11 scroll input over XTest (see platform/scroll_input.h).
#pragma once

#include <memory>
#include <string>

#include "platform/scroll_input.h"

namespace tova {

// Scroll input on the X display `display_name` (empty: $DISPLAY), opened at first use; a display
// that does not open grants nothing and posts nothing.
std::shared_ptr<ScrollInput> make_x11_scroll_input(std::string display_name = {});

}  // namespace tova
