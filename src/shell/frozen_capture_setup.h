// The frozen capture in this run: its manager and selector windows as managed state, and the
// hooks through which the settings, the capture diagnostics, the exit, window closes and the
// screenshot shortcut reach it.
#pragma once

#include <memory>

namespace tova {

class Application;
class DisplayCapture;
class FrozenWindowHiding;
class ShellWindows;
struct AppSettings;
class StateRegistry;

// Manages the frozen capture manager (with the settings' preferences) and its selector windows on
// `windows`' host, grabbing through `screen` with own windows taken off by `hiding`. The hooks it
// installs reach the runtime through `app` once it exists.
void manage_frozen_capture(Application& app, StateRegistry& states, const std::shared_ptr<ShellWindows>& windows,
                           const AppSettings& settings, std::shared_ptr<DisplayCapture> screen,
                           std::shared_ptr<FrozenWindowHiding> hiding);

}  // namespace tova
