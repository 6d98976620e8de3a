// System-wide keyboard shortcuts: the parser of shortcut texts, their canonical text, and the
// backend that registers them with the desktop and reports their presses and releases.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

// A system-wide shortcut as the shortcut source reports it.
struct GlobalShortcut {
  std::uint32_t modifiers = 0;  // the source's modifier bits
  std::string key;              // the key's name
  std::uint32_t identity = 0;   // the source's id of the registration
  bool operator==(const GlobalShortcut&) const = default;
};

// A parsed shortcut: its modifier bits, the W3C UI Events code name of its key ("KeyC", "Digit0",
// "PrintScreen") and a 32-bit id derived from both. Same shortcut = all three equal.
using ParsedShortcut = GlobalShortcut;

inline constexpr std::uint32_t kShortcutShift = 1u << 0;
inline constexpr std::uint32_t kShortcutControl = 1u << 1;
inline constexpr std::uint32_t kShortcutAlt = 1u << 2;
inline constexpr std::uint32_t kShortcutSuper = 1u << 3;

// Tokens joined by "+", case-insensitive, blanks around a token ignored; modifiers Shift,
// Control/Ctrl, Alt/Option, Super/Cmd/Command/Meta, each at most once; exactly one key: a letter, a
// digit, F1–F24, a W3C code name, or the aliases Esc, Return, Up, Down, Left, Right, Print. The
// error names the token.
Result<ParsedShortcut> parse_shortcut(std::string_view text);
// "shift+", "control+", "alt+", "super+" (those present) and the key's code name.
std::string canonical_shortcut_text(const ParsedShortcut& shortcut);

class GlobalShortcutBackend {
 public:
  using Handler = std::function<void(const ParsedShortcut& shortcut, bool pressed)>;
  virtual ~GlobalShortcutBackend() = default;
  // After success the shortcut's presses and releases reach the handler. Registering one that is
  // already registered (by us or, where the desktop tells, by another client) fails with a text
  // containing "already registered".
  virtual Status<> register_shortcut(const ParsedShortcut& shortcut) = 0;
  virtual Status<> unregister_shortcut(const ParsedShortcut& shortcut) = 0;
  // Looked up by id in the backend's own table.
  virtual bool is_registered(const ParsedShortcut& shortcut) const = 0;
  // The one handler; called on the backend's own thread, so it must not wait for the UI thread.
  virtual void set_handler(Handler handler) = 0;
};

// The desktop's backend (X11), or null when no display opens.
std::shared_ptr<GlobalShortcutBackend> open_desktop_global_shortcuts();
// A backend whose every registration fails with "global shortcuts need an X11 display".
std::shared_ptr<GlobalShortcutBackend> make_no_display_global_shortcuts();

// The process's backend: X11 when a display can be opened, else one whose every registration
// fails with "global shortcuts need an X11 display". Set once at start-up; tests install a twin
// (installing null makes the next call create the process's backend again).
std::shared_ptr<GlobalShortcutBackend> global_shortcut_backend();
void install_global_shortcut_backend(std::shared_ptr<GlobalShortcutBackend> backend);

}  // namespace tova
