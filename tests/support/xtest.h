// Key presses as the user makes them, sent through the XTest extension (kept apart from the tests:
// Xlib's macros clash with our names).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tova::testing {

// One key going down (true) or up (false), by its X key symbol name ("Super_L", "c", "Num_Lock").
struct KeyStep {
  std::string keysym;
  bool down = true;
};

// Sends the steps in order on the display named (":N") and waits until the server has them; the
// error when the display does not open, XTest is missing or a key is not on the keyboard (then
// nothing is sent).
std::string send_keys(const std::string& display, const std::vector<KeyStep>& steps);

// Presses the keys in order (modifiers first: {"Super_L", "Alt_L", "c"}) and releases them in the
// reverse order.
std::string press_combination(const std::string& display, const std::vector<std::string>& keysyms);

// Types `text` as key presses (Shift held where a character needs it), for the few places a person
// types into a window the page does not own, e.g. the location field of the folder dialog.
std::string type_text(const std::string& display, const std::string& text);

// Types `text` as a fast typist does: one character every `gap` (each press and release sent and
// flushed together), for the flows that check no key is lost or lands in the wrong place.
std::string type_text_paced(const std::string& display, const std::string& text, std::chrono::milliseconds gap);

}  // namespace tova::testing
