// The frozen capture commands: the main window starts, awaits and claims a capture; each selector
// window reads its context, reports ready and confirms a region or cancels. The capture answers as
// raw bytes: a status byte (1 image, 2 image of a superseded capture, 0 no image, 3 stale) followed
// by the PNG when there is one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "core/json_record.h"
#include "frozen_capture/region.h"

namespace tova {

// An object {x, y, width, height} or an array of these four numbers in that order.
const json::Record<FrozenRegion>& describe(json::Tag<FrozenRegion>);

namespace frozen {

inline constexpr std::string_view kMainRendererRequired = "capture requires main renderer";
inline constexpr std::string_view kSelectorTimeout = "FROZEN_CAPTURE_SELECTOR_TIMEOUT";
inline constexpr std::string_view kUsesNativePreview = "FROZEN_CAPTURE_USES_NATIVE_PREVIEW";
inline constexpr std::chrono::seconds kSelectorReadyWait{15};
inline constexpr std::chrono::seconds kSelectionWait{600};

inline constexpr std::uint8_t kAnswerImage = 1;
inline constexpr std::uint8_t kAnswerStaleImage = 2;
inline constexpr std::uint8_t kAnswerEmpty = 0;
inline constexpr std::uint8_t kAnswerStale = 3;

// Binds the eight commands. They find the manager (`FrozenCaptureManager`), the windows
// (`FrozenSelectorWindows`) and `diag::CaptureDiagnostics` among the managed states.
void register_frozen_capture_commands(CommandRegistry& registry);

}  // namespace frozen
}  // namespace tova
