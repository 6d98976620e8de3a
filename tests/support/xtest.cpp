/*
 * Feeds key events to an X server through XTest. Each call opens its own connection, turns all its
 * keys into key codes first and only then sends, so a key the keyboard lacks is reported before
 * any event goes out. Text is sent as strokes, with Shift pressed and released around each one
 * that needs it. The final XSync lets the server take every event before the connection closes.
 */
#include "support/xtest.h"

#include <thread>

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

namespace tova::testing {

namespace {

// Opens the display and checks it has XTest; the error text otherwise (then nothing stays open).
std::string open_with_xtest(const std::string& display, Display*& dpy) {
  dpy = XOpenDisplay(display.c_str());
  if (!dpy) return "cannot open display " + display;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(dpy);
    dpy = nullptr;
    return "the display has no XTest";
  }
  return "";
}

}  // namespace

std::string send_keys(const std::string& display, const std::vector<KeyStep>& steps) {
  Display* dpy = nullptr;
  if (std::string failed = open_with_xtest(display, dpy); !failed.empty()) return failed;
  std::vector<KeyCode> codes;
  for (const auto& step : steps) {
    const KeySym symbol = XStringToKeysym(step.keysym.c_str());
    // XKeysymToKeycode gives 0 for a symbol that is on no key, and the same 0 stands here for a
    // name Xlib does not know.
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(dpy, symbol);
    if (code == 0) {
      XCloseDisplay(dpy);
      return "no key for " + step.keysym;
    }
    codes.push_back(code);
  }
  for (std::size_t i = 0; i < steps.size(); ++i) XTestFakeKeyEvent(dpy, codes[i], steps[i].down ? True : False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return "";
}

std::string press_combination(const std::string& display, const std::vector<std::string>& keysyms) {
  std::vector<KeyStep> steps;
  for (const auto& key : keysyms) steps.push_back({key, true});
  // {"Super_L", "c"} becomes Super_L down, c down, c up, Super_L up.
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) steps.push_back({*it, false});
  return send_keys(display, steps);
}

namespace {

struct Stroke {
  KeyCode code;
  bool shifted;
};

// The key strokes of `text` (printable ASCII only); the error names the first character without a key.
std::string strokes_of(Display* dpy, const std::string& text, std::vector<Stroke>& strokes) {
  for (const unsigned char c : text) {
    // Latin-1 characters are their own key symbols.
    const KeySym symbol = c;
    const KeyCode code = c < 0x20 || c > 0x7e ? 0 : XKeysymToKeycode(dpy, symbol);
    if (code == 0) return std::string("no key for ") + static_cast<char>(c);
    // Shift is needed when the key's unshifted symbol is another one: on a usual layout the key
    // for 'A' gives 'a' first, so `shifted` is true, while for 'a' it is false.
    strokes.push_back({code, XkbKeycodeToKeysym(dpy, code, 0, 0) != symbol});
  }
  return "";
}

void send_stroke(Display* dpy, KeyCode shift, const Stroke& s) {
  if (s.shifted) XTestFakeKeyEvent(dpy, shift, True, 0);
  XTestFakeKeyEvent(dpy, s.code, True, 0);
  XTestFakeKeyEvent(dpy, s.code, False, 0);
  if (s.shifted) XTestFakeKeyEvent(dpy, shift, False, 0);
}

}  // namespace

std::string type_text(const std::string& display, const std::string& text) {
  Display* dpy = nullptr;
  if (std::string failed = open_with_xtest(display, dpy); !failed.empty()) return failed;
  const KeyCode shift = XKeysymToKeycode(dpy, XStringToKeysym("Shift_L"));
  std::vector<Stroke> strokes;
  if (std::string failed = strokes_of(dpy, text, strokes); !failed.empty()) {
    XCloseDisplay(dpy);
    return failed;
  }
  for (const auto& s : strokes) send_stroke(dpy, shift, s);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return "";
}

std::string type_text_paced(const std::string& display, const std::string& text, std::chrono::milliseconds gap) {
  Display* dpy = nullptr;
  if (std::string failed = open_with_xtest(display, dpy); !failed.empty()) return failed;
  const KeyCode shift = XKeysymToKeycode(dpy, XStringToKeysym("Shift_L"));
  std::vector<Stroke> strokes;
  if (std::string failed = strokes_of(dpy, text, strokes); !failed.empty()) {
    XCloseDisplay(dpy);
    return failed;
  }
  // Times are counted from the start, not from the last stroke, so delays do not add up: a 20 ms
  // gap aims at 0, 20 and 40 ms.
  auto next = std::chrono::steady_clock::now();
  for (const auto& s : strokes) {
    std::this_thread::sleep_until(next);
    send_stroke(dpy, shift, s);
    // Without this the strokes would gather in Xlib's buffer and reach the server in a burst.
    XFlush(dpy);
    next += gap;
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return "";
}

}  // namespace tova::testing
