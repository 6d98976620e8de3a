/*
 * Builds the JavaScript text that native code runs in pages. Values are encoded as JSON and
 * spliced in as literals, so quotes in a label or payload cannot end the expression early. Both
 * delivery scripts look up the internals object that the start script defines.
 */
#include "platform/page_scripts.h"

#include <fmt/format.h>

#include "core/json_record.h"
#include "platform/window_host.h"

namespace tova {

namespace {

struct Internals {
  std::string label;
  std::string origin;
};

// The names given here become the property names that page code reads, so renaming one changes the
// page's interface.
const json::Record<Internals>& describe(json::Tag<Internals>) {
  static const auto& r = json::describe_record<Internals>("Internals", [](auto& r) {
    r.field("label", &Internals::label);
    r.field("origin", &Internals::origin);
  });
  return r;
}

struct EventMessage {
  std::string event;
  std::uint64_t id = 0;
  json::Value payload;
};

const json::Record<EventMessage>& describe(json::Tag<EventMessage>) {
  static const auto& r = json::describe_record<EventMessage>("EventMessage", [](auto& r) {
    r.field("event", &EventMessage::event);
    r.field("id", &EventMessage::id);
    r.field("payload", &EventMessage::payload);
  });
  return r;
}

}  // namespace

std::string internals_script(std::string_view label) {
  return fmt::format("window.__TOVALINE_INTERNALS__ = {};",
                     json::encode_text(Internals{std::string(label), std::string(kOrigin)}));
}

std::vector<std::string> document_start_scripts(std::string_view label, const std::optional<std::string>& init_script) {
  // The order matters: later scripts can rely on the internals object already being set.
  std::vector<std::string> scripts{internals_script(label), std::string(drag_region_script())};
  if (init_script) scripts.push_back(*init_script);
  return scripts;
}

// Doubled braces are fmt's escape for literal ones. Handler 7 yields a call i.event(7, {...}),
// skipped when the page has no such function.
std::string event_delivery_script(std::uint64_t handler, std::string_view event, std::uint64_t event_id,
                                  const json::Value& payload) {
  return fmt::format(
      "(function(i){{if(i&&typeof i.event==='function')i.event({},{});}})(window.__TOVALINE_INTERNALS__);", handler,
      json::encode_text(EventMessage{std::string(event), event_id, payload}));
}

// The channel number becomes a JavaScript number, exact only up to 2^53.
std::string channel_delivery_script(std::uint64_t channel, const json::Value& message) {
  return fmt::format(
      "(function(i){{if(i&&typeof i.channel==='function')i.channel({},{});}})(window.__TOVALINE_INTERNALS__);",
      channel, json::to_compact(message));
}

}  // namespace tova
