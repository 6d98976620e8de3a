// What the shell asks of the scrolling capture outside its commands: a capture window closed by
// the window manager, and the exit's final records of the captures still open in the event log.
#pragma once

#include <string_view>

#include "scroll_capture/session.h"

namespace tova::scroll {

// A closed selector always ends the capture; a closed HUD or border window only while the session
// holds its HUD record. The cancel's answer is dropped.
void cancel_scroll_capture_for_closed_window(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                             std::string_view label);

// Empties the table of open capture-log sessions, writing each one's final record: by the active
// capture's phase when the record is that capture's, else "cancelled".
void finish_scroll_capture_sessions_at_exit(const ScrollCaptureApp& app, ScrollCaptureManager& manager);

}  // namespace tova::scroll
