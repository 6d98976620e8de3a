// The scrolling capture in this run: what its commands reach (the window host, the capture event
// log, the runtime's timer, the system's screen-recording access) as managed state, and the hooks
// through which window closes and the exit reach it.
#pragma once

#include <memory>

namespace tova {

class Application;
class DisplayCapture;
class FrozenWindowHiding;
class ShellWindows;
class StateRegistry;

// Needs the ScrollCaptureManager and the CaptureDiagnostics managed before it. `screen` and
// `hiding` are the frozen capture's too.
void manage_scroll_capture(Application& app, StateRegistry& states, const std::shared_ptr<ShellWindows>& windows,
                           std::shared_ptr<DisplayCapture> screen, std::shared_ptr<FrozenWindowHiding> hiding);

}  // namespace tova
