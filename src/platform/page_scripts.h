// The scripts the native side puts into pages: the set-up every web view runs at document start,
// and the calls by which events and channel messages reach a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tova {

// window.__TOVALINE_INTERNALS__ = {label, origin}.
std::string internals_script(std::string_view label);

// What a web view runs at document start, in order: the internals, the drag-region script, then
// the window's own initialisation script when it has one.
std::vector<std::string> document_start_scripts(std::string_view label, const std::optional<std::string>& init_script);

// __TOVALINE_INTERNALS__.event(handlerId, {event, id, payload}); nothing happens in a page whose
// script interface has not installed the function.
std::string event_delivery_script(std::uint64_t handler, std::string_view event, std::uint64_t event_id,
                                  const json::Value& payload);
// __TOVALINE_INTERNALS__.channel(channelId, message).
std::string channel_delivery_script(std::uint64_t channel, const json::Value& message);

// The drag-region script, embedded from ui/drag-region.js at build time.
std::string_view drag_region_script();

}  // namespace tova
